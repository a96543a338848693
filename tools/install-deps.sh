#!/usr/bin/env bash
# Brings every Debian package Plentiscan needs to build, run and test.
# Quiet when everything is present; runs apt-get update once otherwise.
set -euo pipefail

PACKAGES=(
  # build
  g++ cmake ninja-build pkg-config
  zlib1g-dev libdeflate-dev libjpeg62-turbo-dev liblcms2-dev qt6-base-dev
  # device glyphs of the source lists are SVG resources
  qt6-svg-dev
  # CMYK press profile used by the colour conversions
  scribus-data
  # tests, fuzzers and benchmarks (libtiff is an oracle and a peer only)
  libgtest-dev libgmock-dev libtiff-tools libtiff-dev
  # a second independent TIFF reader for the Deflate checks
  python3-pil
  clang libclang-rt-14-dev
  # fonts for offscreen GUI screenshots
  fonts-dejavu-core
  # real scanners through SANE; scanimage is the benchmark peer
  libsane-dev libsane1 sane-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
    echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1
  fi
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
