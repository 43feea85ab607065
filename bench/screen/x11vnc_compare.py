#!/usr/bin/env python3
"""The screen service beside x11vnc on the same Xvfb, in one run, every figure as a ratio.

  x11vnc_compare.py BUILD_DIR [--window SECONDS] [--samples N]

Runs in a network namespace of its own (re-executing itself under `unshare -n`), so the loopback
counters hold only the two servers' traffic. In turn on one 1920 x 1080 Xvfb:
- the service with the build's stand-in viewer (bench_screen_stream: latency, unchanging screen with
  a viewer, moving content);
- x11vnc with rfb_viewer.py doing the same steps (one outstanding incremental request, as viewers of
  that protocol do);
- the tile encoder against tjCompress2 (bench_screen_encoder): compression to compression (the
  screen reads timed on their own and taken off both sides), and the whole path.
Needs x11vnc, Xvfb and libturbojpeg (scripts/deps/screen.txt). A run in which any side failed prints
no figure: it says why on standard error and ends with status 1.
"""
import ctypes
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rfb_viewer import RfbViewer  # noqa: E402

COLOURS = [0xE02020, 0x20D040, 0x2040E0, 0xF0F020, 0x20E0E0, 0xE020E0]
BACKGROUND = 0x405060


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def lo_bytes():
    with open("/proc/net/dev") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name.strip() == "lo":
                return int(rest.split()[8])  # transmitted: every loopback byte once
    return 0


class X:
    """Drawing on the root window through libX11, as the C++ bench does."""

    def __init__(self):
        self.lib = ctypes.CDLL("libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for name in ("XDefaultRootWindow", "XCreateGC"):
            getattr(self.lib, name).restype = ctypes.c_void_p
        self.lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.lib.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
        self.lib.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
        self.lib.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int,
                                            ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
        self.lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.d = self.lib.XOpenDisplay(None)
        if not self.d:
            raise RuntimeError("no X display")
        self.root = self.lib.XDefaultRootWindow(self.d)
        self.gc = self.lib.XCreateGC(self.d, self.root, 0, None)

    def fill(self, colour, x, y, w, h):
        self.lib.XSetForeground(self.d, self.gc, colour)
        self.lib.XFillRectangle(self.d, self.root, self.gc, x, y, w, h)
        self.lib.XSync(self.d, 0)


def moving_frame(x_server, frame, width, height, state):
    """One frame of the moving content, the same as bench_screen_stream's: a 320 x 240 box crossing
    the screen 16 pixels a frame, its colour changing every 30 frames."""
    box_w, box_h, y = 320, 240, height // 2 - 120
    span = width - box_w
    position = (frame * 16) % (2 * span)
    x = position if position < span else 2 * span - position
    if state.get("last") is not None:
        x_server.fill(BACKGROUND, state["last"], y, box_w, box_h)
    x_server.fill(COLOURS[(frame // 30) % len(COLOURS)], x, y, box_w, box_h)
    state["last"] = x


def run_x11vnc(window, samples, width, height):
    port = 5931
    x_server = X()  # before the server that will read the screen, as the C++ bench draws
    proc = subprocess.Popen(["x11vnc", "-display", os.environ["DISPLAY"], "-rfbport", str(port), "-localhost",
                             "-forever", "-shared", "-nopw", "-quiet", "-norc"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    x_server.fill(BACKGROUND, 0, 0, width, height)
    box = (width // 3, height // 3, 240, 160)
    probe = (box[0] + box[2] // 2, box[1] + box[3] // 2)
    viewer = None
    for _ in range(100):
        try:
            viewer = RfbViewer(port, probe)
            viewer.handshake()
            break
        except OSError:
            viewer = None
            time.sleep(0.1)
    if not viewer:
        proc.kill()
        raise RuntimeError("x11vnc did not answer")

    lock = threading.Condition()
    seen = {"expect": None, "at": None, "broken": None}
    stop = threading.Event()

    def reader():
        try:
            while not stop.is_set():
                message = viewer.read_message()
                if message is None:
                    continue
                viewer.request()
                at, colour = message
                with lock:
                    if seen["expect"] is not None and seen["at"] is None and colour is not None:
                        want = seen["expect"]
                        if all(abs(colour[i] - ((want >> (16 - 8 * i)) & 0xFF)) <= 48 for i in range(3)):
                            seen["at"] = at
                            lock.notify_all()
        except (OSError, ConnectionError) as error:
            if not stop.is_set():
                seen["broken"] = error

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    time.sleep(2)
    rng = random.Random(7)
    latencies = []
    for i in range(samples):
        colour = COLOURS[i % len(COLOURS)]
        with lock:
            seen["expect"], seen["at"] = colour, None
        drawn = time.monotonic()
        x_server.fill(colour, *box)
        with lock:
            lock.wait_for(lambda: seen["at"] is not None, timeout=3)
            if seen["at"] is not None:
                latencies.append((seen["at"] - drawn) * 1000)
        time.sleep((100 + rng.randrange(150)) / 1000)
    time.sleep(3)

    figures = {}
    cpu0, bytes0 = cpu_seconds(proc.pid), lo_bytes()
    time.sleep(window)
    figures["idle_viewer_cpu"] = (cpu_seconds(proc.pid) - cpu0) / window * 100
    figures["idle_viewer_bytes"] = (lo_bytes() - bytes0) / window

    state = {}
    cpu0, bytes0, start = cpu_seconds(proc.pid), lo_bytes(), time.monotonic()
    frame = 0
    while time.monotonic() - start < window:
        moving_frame(x_server, frame, width, height, state)
        frame += 1
        time.sleep(max(0.0, start + frame / 30.0 - time.monotonic()))
    elapsed = time.monotonic() - start
    figures["moving_cpu"] = (cpu_seconds(proc.pid) - cpu0) / elapsed * 100
    figures["moving_bytes"] = (lo_bytes() - bytes0) / elapsed

    stop.set()
    viewer.close()
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:  # it does not always end on SIGTERM
        proc.kill()
        proc.wait()
    # A viewer cut off measured a server serving no one; a drawing left out, a latency left out.
    if seen["broken"] is not None:
        raise RuntimeError("the comparison server's viewer was cut off: %s" % seen["broken"])
    if len(latencies) != samples:
        raise RuntimeError("%d of %d drawings reached the comparison server's viewer within 3 s" % (len(latencies), samples))
    latencies.sort()
    if latencies:
        figures["latency_median"] = latencies[len(latencies) // 2]
        figures["latency_p95"] = latencies[min(len(latencies) - 1, int(0.95 * (len(latencies) - 1) + 0.5))]
    return figures


def start_xvfb(width, height):
    """Xvfb on a display number far from the ones tests pick, waiting until it listens."""
    number = 300 + os.getpid() % 300
    while os.path.exists("/tmp/.X%d-lock" % number):
        number += 1
    log = open("/tmp/x11vnc-compare-xvfb-%d.log" % os.getpid(), "w")
    xvfb = subprocess.Popen(["Xvfb", ":%d" % number, "-screen", "0", "%dx%dx24" % (width, height), "-nolisten",
                             "tcp", "-noreset"], stderr=log)
    for _ in range(200):
        if os.path.exists("/tmp/.X11-unix/X%d" % number) or xvfb.poll() is not None:
            break
        time.sleep(0.05)
    time.sleep(0.5)
    if xvfb.poll() is not None:
        raise RuntimeError("Xvfb did not start; see " + log.name)
    os.environ["DISPLAY"] = ":%d" % number
    return xvfb


def parse_figures(text):
    return {m.group(1): float(m.group(2)) for m in re.finditer(r"^figure (\w+) ([-0-9.eE]+)$", text, re.M)}


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__)
        return 2
    build, window, samples = args[0], 20, 40
    for i in range(1, len(args) - 1, 2):
        if args[i] == "--window":
            window = int(args[i + 1])
        elif args[i] == "--samples":
            samples = int(args[i + 1])
    if os.environ.get("KL_BENCH_NETNS") != "1":
        os.environ["KL_BENCH_NETNS"] = "1"
        os.execvp("unshare", ["unshare", "-n", sys.executable] + sys.argv)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    width, height = 1920, 1080

    xvfb = start_xvfb(width, height)
    try:
        ours_run = subprocess.run([os.path.join(build, "bench/screen/bench_screen_stream"), "--window", str(window),
                                   "--samples", str(samples), "--moving", str(window)],
                                  stdout=subprocess.PIPE, text=True, timeout=30 * window + 300)
        ours_text = ours_run.stdout
        ours = parse_figures(ours_text)
        if xvfb.poll() is not None:
            raise RuntimeError("Xvfb ended during the service's run:\n" + ours_text)
        if ours_run.returncode != 0:
            raise RuntimeError("bench_screen_stream failed (status %d)" % ours_run.returncode)
        theirs = run_x11vnc(window, samples, width, height)
        encoder_run = subprocess.run([os.path.join(build, "bench/screen/bench_screen_encoder")],
                                     capture_output=True, text=True, timeout=600)
        if encoder_run.returncode != 0:
            raise RuntimeError("bench_screen_encoder failed (status %d): %s"
                               % (encoder_run.returncode, encoder_run.stderr.strip()[-300:]))
        encoder_text = encoder_run.stdout
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as error:
        print("%s: %s; no figures" % (os.path.basename(__file__), error), file=sys.stderr)
        return 1
    finally:
        xvfb.terminate()
        xvfb.wait()
    print(ours_text.strip())
    print(encoder_text.strip())
    print("x11vnc: " + ", ".join("%s %.3f" % item for item in sorted(theirs.items())))

    def ratio(name, key, goal):
        if key in ours and key in theirs and theirs[key] > 0:
            print("%-58s %8.3f / %8.3f = %6.2f  (%s)" % (name, ours[key], theirs[key], ours[key] / theirs[key], goal))
        elif key in ours and key in theirs:
            print("%-58s %8.3f / %8.3f = %6s  (%s)" % (name, ours[key], theirs[key], "inf" if ours[key] else "-", goal))
        else:
            print("%-58s not measured" % name)

    print("\nservice / x11vnc, same Xvfb %dx%d, %d s windows, one run:" % (width, height, window))
    ratio("CPU %, viewer on an unchanging screen", "idle_viewer_cpu", "goal <= 1.5")
    ratio("loopback bytes/s, viewer on an unchanging screen", "idle_viewer_bytes", "goal < 1")
    ratio("CPU %, moving content", "moving_cpu", "")
    ratio("loopback bytes/s, moving content", "moving_bytes", "")
    ratio("drawing to pixels at the viewer, median ms", "latency_median", "goal <= 0.5")
    ratio("drawing to pixels at the viewer, p95 ms", "latency_p95", "")
    m = re.search(r"^ratio\s+([0-9.]+)", encoder_text, re.M)
    print("%-58s %28s  (goal >= 0.8)" % ("tile encoder / tjCompress2, compression to compression", m.group(1) if m else "?"))
    for label, pattern in (("tile encoder, whole path / (same captures + tjCompress2)", r"^ratio, whole path against captures \+ tjCompress2\s+([0-9.]+)"),
                           ("tile encoder, whole path / tjCompress2 alone", r"^ratio, whole path against tjCompress2 alone\s+([0-9.]+)")):
        m = re.search(pattern, encoder_text, re.M)
        print("%-58s %28s" % (label, m.group(1) if m else "?"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
