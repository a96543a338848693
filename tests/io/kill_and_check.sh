#!/usr/bin/env bash
# Kills `vltiff join` onto an existing file at random points, with SIGKILL and
# with the stop signals, and checks each time that the folder holds the old
# file or the complete new one, and nothing else.
#
#   kill_and_check.sh VLTIFF [RUNS]
set -u
tool=$1
runs=${2:-20}
work=$(mktemp -d "${TMPDIR:-/tmp}/vlkill-XXXXXX")
trap 'rm -rf "$work"' EXIT
in=$work/in out=$work/out
mkdir "$in" "$out"
# Every run is bounded; a hang fails the check instead of stalling it.
watch() { timeout -s KILL 60 "$@"; }
fail() { echo "FAIL: $*"; exit 1; }

# A 100-page input of 240 x 320 colour pages and a 3-page old file.
{ printf 'P6\n240 320\n255\n'; head -c $((240 * 320 * 3)) /dev/urandom; } >"$in/page.ppm"
{ printf 'P6\n16 8\n255\n'; head -c $((16 * 8 * 3)) /dev/urandom; } >"$in/small.ppm"
pages=()
for i in $(seq 100); do pages+=("$in/page.ppm.tif"); done
watch "$tool" frompnm "$in/page.ppm" "$in/page.ppm.tif" || fail "frompnm"
watch "$tool" join "$in/doc.tif" "${pages[@]}" || fail "building the input"
watch "$tool" frompnm "$in/small.ppm" "$in/old.tif" || fail "frompnm"
for i in 1 2; do watch "$tool" frompnm "$in/small.ppm" "$in/old.tif" --append || fail "append"; done

# The complete new file, and how long a join takes (in milliseconds).
start=$(date +%s%N)
watch "$tool" join "$in/new.tif" "$in/doc.tif" || fail "reference join"
span=$(( ($(date +%s%N) - start) / 1000000 ))
(( span < 20 )) && span=20
if command -v tiffinfo >/dev/null; then
  tiffinfo "$in/new.tif" >/dev/null 2>&1 || fail "tiffinfo refuses the complete new file"
fi

check() {  # $1: what was done, $2: the signal
  local entries left
  # Killed outright between naming the complete new file and renaming it over
  # the old one, a save leaves it under its hidden name (the next save of the
  # target removes it); no signal that can be caught may leave it.
  for left in "$out"/.doc.tif.vlsave-*; do
    [[ -e $left ]] || continue
    [[ $2 == KILL ]] || fail "$1: $(basename "$left") left behind"
    cmp -s "$left" "$in/new.tif" || fail "$1: $(basename "$left") is not the complete new file"
    rm -f "$left"
    leftovers=$((leftovers + 1))
  done
  entries=$(ls -A "$out")
  [[ $entries == doc.tif ]] || fail "$1: the folder holds: $(echo $entries)"
  if cmp -s "$out/doc.tif" "$in/old.tif"; then return 1; fi
  cmp -s "$out/doc.tif" "$in/new.tif" || fail "$1: doc.tif is neither the old nor the new file"
  return 0
}

run() {  # $1: signal, $2: run number
  cp "$in/old.tif" "$out/doc.tif"
  "$tool" join "$out/doc.tif" "$in/doc.tif" 2>/dev/null &
  local pid=$!
  # A random point within (and a little past) one join.
  sleep "$(awk -v s=$RANDOM -v span="$span" 'BEGIN { srand(s); printf "%.3f", rand() * span * 1.2 / 1000 }')"
  kill -s "$1" "$pid" 2>/dev/null
  local waited=0
  while kill -0 "$pid" 2>/dev/null; do  # the watchdog: a stop must not hang
    sleep 0.05
    waited=$((waited + 1))
    (( waited > 1200 )) && { kill -s KILL "$pid"; fail "$1 run $2: the tool did not stop"; }
  done
  wait "$pid" 2>/dev/null
  local status=$?
  if check "$1 run $2" "$1"; then kept=new; else kept=old; fi
  # A caught stop signal ends the tool by that signal, never as a success with the old file.
  if [[ $1 != KILL && $status == 0 && $kept == old ]]; then fail "$1 run $2: exit 0 but the old file"; fi
  echo "$1 run $2: $kept file, status $status"
}

leftovers=0
for r in $(seq "$runs"); do run KILL "$r"; done
for sig in TERM INT HUP; do for r in 1 2 3; do run "$sig" "$r"; done; done
echo "PASS ($leftovers killed between naming and renaming)"
