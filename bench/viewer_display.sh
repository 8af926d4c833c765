#!/usr/bin/env bash
# The viewer's start-up build of a folder on a real X server, beside pikora-thumbs on the same
# folder in the same run: Xvfb with openbox and MIT-SHM on (as on a desktop), Xvfb without
# MIT-SHM, and the offscreen platform. For each: the time from the process start to the painted
# grid, the largest event-loop gap, peak memory and the memory held afterwards.
# Usage: bench/viewer_display.sh FOLDER [BUILD_DIR]   (default build/default)
#        VIEWER_MODES="shm" VIEWER_DRAG=200 VIEWER_SCALE=2 bench/viewer_display.sh FOLDER
#   VIEWER_MODES  any of shm noshm offscreen (default: all three)
#   VIEWER_DRAG   also drag the scroll bar from top to bottom in this many steps
#   VIEWER_SCALE  the device pixel ratio of the viewer (QT_SCALE_FACTOR)
#   VIEWER_MAXIMIZED=1  the viewer's window maximized (the screen is 1600 x 1000)
#   VIEWER_RUNS   runs of each (default 1), printed one after the other
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
folder=$(realpath "${1:?usage: bench/viewer_display.sh FOLDER [BUILD_DIR]}")
build=${2:-$root/build/default}
modes=${VIEWER_MODES:-shm noshm offscreen}
runs=${VIEWER_RUNS:-1}
viewer=$build/bench/bench_viewer_build
thumbs=$build/pikora-thumbs
for tool in "$viewer" "$thumbs" /usr/bin/Xvfb /usr/bin/openbox /usr/bin/time; do
  [ -x "$tool" ] || { echo "missing $tool (build first; scripts/setup installs the rest)" >&2; exit 2; }
done
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$tmp

# A display number nobody uses.
free_display() {
  local n=$((90 + RANDOM % 400))
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  echo "$n"
}

# start_x EXTRA...: Xvfb on a free display with openbox; sets DISPLAY.
start_x() {
  local n
  n=$(free_display)
  Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp "$@" >"$tmp/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
  export DISPLAY=":$n"
  openbox >"$tmp/openbox.log" 2>&1 &
  pids+=($!)
  sleep 0.5
}

stop_x() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
  unset DISPLAY
}

thumbs_time() {
  /usr/bin/time -f '%e %M' -o "$tmp/time" env QT_QPA_PLATFORM=offscreen "$thumbs" --no-cache "$folder" \
    >/dev/null 2>"$tmp/err" || true
  read -r secs peak <"$tmp/time"
  awk -v s="$secs" -v k="$peak" 'BEGIN { printf "pikora-thumbs: %.2f s, peak %.1f MiB\n", s, k / 1024 }'
}

viewer_args=(--start)
[ -n "${VIEWER_DRAG:-}" ] && viewer_args=(--drag "$VIEWER_DRAG")
[ -n "${VIEWER_MAXIMIZED:-}" ] && viewer_args+=(--maximized)
scale=()
[ -n "${VIEWER_SCALE:-}" ] && scale=(QT_SCALE_FACTOR="$VIEWER_SCALE")

echo "folder: $folder ($(find "$folder" -maxdepth 1 -type f | wc -l) files), $(nproc) cores"
for mode in $modes; do
  case $mode in
    shm) start_x; platform=xcb ;;
    noshm) start_x -extension MIT-SHM; platform=xcb ;;
    offscreen) platform=offscreen ;;
    *) echo "unknown mode $mode" >&2; exit 2 ;;
  esac
  for _ in $(seq "$runs"); do
    echo "== $mode"
    thumbs_time
    env QT_QPA_PLATFORM=$platform "${scale[@]}" "$viewer" "${viewer_args[@]}" "$folder" ||
      echo "viewer failed" >&2
  done
  [ "$platform" = xcb ] && stop_x
done
