#!/usr/bin/env bash
# bench/compare.sh on a PNG, an animated PNG and a JPEG with two settings: tavik's default and
# "optipng -o1", played here by a stand-in that changes one pixel of a PNG (and, through Pillow,
# keeps only the first frame of an animation). The tables must have a row per setting and
# format; the stand-in's files must be reported as changed, tavik's not; the folder must stay as
# it was.
#
# usage: compare_test.sh TAVIK_BINARY
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tavik=${1:?usage: compare_test.sh TAVIK_BINARY}
work=$(mktemp -d "${TMPDIR:-/tmp}/compare-test-XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/images" "$work/bin"
cp "$root/tests/data/zelkpng/basi3p04.png" "$work/images/palette.png"
cp "$root/tests/data/apng/dispose_op_previous_region.png" "$work/images/animation.png"
cp "$root/tests/data/jpg/progressive_444_icc_app13.jpg" "$work/images/photo.jpg"
(cd "$work/images" && sha256sum ./* >"$work/before")

cat >"$work/bin/optipng" <<'EOF'
#!/usr/bin/python3
import sys
from PIL import Image
path = sys.argv[-1]
im = Image.open(path).convert("RGBA")
r, g, b, a = im.getpixel((0, 0))
im.putpixel((0, 0), (r ^ 0x80, g, b, 255))
im.save(path)
EOF
chmod +x "$work/bin/optipng"

fail() { echo "FAIL: $*" >&2; echo "--- report:" >&2; cat "$work/report.md" >&2; exit 1; }

TAVIK=$tavik PATH="$work/bin:$PATH" "$root/bench/compare.sh" --settings "tavik,optipng -o1" --jobs 2 \
  "$work/images" >"$work/report.md" 2>"$work/log" || { cat "$work/log" >&2; fail "compare.sh exited with $?"; }

report=$work/report.md
# One table per format, with exactly the rows of the settings that handle it, in order.
rows() { awk -v t="### $1:" 'index($0, t) == 1 { on = 1; next } /^###/ { on = 0 } on && /^\| `/' "$report" | cut -d'`' -f2 | paste -sd, -; }
[ "$(rows PNG)" = "tavik,optipng -o1" ] || fail "PNG rows: $(rows PNG)"
[ "$(rows 'Animated PNG')" = "tavik,optipng -o1" ] || fail "animated PNG rows: $(rows 'Animated PNG')"
[ "$(rows JPEG)" = "tavik" ] || fail "JPEG rows: $(rows JPEG)"

# Columns of a row: 2 setting, 3 files, 4 input bytes, 5 output bytes, 10 smaller, 11 failed, 12 changed.
cell() { awk -F'|' -v t="### $1:" -v s="\`$2\`" -v c="$3" \
  'index($0, t) == 1 { on = 1; next } /^###/ { on = 0 }
   on && index($0, "| " s " |") == 1 { gsub(/^ +| +$/, "", $c); print $c }' "$report"; }
for fmt in PNG 'Animated PNG'; do
  [ "$(cell "$fmt" 'optipng -o1' 12)" = 1 ] || fail "$fmt: the pixel-changing stand-in is not counted as changed"
  [ "$(cell "$fmt" 'optipng -o1' 10)" = 0 ] || fail "$fmt: a changed file is counted as smaller"
  [ "$(cell "$fmt" 'optipng -o1' 4)" = "$(cell "$fmt" 'optipng -o1' 5)" ] || fail "$fmt: a changed file counts at its output size"
  [ "$(cell "$fmt" tavik 11)" = 0 ] && [ "$(cell "$fmt" tavik 12)" = 0 ] || fail "$fmt: tavik failed or changed pixels"
done
grep -qF -- '- `optipng -o1`: `palette.png`: 1 of 1024 pixels differ' "$report" || fail "palette.png is not listed as changed"
grep -qF -- '- `optipng -o1`: `animation.png`: animation lost' "$report" || fail "animation.png is not listed as changed"
! grep -q -- '^- `tavik`' "$report" || fail "tavik is listed among failures or changes"
grep -q 'hash list of its files (3) is the same' "$report" || fail "no folder check"
(cd "$work/images" && sha256sum -c --quiet "$work/before") || fail "the folder was changed"
echo "compare.sh: expected rows, the stand-in reported as changed, folder untouched"
