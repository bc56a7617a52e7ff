"""Decodes a PNG with nothing but the standard library (zlib) and checks it is one frame of the
frame-sharing test pattern: usage: check-png.py FILE WIDTH HEIGHT."""
import struct
import sys
import zlib


def chunks(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG signature"
    offset = 8
    while offset < len(data):
        length, kind = struct.unpack(">I4s", data[offset:offset + 8])
        body = data[offset + 8:offset + 8 + length]
        crc, = struct.unpack(">I", data[offset + 8 + length:offset + 12 + length])
        assert zlib.crc32(kind + body) == crc, f"bad CRC in {kind}"
        yield kind, body
        offset += 12 + length


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else (b if pb <= pc else c)


def decode(path):
    data = open(path, "rb").read()
    idat = b""
    for kind, body in chunks(data):
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 6, 0), "want 8-bit RGBA, not interlaced"
        elif kind == b"IDAT":
            idat += body
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, previous, offset = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[offset], bytearray(raw[offset + 1:offset + 1 + stride])
        offset += 1 + stride
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = previous[i]
            upleft = previous[i - 4] if i >= 4 else 0
            line[i] = (line[i] + [0, left, up, (left + up) // 2, paeth(left, up, upleft)][kind]) & 0xFF
        rows.append(line)
        previous = line
    return width, height, rows


def pattern(x, y, frame):
    light = ((x // 32 + y // 32 + (frame & 0xFFFFFFFF) // 16) & 1) != 0
    return ((0xE0 if light else 0x20), (y + frame) & 0xFF, (x + 2 * frame) & 0xFF, 0xFF)  # R, G, B, A


width, height, rows = decode(sys.argv[1])
assert (width, height) == (int(sys.argv[2]), int(sys.argv[3])), f"size {width}x{height}"
# The frame number is not in the file: try every phase of the pattern that fits pixel (0, 0).
green = rows[0][1]
candidates = [f for f in range(256) if f == green]
for frame in candidates:
    if all(tuple(rows[y][4 * x:4 * x + 4]) == pattern(x, y, frame) for y in range(height) for x in range(width)):
        break
else:
    sys.exit(f"{sys.argv[1]} is not a frame of the test pattern")
