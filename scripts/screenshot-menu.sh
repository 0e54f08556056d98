#!/usr/bin/env bash
# Takes docs/menu-light.png and docs/menu-dark.png: Quillmere's tray icon and
# its menu, open, in an Xfce panel whose status tray hosts StatusNotifierItem
# icons, once with a light and once with a dark GTK theme, on a private
# virtual display and session bus. Nothing of the user's own session or data
# is touched.
#
# Needs (Debian 12): xfce4-panel xfconf xdotool imagemagick xvfb xauth
# dbus-bin libglib2.0-bin, and the built bundle (cmake --build build --target quillmere
# server_bundle quillmere_osascript quillmere_open quillmere_plutil).
# QUILLMERE_BUILD names another build folder than build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [[ "${1:-}" != --inside ]]; then
  # The wrapper's throw-away home is set before its session bus starts, so
  # the services the bus starts on demand (settings store, portals) use it too.
  for variant in light:Adwaita dark:Adwaita:dark; do
    SHOT_VARIANT="${variant%%:*}" GTK_THEME="${variant#*:}" \
      scripts/run_with_display.sh --screen 1280x800 bash "$0" --inside
  done
  exit
fi

app="$root/${QUILLMERE_BUILD:-build}/Quillmere.app/Contents/MacOS/quillmere"
out="$root/docs/menu-$SHOT_VARIANT.png"
work="$HOME/shot"
mkdir -p "$work" "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml"
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
}
trap cleanup EXIT

# Set by `xdotool getwindowgeometry --shell`.
X=0 Y=0 WIDTH=0 HEIGHT=0

# wait_for SECONDS COMMAND...: polls until COMMAND succeeds.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.3
  done
}

# One panel along the top, the status tray first, so the icon is the only
# thing drawn at the panel's left end.
cat >"$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="icon-size" type="uint" value="22"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
        <value type="int" value="3"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray">
      <property name="icon-size" type="int" value="22"/>
      <property name="square-icons" type="bool" value="true"/>
    </property>
    <property name="plugin-2" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-3" type="string" value="clock"/>
  </property>
</channel>
EOF

# A plain desktop colour behind the panel and the menu instead of black.
# display exits 1 even when it has set the root window's background.
convert -size 1280x800 xc:'#4a6785' "$work/desktop.png"
display -window root "$work/desktop.png" || true

xfce4-panel --disable-wm-check >"$work/panel.log" 2>&1 &
pids+=($!)
# The tray's StatusNotifierWatcher must be there before the program starts,
# or it falls back to an XEmbed icon.
wait_for 30 gdbus introspect --session --dest org.kde.StatusNotifierWatcher \
  --object-path /StatusNotifierWatcher || {
  echo "no StatusNotifierWatcher appeared; panel log:" >&2
  cat "$work/panel.log" >&2
  exit 1
}

source "$root/scripts/screenshot-common.sh"

QUILLMERE_DATA_DIR="$data" QUILLMERE_NO_OPEN=1 QUILLMERE_PORT="$port" \
  "$app" >"$work/quillmere.log" 2>&1 &
quillmere=$!
pids+=("$quillmere")

layout() {
  gdbus call --session --dest app.quillmere.desktop \
    --object-path /org/ayatana/NotificationItem/quillmere/Menu \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 []
}
running() { layout | grep -q "Running · images in "; }
wait_for 60 running || {
  echo "the status row never read \"Running · images in …\"; menu and log:" >&2
  layout >&2 || true
  cat "$work/quillmere.log" >&2
  exit 1
}
layout
# Shows that the icon is a StatusNotifierItem held by the panel's tray, not
# an XEmbed fallback.
gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
  RegisteredStatusNotifierItems

# Only the tray icon is drawn in the panel's first 200 pixels: its bounding
# box is where to click.
panel_window() {
  local w
  for w in $(xdotool search --onlyvisible --class xfce4-panel); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    if ((WIDTH > 1000)); then
      echo "$w"
      return 0
    fi
  done
  return 1
}
wait_for 10 panel_window || {
  echo "the panel window never showed" >&2
  exit 1
}
sleep 1
panel=$(panel_window)
eval "$(xdotool getwindowgeometry --shell "$panel")"
panel_height=$HEIGHT
# The last row is the panel's border, left out so the corners show the background.
import -window root -crop "200x$((panel_height - 1))+0+0" "$work/panel.png"
box=$(convert "$work/panel.png" -fuzz 12% -format '%@' info:)
IFS='x+' read -r bw bh bx by <<<"$box"
icon_x=$((bx + bw / 2))
icon_y=$((by + bh / 2))
((bw > 4 && bw < 64)) || {
  echo "no tray icon found at the panel's left end (drawn box ${box})" >&2
  exit 1
}
echo "tray icon at ${icon_x},${icon_y} (${bw}x${bh})"

# The tray runs in the panel's plug-in wrapper process, so its menu is found
# by shape: the one large visible window below the panel.
menu_window() {
  local w
  for w in $(xdotool search --onlyvisible --name ''); do
    ((w == panel)) && continue
    eval "$(xdotool getwindowgeometry --shell "$w")"
    if ((Y >= panel_height - 2 && WIDTH > 100 && HEIGHT > 100 && HEIGHT < 700)); then
      echo "$w"
      return 0
    fi
  done
  return 1
}
xdotool mousemove "$icon_x" "$icon_y" click 1
wait_for 10 menu_window || {
  echo "no menu window appeared after clicking the tray icon" >&2
  exit 1
}
menu=$(menu_window)
sleep 1
eval "$(xdotool getwindowgeometry --shell "$menu")"
# Move the pointer off the rows so none is drawn highlighted.
xdotool mousemove 1270 790
sleep 0.5

width=$((X + WIDTH + 60))
height=$((Y + HEIGHT + 24))
mkdir -p "$(dirname "$out")"
import -window root -crop "${width}x${height}+0+0" +repage "$work/shot.png"
convert "$work/shot.png" -strip -colors 256 "PNG8:$out"
echo "wrote $out (${width}x${height})"

# The system ending the program: it stops its server and exits with 0.
kill -TERM "$quillmere"
status=0
wait "$quillmere" || status=$?
pids=("${pids[0]}")
echo "Quillmere exited with status $status after SIGTERM"
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "the server on port $port is still answering" >&2
fi
