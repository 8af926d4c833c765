#include "platform/file_list_box.h"
#include "base/file_names.h"
#include "base/hung_calls.h"
#include "base/logging.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

FileListBox::FileListBox(QObject* parent) : QObject(parent) {}

void FileListBox::setPattern(const QString& pattern)
{
    pattern_ = pattern;
    parts_ = parts(pattern);
    if (!path_.isEmpty())
        refresh();
}

QStringList FileListBox::parts(const QString& pattern)
{
    QStringList parts;
    for (const QString& part : pattern.split(u';', Qt::SkipEmptyParts)) {
        const QString p = part.trimmed().toLower();
        if (!p.isEmpty())
            parts.append(p);
    }
    return parts;
}

namespace {

// "*" stands for any run of characters, "?" for one; both strings in lower case.
bool wildcardMatch(QStringView name, QStringView pattern)
{
    qsizetype n = 0, p = 0;
    qsizetype starAt = -1, resumeAt = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            starAt = p++;
            resumeAt = n;
        } else if (starAt >= 0) {
            p = starAt + 1;
            n = ++resumeAt;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
}

} // namespace

bool FileListBox::matches(const QString& name, const QStringList& parts)
{
    if (name.startsWith(u'.')) // hidden on Unix
        return false;
    const QString lower = name.toLower();
    for (const QString& part : parts) {
        // "*.ext", every part of the default pattern, is a plain suffix test.
        const QStringView rest = QStringView(part).mid(1);
        const bool suffix = part.startsWith(u'*') && !rest.contains(u'*') && !rest.contains(u'?');
        if (suffix ? lower.endsWith(rest) : wildcardMatch(lower, part))
            return true;
    }
    return false;
}

namespace {

// One listing, shared by the waiting caller and the worker threads that read it. Each call
// into the file system (opendir, each readdir, each stat) is timed; one past the deadline is
// given up, its thread left to the kernel, and a new worker goes on with the next entry.
// Everything below is under m.
struct Listing {
    using Clock = std::chrono::steady_clock;
    QByteArray folder;
    QString folderText;
    QStringList parts;

    std::mutex m;
    std::condition_variable changed;
    // The worker that may still write; another one was given up on (or the listing abandoned)
    // and leaves without touching anything.
    int current = 0;
    std::vector<int> givenUp;                   // workers left in a call past its deadline
    std::optional<Clock::time_point> callSince; // of the current worker's call in progress

    bool opened = false;   // opendir returned
    bool readDone = false; // the names are all read (or the reading stopped)
    bool done = false;
    int error = 0;        // opendir's errno: the folder was not read
    int readError = 0;    // readdir's errno partway, or ETIMEDOUT
    QStringList names;    // listed
    QStringList unsure;   // matching names with no type: stat decides
    int statted = 0;      // of unsure, the ones asked
    QString calling;      // the path of the stat in progress
    QStringList timedOut; // the paths whose stat was given up

    // Back from a call on a worker that is not the current one: false, and the call's path is
    // no longer held when that worker was given up on.
    bool stillMine(int worker, const QString& path)
    {
        if (worker == current)
            return true;
        if (std::find(givenUp.begin(), givenUp.end(), worker) != givenUp.end())
            hung::markReturned(path);
        return false;
    }

    void finish()
    {
        done = true;
        changed.notify_all();
    }

    // The listing from where it stands to its end, on worker `worker`.
    static void work(const std::shared_ptr<Listing>& self, int worker)
    {
        Listing& l = *self;
        std::unique_lock lock(l.m);
        if (!l.readDone) {
            lock.unlock();
            if (!l.readNames(worker))
                return;
            lock.lock();
        }
        for (;;) {
            if (worker != l.current)
                return;
            if (l.statted >= l.unsure.size())
                return l.finish();
            const QString path = fileName::join(l.folderText, l.unsure.at(l.statted));
            if (hung::isStuck(path)) { // an earlier stat of it has not returned: logged then
                ++l.statted;
                continue;
            }
            l.calling = path;
            l.callSince = Clock::now();
            lock.unlock();
            struct stat st {};
            const bool regular =
                ::stat(fileName::encode(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
            lock.lock();
            if (!l.stillMine(worker, path))
                return;
            l.callSince.reset();
            if (regular)
                l.names.append(l.unsure.at(l.statted));
            ++l.statted;
        }
    }

    // opendir and readdir on worker `worker`; false when the listing ends or goes on elsewhere.
    bool readNames(int worker)
    {
        std::unique_lock lock(m);
        callSince = Clock::now();
        lock.unlock();
        DIR* dir = ::opendir(folder.constData());
        const int openError = errno;
        lock.lock();
        if (!stillMine(worker, folderText)) {
            if (dir)
                ::closedir(dir);
            return false;
        }
        callSince.reset();
        opened = true;
        if (!dir) {
            error = openError;
            finish();
            return false;
        }
        bool mine = true;
        for (;;) {
            callSince = Clock::now();
            lock.unlock();
            errno = 0; // readdir tells its end from its failure only by errno
            const dirent* e = ::readdir(dir);
            const int failure = errno;
            lock.lock();
            if (!(mine = stillMine(worker, folderText)))
                break;
            callSince.reset();
            if (!e) {
                readError = failure;
                break;
            }
            const QString name = fileName::decode(QByteArray(e->d_name));
            if (!FileListBox::matches(name, parts))
                continue;
            // Only regular files (symlinks followed): a FIFO or device would block or never
            // end. The entry's own type spares a stat per name; links and file systems that
            // give no type are asked.
            if (e->d_type == DT_REG)
                names.append(name);
            else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN)
                unsure.append(name);
        }
        if (mine)
            readDone = true;
        lock.unlock();
        ::closedir(dir);
        return mine;
    }
};

} // namespace

FileListBox::Result FileListBox::list(const QString& folder, const QStringList& parts,
                                      const std::function<bool()>& keepWaiting)
{
    Result result;
    if (hung::isStuck(folder)) { // an earlier listing of it has not returned
        result.error = ETIMEDOUT;
        return result;
    }
    const auto l = std::make_shared<Listing>();
    l->folder = QFile::encodeName(folder);
    l->folderText = folder;
    l->parts = parts;
    std::thread(Listing::work, l, 0).detach();
    const auto deadline = hung::fileDeadline();
    std::unique_lock lock(l->m);
    for (;;) {
        // Short slices while the caller turns its event loop; longer ones when it does not.
        const auto slice = std::chrono::milliseconds(keepWaiting ? 10 : 100);
        if (l->changed.wait_for(lock, slice, [&] { return l->done; }))
            break;
        if (keepWaiting) {
            lock.unlock();
            const bool keep = keepWaiting();
            lock.lock();
            if (!keep) {
                // A call in progress counts as given up: a process ending now does not wait
                // for it (see hung::endProcess).
                if (l->callSince) {
                    l->givenUp.push_back(l->current);
                    hung::markStuck(l->readDone ? l->calling : folder);
                }
                ++l->current; // whatever runs now leaves without writing
                result.abandoned = true;
                return result;
            }
            if (l->done)
                break;
        }
        if (!l->callSince || Listing::Clock::now() - *l->callSince < deadline)
            continue;
        // The call in progress is past its deadline: give it up and go on without it.
        l->givenUp.push_back(l->current++);
        l->callSince.reset();
        if (!l->opened) {
            hung::markStuck(folder);
            result.error = ETIMEDOUT;
            return result;
        }
        if (!l->readDone) {
            // The names read so far are kept, as when a reading fails partway.
            hung::markStuck(folder);
            l->readError = ETIMEDOUT;
            l->readDone = true;
        } else {
            hung::markStuck(l->calling);
            l->timedOut.append(l->calling);
            ++l->statted;
        }
        std::thread(Listing::work, l, l->current).detach();
    }
    result.error = l->error;
    result.readError = l->readError;
    result.timedOut = l->timedOut;
    result.names = std::move(l->names);
    lock.unlock();
    std::sort(result.names.begin(), result.names.end(), [](const QString& a, const QString& b) {
        const int c = a.compare(b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;
    });
    return result;
}

QStringList FileListBox::read(const QString& folder, const QStringList& parts, bool* ok,
                              const std::function<bool()>& keepWaiting)
{
    Result r = list(folder, parts, keepWaiting);
    r.log(folder);
    if (ok)
        *ok = r.error == 0 && !r.abandoned;
    errno = r.error;
    return std::move(r.names);
}

QString FileListBox::errorText(int error)
{
    if (error == ETIMEDOUT)
        return QStringLiteral("no answer within %1 s")
            .arg(std::chrono::duration<double>(hung::fileDeadline()).count());
    return QString::fromLocal8Bit(std::strerror(error));
}

void FileListBox::Result::log(const QString& folder) const
{
    // A folder that fails partway (a network mount gone, a damaged file system) still shows
    // the names read so far; the failure goes to the log.
    if (readError != 0 && error == 0)
        qCWarning(lcFolder, "reading the folder %s stopped after %lld names: %s",
                  qUtf8Printable(folder), static_cast<long long>(names.size()),
                  qUtf8Printable(errorText(readError)));
    for (const QString& path : timedOut)
        qCWarning(lcFolder, "%s is not listed: what it is was asked and got %s",
                  qUtf8Printable(path), qUtf8Printable(errorText(ETIMEDOUT)));
}

void FileListBox::setWaiter(std::function<bool()> keepWaiting)
{
    waiter_ = std::move(keepWaiting);
}

bool FileListBox::setPath(const QString& folder, QString* error)
{
    const QString absolute = QDir::cleanPath(QDir(folder).absolutePath());
    const quint64 generation = ++generation_;
    Result r = list(absolute, parts_, waiter_);
    // Given up, or a newer listing started while this one was waited for (in the event loop
    // the waiter turns) and has been applied: nothing to apply, nothing to report.
    if (r.abandoned || generation != generation_) {
        if (error)
            error->clear();
        return false;
    }
    r.log(absolute);
    if (r.error != 0) {
        if (error)
            *error = r.error == ENOENT || r.error == ENOTDIR ? QStringLiteral("folder not found")
                                                             : errorText(r.error);
        return false;
    }
    path_ = QDir::toNativeSeparators(absolute);
    list_ = std::move(r.names);
    emit pathChange();
    return true;
}

void FileListBox::refresh()
{
    if (path_.isEmpty())
        return;
    const quint64 generation = ++generation_;
    Result r = list(path_, parts_, waiter_);
    if (r.abandoned || generation != generation_)
        return;
    r.log(path_);
    if (r.error != 0)
        qCWarning(lcFolder, "cannot read the folder %s: %s", qUtf8Printable(path_),
                  qUtf8Printable(errorText(r.error)));
    list_ = r.error == 0 ? std::move(r.names) : QStringList{};
}
