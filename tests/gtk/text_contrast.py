#!/usr/bin/env python3
"""The contrast of a line of text in a screenshot, as the WCAG defines it.

Usage: text_contrast.py WIDTH HEIGHT < RGB_BYTES   (8 bits a channel, row by row: the box of
the text, e.g. from `convert shot.png -crop WxH+X+Y -depth 8 rgb:-`).

The text's surroundings are the box's typical pixel (its median luminance: glyphs cover
less than half of a line's box); the text is the pixel that stands out most from them,
leaving out the top 1% as edge noise. Prints the ratio, e.g. "4.97".
"""
import sys


def channel(c):
    c /= 255.0
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


def luminance(r, g, b):
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b)


def main():
    w, h = int(sys.argv[1]), int(sys.argv[2])
    data = sys.stdin.buffer.read()
    if w <= 0 or h <= 0 or len(data) != w * h * 3:
        sys.exit(f"expected {w}x{h} RGB pixels, got {len(data)} bytes")
    lum = sorted(luminance(*data[i:i + 3]) for i in range(0, len(data), 3))
    bg = lum[len(lum) // 2]
    apart = sorted((abs(v - bg), v) for v in lum)
    text = apart[max(0, len(apart) - 1 - len(apart) // 100)][1]
    hi, lo = max(bg, text), min(bg, text)
    print(f"{(hi + 0.05) / (lo + 0.05):.2f}")


main()
