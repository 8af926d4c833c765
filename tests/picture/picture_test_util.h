#pragma once
// Helpers shared by the picture loader tests: corpus lookup, pixel comparison.
#include "../common/bmp_builder.h"
#include "../common/files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QStringList>

#include <algorithm>
#include <cstdlib>

namespace picture_test {

inline QDir corpus()
{
    return QDir(QStringLiteral(PIKORA_CORPUS_DIR));
}

// Every file under dir (recursively) whose suffix is one of suffixes, sorted.
inline QStringList filesUnder(const QString& dir, const QStringList& suffixes)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (suffixes.contains(QFileInfo(path).suffix().toLower()))
            out << path;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The largest difference of one channel between two images of the same size, compared as
// premultiplied ARGB (a fully transparent pixel has no colour); -1 when the sizes differ.
inline int maxDifference(const QImage& a, const QImage& b)
{
    if (a.isNull() || b.isNull() || a.size() != b.size())
        return -1;
    const QImage pa = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage pb = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    int worst = 0;
    for (int y = 0; y < pa.height(); ++y) {
        const auto* ra = reinterpret_cast<const QRgb*>(pa.constScanLine(y));
        const auto* rb = reinterpret_cast<const QRgb*>(pb.constScanLine(y));
        for (int x = 0; x < pa.width(); ++x) {
            for (int shift = 0; shift < 32; shift += 8) {
                const int d = std::abs(int((ra[x] >> shift) & 0xFF) - int((rb[x] >> shift) & 0xFF));
                worst = std::max(worst, d);
            }
        }
    }
    return worst;
}

using testbmp::put16;
using testbmp::put32;

} // namespace picture_test
