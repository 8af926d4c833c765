"""What the end-to-end tests share: the viewer's window through its accessibility tree (AT-SPI),
and its X window as the window manager placed it."""
import os
import select
import struct
import subprocess
import sys
import time

import pyatspi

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
            fail(what() if callable(what) else what)
        time.sleep(0.1)


def find(node, predicate):
    """Depth-first search of the accessibility tree, the tiles left out."""
    if predicate(node):
        return node
    if node.getRoleName() == "list":
        return None  # the tiles: thousands of them, none looked for here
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


def button(frame, name):
    node = find(frame, lambda n: n.getRoleName() == "push button" and n.name == name)
    if node is None:
        fail("no button %r" % name)
    return node


def grid(frame):
    node = None

    def probe():
        nonlocal node
        node = find(frame, lambda n: n.getRoleName() == "list" and n.name == "Thumbnails")
        return node
    return wait_for("no tile grid", probe)


def tiles(frame):
    g = grid(frame)
    return [g.getChildAtIndex(i) for i in range(g.childCount)]


def tile_names(frame):
    return [t.name for t in tiles(frame)
            if not t.getState().contains(pyatspi.STATE_INVALID)]


def selected_tile(frame):
    for t in tiles(frame):
        if t.getState().contains(pyatspi.STATE_CHECKED):
            return t.name
    return None


KEYSYMS = {"Right": 0xFF53, "Left": 0xFF51, "Down": 0xFF54, "Up": 0xFF52, "Home": 0xFF50,
           "End": 0xFF57, "Return": 0xFF0D}


def focused(frame):
    """The node that has the keyboard focus, or None."""
    return find(frame, lambda n: n.getState().contains(pyatspi.STATE_FOCUSED))


def wait_for_grid_focus(frame):
    """Waits until the keyboard focus is on the tile grid or the viewport that holds it."""
    def holds_grid(node):
        return node is not None and find(
            node, lambda n: n.getRoleName() == "list" and n.name == "Thumbnails") is not None

    def where():
        node = focused(frame)
        return "the focus is on %r, not in the grid" % (
            (node.getRoleName(), node.name) if node is not None else None,)
    wait_for(where, lambda: holds_grid(focused(frame)))


def press_keys(*names):
    for name in names:
        pyatspi.Registry.generateKeyboardEvent(KEYSYMS[name], None, pyatspi.KEY_SYM)


def press_chord(chord):
    """A key with modifiers, in xdotool's spelling ("ctrl+c"), typed to the focused window."""
    subprocess.run(["xdotool", "key", "--clearmodifiers", chord], check=True, timeout=LIMIT)


def start(work, app_dir, folder, extra_env, wrap=()):
    """Starts the viewer (with "Last Path" = folder unless None) and returns it and its window.
    wrap: a command that execs the viewer, given as its $0 (a shell setting a limit, say)."""
    if folder is not None:
        with open(os.path.join(app_dir, "pikora.ini"), "w") as f:
            f.write("[Main]\nLast Path=%s\n" % folder)
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
    env.update(extra_env)
    log = open(os.path.join(work, "pikora.log"), "a")
    argv = list(wrap) + [os.path.join(app_dir, "pikora")]
    process = subprocess.Popen(argv, cwd=app_dir, env=env, stdout=log, stderr=subprocess.STDOUT)

    def probe():
        if process.poll() is not None:
            fail("pikora ended with status %d before its window appeared" % process.returncode)
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is None or app.get_process_id() != process.pid:
                continue
            # The window is the application's top-level child.
            for j in range(app.childCount):
                frame = app.getChildAtIndex(j)
                if frame is not None and frame.name == "Thumbnails" and extents(frame)[2] > 0:
                    return frame
        return None
    return process, wait_for("the window \"Thumbnails\" did not appear in the accessibility tree",
                             probe)


def exit_viewer(process, frame):
    """Exit through its button; the process must end by itself, with status 0."""
    button(frame, "Exit").queryAction().doAction(0)
    try:
        if process.wait(timeout=LIMIT) != 0:
            fail("pikora ended with status %d" % process.returncode)
    except subprocess.TimeoutExpired:
        process.kill()
        fail("pikora did not end after Exit")


def x_window(title="Thumbnails"):
    out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                          "^%s$" % title], capture_output=True, text=True,
                         timeout=LIMIT).stdout.split()
    if not out:
        fail("no X window named %s" % title)
    return out[0]


def outer_rectangle(wid):
    """The window as the window manager framed it, in screen pixels; None before it is framed."""
    info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
    field = {}
    for line in info.splitlines():
        key, _, value = line.strip().partition(":")
        field[key] = value.strip()
    frame_extents = subprocess.run(["xprop", "-id", wid, "_NET_FRAME_EXTENTS"],
                                   capture_output=True, text=True).stdout
    if "=" not in frame_extents:
        return None
    left, right, top, bottom = (int(v) for v in frame_extents.split("=")[1].split(","))
    x, y = int(field["Absolute upper-left X"]), int(field["Absolute upper-left Y"])
    width, height = int(field["Width"]), int(field["Height"])
    return (x - left, y - top, width + left + right, height + top + bottom)


def maximized(wid):
    state = subprocess.run(["xprop", "-id", wid, "_NET_WM_STATE"], capture_output=True,
                           text=True).stdout
    return "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state


def write_bmp(path, width, height, rgb):
    """A solid 24-bit bitmap."""
    row = bytes(rgb[::-1]) * width
    row += b"\0" * ((4 - len(row) % 4) % 4)
    pixels = row * height
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 3780, 3780, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + pixels)


class FuseFolder:
    """hung_folder serving `source` at work/hung (made here) with the given hung names. Its pid
    goes to work/hung.pid, from which session.sh ends it and unmounts should the checks not."""

    def __init__(self, hung_folder, source, work, *names):
        self.mount = os.path.join(work, "hung")
        os.makedirs(self.mount)
        self.process = subprocess.Popen([hung_folder, source, self.mount] + list(names),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        bufsize=0)
        with open(os.path.join(work, "hung.pid"), "w") as f:
            f.write(str(self.process.pid))

    def expect(self, what):
        """Fails unless the server's next line is `what`; read a byte at a time so that none
        waits in a buffer."""
        line = b""
        deadline = time.monotonic() + LIMIT
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([self.process.stdout], [], [],
                                        max(0, deadline - time.monotonic()))
            byte = os.read(self.process.stdout.fileno(), 1) if ready else b""
            if not byte:
                break
            line += byte
        if line.decode().strip() != what:
            self.end()
            fail("the FUSE folder did not say %r (said %r): %s"
                 % (what, line.decode().strip(), self.process.stderr.read().decode().strip()))

    def end(self):
        """Unmounts: whatever still waits on the folder gets its answer."""
        self.process.terminate()
        self.process.wait(timeout=LIMIT)


def settings(ini):
    with open(ini, encoding="utf-8") as f:
        return dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
