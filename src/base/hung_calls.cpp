/*
 * One mutex guards a count of held threads per path and their total; marking raises both, a
 * matched return lowers both, and the queries read them.
 */
#include "base/hung_calls.h"

#include <QHash>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

namespace pikora::hung {

namespace {
constexpr int kMaxStuckThreads = 64;

std::mutex gMutex;
// Path -> threads still held by it. Never destroyed: a thread may come back during the exit.
QHash<QString, int>& stuck()
{
    static auto* map = new QHash<QString, int>;
    return *map;
}
int gThreads = 0;
} // namespace

void markStuck(const QString& path)
{
    std::lock_guard lock(gMutex);
    ++stuck()[path];
    ++gThreads;
}

void markReturned(const QString& path)
{
    std::lock_guard lock(gMutex);
    const auto it = stuck().find(path);
    if (it == stuck().end())
        return;
    --gThreads;
    // A path marked twice stays stuck after one return (2 to 1) and leaves the map at the second.
    if (--it.value() == 0)
        stuck().erase(it);
}

bool isStuck(const QString& path)
{
    std::lock_guard lock(gMutex);
    return stuck().contains(path);
}

int stuckThreads()
{
    std::lock_guard lock(gMutex);
    return gThreads;
}

bool mayStrandAnother()
{
    return stuckThreads() < kMaxStuckThreads;
}

void endProcess(int status)
{
    // Has to precede the close, since buffered output still needs its descriptors.
    std::fflush(nullptr);
    ::close_range(0, ~0U, 0);
    std::_Exit(status);
}

} // namespace pikora::hung
