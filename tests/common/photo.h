#pragma once
// A picture with a photograph's traits, for tests and benchmarks that need one of any size: a
// sky gradient, soft shapes with hard outlines, and fine grain as sensor noise gives (which is
// what costs a JPEG decoder its time). The same arguments give the same pixels.
#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QRandomGenerator>

namespace pikora {

struct PhotoLook {
    quint32 seed = 5;
    int shapes = 40;
    int minRadius = 20;
    int outline = 3;    // pixels
    int grain = 4;      // each channel moves by up to this many levels
    bool alpha = false; // transparency rising from 50 % in steps across, premultiplied
};

inline QImage photoLike(QSize size, const PhotoLook& look = {})
{
    QImage img(size, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient sky(0, 0, 0, size.height());
    sky.setColorAt(0, QColor(40, 90, 200));
    sky.setColorAt(1, QColor(250, 220, 160));
    p.fillRect(img.rect(), sky);
    p.setRenderHint(QPainter::Antialiasing);
    QRandomGenerator rng(look.seed);
    for (int i = 0; i < look.shapes; ++i) {
        const QPointF c(rng.bounded(size.width()), rng.bounded(size.height()));
        const double r = look.minRadius + rng.bounded(size.width() / 6);
        QRadialGradient g(c, r);
        g.setColorAt(0, QColor::fromRgb(rng.generate() | 0xff000000u));
        g.setColorAt(1, QColor::fromRgb(rng.generate() | 0xff000000u));
        p.setBrush(g);
        p.setPen(QPen(Qt::black, look.outline));
        p.drawEllipse(c, r, r * 0.7);
    }
    p.end();
    const quint32 levels = quint32(2 * look.grain + 1);
    for (int y = 0; y < size.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const int n = int(rng.bounded(levels)) - look.grain;
            row[x] = qRgb(qBound(0, qRed(row[x]) + n, 255), qBound(0, qGreen(row[x]) + n, 255),
                          qBound(0, qBlue(row[x]) + n, 255));
        }
    }
    if (!look.alpha)
        return img;
    img = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < size.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            row[x] =
                qPremultiply(qRgba(qRed(row[x]), qGreen(row[x]), qBlue(row[x]), 128 + (x & 127)));
    }
    return img;
}

} // namespace pikora
