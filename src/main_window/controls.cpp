#include "main_window/frmPikora.h"
#include "main_window/pictures.h"
#include "main_window/toolbar_layout.h"
#include "main_window/window_placement.h"
#include "platform/units.h"
#include "platform/yield.h"
#include "shell/basPikora.h"
#include "shell/names.h"
#include "thumbnails/tile_metrics.h"
#include "tiles/tile_accessible.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QWheelEvent>

namespace pikora {

namespace {

// Design-time rectangles are in twips.
QRect twips(int left, int top, int width, int height)
{
    const float tx = units::twipsPerPixelX(), ty = units::twipsPerPixelY();
    return QRect(qRound(left / tx), qRound(top / ty), qRound(width / tx), qRound(height / ty));
}

struct ButtonDesign {
    const char* key;
    const char* caption;
    const char* toolTip;
};

// Forwards the wheel over the viewport to the scroll bar, and the grid's keys to the tiles,
// since the viewport takes the focus after scrolling.
class ViewportFilter : public QObject {
public:
    ViewportFilter(QScrollBar* bar, TileCarrier* carrier, QObject* parent)
        : QObject(parent), bar_(bar), carrier_(carrier)
    {
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Wheel) {
            if (bar_->isEnabled())
                QCoreApplication::sendEvent(bar_, event);
            return true;
        }
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (carrier_->isVisible() && carrier_->handleKey(key))
                return true;
        }
        return false;
    }

private:
    QScrollBar* bar_;
    TileCarrier* carrier_;
};

// The count label sizes itself to its caption; a count that has grown may need the path box
// to make room.
class CountFilter : public QObject {
public:
    explicit CountFilter(frmPikora* form) : QObject(form), form_(form) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Resize)
            form_->layoutToolbar();
        return false;
    }

private:
    frmPikora* form_;
};

} // namespace

frmPikora::frmPikora(const QString& strSettingsFile, thumbnails::BuildOptions buildOptions,
                     QWidget* parent)
    : QWidget(parent), settings(strSettingsFile), buildOptions(std::move(buildOptions)),
      placement_(new WindowPlacement(this))
{
    accessibility::installFactory();
    createControls();
    wireEvents();
    Form_Load();
}

frmPikora::~frmPikora() = default;

void frmPikora::createControls()
{
    setObjectName(QStringLiteral("frmPikora"));
    setWindowTitle(QStringLiteral("Thumbnails"));
    setWindowIcon(pictures::applicationIcon());
    resize(twips(0, 0, 12390, 7455).size());

    const QPalette pal = palette();

    picProgress = new PictureBox(this);
    picProgress->setObjectName(QStringLiteral("picProgress"));
    picProgress->setAccessibleName(QStringLiteral("Progress"));
    picProgress->setBorder(PictureBox::Border::Fixed3D);
    picProgress->setAutoRedraw(true);
    picProgress->setGeometry(twips(3225, 2685, 900, 270));
    picProgress->hide();

    picProgressSlide = new PictureBox(picProgress->inner());
    picProgressSlide->setObjectName(QStringLiteral("picProgressSlide"));
    picProgressSlide->setAutoRedraw(true);
    picProgressSlide->setBackColor(pal.color(QPalette::Highlight));
    picProgressSlide->setForeColor(pal.color(QPalette::WindowText));
    picProgressSlide->setGeometry(twips(0, 0, 255, 210));

    sbrMain = new StatusBar(this);
    sbrMain->setObjectName(QStringLiteral("sbrMain"));
    sbrMain->setGeometry(twips(0, 7140, 12390, 315));
    sbrMain->addPanel(twips(0, 0, 300, 0).width(), pictures::closedFolder(devicePixelRatioF()));
    sbrMain->addPanel(0);
    sbrMain->panelLabel(pikora::kFolderPanel)->setAccessibleName(QStringLiteral("Folder"));

    picThumb = new PictureBox(this);
    picThumb->setObjectName(QStringLiteral("picThumb"));
    picThumb->setAutoRedraw(true);
    picThumb->setBackColor(pal.color(QPalette::Base));
    picThumb->setForeColor(pal.color(QPalette::WindowText));
    picThumb->setGeometry(
        twips(2175, 1995, tileMetrics::kSurfaceTwips, tileMetrics::kSurfaceTwips));
    picThumb->hide();

    filHidden = new FileListBox(this);
    filHidden->setObjectName(QStringLiteral("filHidden"));
    filHidden->setPattern(settings.filePattern());
    filHidden->setDeadline(this->buildOptions.deadline);
    // A listing waits for a worker (a stat on a hung mount never returns): the window turns
    // its event loop meanwhile, and a closed window gives the listing up.
    filHidden->setWaiter([this] {
        vb::yieldEvents();
        return !isUnloaded();
    });

    tbrMain = new QToolBar(this);
    tbrMain->setObjectName(QStringLiteral("tbrMain"));
    tbrMain->setMovable(false);
    tbrMain->setFloatable(false);
    tbrMain->setIconSize(QSize(16, 16));
    tbrMain->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    tbrMain->setGeometry(twips(0, 0, 12390, 570));
    static const ButtonDesign designs[] = {
        {"Exit", "E&xit", "Programm beenden"},
        {"Browse", "&Browse", "Grafikverzeichnis wählen"},
        {"Edit", "&Edit", "Öffnet Bild in externem Grafikprogramm/Viewer"},
        {"Refresh", "&Refresh", "Thumbnails erneut laden"},
    };
    for (const ButtonDesign& design : designs) {
        const QString key = QString::fromUtf8(design.key);
        auto* action =
            new QAction(pictures::toolIcon(key), QString::fromUtf8(design.caption), this);
        action->setObjectName(QStringLiteral("tbrMain_") + key);
        action->setData(key);
        action->setToolTip(QString::fromUtf8(design.toolTip));
        // Beside the mnemonics, the keys users of every viewer expect.
        if (key == u"Refresh")
            action->setShortcuts({QKeySequence(Qt::Key_F5), QKeySequence(Qt::CTRL | Qt::Key_R)});
        else if (key == u"Exit")
            action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
        tbrMain->addAction(action);
        if (auto* button = qobject_cast<QToolButton*>(tbrMain->widgetForAction(action))) {
            button->setObjectName(QStringLiteral("tbrMainButton_") + key);
            button->setText(QString::fromUtf8(design.caption));
        }
        buttons_.insert(key, action);
    }

    btnCopy = new QPushButton(QStringLiteral("Copy filename to clipboard"), tbrMain);
    btnCopy->setObjectName(QStringLiteral("btnCopy"));

    txtDateiname = new QLineEdit(tbrMain);
    txtDateiname->setObjectName(QStringLiteral("txtDateiname"));
    txtDateiname->setAccessibleName(QStringLiteral("Selected file"));

    picCount = new PictureBox(tbrMain);
    picCount->setObjectName(QStringLiteral("picCount"));
    picCount->setBackColor(pal.color(QPalette::Button));
    picCount->setForeColor(pal.color(QPalette::WindowText));

    lblCount = new QLabel(QStringLiteral("lblCount"), picCount);
    lblCount->setObjectName(QStringLiteral("lblCount"));
    lblCount->setTextFormat(Qt::PlainText);
    lblCount->move(twips(0, 45, 570, 195).topLeft());
    // The design-time caption is the control's name; no user is meant to read it, so the
    // count reads as for no images until a folder is shown.
    lblCount->setText(QStringLiteral("Images: 0"));
    lblCount->adjustSize();
    // The count's holder reaches under the path box in the design; the box stays whole on top.
    txtDateiname->raise();

    picLoad = new PictureBox(this);
    picLoad->setObjectName(QStringLiteral("picLoad"));
    picLoad->setAutoRedraw(true);
    picLoad->setBackColor(pal.color(QPalette::Base));
    picLoad->setForeColor(pal.color(QPalette::WindowText));
    picLoad->setGeometry(twips(2175, 765, 1200, 1200));
    picLoad->hide();

    picFrame = new PictureBox(this);
    picFrame->setObjectName(QStringLiteral("picFrame"));
    picFrame->setBorder(PictureBox::Border::Fixed3D);
    picFrame->setGeometry(twips(45, 780, 2025, 2160));
    picFrame->setFocusPolicy(Qt::StrongFocus);

    picSlide = new TileCarrier(optThumb, picFrame->inner());
    picSlide->setObjectName(QStringLiteral("picSlide"));
    picSlide->setBackColor(pal.color(QPalette::Base));
    picSlide->setGeometry(twips(90, 90, 1560, 1695));
    picSlide->setAccessibleName(QStringLiteral("Thumbnails"));

    const QRect tile0 = twips(60, 60, tileMetrics::kCellWidthTwips, tileMetrics::kCellHeightTwips);
    optThumb.setObjectName(QStringLiteral("optThumb"));
    optThumb.setTileSize(tile0.size());
    optThumb.setToolTip(
        QStringLiteral("Doppleklick öffnet Bild in externem Grafikprogramm/Viewer"));
    optThumb[0].pos = tile0.topLeft();
    optThumb[0].visible = true;

    vsbSlide = new QScrollBar(Qt::Vertical, picFrame->inner());
    vsbSlide->setObjectName(QStringLiteral("vsbSlide"));
    vsbSlide->setGeometry(twips(1755, 0, 210, 2100));
    vsbSlide->setRange(0, 0);
    // A tab stop, as in the design, so the grid can be scrolled from the keyboard; a click
    // leaves the focus where the change handler puts it.
    vsbSlide->setFocusPolicy(Qt::TabFocus);

    // Tab order: viewport, scroll bar, tiles, toolbar, path box, copy button.
    setTabOrder(picFrame, vsbSlide);
    setTabOrder(vsbSlide, picSlide);
    setTabOrder(picSlide, txtDateiname);
    setTabOrder(txtDateiname, btnCopy);
    // The viewport, first in the tab order, has the focus when the window is first shown, so
    // the grid's keys work before any click (the window would give it to the copy button).
    picFrame->setFocus(Qt::OtherFocusReason);

    layoutToolbar();
    dockBars();
}

void frmPikora::layoutToolbar()
{
    toolbar::Design design;
    design.count = twips(3600, 135, 1815, 285);
    design.countLabelTop = twips(0, 45, 570, 195).top();
    design.path = twips(4920, 120, 5055, 315);
    design.copy = twips(10020, 120, 2175, 315);
    design.height = twips(0, 0, 12390, 570).height();
    design.width = twips(0, 0, 12390, 570).width();
    const QSize buttonDesign = twips(0, 0, 750, 540).size();
    design.buttonHeight = buttonDesign.height();

    // A caption is drawn whole when it fits inside the button's frame, with a pixel to spare
    // each side; below the icon it needs one line.
    toolbar::Needs needs;
    QToolButton* last = nullptr;
    for (QAction* action : tbrMain->actions()) {
        auto* button = qobject_cast<QToolButton*>(tbrMain->widgetForAction(action));
        if (!button)
            continue;
        const QFontMetrics fm = button->fontMetrics();
        const int frame =
            button->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button);
        const QString caption = QString(action->text()).remove(u'&');
        const QSize need(fm.horizontalAdvance(caption) + 2 * frame + 2,
                         tbrMain->iconSize().height() + fm.height() + 2 * frame);
        button->setFixedSize(buttonDesign.expandedTo(need));
        needs.buttonHeight = qMax(needs.buttonHeight, button->height());
        last = button;
    }
    if (QLayout* buttons = tbrMain->layout()) {
        // The style's margins would put the buttons lower than a toolbar one button high has
        // room for; the design centres them. The toolbar's layout reads one margin for all
        // four sides.
        const int margin = (design.height - design.buttonHeight) / 2;
        buttons->setContentsMargins(margin, margin, margin, margin);
        buttons->activate();
    }
    needs.buttonsRight = last ? last->geometry().right() : 0;
    needs.countLabel = lblCount->size();
    // One line with the box's frame and a pixel or two around it.
    needs.pathHeight = txtDateiname->fontMetrics().height() + 6;
    needs.copy = QSize(btnCopy->sizeHint().width(), btnCopy->fontMetrics().height() + 6);

    const toolbar::Placed placed = toolbar::place(design, needs, width());
    picCount->setGeometry(placed.count);
    txtDateiname->setGeometry(placed.path);
    btnCopy->setGeometry(placed.copy);
    toolbarHeight_ = placed.height;
}

void frmPikora::wireEvents()
{
    for (QAction* action : std::as_const(buttons_))
        connect(action, &QAction::triggered, this, [this, action] { tbrMain_ButtonClick(action); });
    connect(&optThumb, &OptionButtonArray::clicked, this, &frmPikora::optThumb_Click);
    connect(&optThumb, &OptionButtonArray::doubleClicked, this, &frmPikora::optThumb_DblClick);
    connect(&optThumb, &OptionButtonArray::dragStarted, this, &frmPikora::optThumb_StartDrag);
    connect(filHidden, &FileListBox::pathChange, this, &frmPikora::filHidden_PathChange);
    // Change: an arrow or track click, a released thumb, or a value set from code.
    // Scroll: each move of the thumb while it is dragged.
    connect(vsbSlide, &QScrollBar::valueChanged, this, [this] {
        if (vsbSlide->isSliderDown())
            vsbSlide_Scroll();
        else
            vsbSlide_Change();
    });
    connect(vsbSlide, &QScrollBar::sliderReleased, this, &frmPikora::vsbSlide_Change);
    connect(btnCopy, &QPushButton::clicked, this, &frmPikora::btnCopy_Click);
    // The grid's keys: a selection moved by a key is scrolled into view, Enter is the Edit
    // command and Copy the copy button's.
    connect(picSlide, &TileCarrier::movedByKey, this, &frmPikora::ScrollTileIntoView);
    connect(picSlide, &TileCarrier::enterPressed, this,
            [this] { tbrMain_ButtonClick(toolbarButton(QStringLiteral("Edit"))); });
    connect(picSlide, &TileCarrier::copyPressed, this, &frmPikora::btnCopy_Click);
    // A window resized during a build moves the status bar under the progress bar.
    connect(sbrMain, &StatusBar::placed, this, [this] {
        if (picProgress->isVisible())
            placeProgress();
    });
    accessibility::installForTiles(picSlide);
    auto* filter = new ViewportFilter(vsbSlide, picSlide, this);
    picFrame->installEventFilter(filter);
    picSlide->installEventFilter(filter);
    lblCount->installEventFilter(new CountFilter(this));
}

QAction* frmPikora::toolbarButton(const QString& key) const
{
    return buttons_.value(key);
}

QToolButton* frmPikora::toolbarWidget(const QString& key) const
{
    QAction* a = toolbarButton(key);
    return a ? qobject_cast<QToolButton*>(tbrMain->widgetForAction(a)) : nullptr;
}

QString frmPikora::buttonKey(const QAction* button)
{
    return button ? button->data().toString() : QString();
}

// The toolbar and the status bar are aligned to the form's top and bottom edges at full width.
void frmPikora::dockBars()
{
    const int statusHeight = twips(0, 0, 0, 315).height();
    tbrMain->setGeometry(0, 0, width(), toolbarHeight_);
    sbrMain->setGeometry(0, height() - statusHeight, width(), statusHeight);
}

} // namespace pikora
