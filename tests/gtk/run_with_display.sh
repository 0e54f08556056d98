#!/bin/sh
# Runs a command under a private virtual display and a private D-Bus session
# bus, with a throw-away home, so that nothing reaches the user's own desktop
# or files (WebKit's data and downloads, the shell's runtime folder).
set -eu
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-display-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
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
xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- "$@" || status=$?
exit "$status"
