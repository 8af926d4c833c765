#pragma once
// The file list box: the matching regular files of one folder, sorted by name. The folder is
// read on a worker thread, each call into the file system within hung::fileDeadline(): an entry
// whose stat never returns (FUSE, a network mount) is left out, and the caller's thread is never
// the one held.
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class FileListBox : public QObject {
    Q_OBJECT
public:
    explicit FileListBox(QObject* parent = nullptr);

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

    // Reads the folder's list again.
    void refresh();
    // Called between short waits while a listing runs (the window turns its event loop there,
    // so setPath() and refresh() can run inside it: the newest listing wins); returning false
    // gives the listing up. Without one the caller only waits.
    void setWaiter(std::function<bool()> keepWaiting);
    int listCount() const { return int(list_.size()); }
    QString list(int index) const { return list_.value(index); }
    const QStringList& entries() const { return list_; }

    // The matching rule, exposed for tests and the command-line tool: a pattern's parts, in
    // lower case, and the names they admit.
    static QStringList parts(const QString& pattern);
    static bool matches(const QString& name, const QStringList& parts);

    struct Result {
        QStringList names;      // sorted
        int error = 0;          // errno of a folder not read (ETIMEDOUT: no answer in time)
        int readError = 0;      // errno of a reading that stopped partway; names has the rest
        QStringList timedOut;   // paths whose stat got no answer in time, not listed
        bool abandoned = false; // the waiter gave it up
        // To pikora.folder: the reading that stopped, the entries left out.
        void log(const QString& folder) const;
    };
    static Result list(const QString& folder, const QStringList& parts,
                       const std::function<bool()>& keepWaiting = {});
    // list(), logged; *ok false when the folder was not read, errno then says why.
    static QStringList read(const QString& folder, const QStringList& parts, bool* ok,
                            const std::function<bool()>& keepWaiting = {});
    static QString errorText(int error);

signals:
    void pathChange();

private:
    QString path_;
    QString pattern_;
    QStringList parts_; // lower-case "*.bmp", ...
    QStringList list_;
    std::function<bool()> waiter_;
    quint64 generation_ = 0; // of the latest listing started
};
