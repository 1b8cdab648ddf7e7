#!/usr/bin/env bash
# bench/same_output.sh on a tiny folder (a PNG, an animated PNG, a PNG with a damaged signature,
# a JPEG and a file of neither kind), with built binaries instead of refs so that nothing is
# built here. The same binary on both sides must give a clean report and exit 0; a stand-in that
# appends a byte to one output and changes one result code must be caught with exactly those two
# differences, named, and exit 1. The folder must stay as it was.
#
# usage: same_output_test.sh TAVIK_BINARY
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tavik=${1:?usage: same_output_test.sh TAVIK_BINARY}
work=$(mktemp -d "${TMPDIR:-/tmp}/same-output-test-XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/images"
cp "$root/tests/data/zelkpng/basn3p08.png" "$work/images/palette.png"
cp "$root/tests/data/apng/blend_op_over.png" "$work/images/animation.png"
cp "$root/tests/data/jpg/hopper_orientation_3.jpg" "$work/images/photo.jpg"
# The signature's second byte changed: not a PNG by its first bytes, but named as one.
{ printf '\x89Q'; tail -c +3 "$root/tests/data/zelkpng/basn0g01.png"; } >"$work/images/bad_signature.png"
echo "not an image" >"$work/images/notes.txt"
(cd "$work/images" && sha256sum ./* >"$work/before")

fail() { echo "FAIL: $*" >&2; echo "--- report:" >&2; cat "$work/report" >&2; exit 1; }
run() {  # head binary; sets rc
  set +e
  "$root/bench/same_output.sh" --jobs 2 --folder "$work/images" --base-binary "$tavik" \
    --head-binary "$1" >"$work/report" 2>"$work/log"
  rc=$?
  set -e
}

run "$tavik"
[ "$rc" = 0 ] || { cat "$work/log" >&2; fail "same binary: exit $rc"; }
# One row per setting: three PNG files (the damaged one too), one JPEG, the text file in neither.
for s in png-s0 png-s1 png-s2 png-s3 png-s4 png-default png-lossless; do
  grep -qE "^\| $s( \([^)]*\))? \| 3 \| 3 \| 0 \| 0 \|$" "$work/report" || fail "row $s"
done
for s in jpg-s0 jpg-s1 jpg-s2 jpg-s3 jpg-s4 jpg-default jpg-lossless; do
  grep -qE "^\| $s( \([^)]*\))? \| 1 \| 1 \| 0 \| 0 \|$" "$work/report" || fail "row $s"
done
grep -q 'every file: same bytes and same result' "$work/report" || fail "no verdict"

# The stand-in differs from tavik in the bytes of one file at one setting and in the result of
# another file at another setting.
cat >"$work/stand-in" <<EOF
#!/usr/bin/env bash
"$tavik" "\$@"
rc=\$?
file=\${@: -1}
case "\$*" in
  *-png-s2*animation.png) printf x >>"\$file" ;;
  *-lossless*photo.jpg) rc=\$((rc ^ 4)) ;;
esac
exit \$rc
EOF
chmod +x "$work/stand-in"
run "$work/stand-in"
[ "$rc" = 1 ] || { cat "$work/log" >&2; fail "stand-in: exit $rc, not 1"; }
grep -qE '^\| png-s2 \(-png-s2\) \| 3 \| 2 \| 1 \| 0 \|$' "$work/report" || fail "png-s2 row"
grep -qE '^\| jpg-lossless \(-lossless\) \| 1 \| 0 \| 0 \| 1 \|$' "$work/report" || fail "jpg-lossless row"
grep -qE '^png-s2: animation.png: output bytes differ \(([0-9]+) -> [0-9]+ bytes\)$' "$work/report" \
  || fail "the byte difference is not listed"
grep -qE '^jpg-lossless: photo.jpg: result [0-9]+ -> [0-9]+$' "$work/report" \
  || fail "the result difference is not listed"
[ "$(grep -c ': result \|: output bytes' "$work/report")" = 2 ] || fail "other differences listed"

(cd "$work/images" && sha256sum -c --quiet "$work/before") || fail "the folder was changed"
echo "same_output.sh: clean report for one binary, both differences of the stand-in caught"
