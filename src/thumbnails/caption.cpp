#include "thumbnails/caption.h"
#include "platform/vbnum.h"

namespace pikora {

QString fitCaption(const QString& strName, float tileWidth, const TextWidthFn& width)
{
    // The 15 pixels leave room for the button's border and the text's margins.
    std::int32_t intAvail = vb::roundHalfEven32(double(tileWidth) - 15.0);
    const int nameWidth = width(strName);
    const bool fits = nameWidth <= intAvail;
    if (!fits)
        intAvail -= vb::roundHalfEven32(double(width(QStringLiteral("..."))));
    QString strCaption = strName;
    // One character at a time from the end, as the width of a prefix is not additive
    // (kerning); surrogate pairs go together so no half character is ever measured. The whole
    // name's width is known already: shaping it again would double the work for most names.
    int captionWidth = nameWidth;
    while (!strCaption.isEmpty() && captionWidth > intAvail) {
        qsizetype cut = strCaption.size() - 1;
        if (cut > 0 && strCaption.at(cut).isLowSurrogate() &&
            strCaption.at(cut - 1).isHighSurrogate())
            --cut;
        strCaption.truncate(cut);
        if (!strCaption.isEmpty())
            captionWidth = width(strCaption);
    }
    if (!fits)
        strCaption += QStringLiteral("...");
    return strCaption;
}

} // namespace pikora
