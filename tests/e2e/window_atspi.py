#!/usr/bin/python3
"""The window on a 1600 x 1200 screen, read through its accessibility tree (AT-SPI):

  window_atspi.py <pikora> <work dir>

Runs inside an X server with a window manager and a D-Bus session (run_window_atspi.sh sets
them up). Two starts: at QT_SCALE_FACTOR=2 the whole window, frame included, lies on the
screen with its scroll bar and copy button; during a build the window is resized and the
progress frame follows panel 2 of the status bar. Exits non-zero on the first failure.
"""
import os
import shutil
import subprocess
import sys

import pyatspi

sys.dont_write_bytecode = True  # no cache beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_window import (exit_viewer, extents, fail, find, inside,  # noqa: E402
                          outer_rectangle, wait_for, write_bmp, x_window)
import atspi_window  # noqa: E402

pikora, work = sys.argv[1], sys.argv[2]


def start(app_dir, folder, extra_env):
    return atspi_window.start(work, app_dir, folder, extra_env)


app_dir = os.path.join(work, "app")
os.makedirs(app_dir, exist_ok=True)
shutil.copy(pikora, os.path.join(app_dir, "pikora"))
empty = os.path.join(work, "empty")
os.makedirs(empty, exist_ok=True)

# === 1. scale 2 on a 1600 x 1200 screen: the design size does not fit; the window is reduced
print("e2e: scale 2, the whole window on the screen")
process, frame = start(app_dir, empty, {"QT_SCALE_FACTOR": "2"})
wid = x_window()
screen = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True).stdout
root_w = int(screen.split("Width:")[1].split()[0])
root_h = int(screen.split("Height:")[1].split()[0])
wait_for("the window was not framed", lambda: outer_rectangle(wid))
# The window manager may still be settling the frame it has just drawn.
wait_for(lambda: "the window %s is not whole on the %d x %d screen"
         % (outer_rectangle(wid), root_w, root_h),
         lambda: inside(outer_rectangle(wid), (0, 0, root_w, root_h)))
window = extents(frame)
for role, name in (("scroll bar", None), ("push button", "Copy filename to clipboard")):
    node = find(frame, lambda n: n.getRoleName() == role and (name is None or n.name == name))
    if node is None:
        fail("no %s %s" % (role, name or ""))
    if not inside(extents(node), window):
        fail("the %s %s at %s lies outside the window %s" % (role, name or "", extents(node), window))
count = find(frame, lambda n: n.getRoleName() == "label" and n.name.startswith("Images: "))
if count is None or count.name != "Images: 0":
    fail("the count reads %r for an empty folder" % (count.name if count else None))
exit_viewer(process, frame)

# === 2. a resize during a build: the progress frame stays over panel 2
print("e2e: resize during a build")
many = os.path.join(work, "many")
os.makedirs(many, exist_ok=True)
for i in range(10000):
    write_bmp(os.path.join(many, "p%04d.bmp" % i), 40, 30, (i % 256, 80, 160))
process, frame = start(app_dir, many, {})
wid = x_window()


def progress_shown():
    node = find(frame, lambda n: n.name == "Progress")
    if node is not None and node.getState().contains(pyatspi.STATE_SHOWING):
        return node
    return None


progress = wait_for("the progress frame never showed", progress_shown)
before = extents(frame)
subprocess.run(["wmctrl", "-i", "-r", wid, "-e", "0,40,40,700,450"], check=True)


def follows():
    folder = find(frame, lambda n: n.getRoleName() == "image" and n.name == "Folder")
    panels = folder.parent
    panel2 = panels.getChildAtIndex(1)
    bar, panel, window = extents(progress), extents(panel2), extents(frame)
    if not progress.getState().contains(pyatspi.STATE_SHOWING):
        fail("the build ended before the resize reached the window; more files needed")
    if window[2] != before[2] and bar[0] == panel[0] and bar[2] == panel[2] and \
            inside(bar, extents(panels)):
        return (bar, panel)
    return None


wait_for("the progress frame %s did not follow panel 2 after the resize" % (extents(progress),),
         follows)
exit_viewer(process, frame)
print("e2e: all passed")
