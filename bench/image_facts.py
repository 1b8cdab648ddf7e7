"""What bench/compare.py needs to know about one PNG, animated PNG or JPEG file.

- The format, by the first bytes (an animated PNG has its acTL chunk before the first IDAT).
- Whether the file passes its format check: pngcheck for PNG, a decode by djpeg without any
  warning for JPEG; an animated PNG must also keep the frame rules of the APNG format.
- The picture, in one form that every encoding of the same pixels shares: samples scaled to
  16 bits, fully transparent pixels set to (0,0,0,0); an animation as the canvases its frames
  show in turn, composited by the dispose and blend rules of the APNG format (consecutive equal
  canvases merged, their delays added), plus the image that a viewer without animation shows.
  Pillow (through the system Python) decodes 1- to 8-bit PNG pixels, ImageMagick
  (convert-im6.q16) 16-bit ones, djpeg JPEG; the colour key of a grey or truecolour PNG and the
  compositing are done here, since Pillow gets both wrong in some cases.
- The kinds of metadata a file carries, and the bytes after a JPEG's end-of-image marker.
"""
import hashlib
import io
import struct
import subprocess
import warnings
import zlib
from dataclasses import dataclass, field
from fractions import Fraction

import numpy as np
from PIL import Image

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
IMAGEMAGICK = "convert-im6.q16"
# The PNG standard limits a chunk length to 2^31 - 1.
MAX_CHUNK_LENGTH = 0x7FFFFFFF
# acTL num_frames above 2^31 - 1 is an error by the APNG format.
MAX_FRAMES = 0x7FFFFFFF
# Pillow's warnings (an MPO it reads as a plain JPEG, a very large image) are not failures here.
warnings.filterwarnings("ignore", module="PIL")


class BadImage(Exception):
    """The file cannot be decoded to a picture."""


def sniff(data):
    """'png', 'apng', 'jpeg' or None, by the first bytes."""
    if data[:3] == b"\xff\xd8\xff":
        return "jpeg"
    if data[:8] != PNG_SIGNATURE:
        return None
    for ctype, _ in _walk_png(data):
        if ctype == b"acTL":
            return "apng"
        if ctype == b"IDAT":
            break
    return "png"


# ---- format checks (outside programs) ----

def format_check(path, fmt):
    """(True, '') when the file passes its format's check, else (False, the first message)."""
    if fmt == "jpeg":
        p = subprocess.run(["djpeg", "-outfile", "/dev/null", path], capture_output=True)
        msg = p.stderr.decode(errors="replace").strip()
        if p.returncode == 0 and not msg:
            return True, ""
        return False, "djpeg: " + (msg.splitlines()[0] if msg else "exit %d" % p.returncode)
    p = subprocess.run(["pngcheck", "-q", path], capture_output=True)
    if p.returncode == 0:
        return True, ""
    msg = (p.stdout + p.stderr).decode(errors="replace").strip()
    first = msg.splitlines()[0] if msg else "exit %d" % p.returncode
    return False, "pngcheck: " + first.replace(path, "").strip(" :")


# ---- PNG chunks ----

def _walk_png(data):
    """Chunks (type, payload) after the signature, without CRC checks; stops at the first
    damaged length or after IEND."""
    pos = 8
    while pos + 12 <= len(data):
        length, ctype = struct.unpack(">I4s", data[pos:pos + 8])
        if length > MAX_CHUNK_LENGTH or pos + 12 + length > len(data):
            return
        yield ctype, data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if ctype == b"IEND":
            return


def png_chunks(data):
    """Every chunk (type, payload); BadImage on a bad signature, length or CRC, or no IEND."""
    if data[:8] != PNG_SIGNATURE:
        raise BadImage("no PNG signature")
    pos, out = 8, []
    while True:
        if pos + 12 > len(data):
            raise BadImage("truncated before IEND")
        length, ctype = struct.unpack(">I4s", data[pos:pos + 8])
        if length > MAX_CHUNK_LENGTH or pos + 12 + length > len(data):
            raise BadImage("chunk %r runs past the end" % ctype)
        payload = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(ctype + payload) != crc:
            raise BadImage("CRC error in %r" % ctype)
        out.append((ctype, payload))
        pos += 12 + length
        if ctype == b"IEND":
            return out


def _chunk(ctype, payload):
    return struct.pack(">I", len(payload)) + ctype + payload + struct.pack(">I", zlib.crc32(ctype + payload))


# ---- PNG pixels ----

@dataclass
class Header:
    width: int
    height: int
    depth: int
    color_type: int
    interlace: int


def _header(payload):
    if len(payload) != 13:
        raise BadImage("IHDR length")
    w, h, depth, ctype, comp, filt, interlace = struct.unpack(">IIBBBBB", payload)
    allowed = {0: (1, 2, 4, 8, 16), 2: (8, 16), 3: (1, 2, 4, 8), 4: (8, 16), 6: (8, 16)}
    if w == 0 or h == 0 or depth not in allowed.get(ctype, ()) or comp or filt or interlace > 1:
        raise BadImage("bad IHDR")
    return Header(w, h, depth, ctype, interlace)


def _decode_frame(hdr, width, height, plte, trns, zdata):
    """Pixels of one image (the IDAT image or one frame) as a native-depth RGBA array (uint8,
    or uint16 for 16-bit samples), decoded from a standalone PNG made of its chunks."""
    ihdr = struct.pack(">IIBBBBB", width, height, hdr.depth, hdr.color_type, 0, 0, hdr.interlace)
    parts = [PNG_SIGNATURE, _chunk(b"IHDR", ihdr)]
    if plte is not None:
        parts.append(_chunk(b"PLTE", plte))
    # The colour key of grey and truecolour images is applied below, not by the decoder.
    if trns is not None and (hdr.color_type == 3 or hdr.depth == 16):
        parts.append(_chunk(b"tRNS", trns))
    parts += [_chunk(b"IDAT", zdata), _chunk(b"IEND", b"")]
    png = b"".join(parts)
    if hdr.depth == 16:
        p = subprocess.run([IMAGEMAGICK, "png:-", "-depth", "16", "-endian", "LSB", "rgba:-"],
                           input=png, capture_output=True)
        if p.returncode != 0 or len(p.stdout) != width * height * 8:
            raise BadImage("ImageMagick: " + (p.stderr.decode(errors="replace").strip() or "bad size"))
        return np.frombuffer(p.stdout, dtype="<u2").reshape(height, width, 4).astype(np.uint16)
    try:
        im = Image.open(io.BytesIO(png))
        im.load()
        if im.size != (width, height):
            raise BadImage("decoded size differs")
        if hdr.color_type in (0, 2):
            base = np.asarray(im.convert("L" if hdr.color_type == 0 else "RGB"), dtype=np.uint8)
            if base.ndim == 2:
                base = base[:, :, None]
            alpha = np.full(base.shape[:2], 255, dtype=np.uint8)
            if trns is not None:
                want = 2 if hdr.color_type == 0 else 6
                if len(trns) != want:
                    raise BadImage("tRNS length")
                key = np.array(struct.unpack(">%dH" % (want // 2), trns), dtype=np.int64)
                key &= (1 << hdr.depth) - 1  # an out-of-range key is cut to the depth, as libpng does
                key *= 255 // ((1 << hdr.depth) - 1)  # samples of 1 to 4 bits are scaled to 8
                alpha[(base.astype(np.int64) == key).all(axis=2)] = 0
            rgb = np.repeat(base, 3, axis=2) if base.shape[2] == 1 else base
            return np.dstack([rgb, alpha])
        return np.asarray(im.convert("RGBA"), dtype=np.uint8).copy()
    except BadImage:
        raise
    except Exception as e:  # Pillow reports bad data with assorted exception types
        raise BadImage("Pillow: %s" % e)


def _canonical(native):
    """16-bit scaled copy with fully transparent pixels set to (0,0,0,0)."""
    out = native.astype(np.uint16)
    if native.dtype == np.uint8:
        out *= 257
    out[out[:, :, 3] == 0] = 0
    return out


def _blend_over(dst, src, top):
    """Alpha compositing of src over dst (both native depth, straight alpha), integer formula
    of the APNG format's sample code, with `top` the largest sample value."""
    d = dst.astype(np.int64)
    s = src.astype(np.int64)
    sa, da = s[:, :, 3:4], d[:, :, 3:4]
    u = sa * top
    v = (top - sa) * da
    al = u + v
    safe = np.where(al == 0, 1, al)
    color = (s[:, :, :3] * u + d[:, :, :3] * v) // safe
    out = np.concatenate([color, al // top], axis=2)
    return np.where(al == 0, d, out).astype(dst.dtype)


@dataclass
class Picture:
    """A decoded file. `still` is what a viewer without animation shows; `frames` is None for a
    still image (also an animation that never shows another picture), else the list of (canvas, delay in seconds) with consecutive equal canvases
    merged; `plays` is the animation's loop count (0 for ever)."""
    kind: str  # 'png' or 'jpeg'
    still: np.ndarray
    frames: list = field(default=None)
    plays: int = 0
    mode: str = "RGBA"  # 'RGB' for JPEG

    def digest(self):
        h = hashlib.sha256()
        h.update(("%s %s %s %s " % (self.kind, self.mode, self.still.shape, self.plays)).encode())
        h.update(self.still.tobytes())
        for canvas, delay in self.frames or []:
            h.update(("|%s|" % delay).encode())
            h.update(canvas.tobytes())
        return h.hexdigest()


def png_picture(data):
    """Picture of a PNG or animated PNG; BadImage when it cannot be decoded or breaks a rule of
    the APNG format."""
    chunks = png_chunks(data)
    if not chunks or chunks[0][0] != b"IHDR":
        raise BadImage("IHDR is not first")
    hdr = _header(chunks[0][1])
    # An acTL before the first IDAT makes the file an animation; without one, fcTL and fdAT
    # chunks are ignored like any unknown ancillary chunk.
    actl = None
    for ctype, payload in chunks[1:]:
        if ctype == b"IDAT":
            break
        if ctype == b"acTL":
            if actl is not None:
                raise BadImage("two acTL chunks")
            if len(payload) != 8:
                raise BadImage("acTL length")
            actl = struct.unpack(">II", payload)
            if actl[0] == 0 or actl[0] > MAX_FRAMES:
                raise BadImage("acTL frame count %d" % actl[0])
    plte = trns = None
    idat = []
    frames = []  # [fcTL fields, [data parts], 'idat' or 'fdat']
    seq = 0
    seen_idat = ended_idat = False
    for ctype, payload in chunks[1:]:
        if ctype == b"IDAT":
            if ended_idat:
                raise BadImage("IDAT chunks not consecutive")
            seen_idat = True
            idat.append(payload)
            if frames and frames[-1][2] == "idat":
                frames[-1][1].append(payload)
            continue
        if seen_idat:
            ended_idat = True
        if ctype == b"PLTE" and not seen_idat:
            plte = payload
        elif ctype == b"tRNS" and not seen_idat:
            trns = payload
        elif ctype in (b"fcTL", b"fdAT") and actl is not None:
            if len(payload) < 4 or struct.unpack(">I", payload[:4])[0] != seq:
                raise BadImage("%s sequence number out of order" % ctype.decode())
            seq += 1
            if ctype == b"fcTL":
                if len(payload) != 26:
                    raise BadImage("fcTL length")
                if frames and not frames[-1][1]:
                    raise BadImage("a frame without data")
                _, w, h, x, y, dn, dd, dispose, blend = struct.unpack(">IIIIIHHBB", payload)
                if w == 0 or h == 0 or x + w > hdr.width or y + h > hdr.height or dispose > 2 or blend > 1:
                    raise BadImage("bad fcTL")
                where = "idat" if not seen_idat else "fdat"
                if where == "idat" and (x, y, w, h) != (0, 0, hdr.width, hdr.height):
                    raise BadImage("the default image's fcTL does not cover the canvas")
                frames.append([(w, h, x, y, Fraction(dn, dd or 100), dispose, blend), [], where])
            else:
                if not seen_idat or not frames or frames[-1][2] != "fdat":
                    raise BadImage("fdAT without its fcTL")
                frames[-1][1].append(payload[4:])
    if not idat:
        raise BadImage("no IDAT")
    if hdr.color_type == 3 and plte is None:
        raise BadImage("palette image without PLTE")
    still_native = _decode_frame(hdr, hdr.width, hdr.height, plte, trns, b"".join(idat))
    still = _canonical(still_native)
    if actl is None:
        return Picture("png", still)
    if len(frames) != actl[0]:
        raise BadImage("acTL counts %d frames, the file holds %d" % (actl[0], len(frames)))
    if not frames[-1][1]:
        raise BadImage("a frame without data")
    top = 65535 if hdr.depth == 16 else 255
    canvas = np.zeros((hdr.height, hdr.width, 4), dtype=still_native.dtype)
    shown = []
    for (w, h, x, y, delay, dispose, blend), parts, where in frames:
        if where == "idat":
            pixels = still_native
        else:
            pixels = _decode_frame(hdr, w, h, plte, trns, b"".join(parts))
        # "Previous" on the first frame restores the empty canvas, which is the background.
        saved = canvas.copy() if dispose == 2 else None
        region = canvas[y:y + h, x:x + w]
        canvas[y:y + h, x:x + w] = pixels if blend == 0 else _blend_over(region, pixels, top)
        now = _canonical(canvas)
        if shown and np.array_equal(shown[-1][0], now):
            shown[-1][1] += delay
        else:
            shown.append([now, delay])
        if dispose == 1:
            canvas[y:y + h, x:x + w] = 0
        elif dispose == 2:
            canvas = saved
    if len(shown) == 1 and np.array_equal(shown[0][0], still):
        # Every frame shows the picture without animation: it is a still image however long
        # and however often it plays.
        return Picture("png", still)
    return Picture("png", still, [(c, d) for c, d in shown], actl[1])


def jpeg_picture(data):
    """Picture of a JPEG: the RGB samples djpeg decodes (grey expanded, CMYK converted by
    djpeg); a decode with warnings still gives its pixels."""
    p = subprocess.run(["djpeg", "-pnm"], input=data, capture_output=True)
    fields = p.stdout.split(maxsplit=4)
    if p.returncode not in (0, 2) or len(fields) < 5 or fields[0] not in (b"P5", b"P6"):
        message = p.stderr.decode(errors="replace").strip().splitlines()
        raise BadImage("djpeg: " + (message[0] if message else "exit %d" % p.returncode))
    width, height, channels = int(fields[1]), int(fields[2]), 3 if fields[0] == b"P6" else 1
    if fields[3] != b"255" or len(p.stdout) < width * height * channels:
        raise BadImage("djpeg: unexpected output")
    samples = p.stdout[len(p.stdout) - width * height * channels:]  # the header comes first
    pixels = np.frombuffer(samples, dtype=np.uint8).reshape(height, width, channels)
    if channels == 1:
        pixels = np.repeat(pixels, 3, axis=2)
    return Picture("jpeg", pixels.copy(), mode="RGB")


def picture(data, fmt):
    return jpeg_picture(data) if fmt == "jpeg" else png_picture(data)


# ---- comparisons ----

def _pixel_difference(a, b, scale):
    if a.shape != b.shape:
        return "size %dx%d became %dx%d" % (a.shape[1], a.shape[0], b.shape[1], b.shape[0])
    diff = np.abs(a.astype(np.int64) - b.astype(np.int64))
    if not diff.any():
        return None
    pixels = int(diff.reshape(-1, diff.shape[-1]).any(axis=1).sum())
    return "%d of %d pixels differ, by up to %.4g of 255" % (
        pixels, a.shape[0] * a.shape[1], diff.max() / scale)


def _shape_difference(a, b):
    """Why two pictures cannot be compared frame by frame, or None."""
    if a.kind != b.kind:
        return "format changed"
    if a.still.shape[:2] != b.still.shape[:2]:
        return "size %dx%d became %dx%d" % (a.still.shape[1], a.still.shape[0], b.still.shape[1], b.still.shape[0])
    if (a.frames is None) != (b.frames is None):
        return "animation lost" if b.frames is None else "a still image became animated"
    if a.frames is not None:
        if a.plays != b.plays:
            return "loop count %d became %d" % (a.plays, b.plays)
        total_a = sum(d for _, d in a.frames)
        total_b = sum(d for _, d in b.frames)
        if total_a != total_b:
            return "animation length %ss became %ss" % (total_a, total_b)
    return None


def difference(a, b):
    """None when the two pictures are pixel for pixel the same, else why not."""
    why = _shape_difference(a, b)
    if why:
        return why
    if a.mode != b.mode:
        return "colour space %s became %s" % (a.mode, b.mode)
    scale = 257.0 if a.kind == "png" else 1.0
    why = _pixel_difference(a.still, b.still, scale)
    if why:
        return ("image without animation: " + why) if a.frames is not None else why
    if a.frames is None:
        return None
    if len(a.frames) != len(b.frames):
        return "%d distinct frames became %d" % (len(a.frames), len(b.frames))
    for i, ((ca, da), (cb, db)) in enumerate(zip(a.frames, b.frames)):
        if da != db:
            return "frame %d: delay %ss became %ss" % (i, da, db)
        why = _pixel_difference(ca, cb, scale)
        if why:
            return "frame %d: %s" % (i, why)
    return None


def _premultiplied(rgba16):
    f = rgba16.astype(np.float64) / 257.0
    a = f[:, :, 3:4]
    return np.concatenate([f[:, :, :3] * a / 255.0, a], axis=2)


def _squared_error(a, b, kind):
    if kind == "png":
        x, y = _premultiplied(a), _premultiplied(b)
    else:
        x, y = a.astype(np.float64), b.astype(np.float64)
    return float(np.mean((x - y) ** 2))


def psnr(a, b):
    """PSNR in dB of b against a: premultiplied RGBA for PNG, RGB for JPEG; an animation is
    compared at every moment where either shows a new canvas, plus its image without
    animation. Infinite for equal pixels; ValueError with the reason when the pictures differ in
    size, format or timing."""
    why = _shape_difference(a, b)
    if why:
        raise ValueError(why)
    if a.kind == "jpeg":
        errors = [_squared_error(a.still, b.still, "jpeg")]
    else:
        errors = [_squared_error(a.still, b.still, "png")]
        if a.frames is not None:
            i = j = 0
            end_a, end_b = a.frames[0][1], b.frames[0][1]
            while True:
                errors.append(_squared_error(a.frames[i][0], b.frames[j][0], "png"))
                last_a, last_b = i == len(a.frames) - 1, j == len(b.frames) - 1
                if last_a and last_b:
                    break
                step_a = not last_a and (last_b or end_a <= end_b)
                step_b = not last_b and (last_a or end_b <= end_a)
                if step_a:
                    i += 1
                    end_a += a.frames[i][1]
                if step_b:
                    j += 1
                    end_b += b.frames[j][1]
    mse = sum(errors) / len(errors)
    return float("inf") if mse == 0 else 10.0 * np.log10(255.0 ** 2 / mse)


# ---- metadata ----

_PNG_NOT_METADATA = {b"tRNS", b"acTL", b"fcTL", b"fdAT"}
_PNG_TEXT_KINDS = {
    b"XML:com.adobe.xmp": "XMP",
    b"Raw profile type exif": "Exif", b"Raw profile type APP1": "Exif",
    b"Raw profile type xmp": "XMP", b"Raw profile type iptc": "IPTC",
    b"Raw profile type icc": "ICC", b"Raw profile type icm": "ICC",
}


def png_metadata(data):
    kinds = set()
    for ctype, payload in _walk_png(data):
        if ctype in (b"tEXt", b"zTXt", b"iTXt"):
            kinds.add(_PNG_TEXT_KINDS.get(payload.split(b"\0", 1)[0], "text"))
        elif ctype == b"iCCP":
            kinds.add("ICC")
        elif ctype == b"eXIf":
            kinds.add("Exif")
        elif ctype[:1].islower() and ctype not in _PNG_NOT_METADATA:
            kinds.add(ctype.decode("latin-1"))
    return kinds


_JPEG_APP_KINDS = [
    (0xE0, b"JFIF\0", "JFIF"), (0xE0, b"JFXX\0", "JFXX"),
    (0xE1, b"Exif\0", "Exif"), (0xE1, b"http://ns.adobe.com/xap/1.0/\0", "XMP"),
    (0xE1, b"http://ns.adobe.com/xmp/extension/\0", "extended XMP"),
    (0xE2, b"ICC_PROFILE\0", "ICC"), (0xE2, b"MPF\0", "MPF"),
    (0xED, b"Photoshop 3.0\0", "IPTC"), (0xEE, b"Adobe", "Adobe"),
]


def jpeg_layout(data):
    """(metadata kinds, offset just past the end-of-image marker or None) of a JPEG (ITU T.81
    marker syntax); a damaged file gives what was found before the damage."""
    kinds, pos, n = set(), 2, len(data)
    while pos + 1 < n:
        if data[pos] != 0xFF:
            return kinds, None
        while pos + 1 < n and data[pos + 1] == 0xFF:  # fill bytes
            pos += 1
        if pos + 1 >= n:
            break
        marker = data[pos + 1]
        if marker == 0xD9:
            return kinds, pos + 2
        if 0xD0 <= marker <= 0xD7 or marker in (0x01, 0xD8):
            pos += 2
            continue
        if pos + 4 > n:
            break
        length = (data[pos + 2] << 8) | data[pos + 3]
        if length < 2 or pos + 2 + length > n:
            break
        body = data[pos + 4:pos + 2 + length]
        if marker == 0xFE:
            kinds.add("comment")
        elif 0xE0 <= marker <= 0xEF:
            for m, prefix, name in _JPEG_APP_KINDS:
                if marker == m and body.startswith(prefix):
                    kinds.add(name)
                    break
            else:
                kinds.add("APP%d" % (marker - 0xE0))
        pos += 2 + length
        if marker == 0xDA:  # entropy-coded data runs to the next marker other than RSTn
            while pos + 1 < n and not (data[pos] == 0xFF and data[pos + 1] not in (0x00, 0xFF)
                                       and not 0xD0 <= data[pos + 1] <= 0xD7):
                pos += 1
    return kinds, None


def jpeg_tail(data):
    """The bytes after the end-of-image marker (empty when there is none)."""
    _, end = jpeg_layout(data)
    return b"" if end is None else data[end:]


def metadata(data, fmt):
    return jpeg_layout(data)[0] if fmt == "jpeg" else png_metadata(data)


def jpeg_components(data):
    """The component count of the first frame header (SOF0..SOF15 but DHT, JPG and DAC), or 0."""
    pos, n = 2, len(data)
    while pos + 4 <= n and data[pos] == 0xFF:
        marker = data[pos + 1]
        if marker == 0xFF:  # a fill byte
            pos += 1
            continue
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            return data[pos + 9] if pos + 9 < n else 0
        if marker == 0xDA or marker == 0xD9:
            return 0
        pos += 2 + ((data[pos + 2] << 8) | data[pos + 3])
    return 0


def png_traits(data, fmt):
    """What the PNG roads of tavik look at before anything else: the bit depth of IHDR, and for
    an animation whether its default image (the IDAT) is a frame, that is, has an fcTL before it."""
    depth, hidden_default, seen_fctl = 0, False, False
    for ctype, payload in _walk_png(data):
        if ctype == b"IHDR" and len(payload) == 13:
            depth = payload[8]
        elif ctype == b"fcTL":
            seen_fctl = True
        elif ctype == b"IDAT":
            hidden_default = fmt == "apng" and not seen_fctl
            break
    return depth, hidden_default
