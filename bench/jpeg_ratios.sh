#!/usr/bin/env bash
# The large-JPEG comparisons with GraphicsMagick, repeated in interleaved rounds so that a load
# from other programs hits both tools alike; prints each round and the medians.
#   mp24 xN        the 24-megapixel set, pikora-thumbs with one worker per core against
#                  gm as one process per core over a share of the files, and pikora-thumbs' peak
#                  memory (gm runs as bench/peers.sh says: one process over its files)
#   mp24-prog 1    the progressive half of that set, one file at a time
#   prog 1         the progressive set, one file at a time
#   mid 1          the 2,400 x 1,600 set, one file at a time
# Usage: bench/jpeg_ratios.sh [DATA_DIR] [BUILD_DIR]   (defaults: build/bench-data, build/default)
#        BENCH_ROUNDS=5 bench/jpeg_ratios.sh            (default 3 rounds)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
data=$(cd "${1:-$root/build/bench-data}" && pwd)
build=$(cd "${2:-$root/build/default}" && pwd)
rounds=${BENCH_ROUNDS:-3}
cores=$(nproc)
thumbs=$build/pikora-thumbs
for tool in "$thumbs" /usr/bin/gm /usr/bin/identify /usr/bin/time; do
  [ -x "$tool" ] || { echo "missing $tool: build, then run bench/make_datasets.sh" >&2; exit 2; }
done
for set in mp24 prog mid; do
  [ -n "$(ls -A "$data/$set" 2>/dev/null)" ] ||
    { echo "no $data/$set: run BENCH_SETS=\"mp24 prog mid\" bench/make_datasets.sh" >&2; exit 2; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# shellcheck source=bench/peers.sh
. "$root/bench/peers.sh"
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$tmp

# The progressive files of mp24, by their interlace as ImageMagick reads it.
mkdir -p "$tmp/mp24-prog"
for f in "$data"/mp24/*; do
  [ "$(identify -format '%[interlace]' "$f" 2>/dev/null)" = JPEG ] && ln -s "$f" "$tmp/mp24-prog/"
done

# timed CMD...: sets secs and peak (MiB of the largest process).
timed() {
  /usr/bin/time -f '%e %M' -o "$tmp/time" "$@" >/dev/null 2>"$tmp/err" ||
    echo "failed: $* ($(tail -1 "$tmp/err"))" >&2
  read -r secs peak <"$tmp/time"
  peak=$(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }')
}
pikora() { # DIR JOBS
  rm -rf "$tmp/pk" && mkdir -p "$tmp/pk"
  timed "$thumbs" --no-cache --jobs "$2" --out "$tmp/pk" "$1"
}
gm_run() { # DIR PROCESSES: one gm mogrify over the set, or one per core over a share of it
  peer_timed gm "$1" "$tmp/gm" "$2" "$tmp"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

cases=("mp24 $data/mp24 $cores" "mp24-prog $tmp/mp24-prog 1" "prog $data/prog 1" "mid $data/mid 1")
echo "cores: $cores, rounds: $rounds, $(gm version | head -1 | cut -d' ' -f1-2), load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for c in "${cases[@]}"; do
  read -r name dir _ <<<"$c"
  cat "$dir"/* >/dev/null # the page cache warm for both
done
for round in $(seq "$rounds"); do
  for c in "${cases[@]}"; do
    read -r name dir p <<<"$c"
    # Alternate which tool goes first, so neither always meets the other's after-effects.
    if ((round % 2)); then
      pikora "$dir" "$p"; pk=$secs pkpeak=$peak; gm_run "$dir" "$p"; g=$secs
    else
      gm_run "$dir" "$p"; g=$secs; pikora "$dir" "$p"; pk=$secs pkpeak=$peak
    fi
    ratio=$(awk -v a="$pk" -v b="$g" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
    echo "$name $pk $g $ratio $pkpeak" >>"$tmp/rows"
    printf 'round %d %-10s x%-3s pikora %6.2f s  gm %6.2f s  pikora/gm %s  pikora peak %s MiB  load %s\n' \
      "$round" "$name" "$p" "$pk" "$g" "$ratio" "$pkpeak" "$(cut -d' ' -f1 /proc/loadavg)"
  done
done
echo "medians of $rounds rounds (budget: an eighth of $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)):"
for c in "${cases[@]}"; do
  read -r name _ p <<<"$c"
  col() { awk -v n="$name" -v k="$1" '$1 == n { print $k }' "$tmp/rows" | median; }
  printf '  %-10s x%-3s pikora %6.2f s  gm %6.2f s  pikora/gm %.3f  peak %s MiB\n' \
    "$name" "$p" "$(col 2)" "$(col 3)" "$(col 4)" "$(col 5)"
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
