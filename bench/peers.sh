# Sourced by the benchmark scripts: the peers, run as their users run them. Each takes a list of
# files in one process (GraphicsMagick's and ImageMagick's mogrify, vipsthumbnail), so one at a
# time is one process over the whole set, and in parallel one such process per core over a share
# of the files; none is started per file. Their own threads stay off (OMP_NUM_THREADS=1,
# VIPS_CONCURRENCY=1): with them GraphicsMagick took 86 ms a 12 MP file instead of 36, and in
# parallel runs the processes use the cores.

# ImageMagick's own binary, never a wrapper earlier on PATH.
peer_im=/usr/bin/mogrify

peer_label() {
  case $1 in
    gm) echo "GraphicsMagick mogrify" ;;
    im) echo "ImageMagick mogrify" ;;
    vips) echo "vipsthumbnail" ;;
  esac
}

# The command line of one process, for the notes.
peer_line() {
  case $1 in
    gm) echo 'OMP_NUM_THREADS=1 gm mogrify -output-directory OUT -format png -size 128x128 -thumbnail 64x64 FILE...' ;;
    im) echo "OMP_NUM_THREADS=1 $peer_im -path OUT -format png -define jpeg:size=128x128 -thumbnail 64x64 FILE..." ;;
    vips) echo 'VIPS_CONCURRENCY=1 vipsthumbnail -s 64 -o OUT/%s.png FILE...' ;;
  esac
}

# peer_share NAME OUT LIST: the peer over the files listed in LIST, one process (xargs starts
# another only for a list longer than one command line takes).
peer_share() {
  local name=$1 out=$2 list=$3
  case $name in
    gm) OMP_NUM_THREADS=1 xargs -d '\n' -a "$list" gm mogrify -output-directory "$out" \
      -format png -size 128x128 -thumbnail 64x64 ;;
    im) OMP_NUM_THREADS=1 xargs -d '\n' -a "$list" "$peer_im" -path "$out" -format png \
      -define jpeg:size=128x128 -thumbnail 64x64 ;;
    vips) VIPS_CONCURRENCY=1 xargs -d '\n' -a "$list" vipsthumbnail -s 64 -o "$out/%s.png" ;;
  esac
}
export -f peer_share
export peer_im

# peer_lists DIR N PREFIX: PREFIX.0 to PREFIX.(N-1), each every Nth name in DIR. The peers run
# in DIR on the names, as a user types them (gm mogrify writes OUT/PATH.png for a PATH given).
peer_lists() {
  local dir=$1 n=$2 prefix=$3 i=0 f
  rm -f "$prefix".*
  for f in "$dir"/*; do
    echo "${f##*/}" >>"$prefix.$((i % n))"
    i=$((i + 1))
  done
}

# peer_timed NAME DIR OUT PROCESSES TMP: runs the peer over DIR into a fresh OUT, one process or
# PROCESSES at once over their shares; sets secs (wall, to the millisecond), cpu (user and
# system seconds of all its processes) and peak (MiB of the largest process).
peer_timed() {
  local name=$1 dir=$2 out=$3 procs=$4 tmp=$5
  rm -rf "$out" && mkdir -p "$out"
  peer_lists "$dir" "$procs" "$tmp/share"
  local t0=$EPOCHREALTIME kib
  /usr/bin/time -f '%M %U %S' -o "$tmp/peer-time" bash -c \
    'cd "$1" && name=$2 out=$3 && shift 3 && for l in "$@"; do peer_share "$name" "$out" "$l" & done; wait' \
    _ "$dir" "$name" "$out" "$tmp"/share.* >/dev/null 2>"$tmp/peer-err" ||
    echo "failed: $name over $dir ($(tail -1 "$tmp/peer-err"))" >&2
  secs=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }')
  local user sys
  read -r kib user sys <"$tmp/peer-time"
  peak=$(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
}
