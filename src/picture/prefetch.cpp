#include "picture/prefetch.h"
#include "base/halftone.h"
#include "base/hung_calls.h"
#include "base/logging.h"
#include "picture/thumbnail_cache.h"

#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pikora::picture {

struct Prefetch::State : std::enable_shared_from_this<Prefetch::State> {
    using Clock = std::chrono::steady_clock;
    // One worker thread. One given up on keeps its slot: it may come back from the kernel.
    struct Worker {
        int index = -1; // the file it works on, -1 between files
        Clock::time_point since;
        QString path;
        std::atomic<bool> writtenOff{false};
        bool returned = false;
    };

    std::vector<Request> requests;
    std::vector<std::optional<Picture>> results;
    int lookAhead = 1;
    std::function<void(int, const Picture&)> finish;
    std::shared_ptr<const ThumbnailCache> cache;
    std::function<std::optional<bool>(int, std::chrono::milliseconds)> isFile;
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
    std::vector<std::thread> threads;      // made and moved by the consumer's thread only
    std::deque<Worker> crew;               // under m
    std::atomic<int> running{0};           // workers not yet returned from run()
    std::atomic<int> stuck{0};             // of them, the ones given up on
    int workers = 0;         // as asked for, the replacements of hung ones not counted
    std::optional<int> nice; // the workers' nice value, when they are to be lowered
    std::atomic<bool> niceFailed{false};
    std::chrono::milliseconds deadline{0};

    // Under m, on the consumer's thread.
    void startWorker()
    {
        const int slot = int(crew.size());
        crew.emplace_back();
        ++running;
        threads.emplace_back([this, self = shared_from_this(), slot] {
            // Linux keeps a nice value per thread; raising it needs no privilege.
            if (nice && ::setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), *nice) != 0 &&
                !niceFailed.exchange(true))
                qCWarning(lcLoader, "cannot lower the decoding threads to nice %d: %s", *nice,
                          std::strerror(errno));
            run(slot);
        });
    }

    int liveWorkers() const
    {
        int live = 0;
        for (const Worker& w : crew)
            live += !w.writtenOff && !w.returned ? 1 : 0;
        return live;
    }

    // Under m: gives `index` up when its worker has been at it past the deadline (that worker
    // is left to the kernel and another takes its place), or when no worker is left to start
    // it. True when `index` has a result now.
    bool expire(int index)
    {
        for (Worker& w : crew) {
            if (w.writtenOff || w.returned || w.index != index)
                continue;
            if (Clock::now() - w.since < deadline)
                return false;
            w.writtenOff = true;
            ++stuck;
            hung::markStuck(w.path);
            Picture p;
            p.error = QStringLiteral("read timed out");
            results[size_t(index)] = std::move(p);
            if (!cancelled && hung::mayStrandAnother())
                startWorker();
            return true;
        }
        if (index >= next && liveWorkers() == 0 && !cancelled) {
            Picture p;
            p.error = QStringLiteral("not read: too many reads before it hang");
            results[size_t(index)] = std::move(p);
            return true;
        }
        return false;
    }

    // Under m: when expire(index) may next give `index` up.
    Clock::time_point dueBy(int index) const
    {
        for (const Worker& w : crew)
            if (!w.writtenOff && !w.returned && w.index == index)
                return w.since + deadline;
        return Clock::now() + deadline; // not started yet: asked again then
    }

    // Under m: waits until `index` has a result, the pool is cancelled or `until` passes.
    bool waitFor(std::unique_lock<std::mutex>& lock, int index,
                 std::optional<Clock::time_point> until)
    {
        const auto ready = [&] { return results[size_t(index)].has_value() || cancelled; };
        for (;;) {
            if (ready() || expire(index))
                return true;
            Clock::time_point wake = dueBy(index);
            if (until && *until < wake)
                wake = *until;
            if (resultReady.wait_until(lock, wake, ready))
                return true;
            if (until && Clock::now() >= *until)
                return expire(index);
        }
    }

    // The listing's answer for `index`, waited for in slices so that a cancel ends the wait.
    bool awaitListed(int index)
    {
        for (;;) {
            if (cancelled)
                return false;
            if (const std::optional<bool> answer = isFile(index, std::chrono::milliseconds(50)))
                return *answer;
        }
    }

    void run(int slot)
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
            if (cancelled || next >= int(requests.size())) {
                crew[size_t(slot)].returned = true;
                return;
            }
            const int index = next++;
            // The consumer wakes one worker for a batch of room; the woken ones wake the rest,
            // so the consumer's thread pays one wake-up per batch, not one per file.
            if (idle > 0 && next < taken + lookAhead)
                workAvailable.notify_one();
            Request request = std::move(requests[size_t(index)]);
            bool listed = true;
            if (isFile) {
                lock.unlock();
                listed = awaitListed(index);
                lock.lock();
            }
            Worker& self = crew[size_t(slot)];
            self.index = index;
            self.since = Clock::now();
            self.path = request.path;
            std::vector<QImage> freeing;
            if (!spent.empty()) {
                freeing.swap(spent);
                spent.reserve(freeing.capacity());
            }
            lock.unlock();
            freeing.clear();
            Picture picture;
            if (!listed) {
                picture.error = QStringLiteral("not listed");
            } else if (hung::isStuck(request.path)) {
                picture.error = QStringLiteral("read timed out: an earlier read has not returned");
            } else {
                picture = cache ? cache->load(request) : load(request);
                // The consumer draws on the GUI thread: whatever a decoder returned, only a
                // picture of the asked size may reach it.
                if (picture.ok() && request.fit && !picture.image.isNull()) {
                    const QSize target = request.fit(picture.fullSize);
                    if (picture.image.size() != target)
                        picture.image =
                            target.isEmpty() ? QImage() : halftone::stretch(picture.image, target);
                }
            }
            if (picture.ok() && finish && !cancelled && !self.writtenOff)
                finish(index, picture);
            lock.lock();
            if (self.writtenOff) {
                // Back from a call given up on: its file failed already, and another worker has
                // taken this one's place.
                hung::markReturned(self.path);
                self.returned = true;
                --stuck;
                return;
            }
            self.index = -1;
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
        for (Entry& e : entries_) {
            // A thread stuck in the kernel never comes back to be joined: the exit goes on
            // without it.
            const bool stuck = e.stuck->load() != 0;
            for (std::thread& t : e.threads)
                stuck ? t.detach() : t.join();
        }
    }
    void add(std::vector<std::thread> threads, std::shared_ptr<void> state,
             const std::atomic<int>* running, const std::atomic<int>* stuck)
    {
        std::lock_guard lock(m_);
        reapLocked();
        entries_.push_back({std::move(threads), std::move(state), running, stuck});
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
                // Only threads given up on are left: waiting for them is waiting for the mount.
                bool onlyStuck = true;
                for (const Entry& e : entries_)
                    onlyStuck = onlyStuck && e.running->load() == e.stuck->load();
                if (onlyStuck)
                    return false;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    struct Entry {
        std::vector<std::thread> threads;
        std::shared_ptr<void> state; // keeps *running and *stuck alive
        const std::atomic<int>* running;
        const std::atomic<int>* stuck;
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
    d->isFile = std::move(options.isFile);
    d->deadline = hung::fileDeadlineOr(options.deadline);
    d->results.resize(size_t(count));
    if (count == 0)
        return;
    d->workers = workers;
    if (options.niceness > 0) {
        // Over this thread's own value, which the workers it makes start at: set as it stands,
        // the increment would leave them level with a caller already niced past it.
        errno = 0;
        const int own = ::getpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)));
        d->nice = std::min(19, (errno == 0 ? own : 0) + std::min(options.niceness, 19));
    }
    d->threads.reserve(size_t(workers));
    std::lock_guard lock(d->m);
    for (int i = 0; i < workers; ++i)
        d->startWorker();
}

Prefetch::~Prefetch()
{
    cancel();
    if (d->running.load() == 0) {
        for (std::thread& t : d->threads)
            t.join();
        return;
    }
    Retired::instance().add(std::move(d->threads), d, &d->running, &d->stuck);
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
    return d->workers;
}

std::chrono::milliseconds Prefetch::deadline() const
{
    return d->deadline;
}

const std::shared_ptr<const ThumbnailCache>& Prefetch::cache() const
{
    return d->cache;
}

bool Prefetch::wait(int index, int timeoutMs)
{
    std::unique_lock lock(d->m);
    if (index < 0 || index >= int(d->results.size()))
        return true;
    d->waitingFor = index;
    const bool ready =
        d->waitFor(lock, index, State::Clock::now() + std::chrono::milliseconds(timeoutMs));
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
    std::optional<State::Clock::time_point> until;
    if (timeoutMs >= 0)
        until = State::Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!d->waitFor(lock, index, until)) {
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

} // namespace pikora::picture
