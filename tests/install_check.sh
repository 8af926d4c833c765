#!/usr/bin/env bash
# A staged install holds the programs, a valid launcher that takes a path and offers itself for
# the image types it reads but never claims folders (they belong to the file manager), the icons
# and valid metainfo; its pikora-thumbs finds the metafile helper from where the install put it
# and draws a WMF.
#   install_check.sh <build> <corpus> <installed program, relative to the prefix>...
set -euo pipefail
build=$1
corpus=$2
shift 2
programs=("$@")
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
root="$stage/usr"
fail=0
for f in "${programs[@]}" \
         share/applications/pikora.desktop share/metainfo/org.pikora.Pikora.metainfo.xml \
         share/icons/hicolor/16x16/apps/pikora.png share/icons/hicolor/32x32/apps/pikora.png \
         share/icons/hicolor/scalable/apps/pikora.svg share/doc/pikora/copyright; do
  if [ ! -s "$root/$f" ]; then echo "missing from the install: $f"; fail=1; fi
done
desktop="$root/share/applications/pikora.desktop"
desktop-file-validate "$desktop" || fail=1
grep -Eq '^Exec=pikora %[fFuU]$' "$desktop" || { echo "the launcher passes no path"; fail=1; }
grep -Eq '^MimeType=(.*;)?image/emf;' "$desktop" || { echo "the launcher is not offered for EMF"; fail=1; }
if grep -Eq '^MimeType=(.*;)?inode/' "$desktop"; then echo "the launcher claims folders"; fail=1; fi
appstreamcli validate --no-net "$root/share/metainfo/org.pikora.Pikora.metainfo.xml" || fail=1
for s in 16 32; do
  size=$(identify -format '%wx%h' "$root/share/icons/hicolor/${s}x${s}/apps/pikora.png")
  [ "$size" = "${s}x${s}" ] || { echo "icon ${s}: $size"; fail=1; }
done
bash "$(dirname "$0")/draws_wmf.sh" "$root/bin/pikora-thumbs" "$corpus" || fail=1
exit $fail
