#!/usr/bin/python3
"""(n) Remote services on local ports, the whole road driven by control commands only. Two real
daemons behind cone NATs, each host with its own dbus-daemon and avahi-daemon, B with an OpenSSH
server and an HTTP server on the music-sharing port. A follows service updates (26), both sign in,
A lists B, connects to it (29) and finds B's proxies published by DNS-SD on its loopback
interface: ssh through the published port reaches B's sshd, request 28 names that port, a 20 MiB
download through the "_daap._tcp" proxy keeps its SHA-256. 50 host-list changes, while an ssh
session through the published port stays open, leave B's services on the ports they had (nothing
withdrawn and published again, as many listening sockets as before): the session still answers
and a new ssh to the same port gets in. The screen-sharing proxy, with nothing behind it on B,
closes its clients. No published port listens beyond loopback, and the publications come back
when A's avahi-daemon restarts.
Disconnecting, B signing out, and B's daemon killed each take A's publications and listening
ports away. Last, A deletes B's host and signs out; a second control client sees every broadcast
of the road."""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from avahi import HostAvahi, missing_tool  # noqa: E402
from daemons import (CONNECTED, HOSTS_CHANGED, AccountSession, Daemon, ask, held_hosts, hosts_when,  # noqa: E402
                     message_of, start_account_server, wait)
from host_services import HttpFileServer, Sshd, SSH_USER, is_loopback, listening_tcp  # noqa: E402
from processes import report_and_exit, run_json_tool, start_rendezvous  # noqa: E402
from topology import Topology, hosts_behind_cone_nats, skip_unless_runnable  # noqa: E402

# Fifty host-list changes with an ssh session held open take a few minutes on a loaded machine.
LIMIT_SECONDS = 600
NAME = "(n) remote services"
TOOLS = os.path.join(os.path.dirname(__file__), "..", "lib", "forward_tools.py")
EMAIL, PASSWORD = "road@example.com", "road password"
A_NAME, B_NAME, C_NAME = "road-a", "road-b", "road-c"
C_UUID = "c0" * 16  # a host of the account that is no daemon: its status changes drive the host lists
PROXY_NAME = "\U0001F680 " + B_NAME
DAAP_PORT = 3689
DOWNLOAD_BYTES = 20 << 20
HOST_LIST_CHANGES = 50
# The registrar's tick is 5 s; a killed peer's tunnel is declared dead after 10 s of silence.
GONE_WITHIN = 20


class Road:
    def __init__(self, workdir, problems, summary):
        self.workdir, self.problems, self.summary = workdir, problems, summary

    def check(self, ok, text):
        if not ok and text not in self.problems:  # checks inside waits would repeat themselves
            self.problems.append(text)
        return ok

    # --- what A publishes ---

    def proxies(self, service_type):
        """{port} of B's proxies of that type that A's avahi lists, all on loopback."""
        found = self.avahi_a.browse(service_type)
        mine = [s for s in found if s["name"] == PROXY_NAME]
        self.check(all(s["interface"] == "lo" for s in mine), "%s proxies beyond loopback: %s" % (service_type, mine))
        return {s["port"] for s in mine}

    def daemon_ports(self):
        return listening_tcp(self.host_a)

    def check_loopback_only(self, when):
        wide = [s for s in self.daemon_ports() if not is_loopback(s[0])]
        self.check(not wide, "%s: ports listening beyond loopback on A: %s" % (when, wide))

    def wait_published(self, what, timeout=30):
        """{type: port} once A publishes B's ssh, rfb and daap proxies, each on a port that listens."""
        def ready():
            ports = {t: self.proxies(t) for t in ("_ssh._tcp", "_rfb._tcp", "_daap._tcp")}
            listening = {p for _, p in self.daemon_ports()}
            if all(len(p) == 1 and p <= listening for p in ports.values()):
                return {t: next(iter(p)) for t, p in ports.items()}
            return None
        return wait(what, ready, timeout)

    def withdrawal(self, what, action):
        """Does action and returns the seconds until A withdrew B's ssh proxy from DNS-SD and
        stopped listening on every port it listened on before. A host list that arrives soon after
        may publish B's services again, on fresh ports, for connect-on-demand: the withdrawal is
        read from avahi's own removal event, so a republication a moment later does not hide it."""
        watch = self.avahi_a.watch("_ssh._tcp")
        try:
            wait("the ssh proxy to be browsed", lambda: ("+", PROXY_NAME) in watch.events, 15, step=0.1)
            before = {port for _, port in self.daemon_ports()}
            started = time.monotonic()
            action()
            wait(what, lambda: watch.removed(PROXY_NAME) and
                 not before & {port for _, port in self.daemon_ports()}, GONE_WITHIN, step=0.25)
            return round(time.monotonic() - started, 1)
        finally:
            watch.stop()

    def wait_message(self, mark, predicate, timeout):
        """The first daemon message after the follower's first mark lines that predicate accepts."""
        lines, found = self.follower.lines_through(mark, lambda l: predicate(message_of(l) or {}), timeout)
        return message_of(lines[-1]) if found else None

    def connect(self):
        mark = len(self.follower.lines)
        if not self.check(self.a.request("29", "uuid=" + self.b_uuid) == {}, "29 was not answered"):
            return False
        return self.wait_message(mark, lambda m: m.get("command") == 10 and m.get("uuid") == self.b_uuid and
                                 m.get("tunnexConnectionStatus") == CONNECTED, 45)

    # --- the road ---

    def run(self):
        with Topology() as topology:
            internet, _, _, self.host_a, self.host_b, server_address = hosts_behind_cone_nats(topology)
            start_rendezvous(internet, server_address, self.workdir, limit_seconds=LIMIT_SECONDS)
            _, cert = start_account_server(internet, self.workdir, EMAIL, PASSWORD)
            self.avahi_a = HostAvahi(self.host_a, self.workdir, A_NAME)
            self.avahi_b = HostAvahi(self.host_b, self.workdir, B_NAME)
            sshd = Sshd(self.host_b, self.workdir)
            http = HttpFileServer(self.host_b, self.workdir, DAAP_PORT, DOWNLOAD_BYTES)
            if not (self.avahi_a.wait_ready() and self.avahi_b.wait_ready()):
                raise RuntimeError("avahi-daemon did not come up")
            if not http.wait_ready(self.host_b):
                raise RuntimeError("the HTTP server on B did not start")
            self.a = Daemon(self.host_a, A_NAME, "a1" * 16, self.workdir, cert, self.avahi_a.env(), logging_level=2)
            self.b = Daemon(self.host_b, B_NAME, "b1" * 16, self.workdir, cert, self.avahi_b.env(), logging_level=2)
            for daemon in (self.a, self.b):
                wait(daemon.name + "'s control socket", lambda: daemon.request("14", timeout=2), 30)
            road_started = time.monotonic()

            # A second control client, subscribed before anything happens, sees every broadcast; the
            # host-list requests go on its connection.
            self.follower = self.a.follow("--stdin-requests", "14")
            self.a.request("--no-reply", "26")
            for daemon in (self.a, self.b):
                daemon.sign_in(EMAIL, PASSWORD)
            self.check(self.follower.wait_for(lambda l: (message_of(l, 2) or {}).get("registrarState") == 1, 15),
                       "the sign-in was not broadcast")
            reporting = len(self.follower.lines)
            self.a.request("--no-reply", "15")

            # B's host list entries (one per service) reach A once B's services scan has run.
            def b_entries(hosts):
                return [h for h in hosts if h.get("name") == B_NAME and h.get("status") == 1]
            entries = b_entries(hosts_when(self.follower, reporting, lambda hosts: any(
                h.get("service_names") == "_ssh._tcp" for h in b_entries(hosts)), "B's services in A's host list", 45))
            self.b_uuid = entries[0]["uuid"]
            b_server_id = entries[0]["id"]
            self.check(all(h.get("tunnexConnectionStatus") == 0 for h in entries),
                       "tunnel states before connecting: %s" % [h.get("tunnexConnectionStatus") for h in entries])
            self.check(self.wait_message(reporting, lambda m: m.get("command") == HOSTS_CHANGED, 10),
                       "host reporting (15) broadcast no host-list change")

            # Connect; the tunnel states reach the second client, the host list carries them.
            if not self.connect():
                raise RuntimeError("the tunnel from A to B did not connect")
            states = [m["tunnexConnectionStatus"] for m in (message_of(l, 10) for _, l in list(self.follower.lines))
                      if m and m.get("uuid") == self.b_uuid]
            self.summary["tunnel_states"] = states
            self.check(all(h.get("tunnexConnectionStatus") == CONNECTED for h in b_entries(held_hosts(self.follower))),
                       "the host list does not show the tunnel connected")

            ports = self.wait_published("B's proxies on A after connecting")
            self.summary["published"] = ports
            self.check_loopback_only("after connecting")
            url = (self.a.request("28", "uuid=" + self.b_uuid, "serviceType=_ssh._tcp", "username=" + SSH_USER)
                   or {}).get("serviceURLString")
            self.check(url == "ssh://%s@127.0.0.1:%d/" % (SSH_USER, ports["_ssh._tcp"]), "request 28 gave %r" % url)
            self.ssh(ports["_ssh._tcp"], sshd, "through the first publication")
            fetched = run_json_tool(self.host_a, [TOOLS, "fetch", "http://127.0.0.1:%d/%s" % (ports["_daap._tcp"],
                                                                                              http.name), http.digest])
            self.check(fetched.get("ok") and fetched.get("bytes") == DOWNLOAD_BYTES, "daap download: %s" % fetched)
            self.account = AccountSession(internet, cert, EMAIL, PASSWORD, self.workdir)
            self.host_list_changes(ports, sshd)
            # Last on this tunnel: a channel that cannot open ends the tunnel, and B's publications
            # with it. The next host list publishes them again; ssh through them brings the tunnel back.
            closed = run_json_tool(self.host_a, [TOOLS, "expect-closed", ports["_rfb._tcp"]], timeout=60)
            self.check(closed.get("ok"), "the rfb proxy with nothing behind it kept its client: %s" % closed)
            self.change_c("unavailable")
            self.ssh(self.wait_published("B's proxies after the tunnel ended")["_ssh._tcp"], sshd,
                     "after the tunnel ended")

            # avahi-daemon restarts: the publications come back by themselves.
            self.avahi_a.stop_avahi()
            self.avahi_a.start_avahi()
            self.check(self.avahi_a.wait_ready(), "avahi-daemon did not come back")
            self.wait_published("B's proxies after avahi-daemon restarted")

            # Disconnecting takes the publications with the tunnel.
            mark = len(self.follower.lines)

            def disconnect():
                self.check(self.a.request("30", "uuid=" + self.b_uuid) == {}, "30 was not answered")
            self.summary["withdrawn_after_disconnect_s"] = self.withdrawal("A's proxies to go after 30", disconnect)
            self.check(self.wait_message(mark, lambda m: m.get("command") == 10 and m.get("tunnexConnectionStatus") == 0,
                                         15),
                       "the disconnect was not broadcast")

            # B signs out: its tunnels end with its membership, and A's proxies go.
            if not self.connect():
                raise RuntimeError("the tunnel did not come back")
            self.wait_published("B's proxies after reconnecting")
            self.summary["withdrawn_after_sign_out_s"] = self.withdrawal(
                "A's proxies to go after B's sign-out", lambda: self.b.request("--no-reply", "7"))
            # B's own proxies of A went with its tunnels: only its sshd and HTTP server listen there.
            b_ports = wait("B's proxies of A to go", lambda: (lambda p: p if p <= {22, DAAP_PORT} else None)(
                {port for _, port in listening_tcp(self.host_b)}), 10)
            self.check(b_ports == {22, DAAP_PORT}, "B's services stopped listening: %s" % b_ports)

            # B's daemon killed: A notices the silent tunnel and withdraws.
            self.b.sign_in(EMAIL, PASSWORD)
            if not self.connect():
                raise RuntimeError("the tunnel did not come back after B signed in again")
            self.wait_published("B's proxies after B signed in again")
            self.summary["withdrawn_after_kill_s"] = self.withdrawal("A's proxies to go after B was killed",
                                                                     self.b.kill)

            # Delete B's host, then sign out; both reach the second client (A's list is read after
            # the host-list change it broadcasts).
            mark = len(self.follower.lines)
            reply = self.a.request("18", "id=" + str(b_server_id)) or {}
            self.check(reply.get("succeeded") is True, "deleting B: %s" % reply)
            ask(self.follower, "32")  # the account's list without B now rather than at the next tick
            hosts_when(self.follower, mark, lambda hosts: not any(h.get("uuid") == self.b_uuid for h in hosts),
                       "B to leave A's host list", 15)
            self.a.request("--no-reply", "7")
            self.check(self.follower.wait_for(lambda l: (message_of(l, 2) or {}).get("registrarState") == 0, 15),
                       "A's sign-out was not broadcast")
            self.summary["road_seconds"] = round(time.monotonic() - road_started, 1)
            self.follower.stop(2)
            for service in (sshd, http, self.avahi_a, self.avahi_b):
                service.stop()

    def ssh(self, port, sshd, when):
        result = subprocess.run(self.host_a.command(sshd.client_argv(port)), capture_output=True, text=True,
                                timeout=90)
        self.check(result.returncode == 0, "ssh %s: status %d %s" % (when, result.returncode, result.stderr.strip()))

    def change_c(self, status):
        """A host list that differs from the last one in C's status only, fetched by A at once (32)
        rather than at its next tick; A's list is read after each change it announces. Both
        requests go on the follower's connection: a control client started for each would cost
        most of a CPU-second, minutes over the fifty changes on a loaded machine."""
        mark = len(self.follower.lines)
        self.account.register_host(C_UUID, C_NAME, status, "_echo._tcp")
        ask(self.follower, "32")
        wanted = 1 if status == "available" else 0
        hosts_when(self.follower, mark, lambda hosts: any(
            h.get("uuid") == C_UUID and h.get("status") == wanted for h in hosts), "A to list C as %s" % status, 15)

    def host_list_changes(self, first_ports, sshd):
        """C's status flips HOST_LIST_CHANGES times; each change is a host list that A reconciles
        and announces. B's records are unchanged by it, so its publications stay as they are, and
        an ssh session opened through the published port before the changes answers after them."""
        self.change_c("available")
        after_first = self.wait_published("B's proxies after the first change")
        self.check(after_first == first_ports, "a change of another host moved B's proxies: %s -> %s" % (
            first_ports, after_first))
        baseline = sorted(self.daemon_ports())
        fds_before = len(os.listdir("/proc/%d/fd" % self.a.proc.pid))
        held = SshSession(self.host_a, sshd, after_first["_ssh._tcp"])
        self.check(held.exchange("before"), "the ssh session through the published port did not open")
        started = time.monotonic()
        for i in range(HOST_LIST_CHANGES):
            self.change_c("unavailable" if i % 2 == 0 else "available")
        seconds = round(time.monotonic() - started, 1)
        ports = self.wait_published("B's proxies after %d changes" % HOST_LIST_CHANGES)
        listening = sorted(self.daemon_ports())
        self.summary["host_list_changes"] = {"count": HOST_LIST_CHANGES, "seconds": seconds,
                                             "ports_first": first_ports, "ports_before": after_first, "ports_after": ports,
                                             "listening_after_first": len(baseline), "listening_after_last": len(listening),
                                             "a_descriptors": [fds_before, len(os.listdir("/proc/%d/fd" % self.a.proc.pid))]}
        self.check(ports == after_first, "the changes moved B's proxies: %s -> %s" % (after_first, ports))
        self.check(listening == baseline, "A's listening sockets changed: %s -> %s" % (baseline, listening))
        self.check(held.exchange("after"), "the ssh session opened before the changes did not answer after them")
        held.close()
        self.check_loopback_only("after the host-list changes")
        self.ssh(ports["_ssh._tcp"], sshd, "to the same port after the host-list changes")


class SshSession:
    """An interactive ssh session through a published port: a shell on B that echoes each line."""

    def __init__(self, host, sshd, port):
        self.proc = subprocess.Popen(host.command(sshd.client_argv(port, "cat")), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)

    def exchange(self, word, timeout=30):
        """Whether the word sent comes back through the session within the timeout."""
        if self.proc.poll() is not None:
            return False
        result = []
        reader = threading.Thread(target=lambda: result.append(self.proc.stdout.readline()), daemon=True)
        try:
            self.proc.stdin.write(word + "\n")
            self.proc.stdin.flush()
        except OSError:
            return False
        reader.start()
        reader.join(timeout)
        return result == [word + "\n"]

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()

def main():
    skip_unless_runnable(NAME)
    tool = missing_tool() or next((t for t in ("/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen")
                                   if not os.access(t, os.X_OK)), None)
    if tool:
        print(json.dumps({"scenario": NAME, "result": "skipped", "details": "missing " + tool}))
        return 4
    workdir = tempfile.mkdtemp(prefix="kl-e2e-")
    summary = {"scenario": NAME}
    problems = []
    road = Road(workdir, problems, summary)
    try:
        road.run()
    except (RuntimeError, subprocess.SubprocessError) as error:
        problems.append(str(error))
    for daemon in (getattr(road, "a", None), getattr(road, "b", None)):
        if problems and daemon:
            sys.stderr.write("--- last lines of %s ---\n" % daemon.log)
            sys.stderr.writelines(daemon.log_tail(60))
    changes = summary.get("host_list_changes", {})
    details = "road %ss; B's proxies gone %ss after 30, %ss after B's sign-out, %ss after B was killed; " \
              "%d host-list changes: ports %s -> %s, %s listening sockets" % (
                  summary.get("road_seconds"), summary.get("withdrawn_after_disconnect_s"),
                  summary.get("withdrawn_after_sign_out_s"), summary.get("withdrawn_after_kill_s"), HOST_LIST_CHANGES,
                  changes.get("ports_before"), changes.get("ports_after"), changes.get("listening_after_last"))
    report_and_exit(summary, problems, [], workdir, details)


if __name__ == "__main__":
    sys.exit(main())
