#!/usr/bin/python3
"""(s) Input from the viewer: on a virtual display with a window manager in a namespace of its own,
the screen service takes the connected viewer's input datagrams: mouse datagrams move the pointer
(xdotool reads it) and click where they say (an X client that prints its events sees the button),
a quick tap up a few pixels away lands on its down position, a scroll of (0, 3.7) clicks the wheel
downwards, typed text arrives as text, a window request brings another client's window forward
(_NET_ACTIVE_WINDOW), and datagrams sent from another port, or too short for their type, move
nothing."""
import os
import plistlib
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from processes import JsonProcess, build_dir  # noqa: E402
from screen_tools import XDOTOOL, event, run_desktop_scenario, service_path, viewer_path  # noqa: E402

NAME = "(s) screen input"
SIZE = "1024x768"
PRINTER_RECT = (100, 100, 400, 300)  # x, y, width, height of the client that reports its events
OTHER_RECT = (600, 400, 300, 200)
TEXT = "Hello, World!"
# Each step's input ends with a marker the printer must report last; what it reported before the
# marker is all that the step's input did. Generous for a busy machine.
ARRIVAL_SECONDS = 20


def printer_path():
    return os.path.join(build_dir(), "tests", "standins", "x-event-printer", "kl_x_event_printer")


def keyboard_character(unit):
    """A keyboard datagram typing one UTF-16 unit (kind 0, no shift, no modifiers)."""
    return struct.pack("<BBBBBH", 3, 0, 0, 0, 0, unit)


def window_request(pid, window):
    return struct.pack("<BQQ", 5, pid, window)


def mouse(buttons, x, y):
    return struct.pack("<BBhh", 6, buttons, x, y)


class Scenario:
    def __init__(self, desktop, summary, problems):
        self.d = desktop
        self.d.root = os.path.join(desktop.workdir, "root")
        self.summary = summary
        self.problems = problems
        self.logs = []
        self.read = 0  # how many of the printer's lines earlier steps have taken

    def check(self, condition, message):
        if not condition:
            self.problems.append(message)
        return bool(condition)

    def pointer(self):
        out = self.d.x(XDOTOOL, "getmouselocation", "--shell").stdout
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"])

    def wait_pointer(self, where, timeout=ARRIVAL_SECONDS):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.pointer() == where:
                return True
            time.sleep(0.05)
        return False

    def active_window(self):
        out = self.d.x(XDOTOOL, "getactivewindow", check=False).stdout.strip()
        return int(out) if out.isdigit() else None

    def client(self, name, rect):
        proc = JsonProcess(self.d.ns, [printer_path()] + [str(v) for v in rect],
                           os.path.join(self.d.workdir, name + ".log"), 180, self.d.env())
        self.d.procs.append(proc.proc)
        self.logs.append(proc)
        ready = proc.wait_for(event("ready"), 15)
        if not ready:
            raise RuntimeError("%s did not map its window" % name)
        window = ready[1]["window"]
        # The window manager places windows itself: put it where the scenario clicks.
        self.d.x(XDOTOOL, "windowmove", "--sync", str(window), str(rect[0]), str(rect[1]), check=False)
        pid = int(self.d.x(XDOTOOL, "getwindowpid", str(window)).stdout.strip())
        return proc, window, pid

    def origin(self, window):
        out = self.d.x(XDOTOOL, "getwindowgeometry", "--shell", str(window)).stdout
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"])

    def send(self, viewer, datagram):
        viewer.send("input " + datagram.hex())

    def step(self, printer, last):
        """The printer's lines since the previous step's, through the first for which last holds
        (all that came when it did not within ARRIVAL_SECONDS)."""
        lines, _ = printer.lines_through(self.read, last, ARRIVAL_SECONDS)
        self.read += len(lines)
        return lines

    def buttons(self, lines):
        return [(b["button"], b["down"], b["x"], b["y"]) for b in lines if b.get("event") == "button"]

    def moved_to(self, x, y):
        return lambda l: l.get("event") == "motion" and (l["x"], l["y"]) == (x, y)

    def arrived(self, lines, where):
        """Whether a step's lines end with the move to where."""
        return bool(lines) and self.moved_to(*where)(lines[-1])

    def run(self):
        d = self.d
        # Scrolling is not reversed, so the wheel's direction is known.
        prefs = os.path.join(d.root, "var", "lib", "Kelvaro", "Preferences")
        os.makedirs(prefs, exist_ok=True)
        with open(os.path.join(prefs, "com.kelvaro.Deskgate.plist"), "wb") as f:
            plistlib.dump({"ReverseScrollwheelEventDirection": False}, f)
        other, other_window, other_pid = self.client("other-client", OTHER_RECT)
        printer, printer_window, printer_pid = self.client("printer", PRINTER_RECT)
        px, py = self.origin(printer_window)
        self.summary["printer_origin"] = [px, py]
        service = d.start_service({"KL_ROOT": d.root})
        self.logs.append(service)
        viewer = self.viewer()
        self.check(viewer.wait_for(event("update"), 20), "the viewer got no update")

        # A mouse move: the pointer goes where the viewer says (same size: no scaling).
        self.send(viewer, mouse(0, 300, 200))
        self.check(self.wait_pointer((300, 200)), "pointer at %s after a move to (300, 200)" % (self.pointer(),))

        # Input is injected in the order it came, and the printer reports in the order it is
        # given: each step waits for its last event, and a stray one falls into the next step.
        self.step(printer, self.moved_to(300, 200))

        # A click inside the printer's window lands there.
        cx, cy = px + 150, py + 150
        for buttons in (0, 1, 0):
            self.send(viewer, mouse(buttons, cx, cy))
        clicks = self.buttons(self.step(printer, lambda l: l.get("event") == "button" and not l["down"]))
        self.summary["click"] = clicks
        self.check(clicks == [(1, True, cx, cy), (1, False, cx, cy)], "click arrived as %s" % clicks)

        # A quick tap up 5 pixels away lands on the down position. The two leave together: the up
        # counts as the same tap only within the product's 0.2 s of its down.
        tx, ty = px + 100, py + 50
        viewer.send("tap 0 %d %d" % (tx, ty))
        viewer.send("tap 2 %d %d" % (tx + 5, ty))
        taps = self.buttons(self.step(printer, lambda l: l.get("event") == "button" and not l["down"]))
        self.summary["tap"] = taps
        self.check(taps == [(1, True, tx, ty), (1, False, tx, ty)], "tap arrived as %s" % taps)

        # Scrolling down by 3.7 turns into downward wheel clicks (button 5) only; a move after the
        # scrolls closes the step.
        self.send(viewer, mouse(0, px + 200, py + 100))
        for _ in range(3):
            viewer.send("scroll 0 3.7")
        self.send(viewer, mouse(0, px + 210, py + 100))
        wheel = [b[0] for b in self.buttons(self.step(printer, self.moved_to(px + 210, py + 100))) if b[1]]
        self.summary["wheel_buttons"] = wheel
        self.check(wheel and set(wheel) == {5}, "scrolling clicked buttons %s" % wheel)

        # Typed text arrives as text.
        for c in TEXT:
            self.send(viewer, keyboard_character(ord(c)))
        typed = "".join(k.get("text", "") for k in self.step(printer, lambda l: l.get("event") == "key" and
                                                             l.get("text") == TEXT[-1]) if k.get("event") == "key")
        self.summary["typed"] = typed
        self.check(typed == TEXT, "typed text arrived as %r" % typed)

        # A window request brings the other client's window forward.
        before = self.active_window()
        self.send(viewer, window_request(other_pid, other_window))
        deadline = time.monotonic() + ARRIVAL_SECONDS
        while self.active_window() != other_window and time.monotonic() < deadline:
            time.sleep(0.05)
        self.summary["active_window"] = {"before": before, "after": self.active_window(), "requested": other_window}
        self.check(self.active_window() == other_window, "active window %s after the request for %s" % (
            self.active_window(), other_window))
        self.send(viewer, window_request(printer_pid, printer_window))  # the printer takes the keys again
        deadline = time.monotonic() + ARRIVAL_SECONDS
        while self.active_window() != printer_window and time.monotonic() < deadline:
            time.sleep(0.05)

        # Datagrams from another port of this machine, and a short one from the viewer, move nothing:
        # the stranger aims inside the printer's window, where any move is reported, and the
        # viewer's move sent after them all must be the first thing the printer reports.
        start = (px + 220, py + 120)
        self.send(viewer, mouse(0, *start))
        self.check(self.arrived(self.step(printer, self.moved_to(*start)), start),
                   "the viewer's move to %s did not arrive" % (start,))
        self.send(viewer, bytes([6, 0, 0x58]))  # a mouse datagram cut short
        stranger = ("import socket,struct\n"
                    "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                    "for _ in range(4): s.sendto(struct.pack('<BBhh',6,1,%d,%d),('127.0.0.1',7002))\n" %
                    (px + 300, py + 250))
        d.x("/usr/bin/python3", "-c", stranger)
        marker = (px + 20, py + 20)
        self.send(viewer, mouse(0, *marker))
        refused = self.step(printer, self.moved_to(*marker))
        self.check(self.arrived(refused, marker), "the viewer's move to %s after the refused datagrams did not "
                   "arrive" % (marker,))
        # A move may be reported twice (both of the mouse datagram's buttons are handled): the
        # start's second report comes here.
        moved = [l for l in refused[:-1] if l.get("event") == "button" or
                 l.get("event") == "motion" and (l["x"], l["y"]) != start]
        self.summary["moved_by_refused"] = moved
        self.check(not moved, "refused datagrams moved or clicked the pointer: %s" % moved)
        self.check(service.proc.poll() is None, "the service ended (%s)" % service.proc.poll())
        # The service handles datagrams in their order: their refusals are logged before the move.
        with open(service.log_path, errors="replace") as f:
            log = f.read()
        # One line for the stranger's socket, however many it sent.
        self.check(log.count("Input datagram dropped") == 1, "the stranger's 4 datagrams were not logged as dropped, "
                   "once")
        self.check("Received a short message from the client.  Type = 6, length = 3" in log,
                   "the short datagram was not logged as refused")

        inputs = viewer.events("input")
        self.summary["viewer_inputs"] = {"sent": sum(1 for i in inputs if i.get("ok")),
                                         "failed": sum(1 for i in inputs if not i.get("ok"))}
        viewer.send("close")
        service.proc.terminate()
        try:
            self.summary["service_exit"] = service.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.summary["service_exit"] = None
        self.check(self.summary["service_exit"] == 0, "service exit status %s" % self.summary["service_exit"])

    def viewer(self):
        return self.d.served_viewer("viewer", "--version", "1.1.2", "--size", SIZE, "--rate", 10, logs=self.logs)


def main():
    run_desktop_scenario(NAME, SIZE, (service_path(), viewer_path(), printer_path()), Scenario,
                         "pointer, click, tap, wheel, text and window request arrive; "
                         "a stranger's and short datagrams are dropped")


if __name__ == "__main__":
    main()
