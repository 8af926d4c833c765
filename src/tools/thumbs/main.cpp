// pikora-thumbs: the viewer's thumbnail engine over one folder, from the command line. The same
// file list, loader, worker pool and drawing as the window, so its figures are the viewer's.
#include "base/file_names.h"
#include "base/hung_calls.h"
#include "picture/format_table.h"
#include "picture/prefetch.h"
#include "picture/thumbnail_cache.h"
#include "platform/file_list_box.h"
#include "thumbnails/build.h"
#include "thumbnails/thumbnail_render.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPalette>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace pikora;

namespace pikora {

namespace {

constexpr int kJobsPerCore = 4;
// Qt maps PNG quality 80 to zlib level 1: measured on the photo sets' drawings, the files came
// out a fifth smaller than at the default level, in half the compression time.
constexpr int kPngQuality = 80;

// C1 controls and the controls that reorder text (U+061C, U+200E/F, U+202A to U+202E, U+2066
// to U+2069): printed as they are, they would make a name look like another on a terminal.
bool isHiddenControl(const uchar* p, int length)
{
    const char32_t c =
        length == 2   ? char32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F)
        : length == 3 ? char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F)
                      : 0;
    return (c >= 0x80 && c <= 0x9F) || c == 0x61C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// One output line per file, fields split by tabs: names and reasons are escaped C-style, so that
// every name prints as a line of its own and two names never print alike.
QByteArray field(const QByteArray& bytes)
{
    QByteArray out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData());
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n;) {
        const uchar c = p[i];
        if (c == '\t' || c == '\n' || c == '\r' || c == '\\') {
            out += '\\';
            out += c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : '\\';
            ++i;
        } else if (c >= 0x20 && c < 0x7F) {
            out += char(c);
            ++i;
        } else if (const int length = c >= 0x80 ? fileName::utf8SequenceLength(p + i, n - i) : 0;
                   length > 0 && !isHiddenControl(p + i, length)) {
            out.append(bytes.constData() + i, length);
            i += length;
        } else {
            // Each byte of a hidden control too, so the name still prints as one line.
            static const char kHex[] = "0123456789abcdef";
            const int bytes =
                c >= 0x80 ? std::max(fileName::utf8SequenceLength(p + i, n - i), 1) : 1;
            for (int k = 0; k < bytes; ++k, ++i) {
                out += "\\x";
                out += kHex[p[i] >> 4];
                out += kHex[p[i] & 15];
            }
        }
    }
    return out;
}

} // namespace

} // namespace pikora

int main(int argc, char** argv)
{
    // The button face and the window background come from the application's palette, as in
    // the window; no display needed.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt sees only the program's name: every argument is ours, none is taken as a Qt option.
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QApplication::setApplicationName(QStringLiteral("pikora-thumbs"));
    QApplication::setApplicationVersion(QStringLiteral(PIKORA_VERSION));
    const QColor face = QApplication::palette().color(QPalette::Button);
    const QColor background = QApplication::palette().color(QPalette::Base);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Draws the viewer's thumbnails of every listed file of FOLDER. Prints\n"
        "NAME<TAB>ok<TAB>WxH or NAME<TAB>failed<TAB>REASON per file, in list order, then the\n"
        "totals. In NAME and REASON a tab, CR, LF and backslash print as \\t, \\r, \\n and\n"
        "\\\\, other control characters, the controls that reorder text and bytes that are\n"
        "not UTF-8 as \\xHH per byte. Exit status 0 when the folder was read and every\n"
        "drawing written, 1 when a drawing could not be written, 2 when the folder was not\n"
        "read."));
    // Not addHelpOption(): its --help-all lists Qt's options, which this tool does not take.
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Displays help on commandline options."));
    parser.addOption(helpOption);
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption jobsOption(
        QStringLiteral("jobs"),
        QStringLiteral("Decode on N workers (default: one per core, at most four)."),
        QStringLiteral("N"));
    const QCommandLineOption outOption(
        QStringLiteral("out"), QStringLiteral("Write DIR/NAME.png, the drawing a tile shows."),
        QStringLiteral("DIR"));
    const QCommandLineOption dprOption(
        QStringLiteral("dpr"), QStringLiteral("Draw for a device pixel ratio D from 1 to 8."),
        QStringLiteral("D"));
    const QCommandLineOption noCacheOption(
        QStringLiteral("no-cache"),
        QStringLiteral("Neither read nor write the desktop's thumbnail cache."));
    parser.addOptions({jobsOption, outOption, dprOption, noCacheOption});
    parser.addPositionalArgument(QStringLiteral("FOLDER"), QStringLiteral("The folder to read."));

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QFile::decodeName(argv[i]));
    auto usage = [&](const QString& why) {
        if (!why.isEmpty())
            std::fprintf(stderr, "pikora-thumbs: %s\n", qPrintable(why));
        std::fputs(qPrintable(parser.helpText()), stderr);
        return 2;
    };
    if (!parser.parse(arguments))
        return usage(parser.errorText());
    if (parser.isSet(helpOption)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(versionOption)) {
        std::printf("pikora-thumbs %s\n", PIKORA_VERSION);
        return 0;
    }
    thumbnails::BuildOptions build;
    // No event loop here that the workers should give way to.
    build.niceness = 0;
    build.fillsCacheLater = false;
    qreal dpr = 1.0;
    if (parser.isSet(jobsOption)) {
        bool ok = false;
        int jobs = parser.value(jobsOption).toInt(&ok);
        if (!ok || jobs < 1)
            return usage(QStringLiteral("--jobs wants a whole number of at least 1"));
        // Each worker is a thread and may start a helper process; past a few per core they
        // only cost memory, and tens of thousands exhaust the threads the system gives.
        const int most = kJobsPerCore * std::max(1, QThread::idealThreadCount());
        if (jobs > most) {
            std::fprintf(stderr,
                         "pikora-thumbs: --jobs %d is more than %d (%d per core); using %d\n", jobs,
                         most, kJobsPerCore, most);
            jobs = most;
        }
        build.workers = jobs;
    }
    if (parser.isSet(dprOption)) {
        bool ok = false;
        dpr = parser.value(dprOption).toDouble(&ok);
        if (!ok || !(dpr >= 1.0 && dpr <= 8.0))
            return usage(QStringLiteral("--dpr wants a number from 1 to 8"));
    }
    const QByteArray outDir = QFile::encodeName(parser.value(outOption));
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return usage(positional.isEmpty() ? QStringLiteral("no folder given")
                                          : QStringLiteral("one folder only"));
    const QByteArray folderArg = QFile::encodeName(positional.front());

    QElapsedTimer timer;
    timer.start();
    const QString folder = QDir(QFile::decodeName(folderArg)).absolutePath();
    const std::chrono::milliseconds deadline = hung::fileDeadlineOr(build.deadline);
    FileListBox::Result listing =
        FileListBox::list(folder, FileListBox::parts(picture::defaultFilePattern()), deadline);
    listing.log(folder);
    if (listing.error != 0) {
        std::fprintf(stderr, "pikora-thumbs: cannot read the folder %s\n", folderArg.constData());
        return 2;
    }
    if (!outDir.isEmpty() && !QDir().mkpath(QFile::decodeName(outDir))) {
        std::fprintf(stderr, "pikora-thumbs: cannot create %s\n", outDir.constData());
        return 2;
    }

    const QStringList& names = listing.names;
    // Names whose stat is still asked about: their line comes once it answers, none when the
    // listing leaves them out.
    const std::shared_ptr<const FileListBox::Pending>& pending = listing.pending;
    int thumbnails = 0;
    int leftOut = 0;
    int unwrittenDrawings = 0;
    // What the workers touch lives as long as main: a worker given up on as hung may come back
    // after the pool has gone (main then never returns, see below).
    const QString out = QFile::decodeName(outDir);
    std::atomic<int> unwritten{0};
    std::shared_ptr<const picture::ThumbnailCache> cache;
    {
        // Drawn and written on the workers: only the lines wait for the list order.
        thumbnails::BuildFinish finish;
        if (!out.isEmpty()) {
            finish = [&](int index, const picture::Picture& pic) {
                const QImage drawing = renderThumbnail(pic, face, background, dpr);
                // Opened by its bytes: a name that is not UTF-8 names the same file here.
                const QByteArray path =
                    fileName::encode(out + u'/' + names.at(index) + QStringLiteral(".png"));
                const int fd =
                    ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
                if (fd < 0) {
                    ++unwritten;
                    return;
                }
                QFile file;
                const bool opened = file.open(fd, QIODevice::WriteOnly, QFile::AutoCloseHandle);
                if (!opened)
                    ::close(fd);
                if (!opened || !drawing.save(&file, "PNG", kPngQuality) || !file.flush()) {
                    ++unwritten;
                    ::unlink(path.constData()); // no half-written drawing left behind
                }
            };
        }
        const std::unique_ptr<picture::Prefetch> pool = thumbnails::startBuild(
            build, folder, names, pending, dpr, !parser.isSet(noCacheOption), std::move(finish));
        cache = pool->cache();
        for (int i = 0; i < int(names.size()); ++i) {
            const picture::Picture pic = pool->take(i);
            if (!pic.ok() && pending && pending->leftOut(names.at(i))) {
                ++leftOut;
                continue;
            }
            const QByteArray name = field(fileName::encode(names.at(i)));
            if (!pic.ok()) {
                std::printf("%s\tfailed\t%s\n", name.constData(),
                            field(pic.error.toUtf8()).constData());
                continue;
            }
            ++thumbnails;
            std::printf("%s\tok\t%dx%d\n", name.constData(), pic.fullSize.width(),
                        pic.fullSize.height());
        }
        // Written by the workers, which the pool's end has joined or left.
        unwrittenDrawings = unwritten.load();
    }
    // The cache's entries are written off the workers' path; the next run wants them.
    picture::ThumbnailCache::flushWrites();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const int files = int(names.size()) - leftOut;
    const double rate = seconds > 0 ? double(files) / seconds : 0.0;
    std::printf("%d files, %d thumbnails, %.3f s, %.1f images/s\n", files, thumbnails, seconds,
                rate);
    int status = 0;
    if (unwrittenDrawings > 0) {
        std::fprintf(stderr, "pikora-thumbs: %d drawings could not be written to %s\n",
                     unwrittenDrawings, outDir.constData());
        status = 1;
    }
    // A read or stat that timed out still holds its thread in the kernel, and the joins at exit
    // would wait for it as long as the mount does: end without them, everything printed.
    if (!picture::Prefetch::joinRetired(std::chrono::seconds(2)) || hung::stuckThreads() > 0)
        hung::endProcess(status);
    return status;
}
