#!/usr/bin/env bash
# Installs what is missing, builds, and starts Quillmere. On a machine with a
# desktop it runs in your session's panel; with no display it starts a virtual
# one and a private session bus, uses a demo data folder inside the checkout
# (image folder already chosen), prints the interface address, and runs until
# Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"${QUILLMERE_JOBS:-2}" --target quillmere quillmere_osascript \
  quillmere_open quillmere_plutil server_bundle >/dev/null

app=build/Quillmere.app/Contents/MacOS/quillmere
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  exec "$app" "$@"
fi

echo "No display here: starting Quillmere on a virtual display with a demo data folder."
demo="$root/demo-data"
mkdir -p "$demo/images"
if [[ ! -f "$demo/helper.json" ]]; then
  folder="$demo/images"
  folder=${folder//\\/\\\\}
  folder=${folder//\"/\\\"}
  printf '{\n  "outputDir": "%s",\n  "ltxBin": null,\n  "h3Bin": null\n}' "$folder" \
    >"$demo/helper.json"
fi
port=${QUILLMERE_PORT:-50109}
echo "Interface: http://localhost:$port/demo   (data: $demo, log: $demo/server.log)"
echo "Press Ctrl-C to quit."
export QUILLMERE_DATA_DIR="$demo" QUILLMERE_PORT="$port"
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$app" "$@"
