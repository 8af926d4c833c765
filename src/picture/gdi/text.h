#pragma once
// Fonts and text for the device context: which font here stands for a logical font, how the
// bytes of a string in its character set read, and where each character goes.
#include "picture/gdi/device_context.h"

#include <QByteArrayView>
#include <QFont>

namespace pikora::gdi {

// Character sets of a logical font.
enum : quint8 {
    ANSI_CHARSET = 0,
    DEFAULT_CHARSET = 1,
    SYMBOL_CHARSET = 2,
    OEM_CHARSET = 255,
};

// The text of 8-bit string bytes in a font's character set. Symbol fonts map to the Unicode
// characters they show. Multi-byte sets may give fewer characters than bytes.
QString decodeText(QByteArrayView bytes, quint8 charSet, const QString& faceName);
// UTF-16 text (EMF) whose symbol-font characters sit in the private area at U+F000.
QString fromSymbolArea(const QString& text, const QString& faceName);

// A font available here for the logical font, at a size of 100 pixels; the layout scales it.
QFont qfont(const Font& font);

struct TextLayout {
    QFont font;
    QTransform frame;               // font units (the 100-pixel font) to picture pixels
    QPointF origin;                 // of the first character's baseline, in the frame
    std::vector<QPointF> positions; // each character's baseline origin when given advances
    QRectF cell;                    // the text's background box, in the frame
    QPointF advanceEnd;             // where the current position moves, in the frame
};

// Places text at a logical anchor with the state's font and alignment; t maps logical units
// to picture pixels.
TextLayout layoutText(const State& state, const QTransform& t, QPointF anchor, const QString& text,
                      const std::vector<double>& dx, const std::vector<double>& dy,
                      quint32 options);

} // namespace pikora::gdi
