#!/usr/bin/env bash
# Builds every libFuzzer target with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in a build directory of its own, then runs each
# for SECONDS (default 60) on a few workers. Prints per target the runs made
# and whether anything was found, and exits 1 when something was.
#
# The targets are whatever the CMake files declare with ziz_fuzz(); the
# configured build lists them in fuzz-targets.tsv. Corpora grow in
# <build>/corpus/<target> from one run to the next; findings land in
# <build>/findings/<target> and each target's log in <build>/logs.
# Run tools/setup.sh first: this reuses the dependencies it installed.
set -euo pipefail

usage() { echo "usage: tools/fuzz.sh [SECONDS]" >&2; exit 2; }
[ $# -le 1 ] || usage
seconds=${1:-60}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || usage

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
main_build=${ZIZIVORAZU_BUILD:-$top/build}
build=${ZIZIVORAZU_FUZZ_BUILD:-$top/build-fuzz}
# Other work shares the machine: a few workers, a bounded build.
workers=${ZIZIVORAZU_FUZZ_WORKERS:-4}
jobs=${ZIZIVORAZU_FUZZ_JOBS:-8}

for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing; run tools/setup.sh" >&2; exit 1; }
done
# The SDL3 prefix and the rest of the dependencies, as the main build found them.
prefix=$(sed -n 's/^CMAKE_PREFIX_PATH:[A-Z]*=//p' "$main_build/CMakeCache.txt" 2>/dev/null || true)
[ -n "$prefix" ] || { echo "fuzz: no configured build in $main_build; run tools/setup.sh first" >&2; exit 1; }

# Coverage and both sanitizers on every object, so that the libraries under
# test are instrumented too; the targets add libFuzzer's main when linking.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
flags+=" -Wno-unknown-warning-option"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
else
  cmake "$build" >/dev/null
fi
cmake --build "$build" --target fuzz -j "$jobs" >"$build/build.log" 2>&1 ||
  { tail -n 40 "$build/build.log" >&2; echo "fuzz: build failed; see $build/build.log" >&2; exit 1; }

# The readers' scratch files and libFuzzer's job files: on a disk, ext4's
# writeback on truncate and rename costs nine runs in ten.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

mkdir -p "$build/logs"
found_any=0
printf '%-26s %14s  %s\n' target runs result
while IFS=$'\t' read -r name binary max_len seeds; do
  [ -n "$name" ] || continue
  corpus=$build/corpus/$name
  findings=$build/findings/$name
  log=$build/logs/$name.log
  rm -rf "$findings"
  mkdir -p "$corpus" "$findings"
  # shellcheck disable=SC2086  # seeds is a list of directories
  set +e
  ( cd "$findings" &&
    "$binary" -fork="$workers" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
      -rss_limit_mb=2048 -close_fd_mask=2 -artifact_prefix="$findings/" "$corpus" $seeds ) >"$log" 2>&1
  rc=$?
  set -e
  runs=$(sed -n 's/^#\([0-9][0-9]*\):.*/\1/p' "$log" | tail -n 1)
  if [ "$rc" -eq 0 ] && [ -z "$(ls -A "$findings")" ]; then
    result="nothing found"
  else
    result="FOUND (exit $rc): $findings, log $log"
    found_any=1
  fi
  printf '%-26s %14s  %s\n' "$name" "${runs:-0}" "$result"
done <"$build/fuzz-targets.tsv"
exit "$found_any"
