#!/usr/bin/env bash
# A staged install holds the binaries, a valid launcher, the icons and valid metainfo.
set -euo pipefail
build=$1
shift
binaries=("$@")
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
root="$stage/usr"
fail=0
for f in "${binaries[@]/#/bin/}" \
         share/applications/pikora.desktop share/metainfo/org.pikora.Pikora.metainfo.xml \
         share/icons/hicolor/16x16/apps/pikora.png share/icons/hicolor/32x32/apps/pikora.png \
         share/icons/hicolor/scalable/apps/pikora.svg; do
  if [ ! -s "$root/$f" ]; then echo "missing from the install: $f"; fail=1; fi
done
desktop-file-validate "$root/share/applications/pikora.desktop" || fail=1
appstreamcli validate --no-net "$root/share/metainfo/org.pikora.Pikora.metainfo.xml" || fail=1
for s in 16 32; do
  size=$(identify -format '%wx%h' "$root/share/icons/hicolor/${s}x${s}/apps/pikora.png")
  [ "$size" = "${s}x${s}" ] || { echo "icon ${s}: $size"; fail=1; }
done
exit $fail
