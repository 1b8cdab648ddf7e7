"""tavik beside the peer optimisers on a folder of images; run it as bench/compare.sh.

Every PNG, animated PNG and JPEG under the folder (found by its first bytes, whatever its name)
is copied into a scratch folder; the folder itself is only read, and a hash list of all its files
taken before and after the run shows that it stayed so. For each setting (one tool with its
options) and each format the setting handles:
  1. one-file run: a fresh copy of the files, the tool started once per file, one file at a
     time, under GNU time; CPU seconds (user + system) and the peak resident size come from
     the resource usage of the tool's process;
  2. folder run: another fresh copy, timed on the wall clock as a whole: tavik given the folder
     (its own worker threads), a peer given N files at once through `xargs -P N`;
  3. every output of the one-file run is checked (pngcheck, or a decode by djpeg without any
     warning; the APNG frame rules); for a lossless setting its pixels must equal the input's
     (every frame of an animation), for a lossy one the PSNR is measured; the metadata kinds
     and the bytes after a JPEG's end-of-image marker that the output lost are counted.
A file counts at its input size when the tool failed, wrote a broken file, changed pixels in a
lossless setting, changed the size or animation of the picture in a lossy one, or did not make
the file smaller; an invalid input (one that fails those checks itself) always does. So does a
file that tavik refuses by design (a 16-bit PNG under -lossless, a CMYK JPEG under -strip, an
animation whose default image is not one of its frames): it is counted in a column of its own,
not among the failures. Output: one Markdown table per format, then the failures, the files
refused by design and the changed files by name.
"""
import argparse
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import image_facts as facts  # noqa: E402

PNG_FORMATS = ("png", "apng")
FORMAT_TITLES = {"png": "PNG", "apng": "Animated PNG", "jpeg": "JPEG"}
EXTENSIONS = {"png": "png", "apng": "png", "jpeg": "jpg"}
IN, OUT = "{in}", "{out}"
GNU_TIME = "/usr/bin/time"
# A PSNR of pixel-identical pictures is infinite; it enters the mean as this value.
IDENTICAL_PSNR = 99.0


@dataclass
class Setting:
    name: str
    formats: tuple
    lossless: bool
    argv: list  # IN is the input file; OUT, when present, the file the tool writes
    unchanged_exit: int = None  # an exit status that means "left as it was", not a failure
    refusal: object = None  # image -> why the tool leaves it alone by design, or None

    @property
    def program(self):
        return self.argv[0]


def _tavik_refusal(options):
    """The inputs that tavik with these options leaves unchanged on purpose, failing the file."""
    def refusal(image):
        if "hidden default image" in image.traits:
            return "the animation's default image is not one of its frames"
        if "16-bit" in image.traits and "-lossless" in options:
            return "16 bits per sample under -lossless"
        if "CMYK" in image.traits and "-strip" in options:
            return "a CMYK JPEG under -strip"
        return None
    return refusal


def _tavik(options, formats, lossless):
    name = " ".join(["tavik"] + options)
    return Setting(name, formats, lossless, ["tavik"] + options + [IN], refusal=_tavik_refusal(options))


SETTINGS = [
    _tavik(["-lossless", "-png-s0"], PNG_FORMATS, True),
    _tavik(["-lossless", "-png-s2"], PNG_FORMATS, True),
    _tavik(["-lossless"], PNG_FORMATS, True),
    _tavik(["-lossless", "-strip"], PNG_FORMATS, True),
    _tavik([], PNG_FORMATS + ("jpeg",), False),
    _tavik(["-lossless", "-jpg-s1"], ("jpeg",), True),
    _tavik(["-lossless", "-jpg-s2"], ("jpeg",), True),
    _tavik(["-lossless", "-jpg-s3"], ("jpeg",), True),
    _tavik(["-lossless", "-jpg-s4"], ("jpeg",), True),
    _tavik(["-lossless", "-strip", "-jpg-s4"], ("jpeg",), True),
    Setting("optipng -o1", PNG_FORMATS, True, ["optipng", "-quiet", "-o1", IN]),
    Setting("optipng -o2", PNG_FORMATS, True, ["optipng", "-quiet", "-o2", IN]),
    Setting("optipng -o2 -strip all", PNG_FORMATS, True, ["optipng", "-quiet", "-o2", "-strip", "all", IN]),
    Setting("pngcrush", PNG_FORMATS, True, ["pngcrush", "-q", IN, OUT]),
    # pngquant exits 99 when it cannot meet the quality floor and writes nothing.
    Setting("pngquant --quality=65-90", PNG_FORMATS, False,
            ["pngquant", "--quality=65-90", "--force", "--output", OUT, IN], unchanged_exit=99),
    Setting("jpegtran -copy all -optimize", ("jpeg",), True,
            ["jpegtran", "-copy", "all", "-optimize", "-outfile", OUT, IN]),
    Setting("jpegtran -copy none -optimize", ("jpeg",), True,
            ["jpegtran", "-copy", "none", "-optimize", "-outfile", OUT, IN]),
    Setting("jpegtran -copy all -progressive -optimize", ("jpeg",), True,
            ["jpegtran", "-copy", "all", "-progressive", "-optimize", "-outfile", OUT, IN]),
    Setting("jpegtran -copy none -progressive -optimize", ("jpeg",), True,
            ["jpegtran", "-copy", "none", "-progressive", "-optimize", "-outfile", OUT, IN]),
    Setting("jpegoptim", ("jpeg",), True, ["jpegoptim", "-q", IN]),
    Setting("jpegoptim --all-progressive", ("jpeg",), True, ["jpegoptim", "-q", "--all-progressive", IN]),
    Setting("jpegoptim -m90", ("jpeg",), False, ["jpegoptim", "-q", "-m90", IN]),
]


@dataclass
class Image:
    """One input file: its name under the folder, its copy in the scratch folder, its facts."""
    rel: str
    fmt: str
    size: int
    master: str
    valid: bool = True
    invalid_reason: str = ""
    digest: str = None  # of its decoded picture (every valid input has one)
    metadata: set = field(default_factory=set)
    tail: bytes = b""
    traits: set = field(default_factory=set)  # "16-bit", "CMYK", "hidden default image"


@dataclass
class Outcome:
    image: Image
    status: str  # smaller, unchanged, larger, failed, refused (by design), changed; invalid: an invalid input refused or rewritten
    out_size: int
    cpu: float
    rss_kb: int
    reason: str = ""
    psnr: float = None
    lost: set = field(default_factory=set)
    tail_lost: int = 0

    @property
    def counted(self):
        return self.out_size if self.status == "smaller" else self.image.size


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def hash_list(folder):
    """{relative path: (size, sha256)} of every file under the folder."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            h = hashlib.sha256()
            try:
                with open(path, "rb") as f:
                    for block in iter(lambda: f.read(1 << 20), b""):
                        h.update(block)
            except OSError as e:
                out[os.path.relpath(path, folder)] = ("unreadable", str(e))
                continue
            out[os.path.relpath(path, folder)] = (os.path.getsize(path), h.hexdigest())
    return out


def collect(folder, master_dir, scratch):
    images = []
    for dirpath, dirnames, filenames in os.walk(folder):
        # The scratch folder lies inside the folder when that holds the temporary folder.
        dirnames[:] = sorted(d for d in dirnames if os.path.join(dirpath, d) != scratch)
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            fmt = facts.sniff(data)
            if fmt is None:
                continue
            master = os.path.join(master_dir, "%05d.%s" % (len(images), EXTENSIONS[fmt]))
            with open(master, "wb") as f:
                f.write(data)
            images.append(Image(os.path.relpath(path, folder), fmt, len(data), master))
    return images


def examine_input(image):
    with open(image.master, "rb") as f:
        data = f.read()
    ok, why = facts.format_check(image.master, image.fmt)
    try:
        image.digest = facts.picture(data, image.fmt).digest()
    except facts.BadImage as e:
        if ok:
            ok, why = False, str(e)
    image.valid, image.invalid_reason = ok, why
    image.metadata = facts.metadata(data, image.fmt)
    if image.fmt == "jpeg":
        image.tail = facts.jpeg_tail(data)
        if facts.jpeg_components(data) == 4:
            image.traits.add("CMYK")
    else:
        depth, hidden_default = facts.png_traits(data, image.fmt)
        if depth == 16:
            image.traits.add("16-bit")
        if hidden_default:
            image.traits.add("hidden default image")


def command(setting, tavik, in_path, out_path):
    argv = [tavik if a == "tavik" and i == 0 else a for i, a in enumerate(setting.argv)]
    return [in_path if a == IN else out_path if a == OUT else a for a in argv]


def run_one(argv):
    """(exit status, CPU seconds, peak resident KB, first line of standard error).

    The tool runs under GNU time, which reports its peak resident size: a process started
    straight from this one would report this Python's size, which it inherits until its exec.
    The CPU seconds are those of GNU time and its child, in microseconds."""
    with tempfile.NamedTemporaryFile() as rss, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([GNU_TIME, "-f", "%M", "-o", rss.name, "--"] + argv,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        text = err.read(4096).decode(errors="replace").strip()
        lines = open(rss.name).read().split()
    peak = int(lines[-1]) if lines and lines[-1].isdigit() else 0
    return proc.returncode, usage.ru_utime + usage.ru_stime, peak, (text.splitlines() or [""])[0]


def fresh_copy(images, folder):
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    paths = []
    for image in images:
        path = os.path.join(folder, os.path.basename(image.master))
        shutil.copyfile(image.master, path)
        paths.append(path)
    return paths


def out_path_for(path):
    root, ext = os.path.splitext(path)
    return root + ".out" + ext


def judge(setting, image, rc, stderr_line, in_path, out_path):
    """Outcome fields (status, output size, reason, psnr, lost, tail_lost) of one file."""
    writes_copy = OUT in setting.argv
    result_path = out_path if writes_copy else in_path
    ok_exit = rc == 0 or (setting.unchanged_exit is not None and rc == setting.unchanged_exit)
    if writes_copy and (rc != 0 or not os.path.exists(out_path)):
        result_path = None  # nothing adopted
    with open(image.master, "rb") as f:
        before = f.read()
    after = before
    if result_path is not None:
        with open(result_path, "rb") as f:
            after = f.read()
    same = after == before
    if not image.valid:
        # An invalid input earns nothing, whatever the tool does with it; the report only says
        # which tools refused or rewrote it.
        if same and ok_exit:
            return "unchanged", len(after), "", None, set(), 0
        return "invalid", len(after), "refused" if same else "rewrote", None, set(), 0
    if not ok_exit:
        by_design = setting.refusal(image) if setting.refusal else None
        if by_design and same:
            return "refused", len(after), by_design, None, set(), 0
        why = "exit %d%s" % (rc, (": " + stderr_line) if stderr_line else "")
        if not same:
            return "failed", len(after), why + " (the file was rewritten)", None, set(), 0
        return "failed", len(after), why, None, set(), 0
    if same:
        return "unchanged", len(after), "", None, set(), 0
    ok, why = facts.format_check(result_path, image.fmt)
    if not ok:
        return "failed", len(after), "the output fails its check: " + why, None, set(), 0
    try:
        out_picture = facts.picture(after, image.fmt)
    except facts.BadImage as e:
        return "failed", len(after), "the output cannot be decoded: %s" % e, None, set(), 0
    psnr = None
    if setting.lossless:
        if out_picture.digest() != image.digest:
            why = facts.difference(facts.picture(before, image.fmt), out_picture) or "pixels differ"
            return "changed", len(after), why, None, set(), 0
    else:
        try:
            psnr = facts.psnr(facts.picture(before, image.fmt), out_picture)
        except ValueError as e:
            return "changed", len(after), str(e), None, set(), 0
    if len(after) >= len(before):
        return "larger", len(after), "", psnr, set(), 0
    lost = image.metadata - facts.metadata(after, image.fmt)
    tail_lost = 0
    if image.tail and facts.jpeg_tail(after) != image.tail:
        tail_lost = len(image.tail)
    return "smaller", len(after), "", psnr, lost, tail_lost


def one_file_run(setting, tavik, images, folder):
    outcomes = []
    for image, path in zip(images, fresh_copy(images, folder)):
        out = out_path_for(path)
        rc, cpu, rss, line = run_one(command(setting, tavik, path, out))
        status, size, reason, psnr, lost, tail_lost = judge(setting, image, rc, line, path, out)
        outcomes.append(Outcome(image, status, size, cpu, rss, reason, psnr, lost, tail_lost))
    shutil.rmtree(folder)
    return outcomes


def folder_run(setting, tavik, images, folder, jobs):
    """Wall seconds for the whole set."""
    paths = fresh_copy(images, folder)
    start = time.monotonic()
    if setting.program == "tavik":
        argv = command(setting, tavik, folder, None)
        subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        ext = os.path.splitext(paths[0])[1]
        argv = ["xargs", "-0", "-P", str(jobs), "-I", "{}"] + command(setting, tavik, "{}", "{}.out" + ext)
        subprocess.run(argv, input=b"\0".join(p.encode() for p in paths),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = time.monotonic() - start
    shutil.rmtree(folder)
    return seconds


# ---- report ----

def _psnr_cell(setting, outcomes):
    if setting.lossless:
        return "lossless"
    values = [min(o.psnr, IDENTICAL_PSNR) for o in outcomes if o.status == "smaller" and o.psnr is not None]
    if not values:
        return "-"
    return "%.1f / %.1f" % (sum(values) / len(values), min(values))


def _lost_cell(outcomes):
    counts = {}
    for o in outcomes:
        for kind in o.lost:
            counts[kind] = counts.get(kind, 0) + 1
    return ", ".join("%s %d" % (k, counts[k]) for k in sorted(counts, key=str.lower)) or "-"


def _tail_cell(outcomes):
    hit = [o for o in outcomes if o.tail_lost]
    if not hit:
        return "-"
    return "%d (%d bytes)" % (len(hit), sum(o.tail_lost for o in hit))


def table(fmt, rows):
    head = ["setting", "files", "input bytes", "output bytes", "out/in", "CPU s", "wall s",
            "peak RSS MB", "smaller", "failed", "refused by design", "changed", "PSNR dB mean / min",
            "metadata lost"]
    if fmt == "jpeg":
        head.append("tail lost")
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join(["---"] + ["---:"] * 11 + ["---"] * (len(head) - 12)) + "|"]
    for setting, outcomes, wall in rows:
        total_in = sum(o.image.size for o in outcomes)
        total_out = sum(o.counted for o in outcomes)
        largest = max(outcomes, key=lambda o: o.image.size)
        cells = [
            "`%s`" % setting.name, str(len(outcomes)), str(total_in), str(total_out),
            "%.4f" % (total_out / total_in if total_in else 1.0),
            "%.2f" % sum(o.cpu for o in outcomes), "%.2f" % wall, "%.1f" % (largest.rss_kb / 1024.0),
            str(sum(o.status == "smaller" for o in outcomes)),
            str(sum(o.status == "failed" for o in outcomes)),
            str(sum(o.status == "refused" for o in outcomes)),
            str(sum(o.status == "changed" for o in outcomes)),
            _psnr_cell(setting, outcomes), _lost_cell(outcomes),
        ]
        if fmt == "jpeg":
            cells.append(_tail_cell(outcomes))
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def listing(title, rows, status):
    lines = []
    for setting, outcomes, _ in rows:
        for o in outcomes:
            if o.status == status:
                lines.append("- `%s`: `%s`: %s" % (setting.name, o.image.rel, o.reason))
    return ["", "**%s**" % title, ""] + (lines or ["none"])


def main():
    names = "\n".join("  " + s.name for s in SETTINGS)
    parser = argparse.ArgumentParser(
        prog="bench/compare.sh", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Runs tavik and the peer optimisers on copies of the PNG, animated PNG and "
                    "JPEG files under DIR (DIR is only read) and prints one Markdown table per format.",
        epilog="settings (default: all; a peer that is not installed is skipped):\n" + names)
    parser.add_argument("--settings", metavar="LIST", help="comma-separated setting names, from the list below")
    parser.add_argument("--jobs", type=int, metavar="N", default=os.cpu_count() or 1,
                        help="files a peer works on at once in the folder run (default: the processor count)")
    parser.add_argument("--tavik", required=True, help=argparse.SUPPRESS)
    parser.add_argument("dir", metavar="DIR")
    args = parser.parse_args()
    if args.jobs < 1:
        parser.error("--jobs must be at least 1")
    if not os.path.isdir(args.dir):
        parser.error("%s is not a folder" % args.dir)
    chosen = SETTINGS
    if args.settings:
        wanted = [w.strip() for w in args.settings.split(",") if w.strip()]
        unknown = [w for w in wanted if w not in {s.name for s in SETTINGS}]
        if unknown:
            parser.error("unknown setting(s): %s" % ", ".join(unknown))
        chosen = [s for s in SETTINGS if s.name in wanted]
    tavik = os.path.abspath(args.tavik)

    notes = []
    runnable = []
    for s in chosen:
        if s.program != "tavik" and shutil.which(s.program) is None:
            notes.append("`%s` skipped: %s is not installed." % (s.name, s.program))
        else:
            runnable.append(s)

    folder = os.path.realpath(args.dir)
    log("%s is only read: its files are copied to a scratch folder; a hash list of its files is "
        "compared before and after the run." % folder)
    before = hash_list(folder)
    # A terminated run still removes its scratch folder (the finally clause below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    scratch = os.path.realpath(tempfile.mkdtemp(prefix="tavik-compare-"))
    try:
        master_dir = os.path.join(scratch, "input")
        os.makedirs(master_dir)
        images = collect(folder, master_dir, scratch)
        log("%d PNG, %d animated PNG and %d JPEG files; checking the inputs" % tuple(
            sum(i.fmt == f for i in images) for f in ("png", "apng", "jpeg")))
        for image in images:
            examine_input(image)
        rows = {f: [] for f in FORMAT_TITLES}
        for setting in runnable:
            for fmt in setting.formats:
                subset = [i for i in images if i.fmt == fmt]
                if not subset:
                    continue
                log("%s: %d %s files" % (setting.name, len(subset), FORMAT_TITLES[fmt]))
                outcomes = one_file_run(setting, tavik, subset, os.path.join(scratch, "run"))
                wall = folder_run(setting, tavik, subset, os.path.join(scratch, "wall"), args.jobs)
                rows[fmt].append((setting, outcomes, wall))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    after = hash_list(folder)

    out = []
    for fmt, title in FORMAT_TITLES.items():
        subset = [i for i in images if i.fmt == fmt]
        if not subset:
            continue
        out += ["", "### %s: %d files, %d bytes" % (title, len(subset), sum(i.size for i in subset)), ""]
        out.append(table(fmt, rows[fmt]) if rows[fmt] else "No setting was run on these files.")
    every = [r for fmt in FORMAT_TITLES for r in rows[fmt]]
    out += listing("Failures (the tool failed on a valid input, or wrote a file that fails its check)",
                   every, "failed")
    out += listing("Refused by design (tavik leaves these files unchanged on purpose and fails them; "
                   "each counts at its input size)", every, "refused")
    out += listing("Changed files (pixels changed in a lossless setting; the picture's size, "
                   "animation or timing changed in a lossy one)", every, "changed")
    invalid = [i for i in images if not i.valid]
    out += ["", "**Invalid inputs** (they fail pngcheck, a clean djpeg decode or the frame rules "
                "of the APNG format; each counts at its input size whatever a tool does with it)", ""]
    out.append("; ".join("`%s` (%s)" % (i.rel, i.invalid_reason) for i in invalid) if invalid else "none")
    if invalid:
        out.append("")
        for setting, outcomes, _ in every:
            done = [o.reason for o in outcomes if o.status == "invalid"]
            if done:
                out.append("- `%s` on %s files: refused %d, rewrote %d" % (
                    setting.name, outcomes[0].image.fmt.upper(), done.count("refused"), done.count("rewrote")))
    if notes:
        out += ["", "**Not run**", ""] + ["- " + n for n in notes]
    out.append("")
    if after == before:
        out.append("The folder was only read: the hash list of its files (%d) is the same before "
                   "and after the run." % len(before))
    else:
        changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
        out.append("THE FOLDER CHANGED during the run: " + ", ".join("`%s`" % c for c in changed))
    print("\n".join(out).lstrip("\n"))
    return 0 if after == before else 1


if __name__ == "__main__":
    sys.exit(main())
