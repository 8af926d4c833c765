#!/usr/bin/env python3
"""Writes small EMF files into fuzz/seeds/metafile_readers/ for records the corpus lacks: a
colour-keyed bitmap blit, mixed lines and curves, and masked and parallelogram blits, so that the fuzzer starts from their fields and bitmaps.
    fuzz/make_emf_seeds.py
"""
import os
import struct


def i32(*values):
    return b''.join(struct.pack('<i', v) for v in values)


def u32(*values):
    return b''.join(struct.pack('<I', v & 0xFFFFFFFF) for v in values)


def f32(*values):
    return b''.join(struct.pack('<f', v) for v in values)


def record(kind, params=b''):
    params += b'\0' * (-len(params) % 4)
    return u32(kind, 8 + len(params)) + params


def emf(records, width=100, height=100):
    body = b''.join(records) + record(14, u32(0, 16, 20))
    frame_w, frame_h = width * 2540 // 96, height * 2540 // 96
    head = u32(1, 108) + i32(0, 0, width - 1, height - 1) + i32(0, 0, frame_w, frame_h)
    head += u32(0x464D4520, 0x10000, 108 + len(body), len(records) + 2) + struct.pack('<HH', 4, 0)
    head += u32(0, 0, 0) + i32(1920, 1080, 508, 286) + u32(0, 0, 0) + i32(508000, 285750)
    return head + body


def dib24(width, height, rows):
    """A bottom-up 24-bit bitmap: its header, then `rows` (bottom first) of BGR bytes."""
    head = u32(40) + i32(width, height) + struct.pack('<HH', 1, 24) + u32(0, 0, 0, 0, 0, 0)
    bits = b''.join(r + b'\0' * (-len(r) % 4) for r in rows)
    return head, bits


def blit_fields(dest, src_origin, rop_or_key):
    return i32(0, 0, 99, 99) + i32(*dest) + u32(rop_or_key) + i32(*src_origin) + f32(1, 0, 0, 1, 0, 0)


green_paper = [
    record(39, u32(1, 0, 0x00FF00, 0)), record(37, u32(1)), record(37, u32(0x80000008)),
    record(43, i32(0, 0, 100, 100)),
]

seeds = {}

head, bits = dib24(4, 2, [b'\0\0\xff\xff\0\xff' * 2, b'\xff\0\xff\0\xff\0' * 2])
fixed = 108
seeds['emf-transparentblt.emf'] = emf(green_paper + [
    record(116, blit_fields((10, 10, 80, 40), (0, 0), 0xFF00FF)
           + u32(0xFFFFFF, 0, fixed, len(head), fixed + len(head), len(bits)) + i32(4, 2)
           + head + bits),
    record(116, blit_fields((10, 60, 40, 30), (1, 0), 0x00FF00)
           + u32(0xFFFFFF, 0, fixed, len(head), fixed + len(head), len(bits)) + i32(2, 2)
           + head + bits),
])

pen = [record(38, u32(2, 0, 4, 0, 0x0000FF)), record(37, u32(2)), record(27, i32(10, 10))]
points = [(90, 10), (90, 90), (10, 90), (10, 50), (50, 20), (80, 50), (50, 50)]
types = bytes([2, 4, 4, 4, 6, 2, 3])
seeds['emf-polydraw.emf'] = emf(green_paper + pen + [
    record(56, i32(0, 0, 99, 99) + u32(len(points)) + b''.join(i32(*p) for p in points) + types),
    record(59), record(92, i32(0, 0, 99, 99) + u32(len(points))
                         + b''.join(struct.pack('<hh', *p) for p in points) + types),
    record(60), record(64, i32(0, 0, 99, 99)),
])

mask = u32(40) + i32(4, 2) + struct.pack('<HH', 1, 1) + u32(0, 8, 0, 0, 2, 0)
mask += u32(0, 0xFFFFFF)  # colour table: black, white
mask_bits = u32(0xA0, 0x50)  # rows of 1010 and 0101
src = head + bits


def bitmaps(fixed, source_w, source_h, mask_at=(0, 0)):
    at = fixed + len(src)
    return (u32(0xFFFFFF, 0, fixed, len(head), fixed + len(head), len(bits)) + i32(*mask_at)
            + u32(0, at, len(mask), at + len(mask), len(mask_bits)) + src + mask + mask_bits)


seeds['emf-maskblt-plgblt.emf'] = emf(green_paper + [
    record(35, f32(10, 0, 0, 10, 0, 0)),
    record(78, blit_fields((1, 1, 4, 2), (0, 0), 0xAACC0020) + bitmaps(128, 4, 2)),
    record(78, blit_fields((1, 5, 4, 2), (0, 0), 0xCCAA0029) + bitmaps(128, 4, 2, (1, 0))),
    record(35, f32(1, 0, 0, 1, 0, 0)),
    record(79, i32(0, 0, 99, 99, 60, 50, 95, 70, 40, 90) + i32(0, 0, 4, 2) + f32(1, 0, 0, 1, 0, 0)
           + bitmaps(140, 4, 2)),
    record(79, i32(0, 0, 99, 99, 90, 10, 60, 10, 90, 40) + i32(0, 0, 4, 2) + f32(1, 0, 0, 1, 0, 0)
           + u32(0xFFFFFF, 0, 140, len(head), 140 + len(head), len(bits)) + i32(0, 0)
           + u32(0, 0, 0, 0, 0) + src),
])

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'seeds', 'metafile_readers')
for name, data in seeds.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
