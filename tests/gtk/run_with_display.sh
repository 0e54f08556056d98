#!/bin/sh
# Runs a command under a private virtual display and a private D-Bus session
# bus, with a throw-away home, so that nothing reaches the user's own desktop
# or files (WebKit's data and downloads, the shell's runtime folder).
#   run_with_display.sh [--screen WIDTHxHEIGHT] COMMAND...
set -eu
screen=1920x1200
if [ "${1:-}" = "--screen" ]; then
  screen=$2
  shift 2
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-display-XXXXXX")
# The document portal, when the session bus started one, may still have its
# file system mounted in the runtime folder: unmount it before removing.
cleanup() {
  if mountpoint -q "$scratch/runtime/doc" 2>/dev/null; then
    fusermount3 -u -z "$scratch/runtime/doc" 2>/dev/null || umount -l "$scratch/runtime/doc" 2>/dev/null || true
  fi
  rm -rf "$scratch" 2>/dev/null || true
}
trap cleanup EXIT INT TERM
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"
HOME="$scratch/home"
XDG_RUNTIME_DIR="$scratch/runtime"
XDG_CONFIG_HOME="$scratch/home/.config"
XDG_DATA_HOME="$scratch/home/.local/share"
XDG_CACHE_HOME="$scratch/home/.cache"
# No accessibility bus: its launcher would outlive the programs under test.
NO_AT_BRIDGE=1
export HOME XDG_RUNTIME_DIR XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME NO_AT_BRIDGE
status=0
xvfb-run -a -s "-screen 0 ${screen}x24" dbus-run-session -- "$@" || status=$?
exit "$status"
