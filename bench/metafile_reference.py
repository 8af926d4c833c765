#!/usr/bin/python3
# Reference renders of metafiles by LibreOffice's importer, through its UNO API: each file is
# opened in a hidden Draw document and its graphic alone is exported to PNG, longest side
# REF_SIDE pixels, on white. Several headless office processes work side by side, each with its
# own profile; one that takes longer than the per-file limit is killed and started again.
#
#   metafile_reference.py CORPUS OUT [WORKERS]
#
# Writes OUT/<path in CORPUS>.png for every file under CORPUS/emf and CORPUS/wmf, and
# OUT/status.tsv: path, "ok" or the reason LibreOffice drew nothing, the graphic's size at
# 96 DPI ("WxH"), seconds. Files whose PNG is already there are not rendered again.
import multiprocessing
import os
import subprocess
import sys
import tempfile
import threading
import time

import uno
from com.sun.star.beans import PropertyValue

REF_SIDE = 512
TIME_LIMIT = 60


def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p


class Office:
    def __init__(self, slot, work):
        self.pipe = "pikora_ref_%d_%d" % (os.getpid(), slot)
        self.profile = os.path.join(work, "profile%d" % slot)
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(
            ["soffice", "-env:UserInstallation=" + uno.systemPathToFileUrl(self.profile),
             "--headless", "--invisible", "--norestore", "--nologo", "--nodefault",
             "--accept=pipe,name=%s;urp;" % self.pipe],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        local = uno.getComponentContext()
        resolver = local.ServiceManager.createInstanceWithContext(
            "com.sun.star.bridge.UnoUrlResolver", local)
        for _ in range(300):
            try:
                self.ctx = resolver.resolve(
                    "uno:pipe,name=%s;urp;StarOffice.ComponentContext" % self.pipe)
                break
            except Exception:
                time.sleep(0.2)
        else:
            raise RuntimeError("LibreOffice did not start")
        self.smgr = self.ctx.ServiceManager
        self.desktop = self.smgr.createInstanceWithContext("com.sun.star.frame.Desktop", self.ctx)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stop(self):
        try:
            self.desktop.terminate()
        except Exception:
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.kill()

    def render(self, src, dst):
        """Returns (status, size at 96 DPI)."""
        doc = self.desktop.loadComponentFromURL(
            uno.systemPathToFileUrl(src), "_blank", 0, (prop("Hidden", True),))
        if doc is None:
            return "not opened", ""
        try:
            if not hasattr(doc, "DrawPages") or doc.DrawPages.Count < 1:
                return "no drawing page", ""
            page = doc.DrawPages.getByIndex(0)
            if page.Count < 1:
                return "nothing drawn", ""
            shape = page.getByIndex(0)
            size = ""
            graphic = getattr(shape, "Graphic", None)
            if graphic is not None:
                mm = graphic.Size100thMM
                if mm.Width > 0 and mm.Height > 0:
                    size = "%dx%d" % (round(mm.Width * 96 / 2540), round(mm.Height * 96 / 2540))
                else:
                    px = graphic.SizePixel
                    size = "%dx%d" % (px.Width, px.Height)
            w, h = shape.Size.Width, shape.Size.Height
            if w <= 0 or h <= 0:
                return "graphic of no size", size
            scale = REF_SIDE / max(w, h)
            data = uno.Any("[]com.sun.star.beans.PropertyValue", (
                prop("PixelWidth", max(1, round(w * scale))),
                prop("PixelHeight", max(1, round(h * scale)))))
            export = self.smgr.createInstanceWithContext(
                "com.sun.star.drawing.GraphicExportFilter", self.ctx)
            export.setSourceDocument(shape)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            uno.invoke(export, "filter", ((
                prop("URL", uno.systemPathToFileUrl(dst)), prop("MediaType", "image/png"),
                prop("FilterData", data)),))
            return ("ok" if os.path.exists(dst) else "export wrote nothing"), size
        finally:
            try:
                doc.close(True)
            except Exception:
                pass


def worker(args):
    slot, jobs, work = args
    office = Office(slot, work)
    rows = []
    for src, dst, rel in jobs:
        t0 = time.monotonic()
        timer = threading.Timer(TIME_LIMIT, office.kill)
        timer.start()
        try:
            status, size = office.render(src, dst)
        except Exception as e:
            status, size = "failed: " + type(e).__name__, ""
        timer.cancel()
        seconds = time.monotonic() - t0
        if office.proc.poll() is not None:
            if seconds >= TIME_LIMIT:
                status = "took over %d s" % TIME_LIMIT
            elif status == "ok":
                status = "office ended"
            office.start()
        rows.append((rel, status, size, "%.2f" % seconds))
        print("%-60s %s %s" % (rel, status, size), flush=True)
    office.stop()
    return rows


def main():
    corpus, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    workers = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    os.makedirs(out, exist_ok=True)
    status_path = os.path.join(out, "status.tsv")
    known = {}
    if os.path.exists(status_path):
        with open(status_path) as f:
            for line in f:
                cols = line.rstrip("\n").split("\t")
                if len(cols) == 4:
                    known[cols[0]] = cols
    todo = []
    for family in ("emf", "wmf"):
        for dirpath, _, names in os.walk(os.path.join(corpus, family)):
            for name in sorted(names):
                if name.endswith(".md"):
                    continue
                src = os.path.join(dirpath, name)
                rel = os.path.relpath(src, corpus)
                dst = os.path.join(out, rel + ".png")
                if rel in known and (known[rel][1] != "ok" or os.path.exists(dst)):
                    continue
                todo.append((src, dst, rel))
    with tempfile.TemporaryDirectory(prefix="pikora-ref-") as work:
        shares = [(i, todo[i::workers], work) for i in range(workers) if todo[i::workers]]
        with multiprocessing.Pool(len(shares) or 1) as pool:
            for rows in pool.map(worker, shares):
                for row in rows:
                    known[row[0]] = list(row)
    with open(status_path, "w") as f:
        for rel in sorted(known):
            f.write("\t".join(known[rel]) + "\n")
    failed = sorted(r for r in known if known[r][1] != "ok")
    print("%d files, %d drawn by LibreOffice, %d not" % (len(known), len(known) - len(failed),
                                                         len(failed)))


if __name__ == "__main__":
    main()
