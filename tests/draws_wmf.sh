#!/usr/bin/env bash
# An installed pikora-thumbs, run from where it lies, finds its metafile helper and draws a WMF.
#   draws_wmf.sh <pikora-thumbs> <corpus>
set -euo pipefail
tool=$1
corpus=$2
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cp "$corpus/wmf/libwmf/ant.wmf" "$folder/"
out=$("$tool" --jobs 1 --out "$folder/thumbs" "$folder")
line=$(printf '%s\n' "$out" | grep '^ant.wmf' || true)
case $line in
  ant.wmf$'\t'ok$'\t'*) ;;
  *) echo "the installed pikora-thumbs drew no WMF: ${line:-no line}"; exit 1 ;;
esac
[ -s "$folder/thumbs/ant.wmf.png" ] || { echo "no drawing of the WMF written"; exit 1; }
