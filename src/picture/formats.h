#pragma once
// The decoders that formats.def names; the loader picks one by the file's content. Each takes the
// whole file's bytes (read into memory) and must never read outside [data, data + size);
// JPEG can also stream the file from its descriptor.
#include "base/bytes.h"
#include "picture/loader.h"

#include <QSize>
#include <optional>

namespace pikora::picture::detail {

struct Bytes {
    const uchar* data = nullptr;
    qint64 size = 0;

    // Checked readers over these bytes.
    bytes::LeReader le() const { return {data, size > 0 ? size_t(size) : 0}; }
    bytes::BeReader be() const { return {data, size > 0 ? size_t(size) : 0}; }
};

Picture loadBmp(Bytes file, const Request& request, bool headerless); // bmp.cpp
Picture loadIco(Bytes file, const Request& request);                  // ico.cpp (ICO and CUR)
Picture loadJpeg(Bytes file, const Request& request);                 // jpeg.cpp
// A JPEG read from fd in chunks; head holds the file's first bytes, already read from it.
Picture loadJpegStream(Bytes head, int fd, const Request& request); // jpeg.cpp
Picture loadGif(Bytes file, const Request& request);                // gif.cpp
Picture loadPng(Bytes file, const Request& request);                // qt_reader.cpp
Picture loadMetafile(Bytes file, const Request& request); // metafile.cpp (WMF, EMF, PICT, gzip)

// The probes that formats.def names (header_size.cpp): the size a file's header states, from
// head (the file's first bytes, at most 64) and, where the header lies further in, fd; nothing
// when it says none. For the thumbnail cache's choices before a decode.
std::optional<QSize> jpegHeaderSize(int fd, Bytes head);
std::optional<QSize> pngHeaderSize(int fd, Bytes head);
std::optional<QSize> gifHeaderSize(int fd, Bytes head);
std::optional<QSize> bmpHeaderSize(int fd, Bytes head);

// Shared helpers (qt_reader.cpp).
Picture fromQtReader(Bytes file, const Request& request, const char* format);
// Brings a decoded image into the loader's output formats and applies request.fit.
Picture finish(QImage image, QSize fullSize, const Request& request);
Picture failure(const QString& reason);

} // namespace pikora::picture::detail
