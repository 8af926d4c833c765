#!/usr/bin/env bash
# Makes the thumbnail benchmark's data sets, reproducibly: the same packages and the same
# commands give the same files.
#   real/      the JPEG photos of Debian's plasma-workspace-wallpapers (a few large progressive)
#   mp12/      500 12-megapixel JPEGs: crops and rotations of those photos, scaled to 4000 x 3000
#   mp12x1000/ 1,000 names hard-linked to mp12's files (the viewer's own build)
#   mp12x2000/ 2,000 names hard-linked to mp12's files (the thumbnail cache's loads)
#   small/     2,000 small JPEGs (320 x 240)
#   s30k/      30,000 small JPEGs: small's pictures, each file made distinct by a comment that
#              names it (the viewer's start-up on a large folder)
#   s100k/     100,000 names hard-linked to s30k's files (memory and scrolling at 100,000 tiles)
#   mp24/      40 24-megapixel JPEGs (6000 x 4000), every other one progressive
#   prog/      60 progressive JPEGs of 6 to 24 megapixels, 4:2:0, 4:2:2 and 4:4:4, quality 75 to 95
#   mid/       40 JPEGs of 2400 x 1600
#   progmid/   40 progressive JPEGs of 2 to 5.5 megapixels (seven sizes), 4:2:0, 4:2:2 and 4:4:4, quality 75 to 95
#   basemid/   the same pictures as progmid, baseline
#   bmp/       100 1920 x 1080 24-bit bitmaps
#   gif/       100 1024 x 768 GIFs
# Usage: bench/make_datasets.sh [DIR]   (default: build/bench-data)
#        BENCH_SETS="mp24 prog" bench/make_datasets.sh   to make some sets only (real always)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/bench-data}
jobs=${BENCH_JOBS:-8}
sets=" ${BENCH_SETS:-mp24 prog mid progmid basemid mp12 small s30k bmp gif} "
want() { [[ $sets == *" $1 "* ]]; }

need=()
for p in plasma-workspace-wallpapers imagemagick graphicsmagick libvips-tools time; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if ((${#need[@]})); then
  sudo=; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${need[@]}"
fi
# ImageMagick's own binary, never a wrapper earlier on PATH.
im=/usr/bin/convert

mkdir -p "$out"/{real,mp12,mp12x1000,mp12x2000,small,s30k,s100k,mp24,prog,mid,progmid,basemid,bmp,gif}

# Real photos: every distinct JPEG of the package, under a name made from its path.
find /usr/share/wallpapers -type f -iname '*.jpg' -size +100k | LC_ALL=C sort | while read -r f; do
  name=$(echo "${f#/usr/share/wallpapers/}" | tr '/' '_')
  cp -n "$f" "$out/real/$name"
done
mapfile -t photos < <(find "$out/real" -name '*.jpg' -size +200k | LC_ALL=C sort)
n=${#photos[@]}
echo "real: $(ls "$out/real" | wc -l) photos"

# One derived photo: photo k mod n, a crop whose place and size follow from k, a rotation by
# k, scaled to W x H (swapped when turned), written with the given ImageMagick options.
derive() {
  local k=$1 im=$2 dst=$3 w=$4 h=$5 opts=$6; shift 6
  local photos=("$@") n=$#
  local f=${photos[$((k % n))]}
  [ -s "$dst" ] && return 0
  local pct=$((60 + (k * 11) % 40)) gx=$(((k * 17) % 100)) gy=$(((k * 31) % 100))
  local rot=$((((k / n) % 4) * 90))
  local size=${w}x${h}!
  ((rot % 180)) && size=${h}x${w}!
  local wh iw ih cw ch
  wh=$(identify -format '%w %h' "$f[0]")
  iw=${wh% *} ih=${wh#* }
  cw=$((iw * pct / 100)) ch=$((ih * pct / 100))
  # shellcheck disable=SC2086
  $im "$f" -crop "${cw}x${ch}+$(((iw - cw) * gx / 100))+$(((ih - ch) * gy / 100))" +repage \
    -rotate "$rot" -resize "$size" $opts "$dst"
}
export -f derive
make24() {
  local k=$1; shift
  local interlace=none
  ((k % 2)) && interlace=JPEG
  derive "$k" "$1" "$2/mp24/$(printf 'photo%03d.jpg' "$k")" 6000 4000 \
    "-quality 90 -sampling-factor 2x2 -interlace $interlace" "${@:3}"
}
makeprog() {
  local k=$1; shift
  local sizes=(3000x2000 4000x3000 5120x2880 6000x4000) sampling=(2x2 2x1 1x1)
  local wh=${sizes[$((k % 4))]}
  derive "$k" "$1" "$2/prog/$(printf 'prog%03d.jpg' "$k")" "${wh%x*}" "${wh#*x}" \
    "-quality $((75 + (k * 7) % 21)) -sampling-factor ${sampling[$(((k / 4) % 3))]} -interlace JPEG" "${@:3}"
}
makemid() {
  local k=$1; shift
  derive "$k" "$1" "$2/mid/$(printf 'mid%03d.jpg' "$k")" 2400 1600 \
    "-quality $((80 + (k * 3) % 16)) -sampling-factor 2x2 -interlace none" "${@:3}"
}
makemid2() { # K IM OUT SET INTERLACE PHOTOS...
  local k=$1 im=$2 out=$3 set=$4 interlace=$5; shift 5
  local sizes=(1800x1200 2400x1600 2560x1440 2880x1920 1920x1080 2048x1365 2200x1466)
  local sampling=(2x2 2x1 1x1)
  local wh=${sizes[$((k % 7))]}
  derive "$k" "$im" "$out/$set/$(printf '%s%03d.jpg' "$set" "$k")" "${wh%x*}" "${wh#*x}" \
    "-quality $((75 + (k * 7) % 21)) -sampling-factor ${sampling[$(((k / 7) % 3))]} -interlace $interlace" "$@"
}
export -f make24 makeprog makemid makemid2
want mp24 && seq 0 39 | xargs -P "$jobs" -I{} bash -c 'make24 "$@"' _ {} "$im" "$out" "${photos[@]}"
want prog && seq 0 59 | xargs -P "$jobs" -I{} bash -c 'makeprog "$@"' _ {} "$im" "$out" "${photos[@]}"
want mid && seq 0 39 | xargs -P "$jobs" -I{} bash -c 'makemid "$@"' _ {} "$im" "$out" "${photos[@]}"
want progmid && seq 0 39 | xargs -P "$jobs" -I{} bash -c 'makemid2 "$@"' _ {} "$im" "$out" progmid JPEG "${photos[@]}"
want basemid && seq 0 39 | xargs -P "$jobs" -I{} bash -c 'makemid2 "$@"' _ {} "$im" "$out" basemid none "${photos[@]}"
echo "mp24: $(ls "$out/mp24" | wc -l), prog: $(ls "$out/prog" | wc -l), mid: $(ls "$out/mid" | wc -l)," \
  "progmid: $(ls "$out/progmid" | wc -l), basemid: $(ls "$out/basemid" | wc -l) files"

# 12 MP: photo k mod n, a crop whose place and size follow from k, a rotation by k, 4000 x 3000.
make12() {
  local k=$1 im=$2 out=$3; shift 3
  local photos=("$@") n=$#
  local f=${photos[$((k % n))]}
  local dst=$out/mp12/$(printf 'photo%04d.jpg' "$k")
  [ -s "$dst" ] && return 0
  local pct=$((60 + (k * 7) % 40)) gx=$(((k * 13) % 100)) gy=$(((k * 29) % 100))
  local rot=$((((k / n) % 4) * 90))
  local size=4000x3000!
  ((rot % 180)) && size=3000x4000!
  local wh w h cw ch
  wh=$(identify -format '%w %h' "$f[0]")
  w=${wh% *} h=${wh#* }
  cw=$((w * pct / 100)) ch=$((h * pct / 100))
  $im "$f" -crop "${cw}x${ch}+$(((w - cw) * gx / 100))+$(((h - ch) * gy / 100))" +repage \
    -rotate "$rot" -resize "$size" -quality 90 -interlace none -sampling-factor 2x2 "$dst"
}
export -f make12
if want mp12; then
  seq 0 499 | xargs -P "$jobs" -I{} bash -c 'make12 "$@"' _ {} "$im" "$out" "${photos[@]}"
  echo "mp12: $(ls "$out/mp12" | wc -l) files"
  for k in $(seq 0 999); do
    src=$out/mp12/$(printf 'photo%04d.jpg' $((k % 500)))
    dst=$out/mp12x1000/$(printf 'photo%04d.jpg' "$k")
    [ -e "$dst" ] || ln "$src" "$dst"
  done
  for k in $(seq 0 1999); do
    src=$out/mp12/$(printf 'photo%04d.jpg' $((k % 500)))
    dst=$out/mp12x2000/$(printf 'photo%04d.jpg' "$k")
    [ -e "$dst" ] || ln "$src" "$dst"
  done
fi

makesmall() {
  local k=$1 im=$2 out=$3 src=$4
  local dst=$out/small/$(printf 'small%04d.jpg' "$k")
  [ -s "$dst" ] && return 0
  $im "$src" -gravity northwest -crop "320x240+$(((k * 37) % 600))+$(((k * 53) % 600))" +repage \
    -quality 85 "$dst"
}
export -f makesmall
if want small; then
  $im "${photos[0]}" -resize 960x960 "$out/small-source.png"
  seq 0 1999 | xargs -P "$jobs" -I{} bash -c 'makesmall "$@"' _ {} "$im" "$out" "$out/small-source.png"
  echo "small: $(ls "$out/small" | wc -l) files"
fi
if want s30k; then
  [ "$(ls "$out/small" | wc -l)" = 2000 ] || { echo "s30k needs small (BENCH_SETS=\"small s30k\")" >&2; exit 2; }
  # A COM segment right after the SOI marker: the same picture, different bytes.
  python3 - "$out" <<'PY'
import os, struct, sys
out = sys.argv[1]
for k in range(30000):
    dst = os.path.join(out, "s30k", "p%05d.jpg" % k)
    if os.path.exists(dst):
        continue
    with open(os.path.join(out, "small", "small%04d.jpg" % (k % 2000)), "rb") as f:
        data = f.read()
    note = b"p%05d" % k
    with open(dst, "wb") as f:
        f.write(data[:2] + b"\xff\xfe" + struct.pack(">H", len(note) + 2) + note + data[2:])
PY
  for k in $(seq 0 99999); do
    dst=$out/s100k/$(printf 'p%06d.jpg' "$k")
    [ -e "$dst" ] || ln "$out/s30k/$(printf 'p%05d.jpg' $((k % 30000)))" "$dst"
  done
  echo "s30k: $(ls "$out/s30k" | wc -l), s100k: $(ls "$out/s100k" | wc -l) files"
fi

makeother() {
  local k=$1 im=$2 out=$3; shift 3
  local photos=("$@") n=$#
  local f=${photos[$((k % n))]}
  local b=$out/bmp/$(printf 'bitmap%03d.bmp' "$k") g=$out/gif/$(printf 'anim%03d.gif' "$k")
  [ -s "$b" ] || $im "$f" -resize 1920x1080! -type TrueColor "BMP3:$b"
  [ -s "$g" ] || $im "$f" -resize 1024x768! -colors 256 "$g"
}
export -f makeother
if want bmp || want gif; then
  seq 0 99 | xargs -P "$jobs" -I{} bash -c 'makeother "$@"' _ {} "$im" "$out" "${photos[@]}"
  echo "bmp: $(ls "$out/bmp" | wc -l), gif: $(ls "$out/gif" | wc -l) files in $out"
fi
