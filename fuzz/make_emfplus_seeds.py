#!/usr/bin/env python3
"""Writes small EMF files that draw through EMF+ records into fuzz/seeds/metafile_readers/: each
reaches parts of the EMF+ player that the corpus files reach rarely or not at all (relative and
16-bit points, run-length point types, region trees, objects in pieces, containers, custom caps,
gradients, bitmaps, text).
    fuzz/make_emfplus_seeds.py
"""
import os
import struct

VERSION = 0xDBC01002


def f(v):
    return struct.pack('<f', v)


def u32(*values):
    return b''.join(struct.pack('<I', v & 0xFFFFFFFF) for v in values)


def plus(kind, flags, data=b''):
    data += b'\0' * (-len(data) % 4)
    return struct.pack('<HHII', kind, flags, 12 + len(data), len(data)) + data


def comment(records):
    records = b"".join(records)
    body = u32(len(records) + 4) + b"EMF+" + records
    return u32(70, 8 + len(body)) + body


def emf(comments, width=100, height=50):
    body = b''.join(comment(c) for c in comments) + u32(14, 20, 0, 16, 20)
    frame_w, frame_h = width * 2540 // 96, height * 2540 // 96
    header = u32(1, 108, 0, 0, width - 1, height - 1, 0, 0, frame_w, frame_h, 0x464D4520,
                 0x10000, 108 + len(body), len(comments) + 2) + struct.pack('<HH', 4, 0)
    header += u32(0, 0, 0, 1920, 1080, 508, 286, 0, 0, 0, 508000, 285750)
    return header + body


HEADER = plus(0x4001, 1, u32(VERSION, 1, 96, 96))


def path(points, types, flags=0):
    out = u32(VERSION, len(types), flags) + points + bytes(types)
    return out + b'\0' * (-len(out) % 4)


def solid(argb):
    return u32(VERSION, 0, argb)


def pen(width, argb, extra_flags=0, extra=b''):
    return u32(VERSION, 0, extra_flags, 0) + f(width) + extra + solid(argb)


seeds = {}

# Relative and 16-bit points, run-length types, a dashed pen with caps, Beziers and curves.
relative = bytes([10, 10, 0x7F & 20, 0, 0, 20, 0x80 | 0x00, 0x40, 0x7F & -20 & 0x7F, 0])
seeds['paths'] = emf([[
    HEADER,
    plus(0x4008, 0x0301, path(relative, [0, 1, 1, 0x81])),
    plus(0x4008, 0x0302, u32(VERSION, 4, 0x5000) + struct.pack('<8h', 5, 5, 40, 5, 40, 40, 5, 40)
         + bytes([0x04, 0x81]) + b'\0\0'),
    plus(0x4008, 0x0203, pen(3, 0xFF0000FF, 0x2E, u32(2, 3, 2) + f(4.0) + u32(1))),
    plus(0x4015, 0x0001, u32(3)),
    plus(0x4014, 0x8002, u32(0x8000FF00)),
    plus(0x4019, 0x0003, u32(4) + f(0) + f(0) + f(30) + f(40) + f(60) + f(0) + f(90) + f(40)),
    plus(0x4018, 0x4003, f(0.5) + u32(0, 2, 3) + struct.pack('<6h', 0, 49, 50, 0, 99, 49)),
    plus(0x4016, 0x8000, u32(0xFFFF0000) + f(0.7) + u32(3) + f(60) + f(10) + f(90) + f(20)
         + f(70) + f(45)),
    plus(0x400D, 0x2803, u32(3) + bytes([50, 5, 10, 10, 0x7F & -5 & 0x7F, 10])),
]])

# A region tree (union of a rectangle and a path, excluding an infinite complement), clips,
# a container and save levels.
rect_node = u32(0x10000000) + f(0) + f(0) + f(60) + f(40)
path_obj = path(f(40) + f(10) + f(95) + f(10) + f(95) + f(45), [0, 1, 0x81])
path_node = u32(0x10000001, len(path_obj)) + path_obj
region = u32(VERSION, 4) + u32(4) + u32(2) + rect_node + path_node + u32(0x10000003)
seeds['regions'] = emf([[
    HEADER,
    plus(0x4008, 0x0405, region),
    plus(0x4034, 0x0105),
    plus(0x4027, 0x0002, f(10) + f(5) + f(80) + f(40) + f(0) + f(0) + f(100) + f(50) + u32(1)),
    plus(0x4032, 0x0300, f(0) + f(0) + f(50) + f(50)),
    plus(0x4025, 0, u32(2)),
    plus(0x402F, 0x2000, f(15)),
    plus(0x4013, 0x8005, u32(0xFF00FFFF)),
    plus(0x4026, 0, u32(2)),
    plus(0x4035, 0, f(5) + f(5)),
    plus(0x400A, 0xC000, u32(0xFF0000FF, 1) + struct.pack('<4h', 0, 0, 100, 50)),
    plus(0x4029, 0, u32(1)),
    plus(0x4031, 0),
    plus(0x4010, 0x8000, u32(0xFF808080) + f(30) + f(200) + f(10) + f(10) + f(30) + f(30)),
]])

# A bitmap sent in two pieces, drawn onto a parallelogram; an indexed bitmap with a palette.
pixels = u32(0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0x80FFFFFF)
image = u32(VERSION, 1, 2, 2, 8, 0x0026200A, 0) + pixels
half = len(image) // 2
indexed = u32(VERSION, 1, 3, 1, 4, 0x00030803, 0, 0, 2, 0xFFFF0000, 0xFF0000FF) + bytes([0, 1, 0, 0])
seeds['images'] = emf([[
    HEADER,
    plus(0x4008, 0x8506, u32(len(image)) + image[:half]),
    plus(0x4008, 0x0506, image[half:]),
    plus(0x401B, 0x0006, u32(0, 2) + f(0) + f(0) + f(2) + f(2) + u32(3) + f(10) + f(5) + f(60)
         + f(15) + f(0) + f(45)),
    plus(0x4008, 0x0507, indexed),
    plus(0x401A, 0x4007, u32(0, 2) + f(0) + f(0) + f(3) + f(1) + struct.pack('<4h', 60, 0, 40, 50)),
    plus(0x4008, 0x0108, u32(VERSION, 2, 0, 0) + image),
    plus(0x400E, 0x0008, f(50) + f(0) + f(50) + f(50)),
]])

# Gradients: linear with blend factors and a transform, path gradient with preset colours.
linear = u32(VERSION, 4, 0x0A, 1) + f(0) + f(0) + f(50) + f(10) + u32(0xFFFF0000, 0xFF0000FF, 0, 0)
linear += f(0) + f(1) + f(-1) + f(0) + f(0) + f(0) + u32(3) + f(0) + f(0.5) + f(1)
linear += f(0) + f(0.8) + f(1)
boundary = path(f(50) + f(0) + f(100) + f(25) + f(50) + f(50), [0, 1, 0x81])
radial = u32(VERSION, 3, 0x05, 0, 0xFFFFFFFF) + f(75) + f(25) + u32(1, 0xFF008000)
radial += u32(len(boundary)) + boundary + u32(2) + f(0) + f(1) + u32(0xFF000080, 0xFFFFFF00)
hatch = u32(VERSION, 1, 9, 0xFF000000, 0xFFFFFFFF)
seeds['gradients'] = emf([[
    HEADER,
    plus(0x4008, 0x0109, linear),
    plus(0x400A, 0x0000, u32(9, 1) + f(0) + f(0) + f(50) + f(50)),
    plus(0x4008, 0x010A, radial),
    plus(0x400A, 0x0000, u32(10, 1) + f(50) + f(0) + f(50) + f(50)),
    plus(0x4008, 0x010B, hatch),
    plus(0x400C, 0x0000, u32(11, 3) + f(0) + f(50) + f(50) + f(25) + f(100) + f(50)),
]])

# Text: a font, a string format centred in its box, a brush object, a driver string.
family = 'DejaVu Sans'
font = u32(VERSION) + f(12) + u32(2, 3, 0, len(family)) + family.encode('utf-16-le')
fmt = u32(VERSION, 0x1000, 0, 1, 1, 0, 0) + f(0) + u32(0) + f(0) + f(0) + f(0) + u32(0, 0, 0)
text = 'EMF+'
seeds['text'] = emf([[
    HEADER,
    plus(0x4008, 0x060C, font),
    plus(0x4008, 0x070D, fmt),
    plus(0x4030, 0x0003, f(1.0)),
    plus(0x401C, 0x800C, u32(0xFF000000, 13, len(text)) + f(0) + f(0) + f(70) + f(30)
         + text.encode('utf-16-le')),
    plus(0x4036, 0x800C, u32(0xFFFF0000, 1, 1, len(text)) + text.encode('utf-16-le')
         + b''.join(f(10 + 8 * i) + f(40) for i in range(len(text)))
         + f(1) + f(0) + f(0.3) + f(1) + f(0) + f(0)),
    plus(0x4004, 0),
], [plus(0x4009, 0, u32(0x20FFFFFF))]])

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'seeds', 'metafile_readers')
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, f'emfplus-{name}.emf'), 'wb') as fh:
        fh.write(data)
