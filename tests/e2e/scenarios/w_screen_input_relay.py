#!/usr/bin/python3
"""(w) The served user's screen takes input only from the daemon's live relay, across a fast user
switch. A real daemon A behind a cone NAT, signed in by root, whose seat0 names the desktop user
SERVED; the served user's installed screen service on its display; a peer of the account that
forwards a local port to A's screen port 7001, and a new input forward to A's port 7002 for each
viewer. In each of TRIALS trials:
- a viewer through the tunnel connects, and its input (a move sent every 20 ms through the input
  forward) moves the served user's pointer to VIEWER_POINT;
- nobody (uid 65534) starts a bind loop on every port the daemon has used for the input so far
  (the relays seen with ss, root's sockets connected to 7002), which, once it holds one, sends
  pointer moves to NOBODY_POINT from it to 7002 every 2 ms;
- seat0 names another user for 2 s, then SERVED again: the daemon ends the viewer's picture stream
  and its input forward (the viewer's connection closes), which lets the relay's port go, and
  nobody takes it;
- the served pointer, looked at every 50 ms from the switch until 3 s after the switch back, never
  goes to NOBODY_POINT, and the service logs nobody's datagrams as dropped.
The next trial's viewer, through a new forward, moves the pointer again."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from daemons import ServedMachine, as_user, message_of, wait  # noqa: E402
from processes import PYTHON, JsonProcess, start_node  # noqa: E402
from scenario import Scenario  # noqa: E402
from screen_tools import XDOTOOL, Desktop, missing_tools, service_path, viewer_path  # noqa: E402
from topology import INTERNET, Topology  # noqa: E402

LIMIT_SECONDS = 280
EMAIL, PASSWORD = "relay@example.com", "relay password"
A_NAME, PEER_UUID = "screen-relay-a", "e6" * 16
# The served user and the one the seat switches to: uids of this run's own (the services scan of a
# copy of this scenario running at once must not count this one's service as its served user's).
SERVED = 9000 + os.getpid() % 4000
OTHER = SERVED + 4000
NOBODY = 65534
SCREEN_THROUGH = 17001  # the peer's local end of its forward to A's 7001
TRIALS = 3
VIEWER_POINT, NOBODY_POINT = (432, 321), (77, 55)
SWITCHED_SECONDS = 2.0
WATCH_AFTER_SECONDS = 3.0
# The daemon's services scan runs every 7 s.
SCAN = 7

# The viewer's input: its pointer move to (x, y) sent every 20 ms to the peer's input forward at
# 127.0.0.1:port, until stdin closes.
INPUT_SENDER = """
import json, select, socket, struct, sys
port, x, y = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect(("127.0.0.1", port))
move = struct.pack("<BBhh", 6, 0, x, y)
sent = refused = 0
print(json.dumps({"event": "sending"}), flush=True)
while True:
    if select.select([sys.stdin], [], [], 0.02)[0] and not sys.stdin.readline():
        break
    try:
        s.send(move)
        sent += 1
    except ConnectionRefusedError:
        refused += 1
print(json.dumps({"event": "done", "sent": sent, "refused": refused}), flush=True)
"""

# nobody's bind loop: binds each of the given ends ("host:port", comma-separated) as soon as it can,
# and from each one held sends a pointer move to (x, y) to the input port 7002 of its address every
# 2 ms, until stdin closes; reports each bind and the datagrams sent.
BIND_LOOP = """
import json, select, socket, struct, sys, time
ends = []
for end in sys.argv[1].split(","):
    host, port = end.rsplit(":", 1)
    ends.append((host.strip("[]"), int(port)))
move = struct.pack("<BBhh", 6, 0, int(sys.argv[2]), int(sys.argv[3]))
held, last, sent, tries = {}, {}, 0, 0
print(json.dumps({"event": "looping", "ends": len(ends)}), flush=True)
while True:
    if select.select([sys.stdin], [], [], 0)[0] and not sys.stdin.readline():
        break
    for host, port in ends:
        if (host, port) in held:
            continue
        tries += 1
        s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind((host, port))
        except OSError:
            s.close()
            continue
        held[(host, port)] = s
        print(json.dumps({"event": "bound", "on": "%s:%d" % (host, port), "at": time.monotonic()}), flush=True)
    now = time.monotonic()
    for key, s in held.items():
        if now - last.get(key, 0) >= 0.002:
            last[key] = now
            try:
                s.sendto(move, (key[0], 7002))
                sent += 1
            except OSError:
                pass
print(json.dumps({"event": "done", "sent": sent, "tries": tries, "held": len(held)}), flush=True)
"""


class InputRelay(ServedMachine):
    def __init__(self, run):
        self.run = run
        self.helpers = []
        self.input_port = 17200
        self.relays_seen = []  # every relay end of the daemon's seen so far, in order

    def check(self, ok, text):
        if not ok:
            self.run.problems.append(text)
        return ok

    # --- set-up ---

    def setup(self, topology):
        self.set_up_served_machine(self.run, topology, A_NAME, "a8" * 16, (EMAIL, PASSWORD), SERVED,
                                   (PEER_UUID, "screen-relay-peer"), before_sign_in=self.let_users_in)
        workdir = os.path.join(self.run.workdir, "served")
        os.makedirs(workdir)
        self.desktop = Desktop(self.host_a, workdir)
        for folder, _, files in os.walk(self.desktop.home):
            os.chown(folder, SERVED, SERVED)
            for f in files:
                os.chown(os.path.join(folder, f), SERVED, SERVED)
        self.run.helpers.extend(self.desktop.procs)

    def let_users_in(self):
        """The build's programs and the daemon's folders are reached as any local user would."""
        for folder in (self.run.workdir, os.path.dirname(self.a.sockets), self.a.sockets, self.a.root):
            os.chmod(folder, 0o755)

    def install_service(self):
        """The scan counts only a program of root's in folders only root may change: the service
        runs from a copy in a fresh folder of root's."""
        self.programs = tempfile.mkdtemp(prefix="kl-programs-", dir="/run")
        os.chmod(self.programs, 0o755)
        self.service_program = os.path.join(self.programs, os.path.basename(service_path()))
        shutil.copy2(service_path(), self.service_program)
        shutil.copy2(service_path() + ".plist", self.service_program + ".plist")

    def remove_service(self):
        if getattr(self, "programs", None):
            shutil.rmtree(self.programs, ignore_errors=True)

    def start_service(self):
        self.service = JsonProcess(self.host_a, as_user(SERVED) + [self.service_program],
                                   os.path.join(self.desktop.workdir, "service.log"), LIMIT_SECONDS,
                                   self.desktop.env({"KL_LOG_STDERR": "1", "KL_ROOT": self.a.root,
                                                     "ASAN_OPTIONS": "detect_leaks=0"}))
        self.run.helpers.append(self.service.proc)
        wait("the service to listen on 7001",
             lambda: self.service.proc.poll() is not None or
             self.host_a.run("ss", "-Hltn", "sport = :7001", check=False).stdout.strip(), 30, step=0.2)
        if self.service.proc.poll() is not None:
            raise RuntimeError("the served user's service ended (%s)" % self.service.proc.poll())

    def service_log(self):
        with open(self.service.log_path, errors="replace") as f:
            return f.read()

    def stop_service(self):
        if self.service.proc.poll() is None:
            self.service.proc.send_signal(signal.SIGTERM)
            try:
                self.service.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.service.proc.kill()
                self.service.proc.wait()

    def offered(self):
        """Until the daemon's scan offers the served user's screen (it withdraws it while another
        user is served)."""
        def offers():
            hosts = self.internet.run("curl", "-sf", "--cacert", self.cert,
                                      "https://%s.1:%d/_test/state" % (INTERNET, 8443),
                                      check=False).stdout
            hosts = (json.loads(hosts) if hosts.strip() else {}).get("hosts", {})
            hosts = list(hosts.values()) if isinstance(hosts, dict) else hosts
            record = next((h for h in hosts if h.get("name") == A_NAME), None) or {}
            return "_dgmscreen._tcp" in (record.get("service_names") or "")
        wait("the served user's screen offered", offers, 6 * SCAN, step=0.5)

    def tunnel(self):
        """Root asks A for the tunnel to the peer; until it is connected (state 5)."""
        self.check(self.a.request("29", "uuid=" + PEER_UUID) == {}, "29 was not answered")
        connected = self.root_follower.wait_for(lambda l: (message_of(l, 10) or {}).get("uuid") == PEER_UUID and
                                                message_of(l, 10).get("tunnexConnectionStatus") == 5, 60)
        if not connected:
            raise RuntimeError("the tunnel to the peer did not connect")

    def start_peer(self):
        self.node = start_node(self.host_b, INTERNET + ".1", self.peer_id, PEER_UUID, self.run.workdir,
                               ["--remote", "%d:%s" % (self.a_id, self.a_uuid),
                                "--forward", "%d:%d:7001" % (SCREEN_THROUGH, self.a_id)],
                               limit_seconds=LIMIT_SECONDS)
        self.run.nodes.append(self.node)
        if not self.node.wait_event("registered", 30):
            raise RuntimeError("the peer did not register")

    def new_input_forward(self):
        """A new forward of the peer's to A's input port; its local port, or None when refused."""
        self.input_port += 1
        mark = len(self.node.lines)
        self.node.send("udp-forward %d:%d:7002" % (self.input_port, self.a_id))
        lines, answered = self.node.lines_through(
            mark, lambda l: l.get("event") == "forward-result" and l.get("kind") == 1, 30)
        return self.input_port if answered and lines[-1].get("ok") else None

    # --- what the machine shows ---

    def pointer(self):
        out = self.desktop.x(XDOTOOL, "getmouselocation", "--shell", check=False).stdout
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return (int(values["X"]), int(values["Y"])) if "X" in values and "Y" in values else None

    def relay_ends(self):
        """The daemon's relays for the input: root's UDP sockets on A connected to port 7002 (ss
        names a socket's owner only when it is not root)."""
        out = self.host_a.run("ss", "-Huane", check=False).stdout
        ends = []
        for line in out.splitlines():
            fields = line.split()
            if len(fields) >= 5 and fields[4].rsplit(":", 1)[-1] == "7002" and " uid:" not in line:
                ends.append(fields[3])
        return ends

    def set_seat(self, uid):
        """logind's record of seat0, replaced whole as logind does."""
        path = os.path.join(self.a.root, "run/systemd/seats/seat0")
        with open(path + ".new", "w") as f:
            f.write("IS_SEAT0=1\nACTIVE_UID=%d\n" % uid)
        os.replace(path + ".new", path)

    # --- a trial ---

    def trial(self, number):
        summary = {}
        self.run.summary.setdefault("trials", []).append(summary)
        self.offered()
        input_port = self.new_input_forward()
        if not self.check(input_port, "trial %d: A refused the input forward" % number):
            return
        viewer = JsonProcess(self.host_b, [viewer_path(), "--host", "127.0.0.1", "--port", str(SCREEN_THROUGH),
                                           "--server-sideband-port", str(input_port), "--sideband-port", "0",
                                           "--version", "1.1.2", "--size", "1024x768"],
                             os.path.join(self.run.workdir, "viewer-%d.log" % number), 60,
                             {"ASAN_OPTIONS": "detect_leaks=0"})
        self.helpers.append(viewer)
        if not self.check(viewer.wait_event("hello", 20), "trial %d: the viewer got no hello" % number):
            viewer.stop(5)
            return
        # The pointer starts elsewhere: the viewer's input must be what moves it.
        self.desktop.x(XDOTOOL, "mousemove", "10", "10", check=False)
        sender = JsonProcess(self.host_b, [PYTHON, "-c", INPUT_SENDER, str(input_port)] +
                             [str(v) for v in VIEWER_POINT],
                             os.path.join(self.run.workdir, "sender-%d.log" % number), 60)
        self.helpers.append(sender)
        moved = self.run_quietly(lambda: wait("the served pointer at %s" % (VIEWER_POINT,),
                                              lambda: self.pointer() == VIEWER_POINT, 15, step=0.1))
        summary["viewer_moved_pointer"] = bool(moved)
        self.check(moved, "trial %d: the viewer's input did not move the served pointer (at %s)" %
                   (number, self.pointer()))
        for end in self.relay_ends():
            if end not in self.relays_seen:
                self.relays_seen.append(end)
        summary["relays"] = list(self.relays_seen)
        if not self.check(self.relays_seen, "trial %d: no relay of the daemon's to 7002 was seen" % number):
            sender.stop(5)
            viewer.stop(5)
            return

        loop = JsonProcess(self.host_a, as_user(NOBODY) + [PYTHON, "-c", BIND_LOOP, ",".join(self.relays_seen)] +
                           [str(v) for v in NOBODY_POINT],
                           os.path.join(self.run.workdir, "bind-loop-%d.log" % number), 60)
        self.helpers.append(loop)
        if not self.check(loop.wait_event("looping", 10), "trial %d: nobody's bind loop did not start" % number):
            return
        log_mark = len(self.service_log())

        # The served pointer, looked at from the switch on.
        seen, stop = [], threading.Event()

        def watch():
            while not stop.is_set():
                where = self.pointer()
                if where and (not seen or seen[-1] != where):
                    seen.append(where)
                stop.wait(0.05)
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        self.set_seat(OTHER)
        switched = time.monotonic()
        closed = viewer.wait_for(lambda l: l.get("event") in ("closed", "error", "stream-error"), SWITCHED_SECONDS)
        time.sleep(max(0.0, SWITCHED_SECONDS - (time.monotonic() - switched)))  # the other user's turn at the seat
        self.set_seat(SERVED)
        time.sleep(WATCH_AFTER_SECONDS)  # nobody sends meanwhile, from every port it took
        stop.set()
        watcher.join()
        closed = closed or viewer.wait_for(lambda l: l.get("event") in ("closed", "error", "stream-error"), 5)
        sender.stop(5)
        loop.stop(5)
        viewer.stop(5)
        bound = loop.events("bound")
        done = loop.wait_event("done", 5)
        log = self.service_log()[log_mark:]
        taken = sorted({b.get("on") for b in bound})
        ports = {":%s" % on.rsplit(":", 1)[1] for on in taken}
        dropped = [l for l in log.splitlines() if "Input datagram dropped" in l and
                   any(l.rstrip().endswith(port) for port in ports)]
        summary.update({"pointer_seen": seen, "nobody_bound": taken, "nobody": done[1] if done else None,
                        "picture_stream_closed": bool(closed), "drops_logged": dropped[:4]})
        self.check(NOBODY_POINT not in seen, "trial %d: the served pointer went to nobody's %s (seen %s)" %
                   (number, NOBODY_POINT, seen))
        self.check(taken, "trial %d: nobody took none of the relay's ports %s" % (number, self.relays_seen))
        self.check(not taken or dropped, "trial %d: the service logged none of nobody's datagrams as dropped" % number)
        self.check(closed, "trial %d: the viewer's picture stream went on after the served user changed" % number)

    @staticmethod
    def run_quietly(f):
        try:
            return f()
        except RuntimeError:
            return False


def main():
    run = Scenario("(w) screen input relay")
    missing = missing_tools() + [t for t in ("/usr/bin/setpriv", "/usr/bin/ss") if not os.access(t, os.X_OK)]
    if missing:
        print(json.dumps({"scenario": run.summary["scenario"], "result": "skipped", "details": "needs " +
                          ", ".join(missing)}))
        return 4
    relay = InputRelay(run)
    relay.install_service()
    try:
        with run.guard(), Topology() as topology:
            relay.setup(topology)
            relay.start_service()
            relay.start_peer()
            relay.offered()
            relay.tunnel()
            for number in range(1, TRIALS + 1):
                relay.trial(number)
            for helper in relay.helpers:
                helper.stop(2)
            relay.stop_service()
            relay.check(relay.service.proc.returncode == 0, "the service ended with %s" % relay.service.proc.returncode)
            relay.rendezvous.stop()
    finally:
        relay.remove_service()
    run.show_daemon_log(getattr(relay, "a", None), 80)
    run.finish("in %d trials the viewer's input through the tunnel moved the served pointer; after each fast "
               "user switch nobody took the daemon's relay ports and sent from them, and the served pointer "
               "never went where nobody said" % TRIALS)


if __name__ == "__main__":
    sys.exit(main())
