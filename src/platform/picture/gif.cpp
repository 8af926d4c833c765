#include "platform/picture/formats.h"

#ifdef PIKORA_HAVE_GIFLIB

#include "platform/halftone.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace picture::detail {

namespace {

struct Source {
    const uchar* data;
    qint64 size;
    qint64 pos;
};

int readFromMemory(GifFileType* gif, GifByteType* out, int wanted)
{
    auto* src = static_cast<Source*>(gif->UserData);
    if (wanted <= 0 || src->pos >= src->size)
        return 0;
    const qint64 n = std::min<qint64>(wanted, src->size - src->pos);
    std::memcpy(out, src->data + src->pos, static_cast<size_t>(n));
    src->pos += n;
    return static_cast<int>(n);
}

struct GifCloser {
    void operator()(GifFileType* gif) const
    {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

QString gifError(int code)
{
    const char* text = GifErrorString(code);
    return text ? QString::fromLatin1(text) : QStringLiteral("GIF error %1").arg(code);
}

// The first frame's palette as opaque premultiplied pixels; indices past the palette are black.
void buildPalette(const ColorMapObject* map, quint32 (&palette)[256])
{
    if (!map || !map->Colors || map->ColorCount <= 0) {
        // No palette at all: the indices are grey levels, as other readers take them.
        for (int i = 0; i < 256; ++i)
            palette[i] = 0xFF000000u | (quint32(i) << 16) | (quint32(i) << 8) | quint32(i);
        return;
    }
    const int count = std::min(map->ColorCount, 256);
    for (int i = 0; i < 256; ++i) {
        if (i < count) {
            const GifColorType& c = map->Colors[i];
            palette[i] = 0xFF000000u | (quint32(c.Red) << 16) | (quint32(c.Green) << 8) | c.Blue;
        } else {
            palette[i] = 0xFF000000u;
        }
    }
}

// giflib reads whole sub-blocks, so a file cut inside one loses the rest of that block. When the
// first frame's data is cut short, this gives a copy whose last block holds exactly the bytes
// that are there, closed properly; giflib then decodes every row the file still holds.
std::vector<uchar> closeCutFrame(Bytes file)
{
    const uchar* d = file.data;
    const qint64 n = file.size;
    qint64 pos = 13;
    if (n < pos)
        return {};
    auto skipPalette = [&](uchar flags) { pos += (flags & 0x80) ? 3 * (qint64(2) << (flags & 7)) : 0; };
    skipPalette(d[10]);
    // Walks the sub-blocks at pos; returns the start of a block that is cut short (or n when the
    // chain ends without its terminator), or -1 when the chain is whole.
    auto walkBlocks = [&]() -> qint64 {
        while (pos < n) {
            const qint64 len = d[pos];
            if (len == 0) {
                ++pos;
                return -1;
            }
            if (pos + 1 + len > n)
                return pos;
            pos += 1 + len;
        }
        return n;
    };
    while (pos < n) {
        const uchar kind = d[pos];
        if (kind == 0x21) {
            pos += 2;
            if (walkBlocks() >= 0)
                return {};
        } else if (kind == 0x2C) {
            if (pos + 10 > n)
                return {};
            const uchar flags = d[pos + 9];
            pos += 10;
            skipPalette(flags);
            pos += 1; // LZW minimum code size
            if (pos > n)
                return {};
            const qint64 cut = walkBlocks();
            if (cut < 0)
                return {};
            std::vector<uchar> out(d, d + cut);
            if (cut < n) {
                const qint64 avail = n - cut - 1;
                if (avail > 0) {
                    out.push_back(uchar(avail));
                    out.insert(out.end(), d + cut + 1, d + n);
                }
            }
            out.push_back(0x00);
            out.push_back(0x3B);
            return out;
        } else {
            return {};
        }
    }
    return {};
}

Picture decodeFirstFrame(Bytes file, const Request& request, bool& refused)
{
    auto refuse = [&refused](const QString& reason) {
        refused = true;
        return failure(reason);
    };
    Source src{file.data, file.size, 0};
    int error = 0;
    GifPtr gif(DGifOpen(&src, readFromMemory, &error));
    if (!gif)
        return refuse(gifError(error));

    const qint64 screenW = gif->SWidth, screenH = gif->SHeight;
    if (screenW * screenH > kMaxPixels)
        return failure(QStringLiteral("image too large"));

    int transparent = -1;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR)
            return refuse(gifError(gif->Error));
        if (type == TERMINATE_RECORD_TYPE)
            return refuse(QStringLiteral("no image in the file"));
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR)
                return refuse(gifError(gif->Error));
            if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
                GraphicsControlBlock gcb;
                if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK)
                    transparent = gcb.TransparentColor;
            }
            while (block) {
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR)
                    return refuse(gifError(gif->Error));
            }
            continue;
        }
        if (type == IMAGE_DESC_RECORD_TYPE)
            break;
    }
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR)
        return refuse(gifError(gif->Error));

    const GifImageDesc& desc = gif->Image;
    const int frameW = desc.Width, frameH = desc.Height;
    if (frameW <= 0 || frameH <= 0)
        return failure(QStringLiteral("the first frame is empty"));
    int canvasW = int(screenW), canvasH = int(screenH);
    int left = desc.Left, top = desc.Top;
    if (canvasW <= 0 || canvasH <= 0) {
        // No logical screen: the frame is the picture.
        canvasW = frameW;
        canvasH = frameH;
        left = top = 0;
    }
    if (qint64(frameW) * frameH > kMaxPixels)
        return failure(QStringLiteral("image too large"));

    // The frame's indices, row by row in file order (interlaced frames come in four passes).
    std::vector<GifPixelType> indices(size_t(frameW) * size_t(frameH));
    std::vector<bool> decoded(size_t(frameH), false);
    static constexpr int kPassStart[4] = {0, 4, 2, 1};
    static constexpr int kPassStep[4] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    bool cut = false;
    int rows = 0;
    for (int pass = 0; pass < passes && !cut; ++pass) {
        const int start = desc.Interlace ? kPassStart[pass] : 0;
        const int step = desc.Interlace ? kPassStep[pass] : 1;
        for (int y = start; y < frameH; y += step) {
            GifPixelType* line = indices.data() + size_t(y) * size_t(frameW);
            // An error on the last row may come from the data after it, but its pixels may
            // be cut short too: a row counts only when it decoded without one.
            if (DGifGetLine(gif.get(), line, frameW) == GIF_ERROR) {
                cut = true;
                break;
            }
            decoded[size_t(y)] = true;
            ++rows;
        }
    }
    if (rows == 0)
        return failure(QStringLiteral("no pixel data: ") + gifError(gif->Error));

    quint32 palette[256];
    buildPalette(desc.ColorMap ? desc.ColorMap : gif->SColorMap, palette);
    if (transparent >= 0 && transparent < 256)
        palette[transparent] = 0;

    // Where the frame lands on the canvas (a frame that overhangs the screen is clipped).
    const int x0 = std::clamp(left, 0, canvasW), x1 = std::clamp(left + frameW, 0, canvasW);
    const int y0 = std::clamp(top, 0, canvasH);
    const int y1 = x0 < x1 ? std::clamp(top + frameH, 0, canvasH) : y0;
    bool alpha = x0 > 0 || y0 > 0 || x1 < canvasW || y1 < canvasH || x0 >= x1 || y0 >= y1;
    for (int y = y0; y < y1 && !alpha; ++y) {
        if (!decoded[size_t(y - top)]) {
            alpha = true;
            break;
        }
        if (transparent >= 0) {
            const GifPixelType* line = indices.data() + size_t(y - top) * size_t(frameW);
            alpha = std::memchr(line + (x0 - left), transparent, size_t(x1 - x0)) != nullptr;
        }
    }
    gif.reset();

    auto composeRow = [&](int y, quint32* out) {
        const int fy = y - top;
        if (y < y0 || y >= y1 || !decoded[size_t(fy)]) {
            std::fill(out, out + canvasW, 0u);
            return;
        }
        std::fill(out, out + x0, 0u);
        const GifPixelType* line = indices.data() + size_t(fy) * size_t(frameW) + (x0 - left);
        for (int x = x0; x < x1; ++x)
            out[x] = palette[*line++];
        std::fill(out + x1, out + canvasW, 0u);
    };

    const QSize fullSize(canvasW, canvasH);
    if (request.fit) {
        const QSize target = request.fit(fullSize);
        if (target.isEmpty()) {
            Picture p;
            p.fullSize = fullSize;
            return p;
        }
        if (target != fullSize) {
            halftone::RowStretcher stretcher(canvasW, canvasH, target, alpha);
            std::vector<quint32> row(static_cast<size_t>(canvasW));
            for (int y = 0; y < canvasH; ++y) {
                composeRow(y, row.data());
                stretcher.pushRow(row.data());
            }
            return finish(stretcher.result(), fullSize, request);
        }
    }
    QImage image(canvasW, canvasH,
                 alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    if (image.isNull())
        return failure(QStringLiteral("out of memory"));
    for (int y = 0; y < canvasH; ++y)
        composeRow(y, reinterpret_cast<quint32*>(image.scanLine(y)));
    return finish(std::move(image), fullSize, request);
}

} // namespace

// The first frame, composed on the logical screen: the canvas outside the frame and the
// transparent colour are transparent. A frame cut short keeps the rows that decoded.
// Files whose structure giflib refuses before the first frame's pixels (LZW code sizes over 8,
// odd blocks) go to Qt's reader, which is more lenient. A first frame without a single whole
// row (no size, no pixel data) fails: Qt would show a blank or garbled canvas.
Picture loadGif(Bytes file, const Request& request)
{
    bool refused = false;
    const std::vector<uchar> closed = closeCutFrame(file);
    Picture ours = decodeFirstFrame(
        closed.empty() ? file : Bytes{closed.data(), qint64(closed.size())}, request, refused);
    if (!refused)
        return ours;
    Picture qt = fromQtReader(file, request, "gif");
    return qt.ok() ? qt : ours;
}

} // namespace picture::detail

#else

namespace picture::detail {

// Without giflib: Qt's reader.
Picture loadGif(Bytes file, const Request& request)
{
    return fromQtReader(file, request, "gif");
}

} // namespace picture::detail

#endif
