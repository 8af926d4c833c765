#pragma once
// The file list box: the matching regular files of one folder, sorted by name. The folder is
// read on a worker thread, each call into the file system within a deadline, and the
// caller's thread is never the one held. Entries whose type only a stat tells are asked side by
// side; one whose stat is slow to answer is listed as pending (see Pending) rather than holding
// the list back, and one that gets no answer by the deadline is left out.
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace pikora {

class FileListBox : public QObject {
    Q_OBJECT
    struct Listing;

public:
    explicit FileListBox(QObject* parent = nullptr);
    ~FileListBox() override;

    // The names of a list whose stat had not answered when the list was handed out. They are in
    // the list, each decided by its stat or by the deadline: one that is no regular file, or
    // gets no answer (logged then), leaves the list. Until it is decided nothing else may look
    // the name up: a second lookup would wait in the kernel beside the first.
    class Pending {
    public:
        bool contains(const QString& name) const { return index_.contains(name); }
        // Waits at most `wait` for the answer for `name`: true for a regular file, false when it
        // is none or no answer came in time, nothing while it is still asked.
        std::optional<bool> isFile(const QString& name, std::chrono::milliseconds wait) const;
        // Pending and decided to be left out.
        bool leftOut(const QString& name) const;
        // Called on a thread of the listing with each name that leaves the list; empty: no more.
        void onLeftOut(std::function<void(const QString& name)> callback) const;

    private:
        friend class FileListBox;
        struct Entry {
            std::shared_ptr<Listing> listing; // the one that asks
            int index;
        };
        QHash<QString, Entry> index_;
    };

    // Absolute; ends in the separator only for the root. Empty until a path was set.
    QString path() const { return path_; }
    // Enters the folder and reads its list. On failure nothing changes and the reason is
    // returned in *error; an empty reason when the listing was given up by the waiter or a newer
    // one took its place. Raises pathChange() on success (every assignment, as the original).
    bool setPath(const QString& folder, QString* error = nullptr);

    // Wildcards separated by ";" ("*.bmp;*.dib;IMG_*.jp?"), matched without regard to letter
    // case: "*" is any run of characters, "?" one.
    QString pattern() const { return pattern_; }
    void setPattern(const QString& pattern);

    // How long one call into the file system (the folder's reading, one entry's stat) may take
    // before it is given up: hung::fileDeadline() unless set, and 0 restores it. Applies from
    // the next listing.
    std::chrono::milliseconds deadline() const { return deadline_; }
    void setDeadline(std::chrono::milliseconds deadline);

    // Reads the folder's list again.
    void refresh();
    // Called between short waits while a listing runs (the window turns its event loop there,
    // so setPath() and refresh() can run inside it: the newest listing wins); returning false
    // gives the listing up. Without one the caller only waits.
    void setWaiter(std::function<bool()> keepWaiting);
    int listCount() const { return int(list_.size()); }
    QString list(int index) const { return list_.value(index); }
    const QStringList& entries() const { return list_; }
    // Of the entries, those still asked; null when none is.
    std::shared_ptr<const Pending> pending() const { return pending_; }

    // The matching rule, exposed for tests and the command-line tool: a pattern's parts, in
    // lower case, and the names they admit.
    static QStringList parts(const QString& pattern);
    static bool matches(const QString& name, const QStringList& parts);

    struct Result {
        QStringList names;                      // sorted, the pending ones among them
        std::shared_ptr<const Pending> pending; // null when no stat is still asked
        int error = 0;          // errno of a folder not read (ETIMEDOUT: no answer in time)
        int readError = 0;      // errno of a reading that stopped partway; names has the rest
        QStringList timedOut;   // paths whose stat got no answer in time, not listed
        int notAsked = 0;       // entries not asked, too many calls having not returned
        bool abandoned = false; // the waiter gave it up
        std::chrono::milliseconds deadline{}; // the one the listing had
        // To pikora.folder: the reading that stopped, the entries left out.
        void log(const QString& folder) const;
    };
    // `deadline` as setDeadline()'s. `earlier`: the names still pending in an earlier list of
    // the same folder, whose answers the new list takes over instead of asking again.
    static Result list(const QString& folder, const QStringList& parts,
                       std::chrono::milliseconds deadline,
                       const std::function<bool()>& keepWaiting = {},
                       const std::shared_ptr<const Pending>& earlier = {});
    // `deadline`: the one a call that got no answer (ETIMEDOUT) was given.
    static QString errorText(int error, std::chrono::milliseconds deadline);

signals:
    void pathChange();

private:
    void apply(Result&& r);

    QString path_;
    QString pattern_;
    QStringList parts_; // lower-case "*.bmp", ...
    QStringList list_;
    std::function<bool()> waiter_;
    std::chrono::milliseconds deadline_;
    std::shared_ptr<const Pending> pending_; // of list_
    quint64 generation_ = 0;                 // of the latest listing started
    quint64 applied_ = 0;                    // of the listing in list_
};

} // namespace pikora
