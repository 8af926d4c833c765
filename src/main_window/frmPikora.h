#pragma once
// The main window. One class holds every handler and form procedure; its member functions live
// in the file of their concern, listed here by file.
#include "platform/file_list_box.h"
#include "platform/picture_box.h"
#include "platform/status_bar.h"
#include "shell/names.h"
#include "shell/settings.h"
#include "thumbnails/build.h"
#include "tiles/tile_array.h"

#include <QHash>
#include <QIcon>
#include <QRect>
#include <QWidget>
#include <cstdint>

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollBar;
class QToolBar;
class QToolButton;

namespace pikora {

struct ThumbnailDrawing;
class WindowPlacement;

class frmPikora : public QWidget {
    Q_OBJECT
public:
    // The form reads and writes its settings in strSettingsFile (see shell/settings.h), and
    // builds its folders with buildOptions.
    explicit frmPikora(const QString& strSettingsFile, thumbnails::BuildOptions buildOptions = {},
                       QWidget* parent = nullptr);
    ~frmPikora() override;

    // --- controls.cpp: the control inventory, design-time settings, event wiring
    PictureBox* picProgress = nullptr;
    PictureBox* picProgressSlide = nullptr;
    StatusBar* sbrMain = nullptr;
    PictureBox* picThumb = nullptr;
    FileListBox* filHidden = nullptr;
    QToolBar* tbrMain = nullptr;
    QPushButton* btnCopy = nullptr;
    QLineEdit* txtDateiname = nullptr;
    PictureBox* picCount = nullptr;
    QLabel* lblCount = nullptr;
    PictureBox* picLoad = nullptr;
    PictureBox* picFrame = nullptr;
    OptionButtonArray optThumb;
    TileCarrier* picSlide = nullptr;
    QScrollBar* vsbSlide = nullptr;

    // The toolbar's button with this key (exact match), or nullptr.
    QAction* toolbarButton(const QString& key) const;
    QToolButton* toolbarWidget(const QString& key) const;
    static QString buttonKey(const QAction* button);
    // Sizes the toolbar's buttons and places the count, the path box and the copy button for
    // the texts they show now and the current font (toolbar_layout.h).
    void layoutToolbar();

    // --- the form's fields
    const shell::Settings settings;
    // Every build's workers, niceness, deadline and probe; the Thumbnail Cache setting is read
    // at each. The listing takes the deadline when the form is made.
    thumbnails::BuildOptions buildOptions;
    bool blnActivated = false;
    std::int32_t lngSelected = 0;
    // The command line's folder, loaded at start-up in place of "Last Path", and the name of
    // the file whose tile is selected after that build; both empty without an argument.
    QString strStartFolder;
    QString strStartFile;

    // --- form_window.cpp: the outer window in twips, as the forms runtime reports it
    float Left() const;
    float Top() const;
    float Width() const;
    float Height() const;
    // Places and sizes the outer window (frame included) in one operation.
    void Move(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height);
    void setOuterWidth(float twips);
    void setOuterHeight(float twips);
    // 0 normal, 1 minimized, 2 maximized.
    FormState WindowState() const;
    void setWindowState(FormState state);
    // The client area in pixels, not reduced by the docked bars.
    int ScaleWidth() const { return width(); }
    int ScaleHeight() const { return height(); }

    // --- lifecycle.cpp
    void Form_Load();
    void Form_Unload(bool& cancel);

    // --- activation.cpp
    void Form_Activate();

    // --- commands.cpp
    void tbrMain_ButtonClick(QAction* button);
    void optThumb_DblClick(int index);
    void filHidden_PathChange();

    // --- thumbnails/draw_thumbnail.cpp
    void DrawThumbnail(PictureBox& picSource, PictureBox& picTarget);
    // The same, taking the drawing made ahead when it is the one it would draw; says whether
    // it was, and then leaves the drawing it replaced in `ahead`.
    bool DrawThumbnail(PictureBox& picSource, PictureBox& picTarget, ThumbnailDrawing& ahead);
    // --- thumbnails/load_thumbnails.cpp
    void LoadThumbnails();
    // --- thumbnails/progress.cpp
    void ShowProgress();
    void UpdateProgress(int intPercent, QString strText);
    // Lays the bar over panel 2; again whenever the status bar moves while the bar is shown.
    void placeProgress();

    // --- layout/form_resize.cpp
    void Form_Resize();
    // The smallest outer size, frame and caption included, in pixels.
    static constexpr int kMinOuterWidth = 346;
    static constexpr int kMinOuterHeight = 378;
    // --- layout/navigation.cpp
    void vsbSlide_Change();
    void vsbSlide_Scroll();
    void optThumb_Click(int index);
    void btnCopy_Click();
    // Scrolls as little as needed for the tile to lie whole in the viewport.
    void ScrollTileIntoView(int index);
    // Selects the tile of that file name, as a click would, and scrolls it into view; false
    // when no tile has that name (the file is not listed or did not load).
    bool SelectTile(const QString& strName);

    // --- shell/folder_dialog.cpp
    void BrowseFolder(bool blnStartup);
    // --- shell/open_selected.cpp
    void OpenSelected();
    // --- shell/drag_out.cpp: a tile dragged out carries its file, for a file manager or a
    // terminal to take
    void optThumb_StartDrag(int index);

    // Build bookkeeping for re-entry (load_thumbnails.cpp): every build takes a new generation;
    // a build whose generation is no longer current after a yield stops at once.
    std::uint64_t buildGeneration() const { return buildGeneration_; }
    bool isBuilding() const { return buildsRunning_ > 0; }
    bool isUnloaded() const { return unloaded_; }

protected:
    // --- window_events.cpp: every event the window handles, each calling the handlers above
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void createControls();
    void wireEvents();
    void dockBars();

    QHash<QString, QAction*> buttons_;
    int toolbarHeight_ = 0;
    std::uint64_t buildGeneration_ = 0;
    int buildsRunning_ = 0;
    bool unloaded_ = false;
    // form_resize.cpp: runs so far, to see whether a size write ran the layout nested.
    std::uint64_t formResizeRuns_ = 0;
    int sizeCorrections_ = 0;

    // window_placement.h: the outer rectangle's way through the window manager.
    WindowPlacement* placement_ = nullptr;
    friend class BuildScope;
};

} // namespace pikora
