#!/usr/bin/env python3
"""Draws the example bundle's pictures (bundles/common/pictures/*.png).

Plain Python (zlib and struct only), so the pictures can be redrawn anywhere:
    python3 examples/content/tools/make_pictures.py
"""
import math
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(__file__), "..", "bundles", "common", "pictures")


def write_png(path, w, h, px):
    raw = b"".join(b"\x00" + bytes(px[y * w * 4:(y + 1) * w * 4]) for y in range(h))

    def chunk(tag, data):
        c = struct.pack(">I", len(data)) + tag + data
        return c + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


class Canvas:
    def __init__(self, w, h, fill=(0, 0, 0, 0)):
        self.w, self.h = w, h
        self.px = list(fill) * (w * h)

    def blend(self, x, y, c, cover):
        if cover <= 0 or not (0 <= x < self.w and 0 <= y < self.h):
            return
        i = (y * self.w + x) * 4
        a = c[3] / 255.0 * cover
        da = self.px[i + 3] / 255.0
        oa = a + da * (1 - a)
        for k in range(3):
            if oa > 0:
                self.px[i + k] = int(round((c[k] * a + self.px[i + k] * da * (1 - a)) / oa))
        self.px[i + 3] = int(round(oa * 255))

    def shape(self, inside, box, color, ss=4):
        x0, y0, x1, y1 = [int(v) for v in box]
        for y in range(max(0, y0), min(self.h, y1 + 1)):
            for x in range(max(0, x0), min(self.w, x1 + 1)):
                n = 0
                for sy in range(ss):
                    for sx in range(ss):
                        if inside(x + (sx + 0.5) / ss, y + (sy + 0.5) / ss):
                            n += 1
                if n:
                    c = color(x, y) if callable(color) else color
                    self.blend(x, y, c, n / (ss * ss))

    def ellipse(self, cx, cy, rx, ry, color):
        self.shape(lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1,
                   (cx - rx - 1, cy - ry - 1, cx + rx + 1, cy + ry + 1), color)

    def rounded(self, x0, y0, x1, y1, r, color):
        def inside(x, y):
            if not (x0 <= x <= x1 and y0 <= y <= y1):
                return False
            dx = max(x0 + r - x, 0, x - (x1 - r))
            dy = max(y0 + r - y, 0, y - (y1 - r))
            return dx * dx + dy * dy <= r * r
        self.shape(inside, (x0 - 1, y0 - 1, x1 + 1, y1 + 1), color)

    def rotated_rect(self, cx, cy, w, h, deg, r, color):
        a = math.radians(deg)
        ca, sa = math.cos(a), math.sin(a)

        def inside(x, y):
            lx = (x - cx) * ca + (y - cy) * sa
            ly = -(x - cx) * sa + (y - cy) * ca
            if abs(lx) > w / 2 or abs(ly) > h / 2:
                return False
            dx = max(abs(lx) - (w / 2 - r), 0)
            dy = max(abs(ly) - (h / 2 - r), 0)
            return dx * dx + dy * dy <= r * r
        e = (w + h) / 2 + 2
        self.shape(inside, (cx - e, cy - e, cx + e, cy + e), color)
        return ca, sa


def table():
    c = Canvas(480, 270)
    c.ellipse(240, 140, 228, 122, (120, 84, 40, 255))     # rim
    c.ellipse(240, 140, 214, 110, (196, 156, 72, 255))    # gold edge
    c.ellipse(240, 140, 206, 103,
              lambda x, y: (20, int(110 - 40 * math.hypot((x - 240) / 206, (y - 140) / 103)), 52, 255))
    c.ellipse(240, 140, 150, 70, (30, 120, 62, 255))
    c.ellipse(240, 140, 146, 66, (24, 104, 54, 255))
    # three cards fanned in the middle
    for i, deg in enumerate((-14, 0, 14)):
        cx, cy = 200 + i * 40, 130 + abs(deg) * 0.6
        c.rotated_rect(cx + 2, cy + 3, 58, 82, deg, 6, (0, 0, 0, 90))
        c.rotated_rect(cx, cy, 58, 82, deg, 6, (250, 250, 246, 255))
        red = i != 1
        pip = (200, 30, 40, 255) if red else (25, 25, 30, 255)
        if red:  # a diamond
            c.shape(lambda x, y, cx=cx, cy=cy: abs(x - cx) / 12 + abs(y - cy) / 17 <= 1, (cx - 13, cy - 18, cx + 13, cy + 18), pip)
        else:    # a spade: a heart upside down and a stem
            c.ellipse(cx - 6, cy + 1, 7, 7, pip)
            c.ellipse(cx + 6, cy + 1, 7, 7, pip)
            c.shape(lambda x, y, cx=cx, cy=cy: y <= cy + 1 and abs(x - cx) <= (y - (cy - 14)) * 0.85, (cx - 13, cy - 15, cx + 13, cy + 2), pip)
            c.shape(lambda x, y, cx=cx, cy=cy: cy <= y <= cy + 14 and abs(x - cx) <= (y - cy) * 0.3 + 1, (cx - 6, cy, cx + 6, cy + 15), pip)
    # chip stacks
    for (sx, sy, col, n) in ((110, 190, (200, 40, 40), 5), (140, 200, (40, 90, 200), 3), (350, 195, (30, 30, 30), 4),
                             (378, 185, (230, 190, 40), 6)):
        for k in range(n):
            y = sy - k * 5
            c.ellipse(sx, y + 2, 17, 8, (0, 0, 0, 80))
            c.ellipse(sx, y, 17, 8, (int(col[0] * 0.7), int(col[1] * 0.7), int(col[2] * 0.7), 255))
            c.ellipse(sx, y - 1, 17, 8, col + (255,))
            c.ellipse(sx, y - 1, 11, 5, (245, 245, 245, 255))
            c.ellipse(sx, y - 1, 9, 4, col + (255,))
    write_png(os.path.join(OUT, "table.png"), c.w, c.h, c.px)


def button():
    # 9-slice: borders of 20 texels on every side (scene data says so)
    c = Canvas(64, 64)
    c.rounded(0, 1, 63, 63, 18, (0, 0, 0, 110))
    c.rounded(0, 0, 63, 61, 18, (255, 255, 255, 255))
    c.rounded(2, 2, 61, 30, 16, (255, 255, 255, 255))
    c.shape(lambda x, y: True, (0, 32, 63, 61), lambda x, y: (int(255 - (y - 32) * 2.2),) * 3 + (0,))
    # darken the lower half a little so the tint shows a bevel
    for y in range(34, 62):
        for x in range(64):
            i = (y * 64 + x) * 4
            if c.px[i + 3]:
                k = 1 - (y - 34) / 28 * 0.28
                for j in range(3):
                    c.px[i + j] = int(c.px[i + j] * k)
    write_png(os.path.join(OUT, "button.png"), c.w, c.h, c.px)


def background():
    # a tile of 64 x 64: dark felt with a faint diamond lattice
    c = Canvas(64, 64, (14, 22, 34, 255))
    for y in range(64):
        for x in range(64):
            d = min(abs((x + y) % 32 - 16), abs((x - y) % 32 - 16))
            if d < 1:
                c.blend(x, y, (40, 64, 90, 255), 0.6)
            elif d < 2:
                c.blend(x, y, (40, 64, 90, 255), 0.25)
    write_png(os.path.join(OUT, "background.png"), c.w, c.h, c.px)


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    table()
    button()
    background()
