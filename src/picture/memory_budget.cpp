/*
 * Counts the decode memory of all threads against one shared total and blocks a load until its
 * share is free. reserveMemory() goes through the calling thread's current lease, whose reserve()
 * adds to the count under the mutex. A lease only grows; its destructor gives everything back at
 * once and wakes the waiters.
 */
#include "picture/memory_budget.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unistd.h>

namespace pikora::picture {

namespace {

constexpr qint64 kMiB = qint64(1) << 20;

struct Budget {
    std::mutex m;
    std::condition_variable released;
    qint64 used = 0;
    int holders = 0;        // leases holding more than nothing
    int waitingHolders = 0; // of those, the ones waiting for more
};

Budget& budget()
{
    static Budget b;
    return b;
}

// Leases nest per thread, so each must end on the thread that made it, in reverse order.
thread_local MemoryLease* currentLease = nullptr;

} // namespace

qint64 decodeBudgetBytes()
{
    static const qint64 bytes = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
        const qint64 ram = pages > 0 && pageSize > 0 ? qint64(pages) * pageSize : 0;
        // 16 GiB of RAM gives 2 GiB; an unknown size counts as 0 and gives the 256 MiB floor.
        return std::max(ram / 8, 256 * kMiB);
    }();
    return bytes;
}

MemoryLease::MemoryLease() : previous_(currentLease)
{
    currentLease = this;
}

MemoryLease::~MemoryLease()
{
    currentLease = previous_;
    if (held_ == 0)
        return;
    Budget& b = budget();
    {
        std::lock_guard lock(b.m);
        b.used -= held_;
        --b.holders;
    }
    // Wakes all: waiters want different amounts, and one fewer holder can complete a deadlock that
    // a waiter must notice.
    b.released.notify_all();
}

bool MemoryLease::reserve(qint64 bytes)
{
    if (bytes < kMiB)
        return bytes >= 0;
    const qint64 total = decodeBudgetBytes();
    // Waiting cannot help here, since this lease keeps its own share meanwhile.
    if (bytes > total - held_)
        return false;
    Budget& b = budget();
    std::unique_lock lock(b.m);
    if (b.used + bytes > total) {
        const bool holding = held_ > 0;
        if (holding)
            ++b.waitingHolders;
        bool deadlocked = false;
        // With 256 MiB, A holds 150 and waits for 50 more; B holds 100 and asks for 50: both
        // holders now wait, so B fails without sleeping.
        b.released.wait(lock, [&] {
            if (b.used + bytes <= total)
                return true;
            // Every holder waits: none will give anything back. This one gives up, and its
            // load's end lets the others go on.
            deadlocked = holding && b.waitingHolders == b.holders;
            return deadlocked;
        });
        if (holding)
            --b.waitingHolders;
        if (deadlocked)
            return false;
    }
    b.used += bytes;
    // Tested before held_ grows, so a lease counts as one holder however often it reserves.
    if (held_ == 0)
        ++b.holders;
    held_ += bytes;
    return true;
}

MemoryLease* MemoryLease::current()
{
    return currentLease;
}

namespace detail {

QString reserveMemory(qint64 bytes, const char* what)
{
    const qint64 total = decodeBudgetBytes();
    MemoryLease* lease = MemoryLease::current();
    const bool ok = lease ? lease->reserve(bytes) : bytes <= total;
    if (ok)
        return {};
    const qint64 mib = (bytes + kMiB - 1) / kMiB;
    // A failed reserve() leaves held() unchanged, so this repeats its test to tell the two reasons
    // apart.
    if (bytes > total - (lease ? lease->held() : 0))
        return QStringLiteral("refused: %1 would need %2 MiB, more than the decode memory "
                              "budget of %3 MiB")
            .arg(QLatin1String(what))
            .arg(mib)
            .arg(total / kMiB);
    return QStringLiteral("refused: %1 would need %2 MiB while the other files being decoded "
                          "hold the rest of the decode memory budget")
        .arg(QLatin1String(what))
        .arg(mib);
}

} // namespace detail

} // namespace pikora::picture
