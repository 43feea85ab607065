#!/usr/bin/python3
"""(y) One lost invitation and one lost answer cost a repeat, never the connect. Both peers sit
behind NATs that filter by address and port and do not keep ports: each local port leaves as a
random external port of its own, always one with bit 10 clear, which the punch rounds never draw
(their ports have it set), so no sprayed port can meet a socket by chance and only the addresses
the rendezvous server gave can meet. nftables drops exactly the first invitation the rendezvous
stand-in sends to the originator and exactly the first CONFIRM record the responder sends; both
sides must still reach status 5 with their one connect request."""
import json
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from connect import run_connect  # noqa: E402
from topology import INTERNET  # noqa: E402

SERVER_PORT = 9300
# A sealed invitation: 10-byte header, 87 bytes or more of plaintext, 8-byte tag (a pong is 38).
INVITATION_UDP_LENGTH = 8 + 10 + 87 + 8
# The CONFIRM record: 76 bytes, type 0xDEED in host (little-endian) order first.
CONFIRM_UDP_LENGTH = 8 + 76
CONFIRM_FIRST_BYTES = "0xedde"

# Each table drops the first datagram its rule matches (the set takes one element, once) and
# counts what matched after it.
FIRST_INVITATION = """
table ip klfirst {
  set dropped { type inet_service; flags dynamic; }
  chain inbound { type filter hook prerouting priority -300; policy accept;
    iifname "wan0" ip saddr %(server)s udp sport %(port)d udp length >= %(length)d udp sport != @dropped add @dropped { udp sport } counter drop;
    iifname "wan0" ip saddr %(server)s udp sport %(port)d udp length >= %(length)d counter accept; }
}
""" % {"server": INTERNET + ".1", "port": SERVER_PORT, "length": INVITATION_UDP_LENGTH}
FIRST_CONFIRM = """
table ip klfirst {
  set dropped { type inet_proto; flags dynamic; }
  chain outbound { type filter hook forward priority -300; policy accept;
    oifname "wan0" udp length %(length)d @th,64,16 %(word)s ip protocol != @dropped add @dropped { ip protocol } counter drop;
    oifname "wan0" udp length %(length)d @th,64,16 %(word)s counter accept; }
}
""" % {"length": CONFIRM_UDP_LENGTH, "word": CONFIRM_FIRST_BYTES}

# The hosts' own ports, and the external ports their NAT may give them.
LOCAL_PORTS = range(32768, 40960)
EXTERNAL_PORTS = [port for port in range(1024, 65536) if not port & 0x400]
PORT_MAP = """
table ip klports {
  map external { type inet_service : inet_service; elements = { %(elements)s }; }
  chain post { type nat hook postrouting priority srcnat - 10; policy accept;
    oifname "wan0" meta l4proto udp snat to %(wan)s : udp sport map @external; }
}
"""

nats = {}


def nat_without_kept_ports(topology, role, subnet):
    """A NAT of the topology (address-and-port filtering) whose UDP mapping gives every local port
    a random external port with bit 10 clear, the same toward every destination."""
    nat = topology.nat(role, subnet)
    external = random.sample(EXTERNAL_PORTS, len(LOCAL_PORTS))
    elements = ", ".join("%d : %d" % pair for pair in zip(LOCAL_PORTS, external))
    nat.nft(PORT_MAP % {"elements": elements, "wan": nat.wan_address})
    return nat


def host(topology, role, nat):
    ns = topology.host(role, nat)
    ns.sysctl("net.ipv4.ip_local_port_range", "%d %d" % (LOCAL_PORTS[0], LOCAL_PORTS[-1]))
    return ns


def build(topology):
    internet = topology.internet()
    nats["responder"] = nat_without_kept_ports(topology, "nata", "192.168.1")
    nats["originator"] = nat_without_kept_ports(topology, "natb", "192.168.2")
    nats["originator"].nft(FIRST_INVITATION)
    nats["responder"].nft(FIRST_CONFIRM)
    return (internet, INTERNET + ".1", host(topology, "hosta", nats["responder"]),
            host(topology, "hostb", nats["originator"]))


def counters(ns):
    """Packets counted by the table's rules, in order: [dropped, passed after]."""
    listing = json.loads(ns.run("nft", "-j", "list", "table", "ip", "klfirst").stdout)
    found = []
    for item in listing.get("nftables", []):
        for statement in item.get("rule", {}).get("expr", []):
            if "counter" in statement:
                found.append(statement["counter"]["packets"])
    return found


def check(summary):
    problems = []
    for role, what in (("originator", "invitation"), ("responder", "confirm")):
        dropped, passed = counters(nats[role])
        summary["%s_dropped" % what], summary["%s_passed_after" % what] = dropped, passed
        if dropped != 1:
            problems.append("%d %s datagrams dropped at the %s's NAT, expected 1" % (dropped, what, role))
    return problems


if __name__ == "__main__":
    run_connect("(y) lost invitation and CONFIRM", build, check=check)
