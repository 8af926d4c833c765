#!/usr/bin/env python3
"""How often each WMF record type occurs in the WMFs under the given folders, and in how many
files, most files first. Placeable and plain WMFs count; other files are skipped; a record whose
size does not fit ends that file's count.
    bench/wmf_records.py [FOLDER...]    (default tests/data/corpus/wmf)
"""
import collections
import os
import struct
import sys

NAMES = {
    0x0000: 'EOF', 0x001E: 'SaveDC', 0x0035: 'RealizePalette', 0x0037: 'SetPalEntries',
    0x00F7: 'CreatePalette', 0x0102: 'SetBkMode', 0x0103: 'SetMapMode', 0x0104: 'SetROP2',
    0x0105: 'SetRelabs', 0x0106: 'SetPolyFillMode', 0x0107: 'SetStretchBltMode',
    0x0108: 'SetTextCharExtra', 0x0127: 'RestoreDC', 0x012A: 'InvertRegion',
    0x012B: 'PaintRegion', 0x012C: 'SelectClipRegion', 0x012D: 'SelectObject',
    0x012E: 'SetTextAlign', 0x0139: 'ResizePalette', 0x0142: 'DIBCreatePatternBrush',
    0x0149: 'SetLayout', 0x01F0: 'DeleteObject', 0x01F9: 'CreatePatternBrush',
    0x0201: 'SetBkColor', 0x0209: 'SetTextColor', 0x020A: 'SetTextJustification',
    0x020B: 'SetWindowOrg', 0x020C: 'SetWindowExt', 0x020D: 'SetViewportOrg',
    0x020E: 'SetViewportExt', 0x020F: 'OffsetWindowOrg', 0x0211: 'OffsetViewportOrg',
    0x0213: 'LineTo', 0x0214: 'MoveTo', 0x0220: 'OffsetClipRgn', 0x0228: 'FillRegion',
    0x0231: 'SetMapperFlags', 0x0234: 'SelectPalette', 0x02FA: 'CreatePenIndirect',
    0x02FB: 'CreateFontIndirect', 0x02FC: 'CreateBrushIndirect', 0x0324: 'Polygon',
    0x0325: 'Polyline', 0x0400: 'ScaleWindowExt', 0x0412: 'ScaleViewportExt',
    0x0415: 'ExcludeClipRect', 0x0416: 'IntersectClipRect', 0x0418: 'Ellipse',
    0x0419: 'FloodFill', 0x041B: 'Rectangle', 0x041F: 'SetPixel', 0x0429: 'FrameRegion',
    0x0436: 'AnimatePalette', 0x0521: 'TextOut', 0x0538: 'PolyPolygon', 0x0548: 'ExtFloodFill',
    0x061C: 'RoundRect', 0x061D: 'PatBlt', 0x0626: 'Escape', 0x062F: 'DrawText',
    0x06FE: 'CreateBitmapIndirect', 0x06FF: 'CreateRegion', 0x0817: 'Arc', 0x081A: 'Pie',
    0x0830: 'Chord', 0x0922: 'BitBlt', 0x0940: 'DIBBitBlt', 0x0A32: 'ExtTextOut',
    0x0B23: 'StretchBlt', 0x0B41: 'DIBStretchBlt', 0x0D33: 'SetDIBitsToDevice',
    0x0F43: 'StretchDIBits',
}


def records_at(data):
    """Where the records start, or None when this is no WMF."""
    start = 22 if len(data) >= 22 and struct.unpack('<I', data[:4])[0] == 0x9AC6CDD7 else 0
    if len(data) < start + 18:
        return None
    kind, header_words = struct.unpack('<HH', data[start:start + 4])
    if kind not in (1, 2) or header_words < 9:
        return None
    return start + header_words * 2


def main():
    roots = sys.argv[1:] or ['tests/data/corpus/wmf']
    records, files = collections.Counter(), collections.Counter()
    wmfs = damaged = 0
    for root in roots:
        for folder, _, names in os.walk(root):
            for name in sorted(names):
                data = open(os.path.join(folder, name), 'rb').read()
                pos = records_at(data)
                if pos is None:
                    continue
                wmfs += 1
                seen = set()
                while pos + 6 <= len(data):
                    words, kind = struct.unpack('<IH', data[pos:pos + 6])
                    if words < 3 or words * 2 > len(data) - pos:
                        damaged += 1
                        break
                    records[kind] += 1
                    seen.add(kind)
                    if kind == 0:
                        break
                    pos += words * 2
                files.update(seen)
    print(f'{wmfs} WMFs, {damaged} with a record that does not fit')
    print(f'{"type":>6} {"record":<22} {"records":>8} {"files":>6}')
    for kind, count in sorted(records.items(), key=lambda item: (-files[item[0]], -item[1])):
        print(f'0x{kind:04X} {NAMES.get(kind, "?"):<22} {count:>8} {files[kind]:>6}')


if __name__ == '__main__':
    main()
