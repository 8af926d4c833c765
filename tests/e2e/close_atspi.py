#!/usr/bin/python3
"""The real viewer closed where its exit has been seen to fail, driven through its
accessibility tree (AT-SPI) and its window manager:

  close_atspi.py <pikora> <hung_folder> <work dir>

1. On a FUSE folder in which one picture's read never returns, the window is closed while that
   read is held: the process ends within 5 s, with status 0 and its settings written.
2. Under a file-size limit smaller than the settings file, the viewer exits 0 through its Exit
   button, the old settings file intact and no temporary file left beside it.

run_close.sh sets up the X server, openbox and a D-Bus session. Exits non-zero on the first
failure.
"""
import os
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no cache beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atspi_window as w  # noqa: E402

pikora, hung_folder, work = sys.argv[1], sys.argv[2], sys.argv[3]
app_dir = os.path.join(work, "app")
os.makedirs(app_dir, exist_ok=True)
shutil.copy(pikora, os.path.join(app_dir, "pikora"))
ini = os.path.join(app_dir, "pikora.ini")
log = os.path.join(work, "pikora.log")

source = os.path.join(work, "source")
os.makedirs(source)
for i in range(8):
    w.write_bmp(os.path.join(source, "picture%d.bmp" % i), 64, 48, (30 * i, 90, 200))
w.write_bmp(os.path.join(source, "stuck.bmp"), 64, 48, (200, 30, 30))


def threads(pid):
    """Each thread's name, state and where in the kernel it waits, for a failure's message."""
    lines = []
    for tid in sorted(os.listdir("/proc/%d/task" % pid), key=int):
        def read(name):
            try:
                with open("/proc/%d/task/%s/%s" % (pid, tid, name)) as f:
                    return f.read().strip()
            except OSError:
                return "?"
        state = read("stat").rsplit(")", 1)[-1].split()[0]
        lines.append("  %s %s %s %s" % (tid, read("comm"), state, read("wchan")))
    return "\n".join(lines)


def close_by_window_manager():
    subprocess.run(["wmctrl", "-F", "-c", "Thumbnails"], check=True, timeout=w.LIMIT)


# === 1. a read that never returns
print("e2e: a picture's read never returns; the window is closed")
server = w.FuseFolder(hung_folder, source, work, "stuck.bmp")
mount = server.mount


try:
    server.expect("mounted")
    process, frame = w.start(work, app_dir, mount, {})
    server.expect("held")  # a worker is now blocked in that read, and the build waits for it
    close_by_window_manager()
    closed = time.monotonic()
    try:
        status = process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        where = threads(process.pid)
        process.kill()
        w.fail("pikora was still running 5 s after its window was closed:\n" + where)
    print("e2e: ended %.2f s after the close, status %d" % (time.monotonic() - closed, status))
    if status != 0:
        w.fail("pikora ended with status %d" % status)
    if server.process.poll() is not None:
        w.fail("the FUSE folder ended (status %d) before the viewer did"
               % server.process.returncode)
    values = w.settings(ini)
    if values.get("Maximized") != "False" or not values.get("Window Position"):
        w.fail("the settings were not written at close: %r" % values)
    with open(log, encoding="utf-8", errors="replace") as f:
        if "read has not returned" not in f.read():
            w.fail("the log does not say that a read was left waiting")
finally:
    server.end()

# === 2. a file-size limit smaller than the settings file
print("e2e: closed under a file-size limit")
folder = os.path.join(work, "pictures")
shutil.copytree(source, folder)
# Longer than the limit (bash's ulimit -f counts KiB), so any write of the file exceeds it.
old = "[Main]\nLast Path=%s\n[Notes]\nPadding=%s\n" % (folder, "x" * 1500)
with open(ini, "w", encoding="utf-8") as f:
    f.write(old)
process, frame = w.start(work, app_dir, None, {},
                         wrap=("bash", "-c", 'ulimit -f 1 && exec "$0"'))
w.wait_for("the folder was not loaded", lambda: len(w.tile_names(frame)) == 9)
w.exit_viewer(process, frame)  # fails on any status but 0, a death by SIGXFSZ among them
with open(ini, encoding="utf-8") as f:
    if f.read() != old:
        w.fail("the settings file changed under the file-size limit")
if sorted(os.listdir(app_dir)) != ["pikora", "pikora.ini"]:
    w.fail("left beside the settings file: %s" % sorted(os.listdir(app_dir)))

print("e2e: all close checks passed")
