// A second process for the settings tests: writes keys PREFIX0 .. PREFIX<COUNT-1> into FILE one
// after another, each a read-modify-write of its own, set up as the viewer's start sets it up.
// Prints the number of writes that failed; exit status 0 when all succeeded.
//   settings_writer FILE PREFIX COUNT
#include "base/profile.h"
#include "shell/basPikora.h"
#include "shell/names.h"

#include <QCoreApplication>
#include <QString>

#include <cstdio>

using namespace pikora;

int main(int argc, char** argv)
{
    profile::survivesFileSizeLimit();
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 4)
        return 64;
    const QString file = args[1], prefix = args[2];
    const int count = args[3].toInt();
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        const QString key = prefix + QString::number(i);
        if (!basPikora::WriteSetting(pikora::kSettingsSection, key,
                                     QStringLiteral("value of ") + key, file))
            ++failed;
    }
    std::printf("%d\n", failed);
    return failed == 0 ? 0 : 1;
}
