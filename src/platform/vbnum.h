#pragma once
// The numeric rules of the forms runtime that the window's code relies on.
#include <QLocale>
#include <QString>
#include <QStringView>
#include <cstdint>

namespace pikora::vb {

// A floating value stored into a 32-bit integer: nearest, halves to even; clamped to the
// 32-bit range instead of overflowing (hand-edited settings can hold anything). NaN gives 0.
std::int32_t roundHalfEven32(double value);

// The same rounding, kept in floating point.
double roundHalfEven(double value);

// The leading number of a text: optional blanks, an optional "-", digits, an optional "." and
// fraction digits; blanks inside the number are skipped; reading stops at any other character.
// A text that begins with no number gives 0. Exponents, "+" and hexadecimal are not read
// ("1e3" gives 1); a number too large for a double gives the largest double.
double val(QStringView text);

// "#,##0": digits grouped by thousands with the locale's separator, no decimals.
QString formatCount(qint64 count, const QLocale& locale = QLocale());

} // namespace pikora::vb
