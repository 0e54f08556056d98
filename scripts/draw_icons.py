#!/usr/bin/env python3
"""Draws Quillmere's icons: a quill over a rounded square for the bundle, the
black-on-transparent quill for the menu bar, and the same quill as a symbolic
SVG for Linux panels, which recolour it. Run it to remake icons/."""
import math
import struct
import zlib
from pathlib import Path

OUT = Path(__file__).resolve().parent.parent / "icons"


def png(width, height, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    rows = b"".join(b"\x00" + bytes(rgba[y * width * 4:(y + 1) * width * 4]) for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def quill_coverage(x, y):
    """How much of the unit square's point (x, y) in [0,1]^2 the quill covers."""
    # The feather: a leaf shape along the diagonal from bottom-left to top-right.
    cx, cy = x - 0.5, y - 0.5
    u = (cx + -cy) / math.sqrt(2)   # along the quill, tip towards the top right
    v = (cx + cy) / math.sqrt(2)    # across it
    inside = 0.0
    if -0.30 <= u <= 0.42:
        t = (u + 0.30) / 0.72
        half = 0.17 * math.sin(math.pi * t) ** 0.8 * (1.0 - 0.35 * t)
        if abs(v - 0.03 * math.sin(math.pi * t)) <= half:
            inside = 1.0
            # The shaft is cut out of the vane, with a few barbs' notches.
            if abs(v) < 0.012 and u > -0.25:
                inside = 0.0
            if v > 0 and ((u * 22) % 1.0) < 0.12 and abs(v) > half * 0.55:
                inside = 0.0
    # The nib: the shaft running on past the vane to the bottom left.
    if -0.44 <= u <= -0.28 and abs(v) <= 0.018 * (u + 0.46) / 0.18:
        inside = 1.0
    return inside


def render(size, draw, samples=4):
    rgba = bytearray(size * size * 4)
    for py in range(size):
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) / size
                    y = (py + (sy + 0.5) / samples) / size
                    r, g, b, a = draw(x, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = samples * samples
            alpha = acc[3] / n
            i = (py * size + px) * 4
            if alpha > 0:
                rgba[i:i + 3] = bytes(int(round(c / acc[3] * 255)) for c in acc[:3])
            rgba[i + 3] = int(round(alpha * 255))
    return rgba


# The quill's geometry, shared by the bitmap and the outline.
VANE_FROM, VANE_TO = -0.30, 0.42
SHAFT_HALF, SHAFT_FROM = 0.012, -0.25
NIB_FROM, NIB_TO = -0.44, -0.28
NOTCH_PERIOD, NOTCH_WIDTH, NOTCH_DEPTH = 1 / 22, 0.12, 0.55


def vane(u):
    """The vane's centre line and half width at u along the quill."""
    t = (u - VANE_FROM) / (VANE_TO - VANE_FROM)
    half = 0.17 * math.sin(math.pi * t) ** 0.8 * (1.0 - 0.35 * t)
    return 0.03 * math.sin(math.pi * t), half


def nib_half(u):
    return 0.018 * (u + 0.46) / 0.18


def notched(u):
    return ((u / NOTCH_PERIOD) % 1.0) < NOTCH_WIDTH


def quill_outline():
    """The quill as closed polygons in (u, v), drawn with the non-zero rule:
    the vane and the nib counter-clockwise, the shaft's cut clockwise."""
    step = 0.002
    us = [VANE_FROM + i * step for i in range(int(round((VANE_TO - VANE_FROM) / step)) + 1)]
    # Each barb notch's edges, so the outline steps there as the bitmap does.
    k = math.ceil(VANE_FROM / NOTCH_PERIOD)
    while k * NOTCH_PERIOD < VANE_TO:
        start = k * NOTCH_PERIOD
        us += [start - 1e-6, start, start + NOTCH_WIDTH * NOTCH_PERIOD - 1e-6,
               start + NOTCH_WIDTH * NOTCH_PERIOD]
        k += 1
    us = sorted(u for u in set(us) if VANE_FROM <= u <= VANE_TO)
    upper, lower = [], []
    for u in us:
        c, half = vane(u)
        top = c + half
        if notched(u) and u > VANE_FROM:
            top = min(top, max(NOTCH_DEPTH * half, c - half))
        upper.append((u, top))
        lower.append((u, c - half))
    vane_poly = lower + upper[::-1]
    # The cut runs where the vane holds the whole shaft's width.
    cut_us = [u for u in us if u > SHAFT_FROM and vane(u)[0] - vane(u)[1] < -SHAFT_HALF
              and min(vane(u)[0] + vane(u)[1],
                      NOTCH_DEPTH * vane(u)[1] if notched(u) else 1) > SHAFT_HALF]
    cut = []
    if cut_us:
        a, b = cut_us[0], cut_us[-1]
        cut = [(a, -SHAFT_HALF), (a, SHAFT_HALF), (b, SHAFT_HALF), (b, -SHAFT_HALF)]
    nib = [(NIB_FROM, 0.0), (NIB_TO, -nib_half(NIB_TO)), (NIB_TO, nib_half(NIB_TO))]
    return [vane_poly, nib] + ([cut] if cut else [])


def menu_bar(x, y):
    # Template image: black, only the opacity carries the drawing.
    return (0.0, 0.0, 0.0, quill_coverage((x - 0.5) * 1.1 + 0.5, (y - 0.5) * 1.1 + 0.5))


# Colours of the panel icon where no host recolours it, light with a dark
# outline, which reads on dark and light panels alike; the outline's width
# in the 16-unit drawing, a pixel at the 22 pixels panels often draw at.
GLYPH, OUTLINE, OUTLINE_WIDTH = "#f4f4f4", "#1c1c1c", 0.75


def quill_hull():
    """The quill's vane and nib without notch or cut, coarsely: what its
    outline goes round."""
    step = 0.02
    us = [VANE_FROM + i * step for i in range(int(round((VANE_TO - VANE_FROM) / step)) + 1)]
    lower = [(u, vane(u)[0] - vane(u)[1]) for u in us]
    upper = [(u, vane(u)[0] + vane(u)[1]) for u in us]
    nib = [(NIB_FROM, 0.0), (NIB_TO, -nib_half(NIB_TO)), (NIB_TO, nib_half(NIB_TO))]
    return [lower + upper[::-1], nib]


def symbolic_svg(size=16):
    """The menu-bar quill as a symbolic icon, a light quill over a dark
    outline. Hosts that recolour (GTK and those built like it) fill every path
    with the panel's foreground: the two become one slightly bolder quill in
    that colour. Hosts that draw the file as it is show a quill that reads on
    dark and light panels alike. The outline is the quill's hull shifted all
    round, one path whose copies the non-zero rule joins."""
    def point(u, v):
        # (u, v) back to the unit square, then undo the menu-bar icon's zoom.
        qx = (u + v) / math.sqrt(2) + 0.5
        qy = (v - u) / math.sqrt(2) + 0.5
        return ((qx - 0.5) / 1.1 + 0.5) * size, ((qy - 0.5) / 1.1 + 0.5) * size

    def path(polys, dx=0.0, dy=0.0):
        return " ".join("M" + " L".join(f"{x + dx:.3f},{y + dy:.3f}"
                                        for x, y in (point(u, v) for u, v in poly)) + " Z"
                        for poly in polys)
    shifts = [(OUTLINE_WIDTH * math.cos(k * math.pi / 4), OUTLINE_WIDTH * math.sin(k * math.pi / 4))
              for k in range(8)]
    outline = " ".join(path(quill_hull(), dx, dy) for dx, dy in shifts)
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{size}" height="{size}" '
            f'viewBox="0 0 {size} {size}">\n'
            f'  <path fill="{OUTLINE}" fill-rule="nonzero" d="{outline}"/>\n'
            f'  <path fill="{GLYPH}" fill-rule="nonzero" d="{path(quill_outline())}"/>\n'
            '</svg>\n')


def bundle(x, y):
    # A rounded square with a dusk gradient, the quill in white on top.
    m, r = 0.06, 0.2
    dx = max(m + r - x, 0, x - (1 - m - r))
    dy = max(m + r - y, 0, y - (1 - m - r))
    if dx * dx + dy * dy > r * r:
        return (0, 0, 0, 0)
    t = y
    bg = (0.20 + 0.25 * t, 0.18 + 0.10 * t, 0.55 - 0.15 * t)
    q = quill_coverage((x - 0.5) * 1.35 + 0.5, (y - 0.5) * 1.35 + 0.5)
    return tuple(bg[k] * (1 - q) + 0.98 * q for k in range(3)) + (1.0,)


def icns(entries):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    OUT.mkdir(exist_ok=True)
    (OUT / "menu-bar-template.png").write_bytes(png(44, 44, render(44, menu_bar)))
    (OUT / "quillmere-symbolic.svg").write_text(symbolic_svg())
    sizes = {32: "32x32.png", 128: "128x128.png", 256: "128x128@2x.png"}
    made = {}
    for size, name in sizes.items():
        made[size] = png(size, size, render(size, bundle, samples=3))
        (OUT / name).write_bytes(made[size])
    made[512] = png(512, 512, render(512, bundle, samples=2))
    # PNG-bearing icns entries: 32x32, 128x128, 256x256, 512x512.
    (OUT / "icon.icns").write_bytes(icns([(b"icp5", made[32]), (b"ic07", made[128]),
                                          (b"ic08", made[256]), (b"ic09", made[512])]))


if __name__ == "__main__":
    main()
