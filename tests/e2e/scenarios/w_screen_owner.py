#!/usr/bin/python3
"""(w) The account's viewer reaches only the screen of the user the machine serves. A real daemon A
behind a cone NAT, signed in by root, whose seat0 names the desktop user SERVED (logind's record under
A's root); two virtual displays on A, the served user's and nobody's; a peer of the account (a
tunnel node behind its own NAT) that forwards a local port to A's screen port 7001 and one to its
input port 7002, and the viewer stand-in connecting through them.
First the served user's service takes the viewer: hello, and its click lands on the served user's
display. Then:
(a) nobody starts the installed screen service on its own display first; the served user's copy
    exits 3. The account's viewer through the tunnel is refused, nobody's service logs no viewer and
    nobody's pointer does not move to where the viewer points.
(b) the served user's service exits and nobody listens on 127.0.0.1:7001 at once (greeting as the
    service does), while the daemon's scan still offers the screen (held so: a second process of the
    served user's runs the installed program, stuck on a display that never answers): the next
    viewer is refused, and nobody's
    listener is not even connected to and receives 0 bytes (the daemon's log says why: user 65534
    listens there).
(c) four of nobody's threads connect to 127.0.0.1:7001 and close at once for 15 s: the service
    drains them, so that 7001's listen queue, where the daemon's connection for the viewer through
    the tunnel waits behind the flood's, has room most of the time (under three quarters full at
    the median look, every 0.1 s); that viewer and the served user's own viewer on ::1 each get
    their hello, the latter within 1 s, every time.
(d) nobody's checked-in control client hears none of the account's broadcasts while root's asks for
    the tunnel to the peer and it goes through states 1 to 5 (root's own client hears them).
(e) the served user's service started again takes a viewer, and the viewer's input through four new
    forwards of the peer's to A's input port, two to 127.0.0.1 and two to ::1 (every 20 ms on each),
    moves the served user's pointer. nobody then holds 60,000 UDP sockets (5 processes, port 0 on
    127.0.x.y): 500 timed datagrams of one forward all reach the input port (their median and
    slowest delays are reported, not judged: on a loaded machine they say how loaded it is;
    bench/owner_lookup measures what a lookup costs among many sockets).
(f) nobody runs a bind loop on 127.0.0.1:7002 and [::1]:7002 before the served user's service exits;
    the input goes on on every forward, and a burst of 40 datagrams 2 ms apart follows the exit at
    once: nobody binds both only once the daemon has let the service's socket go, and receives 0
    datagrams; the daemon closes every input forward and the peer's ends close too (a service
    started again is reached through new forwards only)."""
import json
import os
import shutil
import signal
import statistics
import subprocess
import threading
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from daemons import ServedMachine, as_user, message_of, program, wait  # noqa: E402
from processes import PYTHON, JsonProcess, start_node  # noqa: E402
from scenario import Scenario  # noqa: E402
from screen_tools import XDOTOOL, Desktop, missing_tools, service_path, viewer_path  # noqa: E402
from topology import INTERNET, Topology  # noqa: E402

LIMIT_SECONDS = 600
EMAIL, PASSWORD = "owner@example.com", "owner password"
A_NAME, PEER_UUID = "screen-owner-a", "e5" * 16
# The served user: a uid of this run's own. The daemon's services scan reads every process of the
# machine, and copies of this scenario that run at once (tests/e2e/run --repeat) run the installed
# service too: under one uid each would count the others' services as the served user's.
SERVED, NOBODY = 4711 + os.getpid() % 4000, 65534
SCREEN_THROUGH, INPUT_THROUGH = 17001, 17002  # the peer's local ends of its forwards to A
# (e, f): the peer's input forwards, both families, and its local end of each.
INPUT_FORWARDS = [("127.0.0.1", 17102), ("127.0.0.1", 17103), ("::1", 17104), ("::1", 17105)]
FOREIGN_PROCESSES, FOREIGN_PER_PROCESS = 5, 12000  # nobody's UDP sockets
TIMED, TIMED_GAP = 500, 0.01  # the timed datagrams among them
BURST, BURST_GAP = 40, 0.002  # right after the service's exit
POINT = (432, 321)  # where the viewer points
FLOOD_SECONDS = 15
HELLO_WITHIN = 1.0
# (c): the longest median length of 7001's listen queue through the flood, as a share of its room.
# A service that keeps up holds it near empty; on a machine loaded 50 deep, where its accept loop
# has one thread's share of the processors against the flood's four, it was up to 44% full; a
# service that falls behind (1 ms a connection) held it 94% full.
QUEUE_MEDIAN_SHARE = 0.75
# The daemon's services scan runs every 7 s.
SCAN = 7

# A listener on 127.0.0.1:7001 that greets as the screen service does (so a viewer sends its
# handshake) and reports each connection and the bytes it received.
SQUATTER = """
import json, socket
HELLO = bytes([1, 1, 1, 9, 1, 0, 0, 3, 0, 2, 0]) + bytes(36)
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 7001)); s.listen(8)
print(json.dumps({"event": "listening"}), flush=True)
while True:
    c, peer = s.accept()
    c.settimeout(5)
    try:
        c.sendall(HELLO)
    except OSError:
        pass
    received = 0
    try:
        while True:
            data = c.recv(4096)
            if not data:
                break
            received += len(data)
    except OSError:
        pass
    print(json.dumps({"event": "connection", "peer": "%s:%d" % peer, "bytes": received}), flush=True)
    c.close()
"""

# Threads that connect to 127.0.0.1:7001 and close at once, for the given seconds.
FLOOD = """
import json, socket, sys, threading, time
end = time.monotonic() + float(sys.argv[1])
counts = [0] * 4
def run(i):
    while time.monotonic() < end:
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", 7001)); counts[i] += 1
        except OSError:
            pass
        s.close()
threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
print(json.dumps({"event": "flooding"}), flush=True)
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps({"event": "done", "connections": sum(counts)}), flush=True)
"""

# The viewer's input on several forwards (ports given, comma-separated): its pointer move to (x, y)
# sent to each port every 20 ms on a connected socket until stdin closes, counting per port the
# sends and those the kernel answered as a closed port. Commands on stdin: "burst N GAP" sends N
# moves GAP seconds apart on every port at once; "timed N GAP" sends N moves to (i, 7777) on the
# first port and reports when each went (monotonic seconds, the clock of every namespace).
INPUT_SENDER = """
import json, queue, socket, struct, sys, threading, time
ports = [int(p) for p in sys.argv[1].split(",")]
x, y = int(sys.argv[2]), int(sys.argv[3])
socks = []
for port in ports:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect(("127.0.0.1", port))
    socks.append(s)
sent, refused = [0] * len(socks), [0] * len(socks)
def send(i, datagram):
    try:
        socks[i].send(datagram)
        sent[i] += 1
    except ConnectionRefusedError:
        refused[i] += 1
move = struct.pack("<BBhh", 6, 0, x, y)
commands = queue.Queue()
def read():
    for line in sys.stdin:
        commands.put(line.split())
    commands.put(None)
threading.Thread(target=read, daemon=True).start()
print(json.dumps({"event": "sending"}), flush=True)
while True:
    try:
        command = commands.get(timeout=0.02)
    except queue.Empty:
        for i in range(len(socks)):
            send(i, move)
        continue
    if command is None:
        break
    if command[0] == "burst":
        for _ in range(int(command[1])):
            for i in range(len(socks)):
                send(i, move)
            time.sleep(float(command[2]))
        print(json.dumps({"event": "burst-sent"}), flush=True)
    elif command[0] == "timed":
        times = []
        for n in range(int(command[1])):
            times.append(time.monotonic())
            send(0, struct.pack("<BBhh", 6, 0, n, 7777))
            time.sleep(float(command[2]))
        print(json.dumps({"event": "timed-sent", "times": times}), flush=True)
print(json.dumps({"event": "done", "sent": sent, "refused": refused}), flush=True)
"""

# Root on A's loopback: when each timed move (to (i, 7777)) reached the input port, until stdin closes.
INPUT_SNIFFER = """
import json, select, socket, struct, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.ntohs(3))
s.bind(("lo", 0))
arrived = {}
print(json.dumps({"event": "sniffing"}), flush=True)
while True:
    ready, _, _ = select.select([s, sys.stdin], [], [])
    if sys.stdin in ready and not sys.stdin.readline():
        break
    if s not in ready:
        continue
    packet, address = s.recvfrom(65536)
    now = time.monotonic()
    if address[2] != socket.PACKET_HOST:
        continue  # the loopback shows each packet going out and coming in
    if packet[0] >> 4 == 4 and packet[9] == 17:
        udp = packet[(packet[0] & 15) * 4:]
    elif packet[0] >> 4 == 6 and packet[6] == 17:
        udp = packet[40:]
    else:
        continue
    if len(udp) >= 14 and struct.unpack("!H", udp[2:4])[0] == 7002 and udp[8] == 6:
        x, y = struct.unpack("<hh", udp[10:14])
        if y == 7777:
            arrived.setdefault(x, now)
print(json.dumps({"event": "arrivals", "times": arrived}), flush=True)
"""

# nobody's sockets: COUNT UDP sockets bound to port 0 on 127.0.BASE.y and the /24s after it, held
# until stdin closes. Started as root to raise the descriptor limit, then nobody alone.
FOREIGN_SOCKETS = """
import json, os, resource, socket, sys
count, base = int(sys.argv[1]), int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_NOFILE, (count + 64, count + 64))
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
held = []
for i in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.%d.%d" % (base + i // 20000, 1 + i % 250), 0))
    held.append(s)
print(json.dumps({"event": "holding", "count": len(held)}), flush=True)
sys.stdin.read()
"""

# nobody on the input port of both families: binds 127.0.0.1:7002 and [::1]:7002 in a loop until
# both are held (each as soon as it can be), reporting when it starts, each bind, and then every
# datagram, until stdin closes.
INPUT_SQUATTER = """
import json, select, socket, sys, time
wanted = {"127.0.0.1": socket.AF_INET, "::1": socket.AF_INET6}
socks = {}
print(json.dumps({"event": "looping"}), flush=True)
while len(socks) < len(wanted):
    if select.select([sys.stdin], [], [], 0)[0] and not sys.stdin.readline():
        sys.exit(0)
    for host, family in wanted.items():
        if host in socks:
            continue
        s = socket.socket(family, socket.SOCK_DGRAM)
        try:
            s.bind((host, 7002))
        except OSError:
            s.close()
            continue
        socks[host] = s
        print(json.dumps({"event": "bound", "on": host, "at": time.monotonic()}), flush=True)
while True:
    ready, _, _ = select.select(list(socks.values()) + [sys.stdin], [], [])
    if sys.stdin in ready and not sys.stdin.readline():
        break
    for s in socks.values():
        if s in ready:
            data = s.recv(65536)
            print(json.dumps({"event": "datagram", "on": s.getsockname()[0], "bytes": data.hex()}), flush=True)
"""

# An X display on TCP that accepts connections and never answers: a client stays in its handshake.
SILENT_DISPLAY_NUMBER = 57
SILENT_DISPLAY = """
import json, socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 6000 + int(sys.argv[1]))); s.listen(8)
print(json.dumps({"event": "listening"}), flush=True)
held = []
while True:
    c, _ = s.accept()
    held.append(c)
    print(json.dumps({"event": "connection"}), flush=True)
"""


class ListenQueue:
    """The length of the accept queue of the listener at 127.0.0.1:port in ns, looked at every 0.1 s
    until stop(), which gives the lengths seen; backlog: the queue's room."""

    def __init__(self, ns, port):
        self.ns, self.port, self.backlog = ns, port, None
        self.lengths, self.stopping = [], threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while not self.stopping.wait(0.1):
            out = self.ns.run("ss", "-Hltn", "sport = :%d" % self.port, check=False).stdout
            for line in out.splitlines():
                fields = line.split()
                if len(fields) >= 4 and fields[3] == "127.0.0.1:%d" % self.port:
                    self.lengths.append(int(fields[1]))
                    self.backlog = int(fields[2])

    def stop(self):
        self.stopping.set()
        self.thread.join()
        return self.lengths


class ScreenOwner(ServedMachine):
    def __init__(self, run):
        self.run = run
        self.services = []

    def check(self, ok, text):
        if not ok:
            self.run.problems.append(text)
        return ok

    def control(self, path):
        out = self.internet.run("curl", "-sf", "--cacert", self.cert,
                                "https://%s.1:%d/_test/%s" % (INTERNET, 8443, path)).stdout
        return json.loads(out) if out.strip() else {}

    def a_record(self):
        hosts = self.control("state").get("hosts", {})
        hosts = list(hosts.values()) if isinstance(hosts, dict) else hosts
        return next((h for h in hosts if h.get("name") == A_NAME), None)

    def offers_screen(self):
        record = self.a_record() or {}
        return "_dgmscreen._tcp" in (record.get("service_names") or "")

    def daemon_log(self):
        with open(self.a.log, errors="replace") as log:
            return log.read()

    # --- set-up ---

    def setup(self, topology):
        self.set_up_served_machine(self.run, topology, A_NAME, "a7" * 16, (EMAIL, PASSWORD), SERVED,
                                   (PEER_UUID, "screen-owner-peer"), before_sign_in=self.let_users_in)
        # The two displays, each with a home its user owns.
        self.served_desktop = self.desktop("served", SERVED)
        self.nobody_desktop = self.desktop("nobody", NOBODY)

    def let_users_in(self):
        """Other users reach the control socket, the vouchers and the build's programs as any local
        user would (through folders they may enter); nobody's control client checks in."""
        for folder in (self.run.workdir, os.path.dirname(self.a.sockets), self.a.sockets, self.a.root):
            os.chmod(folder, 0o755)
        self.nobody_follower = JsonProcess(self.host_a, as_user(NOBODY) + [
            "env", "KLIPC_SOCKET_DIR=" + self.a.sockets, "ASAN_OPTIONS=detect_leaks=0",
            program("tests", "standins", "control-client", "control-client"), "--follow", "1"],
            os.path.join(self.run.workdir, "nobody-follower.log"), 600)
        self.check(self.nobody_follower.wait_for(lambda l: "reply" in l, 15), "nobody's client did not check in")

    def desktop(self, name, uid):
        workdir = os.path.join(self.run.workdir, name)
        os.makedirs(workdir)
        desktop = Desktop(self.host_a, workdir)
        for folder, _, files in os.walk(desktop.home):
            os.chown(folder, uid, uid)
            for f in files:
                os.chown(os.path.join(folder, f), uid, uid)
        self.run.helpers.extend(desktop.procs)
        return desktop

    def install_service(self):
        """The screen service as the machine has it installed: the scan counts only a program of
        root's in folders only root may change, which the build's copy need not be (a clone under
        /tmp or in a user's home), so the service runs from a copy in a fresh folder of root's."""
        self.programs = tempfile.mkdtemp(prefix="kl-programs-", dir="/run")
        os.chmod(self.programs, 0o755)
        self.service_program = os.path.join(self.programs, os.path.basename(service_path()))
        shutil.copy2(service_path(), self.service_program)
        shutil.copy2(service_path() + ".plist", self.service_program + ".plist")  # the services it offers

    def remove_service(self):
        if getattr(self, "programs", None):
            shutil.rmtree(self.programs, ignore_errors=True)

    def start_service(self, desktop, uid, name, env=None):
        service = JsonProcess(self.host_a, as_user(uid) + [self.service_program], os.path.join(desktop.workdir, name + ".log"),
                              600, desktop.env(dict({"KL_LOG_STDERR": "1", "KL_ROOT": self.a.root,
                                                     "ASAN_OPTIONS": "detect_leaks=0"}, **(env or {}))))
        self.services.append(service)
        self.run.helpers.append(service.proc)
        return service

    def service_log(self, service):
        return "".join(service.log_tail(None))

    def listening(self, service):
        """Until the service holds the screen's port (or has ended)."""
        return wait("%s to listen or end" % service.name,
                    lambda: service.proc.poll() is not None or self.holds_7001(), 20, step=0.2)

    def holds_7001(self):
        out = self.host_a.run("ss", "-Hltn", "sport = :7001", check=False).stdout
        return bool(out.strip())

    def stop_service(self, service):
        if service.proc.poll() is None:
            service.proc.send_signal(signal.SIGTERM)
            try:
                service.proc.wait(15)
            except subprocess.TimeoutExpired:
                service.proc.kill()
                service.proc.wait()

    def pointer(self, desktop):
        out = desktop.x(XDOTOOL, "getmouselocation", "--shell").stdout
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"])

    # --- the peer and its viewers ---

    def start_peer(self):
        self.node = start_node(self.host_b, INTERNET + ".1", self.peer_id, PEER_UUID, self.run.workdir,
                               ["--remote", "%d:%s" % (self.a_id, self.a_uuid),
                                "--forward", "%d:%d:7001" % (SCREEN_THROUGH, self.a_id),
                                "--udp-forward", "%d:%d:7002" % (INPUT_THROUGH, self.a_id)], limit_seconds=600)
        self.run.nodes.append(self.node)
        if not self.node.wait_event("registered", 30):
            raise RuntimeError("the peer did not register")

    def viewer(self, name, ns=None, host="127.0.0.1", port=SCREEN_THROUGH, input_port=INPUT_THROUGH, prefix=(),
               env=None):
        argv = list(prefix) + [viewer_path(), "--host", host, "--port", str(port), "--server-sideband-port",
                               str(input_port), "--sideband-port", "0", "--version", "1.1.2", "--size", "1024x768"]
        return JsonProcess(ns or self.host_b, argv, os.path.join(self.run.workdir, name + ".log"), 60,
                           dict({"ASAN_OPTIONS": "detect_leaks=0"}, **(env or {})))

    def refused_viewer(self, name):
        """A viewer through the tunnel that points at POINT if it is ever served; whether it was
        refused (its connection ended without a hello)."""
        viewer = self.viewer(name)
        connected = viewer.wait_event("connected", 15)
        # Served after all: it points once its display is up, as a remote person would.
        if connected and viewer.wait_for(lambda l: l.get("event") in ("resolution", "update"), 8):
            time.sleep(0.5)
            viewer.send("mouse 0 %d %d" % POINT)
        ended = viewer.wait_for(lambda l: l.get("event") in ("closed", "error", "stream-error"), 15)
        hello = viewer.events("hello")
        viewer.stop(5)
        self.run.summary.setdefault("refused_viewers", {})[name] = {
            "connected": bool(connected), "ended": bool(ended), "hello": bool(hello),
            "events": sorted({l.get("event") for _, l in list(viewer.lines)})}
        return bool(connected) and bool(ended) and not hello

    def new_input_forward(self):
        """A new forward of the peer's to A's input port (each lives as long as the service it was
        opened to); its local port, or None when A refused it."""
        self.input_ports = getattr(self, "input_ports", 17200) + 1
        mark = len(self.node.lines)
        self.node.send("udp-forward %d:%d:7002" % (self.input_ports, self.a_id))
        lines, answered = self.node.lines_through(
            mark, lambda l: l.get("event") == "forward-result" and l.get("kind") == 1, 30)
        if answered and lines[-1].get("ok"):
            return self.input_ports
        self.run.summary.setdefault("input_forwards_refused", []).append(
            [l for l in lines if l.get("event") in ("forward", "forward-result", "error")])
        return None

    def served_viewer(self, name, desktop):
        """A viewer through the tunnel that is served and whose click lands on desktop."""
        input_port = self.new_input_forward()
        if not self.check(input_port, "%s: A refused the input forward" % name):
            return False
        viewer = self.viewer(name, input_port=input_port)
        hello = viewer.wait_event("hello", 20)
        if not self.check(hello, "%s: no hello from the served user's service" % name):
            viewer.stop(5)
            return False
        viewer.wait_for(lambda l: l.get("event") in ("resolution", "update"), 10)

        # The move is sent again until the pointer is there: one sent before the service takes
        # input would be lost.
        def pointed():
            if self.pointer(desktop) == POINT:
                return True
            viewer.send("mouse 0 %d %d" % POINT)
            return False
        moved = self._try(lambda: wait("the pointer at %s" % (POINT,), pointed, 10, step=0.5))
        viewer.send("close")
        viewer.stop(5)
        return moved

    @staticmethod
    def _try(f):
        try:
            return f()
        except RuntimeError:
            return False

    def wait_offered(self, offered, what):
        """Until the daemon's scan has (or no longer has) the screen service registered."""
        return self._try(lambda: wait(what, lambda: self.offers_screen() == offered, 6 * SCAN, step=0.5))

    # --- the steps ---

    def tunnel_states(self):
        """(d) root asks A for the tunnel to the peer; its states reach root's client only."""
        mark = len(self.root_follower.lines)
        self.check(self.a.request("29", "uuid=" + PEER_UUID) == {}, "29 was not answered")
        connected = self.root_follower.wait_for(lambda l: (message_of(l, 10) or {}).get("uuid") == PEER_UUID and
                                                message_of(l, 10).get("tunnexConnectionStatus") == 5, 60)
        states = [message_of(l, 10).get("tunnexConnectionStatus") for _, l in list(self.root_follower.lines)[mark:]
                  if message_of(l, 10) and message_of(l, 10).get("uuid") == PEER_UUID]
        self.run.summary["root_heard_states"] = states
        self.check(connected, "the tunnel to the peer did not reach state 5: %s" % states)
        # Queueing (1) is reported only when the request waits behind another attempt.
        self.check({2, 3, 4, 5} <= set(states), "root's client did not hear states 2-5: %s" % states)

    def served_first(self):
        """The served user's service is offered before the tunnel comes up (the peer asks for its
        input forward then), takes the viewer, and the viewer's click lands on its display."""
        service = self.start_service(self.served_desktop, SERVED, "served-service-1")
        self.listening(service)
        if not self.wait_offered(True, "the served user's screen offered"):
            raise RuntimeError("the served user's screen service was not offered")
        self.tunnel_states()
        # The peer's side of the tunnel is up once it has asked for its first input forward.
        self.check(self.node.wait_event("forward", 30, type="datagram", local_port=INPUT_THROUGH),
                   "the peer did not ask for its input forward")
        self.check(self.served_viewer("viewer-served", self.served_desktop),
                   "the viewer's click did not reach the served user's display")
        self.stop_service(service)

    def nobody_first(self):
        """(a)"""
        nobody = self.start_service(self.nobody_desktop, NOBODY, "nobody-service")
        self.listening(nobody)
        self.check(self.holds_7001(), "nobody's service does not hold 7001")
        served = self.start_service(self.served_desktop, SERVED, "served-service-a")
        try:
            status = served.proc.wait(30)
        except subprocess.TimeoutExpired:
            status = None
        self.run.summary["a_served_copy_exit"] = status
        self.check(status == 3, "the served user's copy beside nobody's ended with %s" % status)
        # The daemon's scan has seen nobody's copy and refused it.
        def refused_nobody():
            log = self.daemon_log()
            return "Not offering the services of process %d" % nobody.proc.pid in log or "it runs as user 65534" in log
        self.check(self._try(lambda: wait("the daemon to refuse nobody's copy", refused_nobody, 6 * SCAN, step=0.5)),
                   "(a) the daemon did not log nobody's copy")
        before = self.pointer(self.nobody_desktop)
        self.check(self.refused_viewer("viewer-a"), "(a) the viewer was not refused: %s" % (
            self.run.summary["refused_viewers"]["viewer-a"],))
        time.sleep(1)
        log = self.service_log(nobody)
        self.check("viewer connected" not in log, "(a) nobody's service took a viewer")
        after = self.pointer(self.nobody_desktop)
        self.run.summary["a_nobody_pointer"] = [before, after]
        self.check(after != POINT, "(a) nobody's pointer moved to the viewer's %s" % (POINT,))
        self.stop_service(nobody)

    def squatter_after_exit(self):
        """(b) The daemon's scan runs every 7 s; between the service's exit and the next scan the
        screen is still offered. That state is held, not raced: a second process of the served
        user's, running the installed service program but stuck before it listens (its display
        never answers), keeps the scan offering the screen while nobody's listener waits."""
        reason = "user 65534 listens on port 7001"
        self.wait_offered(False, "the screen withdrawn")
        stuck = self.start_stuck_service()
        served = self.start_service(self.served_desktop, SERVED, "served-service-b")
        self.listening(served)
        if not self.check(served.proc.poll() is None and self.holds_7001(), "(b) the served user's service did not listen"):
            return
        if not self.check(self.wait_offered(True, "the served user's screen offered"), "(b) the screen was not offered"):
            return
        # A viewer the served user's service takes: the daemon logs a refusal once per change, and
        # (a) may have ended on the same reason as this step's. The pointer starts away from where
        # the viewer points.
        self.served_desktop.x(XDOTOOL, "mousemove", "10", "10")
        self.check(self.served_viewer("viewer-b-served", self.served_desktop),
                   "(b) the served user's service did not take the viewer before it left")
        log_before = len(self.daemon_log())
        self.stop_service(served)
        squatter = JsonProcess(self.host_a, as_user(NOBODY) + [PYTHON, "-c", SQUATTER],
                               os.path.join(self.run.workdir, "squatter.log"), 120)
        if not squatter.wait_event("listening", 10):
            raise RuntimeError("nobody's listener did not start")
        refused = self.refused_viewer("viewer-b")
        still_offered = self.offers_screen()
        time.sleep(1)  # a connection the daemon would make late still reaches the squatter meanwhile
        squatter.stop(2)
        self.stop_service(stuck)
        connections = squatter.events("connection")
        received = sum(c.get("bytes", 0) for c in connections)
        listener_check = reason in self.daemon_log()[log_before:]
        self.run.summary["b"] = {"refused": refused, "connections": len(connections), "bytes": received,
                                 "listener_check": listener_check, "still_offered": still_offered}
        self.check(refused, "(b) the viewer was not refused")
        self.check(received == 0, "(b) nobody's listener received %d bytes" % received)
        self.check(not connections, "(b) the daemon connected to nobody's listener: %s" % connections)
        self.check(still_offered, "(b) the screen was withdrawn although a served user's service process ran")
        self.check(listener_check, "(b) the daemon did not refuse for the listener's owner")

    def start_stuck_service(self):
        """The installed service program run by the served user on a display that accepts and never
        answers: the process stays, counted by the scan, and never takes the screen's ports."""
        silent = JsonProcess(self.host_a, [PYTHON, "-c", SILENT_DISPLAY, str(SILENT_DISPLAY_NUMBER)],
                             os.path.join(self.run.workdir, "silent-display.log"), 600)
        self.run.helpers.append(silent.proc)
        if not silent.wait_event("listening", 10):
            raise RuntimeError("the silent display did not start")
        # A session of its own: the service allows one of itself per session (a lock in the session's
        # runtime folder), and the served user's real service must still start.
        runtime = os.path.join(self.run.workdir, "stuck-session")
        os.makedirs(runtime, mode=0o700)
        os.chown(runtime, SERVED, SERVED)
        stuck = self.start_service(self.served_desktop, SERVED, "served-service-stuck",
                                   {"DISPLAY": "127.0.0.1:%d" % SILENT_DISPLAY_NUMBER, "XDG_RUNTIME_DIR": runtime})
        self.check(silent.wait_event("connection", 20), "(b) the stuck service never reached its display")
        return stuck

    def served_again(self, step):
        """Once the scan has withdrawn the last service, the served user's service started anew and
        offered; None (a problem noted) when it is not offered."""
        self.wait_offered(False, "the screen withdrawn")
        served = self.start_service(self.served_desktop, SERVED, "served-service-" + step)
        self.listening(served)
        if not self.check(self.wait_offered(True, "the served user's screen offered"),
                          "(%s) the screen was not offered" % step):
            return None
        return served

    def flood(self):
        """(c)"""
        served = self.served_again("c")
        if not served:
            return
        drops_before = self.listen_drops()
        queue = ListenQueue(self.host_a, 7001)
        flood = JsonProcess(self.host_a, as_user(NOBODY) + [PYTHON, "-c", FLOOD, str(FLOOD_SECONDS)],
                            os.path.join(self.run.workdir, "flood.log"), FLOOD_SECONDS + 60)
        if not flood.wait_event("flooding", 10):
            raise RuntimeError("the flood did not start")
        end = time.monotonic() + FLOOD_SECONDS - 1
        waits = {"tunnel": [], "local": []}
        attempt = 0
        while time.monotonic() < end:
            kind = "tunnel" if attempt % 2 == 0 else "local"
            if kind == "tunnel":
                viewer = self.viewer("viewer-c%d" % attempt)
            else:
                # On ::1: the flood's closed connections hold most of 127.0.0.1's ports for a minute.
                viewer = self.viewer("viewer-c%d" % attempt, ns=self.host_a, host="::1", port=7001, input_port=7002,
                                     prefix=as_user(SERVED))
            connected = viewer.wait_event("connected", 10)
            hello = viewer.wait_event("hello", 10)
            waits[kind].append(round(hello[0] - connected[0], 3) if connected and hello else None)
            if not (connected and hello):
                self.run.summary.setdefault("c_unserved", []).append(
                    [l for _, l in list(viewer.lines) if l.get("event") in ("error", "closed", "stream-error", "busy")])
            viewer.send("close")
            viewer.stop(5)
            attempt += 1
            # One viewer at a time: the next comes once the service has seen this one leave.
            ended = sum(1 for w in waits["tunnel"] + waits["local"] if w is not None)
            if not self._try(lambda: wait("the viewer's end", lambda: self.service_log(served).count(
                    "viewer connection ended") >= ended, 30, step=0.05)):
                self.run.summary.setdefault("c_end_not_seen", []).append(attempt - 1)
        done = flood.wait_event("done", 30)
        drops_after = self.listen_drops()
        drops = {k: drops_after.get(k, 0) - drops_before.get(k, 0) for k in drops_after}
        self.run.summary["c_flood_connections"] = done[1].get("connections") if done else None
        self.run.summary["c_hello_seconds"] = waits
        self.run.summary["c_listen_drops"] = drops
        self.check(done and done[1].get("connections", 0) > 1000, "(c) the flood did not run: %s" % (done,))
        # What a flood the service does not drain does to a viewer: its connection to 7001 (the
        # daemon's, for the tunnel's viewer, on 127.0.0.1 beside the flood's) waits behind the
        # flood's in the listen queue, for seconds once the queue is long, and when it is full the
        # request is dropped and sent again a second later. So the queue is looked at throughout
        # the flood: a service that keeps up has room in it most of the time (an overloaded
        # machine lets it grow), one that falls behind holds it full.
        lengths = queue.stop()
        self.run.summary["c_queue"] = {"looks": len(lengths), "median": statistics.median(lengths) if lengths else None,
                                       "longest": max(lengths) if lengths else None, "backlog": queue.backlog}
        self.check(len(lengths) >= 10 and queue.backlog and
                   statistics.median(lengths) < QUEUE_MEDIAN_SHARE * queue.backlog,
                   "(c) 7001's listen queue during the flood: %s" % self.run.summary["c_queue"])
        self.check(all(w is not None for w in waits["tunnel"] + waits["local"]), "(c) a viewer got no hello: %s" % waits)
        # The local viewer's hello comes straight from the service (on ::1, its own queue): a
        # second's wait there is a resend, or an accept loop the flood holds up.
        self.check(waits["local"] and all(w is not None and w < HELLO_WITHIN for w in waits["local"]),
                   "(c) local viewers' hellos: %s" % waits["local"])
        self.check(served.proc.poll() is None, "(c) the served user's service ended")
        self.stop_service(served)

    def listen_drops(self):
        """A's counts of connection requests its listeners dropped (a full queue among them)."""
        lines = self.host_a.run("cat", "/proc/net/netstat").stdout.splitlines()
        for names, values in zip(lines[::2], lines[1::2]):
            if names.startswith("TcpExt:") and values.startswith("TcpExt:"):
                counts = dict(zip(names.split()[1:], (int(v) for v in values.split()[1:])))
                return {k: counts.get(k, 0) for k in ("ListenDrops", "ListenOverflows", "TCPSynRetrans")}
        return {}

    def open_input_forwards(self):
        """The peer's forwards to A's input port, on both families; whether A took them all."""
        mark = len(self.node.lines)
        for host, port in INPUT_FORWARDS:
            self.node.send("udp-forward %d:%d:7002@%s" % (port, self.a_id, host))

        def answered():
            results = [l for _, l in list(self.node.lines)[mark:]
                       if l.get("event") == "forward-result" and l.get("kind") == 1]
            return results if len(results) >= len(INPUT_FORWARDS) else None
        results = self._try(lambda: wait("A's answers to the input forwards", answered, 30, step=0.2)) or []
        self.run.summary["e_forwards"] = results
        return len(results) == len(INPUT_FORWARDS) and all(r.get("ok") for r in results)

    def input_among_foreign_sockets(self):
        """(e) The served user's service takes the viewer's input through forwards of both families;
        nobody then holds 60,000 UDP sockets, and every timed datagram of one forward reaches the
        input port, quickly. Leaves the service, its viewer, the input and nobody's sockets running
        for (f)."""
        self.input_service = self.served_again("e")
        if not self.input_service:
            return False
        self.served_desktop.x(XDOTOOL, "mousemove", "10", "10")
        self.input_viewer = self.viewer("viewer-e")
        if not self.check(self.input_viewer.wait_event("hello", 20), "(e) no hello from the served user's service"):
            return False
        if not self.check(self.open_input_forwards(), "(e) A refused an input forward: %s" %
                          self.run.summary.get("e_forwards")):
            return False
        self.sender = JsonProcess(self.host_b, [PYTHON, "-c", INPUT_SENDER, ",".join(str(p) for _, p in INPUT_FORWARDS)] +
                                  [str(v) for v in POINT], os.path.join(self.run.workdir, "input-sender.log"), 300)
        self.run.helpers.append(self.sender.proc)
        if not self.sender.wait_event("sending", 10):
            raise RuntimeError("the viewer's input did not start")
        reached = self._try(lambda: wait("the served pointer at %s" % (POINT,),
                                         lambda: self.pointer(self.served_desktop) == POINT, 10, step=0.2))
        self.run.summary["e_pointer_reached"] = bool(reached)
        self.check(reached, "(e) the viewer's input did not reach the served user's display")

        self.foreign = [JsonProcess(self.host_a, [PYTHON, "-c", FOREIGN_SOCKETS, str(FOREIGN_PER_PROCESS), str(10 + k)],
                                    os.path.join(self.run.workdir, "foreign-%d.log" % k), 600)
                        for k in range(FOREIGN_PROCESSES)]
        self.run.helpers.extend(f.proc for f in self.foreign)
        held = sum((f.wait_event("holding", 120) or (0, {}))[1].get("count", 0) for f in self.foreign)
        self.run.summary["e_foreign_sockets"] = held
        if not self.check(held == FOREIGN_PROCESSES * FOREIGN_PER_PROCESS, "(e) nobody holds %d sockets only" % held):
            return True
        sniffer = JsonProcess(self.host_a, [PYTHON, "-c", INPUT_SNIFFER], os.path.join(self.run.workdir, "sniffer.log"), 300)
        self.run.helpers.append(sniffer.proc)
        if not sniffer.wait_event("sniffing", 10):
            raise RuntimeError("the sniffer did not start")
        self.sender.send("timed %d %s" % (TIMED, TIMED_GAP))
        timed = self.sender.wait_event("timed-sent", TIMED * TIMED_GAP * 3 + 30)
        time.sleep(1)  # the last of them on their way
        sniffer.stop(5)
        arrivals = (sniffer.wait_event("arrivals", 5) or (0, {}))[1].get("times", {})
        sends = timed[1]["times"] if timed else []
        delays = sorted(arrivals[str(i)] - sent for i, sent in enumerate(sends) if str(i) in arrivals)
        median = delays[len(delays) // 2] if delays else None
        self.run.summary["e_timed"] = {"sent": len(sends), "arrived": len(delays), "median_ms":
                                       round(median * 1000, 3) if median is not None else None,
                                       "slowest_ms": round(delays[-1] * 1000, 3) if delays else None}
        self.check(sends and len(delays) == len(sends), "(e) %d of %d timed datagrams reached the input port beside "
                   "nobody's sockets" % (len(delays), len(sends)))
        return True

    def input_after_exit(self):
        """(f)"""
        squatter = JsonProcess(self.host_a, as_user(NOBODY) + [PYTHON, "-c", INPUT_SQUATTER],
                               os.path.join(self.run.workdir, "input-squatter.log"), 120)
        self.run.helpers.append(squatter.proc)
        if not squatter.wait_event("looping", 10):
            raise RuntimeError("nobody's bind loop did not start")
        time.sleep(0.5)  # the loop runs, and the input goes on
        log_before = len(self.daemon_log())
        # The service ends, and the burst follows at once.
        self.input_service.proc.send_signal(signal.SIGTERM)
        self.sender.send("burst %d %s" % (BURST, BURST_GAP))
        self.stop_service(self.input_service)
        bound = [self._try(lambda h=host: wait("nobody on %s:7002" % h, lambda: squatter.wait_event("bound", 0, on=h),
                                               20, step=0.1)) for host in ("127.0.0.1", "::1")]
        self.sender.wait_event("burst-sent", 10)
        time.sleep(3)  # the viewer's input goes on meanwhile
        self.sender.stop(5)
        self.input_viewer.stop(5)
        done = self.sender.wait_event("done", 5)
        squatter.stop(5)
        for holder in self.foreign:
            holder.stop(5)
        received = squatter.events("datagram")
        log = self.daemon_log()[log_before:]
        closed = log.count("closed: no longer allowed")
        counts = done[1] if done else None
        self.run.summary["f"] = {"nobody_bound": [bool(b) for b in bound], "nobody_datagrams": len(received),
                                 "first": received[:1], "sender": counts, "forwards_closed": closed}
        self.check(all(bound), "(f) nobody could not bind 7002 on both families once the service had left")
        self.check(not received, "(f) nobody received %d of the viewer's input datagrams" % len(received))
        self.check(closed == len(INPUT_FORWARDS), "(f) the daemon closed %d of %d input forwards" %
                   (closed, len(INPUT_FORWARDS)))
        self.check(counts and all(r > 0 for r in counts.get("refused", [])),
                   "(f) the peer's end of an input forward stayed open: %s" % counts)

    def nobody_heard(self):
        """(d) nobody's client: only the sign-in state, never the account's broadcasts."""
        commands = [message_of(l).get("command") for _, l in list(self.nobody_follower.lines) if message_of(l)]
        self.run.summary["nobody_heard"] = commands
        self.check(not set(commands) & {6, 7, 10}, "(d) nobody's client heard the account: %s" % commands)
        self.check(self.nobody_follower.proc.poll() is None, "(d) nobody's client was dropped")


def main():
    run = Scenario("(w) screen owner")
    missing = missing_tools() + [t for t in ("/usr/bin/setpriv", "/usr/bin/ss") if not os.access(t, os.X_OK)]
    if missing:
        print(json.dumps({"scenario": run.summary["scenario"], "result": "skipped", "details": "needs " +
                          ", ".join(missing)}))
        return 4
    owner = ScreenOwner(run)
    owner.install_service()
    try:
        with run.guard(), Topology() as topology:
            owner.setup(topology)
            owner.start_peer()
            owner.served_first()
            owner.nobody_first()
            owner.squatter_after_exit()
            owner.flood()
            if owner.input_among_foreign_sockets():
                owner.input_after_exit()
            owner.nobody_heard()
            for service in owner.services:
                owner.stop_service(service)
            owner.rendezvous.stop()
    finally:
        owner.remove_service()
    run.show_daemon_log(getattr(owner, "a", None), 120)
    run.finish("nobody's copy and nobody's listener got no viewer and no byte; through a 15-s flood the service "
               "kept room in 7001's queue and the local viewer's hello came within %.0f s; nobody's client "
               "heard none of the account; the input forward delivered "
               "every datagram beside nobody's 60,000 sockets; nobody's bind loop on the input port, started before "
               "the service left, got no input datagram" % HELLO_WITHIN)


if __name__ == "__main__":
    sys.exit(main())
