#pragma once
// What the metafile helper (pikora-metafile) and the viewer agree on: the helper reads the file's
// bytes on stdin and answers on stdout with this header and the pixels.
#include <QtGlobal>

namespace metafile_protocol {

inline constexpr char kMagic[4] = {'P', 'K', 'M', 'F'};
inline constexpr int kHeaderSize = 20; // magic, width, height, full width, full height
// Longest side of the rendered picture; the aspect is kept.
inline constexpr int kMaxSide = 4096;
// "--side N": the caller reduces the picture to at most N pixels a side, so the helper draws it
// only as large as that needs.
inline constexpr char kSideOption[] = "--side";
// The reported own size is clamped to this per side.
inline constexpr quint32 kMaxFullSide = 1u << 20;
// Larger files are not handed to the helper.
inline constexpr qint64 kMaxInputBytes = qint64(256) * 1024 * 1024;
// A gzip-compressed metafile is refused when it inflates to more than this.
inline constexpr qint64 kMaxInflatedBytes = qint64(64) * 1024 * 1024;

} // namespace metafile_protocol
