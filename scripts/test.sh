#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test and fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! scripts/install-deps.sh --check; then
  scripts/install-deps.sh
fi

# The tests talk to servers on loopback; a proxy from the environment must not get in between.
export no_proxy="127.0.0.1,localhost${no_proxy:+,$no_proxy}" NO_PROXY="127.0.0.1,localhost${NO_PROXY:+,$NO_PROXY}"

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRN_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

scripts/fuzz.sh "${KRN_FUZZ_SECONDS:-30}"
