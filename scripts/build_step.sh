# Sourced by scripts/run and scripts/test: `build_step quiet|shown VARIANT [TARGET...]` builds one
# variant through scripts/build, its output hidden (quiet) or shown as it comes (shown). The first
# build of a variant (no build/VARIANT/build.ninja yet) says that it may take a while. A failed
# build shows its errors (from the first command that failed, or the last lines when the
# configure step failed) and the line "build failed", and ends the calling script with exit code
# 125: neither an exit code of a verbose tavik run (0, 1, 2, 22) nor the result of any one file,
# so a failed build is not taken for what tavik did.
build_failed_code=125

build_step() {
  local mode=$1 variant=$2
  shift 2
  local source=${TAVIK_SOURCE_DIR:-$root}
  if [ ! -f "$source/build/$variant/build.ninja" ]; then
    echo "Building tavik ($variant) for the first time; this may take a few minutes." >&2
  fi
  local log status
  log=$(mktemp "${TMPDIR:-/tmp}/tavik-build-XXXXXX")
  set +e
  if [ "$mode" = shown ]; then
    "$root/scripts/build" "$variant" "$@" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
  else
    "$root/scripts/build" "$variant" "$@" >"$log" 2>&1
    status=$?
  fi
  set -e
  if [ "$status" -ne 0 ]; then
    {
      [ "$mode" = shown ] && echo "--- the build's errors:"
      if grep -q '^FAILED: ' "$log"; then
        sed -n '/^FAILED: /,$p' "$log" | head -n 60
      else
        tail -n 30 "$log"
      fi
      echo "build failed"
    } >&2
    rm -f "$log"
    exit "$build_failed_code"
  fi
  rm -f "$log"
}
