#!/usr/bin/env bash
# Fails when a layer reaches up: an `#include "x/..."` in folder y, or a link
# of y's libraries to vl_x (or to velloro, which is every layer), where x
# comes after y in the order below. tools/, bench/, fuzz/ and tests/ may use
# every layer and are not checked.
# With --symbols BUILD it also looks at the built libraries: a function that
# a layer calls but only a layer above it defines (declared low, defined
# high) fails too.
# Usage: tools/check_layers.sh [--symbols BUILD-DIR] [source-root]
set -euo pipefail
BUILD=""
if [ "${1:-}" = --symbols ]; then
  BUILD="$2"
  shift 2
fi
ROOT="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
LAYERS=(platform imaging tiff acquire io proc views app)

rank() {
  local i
  for i in "${!LAYERS[@]}"; do
    [ "${LAYERS[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}

bad=0
for y in "${LAYERS[@]}"; do
  [ -d "$ROOT/$y" ] || continue
  ry=$(rank "$y")
  # Includes: file:line:folder for every quoted include of a layer folder.
  while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    x="${hit##*:}"
    rx=$(rank "$x")
    if [ "$rx" -gt "$ry" ]; then
      echo "check_layers: ${hit%:*}: $y includes from $x, a layer above it" >&2
      bad=1
    fi
  done < <(cd "$ROOT" && grep -rnoE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.c' \
             '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z]+/' "$y" 2>/dev/null |
           sed -E 's/^([^:]+:[0-9]+):.*"([a-z]+)\/$/\1:\2/')

  # Link lines: any vl_<layer> (or velloro) named in the folder's CMake files.
  while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    lib="${hit##*:}"
    if [ "$lib" = velloro ]; then
      rx=${#LAYERS[@]}
    else
      rx=$(rank "${lib#vl_}")
    fi
    if [ "$rx" -gt "$ry" ] && [ "$y" != app ]; then
      echo "check_layers: ${hit%:*}: $y links $lib, a layer above it" >&2
      bad=1
    fi
  done < <(cd "$ROOT" && find "$y" -name CMakeLists.txt -print0 2>/dev/null |
           xargs -0 -r awk '{
             line = $0; sub(/#.*/, "", line)
             while (match(line, /(vl_[a-z]+|velloro)/)) {
               print FILENAME ":" FNR ":" substr(line, RSTART, RLENGTH)
               line = substr(line, RSTART + RLENGTH)
             }
           }')
done

# The static libraries of one layer in the build tree.
layer_libs() {
  case "$1" in
    platform) ls "$BUILD"/platform/*.a 2>/dev/null || true ;;
    app) ls "$BUILD"/app/*.a 2>/dev/null || true ;;
    *) ls "$BUILD/$1/libvl_$1.a" 2>/dev/null || true ;;
  esac
}

if [ -n "$BUILD" ]; then
  # Only strong definitions count: an inline function or a template is
  # defined weakly wherever it is used, so it never joins two layers.
  for i in "${!LAYERS[@]}"; do
    mapfile -t low < <(layer_libs "${LAYERS[$i]}")
    [ ${#low[@]} -gt 0 ] || continue
    undefined=$(nm -C -u "${low[@]}" 2>/dev/null | sed -E 's/^ *U //' | sort -u)
    for ((j = i + 1; j < ${#LAYERS[@]}; j++)); do
      mapfile -t high < <(layer_libs "${LAYERS[$j]}")
      [ ${#high[@]} -gt 0 ] || continue
      while IFS= read -r sym; do
        [ -n "$sym" ] || continue
        echo "check_layers: ${LAYERS[$i]} uses $sym, defined only in ${LAYERS[$j]}" >&2
        bad=1
      done < <(comm -12 <(echo "$undefined") \
                 <(nm -C --defined-only "${high[@]}" 2>/dev/null | awk '$2 ~ /^[TDBR]$/' |
                   sed -E 's/^[0-9a-f]+ [TDBR] //' | sort -u))
    done
  done
fi

if [ "$bad" -ne 0 ]; then
  echo "check_layers: layers point down only: ${LAYERS[*]}" >&2
  exit 1
fi
echo "check_layers: every include and link points down (${LAYERS[*]})"
