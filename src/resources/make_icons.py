#!/usr/bin/env python3
"""Draws Quillmoor's icons and writes them as .ico files beside this script.

The picture: a globe behind two small monitors whose screens show the state,
green (connected), yellow (connecting) or dark red (disconnected); the
application icon has blue-green screens. The 16 pixel image is drawn pixel by
pixel from the map below; the larger images (20, 24, 32 and 48 pixels, for
125 to 200 %) are drawn from the same shapes, smoothed with 8 x 8 samples per
pixel, their outlines whole pixels wide so that they stay crisp.

Every image is written twice, at 32 bits per pixel (BGRA with an alpha
channel) and at 8 bits per pixel (256-colour palette); both carry the 1-bit
AND mask. Only integer and plain float arithmetic is used, so every run writes
the same bytes.

Usage: python3 make_icons.py
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# Screen colours per icon, from the top row of the screen to the bottom row.
SCREENS = {
    "app": ((150, 232, 240), (22, 150, 170)),
    "connected": ((150, 236, 130), (26, 150, 40)),
    "connecting": ((255, 240, 130), (226, 168, 0)),
    "disconnected": ((220, 80, 80), (122, 10, 10)),
}

# File name, screen colours, image sizes: every size Windows asks for from
# 100 to 200 % (small icons 16, 20, 24 and 32 pixels, big ones 32 and 48).
SIZES = (48, 32, 24, 20, 16)
ICONS = [
    ("app.ico", "app", SIZES),
    ("connected.ico", "connected", SIZES),
    ("connecting.ico", "connecting", SIZES),
    ("disconnected.ico", "disconnected", SIZES),
]

FRAME = (58, 64, 76)
BEZEL = (206, 209, 215)
NECK = (126, 130, 138)
FOOT = (88, 92, 100)
GLOBE_EDGE = (20, 58, 124)
OCEAN_LIGHT = (120, 182, 246)
OCEAN = (52, 122, 214)
OCEAN_DARK = (28, 82, 172)
GRID = (226, 242, 255)
GLINT = (255, 255, 255)

# The 16 x 16 picture. Digits 1 to 4 are the screen rows, top to bottom.
PIXELS_16 = [
    "......EEEE......",
    "....EEhggoEE....",
    "....EhgoogoE....",
    "...EhhgoogodE...",
    "...EhogoogodE...",
    "...EggggggggE...",
    "...EoogoogddE...",
    "FFFFFFgodgFFFFFF",
    "F1111FdggdF1111F",
    "F2222FEEEEF2222F",
    "F3333F....F3333F",
    "F4444F....F4444F",
    "FBBBBF....FBBBBF",
    "FFFFFF....FFFFFF",
    "..NN........NN..",
    ".TTTT......TTTT.",
]

PIXEL_COLOURS = {
    "F": FRAME,
    "B": BEZEL,
    "N": NECK,
    "T": FOOT,
    "E": GLOBE_EDGE,
    "h": OCEAN_LIGHT,
    "o": OCEAN,
    "d": OCEAN_DARK,
    "g": GRID,
}


def mix(a, b, t):
    """Colour between a (t = 0) and b (t = 1)."""
    t = min(1.0, max(0.0, t))
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def render_16(screen):
    """The 16 pixel image from the pixel map: rows of (r, g, b, a)."""
    top, bottom = screen
    rows = []
    for line in PIXELS_16:
        row = []
        for ch in line:
            if ch == ".":
                row.append((0, 0, 0, 0))
                continue
            if ch in "1234":
                c = mix(top, bottom, (int(ch) - 1) / 3.0)
            else:
                c = PIXEL_COLOURS[ch]
            row.append(tuple(int(v + 0.5) for v in c) + (255,))
        rows.append(row)
    return rows


class Shapes:
    """The picture of PIXELS_16 as shapes on a 16 x 16 grid, for larger images.

    Outlines and grid lines are given in pixels of the target image, so that
    they stay sharp and do not grow with the picture.
    """

    SAMPLES = 8  # per pixel and axis

    def __init__(self, screen, size):
        self.screen_top, self.screen_bottom = screen
        px = 16.0 / size  # grid units per pixel
        self.line = 2 * px
        self.grid = (0.5 if size <= 32 else 1.0) * px
        self.bezel = (size // 24) * px
        self.gx, self.gy, self.gr = 8.0, 5.0, 5.0
        self.monitors = [(0.0, 7.0, 6.0, 14.0), (10.0, 7.0, 16.0, 14.0)]

    def colour(self, x, y):
        """Colour at grid point (x, y), or None where the icon is clear."""
        for m in self.monitors:
            c = self.monitor(m, x, y)
            if c is not None:
                return c
        return self.globe(x, y)

    def globe(self, x, y):
        dx, dy = x - self.gx, y - self.gy
        r = self.gr
        d2 = dx * dx + dy * dy
        if d2 > r * r:
            return None
        inner = r - self.line
        if d2 > inner * inner:
            return GLOBE_EDGE
        w = self.grid
        # Equator a little below the centre, as if seen from above, and two
        # parallels.
        for p in (0.5, -2.5, 3.0):
            if abs(dy - p) < w:
                return GRID
        # A meridian ellipse through the poles, and the central meridian.
        t = 1.0 - (dy * dy) / (r * r)
        if t > 0.0 and (abs(abs(dx) - 2.6 * t ** 0.5) < w or abs(dx) < w):
            return GRID
        # Light from the top left.
        hx, hy = dx + r * 0.45, dy + r * 0.45
        shade = (hx * hx + hy * hy) ** 0.5 / (r * 1.5)
        if shade < 0.5:
            return mix(OCEAN_LIGHT, OCEAN, shade * 2.0)
        return mix(OCEAN, OCEAN_DARK, shade * 2.0 - 1.0)

    def monitor(self, m, x, y):
        left, top, right, bottom = m
        cx = (left + right) / 2.0
        line = self.line
        # Stand: a neck under the frame, a foot below it.
        if bottom <= y < bottom + 1.0:
            return NECK if abs(x - cx) < 1.0 else None
        if bottom + 1.0 <= y < bottom + 2.0:
            return FOOT if abs(x - cx) < 2.0 else None
        if not (left <= x < right and top <= y < bottom):
            return None
        if x < left + line or x >= right - line or y < top + line or y >= bottom - line:
            return FRAME
        # Screen inside a thin bezel; below it the bezel is one unit high.
        sl, st = left + line + self.bezel, top + line + self.bezel
        sr, sb = right - line - self.bezel, bottom - line - 1.0
        if sl <= x < sr and st <= y < sb:
            c = mix(self.screen_top, self.screen_bottom, (y - st) / (sb - st))
            if (x - sl) + (y - st) < 1.0:
                c = mix(c, GLINT, 0.6)
            return c
        return BEZEL

    def render(self, size):
        """Image of `size` x `size` pixels: rows of (r, g, b, a)."""
        n = self.SAMPLES
        scale = 16.0 / size
        rows = []
        for py in range(size):
            row = []
            for px in range(size):
                hits = 0
                acc = [0.0, 0.0, 0.0]
                for sy in range(n):
                    y = (py + (sy + 0.5) / n) * scale
                    for sx in range(n):
                        c = self.colour((px + (sx + 0.5) / n) * scale, y)
                        if c is not None:
                            hits += 1
                            acc[0] += c[0]
                            acc[1] += c[1]
                            acc[2] += c[2]
                if hits == 0:
                    row.append((0, 0, 0, 0))
                else:
                    alpha = (hits * 255 + n * n // 2) // (n * n)
                    row.append(tuple(int(v / hits + 0.5) for v in acc) + (alpha,))
            rows.append(row)
        return rows


def render(screen, size):
    if size == 16:
        return render_16(screen)
    return Shapes(screen, size).render(size)


def quantize(rows):
    """Palette of at most 256 colours and the palette index of every pixel.

    Index 0 is black, used for the clear pixels (the AND mask lets the
    background through there). Pixels at least half covered become opaque;
    their colours are reduced by median cut when there are too many.
    """
    opaque = sorted({p[:3] for row in rows for p in row if p[3] >= 128})
    limit = 255
    if len(opaque) <= limit:
        palette = opaque
    else:
        boxes = [opaque]
        while len(boxes) < limit:
            # Split the box with the widest channel range at its median.
            best = None
            for i, box in enumerate(boxes):
                if len(box) < 2:
                    continue
                for ch in range(3):
                    values = [c[ch] for c in box]
                    spread = max(values) - min(values)
                    if best is None or spread > best[0]:
                        best = (spread, i, ch)
            if best is None or best[0] == 0:
                break
            _, i, ch = best
            box = sorted(boxes.pop(i), key=lambda c: (c[ch], c))
            half = len(box) // 2
            boxes[i:i] = [box[:half], box[half:]]
        palette = []
        for box in boxes:
            k = len(box)
            palette.append(tuple((sum(c[ch] for c in box) + k // 2) // k for ch in range(3)))
    palette = [(0, 0, 0)] + palette
    index_of = {}
    indices = []
    for row in rows:
        out = []
        for p in row:
            if p[3] < 128:
                out.append(0)
                continue
            c = p[:3]
            if c not in index_of:
                index_of[c] = min(
                    range(1, len(palette)),
                    key=lambda i: (sum((palette[i][ch] - c[ch]) ** 2 for ch in range(3)), i),
                )
            out.append(index_of[c])
        indices.append(out)
    return palette, indices


def and_mask(rows, size):
    """1-bit mask, bottom row first, rows padded to 32 bits; 1 = clear."""
    stride = (size + 31) // 32 * 4
    out = bytearray()
    for row in reversed(rows):
        bits = bytearray(stride)
        for x, p in enumerate(row):
            if p[3] < 128:
                bits[x // 8] |= 0x80 >> (x % 8)
        out += bits
    return bytes(out)


def bitmap_header(size, bpp, image_bytes, colours):
    # BITMAPINFOHEADER; the height counts the colour image and the mask.
    return struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bpp, 0, image_bytes, 0, 0, colours, 0)


def dib_32(rows, size):
    """Header, BGRA pixels bottom row first, AND mask."""
    pixels = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a)) if a else bytes(4)
    mask = and_mask(rows, size)
    return bitmap_header(size, 32, len(pixels) + len(mask), 0) + bytes(pixels) + mask


def dib_8(rows, size):
    """Header, 256-entry palette, indices bottom row first, AND mask."""
    palette, indices = quantize(rows)
    stride = (size + 3) // 4 * 4
    pixels = bytearray()
    for row in reversed(indices):
        pixels += bytes(row) + bytes(stride - size)
    mask = and_mask(rows, size)
    table = bytearray()
    for r, g, b in palette + [(0, 0, 0)] * (256 - len(palette)):
        table += bytes((b, g, r, 0))
    return bitmap_header(size, 8, len(pixels) + len(mask), 256) + bytes(table) + bytes(pixels) + mask


def ico(images):
    """The .ico file for a list of (size, bits per pixel, DIB)."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries = b""
    data = b""
    for size, bpp, dib in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, bpp, len(dib), offset + len(data))
        data += dib
    return head + entries + data


def main():
    for name, screen, sizes in ICONS:
        images = []
        for size in sizes:
            rows = render(SCREENS[screen], size)
            images.append((size, 32, dib_32(rows, size)))
            images.append((size, 8, dib_8(rows, size)))
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(ico(images))


if __name__ == "__main__":
    main()
