#!/bin/sh
# Runs a command under a private virtual display and a private D-Bus session
# bus, with a throw-away home, so that nothing reaches the user's own desktop
# or files (WebKit's data and downloads, the shell's runtime folder). The
# tests run each of their cases through it, the benchmarks and the screenshot
# script their whole run.
#   run_with_display.sh [--screen WIDTHxHEIGHT] COMMAND...
# QUILLMERE_SCREEN gives the screen size when --screen does not (1920x1200).
set -eu
screen=${QUILLMERE_SCREEN:-1920x1200}
if [ "${1:-}" = "--screen" ]; then
  screen=$2
  shift 2
fi
if [ $# -eq 0 ]; then
  echo "usage: run_with_display.sh [--screen WIDTHxHEIGHT] COMMAND..." >&2
  exit 2
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-display-XXXXXX")
xvfb=
# The document portal, when the session bus started one, may still have its
# file system mounted in the runtime folder: unmount it before removing.
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  if mountpoint -q "$scratch/runtime/doc" 2>/dev/null; then
    fusermount3 -u -z "$scratch/runtime/doc" 2>/dev/null || umount -l "$scratch/runtime/doc" 2>/dev/null || true
  fi
  rm -rf "$scratch" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 143' INT TERM
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"

# Only holders of the cookie may connect. The server takes every cookie in
# its file whatever display it names; the clients' file names the display
# the server chose.
cookie=$(mcookie)
: >"$scratch/server-auth"
: >"$scratch/Xauthority"
xauth -q -f "$scratch/server-auth" add :0 . "$cookie"
# The server picks a free display itself and writes its number once it
# accepts clients, so runs started side by side never race for one. It does
# not reset when its last client leaves: a reset drops a client connecting at
# that moment (one program ending as the next starts).
mkfifo "$scratch/displayfd"
Xvfb -displayfd 3 -auth "$scratch/server-auth" -nolisten tcp -noreset -screen 0 "${screen}x24" \
  3>"$scratch/displayfd" >"$scratch/xvfb.log" 2>&1 &
xvfb=$!
number=
read -r number <"$scratch/displayfd" || true
if [ -z "$number" ]; then
  echo "run_with_display.sh: the virtual display did not start:" >&2
  cat "$scratch/xvfb.log" >&2
  exit 1
fi
DISPLAY=":$number"
XAUTHORITY="$scratch/Xauthority"
xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie"
export DISPLAY XAUTHORITY
# Up once it has served a client: a fresh display was seen refusing one on a
# loaded machine.
tries=0
until xdpyinfo >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -ge 100 ]; then
    echo "run_with_display.sh: the virtual display $DISPLAY serves no client:" >&2
    cat "$scratch/xvfb.log" >&2
    exit 1
  fi
  sleep 0.05
done

HOME="$scratch/home"
XDG_RUNTIME_DIR="$scratch/runtime"
XDG_CONFIG_HOME="$scratch/home/.config"
XDG_DATA_HOME="$scratch/home/.local/share"
XDG_CACHE_HOME="$scratch/home/.cache"
# No accessibility bus: its launcher would outlive the programs under test.
NO_AT_BRIDGE=1
export DISPLAY XAUTHORITY HOME XDG_RUNTIME_DIR XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME NO_AT_BRIDGE
unset WAYLAND_DISPLAY
status=0
dbus-run-session -- "$@" || status=$?
exit "$status"
