#!/usr/bin/python3
"""Builds the animated PNG fixtures of the APNG tests, written here with zlib and struct only.

  make_fixtures.py synthetic OUTDIR    animations covering colour types, keys, dispose and blend
                                       operations, delays and loop counts (one file per case)
  make_fixtures.py malformed OUTDIR    damaged animations, each breaking one rule
  make_fixtures.py road-ready SRC DST  an APNG whose default image is outside the animation made
                                       into one whose first frame is the default image: the hidden
                                       IDAT dropped, the first frame's fdAT data written as IDAT,
                                       sequence numbers renumbered
"""
import os
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunk(ctype, payload):
    body = ctype + payload
    return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def read_chunks(data):
    pos, out = 8, []
    while pos + 12 <= len(data):
        length, ctype = struct.unpack(">I4s", data[pos:pos + 8])
        out.append((ctype, data[pos + 8:pos + 8 + length]))
        pos += 12 + length
        if ctype == b"IEND":
            break
    return out


def road_ready(src, dst):
    chunks = read_chunks(open(src, "rb").read())
    out, sequence, first_frame, seen_fctl = [], 0, False, False
    for ctype, payload in chunks:
        if ctype == b"IDAT" and not seen_fctl:
            continue  # the hidden default image
        if ctype == b"fcTL":
            first_frame = not seen_fctl
            seen_fctl = True
            payload = struct.pack(">I", sequence) + payload[4:]
            sequence += 1
        elif ctype == b"fdAT":
            if first_frame:
                out.append(chunk(b"IDAT", payload[4:]))
                continue
            payload = struct.pack(">I", sequence) + payload[4:]
            sequence += 1
        out.append(chunk(ctype, payload))
    open(dst, "wb").write(SIGNATURE + b"".join(out))


# ---- Synthetic animations ----

CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def pack_rows(pixels, width, height, color_type, depth):
    """Pixels: one tuple of samples per pixel (row-major); returns the unfiltered rows."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        row = pixels[y * width:(y + 1) * width]
        if depth == 8:
            for p in row:
                rows += bytes(p)
        elif depth == 16:
            for p in row:
                for s in p:
                    rows += struct.pack(">H", s)
        else:
            bits, acc, n = 0, 0, 0
            for p in row:
                for s in p:
                    acc = (acc << depth) | s
                    bits += depth
                    if bits == 8:
                        rows.append(acc)
                        acc = bits = 0
            if bits:
                rows.append(acc << (8 - bits))
    return bytes(rows)


def adam7_rows(pixels, width, height, color_type, depth):
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    out = b""
    for x0, y0, dx, dy in passes:
        sub = [pixels[y * width + x] for y in range(y0, height, dy) for x in range(x0, width, dx)]
        pw, ph = len(range(x0, width, dx)), len(range(y0, height, dy))
        if pw and ph:
            out += pack_rows(sub, pw, ph, color_type, depth)
    return out


def write_apng(path, width, height, color_type, frames, depth=8, plays=0, plte=None, trns=None, interlace=0):
    """frames: dicts with x, y, w, h, pixels (tuples), delay (num, den), dispose, blend."""
    ihdr = struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, interlace)
    out = [chunk(b"IHDR", ihdr), chunk(b"acTL", struct.pack(">II", len(frames), plays))]
    if plte is not None:
        out.append(chunk(b"PLTE", bytes(plte)))
    if trns is not None:
        out.append(chunk(b"tRNS", bytes(trns)))
    sequence = 0
    for i, f in enumerate(frames):
        fctl = struct.pack(">IIIIIHHBB", sequence, f["w"], f["h"], f["x"], f["y"], f["delay"][0], f["delay"][1],
                           f.get("dispose", 0), f.get("blend", 0))
        out.append(chunk(b"fcTL", fctl))
        sequence += 1
        rows = (adam7_rows if interlace else pack_rows)(f["pixels"], f["w"], f["h"], color_type, depth)
        data = zlib.compress(rows, 9)
        if i == 0:
            out.append(chunk(b"IDAT", data))
        else:
            out.append(chunk(b"fdAT", struct.pack(">I", sequence) + data))
            sequence += 1
    out.append(chunk(b"IEND", b""))
    with open(path, "wb") as fh:
        fh.write(SIGNATURE + b"".join(out))


class Lcg:
    """Reproducible pseudo-random numbers for the pictures."""

    def __init__(self, seed):
        self.x = seed

    def next(self, n):
        self.x = (self.x * 1103515245 + 12345) & 0x7FFFFFFF
        return (self.x >> 8) % n


def picture(w, h, fn):
    return [fn(x, y) for y in range(h) for x in range(w)]


def frame(x, y, w, h, fn, delay=(1, 10), dispose=0, blend=0):
    return {"x": x, "y": y, "w": w, "h": h, "pixels": picture(w, h, fn), "delay": delay, "dispose": dispose,
            "blend": blend}


def synthetic(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    W, H = 40, 24
    r = Lcg(7)

    # Grey with a colour key: sub-rectangles, every dispose operation, blend over with keyed pixels.
    key = 200
    write_apng(os.path.join(out_dir, "grey_key_dispose_blend.png"), W, H, 0, [
        frame(0, 0, W, H, lambda x, y: ((x * 5 + y * 3) % 180,), dispose=1),
        frame(5, 4, 20, 10, lambda x, y: (key if (x + y) % 3 == 0 else 50 + x,), blend=1, dispose=2),
        frame(10, 8, 12, 12, lambda x, y: (key if x < 4 else 90 + y,), blend=1, dispose=0, delay=(3, 0)),
        frame(0, 0, 8, 8, lambda x, y: (10 * x,), delay=(0, 0)),
    ], trns=struct.pack(">H", key), plays=3)

    # RGB with a colour key, dispose background over a cleared area.
    k = (16, 32, 48)
    write_apng(os.path.join(out_dir, "rgb_key_background.png"), W, H, 2, [
        frame(0, 0, W, H, lambda x, y: (x * 6, y * 10, 128) if (x + y) % 7 else k, dispose=1),
        frame(8, 2, 16, 16, lambda x, y: k if x == y else (255 - x * 8, 40, y * 12), blend=1, dispose=1,
              delay=(7, 100)),
        frame(0, 10, W, 14, lambda x, y: (x * 3, x * 3, x * 3), blend=0, delay=(65535, 1000)),
    ], trns=bytes((0, k[0], 0, k[1], 0, k[2])))

    # Palette with translucent entries: blend over translucency, over a cleared area, dispose previous.
    plte, alphas = [], []
    for i in range(40):
        plte += [i * 6, 255 - i * 6, (i * 37) % 256]
        alphas.append(0 if i == 0 else (255 if i >= 20 else i * 12))
    write_apng(os.path.join(out_dir, "palette_translucent.png"), W, H, 3, [
        frame(0, 0, W, H, lambda x, y: (((x // 4) + (y // 4) * 10) % 40,), dispose=1),
        frame(4, 4, 24, 12, lambda x, y: ((x + y) % 40,), blend=1, dispose=2),
        frame(2, 2, 30, 16, lambda x, y: ((x * y) % 40,), blend=1, dispose=0),
        frame(0, 0, W, H, lambda x, y: (((x // 4) + (y // 4) * 10) % 40,), delay=(1, 20)),
    ], plte=plte, trns=alphas)

    # RGBA with translucent pixels composed over translucent pixels, and repeated canvases.
    write_apng(os.path.join(out_dir, "rgba_translucent_over.png"), W, H, 6, [
        frame(0, 0, W, H, lambda x, y: (x * 6, y * 10, 100, (x * 7 + y * 3) % 256)),
        frame(3, 3, 30, 15, lambda x, y: (200, x * 8, y * 16, (x * 11) % 256), blend=1),
        frame(0, 0, 1, 1, lambda x, y: (0, 0, 0, 0), blend=1, delay=(1, 10)),
        frame(0, 0, 1, 1, lambda x, y: (0, 0, 0, 0), blend=1, delay=(1, 20)),
        frame(10, 0, 20, 24, lambda x, y: (r.next(256), r.next(256), r.next(256), 255), dispose=2),
        frame(0, 0, W, H, lambda x, y: (9, 9, 9, 0), blend=1, delay=(0, 0)),
    ], plays=1)

    # Grey with alpha, binary alpha: becomes grey with a key.
    write_apng(os.path.join(out_dir, "grey_alpha_binary.png"), W, H, 4, [
        frame(0, 0, W, H, lambda x, y: ((x * 6 + y) % 256, 0 if (x * y) % 5 == 0 else 255)),
        frame(6, 6, 20, 10, lambda x, y: ((x * 12) % 256, 255 if x % 2 else 0), blend=1, dispose=1),
        frame(0, 0, W, H, lambda x, y: ((x + y * 5) % 256, 255)),
    ])

    # Opaque RGBA of 200 grey values: grey output with a key; frames merged by exact delays.
    greys = lambda x, y: (((x + y * W) * 7) % 200,) * 3 + (255,)
    write_apng(os.path.join(out_dir, "rgba_grey_many_values.png"), W, H, 6, [
        frame(0, 0, W, H, greys, delay=(1, 10)),
        frame(0, 0, W, H, greys, delay=(1, 20)),
        frame(0, 0, W, H, greys, delay=(0, 0)),
        frame(4, 4, 10, 10, lambda x, y: (30, 30, 30, 255), delay=(65535, 1)),
        frame(4, 4, 10, 10, lambda x, y: (30, 30, 30, 255), delay=(65535, 1)),
    ], plays=2)

    # RGBA with binary alpha and more than 256 colours: RGB with a key.
    write_apng(os.path.join(out_dir, "rgba_binary_many_colours.png"), W, H, 6, [
        frame(0, 0, W, H, lambda x, y: (x * 6 + 1, y * 10 + 1, (x * y) % 256, 0 if x == y else 255)),
        frame(5, 5, 30, 10, lambda x, y: (r.next(255) + 1, r.next(256), 77, 255 if x % 3 else 0), blend=0),
    ])

    # 16-bit RGBA frames, one of them interlaced in a separate file.
    write_apng(os.path.join(out_dir, "rgba16.png"), 16, 12, 6, [
        frame(0, 0, 16, 12, lambda x, y: (x * 4000, y * 5000, 30000 + x * 7, 65535 if y % 3 else x * 4000)),
        frame(2, 2, 8, 8, lambda x, y: (60000, x * 8000, 300, 40000), blend=1),
    ], depth=16)
    write_apng(os.path.join(out_dir, "grey2_interlaced.png"), 17, 11, 0, [
        frame(0, 0, 17, 11, lambda x, y: ((x + y) % 4,)),
        frame(3, 1, 9, 7, lambda x, y: ((x * y) % 4,), blend=1),
    ], depth=2, trns=struct.pack(">H", 3), interlace=1)

    # Frames of pure colours over the whole canvas, for "-resize=": no frame may take colour
    # from its neighbours.
    colours = [(0, 0, 0), (255, 255, 255), (255, 0, 0), (0, 0, 255)]
    write_apng(os.path.join(out_dir, "resize_seams.png"), 64, 48, 2,
               [frame(0, 0, 64, 48, lambda x, y, c=c: c) for c in colours])
    # Colours of one R + G + B sum, the first of them the background: none may take another's place.
    same_sum = [(255, 0, 0), (0, 255, 0), (0, 0, 255)]
    write_apng(os.path.join(out_dir, "resize_equal_sums.png"), 64, 48, 2,
               [frame(0, 0, 64, 48, lambda x, y, c=c: c) for c in same_sum])

    # Grey content carrying an RGB profile (the channel-swapping one of the palette fixture): the
    # output must keep a colour type that an RGB profile suits.
    profiled = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "data", "apng", "palette_icc_gbr.png")
    if os.path.exists(profiled):
        iccp = next(p for t, p in read_chunks(open(profiled, "rb").read()) if t == b"iCCP")
        path = os.path.join(out_dir, "grey_rgb_profile.png")
        grey = lambda x, y: (((x * 9 + y * 4) % 230),) * 3 + (255,)
        moved = lambda x, y: (((x * 20) % 256,) * 3 + (255,)) if 4 <= x < 16 and 4 <= y < 13 else grey(x, y)
        write_apng(path, W, H, 6, [frame(0, 0, W, H, grey)] + [frame(0, 0, W, H, moved) for _ in range(3)])
        data = open(path, "rb").read()
        with open(path, "wb") as fh:
            fh.write(data[:33] + chunk(b"iCCP", iccp) + data[33:])

    # Two frames on a larger canvas, for the runs that process two animations at once.
    write_apng(os.path.join(out_dir, "rgb_photo_like.png"), 96, 64, 2, [
        frame(0, 0, 96, 64, lambda x, y: ((x * 3 + r.next(8)) % 256, (y * 4 + r.next(8)) % 256, (x + y) % 256)),
        frame(20, 10, 40, 30, lambda x, y: ((x * 5 + r.next(8)) % 256, 90, (y * 6) % 256)),
        frame(0, 0, 96, 64, lambda x, y: ((x * 3) % 256, (y * 4) % 256, (x + y) % 256)),
    ])


# ---- Malformed animations ----

def base_chunks():
    """A small valid three-frame RGBA animation as a list of [type, payload]."""
    W, H = 8, 6
    ihdr = struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0)
    rows = lambda w, h, v: zlib.compress(bytes(sum(([0] + [v, 2 * v % 256, 3, 255] * w for _ in range(h)), [])))
    c = [[b"IHDR", ihdr], [b"acTL", struct.pack(">II", 3, 0)],
         [b"fcTL", struct.pack(">IIIIIHHBB", 0, W, H, 0, 0, 1, 10, 0, 0)], [b"IDAT", rows(W, H, 10)],
         [b"fcTL", struct.pack(">IIIIIHHBB", 1, 4, 3, 2, 2, 1, 10, 0, 0)], [b"fdAT", struct.pack(">I", 2) + rows(4, 3, 60)],
         [b"fcTL", struct.pack(">IIIIIHHBB", 3, 2, 2, 6, 4, 1, 10, 1, 1)], [b"fdAT", struct.pack(">I", 4) + rows(2, 2, 90)],
         [b"IEND", b""]]
    return c


def assemble(chunks):
    return SIGNATURE + b"".join(chunk(ctype, payload) for ctype, payload in chunks)


def zero_image(width, height):
    """zlib data of `height` unfiltered rows of `width` zero bytes, made row by row."""
    z = zlib.compressobj(9)
    row = bytes(width + 1)
    return b"".join(z.compress(row) for _ in range(height)) + z.flush()


def malformed(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    cases = {}

    def case(name, chunks=None, data=None):
        cases[name] = data if data is not None else assemble(chunks)

    valid = assemble(base_chunks())
    case("valid_base", base_chunks())
    c = base_chunks(); c[1][1] = struct.pack(">II", 2, 0); case("actl_count_low", c)
    c = base_chunks(); c[1][1] = struct.pack(">II", 4, 0); case("actl_count_high", c)
    c = base_chunks(); c[1][1] = c[1][1][:7]; case("actl_short", c)
    c = base_chunks(); c[4][1] = c[4][1][:25]; case("fctl_short", c)
    # acTL and fcTL have fixed lengths by the APNG format: a longer one is not read for its first bytes.
    c = base_chunks(); c[1][1] = c[1][1] + bytes(2); case("actl_long", c)
    c = base_chunks(); c[4][1] = c[4][1] + bytes(7); case("fctl_long", c)
    c = base_chunks(); c[5][1] = c[5][1][:3]; case("fdat_short", c)
    c = base_chunks(); c[4][1] = struct.pack(">I", 2) + c[4][1][4:]; case("sequence_gap", c)
    c = base_chunks(); c[5][1] = struct.pack(">I", 1) + c[5][1][4:]; case("sequence_repeat", c)
    c = base_chunks(); c[2][1] = struct.pack(">I", 1) + c[2][1][4:]; case("sequence_start", c)
    c = base_chunks(); c[6][1] = c[6][1][:4] + struct.pack(">IIII", 2, 2, 7, 4) + c[6][1][20:]; case("rect_outside", c)
    c = base_chunks(); c[2][1] = c[2][1][:4] + struct.pack(">IIII", 7, 6, 1, 0) + c[2][1][20:]; case("first_frame_offset", c)
    c = base_chunks(); c[6][1] = c[6][1][:24] + bytes((3, 0)); case("dispose_op_3", c)
    c = base_chunks(); c[6][1] = c[6][1][:24] + bytes((0, 2)); case("blend_op_2", c)
    c = base_chunks(); del c[5]; case("frame_without_data", c)
    c = base_chunks(); c.insert(1, [b"IHDR", c[0][1]]); case("two_ihdr", c)
    c = base_chunks(); c.insert(2, [b"acTL", c[1][1]]); case("two_actl", c)
    c = base_chunks(); c.insert(4, c.pop(1)); case("actl_after_idat", c)
    c = base_chunks(); c.insert(8, [b"tEX1", b"x"]); case("type_with_digit", c)
    c = base_chunks(); c[5][1] = c[5][1][:4] + zlib.compress(bytes(5)); case("frame_data_short", c)
    c = base_chunks(); c[3][1] = zlib.compress(bytes(20)); case("idat_short", c)
    c = base_chunks(); c[0][1] = struct.pack(">II", 16385, 6) + c[0][1][8:]; case("canvas_too_wide", c)
    c = base_chunks(); case("no_iend", data=assemble(c[:-1]))
    case("truncated", data=valid[:-30])
    bad_crc = bytearray(valid)
    bad_crc[valid.index(b"fdAT") + 10] ^= 0x40
    case("fdat_crc", data=bytes(bad_crc))
    c = base_chunks(); c.insert(3, [b"tEXt", bytes(8000001)]); case("chunk_over_8000000", c)
    # 2 frames of 16384 x 16384 pass every side limit but not the pixel cap of all canvases.
    ihdr = struct.pack(">IIBBBBB", 16384, 16384, 8, 0, 0, 0, 0)
    big = [[b"IHDR", ihdr], [b"acTL", struct.pack(">II", 2, 0)],
           [b"fcTL", struct.pack(">IIIIIHHBB", 0, 16384, 16384, 0, 0, 1, 10, 0, 0)],
           [b"IDAT", zero_image(16384, 16384)],
           [b"fcTL", struct.pack(">IIIIIHHBB", 1, 1, 1, 0, 0, 1, 10, 0, 0)],
           [b"fdAT", struct.pack(">I", 2) + zlib.compress(bytes(2))], [b"IEND", b""]]
    case("canvases_over_pixel_cap", big)
    # 65,537 one-pixel frames: more fcTL chunks than a 16-bit count holds.
    many = [[b"IHDR", struct.pack(">IIBBBBB", 4096, 4096, 8, 0, 0, 0, 0)], [b"acTL", struct.pack(">II", 65537, 0)],
            [b"fcTL", struct.pack(">IIIIIHHBB", 0, 4096, 4096, 0, 0, 1, 10, 0, 0)],
            [b"IDAT", zero_image(4096, 4096)]]
    tiny = zlib.compress(bytes(2))
    sequence = 1
    for _ in range(65536):
        many.append([b"fcTL", struct.pack(">IIIIIHHBB", sequence, 1, 1, 0, 0, 1, 10, 0, 0)])
        many.append([b"fdAT", struct.pack(">I", sequence + 1) + tiny])
        sequence += 2
    many.append([b"IEND", b""])
    case("frames_65537", many)
    # Frames that claim more pixels than their data can inflate to (deflate's 1032:1 at most):
    # the first frame, and a later one of a canvas whose first frame's data is right.
    c = base_chunks()
    c[0][1] = struct.pack(">II", 4096, 4096) + c[0][1][8:]
    c[2][1] = c[2][1][:4] + struct.pack(">II", 4096, 4096) + c[2][1][12:]
    case("claim_beyond_data_first_frame", c)
    claim = [[b"IHDR", struct.pack(">IIBBBBB", 4096, 4096, 8, 0, 0, 0, 0)], [b"acTL", struct.pack(">II", 2, 0)],
             [b"fcTL", struct.pack(">IIIIIHHBB", 0, 4096, 4096, 0, 0, 1, 10, 0, 0)],
             [b"IDAT", zero_image(4096, 4096)],
             [b"fcTL", struct.pack(">IIIIIHHBB", 1, 4096, 4096, 0, 0, 1, 10, 0, 0)],
             [b"fdAT", struct.pack(">I", 2) + zero_image(4096, 4)], [b"IEND", b""]]
    case("claim_beyond_data_later_frame", claim)
    # Palette animations with a pixel whose index lies beyond PLTE, in the first frame or in a
    # later one (decoders disagree about such pixels).
    def palette_animation(depth, first, later):
        W, H = 8, 6

        def rows(w, h, index_at):
            data = bytearray()
            for y in range(h):
                data.append(0)
                acc = bits = 0
                for x in range(w):
                    acc, bits = (acc << depth) | index_at(x, y), bits + depth
                    if bits == 8:
                        data.append(acc)
                        acc = bits = 0
            return zlib.compress(bytes(data))
        return [[b"IHDR", struct.pack(">IIBBBBB", W, H, depth, 3, 0, 0, 0)], [b"acTL", struct.pack(">II", 2, 0)],
                [b"PLTE", bytes((40, 80, 120, 200, 10, 10, 0, 255, 0))],
                [b"fcTL", struct.pack(">IIIIIHHBB", 0, W, H, 0, 0, 1, 10, 0, 0)], [b"IDAT", rows(W, H, first)],
                [b"fcTL", struct.pack(">IIIIIHHBB", 1, 4, 3, 2, 2, 1, 10, 0, 0)],
                [b"fdAT", struct.pack(">I", 2) + rows(4, 3, later)], [b"IEND", b""]]
    within = lambda x, y: (x + y) % 3
    beyond = lambda x, y: 3 if (x, y) == (1, 2) else (x + y) % 3
    case("palette_8bit_index_beyond_plte_first_frame", palette_animation(8, beyond, within))
    case("palette_2bit_index_beyond_plte_later_frame", palette_animation(2, within, beyond))
    # PLTE and tRNS chunks that decoders read differently (libpng drops such a tRNS).
    def with_chunk(chunks, before, ctype, payload):
        chunks.insert(before, [ctype, payload])
        return chunks
    case("trns_longer_than_plte", with_chunk(palette_animation(8, within, within), 3, b"tRNS", bytes(4)))
    case("trns_before_plte", with_chunk(palette_animation(8, within, within), 2, b"tRNS", bytes(2)))
    case("two_trns", with_chunk(with_chunk(palette_animation(8, within, within), 3, b"tRNS", bytes(1)), 3, b"tRNS", bytes(2)))
    case("trns_after_idat", with_chunk(palette_animation(8, within, within), 5, b"tRNS", bytes(2)))
    case("trns_with_alpha_channel", with_chunk(base_chunks(), 2, b"tRNS", bytes(6)))
    grey = palette_animation(8, within, within)
    grey[0][1] = grey[0][1][:9] + bytes((0,)) + grey[0][1][10:]
    del grey[2]  # no PLTE: an 8-bit grey animation
    case("grey_key_of_four_bytes", with_chunk(grey, 2, b"tRNS", bytes(4)))
    for name, data in cases.items():
        with open(os.path.join(out_dir, name + ".png"), "wb") as fh:
            fh.write(data)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "synthetic":
        synthetic(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "malformed":
        malformed(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "road-ready":
        road_ready(sys.argv[2], sys.argv[3])
    else:
        print(__doc__)
        sys.exit(2)
