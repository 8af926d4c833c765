#pragma once
// The file list box: the matching regular files of one folder, sorted by name.
#include <QObject>
#include <QString>
#include <QStringList>

class FileListBox : public QObject {
    Q_OBJECT
public:
    explicit FileListBox(QObject* parent = nullptr);

    // Absolute; ends in the separator only for the root. Empty until a path was set.
    QString path() const { return path_; }
    // Enters the folder and reads its list. On failure nothing changes and the reason is
    // returned in *error. Raises pathChange() on success (every assignment, as the original).
    bool setPath(const QString& folder, QString* error = nullptr);

    // Wildcards separated by ";" ("*.bmp;*.dib;IMG_*.jp?"), matched without regard to letter
    // case: "*" is any run of characters, "?" one.
    QString pattern() const { return pattern_; }
    void setPattern(const QString& pattern);

    // Reads the folder's list again.
    void refresh();
    int listCount() const { return int(list_.size()); }
    QString list(int index) const { return list_.value(index); }
    const QStringList& entries() const { return list_; }

    // The matching rule, exposed for tests and the command-line tool: a pattern's parts, in
    // lower case, and the names they admit.
    static QStringList parts(const QString& pattern);
    static bool matches(const QString& name, const QStringList& parts);
    static QStringList read(const QString& folder, const QStringList& parts, bool* ok);

signals:
    void pathChange();

private:
    QString path_;
    QString pattern_;
    QStringList parts_; // lower-case "*.bmp", ...
    QStringList list_;
};
