#!/usr/bin/env bash
# Builds the engine's threaded stress test with ThreadSanitizer in a build
# directory of its own (the engine and its libraries instrumented too) and
# runs it REPEATS times (default 20). Exits 1 when the test fails or
# ThreadSanitizer reports anything. Run tools/setup.sh first: this reuses the
# dependencies it installed.
set -euo pipefail

usage() { echo "usage: tools/tsan.sh [REPEATS]" >&2; exit 2; }
[ $# -le 1 ] || usage
repeats=${1:-20}
[[ $repeats =~ ^[1-9][0-9]*$ ]] || usage

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
main_build=${ZIZIVORAZU_BUILD:-$top/build}
build=${ZIZIVORAZU_TSAN_BUILD:-$top/build-tsan}
jobs=${ZIZIVORAZU_TSAN_JOBS:-6}
target=vexmill_jit_threads_test

prefix=$(sed -n 's/^CMAKE_PREFIX_PATH:[A-Z]*=//p' "$main_build/CMakeCache.txt" 2>/dev/null || true)
[ -n "$prefix" ] || { echo "tsan: no configured build in $main_build; run tools/setup.sh first" >&2; exit 1; }

flags="-fsanitize=thread -fno-omit-frame-pointer"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null
else
  cmake "$build" >/dev/null
fi
cmake --build "$build" --target "$target" -j "$jobs" >"$build/build.log" 2>&1 ||
  { tail -n 40 "$build/build.log" >&2; echo "tsan: build failed; see $build/build.log" >&2; exit 1; }

binary=$(find "$build/src/engine" -name "$target" -type f -perm -u+x | head -n 1)
log=$build/tsan.log
# A report fails the run at once, with its own exit code.
if TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" "$binary" --gtest_repeat="$repeats" >"$log" 2>&1; then
  echo "tsan: $target passed $repeats time(s) with no report"
else
  status=$?
  tail -n 60 "$log" >&2
  if [ "$status" -eq 66 ]; then echo "tsan: ThreadSanitizer reported; see $log" >&2
  else echo "tsan: $target failed (exit $status); see $log" >&2; fi
  exit 1
fi
