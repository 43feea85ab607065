"""portweaver-uitest, the control app with its UI probe, run in a host namespace as an
unprivileged user: started, stopped, and its logs searched for sanitizer reports."""

import json
import os
import shutil
import subprocess
import time

from daemons import wait
from processes import backstop_seconds, build_dir
from topology import Topology
from ui_probe import UIProbe

APP_USER = 65534  # nobody
SANITIZER_MARKS = ("AddressSanitizer", "runtime error:")


class App:
    def __init__(self, run, ns, env, home, limit_seconds=240, program=None):
        """program: the app with the probe to run (default: the build's portweaver-uitest)."""
        self.run, self.ns, self.env, self.limit = run, ns, env, limit_seconds
        self.program = program or os.path.join(build_dir(), "src", "controlapp", "program", "portweaver-uitest")
        self.probe_path = os.path.join(home, "probe.sock")
        self.logs = []
        self.proc = self.probe = None

    def start(self, extra_env=None, launched=True):
        """The probe of a freshly started app; extra_env adds to the app's environment. launched:
        wait until the app's launch has finished (a launch that stops in a dialog never does)."""
        if os.path.exists(self.probe_path):
            os.unlink(self.probe_path)
        log_path = os.path.join(self.run.workdir, "app-%d.log" % len(self.logs))
        self.logs.append(log_path)
        argv = ["timeout", "-k", "5", str(backstop_seconds(self.limit)), "setpriv", "--reuid=%d" % APP_USER,
                "--regid=%d" % APP_USER,
                "--clear-groups", self.program]
        with open(log_path, "w") as log:
            self.proc = subprocess.Popen(self.ns.command(argv), env=dict(os.environ, **self.env, **(extra_env or {})),
                                         stdout=log, stderr=log)
        self.run.helpers.append(self.proc)
        wait("the UI probe", lambda: os.path.exists(self.probe_path) or self.proc.poll() is not None, 60, step=0.2)
        if self.proc.poll() is not None:
            raise RuntimeError("the app ended with status %d" % self.proc.returncode)
        self.probe = UIProbe(self.probe_path)
        # The probe answers from the launch's wait for the daemon on, and the launch chooses its view
        # last: a click before then may be undone.
        if launched:
            wait("the app's launch to finish", lambda: self.probe.request(op="status").get("launchFinished"), 60)
        return self.probe

    def stop(self):
        if self.probe:
            self.probe.close()
            self.probe = None
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def sanitizer_lines(self):
        lines = []
        for path in self.logs:
            with open(path, errors="replace") as log:
                lines += [l for l in log if any(mark in l for mark in SANITIZER_MARKS)]
        return lines


class AppRoad:
    """A scenario's way through the app: what it saw (details), what went wrong (the run's
    problems), and the evidence it keeps when it fails. Subclasses set self.app in set_up."""

    # The files of the work folder kept as evidence.
    EVIDENCE = (".log",)

    def __init__(self, run, artifacts, name):
        self.run, self.artifacts, self.name = run, artifacts, name
        self.details = []
        self.app = None

    def check(self, ok, text):
        if not ok:
            self.run.problems.append(text)
        return ok

    def keep_evidence(self):
        """A screenshot of the window, the widget trees and every log, into the artifacts folder."""
        probe = self.app.probe if self.app else None
        if probe:
            try:
                probe.request(op="grab", path=os.path.join(self.artifacts, self.name + "_failed.png"))
                with open(os.path.join(self.artifacts, self.name + "_failed.json"), "w") as out:
                    json.dump(probe.windows(), out, indent=1)
            except (OSError, RuntimeError, ValueError):
                pass
        for folder, _, files in os.walk(self.run.workdir):
            for name in files:
                if name.endswith(self.EVIDENCE):
                    shutil.copy(os.path.join(folder, name), self.artifacts)


def artifacts_folder(name):
    """$KL_ARTIFACTS_DIR/name (default: the build folder's e2e-artifacts), writable by the app."""
    folder = os.path.join(os.environ.get("KL_ARTIFACTS_DIR", os.path.join(build_dir(), "e2e-artifacts")), name)
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o777)
    return folder


def drive(run, road, daemons=()):
    """Sets the road up in a topology of its own and runs it (road: set_up, run_road, check,
    keep_evidence, app); keeps the evidence when it fails, and counts a sanitizer report in the
    app's log or in the named daemons' logs as a problem."""
    started = time.monotonic()
    with run.guard(), Topology() as topology:
        try:
            road.set_up(topology)
            road.run_road()
        except Exception:
            road.keep_evidence()
            raise
        finally:
            if getattr(road, "app", None):
                road.app.stop()
                sanitized = road.app.sanitizer_lines()
                road.check(not sanitized, "sanitizer reports in the app: %s" % sanitized[:3])
            for daemon in filter(None, (getattr(road, name, None) for name in daemons)):
                reports = [l for l in daemon.log_tail(100000) if any(m in l for m in SANITIZER_MARKS)]
                road.check(not reports, "sanitizer reports in %s: %s" % (daemon.name, reports[:3]))
    run.summary["seconds"] = round(time.monotonic() - started, 1)
