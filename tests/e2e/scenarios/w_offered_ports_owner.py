#!/usr/bin/python3
"""(w, offered ports) The account's forwards reach an offered service only through a listener of
root's or of the served user's, and the wait for a listener to accept holds none of the daemon's
pool. A real daemon A behind a cone NAT, signed in by root, whose seat0 names the desktop user 4711,
offering its built-in types whether or not anything serves them (the screen-sharing port 5900, the
music-sharing port 3689, the echo port 1337); a peer of the account (a tunnel node behind its own
NAT) forwarding a local port to each.
(b) nobody listens on 127.0.0.1:5900 and 127.0.0.1:3689 (greeting, as a service would): the
    account's clients through the tunnel are refused, nobody's listeners are not even connected to
    and read 0 bytes, and the daemon's log names user 65534. Then root listens on 5900 and the served
    user on 3689: the clients through the tunnel are greeted and their bytes arrive.
(c) root listens on 1337 and never accepts: 100 of the account's clients through the tunnel wait on
    it, each refused in the end. The daemon runs with the pool of a two-core machine (4 threads):
    waits for an accept that held a pool thread each would let only about as many of the daemon's
    connections wait at once as the pool has threads (each wait lasts up to the 2 s patience);
    waiting on timers, as many wait at once as the peer opens channels in that time (some 30), more
    than twice the pool is seen. Root's control check-ins meanwhile are answered within 100 ms (the
    median: a busy machine's scheduler may stall any one request), none within a second."""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from daemons import ServedMachine, account_host, as_user, message_of, wait  # noqa: E402
from processes import PYTHON, JsonProcess, start_node  # noqa: E402
from scenario import Scenario  # noqa: E402
from topology import INTERNET, Topology  # noqa: E402

LIMIT_SECONDS = 300
EMAIL, PASSWORD = "ports@example.com", "ports password"
A_NAME, PEER_UUID = "offered-ports-a", "e6" * 16
SERVED, NOBODY = 4711, 65534
VNC, DAAP, ECHO = 5900, 3689, 1337
THROUGH = {VNC: 15900, DAAP: 13689, ECHO: 11337}  # the peer's local ends of its forwards to A
SECRET = b"typed password"
WAITING = 100
POOL_THREADS = 4
CHECK_IN_WITHIN = 0.1
CHECK_IN_NEVER_OVER = 1.0

# Listens on 127.0.0.1 at each port given, greets every connection with its name, answers "ok" to a
# line, and reports the connection and the bytes it received.
LISTENER = """
import json, socket, sys, threading
name = sys.argv[1].encode()
def serve(s, port):
    while True:
        c, peer = s.accept()
        c.settimeout(10)
        try:
            c.sendall(name + b"\\n")
        except OSError:
            pass
        received, answered = b"", False
        try:
            while True:
                data = c.recv(4096)
                if not data:
                    break
                received += data
                if not answered and received.endswith(b"\\n"):
                    c.sendall(b"ok\\n")
                    answered = True
        except OSError:
            pass
        print(json.dumps({"event": "connection", "port": port, "bytes": len(received),
                          "text": received.decode(errors="replace")}), flush=True)
        c.close()
sockets = []
for port in map(int, sys.argv[2:]):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port)); s.listen(8)
    threading.Thread(target=serve, args=(s, port), daemon=True).start()
print(json.dumps({"event": "listening"}), flush=True)
threading.Event().wait()
"""

# Listens on 127.0.0.1 at the port and never accepts: connections stay in its queue.
NEVER_ACCEPTS = """
import json, socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(512)
print(json.dumps({"event": "listening"}), flush=True)
threading.Event().wait()
"""

# A client of the peer's forward: sends the secret as a line, then reads until the listener's "ok"
# or the end (15 s at most).
CLIENT = """
import json, socket, sys
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=15)
try:
    c.sendall(sys.argv[2].encode() + b"\\n")
except OSError:
    pass
received, ended, reset = b"", False, False
try:
    while not received.endswith(b"ok\\n"):
        data = c.recv(4096)
        if not data:
            ended = True
            break
        received += data
except ConnectionResetError:
    reset = True
except OSError:
    pass
c.close()
print(json.dumps({"received": received.decode(errors="replace"), "ended": ended, "reset": reset}))
"""

# Many clients of the peer's forward at once, each sending a line; reports once every one has seen
# its end (or 200 s passed) how many did and the bytes they received.
MANY_CLIENTS = """
import json, socket, sys
held = []
for _ in range(int(sys.argv[2])):
    c = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=15)
    c.sendall(b"hello\\n")
    held.append(c)
print(json.dumps({"event": "opened", "count": len(held)}), flush=True)
ended = received = 0
for c in held:
    c.settimeout(200)
    try:
        while True:
            data = c.recv(4096)
            if not data:
                ended += 1
                break
            received += len(data)
    except ConnectionResetError:  # closed by the peer's side before it read the line: an end too
        ended += 1
    except OSError:
        pass
print(json.dumps({"event": "ended", "count": ended, "bytes": received}), flush=True)
"""


class OfferedPorts(ServedMachine):
    def __init__(self, run):
        self.run = run
        self.check = run.check

    def daemon_log(self):
        with open(self.a.log, errors="replace") as log:
            return log.read()

    def setup(self, topology):
        # The pool of a two-core machine: a handful of waits that held its threads would stall it.
        # Other users run programs of the build and reach nothing else of the scenario's.
        self.set_up_served_machine(self.run, topology, A_NAME, "a8" * 16, (EMAIL, PASSWORD), SERVED,
                                   (PEER_UUID, "offered-ports-peer"), env={"KL_GLOBAL_POOL_THREADS": str(POOL_THREADS)},
                                   limit_seconds=300, before_sign_in=lambda: os.chmod(self.run.workdir, 0o755))
        # Offered once the daemon's first scan has run.
        wait("A to offer its built-in types", lambda: all(
            t in ((account_host(self.internet, self.cert, A_NAME) or {}).get("service_names") or "")
            for t in ("_rfb._tcp", "_daap._tcp", "_echo._tcp")), 60)
        forwards = []
        for port, through in THROUGH.items():
            forwards += ["--forward", "%d:%d:%d" % (through, self.a_id, port)]
        self.node = start_node(self.host_b, INTERNET + ".1", self.peer_id, PEER_UUID, self.run.workdir,
                               ["--remote", "%d:%s" % (self.a_id, self.a_uuid)] + forwards, limit_seconds=300)
        self.run.nodes.append(self.node)
        if not self.node.wait_event("registered", 30):
            raise RuntimeError("the peer did not register")
        # Root asks A for the tunnel to the peer.
        self.check(self.a.request("29", "uuid=" + PEER_UUID) == {}, "29 was not answered")
        connected = self.root_follower.wait_for(lambda l: (message_of(l, 10) or {}).get("uuid") == PEER_UUID and
                                                message_of(l, 10).get("tunnexConnectionStatus") == 5, 60)
        if not connected:
            raise RuntimeError("the tunnel to the peer did not come up")

    def listener(self, name, uid, *ports):
        listener = JsonProcess(self.host_a, as_user(uid) + [PYTHON, "-c", LISTENER, name] + [str(p) for p in ports],
                               os.path.join(self.run.workdir, "listener-%s.log" % name), 120)
        self.run.helpers.append(listener.proc)
        if not listener.wait_event("listening", 10):
            raise RuntimeError("%s's listener did not start" % name)
        return listener

    def client(self, port):
        """What a client of the peer's forward to A's port received, and whether its end came."""
        out = self.host_b.run(PYTHON, "-c", CLIENT, str(THROUGH[port]), SECRET.decode(), check=False).stdout
        return json.loads(out.strip().splitlines()[-1]) if out.strip() else {"received": None, "ended": False}

    def nobody_listens(self):
        """(b)"""
        log_before = len(self.daemon_log())
        nobody = self.listener("nobody", NOBODY, VNC, DAAP)
        clients = {port: self.client(port) for port in (VNC, DAAP)}
        time.sleep(1)  # a connection the daemon would make late still reaches nobody meanwhile
        nobody.stop(2)
        connections = nobody.events("connection")
        log = self.daemon_log()[log_before:]
        named = {port: "user %d listens on port %d" % (NOBODY, port) in log for port in (VNC, DAAP)}
        self.run.summary["b_nobody"] = {"clients": clients, "connections": len(connections),
                                        "bytes": sum(c.get("bytes", 0) for c in connections), "logged": named}
        for port, seen in clients.items():
            # Refused: its end comes with no byte, as a close, or as a reset when the peer's side
            # closes before it has read the client's line. A wait that times out is no refusal.
            self.check((seen["ended"] or seen.get("reset")) and seen["received"] == "",
                       "(b) the client to %d was not refused: %s" % (port, seen))
        self.check(not connections, "(b) the daemon connected to nobody's listener: %s" % connections)
        self.check(all(named.values()), "(b) the daemon did not log nobody's listeners: %s" % named)

        root = self.listener("root", 0, VNC)
        served = self.listener("served", SERVED, DAAP)
        clients = {VNC: self.client(VNC), DAAP: self.client(DAAP)}
        got = {VNC: root.wait_event("connection", 10), DAAP: served.wait_event("connection", 10)}
        root.stop(2)
        served.stop(2)
        self.run.summary["b_rightful"] = {"clients": clients,
                                          "received": {p: g[1].get("text") if g else None for p, g in got.items()}}
        for port, name in ((VNC, "root"), (DAAP, "served")):
            self.check(clients[port]["received"] == name + "\nok\n",
                       "(b) %s's listener on %d did not greet the client: %s" % (name, port, clients[port]))
            self.check(got[port] and got[port][1].get("text") == SECRET.decode() + "\n",
                       "(b) %s's listener on %d did not get the client's bytes: %s" % (name, port, got[port]))

    def check_ins(self, count):
        """The seconds each of root's check-ins took, on one connection."""
        result = subprocess.run(self.a.client_command("--timeout", "10", "--repeat", str(count), "1"),
                                capture_output=True, text=True, timeout=60)
        return [json.loads(l)["seconds"] for l in result.stdout.splitlines() if l.startswith('{"seconds"')]

    def waiting_connections(self):
        out = self.host_a.run("ss", "-Htn", "state", "established", "sport = :%d" % ECHO, check=False).stdout
        return len([l for l in out.splitlines() if l.strip()])

    def never_accepted(self):
        """(c)"""
        before = self.check_ins(30)
        listener = JsonProcess(self.host_a, [PYTHON, "-c", NEVER_ACCEPTS, str(ECHO)],
                               os.path.join(self.run.workdir, "never-accepts.log"), 120)
        self.run.helpers.append(listener.proc)
        if not listener.wait_event("listening", 10):
            raise RuntimeError("the listener that never accepts did not start")
        clients = JsonProcess(self.host_b, [PYTHON, "-c", MANY_CLIENTS, str(THROUGH[ECHO]), str(WAITING)],
                              os.path.join(self.run.workdir, "many-clients.log"), 120)
        self.run.helpers.append(clients.proc)
        opened = clients.wait_event("opened", 30)
        # While the daemon's connections wait in the listener's queue, one forward after another
        # as the peer opens their channels: check in, and count them.
        during, waiting = [], []
        end = time.monotonic() + 200
        while time.monotonic() < end and not clients.events("ended"):
            waiting.append(self.waiting_connections())
            during += self.check_ins(5)
        ended = clients.wait_event("ended", 10)
        clients.stop(2)
        listener.stop(2)
        self.run.summary["c"] = {"opened": opened[1].get("count") if opened else None,
                                 "ended": ended[1] if ended else None,
                                 "check_in_before_max": max(before) if before else None,
                                 "check_in_during_max": max(during) if during else None,
                                 "check_ins_during": len(during), "slowest_during": sorted(during)[-5:],
                                 "waiting_seen_max": max(waiting, default=0)}
        self.check(opened and opened[1].get("count") == WAITING, "(c) the clients did not open")
        self.check(ended and ended[1].get("count") == WAITING and ended[1].get("bytes") == 0,
                   "(c) not every client was refused: %s" % (ended,))
        median = sorted(during)[len(during) // 2] if during else None
        self.run.summary["c"]["check_in_during_median"] = median
        self.check(during and median < CHECK_IN_WITHIN and max(during) < CHECK_IN_NEVER_OVER,
                   "(c) root's check-ins took %s s (median) and up to %s s while forwards waited" %
                   (median, max(during) if during else None))
        # What a held pool changes: how many of the daemon's connections wait for an accept at once.
        self.check(max(waiting, default=0) > 2 * POOL_THREADS,
                   "(c) at most %d of the daemon's connections waited for an accept at once, as if each wait "
                   "held one of the pool's %d threads" % (max(waiting, default=0), POOL_THREADS))


def main():
    run = Scenario("(w) offered ports owner")
    if not os.access("/usr/bin/setpriv", os.X_OK) or not os.access("/usr/bin/ss", os.X_OK):
        print(json.dumps({"scenario": run.summary["scenario"], "result": "skipped", "details": "needs setpriv, ss"}))
        return 4
    ports = OfferedPorts(run)
    with run.guard(), Topology() as topology:
        ports.setup(topology)
        ports.nobody_listens()
        ports.never_accepted()
        ports.rendezvous.stop()
    run.show_daemon_log(getattr(ports, "a", None), 120)
    run.finish("nobody's listeners on 5900 and 3689 got no connection and no byte, root's and the served user's "
               "were reached; root's check-ins within %.0f ms (median) while %d forwards waited for an accept" %
               (CHECK_IN_WITHIN * 1000, WAITING))


if __name__ == "__main__":
    sys.exit(main())
