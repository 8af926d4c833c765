#!/usr/bin/env bash
# The real viewer on Xvfb with openbox, driven and read through its accessibility tree:
#   run_e2e.sh <pikora> <output dir> [<pikora-metafile>]
# This sets up the X server, the window manager, a stand-in for the desktop's opener and a
# D-Bus session for the accessibility bus; desktop_atspi.py does the checks. The trap ends
# what was started and removes the temporary folder.
set -euo pipefail

pikora_bin=$1
out_dir=$2
metafile_bin=${3:-}
mkdir -p "$out_dir"
here=$(cd "$(dirname "$0")" && pwd)

for tool in Xvfb openbox xdotool xclip xwininfo xprop dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (scripts/setup installs it)"; exit 1; }
done
/usr/bin/python3 -c 'import pyatspi' || { echo "e2e: python3-pyatspi is missing"; exit 1; }

work=$(mktemp -d)
xvfb_pid="" wm_pid=""
cleanup() {
  for pid in "$wm_pid" "$xvfb_pid"; do [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; done
  for pid in "$wm_pid" "$xvfb_pid"; do [ -n "$pid" ] && wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -dpi 96 -nolisten tcp 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 300); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "e2e FAIL: Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
echo "e2e: X server on $DISPLAY"

mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/home/.config"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS \
  QT_AUTO_SCREEN_SCALE_FACTOR QT_QPA_PLATFORMTHEME QT_STYLE_OVERRIDE XDG_CURRENT_DESKTOP \
  DESKTOP_SESSION || true

openbox >"$work/openbox.log" 2>&1 &
wm_pid=$!
for _ in $(seq 300); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done

# The stand-in for the desktop's opener: it records its arguments, one per line, one file per
# call; the file appears whole (renamed into place), so a reader never sees half a record.
mkdir -p "$work/bin" "$work/opened"
cat >"$work/bin/xdg-open" <<OPENER
#!/bin/sh
{ echo "argc=\$#"; for a in "\$@"; do echo "arg=\$a"; done; } >"$work/opener.\$\$"
mv "$work/opener.\$\$" "$work/opened/\$\$.log"
OPENER
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"
mkdir -p "$work/app"
[ -n "$metafile_bin" ] && cp "$metafile_bin" "$work/app/"

status=0
dbus-run-session -- /usr/bin/python3 "$here/desktop_atspi.py" "$pikora_bin" "$work" || status=$?
if [ "$status" -ne 0 ] && [ -s "$work/pikora.log" ]; then
  sed 's/^/pikora: /' "$work/pikora.log" | tail -n 40
fi
exit "$status"
