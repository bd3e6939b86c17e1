#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang-14 libclang-rt-14-dev
  libcurl4-openssl-dev nlohmann-json3-dev libtomlplusplus-dev libcli11-dev
  libfmt-dev libre2-dev libfftw3-dev libsoxr-dev libexpected-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  libsndfile1-dev ffmpeg python3-srt libxml2-utils
  # Burned-in subtitles are Japanese: the subtitle renderer needs a font with its glyphs.
  fonts-ipafont-gothic
)

# --check: succeed only when every package is installed already.
if [ "${1:-}" = "--check" ]; then
  for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || exit 1
  done
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${packages[@]}"
