#!/usr/bin/env bash
# Installs what is missing, builds and starts Plentiscan.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build"
bash "$ROOT/tools/install-deps.sh"
JOBS="$(nproc 2>/dev/null || echo 2)"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$JOBS"
if [ -x "$BUILD/app/plentiscan" ]; then
  exec "$BUILD/app/plentiscan" "$@"
elif [ -x "$BUILD/tools/vltiff" ]; then
  echo "run: the application window is not built yet; running the vltiff tool instead"
  exec "$BUILD/tools/vltiff" "$@"
else
  echo "run: the application window is not built yet; running the bitmap demo instead"
  exec "$BUILD/tools/vldemo" "$@"
fi
