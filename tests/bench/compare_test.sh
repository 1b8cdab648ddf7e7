#!/usr/bin/env bash
# bench/compare.sh on PNG, animated PNG and JPEG files with four settings: tavik's default,
# "tavik -lossless", "tavik -lossless -strip -jpg-s4" and "optipng -o1", played here by a stand-in
# that changes one pixel of a PNG (and, through Pillow, keeps only the first frame of an
# animation). The tables must have a row per setting and format; the stand-in's files must be
# reported as changed, tavik's not; the files tavik refuses by design (a 16-bit PNG under
# -lossless, a CMYK JPEG under -strip, an animation whose default image is not a frame) must be
# counted as such, not as failures, at their input size; the folder must stay as it was.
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
cp "$root/tests/data/zelkpng/basn2c16.png" "$work/images/deep.png"
cp "$root/tests/data/bench/default_image_outside_animation.png" "$work/images/hidden.png"
convert-im6.q16 "$work/images/photo.jpg" -strip -colorspace CMYK "$work/images/cmyk.jpg"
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

settings="tavik,tavik -lossless,tavik -lossless -strip -jpg-s4,optipng -o1"
TAVIK=$tavik PATH="$work/bin:$PATH" "$root/bench/compare.sh" --settings "$settings" --jobs 2 \
  "$work/images" >"$work/report.md" 2>"$work/log" || { cat "$work/log" >&2; fail "compare.sh exited with $?"; }

report=$work/report.md
# One table per format, with exactly the rows of the settings that handle it, in order.
rows() { awk -v t="### $1:" 'index($0, t) == 1 { on = 1; next } /^###/ { on = 0 } on && /^\| `/' "$report" | cut -d'`' -f2 | paste -sd, -; }
[ "$(rows PNG)" = "tavik -lossless,tavik,optipng -o1" ] || fail "PNG rows: $(rows PNG)"
[ "$(rows 'Animated PNG')" = "tavik -lossless,tavik,optipng -o1" ] || fail "animated PNG rows: $(rows 'Animated PNG')"
[ "$(rows JPEG)" = "tavik,tavik -lossless -strip -jpg-s4" ] || fail "JPEG rows: $(rows JPEG)"

# Columns of a row: 2 setting, 3 files, 4 input bytes, 5 output bytes, 10 smaller, 11 failed,
# 12 refused by design, 13 changed.
cell() { awk -F'|' -v t="### $1:" -v s="\`$2\`" -v c="$3" \
  'index($0, t) == 1 { on = 1; next } /^###/ { on = 0 }
   on && index($0, "| " s " |") == 1 { gsub(/^ +| +$/, "", $c); print $c }' "$report"; }
for fmt in PNG 'Animated PNG'; do
  [ "$(cell "$fmt" 'optipng -o1' 13)" = 2 ] || fail "$fmt: the pixel-changing stand-in is not counted as changed"
  [ "$(cell "$fmt" 'optipng -o1' 10)" = 0 ] || fail "$fmt: a changed file is counted as smaller"
  [ "$(cell "$fmt" 'optipng -o1' 4)" = "$(cell "$fmt" 'optipng -o1' 5)" ] || fail "$fmt: a changed file counts at its output size"
  for setting in tavik 'tavik -lossless'; do
    [ "$(cell "$fmt" "$setting" 11)" = 0 ] && [ "$(cell "$fmt" "$setting" 13)" = 0 ] ||
      fail "$fmt: $setting failed or changed pixels"
  done
done
# Refused by design, each counted once in its own column: the animation whose default image is
# not a frame under every tavik setting, the 16-bit PNG under -lossless only, the CMYK JPEG under
# -strip only.
for check in "PNG|tavik|0" "PNG|tavik -lossless|1" "Animated PNG|tavik|1" "Animated PNG|tavik -lossless|1" \
             "JPEG|tavik|0" "JPEG|tavik -lossless -strip -jpg-s4|1" "PNG|optipng -o1|0"; do
  IFS='|' read -r fmt setting count <<<"$check"
  [ "$(cell "$fmt" "$setting" 12)" = "$count" ] || fail "$fmt, $setting: refused by design $(cell "$fmt" "$setting" 12), not $count"
  [ "$(cell "$fmt" "$setting" 11)" = 0 ] || fail "$fmt, $setting: a refusal by design is counted as a failure"
done
grep -qF -- '- `tavik -lossless`: `deep.png`: 16 bits per sample under -lossless' "$report" || fail "deep.png is not listed as refused by design"
grep -qF -- '- `tavik`: `hidden.png`: the animation'"'"'s default image is not one of its frames' "$report" ||
  fail "hidden.png is not listed as refused by design"
grep -qF -- '- `tavik -lossless -strip -jpg-s4`: `cmyk.jpg`: a CMYK JPEG under -strip' "$report" || fail "cmyk.jpg is not listed as refused by design"
grep -qF -- '- `optipng -o1`: `palette.png`: 1 of 1024 pixels differ' "$report" || fail "palette.png is not listed as changed"
grep -qF -- '- `optipng -o1`: `animation.png`: animation lost' "$report" || fail "animation.png is not listed as changed"
# tavik appears among the failures or the changed files nowhere.
section() { awk -v t="**$1" 'index($0, t) == 1 { on = 1; next } /^\*\*/ { on = 0 } on' "$report"; }
! section Failures | grep -q -- '^- `tavik' || fail "tavik is listed among the failures"
! section Changed | grep -q -- '^- `tavik' || fail "tavik is listed among the changed files"
grep -q 'hash list of its files (6) is the same' "$report" || fail "no folder check"
(cd "$work/images" && sha256sum -c --quiet "$work/before") || fail "the folder was changed"
echo "compare.sh: expected rows, the stand-in reported as changed, refusals by design apart, folder untouched"
