#!/usr/bin/env bash
# Reverb::apply against ffmpeg's afir filter on the same 5 s stereo buffer and
# the same response (exported as WAV files), each the fastest of RUNS runs.
# ffmpeg's figure is its run with afir less its run of the same inputs without
# a filter (start-up, decoding); the ratio is taken against afir on one thread,
# as one line's reverb runs, and shown against afir on its default threads.
#   bench/afir_compare.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-build}
runs=${2:-20}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

ours=$("$build/bench/audio_tool" afir-inputs "$dir" "$runs" | awk '{print $2}')

fastest_ms() {
  local best=""
  for ((i = 0; i < runs; i++)); do
    local start end
    start=$(date +%s%N)
    "$@" > /dev/null
    end=$(date +%s%N)
    best=$(awk -v t=$(((end - start) / 1000)) -v b="$best" 'BEGIN { t /= 1000; print (b == "" || t < b) ? t : b }')
  done
  echo "$best"
}
ffmpeg_run() {
  ffmpeg -nostdin -v error "${@:2}" -i "$dir/dry.wav" -i "$dir/ir.wav" -filter_complex "$1" -map '[out]' -f null -
}
one=(-threads 1 -filter_threads 1)
with=$(fastest_ms ffmpeg_run '[0:a][1:a]afir[out]' "${one[@]}")
without=$(fastest_ms ffmpeg_run '[0:a]anull[out];[1:a]anullsink' "${one[@]}")
with_threads=$(fastest_ms ffmpeg_run '[0:a][1:a]afir[out]')
without_threads=$(fastest_ms ffmpeg_run '[0:a]anull[out];[1:a]anullsink')
awk -v ours="$ours" -v with="$with" -v without="$without" -v wt="$with_threads" -v wot="$without_threads" 'BEGIN {
  afir = with - without
  threaded = wt - wot
  printf "Reverb::apply              %8.2f ms\n", ours
  printf "ffmpeg afir, one thread    %8.2f ms  (%.2f ms with the filter, %.2f ms without)\n", afir, with, without
  printf "ffmpeg afir, its threads   %8.2f ms  (%.2f ms with the filter, %.2f ms without)\n", threaded, wt, wot
  printf "speed against afir         %8.2fx one thread, %.2fx its threads\n", afir / ours, threaded / ours
}'
