#!/usr/bin/env bash
# A staged install holds the programs, a valid launcher that takes a path and offers itself for
# the image types it reads but never claims folders (they belong to the file manager), the icons
# and valid metainfo; its pikora-thumbs finds the metafile helper from where the install put it
# and draws a WMF; man finds and shows the manual page of each program.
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
# man as a user runs it, its search path being the install's, with groff's warnings shown.
for page in pikora pikora-thumbs; do
  found=$(MANPATH="$root/share/man" man -w "$page" 2>&1 || true)
  if [ "$found" != "$root/share/man/man1/$page.1.gz" ]; then
    echo "man -w $page: $found"; fail=1; continue
  fi
  shown=$(LC_ALL=C MANPATH="$root/share/man" MANWIDTH=80 man --warnings "$page" 2>"$stage/man.err" || true)
  grep -q "^NAME" <<<"$shown" && grep -q "^SYNOPSIS" <<<"$shown" ||
    { echo "man $page shows:"; echo "$shown" | head -20; fail=1; }
  [ ! -s "$stage/man.err" ] || { echo "man $page warns:"; cat "$stage/man.err"; fail=1; }
done
bash "$(dirname "$0")/draws_wmf.sh" "$root/bin/pikora-thumbs" "$corpus" || fail=1
exit $fail
