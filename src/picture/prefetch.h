#pragma once
// Loads a list of pictures on worker threads ahead of a consumer that takes them strictly in
// list order. At most lookAhead results are decoded or held beyond the one the consumer waits
// for, so memory stays bounded whatever the length of the list. A file whose load passes the
// deadline (a read a mount never answers) fails as "read timed out": its worker is left to the
// kernel, another takes its place, and the list goes on.
#include "picture/loader.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pikora::picture {

class ThumbnailCache;

class Prefetch {
public:
    struct Options {
        int workers = 0;   // 0: one per core (QThread::idealThreadCount())
        int lookAhead = 0; // 0: twice the workers
        // Nice increment of the workers over the thread that makes the pool (clamped to 19):
        // above 0 that thread, which takes the results, wins every contest for a core against
        // them, so its event loop keeps turning under load.
        int niceness = 0;
        // How long one file's load may take before it is given up; 0 is hung::fileDeadline().
        std::chrono::milliseconds deadline{0};
        // Runs on the worker with each successful result before the consumer can take it, for
        // per-file work that need not wait for the list order (writing a drawing out).
        std::function<void(int index, const Picture& picture)> finish;
        // When set, pictures come from the desktop's thumbnail cache where it has them, and
        // every decode fills it.
        std::shared_ptr<const ThumbnailCache> cache;
        // Set when the listing still asks what some names are: waits at most `wait` for the
        // answer for `index`, true for a file to load, false for one left out of the list
        // (its result then fails), nothing while still asked. No file is opened before its
        // answer, and its load's deadline starts after it.
        std::function<std::optional<bool>(int index, std::chrono::milliseconds wait)> isFile;
    };

    explicit Prefetch(std::vector<Request> requests);
    Prefetch(std::vector<Request> requests, Options options);
    // Cancels and returns at once: the decodes in progress finish on their threads, which are
    // joined once done (or at exit), and the rest never start.
    ~Prefetch();
    Prefetch(const Prefetch&) = delete;
    Prefetch& operator=(const Prefetch&) = delete;

    // Joins the workers of destroyed pools as they finish, for at most `grace`; true when none
    // is left. A worker blocked in a read that never returns (a hung network mount, a stalled
    // FUSE server) never finishes, and the joins at exit would wait for it forever; when only
    // workers given up on as hung are left, it returns false at once.
    static bool joinRetired(std::chrono::milliseconds grace);

    int size() const;
    int workers() const; // as started, replacements of hung workers not counted
    std::chrono::milliseconds deadline() const; // of one file's load
    // The thumbnail cache the loads go through, if any.
    const std::shared_ptr<const ThumbnailCache>& cache() const;
    // Waits at most timeoutMs for the result of `index`, which must be the next one to take.
    // The caller keeps its own event loop turning between short waits.
    bool wait(int index, int timeoutMs);
    // The result of `index`, waiting for it if need be; each index is taken once, in order.
    Picture take(int index);
    // take() when the result is there within timeoutMs, nothing otherwise. The images in
    // `spent`, which the caller is done with, are moved out and freed by a worker beside its
    // next decode: on the caller's thread their free would wait for the lock of the worker's
    // heap arena.
    std::optional<Picture> takeWithin(int index, int timeoutMs,
                                      std::vector<QImage>* spent = nullptr);
    // Stops starting further loads; returns at once. take() after it gives a failure for any
    // result not yet made.
    void cancel();

private:
    struct State;
    std::shared_ptr<State> d;
};

} // namespace pikora::picture
