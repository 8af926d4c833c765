#include "base/hung_calls.h"
#include "base/logging.h"
#include "base/profile.h"
#include "main_window/frmPikora.h"
#include "main_window/pictures.h"
#include "picture/prefetch.h"
#include "picture/thumbnail_cache.h"
#include "shell/basPikora.h"
#include "shell/start_path.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace pikora;

namespace pikora {

namespace {

void describe(QCommandLineParser& parser)
{
    QCoreApplication::setApplicationName(QStringLiteral("pikora"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PIKORA_VERSION));
    parser.setApplicationDescription(
        QStringLiteral("Shows the images of FOLDER as thumbnails, or those of FILE's folder with\n"
                       "FILE's tile selected. Without a path it opens the folder it showed last."));
    parser.addHelpOption();
    parser.addVersionOption();
    // The help's argument column breaks a name at its blanks.
    parser.addPositionalArgument(QStringLiteral("FOLDER|FILE"),
                                 QStringLiteral("The folder to show, or a file to select in its "
                                                "folder."),
                                 QStringLiteral("[FOLDER | FILE]"));
}

// Help and version answer without a window, so they are looked for before the GUI starts
// (which would need a display).
bool answersWithoutWindow(int argc, char* argv[])
{
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        for (const char* option : {"-h", "--help", "--help-all", "-v", "--version", "-?"})
            if (std::strcmp(argv[i], option) == 0)
                return true;
    }
    return false;
}

} // namespace

} // namespace pikora

int main(int argc, char* argv[])
{
    profile::survivesFileSizeLimit();
    if (answersWithoutWindow(argc, argv)) {
        QCoreApplication core(argc, argv);
        QCommandLineParser parser;
        describe(parser);
        parser.process(core); // prints and exits
        return 0;
    }
    QApplication app(argc, argv);
    QCommandLineParser parser;
    describe(parser);
    parser.process(app);
    QApplication::setWindowIcon(pictures::applicationIcon());
    frmPikora form(basPikora::SettingsFile());
    const QStringList paths = parser.positionalArguments();
    if (paths.size() > 1) {
        std::fputs("pikora: one folder or file only\n", stderr);
        return 2;
    }
    if (!paths.isEmpty()) {
        const shell::StartPath start = shell::ResolveStartPath(paths.front(), QDir::currentPath());
        if (start.folder.isEmpty()) {
            std::fprintf(stderr, "pikora: %s: %s; starting with the folder shown last\n",
                         QFile::encodeName(paths.front()).constData(), qPrintable(start.problem));
        } else {
            form.strStartFolder = start.folder;
            form.strStartFile = start.file;
        }
    }
    form.show();
    const int status = app.exec();
    // The settings were written when the window unloaded. A decode still blocked in a read
    // that never returns would hold the joins at exit forever: after a grace the process ends
    // without running the destructors, none of which has anything left to save. So does one
    // with a listing's stat left in the kernel, whose thread would keep the window's
    // connections open. The grace is short: a read not yet past its deadline may be a hung one.
    if (!picture::ThumbnailCache::endFilling(std::chrono::milliseconds(500))) {
        qCWarning(lcCache,
                  "a cache entry's decode has not returned; exiting without waiting for it");
        hung::endProcess(status);
    }
    if (!picture::Prefetch::joinRetired(std::chrono::seconds(1))) {
        qCWarning(lcLoader, "a picture's read has not returned; exiting without waiting for it");
        hung::endProcess(status);
    }
    if (hung::stuckThreads() > 0) {
        qCWarning(lcFolder, "a folder's listing has not returned; exiting without waiting for it");
        hung::endProcess(status);
    }
    return status;
}
