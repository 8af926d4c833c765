#!/usr/bin/python3
"""The real viewer on an X server with a window manager, driven through its accessibility tree
(AT-SPI), checked through it, its settings file, the clipboard and the desktop's opener:

  desktop_atspi.py <pikora> <work dir>

run_e2e.sh sets up the X server, openbox, the stand-in opener and a D-Bus session. Every wait
polls for the condition it needs, bounded generously, never a fixed sleep.
"""
import os
import shutil
import subprocess
import sys
import urllib.parse

sys.dont_write_bytecode = True  # no cache beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atspi_window as w  # noqa: E402

pikora, work = sys.argv[1], sys.argv[2]
app_dir = os.path.join(work, "app")
os.makedirs(app_dir, exist_ok=True)
shutil.copy(pikora, os.path.join(app_dir, "pikora"))
ini = os.path.join(app_dir, "pikora.ini")
opened = os.path.join(work, "opened")


def setting(key):
    with open(ini, encoding="utf-8") as f:
        for line in f.read().splitlines():
            name, _, value = line.partition("=")
            if name.strip() == key:
                return value.strip()
    return None


def opener_calls():
    return sorted(os.listdir(opened)) if os.path.isdir(opened) else []


def clipboard():
    return subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                          text=True, timeout=5).stdout


pics = os.path.join(work, "pics")
os.makedirs(pics, exist_ok=True)
w.write_bmp(os.path.join(pics, "a.bmp"), 40, 30, (255, 0, 0))
w.write_bmp(os.path.join(pics, "b b.bmp"), 40, 30, (0, 0, 255))
w.write_bmp(os.path.join(pics, "c.bmp"), 40, 30, (0, 160, 0))

# === 1. no settings file: the design size and the user's picture folder, the keyboard in the
# grid; Ctrl+Q exits as Exit does and writes the placement and the folder
print("e2e: first start without a settings file")
if os.path.exists(ini):
    os.remove(ini)
user_pictures = os.path.join(os.environ["HOME"], "Pictures")
os.makedirs(user_pictures, exist_ok=True)
w.write_bmp(os.path.join(user_pictures, "p.bmp"), 40, 30, (200, 0, 200))
process, frame = w.start(work, app_dir, None, {})
w.wait_for("the client area is %s, expected 826 x 497" % (w.extents(frame)[2:],),
           lambda: w.extents(frame)[2:] == (826, 497))
w.wait_for("the first start did not show ~/Pictures", lambda: w.tile_names(frame) == ["p.bmp"])
w.wait_for_grid_focus(frame)
w.press_chord("ctrl+q")
try:
    if process.wait(timeout=w.LIMIT) != 0:
        w.fail("pikora ended with status %d after Ctrl+Q" % process.returncode)
except subprocess.TimeoutExpired:
    process.kill()
    w.fail("pikora did not end after Ctrl+Q")
if setting("Last Path") != user_pictures:
    w.fail("Last Path is %r, expected %r" % (setting("Last Path"), user_pictures))
position = setting("Window Position") or ""
parts = position.split(", ")
if len(parts) != 4 or not all(p.lstrip("-").isdigit() for p in parts):
    w.fail("Window Position is not four integers joined by ', ': %r" % position)
if setting("Maximized") != "False":
    w.fail("Maximized is %r, expected False" % setting("Maximized"))

# === 2. a stored rectangle and a remembered folder
print("e2e: stored rectangle, start-up load, select, copy, open, refresh")
with open(ini, "w", encoding="utf-8") as f:
    f.write("[Main]\r\nLast Path=%s\r\nWindow Position=2250, 1350, 13500, 9000\r\n"
            "Maximized=False\r\n" % pics)
process, frame = w.start(work, app_dir, None, {})
wid = w.x_window()
w.wait_for("the outer rectangle is %s, expected (150, 90, 900, 600)" % (w.outer_rectangle(wid),),
           lambda: w.outer_rectangle(wid) == (150, 90, 900, 600))
w.wait_for("the remembered folder was not loaded",
           lambda: w.tile_names(frame) == ["a.bmp", "b b.bmp", "c.bmp"])
count = w.find(frame, lambda n: n.getRoleName() == "label" and n.name.startswith("Images: "))
if count is None or count.name != "Images: 3":
    w.fail("the count reads %r" % (count.name if count else None))

# The grid has the keyboard from the start, before any click: End selects the last tile and
# Ctrl+C copies its path; the copy button copies the path of the one Left selects.
w.wait_for_grid_focus(frame)
w.press_keys("End")
w.wait_for("End did not select the last tile", lambda: w.selected_tile(frame) == "c.bmp")
w.press_chord("ctrl+c")
w.wait_for(lambda: "the clipboard holds %r after Ctrl+C" % clipboard(),
           lambda: clipboard() == os.path.join(pics, "c.bmp"))

w.press_keys("Left")
w.wait_for("the second tile is not selected", lambda: w.selected_tile(frame) == "b b.bmp")
w.button(frame, "Copy filename to clipboard").queryAction().doAction(0)
w.wait_for(lambda: "the clipboard holds %r, expected %r" % (clipboard(),
                                                            os.path.join(pics, "b b.bmp")),
           lambda: clipboard() == os.path.join(pics, "b b.bmp"))

# Enter opens the selected tile's file in the program the desktop has for it, once, as one
# argument.
w.press_keys("Return")
w.wait_for("Enter opened nothing", lambda: len(opener_calls()) >= 1)
with open(os.path.join(opened, opener_calls()[0]), encoding="utf-8") as f:
    record = f.read().splitlines()
if len(opener_calls()) != 1 or record[0] != "argc=1" or len(record) != 2:
    w.fail("the opener got: %r" % record)
url = record[1][len("arg="):]
if not url.startswith("file://"):
    w.fail("the opener got %r, not a file URL" % url)
if urllib.parse.unquote(url[len("file://"):]) != os.path.join(pics, "b b.bmp"):
    w.fail("the opener got %r for %s" % (url, os.path.join(pics, "b b.bmp")))

# The Edit button opens the same file.
w.button(frame, "Edit").queryAction().doAction(0)
w.wait_for("Edit opened nothing", lambda: len(opener_calls()) >= 2)
with open(os.path.join(opened, opener_calls()[1]), encoding="utf-8") as f:
    if f.read().splitlines() != record:
        w.fail("Edit and Enter opened different files")

# Refresh picks up a file added meanwhile, and F5 one removed.
w.write_bmp(os.path.join(pics, "d.bmp"), 40, 30, (230, 200, 0))
if "d.bmp" in w.tile_names(frame):
    w.fail("d.bmp has a tile before Refresh")
w.button(frame, "Refresh").queryAction().doAction(0)
w.wait_for("Refresh did not show the added file",
           lambda: w.tile_names(frame) == ["a.bmp", "b b.bmp", "c.bmp", "d.bmp"])
os.remove(os.path.join(pics, "a.bmp"))
w.press_chord("F5")
w.wait_for("F5 did not drop the removed file",
           lambda: w.tile_names(frame) == ["b b.bmp", "c.bmp", "d.bmp"])
if len(opener_calls()) != 2:
    w.fail("Enter and Edit opened %d times" % len(opener_calls()))
w.exit_viewer(process, frame)
if setting("Last Path") != pics:
    w.fail("Last Path is %r" % setting("Last Path"))
if setting("Window Position") != "2250, 1350, 13500, 9000":
    w.fail("Window Position became %r" % setting("Window Position"))

# === 3. Maximized=True opens maximized, and closing keeps the last normal rectangle
print("e2e: maximized")
with open(ini, encoding="utf-8") as f:
    text = f.read()
with open(ini, "w", encoding="utf-8") as f:
    f.write(text.replace("Maximized=False", "Maximized=True"))
process, frame = w.start(work, app_dir, None, {})
wid = w.x_window()
w.wait_for("the window is not maximized", lambda: w.maximized(wid))
w.exit_viewer(process, frame)
if setting("Maximized") != "True":
    w.fail("Maximized is %r after a maximized run" % setting("Maximized"))
if setting("Window Position") != "2250, 1350, 13500, 9000":
    w.fail("the normal rectangle became %r" % setting("Window Position"))
print("e2e: all passed")
