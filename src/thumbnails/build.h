#pragma once
// A folder's build as one value and one way to start it, shared by the window and
// pikora-thumbs: whoever runs builds holds the options (the window is given them, the tool fills
// them from its command line) and hands them down; nothing else configures a build.
#include "picture/loader.h"
#include "platform/file_list_box.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>

namespace pikora::picture {
class Prefetch;
} // namespace pikora::picture

namespace pikora::thumbnails {

// Called with every step's percentage and text right before the progress bar shows it.
using ProgressProbe = std::function<void(int percent, const QString& text)>;

struct BuildOptions {
    // Decoding threads; 0 is one per core.
    int workers = 0;
    // How much lower than the thread that takes the results the decoding threads run (a nice
    // increment, 0 to 19), so that the window's event loop keeps turning under load.
    int niceness = 4;
    // How long one file's load, or the stat that lists it, may take before it is given up (a
    // mount that never answers); 0 is hung::fileDeadline().
    std::chrono::milliseconds deadline{0};
    // Empty by default. For tests and benchmarks that check the steps or act inside a build's
    // yields.
    ProgressProbe probe;
    // The installed one by default; tests name the one they built.
    picture::MetafileHelper metafileHelper;
    // Whether the cache remembers the small pictures whose entries are made after the build
    // (the window, in its idle time); a batch, whose user waits for its end, makes none.
    bool fillsCacheLater = true;
};

// Runs on a worker with each successful result, before the consumer can take it.
using BuildFinish = std::function<void(int index, const picture::Picture& picture)>;

// Starts decoding the folder's names ahead of the consumer, who takes them in list order, each
// reduced for the thumbnail at dpr, on the options' workers; through the desktop's thumbnail
// cache when `cache` is set. A name of `pending` is opened once its listing answers, and one it
// leaves out fails (pending->leftOut() tells it from a picture that failed). The requests of a
// large folder take tens of milliseconds to make: between slices of them it asks stillWanted,
// when given, and starts nothing when told no.
std::unique_ptr<picture::Prefetch>
startBuild(const BuildOptions& options, const QString& folder, const QStringList& names,
           const std::shared_ptr<const FileListBox::Pending>& pending, qreal dpr, bool cache,
           BuildFinish finish = {}, const std::function<bool()>& stillWanted = {});

} // namespace pikora::thumbnails
