#include "tiles/decoded_tiles.h"

#include <QCache>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace pikora {

namespace {
// One picture being decoded: filled once, by whichever thread finishes it first.
struct Slot {
    QImage image;
    bool done = false;
};
using SlotPtr = std::shared_ptr<Slot>;
} // namespace

struct DecodedTiles::Shared : std::enable_shared_from_this<Shared> {
    struct Job {
        TilePicture picture;
        SlotPtr slot;
    };
    std::mutex m;
    std::condition_variable idle;
    QCache<quint64, QImage> cache;
    // The pictures being decoded now, so that nobody starts one a second time.
    std::unordered_map<quint64, SlotPtr> inFlight;
    std::deque<Job> urgent; // a paint's pictures, only while the paint runs
    std::deque<TilePicture> ahead;
    int running = 0;
    int maxWorkers = 1;

    // Decodes one picture; the lock is held on entry and on return, not while decoding.
    void decode(std::unique_lock<std::mutex>& lock, const TilePicture& picture, const SlotPtr& slot)
    {
        lock.unlock();
        QImage image = picture.image();
        lock.lock();
        if (slot->done)
            return;
        slot->image = std::move(image);
        slot->done = true;
        // Cached only while still wanted: a clear meanwhile dropped every earlier request.
        const auto it = inFlight.find(picture.key());
        if (it != inFlight.end() && it->second == slot) {
            inFlight.erase(it);
            cache.insert(picture.key(), new QImage(slot->image));
        }
    }

    // A worker: a paint's pictures first, then those asked for ahead.
    void work()
    {
        std::unique_lock lock(m);
        for (;;) {
            if (!urgent.empty()) {
                const Job job = std::move(urgent.front());
                urgent.pop_front();
                if (!job.slot->done)
                    decode(lock, job.picture, job.slot);
            } else if (!ahead.empty()) {
                const TilePicture picture = std::move(ahead.front());
                ahead.pop_front();
                const quint64 key = picture.key();
                if (cache.contains(key) || inFlight.count(key))
                    continue;
                const auto slot = std::make_shared<Slot>();
                inFlight.emplace(key, slot);
                decode(lock, picture, slot);
            } else {
                break;
            }
        }
        if (--running == 0)
            idle.notify_all();
    }

    // With the lock held.
    void startWorkers(int wanted);
};

namespace {
// The threads of every carrier's decoders: a few, at most half the cores, kept once made (a
// thread made in the middle of a scroll would cost the paint its creation).
QThreadPool& pool()
{
    static QThreadPool p;
    static const bool sized = [] {
        p.setMaxThreadCount(std::clamp(QThread::idealThreadCount() / 2, 1, 4));
        p.setExpiryTimeout(-1);
        return true;
    }();
    Q_UNUSED(sized);
    return p;
}
} // namespace

void DecodedTiles::Shared::startWorkers(int wanted)
{
    const int start = std::min(wanted, maxWorkers - running);
    for (int i = 0; i < start; ++i) {
        ++running;
        // The worker holds the state, so it may outlive the owner.
        pool().start([self = shared_from_this()] { self->work(); });
    }
}

DecodedTiles::DecodedTiles() : d_(std::make_shared<Shared>())
{
    d_->cache.setMaxCost(256);
    d_->maxWorkers = pool().maxThreadCount();
}

DecodedTiles::~DecodedTiles()
{
    clear();
}

std::vector<QImage> DecodedTiles::images(const std::vector<TilePicture>& pictures)
{
    std::vector<QImage> out(pictures.size());
    std::vector<std::pair<size_t, SlotPtr>> missing;
    std::unique_lock lock(d_->m);
    for (size_t i = 0; i < pictures.size(); ++i) {
        const TilePicture& p = pictures[i];
        if (!p.isPacked()) {
            // Nothing to decode (or packed just now, and then decoded here).
            lock.unlock();
            out[i] = p.image();
            lock.lock();
        } else if (const QImage* hit = d_->cache.object(p.key())) {
            out[i] = *hit;
        } else if (const auto it = d_->inFlight.find(p.key()); it != d_->inFlight.end()) {
            missing.emplace_back(i, it->second);
        } else {
            const auto slot = std::make_shared<Slot>();
            d_->inFlight.emplace(p.key(), slot);
            d_->urgent.push_back({p, slot});
            missing.emplace_back(i, slot);
        }
    }
    if (missing.empty())
        return out;
    // This thread takes a share itself, so the pictures come even when every worker is busy.
    d_->startWorkers(int(d_->urgent.size()) - 1);
    while (!d_->urgent.empty()) {
        const Shared::Job job = std::move(d_->urgent.front());
        d_->urgent.pop_front();
        if (!job.slot->done)
            d_->decode(lock, job.picture, job.slot);
    }
    // Those a worker is still on are decoded here as well rather than waited for: the worker
    // may have lost its core on a busy machine. Most are done by the time the first one is.
    for (const auto& [i, slot] : missing) {
        if (!slot->done)
            d_->decode(lock, pictures[i], slot);
        out[i] = slot->image;
    }
    return out;
}

void DecodedTiles::ahead(std::vector<TilePicture> pictures)
{
    std::lock_guard lock(d_->m);
    d_->ahead.clear();
    for (TilePicture& p : pictures) {
        if (p.isPacked() && !d_->cache.contains(p.key()) && !d_->inFlight.count(p.key()))
            d_->ahead.push_back(std::move(p));
    }
    d_->startWorkers(int(d_->ahead.size()));
}

void DecodedTiles::setCapacity(int pictures)
{
    std::lock_guard lock(d_->m);
    d_->cache.setMaxCost(std::max(1, pictures));
}

int DecodedTiles::capacity() const
{
    std::lock_guard lock(d_->m);
    return int(d_->cache.maxCost());
}

int DecodedTiles::held() const
{
    std::lock_guard lock(d_->m);
    return int(d_->cache.size());
}

void DecodedTiles::clear()
{
    std::lock_guard lock(d_->m);
    d_->cache.clear();
    d_->ahead.clear();
    d_->inFlight.clear();
}

void DecodedTiles::waitForAhead()
{
    std::unique_lock lock(d_->m);
    d_->idle.wait(lock, [this] { return d_->running == 0; });
}

} // namespace pikora
