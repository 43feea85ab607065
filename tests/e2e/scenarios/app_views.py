#!/usr/bin/python3
"""(app_views) What the control app shows, on a virtual display (Xvfb, not offscreen) with a
window manager (openbox) and a tray (trayer), checked on the pixels of its screenshots. Host A
runs the real daemon and portweaver-uitest as an unprivileged user; host B runs the real daemon,
signed in to the same account; both sit behind cone NATs with the stand-in account and rendezvous
servers. A third host C is registered with the account server as offline, with the longest model
name of the bundle's table, and two more offline hosts with names of 66 and 134 characters. No
program of the app's session opens links (no desktop handlers, BROWSER=false). At 100 % and at
200 % (QT_SCALE_FACTOR=2) on a 1280x900 screen, through the app on A:
- the sign-in view just opened takes typed text (real key presses) in its e-mail field; Tab
  visits every control and each one looks different while it has the focus; Esc leaves account
  creation for the sign-in view, and account creation opened again shows no password, error or mark;
- the sign-in and account-creation views (with a server's error): every text fits (its size hint
  within its geometry); a field's warning mark goes when its error is followed by another one;
  "Passwords do not match" goes as soon as the passwords agree;
- the 66- and 134-character names are drawn elided inside their places (both ends kept), the
  window keeps to the screen, and a name's tooltip (on the display) gives it whole;
- Screen on the connected B, which no program opens, has the window say so and name a VNC viewer
  to install, in a dialog titled "Port Weaver" on the display;
- at 100 %, signed in to a second account without hosts: while the account server holds the
  account's first list, the list says in words that are drawn that it is being fetched, not that
  the account is empty; once A's daemon has the list, the empty host list says so in words that
  are drawn;
- the host list, B connected through its Connect button and C offline: every row's name, model and
  state text is drawn (the pixels where it stands differ from the row's background), every part
  fits, and B's row differs from C's with neither hovered nor selected; B's picture and state glyph
  while it connects (the rendezvous stand-in holds the invitations until the row was seen) and once connected
  differ from the same row while it was only available; the same texts are checked again on the
  list cropped from a screenshot of the whole display (the X server's pixels, not the app's own
  rendering); under the pointer B's row offers Disconnect and its services' buttons, and no row's
  frame or pixels outside B's row change; the tray icon shows the tunnel (green) while it is up
  and not before;
- hosts start closed: a tray row (SSH user name, Remove host) shows only under a host opened by
  its disclosure control; under the pointer the offline C shows no connect control;
- the offline C selected by a click, at both scales and under the dark palette (at both scales too):
  its name, model and state reach the style's own contrast of selected text against the selection
  colour, and its state dot 3:1, measured on the screenshot; it stays selected over two pulls of
  the host list (the daemon told that the hosts changed); the keyboard brought back onto it (Tab, Shift+Tab), its focus frame stands
  out from the selection at 3:1 all round, measured on the display's own pixels (the figures go to
  measures.json and the summary; the row's screenshots are focused_row_*.png);
- under the pointer the connected B's services stand in its name's place: resting on its picture,
  or anywhere on its row off the buttons, shows its whole name;
- the window lies wholly on the screen that holds the icon (its frame inside the screen's, and the
  display's pixels where it stands are its own) once it grew wider for the host list, at a later
  opening, and after the app was quit and started again while signed in, when the keyboard is on
  the host list, a frame shows round its first row at 3:1 against it, and the first Down selects
  that row; Esc closes it;
- the tools menu's news page, which no program opens, has the window say so and name a web
  browser; Check for Updates, which finds no update feed in the build tree, says why;
- the About window: its texts fit, the app icon is drawn at its own size, and the screen service
  that does not run is said to be "not running";
- the tools menu and the tray icon's menu offer Quit (Ctrl+Q); choosing it from either, or
  pressing Ctrl+Q, ends the app with status 0;
- the remove-host, uninstall and log-out dialogs: their texts fit;
- under a dark palette (KL_UI_DARK=1), the texts of the sign-in view, the host rows, About and the
  remove-host, uninstall and log-out dialogs can be read;
- in every window and menu visited, each visible enabled button and menu item is wired to an
  action, and each button drawn in a host row would act;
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
from daemons import ACCOUNT_PORT, AccountSession, Daemon, add_account, start_account_server, wait  # noqa: E402
from png import read_png  # noqa: E402
from processes import skipped_for_build, start_rendezvous, ui_probe_missing  # noqa: E402
from scenario import Scenario  # noqa: E402
from topology import INTERNET, hosts_behind_cone_nats  # noqa: E402
from ui_probe import walk  # noqa: E402
from xdisplay import Display, contrast, distance, inked, peak_contrast  # noqa: E402

LIMIT_SECONDS = 900  # two passes under the dark palette (1x, 2x) beside the two light ones

NAME = "(app_views) what the control app shows"
EMAIL, PASSWORD = "views@example.com", "views password"
# An account of its own without any other host: its list is empty.
EMPTY_EMAIL = "views-empty@example.com"
A_NAME, B_NAME = "views-a", "views-b"
# Offline, with the longest model name the bundle's table gives ("Unidentified Computer").
C_NAME, C_MODEL = "an-offline-computer-with-a-long-name", "Unknown9,9"
# Offline hosts whose names are too long for any row: 66 and 134 characters, drawn elided.
D_NAME = "the-build-machine-in-the-basement-of-the-old-office-at-the-harbour"
E_NAME = "the-workstation-" + "of-the-department-" * 3 + "that-keeps-the-longest-names-of-the-whole-company-in-its-books-x"
assert (len(D_NAME), len(E_NAME)) == (66, 134)
TRAY_GREEN = (0x20, 0xa0, 0x40)
# Ink that reads against its ground: a difference of more than this (summed over the channels).
READABLE = 150
# What Qt writes when a widget is painted by two painters at once (nested graphics effects).
PAINTER_WARNINGS = ("QPainter::begin", "Painter not active")
# The control request that has the daemon tell every control app that the hosts changed.
BEGIN_REPORTING_HOSTS = 15
# Typed with real key presses into the window just opened.
TYPED = "typed@example.com"
# What the empty list says until the daemon has the account's list, and once it has it.
FETCHING_WORDS = "Getting the list of this account's computers"
EMPTY_WORDS = "No other computers in this account yet."
# How long the account server holds the empty account's first list.
HELD_LIST_SECONDS = 15
# Row parts drawn as controls.
ROW_CONTROLS = ("connectButton", "removeButton", "disclosureButton", "fileSharingButton", "itunesSharingButton",
                "screenSharingButton", "sshButton")


def changed(one, other):
    """How many pixels differ between two equally sized regions (the colour channels only)."""
    if len(one) != len(other):
        return max(len(one), len(other))
    return sum(1 for p, q in zip(one, other) if p[:3] != q[:3])


def frame_ring(image, geometry, scale, origin=(0, 0)):
    """The pixels of the ring 1 to 3 points inside a row, where the keyboard's frame stands, all
    round; and the row's ground (its most common colour). geometry and origin in points."""
    x, y, w, h = (int(round(v * scale)) for v in geometry)
    x, y = x + origin[0] * scale, y + origin[1] * scale
    ring = []
    for band in range(scale, 3 * scale):
        ring += image.region(x + band, y + band, w - 2 * band, 1) + image.region(x + band, y + h - 1 - band,
                                                                                 w - 2 * band, 1)
        ring += image.region(x + band, y + 3 * scale, 1, h - 6 * scale) + image.region(
            x + w - 1 - band, y + 3 * scale, 1, h - 6 * scale)
    pixels = image.region(x, y, w, h)
    return ring, max(set(pixels), key=pixels.count)


class ViewsRoad(AppRoad):
    def __init__(self, run, artifacts):
        AppRoad.__init__(self, run, artifacts, "app_views")
        # Under the dark palette every text must also read against its ground.
        self.dark_palette = False
        self.last_tray_click = 0
        # The selected offline row's measured contrast ratios, by palette and scale.
        self.contrasts = {}
        # The pixels of the keyboard's frame after a restart, by scale.
        self.frames = {}
        # The selected row with the keyboard's frame: contrast ratios measured on the display's
        # pixels, by palette and scale.
        self.focused = {}

    def set_up(self, topology):
        workdir = self.run.workdir
        internet, _, _, self.host_a, self.host_b, server_address = hosts_behind_cone_nats(topology)
        self.rendezvous = start_rendezvous(internet, server_address, workdir, limit_seconds=300)
        _, cert = start_account_server(internet, workdir, EMAIL, PASSWORD)
        self.internet, self.cert = internet, cert
        add_account(internet, cert, EMPTY_EMAIL, PASSWORD)
        session = AccountSession(internet, cert, EMAIL, PASSWORD, workdir)
        for uuid, name in (("c-uuid", C_NAME), ("d-uuid", D_NAME), ("e-uuid", E_NAME)):
            session.register_host(uuid, name, 0, "", C_MODEL)
        self.avahi = [HostAvahi(self.host_a, workdir, A_NAME), HostAvahi(self.host_b, workdir, B_NAME)]
        if not all(avahi.wait_ready() for avahi in self.avahi):
            raise RuntimeError("avahi-daemon did not come up")
        os.chmod(workdir, 0o755)
        # Pictures the app saves only to be compared.
        self.scratch = os.path.join(workdir, "scratch")
        os.makedirs(self.scratch)
        os.chmod(self.scratch, 0o777)
        # At level 2 A's log says when a host list came from the account server.
        self.a = Daemon(self.host_a, A_NAME, "a5" * 16, workdir, cert, self.avahi[0].env(), logging_level=2)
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
        # No program of the session opens a link: no desktop's handlers, no browser.
        no_handlers = os.path.join(workdir, "no-handlers")
        os.makedirs(no_handlers)
        # The app's services scan reads a process table of its own, empty: the screen services that
        # other scenarios run at the same time on this machine are not this app's.
        no_processes = os.path.join(workdir, "no-processes")
        os.makedirs(no_processes)
        env = {"KL_ROOT": self.a.root, "KLIPC_SOCKET_DIR": self.a.sockets, "HOME": home, "XDG_RUNTIME_DIR": home,
               "KL_PROC_ROOT": no_processes,
               "XDG_CONFIG_HOME": os.path.join(home, ".config"), "XDG_DATA_HOME": os.path.join(home, ".local/share"),
               "QT_QPA_PLATFORM": "xcb", "DISPLAY": self.display.name, "KL_UI_PROBE": os.path.join(home, "probe.sock"),
               "ASAN_OPTIONS": "detect_leaks=0", "XDG_DATA_DIRS": no_handlers, "BROWSER": "false",
               "XDG_CURRENT_DESKTOP": "", "DESKTOP_SESSION": ""}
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
        wait("the tray icon", lambda: (lambda s: s if s.get("trayGeometry") else None)(
            probe.request(op="status")), 30)
        # The first run opens the window by itself, before its launch finishes (App.start waits
        # for that): a window still closed stays so.
        if probe.request(op="status").get("menuletDisplayed"):
            return
        self.click_tray(probe, scale)
        wait("the window to open", lambda: probe.request(op="status")["menuletDisplayed"], 10)

    def click_at(self, probe, name, scale, button="1"):
        """A real click (the X server's) on the middle of a widget or of a menu's item."""
        x, y, w, h = (v * scale for v in probe.do(op="geometry", name=name)["geometry"])
        self.display.x("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", button)

    def click_tray(self, probe, scale, button="1"):
        # Two clicks close together on the icon are a double click, which opens nothing.
        time.sleep(max(0, self.last_tray_click + 1 - time.monotonic()))
        x, y, w, h = (v * scale for v in probe.request(op="status")["trayGeometry"])
        self.display.x("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", button)
        self.last_tray_click = time.monotonic()

    def key(self, *keys):
        self.display.x("xdotool", "key", "--delay", "60", *keys)

    def pointer_away(self, probe=None):
        """Moves the pointer off the app; given the probe, waits until the app has had the pointer
        leave (no widget of it holds the pointer over it), so its hover looks are gone."""
        self.display.x("xdotool", "mousemove", "5", "880")
        if probe is not None:
            wait("the app to see the pointer leave", lambda: not probe.request(op="status")["underPointer"], 10,
                 step=0.05)

    def check_wired(self, probe, view):
        """Every visible enabled button and menu item of every shown window is wired to an action,
        and every control drawn in a host row would act."""
        dead = []
        for window in probe.windows():
            if not window.get("visible"):
                continue
            for node in walk(window):
                if not (node.get("visible") and node.get("enabled")):
                    continue
                if "wired" in node and not node["wired"]:
                    dead.append("%s %r" % (node.get("objectName") or node.get("class"), node.get("text")))
                if node.get("class") == "KLTRowPart" and node.get("objectName") in ROW_CONTROLS and not node["acts"]:
                    dead.append("row part %s %r" % (node["objectName"], node.get("text")))
        self.check(not dead, "%s: controls that do nothing: %s" % (view, dead))

    def window_inside(self, probe, scale, label):
        """The window lies wholly on the screen that holds the icon: its frame inside the screen's,
        and the display's own pixels where the window stands are the window's. A window that has
        just grown or opened gets there a moment later: both are waited for."""
        deadline = time.monotonic() + 15
        while True:
            status = probe.request(op="status")
            x, y, w, h = status["windowGeometry"]
            sx, sy, sw, sh = status["screenGeometry"]
            inside = sx <= x and sy <= y and x + w <= sx + sw and y + h <= sy + sh
            own = read_png(self.grab(probe, label, scale))
            screen = os.path.join(self.artifacts, "screen_%s@%dx.png" % (label, scale))
            self.display.screenshot(screen, read=False)
            ox, oy = status["clientOrigin"]
            crop = os.path.join(self.run.workdir, "crop.png")
            subprocess.run(["convert", screen, "-crop", "%dx%d+%d+%d" % (own.width, own.height, ox * scale,
                                                                          oy * scale),
                            "+repage", "PNG24:" + crop], check=True, capture_output=True)
            shown = read_png(crop)
            mine = own.region(0, 0, own.width, own.height)
            theirs = shown.region(0, 0, own.width, own.height)
            same = sum(1 for p, q in zip(mine, theirs) if p[:3] == q[:3]) if len(mine) == len(theirs) else 0
            if inside and same >= 0.9 * len(mine) or time.monotonic() >= deadline:
                break
            time.sleep(0.5)
        self.check(inside, "%s at %dx: the window %s is not inside the screen %s" % (label, scale, [x, y, w, h],
                                                                                   [sx, sy, sw, sh]))
        self.check(same >= 0.9 * len(mine), "%s at %dx: only %d of the window's %d pixels are on the display" %
                   (label, scale, same, len(mine)))

    def grown_for_list(self, probe, scale):
        """Waits until the window has grown for the host list: every row's parts fit."""
        try:
            wait("the window to grow for the host list", lambda: all(
                part["fits"] for row in self.rows(probe).values() for part in walk(row)
                if part.get("class") == "KLTRowPart"), 10, step=0.2)
        except RuntimeError as error:
            self.check(False, "at %dx: %s" % (scale, error))

    def unhovered(self, probe, host):
        """Waits until the app has seen the pointer leave host's row: it offers none of the
        pointer's controls (Connect, or a connected host's services)."""
        wait("%s's row without the pointer" % host, lambda: not any(
            probe.node(name, self.rows(probe)[host]) for name in ("connectButton", "sshButton")), 10, step=0.1)

    def wait_quit(self, how, scale):
        """The app ends by itself after the user's Quit, with status 0."""
        try:
            status = self.app.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.check(False, "%s at %dx: the app did not end" % (how, scale))
            self.app.stop()
            return
        self.app.probe.close()
        self.app.probe = None
        self.check(status == 0, "%s at %dx: the app ended with status %d" % (how, scale, status))

    def rows(self, probe):
        """{host name: row node} of the host list as drawn now."""
        found = {}
        for row in probe.nodes("HostItemCellView"):
            # Under the pointer a connected host's services stand where its name does; the row's
            # own text starts with the name.
            name = probe.text("hostTextField", row) or row.get("text", "").split(", ")[0]
            if name:
                found[name] = row
        return found

    def open_host(self, probe, scale, host):
        """Opens a host with a real click on its disclosure control; its tray row node."""
        ox, oy = probe.request(op="status")["clientOrigin"]
        x, y, w, h = probe.node("disclosureButton", self.rows(probe)[host])["geometry"]
        self.display.x("xdotool", "mousemove", str((ox + x + w // 2) * scale), str((oy + y + h // 2) * scale),
                       "click", "1")
        return wait("%s's tray row" % host, lambda: next((t for t in probe.nodes("TrayItemView") if t["visible"]),
                                                         None), 10)

    def tray_green(self, scale, label):
        """Whether the tray icon is green on a screenshot of the whole display; and that screenshot."""
        probe = self.app.probe
        x, y, w, h = (v * scale for v in probe.request(op="status")["trayGeometry"])
        path = os.path.join(self.artifacts, "screen_%s@%dx.png" % (label, scale))
        screen = self.display.screenshot(path)
        return any(distance(p, TRAY_GREEN) < 60 for p in screen.region(x, y, w, h)), screen, path

    def host_lists_fetched(self):
        """How many host lists A's daemon has had from the account server."""
        with open(self.a.log, errors="replace") as log:
            return sum(1 for line in log if re.search(r": request: \S+/api/v1/hosts$", line.rstrip()))

    def hosts_pulled(self):
        """How many times the running app has had the host list from its daemon."""
        with open(self.app.logs[-1], errors="replace") as log:
            return sum(1 for line in log if "Successfully pulled hosts from daemon" in line)

    def outline_words(self, probe, image, view, scale, words):
        """The host list's words, as the probe reads them, begin with words and are drawn."""
        outline = next((t for t in probe.do(op="layout")["texts"] if t["objectName"] == "hostsOutlineView"), None)
        if not self.check(outline and (outline["text"] or "").startswith(words),
                          "the %s list says %s" % (view, outline and outline["text"])):
            return
        x, y, w, h = outline["geometry"]
        # Inside the list's frame: only the words differ from the list's ground.
        self.check(inked(image, (x + 4, y + 4, w - 8, h - 8), scale) > 300 * scale,
                   "the %s list's words are not drawn at %dx" % (view, scale))

    def hold_next_host_list(self, email):
        """The account server answers the next request for the host list of the account email
        after HELD_LIST_SECONDS, with the account's own list: it holds the signed-in machine
        itself, which a daemon not listed in its account's list takes as removed from it."""
        self.internet.run("curl", "-sf", "--cacert", self.cert, "-d", json.dumps({
            "method": "GET", "path": "/api/v1/hosts", "email": email, "pass": True, "delay": HELD_LIST_SECONDS}),
            "https://%s.1:%d/_test/script" % (INTERNET, ACCOUNT_PORT))

    def empty_list(self, probe, scale):
        """Signed in to the account without hosts: until A's daemon has the account's list the list
        says it is being fetched, then that the account has no other computer, in words that are
        drawn."""
        fetched = self.host_lists_fetched()
        # The held list is the first that A's daemon asks for once signed in to that account.
        self.hold_next_host_list(EMPTY_EMAIL)
        probe.do(op="type", name="accountEmailAddress", text=EMPTY_EMAIL, replace=True)
        probe.do(op="type", name="accountPassword", text=PASSWORD, replace=True)
        probe.do(op="click", name="signInButton")
        wait("the signed-in view", lambda: probe.shown("hostsOutlineView"), 30)
        image = read_png(self.grab(probe, "hosts_fetching", scale))
        self.check(self.host_lists_fetched() == fetched, "A's daemon had the held list before the grab")
        self.outline_words(probe, image, "fetching", scale, FETCHING_WORDS)
        # The list is empty only once it came: A's daemon has this account's list (its first fetch
        # after the sign-in is done), and the app has pulled the list the daemon holds since then
        # (told, as every control app is, that the hosts changed).
        wait("A's daemon to have the account's host list", lambda: self.host_lists_fetched() > fetched,
             HELD_LIST_SECONDS + 30, step=0.2)
        pulled = self.hosts_pulled()
        subprocess.run(self.a.client_command("--no-reply", str(BEGIN_REPORTING_HOSTS)), capture_output=True,
                       timeout=30)
        wait("the app to pull the daemon's host list", lambda: self.hosts_pulled() > pulled, 30, step=0.2)
        self.check(not self.rows(probe), "the account without hosts lists %s" % sorted(self.rows(probe)))
        image = read_png(self.grab(probe, "hosts_empty", scale))
        self.outline_words(probe, image, "empty", scale, EMPTY_WORDS)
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
                 if "geometry" in part and part.get("visible")]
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

    def keyboard(self, probe, scale):
        """The sign-in view just opened takes typed text in its e-mail field; Tab then visits every
        control, each looking different while it has the focus, and comes back."""
        wait("the sign-in view", lambda: probe.shown("signInButton"), 30)
        wait("the e-mail field to have the keyboard", lambda: (lambda s: s.get("windowActive") and s.get(
            "focusWidget") == "accountEmailAddress")(probe.request(op="status")), 10)
        self.display.x("xdotool", "type", "--delay", "40", TYPED)
        wait("the typed text in the e-mail field", lambda: probe.text("accountEmailAddress") == TYPED, 10)
        self.grab(probe, "sign_in_typed", scale)
        ox, oy = probe.request(op="status")["clientOrigin"]

        def grab():
            path = os.path.join(self.scratch, "focus.png")
            probe.do(op="grab", path=path)
            return read_png(path)
        first = focus = "accountEmailAddress"
        before, stops = grab(), []
        for _ in range(12):
            self.key("Tab")
            now = wait("the focus to leave " + focus, lambda: (lambda f: f if f != focus else None)(
                probe.request(op="status").get("focusWidget")), 5, step=0.1)
            # The probe draws the window afresh on the app's own thread, after the focus moved.
            after = grab()
            x, y, w, h = probe.do(op="geometry", name=now)["geometry"]
            box = [int(v * scale) for v in (x - ox - 2, y - oy - 2, w + 4, h + 4)]
            self.check(changed(before.region(*box), after.region(*box)) > 10 * scale,
                       "at %dx the focus on %s is not shown" % (scale, now))
            stops.append(now)
            focus, before = now, after
            if now == first:
                break
        self.check(stops[-1:] == [first] and len(stops) >= 4, "at %dx Tab went %s" % (scale, stops))
        probe.do(op="type", name="accountEmailAddress", text="", replace=True)
        self.details.append("typing and Tab at %dx" % scale)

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
        # A field's mark goes with its error: the taken address, then a mismatch.
        for field, text in (("emailField", EMAIL), ("passwordField", "long enough"),
                            ("passwordVerifyField", "long enough")):
            probe.do(op="type", name=field, text=text, replace=True)
        probe.do(op="click", name="okButton")
        wait("the taken address's mark", lambda: probe.shown("emailErrorImage"), 20)
        probe.do(op="type", name="passwordVerifyField", text="long enougH", replace=True)
        probe.do(op="click", name="okButton")
        wait("the mismatch", lambda: probe.text("errorLabel") == "Passwords do not match", 10)
        self.check(not probe.shown("emailErrorImage"), "the e-mail's mark stayed after its error at %dx" % scale)
        self.check(probe.shown("passwordVerifyErrorImage"), "the mismatch marks no field at %dx" % scale)
        self.grab(probe, "create_account_marks", scale)
        self.check_wired(probe, "account creation at %dx" % scale)
        # The mismatch goes as soon as the passwords agree, typed with real key presses.
        self.click_at(probe, "passwordVerifyField", scale)
        self.key("End", "BackSpace", "h")
        wait("the passwords to agree", lambda: probe.text("passwordVerifyField") == "long enough", 10)
        self.check(not probe.shown("errorLabel") and not probe.shown("passwordVerifyErrorImage"),
                   "at %dx the mismatch stayed after the passwords agreed" % scale)
        self.grab(probe, "create_account_agreed", scale)
        probe.do(op="type", name="passwordVerifyField", text="long enougH", replace=True)
        probe.do(op="click", name="okButton")
        wait("the mismatch again", lambda: probe.text("errorLabel") == "Passwords do not match", 10)
        # Esc leaves account creation for the sign-in view.
        self.key("Escape")
        wait("the sign-in view after Esc", lambda: probe.shown("signInButton"), 10)
        self.grab(probe, "create_account_escaped", scale)
        # Back again, the view starts afresh: no password, no error, no mark.
        probe.do(op="click", name="createAccountButton")
        wait("the account creation view again", lambda: probe.shown("emailField"), 10)
        left = [name for name in ("errorLabel", "emailErrorImage", "passwordErrorImage", "passwordVerifyErrorImage")
                if probe.shown(name)] + [name for name in ("passwordField", "passwordVerifyField") if probe.text(name)]
        self.check(not left, "at %dx account creation kept after Esc: %s" % (scale, left))
        self.grab(probe, "create_account_again", scale)
        probe.do(op="click", name="cancelButton")
        wait("the sign-in view after Cancel", lambda: probe.shown("signInButton"), 10)
        self.check_wired(probe, "sign-in view at %dx" % scale)
        if scale == 1:
            self.empty_list(probe, scale)
        probe.do(op="type", name="accountEmailAddress", text=EMAIL, replace=True)
        probe.do(op="type", name="accountPassword", text=PASSWORD, replace=True)
        probe.do(op="click", name="signInButton")
        wait("the signed-in view", lambda: probe.shown("hostsOutlineView"), 30)

    def host_list(self, probe, scale):
        rows = wait("every host in the host list", lambda: (lambda r: r if all(
            h in r for h in (B_NAME, C_NAME, D_NAME, E_NAME)) else None)(self.rows(probe)), 90)
        self.check(probe.text("stateTextField", rows[C_NAME]) == "Offline",
                   "C's state: %s" % probe.text("stateTextField", rows[C_NAME]))
        self.check(not self.tray_green(scale, "idle")[0], "the tray icon is green before any tunnel is up")
        wait("B to be available", lambda: probe.text("stateTextField", self.rows(probe)[B_NAME]) == "Available", 60)
        # The window grew wider for the host list while it was open.
        self.grown_for_list(probe, scale)
        self.window_inside(probe, scale, "hosts_grown")
        self.long_names(probe, scale)
        self.closed_and_open(probe, scale)
        self.offline_row(probe, scale)
        self.selected_offline(probe, scale)
        # Neither hovered nor selected: the pointer far from the window, the selection cleared.
        self.display.x("xdotool", "mousemove", "5", "880")
        probe.do(op="deselect")
        self.unhovered(probe, B_NAME)
        available = self.row_marks(probe, read_png(self.grab(probe, "hosts_available", scale)), scale, B_NAME)
        # The rendezvous stand-in holds the invitations: the tunnel stays connecting until the row
        # has been seen and drawn so.
        since = time.monotonic()
        self.rendezvous.send("hold")
        self.check(self.rendezvous.wait_for(lambda l: l.get("event") == "holding", 10, since),
                   "the rendezvous stand-in did not hold invitations")
        probe.press_connect()
        state = wait("B to connect", lambda: (lambda t: t if t in ("Connecting…", "Connected") else None)(
            probe.text("stateTextField", self.rows(probe)[B_NAME])), 30, step=0.1)
        if self.check(state == "Connecting…", "B's row never showed that it connects (%s)" % state):
            probe.do(op="deselect")
            image = read_png(self.grab(probe, "hosts_connecting", scale))
            row = self.rows(probe)[B_NAME]
            self.check(probe.text("stateTextField", row) == "Connecting…", "B's row left connecting while held: %r" %
                       probe.text("stateTextField", row))
            self.check(probe.node("progressIndicator", row), "B's row shows no progress while it connects")
            self.check(self.marks_differ(available, self.row_marks(probe, image, scale, B_NAME), scale),
                       "B connecting looks like B available at %dx" % scale)
        self.check(self.rendezvous.wait_for(lambda l: l.get("event") == "held", 30, since), "no invitation was held")
        self.rendezvous.send("release")
        wait("B to be connected", lambda: probe.text("stateTextField", self.rows(probe)[B_NAME]) == "Connected", 90)
        self.display.x("xdotool", "mousemove", "5", "880")
        probe.do(op="deselect")
        self.unhovered(probe, B_NAME)
        # The tray draws the icon the app gave it a moment later.
        self.check(probe.request(op="status").get("statusImage") == "statusmenu-connected", "the status image")
        try:
            green, screen, screen_path = wait("the tray icon to show the tunnel", lambda: (
                lambda t: t if t[0] else None)(self.tray_green(scale, "connected")), 10)
        except RuntimeError:
            green, screen, screen_path = self.tray_green(scale, "connected")
        self.check(green, "the tray icon does not show the tunnel")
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

        # Under the pointer, the connected host's row offers Disconnect and its services in place
        # of its texts: no row's frame moves, and no pixel outside B's row changes.
        def frames():
            return [node["geometry"] for window in probe.windows() for node in walk(window)
                    if node.get("class") == "KLTRow" and node["visible"]]
        still = frames()
        self.check(len(still) >= 3, "at %dx the list shows %d rows, not B, C and C's tray row" % (scale, len(still)))
        ox, oy = probe.request(op="status")["clientOrigin"]
        x, y, w, h = probe.node("hostTextField", rows[B_NAME])["geometry"]
        self.display.x("xdotool", "mousemove", str((ox + x + w // 2) * scale), str((oy + y + h // 2) * scale))
        hovered = wait("B's row to offer its buttons", lambda: (lambda r: r if probe.node("sshButton", r) else None)(
            self.rows(probe)[B_NAME]), 10)
        self.check(probe.text("connectButton", hovered) == "Disconnect", "B's button under the pointer: %r" %
                   probe.text("connectButton", hovered))
        self.check(frames() == still, "rows moved under the pointer at %dx: %s, then %s" % (scale, still, frames()))
        over = read_png(self.grab(probe, "hosts_hover", scale))
        bx, by, bw, bh = hovered["geometry"]
        outside = [p for y0 in range(0, image.height, 2) for p in range(0, image.width, 2)
                   if not (by * scale <= y0 < (by + bh) * scale)
                   and image.rows[y0][p][:3] != over.rows[y0][p][:3]] if over.height == image.height else [None]
        self.check(not outside, "at %dx the pointer over B changed %d pixels outside its row" % (scale, len(outside)))
        self.check(changed(image.region(0, int(by * scale), image.width, int(bh * scale)),
                           over.region(0, int(by * scale), over.width, int(bh * scale))) > 100 * scale,
                   "at %dx B's services did not take its texts' place" % scale)
        self.check_fit(probe, "host list under the pointer", scale)
        self.check_wired(probe, "host list under the pointer at %dx" % scale)
        self.no_program(probe, scale)
        self.connected_name(probe, scale)
        self.pointer_away(probe)
        probe.do(op="click", name="removeButton")
        self.dialog(probe, scale, "removeHostAlert", "remove_host", "Cancel")

    def long_names(self, probe, scale):
        """Hosts of 66 and 134 characters (the window keeps to the screen with them listed, just
        checked): each name is drawn elided, keeping its two ends, inside its own part, and the
        pointer resting on it shows it whole in a tooltip."""
        self.pointer_away(probe)
        probe.do(op="deselect")
        self.unhovered(probe, B_NAME)
        image = read_png(self.grab(probe, "hosts_long_names", scale))
        rows = self.rows(probe)
        for host in (D_NAME, E_NAME):
            row = rows[host]
            name = probe.node("hostTextField", row)
            shown = name.get("shownText", "")
            self.check("\u2026" in shown and len(shown) < len(host) and host.startswith(shown.split("\u2026")[0])
                       and host.endswith(shown.split("\u2026")[-1]) and len(shown.split("\u2026")[-1]) > 3,
                       "at %dx the %d-character name is drawn as %r" % (scale, len(host), shown))
            # Ink where the name stands, none from its end to the row's (no connect button is drawn
            # on an offline host's row; the keyboard's frame around the current row stays out).
            x, y, w, h = name["geometry"]
            rx, _, rw, _ = row["geometry"]
            self.check(inked(image, (x, y, w, h), scale) > 10 * scale, "at %dx %s is not drawn" % (scale, shown))
            self.check(inked(image, (x + w, y, rx + rw - 4 - x - w, h), scale) == 0,
                       "at %dx the %d-character name runs out of its place" % (scale, len(host)))
        # The tooltip under the pointer, on the display.
        ox, oy = probe.request(op="status")["clientOrigin"]
        x, y, w, h = probe.node("hostTextField", rows[E_NAME])["geometry"]
        self.display.x("xdotool", "mousemove", str((ox + x + w // 2) * scale), str((oy + y + h // 2) * scale))
        tip = wait("the long name's tooltip", lambda: (lambda t: t if t and t.get("visible") else None)(
            probe.window("qtooltip_label")), 10)
        self.check(tip.get("text") == E_NAME, "at %dx the tooltip says %r" % (scale, tip.get("text")))
        time.sleep(0.3)
        self.display.screenshot(os.path.join(self.artifacts, "screen_long_name_tooltip@%dx.png" % scale), read=False)
        self.pointer_away(probe)
        self.details.append("long names elided at %dx" % scale)

    def connected_name(self, probe, scale):
        """Under the pointer the connected B's name gives way to its services' buttons: resting on
        its picture, or anywhere else on the row off its buttons, gives the whole name, with the
        buttons still shown."""
        ox, oy = probe.request(op="status")["clientOrigin"]
        x, y, w, h = probe.node("deviceImageView", self.rows(probe)[B_NAME])["geometry"]
        self.display.x("xdotool", "mousemove", str((ox + x + w // 2) * scale), str((oy + y + h // 2) * scale))
        tip = wait("B's name as a tooltip", lambda: (lambda t: t if t and t.get("visible") else None)(
            probe.window("qtooltip_label")), 10)
        self.check(tip.get("text") == B_NAME and probe.node("sshButton", self.rows(probe)[B_NAME]),
                   "at %dx the connected B's picture gives %r with its services shown" % (scale, tip.get("text")))
        time.sleep(0.3)
        self.display.screenshot(os.path.join(self.artifacts, "screen_connected_name_tooltip@%dx.png" % scale),
                                read=False)
        # Anywhere on the row off its buttons: here in the middle of the row's lower margin.
        self.pointer_away(probe)
        wait("the tooltip to go", lambda: not (probe.window("qtooltip_label") or {}).get("visible"), 10)
        row = self.rows(probe)[B_NAME]
        rx, ry, rw, rh = row["geometry"]
        self.display.x("xdotool", "mousemove", str((ox + rx + rw // 2) * scale), str((oy + ry + rh - 2) * scale))
        tip = wait("B's name as a tooltip off its picture", lambda: (lambda t: t if t and t.get("visible") else None)(
            probe.window("qtooltip_label")), 10)
        self.check(tip.get("text") == B_NAME, "at %dx the connected B's row gives %r in its margin" %
                   (scale, tip.get("text")))
        self.details.append("connected name reachable at %dx" % scale)

    def no_program(self, probe, scale):
        """Screen on the connected B, where no program opens vnc:// links: the window says so and
        names the program to install."""
        # The link exists once A's daemon has a port for B's screen sharing through the tunnel.
        b_uuid = next(h.get("uuid") for h in self.a.hosts() if h.get("name") == B_NAME)
        wait("a port for B's screen sharing", lambda: (self.a.request(
            "28", "uuid=" + b_uuid, "serviceType=_rfb._tcp", "username=", timeout=2) or {}).get("serviceURLString"), 30)
        ox, oy = probe.request(op="status")["clientOrigin"]
        x, y, w, h = probe.node("screenSharingButton", self.rows(probe)[B_NAME])["geometry"]
        self.display.x("xdotool", "mousemove", str((ox + x + w // 2) * scale), str((oy + y + h // 2) * scale),
                       "click", "1")
        alert = wait("the message that no program opens the link", lambda: (lambda a: a if a and a.get("visible")
                                                                             else None)(probe.window("noProgramAlert")), 30)
        words = " ".join(n.get("text") or "" for n in walk(alert))
        self.check("screen-sharing (vnc://) links" in words and "VNC viewer" in words,
                   "at %dx the message says %r" % (scale, words))
        # A title of its own, which the window manager shows in place of the program's file name.
        self.check(alert.get("text") == "Port Weaver", "at %dx the message's title is %r" % (scale, alert.get("text")))
        title = self.display.x("xdotool", "getactivewindow", "getwindowname").strip()
        self.check(title == "Port Weaver", "at %dx the display titles the message %r" % (scale, title))
        time.sleep(0.3)
        self.display.screenshot(os.path.join(self.artifacts, "screen_no_program@%dx.png" % scale), read=False)
        self.dialog(probe, scale, "noProgramAlert", "no_program", "OK")
        self.details.append("no program for Screen said at %dx" % scale)

    def closed_and_open(self, probe, scale):
        """Hosts start closed: no tray row shows and the host rows follow each other; C's
        disclosure control opens it, and its tray row (user name, Remove host) shows under it."""
        self.pointer_away(probe)
        probe.do(op="deselect")
        self.unhovered(probe, B_NAME)
        trays = probe.nodes("TrayItemView")
        self.check(trays and not any(t["visible"] for t in trays), "tray rows show under closed hosts at %dx" % scale)
        frames = sorted(r["geometry"] for r in self.rows(probe).values())
        self.check(all(a[1] + a[3] == b[1] for a, b in zip(frames, frames[1:])),
                   "closed hosts leave room between their rows at %dx: %s" % (scale, frames))
        closed = read_png(self.grab(probe, "hosts_closed", scale))
        self.check_wired(probe, "host list at %dx" % scale)
        tray = self.open_host(probe, scale, C_NAME)
        self.pointer_away(probe)
        opened = read_png(self.grab(probe, "hosts_open", scale))
        c = self.rows(probe)[C_NAME]["geometry"]
        self.check(tray["geometry"][1] == c[1] + c[3], "C's tray row %s is not under C %s" % (tray["geometry"], c))
        field, remove = probe.node("usernameField", tray), probe.node("removeButton", tray)
        self.check(field and remove and remove["text"] == "Remove host", "C's tray row: %s" % tray)
        if field:
            self.check(inked(opened, field["geometry"], scale) > 50 * scale, "C's user name field is not drawn")
        x, y, w, h = (int(v * scale) for v in tray["geometry"])
        self.check(changed(closed.region(x, y, w, h), opened.region(x, y, w, h)) > 100 * scale,
                   "at %dx opening C drew nothing new where its tray row stands" % scale)
        self.check_wired(probe, "host list with C open at %dx" % scale)

    def selected_offline(self, probe, scale, palette="light"):
        """The offline C selected (a real click on its picture): on the selection colour its name,
        model and state reach the style's own contrast of selected text, and its state dot at least
        3:1 (WCAG 1.4.11), measured on the screenshot's pixels."""
        ox, oy = probe.request(op="status")["clientOrigin"]
        x, y, w, h = probe.node("deviceImageView", self.rows(probe)[C_NAME])["geometry"]
        self.display.x("xdotool", "mousemove", str((ox + x + w // 2) * scale), str((oy + y + h // 2) * scale),
                       "click", "1")
        wait("C to be selected", lambda: self.rows(probe)[C_NAME].get("selected"), 10, step=0.1)
        self.pointer_away(probe)
        self.unhovered(probe, B_NAME)
        label = "hosts_offline_selected" + ("" if palette == "light" else "_" + palette)
        image = read_png(self.grab(probe, label, scale))
        status = probe.request(op="status")
        selection, ink = tuple(status["highlight"]), tuple(status["highlightedText"])
        style = contrast(ink, selection)
        row = self.rows(probe)[C_NAME]
        rx, ry, rw, rh = (int(round(v * scale)) for v in row["geometry"])
        pixels = image.region(rx, ry, rw, rh)
        ground = max(set(pixels), key=pixels.count)[:3]
        self.check(ground == selection, "at %dx (%s) C's row is not drawn in the selection colour %s but %s" %
                   (scale, palette, selection, ground))
        measured = {"style": round(style, 2)}
        for name in ("hostTextField", "deviceTextField", "stateTextField"):
            px, py, pw, ph = probe.node(name, row)["geometry"]
            if name == "stateTextField":
                measured["dot"] = round(peak_contrast(image, (px, py, ph, ph), scale, selection), 2)
                px, pw = px + ph, pw - ph
            measured[name] = round(peak_contrast(image, (px, py, pw, ph), scale, selection), 2)
            self.check(measured[name] >= round(style, 2), "at %dx (%s) C's selected %s reaches %.2f:1, the style's "
                       "selected text %.2f:1" % (scale, palette, name, measured[name], style))
        self.check(measured["dot"] >= 3.0, "at %dx (%s) C's state dot is %.2f:1 against the selection" %
                   (scale, palette, measured["dot"]))
        self.contrasts["%s@%dx" % (palette, scale)] = measured
        # Each pull of the host list from the daemon (here after the daemon says the hosts changed)
        # brings new host items: C stays selected, with the keyboard on it. A pull's rows are in
        # place before the next pull is logged.
        for _ in range(2):
            pulled = self.hosts_pulled()
            subprocess.run(self.a.client_command("--no-reply", str(BEGIN_REPORTING_HOSTS)), capture_output=True,
                           timeout=30)
            wait("the app to pull the host list again", lambda: self.hosts_pulled() > pulled, 30, step=0.2)
        c = self.rows(probe)[C_NAME]
        self.check(c.get("selected") and c.get("current"), "at %dx (%s) C lost its selection over a pull of the "
                   "host list (selected %s, current %s)" % (scale, palette, c.get("selected"), c.get("current")))
        self.focused_row(probe, scale, palette)
        probe.do(op="deselect")
        self.details.append("selected offline row read at %dx (%s)" % (scale, palette))

    def focused_row(self, probe, scale, palette):
        """The keyboard brought back to the list (Tab, then Shift+Tab) onto the selected C: on the
        display's own pixels its focus frame stands out from the selection at 3:1 at least (WCAG
        1.4.11) all round the row, and its texts keep their contrast."""
        focus = lambda: probe.request(op="status").get("focusWidget")  # noqa: E731
        self.key("Tab")
        wait("Tab to leave the list", lambda: focus() != "hostsOutlineView", 5, step=0.1)
        self.key("shift+Tab")
        wait("Shift+Tab to come back to the list", lambda: focus() == "hostsOutlineView", 5, step=0.1)
        row = self.rows(probe)[C_NAME]
        self.check(row.get("selected") and row.get("current"), "at %dx (%s) C is not the selected current row "
                   "after Tab and Shift+Tab" % (scale, palette))
        label = "focused_row_%s@%dx" % (palette, scale)
        screen_path = os.path.join(self.artifacts, "screen_" + label + ".png")
        # The display shows the app's drawing a moment after the app made it. Where the window and
        # the row stand, and what the app draws, are asked anew at each look.
        seen = []
        deadline = time.monotonic() + 10
        while True:
            status = probe.request(op="status")
            ox, oy = status["clientOrigin"]
            row = self.rows(probe)[C_NAME]
            own = read_png(self.grab(probe, "focused_row_window_%s" % palette, scale))
            x, y, w, h = (int(round(v * scale)) for v in row["geometry"])
            mine = own.region(x, y, w, h)
            screen = self.display.screenshot(screen_path)
            shown = screen.region(ox * scale + x, oy * scale + y, w, h)
            same = sum(1 for p, q in zip(mine, shown) if p == q) if len(mine) == len(shown) else 0
            look = (round(time.monotonic() - deadline + 10, 2), (ox, oy), (x, y, w, h), status.get("windowVisible"),
                    status.get("windowActive"), status.get("focusWidget"), same)
            if not seen or seen[-1][1:] != look[1:]:
                seen.append(look)
            if same >= 0.9 * len(mine) or time.monotonic() >= deadline:
                break
            time.sleep(0.2)
        self.check(same >= 0.9 * len(mine), "at %dx (%s) the display shows %d of the %d pixels of C's row as the "
                   "app drew them (looks: seconds, origin, row, visible, active, focus, same: %s)" % (
                       scale, palette, same, len(mine), seen))
        subprocess.run(["convert", screen_path, "-crop", "%dx%d+%d+%d" % (w + 8 * scale, h + 8 * scale,
                                                                          ox * scale + x - 4 * scale,
                                                                          oy * scale + y - 4 * scale),
                        "+repage", "PNG24:" + os.path.join(self.artifacts, label + ".png")],
                       check=True, capture_output=True)
        ring, ground = frame_ring(screen, row["geometry"], scale, (ox, oy))
        frame = max(set(ring), key=ring.count)
        measured = {"frame": round(contrast(frame, ground), 2),
                    "frame_share_at_3": round(sum(1 for p in ring if contrast(p, ground) >= 3.0) / len(ring), 3)}
        for name in ("hostTextField", "deviceTextField", "stateTextField"):
            px, py, pw, ph = probe.node(name, row)["geometry"]
            measured[name] = round(peak_contrast(screen, (ox + px, oy + py, pw, ph), scale, ground), 2)
        # What changed between the looks (the window's place, the row's, what the display showed).
        measured["looks"] = seen
        self.focused["%s@%dx" % (palette, scale)] = measured
        self.check(measured["frame"] >= 3.0 and measured["frame_share_at_3"] >= 0.9,
                   "at %dx (%s) the focus frame round the selected row is %.2f:1 against it (%.0f%% of its ring at "
                   "3:1)" % (scale, palette, measured["frame"], 100 * measured["frame_share_at_3"]))
        self.details.append("focused row at %dx (%s): frame %.2f:1" % (scale, palette, measured["frame"]))

    def offline_row(self, probe, scale):
        """Under the pointer the offline C shows no connect control: nothing is drawn where an
        available host shows its Connect button."""
        ox, oy = probe.request(op="status")["clientOrigin"]

        def hover(host):
            x, y, w, h = self.rows(probe)[host]["geometry"]
            self.display.x("xdotool", "mousemove", str((ox + x + w // 2) * scale), str((oy + y + h // 2) * scale))
        hover(B_NAME)
        b = wait("B's Connect under the pointer", lambda: (lambda r: r if probe.node("connectButton", r) else None)(
            self.rows(probe)[B_NAME]), 10)
        bx, by, bw, bh = probe.node("connectButton", b)["geometry"]
        offset = by - b["geometry"][1]
        self.pointer_away(probe)
        wait("B's Connect to go", lambda: not probe.node("connectButton", self.rows(probe)[B_NAME]), 10)
        away = read_png(self.grab(probe, "hosts_offline", scale))
        # Straight from B's row to C's: B's Connect going shows that the app has taken the move.
        hover(B_NAME)
        wait("B's Connect under the pointer again", lambda: probe.node("connectButton", self.rows(probe)[B_NAME]), 10)
        hover(C_NAME)
        self.unhovered(probe, B_NAME)
        over = read_png(self.grab(probe, "hosts_offline_hover", scale))
        c = self.rows(probe)[C_NAME]
        self.check(not any(p.get("objectName") in ROW_CONTROLS and p["objectName"] != "disclosureButton"
                           for p in walk(c) if p.get("class") == "KLTRowPart"),
                   "the offline C offers a control under the pointer at %dx: %s" % (scale, c))
        area = [int(v * scale) for v in (bx, c["geometry"][1] + offset, bw, bh)]
        self.check(changed(away.region(*area), over.region(*area)) == 0 and inked(over, [v / scale for v in area],
                                                                                   scale) == 0,
                   "at %dx something is drawn in the offline C's connect area under the pointer" % scale)
        self.check_wired(probe, "host list, pointer over the offline C at %dx" % scale)
        self.pointer_away(probe)

    def tools_menu(self, probe, scale):
        """The settings button's menu offers Quit (Ctrl+Q); every item is wired."""
        self.click_at(probe, "menuButton", scale)
        menu = wait("the tools menu", lambda: (lambda w: w if w and w.get("visible") else None)(
            probe.window("statusItemMenu")), 10)
        time.sleep(0.5)
        self.grab(probe, "tools_menu", scale, name="statusItemMenu")
        self.display.screenshot(os.path.join(self.artifacts, "screen_tools_menu@%dx.png" % scale), read=False)
        self.check_quit_item(probe.node("quitMenuItem", menu), "the tools menu", scale)
        self.check_wired(probe, "tools menu at %dx" % scale)

    def check_quit_item(self, item, where, scale):
        self.check(item and item["visible"] and item["enabled"] and item["wired"] and
                   item["text"] == "Quit Port Weaver" and item["shortcut"] == "Ctrl+Q",
                   "%s at %dx has no Quit: %s" % (where, scale, item))

    def quit_from_tray(self, probe, scale):
        """The tray icon's context click offers Quit; choosing it ends the app with status 0."""
        self.click_tray(probe, scale, "3")
        menu = wait("the tray icon's menu", lambda: (lambda w: w if w and w.get("visible") else None)(
            probe.window("statusItemContextMenu")), 10)
        time.sleep(0.5)
        self.grab(probe, "tray_menu", scale, name="statusItemContextMenu")
        self.display.screenshot(os.path.join(self.artifacts, "screen_tray_menu@%dx.png" % scale), read=False)
        self.check_quit_item(probe.node("quitMenuItem", menu), "the tray icon's menu", scale)
        self.check_wired(probe, "tray icon's menu at %dx" % scale)
        self.click_at(probe, "quitMenuItem", scale)
        self.wait_quit("Quit in the tray icon's menu", scale)

    def restart_signed_in(self, scale):
        """Started again while signed in, a click on the icon opens the host list wholly on the
        screen."""
        probe = self.app.start({"QT_SCALE_FACTOR": str(scale)})
        self.open_window(probe, scale)
        wait("the host list after the restart", lambda: all(h in self.rows(probe) for h in (B_NAME, C_NAME, D_NAME,
                                                                                           E_NAME)), 60)
        self.grown_for_list(probe, scale)
        self.window_inside(probe, scale, "restart_signed_in")
        # The keyboard starts on the host list, where the arrow keys and Return act.
        status = wait("the window to have the keyboard", lambda: (lambda s: s if s.get("windowActive") else None)(
            probe.request(op="status")), 10)
        self.check(status.get("focusWidget") == "hostsOutlineView",
                   "at %dx after a restart the keyboard is on %r" % (scale, status.get("focusWidget")))
        self.keys_act_on_list(probe, scale)
        self.check_wired(probe, "host list after a restart at %dx" % scale)
        return probe

    def keys_act_on_list(self, probe, scale):
        """After a restart the list shows where the keyboard is (the current row's focus frame, as
        after a sign-in), and the first Down selects that first row, drawn as such."""
        self.pointer_away(probe)
        rows = sorted(self.rows(probe).values(), key=lambda r: r["geometry"][1])
        first, second = rows[0], rows[1]
        self.check(first.get("current") and not any(r.get("selected") for r in rows),
                   "at %dx after a restart the keyboard is not on the first row, or a row is selected: %s" %
                   (scale, [(r.get("text"), r.get("current"), r.get("selected")) for r in rows]))
        image = read_png(self.grab(probe, "restart_focus", scale))

        def edge(row):
            """How many pixels of the ring 1 to 3 points inside the row differ from the row's ground,
            and the contrast of the ring's own colour against that ground."""
            ring, ground = frame_ring(image, row["geometry"], scale)
            frame = max(set(ring), key=ring.count)
            return sum(1 for p in ring if distance(p, ground) > 60), len(ring), contrast(frame, ground)
        framed, around, ratio = edge(first)
        unframed, _, _ = edge(second)
        self.frames["%dx" % scale] = {"first row": framed, "second row": unframed, "ring": around,
                                      "frame contrast": round(ratio, 2)}
        self.check(framed > around // 8 and unframed == 0,
                   "at %dx after a restart no focus frame shows where the keyboard is (%d of %d pixels round the "
                   "first row, %d round the second)" % (scale, framed, around, unframed))
        self.check(ratio >= 3.0, "at %dx after a restart the focus frame is %.2f:1 against its row" % (scale, ratio))
        self.key("Down")
        try:
            wait("Down to select the first row", lambda: (lambda r: r[0].get("selected"))(
                sorted(self.rows(probe).values(), key=lambda r: r["geometry"][1])), 5, step=0.1)
        except RuntimeError as error:
            self.check(False, "at %dx after a restart: %s; selected: %s" % (scale, error, [
                r.get("text") for r in self.rows(probe).values() if r.get("selected")]))
        after = read_png(self.grab(probe, "restart_down", scale))
        x, y, w, h = (int(round(v * scale)) for v in first["geometry"])
        pixels = after.region(x, y, w, h)
        ground = max(set(pixels), key=pixels.count)[:3]
        self.check(ground == tuple(probe.request(op="status")["highlight"]),
                   "at %dx the first row after Down is drawn in %s, not the selection colour" % (scale, ground))

    def escape_closes(self, probe, scale):
        """Esc closes the window; the icon opens it again, wholly on the screen."""
        self.key("Escape")
        wait("Esc to close the window", lambda: (lambda s: not s["menuletDisplayed"] and not s["windowVisible"])(
            probe.request(op="status")), 10)
        self.display.screenshot(os.path.join(self.artifacts, "screen_escape_closed@%dx.png" % scale), read=False)
        self.click_tray(probe, scale)
        wait("the window to open again", lambda: probe.request(op="status")["menuletDisplayed"], 10)
        self.window_inside(probe, scale, "reopened")

    def final_quit(self, probe, scale):
        """Quit from the window just opened: Ctrl+Q at 1x, the tools menu's item at 2x."""
        if probe.request(op="status")["menuletDisplayed"]:
            self.click_tray(probe, scale)
            wait("the window to close", lambda: not probe.request(op="status")["menuletDisplayed"], 10)
        self.click_tray(probe, scale)
        wait("the window to open in front", lambda: (lambda s: s["menuletDisplayed"] and s["windowActive"])(
            probe.request(op="status")), 10)
        if scale == 1:
            self.key("ctrl+q")
            self.wait_quit("Ctrl+Q", scale)
        else:
            self.tools_menu(probe, scale)
            self.click_at(probe, "quitMenuItem", scale)
            self.wait_quit("Quit in the tools menu", scale)

    def dialog(self, probe, scale, window, view, close_with):
        """Grabs and checks a dialog that is opening, then answers it with the button titled so."""
        wait("the %s dialog" % view, lambda: probe.laid_out(window), 10)
        image = read_png(self.grab(probe, view, scale, name=window))
        self.check_fit(probe, view + " dialog", scale, name=window, image=image)
        probe.do(op="click", name=window, text=close_with)
        wait("the %s dialog to close" % view, lambda: not (probe.window(window) or {}).get("visible"), 10)

    def menu_answers(self, probe, scale):
        """The news page, which no program of the session opens, and Check for Updates, which
        finds no update feed in the build tree: each says so in a window."""
        probe.do(op="click", name="newsMenuItem")
        alert = wait("the message that no program opens the news page", lambda: (
            lambda a: a if a and a.get("visible") else None)(probe.window("noProgramAlert")), 30)
        words = " ".join(n.get("text") or "" for n in walk(alert))
        self.check("opens web pages" in words and "web browser" in words,
                   "at %dx the news page's message says %r" % (scale, words))
        self.dialog(probe, scale, "noProgramAlert", "no_browser_news", "OK")
        probe.do(op="click", name="checkForUpdatesMenuItem")
        alert = wait("the update check's answer", lambda: (lambda a: a if a and a.get("visible") else None)(
            probe.window("updateCheckAlert")), 30)
        words = " ".join(n.get("text") or "" for n in walk(alert))
        self.check("could not check for updates" in words and "names no update feed" in words,
                   "at %dx the update check says %r" % (scale, words))
        self.dialog(probe, scale, "updateCheckAlert", "update_check_failed", "OK")
        self.details.append("news and update check answer at %dx" % scale)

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
        # No screen service runs beside the app here.
        screen = (texts.get("deskgateVersionField") or {}).get("text")
        self.check(screen == "not running", "the screen service's version in About: %r" % screen)
        self.check_wired(probe, "About at %dx" % scale)
        probe.do(op="click", name="uninstallMenuItem")
        self.dialog(probe, scale, "Uninstall", "uninstall" + suffix, "Cancel")

    def tear_down_session(self, probe, scale, suffix=""):
        if probe.text("stateTextField", self.rows(probe).get(B_NAME, {})) == "Connected":
            probe.press_connect()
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
        rows = wait("every host in the host list", lambda: (lambda r: r if all(
            h in r for h in (B_NAME, C_NAME, D_NAME, E_NAME)) else None)(self.rows(probe)), 90)
        self.display.x("xdotool", "mousemove", "5", "880")
        probe.do(op="deselect")
        self.unhovered(probe, B_NAME)
        image = read_png(self.grab(probe, "hosts_dark", 1))
        for host, row in self.rows(probe).items():
            for part in walk(row):
                if part.get("objectName") in ("hostTextField", "deviceTextField", "stateTextField"):
                    self.check(inked(image, part["geometry"], 1, READABLE) > 10,
                               "%s's %s cannot be read under a dark palette" %
                               (host, part["objectName"]))
        self.selected_offline(probe, 1, "dark")
        # The user name fields' edges stand out from the list they are drawn on.
        tray = self.open_host(probe, 1, C_NAME)
        self.pointer_away(probe)
        image = read_png(self.grab(probe, "hosts_open_dark", 1))
        field = probe.node("usernameField", tray)
        self.check(field and inked(image, field["geometry"], 1, READABLE) > 100,
                   "an SSH user name field cannot be seen under a dark palette")
        self.dark_palette = True
        probe.do(op="click", name="removeButton")
        self.dialog(probe, 1, "removeHostAlert", "remove_host_dark", "Cancel")
        self.about(probe, 1, "_dark")
        self.tear_down_session(probe, 1, "_dark")
        self.dark_palette = False
        self.app.stop()
        self.details.append("dark palette")

    def dark_at_2x(self):
        """At 200 % under the dark palette: the selected offline row, with the keyboard's frame,
        reads as at 100 %."""
        self.a.record_signed_in_user(APP_USER)
        probe = self.app.start({"KL_UI_DARK": "1", "QT_SCALE_FACTOR": "2"})
        self.open_window(probe, 2)
        wait("the sign-in view", lambda: probe.shown("signInButton"), 30)
        probe.do(op="type", name="accountEmailAddress", text=EMAIL, replace=True)
        probe.do(op="type", name="accountPassword", text=PASSWORD, replace=True)
        probe.do(op="click", name="signInButton")
        wait("every host in the host list", lambda: all(h in self.rows(probe) for h in (B_NAME, C_NAME, D_NAME,
                                                                                        E_NAME)), 90)
        self.grown_for_list(probe, 2)
        self.selected_offline(probe, 2, "dark")
        self.tear_down_session(probe, 2, "_dark")
        self.app.stop()
        self.details.append("dark palette at 2x")

    def run_road(self):
        self.dark()
        self.dark_at_2x()
        for scale in (1, 2):
            self.a.record_signed_in_user(APP_USER)
            probe = self.app.start({"QT_SCALE_FACTOR": str(scale)})
            self.open_window(probe, scale)
            self.keyboard(probe, scale)
            self.sign_in_views(probe, scale)
            self.host_list(probe, scale)
            self.about(probe, scale)
            self.menu_answers(probe, scale)
            self.tools_menu(probe, scale)
            self.key("Escape")
            wait("the tools menu to close", lambda: not (probe.window("statusItemMenu") or {}).get("visible"), 10)
            self.quit_from_tray(probe, scale)
            probe = self.restart_signed_in(scale)
            self.escape_closes(probe, scale)
            self.tear_down_session(probe, scale)
            self.final_quit(probe, scale)
            self.details.append("views at %dx" % scale)
        with open(os.path.join(self.artifacts, "measures.json"), "w") as out:
            json.dump({"selected_offline_contrast": self.contrasts, "restart_focus_frame": self.frames,
                       "focused_selected_row": self.focused}, out, indent=1, sort_keys=True)
        self.run.summary["selected_offline_contrast"] = self.contrasts
        self.run.summary["focused_selected_row"] = self.focused
        self.run.summary["restart_focus_frame"] = self.frames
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
