#include "platform/picture/prefetch.h"
#include "platform/halftone.h"

#include <QFile>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace picture {

namespace {

bool readAt(int fd, qint64 at, uchar* to, int n)
{
    return ::pread(fd, to, size_t(n), off_t(at)) == n;
}

qint64 progressiveDecodeCost(int fd)
{
    uchar b[6];
    if (!readAt(fd, 0, b, 2) || b[0] != 0xFF || b[1] != 0xD8)
        return 0;
    qint64 at = 2;
    for (int segments = 0; segments < 64; ++segments) {
        if (!readAt(fd, at, b, 4) || b[0] != 0xFF)
            return 0;
        const int marker = b[1];
        const qint64 length = (b[2] << 8) | b[3];
        if (marker == 0xDA || length < 2) // scan data before any frame header
            return 0;
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            const bool progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            if (!progressive || !readAt(fd, at + 4, b, 6))
                return 0;
            const qint64 h = (b[1] << 8) | b[2], w = (b[3] << 8) | b[4];
            const int n = qBound(1, int(b[5]), 4);
            uchar comp[3 * 4];
            if (!readAt(fd, at + 10, comp, 3 * n))
                return w * h * 6;
            int hmax = 1, vmax = 1;
            for (int i = 0; i < n; ++i) {
                hmax = qMax(hmax, comp[3 * i + 1] >> 4);
                vmax = qMax(vmax, comp[3 * i + 1] & 15);
            }
            qint64 cost = 0;
            for (int i = 0; i < n; ++i) {
                const int hs = qMax(1, comp[3 * i + 1] >> 4), vs = qMax(1, comp[3 * i + 1] & 15);
                const qint64 cw = (w * hs + 8 * hmax - 1) / (8 * hmax);
                const qint64 ch = (h * vs + 8 * vmax - 1) / (8 * vmax);
                cost += cw * ch * 64 * 2;
            }
            return cost;
        }
        at += 2 + length;
    }
    return 0;
}

} // namespace

// A progressive JPEG holds every DCT coefficient of the image until its last scan, whatever
// the output scale: two bytes per coefficient of every component at its own sampling (88 MB
// for a 5120 x 2880 file at full chroma). Baseline files stream and cost next to nothing.
qint64 progressiveDecodeCost(const QString& path)
{
    // O_NONBLOCK and the regular-file check: a FIFO put in a file's place after the listing
    // must not block the worker.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return 0;
    struct stat st {};
    qint64 cost = 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        cost = progressiveDecodeCost(fd);
    ::close(fd);
    return cost;
}

namespace {

// How much coefficient memory all pools together may hold at once; one file is always let
// through, however large, so nothing waits forever.
class DecodeBudget {
public:
    static DecodeBudget& instance()
    {
        static DecodeBudget budget;
        return budget;
    }
    // Waits until `cost` fits or `cancelled` is set; false when cancelled.
    bool acquire(qint64 cost, const std::atomic<bool>& cancelled)
    {
        std::unique_lock lock(m_);
        while (used_ > 0 && used_ + cost > kLimit) {
            if (cancelled.load())
                return false;
            freed_.wait_for(lock, std::chrono::milliseconds(20));
        }
        used_ += cost;
        return true;
    }
    void release(qint64 cost)
    {
        {
            std::lock_guard lock(m_);
            used_ -= cost;
        }
        freed_.notify_all();
    }

private:
    static constexpr qint64 kLimit = qint64(128) * 1024 * 1024;
    std::mutex m_;
    std::condition_variable freed_;
    qint64 used_ = 0;
};

// Below this a decode is let through without counting.
constexpr qint64 kHeavyCost = qint64(16) * 1024 * 1024;

} // namespace

struct Prefetch::State {
    std::vector<Request> requests;
    std::vector<std::optional<Picture>> results;
    int lookAhead = 1;
    int next = 0;  // the next index a worker starts
    int taken = 0; // the next index the consumer takes
    int waitingFor = -1;
    std::atomic<bool> cancelled{false};
    std::mutex m;
    std::condition_variable workAvailable; // workers wait for room in the window
    std::condition_variable resultReady;   // the consumer waits for its next result
    std::vector<std::thread> threads;
    std::atomic<int> running{0}; // workers not yet returned from run()

    Picture loadWithinBudget(const Request& request)
    {
        const qint64 cost = progressiveDecodeCost(request.path);
        if (cost < kHeavyCost)
            return load(request);
        if (!DecodeBudget::instance().acquire(cost, cancelled)) {
            Picture p;
            p.error = QStringLiteral("cancelled");
            return p;
        }
        Picture p = load(request);
        DecodeBudget::instance().release(cost);
        return p;
    }

    void run()
    {
        struct Leave {
            std::atomic<int>& running;
            ~Leave() { --running; }
        } leave{running};
        std::unique_lock lock(m);
        for (;;) {
            workAvailable.wait(lock, [this] {
                return cancelled || next >= int(requests.size()) || next < taken + lookAhead;
            });
            if (cancelled || next >= int(requests.size()))
                return;
            const int index = next++;
            Request request = std::move(requests[size_t(index)]);
            lock.unlock();
            Picture picture = loadWithinBudget(request);
            // The consumer draws on the GUI thread: whatever a decoder returned, only a picture
            // of the asked size may reach it.
            if (picture.ok() && request.fit && !picture.image.isNull()) {
                const QSize target = request.fit(picture.fullSize);
                if (picture.image.size() != target)
                    picture.image = target.isEmpty() ? QImage() : halftone::stretch(picture.image, target);
            }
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
    d->requests = std::move(requests);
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

int Prefetch::size() const { return int(d->results.size()); }

int Prefetch::workers() const { return int(d->threads.size()); }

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
    std::unique_lock lock(d->m);
    if (index < 0 || index >= int(d->results.size()) || index < d->taken) {
        Picture p;
        p.error = QStringLiteral("not in the list");
        return p;
    }
    d->waitingFor = index;
    d->resultReady.wait(lock, [&] { return d->results[size_t(index)].has_value() || d->cancelled; });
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
    lock.unlock();
    // One more slot in the window: one worker is enough to fill it.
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
