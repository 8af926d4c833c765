/*
 * Shows sunken labels side by side in the order added, recomputing their positions from the stored
 * widths whenever a panel is added or the bar is resized.
 */
#include "platform/status_bar.h"

#include <QMoveEvent>
#include <QResizeEvent>

namespace pikora {

StatusBar::StatusBar(QWidget* parent) : QWidget(parent) {}

int StatusBar::addPanel(int width, const QPixmap& picture)
{
    auto* label = new QLabel(this);
    label->setFrameShape(QFrame::Panel);
    label->setFrameShadow(QFrame::Sunken);
    label->setTextFormat(Qt::PlainText);
    label->setContentsMargins(2, 0, 2, 0);
    if (!picture.isNull()) {
        label->setPixmap(picture);
        label->setAlignment(Qt::AlignCenter);
    }
    panels_.push_back({width, label});
    layoutPanels();
    return int(panels_.size());
}

QLabel* StatusBar::panelLabel(int panel) const
{
    // Panel 1 is index 0; a number out of range gives null, which the callers here turn into empty
    // text, 0 or no action.
    if (panel < 1 || panel > int(panels_.size()))
        return nullptr;
    return panels_[size_t(panel - 1)].label;
}

QString StatusBar::panelText(int panel) const
{
    const QLabel* l = panelLabel(panel);
    return l ? l->text() : QString();
}

void StatusBar::setPanelText(int panel, const QString& text)
{
    if (QLabel* l = panelLabel(panel))
        l->setText(text);
}

int StatusBar::panelLeft(int panel) const
{
    const QLabel* l = panelLabel(panel);
    return l ? l->x() : 0;
}

int StatusBar::panelWidth(int panel) const
{
    const QLabel* l = panelLabel(panel);
    return l ? l->width() : 0;
}

void StatusBar::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Laid out before placed() goes out, so a slot reading panelLeft() or panelWidth() gets the
    // new geometry.
    layoutPanels();
    emit placed();
}

void StatusBar::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    emit placed();
}

void StatusBar::layoutPanels()
{
    int x = 0;
    for (const Panel& p : panels_) {
        // In a bar 300 wide, a width of 0 after a panel of 100 becomes 200; with no room left it
        // becomes 0.
        const int w = p.width > 0 ? p.width : qMax(0, width() - x);
        p.label->setGeometry(x, 0, w, height());
        x += w;
    }
}

} // namespace pikora
