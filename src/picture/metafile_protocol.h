#pragma once
// What the metafile helper (pikora-metafile) and the viewer agree on: the helper reads the file's
// bytes on stdin and answers on stdout with this header and the pixels.
#include <QtGlobal>

#include <algorithm>

namespace pikora::metafile_protocol {

inline constexpr char kMagic[4] = {'P', 'K', 'M', 'F'};
inline constexpr int kHeaderSize = 20; // magic, width, height, full width, full height
// Longest side of the rendered picture; the aspect is kept.
inline constexpr int kMaxSide = 4096;
// "--side N": the caller reduces the picture to at most N pixels a side, so the helper draws it
// only as large as that needs.
inline constexpr char kSideOption[] = "--side";
// A picture the caller reduces is drawn at least kLeastDrawn large, and kDetail times the side it
// is reduced to: drawn smaller, lines that cross or lie on top of each other within a pixel
// blend differently, and thin lines lose their ink.
inline constexpr int kLeastDrawn = 1024;
inline constexpr int kDetail = 4;
// The longest side of the picture the helper draws for "--side side" (0: none given).
inline constexpr int drawnSide(int side)
{
    return side > 0 ? std::min(kMaxSide, std::max(kLeastDrawn, side * kDetail)) : kMaxSide;
}
// "--memory N": the helper works in N bytes besides its program: its address space is limited
// to kProgramBytes (code, libraries, Qt's start, stacks) more than that. The caller holds N of
// its decode memory budget while the helper runs. Without it, 1 GiB of address space in all.
inline constexpr char kMemoryOption[] = "--memory";
inline constexpr qint64 kProgramBytes = qint64(160) << 20;
inline constexpr qint64 kMaxAddressSpace = qint64(1) << 30;
inline constexpr qint64 kMaxWorkBytes = kMaxAddressSpace - kProgramBytes;
// The reported own size is clamped to this per side.
inline constexpr quint32 kMaxFullSide = 1u << 20;
// Larger files are not handed to the helper.
inline constexpr qint64 kMaxInputBytes = qint64(256) * 1024 * 1024;
// A gzip-compressed metafile is refused when it inflates to more than this.
inline constexpr qint64 kMaxInflatedBytes = qint64(64) * 1024 * 1024;

} // namespace pikora::metafile_protocol
