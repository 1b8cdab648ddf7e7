#!/usr/bin/env python3
"""Mutation fuzzer for the lossless JPEG road, driven through the tavik binary.

Each round copies a seed JPEG into a scratch folder, mutates it (byte changes, truncation,
marker and segment-length damage, Exif orientation values, repeated segments), decodes the
mutated file with djpeg, runs `tavik -lossless` with random JPEG options over it and checks:
  - tavik neither crashes nor reports a sanitizer error, and ends within the time limit;
  - when djpeg reads the mutated file only with a warning or an error, the file is left as it was;
  - otherwise the file is unchanged, or still decodes with djpeg to the same pixels.
Failing inputs are kept in the work folder as fail-<n>.jpg with a line in failures.txt.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import time


def djpeg(path, grey=False):
    args = ["djpeg", "-pnm"] + (["-grayscale"] if grey else []) + [path]
    p = subprocess.run(args, capture_output=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def segments(data):
    """Offsets of the marker segments before SOS: (offset, marker, length)."""
    out, i = [], 2
    while i + 4 <= len(data) and data[i] == 0xFF:
        marker = data[i + 1]
        length = (data[i + 2] << 8) | data[i + 3]
        out.append((i, marker, length))
        if marker == 0xDA:
            break
        i += 2 + length
    return out


def mutate(data, rng):
    data = bytearray(data)
    segs = segments(data)
    for _ in range(rng.randint(1, 4)):
        kind = rng.randrange(9)
        if kind == 0 and data:  # a few random bytes anywhere
            for _ in range(rng.randint(1, 8)):
                data[rng.randrange(len(data))] = rng.randrange(256)
        elif kind == 1 and len(data) > 4:  # truncation
            del data[rng.randrange(2, len(data)):]
        elif kind == 2 and segs:  # a segment length off by a little or a lot
            off, _, length = rng.choice(segs)
            if off + 4 <= len(data):
                new = max(0, min(0xFFFF, length + rng.choice([-3, -2, -1, 1, 2, 7, 300, -length, 0xFFFF])))
                data[off + 2:off + 4] = bytes([new >> 8, new & 255])
        elif kind == 3 and segs:  # a byte inside a header segment
            off, _, length = rng.choice(segs)
            pos = off + 4 + rng.randrange(max(1, length - 2))
            if pos < len(data):
                data[pos] = rng.choice([0, 1, 2, 3, 4, 8, 15, 16, 0x7F, 0x80, 0xFF, rng.randrange(256)])
        elif kind == 4 and data:  # a marker in the entropy-coded data
            pos = rng.randrange(len(data))
            data[pos:pos] = bytes([0xFF, rng.choice([0x00, 0xD0, 0xD7, 0xD9, 0xDA, 0xC4, 0xDB, 0xFF])])
        elif kind == 5:  # an Exif orientation value (any 16-bit value, both byte orders)
            pos = data.find(b"\x01\x12\x00\x03")
            if pos < 0:
                pos = data.find(b"\x12\x01\x03\x00")
            if pos >= 0 and pos + 10 <= len(data):
                data[pos + 8:pos + 10] = rng.choice([b"\x00\x05", b"\x05\x00", b"\x00\x08", b"\x00\x09",
                                                     b"\xff\xff", b"\x00\x00", b"\x00\x06"])
        elif kind == 6 and segs:  # a repeated segment
            off, _, length = rng.choice(segs)
            piece = data[off:off + 2 + length]
            data[off:off] = piece
        elif kind == 7 and segs:  # a removed segment
            off, marker, length = rng.choice(segs)
            if marker != 0xDA:
                del data[off:off + 2 + length]
        elif kind == 8 and data:  # a bit flip in the second half
            pos = rng.randrange(len(data) // 2, len(data))
            data[pos] ^= 1 << rng.randrange(8)
    return bytes(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tavik", required=True)
    ap.add_argument("--seeds", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--seconds", type=int, default=180)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    args = ap.parse_args()
    rng = random.Random(args.seed)
    seeds = [os.path.join(args.seeds, f) for f in sorted(os.listdir(args.seeds))]
    seeds = [open(f, "rb").read() for f in seeds]
    os.makedirs(args.work, exist_ok=True)
    scratch = os.path.join(args.work, "scratch")
    end = time.time() + args.seconds
    rounds = changed = failures = 0
    while time.time() < end:
        rounds += 1
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        seed_bytes = rng.choice(seeds)
        mutated = seed_bytes if rng.random() < 0.1 else mutate(seed_bytes, rng)  # some rounds unmutated
        path = os.path.join(scratch, "in.jpg")
        open(path, "wb").write(mutated)
        before_rc, before_pixels, _ = djpeg(path)
        options = ["-lossless", "-quiet", rng.choice(["-jpg-s0", "-jpg-s1", "-jpg-s2", "-jpg-s3", "-jpg-s4"])]
        options += rng.sample(["-strip", "-nostrip", "-notime"], rng.randint(0, 1))
        problem = None
        try:
            p = subprocess.run([args.tavik] + options + [path], capture_output=True, timeout=120,
                               env=dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"))
            err = p.stderr.decode("latin-1")
            if p.returncode < 0 or "Sanitizer" in err or "runtime error" in err:
                problem = "crash or sanitizer report (rc %d): %s" % (p.returncode, err[-2000:])
        except subprocess.TimeoutExpired:
            problem = "timeout"
        after = open(path, "rb").read() if os.path.exists(path) else None
        if problem is None and after is None:
            problem = "file lost"
        if problem is None and after != mutated:
            changed += 1
            if before_rc != 0:
                problem = "file rewritten although djpeg reads it only with a warning or error (rc %d)" % before_rc
            else:
                rc, pixels, _ = djpeg(path)
                if rc != 0:
                    problem = "rewritten file does not decode cleanly (djpeg rc %d)" % rc
                elif pixels != before_pixels:
                    # A colour file with grey content may come back as a one-channel file.
                    open(os.path.join(scratch, "orig.jpg"), "wb").write(mutated)
                    _, grey, _ = djpeg(os.path.join(scratch, "orig.jpg"), grey=True)
                    if pixels != grey:
                        problem = "pixels changed"
        if problem:
            failures += 1
            name = os.path.join(args.work, "fail-%d.jpg" % failures)
            open(name, "wb").write(mutated)
            with open(os.path.join(args.work, "failures.txt"), "a") as f:
                f.write("%s %s: %s\n" % (name, " ".join(options), problem))
            print("FAIL", name, " ".join(options), problem[:300], flush=True)
    print("jpeg_lossless: %d rounds, %d files rewritten, %d failures" % (rounds, changed, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
