#include "platform/vbnum.h"

#include <cmath>
#include <limits>

namespace pikora::vb {

double roundHalfEven(double value)
{
    if (std::isnan(value))
        return 0.0;
    return std::nearbyint(value); // the default FP environment rounds to nearest, ties to even
}

std::int32_t roundHalfEven32(double value)
{
    const double r = roundHalfEven(value);
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

double val(QStringView text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    auto skipBlanks = [&] {
        while (i < n && (text[i] == u' ' || text[i] == u'\t'))
            ++i;
    };
    skipBlanks();
    bool negative = false;
    if (i < n && text[i] == u'-') {
        negative = true;
        ++i;
    }
    QString digits;
    bool seenPoint = false;
    for (; i < n; ++i) {
        const QChar c = text[i];
        if (c == u' ' || c == u'\t')
            continue;
        if (c.unicode() >= u'0' && c.unicode() <= u'9') {
            digits.append(c);
        } else if (c == u'.' && !seenPoint) {
            seenPoint = true;
            digits.append(c);
        } else {
            break;
        }
    }
    if (digits.isEmpty() || digits == u".")
        return 0.0;
    bool ok = false;
    double v = digits.toDouble(&ok); // C locale: "." is the decimal point
    if (!ok || !std::isfinite(v))
        v = std::numeric_limits<double>::max(); // more digits than a double holds
    return negative ? -v : v;
}

QString formatCount(qint64 count, const QLocale& locale)
{
    // Grouped by threes ourselves: the pattern groups every number of four digits or more,
    // while the locale data leaves "1234" ungrouped in some locales (Spanish, for one).
    const QString digits = QString::number(count < 0 ? -(count + 1) + 1ull : quint64(count));
    const QString sep = locale.groupSeparator();
    QString out;
    out.reserve(digits.size() + digits.size() / 3 * sep.size() + 1);
    if (count < 0)
        out += u'-';
    for (qsizetype i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += sep;
        out += digits[i];
    }
    return out;
}

} // namespace pikora::vb
