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
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "run: no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the Plentiscan window cannot open." >&2
    echo "run: start it from a desktop session, or under a virtual X server:" >&2
    echo "run:   sudo apt-get install xvfb && xvfb-run -a bash tools/run.sh" >&2
    exit 1
  fi
  exec "$BUILD/app/plentiscan" "$@"
elif [ -x "$BUILD/tools/vltiff" ]; then
  echo "run: the application window is not built yet; running the vltiff tool instead"
  exec "$BUILD/tools/vltiff" "$@"
else
  echo "run: the application window is not built yet; running the bitmap demo instead"
  exec "$BUILD/tools/vldemo" "$@"
fi
