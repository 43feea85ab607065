#!/usr/bin/python3
"""(app_daemon_restart) What the control app shows while its daemon stops and starts again, on a
virtual display (Xvfb) with a window manager and a tray, at 100 % and 200 %, under the light and
the dark palette. Host A runs the real daemon and the app with its UI probe as an unprivileged
user; host B runs the real daemon; both sit behind cone NATs with the stand-in account and
rendezvous servers on the "internet". In each pass:
- connected to B, A's daemon is stopped (SIGTERM in some passes, SIGKILL in the others): within 2 s
  the window says the service is not running and what to run, no host or host action is offered,
  and the tray icon is no longer green;
- A's daemon is started again: within 5 s of its answering the app's check-in, B's row shows what
  the restarted daemon reports (no tunnel: Available), and Connect works again; a Disconnect the
  daemon cannot answer (stopped by SIGSTOP) is told in an alert as not answered yet once its time
  is up, and carried out once the daemon goes on;
- a Log Out the stopped daemon cannot answer keeps the account's view, with the same alert, and the
  sign-in view comes once the daemon goes on and signs out;
- signed out, the sign-in view gives way to the same view as soon as the daemon stops, and comes
  back once it answers.
Every view is grabbed into $KL_ARTIFACTS_DIR/app_daemon_restart (default: the build folder's
e2e-artifacts); every label and host row text is checked drawn, its contrast against its ground is
measured from the pixels (at least 4.5:1) and kept in contrast.json."""

import json
import os
import shutil
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from avahi import HostAvahi, missing_tool  # noqa: E402
from control_app import APP_USER, App, AppRoad, artifacts_folder, drive  # noqa: E402
from daemons import CONNECTED, Daemon, start_account_server, wait  # noqa: E402
from png import read_png  # noqa: E402
from processes import skipped_for_build, start_rendezvous, ui_probe_missing  # noqa: E402
from scenario import Scenario  # noqa: E402
from topology import hosts_behind_cone_nats  # noqa: E402
from ui_probe import walk  # noqa: E402
from xdisplay import Display, distance, inked, peak_contrast  # noqa: E402

LIMIT_SECONDS = 600

NAME = "(app_daemon_restart) the control app while its daemon stops and starts again"
EMAIL, PASSWORD = "restart@example.com", "restart password"
A_NAME, B_NAME = "restart-a", "restart-b"
TRAY_GREEN = (0x20, 0xa0, 0x40)
TRAY_RED = (0xd0, 0x30, 0x30)
# WCAG's least contrast for text (1.4.3).
TEXT_CONTRAST = 4.5
# Seconds the user may wait to be told the daemon stopped, and for the restarted daemon's truth.
TOLD_STOPPED, TOLD_RESTARTED = 2, 5
# The app's time for a host action's reply (kPWHostActionAnswerTime).
ANSWER_SECONDS = 5
ROW_CONTROLS = ("connectButton", "removeButton", "disclosureButton", "fileSharingButton", "itunesSharingButton",
                "screenSharingButton", "sshButton")
# (scale, palette, the signal that stops the daemon)
PASSES = ((1, "light", signal.SIGTERM), (2, "light", signal.SIGKILL), (1, "dark", signal.SIGKILL),
          (2, "dark", signal.SIGTERM))


def most_common(pixels):
    counts = {}
    for p in pixels:
        counts[p] = counts.get(p, 0) + 1
    return max(counts, key=counts.get)


class RestartRoad(AppRoad):
    def __init__(self, run, artifacts):
        AppRoad.__init__(self, run, artifacts, "app_daemon_restart")
        self.last_tray_click = 0
        self.contrasts = {}
        self.timings = {}

    def set_up(self, topology):
        workdir = self.run.workdir
        internet, _, _, self.host_a, self.host_b, server_address = hosts_behind_cone_nats(topology)
        self.rendezvous = start_rendezvous(internet, server_address, workdir, limit_seconds=600)
        _, cert = start_account_server(internet, workdir, EMAIL, PASSWORD)
        self.avahi = [HostAvahi(self.host_a, workdir, A_NAME), HostAvahi(self.host_b, workdir, B_NAME)]
        if not all(avahi.wait_ready() for avahi in self.avahi):
            raise RuntimeError("avahi-daemon did not come up")
        os.chmod(workdir, 0o755)
        self.a = Daemon(self.host_a, A_NAME, "a7" * 16, workdir, cert, self.avahi[0].env(), logging_level=2)
        self.b = Daemon(self.host_b, B_NAME, "b7" * 16, workdir, cert, self.avahi[1].env(), logging_level=2)
        self.a.appear_installed()
        for daemon in (self.a, self.b):
            self.answering(daemon, 30)
        self.b.sign_in(EMAIL, PASSWORD)
        home = os.path.join(workdir, "home")
        os.makedirs(home)
        os.chown(home, APP_USER, APP_USER)
        os.chmod(home, 0o700)
        self.display = Display(self.run, self.host_a, workdir)
        env = {"KL_ROOT": self.a.root, "KLIPC_SOCKET_DIR": self.a.sockets, "HOME": home, "XDG_RUNTIME_DIR": home,
               "XDG_CONFIG_HOME": os.path.join(home, ".config"), "XDG_DATA_HOME": os.path.join(home, ".local/share"),
               "QT_QPA_PLATFORM": "xcb", "DISPLAY": self.display.name, "KL_UI_PROBE": os.path.join(home, "probe.sock"),
               "ASAN_OPTIONS": "detect_leaks=0", "BROWSER": "false", "XDG_CURRENT_DESKTOP": "", "DESKTOP_SESSION": ""}
        self.app = App(self.run, self.host_a, env, home, limit_seconds=300)

    # --- the daemon ---

    def answering(self, daemon, timeout):
        """Waits until the daemon answers a control request; the time it did."""
        wait(daemon.name + "'s control socket", lambda: daemon.request("14", timeout=2), timeout, step=0.05)
        return time.monotonic()

    def stop_a(self, how):
        """Stops A's daemon with the signal how; the time it had gone."""
        os.kill(self.a.proc.pid, how)
        self.a.proc.wait(20)
        return time.monotonic()

    def b_in_daemon(self):
        """B's entry in A's daemon's own host list as it stands (asking it to fetch nothing)."""
        reply = self.a.request("16") or {}
        return next((h for h in reply.get("hosts_array", []) if h.get("name") == B_NAME), None)

    # --- looking ---

    def grab(self, probe, view, scale, palette):
        path = os.path.join(self.artifacts, "%s@%dx_%s.png" % (view, scale, palette))
        probe.do(op="grab", path=path)
        return read_png(path)

    def measure(self, image, view, scale, palette, texts):
        """Each text (name, text, geometry in points) is drawn and reads against its ground at least
        TEXT_CONTRAST:1; the ratios measured are kept."""
        measured = {}
        for name, text, geometry in texts:
            x, y, w, h = (int(round(v * scale)) for v in geometry)
            pixels = image.region(x, y, w, h)
            if not pixels:
                self.check(False, "%s at %dx (%s): %s lies outside the picture" % (view, scale, palette, name))
                continue
            ground = most_common(pixels)
            ratio = round(peak_contrast(image, geometry, scale, ground), 2)
            measured[name] = ratio
            self.check(inked(image, geometry, scale) > 10 * scale, "%s at %dx (%s): %s %r is not drawn" % (
                view, scale, palette, name, text))
            self.check(ratio >= TEXT_CONTRAST, "%s at %dx (%s): %s %r reads at %.2f:1 against its ground" % (
                view, scale, palette, name, text, ratio))
        self.contrasts["%s@%dx_%s" % (view, scale, palette)] = measured

    def labels(self, probe):
        return [(t["objectName"] or t["text"], t["text"], t["geometry"]) for t in probe.do(op="layout")["texts"]
                if t["class"] == "QLabel" and t["text"]]

    def tray_colour(self, probe, scale, label):
        """(green, red): whether the tray icon shows either colour on a picture of the display."""
        x, y, w, h = (v * scale for v in probe.request(op="status")["trayGeometry"])
        screen = self.display.screenshot(os.path.join(self.artifacts, "screen_%s.png" % label))
        pixels = screen.region(x, y, w, h)
        return (any(distance(p, TRAY_GREEN) < 60 for p in pixels), any(distance(p, TRAY_RED) < 60 for p in pixels))

    def offered_host_actions(self, probe):
        """The host rows and host actions shown in any visible window."""
        found = []
        for window in probe.windows():
            if not window.get("visible"):
                continue
            for name in ("hostsOutlineView", "HostItemCellView", "TrayItemView") + ROW_CONTROLS:
                found += [name for n in probe.nodes(name, window) if n.get("visible")]
        return found

    def b_row(self, probe):
        for row in probe.nodes("HostItemCellView"):
            if probe.text("hostTextField", row) == B_NAME or row.get("text", "").startswith(B_NAME):
                return row
        return None

    def b_state(self, probe):
        row = self.b_row(probe)
        return probe.text("stateTextField", row) if row else None

    # --- the app ---

    def click_tray(self, probe, scale):
        # Two clicks close together on the icon are a double click, which opens nothing.
        while time.monotonic() < self.last_tray_click + 1:
            time.sleep(0.05)
        x, y, w, h = (v * scale for v in probe.request(op="status")["trayGeometry"])
        self.display.x("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")
        self.last_tray_click = time.monotonic()

    def open_window(self, probe, scale):
        wait("the tray icon", lambda: probe.request(op="status").get("trayGeometry"), 30)
        if probe.request(op="status").get("menuletDisplayed"):
            return
        self.click_tray(probe, scale)
        wait("the window to open", lambda: probe.request(op="status")["menuletDisplayed"], 10)

    def sign_in(self, probe):
        # The app's user signs in as the user the daemon has on record (an administrator would be
        # needed otherwise).
        self.a.record_signed_in_user(APP_USER)
        wait("the sign-in view", lambda: probe.shown("signInButton"), 30)
        probe.do(op="type", name="accountEmailAddress", text=EMAIL, replace=True)
        probe.do(op="type", name="accountPassword", text=PASSWORD, replace=True)
        probe.do(op="click", name="signInButton")
        wait("the signed-in view", lambda: probe.shown("hostsOutlineView"), 30)

    def toggle_b(self, probe, expected, daemon_says, timeout=90):
        """Connect (or Disconnect) on B's row; B's row and A's daemon agree on the outcome."""
        wait("B's row", lambda: self.b_row(probe), 60, step=0.2)
        probe.press_connect()
        wait("B's row to show %s" % expected, lambda: self.b_state(probe) == expected, timeout, step=0.1)
        wait("A's daemon to agree", lambda: daemon_says((self.b_in_daemon() or {}).get("tunnexConnectionStatus")),
             15, step=0.2)

    # --- the road ---

    def stopped(self, probe, scale, palette, how, view):
        """Stops A's daemon; the window tells within TOLD_STOPPED s and offers nothing of the account."""
        gone = self.stop_a(how)
        what = "%s at %dx (%s, %s)" % (view, scale, palette, signal.Signals(how).name)
        try:
            wait("the window to say the service stopped", lambda: probe.shown("problemTitle"), TOLD_STOPPED, step=0.05)
        except RuntimeError:
            self.check(False, "%s: after %d s the window does not say the service stopped (%s shown)" % (
                what, TOLD_STOPPED, "sign-in" if probe.shown("signInButton") else
                "B %r" % self.b_state(probe) if self.b_row(probe) else "something else"))
            raise
        self.timings[what] = round(time.monotonic() - gone, 2)
        self.check("not running" in (probe.text("problemTitle") or ""), "%s: the title says %r" % (
            what, probe.text("problemTitle")))
        self.check("systemctl start" in (probe.text("problemCommand") or ""), "%s: the command is %r" % (
            what, probe.text("problemCommand")))
        self.check(probe.shown("tryAgainButton") and probe.shown("copyCommandButton"),
                   "%s: Try Again or Copy Command missing" % what)
        offered = self.offered_host_actions(probe)
        self.check(not offered, "%s: offered without a daemon: %s" % (what, sorted(set(offered))))
        self.check(not probe.shown("signInButton"), "%s: sign-in offered without a daemon" % what)
        image = self.grab(probe, view, scale, palette)
        self.measure(image, view, scale, palette, self.labels(probe))
        green, red = wait("the tray icon to show the error", lambda: (lambda c: c if c[1] else None)(
            self.tray_colour(probe, scale, "%s@%dx_%s" % (view, scale, palette))), 5)
        self.check(not green and red, "%s: the tray icon (green %s, red %s)" % (what, green, red))

    def restarted(self, probe, scale, palette):
        """Starts A's daemon again: within TOLD_RESTARTED s of its answering, B's row shows what the
        restarted daemon reports (which, signed in but not yet online, may be no B at all), and
        within TOLD_RESTARTED s of the daemon's listing B again, B is Available and its actions work."""
        self.a.start()
        answered = self.answering(self.a, 30)
        what = "restart at %dx (%s)" % (scale, palette)

        def agreed():
            entry = self.b_in_daemon()
            expected = None if entry is None else (
                "Connected" if entry.get("tunnexConnectionStatus") == CONNECTED else "Available")
            shown = self.b_state(probe)
            return shown == expected and (shown, entry)
        try:
            wait("B's row to show what the restarted daemon reports", agreed, TOLD_RESTARTED, step=0.1)
        except RuntimeError:
            self.check(False, "%s: %d s after the daemon answered B shows %r while the daemon reports %s" % (
                what, TOLD_RESTARTED, self.b_state(probe), self.b_in_daemon()))
            raise
        self.timings[what] = round(time.monotonic() - answered, 2)
        wait("A's daemon to list B again", self.b_in_daemon, 60, step=0.1)
        listed = time.monotonic()
        try:
            wait("B's row to show Available", lambda: self.b_state(probe) == "Available", TOLD_RESTARTED, step=0.1)
        except RuntimeError:
            self.check(False, "%s: %d s after the daemon listed B again B shows %r" % (
                what, TOLD_RESTARTED, self.b_state(probe)))
            raise
        self.timings[what + ", B listed"] = round(time.monotonic() - listed, 2)
        self.check(not probe.shown("problemTitle"), "%s: the window still says the service stopped" % what)
        self.display.x("xdotool", "mousemove", "5", "880")
        probe.do(op="deselect")
        wait("B's row without the pointer", lambda: not probe.node("connectButton", self.b_row(probe)), 10, step=0.1)
        image = self.grab(probe, "restarted", scale, palette)
        row = self.b_row(probe)
        self.measure(image, "restarted", scale, palette, [
            (part, probe.text(part, row), probe.node(part, row)["geometry"]) for part in ("hostTextField",
                                                                                      "stateTextField")])
        green, _ = self.tray_colour(probe, scale, "restarted@%dx_%s" % (scale, palette))
        self.check(not green, "%s: the tray icon is green with no tunnel up" % what)
        self.toggle_b(probe, "Connected", lambda s: s == CONNECTED)
        self.unanswered_disconnect(probe, scale, palette)

    def unanswered_disconnect(self, probe, scale, palette):
        """Disconnect while A's daemon cannot answer (stopped, not ended): an alert says so once the
        request's time is up; the daemon, let go on, disconnects, and the row follows."""
        os.kill(self.a.proc.pid, signal.SIGSTOP)
        try:
            probe.press_connect()
            wait("the alert that the daemon did not answer", lambda: probe.laid_out("hostActionAlert"),
                 ANSWER_SECONDS + 3, step=0.1)
            alert = probe.window("hostActionAlert")
            texts = [n.get("text") for n in walk(alert) if n.get("text")]
            self.check(any("Disconnect: no answer yet" in t for t in texts) and
                       any("may still be carried out" in t for t in texts),
                       "at %dx (%s) the alert says %s" % (scale, palette, texts))
            path = os.path.join(self.artifacts, "no_answer@%dx_%s.png" % (scale, palette))
            probe.do(op="grab", path=path, name="hostActionAlert")
            self.measure(read_png(path), "no_answer", scale, palette, [
                (t["objectName"] or t["text"], t["text"], t["geometry"])
                for t in probe.do(op="layout", name="hostActionAlert")["texts"] if t["class"] == "QLabel" and t["text"]])
        finally:
            os.kill(self.a.proc.pid, signal.SIGCONT)
        probe.do(op="click", name="hostActionAlert", text="OK")
        wait("B's row to show Available", lambda: self.b_state(probe) == "Available", 30, step=0.1)
        wait("A's daemon to agree", lambda: (self.b_in_daemon() or {}).get("tunnexConnectionStatus") == 0, 15)

    def unanswered_sign_out(self, probe, scale, palette):
        """Log Out while A's daemon cannot answer (stopped): the account's view stays, as the daemon is
        still signed in, and an alert says it has not answered yet once the time is up; the daemon,
        let go on, signs out, and the sign-in view follows."""
        os.kill(self.a.proc.pid, signal.SIGSTOP)
        try:
            probe.do(op="click", name="signOutButton")
            wait("the sign-out warning", lambda: probe.window("SignOutWarning"), 10)
            probe.do(op="click", name="SignOutWarning", text="Log Out")
            alert = wait("the alert that the daemon did not answer the Log Out",
                         lambda: probe.window("hostActionAlert"), ANSWER_SECONDS + 3, step=0.1)
            texts = [n.get("text") for n in walk(alert) if n.get("text")]
            self.check(any("Log Out: no answer yet" in t for t in texts) and
                       any("may still be carried out" in t for t in texts),
                       "at %dx (%s) the Log Out alert says %s" % (scale, palette, texts))
            self.check(probe.shown("hostsOutlineView") and not probe.shown("signInButton"),
                       "at %dx (%s) signed out while the daemon, stopped, is signed in" % (scale, palette))
        finally:
            os.kill(self.a.proc.pid, signal.SIGCONT)
        probe.do(op="click", name="hostActionAlert", text="OK")

    def signed_out(self, probe, scale, palette):
        """Signed out (with the daemon stopped as the user asks), the daemon stops: sign-in gives way
        to the not-running view and returns with the daemon."""
        self.unanswered_sign_out(probe, scale, palette)
        wait("the sign-in view", lambda: probe.shown("signInButton"), 15)
        wait("A's daemon to forget the signed-in user", lambda: self.a.signed_in_user() is None, 30, step=0.1)
        image = self.grab(probe, "sign_in", scale, palette)
        self.measure(image, "sign_in", scale, palette, self.labels(probe))
        self.stopped(probe, scale, palette, signal.SIGTERM, "sign_in_stopped")
        self.a.start()
        self.answering(self.a, 30)
        wait("the sign-in view to return", lambda: probe.shown("signInButton"), TOLD_RESTARTED, step=0.1)

    def one_pass(self, scale, palette, how, first):
        extra = {"QT_SCALE_FACTOR": str(scale)}
        if palette == "dark":
            extra["KL_UI_DARK"] = "1"
        probe = self.app.start(extra)
        self.open_window(probe, scale)
        if first:
            self.sign_in(probe)
        else:
            wait("the signed-in view", lambda: probe.shown("hostsOutlineView"), 30)
        self.toggle_b(probe, "Connected", lambda s: s == CONNECTED)
        self.stopped(probe, scale, palette, how, "daemon_stopped")
        self.restarted(probe, scale, palette)
        self.signed_out(probe, scale, palette)
        self.sign_in(probe)
        self.app.stop()
        self.details.append("%dx %s (%s)" % (scale, palette, signal.Signals(how).name))

    def run_road(self):
        for number, (scale, palette, how) in enumerate(PASSES):
            self.one_pass(scale, palette, how, number == 0)
        with open(os.path.join(self.artifacts, "contrast.json"), "w") as out:
            json.dump({"contrast": self.contrasts, "seconds": self.timings}, out, indent=1, sort_keys=True)
        self.run.summary["contrast"] = self.contrasts
        self.run.summary["seconds_to_tell"] = self.timings


def main():
    reason = ui_probe_missing()
    if reason:
        print(json.dumps(skipped_for_build(NAME, reason)))
        return 4
    run = Scenario(NAME)
    tool = missing_tool() or next((t for t in ("Xvfb", "openbox", "trayer", "xdotool", "xwininfo", "import",
                                               "setpriv") if not shutil.which(t)), None)
    if tool:
        print(json.dumps({"scenario": NAME, "result": "skipped", "details": "missing " + tool}))
        return 4
    road = RestartRoad(run, artifacts_folder("app_daemon_restart"))
    drive(run, road, daemons=("a", "b"))
    if run.problems:
        road.keep_evidence()
    run.finish("; ".join(road.details), check_sanitizers=False)


if __name__ == "__main__":
    sys.exit(main())
