#!/usr/bin/env bash
# Builds the libFuzzer harnesses in this folder with clang (address + undefined-behaviour
# sanitizers) and runs them for a fixed time each. Not part of the CMake build or CI.
#
#   tests/fuzz/run.sh [seconds-per-target] [target...]
#
# Targets: inflate level_deflate optimal_deflate png_decode jpgenc exif (libFuzzer harnesses
# fuzz_<target>.cc) and jpeg_lossless (jpeg_lossless_fuzz.py around the sanitizer build's tavik).
# Seeds come from the shared corpus (copied into the work folder, never used in place).
# Work folder: build/fuzz (objects, binaries, corpora, crash files). A crash file is replayed
# with `build/fuzz/bin/fuzz_<target> <file>`; the JPEG driver keeps fail-<n>.jpg files and a
# failures.txt line for each.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
work="$root/build/fuzz"
seconds=${1:-180}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(inflate level_deflate optimal_deflate png_decode jpgenc exif jpeg_lossless)
corpus_dir=${TAVIK_CORPUS:-$root/../shared/corpus}
[ -d "$corpus_dir" ] || corpus_dir=/work/shared/corpus

CXX=${CXX_FUZZ:-clang++}
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -ffp-contract=off -pthread)

# One static archive per library, built once (rebuilt when a source is newer than the archive).
build_lib() {
    local name=$1 dir=$2; shift 2
    local out="$work/lib/$name"
    mkdir -p "$out"
    local objs=() changed=0
    for src in "$root/$dir"/*.cpp; do
        local obj="$out/$(basename "${src%.cpp}").o"
        if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$root/$dir" -name '*.h' -newer "$obj" -print -quit)" ]; then
            "$CXX" "${flags[@]}" -fsanitize=fuzzer-no-link "$@" -I"$root/$dir" -c "$src" -o "$obj"
            changed=1
        fi
        objs+=("$obj")
    done
    if [ $changed = 1 ] || [ ! -f "$out/lib$name.a" ]; then
        rm -f "$out/lib$name.a"
        ar rcs "$out/lib$name.a" "${objs[@]}"
    fi
}

inc=(-I"$root/tests/fuzz" -I"$root/libs/data/deflate" -I"$root/libs/data/zelkpng" -I"$root/libs/data/jpgenc" -I"$root/core"
     -I"$root/core/jpg" -I"$root/core/png")

harness() {
    local name=$1; shift
    "$CXX" "${flags[@]}" -fsanitize=fuzzer "${inc[@]}" "$root/tests/fuzz/fuzz_$name.cc" "$@" -o "$work/bin/fuzz_$name"
}

# Seeds: a handful of small corpus files of one kind, each behind `prefix` control bytes (each
# seed gets different ones) that the harness reads first.
seed() {
    local dir=$1 pattern=$2 max_bytes=$3 prefix=$4
    mkdir -p "$dir"
    find "$corpus_dir" -type f -iname "$pattern" -size -"${max_bytes}"c | sort | head -300 |
        python3 -c '
import sys, os
out, prefix = sys.argv[1], int(sys.argv[2])
for i, path in enumerate(l.strip() for l in sys.stdin):
    control = bytes(((i * 37 + k * 101) | 1) & 255 for k in range(prefix))
    open(os.path.join(out, "%03d_%s" % (i, os.path.basename(path))), "wb").write(control + open(path, "rb").read())
' "$dir" "$prefix"
}

# Seeds for the inflate harness: two control bytes (window-bits selector, chunk sizes), then a
# raw, zlib or gzip stream of text and binary samples at several levels and strategies.
inflate_seeds() {
    mkdir -p "$1"
    python3 - "$1" <<'PY'
import sys, zlib, random
out = sys.argv[1]
rnd = random.Random(7)
samples = [b"", b"a", b"pixel row filter deflate palette alpha\n" * 40, bytes(range(256)) * 3,
           bytes(rnd.getrandbits(8) for _ in range(600)), b"\0" * 3000]
n = 0
for data in samples:
    for level in (0, 1, 6, 9):
        for strategy in (zlib.Z_DEFAULT_STRATEGY, zlib.Z_FIXED, zlib.Z_RLE):
            for sel, wbits in ((0, -15), (1, 15), (2, 31)):
                c = zlib.compressobj(level, zlib.DEFLATED, wbits, 8, strategy)
                body = c.compress(data) + c.flush()
                open(f"{out}/s{n:03d}", "wb").write(bytes([sel, rnd.getrandbits(8)]) + body)
                n += 1
PY
}

mkdir -p "$work/bin"
D="$work/lib/deflate/libdeflate.a"
Z="$work/lib/zelkpng/libzelkpng.a"
J="$work/lib/jpgenc/libjpgenc.a"
for t in "${targets[@]}"; do
    case $t in
    inflate) build_lib deflate libs/data/deflate; harness inflate "$D" -lz
        inflate_seeds "$work/seeds/inflate" ;;
    level_deflate) build_lib deflate libs/data/deflate; harness level_deflate "$D" -lz ;;
    optimal_deflate) build_lib deflate libs/data/deflate; harness optimal_deflate "$D" -lz ;;
    png_decode)
        build_lib deflate libs/data/deflate; build_lib zelkpng libs/data/zelkpng -I"$root/libs/data/deflate"
        harness png_decode "$root/tests/zelkpng/zelkpng_libpng_oracle.cpp" "$root/tests/support/test_support.cpp" \
            -I"$root/tests/support" -I"$root/tests/zelkpng" -DTAVIK_CORPUS_DIR=\"$corpus_dir\" \
            -DTAVIK_TEST_DATA_DIR=\"$root/tests/data\" -DTAVIK_BINARY=\"\" "$Z" "$D" -lpng -lz
        seed "$work/seeds/png_decode" '*.png' 4000 1 ;;
    jpgenc) build_lib jpgenc libs/data/jpgenc; harness jpgenc "$J" -ljpeg
        seed "$work/seeds/jpgenc" '*.jpg' 20000 8 ;;
    exif) harness exif "$root/core/jpg/exif_fields.cpp" ;;
    jpeg_lossless)  # a mutation driver around the tavik binary of the sanitizer build
        [ -x "$root/build/asan/core/tavik" ] || [ -x "$root/build/asan/tavik" ] || "$root/scripts/build" asan tavik
        seed "$work/seeds/jpeg_lossless" '*.jp*g' 80000 0 ;;
    *) echo "unknown target $t" >&2; exit 2 ;;
    esac
done

[ "$seconds" -gt 0 ] || exit 0
for t in "${targets[@]}"; do
    mkdir -p "$work/corpus/$t" "$work/crashes/$t"
    seeds=()
    [ -d "$work/seeds/$t" ] && seeds=("$work/seeds/$t")
    echo "== $t for ${seconds}s"
    if [ "$t" = jpeg_lossless ]; then
        bin=$(ls "$root/build/asan/core/tavik" "$root/build/asan/tavik" 2>/dev/null | head -1)
        python3 "$root/tests/fuzz/jpeg_lossless_fuzz.py" --tavik "$bin" --seeds "$work/seeds/$t" \
            --work "$work/crashes/$t" --seconds "$seconds" | tail -25 || echo "!! $t: failures kept in $work/crashes/$t"
        continue
    fi
    (cd "$work/crashes/$t" && "$work/bin/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3000 \
        -max_len=65536 -print_final_stats=1 "$work/corpus/$t" "${seeds[@]}") 2>&1 | tail -25 ||
        echo "!! $t: crash file kept in $work/crashes/$t"
done
