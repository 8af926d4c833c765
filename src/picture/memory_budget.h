#pragma once
// One budget for the decode memory of all workers together: files read whole, whole-image
// buffers and libjpeg's coefficient buffers draw on it. It is a share of the RAM, not a share
// per worker, so fifteen workers cost no more than the budget however large their files are.
#include <QString>
#include <QtGlobal>

namespace pikora::picture {

// An eighth of the RAM, at least 256 MiB.
qint64 decodeBudgetBytes();

// What one load holds of the budget, given back when the lease ends. A lease becomes the
// current one of its thread for its lifetime; the decoders reserve through it.
class MemoryLease {
public:
    MemoryLease();
    ~MemoryLease();
    MemoryLease(const MemoryLease&) = delete;
    MemoryLease& operator=(const MemoryLease&) = delete;

    // Waits until `bytes` more fit in the budget, while other loads give theirs back. Fails at
    // once when the load would hold more than the whole budget, and when every load holding part
    // of it is waiting for more (none would ever give any back). Amounts under 1 MiB are not
    // counted.
    bool reserve(qint64 bytes);
    qint64 held() const { return held_; }

    // The lease of the load running on this thread, or null.
    static MemoryLease* current();

private:
    qint64 held_ = 0;
    MemoryLease* previous_ = nullptr;
};

namespace detail {
// Reserves through the current lease (or, without one, only checks against the whole budget).
// Empty on success, else the reason, naming `what` the memory is for.
QString reserveMemory(qint64 bytes, const char* what);
} // namespace detail

} // namespace pikora::picture
