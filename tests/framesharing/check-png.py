"""Decodes a PNG with nothing but the standard library (zlib) and checks it is one frame of the
test pattern, which the checker program (kestrow_pattern_check) judges from the decoded pixels:
usage: check-png.py CHECKER FILE WIDTH HEIGHT."""
import struct
import subprocess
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


checker, path, expected = sys.argv[1], sys.argv[2], (int(sys.argv[3]), int(sys.argv[4]))
width, height, rows = decode(path)
assert (width, height) == expected, f"size {width}x{height}"
# The checker reads B, G, R, A; the file holds R, G, B, A.
pixels = bytearray()
for row in rows:
    for x in range(0, len(row), 4):
        pixels += bytes((row[x + 2], row[x + 1], row[x], row[x + 3]))
verdict = subprocess.run([checker, str(width), str(height)], input=bytes(pixels), capture_output=True)
if verdict.returncode != 0:
    sys.exit(f"{path}: {(verdict.stdout + verdict.stderr).decode().strip()}")
