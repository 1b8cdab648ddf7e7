#!/usr/bin/python3
"""A batch killed at random moments never damages or loses a file.

tavik runs "-lossless" over a folder of PNG, animated PNG and JPEG copies and is killed with
SIGKILL after a random delay within the time a whole run takes. Afterwards every file must be
byte for byte the input, or a complete file that passes its format check (pngcheck, a clean
djpeg decode) with the same pixels; the only other files allowed are the unfinished
replacements a killed run can leave (".NAME.tavik-new-XXXXXX" beside a file NAME) and
"tavik-temp-*" files in the preview folder. A last run over the same folder then completes, and
the same holds for its results.

    kill_batch_test.py TAVIK [TRIALS]
"""
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "bench"))
import image_facts as facts  # noqa: E402

DATA = os.path.join(here, "..", "data")
# Inputs the lossless run rewrites (JPEGs it transcodes, PNGs it recompresses) and some it leaves.
SAMPLES = [
    "samples/Sony_Cybershot_5.jpg", "samples/endless-sky-badlands5.jpg", "jpg/hopper_orientation_6.jpg",
    "jpg/progressive_444_icc_app13.jpg", "samples/adwaita-image-x-generic-48x48.png",
    "samples/gimp-path-examples.png", "samples/endless-sky-effect-afterburner+0.png",
    "zelkpng/basn3p08.png", "zelkpng/basi4a16.png", "apng/delay.png",
    "apng/dispose_op_previous.png", "deflate/gnome-help-input-methods-switcher.png",
]
COPIES = 2
SANITIZER = re.compile(rb"Sanitizer|runtime error:")
LEFTOVER = re.compile(r"^\.(.+)\.tavik-new-[A-Za-z0-9]{6}$")


_pictures = {}
_verified = set()  # (name, bytes) of outputs found complete and with the input's pixels


def fill(folder):
    """Copies of the samples; returns {name: (bytes, format, picture)} of the inputs."""
    inputs = {}
    for rel in SAMPLES:
        data = open(os.path.join(DATA, rel), "rb").read()
        fmt = facts.sniff(data)
        if rel not in _pictures:
            _pictures[rel] = facts.picture(data, "jpeg" if fmt == "jpeg" else "png")
        pic = _pictures[rel]
        base = os.path.basename(rel)
        for copy in range(COPIES):
            name = "%d-%s" % (copy, base)
            sub = os.path.join(folder, "sub") if copy == 1 else folder
            os.makedirs(sub, exist_ok=True)
            with open(os.path.join(sub, name), "wb") as f:
                f.write(data)
            inputs[os.path.relpath(os.path.join(sub, name), folder)] = (data, fmt, pic)
    return inputs


def check(folder, preview, inputs, when, allowed):
    """Problems found in the folder after a run, as lines, and the unfinished replacements in it.
    `allowed` is None when a killed run may have left any, else the set of those it left."""
    problems = []
    seen = set()
    leftovers = set()
    for root, _, names in os.walk(folder):
        for name in names:
            rel = os.path.relpath(os.path.join(root, name), folder)
            if rel in inputs:
                seen.add(rel)
                continue
            m = LEFTOVER.match(name)
            if m and os.path.relpath(os.path.join(root, m.group(1)), folder) in inputs and (allowed is None or rel in allowed):
                leftovers.add(rel)
            else:
                problems.append("%s: unexpected file %s" % (when, rel))
    for rel in inputs:
        if rel not in seen:
            problems.append("%s: %s is gone" % (when, rel))
            continue
        before, fmt, pic = inputs[rel]
        path = os.path.join(folder, rel)
        now = open(path, "rb").read()
        if now == before or (rel, now) in _verified:
            continue
        ok, why = facts.format_check(path, "jpeg" if fmt == "jpeg" else "png")
        if not ok:
            problems.append("%s: %s rewritten and damaged (%s)" % (when, rel, why))
            continue
        try:
            diff = facts.difference(pic, facts.picture(now, "jpeg" if fmt == "jpeg" else "png"))
        except facts.BadImage as e:
            diff = str(e)
        if diff:
            problems.append("%s: %s rewritten with other pixels (%s)" % (when, rel, diff))
        else:
            _verified.add((rel, now))
    for name in os.listdir(preview):
        if not name.startswith("tavik-temp-") or allowed is not None:
            problems.append("%s: unexpected file %s in the preview folder" % (when, name))
    return problems, leftovers


def run(tavik, folder, env, kill_after=None):
    p = subprocess.Popen([tavik, "-lossless", folder], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if kill_after is None:
        _, err = p.communicate()
        return p.returncode, err
    time.sleep(kill_after)
    if p.poll() is None:
        p.send_signal(signal.SIGKILL)
    _, err = p.communicate()
    return p.returncode, err


def main():
    tavik = sys.argv[1]
    trials = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    rng = random.Random(int(os.environ.get("TAVIK_KILL_SEED", "19")))
    scratch = tempfile.mkdtemp(prefix="tavik-kill-")
    problems = []
    try:
        preview = os.path.join(scratch, "preview")
        os.makedirs(preview)
        env = dict(os.environ, LOCALAPPDATA=preview)
        # How long a whole run takes, so that the kills fall anywhere within one.
        folder = os.path.join(scratch, "timing")
        inputs = fill(folder)
        start = time.monotonic()
        code, err = run(tavik, folder, env)
        full = time.monotonic() - start
        if code not in (0, 1) or SANITIZER.search(err):
            problems.append("uninterrupted run: exit code %d: %s" % (code, err.decode(errors="replace")[-500:]))
        problems += check(folder, preview, inputs, "uninterrupted run", set())[0]
        shutil.rmtree(folder)
        killed = left = 0
        for trial in range(trials):
            folder = os.path.join(scratch, "trial%d" % trial)
            inputs = fill(folder)
            delay = rng.uniform(0.0, full)
            code, _ = run(tavik, folder, env, delay)
            killed += code == -signal.SIGKILL
            found, leftovers = check(folder, preview, inputs, "trial %d killed after %.3fs" % (trial, delay), None)
            problems += found
            left += len(leftovers)
            code, err = run(tavik, folder, env)
            if code not in (0, 1) or SANITIZER.search(err):
                problems.append("trial %d, run after the kill: exit code %d: %s" % (trial, code, err.decode(errors="replace")[-500:]))
            problems += check(folder, preview, inputs, "trial %d, run after the kill" % trial, leftovers)[0]
            shutil.rmtree(folder)
            for name in os.listdir(preview):
                os.remove(os.path.join(preview, name))
        print("%d trials, %d killed while running, %d unfinished replacements left; a whole run takes %.2fs"
              % (trials, killed, left, full))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for p in problems:
        print("FAIL:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
