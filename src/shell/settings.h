#pragma once
// The settings file as typed values. Each key is declared once, in settings.cpp's table, with
// its name, the text that stands for it when it is absent and its parser. A value is read from
// the file when it is asked for and written when it is set, so that a hand edit between two
// reads counts, through the profile functions (ReadSetting, WriteSetting).
#include "main_window/placement.h"

#include <QString>
#include <QStringView>

namespace pikora::shell {

// The keys, all in the one section "Main".
enum class SettingKey { WindowPosition, Maximized, LastPath, ThumbnailCache, FilePattern };

class Settings {
public:
    // The settings in `file`: the programs pass basPikora::SettingsFile(), tests their own.
    explicit Settings(QString file) : file_(std::move(file)) {}
    const QString& file() const { return file_; }

    // The key's name in the file ("Window Position", ...).
    static QString name(SettingKey key);
    // The key's text, or the text that stands for it when absent.
    QString text(SettingKey key) const;
    // Stores the text; an empty one removes the key. False when the file cannot be written.
    bool setText(SettingKey key, const QString& text) const;

    // The outer window in twips; an absent or empty field keeps the current value.
    placement::Rect windowPosition(const placement::CurrentRect& current) const;
    bool setWindowPosition(const placement::Rect& rect) const;
    bool maximized() const;
    bool setMaximized(bool maximized) const;
    // The folder shown last; the user's pictures folder before any.
    QString lastPath() const;
    bool setLastPath(const QString& folder) const;
    bool thumbnailCache() const;
    // The file list's pattern.
    QString filePattern() const;

private:
    QString file_;
};

// The "Thumbnail Cache" text: on when absent, off only when it reads as false ("False", 0).
bool parseThumbnailCache(QStringView text);
// The "File Pattern" text: a blank one would list nothing, which nobody means, so it is the
// default pattern too.
QString parseFilePattern(const QString& text);

} // namespace pikora::shell
