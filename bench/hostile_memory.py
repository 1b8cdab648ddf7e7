#!/usr/bin/python3
"""Peak memory of tavik on hostile files: files whose headers claim far more pixels than their
data can hold, JPEGs with thousands of scans, and the malformed files of the corpus.

    bench/hostile_memory.py [--tavik BINARY] [--corpus DIR] [--options="-lossless ..."]

Hostile files are made by patching the size fields of small real files (the repo's fixtures and
a few corpus files when the corpus is there): a JPEG's frame header, a PNG's IHDR (and every
fcTL of an animation), with their CRCs made right again so that only the claim is false. Every
file is run alone, on a copy in a scratch folder, under /usr/bin/time -v. Prints one
tab-separated row per file: name, bytes, claimed size, exit code, whether the copy is unchanged,
peak RSS in MB; then the largest peak among files under 1 MB.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
DATA = os.path.join(root, "tests", "data")


# ---- JPEG ----

def jpeg_segments(data):
    """(position, marker, segment length) of every segment before the first SOS, then the SOS."""
    pos = 2
    while pos + 4 <= len(data):
        if data[pos] != 0xFF:
            return
        marker = data[pos + 1]
        if marker == 0xFF:
            pos += 1
            continue
        length = data[pos + 2] << 8 | data[pos + 3]
        yield pos, marker, length
        if marker == 0xDA:
            return
        pos += 2 + length


def jpeg_claim(data, width, height):
    """The JPEG with its frame header claiming width x height."""
    out = bytearray(data)
    for pos, marker, _ in jpeg_segments(data):
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            struct.pack_into(">HH", out, pos + 5, height, width)
            return bytes(out)
    raise ValueError("no frame header")


def jpeg_many_scans(data, count):
    """A progressive JPEG with its last scan repeated until it has `count` more scans."""
    end = data.rindex(b"\xff\xd9")
    last = data.rindex(b"\xff\xda", 0, end)
    return data[:end] + data[last:end] * count + data[end:]


# ---- PNG ----

def png_chunks(data):
    pos = 8
    while pos + 12 <= len(data):
        length = struct.unpack(">I", data[pos:pos + 4])[0]
        yield pos, data[pos + 4:pos + 8], length
        pos += 12 + length


def png_claim(data, width, height):
    """The PNG with IHDR (and every fcTL, placed at 0,0) claiming width x height, CRCs fixed."""
    out = bytearray(data)
    for pos, ctype, length in png_chunks(data):
        if ctype == b"IHDR":
            struct.pack_into(">II", out, pos + 8, width, height)
        elif ctype == b"fcTL":
            struct.pack_into(">IIII", out, pos + 12, width, height, 0, 0)
        else:
            continue
        struct.pack_into(">I", out, pos + 8 + length, zlib.crc32(bytes(out[pos + 4:pos + 8 + length])))
    return bytes(out)


def crafted(corpus):
    """(name, bytes, claim) of the crafted hostile files."""
    def fixture(rel):
        return open(os.path.join(DATA, rel), "rb").read()

    progressive = fixture("jpg/progressive_444_icc_app13.jpg")
    baseline = fixture("jpg/hopper_orientation_6.jpg")
    files = [
        ("progressive.jpg claims 11585x11585", jpeg_claim(progressive, 11585, 11585), "11585x11585"),
        ("baseline-420.jpg claims 11585x11585", jpeg_claim(baseline, 11585, 11585), "11585x11585"),
        ("baseline-420.jpg claims 65535x2048", jpeg_claim(baseline, 65535, 2048), "65535x2048"),
        ("progressive.jpg with 1500 scans", jpeg_many_scans(progressive, 1500), "100x100"),
        ("rgba.png claims 16383x16383", png_claim(fixture("zelkpng/basn6a08.png"), 16383, 16383), "16383x16383"),
        ("grey-1bit.png claims 16383x16383", png_claim(fixture("zelkpng/basn0g01.png"), 16383, 16383), "16383x16383"),
        ("palette-adam7.png claims 16383x16383", png_claim(fixture("zelkpng/s07i3p02.png"), 16383, 16383), "16383x16383"),
        ("animation.png claims 8192x8192", png_claim(fixture("apng/dispose_op_previous.png"), 8192, 8192), "8192x8192"),
        ("animation.png claims 16384x4096", png_claim(fixture("apng/delay.png"), 16384, 4096), "16384x4096"),
    ]
    # Corpus files of some size: a profile of half a megabyte beside a small picture, and photos.
    for rel, w, h in (("jpeg/icc/icc_profile_big.jpg", 11585, 11585),
                      ("photos/Apple_iPhone_4.jpg", 11585, 11585),
                      ("photos/Kodak_DX4900_Zoom.jpg", 11585, 11585)):
        path = os.path.join(corpus, rel) if corpus else ""
        if path and os.path.exists(path):
            files.append(("%s claims %dx%d" % (os.path.basename(rel), w, h), jpeg_claim(open(path, "rb").read(), w, h),
                          "%dx%d" % (w, h)))
    return files


def malformed(corpus):
    """(name, bytes, claim) of the corpus's malformed files."""
    index = os.path.join(corpus, "INDEX.tsv") if corpus else ""
    if not index or not os.path.exists(index):
        return []
    out = []
    with open(index) as f:
        header = f.readline().rstrip("\n").split("\t")
        col = {name: i for i, name in enumerate(header)}
        for line in f:
            row = line.rstrip("\n").split("\t")
            if row[col["malformed"]] != "no":
                out.append((row[col["path"]], open(os.path.join(corpus, row[col["path"]]), "rb").read(), "-"))
    return out


def measure(tavik, options, name, data, scratch):
    folder = tempfile.mkdtemp(dir=scratch)
    ext = ".jpg" if data[:2] == b"\xff\xd8" else ".png"
    base = re.sub(r"[^A-Za-z0-9.+-]+", "_", os.path.basename(name))
    path = os.path.join(folder, os.path.splitext(base)[0] + ext)
    with open(path, "wb") as f:
        f.write(data)
    env = dict(os.environ, LOCALAPPDATA=os.path.join(folder, "preview"))
    p = subprocess.run(["/usr/bin/time", "-v", tavik] + options + [path], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = p.stderr.decode(errors="replace")
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", err)
    rss = int(m.group(1)) / 1024 if m else float("nan")
    unchanged = open(path, "rb").read() == data
    shutil.rmtree(folder)
    return p.returncode, unchanged, rss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tavik", default=os.path.join(root, "build", "release", "core", "tavik"))
    ap.add_argument("--corpus", default=os.path.join(root, "..", "shared", "corpus"))
    ap.add_argument("--options", default="", help="options before the file, e.g. -lossless")
    args = ap.parse_args()
    corpus = args.corpus if os.path.isdir(args.corpus) else None
    options = args.options.split()
    scratch = tempfile.mkdtemp(prefix="tavik-hostile-")
    worst = 0.0
    try:
        print("file\tbytes\tclaim\texit\tunchanged\tpeak_rss_mb")
        for name, data, claim in crafted(corpus) + malformed(corpus):
            code, unchanged, rss = measure(args.tavik, options, name, data, scratch)
            if len(data) < 1 << 20:
                worst = max(worst, rss)
            print("%s\t%d\t%s\t%d\t%s\t%.1f" % (name, len(data), claim, code, "yes" if unchanged else "NO", rss))
            sys.stdout.flush()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("largest peak RSS for a file under 1 MB: %.1f MB" % worst)


if __name__ == "__main__":
    main()
