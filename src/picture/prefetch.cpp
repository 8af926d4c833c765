#include "picture/prefetch.h"
#include "base/halftone.h"
#include "picture/thumbnail_cache.h"

#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace picture {

struct Prefetch::State {
    std::vector<Request> requests;
    std::vector<std::optional<Picture>> results;
    int lookAhead = 1;
    std::function<void(int, const Picture&)> finish;
    std::shared_ptr<const ThumbnailCache> cache;
    int next = 0;  // the next index a worker starts
    int taken = 0; // the next index the consumer takes
    int waitingFor = -1;
    int idle = 0;              // workers waiting for room
    int batch = 1;             // the room that wakes a waiting worker from the consumer's thread
    std::vector<QImage> spent; // done with by the consumer, freed by the next worker
    // A wake-up the consumer sent that no worker has answered yet: until one has, a further
    // one from that thread would only cost it another system call.
    bool wakeSent = false;
    std::atomic<bool> cancelled{false};
    std::mutex m;
    std::condition_variable workAvailable; // workers wait for room in the window
    std::condition_variable resultReady;   // the consumer waits for its next result
    std::vector<std::thread> threads;
    std::atomic<int> running{0}; // workers not yet returned from run()

    void run()
    {
        struct Leave {
            std::atomic<int>& running;
            ~Leave() { --running; }
        } leave{running};
        std::unique_lock lock(m);
        for (;;) {
            ++idle;
            workAvailable.wait(lock, [this] {
                return cancelled || next >= int(requests.size()) || next < taken + lookAhead;
            });
            --idle;
            wakeSent = false;
            if (cancelled || next >= int(requests.size()))
                return;
            const int index = next++;
            // The consumer wakes one worker for a batch of room; the woken ones wake the rest,
            // so the consumer's thread pays one wake-up per batch, not one per file.
            if (idle > 0 && next < taken + lookAhead)
                workAvailable.notify_one();
            Request request = std::move(requests[size_t(index)]);
            std::vector<QImage> freeing;
            if (!spent.empty()) {
                freeing.swap(spent);
                spent.reserve(freeing.capacity());
            }
            lock.unlock();
            freeing.clear();
            Picture picture = cache ? cache->load(request) : load(request);
            // The consumer draws on the GUI thread: whatever a decoder returned, only a picture
            // of the asked size may reach it.
            if (picture.ok() && request.fit && !picture.image.isNull()) {
                const QSize target = request.fit(picture.fullSize);
                if (picture.image.size() != target)
                    picture.image =
                        target.isEmpty() ? QImage() : halftone::stretch(picture.image, target);
            }
            if (picture.ok() && finish && !cancelled)
                finish(index, picture);
            lock.lock();
            if (index >= taken) // a cancelled consumer may have moved past it
                results[size_t(index)] = std::move(picture);
            // Only the result the consumer is waiting for is worth waking it.
            if (index == waitingFor)
                resultReady.notify_one();
        }
    }
};

namespace {

// Workers of a cancelled pool finish the decode they are in on their own. Joining them in the
// destructor would hold the GUI thread for as long as that decode takes (a third of a second
// for a 50-megapixel bitmap) right after a Browse or Refresh; they are joined here instead,
// when they are done, or at exit.
class Retired {
public:
    static Retired& instance()
    {
        static Retired retired;
        return retired;
    }
    ~Retired()
    {
        std::lock_guard lock(m_);
        for (Entry& e : entries_)
            for (std::thread& t : e.threads)
                t.join();
    }
    void add(std::vector<std::thread> threads, std::shared_ptr<void> state,
             const std::atomic<int>* running)
    {
        std::lock_guard lock(m_);
        reapLocked();
        entries_.push_back({std::move(threads), std::move(state), running});
    }
    bool joinWithin(std::chrono::milliseconds grace)
    {
        const auto deadline = std::chrono::steady_clock::now() + grace;
        for (;;) {
            {
                std::lock_guard lock(m_);
                reapLocked();
                if (entries_.empty())
                    return true;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    struct Entry {
        std::vector<std::thread> threads;
        std::shared_ptr<void> state; // keeps *running alive
        const std::atomic<int>* running;
    };
    void reapLocked()
    {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->running->load() != 0) {
                ++it;
                continue;
            }
            for (std::thread& t : it->threads)
                t.join(); // returned from run() already: only the thread's own teardown
            it = entries_.erase(it);
        }
    }
    std::mutex m_;
    std::vector<Entry> entries_;
};

} // namespace

Prefetch::Prefetch(std::vector<Request> requests) : Prefetch(std::move(requests), Options{}) {}

Prefetch::Prefetch(std::vector<Request> requests, Options options) : d(std::make_shared<State>())
{
    const int count = int(requests.size());
    int workers = options.workers > 0 ? options.workers : QThread::idealThreadCount();
    workers = qBound(1, workers, qMax(1, count));
    d->lookAhead = options.lookAhead > 0 ? options.lookAhead : 2 * workers;
    d->lookAhead = qMax(d->lookAhead, workers);
    d->batch = qBound(1, d->lookAhead / 4, workers);
    d->requests = std::move(requests);
    d->finish = std::move(options.finish);
    d->cache = std::move(options.cache);
    d->results.resize(size_t(count));
    if (count == 0)
        return;
    d->threads.reserve(size_t(workers));
    d->running = workers;
    const int niceness = qBound(0, options.niceness, 19);
    for (int i = 0; i < workers; ++i) {
        d->threads.emplace_back([state = d, niceness] {
            // Linux keeps a nice value per thread; raising it needs no privilege.
            if (niceness > 0)
                ::setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), niceness);
            state->run();
        });
    }
}

Prefetch::~Prefetch()
{
    cancel();
    if (d->running.load() == 0) {
        for (std::thread& t : d->threads)
            t.join();
        return;
    }
    Retired::instance().add(std::move(d->threads), d, &d->running);
}

bool Prefetch::joinRetired(std::chrono::milliseconds grace)
{
    return Retired::instance().joinWithin(grace);
}

int Prefetch::size() const
{
    return int(d->results.size());
}

int Prefetch::workers() const
{
    return int(d->threads.size());
}

bool Prefetch::wait(int index, int timeoutMs)
{
    std::unique_lock lock(d->m);
    if (index < 0 || index >= int(d->results.size()))
        return true;
    d->waitingFor = index;
    const bool ready = d->resultReady.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return d->results[size_t(index)].has_value() || d->cancelled;
    });
    d->waitingFor = -1;
    return ready;
}

Picture Prefetch::take(int index)
{
    std::optional<Picture> p = takeWithin(index, -1);
    return std::move(*p);
}

std::optional<Picture> Prefetch::takeWithin(int index, int timeoutMs, std::vector<QImage>* spent)
{
    std::unique_lock lock(d->m);
    if (spent) {
        for (QImage& image : *spent) {
            if (!image.isNull())
                d->spent.push_back(std::move(image));
        }
        spent->clear();
    }
    if (index < 0 || index >= int(d->results.size()) || index < d->taken) {
        Picture p;
        p.error = QStringLiteral("not in the list");
        return p;
    }
    d->waitingFor = index;
    const auto ready = [&] { return d->results[size_t(index)].has_value() || d->cancelled; };
    // About to wait with a worker idle: wake it whatever was sent before.
    if (!ready() && d->idle > 0) {
        d->wakeSent = true;
        d->workAvailable.notify_one();
    }
    if (timeoutMs < 0)
        d->resultReady.wait(lock, ready);
    else if (!d->resultReady.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        d->waitingFor = -1;
        return std::nullopt;
    }
    d->waitingFor = -1;
    Picture p;
    if (d->results[size_t(index)].has_value()) {
        p = std::move(*d->results[size_t(index)]);
        d->results[size_t(index)].reset();
    } else {
        p.error = QStringLiteral("cancelled");
    }
    // Results skipped over are dropped so the window stays bounded.
    for (int i = d->taken; i < index; ++i)
        d->results[size_t(i)].reset();
    d->taken = index + 1;
    const bool wake = d->idle > 0 && !d->wakeSent && d->taken + d->lookAhead - d->next >= d->batch;
    if (wake)
        d->wakeSent = true;
    lock.unlock();
    if (wake)
        d->workAvailable.notify_one();
    return p;
}

void Prefetch::cancel()
{
    {
        std::lock_guard lock(d->m);
        d->cancelled = true;
    }
    d->workAvailable.notify_all();
    d->resultReady.notify_all();
}

} // namespace picture
