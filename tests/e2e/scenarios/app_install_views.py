#!/usr/bin/python3
"""(app_install_views) What a new user sees when the daemon cannot be installed, on a virtual display
(Xvfb) with a window manager (openbox) and a tray (trayer), at 100 % and at 200 % (QT_SCALE_FACTOR=2)
on a 1280x900 screen. The app with its UI probe runs as an unprivileged user from a bundle of that
user's, with no daemon answering and none installed; a stand-in for pkexec (tests/standins/pkexec)
answers as the real one or the root helper would:
- the helper refuses the bundle (status 4, its own line on standard error): the window opens on a
  view that says the service could not be installed, gives the helper's own line, and the way on
  (the package's command for an administrator, Try Again, Quit); the sign-in view is not offered;
  every text fits, is drawn, and the window lies on the screen;
- Try Again, with pkexec now finding no authentication agent (127 and pkexec's words): pkexec is
  asked again and the view says so, with a desktop session's agent as the way on; Quit ends the
  app with status 0;
- the user dismisses the dialog (126): the window says so as it does any failed install, with the
  way on; its Try Again asks pkexec again, and Quit ends the app with status 0.
Every screenshot is kept in $KL_ARTIFACTS_DIR/app_install_views (default: the build folder's
e2e-artifacts), named after the view and the scale."""

import json
import os
import plistlib
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from app_desktop import make_bundle  # noqa: E402
from control_app import APP_USER, App, AppRoad, artifacts_folder, drive  # noqa: E402
from daemons import wait  # noqa: E402
from png import read_png  # noqa: E402
from processes import skipped_for_build, ui_probe_missing  # noqa: E402
from scenario import Scenario  # noqa: E402
from xdisplay import Display, inked  # noqa: E402

LIMIT_SECONDS = 300

NAME = "(app_install_views) what the control app shows when the daemon cannot be installed"
STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "standins", "pkexec", "pkexec")
SCREEN_SERVICE = "com.kelvaro.portweaver.service.deskgate"


class InstallViewsRoad(AppRoad):
    def __init__(self, run, artifacts):
        AppRoad.__init__(self, run, artifacts, "app_install_views")

    def set_up(self, topology):
        workdir = self.run.workdir
        os.chmod(workdir, 0o755)
        ns = topology.namespace("app")
        self.display = Display(self.run, ns, workdir)
        # The user's own copy of the bundle (as unpacked from the archive); the screen service is
        # left out, nothing here needs it.
        self.bundle = make_bundle(os.path.join(workdir, "user", "PortWeaver"), owner=APP_USER)
        os.remove(os.path.join(self.bundle, "libexec", SCREEN_SERVICE))
        # pkexec is the stand-in; it answers as the file says, and counts its calls.
        bin_dir = os.path.join(workdir, "bin")
        os.makedirs(bin_dir)
        shutil.copy(STANDIN, os.path.join(bin_dir, "pkexec"))
        os.chmod(os.path.join(bin_dir, "pkexec"), 0o755)
        self.answer_file, self.calls_file = os.path.join(workdir, "pkexec-answer"), os.path.join(workdir, "pkexec-calls")
        for path in (self.answer_file, self.calls_file):
            open(path, "w").close()
            os.chmod(path, 0o666)
        # No daemon answers and none is installed: an empty state root and socket folder.
        root, sockets = os.path.join(workdir, "root"), os.path.join(workdir, "run")
        for folder in (root, sockets):
            os.makedirs(folder)
            os.chmod(folder, 0o755)
        home = os.path.join(workdir, "home")
        os.makedirs(home)
        # The user declined moving the bundle for good: the launch goes straight to the install.
        preferences = os.path.join(home, ".config", "Kelvaro", "Preferences")
        os.makedirs(preferences)
        with open(os.path.join(preferences, "com.kelvaro.portweaver.controlapp.plist"), "wb") as f:
            plistlib.dump({"moveToApplicationsFolderAlertSuppress": True}, f)
        for folder, dirs, files in os.walk(home):
            for name in [folder] + [os.path.join(folder, n) for n in files]:
                os.chown(name, APP_USER, APP_USER)
        os.chmod(home, 0o700)
        env = {"KL_ROOT": root, "KLIPC_SOCKET_DIR": sockets, "HOME": home, "XDG_RUNTIME_DIR": home,
               "XDG_CONFIG_HOME": os.path.join(home, ".config"), "XDG_DATA_HOME": os.path.join(home, ".local/share"),
               "QT_QPA_PLATFORM": "xcb", "DISPLAY": self.display.name, "KL_UI_PROBE": os.path.join(home, "probe.sock"),
               "ASAN_OPTIONS": "detect_leaks=0", "PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
               "KL_PKEXEC_ANSWER": self.answer_file, "KL_PKEXEC_CALLS": self.calls_file}
        self.app = App(self.run, ns, env, home, limit_seconds=120,
                       program=os.path.join(self.bundle, "bin", "portweaver"))

    def answer(self, word):
        with open(self.answer_file, "w") as f:
            f.write(word + "\n")

    def calls(self):
        with open(self.calls_file) as f:
            return [line.split() for line in f if line.strip()]

    def click(self, probe, name, scale):
        """A real click (the X server's) on the middle of a widget."""
        x, y, w, h = (v * scale for v in probe.do(op="geometry", name=name)["geometry"])
        self.display.x("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")

    def shots(self, probe, view, scale, name=None):
        """The window's own picture and the whole display's, kept; the window's, read."""
        path = os.path.join(self.artifacts, "%s@%dx.png" % (view, scale))
        probe.do(op="grab", path=path, **({"name": name} if name else {}))
        time.sleep(0.3)
        self.display.screenshot(os.path.join(self.artifacts, "screen_%s@%dx.png" % (view, scale)), read=False)
        return read_png(path)

    def readable(self, probe, image, view, scale, name=None):
        """Every text of the window fits its place and is drawn."""
        texts = probe.do(op="layout", **({"name": name} if name else {}))["texts"]
        self.check(texts, "%s at %dx: no texts" % (view, scale))
        for text in texts:
            self.check(text["fits"], "%s at %dx: %s %r is clipped (%s < %s)" % (
                view, scale, text["objectName"], text["text"], text["geometry"][2:], text["sizeHint"]))
            if text["text"] and text["class"] == "QLabel":
                self.check(inked(image, text["geometry"], scale) > 10 * scale, "%s at %dx: %r is not drawn" % (
                    view, scale, text["text"]))

    def on_screen(self, probe, view, scale):
        status = probe.request(op="status")
        x, y, w, h = status["windowGeometry"]
        sx, sy, sw, sh = status["screenGeometry"]
        self.check(status["menuletDisplayed"] and sx <= x and sy <= y and x + w <= sx + sw and y + h <= sy + sh,
                   "%s at %dx: the window %s is not shown inside the screen %s" % (view, scale, [x, y, w, h],
                                                                                 [sx, sy, sw, sh]))

    def ended(self, how, scale, expected):
        try:
            status = self.app.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.check(False, "%s at %dx: the app did not end" % (how, scale))
            self.app.stop()
            return
        self.app.probe.close()
        self.app.probe = None
        self.check(status == expected, "%s at %dx: the app ended with status %d, not %d" % (how, scale, status,
                                                                                          expected))

    def refused(self, scale):
        """The helper refuses the user's bundle: the window says so in the helper's words, with the
        way on, and offers no sign-in."""
        open(self.calls_file, "w").close()
        self.answer("refuse")
        probe = self.app.start({"QT_SCALE_FACTOR": str(scale)})
        wait("the view of the failed install", lambda: probe.shown("problemTitle"), 30)
        self.check(not probe.shown("signInButton") and not probe.shown("accountEmailAddress"),
                   "at %dx the sign-in is offered with no daemon to sign in" % scale)
        calls = self.calls()
        self.check(calls == [[os.path.join(self.bundle, "libexec", "portweaver-root-helper"), "install-daemon",
                              self.bundle]], "at %dx pkexec was asked %s" % (scale, calls))
        helper_line = "refused %s: owned by uid %d, neither root nor the administrator who asked" % (self.bundle,
                                                                                                  APP_USER)
        reason, command = probe.text("problemReason"), probe.text("problemCommand")
        self.check(probe.text("problemTitle") == "The Port Weaver service could not be installed",
                   "at %dx the title says %r" % (scale, probe.text("problemTitle")))
        self.check(reason == "The installer refused this copy of Port Weaver: " + helper_line,
                   "at %dx the reason says %r" % (scale, reason))
        self.check(command.startswith("sudo apt install ./portweaver_") and command.endswith(".deb"),
                   "at %dx the command is %r" % (scale, command))
        self.check("Try Again" in probe.text("problemAdvice"), "at %dx the advice: %r" % (scale,
                                                                                       probe.text("problemAdvice")))
        for button in ("tryAgainButton", "quitButton", "copyCommandButton"):
            node = probe.node(button)
            self.check(node and node["visible"] and node["enabled"] and node["wired"], "at %dx %s: %s" % (
                scale, button, node))
        self.on_screen(probe, "install_refused", scale)
        self.readable(probe, self.shots(probe, "install_refused", scale), "install_refused", scale)
        self.details.append("refused bundle at %dx" % scale)
        return probe

    def no_agent_then_quit(self, probe, scale):
        """Try Again asks pkexec again, which now finds no authentication agent; Quit ends the app."""
        self.answer("no-agent")
        self.click(probe, "tryAgainButton", scale)
        wait("pkexec to be asked again", lambda: len(self.calls()) == 2, 30, step=0.2)
        wait("the view to say there is no agent", lambda: "No authentication agent" in (
            probe.text("problemReason") or ""), 30, step=0.2)
        advice = probe.text("problemAdvice")
        self.check("desktop session, whose authentication agent asks for the password" in advice and
                   "Try Again" in advice, "at %dx the advice without an agent: %r" % (scale, advice))
        self.check(not probe.shown("signInButton"), "at %dx the sign-in shows after Try Again" % scale)
        self.on_screen(probe, "install_no_agent", scale)
        self.readable(probe, self.shots(probe, "install_no_agent", scale), "install_no_agent", scale)
        self.click(probe, "quitButton", scale)
        self.ended("Quit in the failed install's view", scale, 0)
        self.details.append("no agent and Quit at %dx" % scale)

    def dismissed(self, scale):
        """The user dismissed the dialog: the window says so as it does any failed install, with
        Try Again, which asks again, and Quit, which ends the app with status 0."""
        open(self.calls_file, "w").close()
        self.answer("dismissed")
        probe = self.app.start({"QT_SCALE_FACTOR": str(scale)})
        wait("the view of the dismissed dialog", lambda: probe.text("problemReason") ==
             "The request for an administrator's password was dismissed.", 30, step=0.2)
        advice = probe.text("problemAdvice")
        self.check(advice.startswith("Choose Try Again to be asked for the password again."),
                   "at %dx the advice after a dismissed dialog: %r" % (scale, advice))
        self.check(not probe.shown("signInButton"), "at %dx the sign-in shows after a dismissed dialog" % scale)
        for button in ("tryAgainButton", "quitButton", "copyCommandButton"):
            node = probe.node(button)
            self.check(node and node["visible"] and node["enabled"] and node["wired"], "at %dx %s: %s" % (
                scale, button, node))
        self.on_screen(probe, "install_dismissed", scale)
        self.readable(probe, self.shots(probe, "install_dismissed", scale), "install_dismissed", scale)
        self.click(probe, "tryAgainButton", scale)
        wait("pkexec to be asked again", lambda: len(self.calls()) == 2, 30, step=0.2)
        self.click(probe, "quitButton", scale)
        self.ended("Quit after a dismissed dialog", scale, 0)
        self.details.append("dismissed, Try Again and Quit at %dx" % scale)

    def run_road(self):
        for scale in (1, 2):
            probe = self.refused(scale)
            self.no_agent_then_quit(probe, scale)
            self.dismissed(scale)


def main():
    reason = ui_probe_missing()
    if reason:
        print(json.dumps(skipped_for_build(NAME, reason)))
        return 4
    run = Scenario(NAME)
    tool = next((t for t in ("Xvfb", "openbox", "trayer", "xdotool", "xwininfo", "import", "setpriv")
                 if not shutil.which(t)), None)
    if tool:
        print(json.dumps({"scenario": NAME, "result": "skipped", "details": "missing " + tool}))
        return 4
    road = InstallViewsRoad(run, artifacts_folder("app_install_views"))
    drive(run, road)
    if run.problems:
        road.keep_evidence()
    run.finish("; ".join(road.details), check_sanitizers=False)


if __name__ == "__main__":
    sys.exit(main())
