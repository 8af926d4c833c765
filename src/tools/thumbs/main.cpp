// pikora-thumbs: the viewer's thumbnail engine over one folder, from the command line. The same
// file list, loader, worker pool and drawing as the window, so its figures are the viewer's.
#include "picture/prefetch.h"
#include "platform/file_list_box.h"
#include "platform/file_names.h"
#include "shell/names.h"
#include "thumbnails/load_thumbnails.h"
#include "thumbnails/thumbnail_render.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPalette>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

int usage()
{
    std::fputs("usage: pikora-thumbs [--jobs N] [--out DIR] [--dpr D] FOLDER\n"
               "Prints NAME<TAB>ok<TAB>WxH or NAME<TAB>failed<TAB>REASON per listed file, in\n"
               "list order, then the totals; --out writes DIR/NAME.png, the drawing a tile\n"
               "shows. Exit status 0 when the folder was read, 2 when it was not.\n",
               stderr);
    return 2;
}

// One output line per file: a name or reason with a tab or line break would break the format.
QByteArray field(QByteArray bytes)
{
    for (char& c : bytes) {
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    }
    return bytes;
}

} // namespace

int main(int argc, char** argv)
{
    int jobs = 0;
    qreal dpr = 1.0;
    QByteArray outDir, folderArg;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(a, "--jobs") == 0 && hasValue) {
            jobs = std::atoi(argv[++i]);
            if (jobs < 1)
                return usage();
        } else if (std::strcmp(a, "--out") == 0 && hasValue) {
            outDir = argv[++i];
        } else if (std::strcmp(a, "--dpr") == 0 && hasValue) {
            dpr = std::atof(argv[++i]);
            if (!(dpr >= 1.0 && dpr <= 8.0))
                return usage();
        } else if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            usage();
            return 0;
        } else if (a[0] == '-' && a[1] == '-' && a[2] == '\0' && i + 1 < argc &&
                   folderArg.isEmpty()) {
            folderArg = argv[++i];
        } else if (a[0] != '-' && folderArg.isEmpty()) {
            folderArg = a;
        } else {
            return usage();
        }
    }
    if (folderArg.isEmpty())
        return usage();

    // The button face and the window background come from the application's palette, as in
    // the window; no display needed.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    const QColor face = QApplication::palette().color(QPalette::Button);
    const QColor background = QApplication::palette().color(QPalette::Base);

    QElapsedTimer timer;
    timer.start();
    const QString folder = QDir(QFile::decodeName(folderArg)).absolutePath();
    QStringList suffixes;
    for (QString p : QString(pikora::kFilePattern).split(u';'))
        suffixes.append(p.remove(0, 1));
    bool ok = false;
    const QStringList names = FileListBox::read(folder, suffixes, &ok);
    if (!ok) {
        std::fprintf(stderr, "pikora-thumbs: cannot read the folder %s\n", folderArg.constData());
        return 2;
    }
    if (!outDir.isEmpty() && !QDir().mkpath(QFile::decodeName(outDir))) {
        std::fprintf(stderr, "pikora-thumbs: cannot create %s\n", outDir.constData());
        return 2;
    }

    std::vector<picture::Request> requests;
    requests.reserve(size_t(names.size()));
    for (const QString& name : names) {
        picture::Request r;
        r.path = fileName::join(folder, name);
        r.fit = thumbnailFitAt(dpr);
        requests.push_back(std::move(r));
    }

    int thumbnails = 0;
    {
        picture::Prefetch::Options options;
        options.workers = jobs;
        const QString out = QFile::decodeName(outDir);
        std::atomic<int> unwritten{0};
        // Drawn and written on the workers: only the lines wait for the list order.
        if (!out.isEmpty()) {
            options.finish = [&](int index, const picture::Picture& pic) {
                const QImage drawing = renderThumbnail(pic, face, background, dpr);
                if (!drawing.save(out + u'/' + names.at(index) + QStringLiteral(".png"), "PNG"))
                    ++unwritten;
            };
        }
        picture::Prefetch pool(std::move(requests), options);
        for (int i = 0; i < int(names.size()); ++i) {
            const picture::Picture pic = pool.take(i);
            const QByteArray name = field(QFile::encodeName(names.at(i)));
            if (!pic.ok()) {
                std::printf("%s\tfailed\t%s\n", name.constData(),
                            field(pic.error.toUtf8()).constData());
                continue;
            }
            ++thumbnails;
            std::printf("%s\tok\t%dx%d\n", name.constData(), pic.fullSize.width(),
                        pic.fullSize.height());
        }
        if (unwritten > 0)
            std::fprintf(stderr, "pikora-thumbs: %d drawings could not be written\n",
                         unwritten.load());
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const double rate = seconds > 0 ? double(names.size()) / seconds : 0.0;
    std::printf("%d files, %d thumbnails, %.3f s, %.1f images/s\n", int(names.size()), thumbnails,
                seconds, rate);
    return 0;
}
