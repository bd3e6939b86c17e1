#!/usr/bin/env bash
# Generates the demo project and renders its video. No real speech engine is installed on a fresh
# machine, so kestrune launches the stand-in engine server built with the
# tests (it speaks the VOICEVOX HTTP API and answers with synthetic speech).
# Pass --engine-url URL to use a running VOICEVOX-compatible engine instead.
set -euo pipefail
cd "$(dirname "$0")/.."

engine_url=
if [ "${1:-}" = "--engine-url" ]; then engine_url=${2:?--engine-url needs a URL}; fi

if ! scripts/install-deps.sh --check; then
  scripts/install-deps.sh
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target kestrune krn-fake-engine

demo=build/demo
rm -rf "$demo"
mkdir -p "$demo/state"
cp examples/demo/demo.txt "$demo/"

if [ -n "$engine_url" ]; then
  sed -e "s#^url = \"http://127.0.0.1:50021\"#url = \"$engine_url\"#" examples/demo/config.toml >"$demo/config.toml"
else
  port=50321
  sed -e "s#^url = \"http://127.0.0.1:50021\"#url = \"http://127.0.0.1:$port\"#" \
      -e "s#^\# exe_path = \"/opt/voicevox_engine/run\"#exe_path = \"$PWD/build/tests/krn-fake-engine\"#" \
      -e "s#^args = \[\"--host\", \"127.0.0.1\", \"--port\", \"50021\"\]#args = [\"--kind\", \"voicevox\", \"--port\", \"$port\"]#" \
      examples/demo/config.toml >"$demo/config.toml"
fi

LOCALAPPDATA="$PWD/$demo/state" build/src/kestrune -v -c "$demo/config.toml" "$demo/demo.txt"

# The video: one picture per paragraph, the mixed dialogue as its sound.
cp -r examples/demo/scene_map.json examples/demo/images "$demo/demo/"
build/src/kestrune compose "$demo/demo"

echo
echo "Outputs in $demo/demo:"
find "$demo/demo" -type f | sort
