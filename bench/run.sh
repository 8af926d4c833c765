#!/usr/bin/env bash
# Times pikora-thumbs against GraphicsMagick, ImageMagick and vipsthumbnail on the same folders
# in the same run, one file at a time and in parallel, with peak memory and PSNR against the
# exact reference, and the libjpeg-turbo floor for the JPEG sets. The peers run as their users
# run them (bench/peers.sh): one process over the set, or one per core over a share of it.
# Usage: bench/run.sh [DATA_DIR] [BUILD_DIR]   (defaults: build/bench-data, build/default)
#        BENCH_SETS="mp24 prog" bench/run.sh   to run some sets only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
data=${1:-$root/build/bench-data}
build=${2:-$root/build/default}
# Absolute: the parallel floor reaches the files through symbolic links.
[ -d "$data" ] && data=$(cd "$data" && pwd)
[ -d "$build" ] && build=$(cd "$build" && pwd)
sets=${BENCH_SETS:-real mp24 prog mid mp12 small bmp gif}
cores=$(nproc)
thumbs=$build/pikora-thumbs
floor=$build/bench/bench_jpeg_floor
psnr=$build/bench/bench_psnr
for tool in "$thumbs" "$floor" "$psnr" /usr/bin/gm /usr/bin/mogrify /usr/bin/vipsthumbnail /usr/bin/time; do
  [ -x "$tool" ] || { echo "missing $tool: build, then run bench/make_datasets.sh" >&2; exit 2; }
done
[ -d "$data/mp12" ] || { echo "no data in $data: run bench/make_datasets.sh" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$tmp

# timed LABEL CMD...: runs CMD under /usr/bin/time; sets secs and peak (MiB, the largest process).
timed() {
  shift
  /usr/bin/time -f '%e %M' -o "$tmp/time" "$@" >"$tmp/out" 2>"$tmp/err" || {
    echo "failed: $* ($(tail -1 "$tmp/err"))" >&2
  }
  read -r secs peak <"$tmp/time"
  peak=$(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }')
}

# shellcheck source=bench/peers.sh
. "$root/bench/peers.sh"

quality() { "$psnr" "$@" 2>/dev/null | sed -n 's/.*PSNR min \([0-9.]*\) dB, median \([0-9.]*\) dB.*/\1 \2/p'; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.1f", (s > 0 ? n / s : 0) }'; }
scaling() { awk -v a="$1" -v b="$2" -v c="$cores" 'BEGIN { printf "%.2f", (b > 0 ? a / b / c : 0) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo "cores: $cores; $(gm version | head -1 | cut -d' ' -f1-2); $("$peer_im" -version | head -1 | cut -d' ' -f2-3); $(vipsthumbnail --vips-version | head -1)"
for set in $sets; do
  dir=$data/$set
  [ -n "$(ls -A "$dir" 2>/dev/null)" ] || continue
  n=$(ls "$dir" | wc -l)
  cat "$dir"/* >/dev/null # warm the page cache, the same for every tool
  echo
  echo "== $set: $n files"
  printf '%-16s %-9s %10s %10s %18s\n' tool mode images/s "peak MiB" "PSNR min/median"

  timed x "$thumbs" --no-cache --jobs 1 --out "$tmp/pk1" "$dir"
  pk1_s=$secs
  read -r qmin qmed <<<"$(quality pikora "$dir" "$tmp/pk1")" || true
  printf '%-16s %-9s %10s %10s %18s\n' pikora-thumbs single "$(rate "$n" "$secs")" "$peak" "${qmin:-?}/${qmed:-?}"
  timed x "$thumbs" --no-cache --jobs "$cores" --out "$tmp/pkp" "$dir"
  pkp_s=$secs
  printf '%-16s %-9s %10s %10s %18s\n' pikora-thumbs "x$cores" "$(rate "$n" "$secs")" "$peak" ""

  if [ "$set" != bmp ] && [ "$set" != gif ]; then
    timed x "$floor" "$dir"
    floor_s=$secs
    printf '%-16s %-9s %10s %10s %18s\n' libjpeg-floor single "$(rate "$n" "$secs")" "$peak" ""
    # The machine's own ceiling for parallel work: the floor as one process per core, each on
    # its share of the files. Shared machines and all-core clocks keep it below cores x single.
    rm -rf "$tmp/split" && mkdir -p "$tmp/split"
    i=0
    for f in "$dir"/*; do
      mkdir -p "$tmp/split/$((i % cores))" && ln -s "$f" "$tmp/split/$((i % cores))/"
      i=$((i + 1))
    done
    timed x bash -c 'for d in "$0"/*; do "$1" "$d" & done; wait' "$tmp/split" "$floor"
    floorp_s=$secs
    printf '%-16s %-9s %10s %10s %18s\n' libjpeg-floor "x$cores" "$(rate "$n" "$secs")" "" ""
  else
    floor_s= floorp_s=
  fi

  declare -A single=()
  for mode in gm im vips; do
    peer_timed "$mode" "$dir" "$tmp/$mode" 1 "$tmp"
    single[$mode]=$secs
    read -r qmin qmed <<<"$(quality peer "$dir" "$tmp/$mode")" || true
    printf '%-16s %-9s %10s %10s %18s\n' "$mode" single "$(rate "$n" "$secs")" "$peak" "${qmin:-?}/${qmed:-?}"
    peer_timed "$mode" "$dir" "$tmp/$mode" "$cores" "$tmp"
    printf '%-16s %-9s %10s %10s %18s\n' "$mode" "x$cores" "$(rate "$n" "$secs")" "$peak" ""
  done
  floor_scaling=
  if [ -n "$floorp_s" ]; then
    floor_scaling=" (the floor's own $(scaling "$floor_s" "$floorp_s"); pikora/floor time x$cores $(ratio "$pkp_s" "$floorp_s"))"
  fi
  echo "ratios: pikora/gm time single $(ratio "$pk1_s" "${single[gm]}")," \
    "pikora/im $(ratio "$pk1_s" "${single[im]}"), pikora/vips $(ratio "$pk1_s" "${single[vips]}")" \
    "${floor_s:+, pikora/floor $(ratio "$pk1_s" "$floor_s")}," \
    "parallel scaling $(scaling "$pk1_s" "$pkp_s") of $cores cores$floor_scaling"
done

if [ -n "$(ls -A "$data/mp12x1000" 2>/dev/null)" ]; then
  echo
  echo "== the viewer's own build of mp12x1000 ($cores workers)"
  timed x "$thumbs" --no-cache --jobs "$cores" "$data/mp12x1000"
  echo "pikora-thumbs: $(tail -1 "$tmp/out"), peak $peak MiB"
  timed x "$build/bench/bench_viewer_build" --jobs "$cores" "$data/mp12x1000"
  echo "viewer:"; sed "s/^/  /" "$tmp/out"
fi
