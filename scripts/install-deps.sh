#!/usr/bin/env bash
# Installs the Debian packages Quillmere builds, runs and tests with, and any
# further packages named as arguments. Quiet and quick when everything is
# already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang-14 libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libxkbcommon-dev
  libpng-dev libbrotli-dev nlohmann-json3-dev libplist-dev libplist-utils
  libgtest-dev googletest
  nodejs python3-pil
  desktop-file-utils appstream dpkg-dev file lintian
  librsvg2-common hicolor-icon-theme
  xvfb xauth dbus dbus-x11 libglib2.0-bin xdg-utils xdotool x11-utils metacity weston
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# Node.js and npm may come from elsewhere than Debian's packages; any node
# and npm on PATH serve (npm installs the page tests' packages).
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}")
fi
if command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]}"
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
