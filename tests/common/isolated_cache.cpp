// Linked into every test: the process gets an empty thumbnail cache of its own, so no test reads
// or writes the user's cache, and no run sees the entries of an earlier one. Child processes
// (the tool, the helper) inherit it.
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace pikora {

namespace {

struct IsolatedCache {
    QTemporaryDir dir;
    IsolatedCache()
    {
        if (!dir.isValid()) {
            std::fputs("cannot make a temporary thumbnail cache folder\n", stderr);
            std::abort();
        }
        qputenv("XDG_CACHE_HOME", QFile::encodeName(dir.path()));
    }
};

const IsolatedCache isolatedCache;

} // namespace

} // namespace pikora
