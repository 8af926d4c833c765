#pragma once
// The records of an enhanced metafile (EMF). Every read is checked against its record and every
// record against the file: a read past a record's end gives zero and marks the record short, and
// a record whose size runs past the file's end ends the walk.
#include "base/bytes.h"

#include <QtGlobal>

#include <cstddef>

namespace pikora::gdi::emf {

// The record types that are played or looked at; all others draw nothing.
enum Type : quint32 {
    Header = 1,
    PolyBezier = 2,
    Polygon = 3,
    Polyline = 4,
    PolyBezierTo = 5,
    PolylineTo = 6,
    PolyPolyline = 7,
    PolyPolygon = 8,
    SetWindowExtEx = 9,
    SetWindowOrgEx = 10,
    SetViewportExtEx = 11,
    SetViewportOrgEx = 12,
    SetBrushOrgEx = 13,
    Eof = 14,
    SetPixelV = 15,
    SetMapperFlags = 16,
    SetMapMode = 17,
    SetBkMode = 18,
    SetPolyFillMode = 19,
    SetRop2 = 20,
    SetStretchBltMode = 21,
    SetTextAlign = 22,
    SetTextColor = 24,
    SetBkColor = 25,
    OffsetClipRgn = 26,
    MoveToEx = 27,
    SetMetaRgn = 28,
    ExcludeClipRect = 29,
    IntersectClipRect = 30,
    ScaleViewportExtEx = 31,
    ScaleWindowExtEx = 32,
    SaveDC = 33,
    RestoreDC = 34,
    SetWorldTransform = 35,
    ModifyWorldTransform = 36,
    SelectObject = 37,
    CreatePen = 38,
    CreateBrushIndirect = 39,
    DeleteObject = 40,
    AngleArc = 41,
    Ellipse = 42,
    Rectangle = 43,
    RoundRect = 44,
    Arc = 45,
    Chord = 46,
    Pie = 47,
    SelectPalette = 48,
    CreatePalette = 49,
    LineTo = 54,
    ArcTo = 55,
    PolyDraw = 56,
    SetArcDirection = 57,
    SetMiterLimit = 58,
    BeginPath = 59,
    EndPath = 60,
    CloseFigure = 61,
    FillPath = 62,
    StrokeAndFillPath = 63,
    StrokePath = 64,
    FlattenPath = 65,
    WidenPath = 66,
    SelectClipPath = 67,
    AbortPath = 68,
    Comment = 70,
    FillRgn = 71,
    FrameRgn = 72,
    InvertRgn = 73,
    PaintRgn = 74,
    ExtSelectClipRgn = 75,
    BitBlt = 76,
    StretchBlt = 77,
    MaskBlt = 78,
    PlgBlt = 79,
    SetDIBitsToDevice = 80,
    StretchDIBits = 81,
    ExtCreateFontIndirectW = 82,
    ExtTextOutA = 83,
    ExtTextOutW = 84,
    PolyBezier16 = 85,
    Polygon16 = 86,
    Polyline16 = 87,
    PolyBezierTo16 = 88,
    PolylineTo16 = 89,
    PolyPolyline16 = 90,
    PolyPolygon16 = 91,
    PolyDraw16 = 92,
    CreateMonoBrush = 93,
    CreateDIBPatternBrushPt = 94,
    ExtCreatePen = 95,
    SmallTextOut = 108,
    AlphaBlend = 114,
    SetLayout = 115,
    TransparentBlt = 116,
    GradientFill = 118,
};

// Inclusive rectangle as the file stores it (left, top, right, bottom).
struct RectL {
    qint32 left = 0, top = 0, right = 0, bottom = 0;
};

// The rectangle at `offset`; zeros (and r not ok) where it is not all inside.
inline RectL rectAt(bytes::LeReader& r, size_t offset)
{
    return {r.s32(offset), r.s32(offset + 4), r.s32(offset + 8), r.s32(offset + 12)};
}

struct Record {
    quint32 type = 0;
    quint32 size = 0; // with the 8 bytes of type and size
    size_t offset = 0;
    bytes::LeReader params; // everything after type and size
    // The record's whole bytes, for offsets that count from the record's start (bitmaps).
    bytes::LeReader whole;
};

struct FileHeader {
    RectL bounds; // device pixels
    RectL frame;  // hundredths of a millimetre
    quint32 records = 0;
    quint16 handles = 0;
    qint32 devicePixelsX = 0, devicePixelsY = 0;
    qint32 deviceMillimetresX = 0, deviceMillimetresY = 0;
    qint32 deviceMicrometresX = 0, deviceMicrometresY = 0; // 0 when the header has none
};

// Walks the records of a file, header first.
class Reader {
public:
    Reader(const uchar* data, size_t size) : data_(data), size_(size) {}

    // False when the bytes do not start with an EMF header.
    bool readHeader(FileHeader& header);
    // The next record; false at the end-of-file record, at the file's end, or at a record whose
    // size is not a multiple of four, is less than eight or runs past the file.
    bool next(Record& record);
    // True when the walk stopped at a record that did not fit, not at the end.
    bool damaged() const { return damaged_; }

private:
    const uchar* data_;
    size_t size_;
    size_t pos_ = 0;
    bool done_ = false;
    bool damaged_ = false;
};

// A comment record that carries EMF+ records.
bool isEmfPlus(const Record& record);

} // namespace pikora::gdi::emf
