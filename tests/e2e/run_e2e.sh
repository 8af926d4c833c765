#!/usr/bin/env bash
# The real viewer on Xvfb with openbox, driven with xdotool:
#   run_e2e.sh <pikora> <output dir> [<pikora-metafile>]
# Every wait polls for the condition it needs, bounded generously (a loaded machine or a
# sanitizer build is slow), never a fixed sleep; the trap ends what was started and removes the
# temporary folder.
set -euo pipefail

pikora_bin=$1
out_dir=$2
metafile_bin=${3:-}
mkdir -p "$out_dir"

for tool in Xvfb openbox xdotool xclip xwininfo xprop import; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (scripts/setup installs it)"; exit 1; }
done

work=$(mktemp -d)
xvfb_pid="" wm_pid="" app_pid=""
cleanup() {
  for pid in "$app_pid" "$wm_pid" "$xvfb_pid"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
  for pid in "$app_pid" "$wm_pid" "$xvfb_pid"; do
    [ -n "$pid" ] && wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "e2e FAIL: $*"
  [ -s "$work/pikora.log" ] && sed 's/^/pikora: /' "$work/pikora.log" | tail -n 40
  exit 1
}
step() { echo "e2e: $*"; }

# Upper bound of each wait, in seconds; a passing run never comes near it.
limit=${PIKORA_E2E_WAIT:-30}

# wait_for <seconds> <command...>: runs the command every 0.1 s until it succeeds.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# --- the X server on a free display, and the window manager
Xvfb -displayfd 3 -screen 0 1280x1024x24 -dpi 96 -nolisten tcp 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_for "$limit" test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"
step "X server on $DISPLAY"

mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/home/.config"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS \
  QT_AUTO_SCREEN_SCALE_FACTOR QT_QPA_PLATFORMTHEME QT_STYLE_OVERRIDE XDG_CURRENT_DESKTOP \
  DESKTOP_SESSION || true
export QT_QPA_PLATFORM=xcb

openbox >"$work/openbox.log" 2>&1 &
wm_pid=$!
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
wait_for "$limit" wm_running || fail "openbox did not start"

# --- the stand-in for the desktop's opener: it records its arguments, one per line, one file
# per call; the file appears whole (renamed into place), so a reader never sees half a record.
mkdir -p "$work/bin" "$work/opened"
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
{ echo "argc=\$#"; for a in "\$@"; do echo "arg=\$a"; done; } >"$work/opener.\$\$"
mv "$work/opener.\$\$" "$work/opened/\$\$.log"
EOF
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"

# --- the viewer, copied so that its settings file sits beside the copy
app="$work/app"
mkdir -p "$app"
cp "$pikora_bin" "$app/pikora"
[ -n "$metafile_bin" ] && cp "$metafile_bin" "$app/"
ini="$app/pikora.ini"

# --- a folder of images: solid 40 x 30 bitmaps written here, so no tool is needed
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) \
  $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
write_bmp() { # path r g b
  local w=40 h=30 row="" i
  local size=$((w * 3 * h))
  for ((i = 0; i < w; i++)); do row+=$(printf '\\x%02x\\x%02x\\x%02x' "$4" "$3" "$2"); done
  {
    printf "BM$(le32 $((54 + size)))\\x00\\x00\\x00\\x00$(le32 54)"
    printf "$(le32 40)$(le32 $w)$(le32 $h)\\x01\\x00\\x18\\x00$(le32 0)$(le32 $size)"
    printf "$(le32 3780)$(le32 3780)$(le32 0)$(le32 0)"
    for ((i = 0; i < h; i++)); do printf "$row"; done
  } >"$1"
}
pics="$work/pics"
mkdir -p "$pics"
write_bmp "$pics/a.bmp" 255 0 0
write_bmp "$pics/b b.bmp" 0 0 255
write_bmp "$pics/c.bmp" 0 160 0

# --- geometry of the window: the client window's absolute origin and size, the frame
wid=""
client_geometry() { # prints "x y w h" of the client area
  xwininfo -id "$wid" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF}
    /^ *Width:/{w=$NF} /^ *Height:/{h=$NF} END{print x, y, w, h}'
}
frame_extents() { # prints "left right top bottom"
  xprop -id "$wid" _NET_FRAME_EXTENTS | sed -n 's/.*= *//p' | tr -d ','
}
pixel() { # <client x> <client y>: "#RRGGBB" of the screen there
  local ox oy _
  read -r ox oy _ _ < <(client_geometry)
  import -window root -crop "1x1+$((ox + $1))+$((oy + $2))" -depth 8 txt:- 2>/dev/null |
    grep -o '#[0-9A-Fa-f]\{6\}' | head -n1
}
# Tiles: below the 38-pixel toolbar, inside the viewport's 2-pixel border, 80 x 96 each;
# the 64 x 64 drawing's centre lies 40 pixels in from the tile's left and top.
tile_x() { echo $((2 + $1 * 80 + 40)); }
tile_y() { echo $((38 + 2 + 40)); }
near() { # <#RRGGBB> <r> <g> <b>: each channel within 24 levels
  local c=${1#\#}
  [ ${#c} -eq 6 ] || return 1
  local r=$((16#${c:0:2})) g=$((16#${c:2:2})) b=$((16#${c:4:2}))
  [ $((r - $2)) -le 24 ] && [ $(($2 - r)) -le 24 ] && [ $((g - $3)) -le 24 ] &&
    [ $(($3 - g)) -le 24 ] && [ $((b - $4)) -le 24 ] && [ $(($4 - b)) -le 24 ]
}
tile_shows() { near "$(pixel "$(tile_x "$1")" "$(tile_y "$1")")" "$2" "$3" "$4"; }

start_viewer() {
  (cd "$app" && exec ./pikora) >"$work/pikora.log" 2>&1 &
  app_pid=$!
  wid=$(timeout "$limit" xdotool search --sync --onlyvisible --name '^Thumbnails$' | head -n1) ||
    fail "the window \"Thumbnails\" did not appear"
  [ -n "$wid" ] || fail "no window id"
  # The window manager has framed it once the frame extents are set.
  wait_for "$limit" sh -c "xprop -id $wid _NET_FRAME_EXTENTS | grep -q '='" ||
    fail "the window was not framed"
}
# Keys go to the window with the input focus: ask the window manager to activate ours, and wait
# until it has (the first request may come before the manager is done mapping the window).
active() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$wid" ]; }
try_activate() { active || { xdotool windowactivate "$wid" >/dev/null 2>&1; sleep 0.2; active; }; }
activate() {
  wait_for "$limit" try_activate ||
    fail "the window did not become active (active: $(xdotool getactivewindow 2>&1))"
}
exit_viewer() { # Exit through its mnemonic; the process must end by itself
  activate
  xdotool key alt+x
  local status=0
  timeout "$limit" tail --pid="$app_pid" -f /dev/null || fail "pikora did not end after Exit"
  wait "$app_pid" || status=$?
  app_pid=""
  [ "$status" -eq 0 ] || fail "pikora ended with status $status"
}
setting() { sed -n "s/^$1 *= *//p" "$ini" | tr -d '\r'; }

# === 1. no settings file: the design size; Exit writes the placement
step "first start without a settings file"
start_viewer
# The window manager may still be placing the window it has just framed.
client_size_is() { read -r _ _ cw ch < <(client_geometry); [ "$cw $ch" = "$1 $2" ]; }
wait_for "$limit" client_size_is 826 497 || fail "client area is ${cw} x ${ch}, expected 826 x 497"
exit_viewer
[ -f "$ini" ] || fail "Exit wrote no settings file"
grep -Eq '^Window Position *= *-?[0-9]+, -?[0-9]+, [0-9]+, [0-9]+ *$' "$ini" ||
  fail "Window Position is not four integers joined by ', ': $(setting 'Window Position')"
[ "$(setting Maximized)" = False ] || fail "Maximized is '$(setting Maximized)', expected False"

# === 2. a stored rectangle and a remembered folder
step "stored rectangle, start-up load, select, copy, open, refresh"
# 150, 90 pixels, 900 x 600 pixels outside (15 twips per pixel at 96 DPI).
printf '[Main]\r\nLast Path=%s\r\nWindow Position=2250, 1350, 13500, 9000\r\nMaximized=False\r\n' \
  "$pics" >"$ini"
start_viewer
outer_is() {
  read -r cx cy cw ch < <(client_geometry)
  read -r fl fr ft fb < <(frame_extents)
  outer="$((cx - fl)) $((cy - ft)) $((cw + fl + fr)) $((ch + ft + fb))"
  [ "$outer" = "$1" ]
}
wait_for "$limit" outer_is "150 90 900 600" || fail "outer rectangle is $outer, expected 150 90 900 600"

# Loads the remembered folder without asking: the tiles show the red, blue and green pictures
# (the tiles fill one after another, so each is waited for).
wait_for "$limit" tile_shows 0 255 0 0 || fail "the remembered folder was not loaded (tile 0: $(pixel "$(tile_x 0)" "$(tile_y 0)"))"
wait_for "$limit" tile_shows 1 0 0 255 || fail "tile 1 does not show b b.bmp: $(pixel "$(tile_x 1)" "$(tile_y 1)")"
wait_for "$limit" tile_shows 2 0 160 0 || fail "tile 2 does not show c.bmp: $(pixel "$(tile_x 2)" "$(tile_y 2)")"

# A click on a tile selects it; the copy button puts its path on the clipboard. The server
# delivers the two clicks in order, so the selection is made before the copy is asked for.
xdotool mousemove --window "$wid" "$(tile_x 2)" "$(tile_y 2)" click 1
xdotool mousemove --window "$wid" 740 18 click 1 # the copy button, on the toolbar
clip_is() { [ "$(timeout 5 xclip -o -selection clipboard 2>/dev/null)" = "$1" ]; }
wait_for "$limit" clip_is "$pics/c.bmp" ||
  fail "clipboard holds '$(timeout 5 xclip -o -selection clipboard 2>/dev/null)', expected $pics/c.bmp"

# A double-click opens the tile's file through the desktop's opener, once, as one argument.
xdotool mousemove --window "$wid" "$(tile_x 1)" "$(tile_y 1)" click --repeat 2 --delay 60 1
opened_calls() { find "$work/opened" -name '*.log' | wc -l; }
opened_any() { [ "$(opened_calls)" -ge 1 ]; }
wait_for "$limit" opened_any ||
  fail "the double-click opened nothing"
opened=$(find "$work/opened" -name '*.log' | head -n1)
[ "$(opened_calls)" -eq 1 ] && [ "$(sed -n 1p "$opened")" = argc=1 ] && [ "$(wc -l <"$opened")" -eq 2 ] ||
  fail "the opener got: $(cat "$work"/opened/*.log)"
url=$(sed -n 's/^arg=//p' "$opened")
[ "${url#file://}" != "$url" ] || fail "the opener got '$url', not a file URL"
url=${url#file://}
[ "$(printf '%b' "${url//%/\\x}")" = "$pics/b b.bmp" ] ||
  fail "the opener got '$url' for $pics/b b.bmp"

# Refresh picks up a file added meanwhile.
write_bmp "$pics/d.bmp" 230 200 0
tile_shows 3 230 200 0 && fail "tile 3 shows d.bmp before Refresh"
activate
xdotool key alt+r
wait_for "$limit" tile_shows 3 230 200 0 || fail "Refresh did not show the added file"
# Everything before the Refresh has been handled by now: still a single call of the opener.
[ "$(opened_calls)" -eq 1 ] || fail "the double-click opened $(opened_calls) times"

import -window root "$out_dir/e2e-screenshot.png" 2>/dev/null || true
exit_viewer
[ "$(setting 'Last Path')" = "$pics" ] || fail "Last Path is '$(setting 'Last Path')'"
[ "$(setting 'Window Position')" = "2250, 1350, 13500, 9000" ] ||
  fail "Window Position became '$(setting 'Window Position')'"

# === 3. Maximized=True opens maximized, and closing keeps the last normal rectangle
step "maximized"
sed -i 's/^Maximized=False/Maximized=True/' "$ini"
start_viewer
maximized() { xprop -id "$wid" _NET_WM_STATE | grep -q '_NET_WM_STATE_MAXIMIZED_VERT' &&
  xprop -id "$wid" _NET_WM_STATE | grep -q '_NET_WM_STATE_MAXIMIZED_HORZ'; }
wait_for "$limit" maximized || fail "the window is not maximized: $(xprop -id "$wid" _NET_WM_STATE)"
exit_viewer
[ "$(setting Maximized)" = True ] || fail "Maximized is '$(setting Maximized)' after a maximized run"
[ "$(setting 'Window Position')" = "2250, 1350, 13500, 9000" ] ||
  fail "the normal rectangle became '$(setting 'Window Position')'"

step "all passed"
