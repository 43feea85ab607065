#!/usr/bin/python3
"""(app_views) What the control app shows, on a virtual display (Xvfb, not offscreen) with a
window manager (openbox) and a tray (trayer), checked on the pixels of its screenshots. Host A
runs the real daemon and portweaver-uitest as an unprivileged user; host B runs the real daemon,
signed in to the same account; both sit behind cone NATs with the stand-in account and rendezvous
servers. A third host C is registered with the account server as offline, with the longest model
name of the bundle's table. At 100 % and at 200 % (QT_SCALE_FACTOR=2), through the app on A:
- the sign-in and account-creation views (with a server's error): every text fits (its size hint
  within its geometry);
- at 100 %, signed in to a second account without hosts: the empty host list says so in words that
  are drawn;
- the host list, B connected through its Connect button and C offline: every row's name, model and
  state text is drawn (the pixels where it stands differ from the row's background), every part
  fits, and B's row differs from C's with neither hovered nor selected; B's picture and state glyph
  while it connects (the rendezvous stand-in holds B's invitation for a while) and once connected
  differ from the same row while it was only available; the same texts are checked again on the
  list cropped from a screenshot of the whole display (the X server's pixels, not the app's own
  rendering); under the pointer B's row offers Disconnect and its services' buttons; the tray icon
  shows the tunnel (green) while it is up and not before;
- the About window: its texts fit and the app icon is drawn at its own size;
- the remove-host, uninstall and log-out dialogs: their texts fit;
- under a dark palette (KL_UI_DARK=1), the texts of the sign-in view, the host rows, About and the
  remove-host, uninstall and log-out dialogs can be read;
- the app's log has no painter warnings (a widget painted by two painters at once).
Every view's screenshot is kept in $KL_ARTIFACTS_DIR/app_views (default: the build folder's
e2e-artifacts), named after the view and the scale."""

import json
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from avahi import HostAvahi, missing_tool  # noqa: E402
from control_app import APP_USER, App, AppRoad, artifacts_folder, drive  # noqa: E402
from daemons import AccountSession, Daemon, add_account, start_account_server, wait  # noqa: E402
from png import read_png  # noqa: E402
from processes import skipped_for_build, start_rendezvous, ui_probe_missing  # noqa: E402
from scenario import Scenario  # noqa: E402
from topology import hosts_behind_cone_nats  # noqa: E402
from ui_probe import walk  # noqa: E402

NAME = "(app_views) what the control app shows"
EMAIL, PASSWORD = "views@example.com", "views password"
# An account of its own without any other host: its list is empty.
EMPTY_EMAIL = "views-empty@example.com"
A_NAME, B_NAME = "views-a", "views-b"
# Offline, with the longest model name the bundle's table gives ("Unidentified Computer").
C_NAME, C_MODEL = "an-offline-computer-with-a-long-name", "Unknown9,9"
TRAY_GREEN = (0x20, 0xa0, 0x40)
# Ink that reads against its ground: a difference of more than this (summed over the channels).
READABLE = 150
# B's invitation reaches B this much after A's: A's attempt is under way meanwhile (connecting).
HELD_SECONDS = 3
# What Qt writes when a widget is painted by two painters at once (nested graphics effects).
PAINTER_WARNINGS = ("QPainter::begin", "Painter not active")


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


class Display:
    """Xvfb with openbox and trayer, in a namespace."""

    def __init__(self, run, ns, workdir):
        read_fd, write_fd = os.pipe()
        log = open(os.path.join(workdir, "xvfb.log"), "w")
        self.xvfb = subprocess.Popen(ns.command(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x900x24",
                                                 "-nolisten", "tcp", "-noreset"]), pass_fds=(write_fd,), stdout=log, stderr=log)
        run.helpers.append(self.xvfb)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb gave no display")
        self.name, self.ns = ":" + number, ns
        env = dict(os.environ, DISPLAY=self.name)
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

    def screenshot(self, path):
        subprocess.run(self.ns.command(["import", "-window", "root", path]), env=dict(os.environ, DISPLAY=self.name),
                       check=True, capture_output=True)
        return read_png(path)


class ViewsRoad(AppRoad):
    def __init__(self, run, artifacts):
        AppRoad.__init__(self, run, artifacts, "app_views")
        # Under the dark palette every text must also read against its ground.
        self.dark_palette = False

    def set_up(self, topology):
        workdir = self.run.workdir
        internet, _, _, self.host_a, self.host_b, server_address = hosts_behind_cone_nats(topology)
        start_rendezvous(internet, server_address, workdir, limit_seconds=300,
                         extra=["--responder-delay", str(HELD_SECONDS)])
        _, cert = start_account_server(internet, workdir, EMAIL, PASSWORD)
        add_account(internet, cert, EMPTY_EMAIL, PASSWORD)
        AccountSession(internet, cert, EMAIL, PASSWORD, workdir).register_host("c-uuid", C_NAME, 0, "", C_MODEL)
        self.avahi = [HostAvahi(self.host_a, workdir, A_NAME), HostAvahi(self.host_b, workdir, B_NAME)]
        if not all(avahi.wait_ready() for avahi in self.avahi):
            raise RuntimeError("avahi-daemon did not come up")
        os.chmod(workdir, 0o755)
        self.a = Daemon(self.host_a, A_NAME, "a5" * 16, workdir, cert, self.avahi[0].env())
        self.b = Daemon(self.host_b, B_NAME, "b5" * 16, workdir, cert, self.avahi[1].env())
        installed = os.path.join(self.a.root, "usr/libexec/portweaver/com.kelvaro.portweaver.daemon")
        os.makedirs(os.path.dirname(installed))
        with open(installed, "w"):
            pass
        os.chmod(installed, 0o755)
        for daemon in (self.a, self.b):
            wait(daemon.name + "'s control socket", lambda: daemon.request("14", timeout=2), 30)
        self.b.sign_in(EMAIL, PASSWORD)

        home = os.path.join(workdir, "home")
        os.makedirs(home)
        os.chown(home, APP_USER, APP_USER)
        os.chmod(home, 0o700)
        self.display = Display(self.run, self.host_a, workdir)
        env = {"KL_ROOT": self.a.root, "KLIPC_SOCKET_DIR": self.a.sockets, "HOME": home, "XDG_RUNTIME_DIR": home,
               "XDG_CONFIG_HOME": os.path.join(home, ".config"), "XDG_DATA_HOME": os.path.join(home, ".local/share"),
               "QT_QPA_PLATFORM": "xcb", "DISPLAY": self.display.name, "KL_UI_PROBE": os.path.join(home, "probe.sock"),
               "ASAN_OPTIONS": "detect_leaks=0"}
        self.app = App(self.run, self.host_a, env, home, limit_seconds=300)

    # --- looking ---

    def grab(self, probe, view, scale, name=None):
        path = os.path.join(self.artifacts, "%s@%dx.png" % (view, scale))
        probe.do(op="grab", path=path, **({"name": name} if name else {}))
        return path

    def check_fit(self, probe, view, scale, name=None, image=None):
        """Every text of the window fits; given its grab under the dark palette, each is readable."""
        texts = probe.do(op="layout", **({"name": name} if name else {}))["texts"]
        clipped = ["%s %r %s < %s" % (t["objectName"], t["text"], t["geometry"][2:], t["sizeHint"])
                   for t in texts if not t["fits"]]
        self.check(not clipped, "%s at %dx: clipped texts: %s" % (view, scale, clipped))
        self.check(texts, "%s at %dx: no texts" % (view, scale))
        if image is not None and self.dark_palette:
            for text in texts:
                if text["class"] != "QLineEdit" and text["text"]:
                    self.check(inked(image, text["geometry"], scale, READABLE) > 10,
                               "%s: %s (%r) cannot be read under a dark palette" %
                               (view, text["objectName"], text["text"]))

    def open_window(self, probe, scale):
        status = wait("the tray icon", lambda: (lambda s: s if s.get("trayGeometry") else None)(
            probe.request(op="status")), 30)
        # The first run opens the window by itself.
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline:
            if probe.request(op="status").get("menuletDisplayed"):
                return
            time.sleep(0.3)
        # Qt's geometry is in device-independent pixels, the display's in pixels.
        x, y, w, h = (v * scale for v in status["trayGeometry"])
        self.display.x("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")
        wait("the window to open", lambda: probe.request(op="status")["menuletDisplayed"], 10)

    def rows(self, probe):
        """{host name: row node} of the host list as drawn now."""
        found = {}
        for row in probe.nodes("HostItemCellView"):
            name = probe.text("hostTextField", row)
            if name:
                found[name] = row
        return found

    def tray_green(self, scale, label):
        """Whether the tray icon is green on a screenshot of the whole display; and that screenshot."""
        probe = self.app.probe
        x, y, w, h = (v * scale for v in probe.request(op="status")["trayGeometry"])
        path = os.path.join(self.artifacts, "screen_%s@%dx.png" % (label, scale))
        screen = self.display.screenshot(path)
        return any(distance(p, TRAY_GREEN) < 60 for p in screen.region(x, y, w, h)), screen, path

    def empty_list(self, probe, scale):
        """Signed in to the account without hosts: the list says so in words that are drawn."""
        probe.do(op="type", name="accountEmailAddress", text=EMPTY_EMAIL, replace=True)
        probe.do(op="type", name="accountPassword", text=PASSWORD, replace=True)
        probe.do(op="click", name="signInButton")
        wait("the signed-in view", lambda: probe.shown("hostsOutlineView"), 30)
        time.sleep(3)  # the daemon's host list of this account has come
        self.check(not self.rows(probe), "the account without hosts lists %s" % sorted(self.rows(probe)))
        image = read_png(self.grab(probe, "hosts_empty", scale))
        outline = next((t for t in probe.do(op="layout")["texts"] if t["objectName"] == "hostsOutlineView"), None)
        if not self.check(outline and outline["text"], "the empty list has no words: %s" % outline):
            return
        x, y, w, h = outline["geometry"]
        # Inside the list's frame: only the words differ from the list's ground.
        self.check(inked(image, (x + 4, y + 4, w - 8, h - 8), scale) > 300 * scale,
                   "the empty list's words are not drawn at %dx" % scale)
        self.check_fit(probe, "empty host list", scale)
        probe.do(op="click", name="signOutButton")
        self.dialog(probe, scale, "SignOutWarning", "log_out_empty", "Log Out")
        wait("the sign-in view", lambda: probe.shown("signInButton"), 15)
        # The daemon forgets who signed the machine in as its sign-out ends, after the view changed.
        wait("the daemon to forget the signed-in user", lambda: self.a.signed_in_user() is None, 15, step=0.2)
        self.a.record_signed_in_user(APP_USER)
        self.details.append("empty list")

    def row_marks(self, probe, image, scale, host):
        """The pixels of a host row's picture and state glyph (the square before its state text)."""
        row = self.rows(probe)[host]
        marks = []
        for part in ("deviceImageView", "stateTextField"):
            x, y, w, h = probe.node(part, row)["geometry"]
            if part == "stateTextField":
                w = h
            marks.append(image.region(*(int(round(v * scale)) for v in (x, y, w, h))))
        return marks

    def marks_differ(self, one, other, scale):
        """Whether two rows' marks differ visibly: enough pixels of each mark changed colour."""
        return all(len(a) == len(b) and sum(1 for p, q in zip(a, b) if distance(p, q) > 60) > 8 * scale
                   for a, b in zip(one, other))

    def screen_texts(self, probe, screen, path, scale):
        """The rows' texts on the display's own pixels: the list cropped from a screenshot of the
        whole display (kept beside it), and every name, model and state inked there."""
        ox, oy = probe.request(op="status")["clientOrigin"]
        rows = self.rows(probe)
        boxes = [part["geometry"] for row in list(rows.values()) + probe.nodes("TrayItemView") for part in walk(row)
                 if "geometry" in part]
        if not self.check(boxes, "no rows to find on the screen"):
            return
        x, y = min(b[0] for b in boxes) - 8, min(b[1] for b in boxes) - 8
        w, h = max(b[0] + b[2] for b in boxes) + 8 - x, max(b[1] + b[3] for b in boxes) + 8 - y
        crop = os.path.join(self.artifacts, "hosts_screen@%dx.png" % scale)
        subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % (w * scale, h * scale, (ox + x) * scale,
                                                                    (oy + y) * scale), "+repage", crop],
                       check=True, capture_output=True)
        for host, row in rows.items():
            for part in walk(row):
                if part.get("objectName") in ("hostTextField", "deviceTextField", "stateTextField"):
                    px, py, pw, ph = part["geometry"]
                    self.check(inked(screen, (ox + px, oy + py, pw, ph), scale) > 10 * scale,
                               "%s's %s (%r) at %dx is not on the screen" % (host, part["objectName"],
                                                                            part["text"], scale))

    def sign_in_views(self, probe, scale):
        wait("the sign-in view", lambda: probe.shown("signInButton"), 30)
        self.grab(probe, "sign_in", scale)
        self.check_fit(probe, "sign-in view", scale)
        probe.do(op="click", name="createAccountButton")
        wait("the account creation view", lambda: probe.shown("emailField"), 10)
        self.grab(probe, "create_account", scale)
        self.check_fit(probe, "account creation view", scale)
        for field, text in (("emailField", "new@example.com"), ("passwordField", "short"),
                            ("passwordVerifyField", "short")):
            probe.do(op="type", name=field, text=text, replace=True)
        probe.do(op="click", name="okButton")
        wait("the server's error", lambda: probe.shown("errorLabel"), 20)
        self.check(probe.text("errorSubjectLabel") == "Password:", "the error's subject: %r" %
                   probe.text("errorSubjectLabel"))
        self.grab(probe, "create_account_error", scale)
        self.check_fit(probe, "account creation view with an error", scale)
        probe.do(op="click", name="cancelButton")
        wait("the sign-in view", lambda: probe.shown("signInButton"), 10)
        if scale == 1:
            self.empty_list(probe, scale)
        probe.do(op="type", name="accountEmailAddress", text=EMAIL, replace=True)
        probe.do(op="type", name="accountPassword", text=PASSWORD, replace=True)
        probe.do(op="click", name="signInButton")
        wait("the signed-in view", lambda: probe.shown("hostsOutlineView"), 30)

    def host_list(self, probe, scale):
        rows = wait("B and C in the host list", lambda: (lambda r: r if B_NAME in r and C_NAME in r else None)(
            self.rows(probe)), 90)
        self.check(probe.text("stateTextField", rows[C_NAME]) == "Offline",
                   "C's state: %s" % probe.text("stateTextField", rows[C_NAME]))
        self.check(not self.tray_green(scale, "idle")[0], "the tray icon is green before any tunnel is up")
        wait("B to be available", lambda: probe.text("stateTextField", self.rows(probe)[B_NAME]) == "Available", 60)
        # Neither hovered nor selected: the pointer far from the window, the selection cleared.
        self.display.x("xdotool", "mousemove", "5", "880")
        probe.do(op="deselect")
        time.sleep(0.5)
        available = self.row_marks(probe, read_png(self.grab(probe, "hosts_available", scale)), scale, B_NAME)
        probe.do(op="click", name="connectButton")
        state = wait("B to connect", lambda: (lambda t: t if t in ("Connecting…", "Connected") else None)(
            probe.text("stateTextField", self.rows(probe)[B_NAME])), 30, step=0.1)
        if self.check(state == "Connecting…", "B's row never showed that it connects (%s)" % state):
            probe.do(op="deselect")
            image = read_png(self.grab(probe, "hosts_connecting", scale))
            row = self.rows(probe)[B_NAME]
            if probe.text("stateTextField", row) == "Connecting…":
                self.check(probe.node("progressIndicator", row), "B's row shows no progress while it connects")
                self.check(self.marks_differ(available, self.row_marks(probe, image, scale, B_NAME), scale),
                           "B connecting looks like B available at %dx" % scale)
        wait("B to be connected", lambda: probe.text("stateTextField", self.rows(probe)[B_NAME]) == "Connected", 90)
        self.display.x("xdotool", "mousemove", "5", "880")
        probe.do(op="deselect")
        time.sleep(1)
        green, screen, screen_path = self.tray_green(scale, "connected")
        self.check(green, "the tray icon does not show the tunnel")
        self.check(probe.request(op="status").get("statusImage") == "statusmenu-connected", "the status image")
        self.screen_texts(probe, screen, screen_path, scale)
        image = read_png(self.grab(probe, "hosts", scale))
        self.check(self.marks_differ(available, self.row_marks(probe, image, scale, B_NAME), scale),
                   "B connected looks like B available (disconnected) at %dx" % scale)
        rows = self.rows(probe)
        for host, row in rows.items():
            for part in walk(row):
                if part.get("class") != "KLTRowPart":
                    continue
                self.check(part["fits"], "%s's %s at %dx does not fit" % (host, part["objectName"], scale))
                if part["objectName"] in ("hostTextField", "deviceTextField", "stateTextField"):
                    self.check(inked(image, part["geometry"], scale) > 10 * scale,
                               "%s's %s (%r) at %dx is not drawn" % (host, part["objectName"], part["text"], scale))
        self.check(probe.text("deviceTextField", rows[C_NAME]).startswith("Unidentified Computer"),
                   "C's model: %r" % probe.text("deviceTextField", rows[C_NAME]))

        def region(host, part):
            x, y, w, h = (int(round(v * scale)) for v in probe.node(part, rows[host])["geometry"])
            return image.region(x, y, w, h)
        self.check(region(B_NAME, "deviceImageView") != region(C_NAME, "deviceImageView"),
                   "B's connected row looks like C's offline one at %dx" % scale)
        self.check_fit(probe, "host list", scale)

        # Under the pointer, the connected host's row offers Disconnect and its services.
        wx, wy = probe.request(op="status")["windowGeometry"][:2]
        x, y, w, h = probe.node("hostTextField", rows[B_NAME])["geometry"]
        self.display.x("xdotool", "mousemove", str((wx + x + w // 2) * scale), str((wy + y + h // 2) * scale))
        hovered = wait("B's row to offer its buttons", lambda: (lambda r: r if probe.node("sshButton", r) else None)(
            self.rows(probe)[B_NAME]), 10)
        self.check(probe.text("connectButton", hovered) == "Disconnect", "B's button under the pointer: %r" %
                   probe.text("connectButton", hovered))
        self.grab(probe, "hosts_hover", scale)
        self.check_fit(probe, "host list under the pointer", scale)
        self.display.x("xdotool", "mousemove", "5", "880")
        probe.do(op="click", name="removeButton")
        self.dialog(probe, scale, "removeHostAlert", "remove_host", "Cancel")

    def dialog(self, probe, scale, window, view, close_with):
        """Grabs and checks a dialog that is opening, then answers it with the button titled so."""
        wait("the %s dialog" % view, lambda: probe.window(window), 10)
        time.sleep(0.5)
        image = read_png(self.grab(probe, view, scale, name=window))
        self.check_fit(probe, view + " dialog", scale, name=window, image=image)
        probe.do(op="click", name=window, text=close_with)
        wait("the %s dialog to close" % view, lambda: not (probe.window(window) or {}).get("visible"), 10)

    def about(self, probe, scale, suffix=""):
        probe.do(op="click", name="aboutMenuItem")
        wait("the About window", lambda: probe.window("About"), 10)
        time.sleep(3)  # the credits scroll into view
        image = read_png(self.grab(probe, "about" + suffix, scale, name="About"))
        self.check_fit(probe, "About window", scale, name="About", image=image)
        texts = {t["objectName"]: t for t in probe.do(op="layout", name="About")["texts"]}
        icon = texts.get("applicationIconView")
        self.check(icon and icon["sizeHint"] == [96, 96] and inked(image, icon["geometry"], scale) > 500 * scale,
                   "the app icon in About at %dx: %s" % (scale, icon))
        credits = probe.node("creditsView", probe.window("About"))
        self.check(credits and credits.get("visible"), "no credits in About")
        # Run from the build tree, without a bundle: the versions built into the program.
        version = (texts.get("controlAppVersionField") or {}).get("text", "")
        self.check(re.fullmatch(r"\d+(\.\d+)* \(\d+\)", version), "the app's version in About: %r" % version)
        probe.do(op="click", name="uninstallMenuItem")
        self.dialog(probe, scale, "Uninstall", "uninstall" + suffix, "Cancel")

    def tear_down_session(self, probe, scale, suffix=""):
        if probe.text("stateTextField", self.rows(probe).get(B_NAME, {})) == "Connected":
            probe.do(op="click", name="connectButton")
            wait("B to be disconnected", lambda: probe.text("stateTextField", self.rows(probe)[B_NAME]) != "Connected",
                 30)
        probe.do(op="click", name="signOutButton")
        self.dialog(probe, scale, "SignOutWarning", "log_out" + suffix, "Log Out")
        wait("the sign-in view", lambda: probe.shown("signInButton"), 15)
        # The app shows the sign-in view before the daemon has read the sign-out; the next pass's
        # record of the signed-in user must come after the daemon forgot this one.
        wait("the daemon to forget the signed-in user", lambda: self.a.signed_in_user() is None, 30, step=0.1)

    def dark(self):
        """The sign-in view, the host list, About and the dialogs under a dark palette: every text
        still readable."""
        # The app's user signs in as the user who signed this machine in before (an administrator
        # would be needed otherwise); each log-out forgets that again.
        self.a.record_signed_in_user(APP_USER)
        probe = self.app.start({"KL_UI_DARK": "1"})
        self.open_window(probe, 1)
        wait("the sign-in view", lambda: probe.shown("signInButton"), 30)
        image = read_png(self.grab(probe, "sign_in_dark", 1))
        for text in probe.do(op="layout")["texts"]:
            if text["class"] != "QLineEdit":
                self.check(inked(image, text["geometry"], 1, READABLE) > 10,
                           "%s (%r) cannot be read under a dark palette" % (text["objectName"], text["text"]))
        probe.do(op="type", name="accountEmailAddress", text=EMAIL, replace=True)
        probe.do(op="type", name="accountPassword", text=PASSWORD, replace=True)
        probe.do(op="click", name="signInButton")
        rows = wait("B and C in the host list", lambda: (lambda r: r if B_NAME in r and C_NAME in r else None)(
            self.rows(probe)), 90)
        self.display.x("xdotool", "mousemove", "5", "880")
        probe.do(op="deselect")
        time.sleep(0.5)
        image = read_png(self.grab(probe, "hosts_dark", 1))
        for host, row in self.rows(probe).items():
            for part in walk(row):
                if part.get("objectName") in ("hostTextField", "deviceTextField", "stateTextField"):
                    self.check(inked(image, part["geometry"], 1, READABLE) > 10,
                               "%s's %s cannot be read under a dark palette" %
                               (host, part["objectName"]))
        # The user name fields' edges stand out from the list they are drawn on.
        for tray in probe.nodes("TrayItemView"):
            field = probe.node("usernameField", tray)
            if field:
                self.check(inked(image, field["geometry"], 1, READABLE) > 100,
                           "an SSH user name field cannot be seen under a dark palette")
        self.dark_palette = True
        probe.do(op="click", name="removeButton")
        self.dialog(probe, 1, "removeHostAlert", "remove_host_dark", "Cancel")
        self.about(probe, 1, "_dark")
        self.tear_down_session(probe, 1, "_dark")
        self.dark_palette = False
        self.app.stop()
        self.details.append("dark palette")

    def run_road(self):
        self.dark()
        for scale in (1, 2):
            self.a.record_signed_in_user(APP_USER)
            probe = self.app.start({"QT_SCALE_FACTOR": str(scale)})
            self.open_window(probe, scale)
            self.sign_in_views(probe, scale)
            self.host_list(probe, scale)
            self.about(probe, scale)
            self.tear_down_session(probe, scale)
            self.app.stop()
            self.details.append("views at %dx" % scale)
        for path in self.app.logs:
            with open(path, errors="replace") as log:
                warnings = [line.strip() for line in log if any(mark in line for mark in PAINTER_WARNINGS)]
            self.check(not warnings, "painter warnings in %s: %s" % (os.path.basename(path), warnings[:2]))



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
    road = ViewsRoad(run, artifacts_folder("app_views"))
    drive(run, road, daemons=("a", "b"))
    if run.problems:
        road.keep_evidence()
    run.finish("; ".join(road.details), check_sanitizers=False)


if __name__ == "__main__":
    sys.exit(main())
