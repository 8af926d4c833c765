#!/usr/bin/env bash
# The real viewer on Xvfb with openbox, driven and read through its accessibility tree:
#   run_e2e.sh <pikora> <output dir> [<pikora-metafile>]
# session.sh sets up the X server, the window manager and the D-Bus session for the
# accessibility bus; this adds a program registered for BMP files, and desktop_atspi.py does
# the checks.
set -euo pipefail

pikora_bin=$1
out_dir=$2
metafile_bin=${3:-}
mkdir -p "$out_dir"
here=$(cd "$(dirname "$0")" && pwd)

. "$here/session.sh"
e2e_session 1280x1024 xdotool xclip xwininfo

# The program the desktop opens BMP files with, by a desktop file of the user's and the user's
# default: it records its arguments, one per line, one file per call; the file appears whole
# (renamed into place), so a reader never sees half a record.
mkdir -p "$work/bin" "$work/opened" "$HOME/.local/share/applications" "$XDG_CONFIG_HOME"
cat >"$work/bin/recorder" <<OPENER
#!/bin/sh
{ echo "argc=\$#"; for a in "\$@"; do echo "arg=\$a"; done; } >"$work/opener.\$\$"
mv "$work/opener.\$\$" "$work/opened/\$\$.log"
OPENER
chmod +x "$work/bin/recorder"
printf '[Desktop Entry]\nType=Application\nName=Recorder\nExec=recorder %%U\nMimeType=image/bmp;\n' \
  >"$HOME/.local/share/applications/recorder.desktop"
printf '[Default Applications]\nimage/bmp=recorder.desktop\n' >"$XDG_CONFIG_HOME/mimeapps.list"
export PATH="$work/bin:$PATH"
mkdir -p "$work/app"
[ -n "$metafile_bin" ] && cp "$metafile_bin" "$work/app/"

e2e_run "$here/desktop_atspi.py" "$pikora_bin" "$work"
