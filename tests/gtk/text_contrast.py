#!/usr/bin/env python3
"""The contrast of lines of text in a screenshot, as the WCAG defines it.

Usage: text_contrast.py WIDTH HEIGHT X,Y,W,H... < RGB_BYTES
The image comes as 8 bits a channel, row by row (e.g. `convert shot.png -depth 8 rgb:-`);
each X,Y,W,H is the box of one line of text in it.

A text's surroundings are its box's typical pixel (the median luminance: glyphs cover less
than half of a line's box); the text is the pixel that stands out most from them, leaving
out the top 1% as edge noise. Prints one ratio a box, e.g. "4.97".
"""
import sys


def channel(c):
    c /= 255.0
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


def luminance(r, g, b):
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b)


def contrast(lum):
    lum = sorted(lum)
    bg = lum[len(lum) // 2]
    apart = sorted((abs(v - bg), v) for v in lum)
    text = apart[max(0, len(apart) - 1 - len(apart) // 100)][1]
    hi, lo = max(bg, text), min(bg, text)
    return (hi + 0.05) / (lo + 0.05)


def main():
    w, h = int(sys.argv[1]), int(sys.argv[2])
    data = sys.stdin.buffer.read()
    if w <= 0 or h <= 0 or len(data) != w * h * 3:
        sys.exit(f"expected {w}x{h} RGB pixels, got {len(data)} bytes")
    for box in sys.argv[3:]:
        x, y, bw, bh = (int(v) for v in box.split(","))
        if bw <= 0 or bh <= 0 or x < 0 or y < 0 or x + bw > w or y + bh > h:
            sys.exit(f"box {box} is not inside the {w}x{h} image")
        lum = [luminance(*data[(row * w + col) * 3:(row * w + col) * 3 + 3])
               for row in range(y, y + bh) for col in range(x, x + bw)]
        print(f"{contrast(lum):.2f}")


main()
