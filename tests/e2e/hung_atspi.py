#!/usr/bin/python3
"""The real viewer and pikora-thumbs on a FUSE folder among whose 22 files one's read and
another's stat are never answered (run_hung.sh sets up the X server, openbox and D-Bus):

  hung_atspi.py <pikora> <pikora-thumbs> <hung_folder> <work dir>

1. While the stat is held, the window answers through its accessibility tree, and its Exit
   button, or the window manager's close, ends the process within 5 s, settings written.
2. Left alone, the window shows the 20 good tiles (the stat and the read given up by their
   deadlines, which run side by side: well within two deadlines), logs both, and Exit ends it
   within 5 s.
3. pikora-thumbs prints the line of every listed file, the hung read as failed, and ends, also
   well within two deadlines.

Exits non-zero on the first failure.
"""
import os
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no cache beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atspi_window as w  # noqa: E402

pikora, thumbs, hung_folder, work = sys.argv[1:5]
app_dir = os.path.join(work, "app")
os.makedirs(app_dir, exist_ok=True)
shutil.copy(pikora, os.path.join(app_dir, "pikora"))
ini = os.path.join(app_dir, "pikora.ini")
log = os.path.join(work, "pikora.log")
BUILD_LIMIT = max(w.LIMIT, 60)
# The stat's and the read's deadlines (11 s each) overlap: one deadline and the build, where
# the one after the other took 22 s.
OVERLAPPED_LIMIT = 16.5

source = os.path.join(work, "source")
os.makedirs(source)
good = ["picture%02d.bmp" % i for i in range(20)]
for i, name in enumerate(good):
    w.write_bmp(os.path.join(source, name), 64, 48, (10 * i, 90, 200))
w.write_bmp(os.path.join(source, "picture05-read.bmp"), 64, 48, (200, 30, 30))
w.write_bmp(os.path.join(source, "picture10-stat.bmp"), 64, 48, (30, 200, 30))

viewers = []  # every viewer started, ended at the end whatever happened


def start(env):
    process, frame = w.start(work, app_dir, mount, env)
    viewers.append(process)
    return process, frame


def out_of_time(signum, frame):
    w.fail("the checks took longer than their limit")


# Well inside CTest's limit, so that the cleanup still runs (and unmounts) when anything hangs.
signal.signal(signal.SIGALRM, out_of_time)
signal.alarm(240)

server = w.FuseFolder(hung_folder, source, work, "picture05-read.bmp", "picture10-stat.bmp")
mount = server.mount


def exited(process):
    """True once the process has ended. A thread of it that a FUSE request holds in the kernel
    keeps it from being reaped until the folder is unmounted: it has ended when its main thread
    has, and its status is read at the end."""
    if process.poll() is not None:
        return True
    try:
        with open("/proc/%d/stat" % process.pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def window_shown():
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Thumbnails$"],
                          capture_output=True).returncode == 0


def ends_within(process, seconds, what):
    """Fails unless the process ends and its window goes within `seconds` of now; the settings
    it wrote at its close must be there."""
    asked = time.monotonic()
    while not exited(process) or window_shown():
        if time.monotonic() - asked > seconds:
            w.fail("pikora was still running, or its window shown, %d s after %s" % (seconds, what))
        time.sleep(0.05)
    print("e2e: ended, its window gone, %.2f s after %s" % (time.monotonic() - asked, what))
    values = w.settings(ini)
    if values.get("Maximized") != "False" or not values.get("Window Position"):
        w.fail("the settings were not written at %s: %r" % (what, values))


def press_exit(frame):
    try:
        w.button(frame, "Exit").queryAction().doAction(0)
    except Exception as e:  # the process may end before its answer goes out
        if "disconnected" not in str(e):
            raise


def log_text():
    with open(log, encoding="utf-8", errors="replace") as f:
        return f.read()


env = {"QT_LOGGING_RULES": "pikora.*.info=true"}
checked = False
try:
    server.expect("mounted")

    # === 1. closed while the listing waits for the stat
    for how in ("the Exit button", "the window manager's close"):
        print("e2e: a stat never returns; the window is closed by %s" % how)
        process, frame = start(env)
        if how == "the Exit button":
            server.expect("held stat")
            # Found and pressed while the stat is held: the window is not the thread that waits.
            press_exit(frame)
        else:
            subprocess.run(["wmctrl", "-F", "-c", "Thumbnails"], check=True, timeout=w.LIMIT)
        ends_within(process, 5, how)

    # === 2. left alone: the 20 good tiles
    print("e2e: one read and one stat never return; the build goes on")
    started = time.monotonic()
    process, frame = start(env)
    w.wait_for(lambda: "the 20 good tiles did not come: %r" % w.tile_names(frame),
               lambda: w.tile_names(frame) == good, limit=BUILD_LIMIT)
    took = time.monotonic() - started
    print("e2e: the 20 good tiles after %.1f s" % took)
    if took > OVERLAPPED_LIMIT:
        w.fail("the 20 good tiles came after %.1f s: the deadlines did not overlap" % took)
    press_exit(frame)
    ends_within(process, 5, "Exit")
    text = log_text()
    for line in ("picture05-read.bmp: read timed out", "picture10-stat.bmp is not listed"):
        if line not in text:
            w.fail("the log does not say %r" % line)
    if "picture10-stat.bmp: " in text:
        w.fail("the entry left out of the list was logged as a picture that failed")

    # === 3. pikora-thumbs
    print("e2e: pikora-thumbs on the same folder")
    started = time.monotonic()
    thumbs_err = open(os.path.join(work, "thumbs.err"), "w+")
    thumbs_run = subprocess.Popen([thumbs, "--no-cache", mount], stdout=subprocess.PIPE,
                                  stderr=thumbs_err, text=True)
    viewers.append(thumbs_run)
    output = thumbs_run.stdout.read()  # to its end: the alarm fails the check should it hang
    while not exited(thumbs_run):
        time.sleep(0.05)
    took = time.monotonic() - started
    print("e2e: pikora-thumbs ended after %.1f s" % took)
    if took > OVERLAPPED_LIMIT:
        w.fail("pikora-thumbs took %.1f s: the deadlines did not overlap" % took)
    lines = output.splitlines()
    thumbs_err.seek(0)
    if "picture10-stat.bmp is not listed" not in thumbs_err.read():
        w.fail("pikora-thumbs did not say that picture10-stat.bmp is not listed")
    expected = sorted(good + ["picture05-read.bmp"])
    if len(lines) != len(expected) + 1:
        w.fail("pikora-thumbs printed:\n" + output)
    for line, name in zip(lines, expected):
        want = (name + "\tfailed\tread timed out" if name == "picture05-read.bmp"
                else name + "\tok\t64x48")
        if line != want:
            w.fail("pikora-thumbs printed %r for %r" % (line, want))
    if not lines[-1].startswith("21 files, 20 thumbnails"):
        w.fail("pikora-thumbs ended with %r" % lines[-1])
    if server.process.poll() is not None:
        w.fail("the FUSE folder ended (status %d) before the checks did"
               % server.process.returncode)
    checked = True
finally:
    signal.alarm(0)
    for process in viewers:
        if not exited(process):
            process.kill()
    server.end()
    for process in viewers:
        process.wait(timeout=w.LIMIT)

# Reaped now that the folder is gone: each ended by itself with status 0.
if checked:
    for process in viewers:
        if process.returncode != 0:
            w.fail("%s ended with status %d" % (process.args[0], process.returncode))

print("e2e: all hung-folder checks passed")
