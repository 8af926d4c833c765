#include "picture/metafile.h"
#include "base/bytes.h"
#include "picture/formats.h"
#include "picture/helper_process.h"
#include "picture/memory_budget.h"
#include "picture/metafile_protocol.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstring>

namespace pikora::picture::detail {

namespace {

using namespace metafile_protocol;

constexpr int kDefaultTimeoutMs = 10'000;

QString executableIn(const QString& dir)
{
    const QString path = QDir(dir).filePath(QStringLiteral(PIKORA_METAFILE_HELPER_NAME));
    const QFileInfo info(path);
    // A folder of that name, or a file that cannot be executed, counts as absent and gives an
    // empty string.
    return info.isFile() && info.isExecutable() ? path : QString();
}

// The helper's reason: its last line on stderr.
QString reasonFrom(const QByteArray& stderrBytes)
{
    // Trimmed before splitting, or the newline that ends the output would make the last line an
    // empty one.
    const QList<QByteArray> lines = stderrBytes.trimmed().split('\n');
    const QString last = QString::fromUtf8(lines.isEmpty() ? QByteArray() : lines.last()).trimmed();
    return last.left(200);
}

} // namespace

// The longest side the request's fit can ask for, probed with pictures of the largest size
// the helper reports, square and of either extreme shape; 0 when the picture is wanted whole.
int sideNeeded(const Request& request)
{
    if (!request.fit)
        return 0;
    const int big = int(kMaxFullSide);
    int side = 0;
    for (const QSize probe : {QSize(big, big), QSize(big, 1), QSize(1, big)}) {
        const QSize s = request.fit(probe);
        side = std::max({side, s.width(), s.height()});
    }
    // A fit into a 96 x 96 box that keeps the aspect gives 96. A fit that limits only the width
    // lets the 1 x 1048576 probe keep its height, which is past kMaxSide, so the answer is 0 and
    // no side option is passed.
    return side >= 1 && side < kMaxSide ? side : 0;
}

Picture pictureFromHelperReply(const QByteArray& out, const Request& request)
{
    const auto* d = reinterpret_cast<const uchar*>(out.constData());
    if (out.size() < kHeaderSize || std::memcmp(d, kMagic, 4) != 0)
        return failure(QStringLiteral("the metafile helper gave no picture"));
    bytes::LeReader reply(d, size_t(out.size()));
    const quint32 w = reply.u32(4), h = reply.u32(8), fw = reply.u32(12), fh = reply.u32(16);
    if (w < 1 || h < 1 || w > quint32(kMaxSide) || h > quint32(kMaxSide) || fw < 1 || fh < 1 ||
        fw > kMaxFullSide || fh > kMaxFullSide)
        return failure(QStringLiteral("the metafile helper gave a picture of no sane size"));
    if (out.size() != kHeaderSize + qint64(w) * h * 4)
        return failure(QStringLiteral("the metafile helper gave a picture of the wrong length"));
    QImage image(int(w), int(h), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return failure(QStringLiteral("out of memory"));
    const uchar* src = d + kHeaderSize;
    bool opaque = true;
    for (int y = 0; y < int(h); ++y, src += size_t(w) * 4) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        std::memcpy(row, src, size_t(w) * 4);
        for (int x = 0; x < int(w); ++x) {
            // Keep the pixels valid premultiplied colour whatever the helper wrote.
            const QRgb p = row[x];
            const int a = qAlpha(p);
            if (a != 255) {
                opaque = false;
                row[x] =
                    qRgba(std::min(qRed(p), a), std::min(qGreen(p), a), std::min(qBlue(p), a), a);
            }
        }
    }
    if (opaque)
        image.reinterpretAsFormat(QImage::Format_RGB32);
    return finish(std::move(image), QSize(int(fw), int(fh)), request);
}

QString metafileHelperFor(const QString& executableDir)
{
    // Beside the executable: a build folder or a copy unpacked anywhere. Else where the install
    // puts it, relative to the executable so that the install prefix can be anything.
    const QString beside = executableIn(executableDir);
    if (!beside.isEmpty())
        return beside;
    return executableIn(
        QDir::cleanPath(executableDir + QStringLiteral("/" PIKORA_METAFILE_HELPER_RELDIR)));
}

QString metafileHelper()
{
    if (!QCoreApplication::instance())
        return {};
    return metafileHelperFor(QCoreApplication::applicationDirPath());
}

// What one helper may use besides its program: the drawing and its copies, and room for the
// records' tables, bitmaps and pictures in proportion to the input, a gzip-compressed file at
// the size its trailer states (a helper that lies about it runs out of address space).
qint64 helperWorkBytes(Bytes file, int side)
{
    constexpr qint64 kMiB = qint64(1) << 20;
    const qint64 drawn = drawnSide(side);
    qint64 source = file.size;
    if (file.size >= 18 && file.data[0] == 0x1F && file.data[1] == 0x8B)
        source += std::min<qint64>(file.le().u32(size_t(file.size) - 4), kMaxInflatedBytes);
    return std::min(kMaxWorkBytes, 32 * kMiB + 3 * drawn * drawn * 4 + 64 * source);
}

// The parser libraries run in the helper process: a crash, a hang or garbage there is a failed
// file here. Works on worker threads without an event loop. The helper's memory is held from
// the decode budget while it runs, so that fifteen helpers cost no more than the budget.
Picture loadMetafile(Bytes file, const Request& request)
{
    if (file.size > kMaxInputBytes)
        return failure(QStringLiteral("metafile too large"));
    const QString helper =
        request.metafileHelper.path.isEmpty() ? metafileHelper() : request.metafileHelper.path;
    if (helper.isEmpty())
        return failure(QStringLiteral("the metafile helper is missing"));
    const int side = sideNeeded(request);
    const qint64 work = helperWorkBytes(file, side);
    // The answer is read whole and then copied into the picture.
    const qint64 maxReply = kHeaderSize + qint64(drawnSide(side)) * drawnSide(side) * 4;
    const QString refused = reserveMemory(work + 2 * maxReply, "the metafile helper");
    if (!refused.isEmpty())
        return failure(refused);

    QStringList arguments{QString::fromLatin1(kMemoryOption), QString::number(work)};
    if (side > 0)
        arguments << QString::fromLatin1(kSideOption) << QString::number(side);
    const OutputRule rule{[maxReply](const QByteArray& out, QString& stop) -> qint64 {
        if (out.size() < kHeaderSize)
            return maxReply;
        const auto* d = reinterpret_cast<const uchar*>(out.constData());
        if (std::memcmp(d, kMagic, 4) != 0) {
            stop = QStringLiteral("gave no picture"); // not our answer: stop at once
            return 0;
        }
        bytes::LeReader reply(d, size_t(out.size()));
        const quint32 w = reply.u32(4), h = reply.u32(8);
        return w <= quint32(kMaxSide) && h <= quint32(kMaxSide)
                   ? std::min(maxReply, kHeaderSize + qint64(w) * h * 4)
                   : kHeaderSize;
    }};
    const HelperRun run = runHelper(
        helper, arguments, "QT_QPA_PLATFORM=offscreen", reinterpret_cast<const char*>(file.data),
        file.size,
        request.metafileHelper.timeoutMs > 0 ? request.metafileHelper.timeoutMs : kDefaultTimeoutMs,
        rule);
    switch (run.outcome) {
    case HelperRun::NotStarted:
        return failure(QStringLiteral("cannot start the metafile helper: ") + run.error);
    case HelperRun::TimedOut:
        return failure(QStringLiteral("the metafile helper took too long"));
    case HelperRun::Stopped:
        return failure(run.error == QLatin1String("too much")
                           ? QStringLiteral("the metafile helper wrote too much")
                           : QStringLiteral("the metafile helper ") + run.error);
    case HelperRun::Crashed:
        return failure(QStringLiteral("the metafile reader crashed"));
    case HelperRun::Exited:
        break;
    }
    if (run.exitCode != 0) {
        const QString reason = reasonFrom(run.errTail);
        return failure(reason.isEmpty()
                           ? QStringLiteral("the metafile helper failed (%1)").arg(run.exitCode)
                           : reason);
    }
    return pictureFromHelperReply(run.out, request);
}

} // namespace pikora::picture::detail
