#pragma once
// One fuzz input through one parser, with the invariants that must hold for any bytes. Shared by
// the libFuzzer targets (fuzz_main.cpp) and the regression test that replays every crasher kept
// in fuzz/regressions/<target>/ in the normal build.
#include "base/profile.h"
#include "main_window/placement.h"
#include "metafile_draw.h"
#include "picture/entry_png.h"
#include "picture/format_table.h"
#include "picture/gdi/gdi.h"
#include "picture/loader.h"
#include "picture/metafile.h"
#include "picture/metafile_protocol.h"
#include "picture/png_chunks.h"
#include "picture/png_reader.h"
#include "picture/thumbnail_cache.h"
#include "thumbnails/thumbnail_geometry.h"
#include "thumbnails/thumbnail_render.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <cmath>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace pikora::fuzzcheck {

// What a target feeds its input to: the decoder families of the format table that name it, or
// one of the other parsers.
enum class Kind {
    Picture,
    MetafileReply,
    MetafileReaders,
    Profile,
    Placement,
    ThumbnailCache,
    EntryPng
};

struct Target {
    QLatin1StringView name; // the target's name: fuzz_<name>, fuzz/regressions/<name>/
    Kind kind;
};

// The targets that are not a format's (those are named in picture/formats.def).
inline constexpr Target kOtherTargets[] = {
    {QLatin1StringView("metafile_reply"), Kind::MetafileReply},
    {QLatin1StringView("metafile_readers"), Kind::MetafileReaders},
    {QLatin1StringView("profile"), Kind::Profile},
    {QLatin1StringView("placement"), Kind::Placement},
    {QLatin1StringView("thumbnail_cache"), Kind::ThumbnailCache},
    {QLatin1StringView("entry_png"), Kind::EntryPng},
};

inline std::optional<Target> targetByName(const QString& name)
{
    for (const picture::Format& f : picture::formats())
        for (const QLatin1StringView t : picture::fuzzTargets(f))
            if (name == t)
                return Target{t, Kind::Picture};
    for (const Target& t : kOtherTargets)
        if (name == t.name)
            return t;
    return std::nullopt;
}

// Each picture target stays on the families whose rows name it, so that its corpus and its
// findings are about one decoder and not about whichever one the mutated bytes happen to reach.
inline bool admits(const Target& target, const uchar* data, qint64 size)
{
    const picture::Format* f = picture::formatOf(picture::sniff(data, size));
    return f && picture::fuzzTargets(*f).contains(target.name);
}

inline QString describe(QSize s)
{
    return QStringLiteral("%1x%2").arg(s.width()).arg(s.height());
}

// Above this size the full-size decode is skipped: the loader may legitimately allocate the
// whole picture, and the fuzzer's memory limit would report that as a finding.
inline constexpr qint64 kFullDecodePixels = 4'000'000;
// A metafile's thumbnail is drawn about 1024 pixels a side; drawn whole it costs as much again.
inline constexpr qint64 kFullDrawPixels = 512 * 512;

// A metafile as the loader hands it to the helper, with the helper's work done in this process:
// its drawing for the side the request asks, its answer, and that answer read as the viewer
// reads it. A drawing the helper would send must be one the viewer takes.
inline picture::Picture loadMetafileInProcess(const uchar* data, qint64 size,
                                              const picture::Request& request, QString& broken)
{
    const int side = picture::detail::sideNeeded(request);
    const metafile_draw::Drawn drawn = metafile_draw::draw(std::vector<uchar>(data, data + size),
                                                           metafile_protocol::drawnSide(side));
    if (!drawn.ok())
        return picture::detail::failure(QString::fromStdString(drawn.error));
    const auto header = metafile_draw::header(drawn);
    QByteArray reply(reinterpret_cast<const char*>(header.data()), qsizetype(header.size()));
    for (int y = 0; y < drawn.image.height(); ++y)
        reply.append(reinterpret_cast<const char*>(drawn.image.constScanLine(y)),
                     qsizetype(drawn.image.width()) * 4);
    picture::Picture p = picture::detail::pictureFromHelperReply(reply, request);
    if (!p.ok())
        broken = QStringLiteral("the viewer refused the helper's drawing of %1 for %2 x %3: %4")
                     .arg(describe(drawn.image.size()))
                     .arg(drawn.naturalSize.width())
                     .arg(drawn.naturalSize.height())
                     .arg(p.error);
    return p;
}

inline QString checkPicture(const uchar* data, qint64 size)
{
    const picture::Family family = picture::sniff(data, size);
    // Told by the row's decoder, so a new row of either kind is checked as its kind.
    const picture::Format* format = picture::formatOf(family);
    const bool icon = format && format->decode == &picture::detail::loadIco;
    // A metafile's own size costs no memory: it is drawn at most kMaxSide wide or high.
    const bool vector = format && format->decode == &picture::detail::loadMetafile;
    QString broken;
    const auto load = [&](const picture::Request& request) {
        return vector ? loadMetafileInProcess(data, size, request, broken)
                      : picture::loadFromMemory(data, size, request);
    };

    // The thumbnail path, as the build calls it.
    picture::Request thumb;
    thumb.path = QStringLiteral("fuzz-input");
    thumb.fit = &thumbnailFit;
    const picture::Picture small = load(thumb);
    if (!broken.isEmpty())
        return broken;
    if (!small.ok())
        return {};
    const QSize full = small.fullSize;
    if (full.width() <= 0 || full.height() <= 0)
        return QStringLiteral("success with an empty size ") + describe(full);
    if (!vector && qint64(full.width()) * full.height() > picture::kMaxPixels)
        return QStringLiteral("success beyond the pixel limit: ") + describe(full);
    const QSize want = thumbnailFit(full);
    if (want.isEmpty()) {
        if (!small.image.isNull())
            return QStringLiteral("a picture for an empty fit of ") + describe(full);
    } else if (small.image.size() != want) {
        return QStringLiteral("reduced picture %1, wanted %2 for %3")
            .arg(describe(small.image.size()), describe(want), describe(full));
    }
    if (!small.image.isNull() && small.image.format() != QImage::Format_RGB32 &&
        small.image.format() != QImage::Format_ARGB32_Premultiplied)
        return QStringLiteral("reduced picture in format %1").arg(int(small.image.format()));

    // A metafile is drawn whole only where that costs a fraction of its thumbnail.
    const qint64 fullDecodePixels = vector ? kFullDrawPixels : kFullDecodePixels;
    if (qint64(full.width()) * full.height() > fullDecodePixels)
        return {};
    picture::Request own;
    own.path = thumb.path;
    const picture::Picture big = load(own);
    if (!broken.isEmpty())
        return broken;
    if (!big.ok())
        return {};
    if (big.image.isNull())
        return QStringLiteral("success without a picture");
    if (big.fullSize != full)
        return QStringLiteral("own size %1 at full decode, %2 at reduced decode")
            .arg(describe(big.fullSize), describe(full));
    // Icons come back at the large-icon size class, metafiles at their own size or smaller
    // with the same aspect, everything else at its own size.
    if (vector) {
        const QSize drawn = big.image.size();
        if (drawn.width() > big.fullSize.width() || drawn.height() > big.fullSize.height() ||
            (drawn != big.fullSize &&
             qMax(drawn.width(), drawn.height()) != metafile_protocol::kMaxSide))
            return QStringLiteral("metafile drawn at %1 for own size %2")
                .arg(describe(drawn), describe(big.fullSize));
    } else if (!icon && big.image.size() != big.fullSize)
        return QStringLiteral("picture %1 for own size %2")
            .arg(describe(big.image.size()), describe(big.fullSize));
    if (big.image.format() != QImage::Format_RGB32 &&
        big.image.format() != QImage::Format_ARGB32_Premultiplied)
        return QStringLiteral("picture in format %1").arg(int(big.image.format()));
    return {};
}

// The settings file: the input is split at NUL bytes into the file's old content, a section, a
// key, a value and a second section and key whose value must survive the write. The first byte
// picks the operation: set, remove the key, remove the section.
class ProfileChecker {
public:
    ProfileChecker() : file_(dir_.filePath(QStringLiteral("fuzz.ini"))) {}

    QString run(const uchar* data, qint64 size)
    {
        if (size < 1)
            return {};
        const int op = data[0] % 3;
        const QList<QByteArray> parts =
            QByteArray(reinterpret_cast<const char*>(data + 1), size - 1).split('\0');
        auto part = [&](int i) { return i < parts.size() ? parts[i] : QByteArray(); };
        const QByteArray content = part(0);
        const QString section = QString::fromUtf8(part(1));
        const QString key = QString::fromUtf8(part(2));
        const QString value = QString::fromUtf8(part(3));
        const QString otherSection = QString::fromUtf8(part(4));
        const QString otherKey = QString::fromUtf8(part(5));

        {
            QFile f(file_);
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
                f.write(content) != content.size())
                return {}; // the fixture, not the code under test
        }
        const QString absent = QStringLiteral("\x01absent");
        const int big = 1 << 20;
        // Reads of anything must not crash; the second pair is the witness.
        profile::getString(section, key, absent, file_);
        const QString otherBefore = profile::getString(otherSection, otherKey, absent, file_, big);

        std::optional<QString> k = key;
        std::optional<QString> v = value;
        if (op >= 1)
            v.reset();
        if (op == 2)
            k.reset();
        const bool written = profile::writeString(section, k, v, file_);

        QFile f(file_);
        if (!f.open(QIODevice::ReadOnly))
            return QStringLiteral("the settings file is gone after a write");
        const QByteArray after = f.readAll();
        if (!written) {
            if (after != content)
                return QStringLiteral("a failed write changed the file");
            return {};
        }
        const QString got = profile::getString(section, key, absent, file_, big);
        if (op == 0 && got != value)
            return QStringLiteral("wrote [%1] %2=<%3>, read back <%4>")
                .arg(section, key, value, got);
        if (op >= 1 && got != absent)
            return QStringLiteral("removed [%1] %2, read back <%3>").arg(section, key, got);
        if (!sameName(section, otherSection)) {
            const QString otherAfter =
                profile::getString(otherSection, otherKey, absent, file_, big);
            if (otherAfter != otherBefore)
                return QStringLiteral("writing [%1] changed [%2] %3 from <%4> to <%5>")
                    .arg(section, otherSection, otherKey, otherBefore, otherAfter);
        }
        return {};
    }

private:
    static bool sameName(const QString& a, const QString& b)
    {
        return a.trimmed().compare(b.trimmed(), Qt::CaseInsensitive) == 0;
    }

    QTemporaryDir dir_;
    QString file_;
};

// What the viewer makes of any answer of the metafile helper: the helper runs libraries that are
// not hardened, so its output is as untrusted as the file it read.
inline QString checkMetafileReply(const uchar* data, qint64 size)
{
    const QByteArray reply = QByteArray::fromRawData(reinterpret_cast<const char*>(data), size);
    for (bool reduced : {false, true}) {
        picture::Request r;
        r.path = QStringLiteral("fuzz-input");
        if (reduced)
            r.fit = &thumbnailFit;
        const picture::Picture p = picture::detail::pictureFromHelperReply(reply, r);
        if (!p.ok())
            continue;
        if (p.fullSize.width() <= 0 || p.fullSize.height() <= 0)
            return QStringLiteral("success with an empty size ") + describe(p.fullSize);
        if (reduced && p.image.size() != thumbnailFit(p.fullSize) &&
            !(p.image.isNull() && thumbnailFit(p.fullSize).isEmpty()))
            return QStringLiteral("reduced reply %1 for %2")
                .arg(describe(p.image.size()), describe(p.fullSize));
        if (p.image.isNull())
            continue;
        // Whatever the helper wrote, the pixels are valid premultiplied colour.
        for (int y = 0; y < p.image.height(); ++y) {
            const auto* row = reinterpret_cast<const QRgb*>(p.image.constScanLine(y));
            for (int x = 0; x < p.image.width(); ++x) {
                const QRgb c =
                    p.image.format() == QImage::Format_RGB32 ? row[x] | 0xFF000000u : row[x];
                const int a = qAlpha(c);
                if (qRed(c) > a || qGreen(c) > a || qBlue(c) > a)
                    return QStringLiteral("pixel %1 is not premultiplied").arg(c, 8, 16);
            }
        }
    }
    return {};
}

// The metafile readers in this process, as the helper runs them: a fault there shows here,
// where through the loader it would only end the helper process.
inline QString checkMetafileReaders(const uchar* data, qint64 size)
{
    // The size the helper draws a thumbnail at, lines as thin as at its largest side; what the
    // readers do hardly depends on the scale, and the fuzzer gets through more inputs.
    constexpr int kMaxSide = 1024, kShownSide = 4096;
    const QByteArrayView file(data, size);
    enum { Wmf, Emf, Pict };
    for (const int kind : {Wmf, Emf, Pict}) {
        if (!(kind == Wmf ? gdi::isWmf(file) : kind == Emf ? gdi::isEmf(file) : gdi::isPict(file)))
            continue;
        const gdi::Rendered r = kind == Wmf   ? gdi::renderWmf(file, kMaxSide, kShownSide)
                                : kind == Emf ? gdi::renderEmf(file, kMaxSide, kShownSide)
                                              : gdi::renderPict(file, kMaxSide);
        if (!r.ok())
            continue;
        const QSizeF n = r.naturalSize;
        if (!(n.width() > 0 && n.height() > 0 && std::isfinite(n.width()) &&
              std::isfinite(n.height())))
            return QStringLiteral("drawn with an own size of %1 x %2")
                .arg(n.width())
                .arg(n.height());
        if (r.image.format() != QImage::Format_ARGB32_Premultiplied)
            return QStringLiteral("drawn in format %1").arg(int(r.image.format()));
        const QSize want = gdi::imageSize(n, kMaxSide);
        if (r.image.size() != want || want.width() > kMaxSide || want.height() > kMaxSide)
            return QStringLiteral("drawn at %1 for an own size of %2 x %3, wanted %4")
                .arg(describe(r.image.size()))
                .arg(n.width())
                .arg(n.height())
                .arg(describe(want));
    }
    return {};
}

// The stored window placement, as a user may have edited it: any text, any current rectangle.
inline QString checkPlacement(const uchar* data, qint64 size)
{
    if (size < 1)
        return {};
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), size - 1);
    // The current rectangle of a real window: positive size, position anywhere.
    const int k = data[0];
    const placement::CurrentRect current{double(k * 97 - 12000), double(k * 13 - 1500),
                                         double(1 + k * 60), double(1 + k * 40)};
    const placement::Rect r = placement::parse(text, current);
    if (r[2] <= 0 || r[3] <= 0)
        return QStringLiteral("<%1> gave a width or height of %2 x %3")
            .arg(text)
            .arg(r[2])
            .arg(r[3]);
    // What is written back reads back as the same rectangle.
    const QString stored = placement::format(r);
    const placement::Rect again = placement::parse(stored, current);
    if (again != r)
        return QStringLiteral("<%1> gave <%2>, which reads back differently").arg(text, stored);
    placement::parseMaximized(text);
    return {};
}

// A thumbnail cache entry, as any program (or a damaged disk) may have left it, read for the file
// whose URI, MTime and Size the seeds carry: a picture comes back only at the drawn size, of a
// sane own size, or nothing does.
inline QString checkCacheEntry(const uchar* data, qint64 size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), size);
    const picture::FileStamp file{"file:///fuzz/photo.jpg", 1700000000, 123456};
    for (const qreal dpr : {1.0, 3.0}) {
        const auto fit = thumbnailFitAt(dpr);
        const auto p =
            picture::pictureFromEntry(bytes, file, fit, [](std::optional<QSize> stated, bool ours) {
                return ours ? stated : std::optional<QSize>(QSize(4000, 3000));
            });
        if (!p)
            continue;
        const QSize full = p->fullSize;
        if (full.width() <= 0 || full.height() <= 0 ||
            qint64(full.width()) * full.height() > picture::kMaxPixels)
            return QStringLiteral("own size ") + describe(full);
        const QSize want = fit(full);
        if (want.isEmpty() ? !p->image.isNull() : p->image.size() != want)
            return QStringLiteral("entry drawn at %1, wanted %2 for %3")
                .arg(describe(p->image.size()), describe(want), describe(full));
        if (!p->image.isNull() && p->image.format() != QImage::Format_RGB32 &&
            p->image.format() != QImage::Format_ARGB32_Premultiplied)
            return QStringLiteral("entry picture in format %1").arg(int(p->image.format()));
    }
    return {};
}

// The cache's reader of common entries against libpng, as the cache hands an entry to it: what the
// first decodes, libpng decodes to the same pixels and text.
inline QString checkEntryPng(const uchar* data, qint64 size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), size);
    const std::optional<QImage> fast =
        picture::detail::entry::read(bytes, 1024, {"Thumb::URI", "Thumb::MTime"});
    if (!fast)
        return {};
    if (fast->width() > 1024 || fast->height() > 1024)
        return QStringLiteral("decoded %1 past the limit").arg(describe(fast->size()));
    const picture::detail::Bytes raw{data, size};
    if (!picture::detail::png::refuse(raw).isEmpty())
        return QStringLiteral("decoded what the chunk check refuses");
    const QByteArray kept = picture::detail::png::withoutBulk(raw, {"Thumb::URI", "Thumb::MTime"});
    QString error;
    const QImage slow = picture::detail::png::read(
        kept.isNull() ? QByteArrayView(bytes) : QByteArrayView(kept), QStringLiteral("entry"),
        [](QSize, QString&) { return true; }, error);
    if (slow.isNull())
        return QStringLiteral("decoded what libpng refuses (%1)").arg(error);
    if (slow.format() != fast->format() || slow != *fast)
        return QStringLiteral("pixels differ from libpng's");
    for (const char* key : {"Thumb::URI", "Thumb::MTime"})
        if (slow.text(QString::fromLatin1(key)) != fast->text(QString::fromLatin1(key)))
            return QStringLiteral("%1 differs from libpng's").arg(QString::fromLatin1(key));
    return {};
}

// Empty when the input is fine or not for this target; otherwise what broke.
inline QString run(const Target& target, const uchar* data, qint64 size)
{
    switch (target.kind) {
    case Kind::Profile: {
        static ProfileChecker checker;
        return checker.run(data, size);
    }
    case Kind::Placement:
        return checkPlacement(data, size);
    case Kind::MetafileReply:
        return checkMetafileReply(data, size);
    case Kind::MetafileReaders:
        return checkMetafileReaders(data, size);
    case Kind::ThumbnailCache:
        return checkCacheEntry(data, size);
    case Kind::EntryPng:
        return checkEntryPng(data, size);
    case Kind::Picture:
        break;
    }
    if (!admits(target, data, size))
        return {};
    return checkPicture(data, size);
}

} // namespace pikora::fuzzcheck
