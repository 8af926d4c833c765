/*
 * Turns a metafile into a Picture by running a separate helper process. loadMetafile tells the
 * helper the longest side the request can use, writes the file to its stdin, and collects stdout
 * and stderr under one deadline. The reply's header is read twice: while collecting, to cap the
 * amount accepted, and in pictureFromHelperReply, which checks the finished reply before copying
 * pixels. The helper path and time limit set for tests are shared by all threads behind a mutex.
 */
#include "picture/metafile.h"
#include "picture/formats.h"
#include "picture/metafile_protocol.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace picture::detail {

namespace {

using namespace metafile_protocol;

constexpr int kDefaultTimeoutMs = 10'000;
constexpr qsizetype kMaxReasonBytes = 4096;

QMutex testingMutex;
QString testingHelper;
int testingTimeoutMs = 0;

int helperTimeoutMs()
{
    QMutexLocker lock(&testingMutex);
    return testingTimeoutMs > 0 ? testingTimeoutMs : kDefaultTimeoutMs;
}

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

} // namespace

Picture pictureFromHelperReply(const QByteArray& out, const Request& request)
{
    const auto* d = reinterpret_cast<const uchar*>(out.constData());
    if (out.size() < kHeaderSize || std::memcmp(d, kMagic, 4) != 0)
        return failure(QStringLiteral("the metafile helper gave no picture"));
    const quint32 w = qFromLittleEndian<quint32>(d + 4), h = qFromLittleEndian<quint32>(d + 8);
    const quint32 fw = qFromLittleEndian<quint32>(d + 12), fh = qFromLittleEndian<quint32>(d + 16);
    if (w < 1 || h < 1 || w > quint32(kMaxSide) || h > quint32(kMaxSide) || fw < 1 || fh < 1 ||
        fw > kMaxFullSide || fh > kMaxFullSide)
        return failure(QStringLiteral("the metafile helper gave a picture of no sane size"));
    // The length must match exactly: a 2 x 3 picture is 20 + 24 = 44 bytes. This is what makes the
    // row copies below stay inside the reply.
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
                // No colour may exceed its alpha in premultiplied form: red 180 with alpha 100
                // becomes red 100.
                row[x] =
                    qRgba(std::min(qRed(p), a), std::min(qGreen(p), a), std::min(qBlue(p), a), a);
            }
        }
    }
    // Only the format label changes and no pixel is touched, which is correct because every alpha
    // was found to be 255.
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
    {
        // A path set by a test is returned as it is, without looking for the file, and works
        // without an application object.
        QMutexLocker lock(&testingMutex);
        if (!testingHelper.isEmpty())
            return testingHelper;
    }
    if (!QCoreApplication::instance())
        return {};
    return metafileHelperFor(QCoreApplication::applicationDirPath());
}

void setMetafileHelperForTesting(const QString& path, int timeoutMs)
{
    QMutexLocker lock(&testingMutex);
    testingHelper = path;
    testingTimeoutMs = timeoutMs;
}

// The parser libraries run in the helper process: a crash, a hang or garbage there is a failed
// file here. Works on worker threads without an event loop (only the blocking waits are used).
Picture loadMetafile(Bytes file, const Request& request, Family)
{
    if (file.size > kMaxInputBytes)
        return failure(QStringLiteral("metafile too large"));
    const QString helper = metafileHelper();
    if (helper.isEmpty())
        return failure(QStringLiteral("the metafile helper is missing"));
    const int timeoutMs = helperTimeoutMs();

    QProcess process;
    process.setProgram(helper);
    const int side = sideNeeded(request);
    process.setArguments(side > 0
                             ? QStringList{QString::fromLatin1(kSideOption), QString::number(side)}
                             : QStringList{});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    QElapsedTimer timer;
    // Started before the process, so launching and rendering share one limit: 3 s spent on
    // starting leaves 7 of the default 10.
    timer.start();
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(timeoutMs))
        return failure(QStringLiteral("cannot start the metafile helper: ") +
                       process.errorString());
    process.write(reinterpret_cast<const char*>(file.data), file.size);
    // The helper sees the end of its input only after this. The channel closes once the buffered
    // bytes are written, which happens during the waits in the loop below.
    process.closeWriteChannel();

    QByteArray out, err;
    qint64 expected = -1; // the whole answer's length, once the header is in
    // Moves what has arrived into out and err. Of err only the tail is kept, since the reason is
    // its last line. expected stays -1 until a whole header is in, becomes 0 on a wrong magic, and
    // is otherwise the most that out may hold.
    auto drain = [&] {
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();
        if (err.size() > kMaxReasonBytes)
            err = err.right(kMaxReasonBytes);
        if (expected < 0 && out.size() >= kHeaderSize) {
            const auto* d = reinterpret_cast<const uchar*>(out.constData());
            if (std::memcmp(d, kMagic, 4) != 0) {
                expected = 0; // not our answer: stop at once
                return;
            }
            const quint32 w = qFromLittleEndian<quint32>(d + 4);
            const quint32 h = qFromLittleEndian<quint32>(d + 8);
            // A 100 x 50 picture gives 20 + 20000 = 20020 bytes. For a side over the limit only
            // the header is allowed, so the first pixel byte ends the run.
            expected = w <= quint32(kMaxSide) && h <= quint32(kMaxSide)
                           ? kHeaderSize + qint64(w) * h * 4
                           : kHeaderSize;
        }
    };
    auto stop = [&](const QString& reason) {
        process.kill();
        // Waits for the killed process to end, so that it is not still running when the QProcess
        // is destroyed.
        process.waitForFinished(1000);
        return failure(reason);
    };
    while (process.state() != QProcess::NotRunning) {
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0)
            return stop(QStringLiteral("the metafile helper took too long"));
        // Without an event loop, the process state is only updated inside these waits. The first
        // returns early on stdout data; when there is none, the second gives an exit the chance to
        // be noticed. Its time is clamped at 0 because -1 would mean waiting without limit.
        if (!process.waitForReadyRead(int(std::min<qint64>(left, 100))))
            process.waitForFinished(int(std::clamp<qint64>(timeoutMs - timer.elapsed(), 0, 20)));
        drain();
        if (expected == 0)
            return stop(QStringLiteral("the metafile helper gave no picture"));
        if (expected > 0 && out.size() > expected)
            return stop(QStringLiteral("the metafile helper wrote too much"));
    }
    // Picks up output that arrived together with the exit. Its length needs no check here, as
    // pictureFromHelperReply compares it exactly.
    drain();
    // Checked before the exit code, which means nothing after a crash.
    if (process.exitStatus() == QProcess::CrashExit)
        return failure(QStringLiteral("the metafile reader crashed"));
    if (process.exitCode() != 0) {
        const QString reason = reasonFrom(err);
        return failure(
            reason.isEmpty()
                ? QStringLiteral("the metafile helper failed (%1)").arg(process.exitCode())
                : reason);
    }
    return pictureFromHelperReply(out, request);
}

} // namespace picture::detail
