# What the end-to-end runners share, sourced by each: e2e_session WIDTHxHEIGHT TOOL...
# checks the tools (with the ones every runner needs), makes the temporary folder $work with a
# fresh home and runtime folder, starts an X server on a free display, which only this run's
# programs may use, and openbox, and ends them (and a FUSE folder at $work/hung) and removes
# $work at exit. A runner with more to end defines e2e_cleanup first.
e2e_session() {
  local screen=$1 tool
  shift
  for tool in Xvfb xauth openbox xprop dbus-run-session "$@"; do
    command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (scripts/setup installs it)"; exit 1; }
  done
  /usr/bin/python3 -c 'import pyatspi' || { echo "e2e: python3-pyatspi is missing"; exit 1; }

  work=$(mktemp -d)
  xvfb_pid="" wm_pid=""
  trap e2e_end EXIT

  e2e_xauth "$work/xauthority"
  # -noreset: a server resets when its last client leaves, and drops a client still connecting
  # then; the first checks come and go while openbox connects, which then ends.
  Xvfb -displayfd 3 -noreset -auth "$XAUTHORITY" -screen 0 "${screen}x24" -dpi 96 -nolisten tcp \
    3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 300); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "e2e FAIL: Xvfb did not start"; exit 1; }
  export DISPLAY=":$(head -n1 "$work/display")"
  echo "e2e: X server on $DISPLAY"
  if XAUTHORITY=/dev/null xprop -root >/dev/null 2>&1; then
    echo "e2e FAIL: the X server lets in programs without this run's cookie"
    exit 1
  fi

  mkdir -p "$work/home" "$work/runtime"
  chmod 700 "$work/runtime"
  export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/home/.config"
  unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS \
    QT_AUTO_SCREEN_SCALE_FACTOR QT_QPA_PLATFORMTHEME QT_STYLE_OVERRIDE XDG_CURRENT_DESKTOP \
    DESKTOP_SESSION || true

  openbox >"$work/openbox.log" 2>&1 &
  wm_pid=$!
  local _
  for _ in $(seq 300); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return
    kill -0 "$wm_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "e2e FAIL: openbox did not start"
  sed 's/^/openbox: /' "$work/openbox.log"
  exit 1
}

# A cookie of the run's own in FILE, exported as XAUTHORITY: the X server given it as -auth lets
# in only the programs that have it. Another run that took the display for a free one (a window
# manager or a viewer of a parallel test or benchmark) cannot take this run's window manager's
# place, or end it.
e2e_xauth() {
  local cookie
  cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  (umask 077 && : >"$1")
  # Family "wild" and no display number: the entry holds for whichever display the server takes.
  echo "ffff 0000  0000  0012 $(printf MIT-MAGIC-COOKIE-1 | od -An -tx1 | tr -d ' \n') 0010 $cookie" |
    xauth -q -f "$1" nmerge -
  export XAUTHORITY=$1
}

e2e_end() {
  if declare -F e2e_cleanup >/dev/null; then e2e_cleanup || true; fi
  # A FUSE folder of atspi_window.FuseFolder that the checks left: its server ends, which
  # unmounts, and the folder is unmounted should the server be gone already.
  if [ -s "$work/hung.pid" ]; then kill "$(cat "$work/hung.pid")" 2>/dev/null || true; fi
  # (/proc/mounts, not mountpoint: a folder whose server died cannot be stat'ed.)
  if grep -qs " $work/hung fuse" /proc/mounts; then umount -l "$work/hung" || true; fi
  for pid in "$wm_pid" "$xvfb_pid"; do [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; done
  for pid in "$wm_pid" "$xvfb_pid"; do [ -n "$pid" ] && wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

# Runs the checks in a D-Bus session for the accessibility bus; on a failure the viewer's log
# ends the output. Exits with the checks' status.
e2e_run() {
  local status=0
  dbus-run-session -- /usr/bin/python3 "$@" || status=$?
  if [ "$status" -ne 0 ] && [ -s "$work/pikora.log" ]; then
    sed 's/^/pikora: /' "$work/pikora.log" | tail -n 40
  fi
  exit "$status"
}
