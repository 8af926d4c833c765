#pragma once
// Records what the program logs in its own categories (pikora.*) while it lives, every level
// enabled; messages of other categories go on to the handler that was there before. Workers and
// watchdogs log from their own threads, so the record is locked and read as a copy.
#include <QLoggingCategory>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>
#include <vector>

namespace pikora::testlog {

struct Message {
    QString category;
    QtMsgType type;
    QString text;
};

class Capture {
public:
    Capture()
    {
        {
            const std::lock_guard lock(mutex_());
            messages_().clear();
        }
        QLoggingCategory::setFilterRules(QStringLiteral("pikora.*=true"));
        previous_() = qInstallMessageHandler(&handle);
    }
    ~Capture()
    {
        qInstallMessageHandler(previous_());
        QLoggingCategory::setFilterRules(QString());
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Message> messages() const
    {
        const std::lock_guard lock(mutex_());
        return messages_();
    }
    // One line per message, "category level: text", for a failure's explanation.
    QString describe() const
    {
        static const char* const kLevels[] = {"debug", "warning", "critical", "fatal", "info"};
        QStringList lines;
        for (const Message& m : messages())
            lines << m.category + QLatin1StringView(" ") + QLatin1StringView(kLevels[m.type]) +
                         QLatin1StringView(": ") + m.text;
        return lines.join(u'\n');
    }

private:
    static std::vector<Message>& messages_()
    {
        static std::vector<Message> m;
        return m;
    }
    static std::mutex& mutex_()
    {
        static std::mutex m;
        return m;
    }
    static QtMessageHandler& previous_()
    {
        static QtMessageHandler h = nullptr;
        return h;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        const QString category = QString::fromLatin1(context.category ? context.category : "");
        if (category.startsWith(QLatin1StringView("pikora."))) {
            const std::lock_guard lock(mutex_());
            messages_().push_back({category, type, text});
            return;
        }
        if (previous_())
            previous_()(type, context, text);
    }
};

} // namespace pikora::testlog
