#!/usr/bin/env bash
# The real viewer closed where its exit has been seen to fail, read through its accessibility
# tree:   run_close.sh <pikora> <hung_folder> <output dir>
# session.sh starts the X server, openbox and the D-Bus session; close_atspi.py does the
# checks, on a FUSE folder served by hung_folder among them (root and /dev/fuse needed; without
# them the check fails, it does not skip). session.sh's cleanup ends that server and unmounts.
set -euo pipefail

pikora_bin=$1
hung_bin=$2
out_dir=$3
mkdir -p "$out_dir"
here=$(cd "$(dirname "$0")" && pwd)

. "$here/session.sh"
e2e_session 1280x1024 wmctrl xdotool
e2e_run "$here/close_atspi.py" "$pikora_bin" "$hung_bin" "$work"
