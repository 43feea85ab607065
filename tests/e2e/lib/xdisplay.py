"""A virtual display for the control app's scenarios: Xvfb with openbox and trayer in a namespace,
screenshots of it, and the pixel measures the scenarios judge them by (ink against a ground, WCAG
contrast ratios)."""

import os
import subprocess

from daemons import wait
from png import read_png
from xvfb import xvfb_command


def distance(a, b):
    return sum(abs(x - y) for x, y in zip(a, b))


def inked(image, geometry, scale, contrast=60):
    """How many pixels of a region differ from its most common colour (its background) by more than
    contrast (the sum of the channels' differences)."""
    x, y, w, h = (int(round(v * scale)) for v in geometry)
    pixels = image.region(x, y, w, h)
    if not pixels:
        return 0
    counts = {}
    for p in pixels:
        counts[p] = counts.get(p, 0) + 1
    background = max(counts, key=counts.get)
    return sum(1 for p in pixels if distance(p, background) > contrast)


def luminance(pixel):
    def channel(v):
        v /= 255.0
        return v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4
    r, g, b = pixel[:3]
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b)


def contrast(a, b):
    """WCAG's contrast ratio of two colours."""
    x, y = luminance(a), luminance(b)
    return (max(x, y) + 0.05) / (min(x, y) + 0.05)


def peak_contrast(image, geometry, scale, ground):
    """The strongest contrast against ground of any pixel of a region (given in points)."""
    x, y, w, h = (int(round(v * scale)) for v in geometry)
    return max([contrast(p, ground) for p in image.region(x, y, w, h)] or [1.0])


class Display:
    """Xvfb with openbox and trayer, in a namespace."""

    def __init__(self, run, ns, workdir):
        read_fd, write_fd = os.pipe()
        log = open(os.path.join(workdir, "xvfb.log"), "w")
        self.xvfb = subprocess.Popen(ns.command(xvfb_command("-displayfd", write_fd, "-screen", "0", "1280x900x24",
                                                              "-nolisten", "tcp", "-noreset")),
                                     pass_fds=(write_fd,), stdout=log, stderr=log)
        run.helpers.append(self.xvfb)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb gave no display")
        self.name, self.ns = ":" + number, ns
        # A home of their own: openbox keeps its log in its cache folder, which in root's home every
        # scenario's window manager would replace.
        home = os.path.join(workdir, "desktop-home")
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, DISPLAY=self.name, HOME=home, XDG_CACHE_HOME=os.path.join(home, ".cache"),
                   XDG_CONFIG_HOME=os.path.join(home, ".config"))
        for argv, log_name in ((["openbox", "--sm-disable"], "openbox.log"),
                               (["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                 "120", "--height", "28", "--transparent", "false", "--tint", "0x303030"],
                                "trayer.log")):
            with open(os.path.join(workdir, log_name), "w") as log:
                run.helpers.append(subprocess.Popen(ns.command(argv), env=env, stdout=log, stderr=log))
        wait("trayer's window", lambda: "trayer" in self.x("xwininfo", "-root", "-tree").lower(), 20)

    def x(self, *argv):
        return subprocess.run(self.ns.command(list(argv)), env=dict(os.environ, DISPLAY=self.name),
                              capture_output=True, text=True).stdout

    def screenshot(self, path, read=True):
        subprocess.run(self.ns.command(["import", "-window", "root", path]), env=dict(os.environ, DISPLAY=self.name),
                       check=True, capture_output=True)
        return read_png(path) if read else None
