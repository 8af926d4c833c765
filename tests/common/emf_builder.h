#pragma once
// Tiny enhanced metafiles made by hand for tests: a header for a reference device of 96 pixels
// per inch, then records of 32-bit fields.
#include <QByteArray>
#include <QtEndian>

#include <cstring>
#include <initializer_list>

namespace pikora::testhelper {

class EmfBuilder {
public:
    // A picture of width x height device pixels (its frame is the same at 96 pixels per inch).
    EmfBuilder(int width, int height) : width_(width), height_(height) {}

    // A record of 32-bit fields; floats are written with f().
    EmfBuilder& record(quint32 type, std::initializer_list<qint64> fields)
    {
        QByteArray body;
        for (qint64 v : fields)
            put32(body, quint32(v));
        return raw(type, body);
    }
    // A record with these parameter bytes (padded to four bytes).
    EmfBuilder& raw(quint32 type, QByteArray params)
    {
        while (params.size() % 4)
            params.append('\0');
        put32(records_, type);
        put32(records_, quint32(params.size() + 8));
        records_ += params;
        ++count_;
        return *this;
    }
    // The bits of a float, for record() fields.
    static qint64 f(float v)
    {
        quint32 bits;
        std::memcpy(&bits, &v, 4);
        return bits;
    }
    static void put32(QByteArray& b, quint32 v)
    {
        char c[4];
        qToLittleEndian(v, c);
        b.append(c, 4);
    }
    static void put16(QByteArray& b, quint16 v)
    {
        char c[2];
        qToLittleEndian(v, c);
        b.append(c, 2);
    }

    // The file: header, records, and an end-of-file record unless `withEof` is false.
    QByteArray bytes(bool withEof = true) const
    {
        QByteArray body = records_;
        if (withEof)
            for (quint32 v : {14u, 20u, 0u, 0u, 20u})
                put32(body, v);
        // 96 pixels per inch: 1920 x 1080 pixels on 508 x 285.75 mm.
        const int frameW = width_ * 2540 / 96, frameH = height_ * 2540 / 96;
        QByteArray b;
        put32(b, 1);
        put32(b, 108);
        for (int v : {0, 0, width_ - 1, height_ - 1}) // bounds, inclusive
            put32(b, quint32(v));
        for (int v : {0, 0, frameW, frameH}) // frame, 0.01 mm
            put32(b, quint32(v));
        put32(b, 0x464D4520); // " EMF"
        put32(b, 0x00010000);
        put32(b, quint32(108 + body.size()));
        put32(b, quint32(count_ + 1 + (withEof ? 1 : 0)));
        put16(b, 16); // handles
        put16(b, 0);
        for (int v : {0, 0, 0, 1920, 1080, 508, 286, 0, 0, 0, 508000, 285750})
            put32(b, quint32(v));
        return b + body;
    }

private:
    int width_, height_;
    QByteArray records_;
    int count_ = 0;
};

} // namespace pikora::testhelper
