#!/usr/bin/env bash
# The real viewer and pikora-thumbs on a FUSE folder whose server never answers one file's read
# and another file's stat, read through the window's accessibility tree:
#   run_hung.sh <pikora> <pikora-thumbs> <hung_folder> <output dir>
# session.sh starts the X server, openbox and the D-Bus session; hung_atspi.py does the checks
# (root and /dev/fuse needed; without them the check fails, it does not skip). session.sh's
# cleanup ends the FUSE server, which unmounts, and unmounts itself should the server be gone,
# so that no thread is left waiting on the folder.
set -euo pipefail

pikora_bin=$1
thumbs_bin=$2
hung_bin=$3
out_dir=$4
mkdir -p "$out_dir"
here=$(cd "$(dirname "$0")" && pwd)

. "$here/session.sh"
e2e_session 1280x1024 wmctrl xdotool
e2e_run "$here/hung_atspi.py" "$pikora_bin" "$thumbs_bin" "$hung_bin" "$work"
