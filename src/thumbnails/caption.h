#pragma once
// A tile's caption: the file name, shortened with "..." to fit the tile's width. Pure: the
// caller gives the text-width function of the tiles' caption font.
#include <QString>
#include <functional>

namespace pikora {

using TextWidthFn = std::function<int(const QString&)>;

// tileWidth is single precision, as the tile's width is. A tile too narrow for any beginning
// of the name gives "..." alone; the rule never shortens below the empty text.
QString fitCaption(const QString& strName, float tileWidth, const TextWidthFn& width);

} // namespace pikora
