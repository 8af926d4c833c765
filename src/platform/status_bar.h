#pragma once
// The status bar with panels: panel 1 a fixed width with a picture, the last panel the rest.
#include <QLabel>
#include <QWidget>
#include <vector>

namespace pikora {

class StatusBar : public QWidget {
    Q_OBJECT
public:
    explicit StatusBar(QWidget* parent = nullptr);

    // Panels are numbered from 1, as the original's.
    int addPanel(int width, const QPixmap& picture = {}); // width <= 0: the rest
    int panelCount() const { return int(panels_.size()); }
    QString panelText(int panel) const;
    void setPanelText(int panel, const QString& text);
    // Left edge within the bar and width, in pixels.
    int panelLeft(int panel) const;
    int panelWidth(int panel) const;
    QLabel* panelLabel(int panel) const;

signals:
    // The bar has moved or changed its size, and its panels with it.
    void placed();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void layoutPanels();
    struct Panel {
        int width;
        QLabel* label;
    };
    std::vector<Panel> panels_;
};

} // namespace pikora
