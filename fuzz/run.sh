#!/usr/bin/env bash
# Builds every fuzzer with clang and runs each for a short bounded time on the
# seed corpus the tests generated (build/fuzz-seeds/<target>).
# Usage: fuzz/run.sh [build-dir] [seconds-per-target]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build-fuzz}"
SECONDS_PER_TARGET="${2:-${VL_FUZZ_SECONDS:-60}}"
SEEDS="$ROOT/build/fuzz-seeds"
JOBS="$(nproc 2>/dev/null || echo 2)"
shopt -s nullglob
targets=("$ROOT"/fuzz/*_fuzzer.cpp)
[ ${#targets[@]} -eq 0 ] && { echo "fuzz: no targets"; exit 0; }
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_FUZZ=ON \
  -DVL_BUILD_TESTS=OFF -DVL_BUILD_BENCH=OFF -DVL_BUILD_GUI=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS"
status=0
for src in "${targets[@]}"; do
  name="$(basename "$src" .cpp)"
  corpus="$BUILD/corpus/$name"
  mkdir -p "$corpus"
  [ -d "$SEEDS/$name" ] && cp -n "$SEEDS/$name"/* "$corpus"/ 2>/dev/null || true
  echo "fuzz: $name for ${SECONDS_PER_TARGET}s on $(ls "$corpus" | wc -l) seeds"
  if ! "$BUILD/fuzz/$name" -seed=1 -max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb=2048 -max_len=65536 \
       -print_final_stats=0 "$corpus" >"$BUILD/$name.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -n 60 "$BUILD/$name.log"; status=1
  fi
done
exit $status
