#!/usr/bin/env bash
# Builds the libFuzzer harnesses of this folder (CMake with -DTAVIK_FUZZ=ON and clang, address +
# undefined-behaviour sanitizers) and runs them for a fixed time each.
#
#   tests/fuzz/run.sh [--ci] [seconds-per-target] [target...]
#
# Targets: inflate level_deflate optimal_deflate png_decode png_chunk_scan apng_frames jpgenc exif
# jpeg_metadata (libFuzzer harnesses fuzz_<target>.cc) and jpeg_lossless (jpeg_lossless_fuzz.py around the sanitizer build's tavik).
# Seeds come from the shared corpus (copied into the work folder, never used in place): the
# folder named by TAVIK_CORPUS, else ../shared/corpus beside the checkout; without a corpus the
# repo's own fixtures (tests/data) are the seeds.
# Work folder: build/fuzz (the CMake build, corpora, crash files). A crash file is replayed with
# `build/fuzz/tests/fuzz/fuzz_<target> <file>`; the JPEG driver keeps fail-<n>.jpg files and a
# failures.txt line for each.
#
# --ci (what scripts/test runs): TAVIK_JOBS targets at a time, and any crash, sanitizer report,
# leak, hang or out-of-memory ends the script with status 1 after naming the input, which stays
# in build/fuzz/crashes/<target>/.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
work="$root/build/fuzz"
bin="$work/tests/fuzz"
ci=0
if [ "${1:-}" = "--ci" ]; then
    ci=1
    shift
fi
seconds=${1:-180}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(inflate level_deflate optimal_deflate png_decode png_chunk_scan apng_frames jpgenc exif
                                     jpeg_metadata jpeg_lossless)
jobs=${TAVIK_JOBS:-$(nproc)}
corpus_dir=${TAVIK_CORPUS:-$root/../shared/corpus}
if [ ! -d "$corpus_dir" ]; then
    [ "$ci" = 1 ] || { echo "no corpus at $corpus_dir (set TAVIK_CORPUS)" >&2; exit 2; }
    echo "no corpus at $corpus_dir: the fixtures of tests/data are the seeds"
    corpus_dir="$root/tests/data"
fi

# The harnesses, built by CMake (once configured, a rebuild takes only what changed).
harnesses=()
for t in "${targets[@]}"; do
    case $t in
    inflate | level_deflate | optimal_deflate | png_decode | png_chunk_scan | apng_frames | jpgenc | exif | jpeg_metadata)
        harnesses+=("fuzz_$t") ;;
    jpeg_lossless) ;;
    *) echo "unknown target $t" >&2; exit 2 ;;
    esac
done
if [ ${#harnesses[@]} -gt 0 ]; then
    CC=${CC_FUZZ:-clang} CXX=${CXX_FUZZ:-clang++} cmake -S "$root" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DTAVIK_FUZZ=ON -DTAVIK_TESTS=OFF -DTAVIK_BENCH=OFF >/dev/null
    cmake --build "$work" -j "$jobs" --target "${harnesses[@]}"
fi

# Seeds: a handful of small files of one kind, each behind `prefix` control bytes (each seed
# gets different ones) that the harness reads first.
seed() {
    local dir=$1 pattern=$2 max_bytes=$3 prefix=$4
    rm -rf "$dir"
    mkdir -p "$dir"
    find "$corpus_dir" -type f -iname "$pattern" -size -"${max_bytes}"c | sort | head -300 |
        /usr/bin/python3 -c '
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
    /usr/bin/python3 - "$1" <<'PY'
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

for t in "${targets[@]}"; do
    case $t in
    inflate) inflate_seeds "$work/seeds/inflate" ;;
    png_decode) seed "$work/seeds/png_decode" '*.png' 4000 1 ;;
    png_chunk_scan) seed "$work/seeds/png_chunk_scan" '*.png' 4000 1 ;;
    apng_frames) seed "$work/seeds/apng_frames" '*.png' 4000 0 ;;  # still and animated alike
    jpeg_metadata) seed "$work/seeds/jpeg_metadata" '*.jp*g' 20000 1 ;;
    jpgenc) seed "$work/seeds/jpgenc" '*.jpg' 20000 8 ;;
    jpeg_lossless)  # a mutation driver around the tavik binary of the sanitizer build
        [ -x "$root/build/asan/core/tavik" ] || "$root/scripts/build" asan tavik
        seed "$work/seeds/jpeg_lossless" '*.jp*g' 80000 0 ;;
    esac
done

[ "$seconds" -gt 0 ] || exit 0

# Runs one target; its report goes to $work/logs/<target>.log. Non-zero when it found a fault.
run_target() {
    local t=$1 seeds=()
    mkdir -p "$work/corpus/$t" "$work/crashes/$t"
    [ -d "$work/seeds/$t" ] && seeds=("$work/seeds/$t")
    if [ "$t" = jpeg_lossless ]; then
        /usr/bin/python3 "$root/tests/fuzz/jpeg_lossless_fuzz.py" --tavik "$root/build/asan/core/tavik" \
            --seeds "$work/seeds/$t" --work "$work/crashes/$t" --seconds "$seconds"
        return
    fi
    (cd "$work/crashes/$t" && "$bin/fuzz_$t" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2560 \
        -max_len=65536 -print_final_stats=1 -artifact_prefix="$work/crashes/$t/" \
        "$work/corpus/$t" "${seeds[@]}")
}

mkdir -p "$work/logs"
failed=()
declare -A target_of
running=0
# Waits for one running target and reports it.
reap() {
    local done_pid status=0
    wait -n -p done_pid || status=$?
    running=$((running - 1))
    local t=${target_of[$done_pid]}
    if [ "$status" -ne 0 ]; then
        failed+=("$t")
        echo "!! $t found a fault (status $status); its input is kept in $work/crashes/$t:"
        ls -t "$work/crashes/$t" | grep -v '^scratch$' | head -5 | sed "s|^|   $work/crashes/$t/|"
        tail -40 "$work/logs/$t.log"
    else
        echo "== $t: $(grep -E '^(stat::number_of_executed_units|jpeg_lossless:)' "$work/logs/$t.log" | tr '\n' ' ')"
    fi
}
for t in "${targets[@]}"; do
    echo "== $t for ${seconds}s"
    if [ "$ci" = 0 ]; then
        status=0
        run_target "$t" >"$work/logs/$t.log" 2>&1 || status=$?
        tail -25 "$work/logs/$t.log"
        [ "$status" -eq 0 ] || echo "!! $t: crash file kept in $work/crashes/$t"
        continue
    fi
    [ "$running" -lt "$jobs" ] || reap
    run_target "$t" >"$work/logs/$t.log" 2>&1 &
    target_of[$!]=$t
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do reap; done
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing found faults in: ${failed[*]}"
    exit 1
fi
