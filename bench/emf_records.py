#!/usr/bin/env python3
"""How often each EMF record type occurs in the EMFs under the given folders, and in how many
files; with the EMF+ records inside comments counted apart (by record, by object kind, and the
files sorted into EMF+ only, dual and EMF+ without drawing). Files that are not EMFs are skipped;
a record whose size does not fit ends that file's count.
    bench/emf_records.py [--files] [FOLDER...]    (default tests/data/corpus/emf; --files lists
                                                   the files of each EMF+ kind)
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

PLUS_NAMES = {
    0x4001: 'Header', 0x4002: 'EndOfFile', 0x4003: 'Comment', 0x4004: 'GetDC',
    0x4005: 'MultiFormatStart', 0x4006: 'MultiFormatSection', 0x4007: 'MultiFormatEnd',
    0x4008: 'Object', 0x4009: 'Clear', 0x400A: 'FillRects', 0x400B: 'DrawRects',
    0x400C: 'FillPolygon', 0x400D: 'DrawLines', 0x400E: 'FillEllipse', 0x400F: 'DrawEllipse',
    0x4010: 'FillPie', 0x4011: 'DrawPie', 0x4012: 'DrawArc', 0x4013: 'FillRegion',
    0x4014: 'FillPath', 0x4015: 'DrawPath', 0x4016: 'FillClosedCurve',
    0x4017: 'DrawClosedCurve', 0x4018: 'DrawCurve', 0x4019: 'DrawBeziers', 0x401A: 'DrawImage',
    0x401B: 'DrawImagePoints', 0x401C: 'DrawString', 0x401D: 'SetRenderingOrigin',
    0x401E: 'SetAntiAliasMode', 0x401F: 'SetTextRenderingHint', 0x4020: 'SetTextContrast',
    0x4021: 'SetInterpolationMode', 0x4022: 'SetPixelOffsetMode',
    0x4023: 'SetCompositingMode', 0x4024: 'SetCompositingQuality', 0x4025: 'Save',
    0x4026: 'Restore', 0x4027: 'BeginContainer', 0x4028: 'BeginContainerNoParams',
    0x4029: 'EndContainer', 0x402A: 'SetWorldTransform', 0x402B: 'ResetWorldTransform',
    0x402C: 'MultiplyWorldTransform', 0x402D: 'TranslateWorldTransform',
    0x402E: 'ScaleWorldTransform', 0x402F: 'RotateWorldTransform', 0x4030: 'SetPageTransform',
    0x4031: 'ResetClip', 0x4032: 'SetClipRect', 0x4033: 'SetClipPath', 0x4034: 'SetClipRegion',
    0x4035: 'OffsetClip', 0x4036: 'DrawDriverString', 0x4037: 'StrokeFillPath',
    0x4038: 'SerializableObject', 0x4039: 'SetTSGraphics', 0x403A: 'SetTSClip',
}
PLUS_OBJECTS = {1: 'Brush', 2: 'Pen', 3: 'Path', 4: 'Region', 5: 'Image', 6: 'Font',
                7: 'StringFormat', 8: 'ImageAttributes', 9: 'CustomLineCap'}
# EMF records that draw: a file whose EMF+ records draw and whose EMF records do not (beyond
# what follows a GetDC) is EMF+ only.
DRAWING = set(range(2, 9)) | {15, 41, 42, 43, 44, 45, 46, 47, 53, 54, 55, 56, 62, 63, 64, 71, 72,
                              73, 74, 76, 77, 78, 79, 80, 81, 83, 84, 85, 86, 87, 88, 89, 90, 91,
                              92, 96, 97, 108, 114, 116, 118}
PLUS_DRAWING = set(range(0x4009, 0x401D)) | {0x4036, 0x4037}


def plus_records(data, pos, size):
    """The EMF+ records of the comment at pos: (type, flags) for each that fits."""
    q, end = pos + 16, pos + size
    while q + 12 <= end:
        kind, flags, plus_size = struct.unpack('<HHI', data[q:q + 8])
        if plus_size < 12 or plus_size > end - q:
            break
        yield kind, flags
        q += plus_size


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
    args = sys.argv[1:]
    list_files = '--files' in args
    roots = [a for a in args if a != '--files'] or ['tests/data/corpus/emf']
    records, files = collections.Counter(), collections.Counter()
    plus, plus_files, objects = collections.Counter(), collections.Counter(), collections.Counter()
    kinds = collections.defaultdict(list)
    emfs = damaged = 0
    for root in roots:
        for folder, _, names in os.walk(root):
            for name in sorted(names):
                path = os.path.join(folder, name)
                data = open(path, 'rb').read()
                if len(data) < 88 or struct.unpack('<I', data[:4])[0] != 1 or data[40:44] != b' EMF':
                    continue
                emfs += 1
                seen, plus_seen, pos = set(), set(), 0
                emf_draws = plus_draws = after_get_dc = False
                while pos + 8 <= len(data):
                    kind, size = struct.unpack('<II', data[pos:pos + 8])
                    if size < 8 or size % 4 or size > len(data) - pos:
                        damaged += 1
                        break
                    records[kind] += 1
                    seen.add(kind)
                    if kind == 70 and data[pos + 12:pos + 16] == b'EMF+':
                        for plus_kind, flags in plus_records(data, pos, size):
                            plus[plus_kind] += 1
                            plus_seen.add(plus_kind)
                            if plus_kind == 0x4008:
                                objects[PLUS_OBJECTS.get((flags >> 8) & 0x7F, '?')] += 1
                            plus_draws = plus_draws or plus_kind in PLUS_DRAWING
                            after_get_dc = plus_kind == 0x4004
                    elif kind in DRAWING and not after_get_dc:
                        emf_draws = True
                    pos += size
                    if kind == 14:
                        break
                files.update(seen)
                plus_files.update(plus_seen)
                if plus_seen:
                    kind = ('EMF+ only' if plus_draws and not emf_draws else
                            'dual' if plus_draws else 'EMF+ without drawing')
                    kinds[kind].append(os.path.relpath(path, root))
    print(f'{emfs} EMFs, {damaged} with a record that does not fit')
    print(f'{"type":>10} {"record":<24} {"records":>8} {"files":>6}')
    for kind, count in sorted(records.items(), key=lambda item: (-files[item[0]], -item[1])):
        print(f'{kind:>10} {NAMES.get(kind, "?"):<24} {count:>8} {files[kind]:>6}')
    if plus:
        print(f'EMF+ records in comments, in {sum(len(v) for v in kinds.values())} files:')
        print(f'{"type":>10} {"record":<24} {"records":>8} {"files":>6}')
        for kind, count in sorted(plus.items(), key=lambda item: (-plus_files[item[0]], -item[1])):
            print(f'    0x{kind:04X} {PLUS_NAMES.get(kind, "?"):<24} {count:>8} {plus_files[kind]:>6}')
        print('EMF+ objects by kind: ' +
              ', '.join(f'{k} {v}' for k, v in sorted(objects.items(), key=lambda i: -i[1])))
        print('Files by what draws (EMF drawing after a GetDC counts as EMF+): ' +
              ', '.join(f'{k} {len(v)}' for k, v in sorted(kinds.items())))
        if list_files:
            for kind, paths in sorted(kinds.items()):
                for p in paths:
                    print(f'  {kind}: {p}')


if __name__ == '__main__':
    main()
