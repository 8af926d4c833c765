#!/usr/bin/env bash
# Every corpus WMF and EMF drawn by LibreOffice (headless, its Draw importer) and by our helper,
# compared at thumbnail size: PSNR per file, worst first, side-by-side pictures, and the time
# each file takes through the helper.
#   bench/metafile_reference.sh [OUT]    (default build/metafile-compare)
# BUILD names the build folder (default build/default), CORPUS the corpus (default
# tests/data/corpus), REF_WORKERS the number of office processes (default 4). LibreOffice's
# renders are kept in OUT/reference and made again only for files that have none.
# Installs libreoffice-draw-nogui and python3-uno with apt-get when they are missing; the
# project's own set-up does not.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-$root/build/metafile-compare}
build=${BUILD:-$root/build/default}
corpus=${CORPUS:-${PIKORA_CORPUS_DIR:-$root/tests/data/corpus}}

missing=()
for p in libreoffice-draw-nogui python3-uno; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

compare=$build/bench/bench_metafile_compare
if [ ! -x "$compare" ]; then
  echo "no $compare: build first (cmake --build --preset default)" >&2
  exit 1
fi

mkdir -p "$out"
# Debian's python3-uno is for the system's interpreter, whatever python3 is first on PATH.
/usr/bin/python3 "$root/bench/metafile_reference.py" "$corpus" "$out/reference" \
  "${REF_WORKERS:-4}" >"$out/reference.log"
tail -1 "$out/reference.log"
"$compare" "$corpus" "$out/reference" "$out"
