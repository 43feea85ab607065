#!/usr/bin/python3
"""(m) The demonstration command (scripts/demo --check): the stand-in account and rendezvous
servers, two daemons behind NATs with avahi-daemon and B's sshd, signed in through the control
protocol, each in the other's host list, the tunnel from A to B connected (message 10 states up to
5), the printed ssh command run and working through the published port, then disconnected, A's
sign-out broadcast to its control client, and the demo's folder gone. First, without a build
(KL_BUILD_DIR an empty folder), the demo says where it looked and what to do, and --check reports
that as a failure with the same text."""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "..", "scripts", "demo")
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from processes import last_json  # noqa: E402


def without_a_build():
    """The no-build run's summary and what is wrong with it (empty when nothing is)."""
    empty = tempfile.mkdtemp(prefix="kl-no-build-")
    try:
        result = subprocess.run(["timeout", "-k", "5", "60", "/usr/bin/python3", DEMO, "--check"],
                                env=dict(os.environ, KL_BUILD_DIR=empty), capture_output=True, text=True)
    finally:
        shutil.rmtree(empty, ignore_errors=True)
    summary = last_json(result.stdout)
    if summary.get("result") == "skipped":
        return summary, []
    details = summary.get("details", "")
    faults = ["exit status %d, not 1" % result.returncode] if result.returncode != 1 else []
    faults += ["result %r, not failed" % summary.get("result")] if summary.get("result") != "failed" else []
    faults += ["the details lack %r" % text for text in ("no build found", empty, "KL_BUILD_DIR=" + empty,
                                                          "cmake --build --preset asan") if text not in details]
    faults += ["standard error lacks the details"] if not details or details not in result.stderr else []
    if faults:
        faults.append("stdout %r, stderr %r" % (result.stdout[-500:], result.stderr[-800:]))
    return summary, faults


if __name__ == "__main__":
    summary, faults = without_a_build()
    if summary.get("result") == "skipped":
        print(json.dumps(summary))
        sys.exit(4)
    if faults:
        print(json.dumps({"scenario": "(m) demo", "result": "failed",
                          "details": "without a build: " + "; ".join(faults)}))
        sys.exit(1)
    before = set(glob.glob("/tmp/kl-demo-*"))
    result = subprocess.run(["timeout", "-k", "5", "270", "/usr/bin/python3", DEMO, "--check"])
    left = set(glob.glob("/tmp/kl-demo-*")) - before
    if left:
        print('{"scenario": "(m) demo", "result": "failed", "details": "left behind: %s"}' % sorted(left))
        sys.exit(1)
    sys.exit(result.returncode)
