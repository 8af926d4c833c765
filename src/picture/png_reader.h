#pragma once
// PNG decoding with libpng itself, so that what libpng has to say about a file (a read past its
// end, a bad checksum) goes to pikora.loader with the file's name instead of to stderr, where
// Qt's reader lets libpng print its errors. Callers check the file first (png_chunks.h).
#include <QByteArrayView>
#include <QImage>
#include <QString>

#include <functional>

namespace pikora::picture::detail::png {

// The image in `bytes`, Format_ARGB32 when the file has alpha, else Format_RGB32, with the text
// chunks the file still has as QImage text; a null image and `error` on failure. accept(size) is
// asked before the pixels are allocated: false stops the read (its reason in `error`).
// `name` says in log lines which file libpng warns about.
QImage read(QByteArrayView bytes, const QString& name,
            const std::function<bool(QSize, QString& error)>& accept, QString& error);

} // namespace pikora::picture::detail::png
