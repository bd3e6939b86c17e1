#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 and runs each for the given
# number of seconds (default 30); any crash or sanitizer report fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRN_WERROR=ON -DKRN_FUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++-14
cmake --build build-fuzz -j "$(nproc)"

for target in build-fuzz/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=fuzz/seeds/${name%_fuzz}
  [ -d "$seeds" ] || seeds=
  log=build-fuzz/$name.log
  echo "fuzzing $name for ${seconds}s (log: $log)"
  if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix=build-fuzz/ "$corpus" $seeds >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "$name failed" >&2
    exit 1
  fi
  grep -E '^Done [0-9]+ runs' "$log" || true
done
