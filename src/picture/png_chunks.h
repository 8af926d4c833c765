#pragma once
// What a PNG may make its reader allocate, checked and cut before the reader sees it. libpng
// allocates an ancillary chunk whole and inflates every compressed text chunk and colour
// profile (up to 8 MB each), and allocates the whole image before its first row: a few KiB of
// file can claim megabytes. Shared by the viewer's readers and the metafile helper.
#include "base/bytes.h"
#include "picture/formats.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <initializer_list>

namespace pikora::picture::detail::png {

// A text value longer than this is not one of the short keys anything here reads.
inline constexpr qsizetype kMaxTextBytes = 8 * 1024;

// One chunk (length, type, data, CRC) appended to out.
void appendChunk(QByteArray& out, const char* type, QByteArrayView data);

// Why the file cannot be handed to the reader (a chunk longer than the file, or less pixel
// data than can fill the image), or empty.
QString refuse(Bytes file);

// The file as the reader is to see it: no colour profile, no suggested palette, and no text
// but the first tEXt, zTXt or iTXt chunk of each of `keys` whose value is at most
// kMaxTextBytes, inflated here with that bound and stored uncompressed. Null when the file has
// nothing to leave out (the caller reads it as it is).
QByteArray withoutBulk(Bytes file, std::initializer_list<QByteArrayView> keys = {});

} // namespace pikora::picture::detail::png
