/*
 * Decodes a PNG held in memory into a 32-bit QImage, with libpng driven through callbacks. One
 * Source on read()'s stack serves as both I/O and error pointer, so the callbacks share the read
 * position, the log name and the failure text. Errors leave by longjmp to a single recovery branch
 * in read(), which returns either nothing or the pixels already complete. Transformations are
 * chosen from the header and must be set before the row layout is fixed.
 */
#include "picture/png_reader.h"
#include "base/logging.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

namespace pikora::picture::detail::png {

namespace {

// Borrows the bytes and the name, so both must outlive the read; pos never exceeds size.
struct Source {
    const uchar* data;
    size_t size;
    size_t pos = 0;
    const QString* name;
    QString error; // libpng's reason for giving up
};

void readData(png_structp png, png_bytep out, size_t length)
{
    auto* s = static_cast<Source*>(png_get_io_ptr(png));
    // Subtracting cannot wrap, whereas pos + length could. With size 100 and pos 96, a request for
    // 8 fails because 4 < 8; png_error does not return, so nothing is copied.
    if (s->size - s->pos < length)
        png_error(png, "the file ends early");
    std::memcpy(out, s->data + s->pos, length);
    s->pos += length;
}

// libpng requires that an error handler not return, hence the jump.
void onError(png_structp png, png_const_charp message)
{
    auto* s = static_cast<Source*>(png_get_error_ptr(png));
    s->error = QString::fromLatin1(message);
    png_longjmp(png, 1);
}

void onWarning(png_structp png, png_const_charp message)
{
    auto* s = static_cast<Source*>(png_get_error_ptr(png));
    qCInfo(lcLoader, "%s: PNG: %s", qUtf8Printable(*s->name), message);
}

} // namespace

QImage read(QByteArrayView bytes, const QString& name,
            const std::function<bool(QSize, QString& error)>& accept, QString& error)
{
    Source source{reinterpret_cast<const uchar*>(bytes.data()), size_t(bytes.size()), 0, &name, {}};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, onError, onWarning);
    if (!png) {
        error = QStringLiteral("out of memory");
        return {};
    }
    png_infop info = png_create_info_struct(png);
    // Set before the jump point: a local changed after setjmp is indeterminate after the jump.
    QImage* image = new QImage;
    // Volatile because it is written after setjmp and read after a jump; the two heap pointers
    // themselves stay unchanged, only what they point to does.
    volatile bool rowsRead = false;
    std::vector<png_bytep>* rows = new std::vector<png_bytep>;
    // Leaves the image alone, since the recovery branch may still hand it out.
    auto cleanUp = [&] {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        delete rows;
    };
    // A null info skips setjmp and leaves source.error empty, giving "cannot be read".
    if (!info || setjmp(png_jmpbuf(png))) {
        cleanUp();
        QImage out;
        if (rowsRead) {
            out = std::move(*image); // only what follows the pixels was damaged
        } else {
            error = source.error.isEmpty() ? QStringLiteral("cannot be read") : source.error;
        }
        delete image;
        return out;
    }
    png_set_read_fn(png, &source, readData);
    png_read_info(png, info);
    const QSize size(int(png_get_image_width(png, info)), int(png_get_image_height(png, info)));
    {
        // Scoped: libpng's jump past a live QString would skip its destructor.
        QString refused;
        if (!accept(size, refused)) {
            error = refused;
            cleanUp();
            delete image;
            return {};
        }
    }
    const int type = png_get_color_type(png, info);
    // tRNS counts as alpha because the expansion below turns it into a full channel.
    const bool alpha =
        (type & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    png_set_scale_16(png);
    png_set_packing(png);
    png_set_expand(png); // palettes to RGB, grey below 8 bits to 8, tRNS to alpha
    // Palette types carry the colour bit too, so only true grey gets here; every file ends up at
    // four bytes a pixel.
    if (!(type & PNG_COLOR_MASK_COLOR))
        png_set_gray_to_rgb(png);
    png_set_bgr(png); // 0xAARRGGBB in memory order on a little-endian machine
    if (!alpha)
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    *image = QImage(size, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // Takes the same jump as libpng's own errors, with rowsRead still false.
    if (image->isNull())
        png_error(png, "out of memory");
    rows->resize(size_t(size.height()));
    for (int y = 0; y < size.height(); ++y)
        (*rows)[size_t(y)] = image->scanLine(y);
    png_read_image(png, rows->data());
    // From here a damaged tail costs the text, not the picture.
    rowsRead = true;
    png_read_end(png, info);
    png_textp text = nullptr;
    const int count = png_get_text(png, info, &text, nullptr);
    for (int i = 0; i < count; ++i) {
        const QString key = QString::fromLatin1(text[i].key);
        // iTXt keeps its length in a field of its own and is UTF-8; tEXt and zTXt have lower
        // compression values and are Latin-1.
        const QByteArrayView value(text[i].text,
                                   qsizetype(text[i].compression >= PNG_ITXT_COMPRESSION_NONE
                                                 ? text[i].itxt_length
                                                 : text[i].text_length));
        image->setText(key, text[i].compression >= PNG_ITXT_COMPRESSION_NONE
                                ? QString::fromUtf8(value)
                                : QString::fromLatin1(value));
    }
    // Only now, as the text pointers belong to info.
    cleanUp();
    QImage out = std::move(*image);
    delete image;
    return out;
}

} // namespace pikora::picture::detail::png
