#!/usr/bin/env python3
"""How often each EMF record type occurs in the EMFs under the given folders, and in how many
files; with the EMF+ records inside comments counted apart. Files that are not EMFs are skipped;
a record whose size does not fit ends that file's count.
    bench/emf_records.py [FOLDER...]    (default tests/data/corpus/emf)
    bench/emf_records.py --dump FILE [MAX]   one file's header and records, with their first
                                             32-bit fields as signed integers
"""
import collections
import os
import struct
import sys

NAMES = {
    1: 'Header', 2: 'PolyBezier', 3: 'Polygon', 4: 'Polyline', 5: 'PolyBezierTo', 6: 'PolylineTo',
    7: 'PolyPolyline', 8: 'PolyPolygon', 9: 'SetWindowExtEx', 10: 'SetWindowOrgEx',
    11: 'SetViewportExtEx', 12: 'SetViewportOrgEx', 13: 'SetBrushOrgEx', 14: 'Eof',
    15: 'SetPixelV', 16: 'SetMapperFlags', 17: 'SetMapMode', 18: 'SetBkMode',
    19: 'SetPolyFillMode', 20: 'SetRop2', 21: 'SetStretchBltMode', 22: 'SetTextAlign',
    23: 'SetColorAdjustment', 24: 'SetTextColor', 25: 'SetBkColor', 26: 'OffsetClipRgn',
    27: 'MoveToEx', 28: 'SetMetaRgn', 29: 'ExcludeClipRect', 30: 'IntersectClipRect',
    31: 'ScaleViewportExtEx', 32: 'ScaleWindowExtEx', 33: 'SaveDC', 34: 'RestoreDC',
    35: 'SetWorldTransform', 36: 'ModifyWorldTransform', 37: 'SelectObject', 38: 'CreatePen',
    39: 'CreateBrushIndirect', 40: 'DeleteObject', 41: 'AngleArc', 42: 'Ellipse',
    43: 'Rectangle', 44: 'RoundRect', 45: 'Arc', 46: 'Chord', 47: 'Pie', 48: 'SelectPalette',
    49: 'CreatePalette', 50: 'SetPaletteEntries', 51: 'ResizePalette', 52: 'RealizePalette',
    53: 'ExtFloodFill', 54: 'LineTo', 55: 'ArcTo', 56: 'PolyDraw', 57: 'SetArcDirection',
    58: 'SetMiterLimit', 59: 'BeginPath', 60: 'EndPath', 61: 'CloseFigure', 62: 'FillPath',
    63: 'StrokeAndFillPath', 64: 'StrokePath', 65: 'FlattenPath', 66: 'WidenPath',
    67: 'SelectClipPath', 68: 'AbortPath', 70: 'Comment', 71: 'FillRgn', 72: 'FrameRgn',
    73: 'InvertRgn', 74: 'PaintRgn', 75: 'ExtSelectClipRgn', 76: 'BitBlt', 77: 'StretchBlt',
    78: 'MaskBlt', 79: 'PlgBlt', 80: 'SetDIBitsToDevice', 81: 'StretchDIBits',
    82: 'ExtCreateFontIndirectW', 83: 'ExtTextOutA', 84: 'ExtTextOutW', 85: 'PolyBezier16',
    86: 'Polygon16', 87: 'Polyline16', 88: 'PolyBezierTo16', 89: 'PolylineTo16',
    90: 'PolyPolyline16', 91: 'PolyPolygon16', 92: 'PolyDraw16', 93: 'CreateMonoBrush',
    94: 'CreateDIBPatternBrushPt', 95: 'ExtCreatePen', 96: 'PolyTextOutA', 97: 'PolyTextOutW',
    98: 'SetICMMode', 99: 'CreateColorSpace', 100: 'SetColorSpace', 101: 'DeleteColorSpace',
    108: 'SmallTextOut', 114: 'AlphaBlend', 115: 'SetLayout', 116: 'TransparentBlt',
    118: 'GradientFill', 120: 'SetTextJustification',
}


def dump(path, limit):
    data = open(path, 'rb').read()
    if len(data) < 88 or data[40:44] != b' EMF':
        print('not an EMF')
        return
    bounds = struct.unpack('<4i', data[8:24])
    frame = struct.unpack('<4i', data[24:40])
    size, records, handles = struct.unpack('<IIH', data[48:58])
    dev = struct.unpack('<4i', data[72:88])
    print(f'bounds {bounds} frame (0.01 mm) {frame}')
    print(f'device pixels {dev[0]}x{dev[1]} millimetres {dev[2]}x{dev[3]}', end='')
    header_size = struct.unpack('<I', data[4:8])[0]
    if header_size >= 108 and len(data) >= 108:
        micro = struct.unpack('<2I', data[100:108])
        print(f' micrometres {micro[0]}x{micro[1]}', end='')
    print(f'\nbytes {size} records {records} handles {handles}')
    pos, n = 0, 0
    while pos + 8 <= len(data) and n < limit:
        kind, rsize = struct.unpack('<II', data[pos:pos + 8])
        if rsize < 8 or rsize % 4 or rsize > len(data) - pos:
            print(f'{pos:>8} damaged record type {kind} size {rsize}')
            return
        fields = struct.unpack(f'<{min(rsize - 8, 40) // 4}i', data[pos + 8:pos + 8 + min(rsize - 8, 40) // 4 * 4])
        extra = ' EMF+' if kind == 70 and data[pos + 12:pos + 16] == b'EMF+' else ''
        print(f'{pos:>8} {NAMES.get(kind, kind):<24} {rsize:>6}{extra} {fields}')
        pos += rsize
        n += 1
        if kind == 14:
            break


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == '--dump':
        dump(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 1 << 30)
        return
    roots = sys.argv[1:] or ['tests/data/corpus/emf']
    records, files, plus = collections.Counter(), collections.Counter(), collections.Counter()
    emfs = damaged = 0
    for root in roots:
        for folder, _, names in os.walk(root):
            for name in sorted(names):
                data = open(os.path.join(folder, name), 'rb').read()
                if len(data) < 88 or struct.unpack('<I', data[:4])[0] != 1 or data[40:44] != b' EMF':
                    continue
                emfs += 1
                seen, pos = set(), 0
                while pos + 8 <= len(data):
                    kind, size = struct.unpack('<II', data[pos:pos + 8])
                    if size < 8 or size % 4 or size > len(data) - pos:
                        damaged += 1
                        break
                    records[kind] += 1
                    seen.add(kind)
                    if kind == 70 and data[pos + 12:pos + 16] == b'EMF+':
                        q, end = pos + 16, pos + size
                        while q + 12 <= end:
                            plus_kind, _, plus_size = struct.unpack('<HHI', data[q:q + 8])
                            if plus_size < 12:
                                break
                            plus[plus_kind] += 1
                            q += plus_size
                    pos += size
                    if kind == 14:
                        break
                files.update(seen)
    print(f'{emfs} EMFs, {damaged} with a record that does not fit')
    print(f'{"type":>10} {"record":<24} {"records":>8} {"files":>6}')
    for kind, count in sorted(records.items(), key=lambda item: (-files[item[0]], -item[1])):
        print(f'{kind:>10} {NAMES.get(kind, "?"):<24} {count:>8} {files[kind]:>6}')
    if plus:
        print('EMF+ records in comments (type, count):')
        print('  ' + ', '.join(f'0x{k:04X} {v}' for k, v in sorted(plus.items())))


if __name__ == '__main__':
    main()
