#!/usr/bin/env bash
# Peak resident memory, from /usr/bin/time -v, of
#   bench/peak_memory.sh [BUILD_DIR] line [SECONDS]   processing one line of SECONDS (300) at 24 kHz
#   bench/peak_memory.sh [BUILD_DIR] rooms [ROOMS]    150 lines of 3 s at 24 kHz over ROOMS (150) room sizes
#   bench/peak_memory.sh [BUILD_DIR] mix              export_mix of the 17.5-minute mix of export_bench
set -euo pipefail
build=build
if [[ $# -gt 0 && -d $1 ]]; then
  build=$1
  shift
fi
what=${1:-line}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

case $what in
  line)
    "$build/bench/audio_tool" line-input "${2:-300}" "$dir/in.wav"
    command=("$build/bench/audio_tool" line "$dir/in.wav" "$dir/out.wav")
    ;;
  rooms)
    "$build/bench/audio_tool" line-input 3 "$dir/in.wav"
    command=("$build/bench/audio_tool" rooms "$dir/in.wav" "$dir/out" 150 "${2:-150}")
    ;;
  mix)
    command=("$build/bench/export_bench" --benchmark_filter=BM_ExportMix --benchmark_min_time=0.01)
    ;;
  *)
    echo "usage: $0 [BUILD_DIR] line [SECONDS] | rooms [ROOMS] | mix" >&2
    exit 2
    ;;
esac
/usr/bin/time -v -o "$dir/time.txt" "${command[@]}" > /dev/null 2>&1
awk -F': ' '/Maximum resident set size/ { printf "peak memory: %.0f MB (%d kB)\n", $2 / 1000, $2 }' "$dir/time.txt"
