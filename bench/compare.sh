#!/usr/bin/env bash
# tavik beside the peer optimisers on any folder of images:
#
#   bench/compare.sh [--settings LIST] [--jobs N] DIR
#
# Copies every PNG, animated PNG and JPEG under DIR into a scratch folder (DIR is only read; a
# hash list of its files is compared before and after), runs every setting of tavik and of the
# installed peers on the copies, checks every output and prints one Markdown table per format
# (bytes, CPU and wall seconds, peak memory, failures, changed pixels, PSNR of lossy settings,
# metadata lost). `bench/compare.sh --help` lists the settings; README.md, "Comparing with other
# optimisers", says how to read the table. The work is done by bench/compare.py.
#
# TAVIK names the binary to measure; by default build/release/core/tavik, built first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3  # the system Python, which has Pillow

for arg in "$@"; do
  case "$arg" in -h|--help) exec "$python" "$root/bench/compare.py" --tavik - --help ;; esac
done
if [ -z "${TAVIK:-}" ]; then
  "$root/scripts/build" release tavik >&2
  TAVIK=$root/build/release/core/tavik
fi
# The checks need pngcheck, djpeg, ImageMagick, Pillow and numpy; scripts/setup installs them.
ready=1
for tool in pngcheck djpeg convert-im6.q16 /usr/bin/time; do command -v "$tool" >/dev/null || ready=0; done
"$python" -c 'import PIL, numpy' 2>/dev/null || ready=0
[ "$ready" = 1 ] || "$root/scripts/setup" >&2
exec "$python" "$root/bench/compare.py" --tavik "$TAVIK" "$@"
