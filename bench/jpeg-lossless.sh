#!/usr/bin/env bash
# Lossless JPEG optimisation beside its peers: copies every JPEG under DIR, then runs on its own
# copy of the set each of
#   tavik -lossless -jpg-sN (N = 0..4, one worker: -process=1),
#   jpegtran -optimize, jpegtran -progressive -optimize (one process per file),
#   jpegoptim --all-progressive,
# with all metadata stripped everywhere (tavik -strip, jpegtran -copy none, jpegoptim
# --strip-all), so only the coding is compared. A file is counted at its new size only when the
# tool made it smaller (tavik and jpegoptim never write a larger file; a larger jpegtran output
# counts as the input's size). Prints a tab-separated table: tool, files, bytes, percent of the
# input, seconds.
#
# usage: bench/jpeg-lossless.sh DIR   (DIR is only read)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src=${1:?usage: bench/jpeg-lossless.sh DIR}
tavik=${TAVIK:-$root/build/release/core/tavik}
[ -x "$tavik" ] || "$root/scripts/build" release tavik >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/tavik-jpeg-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/input"
n=0
while IFS= read -r -d '' f; do
  # Only files that start like a JPEG (FF D8 FF).
  [ "$(head -c 3 "$f" | od -An -tx1 | tr -d ' \n')" = "ffd8ff" ] || continue
  cp "$f" "$work/input/$n.jpg"
  n=$((n + 1))
done < <(find "$src" -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) -print0 | sort -z)
[ "$n" -gt 0 ] || { echo "no JPEG files under $src" >&2; exit 1; }
input_bytes=$(cat "$work"/input/*.jpg | wc -c)

now() { date +%s.%N; }
fresh_copy() { rm -rf "$work/run"; cp -r "$work/input" "$work/run"; chmod -R u+w "$work/run"; }
# Total of min(new size, old size) over the set.
kept_bytes() {
  local total=0 f base new old
  for f in "$work"/input/*.jpg; do
    base=$(basename "$f")
    old=$(stat -c %s "$f")
    new=$(stat -c %s "$work/run/$base" 2>/dev/null || echo "$old")
    [ "$new" -gt 0 ] && [ "$new" -lt "$old" ] && total=$((total + new)) || total=$((total + old))
  done
  echo "$total"
}
report() {  # name seconds
  local bytes
  bytes=$(kept_bytes)
  printf '%s\t%d\t%d\t%s\t%.2f\n' "$1" "$n" "$bytes" \
    "$(awk -v b="$bytes" -v i="$input_bytes" 'BEGIN { printf "%.2f", 100 * b / i }')" "$2"
}

printf 'tool\tfiles\tbytes\tpercent\tseconds\n'
printf 'input\t%d\t%d\t100.00\t0\n' "$n" "$input_bytes"
for level in 0 1 2 3 4; do
  fresh_copy
  t0=$(now)
  "$tavik" -quiet -process=1 -lossless -strip "-jpg-s$level" "$work/run" 2>/dev/null || true
  t1=$(now)
  report "tavik -jpg-s$level" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
done
for opts in "-optimize" "-progressive -optimize"; do
  fresh_copy
  t0=$(now)
  for f in "$work"/run/*.jpg; do
    if jpegtran -copy none $opts -outfile "$f.out" "$f" 2>/dev/null; then mv "$f.out" "$f"; else rm -f "$f.out"; fi
  done
  t1=$(now)
  report "jpegtran $opts" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
done
fresh_copy
t0=$(now)
jpegoptim -q --strip-all --all-progressive "$work"/run/*.jpg >/dev/null 2>&1 || true
t1=$(now)
report "jpegoptim --all-progressive" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
