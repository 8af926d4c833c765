#!/usr/bin/env bash
# The window on a 1600 x 1200 screen, read through its accessibility tree:
#   run_window_atspi.sh <pikora> <output dir>
# session.sh starts the X server, openbox and the D-Bus session; the checks are
# window_atspi.py's.
set -euo pipefail

pikora_bin=$1
out_dir=$2
mkdir -p "$out_dir"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session.sh"
e2e_session 1600x1200 xdotool xwininfo wmctrl
e2e_run "$here/window_atspi.py" "$pikora_bin" "$work"
