#include "thumbnails/load_thumbnails.h"
#include "base/file_names.h"
#include "base/heap.h"
#include "base/logging.h"
#include "main_window/frmPikora.h"
#include "picture/prefetch.h"
#include "picture/thumbnail_cache.h"
#include "platform/vbnum.h"
#include "platform/yield.h"
#include "shell/basPikora.h"
#include "shell/names.h"
#include "thumbnails/build.h"
#include "thumbnails/caption.h"
#include "thumbnails/thumbnail_render.h"
#include "tiles/frame_pacer.h"
#include "tiles/tile_picture.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHash>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <memory>
#include <optional>

namespace pikora::thumbnails {

int progressPercent(int index, int count)
{
    if (count <= 0)
        return 0;
    return vb::roundHalfEven32(double(float(index + 1)) / double(float(count)) * 100.0);
}

} // namespace pikora::thumbnails

namespace pikora {

// One running build. A Browse or Refresh handled inside a build's yield starts a newer build
// there; the older one must then stop without touching a control, since the newer one has
// rebuilt the tile array under it. So every build takes a generation, and after each yield
// checks that it is still the newest and that the window was not unloaded (closing the window
// or Exit may run inside a yield too). The window itself may even be gone then.
class BuildScope {
public:
    explicit BuildScope(frmPikora* form) : form_(form), generation_(++form->buildGeneration_)
    {
        ++form->buildsRunning_;
        QApplication::setOverrideCursor(Qt::WaitCursor);
        heap::keepFreedSmall();
        // The superseded build's workers would only compete with ours: stop them now.
        BuildScope*& slot = active()[form];
        outer_ = slot;
        if (outer_ && outer_->prefetch)
            outer_->prefetch->cancel();
        slot = this;
        // The progress bar changes once per file; the screen needs it once per frame.
        if (outer_)
            pacer_ = outer_->pacer_;
        else
            pacer_ = (ownPacer_ = std::make_unique<FramePacer>(form)).get();
    }
    ~BuildScope()
    {
        QApplication::restoreOverrideCursor();
        // The decoders' workers are gone by now (the prefetch lives inside the build).
        if (!outer_)
            heap::giveBackFreed();
        if (form_)
            --form_->buildsRunning_;
        auto it = active().find(key_());
        if (it != active().end() && it.value() == this) {
            if (outer_)
                it.value() = outer_;
            else
                active().erase(it);
        }
    }
    BuildScope(const BuildScope&) = delete;
    BuildScope& operator=(const BuildScope&) = delete;

    bool current() const
    {
        return form_ && !form_->isUnloaded() && form_->buildGeneration() == generation_;
    }
    // The yield of the build, with the check every yield needs.
    bool yieldStillCurrent()
    {
        vb::yieldEvents();
        return current();
    }

    // Paints the window's latest state now, if the pacer held a paint back.
    void flushPaint()
    {
        if (pacer_)
            pacer_->flush();
    }

    picture::Prefetch* prefetch = nullptr;

private:
    static QHash<const void*, BuildScope*>& active()
    {
        static QHash<const void*, BuildScope*> map;
        return map;
    }
    const void* key_() const { return keyPtr_; }

    QPointer<frmPikora> form_;
    const void* keyPtr_ = form_.data();
    std::uint64_t generation_;
    BuildScope* outer_ = nullptr;
    std::unique_ptr<FramePacer> ownPacer_;
    FramePacer* pacer_ = nullptr;
};

void frmPikora::LoadThumbnails()
{
    if (isUnloaded())
        return;
    BuildScope build(this);
    // Entries left from the last build wait: this one's files come first.
    picture::ThumbnailCache::stopFilling();

    filHidden->refresh();
    // The listing turns the event loop while it waits: a newer build may have run in it.
    if (!build.current())
        return;
    picSlide->setGeometry(0, 0, optThumb.tileSize().width(), optThumb.tileSize().height());
    picSlide->hide();
    picSlide->setBackColor(palette().color(QPalette::Button));
    // The carrier's font is the tiles' caption font already, so captions measured on it fit
    // the tiles.
    picSlide->setFont(picSlide->font());
    while (optThumb.count() > 1)
        optThumb.unload(optThumb.ubound());
    if (!build.yieldStillCurrent())
        return;

    const QString folder = filHidden->path();
    // The list as it stands now: a build started inside a yield may refresh it under us.
    const QStringList names = filHidden->entries();
    // Names whose stat is still asked about are built in their place once it answers.
    const std::shared_ptr<const FileListBox::Pending> pending = filHidden->pending();
    const std::int32_t lngFiles = std::int32_t(names.size());
    lblCount->setText(QStringLiteral("Images: ") + vb::formatCount(lngFiles));
    lblCount->adjustSize();
    if (folder.isEmpty())
        return;

    ShowProgress();

    // The workers make each tile beside the decode: the caption fitted in the carrier's font
    // (shaping text is the dearest part of a small file's tile on this thread), the drawing and
    // its packed copy. What they made is written before the picture is handed over, and
    // outlives a build that returns while workers still run.
    struct Made {
        std::optional<QString> caption;
        ThumbnailDrawing drawing;
        TilePicture picture;
    };
    const float tileWidth = float(optThumb.tileSize().width());
    const auto made = std::make_shared<std::vector<Made>>(size_t(lngFiles));
    const QColor face = palette().color(QPalette::Button), behind = picLoad->backColor();
    const qreal dpr = picThumb->devicePixelRatioF();
    auto finish = [made, names, tileWidth, face, behind, dpr,
                   font = picSlide->font().toString()](int index, const picture::Picture& pic) {
        Made& m = (*made)[size_t(index)];
        // Each worker measures with a font of its own (copies of one font share its engine
        // cache, which every thread would take from the others), made anew for each file: kept
        // for the whole build, it made the event-loop gap at the build's end 20 to 40 ms longer.
        QFont own;
        own.fromString(font);
        const QFontMetrics metrics(own);
        m.caption = fitCaption(names.at(index), tileWidth, [&metrics](const QString& text) {
            return metrics.horizontalAdvance(text);
        });
        // A picture without a size of its own is placed by the load box's, known only there.
        if (pic.fullSize.isEmpty() && pic.image.isNull())
            return;
        picture::Picture sized = pic;
        if (sized.fullSize.isEmpty())
            sized.fullSize = sized.image.size();
        m.drawing = {renderThumbnail(sized, face, behind, dpr), sized.fullSize, face, behind};
        m.picture = TilePicture::packedHere(m.drawing.image);
    };
    // Before the decoders start: see startPackers().
    TilePicture::startPackers();
    // Making the requests turns the event loop between slices of a large folder's.
    const std::unique_ptr<picture::Prefetch> prefetch =
        thumbnails::startBuild(buildOptions, folder, names, pending, dpr, settings.thumbnailCache(),
                               std::move(finish), [&build] { return build.yieldStillCurrent(); });
    if (!prefetch)
        return;
    build.prefetch = prefetch.get();
    // Starting the workers took its own share of the frame.
    if (!build.yieldStillCurrent())
        return;

    std::int32_t lngTiles = 0;
    std::vector<QImage> spent;
    for (std::int32_t i = 0; i < lngFiles; ++i) {
        const QString& strName = names.at(i);
        const int percent = thumbnails::progressPercent(i, lngFiles);
        if (buildOptions.probe)
            buildOptions.probe(percent, strName);
        if (!build.current())
            return;
        UpdateProgress(percent, strName);
        if (!build.current())
            return;
        // The previous file's picture is freed by a worker.
        spent.push_back(picLoad->takePicture().image);
        // The pool decodes ahead; a picture not ready yet is waited for in short slices with
        // the event loop turning between them, so the window never freezes on a large file.
        std::optional<picture::Picture> taken;
        while (!(taken = prefetch->takeWithin(i, 10, &spent))) {
            if (!build.yieldStillCurrent())
                return;
        }
        picture::Picture pic = std::move(*taken);
        if (!pic.ok()) {
            // A name the listing left out is no picture that failed (its listing logs why).
            if (!(pending && pending->leftOut(strName)))
                qCInfo(lcLoader, "%s: %s", qUtf8Printable(fileName::join(folder, strName)),
                       qUtf8Printable(pic.error));
            continue;
        }
        picLoad->setPicture(std::move(pic));
        Made& m = (*made)[size_t(i)];
        const bool drawnAhead = DrawThumbnail(*picLoad, *picThumb, m.drawing);
        // The drawing it replaced on picThumb goes to the workers with the next picture.
        spent.push_back(std::move(m.drawing.image));
        m.drawing = {};
        if (lngTiles > 0)
            optThumb.load(lngTiles);
        Tile& tile = optThumb[lngTiles];
        tile.tag = strName;
        // The drawing made ahead is the one on picThumb, and its packed copy the same pixels.
        tile.picture = drawnAhead ? std::move(m.picture) : TilePicture(picThumb->canvas().copy());
        std::optional<QString>& caption = m.caption;
        tile.caption = caption ? std::move(*caption)
                               : fitCaption(strName, tileWidth, [this](const QString& text) {
                                     return picSlide->textWidth(text);
                                 });
        tile.visible = true;
        ++lngTiles;
    }
    build.prefetch = nullptr;
    // The tiles are all there: what the build left out of the cache is made in idle time.
    if (const std::shared_ptr<const picture::ThumbnailCache>& cache = prefetch->cache())
        cache->fillLater(prefetch->workers());

    // The last step shows before the bar goes.
    build.flushPaint();
    picProgress->hide();
    picLoad->clearPicture();
    picThumb->clearPicture();
    if (lngTiles == 0) {
        // Nothing loaded: tile 0 would still show a picture of the previous folder.
        Tile& tile0 = optThumb[0];
        tile0.tag.clear();
        tile0.caption.clear();
        tile0.picture = QImage();
    }
    optThumb.changed();
    // Selecting the tile raises the click only on a change; when tile 0 was selected before,
    // the click runs anyway so the path shown is the new first file's, not the old folder's.
    if (optThumb.value() == 0)
        optThumb_Click(0);
    else
        optThumb.setValue(0);
    lngSelected = 0;
    Form_Resize();
    picSlide->show();
    lblCount->setText(QStringLiteral("Images: ") + vb::formatCount(lngTiles));
    lblCount->adjustSize();
}

} // namespace pikora
