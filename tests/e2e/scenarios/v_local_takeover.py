#!/usr/bin/python3
"""(v) A local user cannot take the machine, and a peer of the account reaches only what it offers.
A real daemon A behind a cone NAT, signed in by root, with an OpenSSH server on loopback (a service
it offers) and a loopback-only HTTP page on 127.0.0.1:6543 that no service publishes.
1. As `nobody`, the control client asks A to sign out (7), to sign in to another account (6), to
   create one (9), to delete another host of the owner's account (18), for the host list (16), the
   owner's e-mail (20) and an ssh URL (28), and to connect and disconnect a tunnel (29, 30). Each is
   refused: A stays signed in with the owner's stored credentials and e-mail, the other host stays
   in the account, no tunnel request is taken, and the account stand-in is sent none of them.
2. A peer of the account (a tunnel node registered in it, behind its own NAT) forwards to A's
   127.0.0.1:6543 and to its ssh port: the first is refused with no connection at 6543, the second
   reaches A's sshd (its banner comes back through the tunnel)."""
import hashlib
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from daemons import ACCOUNT_PORT, AccountSession, Daemon, program, start_account_server, wait  # noqa: E402
from host_services import Sshd  # noqa: E402
from processes import PYTHON, JsonProcess, last_json, start_node, start_rendezvous  # noqa: E402
from scenario import Scenario  # noqa: E402
from topology import INTERNET, Topology, hosts_behind_cone_nats  # noqa: E402

EMAIL, PASSWORD = "owner@example.com", "owner password"
MALLORY, MALLORY_PASSWORD = "mallory@example.com", "mallory password"
A_NAME, VICTIM_NAME = "takeover-a", "takeover-victim"
VICTIM_UUID, PEER_UUID = "c3" * 16, "d4" * 16
NOBODY = 65534
ADMIN_PORT = 6543
SSH_THROUGH, ADMIN_THROUGH = 10022, 16543  # the peer's local ends of its forwards to A
# Requests that must never reach the account server for nobody.
ACCOUNT_CHANGES = {("POST", "/api/v1/sessions"), ("POST", "/api/v1/users"), ("GET", "/api/v1/sessions/logout")}

# A loopback-only page: one JSON line per connection it accepts.
ADMIN_PAGE = """
import json, socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", %d)); s.listen(8)
print(json.dumps({"event": "listening"}), flush=True)
while True:
    c, peer = s.accept()
    print(json.dumps({"event": "accept", "peer": "%%s:%%d" %% peer}), flush=True)
    c.sendall(b"HTTP/1.0 200 OK\\r\\n\\r\\nadmin page\\n"); c.close()
""" % ADMIN_PORT

# A client of a forward's local end: what came back within the timeout.
PROBE = """
import json, socket, sys
port, send = int(sys.argv[1]), sys.argv[2].encode()
data = b""
try:
    c = socket.create_connection(("127.0.0.1", port), timeout=60)
    if send:
        c.sendall(send)
    while len(data) < 200:
        chunk = c.recv(200)
        if not chunk:
            break
        data += chunk
        if b"\\n" in data:
            break
    print(json.dumps({"ok": True, "data": data.decode("latin-1")}))
except OSError as error:
    print(json.dumps({"ok": data != b"", "data": data.decode("latin-1"), "error": str(error)}))
"""


class Takeover:
    def __init__(self, run):
        self.run = run

    def check(self, ok, text):
        if not ok:
            self.run.problems.append(text)
        return ok

    def control(self, path):
        out = self.internet.run("curl", "-sf", "--cacert", self.cert,
                                "https://%s.1:%d/_test/%s" % (INTERNET, ACCOUNT_PORT, path)).stdout
        return json.loads(out) if out.strip() else {}

    def account_requests(self):
        log = self.control("requests")
        return log if isinstance(log, list) else log.get("requests", [])

    def server_hosts(self):
        hosts = self.control("state").get("hosts", {})
        return list(hosts.values()) if isinstance(hosts, dict) else hosts

    def secrets(self):
        """{path: SHA-256} of every file of A's secrets store."""
        found = {}
        for folder, _, files in os.walk(self.a.root):
            if "secrets" in folder.split(os.sep):
                for name in files:
                    path = os.path.join(folder, name)
                    with open(path, "rb") as f:
                        found[os.path.relpath(path, self.a.root)] = hashlib.sha256(f.read()).hexdigest()
        return found

    def as_nobody(self, *arguments, timeout=10):
        """The control client run by nobody: its reply, or None when the daemon sent none."""
        argv = self.a.ns.command(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                                  "env", "KLIPC_SOCKET_DIR=" + self.a.sockets, "ASAN_OPTIONS=detect_leaks=0",
                                  program("tests", "standins", "control-client", "control-client"),
                                  "--timeout", str(timeout)] + list(arguments))
        result = subprocess.run(argv, capture_output=True, text=True, timeout=timeout + 20)
        for line in result.stdout.splitlines():
            try:
                reply = json.loads(line).get("reply")
            except ValueError:
                continue
            if reply is not None:
                return reply
        return None

    def setup(self, topology):
        self.internet, _, _, self.host_a, self.host_b, server_address = hosts_behind_cone_nats(topology)
        self.rendezvous = start_rendezvous(self.internet, server_address, self.run.workdir, limit_seconds=400)
        _, self.cert = start_account_server(self.internet, self.run.workdir, EMAIL, PASSWORD)
        self.internet.run(
            "curl", "-sf", "--cacert", self.cert, "-d", json.dumps({"email": MALLORY, "password": MALLORY_PASSWORD}),
            "https://%s.1:%d/_test/users" % (INTERNET, ACCOUNT_PORT))
        self.sshd = Sshd(self.host_a, self.run.workdir)
        self.admin = JsonProcess(self.host_a, [PYTHON, "-c", ADMIN_PAGE], os.path.join(self.run.workdir, "admin.log"),
                                 400)
        if not self.admin.wait_event("listening", 15):
            raise RuntimeError("the admin page did not start")
        self.a = Daemon(self.host_a, A_NAME, "a5" * 16, self.run.workdir, self.cert, logging_level=2)
        # nobody reaches the control socket as any local user would: through folders it may enter.
        for folder in (self.run.workdir, os.path.dirname(self.a.sockets), self.a.sockets):
            os.chmod(folder, 0o755)
        wait("A's control socket", lambda: self.a.request("14", timeout=2), 30)
        self.a.sign_in(EMAIL, PASSWORD)
        # Another host of the owner's account, and the peer: a tunnel node registered in it.
        session = AccountSession(self.internet, self.cert, EMAIL, PASSWORD, self.run.workdir)
        self.victim_id = int(session.register_host(VICTIM_UUID, VICTIM_NAME, "available", "_ssh._tcp")["id"])
        self.peer_id = int(session.register_host(PEER_UUID, "takeover-peer", "available", "_ssh._tcp")["id"])
        record = wait("A to register its ssh service", lambda: next(
            (h for h in self.server_hosts() if h.get("name") == A_NAME and "_ssh._tcp" in (h.get("service_names") or "")),
            None), 60)
        self.a_id, self.a_uuid = int(record["id"]), record["uuid"]
        wait("the peer in A's host list", lambda: any(h.get("uuid") == PEER_UUID for h in self.a.hosts()), 30)

    def local_user(self):
        secrets_before = self.secrets()
        self.check(secrets_before, "A stored no credentials at sign-in")
        logged_before = len(self.account_requests())
        with open(self.a.log, errors="replace") as log:
            log_before = len(log.readlines())

        replies = {}
        replies["6"] = self.as_nobody("6", "email=" + MALLORY, "password=" + MALLORY_PASSWORD)
        replies["9"] = self.as_nobody("9", "email=eve@example.com", "password=eve's long password")
        replies["18"] = self.as_nobody("18", "id=%d" % self.victim_id)
        replies["16"] = self.as_nobody("16")
        replies["20"] = self.as_nobody("20")
        replies["28"] = self.as_nobody("28", "uuid=" + PEER_UUID, "serviceType=_ssh._tcp", "username=root", timeout=3)
        replies["29"] = self.as_nobody("29", "uuid=" + PEER_UUID)
        replies["30"] = self.as_nobody("30", "uuid=" + PEER_UUID)
        self.as_nobody("--no-reply", "7")
        self.run.summary["nobody_replies"] = replies

        for request in ("6", "9"):
            reply = replies[request] or {}
            self.check(reply.get("registrarSignInResult") not in (None, 0) and
                       "An administrator must sign this computer in" in json.dumps(reply),
                       "nobody's %s was not refused: %s" % (request, reply))
        self.check((replies["18"] or {}).get("succeeded") is not True, "nobody deleted a host: %s" % replies["18"])
        self.check(not (replies["16"] or {}).get("hosts_array"), "nobody read the host list: %s" % replies["16"])
        self.check(EMAIL not in json.dumps(replies["20"]), "nobody read the e-mail: %s" % replies["20"])
        self.check(not (replies["28"] or {}).get("serviceURLString"), "nobody read an ssh URL: %s" % replies["28"])

        # The sign-out has no reply: a request after it, and a moment for what it would have sent.
        self.as_nobody("14")
        time.sleep(2)
        self.check((self.a.request("14") or {}).get("registrarState") == 1, "A is no longer signed in")
        self.check((self.a.request("20") or {}).get("email") == EMAIL, "A's account changed: %s" % self.a.request("20"))
        self.check(self.secrets() == secrets_before, "A's stored credentials changed: %s -> %s" % (
            secrets_before, self.secrets()))
        self.check(any(int(h["id"]) == self.victim_id for h in self.server_hosts()), "the owner's other host is gone")
        sent = [(r.get("method"), r.get("path")) for r in self.account_requests()[logged_before:]]
        forbidden = [s for s in sent if s in ACCOUNT_CHANGES or (s[0] == "DELETE")]
        self.check(not forbidden, "the account server was asked for nobody: %s" % forbidden)
        with open(self.a.log, errors="replace") as log:
            taken = [l for l in log.readlines()[log_before:]
                     if "Received connection request" in l or "Received disconnection request" in l]
        self.check(not taken, "A took nobody's tunnel requests: %s" % taken)

    def peer(self):
        node = start_node(self.host_b, self.rendezvous_address, self.peer_id, PEER_UUID, self.run.workdir,
                          ["--remote", "%d:%s" % (self.a_id, self.a_uuid),
                           "--forward", "%d:%d:22" % (SSH_THROUGH, self.a_id),
                           "--forward", "%d:%d:%d" % (ADMIN_THROUGH, self.a_id, ADMIN_PORT)], limit_seconds=240)
        self.run.nodes.append(node)
        if not node.wait_event("registered", 30):
            raise RuntimeError("the peer did not register")
        ssh = self.probe(SSH_THROUGH, "")
        self.run.summary["ssh_through_tunnel"] = ssh
        self.check(ssh.get("data", "").startswith("SSH-2.0"), "the peer did not reach A's sshd: %s" % ssh)
        admin = self.probe(ADMIN_THROUGH, "GET / HTTP/1.0\r\n\r\n")
        self.run.summary["admin_through_tunnel"] = admin
        self.check("admin page" not in admin.get("data", ""), "the peer fetched A's loopback page: %s" % admin)
        refused = node.wait_for(lambda l: l.get("event") == "forward-result" and l.get("port") == ADMIN_PORT, 30)
        self.check(refused and refused[1].get("ok") is False, "A's answer to the forward to %d: %s" % (
            ADMIN_PORT, refused and refused[1]))
        accepts = self.admin.events("accept")
        self.check(not accepts, "connections at 127.0.0.1:%d: %s" % (ADMIN_PORT, accepts))

    def probe(self, port, send):
        out = subprocess.run(self.host_b.command([PYTHON, "-c", PROBE, str(port), send]), capture_output=True,
                             text=True, timeout=120)
        return last_json(out.stdout + out.stderr)


def main():
    run = Scenario("(v) local takeover")
    tool = next((t for t in ("/usr/sbin/sshd", "/usr/bin/ssh-keygen", "/usr/bin/setpriv") if not os.access(t, os.X_OK)),
                None)
    if tool:
        print(json.dumps({"scenario": run.summary["scenario"], "result": "skipped", "details": "missing " + tool}))
        return 4
    takeover = Takeover(run)
    with run.guard(), Topology() as topology:
        takeover.rendezvous_address = INTERNET + ".1"
        takeover.setup(topology)
        takeover.local_user()
        takeover.peer()
        takeover.sshd.stop()
        takeover.admin.stop(grace=1)
        takeover.rendezvous.stop()
    run.show_daemon_log(getattr(takeover, "a", None), 80)
    run.finish("nobody's 7, 6, 9, 18, 16, 20, 28, 29, 30 refused with A signed in as before; the peer reached "
               "ssh and not 127.0.0.1:%d" % ADMIN_PORT)


if __name__ == "__main__":
    sys.exit(main())
