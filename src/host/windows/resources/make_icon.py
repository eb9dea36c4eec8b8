#!/usr/bin/env python3
"""Draws the program icon and writes it as an icon file of PNG-compressed images.

Usage: make_icon.py OUT.ico
"""
import struct
import sys
import zlib

SIZES = [16, 24, 32, 48, 64, 128, 256]


def pixel(x: float, y: float) -> tuple[int, int, int, int]:
    """RGBA at a point of the unit square: a rounded tile with a speech bubble."""
    cx, cy = x - 0.5, y - 0.5
    r = 0.18  # corner radius of the tile
    dx, dy = max(abs(cx) - (0.5 - r), 0.0), max(abs(cy) - (0.5 - r), 0.0)
    if dx * dx + dy * dy > r * r:
        return (0, 0, 0, 0)
    bubble = (cx / 0.30) ** 2 + ((cy + 0.04) / 0.24) ** 2 <= 1.0
    tail = 0.05 < cx < 0.22 and 0.12 < cy < 0.30 and (cy - 0.12) < (0.22 - cx)
    if bubble or tail:
        return (255, 255, 255, 255)
    return (22, 112, 120, 255)


def png(size: int) -> bytes:
    rows = bytearray()
    for j in range(size):
        rows.append(0)  # filter: none
        for i in range(size):
            rows.extend(pixel((i + 0.5) / size, (j + 0.5) / size))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
            + chunk(b"IEND", b""))


def main() -> None:
    images = [png(s) for s in SIZES]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        side = 0 if size == 256 else size
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in images:
        out += data
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
