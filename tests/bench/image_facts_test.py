#!/usr/bin/python3
"""bench/image_facts.py: the APNG compositor, colour keys, equal pictures in other encodings, and
the frame rules, on small animations written here chunk by chunk (APNG format)."""
import os
import struct
import sys
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import image_facts as facts  # noqa: E402

R, G, B, T = (255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255), (0, 0, 0, 0)


def chunk(ctype, payload):
    return struct.pack(">I", len(payload)) + ctype + payload + struct.pack(">I", zlib.crc32(ctype + payload))


def scanlines(pixels, depth=8, channels=4):
    """Filter-0 rows of pixels (rows of tuples, or of ints for grey) packed at depth bits."""
    out = b""
    for row in pixels:
        samples = [s for p in row for s in (p if isinstance(p, tuple) else (p,))]
        if depth == 16:
            data = b"".join(struct.pack(">H", s) for s in samples)
        elif depth == 8:
            data = bytes(samples)
        else:
            bits = "".join(format(s, "0%db" % depth) for s in samples)
            bits += "0" * (-len(bits) % 8)
            data = bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
        out += b"\0" + data
    return zlib.compress(out)


def png(width, height, image, frames=(), plays=0, default_is_frame=True, color_type=6, depth=8,
        trns=None, first_seq=0, num_frames=None):
    """An (animated) PNG. frames: (x, y, pixels, delay_num, delay_den, dispose, blend); with
    default_is_frame the first frame's pixels are the IDAT image."""
    channels = {0: 1, 6: 4}[color_type]
    parts = [facts.PNG_SIGNATURE, chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, 0))]
    if trns is not None:
        parts.append(chunk(b"tRNS", trns))
    seq = first_seq
    if frames:
        count = len(frames) if num_frames is None else num_frames
        parts.append(chunk(b"acTL", struct.pack(">II", count, plays)))
    idat = chunk(b"IDAT", scanlines(image, depth, channels)) if image is not None else None
    wrote_idat = False
    for i, (x, y, pixels, dn, dd, dispose, blend) in enumerate(frames):
        fctl = chunk(b"fcTL", struct.pack(">IIIIIHHBB", seq, len(pixels[0]), len(pixels), x, y, dn, dd, dispose, blend))
        seq += 1
        data = scanlines(pixels, depth, channels)
        if i == 0 and default_is_frame:
            parts += [fctl, chunk(b"IDAT", data)]
            wrote_idat = True
            continue
        if not wrote_idat:
            parts.append(idat)
            wrote_idat = True
        parts += [fctl, chunk(b"fdAT", struct.pack(">I", seq) + data)]
        seq += 1
    if not wrote_idat:
        parts.append(idat)
    parts.append(chunk(b"IEND", b""))
    return b"".join(parts)


def canvases(picture):
    """The frames as rows of 8-bit RGBA tuples, with their delays."""
    out = []
    for canvas, delay in picture.frames:
        rows = [[tuple(int(v) >> 8 for v in px) for px in row] for row in canvas]
        out.append((rows, delay))
    return out


class Compositing(unittest.TestCase):
    # Each case: frames as in png(), and the canvases shown, with their delays in seconds.
    CASES = [
        ("dispose to background clears only the frame's region",
         [(0, 0, [[R, R]], 1, 10, 0, 0), (1, 0, [[G]], 1, 10, 1, 0), (0, 0, [[B]], 1, 10, 0, 1)],
         [([[R, R]], "1/10"), ([[R, G]], "1/10"), ([[B, T]], "1/10")]),
        ("dispose to previous restores the canvas as it was before the frame",
         [(0, 0, [[R, R]], 1, 10, 2, 0), (0, 0, [[G]], 1, 10, 2, 0), (1, 0, [[B]], 1, 10, 0, 1)],
         [([[R, R]], "1/10"), ([[G, T]], "1/10"), ([[T, B]], "1/10")]),
        ("blend over: opaque source replaces, transparent source keeps, translucent mixes",
         [(0, 0, [[R, (0, 0, 200, 128), (0, 0, 200, 128)]], 1, 10, 0, 0),
          (0, 0, [[(0, 255, 0, 0), (9, 9, 9, 255), (200, 100, 0, 128)]], 1, 10, 0, 1)],
         # u = 128*255, v = 127*128: colour (s*u + d*v) // (u + v), alpha (u + v) // 255
         [([[R, (0, 0, 200, 128), (0, 0, 200, 128)]], "1/10"), ([[R, (9, 9, 9, 255), (133, 66, 66, 191)]], "1/10")]),
        ("a zero denominator means hundredths; equal canvases merge and add their delays",
         [(0, 0, [[R]], 3, 0, 0, 0), (0, 0, [[R]], 1, 10, 0, 0), (0, 0, [[G]], 0, 10, 0, 0)],
         [([[R]], "13/100"), ([[G]], "0")]),
    ]

    def test_canvases(self):
        for name, frames, expected in self.CASES:
            with self.subTest(name):
                width = max(x + len(p[0]) for x, _, p, *_ in frames)
                picture = facts.png_picture(png(width, 1, frames[0][2], frames))
                self.assertEqual([(rows, str(d)) for rows, d in canvases(picture)], expected)

    def test_default_image_outside_the_animation(self):
        data = png(1, 1, [[B]], [(0, 0, [[R]], 1, 1, 0, 0), (0, 0, [[G]], 1, 1, 0, 0)], default_is_frame=False)
        picture = facts.png_picture(data)
        self.assertEqual(picture.still.tolist(), [[[0, 0, 65535, 65535]]])
        self.assertEqual([rows for rows, _ in canvases(picture)], [[[R]], [[G]]])

    def test_grey_colour_key(self):
        # (depth, samples, key, alpha of each pixel); a key beyond the depth is cut to it, as
        # libpng reads it.
        cases = [(4, [15, 7], 15, [0, 65535]), (1, [1, 0], 255, [0, 65535]), (8, [255, 7], 0x1FF, [0, 65535]),
                 (2, [3, 1], 1, [65535, 0])]
        for depth, samples, key, alpha in cases:
            with self.subTest(depth=depth, key=key):
                data = png(2, 1, [samples], color_type=0, depth=depth, trns=struct.pack(">H", key))
                self.assertEqual(facts.png_picture(data).still[0, :, 3].tolist(), alpha)


class Equality(unittest.TestCase):
    def test_same_pictures_in_other_encodings(self):
        def wide(p):
            return tuple(v * 257 for v in p)
        two = [(0, 0, [[R, G]], 1, 10, 0, 0), (0, 0, [[B, B]], 1, 10, 0, 0)]
        cases = [
            ("16-bit samples", png(2, 1, [[R, G]], two),
             png(2, 1, None, [(0, 0, [[wide(R), wide(G)]], 1, 10, 0, 0), (0, 0, [[wide(B)] * 2], 1, 10, 0, 0)], depth=16)),
            ("delays in other units, an opaque frame blended over", png(2, 1, [[R, G]], two),
             png(2, 1, None, [(0, 0, [[R, G]], 10, 100, 0, 0), (0, 0, [[B, B]], 1, 10, 0, 1)])),
            ("an unchanged frame split in two with its delay shared", png(2, 1, [[R, G]], two),
             png(2, 1, None, [(0, 0, [[R, G]], 1, 20, 0, 0), (1, 0, [[G]], 1, 20, 0, 0), (0, 0, [[B, B]], 1, 10, 0, 0)])),
            ("the colour of transparent pixels", png(2, 1, [[(5, 6, 7, 0), G]]), png(2, 1, [[T, G]])),
            ("an animation that never changes the picture, and the still image",
             png(2, 1, [[R, G]], [(0, 0, [[R, G]], 1, 10, 0, 0), (1, 0, [[G]], 1, 10, 0, 1)], plays=1),
             png(2, 1, [[R, G]])),
        ]
        for name, first, second in cases:
            with self.subTest(name):
                a, b = facts.png_picture(first), facts.png_picture(second)
                self.assertIsNone(facts.difference(a, b))
                self.assertEqual(a.digest(), b.digest())
                self.assertEqual(facts.psnr(a, b), float("inf"))

    def test_differences_are_named(self):
        base = facts.png_picture(png(2, 1, [[R, G]], [(0, 0, [[R, G]], 1, 10, 0, 0), (0, 0, [[B, B]], 1, 10, 0, 0)]))
        cases = [
            (png(2, 1, [[R, G]]), "animation lost"),
            (png(2, 1, [[R, G]], [(0, 0, [[R, G]], 1, 10, 0, 0), (0, 0, [[B, B]], 1, 10, 0, 0)], plays=2),
             "loop count 0 became 2"),
            (png(2, 1, [[R, G]], [(0, 0, [[R, G]], 1, 10, 0, 0), (0, 0, [[B, B]], 1, 5, 0, 0)]),
             "animation length 1/5s became 3/10s"),
            (png(2, 1, [[R, G]], [(0, 0, [[R, G]], 1, 5, 0, 0), (0, 0, [[B, B]], 0, 1, 0, 0)]),
             "frame 0: delay 1/10s became 1/5s"),
            (png(2, 1, [[R, G]], [(0, 0, [[R, G]], 1, 10, 0, 0), (0, 0, [[B, (0, 0, 254, 255)]], 1, 10, 0, 0)]),
             "frame 1: 1 of 2 pixels differ, by up to 1 of 255"),
        ]
        for data, why in cases:
            with self.subTest(why):
                self.assertEqual(facts.difference(base, facts.png_picture(data)), why)


class FrameRules(unittest.TestCase):
    def test_broken_animations_are_refused(self):
        frames = [(0, 0, [[R]], 1, 10, 0, 0), (0, 0, [[G]], 1, 10, 0, 0)]
        cases = [
            ("sequence numbers not starting at 0", dict(first_seq=1), "fcTL sequence number out of order"),
            ("more frames counted than present", dict(num_frames=3), "acTL counts 3 frames, the file holds 2"),
            ("no frames counted", dict(num_frames=0), "acTL frame count 0"),
        ]
        for name, extra, why in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(facts.BadImage, why):
                    facts.png_picture(png(1, 1, [[R]], frames, **extra))
        with self.assertRaisesRegex(facts.BadImage, "bad fcTL"):
            facts.png_picture(png(1, 1, [[R]], [(0, 0, [[R]], 1, 10, 0, 0), (1, 0, [[G]], 1, 10, 0, 0)]))


if __name__ == "__main__":
    unittest.main()
