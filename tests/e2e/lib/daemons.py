"""Real daemon programs in host namespaces, the stand-in account server on the "internet", and
control requests through the control-client stand-in. Used by scripts/demo and the scenarios
that follow the whole road (sign-in, host lists, tunnels, published services)."""

import json
import os
import plistlib
import signal
import subprocess
import time

from processes import KEY, PYTHON, REPO, SERVER_PORT, JsonProcess, build_dir, start_rendezvous
from topology import INTERNET, hosts_behind_cone_nats

ACCOUNT_SERVER = os.path.join(REPO, "tests", "standins", "account_server", "account_server.py")
ACCOUNT_PORT = 8443
CONNECTED = 5  # the tunnel state of a connected, keyed tunnel
HOSTS_CHANGED = 6  # the daemon's message that its host list changed, to clients once one asked for reporting (15)


def program(*parts):
    path = os.path.join(build_dir(), *parts)
    if not os.access(path, os.X_OK):
        raise SystemExit("%s is not built (cmake --build --preset asan)" % path)
    return path


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def plist(values):
    items = "".join("<key>%s</key>%s" % (k, "<integer>%d</integer>" % v if isinstance(v, int) else
                                          "<string>%s</string>" % v) for k, v in values.items())
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>%s</dict></plist>\n' % items)


def wait(what, predicate, timeout, step=0.5):
    """predicate's first true value within timeout; RuntimeError naming what otherwise."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(step)


def message_of(line, command=None):
    """The daemon message of a --follow line (optionally only one of that command), or None."""
    message = line.get("message")
    if not isinstance(message, dict) or (command is not None and message.get("command") != command):
        return None
    return message


class Daemon:
    """A daemon in a host namespace, on a root folder and control socket of its own."""

    def __init__(self, ns, name, machine_id, workdir, cert, env=None, logging_level=1):
        self.ns, self.name = ns, name
        self.root = os.path.join(workdir, name, "root")
        self.sockets = os.path.join(workdir, name, "run")
        os.makedirs(self.sockets)
        write(os.path.join(self.root, "etc/hostname"), name + "\n")
        write(os.path.join(self.root, "etc/machine-id"), machine_id + "\n")
        # A machine without an Ethernet interface of its own: the identity is the machine id's.
        os.makedirs(os.path.join(self.root, "sys/class/net"))
        preferences = os.path.join(self.root, "var/lib/Kelvaro/Preferences")
        self.preferences_file = os.path.join(preferences, "com.kelvaro.portweaver.daemon.plist")
        self.preferences = {"AccountServerHost": INTERNET + ".1", "AccountServerPort": ACCOUNT_PORT}
        write(self.preferences_file, plist(self.preferences))
        write(os.path.join(preferences, "com.kelvaro.portweaver.controlapp.plist"),
              plist({"loggingLevel": logging_level}))
        self.env = {"KL_ROOT": self.root, "KLIPC_SOCKET_DIR": self.sockets, "KL_HTTP_CA_FILE": cert,
                    "KL_LOG_STDERR": "1", "ASAN_OPTIONS": "detect_leaks=0"}
        self.env.update(env or {})
        self.log = os.path.join(workdir, name + ".log")
        self.proc = None
        self.start()

    def record_signed_in_user(self, uid):
        """Leaves the daemon's record that user uid signed this machine in (as an earlier sign-in
        would have), written whole, so that the running daemon reads either the old or the new file."""
        self.preferences["SignedInUserID"] = uid
        write(self.preferences_file + ".new", plist(self.preferences))
        os.replace(self.preferences_file + ".new", self.preferences_file)

    def signed_in_user(self):
        """The uid the daemon's preferences name as the user who signed the machine in, or None."""
        try:
            with open(self.preferences_file, "rb") as f:
                return plistlib.load(f).get("SignedInUserID")
        except (OSError, plistlib.InvalidFileException):
            return None

    def start(self):
        with open(self.log, "a") as log:
            self.proc = subprocess.Popen(self.ns.command(["env"] + ["%s=%s" % kv for kv in self.env.items()] +
                                                         [program("src", "daemon", "program",
                                                                  "com.kelvaro.portweaver.daemon")]),
                                         stdout=subprocess.DEVNULL, stderr=log)

    def kill(self):
        """Ends the daemon without a goodbye. ip netns exec and env exec it: the child is the daemon."""
        os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait(10)

    def client_command(self, *arguments):
        return self.ns.command(["env", "KLIPC_SOCKET_DIR=" + self.sockets, "ASAN_OPTIONS=detect_leaks=0",
                                program("tests", "standins", "control-client", "control-client")] + list(arguments))

    def request(self, *arguments, timeout=30):
        """The reply of one control request, or None."""
        result = subprocess.run(self.client_command("--timeout", str(timeout), *arguments), capture_output=True,
                                text=True, timeout=timeout + 10)
        for line in result.stdout.splitlines():
            reply = json.loads(line).get("reply")
            if reply is not None:
                return reply
        return None

    def follow(self, *arguments):
        """A client that stays connected and prints the daemon's messages."""
        return JsonProcess(self.ns, self.client_command("--follow", *arguments), self.log + ".follow", 600,
                           {"ASAN_OPTIONS": "detect_leaks=0"})

    def sign_in(self, email, password):
        reply = self.request("6", "email=" + email, "password=" + password)
        if not reply or reply.get("registrarSignInResult") != 0:
            raise RuntimeError("%s could not sign in: %s" % (self.name, reply))
        self.request("31", "shouldRequestHosts:b=true")

    def hosts(self):
        self.request("32")
        reply = self.request("16") or {}
        return reply.get("hosts_array", [])

    def appear_installed(self):
        """Leaves the daemon's program file in its root folder, where a control app of this root
        looks for an installed daemon: the app then asks for no installation."""
        installed = os.path.join(self.root, "usr/libexec/portweaver/com.kelvaro.portweaver.daemon")
        os.makedirs(os.path.dirname(installed), exist_ok=True)
        with open(installed, "w"):
            pass
        os.chmod(installed, 0o755)

    def log_tail(self, count=40):
        try:
            with open(self.log, errors="replace") as log:
                return log.readlines()[-count:]
        except OSError:
            return []


def ask(follower, *words, timeout=30):
    """The daemon's reply to one request sent on the connection of a follower started with
    --stdin-requests (a line on its input), or None. A request through request() starts a control
    client, a whole sanitized program that takes most of a CPU-second; this one starts nothing. One
    request at a time: the first reply line after the request is its reply."""
    mark = len(follower.lines)
    follower.send(" ".join(words))
    lines, found = follower.lines_through(mark, lambda l: "reply" in l or "event" in l, timeout)
    return lines[-1].get("reply") if found else None


def held_hosts(follower):
    """The host list the daemon holds now (16), without asking it to fetch the account's."""
    return (ask(follower, "16") or {}).get("hosts_array", [])


def hosts_when(follower, since, accept, what, timeout):
    """The daemon's host list once accept(hosts) holds for it, asked for through follower (a
    client of the daemon that began host reporting) once per announcement that the list changed
    (a HOSTS_CHANGED message it printed at or after its line since), never on a timer: one ask
    covers every announcement printed before it. RuntimeError naming what when no announcement of
    a list that accept takes comes within timeout."""
    deadline = time.monotonic() + timeout
    looked = since
    while True:
        _, announced = follower.lines_through(looked, lambda l: message_of(l, HOSTS_CHANGED) is not None,
                                              deadline - time.monotonic())
        if not announced:
            raise RuntimeError("timed out waiting for " + what)
        looked = len(follower.lines)
        hosts = held_hosts(follower)
        if accept(hosts):
            return hosts


def uuid_of(name, hosts):
    return next((h["uuid"] for h in hosts if h.get("name") == name), None)


def start_account_server(ns, workdir, email, password):
    """The stand-in account server at the internet's .1, with one account whose tunnel key the
    rendezvous stand-in shares; (process, certificate path)."""
    cert, key = os.path.join(workdir, "cert.pem"), os.path.join(workdir, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=" + INTERNET + ".1", "-addext", "subjectAltName=IP:%s.1" % INTERNET,
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    log = open(os.path.join(workdir, "account-server.log"), "w")
    server = subprocess.Popen(ns.command([PYTHON, ACCOUNT_SERVER, "--bind", INTERNET + ".1", "--port", str(ACCOUNT_PORT),
                                          "--cert", cert, "--key", key,
                                          "--rendezvous", "%s.1:%d" % (INTERNET, SERVER_PORT)]),
                              stdout=subprocess.PIPE, stderr=log, text=True)
    if not server.stdout.readline().startswith("PORT"):
        raise RuntimeError("the account server did not start")
    add_account(ns, cert, email, password)
    return server, cert


def add_account(ns, cert, email, password):
    """Another account on the stand-in account server that start_account_server started."""
    ns.run("curl", "-sf", "--cacert", cert, "-d", json.dumps({"email": email, "password": password, "key": KEY}),
           "https://%s.1:%d/_test/users" % (INTERNET, ACCOUNT_PORT))


def account_host(ns, cert, name):
    """The stand-in account server's record of the host named name (from its test state), or None."""
    out = ns.run("curl", "-sf", "--cacert", cert, "https://%s.1:%d/_test/state" % (INTERNET, ACCOUNT_PORT)).stdout
    hosts = (json.loads(out) if out.strip() else {}).get("hosts", {})
    hosts = list(hosts.values()) if isinstance(hosts, dict) else hosts
    return next((h for h in hosts if h.get("name") == name), None)


def as_user(uid):
    """The prefix that runs a command as the user uid alone (its group, no others), as that user would."""
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]


class AccountSession:
    """A session of the account on the stand-in server through its REST interface (curl in the
    internet namespace), for hosts that are not daemons."""

    def __init__(self, ns, cert, email, password, workdir):
        self.ns, self.cert = ns, cert
        self.jar = os.path.join(workdir, "account-session.cookies")
        self._curl("POST", "sessions", {"session[email]": email, "session[password]": password})

    def _curl(self, method, path, form=None):
        argv = ["curl", "-sf", "--cacert", self.cert, "-b", self.jar, "-c", self.jar, "-X", method]
        for key, value in (form or {}).items():
            argv += ["--data-urlencode", "%s=%s" % (key, value)]
        result = self.ns.run(*(argv + ["https://%s.1:%d/api/v1/%s" % (INTERNET, ACCOUNT_PORT, path)]))
        return json.loads(result.stdout) if result.stdout.strip() else None

    def register_host(self, uuid, name, status, service_names, model_number=None):
        form = {"host[uuid]": uuid, "host[name]": name, "host[status]": status, "host[service_names]": service_names}
        if model_number is not None:
            form["host[model_number]"] = model_number
        return self._curl("POST", "hosts", form)


class ServedMachine:
    """For the scenarios that judge who may hold the ports a machine offers (a base class): a real
    daemon A behind a cone NAT whose seat0 names the desktop user served (logind's record under A's
    root), signed in by root, and a peer of the account registered beside it (behind its own NAT,
    host_b). before_sign_in() runs once A's control socket answers and root's follower listens."""

    def set_up_served_machine(self, run, topology, name, machine_id, account, served, peer, env=None,
                              limit_seconds=600, before_sign_in=None):
        email, password = account
        peer_uuid, peer_name = peer
        self.internet, _, _, self.host_a, self.host_b, server_address = hosts_behind_cone_nats(topology)
        self.rendezvous = start_rendezvous(self.internet, server_address, run.workdir, limit_seconds=limit_seconds)
        _, self.cert = start_account_server(self.internet, run.workdir, email, password)
        self.a = Daemon(self.host_a, name, machine_id, run.workdir, self.cert, env=env, logging_level=2)
        write(os.path.join(self.a.root, "run/systemd/seats/seat0"), "IS_SEAT0=1\nACTIVE_UID=%d\n" % served)
        wait("A's control socket", lambda: self.a.request("14", timeout=2), 30)
        self.root_follower = self.a.follow("1")
        if before_sign_in:
            before_sign_in()
        self.a.sign_in(email, password)
        session = AccountSession(self.internet, self.cert, email, password, run.workdir)
        self.peer_id = int(session.register_host(peer_uuid, peer_name, "available", "_ssh._tcp")["id"])
        record = wait("A's registration", lambda: account_host(self.internet, self.cert, name), 60)
        self.a_id, self.a_uuid = int(record["id"]), record["uuid"]
        wait("the peer in A's host list", lambda: any(h.get("uuid") == peer_uuid for h in self.a.hosts()), 30)
