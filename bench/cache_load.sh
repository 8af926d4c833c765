#!/usr/bin/env bash
# The thumbnail cache: first and second load of one folder, in the viewer's build and in
# pikora-thumbs, what writing the entries adds to a first load, and how close the tiles drawn
# from entries come to those drawn from the files (the real photos). Each cache is a fresh
# temporary XDG_CACHE_HOME; runs are side by side in one go, each measured ROUNDS times (the
# median is shown).
# Usage: bench/cache_load.sh [DATA_DIR] [BUILD_DIR]   (defaults: build/bench-data, build/default)
#        BENCH_SET=mp12x2000 BENCH_CPUS=0-3 ROUNDS=3   (the folder, the CPUs taskset allows)
#        BENCH_DISPLAY=xvfb   the viewer's window on Xvfb with openbox (a real X server), not
#                             offscreen
# The run without the cache goes first in odd rounds and last in even ones. The first load with
# the cache leaves it filled as users would: the viewer (--fill) makes the entries of small
# pictures with its window open after the grid (pikora-thumbs makes none); its whole-process time
# includes that, the build's time does not.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$root/build/bench-data}
build=${2:-$root/build/default}
set_name=${BENCH_SET:-mp12x2000}
cpus=${BENCH_CPUS:-0-3}
rounds=${ROUNDS:-3}
thumbs=$build/pikora-thumbs
viewer=$build/bench/bench_viewer_build
psnr=$build/bench/bench_cache_psnr
for tool in "$thumbs" "$viewer" "$psnr" /usr/bin/time /usr/bin/taskset; do
  [ -x "$tool" ] || { echo "missing $tool: build, then run bench/make_datasets.sh" >&2; exit 2; }
done
dir=$data/$set_name
[ -d "$dir" ] || { echo "no $dir: run bench/make_datasets.sh" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$tmp
viewer_platform=offscreen
if [ "${BENCH_DISPLAY:-}" = xvfb ]; then
  for tool in /usr/bin/Xvfb /usr/bin/openbox; do
    [ -x "$tool" ] || { echo "missing $tool" >&2; exit 2; }
  done
  n=$((90 + RANDOM % 400))
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
  DISPLAY=":$n" openbox >"$tmp/openbox.log" 2>&1 &
  wm=$!
  trap 'kill $wm $xvfb 2>/dev/null; rm -rf "$tmp"' EXIT
  sleep 0.5
  export DISPLAY=":$n"
  viewer_platform=xcb
fi
jobs=$(taskset -c "$cpus" nproc)
n=$(ls "$dir" | wc -l)
find "$dir" -type f -exec cat {} + >/dev/null # the page cache holds the files for every run alike

# wall CMD...: seconds of the whole process on the allowed CPUs.
wall() {
  /usr/bin/time -f %e -o "$tmp/time" taskset -c "$cpus" "$@" >"$tmp/out" 2>"$tmp/err" ||
    { echo "failed: $* ($(tail -1 "$tmp/err"))" >&2; exit 1; }
  cat "$tmp/time"
}
build1() { sed -n 's/^build 1: .*tiles, \([0-9.]*\) s,.*/\1/p' "$tmp/out"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

echo "== $set_name: $n files, CPUs $cpus ($jobs workers), $rounds rounds, viewer on $viewer_platform"
: >"$tmp/t.nocache"; : >"$tmp/t.first"; : >"$tmp/t.second"
: >"$tmp/v.nocache"; : >"$tmp/v.first"; : >"$tmp/v.second"
: >"$tmp/vw.first"; : >"$tmp/vw.second"
tnocache() { wall "$thumbs" --no-cache --jobs "$jobs" "$dir" >>"$tmp/t.nocache"; }
vnocache() {
  QT_QPA_PLATFORM=$viewer_platform wall "$viewer" --jobs "$jobs" "$dir" >/dev/null
  build1 >>"$tmp/v.nocache"
}
for r in $(seq "$rounds"); do
  rm -rf "$tmp/cache"; mkdir -p "$tmp/cache"
  ((r % 2)) && tnocache
  XDG_CACHE_HOME=$tmp/cache wall "$thumbs" --jobs "$jobs" "$dir" >>"$tmp/t.first"
  XDG_CACHE_HOME=$tmp/cache wall "$thumbs" --jobs "$jobs" "$dir" >>"$tmp/t.second"
  ((r % 2)) || tnocache

  rm -rf "$tmp/cache"; mkdir -p "$tmp/cache"
  ((r % 2)) && vnocache
  XDG_CACHE_HOME=$tmp/cache QT_QPA_PLATFORM=$viewer_platform wall "$viewer" --cache --fill --jobs "$jobs" "$dir" >>"$tmp/vw.first"
  build1 >>"$tmp/v.first"
  XDG_CACHE_HOME=$tmp/cache QT_QPA_PLATFORM=$viewer_platform wall "$viewer" --cache --jobs "$jobs" "$dir" >>"$tmp/vw.second"
  build1 >>"$tmp/v.second"
  ((r % 2)) || vnocache
done
entries=$({ ls "$tmp/cache/thumbnails/normal" 2>/dev/null || true; } | wc -l)
tn=$(median <"$tmp/t.nocache"); tf=$(median <"$tmp/t.first"); ts=$(median <"$tmp/t.second")
vn=$(median <"$tmp/v.nocache"); vf=$(median <"$tmp/v.first"); vs=$(median <"$tmp/v.second")
vwf=$(median <"$tmp/vw.first"); vws=$(median <"$tmp/vw.second")
printf '%-34s %10s %10s %10s\n' "" "no cache" "first" "second"
printf '%-34s %10s %10s %10s\n' "pikora-thumbs, whole process (s)" "$tn" "$tf" "$ts"
printf '%-34s %10s %10s %10s\n' "viewer build (s)" "$vn" "$vf" "$vs"
printf '%-34s %10s %10s %10s\n' "viewer, start to built grid (s)" "-" "$vwf" "$vws"
echo "writing adds to a first load: pikora-thumbs x$(ratio "$tf" "$tn"), viewer build x$(ratio "$vf" "$vn")"
echo "second / first load: pikora-thumbs $(ratio "$ts" "$tf"), viewer build $(ratio "$vs" "$vf"), viewer process $(ratio "$vws" "$vwf")"
echo "second load / no cache: pikora-thumbs $(ratio "$ts" "$tn"), viewer build $(ratio "$vs" "$vn")"
echo "normal entries written: $entries of $n files"

# The same pictures: tiles from entries against tiles from the files, on the real photos.
real=$data/real
if [ -d "$real" ]; then
  rm -rf "$tmp/cache"; mkdir -p "$tmp/cache"
  "$thumbs" --no-cache --out "$tmp/files" "$real" >/dev/null
  XDG_CACHE_HOME=$tmp/cache "$thumbs" --out "$tmp/first" "$real" >/dev/null
  XDG_CACHE_HOME=$tmp/cache "$thumbs" --out "$tmp/second" "$real" >/dev/null
  echo "real photos, tiles from the cache against tiles from the files: $("$psnr" "$real" "$tmp/files" "$tmp/second")"
  echo "real photos, first load against second load: $("$psnr" "$real" "$tmp/first" "$tmp/second")"
fi
