#!/usr/bin/env bash
# Checks that two versions of tavik write the same bytes and return the same result for every
# image of a folder: the test of a change meant to leave the program's behaviour alone.
#
#   bench/same_output.sh [--process N] [--jobs N] [--folder DIR] BASE_REF [HEAD_REF]
#   bench/same_output.sh [options] --base-binary PATH --head-binary PATH
#
# Builds the release tavik of both git refs (HEAD_REF defaults to HEAD; a ref is a commit, so
# work not yet committed is not seen) from a clean export of each into a temporary folder (a
# commit named twice is built once), copies every PNG (animated too) and JPEG of the folder,
# malformed ones included, into a fresh scratch folder per setting and per binary, and runs each
# file alone (one invocation per file, with -quiet, so its exit code is its own result) at
# -png-s0 .. -png-s4, the default level and -lossless for PNG files and -jpg-s0 .. -jpg-s4, the
# default and -lossless for JPEG files. It prints a table per setting (files, identical,
# differing bytes, differing result), lists every difference by file, and exits with 1 when there
# is any, 0 when there is none, 2 on a usage or build error. The folder itself is only read; the
# temporary folders are removed afterwards.
#
#   --process N      the -process= value given to both binaries (default 1). PNG output depends
#                    on it (it sets the threads a file's trials and deflate engines may use), so
#                    only runs at the same value are comparable.
#   --jobs N         files run at once, and build jobs (default: the processor count)
#   --folder DIR     the images (default: $TAVIK_CORPUS, else ../shared/corpus beside the repo)
#   --base-binary PATH, --head-binary PATH
#                    a tavik already built, used in place of that side's ref (the refs given
#                    then name the other sides, base first)
#
# A file is a PNG or a JPEG by its first bytes; in a folder with an INDEX.tsv (the corpus) also by
# the format it lists, and otherwise by its name, so damaged signatures are compared too.
set -euo pipefail
# The whole script is one block, which bash reads before running any of it: a checkout that
# rewrites this file during a run (a rebase, another branch) cannot change the run.
{
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {  # exit code; the text goes to standard error unless it was asked for
  if [ "$1" = 0 ]; then
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  else
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  fi
  exit "$1"
}
die() { echo "same_output.sh: $*" >&2; exit 2; }

process=1
jobs=$(nproc)
folder=${TAVIK_CORPUS:-$root/../shared/corpus}
base_bin=
head_bin=
refs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --process) process=${2:?}; shift 2 ;;
    --process=*) process=${1#*=}; shift ;;
    --jobs) jobs=${2:?}; shift 2 ;;
    --jobs=*) jobs=${1#*=}; shift ;;
    --folder) folder=${2:?}; shift 2 ;;
    --folder=*) folder=${1#*=}; shift ;;
    --base-binary) base_bin=${2:?}; shift 2 ;;
    --base-binary=*) base_bin=${1#*=}; shift ;;
    --head-binary) head_bin=${2:?}; shift 2 ;;
    --head-binary=*) head_bin=${1#*=}; shift ;;
    -h|--help) usage 0 ;;
    -*) echo "same_output.sh: unknown option $1" >&2; usage 2 ;;
    *) refs+=("$1"); shift ;;
  esac
done
[[ "$process" =~ ^[0-4]$ ]] || die "--process takes 0..4"
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || die "--jobs takes a positive number"
[ -d "$folder" ] || die "no image folder at $folder (set TAVIK_CORPUS or give --folder)"
folder=$(cd "$folder" && pwd)
# The refs name the sides that were given no binary, base first.
base_ref=
if [ -z "$base_bin" ]; then
  [ ${#refs[@]} -ge 1 ] || usage 2
  base_ref=${refs[0]}
  refs=("${refs[@]:1}")
fi
head_ref=${refs[0]:-HEAD}
[ ${#refs[@]} -le $([ -z "$head_bin" ] && echo 1 || echo 0) ] || usage 2

work=$(mktemp -d "${TMPDIR:-/tmp}/same-output-XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# Builds the release tavik of a ref from a clean export of its tree, outside the repo's own
# build folders, into ref_bin.
built_commit=
ref_bin=
build_ref() {
  local ref=$1 side=$2 commit
  commit=$(git -C "$root" rev-parse --verify --quiet "$ref^{commit}") || die "no commit named $ref"
  [ "$commit" = "$built_commit" ] && return 0
  mkdir "$work/src-$side"
  git -C "$root" archive "$commit" | tar -x -C "$work/src-$side"
  echo "building $ref (${commit:0:12}) ..." >&2
  # The ref's own build script, on its own tree (TAVIK_SOURCE_DIR would send it elsewhere).
  if ! env -u TAVIK_SOURCE_DIR TAVIK_JOBS="$jobs" "$work/src-$side/scripts/build" release tavik \
      >"$work/build-$side.log" 2>&1; then
    tail -n 30 "$work/build-$side.log" >&2
    die "the build of $ref failed"
  fi
  built_commit=$commit
  ref_bin=$work/src-$side/build/release/core/tavik
}
describe() { git -C "$root" log -1 --format='%h %s' "$1" 2>/dev/null | cut -c1-72; }

if [ -n "$base_bin" ]; then
  [ -x "$base_bin" ] || die "$base_bin is not an executable"
  base_label="binary $base_bin"
else
  build_ref "$base_ref" base
  base_bin=$ref_bin
  base_label="$base_ref: $(describe "$base_ref")"
fi
if [ -n "$head_bin" ]; then
  [ -x "$head_bin" ] || die "$head_bin is not an executable"
  head_label="binary $head_bin"
else
  build_ref "$head_ref" head
  head_bin=$ref_bin
  head_label="$head_ref: $(describe "$head_ref")"
fi
base_bin=$(realpath "$base_bin")
head_bin=$(realpath "$head_bin")

# The files of each format: path relative to the folder, one a line.
index_format() {
  [ -f "$folder/INDEX.tsv" ] || return 0
  awk -F'\t' -v p="$1" 'NR > 1 && $1 == p { print $3; exit }' "$folder/INDEX.tsv"
}
: >"$work/png.list"
: >"$work/jpeg.list"
while IFS= read -r -d '' path; do
  rel=${path#"$folder"/}
  case "$rel" in INDEX.tsv|MANIFEST.sha256|README.md) continue ;; esac
  magic=$(head -c 8 "$path" | od -An -tx1 | tr -d ' \n')
  if [ "$magic" = 89504e470d0a1a0a ]; then
    kind=png
  elif [ "${magic:0:4}" = ffd8 ]; then
    kind=jpeg
  else
    case "$(index_format "$rel")" in
      png) kind=png ;;
      jpeg) kind=jpeg ;;
      webp) kind= ;;
      *)
        case "$rel" in
          *.png|*.PNG) kind=png ;;
          *.jpg|*.JPG|*.jpeg|*.JPEG) kind=jpeg ;;
          *) kind= ;;
        esac ;;
    esac
  fi
  [ -n "$kind" ] && echo "$rel" >>"$work/$kind.list"
done < <(find "$folder" -type f -print0 | sort -z)
[ -s "$work/png.list" ] || [ -s "$work/jpeg.list" ] || die "no PNG or JPEG file under $folder"

# Setting name, the format it applies to, and its options.
settings=(
  "png-s0 png -png-s0" "png-s1 png -png-s1" "png-s2 png -png-s2" "png-s3 png -png-s3"
  "png-s4 png -png-s4" "png-default png" "png-lossless png -lossless"
  "jpg-s0 jpeg -jpg-s0" "jpg-s1 jpeg -jpg-s1" "jpg-s2 jpeg -jpg-s2" "jpg-s3 jpeg -jpg-s3"
  "jpg-s4 jpeg -jpg-s4" "jpg-default jpeg" "jpg-lossless jpeg -lossless"
)

# Scratch copies: <work>/run/<side>/<setting>/<n>_<name>, each name ending in a spelling tavik
# looks at, copied from one staged copy of each format; one task (binary, options, file, result
# file) per copy.
copy_name() {  # index, relative path, format; sets copy
  local base=${2##*/}
  case "$base" in
    *.png|*.PNG|*.jpg|*.JPG|*.jpeg|*.JPEG) ;;
    *) [ "$3" = png ] && base=$base.png || base=$base.jpg ;;
  esac
  printf -v copy '%04d_%s' "$1" "$base"
}
for kind in png jpeg; do
  mkdir -p "$work/stage/$kind"
  i=0
  while IFS= read -r rel; do
    i=$((i + 1))
    copy_name "$i" "$rel" "$kind"
    cp "$folder/$rel" "$work/stage/$kind/$copy"
  done <"$work/$kind.list"
  chmod -R u+w "$work/stage/$kind"
done
: >"$work/tasks"
for s in "${settings[@]}"; do
  read -r name kind opts <<<"$s"
  [ -s "$work/$kind.list" ] || continue
  for side in base head; do
    dir=$work/run/$side/$name
    mkdir -p "$dir" "$work/rc/$side/$name"
    cp -pR "$work/stage/$kind/." "$dir/"
    bin=$base_bin
    [ "$side" = head ] && bin=$head_bin
    i=0
    while IFS= read -r rel; do
      i=$((i + 1))
      copy_name "$i" "$rel" "$kind"
      printf '%s\0%s\0%s\0%s\0' "$bin" "-quiet -process=$process ${opts:-}" "$dir/$copy" \
        "$work/rc/$side/$name/$copy" >>"$work/tasks"
    done <"$work/$kind.list"
  done
done

echo "running $(( $(tr -cd '\0' <"$work/tasks" | wc -c) / 4 )) invocations, $jobs at a time ..." >&2
# shellcheck disable=SC2016
xargs -0 -n 4 -P "$jobs" bash -c '"$1" $2 "$3" >/dev/null 2>&1; echo $? >"$4"' runner <"$work/tasks"

# Compare per setting: bytes (sha256) and result code of every file.
any=0
printf '\nbase: %s\nhead: %s\n-process=%s, folder %s\n\n' "$base_label" "$head_label" "$process" "$folder"
printf '| setting | files | identical | differing bytes | differing result |\n'
printf '|---|---:|---:|---:|---:|\n'
: >"$work/differences"
for s in "${settings[@]}"; do
  read -r name kind opts <<<"$s"
  [ -s "$work/$kind.list" ] || continue
  declare -A sum=()
  for side in base head; do
    while read -r h f; do sum[$side/$f]=$h; done < <(cd "$work/run/$side/$name" && sha256sum -- *)
  done
  files=0 same=0 bytes=0 result=0
  i=0
  while IFS= read -r rel; do
    i=$((i + 1))
    copy_name "$i" "$rel" "$kind"
    files=$((files + 1))
    rb=none rh=none
    [ -f "$work/rc/base/$name/$copy" ] && rb=$(<"$work/rc/base/$name/$copy")
    [ -f "$work/rc/head/$name/$copy" ] && rh=$(<"$work/rc/head/$name/$copy")
    ok=1
    if [ "${sum[base/$copy]}" != "${sum[head/$copy]}" ]; then
      bytes=$((bytes + 1)); ok=0
      echo "$name: $rel: output bytes differ ($(stat -c %s "$work/run/base/$name/$copy") -> $(stat -c %s "$work/run/head/$name/$copy") bytes)" >>"$work/differences"
    fi
    if [ "$rb" != "$rh" ]; then
      result=$((result + 1)); ok=0
      echo "$name: $rel: result $rb -> $rh" >>"$work/differences"
    fi
    same=$((same + ok))
  done <"$work/$kind.list"
  unset sum
  printf '| %s%s | %d | %d | %d | %d |\n' "$name" "${opts:+ ($opts)}" "$files" "$same" "$bytes" "$result"
  [ "$same" = "$files" ] || any=1
done
if [ "$any" = 1 ]; then
  printf '\ndifferences (base -> head):\n'
  cat "$work/differences"
  exit 1
fi
printf '\nevery file: same bytes and same result\n'
exit 0
}
