#pragma once
// EMF+ records made by hand for tests, packed into the parameters of an EMF comment record
// (EmfBuilder::raw(70, ...)). Fields are 32-bit unless written with the 16-bit helpers.
#include "emf_builder.h"

#include <QByteArray>
#include <QString>

#include <initializer_list>

namespace pikora::testhelper {

class EmfPlusBuilder {
public:
    enum : quint16 {
        Header = 0x4001,
        EndOfFile = 0x4002,
        GetDC = 0x4004,
        Object = 0x4008,
        FillRects = 0x400A,
        DrawLines = 0x400D,
        FillEllipse = 0x400E,
        FillPath = 0x4014,
        DrawPath = 0x4015,
        DrawImage = 0x401A,
        DrawString = 0x401C,
        Save = 0x4025,
        Restore = 0x4026,
        SetWorldTransform = 0x402A,
        TranslateWorldTransform = 0x402D,
        ScaleWorldTransform = 0x402E,
        SetPageTransform = 0x4030,
        SetClipRect = 0x4032,
    };
    static constexpr quint32 kVersion = 0xDBC01002;

    // Starts with a header record (EMF+ only, 96 pixels per inch) unless `header` is false.
    explicit EmfPlusBuilder(bool header = true)
    {
        if (header)
            record(Header, 0, {kVersion, 1, 96, 96});
    }

    // A record of 32-bit fields (floats through f()).
    EmfPlusBuilder& record(quint16 type, quint16 flags, std::initializer_list<qint64> fields)
    {
        QByteArray data;
        for (qint64 v : fields)
            EmfBuilder::put32(data, quint32(v));
        return raw(type, flags, data);
    }
    // A record with these data bytes; `size` and `dataSize` replace the true ones when set.
    EmfPlusBuilder& raw(quint16 type, quint16 flags, const QByteArray& data, qint64 size = -1,
                        qint64 dataSize = -1)
    {
        EmfBuilder::put16(records_, type);
        EmfBuilder::put16(records_, flags);
        EmfBuilder::put32(records_, quint32(size >= 0 ? size : 12 + data.size()));
        EmfBuilder::put32(records_, quint32(dataSize >= 0 ? dataSize : data.size()));
        records_ += data;
        return *this;
    }
    static qint64 f(float v) { return EmfBuilder::f(v); }

    // A path object's bytes: points as floats, each a line after the first, closed.
    static QByteArray polygonPath(std::initializer_list<float> xy)
    {
        QByteArray out;
        const int n = int(xy.size() / 2);
        for (quint32 v : {kVersion, quint32(n), 0u})
            EmfBuilder::put32(out, v);
        for (float v : xy)
            EmfBuilder::put32(out, quint32(f(v)));
        for (int i = 0; i < n; ++i)
            out.append(char(i == 0 ? 0x00 : i == n - 1 ? 0x81 : 0x01));
        while (out.size() % 4)
            out.append('\0');
        return out;
    }
    // A solid brush object of this ARGB colour.
    static QByteArray solidBrush(quint32 argb)
    {
        QByteArray out;
        for (quint32 v : {kVersion, 0u, argb})
            EmfBuilder::put32(out, v);
        return out;
    }
    // A pen object of this width in world units and a solid colour.
    static QByteArray pen(float width, quint32 argb)
    {
        QByteArray out;
        for (quint32 v : {kVersion, 0u, 0u, 0u, quint32(f(width))})
            EmfBuilder::put32(out, v);
        return out + solidBrush(argb);
    }
    // A pen with a dash array of its own (in pen widths) and no dash style, as writers store it.
    static QByteArray dashedPen(float width, quint32 argb, std::initializer_list<float> dashes)
    {
        QByteArray out;
        for (quint32 v : {kVersion, 0u, 0x0100u, 0u, quint32(f(width)), quint32(dashes.size())})
            EmfBuilder::put32(out, v);
        for (float d : dashes)
            EmfBuilder::put32(out, quint32(f(d)));
        return out + solidBrush(argb);
    }
    // A font object: em size in pixels, regular, of this family.
    static QByteArray font(float emPixels, const QString& family)
    {
        QByteArray out;
        for (quint32 v : {kVersion, quint32(f(emPixels)), 2u, 0u, 0u, quint32(family.size())})
            EmfBuilder::put32(out, v);
        for (QChar c : family)
            EmfBuilder::put16(out, c.unicode());
        while (out.size() % 4)
            out.append('\0');
        return out;
    }

    // The parameters of the EMF comment that carries these records.
    QByteArray comment() const
    {
        QByteArray params;
        EmfBuilder::put32(params, quint32(records_.size() + 4));
        return params + "EMF+" + records_;
    }

private:
    QByteArray records_;
};

} // namespace pikora::testhelper
