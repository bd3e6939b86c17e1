#!/usr/bin/env bash
# Peak resident memory, from /usr/bin/time -v, of
#   bench/peak_memory.sh [BUILD_DIR] line [SECONDS]   processing one line of SECONDS (300) at 24 kHz
#   bench/peak_memory.sh [BUILD_DIR] rooms [ROOMS]    150 lines of 3 s at 24 kHz over ROOMS (150) room sizes
#   bench/peak_memory.sh [BUILD_DIR] mix              export_mix of the 17.5-minute mix of export_bench
#   bench/peak_memory.sh [BUILD_DIR] compose [N]      kestrune compose (ffmpeg included) of N (100) paragraphs
#                                                     of 0.2 s at 1920x1080, two pictures taking turns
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
  compose)
    paragraphs=${2:-100}
    mkdir -p "$dir/p/timeline"
    for ((k = 1; k < paragraphs; ++k)); do
      ms=$((k * 200))
      at=$(printf '%02d:%02d:%02d,%03d' $((ms / 3600000)) $((ms / 60000 % 60)) $((ms / 1000 % 60)) $((ms % 1000)))
      printf '%d\n%s --> %s\n[PARAGRAPH]\n\n' "$k" "$at" "$at"
    done > "$dir/p/timeline/subtitles.srt"
    ffmpeg -nostdin -v error -f lavfi -i "sine=duration=$((paragraphs / 5))" -ac 2 "$dir/p/full_dialogue.wav"
    ffmpeg -nostdin -v error -f lavfi -i color=c=red:s=1920x1080 -frames:v 1 "$dir/p/a.png"
    ffmpeg -nostdin -v error -f lavfi -i color=c=blue:s=1920x1080 -frames:v 1 "$dir/p/b.png"
    {
      printf '{"default_image": "b.png", "paragraphs": ['
      for ((k = 1; k <= paragraphs; k += 2)); do printf '%s{"index": %d, "path": "a.png"}' "$([[ $k -gt 1 ]] && echo ,)" "$k"; done
      printf ']}\n'
    } > "$dir/p/scene_map.json"
    command=("$build/src/kestrune" compose "$dir/p")
    ;;
  *)
    echo "usage: $0 [BUILD_DIR] line [SECONDS] | rooms [ROOMS] | mix | compose [PARAGRAPHS]" >&2
    exit 2
    ;;
esac
if ! /usr/bin/time -v -o "$dir/time.txt" "${command[@]}" > /dev/null 2> "$dir/err.txt"; then
  tail -5 "$dir/err.txt" >&2
  exit 1
fi
awk -F': ' '/Maximum resident set size/ { printf "peak memory: %.0f MB (%d kB)\n", $2 / 1000, $2 }' "$dir/time.txt"
