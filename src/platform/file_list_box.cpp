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

namespace pikora {

FileListBox::FileListBox(QObject* parent) : QObject(parent), deadline_(hung::fileDeadline()) {}

void FileListBox::setDeadline(std::chrono::milliseconds deadline)
{
    deadline_ = hung::fileDeadlineOr(deadline);
}

FileListBox::~FileListBox()
{
    if (pending_)
        pending_->onLeftOut({});
}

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

using Clock = std::chrono::steady_clock;

// Stats asked side by side: a network file system answers many at once, and a stat that never
// returns then holds back only itself.
constexpr int kAskers = 8;
// A stat in progress this long no longer holds the list back: its name is handed out pending.
constexpr std::chrono::milliseconds kSlowStat{250};

void logNotListed(const QString& path, std::chrono::milliseconds deadline)
{
    qCWarning(lcFolder, "%s is not listed: what it is was asked and got %s", qUtf8Printable(path),
              qUtf8Printable(FileListBox::errorText(ETIMEDOUT, deadline)));
}

} // namespace

// One listing, shared by the waiting caller, the threads that read the folder and ask what its
// entries are, and, once the caller has the list, a watchdog of the entries still asked. Each
// call into the file system is timed; one past its deadline is given up and its thread left to
// the kernel, the path held in the hung-call registry until it returns. All under m.
struct FileListBox::Listing : std::enable_shared_from_this<Listing> {
    enum class State { Waiting, Asking, File, NotFile, NoAnswer, Earlier };
    struct Entry {
        QString name;
        State state = State::Waiting;
        Clock::time_point since; // of its stat
        bool held = false;       // its stat's thread was given up on and has not returned
    };

    QByteArray folder;
    QString folderText;
    QStringList parts;
    std::chrono::milliseconds deadline{}, slow{};
    std::shared_ptr<const Pending> earlier; // their answers are taken over, not asked again

    std::mutex m;
    std::condition_variable changed;

    // The names, read on one thread.
    std::optional<Clock::time_point> readSince; // of the reader's call in progress
    bool readerGivenUp = false;
    bool opened = false;   // opendir returned
    bool readDone = false; // the names are all read (or the reading stopped)
    int error = 0;         // opendir's errno: the folder was not read
    int readError = 0;     // readdir's errno partway, or ETIMEDOUT
    QStringList names;     // regular files by their entry's own type

    // Matching names that a stat decides: links, and entries of no type.
    std::vector<Entry> unsure; // not resized once readDone
    size_t nextToAsk = 0;
    std::vector<size_t> asking; // the entries in State::Asking
    int askingHeld = 0;         // of them, the held ones
    int askers = 0;             // threads asking, the held ones not counted
    int started = 0;            // asking threads started
    QStringList timedOut;       // paths given up before the list was handed out
    int notAsked = 0;

    bool abandoned = false;
    bool handedOut = false; // the caller has the list: a decision now changes it
    std::function<void(const QString&)> leftOut;

    bool failed() const { return error != 0 || abandoned; }
    bool allAsked() const { return readDone && nextToAsk == unsure.size(); }
    // The list can be handed out: every stat still in progress is a slow one.
    bool ready() const { return failed() || (allAsked() && int(asking.size()) == askingHeld); }
    bool settled() const { return failed() || (allAsked() && asking.empty()); }
    QString pathOf(const Entry& e) const { return fileName::join(folderText, e.name); }

    void hold(Entry& e)
    {
        e.held = true;
        ++askingHeld;
        --askers;
        hung::markStuck(pathOf(e));
    }

    void decide(size_t i, State state)
    {
        Entry& e = unsure[i];
        e.state = state;
        asking.erase(std::find(asking.begin(), asking.end(), i));
        if (e.held)
            --askingHeld;
        if (state == State::NoAnswer) {
            if (handedOut)
                logNotListed(pathOf(e), deadline);
            else
                timedOut.append(pathOf(e));
        }
        if (handedOut && state != State::File && leftOut)
            leftOut(e.name);
    }

    void startAskers()
    {
        while (askers < kAskers && askers < int(unsure.size() - nextToAsk)) {
            // Past the first ones, each thread takes the place of one held in the kernel.
            if (started >= kAskers && !hung::mayStrandAnother())
                break;
            ++askers;
            ++started;
            std::thread(&Listing::ask, shared_from_this()).detach();
        }
        if (askers == 0 && nextToAsk < unsure.size()) {
            // Too many calls on this process's mounts have not returned: the rest is not asked.
            notAsked += int(unsure.size() - nextToAsk);
            for (; nextToAsk < unsure.size(); ++nextToAsk)
                unsure[nextToAsk].state = State::NoAnswer;
        }
    }

    // Gives up the calls past their deadline and holds the slow stats; returns when it next
    // has something to do.
    Clock::time_point tick()
    {
        const auto now = Clock::now();
        auto due = Clock::time_point::max();
        if (failed())
            return due;
        if (!readDone) {
            if (!readSince)
                return due;
            if (now - *readSince < deadline)
                return *readSince + deadline;
            readerGivenUp = true;
            readSince.reset();
            hung::markStuck(folderText);
            if (!opened) {
                error = ETIMEDOUT;
                changed.notify_all();
                return due;
            }
            // The names read so far are kept, as when a reading fails partway.
            readError = ETIMEDOUT;
            readDone = true;
            startAskers();
        }
        for (size_t k = 0; k < asking.size();) {
            Entry& e = unsure[asking[k]];
            if (!e.held && now - e.since >= slow)
                hold(e);
            if (now - e.since >= deadline) {
                decide(asking[k], State::NoAnswer);
                changed.notify_all();
                continue;
            }
            due = std::min(due, e.since + (e.held ? deadline : slow));
            ++k;
        }
        startAskers();
        return due;
    }

    // The waiter gave the listing up: the calls in progress count as given up, so that a process
    // ending now does not wait for them (see hung::endProcess).
    void giveUp()
    {
        abandoned = true;
        if (readSince) {
            readerGivenUp = true;
            readSince.reset();
            hung::markStuck(folderText);
        }
        for (size_t i : asking) {
            if (!unsure[i].held)
                hold(unsure[i]);
        }
        changed.notify_all();
    }

    // opendir and readdir, on the listing's first thread.
    void read()
    {
        std::unique_lock lock(m);
        if (abandoned)
            return;
        readSince = Clock::now();
        lock.unlock();
        DIR* dir = ::opendir(folder.constData());
        const int openError = errno;
        lock.lock();
        if (readerGivenUp) {
            hung::markReturned(folderText);
            lock.unlock();
            if (dir)
                ::closedir(dir);
            return;
        }
        readSince.reset();
        opened = true;
        if (!dir) {
            error = openError;
            changed.notify_all();
            return;
        }
        bool complete = false;
        while (!abandoned) {
            readSince = Clock::now();
            lock.unlock();
            errno = 0; // readdir tells its end from its failure only by errno
            const dirent* e = ::readdir(dir);
            const int failure = errno;
            lock.lock();
            if (readerGivenUp) {
                hung::markReturned(folderText);
                break;
            }
            readSince.reset();
            if (!e) {
                readError = failure;
                complete = true;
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
                unsure.push_back(Entry{name, State::Waiting, {}, false});
        }
        if (complete) {
            readDone = true;
            startAskers();
            if (ready())
                changed.notify_all();
        }
        lock.unlock();
        ::closedir(dir);
    }

    // Stats of the unsure entries in turn, on one of up to kAskers threads.
    void ask()
    {
        std::unique_lock lock(m);
        for (;;) {
            if (abandoned || nextToAsk >= unsure.size()) {
                --askers;
                return;
            }
            const size_t i = nextToAsk++;
            Entry& e = unsure[i];
            // Still asked by the earlier list: its answer is taken over.
            if (earlier && earlier->contains(e.name) && !earlier->isFile(e.name, {})) {
                e.state = State::Earlier;
                if (ready())
                    changed.notify_all();
                continue;
            }
            const QString path = pathOf(e);
            if (hung::isStuck(path)) { // an earlier call on it has not returned: not again
                e.state = State::NoAnswer;
                if (ready())
                    changed.notify_all();
                continue;
            }
            e.state = State::Asking;
            e.since = Clock::now();
            asking.push_back(i);
            lock.unlock();
            struct stat st {};
            const bool regular =
                ::stat(fileName::encode(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
            lock.lock();
            const bool wasHeld = e.held;
            if (e.state == State::Asking)
                decide(i, regular ? State::File : State::NotFile);
            if (wasHeld)
                hung::markReturned(path);
            if (wasHeld || handedOut || ready())
                changed.notify_all();
            if (wasHeld) {
                // Another thread took its place: it goes on only where one is missing.
                if (abandoned || askers >= kAskers || nextToAsk >= unsure.size())
                    return;
                ++askers;
            }
        }
    }

    // Decides the pending entries by their deadlines once the caller has the list.
    void watch()
    {
        std::unique_lock lock(m);
        while (!settled()) {
            const auto due = std::min(tick(), Clock::now() + deadline);
            if (settled())
                break;
            changed.wait_until(lock, due);
        }
    }
};

std::optional<bool> FileListBox::Pending::isFile(const QString& name,
                                                 std::chrono::milliseconds wait) const
{
    const auto it = index_.constFind(name);
    if (it == index_.cend())
        return true; // decided before the list was handed out
    Listing& l = *it->listing;
    std::unique_lock lock(l.m);
    const Listing::Entry& e = l.unsure[size_t(it->index)];
    const auto decided = [&] { return e.state != Listing::State::Asking; };
    if (!l.changed.wait_for(lock, wait, decided))
        return std::nullopt;
    return e.state == Listing::State::File;
}

bool FileListBox::Pending::leftOut(const QString& name) const
{
    return contains(name) && isFile(name, {}) == false;
}

void FileListBox::Pending::onLeftOut(std::function<void(const QString&)> callback) const
{
    std::vector<Listing*> done;
    for (const Entry& e : index_) {
        if (std::find(done.begin(), done.end(), e.listing.get()) != done.end())
            continue;
        done.push_back(e.listing.get());
        std::lock_guard lock(e.listing->m);
        e.listing->leftOut = callback;
    }
}

FileListBox::Result FileListBox::list(const QString& folder, const QStringList& parts,
                                      std::chrono::milliseconds deadline,
                                      const std::function<bool()>& keepWaiting,
                                      const std::shared_ptr<const Pending>& earlier)
{
    Result result;
    result.deadline = hung::fileDeadlineOr(deadline);
    if (hung::isStuck(folder)) { // an earlier listing of it has not returned
        result.error = ETIMEDOUT;
        return result;
    }
    const auto l = std::make_shared<Listing>();
    l->folder = QFile::encodeName(folder);
    l->folderText = folder;
    l->parts = parts;
    l->deadline = result.deadline;
    l->slow = std::min(kSlowStat, l->deadline / 4);
    l->earlier = earlier;
    std::thread(&Listing::read, l).detach();
    std::unique_lock lock(l->m);
    for (;;) {
        const auto due = l->tick();
        if (l->ready())
            break;
        // Short slices while the caller turns its event loop; longer ones when it does not.
        const auto slice = std::chrono::milliseconds(keepWaiting ? 10 : 100);
        l->changed.wait_until(lock, std::min(due, Clock::now() + slice),
                              [&] { return l->ready(); });
        if (keepWaiting) {
            lock.unlock();
            const bool keep = keepWaiting();
            lock.lock();
            if (!keep) {
                l->giveUp();
                result.abandoned = true;
                return result;
            }
        }
    }
    result.error = l->error;
    result.readError = l->readError;
    result.timedOut = l->timedOut;
    result.notAsked = l->notAsked;
    auto pending = std::make_shared<Pending>();
    QStringList taken; // names whose answer the earlier list has
    if (l->error == 0) {
        result.names = std::move(l->names);
        for (size_t i = 0; i < l->unsure.size(); ++i) {
            const Listing::Entry& e = l->unsure[i];
            if (e.state == Listing::State::Asking)
                pending->index_.insert(e.name, {l, int(i)});
            if (e.state == Listing::State::File || e.state == Listing::State::Asking)
                result.names.append(e.name);
            if (e.state == Listing::State::Earlier)
                taken.append(e.name);
        }
        if (!pending->index_.isEmpty()) {
            l->handedOut = true;
            std::thread(&Listing::watch, l).detach();
        }
    }
    lock.unlock();
    for (const QString& name : taken) {
        const std::optional<bool> answer = earlier->isFile(name, {});
        if (!answer)
            pending->index_.insert(name, earlier->index_.value(name));
        if (answer != false)
            result.names.append(name);
    }
    if (!pending->index_.isEmpty())
        result.pending = std::move(pending);
    std::sort(result.names.begin(), result.names.end(), [](const QString& a, const QString& b) {
        const int c = a.compare(b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;
    });
    return result;
}

QString FileListBox::errorText(int error, std::chrono::milliseconds deadline)
{
    if (error == ETIMEDOUT)
        return QStringLiteral("no answer within %1 s")
            .arg(std::chrono::duration<double>(deadline).count());
    return QString::fromLocal8Bit(std::strerror(error));
}

void FileListBox::Result::log(const QString& folder) const
{
    // A folder that fails partway (a network mount gone, a damaged file system) still shows
    // the names read so far; the failure goes to the log.
    if (readError != 0 && error == 0)
        qCWarning(lcFolder, "reading the folder %s stopped after %lld names: %s",
                  qUtf8Printable(folder), static_cast<long long>(names.size()),
                  qUtf8Printable(errorText(readError, deadline)));
    for (const QString& path : timedOut)
        logNotListed(path, deadline);
    if (notAsked > 0)
        qCWarning(lcFolder,
                  "%d entries of %s are not listed: too many calls on this process's folders "
                  "have not returned",
                  notAsked, qUtf8Printable(folder));
}

void FileListBox::setWaiter(std::function<bool()> keepWaiting)
{
    waiter_ = std::move(keepWaiting);
}

bool FileListBox::setPath(const QString& folder, QString* error)
{
    const QString absolute = QDir::cleanPath(QDir(folder).absolutePath());
    const quint64 generation = ++generation_;
    const bool same = QDir::toNativeSeparators(absolute) == path_;
    Result r = list(absolute, parts_, deadline_, waiter_, same ? pending_ : nullptr);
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
                                                             : errorText(r.error, r.deadline);
        return false;
    }
    path_ = QDir::toNativeSeparators(absolute);
    apply(std::move(r));
    emit pathChange();
    return true;
}

void FileListBox::refresh()
{
    if (path_.isEmpty())
        return;
    const quint64 generation = ++generation_;
    Result r = list(path_, parts_, deadline_, waiter_, pending_);
    if (r.abandoned || generation != generation_)
        return;
    r.log(path_);
    if (r.error != 0)
        qCWarning(lcFolder, "cannot read the folder %s: %s", qUtf8Printable(path_),
                  qUtf8Printable(errorText(r.error, r.deadline)));
    apply(std::move(r)); // nothing listed when the folder was not read
}

void FileListBox::apply(Result&& r)
{
    if (pending_)
        pending_->onLeftOut({});
    list_ = std::move(r.names);
    pending_ = std::move(r.pending);
    applied_ = generation_;
    if (!pending_)
        return;
    // A name leaves the list on the thread that decides it; the list changes on this one.
    const auto drop = [this, generation = applied_](const QString& name) {
        if (generation == applied_)
            list_.removeOne(name);
    };
    pending_->onLeftOut([this, drop](const QString& name) {
        QMetaObject::invokeMethod(
            this, [drop, name] { drop(name); }, Qt::QueuedConnection);
    });
    // Those decided before the callback was there.
    for (auto it = pending_->index_.cbegin(); it != pending_->index_.cend(); ++it) {
        if (pending_->leftOut(it.key()))
            list_.removeOne(it.key());
    }
}

} // namespace pikora
