#!/usr/bin/python3
"""Re-encode benchmark: tavik's lossy JPEG re-encode beside jpegoptim at equal PSNR.

Usage: bench/jpeg-reencode.py [--tavik PATH] DIR...

Every JPEG under DIR is copied to a scratch folder (the originals are never touched) and:
  - optimised by tavik with "-strip" at the default level and at "-jpg-s1";
  - optimised by "jpegoptim --strip-all -mQ" for Q = 70, 72, ..., 98.
PSNR is measured in RGB against the decode of the source (Pillow). For each file tavik
re-encodes, jpegoptim's size at tavik's PSNR is interpolated linearly between its two nearest
runs, and the table shows tavik's bytes over that size. Files tavik transcodes losslessly (their
own quality is below the target) are listed apart. CPU is user + system time of the child
processes, tavik per file (one process per file), jpegoptim summed over its runs and per run.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile

from PIL import Image, ImageChops, ImageStat

QUALITIES = list(range(70, 99, 2))


def cpu_of(command):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def rgb(path):
    with Image.open(path) as im:
        return im.convert("RGB")


def psnr(a, b):
    if a.size != b.size:
        return None
    sums = ImageStat.Stat(ImageChops.difference(a, b)).sum2
    total = sum(sums)
    if total == 0:
        return 99.0
    n = a.size[0] * a.size[1] * 3
    import math
    return 10 * math.log10(255.0 * 255.0 * n / total)


def at_psnr(points, target):
    """jpegoptim bytes at `target` dB by linear interpolation; None outside the measured range."""
    pts = sorted(p for p in points if p[0] is not None)
    for (p0, b0), (p1, b1) in zip(pts, pts[1:]):
        if p0 <= target <= p1:
            if p1 == p0:
                return min(b0, b1)
            return b0 + (b1 - b0) * (target - p0) / (p1 - p0)
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tavik", default=os.path.join(os.path.dirname(__file__), "..", "build", "release", "core", "tavik"))
    ap.add_argument("dirs", nargs="+")
    args = ap.parse_args()
    files = []
    for d in args.dirs:
        for root, _, names in os.walk(d):
            files += [os.path.join(root, n) for n in sorted(names) if n.lower().endswith((".jpg", ".jpeg"))]
    scratch = tempfile.mkdtemp(prefix="tavik-bench-")
    rows, lossless = [], []
    cpu = {"default": 0.0, "s1": 0.0, "jpegoptim": 0.0}
    jpegoptim_runs = 0
    try:
        for i, src in enumerate(files):
            source = rgb(src)
            size = os.path.getsize(src)
            work = os.path.join(scratch, str(i))
            os.mkdir(work)
            result = {}
            for name, opts in (("default", []), ("s1", ["-jpg-s1"])):
                out = os.path.join(work, name + ".jpg")
                shutil.copyfile(src, out)
                cpu[name] += cpu_of([args.tavik, "-quiet", "-strip"] + opts + [out])
                result[name] = (os.path.getsize(out), psnr(source, rgb(out)))
            points = []
            for q in QUALITIES:
                d = os.path.join(work, "q%d" % q)
                os.mkdir(d)
                cpu["jpegoptim"] += cpu_of(["jpegoptim", "-q", "--strip-all", "-m%d" % q, "-d", d, src])
                jpegoptim_runs += 1
                out = os.path.join(d, os.path.basename(src))
                if os.path.exists(out):
                    points.append((psnr(source, rgb(out)), os.path.getsize(out)))
            name = os.path.relpath(src)
            if result["default"][1] is not None and result["default"][1] >= 99.0:
                lossless.append((name, size, result["default"][0], result["s1"][0]))
                continue
            row = [name, size]
            for key in ("default", "s1"):
                b, p = result[key]
                ref = at_psnr(points, p) if p is not None else None
                row += [b, p, ref, (b / ref) if ref else None]
            rows.append(row)
            shutil.rmtree(work)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    fmt = lambda v, f: ("-" if v is None else f % v)
    print("file\tinput\tdefault\tPSNR\tjpegoptim@PSNR\tratio\t-jpg-s1\tPSNR\tjpegoptim@PSNR\tratio")
    for r in rows:
        print("\t".join([r[0], str(r[1])] + [fmt(r[2], "%d"), fmt(r[3], "%.2f"), fmt(r[4], "%.0f"), fmt(r[5], "%.3f"),
                                             fmt(r[6], "%d"), fmt(r[7], "%.2f"), fmt(r[8], "%.0f"), fmt(r[9], "%.3f")]))
    for col, label in ((5, "default"), (9, "-jpg-s1")):
        ratios = [r[col] for r in rows if r[col]]
        tb = sum(r[col - 3] for r in rows if r[col])
        jb = sum(r[col - 1] for r in rows if r[col])
        if ratios:
            print("total %s: %d files, bytes %d vs jpegoptim %.0f = %.3f (mean of ratios %.3f)" %
                  (label, len(ratios), tb, jb, tb / jb, sum(ratios) / len(ratios)))
    if lossless:
        print("\nlossless road (quality below the target): file\tinput\tdefault\t-jpg-s1")
        for l in lossless:
            print("%s\t%d\t%d\t%d" % l)
    print("\nCPU (user+system): tavik default %.2f s, -jpg-s1 %.2f s over %d files; jpegoptim %.2f s over %d runs "
          "(%.2f s per file and quality)" % (cpu["default"], cpu["s1"], len(files), cpu["jpegoptim"], jpegoptim_runs,
                                             cpu["jpegoptim"] / max(1, jpegoptim_runs)))


if __name__ == "__main__":
    sys.exit(main())
