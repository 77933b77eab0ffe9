#!/usr/bin/env python3
"""Decodes an 8-bit RGB or RGBA PNG into a C++ source holding its RGBA pixels.

usage: png_to_rgba.py <in.png> <out.cpp>

The source defines qv::config::WINDOW_ICON_RGBA (the pixels, row by row, 4 bytes each) with
WINDOW_ICON_WIDTH and WINDOW_ICON_HEIGHT.
"""
import struct
import sys
import zlib


def decode(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if zlib.crc32(kind + body) != struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]:
            raise ValueError("bad checksum in chunk %r" % kind)
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        pos += 12 + length
    width, height, depth, color, _, _, interlace = header
    if depth != 8 or color not in (2, 6) or interlace != 0:
        raise ValueError("only 8-bit RGB/RGBA non-interlaced PNG files are supported")
    channels = 4 if color == 6 else 3
    stride = width * channels
    raw = zlib.decompress(idat)
    rows, prev = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, cur = line[0], bytearray(line[1:])
        for i in range(stride):
            a = cur[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                cur[i] = (cur[i] + a) & 255
            elif kind == 2:
                cur[i] = (cur[i] + b) & 255
            elif kind == 3:
                cur[i] = (cur[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                cur[i] = (cur[i] + pred) & 255
            elif kind != 0:
                raise ValueError("unknown filter %d" % kind)
        rows.append(bytes(cur))
        prev = cur
    pixels = bytearray()
    for row in rows:
        if channels == 4:
            pixels += row
        else:
            for x in range(width):
                pixels += row[x * 3:x * 3 + 3] + b"\xff"
    return width, height, bytes(pixels)


def main():
    src, out = sys.argv[1], sys.argv[2]
    with open(src, "rb") as f:
        width, height, pixels = decode(f.read())
    lines = []
    for i in range(0, len(pixels), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in pixels[i:i + 16]) + ",")
    text = (
        "// Generated from %s by png_to_rgba.py; do not edit.\n"
        "#include \"config/window_icon.h\"\n\n"
        "namespace qv::config {\n\n"
        "const std::uint32_t WINDOW_ICON_WIDTH = %d;\n"
        "const std::uint32_t WINDOW_ICON_HEIGHT = %d;\n"
        "const std::array<std::uint8_t, %d> WINDOW_ICON_RGBA = {\n%s\n};\n\n"
        "}  // namespace qv::config\n" % (src.rsplit("/", 1)[-1], width, height, len(pixels), "\n".join(lines)))
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
