#!/usr/bin/env bash
# Checks that the layers point down, installs what is missing, builds
# everything and runs every test.
# Usage: tools/test.sh [build-dir] [extra cmake args...]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
shift || true
bash "$ROOT/tools/check_layers.sh"
bash "$ROOT/tools/install-deps.sh"
JOBS="$(nproc 2>/dev/null || echo 2)"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$BUILD" -j "$JOBS"
export QT_QPA_PLATFORM=offscreen
cd "$BUILD"
if ctest --output-on-failure -j "$JOBS" --timeout 600; then exit 0; fi
# SANE's own test backend cancels its reader threads asynchronously and can,
# rarely, leave a lock held so that a test process hangs. A run whose only
# failures are SANE tests gets those tests once more; any other failure
# stands.
failed="Testing/Temporary/LastTestsFailed.log"
[ -s "$failed" ] || exit 1
if grep -v -E '^[0-9]+:sane\.' "$failed" | grep -q .; then exit 1; fi
echo "test: only SANE tests failed; running them once more"
ctest --output-on-failure --rerun-failed --timeout 300
