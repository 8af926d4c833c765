#!/usr/bin/env python3
"""Writes folders of small hostile files whose headers or chunks claim far more memory than
they hold, for bench/tree_peak.py to measure the peak memory of a build over each:
    bench/hostile_memory.py DIR
    bench/tree_peak.py build/default/pikora-thumbs --jobs 15 --no-cache DIR/ico-ztxt
    XDG_CACHE_HOME=DIR/cache-home bench/tree_peak.py build/default/pikora-thumbs --jobs 15 DIR/cache
DIR/ico-ztxt      60 icons of about 8 KB whose PNG entry has a zTXt inflating to 7.9 MB
DIR/emf-rle8      60 EMFs of 240 bytes: a StretchDIBits of an 8192 x 8192 RLE8 bitmap whose
                  data ends at once
DIR/emf-png       60 EMFs whose StretchDIBits bitmap is a BI_PNG with the same zTXt
DIR/cache         8 small bitmaps, and DIR/cache-home/thumbnails/normal/ the 4 MiB entries
                  planted for them (their keys right, and hundreds of zTXt chunks of 7.9 MB);
                  a build that decodes a file replaces its entry: write them again before
                  each run
"""
import hashlib
import os
import struct
import sys
import urllib.parse
import zlib


def u16(*v):
    return b''.join(struct.pack('<H', x) for x in v)


def u32(*v):
    return b''.join(struct.pack('<I', x & 0xFFFFFFFF) for x in v)


def i32(*v):
    return b''.join(struct.pack('<i', x) for x in v)


def chunk(kind, data):
    body = kind + data
    return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body))


def png(width=16, height=16, extra=b''):
    ihdr = chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 0, 0, 0, 0))
    rows = (b'\0' + b'\x80' * width) * height
    return (b'\x89PNG\r\n\x1a\n' + ihdr + extra + chunk(b'IDAT', zlib.compress(rows))
            + chunk(b'IEND', b''))


BOMB = chunk(b'zTXt', b'Comment\0\0' + zlib.compress(b'A' * 7_900_000, 9))


def ico(entry):
    return u16(0, 1, 1) + bytes([16, 16, 0, 0]) + u16(1, 32) + u32(len(entry), 22) + entry


def record(kind, params=b''):
    params += b'\0' * (-len(params) % 4)
    return u32(kind, 8 + len(params)) + params


def emf(records):
    body = b''.join(records) + record(14, u32(0, 16, 20))
    head = u32(1, 88) + i32(0, 0, 99, 99) + i32(0, 0, 2645, 2645)
    head += u32(0x464D4520, 0x10000, 88 + len(body), len(records) + 2) + u16(1, 0)
    head += u32(0, 0, 0) + i32(1920, 1080, 508, 286)
    return head + body


def stretch_dibits(width, height, compression, colours, bits):
    info = u32(40) + i32(width, height) + u16(1, 8 if compression == 1 else 0)
    info += u32(compression, len(bits), 0, 0, colours, 0) + u32(0x00FF0000) * colours
    fixed = 80
    params = i32(0, 0, 99, 99) + i32(0, 0, 0, 0, width, height)
    params += u32(fixed, len(info), fixed + len(info), len(bits), 0, 0x00CC0020) + i32(100, 100)
    return record(81, params + info + bits)


def write(path, data):
    with open(path, 'wb') as f:
        f.write(data)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else 'hostile'
    for name in ('ico-ztxt', 'emf-rle8', 'emf-png', 'cache'):
        os.makedirs(os.path.join(root, name), exist_ok=True)
    icon = ico(png(extra=BOMB))
    rle8 = emf([stretch_dibits(8192, 8192, 1, 1, b'\0\1')])
    bipng = emf([stretch_dibits(16, 16, 5, 0, png(extra=BOMB))])
    for i in range(60):
        write(os.path.join(root, 'ico-ztxt', f'{i:02}.ico'), icon)
        write(os.path.join(root, 'emf-rle8', f'{i:02}.emf'), rle8)
        write(os.path.join(root, 'emf-png', f'{i:02}.emf'), bipng)

    # The cache: folders of our own, 0700, as a desktop makes them; the entries as large as
    # the reader takes, their keys matching the files.
    normal = os.path.join(root, 'cache-home', 'thumbnails', 'normal')
    os.makedirs(normal, exist_ok=True)
    for folder in (os.path.join(root, 'cache-home'), os.path.dirname(normal), normal):
        os.chmod(folder, 0o700)
    bmp = (b'BM' + u32(58, 0, 54) + u32(40) + i32(1, 1) + u16(1, 24) + u32(0, 4, 0, 0, 0, 0)
           + b'\x00\x80\xff\x00')
    limit = 4 * 1024 * 1024
    for i in range(8):
        path = os.path.abspath(os.path.join(root, 'cache', f'{i}.bmp'))
        write(path, bmp)
        st = os.stat(path)
        uri = 'file://' + urllib.parse.quote(path)
        keys = b''.join(chunk(b'tEXt', k + b'\0' + v) for k, v in (
            (b'Thumb::URI', uri.encode()), (b'Thumb::MTime', str(int(st.st_mtime)).encode()),
            (b'Thumb::Size', str(st.st_size).encode())))
        bombs = BOMB * ((limit - len(png(1, 1, keys))) // len(BOMB))
        entry = os.path.join(normal, hashlib.md5(uri.encode()).hexdigest() + '.png')
        write(entry, png(1, 1, keys + bombs))
        os.chmod(entry, 0o600)


main()
