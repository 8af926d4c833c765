#!/usr/bin/env python3
"""Writes small QuickDraw pictures into fuzz/seeds/metafile_readers/: version 2 with shapes,
lines, text, a clip region of scan lines and a bitmap to step over, one behind a Mac file
header, and one of version 1, so that the fuzzer starts from every opcode family the PICT
player draws or skips.
    fuzz/make_pict_seeds.py
"""
import os
import struct


def w(*values):
    return b''.join(struct.pack('>H', v & 0xFFFF) for v in values)


def l(*values):
    return b''.join(struct.pack('>I', v & 0xFFFFFFFF) for v in values)


def op(code, data=b''):
    return w(code) + data


def pict2(ops, right=200, bottom=100):
    head = w(0, 0, 0, bottom, right) + op(0x0011, w(0x02FF))
    head += op(0x0C00, w(0xFFFE, 0) + l(72 << 16, 72 << 16) + w(0, 0, bottom, right) + l(0))
    body = b''
    for o in ops:
        body += o + b'\0' * (len(o) % 2)
    return head + body + op(0x00FF)


def poly(*points):
    data = b''.join(w(v, h) for h, v in points)
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    return w(10 + len(data), min(ys), min(xs), max(ys), max(xs)) + data


def text(s):
    return bytes([len(s)]) + s


seeds = {}

seeds['shapes.pict'] = pict2([
    op(0x001A, w(0xFFFF, 0, 0)), op(0x0031, w(10, 10, 40, 60)),
    op(0x0007, w(3, 2)), op(0x0030, w(10, 70, 40, 120)), op(0x0038),
    op(0x001B, w(0, 0, 0x8000)), op(0x000B, w(10, 16)), op(0x0041, w(50, 10, 90, 60)),
    op(0x0032, w(55, 15, 60, 20)), op(0x0034, w(60, 20, 65, 25)),
    op(0x0009, bytes([0xAA, 0x55] * 4)), op(0x0051, w(50, 70, 90, 120)), op(0x0059),
    op(0x0061, w(50, 130, 90, 190, 45, 270)), op(0x0060, w(10, 130, 40, 190, 0, 90)),
    op(0x0068, w(90, 90)),
    op(0x0071, poly((130, 60), (190, 60), (160, 95), (130, 60))),
    op(0x0070, poly((10, 95), (50, 95), (30, 70))), op(0x0079),
    op(0x000A, bytes([0x11] * 8)), op(0x0034, w(0, 0, 5, 5)),
])

seeds['lines.pict'] = pict2([
    op(0x0007, w(1, 1)), op(0x0008, w(8)), op(0x0020, w(0, 0, 99, 199)),
    op(0x0021, w(0, 199)), op(0x0022, w(50, 100) + bytes([20, 0xF0])),
    op(0x0023, bytes([0x10, 0x10])), op(0x0008, w(9)), op(0x0007, w(5, 5)),
    op(0x0020, w(90, 10, 10, 190)), op(0x0008, w(10)), op(0x0021, w(50, 50)),
    op(0x000C, w(5, 5)), op(0x0020, w(0, 0, 20, 20)), op(0x0015, w(0x8000)),
    op(0x000E, l(205)), op(0x000F, l(30)), op(0x0021, w(80, 80)),
])

seeds['text.pict'] = pict2([
    op(0x002C, w(8) + w(0xF040) + text(b'Times')), op(0x0003, w(0xF040)),
    op(0x000D, w(14)), op(0x0004, b'\x01'), op(0x0005, w(1)),
    op(0x00A1, w(150, 6) + b'\0\0\0\0\1\0'), op(0x0028, w(30, 10) + text(b'Chicago \xa5')),
    op(0x0029, bytes([60]) + text(b'Boston')), op(0x002A, bytes([16]) + text(b'X')),
    op(0x002B, bytes([8, 16]) + text(b'Y')), op(0x00A0, w(151)),
    op(0x002E, w(4, 0, 0)), op(0x002D, w(10) + b'\0' * 10), op(0x0010, w(1, 1, 1, 1)),
    op(0x0004, b'\x62'), op(0x000D, w(40)), op(0x0028, w(90, 10) + text(b'Wide')),
])

# A clip region of two scan-line bands, and a packed bitmap of 4 rows of 12 bytes.
region = w(0, 0, 100, 100, 10, 20, 80, 0x7FFF, 50, 20, 80, 40, 60, 0x7FFF, 90, 40, 60, 0x7FFF,
           0x7FFF)
bitmap = w(12, 0, 0, 4, 96) + w(0, 0, 4, 96) + w(0, 0, 4, 96) + w(0)
bitmap += b''.join(bytes([2]) + b'\xfe\xff' for _ in range(4))
seeds['regions-and-bits.pict'] = pict2([
    op(0x0001, w(len(region) + 2) + region), op(0x0081, w(len(region) + 2) + region),
    op(0x0080, w(len(region) + 2) + region), op(0x0089), op(0x0098, bitmap),
    op(0x0001, w(10, 0x8001, 0x8001, 0x7FFF, 0x7FFF)),
    op(0x0013, w(2) + bytes(8) + w(0, 0xFFFF, 0)), op(0x0031, w(0, 0, 20, 20)),
    op(0x8200, l(4) + b'qtim'), op(0x00D3, l(2) + b'ab'), op(0x0100, w(0)),
    op(0x7F00, bytes(254)), op(0x0031, w(80, 150, 99, 199)),
])



def pixmap(pack_type, pixel_type, size, components, component_size):
    return w(0, pack_type) + l(0, 72 << 16, 72 << 16) + w(pixel_type, size, components,
                                                            component_size) + l(0, 0, 0)


def table(*colours):
    return l(0) + w(0, len(colours) - 1) + b''.join(w(i, *c) for i, c in enumerate(colours))


def rects(width, height, top, left, mode=0):
    return w(0, 0, height, width) + w(top, left, top + height * 4, left + width * 4) + w(mode)


def packed(row):
    # one literal run per row, led by the row's byte count
    data = bytes([len(row) - 1]) + row
    return bytes([len(data)]) + data


rgb = [(0xFFFF, 0, 0), (0, 0xFFFF, 0), (0, 0, 0xFFFF), (0xFFFF, 0xFFFF, 0)]
bitmap_ops = [
    # 8-bit colours, rows packed
    op(0x0098, w(0x8000 | 8, 0, 0, 2, 8) + pixmap(0, 0, 8, 1, 8) + table(*rgb) + rects(8, 2, 0, 0)
       + packed(bytes([0, 1, 2, 3, 3, 2, 1, 0])) + b'\x02\xfd\x01'),
    # 2 and 4 bits, rows as they are
    op(0x0090, w(0x8000 | 2, 0, 0, 2, 8) + pixmap(0, 0, 2, 1, 2) + table(*rgb) + rects(8, 2, 0, 40)
       + b'\x1b\xe4\xe4\x1b'),
    op(0x0099, w(0x8000 | 4, 0, 0, 2, 8) + pixmap(0, 0, 4, 1, 4) + table(*rgb) + rects(8, 2, 0, 80)
       + w(10, 0, 0, 100, 100) + b'\x01\x23\x32\x10\x12\x30\x03\x21'),
    # one bit, its background left out (or)
    op(0x0090, w(2, 0, 0, 2, 16) + rects(16, 2, 10, 0, 1) + b'\xf0\x0f\x0f\xf0'),
    # 16 bits, packed by words; 32 bits packed by components, as they are, and without pads
    op(0x009A, l(0xFF) + w(0x8000 | 16, 0, 0, 2, 8) + pixmap(3, 16, 16, 3, 5) + rects(8, 2, 10, 40)
       + b'\x03\xf9\x7c\x00' + b'\x05\xfd\x03\xe0\x00\x1f'),
    op(0x009A, l(0xFF) + w(0x8000 | 32, 0, 0, 2, 8) + pixmap(4, 16, 32, 3, 8) + rects(8, 2, 10, 80)
       + b'\x06\xf9\xff\xf9\x00\xf9\x80' + b'\x07\xf9\x00\xf9\xff\x01\x00\x80'),
    op(0x009B, l(0xFF) + w(0x8000 | 8, 0, 0, 2, 2) + pixmap(1, 16, 32, 3, 8) + rects(2, 2, 20, 0)
       + w(10, 0, 0, 100, 100) + bytes(range(16))),
    op(0x009A, l(0xFF) + w(0x8000 | 32, 0, 0, 1, 8) + pixmap(2, 16, 32, 3, 8) + rects(8, 1, 20, 40)
       + bytes(range(24))),
]
seeds['bitmaps.pict'] = pict2(bitmap_ops)

seeds['mac-header.pict'] = b'\0' * 512 + seeds['shapes.pict']

# Version 1: one-byte opcodes, no alignment.
seeds['version1.pict'] = (w(0, 0, 0, 50, 80) + b'\x11\x01' + b'\x0e' + l(409) + b'\x31' +
                          w(5, 5, 45, 40) + b'\x07' + w(2, 2) + b'\x20' + w(0, 0, 49, 79) +
                          b'\x0d' + w(12) + b'\x28' + w(40, 45) + text(b'v1') + b'\xff')

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'seeds', 'metafile_readers')
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, 'pict-' + name), 'wb') as f:
        f.write(data)
