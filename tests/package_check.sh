#!/usr/bin/env bash
# `cpack -G DEB` makes one .deb holding the programs (the metafile helper outside PATH), the
# launcher, the icons, the metainfo, the manual pages, the changelog and the copyright file, with
# dependencies computed from the binaries; lintian finds no error and no warning in it; no
# program holds the build folder; the extracted pikora-thumbs draws a WMF.
#   package_check.sh <build> <corpus> <installed program, relative to the prefix>...
set -euo pipefail
build=$(cd "$1" && pwd)
corpus=$2
shift 2
programs=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; exit 1; }
debs=("$work"/out/pikora_*_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -s "${debs[0]}" ] || { echo "no single pikora_<version>_<arch>.deb"; ls "$work/out"; exit 1; }
deb=${debs[0]}
arch=$(dpkg --print-architecture)
case $(basename "$deb") in
  pikora_*_"$arch".deb) ;;
  *) echo "package name: $(basename "$deb")"; fail=1 ;;
esac

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
for f in "${programs[@]/#//usr/}" /usr/share/applications/pikora.desktop \
         /usr/share/metainfo/org.pikora.Pikora.metainfo.xml \
         /usr/share/icons/hicolor/32x32/apps/pikora.png \
         /usr/share/icons/hicolor/scalable/apps/pikora.svg /usr/share/doc/pikora/copyright \
         /usr/share/doc/pikora/changelog.Debian.gz /usr/share/man/man1/pikora.1.gz \
         /usr/share/man/man1/pikora-thumbs.1.gz; do
  grep -qx -- "$f" "$work/contents" || { echo "missing from the package: $f"; fail=1; }
done
# Only our own files: nothing of the build's tools or tests is packaged.
unexpected=$(grep -v -e '/$' -e '^/usr/bin/pikora' -e '^/usr/share/' -e '/pikora/pikora-metafile$' \
  "$work/contents" || true)
[ -z "$unexpected" ] || { echo "unexpected in the package:"; echo "$unexpected"; fail=1; }
case $(grep '/pikora-metafile$' "$work/contents") in
  /usr/lib/*/pikora/pikora-metafile | /usr/libexec/pikora/pikora-metafile) ;;
  *) echo "the helper is not in a private folder"; fail=1 ;;
esac

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libqt6core6 libqt6gui6 libqt6widgets6 libjpeg62-turbo libdeflate0; do
  grep -q "$lib" <<<"$depends" || { echo "Depends lacks $lib"; fail=1; }
done

command -v lintian >/dev/null || { echo "lintian is missing (scripts/setup installs it)"; exit 1; }
if ! lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
  grep -q '^[EW]: ' "$work/lintian.log"; then
  echo "lintian:"; cat "$work/lintian.log"; fail=1
fi

dpkg-deb -x "$deb" "$work/root"
# A sanitizer build records the names of its generated sources (moc, rcc) in the instrumentation's
# metadata, which no prefix map rewrites; the release-like builds check what a package ships.
if grep -q -- '-fsanitize' "$build/CMakeCache.txt"; then
  echo "sanitizer build: the build-folder scan is left to the unsanitized builds"
else
  for p in "${programs[@]}"; do
    if grep -qaF -- "$build" "$work/root/usr/$p"; then
      echo "$p holds the build folder"; fail=1
    fi
  done
fi
"$work/root/usr/bin/pikora" --version | grep -qx "pikora [0-9.]*" || { echo "pikora --version"; fail=1; }
bash "$(dirname "$0")/draws_wmf.sh" "$work/root/usr/bin/pikora-thumbs" "$corpus" || fail=1
exit $fail
