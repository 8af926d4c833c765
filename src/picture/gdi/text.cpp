/*
 * Turns a logical font and the raw characters of a string into a Qt font, Unicode text and a
 * placement in the picture. Text has to be decoded before it is laid out: the Symbol face is
 * replaced by ordinary Unicode fonts, which show the right glyphs only if decodeText or
 * fromSymbolArea has already mapped the codes. layoutText then takes its font from qfont at a
 * fixed size and puts the real size, stretch, rotation and position into one transform, the frame,
 * so that advances, alignment and background box are all worked out in frame units. The tables are
 * constant and the functions share no changing state.
 */
#include "picture/gdi/text.h"

#include <QFontMetricsF>
#include <QStringDecoder>
#include <QtMath>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace pikora::gdi {

namespace {

// Windows code page 1252 from 0x80 to 0x9F (0 where it has no character).
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The symbol font's characters from 0x20 to 0xFF as Unicode (0 where it has none).
constexpr char16_t kSymbol[224] = {
    0x0020, 0x0021, 0x2200, 0x0023, 0x2203, 0x0025, 0x0026, 0x220B, 0x0028, 0x0029, 0x2217, 0x002B,
    0x002C, 0x2212, 0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, 0x2245, 0x0391, 0x0392, 0x03A7,
    0x0394, 0x0395, 0x03A6, 0x0393, 0x0397, 0x0399, 0x03D1, 0x039A, 0x039B, 0x039C, 0x039D, 0x039F,
    0x03A0, 0x0398, 0x03A1, 0x03A3, 0x03A4, 0x03A5, 0x03C2, 0x03A9, 0x039E, 0x03A8, 0x0396, 0x005B,
    0x2234, 0x005D, 0x22A5, 0x005F, 0x203E, 0x03B1, 0x03B2, 0x03C7, 0x03B4, 0x03B5, 0x03C6, 0x03B3,
    0x03B7, 0x03B9, 0x03D5, 0x03BA, 0x03BB, 0x03BC, 0x03BD, 0x03BF, 0x03C0, 0x03B8, 0x03C1, 0x03C3,
    0x03C4, 0x03C5, 0x03D6, 0x03C9, 0x03BE, 0x03C8, 0x03B6, 0x007B, 0x007C, 0x007D, 0x223C, 0,
    0,      0,      0,      0,      0,      0,      0,      0,      0,      0,      0,      0,
    0,      0,      0,      0,      0,      0,      0,      0,      0,      0,      0,      0,
    0,      0,      0,      0,      0,      0,      0,      0,      0x20AC, 0x03D2, 0x2032, 0x2264,
    0x2044, 0x221E, 0x0192, 0x2663, 0x2666, 0x2665, 0x2660, 0x2194, 0x2190, 0x2191, 0x2192, 0x2193,
    0x00B0, 0x00B1, 0x2033, 0x2265, 0x00D7, 0x221D, 0x2202, 0x2022, 0x00F7, 0x2260, 0x2261, 0x2248,
    0x2026, 0x23D0, 0x23AF, 0x21B5, 0x2135, 0x2111, 0x211C, 0x2118, 0x2297, 0x2295, 0x2205, 0x2229,
    0x222A, 0x2283, 0x2287, 0x2284, 0x2282, 0x2286, 0x2208, 0x2209, 0x2220, 0x2207, 0x00AE, 0x00A9,
    0x2122, 0x220F, 0x221A, 0x22C5, 0x00AC, 0x2227, 0x2228, 0x21D4, 0x21D0, 0x21D1, 0x21D2, 0x21D3,
    0x25CA, 0x2329, 0x00AE, 0x00A9, 0x2122, 0x2211, 0x239B, 0x239C, 0x239D, 0x23A1, 0x23A2, 0x23A3,
    0x23A7, 0x23A8, 0x23A9, 0x23AA, 0,      0x232A, 0x222B, 0x2320, 0x23AE, 0x2321, 0x239E, 0x239F,
    0x23A0, 0x23A4, 0x23A5, 0x23A6, 0x23AB, 0x23AC, 0x23AD, 0,
};

// The whole name has to match, with case ignored; the character set plays no part here.
bool isSymbolFace(const QString& face)
{
    return face.compare(QLatin1String("Symbol"), Qt::CaseInsensitive) == 0;
}

// The argument must be at most 0xFF, since the table ends there. Control codes pass unchanged, and
// a code without a character becomes a space so that the string keeps its length and its advances
// still line up. For example, 0x41 reads entry 0x21 and gives U+0391.
QChar symbolChar(uint byte)
{
    if (byte < 0x20)
        return QChar(byte);
    const char16_t u = kSymbol[byte - 0x20];
    return u ? QChar(u) : QChar(0x20);
}

// A null result, as for the ANSI, default and OEM sets, sends decodeText to its code page 1252
// table.
const char* codecName(quint8 charSet)
{
    switch (charSet) {
    case 128:
        return "Shift_JIS";
    case 129:
        return "windows-949";
    case 134:
        return "GBK";
    case 136:
        return "Big5";
    case 161:
        return "windows-1253";
    case 162:
        return "windows-1254";
    case 163:
        return "windows-1258";
    case 177:
        return "windows-1255";
    case 178:
        return "windows-1256";
    case 186:
        return "windows-1257";
    case 204:
        return "windows-1251";
    case 222:
        return "windows-874";
    case 238:
        return "windows-1250";
    default:
        return nullptr;
    }
}

// Fonts here that stand for the faces metafiles name most: metric twins first.
QStringList substitutes(const QString& face)
{
    // Names in face must be in lower case, because the key is lowered before the comparison. The
    // fonts are in order of preference, and null fills unused slots.
    struct Twin {
        const char* face;
        const char* here[3];
    };
    static constexpr Twin twins[] = {
        {"arial", {"Liberation Sans", "Nimbus Sans", "DejaVu Sans"}},
        {"helvetica", {"Liberation Sans", "Nimbus Sans", "DejaVu Sans"}},
        {"ms sans serif", {"Liberation Sans", "Nimbus Sans", "DejaVu Sans"}},
        {"swiss", {"Liberation Sans", "Nimbus Sans", "DejaVu Sans"}},
        {"arial narrow", {"Liberation Sans Narrow", "Nimbus Sans Narrow", "DejaVu Sans"}},
        {"times new roman", {"Liberation Serif", "Nimbus Roman", "DejaVu Serif"}},
        {"times", {"Liberation Serif", "Nimbus Roman", "DejaVu Serif"}},
        {"ms serif", {"Liberation Serif", "Nimbus Roman", "DejaVu Serif"}},
        {"roman", {"Liberation Serif", "Nimbus Roman", "DejaVu Serif"}},
        {"tms rmn", {"Liberation Serif", "Nimbus Roman", "DejaVu Serif"}},
        {"courier new", {"Liberation Mono", "Nimbus Mono PS", "DejaVu Sans Mono"}},
        {"courier", {"Liberation Mono", "Nimbus Mono PS", "DejaVu Sans Mono"}},
        {"modern", {"Liberation Mono", "Nimbus Mono PS", "DejaVu Sans Mono"}},
        // Symbol text is turned into Unicode first, so a Unicode font with Greek and maths.
        {"symbol", {"DejaVu Serif", "DejaVu Sans", "OpenSymbol"}},
        {"bookman old style", {"URW Bookman", "DejaVu Serif", nullptr}},
        {"century gothic", {"URW Gothic", "DejaVu Sans", nullptr}},
        {"book antiqua", {"P052", "DejaVu Serif", nullptr}},
        {"palatino linotype", {"P052", "DejaVu Serif", nullptr}},
        {"century schoolbook", {"C059", "DejaVu Serif", nullptr}},
    };
    const QString key = face.toLower();
    QStringList out;
    for (const Twin& t : twins)
        if (key == QLatin1String(t.face))
            for (const char* h : t.here)
                if (h)
                    out << QString::fromLatin1(h);
    return out;
}

// The cell (ascent and descent, per em) of the faces that files name most, as their own
// fonts have it. The twins here draw the same glyphs in a taller cell (Nimbus Sans: 1.38 em
// against Arial's 1.12), so a height given as the cell would come out a fifth too small.
std::optional<std::pair<double, double>> originalCell(const QString& face)
{
    // Here too the names must be in lower case. Both figures are fractions of the em, which
    // layoutText multiplies by its 100-pixel font size.
    struct Cell {
        const char* face;
        double ascent, descent;
    };
    static constexpr Cell cells[] = {
        {"arial", 1854 / 2048.0, 434 / 2048.0},
        {"helvetica", 1854 / 2048.0, 434 / 2048.0},
        {"arial narrow", 1854 / 2048.0, 434 / 2048.0},
        {"times new roman", 1825 / 2048.0, 443 / 2048.0},
        {"times", 1825 / 2048.0, 443 / 2048.0},
        {"courier new", 1705 / 2048.0, 615 / 2048.0},
        {"courier", 1705 / 2048.0, 615 / 2048.0},
    };
    const QString key = face.toLower();
    for (const Cell& c : cells)
        if (key == QLatin1String(c.face))
            return std::make_pair(c.ascent, c.descent);
    // Without an entry, layoutText keeps the metrics of the font Qt found.
    return std::nullopt;
}

} // namespace

QString decodeText(QByteArrayView bytes, quint8 charSet, const QString& faceName)
{
    QString out;
    out.reserve(bytes.size());
    // With the symbol character set but another face, each byte becomes the character of the same
    // number, as there is no table for that face.
    if (charSet == SYMBOL_CHARSET || isSymbolFace(faceName)) {
        for (char c : bytes)
            out += isSymbolFace(faceName) ? symbolChar(uchar(c)) : QChar(uchar(c));
        return out;
    }
    if (const char* name = codecName(charSet)) {
        QStringDecoder decoder(name);
        // Which encodings Qt knows depends on how it was built, so an unknown name falls through
        // to the single-byte reading below.
        if (decoder.isValid()) {
            out = decoder(bytes);
            // One malformed sequence discards the whole result, and all bytes are read again as
            // code page 1252, giving one character per byte instead of a partly decoded string.
            if (!decoder.hasError())
                return out;
            out.clear();
        }
    }
    for (char c : bytes) {
        // A plain char may be signed, and a negative value would fail the range test and spoil the
        // table index.
        const uchar b = uchar(c);
        // 0x80 becomes U+20AC and 0xE9 stays U+00E9. 0x81 has no entry in the table, so it is kept
        // as U+0081 by the next line.
        const char16_t u = b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : char16_t(b);
        out += QChar(u ? u : char16_t(b));
    }
    return out;
}

QString fromSymbolArea(const QString& text, const QString& faceName)
{
    if (!isSymbolFace(faceName))
        return text;
    QString out = text;
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        // Both forms are accepted: U+F041 and U+0041 each end up as code 0x41. Anything outside
        // the two ranges is left alone, including text that is already Greek.
        if (u >= 0xF020 && u <= 0xF0FF)
            c = symbolChar(u - 0xF000);
        else if (u >= 0x20 && u <= 0xFF)
            c = symbolChar(u);
    }
    return out;
}

QFont qfont(const Font& font)
{
    QFont f;
    QFont::StyleHint hint = QFont::SansSerif;
    switch (font.pitchAndFamily & 0xF0) {
    case 0x10:
        hint = QFont::Serif;
        break;
    case 0x30:
        hint = QFont::Monospace;
        break;
    case 0x40:
        hint = QFont::Cursive;
        break;
    case 0x50:
        hint = QFont::Decorative;
        break;
    default:
        break;
    }
    // Fixed pitch overrides the family: 0x12 stays Serif, while 0x11 first gives Serif and then
    // Monospace.
    if ((font.pitchAndFamily & 3) == 1)
        hint = QFont::Monospace;
    const QString face = font.faceName.trimmed();
    // The Symbol face itself is left out of the list, because its text is Unicode by now. Other
    // faces are tried by their own name first, then by their substitutes.
    if (isSymbolFace(face))
        f.setFamilies(substitutes(face));
    else if (!face.isEmpty())
        f.setFamilies(QStringList{face} + substitutes(face));
    else
        f.setFamilies({hint == QFont::Serif       ? QStringLiteral("serif")
                       : hint == QFont::Monospace ? QStringLiteral("monospace")
                                                  : QStringLiteral("sans-serif")});
    f.setStyleHint(hint);
    // layoutText relies on this number: it divides heights by 100 and scales the original cells by
    // 100, so they must change together.
    f.setPixelSize(100);
    // Zero or less means normal weight, 400; other values are held to Qt's usual range, so 50
    // becomes 100 and 1000 becomes 900.
    f.setWeight(QFont::Weight(std::clamp(font.weight <= 0 ? 400 : font.weight, 100, 900)));
    f.setItalic(font.italic);
    f.setUnderline(font.underline);
    f.setStrikeOut(font.strikeOut);
    // Kerning would make the width of a whole run differ from the sum of its characters' advances,
    // which layoutText uses when there is extra spacing.
    f.setKerning(false);
    return f;
}

TextLayout layoutText(const State& state, const QTransform& t, QPointF anchor, const QString& text,
                      const std::vector<double>& dx, const std::vector<double>& dy, quint32 options)
{
    TextLayout out;
    out.font = qfont(state.font);
    const QFontMetricsF metrics(out.font);
    double ascent = metrics.ascent(), descent = metrics.descent();
    if (const auto cell = originalCell(state.font.faceName)) {
        // The font is made at a pixel size of 100: its em.
        ascent = cell->first * 100;
        descent = cell->second * 100;
    }

    // The baseline's direction in the picture; a mirrored x axis does not mirror the text.
    double m11 = t.m11(), m12 = t.m12();
    // Negating both parts turns the direction round without tilting the line: (-1, 0) becomes (1,
    // 0), so the angle is 0 and not 180 degrees.
    if (m11 < 0) {
        m11 = -m11;
        m12 = -m12;
    }
    // Lengths of the transformed unit vectors, so rotation and mirroring do not affect the text's
    // size.
    const double sx = std::hypot(t.m11(), t.m12()), sy = std::hypot(t.m21(), t.m22());
    double height = std::abs(state.font.height) * sy;
    if (state.font.height == 0)
        height = 12 * sy;
    // A positive height is the cell (ascent and descent); a negative one the character.
    const double k =
        std::max(1e-6, state.font.height > 0 ? height / (ascent + descent) : height / 100.0);
    double stretch = 1;
    // A font width asks for that average character width, so the stretch is the wanted width over
    // the one k already gives. The clamp keeps odd values from making the text vanish or explode.
    if (state.font.width != 0 && metrics.averageCharWidth() > 0)
        stretch = std::clamp(std::abs(state.font.width) * sx / (k * metrics.averageCharWidth()),
                             0.05, 20.0);
    // Escapement is in tenths of a degree counterclockwise, while Qt turns clockwise with y
    // downwards, hence the minus: 900 on a level baseline gives -90, text running upwards.
    const double angle = qRadiansToDegrees(std::atan2(m12, m11)) - state.font.escapement / 10.0;
    const QPointF at = t.map(anchor);
    // Qt applies the left factor first: glyphs are scaled, then turned, then moved, so the anchor
    // is the frame's origin and the stretch follows the baseline.
    out.frame = QTransform::fromScale(k * stretch, k) * QTransform().rotate(angle) *
                QTransform::fromTranslate(at.x(), at.y());

    // Advances in the frame's units.
    const double unitX = sx / (k * stretch), unitY = sy / k;
    double width = 0;
    const qsizetype n = text.size();
    // Too few advances are ignored altogether. The WMF player passes none when decoding changed
    // the number of characters, and the font's own widths then apply.
    const bool given = dx.size() >= size_t(n) && n > 0;
    if (given) {
        out.positions.reserve(size_t(n));
        double x = 0, y = 0;
        for (qsizetype i = 0; i < n; ++i) {
            out.positions.emplace_back(x, y);
            x += dx[size_t(i)] * unitX;
            // A positive dy moves the following characters up, against the frame's downward y.
            if ((options & ETO_PDY) && dy.size() >= size_t(n))
                y -= dy[size_t(i)] * unitY;
        }
        width = x;
    } else {
        width = metrics.horizontalAdvance(text);
        // Without extra spacing, positions stays empty and origin alone places the run.
        if (state.textCharExtra != 0) {
            out.positions.reserve(size_t(n));
            double x = 0;
            for (qsizetype i = 0; i < n; ++i) {
                out.positions.emplace_back(x, 0);
                x += metrics.horizontalAdvance(text.at(i)) + state.textCharExtra * unitX;
            }
            width = x;
        }
    }
    double ox = 0, oy = 0;
    switch (state.textAlign & TA_HORZ_MASK) {
    case TA_CENTER:
        ox = -width / 2;
        break;
    case TA_RIGHT:
        ox = -width;
        break;
    default:
        break;
    }
    switch (state.textAlign & TA_VERT_MASK) {
    case TA_BASELINE:
        break;
    case TA_BOTTOM:
        oy = -descent;
        break;
    default:
        // Top alignment puts the baseline one ascent below the anchor.
        oy = ascent;
        break;
    }
    out.origin = QPointF(ox, oy);
    // Alignment needs the full width, so the positions are shifted only after they have been
    // summed.
    for (QPointF& p : out.positions)
        p += out.origin;
    out.cell = QRectF(ox, oy - ascent, width, ascent + descent);
    const quint32 h = state.textAlign & TA_HORZ_MASK;
    // Measured from the anchor: left-aligned text moves on by its width, right-aligned text moves
    // back by it, and centred text stays put.
    out.advanceEnd = QPointF(h == TA_CENTER ? 0 : h == TA_RIGHT ? -width : width, 0);
    return out;
}

} // namespace pikora::gdi
