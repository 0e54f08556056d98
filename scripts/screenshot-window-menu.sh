#!/usr/bin/env bash
# Takes docs/window-menu.png: the Quillmere window on a desktop without a
# status tray, its menu open from the title bar (F10), on a private 1280 × 800
# virtual display and session bus. At login the window stays shut; with no
# tray come, it opens by itself, which is what this shows. Nothing of the
# user's own session or data is touched.
#
# Needs (Debian 12): xdotool imagemagick xvfb xauth dbus-bin, and the built
# bundle (cmake --build build). QUILLMERE_BUILD names another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [[ "${1:-}" != --inside ]]; then
  GTK_THEME=Adwaita scripts/run_with_display.sh --screen 1280x800 bash "$0" --inside
  exit
fi

app="$root/${QUILLMERE_BUILD:-build}/Quillmere.app/Contents/MacOS/quillmere"
out="$root/docs/window-menu.png"
work="$HOME/shot"
mkdir -p "$work"
source "$root/scripts/screenshot-common.sh"

QUILLMERE_DATA_DIR="$data" QUILLMERE_PORT="$port" "$app" --login >"$work/quillmere.log" 2>&1 &
app_pid=$!
trap 'kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true' EXIT

window=
for _ in $(seq 120); do
  window=$(xdotool search --onlyvisible --name '^Quillmere$' 2>/dev/null | head -1) || true
  [[ -n "$window" ]] && break
  sleep 0.5
done
[[ -n "$window" ]] || {
  echo "no window came without a tray" >&2
  cat "$work/quillmere.log" >&2
  exit 1
}
# The page has loaded and the status line says the server runs.
sleep 4
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
xdotool key F10
sleep 1
# The right half of the window's top: the title bar, its menu and the page below.
import -window root -crop 760x420+520+0 +repage "$work/shot.png"
convert "$work/shot.png" -strip -colors 256 "PNG8:$out"
xdotool key Escape
echo "wrote $out"
