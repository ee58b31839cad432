#!/usr/bin/env python3
"""Draws the web manager's PNG images (web/static/img) with the standard library alone.

The images are committed; run this again only to change them.
"""
import math
import struct
import zlib
from pathlib import Path

OUT = Path(__file__).resolve().parent.parent / "web" / "static" / "img"
SS = 4  # samples per pixel side


def png(path, size, shade):
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    u = (x + (sx + 0.5) / SS) / size
                    v = (y + (sy + 0.5) / SS) / size
                    r, g, b, a = shade(u, v)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SS * SS
            alpha = acc[3] / n
            if alpha > 0:
                px = [round(acc[i] / acc[3]) for i in range(3)]
            else:
                px = [0, 0, 0]
            row += bytes(px + [round(alpha * 255)])
        rows.append(bytes(row))
    raw = zlib.compress(b"".join(rows), 9)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", raw)
    data += chunk(b"IEND", b"")
    path.write_bytes(data)


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def rounded_square(u, v, inset, radius):
    cx = min(max(u, inset + radius), 1 - inset - radius)
    cy = min(max(v, inset + radius), 1 - inset - radius)
    return math.hypot(u - cx, v - cy) <= radius


def logo(u, v):
    blue = (10, 91, 211, 1.0)
    if not rounded_square(u, v, 1 / 12, 1 / 6):
        return (0, 0, 0, 0.0)
    inside_letter = 0.25 <= u <= 0.75 and 0.35 <= v <= 0.69
    if inside_letter:
        flap = min(segment_distance(u, v, 0.25, 0.35, 0.5, 0.54),
                   segment_distance(u, v, 0.5, 0.54, 0.75, 0.35))
        if flap < 0.035:
            return blue
        return (255, 255, 255, 1.0)
    return blue


def mark(colour, strokes):
    def shade(u, v):
        if math.hypot(u - 0.5, v - 0.5) > 0.46:
            return (0, 0, 0, 0.0)
        for ax, ay, bx, by in strokes:
            if segment_distance(u, v, ax, ay, bx, by) < 0.06:
                return (255, 255, 255, 1.0)
        return colour + (1.0,)
    return shade


png(OUT / "favicon.png", 32, logo)
png(OUT / "error.png", 32, mark((220, 53, 69), [(0.33, 0.33, 0.67, 0.67), (0.67, 0.33, 0.33, 0.67)]))
png(OUT / "success.png", 32, mark((40, 167, 69), [(0.28, 0.52, 0.44, 0.68), (0.44, 0.68, 0.72, 0.36)]))
