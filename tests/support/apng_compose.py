#!/usr/bin/python3
"""Animated PNG compositor and validator used as a test oracle (APNG format).

It composes an animation the way a viewer shows it: every frame is cut out of the file as a
small still PNG and decoded by Pillow (only that), then composed onto the canvas by the APNG
dispose and blend rules, with the integer formula for blend over:
  sa = 255, or sa != 0 over da = 0: the frame pixel is copied; sa = 0: the canvas pixel stays;
  else f = sa * 255, g = (255 - sa) * da, s = f + g, colour = (cf * f + cc * g) // s, alpha = s // 255.
Fully transparent pixels are compared as 0, 0, 0, 0; delays are exact fractions (a denominator of 0
means 1/100 s). Colour keys (tRNS of grey and RGB images) are applied here, not by Pillow.

Command line:
  apng_compose.py compare A.png B.png [--psnr FLOOR]   exit 0 when B shows what A shows
  apng_compose.py compare-list LIST [--psnr FLOOR]     the same for every "A<tab>B" line of LIST,
                                                       B also validated; exit 0 when all pass
  apng_compose.py validate F.png                       exit 0 when F's APNG structure is sound
  apng_compose.py dump F.png OUT                       canvases as raw bytes (see dump())
  apng_compose.py dump-list LIST                       the same for every "F<tab>OUT" line of LIST
"""
import io
import math
import struct
import sys
import zlib
from fractions import Fraction

from PIL import Image

SIGNATURE = b"\x89PNG\r\n\x1a\n"


class ApngError(Exception):
    pass


def read_chunks(data):
    """(type, payload) of every chunk up to IEND; ApngError on a damaged list or CRC."""
    if data[:8] != SIGNATURE:
        raise ApngError("no PNG signature")
    pos, out = 8, []
    while True:
        if pos + 12 > len(data):
            raise ApngError("chunk list ends without IEND")
        length, ctype = struct.unpack(">I4s", data[pos:pos + 8])
        payload = data[pos + 8:pos + 8 + length]
        if len(payload) != length or pos + 12 + length > len(data):
            raise ApngError("chunk runs past the end")
        crc = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]
        if zlib.crc32(ctype + payload) & 0xFFFFFFFF != crc:
            raise ApngError("CRC of %r" % ctype)
        out.append((ctype.decode("latin-1"), payload))
        pos += 12 + length
        if ctype == b"IEND":
            return out


def make_chunk(ctype, payload):
    body = ctype.encode("latin-1") + payload
    return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


class Animation:
    """width, height, plays, still (no acTL), frames: list of (canvas bytes RGBA, Fraction delay)."""

    def __init__(self):
        self.width = self.height = self.plays = 0
        self.still = False
        self.frames = []


def decode_frame(ihdr, before, data, width, height):
    """One frame as RGBA bytes: a still PNG of the frame's size decoded by Pillow, keys applied."""
    new_ihdr = struct.pack(">II", width, height) + ihdr[8:]
    png = SIGNATURE + make_chunk("IHDR", new_ihdr)
    png += b"".join(make_chunk(t, p) for t, p in before)
    png += make_chunk("IDAT", data) + make_chunk("IEND", b"")
    im = Image.open(io.BytesIO(png))
    im.load()
    depth, ctype = ihdr[8], ihdr[9]
    trns = next((p for t, p in before if t == "tRNS"), None)
    if ctype in (0, 2) and trns is not None:
        if ctype == 0:
            key = struct.unpack(">H", trns[:2])[0]
            if im.mode.startswith("I"):
                raw = list(im.getdata())
                grey = [v >> 8 for v in raw]
            else:
                grey = list(im.convert("L").getdata())
                scale = 255 // ((1 << depth) - 1) if depth < 8 else 1
                raw = [v // scale for v in grey]
            out = bytearray()
            for g, r in zip(grey, raw):
                out += bytes((g, g, g, 0 if r == key else 255))
            return bytes(out)
        if depth == 8:
            key = struct.unpack(">HHH", trns[:6])
            out = bytearray()
            for r, g, b in im.convert("RGB").getdata():
                out += bytes((r, g, b, 0 if (r, g, b) == key else 255))
            return bytes(out)
    if im.mode.startswith("I"):
        return b"".join(bytes((v >> 8, v >> 8, v >> 8, 255)) for v in im.getdata())
    return im.convert("RGBA").tobytes()


def normalise(canvas):
    out = bytearray(canvas)
    for i in range(3, len(out), 4):
        if out[i] == 0:
            out[i - 3:i] = b"\0\0\0"
    return bytes(out)


def blend_over(canvas, cw, frame, x0, y0, w, h):
    for j in range(h):
        for i in range(w):
            s = (j * w + i) * 4
            d = ((y0 + j) * cw + x0 + i) * 4
            sa, da = frame[s + 3], canvas[d + 3]
            if sa == 255 or (sa != 0 and da == 0):
                canvas[d:d + 4] = frame[s:s + 4]
            elif sa != 0:
                f, g = sa * 255, (255 - sa) * da
                t = f + g
                for c in range(3):
                    canvas[d + c] = (frame[s + c] * f + canvas[d + c] * g) // t
                canvas[d + 3] = t // 255


def load_animation(path):
    with open(path, "rb") as fh:
        chunks = read_chunks(fh.read())
    if chunks[0][0] != "IHDR":
        raise ApngError("first chunk is not IHDR")
    ihdr = chunks[0][1]
    anim = Animation()
    anim.width, anim.height = struct.unpack(">II", ihdr[:8])
    before, idat, controls = [], b"", []   # controls: [fcTL payload, data]
    actl = None
    seen_idat = False
    for ctype, payload in chunks[1:]:
        if ctype == "acTL":
            actl = payload
        elif ctype == "fcTL":
            controls.append([payload, b"", seen_idat])
        elif ctype == "IDAT":
            seen_idat = True
            idat += payload
            if controls and not controls[-1][2]:
                controls[-1][1] += payload
        elif ctype == "fdAT":
            controls[-1][1] += payload[4:]
        elif ctype != "IEND" and not seen_idat:
            before.append((ctype, payload))
    W, H = anim.width, anim.height
    if actl is None:
        anim.still = True
        anim.frames = [(normalise(decode_frame(ihdr, before, idat, W, H)), None)]
        return anim
    anim.plays = struct.unpack(">I", actl[4:8])[0]
    canvas = bytearray(W * H * 4)
    for index, (fctl, data, _) in enumerate(controls):
        w, h, x0, y0, dn, dd, dispose, blend = struct.unpack(">IIIIHHBB", fctl[4:26])
        if index == 0 and dispose == 2:
            dispose = 1
        frame = decode_frame(ihdr, before, data, w, h)
        saved = bytes(canvas) if dispose == 2 else None
        if blend == 0:
            for j in range(h):
                d = ((y0 + j) * W + x0) * 4
                canvas[d:d + w * 4] = frame[j * w * 4:(j + 1) * w * 4]
        else:
            blend_over(canvas, W, frame, x0, y0, w, h)
        anim.frames.append((normalise(canvas), Fraction(dn, dd if dd else 100)))
        if dispose == 1:
            for j in range(h):
                d = ((y0 + j) * W + x0) * 4
                canvas[d:d + w * 4] = bytes(w * 4)
        elif dispose == 2:
            for j in range(h):
                d = ((y0 + j) * W + x0) * 4
                canvas[d:d + w * 4] = saved[d:d + w * 4]
    return anim


def psnr(a, b):
    se = sum((x - y) * (x - y) for x, y in zip(a, b))
    if se == 0:
        return math.inf
    return 10 * math.log10(255 * 255 * len(a) / se)


def compare(a, b, psnr_floor=None):
    """None when animation b shows what a shows, else a text saying where they differ."""
    if (a.width, a.height) != (b.width, b.height):
        return "canvas %dx%d against %dx%d" % (a.width, a.height, b.width, b.height)

    def same(x, y):
        return x == y if psnr_floor is None else psnr(x, y) >= psnr_floor

    if b.still:
        for i, (canvas, _) in enumerate(a.frames):
            if not same(canvas, b.frames[0][0]):
                return "still output differs from canvas %d" % i
        return None
    if a.still:
        return "animation written for a still image"
    if a.plays != b.plays:
        return "loop count %d against %d" % (a.plays, b.plays)

    def starts(anim):
        t, out = Fraction(0), []
        for _, delay in anim.frames:
            out.append(t)
            t += delay
        return out, t

    sa, ta = starts(a)
    sb, tb = starts(b)
    if ta != tb:
        return "total duration %s against %s" % (ta, tb)

    def shown(anim, st, t):
        k = max(i for i, s in enumerate(st) if s <= t)
        return anim.frames[k][0]

    for t in sorted(set(sa) | set(sb)):
        if not same(shown(a, sa, t), shown(b, sb, t)):
            return "pictures differ at %s s" % t
    return None


def inflated_size(data):
    d = zlib.decompressobj(0)
    out = d.decompress(data) + d.flush()
    if not d.eof:
        raise ApngError("deflate stream does not end")
    return len(out)


def filtered_size(ihdr, w, h):
    depth, ctype, interlace = ihdr[8], ihdr[9], ihdr[12]
    bits = depth * {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[ctype]

    def rows(pw, ph):
        return 0 if pw == 0 or ph == 0 else ph * (1 + (pw * bits + 7) // 8)

    if interlace == 0:
        return rows(w, h)
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    return sum(rows((w - x + dx - 1) // dx, (h - y + dy - 1) // dy) for x, y, dx, dy in passes)


def validate(path):
    """A list of faults in the APNG structure of the file (empty when sound)."""
    faults = []
    with open(path, "rb") as fh:
        try:
            chunks = read_chunks(fh.read())
        except ApngError as e:
            return [str(e)]
    ihdr = chunks[0][1]
    W, H = struct.unpack(">II", ihdr[:8])
    sequence, actl, fctls, frames, idat, seen_idat = 0, None, 0, [], b"", False
    for ctype, payload in chunks[1:]:
        if ctype in ("fcTL", "fdAT"):
            if struct.unpack(">I", payload[:4])[0] != sequence:
                faults.append("%s sequence number %d, expected %d" % (ctype, struct.unpack(">I", payload[:4])[0], sequence))
            sequence += 1
        if ctype == "acTL":
            actl = struct.unpack(">II", payload)
        elif ctype == "fcTL":
            fctls += 1
            w, h, x, y = struct.unpack(">IIII", payload[4:20])
            if w == 0 or h == 0 or x + w > W or y + h > H:
                faults.append("frame %d rectangle outside the canvas" % fctls)
            if fctls == 1 and not seen_idat and (x, y, w, h) != (0, 0, W, H):
                faults.append("first frame does not cover the canvas")
            frames.append([w, h, b"", seen_idat])
        elif ctype == "IDAT":
            seen_idat = True
            idat += payload
            if frames and not frames[-1][3]:
                frames[-1][2] += payload
        elif ctype == "fdAT":
            if not frames or not frames[-1][3]:
                faults.append("fdAT outside a frame")
            else:
                frames[-1][2] += payload[4:]
    if actl is not None and actl[0] != fctls:
        faults.append("acTL counts %d frames, %d fcTL" % (actl[0], fctls))
    if actl is None and fctls:
        faults.append("fcTL without acTL")
    try:
        if inflated_size(idat) != filtered_size(ihdr, W, H):
            faults.append("IDAT does not inflate to the image size")
        for i, (w, h, data, _) in enumerate(frames):
            if inflated_size(data) != filtered_size(ihdr, w, h):
                faults.append("frame %d data does not inflate to its rectangle" % i)
    except (zlib.error, ApngError) as e:
        faults.append("bad deflate data: %s" % e)
    return faults


def dump(path, out_path):
    """Writes: u32 width, height, plays, count, then per canvas u32 delay numerator and
    denominator (reduced) and width * height * 4 RGBA bytes; all little-endian."""
    a = load_animation(path)
    with open(out_path, "wb") as fh:
        fh.write(struct.pack("<IIII", a.width, a.height, a.plays, len(a.frames)))
        for canvas, delay in a.frames:
            delay = delay if delay is not None else Fraction(0)
            fh.write(struct.pack("<II", delay.numerator, delay.denominator))
            fh.write(canvas)


def main(argv):
    if len(argv) >= 3 and argv[1] == "compare":
        floor = float(argv[argv.index("--psnr") + 1]) if "--psnr" in argv else None
        try:
            message = compare(load_animation(argv[2]), load_animation(argv[3]), floor)
        except (ApngError, OSError, ValueError) as e:
            message = "unreadable: %s" % e
        if message:
            print("%s: %s" % (argv[3], message))
            return 1
        return 0
    if len(argv) >= 3 and argv[1] == "compare-list":
        floor = float(argv[argv.index("--psnr") + 1]) if "--psnr" in argv else None
        failures = 0
        with open(argv[2]) as fh:
            pairs = [line.rstrip("\n").split("\t") for line in fh if line.strip()]
        for a, b in pairs:
            try:
                message = compare(load_animation(a), load_animation(b), floor)
                faults = validate(b)
                if faults:
                    message = "; ".join(faults)
            except (ApngError, OSError, ValueError) as e:
                message = "unreadable: %s" % e
            if message:
                print("%s: %s" % (b, message))
                failures += 1
        return 1 if failures else 0
    if len(argv) == 3 and argv[1] == "validate":
        faults = validate(argv[2])
        for f in faults:
            print("%s: %s" % (argv[2], f))
        return 1 if faults else 0
    if len(argv) == 4 and argv[1] == "dump":
        dump(argv[2], argv[3])
        return 0
    if len(argv) == 3 and argv[1] == "dump-list":
        with open(argv[2]) as fh:
            for line in fh:
                if line.strip():
                    source, target = line.rstrip("\n").split("\t")
                    dump(source, target)
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
