#!/usr/bin/env bash
# Checks the window placement round trip under a real X server with a window manager:
# Xvfb + openbox, driven with wmctrl and xdotool, measured with xwininfo and xprop.
#
#   tests/e2e/placement_check.sh PIKORA_BINARY [DISPLAY]
#
# Without DISPLAY the X server takes a free display number of its own.
# The binary is copied into a temporary folder, so its settings file (beside it) is the
# check's own. Prints one line per check and exits non-zero when any fails.
set -uo pipefail

bin=${1:?usage: placement_check.sh PIKORA_BINARY [DISPLAY]}
display=${2:-}
for tool in Xvfb xauth openbox wmctrl xdotool xwininfo xprop; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/setup installs it)"; exit 2; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/session.sh" # for e2e_xauth
e2e_xauth "$work/xauthority"
cp "$bin" "$work/pikora"
ini="$work/pikora.ini"
mkdir "$work/empty" # the start-up folder: nothing to load

if [ -n "$display" ]; then
  Xvfb "$display" -noreset -auth "$XAUTHORITY" -screen 0 1600x1200x24 -dpi 96 -nolisten tcp \
    >"$work/xvfb.log" 2>&1 &
else
  Xvfb -displayfd 3 -noreset -auth "$XAUTHORITY" -screen 0 1600x1200x24 -dpi 96 -nolisten tcp \
    3>"$work/display" >"$work/xvfb.log" 2>&1 &
fi
pids+=($!)
if [ -z "$display" ]; then
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  display=":$(head -n1 "$work/display")"
fi
export DISPLAY=$display
for _ in $(seq 50); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.1; done
wmctrl -m >/dev/null 2>&1 || { echo "FAIL openbox did not start"; cat "$work/openbox.log"; exit 1; }

failures=0
check() { # name, actual, expected
  if [ "$2" == "$3" ]; then
    echo "PASS $1: $2"
  else
    echo "FAIL $1: got '$2', expected '$3'"
    failures=$((failures + 1))
  fi
}

app_pid=
win=
start() {
  "$work/pikora" >>"$work/app.log" 2>&1 &
  app_pid=$!
  win=$(timeout 10 xdotool search --sync --name '^Thumbnails$' | head -1)
  settle
}
# Waits until the window's geometry and state stop changing.
settle() {
  local last= now=
  for _ in $(seq 40); do
    sleep 0.15
    now="$(client_rect) $(wm_state)"
    [ "$now" == "$last" ] && return
    last=$now
  done
}
client_rect() {
  local info
  info=$(xwininfo -id "$win" 2>/dev/null) || return
  echo "$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")" \
    "$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")" \
    "$(sed -n 's/^ *Width: *//p' <<<"$info")" "$(sed -n 's/^ *Height: *//p' <<<"$info")"
}
# The outer rectangle (frame included) in twips, as the settings file stores it.
outer_twips() {
  local x y w h l r t b
  read -r x y w h <<<"$(client_rect)"
  read -r l r t b <<<"$(xprop -id "$win" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')"
  echo "$(((x - l) * 15)), $(((y - t) * 15)), $(((w + l + r) * 15)), $(((h + t + b) * 15))"
}
wm_state() { xprop -id "$win" _NET_WM_STATE 2>/dev/null | sed 's/.*= *//'; }
stop() {
  wmctrl -i -c "$win"
  for _ in $(seq 50); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$app_pid" 2>/dev/null; then
    echo "FAIL the window did not close"
    failures=$((failures + 1))
    kill "$app_pid"
  fi
  wait "$app_pid" 2>/dev/null
}
setting() { sed -n "s/^$1=//p" "$ini"; }
store() { printf '[Main]\nLast Path=%s\nWindow Position=%s\nMaximized=%s\n' "$work/empty" "$1" "$2" >"$ini"; }

# 1. No settings file: the design-time client area; closing stores four integers and False.
rm -f "$ini"
printf '[Main]\nLast Path=%s\n' "$work/empty" >"$ini"
start
read -r _ _ cw ch <<<"$(client_rect)"
check "no settings: client area" "$cw x $ch" "826 x 497"
outer=$(outer_twips)
stop
check "no settings: stored rectangle is the outer one" "$(setting 'Window Position')" "$outer"
[[ "$(setting 'Window Position')" =~ ^-?[0-9]+,\ -?[0-9]+,\ [0-9]+,\ [0-9]+$ ]]
check "no settings: four integers" "$?" "0"
check "no settings: Maximized" "$(setting Maximized)" "False"

# 2. A stored rectangle comes back exactly, and an untouched open/close keeps the file.
store "1500, 3000, 9000, 6000" False
before=$(cat "$ini")
start
check "stored: outer rectangle" "$(outer_twips)" "1500, 3000, 9000, 6000"
stop
check "stored: file unchanged by open and close" "$(cat "$ini")" "$before"

# 3. Maximized: opens maximized, closing keeps the rectangle; restoring returns to it.
store "1500, 3000, 9000, 6000" True
start
check "maximized: state" "$(wm_state)" "_NET_WM_STATE_MAXIMIZED_VERT, _NET_WM_STATE_MAXIMIZED_HORZ"
stop
check "maximized: rectangle kept" "$(setting 'Window Position')" "1500, 3000, 9000, 6000"
check "maximized: Maximized" "$(setting Maximized)" "True"
start
wmctrl -i -r "$win" -b remove,maximized_vert,maximized_horz
settle
check "restored from maximized: outer rectangle" "$(outer_twips)" "1500, 3000, 9000, 6000"
stop
check "restored from maximized: stored" "$(setting 'Window Position')" "1500, 3000, 9000, 6000"
check "restored from maximized: Maximized" "$(setting Maximized)" "False"

# 4. Moved and resized by the window manager: closing stores the new outer rectangle.
store "1500, 3000, 9000, 6000" False
start
wmctrl -i -r "$win" -e 0,300,250,700,450
settle
moved=$(outer_twips)
stop
check "moved: stored" "$(setting 'Window Position')" "$moved"
start
check "moved: restored" "$(outer_twips)" "$moved"
stop

# 5. Minimized: closing stores False and keeps the rectangle.
store "1500, 3000, 9000, 6000" True
start
xdotool windowminimize "$win"
settle
stop
check "minimized: rectangle kept" "$(setting 'Window Position')" "1500, 3000, 9000, 6000"
check "minimized: Maximized" "$(setting Maximized)" "False"

# 6. The smallest outer size the window allows comes back exactly too.
store "750, 750, 5190, 5670" False
start
check "minimum size: outer rectangle" "$(outer_twips)" "750, 750, 5190, 5670"
stop
check "minimum size: stored" "$(setting 'Window Position')" "750, 750, 5190, 5670"

# A smaller one is corrected to the smallest.
store "750, 750, 3000, 3000" False
start
check "below minimum size: corrected" "$(outer_twips)" "750, 750, 5190, 5670"
stop

# 7. A rectangle no screen shows enough of to reach is centred on the screen, and stored so.
for value in "-2147483648, -2147483648, -2147483648, -2147483648" "-300000, -300000, 9000, 6000"; do
  store "$value" False
  start
  outer=$(outer_twips)
  read -r ox oy ow oh <<<"${outer//,/}"
  check "unreachable '$value': on the screen" \
    "$([ "$ox" -ge 0 ] && [ "$oy" -ge 0 ] && [ $((ox + ow)) -le 24000 ] && [ $((oy + oh)) -le 18000 ] && echo yes)" "yes"
  stop
  check "unreachable '$value': stored where it opened" "$(setting 'Window Position')" "$outer"
done

# 8. Hand-edited values beyond the limits: the window opens and closes.
for value in "-99999999999, 99999999999, 99999999999, -5" "abc, , 1e3, 0x20"; do
  store "$value" Vielleicht
  start
  check "hand-edited '$value': window open" "$([ -n "$win" ] && kill -0 "$app_pid" 2>/dev/null && echo yes)" "yes"
  stop
  check "hand-edited '$value': Maximized" "$(setting Maximized)" "False"
done

echo "$failures failed"
[ "$failures" -eq 0 ]
