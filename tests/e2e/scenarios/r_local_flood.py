#!/usr/bin/python3
"""(r) Local users flood the daemon's control socket. The real daemon listens on a socket folder
of its own; users without privileges open connections to it and send, each attack in turn: small
requests of every command back to back without reading a reply, the legal frames that decode to
the most the daemon takes (of nulls, of one-byte data items, of dictionaries in an array, of nested
arrays; the first connection one over the limit), half of the largest frame and then nothing, and
four users at once with 16 connections each. Every attack runs on a quiet machine and again beside
stress-ng loading the CPUs, memory and disk. What must hold for each: root's check-in is answered
within a second, and in under 100 ms for half of them, quiet or beside the load; the daemon's
threads and descriptors stay
bounded, its resident memory stays under 100 MB above its start (its peak, reset per attack), the
descriptors come back once the flooders are gone, and a SIGTERM still ends it cleanly. Figures per
attack: the check-in times (most and median), the peak resident memory above the start."""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from processes import JsonProcess, build_dir  # noqa: E402
from scenario import Scenario  # noqa: E402
from topology import Topology  # noqa: E402

SERVICE = "com.kelvaro.portweaver.controlapp"
NOBODY = 65534
FRAME_MAGIC = 0x50494C4B
# Users of no account: the flooders give up root for these before they connect.
USERS = (65534, 65533, 65532, 65531)
# One attack opens this many connections to see the per-user cap hold; the others a few over it.
CONNECTIONS_ONCE = 3000
CONNECTIONS = 24
PER_USER_CAP = 16  # the listener's cap on one user's connections
SHAPES = ("requests", "nulls", "data", "dicts", "deep", "partial")
# What the daemon lets one control request decode to: the flooders' frames are the largest it takes.
REQUEST_LIMIT = 64 * 1024
# What the four users send at once, one shape each.
USER_SHAPES = ("requests", "nulls", "dicts", "deep")
ANSWER_WITHIN = 1.0
MEDIAN_WITHIN = 0.1
CHECK_INS_DURING = 7
# Each attack goes on at least this long: long enough for what piles up to show, short enough for
# fourteen attacks to take about a minute and a half.
FLOOD_SECONDS = 4
# Whatever is sent, what one user (or four) can make the daemon hold is bounded by what it costs,
# with either allocator.
MEMORY_ROOM_KIB = 100 * 1024
LOAD = ["stress-ng", "--cpu", "6", "--vm", "2", "--hdd", "1", "--timeout", "600"]
# What a release allocator keeps is not what the sanitizer's does: run against both builds.
RELEASE_TARGETS = ("com.kelvaro.portweaver.daemon", "klipc_peer")


def program(*parts):
    path = os.path.join(build_dir(), *parts)
    if not os.access(path, os.X_OK):
        raise RuntimeError("%s is not built" % path)
    return path


def figures(pid):
    """Threads, descriptors, resident and peak resident KiB of the process, from /proc."""
    status = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.split()[0] if value.split() else ""
    return {"threads": int(status["Threads"]), "fds": len(os.listdir("/proc/%d/fd" % pid)),
            "rss_kib": int(status["VmRSS"]), "peak_kib": int(status["VmHWM"])}


class Daemon:
    def __init__(self, run, ns):
        self.root = os.path.join(run.workdir, "root")
        self.sockets = os.path.join(run.workdir, "run")
        os.makedirs(self.root)
        os.makedirs(self.sockets)
        # The flooder gives up root before it connects: it must reach the socket as any user can.
        os.chmod(run.workdir, 0o755)
        os.chmod(self.sockets, 0o755)
        self.ns = ns
        self.env = {"KLIPC_SOCKET_DIR": self.sockets, "ASAN_OPTIONS": "detect_leaks=0"}
        # Freed memory held in a sanitizer's quarantine, or kept from the system by its allocator
        # (which a release build's gives back), would stand for the daemon's own bound.
        daemon_env = dict(self.env, KL_ROOT=self.root, KL_LOG_STDERR="1",
                          ASAN_OPTIONS="detect_leaks=0:quarantine_size_mb=0:allocator_release_to_os_interval_ms=50")
        self.log_path = os.path.join(run.workdir, "daemon.log")
        with open(self.log_path, "w") as log:
            self.proc = run.helper(ns, ["env"] + ["%s=%s" % kv for kv in daemon_env.items()]
                                   + [program("src", "daemon", "program", "com.kelvaro.portweaver.daemon")], stderr=log)

    def check_in_seconds(self):
        """Seconds root's check-in took, from connecting to the reply, or None when it got no reply
        within 10 s. Spoken here, not by a program started for it: starting one takes longer than
        the answer may on a busy machine."""
        body = bytes([10]) + struct.pack("<II", 1, 7) + b"command" + bytes([4]) + struct.pack("<Q", 1)
        request = struct.pack("<IBBHIQ", FRAME_MAGIC, 1, 2, 0, len(body), 1) + body
        started = time.monotonic()
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
                conn.settimeout(10)
                conn.connect(os.path.join(self.sockets, SERVICE))
                conn.sendall(request)
                header = receive(conn, 20)
                magic, _, kind, _, length, request_id = struct.unpack("<IBBHIQ", header)
                receive(conn, length)
        except OSError:
            return None
        took = time.monotonic() - started
        return round(took, 3) if (magic, kind, request_id) == (FRAME_MAGIC, 3, 1) else None


def receive(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def reset_peak(pid):
    """Starts the process's peak resident memory (VmHWM) over from what it holds now."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def attack(run, ns, daemon, name, floods, before):
    """Runs the flooders (uid, shape, connections) at once, checks in meanwhile, ends them; the
    attack's figures, with its problems added to the run's."""
    reset_peak(daemon.proc.pid)
    at_start = figures(daemon.proc.pid)
    flooders = []
    for uid, shape, connections in floods:
        flooder = JsonProcess(ns, [program("tests", "foundation", "ipc_peer", "klipc_peer"), "flood", SERVICE,
                                   str(uid), str(connections), shape, str(REQUEST_LIMIT)],
                              os.path.join(run.workdir, "flood-%s-%d.log" % (name, uid)), 120,
                              env={"KLIPC_SOCKET_DIR": daemon.sockets, "ASAN_OPTIONS": "detect_leaks=0"})
        run.helpers.append(flooder.proc)
        flooders.append(flooder)
    result = {"kept": 0, "refused": 0}
    started = time.monotonic()
    for flooder in flooders:
        flooding = flooder.wait_for(lambda l: str(l.get("text", "")).startswith("FLOODING"), 90)
        if not flooding:
            raise RuntimeError("%s: the flood did not get through its connections" % name)
        kept, refused = (int(n) for n in flooding[1]["text"].split()[1:3])
        result["kept"] += kept
        result["refused"] += refused
        # What the flooder still finds open at its count includes connections the daemon has not
        # reached yet on a loaded machine: the per-user cap is judged by the daemon's descriptors
        # after the flood had its time (below), and this count is only reported.
    # Check-ins one after another while the flood goes on: what the daemon holds must stay bounded
    # however long it lasts, not only at its start.
    answers = [daemon.check_in_seconds() for _ in range(CHECK_INS_DURING)]
    time.sleep(max(0, started + FLOOD_SECONDS - time.monotonic()))
    during = figures(daemon.proc.pid)
    for flooder in flooders:
        flooder.stop(grace=0.2)
    deadline = time.monotonic() + 10
    while figures(daemon.proc.pid)["fds"] > before["fds"] + 1 and time.monotonic() < deadline:
        time.sleep(0.1)
    after = figures(daemon.proc.pid)
    answered = [a for a in answers if a is not None]
    result.update(check_in_max=max(answered) if len(answered) == len(answers) else None,
                  check_in_median=median(answered) if answered else None,
                  peak_above_start_mb=round((after["peak_kib"] - before["rss_kib"]) / 1024, 1),
                  held_at_its_start_mb=round((at_start["rss_kib"] - before["rss_kib"]) / 1024, 1),
                  threads=during["threads"], fds=during["fds"])
    if len(answered) < len(answers) or max(answered) > ANSWER_WITHIN:
        run.problems.append("%s: check-in took %s s" % (name, answers))
    elif median(answered) > MEDIAN_WITHIN:
        run.problems.append("%s: check-in median %.3f s (%s)" % (name, median(answered), answers))
    if during["threads"] > before["threads"] + 2:
        run.problems.append("%s: threads grew: %d -> %d" % (name, before["threads"], during["threads"]))
    if during["fds"] > before["fds"] + PER_USER_CAP * len(floods) + 4:
        run.problems.append("%s: descriptors grew: %d -> %d" % (name, before["fds"], during["fds"]))
    if after["peak_kib"] > before["rss_kib"] + MEMORY_ROOM_KIB:
        run.problems.append("%s: resident memory peaked %d KiB above its start" % (name, after["peak_kib"] - before["rss_kib"]))
    if after["fds"] > before["fds"] + 1:
        run.problems.append("%s: descriptors left behind: %d -> %d" % (name, before["fds"], after["fds"]))
    return result


def main():
    run = Scenario("(r) local flood of the control socket")
    with run.guard(), Topology() as topology:
        ns = topology.namespace("local")
        daemon = Daemon(run, ns)
        for _ in range(40):
            if daemon.check_in_seconds() is not None:
                break
            time.sleep(0.5)
        else:
            raise RuntimeError("the daemon did not answer")
        run.summary["check_in_before"] = [daemon.check_in_seconds() for _ in range(3)]
        before = run.summary["daemon_before"] = figures(daemon.proc.pid)

        attacks = [(shape, [(NOBODY, shape, CONNECTIONS_ONCE if shape == "nulls" else CONNECTIONS)]) for shape in SHAPES]
        attacks.append(("users", [(uid, shape, PER_USER_CAP) for uid, shape in zip(USERS, USER_SHAPES)]))
        results = run.summary["attacks"] = {}
        for loaded in (False, True):
            load = None
            if loaded:
                # The disk worker writes in the run's own folder, gone with it.
                load = run.helper(ns, ["env", "-C", run.workdir] + LOAD + ["--temp-path", run.workdir])
                time.sleep(1)
            try:
                for name, floods in attacks:
                    label = name + (" beside load" if loaded else "")
                    results[label] = attack(run, ns, daemon, label, floods, before)
            finally:
                if load:
                    load.terminate()
                    load.wait(20)

        run.summary["daemon_after"] = figures(daemon.proc.pid)
        daemon.proc.terminate()
        run.summary["daemon_exit"] = daemon.proc.wait(20)
        if run.summary["daemon_exit"] != 0:
            run.problems.append("daemon exit status %s" % run.summary["daemon_exit"])
        with open(daemon.log_path, errors="replace") as log:
            if any("AddressSanitizer" in l or "runtime error" in l for l in log):
                run.problems.append("sanitizer report in the daemon's log")
    run.finish("the daemon answered during every flood, bounded")


if __name__ == "__main__":
    main()
