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
import struct
import subprocess
import sys
import time

import pyatspi

pikora, work = sys.argv[1], sys.argv[2]
LIMIT = float(os.environ.get("PIKORA_E2E_WAIT", "30"))


def fail(message):
    print("e2e FAIL: " + message)
    sys.exit(1)


def wait_for(what, probe, limit=LIMIT):
    """Polls probe() every 0.1 s until it returns something true; fails after limit seconds."""
    deadline = time.monotonic() + limit
    while True:
        try:
            value = probe()
        except Exception:  # the tree changes under us while the window is built
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            fail(what)
        time.sleep(0.1)


def find(node, predicate):
    """Depth-first search of the accessibility tree."""
    if predicate(node):
        return node
    if node.getRoleName() == "list":
        return None  # the tiles: thousands of them, none looked for
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            hit = find(child, predicate)
            if hit is not None:
                return hit
    return None


def extents(node):
    e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return (e.x, e.y, e.width, e.height)


def inside(inner, outer):
    return (inner[0] >= outer[0] and inner[1] >= outer[1] and
            inner[0] + inner[2] <= outer[0] + outer[2] and
            inner[1] + inner[3] <= outer[1] + outer[3])


def application(process):
    def probe():
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.get_process_id() == process.pid:
                # The window is the application's top-level child.
                for j in range(app.childCount):
                    frame = app.getChildAtIndex(j)
                    if frame is not None and frame.name == "Thumbnails" and \
                            extents(frame)[2] > 0:
                        return frame
        return None
    return wait_for("the window \"Thumbnails\" did not appear in the accessibility tree", probe)


def x_window(pid_frame_title="Thumbnails"):
    out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                          "^%s$" % pid_frame_title], capture_output=True, text=True,
                         timeout=LIMIT).stdout.split()
    if not out:
        fail("no X window named Thumbnails")
    return out[0]


def outer_rectangle(wid):
    """The client window and the frame extents the window manager set, in screen pixels."""
    info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
    field = {}
    for line in info.splitlines():
        key, _, value = line.strip().partition(":")
        field[key] = value.strip()
    extents_text = subprocess.run(["xprop", "-id", wid, "_NET_FRAME_EXTENTS"],
                                  capture_output=True, text=True).stdout
    if "=" not in extents_text:
        return None
    left, right, top, bottom = (int(v) for v in extents_text.split("=")[1].split(","))
    x, y = int(field["Absolute upper-left X"]), int(field["Absolute upper-left Y"])
    w, h = int(field["Width"]), int(field["Height"])
    return (x - left, y - top, w + left + right, h + top + bottom)


def write_bmp(path, width, height, rgb):
    row = bytes(rgb[::-1]) * width
    row += b"\0" * ((4 - len(row) % 4) % 4)
    pixels = row * height
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 3780, 3780, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + pixels)


def start(app_dir, folder, extra_env):
    with open(os.path.join(app_dir, "pikora.ini"), "w") as f:
        f.write("[Main]\nLast Path=%s\n" % folder)
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
    env.update(extra_env)
    log = open(os.path.join(work, "pikora.log"), "a")
    return subprocess.Popen([os.path.join(app_dir, "pikora")], cwd=app_dir, env=env,
                            stdout=log, stderr=subprocess.STDOUT)


def exit_viewer(process, frame):
    exit_button = find(frame, lambda n: n.getRoleName() == "push button" and n.name == "Exit")
    if exit_button is None:
        fail("no Exit button")
    exit_button.queryAction().doAction(0)
    try:
        if process.wait(timeout=LIMIT) != 0:
            fail("pikora ended with status %d" % process.returncode)
    except subprocess.TimeoutExpired:
        process.kill()
        fail("pikora did not end after Exit")


app_dir = os.path.join(work, "app")
os.makedirs(app_dir, exist_ok=True)
shutil.copy(pikora, os.path.join(app_dir, "pikora"))
empty = os.path.join(work, "empty")
os.makedirs(empty, exist_ok=True)

# === 1. scale 2 on a 1600 x 1200 screen: the design size does not fit; the window is reduced
print("e2e: scale 2, the whole window on the screen")
process = start(app_dir, empty, {"QT_SCALE_FACTOR": "2"})
frame = application(process)
wid = x_window()
screen = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True).stdout
root_w = int(screen.split("Width:")[1].split()[0])
root_h = int(screen.split("Height:")[1].split()[0])
outer = wait_for("the window was not framed", lambda: outer_rectangle(wid))
time.sleep(0.5)  # the window manager may still be settling the frame it has just drawn
outer = outer_rectangle(wid)
if not inside(outer, (0, 0, root_w, root_h)):
    fail("the window %s is not whole on the %d x %d screen" % (outer, root_w, root_h))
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
for i in range(3000):
    write_bmp(os.path.join(many, "p%04d.bmp" % i), 40, 30, (i % 256, 80, 160))
process = start(app_dir, many, {})
frame = application(process)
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
