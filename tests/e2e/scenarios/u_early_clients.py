#!/usr/bin/python3
"""(u) Clients of a forward that come while the tunnel is being brought up. Node A starts with both
--connect B and --forward P:B:HTTP, as a user who presses Connect and starts a client at once. The
rendezvous stand-in holds B's invitation until every client has connected, so A's attempt stays
under way (first inviting, then punching alone on the registration it handed on) while its clients
arrive: half of them as soon as the forward listens, the rest once A punches. With 1, 2 and 10 clients, one of them
closing at once when there are several, every other client gets its 8 MiB intact (SHA-256). The
figures: per case, the seconds from the last client's start to status 5 and the slowest download."""
import hashlib
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from processes import PYTHON, last_json, start_node, start_rendezvous, status_of  # noqa: E402
from scenario import A, B, FORWARD_TOOLS, Scenario, sanitizer_reports  # noqa: E402
from topology import Topology, hosts_behind_cone_nats  # noqa: E402

HTTP_B, FWD_HTTP = 9200, 7000
BODY_BYTES = 8 << 20
CASES = (1, 2, 10)


def client(ns, argv):
    return subprocess.Popen(ns.command([PYTHON, FORWARD_TOOLS] + [str(a) for a in argv]), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)


def connected_clients(ns):
    """How many connections to A's forward are established (accepted or in its backlog)."""
    out = ns.run("ss", "-Htn", "state", "established", "( sport = :%d )" % FWD_HTTP).stdout
    return len(out.splitlines())


def run_case(run, server, server_address, host_a, host_b, count, digest):
    """A and B started afresh; count clients during A's attempt. The case's figures."""
    asked = time.monotonic()
    server.send("hold responder")
    if not server.wait_for(lambda l: l.get("event") == "holding", 10, since=asked):
        raise RuntimeError("the rendezvous stand-in did not hold B's invitations")
    node_b = run.registered_node(host_b, server_address, B, A)
    node_a = start_node(host_a, server_address, A[1], A[0], run.workdir,
                        ["--remote", "%d:%s" % (B[1], B[0])] + run.asking_for_b((FWD_HTTP, HTTP_B)))
    run.nodes.append(node_a)
    if not node_a.wait_event("forward", 30, local_port=FWD_HTTP, ok=True):
        raise RuntimeError("A's forward did not listen")
    url = "http://127.0.0.1:%d/file.bin" % FWD_HTTP
    # The first client closes at once when there are several; the others download.
    kinds = ["touch" if i == 0 and count > 1 else "fetch" for i in range(count)]
    clients = []
    for wave in (0, 1):
        if wave == 1 and not node_a.wait_for(status_of(B[0], 3), 30):
            raise RuntimeError("A's attempt did not start punching")
        for i in range(wave, count, 2):
            clients.append((kinds[i], client(host_a, ["touch", FWD_HTTP] if kinds[i] == "touch" else
                                                      ["fetch", url, digest])))
    last_started = time.monotonic()
    # B's invitation leaves once the clients that stay are all connected: they came while A's
    # attempt was under way, however long they took to start.
    downloads = kinds.count("fetch")
    deadline = time.monotonic() + 30
    while connected_clients(host_a) < downloads and time.monotonic() < deadline:
        time.sleep(0.1)
    arrived = connected_clients(host_a)
    server.send("release")
    if arrived < downloads:
        run.problems.append("%d clients: only %d of %d downloads connected within 30 s" % (count, arrived, downloads))
    up = node_a.wait_for(status_of(B[0], 5), 60)
    results = []
    for kind, process in clients:
        try:
            results.append((kind, last_json(process.communicate(timeout=90)[0])))
        except subprocess.TimeoutExpired:
            process.kill()
            results.append((kind, {"ok": False, "error": "still waiting after 90 s"}))
    figures = {"clients": count, "closing_at_once": kinds.count("touch"),
               "status5_after_last_client_s": round(up[0] - last_started, 2) if up else None,
               "intact": sum(1 for kind, r in results if kind == "fetch" and r.get("ok")),
               "downloads": kinds.count("fetch")}
    if not up:
        run.problems.append("%d clients: A's tunnel did not reach status 5" % count)
    elif up[0] <= last_started:
        run.problems.append("%d clients: status 5 came before the last client" % count)
    for kind, result in results:
        if kind == "fetch" and not (result.get("ok") and result.get("bytes") == BODY_BYTES):
            gist = dict(result, error=(result.get("error") or "").strip().splitlines()[-1:])
            run.problems.append("%d clients: a download failed: %s" % (count, gist))
    run.stop_nodes([node_a, node_b])
    # The next case's nodes write the same log files: a fault is looked for now.
    for node in (node_a, node_b):
        if sanitizer_reports(node):
            run.problems.append("%d clients: sanitizer report in %s" % (count, node.name))
    return figures


def main():
    run = Scenario("(u) early clients of a forward")
    with run.guard(), Topology() as topology:
        internet, _, _, host_a, host_b, server_address = hosts_behind_cone_nats(topology)
        body = os.urandom(BODY_BYTES)
        with open(os.path.join(run.workdir, "file.bin"), "wb") as f:
            f.write(body)
        run.helper(host_b, [PYTHON, "-m", "http.server", "--bind", "127.0.0.1", "--directory", run.workdir, HTTP_B])
        server = start_rendezvous(internet, server_address, run.workdir, limit_seconds=280)
        digest = hashlib.sha256(body).hexdigest()
        run.summary["cases"] = [run_case(run, server, server_address, host_a, host_b, count, digest)
                                for count in CASES]
        server.stop()
    run.finish("every client that stayed got its 8 MiB once the tunnel was up")


if __name__ == "__main__":
    main()
