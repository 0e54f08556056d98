#!/usr/bin/env bash
# The .deb as a fresh Debian machine gets it: built from a configured and
# built folder, its file list and dependencies checked, lintian finding no
# errors, its desktop entry and AppStream data validated, then the program
# started from a copy extracted into a temporary root, under a virtual
# display and a private session bus:
# its menu answers over D-Bus, it runs the product server from the extracted
# bundle, and "Start at login" writes an entry that starts the same program.
#
#   tests/install/package_test.sh [build-folder]    (default: build)
set -euo pipefail

fail() {
  echo "package test: $*" >&2
  exit 1
}

# ---- Second half: runs under scripts/run_with_display.sh.
if [[ "${1:-}" == "--run-installed" ]]; then
  root=$2 id=$3
  bundle="$root/usr/lib/quillmere/Quillmere.app"
  scratch=$(mktemp -d)
  pid=
  cleanup() {
    [[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null
    rm -rf "$scratch"
  }
  trap cleanup EXIT
  data="$scratch/data"
  mkdir -p "$data" "$scratch/images"
  printf '{\n  "outputDir": "%s",\n  "ltxBin": null,\n  "h3Bin": null\n}' "$scratch/images" \
    >"$data/helper.json"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  export QUILLMERE_DATA_DIR="$data" QUILLMERE_NO_OPEN=1 QUILLMERE_PORT="$port"
  export XDG_CONFIG_HOME="$scratch/config"

  menu() {
    gdbus call --session --dest "$id" --object-path /org/ayatana/NotificationItem/quillmere/Menu \
      --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' 2>/dev/null || true
  }
  # The dbusmenu id of the row with this label.
  row() { menu | grep -o "([0-9]*, {[^}]*'label': <'$1'>" | grep -o '^([0-9]*' | tr -d '('; }
  click() {
    local n
    n=$(row "$1")
    [[ -n "$n" ]] || fail "no menu row \"$1\""
    gdbus call --session --dest "$id" --object-path /org/ayatana/NotificationItem/quillmere/Menu \
      --method com.canonical.dbusmenu.Event -- "$n" clicked '<0>' 0 >/dev/null
  }
  wait_for() {
    for _ in $(seq 300); do
      if eval "$1"; then return 0; fi
      sleep 0.1
    done
    fail "waited in vain for: $1
menu: $(menu)
server log: $(tail -25 "$data/server.log" 2>/dev/null)"
  }

  # The command in bin, as the application-menu entry starts it.
  "$root/usr/bin/quillmere" </dev/null &
  pid=$!
  wait_for 'menu | grep -q "Running · images in"'
  for label in "Open Quillmere" "Change image folder…" "Start at login" "Quit Quillmere"; do
    [[ -n "$(row "$label")" ]] || fail "the menu has no \"$label\": $(menu)"
  done
  [[ "$(readlink "/proc/$pid/exe")" == "$bundle/Contents/MacOS/quillmere" ]] ||
    fail "the program runs from $(readlink "/proc/$pid/exe")"

  # The server: the extracted bundle's script on the system's Node.js.
  server=
  for child in $(ps -o pid= --ppid "$pid"); do
    script=$(tr '\0' '\n' <"/proc/$child/cmdline" | sed -n 2p)
    if [[ "$script" == "$bundle/"* &&
      "$(readlink -f "$script")" == "$bundle/Contents/Resources/server/app/api_server_queue.mjs" ]]; then
      server=$child
    fi
  done
  [[ -n "$server" ]] || fail "no server process started from $bundle: $(ps -o pid=,args= --ppid "$pid")"
  [[ "$(readlink -f "/proc/$server/exe")" == "$(readlink -f "$(command -v node)")" ]] ||
    fail "the server runs on $(readlink "/proc/$server/exe"), not the system's node"
  [[ "$(readlink "/proc/$server/cwd")" == "$data" ]] || fail "the server works in $(readlink "/proc/$server/cwd")"
  python3 - "$port" <<'PY' || fail "the server does not answer on port $port"
import sys, urllib.request
with urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/manifest.webmanifest", timeout=5) as r:
    assert r.status == 200 and b"Quillmere" in r.read()
PY

  # Start at login: an autostart entry for the installed executable.
  entry="$XDG_CONFIG_HOME/autostart/$id.desktop"
  click "Start at login"
  wait_for '[[ -f "$entry" ]]'
  grep -qx "Exec=$bundle/Contents/MacOS/quillmere --login" "$entry" || fail "entry: $(cat "$entry")"
  grep -qx "TryExec=$bundle/Contents/MacOS/quillmere" "$entry" || fail "entry: $(cat "$entry")"
  desktop-file-validate "$entry" || fail "the autostart entry does not validate"
  wait_for 'menu | grep -q "'"'"'toggle-state'"'"': <1>"'
  click "Start at login"
  wait_for '[[ ! -e "$entry" ]]'

  click "Quit Quillmere"
  status=0
  wait "$pid" || status=$?
  pid=
  [[ $status -eq 0 ]] || fail "the program exited with status $status"
  [[ ! -e "/proc/$server" ]] || fail "the server outlived the program"
  exit 0
fi

# ---- First half: the package itself.
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build}" && pwd)
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
id=$(cache QUILLMERE_APP_IDENTIFIER)
version=$(cache CMAKE_PROJECT_VERSION)
deb="$build/quillmere_${version}_$(dpkg --print-architecture).deb"
rm -f "$deb"
(cd "$build" && cpack -G DEB >/dev/null) || fail "cpack failed"
[[ -f "$deb" ]] || fail "no $deb"

listing=$(dpkg-deb -c "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }')
app=./usr/lib/quillmere/Quillmere.app/Contents
for path in \
  "./usr/bin/quillmere -> ../lib/quillmere/Quillmere.app/Contents/MacOS/quillmere" \
  "$app/MacOS/quillmere" "$app/Helpers/quillmere-window" \
  "$app/Resources/bin/osascript" "$app/Resources/bin/open" "$app/Resources/bin/plutil" \
  "$app/Resources/server/node/bin/node" "$app/Resources/server/app/api_server_queue.mjs" \
  "$app/Resources/icons/hicolor/index.theme" \
  "$app/Resources/icons/hicolor/scalable/status/quillmere-symbolic.svg" \
  "./usr/share/applications/$id.desktop" "./usr/share/metainfo/$id.metainfo.xml" \
  ./usr/share/icons/hicolor/32x32/apps/quillmere.png \
  ./usr/share/icons/hicolor/128x128/apps/quillmere.png \
  ./usr/share/icons/hicolor/256x256/apps/quillmere.png \
  ./usr/share/doc/quillmere/copyright ./usr/share/doc/quillmere/changelog.gz \
  ./usr/share/man/man1/quillmere.1.gz; do
  grep -qxF -- "$path" <<<"$listing" || fail "the package lacks $path"
done
if [[ -f icons/quillmere-symbolic.svg ]]; then
  grep -qxF ./usr/share/icons/hicolor/scalable/status/quillmere-symbolic.svg <<<"$listing" ||
    fail "the package lacks the symbolic icon"
fi
# Nothing of the build machine: no links out of the package but the command.
links=$(dpkg-deb -c "$deb" | grep -c '^l' || true)
[[ $links -eq 1 ]] || fail "links in the package: $(dpkg-deb -c "$deb" | grep '^l')"

[[ "$(dpkg-deb -f "$deb" Package)" == quillmere ]] || fail "package name"
[[ "$(dpkg-deb -f "$deb" Version)" == "$version" ]] || fail "version"
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/ //g')
for p in libgtk-3-0 libwebkit2gtk-4.1-0 libdbusmenu-glib4 libxkbcommon0 libpng16-16 libbrotli1 \
  libplist3 libglib2.0-0 libc6 nodejs xdg-utils libglib2.0-bin librsvg2-common hicolor-icon-theme; do
  grep -qxF "$p" <<<"$names" || fail "Depends lacks $p: $depends"
done

# Debian's own checks: no errors (root runs it too, with a note that it would
# rather not be).
lintian_out=$(lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1) ||
  fail "lintian: $lintian_out"
grep -v '^running with root privileges' <<<"$lintian_out" || true

root=$(cd "$(mktemp -d)" && pwd -P)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
desktop-file-validate "$root/usr/share/applications/$id.desktop" || fail "desktop entry"
# Docks match the windows, whose class is the identifier, to the entry.
grep -qx "StartupWMClass=$id" "$root/usr/share/applications/$id.desktop" ||
  fail "the desktop entry's StartupWMClass is not $id"
appstreamcli validate --no-net "$root/usr/share/metainfo/$id.metainfo.xml" >/dev/null ||
  fail "metainfo: $(appstreamcli validate --no-net "$root/usr/share/metainfo/$id.metainfo.xml")"

scripts/run_with_display.sh "$PWD/tests/install/package_test.sh" --run-installed "$root" "$id"
echo "package test: $deb passed"
