#include "main_window/placement.h"

#include "platform/vbnum.h"

#include <QLocale>

#include <cmath>

namespace placement {

Rect parse(QStringView text, const CurrentRect& current)
{
    std::array<QStringView, 4> fields{};
    if (!text.isEmpty()) {
        qsizetype from = 0;
        for (int slot = 0; slot < 4; ++slot) {
            const qsizetype at = text.indexOf(u", ", from);
            fields[size_t(slot)] = at < 0 ? text.sliced(from) : text.sliced(from, at - from);
            if (at < 0)
                break;
            from = at + 2;
        }
    }
    Rect out{};
    for (size_t i = 0; i < 4; ++i) {
        // Emptiness is tested before trimming: a slot of blanks reads as 0, not as "keep".
        const double v = fields[i].isEmpty() ? current[i] : vb::val(fields[i].trimmed());
        out[i] = vb::roundHalfEven32(v);
        if (i >= 2 && out[i] <= 0)
            out[i] = vb::roundHalfEven32(current[i]);
    }
    return out;
}

QString format(const Rect& rect)
{
    return QStringLiteral("%1, %2, %3, %4").arg(rect[0]).arg(rect[1]).arg(rect[2]).arg(rect[3]);
}

bool parseMaximized(QStringView text)
{
    const QStringView t = text.trimmed();
    if (t.compare(u"True", Qt::CaseInsensitive) == 0)
        return true;
    if (t.compare(u"False", Qt::CaseInsensitive) == 0)
        return false;
    bool ok = false;
    const double number = QLocale::c().toDouble(t, &ok);
    return ok && std::isfinite(number) && number != 0.0;
}

} // namespace placement
