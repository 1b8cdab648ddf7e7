#!/usr/bin/env bash
# scripts/run and scripts/test on small stand-in source trees (TAVIK_SOURCE_DIR), so that no real
# build is started:
#   - "scripts/run -h" (and -help) prints the usage text and stops: tavik is started once, with
#     "-h", no sample is copied and no scratch folder is left behind;
#   - a build that fails to compile makes both scripts show the compiler's error and "build
#     failed" and exit with 125; the first build of a variant says that it may take a while.
#
# usage: scripts_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/scripts-test-XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; [ -f "$work/out" ] && { echo "--- output:" >&2; cat "$work/out" >&2; }; exit 1; }

# A tree whose "tavik" is a shell script that notes how it was started.
mkdir -p "$work/stand-in" "$work/tmp"
cat >"$work/stand-in/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(stand_in NONE)
configure_file(tavik.sh core/tavik COPYONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
add_custom_target(tavik)
EOF
cat >"$work/stand-in/tavik.sh" <<EOF
#!/bin/sh
echo "\$*" >>"$work/calls"
[ "\$1" = -h ] && echo "usage: tavik [OPTIONS] PATH..."
exit 0
EOF

for help in -h -help; do
  rm -f "$work/calls"
  status=0
  TAVIK_SOURCE_DIR="$work/stand-in" TMPDIR="$work/tmp" "$root/scripts/run" -lossless "$help" >"$work/out" 2>&1 || status=$?
  [ "$status" = 0 ] || fail "scripts/run $help exited with $status"
  grep -q '^usage: scripts/run' "$work/out" || fail "scripts/run $help: no usage text of its own"
  grep -q '^usage: tavik' "$work/out" || fail "scripts/run $help: tavik's usage text missing"
  [ "$(cat "$work/calls")" = "-h" ] || fail "scripts/run $help started tavik as: $(cat "$work/calls")"
  [ -z "$(ls -A "$work/tmp")" ] || fail "scripts/run $help left $(ls "$work/tmp") behind"
done

# A tree that does not compile.
mkdir -p "$work/broken/core"
cat >"$work/broken/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(broken CXX)
add_executable(tavik core/broken.cpp)
EOF
echo 'int main() { return name_that_nobody_declared; }' >"$work/broken/core/broken.cpp"

check_failed_build() {  # name, exit status, whether this was the variant's first build
  local name=$1 status=$2 first=$3
  [ "$status" = 125 ] || fail "$name: a failed build exited with $status, not 125"
  grep -q 'name_that_nobody_declared' "$work/out" || fail "$name: the compiler's error is not shown"
  grep -q 'error' "$work/out" || fail "$name: no error line shown"
  [ "$(tail -n 1 "$work/out")" = "build failed" ] || fail "$name: the last line is not \"build failed\""
  if [ "$first" = yes ]; then
    grep -q 'for the first time; this may take a few minutes' "$work/out" || fail "$name: the first build is not announced"
  else
    ! grep -q 'for the first time' "$work/out" || fail "$name: a second build is announced as the first"
  fi
}

status=0
TAVIK_SOURCE_DIR="$work/broken" "$root/scripts/run" "$work/nothing.png" >"$work/out" 2>&1 || status=$?
check_failed_build "scripts/run" "$status" yes
status=0
TAVIK_SOURCE_DIR="$work/broken" TAVIK_FUZZ_SECONDS=0 "$root/scripts/test" >"$work/out" 2>&1 || status=$?
check_failed_build "scripts/test" "$status" no
grep -q '^--- the build.s errors:' "$work/out" || fail "scripts/test: the errors are not repeated after the build's output"

echo "scripts/run -h prints help only; a failed build shows its error and exits with 125"
