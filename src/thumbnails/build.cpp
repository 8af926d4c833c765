/*
 * Turns a folder's file names into one request each, in list order, and hands them with the pool's
 * options to a new Prefetch that the caller owns.
 */
#include "thumbnails/build.h"
#include "base/file_names.h"
#include "picture/prefetch.h"
#include "picture/thumbnail_cache.h"
#include "thumbnails/thumbnail_render.h"

namespace pikora::thumbnails {

std::unique_ptr<picture::Prefetch>
startBuild(const BuildOptions& options, const QString& folder, const QStringList& names,
           const std::shared_ptr<const FileListBox::Pending>& pending, qreal dpr, bool cache,
           BuildFinish finish, const std::function<bool()>& stillWanted)
{
    constexpr size_t kRequestsPerQuestion = 4096;
    const std::function<QSize(QSize)> fit = thumbnailFitAt(dpr);
    std::vector<picture::Request> requests;
    requests.reserve(size_t(names.size()));
    for (const QString& name : names) {
        picture::Request r;
        r.path = fileName::join(folder, name);
        r.fit = fit;
        r.metafileHelper = options.metafileHelper;
        requests.push_back(std::move(r));
        // Asked only after each full 4096 requests: 10000 names ask twice, at 4096 and 8192, and a
        // shorter list never asks. A false answer gives null before any Prefetch is made, so
        // callers must check for it.
        if (stillWanted && requests.size() % kRequestsPerQuestion == 0 && !stillWanted())
            return nullptr;
    }
    picture::Prefetch::Options pool;
    pool.workers = options.workers;
    pool.niceness = options.niceness;
    pool.deadline = options.deadline;
    pool.finish = std::move(finish);
    if (cache)
        pool.cache = std::make_shared<picture::ThumbnailCache>(
            picture::defaultThumbnailCacheRoot(),
            picture::ThumbnailCache::Limits{.fillsLater = options.fillsCacheLater});
    // The lambda holds its own copies of the shared pointer and the list, since it can be called
    // after this function returns. Its index looks up names directly, which relies on requests
    // keeping the order of names.
    if (pending)
        pool.isFile = [pending, names](int index, std::chrono::milliseconds wait) {
            return pending->isFile(names.at(index), wait);
        };
    return std::make_unique<picture::Prefetch>(std::move(requests), std::move(pool));
}

} // namespace pikora::thumbnails
