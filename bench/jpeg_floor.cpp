// The floor of a JPEG thumbnail: libjpeg-turbo alone, at the viewer's choice of DCT scale,
// then the area filter to the drawn size. One file at a time.
//
// Usage: bench_jpeg_floor FOLDER   prints files, seconds and images/s.
#include "base/halftone.h"
#include "picture/jpeg_scale.h"
#include "thumbnails/thumbnail_geometry.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>

using namespace pikora;

namespace {

// pub must stay the first member: libjpeg keeps only a pointer to it, and onError() casts that
// pointer back to the whole struct.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// libjpeg's own handler would end the process, and a replacement must not return to the library,
// so this one jumps back into thumbnail().
void onError(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

bool thumbnail(const QByteArray& bytes, QImage* out)
{
    jpeg_decompress_struct cinfo{};
    ErrorManager err{};
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = onError;
    // Set before the first libjpeg call that can fail. The zeroed cinfo lets the destroy call work
    // even if creation did not finish.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.constData()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    const QSize full(int(cinfo.image_width), int(cinfo.image_height));
    const QSize drawn = thumbnailFit(full);
    const int denom = picture::jpegScaleDenominator(full, drawn);
    // The scale must be set after the header is read, which fills in defaults, and before
    // decompression starts, which derives the output size. It rounds up: a width of 1001 at 1/8
    // gives 126.
    cinfo.scale_num = 1;
    cinfo.scale_denom = JDIMENSION(denom);
    cinfo.out_color_space = JCS_EXT_BGRX;
    jpeg_start_decompress(&cinfo);
    halftone::RowStretcher stretcher(full, denom, drawn, false, false, false, denom == 8);
    std::vector<quint32> row(cinfo.output_width);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[1] = {reinterpret_cast<JSAMPROW>(row.data())};
        jpeg_read_scanlines(&cinfo, rows, 1);
        // libjpeg-turbo leaves the fourth byte undefined, so alpha is set to opaque here.
        for (quint32& p : row)
            p |= 0xff000000u;
        stretcher.pushRow(row.data());
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    *out = stretcher.result();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: bench_jpeg_floor FOLDER\n", stderr);
        return 2;
    }
    const QDir dir(QFile::decodeName(argv[1]));
    const QStringList names = dir.entryList({QStringLiteral("*.jpg")}, QDir::Files, QDir::Name);
    QElapsedTimer timer;
    // The measured time covers reading the files as well as decoding and filtering.
    timer.start();
    int ok = 0;
    for (const QString& name : names) {
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        QImage thumb;
        ok += thumbnail(f.readAll(), &thumb) ? 1 : 0;
    }
    const double s = double(timer.nsecsElapsed()) / 1e9;
    std::printf("%lld files, %d thumbnails, %.3f s, %.1f images/s\n",
                static_cast<long long>(names.size()), ok, s,
                s > 0 ? double(names.size()) / s : 0.0);
    return 0;
}
