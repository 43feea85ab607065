#!/usr/bin/python3
"""(r) Local users flood the daemon's control socket. The real daemon listens on a socket folder
of its own; users without privileges open connections to it and send, each attack in turn: small
requests of every command back to back without reading a reply, the legal frames that decode to
the most the daemon takes (of nulls, of one-byte data items, of dictionaries in an array, of nested
arrays; the first connection one over the limit), half of the largest frame and then nothing, and
four users at once with 16 connections each. Every attack runs on a quiet machine and again beside
stress-ng loading the CPUs, memory and disk. What must hold for each: every one of root's check-ins
is answered; the daemon's threads and descriptors stay bounded, its resident memory stays under
100 MB above its start (its peak, reset per attack), the descriptors come back once the flooders
are gone, and a SIGTERM still ends it cleanly.

Then what many users hold, quiet and beside stress-ng --cpu 6: 32 users with 16 idle connections
each (one check-in, then silence) fill the listener's total, and root's check-ins and the served
desktop user's are all answered; 8 users' idle connections fill the 128 broadcast slots, and a
control app of another user that connects meanwhile hears the daemon's restart message, then and
after the flooders have gone; one user at its cap opens connection after connection, and the daemon
refuses them without reading the user and group files for each (fewer read calls than refusals).

Figures per attack: root's check-in times (count answered, median and most), the peak resident
memory above the start. How fast root is answered beside a flood is reported, not judged: on a
machine loaded past its cores it measures the machine."""
import os
import select
import signal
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
# What root's check-ins are hoped to take; reported beside the figures, not judged.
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
# Users of no account that hold idle connections (32 of them fill the listener's total, 8 the 128
# broadcast slots), the machine's served desktop user, a control app's user, a connect storm's user.
HOLDERS = tuple(61000 + i for i in range(32))
SLOT_HOLDERS = 8
SERVED_USER = 61100
APP_USER = 61101
STORM_USER = 61102
# The storm: this many connections past the user's cap, from a few processes at once.
STORM_PROCESSES = 4
STORM_ATTEMPTS = 5000
CPU_LOAD = ["stress-ng", "--cpu", "6", "--timeout", "600"]
CHECK_IN = 1
ASK_OTHERS_TO_RESTART = 12
RESTART = 5
# What a release allocator keeps is not what the sanitizer's does: run against both builds.
RELEASE_TARGETS = ("com.kelvaro.portweaver.daemon", "klipc_peer")
# Twenty attacks of a few seconds each, and the holders' 512 connections made one by one.
LIMIT_SECONDS = 450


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
        # logind's record of seat0 names the desktop user the machine serves.
        seats = os.path.join(self.root, "run", "systemd", "seats")
        os.makedirs(seats)
        with open(os.path.join(seats, "seat0"), "w") as f:
            f.write("STATE=active\nACTIVE_UID=%d\n" % SERVED_USER)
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

    def path(self):
        return os.path.join(self.sockets, SERVICE)

    def read_calls(self):
        """The read calls the daemon has made, from /proc."""
        with open("/proc/%d/io" % self.proc.pid) as f:
            return next(int(l.split()[1]) for l in f if l.startswith("syscr:"))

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


def check_ins(run, name, answers):
    """The figures of root's check-ins; a problem when one went unanswered."""
    answered = [a for a in answers if a is not None]
    if len(answered) < len(answers):
        run.problems.append("%s: root's check-ins unanswered: %s" % (name, answers))
    return {"check_ins_answered": "%d of %d" % (len(answered), len(answers)),
            "check_in_median": median(answered) if answered else None,
            "check_in_max": max(answered) if answered else None,
            "check_in_hoped": bool(answered) and max(answered) <= ANSWER_WITHIN and median(answered) <= MEDIAN_WITHIN}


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
    result.update(check_ins(run, name, answers))
    result.update(peak_above_start_mb=round((after["peak_kib"] - before["rss_kib"]) / 1024, 1),
                  held_at_its_start_mb=round((at_start["rss_kib"] - before["rss_kib"]) / 1024, 1),
                  threads=during["threads"], fds=during["fds"])
    if during["threads"] > before["threads"] + 2:
        run.problems.append("%s: threads grew: %d -> %d" % (name, before["threads"], during["threads"]))
    if during["fds"] > before["fds"] + PER_USER_CAP * len(floods) + 4:
        run.problems.append("%s: descriptors grew: %d -> %d" % (name, before["fds"], during["fds"]))
    if after["peak_kib"] > before["rss_kib"] + MEMORY_ROOM_KIB:
        run.problems.append("%s: resident memory peaked %d KiB above its start" % (name, after["peak_kib"] - before["rss_kib"]))
    if after["fds"] > before["fds"] + 1:
        run.problems.append("%s: descriptors left behind: %d -> %d" % (name, before["fds"], after["fds"]))
    return result


def frame(request_id, command, authorization=None):
    """A control request (a message when request_id is 0) of command, with an authorization item."""
    entries = []
    if authorization is not None:
        entries.append((b"authorization", bytes([7]) + struct.pack("<I", len(authorization)) + authorization))
    entries.append((b"command", bytes([4]) + struct.pack("<Q", command)))
    body = bytes([10]) + struct.pack("<I", len(entries)) + b"".join(
        struct.pack("<I", len(k)) + k + v for k, v in entries)
    return struct.pack("<IBBHIQ", FRAME_MAGIC, 1, 2 if request_id else 1, 0, len(body), request_id) + body


def read_frame(conn):
    """(kind, command) of the next frame from the daemon."""
    _, _, kind, _, length, _ = struct.unpack("<IBBHIQ", receive(conn, 20))
    body = receive(conn, length)
    at = body.find(b"command\x04")
    return kind, struct.unpack("<Q", body[at + 8:at + 16])[0] if at >= 0 else None


def as_user(uid, work):
    """A child process that gives up root for uid and runs work(out), out its half of a pipe; the
    child and the parent's half of the pipe."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read_end)
            os.setgroups([])
            os.setresgid(uid, uid, uid)
            os.setresuid(uid, uid, uid)
            work(write_end)
            code = 0
        finally:
            os._exit(code)
    os.close(write_end)
    return pid, read_end


def said(fd, timeout):
    """The next line a child wrote, or None when none came within timeout."""
    line = b""
    deadline = time.monotonic() + timeout
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        byte = os.read(fd, 1)
        if not byte:
            return None
        line += byte
    return line.decode().strip()


def end_children(children):
    for pid, fd in children:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(fd)


def holder(path, connections, then=None):
    """A user that opens connections, checks in once on each and stays silent; says how many the
    daemon kept and refused, then runs then(out) or waits to be ended."""
    def work(out):
        kept, refused, held = 0, 0, []
        for _ in range(connections):
            conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            conn.settimeout(30)
            try:
                conn.connect(path)
                conn.sendall(frame(1, CHECK_IN))
                read_frame(conn)
                held.append(conn)
                kept += 1
            except (OSError, ConnectionError):
                refused += 1
                conn.close()
        os.write(out, b"%d %d\n" % (kept, refused))
        if then:
            then(out, held)
        while True:
            signal.pause()
    return work


def listen_for_restarts(out, held):
    """A control app's part: says HEARD for every restart message the daemon sends it."""
    conn = held[0]
    conn.settimeout(None)
    while True:
        _, command = read_frame(conn)
        if command == RESTART:
            os.write(out, b"HEARD\n")


def storm(path, attempts):
    """A user at its cap: connects again and again, each refused; says how many were."""
    def work(out):
        refused = 0
        for _ in range(attempts):
            conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            conn.settimeout(10)
            try:
                conn.connect(path)
                if conn.recv(1) == b"":
                    refused += 1
            except OSError:
                pass
            finally:
                conn.close()
        os.write(out, b"%d\n" % refused)
    return work


def hold_all(children, what):
    """The kept and refused counts the holders said, once all have; raises when one did not."""
    kept = refused = 0
    for _, fd in children:
        line = said(fd, 60)
        if line is None:
            raise RuntimeError("%s: a holder did not get through its connections" % what)
        k, r = line.split()
        kept, refused = kept + int(k), refused + int(r)
    return kept, refused


def ask_others_to_restart(daemon):
    """Root asks every other control app to restart (an authorized request, no reply)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
        conn.settimeout(10)
        conn.connect(daemon.path())
        conn.sendall(frame(0, ASK_OTHERS_TO_RESTART, bytes(32)))
        # Held open until the daemon has handled it: a check-in on the same connection answers after.
        conn.sendall(frame(2, CHECK_IN))
        read_frame(conn)


def fill_the_total(run, daemon, name):
    """32 users hold 16 idle connections each; root and the served user check in meanwhile."""
    children = [as_user(uid, holder(daemon.path(), PER_USER_CAP)) for uid in HOLDERS]
    try:
        kept, refused = hold_all(children, name)
        answers = [daemon.check_in_seconds() for _ in range(CHECK_INS_DURING)]
        served = as_user(SERVED_USER, holder(daemon.path(), 1))
        line = said(served[1], 30)
        end_children([served])
        if line != "1 0":
            run.problems.append("%s: the served user's check-in was refused (%s)" % (name, line))
        result = {"kept": kept, "refused": refused, "served_user_kept_refused": line}
        result.update(check_ins(run, name, answers))
        return result
    finally:
        end_children(children)


def fill_the_slots(run, daemon, name):
    """8 users hold 16 idle connections each; a control app of another user connects and must hear
    root's restart request, then and once the others have gone."""
    children = [as_user(uid, holder(daemon.path(), PER_USER_CAP)) for uid in HOLDERS[:SLOT_HOLDERS]]
    app = None
    try:
        kept, refused = hold_all(children, name)
        app = as_user(APP_USER, holder(daemon.path(), 1, listen_for_restarts))
        if said(app[1], 30) != "1 0":
            raise RuntimeError("%s: the control app was not served" % name)
        answers = [daemon.check_in_seconds() for _ in range(CHECK_INS_DURING)]
        ask_others_to_restart(daemon)
        heard = said(app[1], 10) == "HEARD"
        end_children(children)
        children = []
        ask_others_to_restart(daemon)
        heard_after = said(app[1], 10) == "HEARD"
        if not heard or not heard_after:
            run.problems.append("%s: the control app heard the restart: %s while the others held the slots, %s after"
                                % (name, heard, heard_after))
        result = {"kept": kept, "refused": refused, "app_heard": heard, "app_heard_after": heard_after}
        result.update(check_ins(run, name, answers))
        return result
    finally:
        end_children(children + ([app] if app else []))


def storm_past_the_cap(run, daemon, name):
    """One user holds its 16 connections and opens more as fast as it can from a few processes;
    root checks in meanwhile."""
    held = as_user(STORM_USER, holder(daemon.path(), PER_USER_CAP))
    children = [held]
    try:
        hold_all(children, name)
        reads_before = daemon.read_calls()
        storms = [as_user(STORM_USER, storm(daemon.path(), STORM_ATTEMPTS)) for _ in range(STORM_PROCESSES)]
        children += storms
        answers = [daemon.check_in_seconds() for _ in range(CHECK_INS_DURING)]
        refused = 0
        for _, fd in storms:
            line = said(fd, 300)
            if line is None:
                raise RuntimeError("%s: the storm did not end" % name)
            refused += int(line)
        reads = daemon.read_calls() - reads_before
        # Each refusal that read the user and group files made several read calls; refusals that
        # ask nothing make none.
        if refused < STORM_PROCESSES * STORM_ATTEMPTS * 9 // 10:
            run.problems.append("%s: only %d of the storm's connections were refused" % (name, refused))
        if reads * 2 > refused:
            run.problems.append("%s: %d read calls for %d refusals" % (name, reads, refused))
        result = {"refused": refused, "daemon_read_calls": reads}
        result.update(check_ins(run, name, answers))
        return result
    finally:
        end_children(children)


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

        held = run.summary["held_by_users"] = {}
        for loaded in (False, True):
            load = run.helper(ns, CPU_LOAD) if loaded else None
            try:
                for name, attack_of in (("total", fill_the_total), ("slots", fill_the_slots),
                                        ("storm", storm_past_the_cap)):
                    label = name + (" beside stress-ng --cpu 6" if loaded else "")
                    held[label] = attack_of(run, daemon, label)
                    deadline = time.monotonic() + 10
                    while figures(daemon.proc.pid)["fds"] > before["fds"] + 1 and time.monotonic() < deadline:
                        time.sleep(0.1)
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
