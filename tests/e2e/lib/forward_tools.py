#!/usr/bin/python3
"""Small real clients and servers for the forwarding scenarios, run inside a namespace. Each
prints one JSON line.

  forward_tools.py echo-server PORT                 echoes every connection until its end
  forward_tools.py echo PORT BYTES SEED [MARKER]    sends random bytes (MARKER repeated first),
                                                    reads the echo; SHA-256 of both ways (a line
                                                    {"event": "flowing"} once the first bytes are back)
  forward_tools.py parallel PORT COUNT BYTES        COUNT echo clients at once
  forward_tools.py expect-closed PORT               connects; true when the far end closes it
  forward_tools.py sniff SECONDS MARKER             captures every interface of the namespace
  forward_tools.py fetch URL SHA256                 an HTTP download and its checksum"""
import contextlib
import hashlib
import json
import random
import socket
import sys
import threading
import time
import urllib.request


def echo_server(port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    print(json.dumps({"event": "listening", "port": port}), flush=True)

    def serve(conn):
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data)

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


CHUNK = 64 << 10


def payload_chunks(size, seed, marker):
    """The payload of an echo, made as it is sent: the marker repeated, then `size` bytes of a
    stream seeded by `seed`. Made whole first, a large payload took a busy machine half a minute
    before the first byte went out."""
    if marker:
        yield marker * 64
    stream = random.Random(seed)
    for offset in range(0, size, CHUNK):
        yield stream.randbytes(min(CHUNK, size - offset))


class PayloadCheck:
    """Compares what comes back, as it comes, with the payload made again from its seed."""

    def __init__(self, size, seed, marker):
        self.chunks = payload_chunks(size, seed, marker)
        self.expected = b""
        self.intact = True
        self.digest = hashlib.sha256()

    def take(self, data):
        self.digest.update(data)
        while self.intact and len(self.expected) < len(data):
            more = next(self.chunks, None)
            if more is None:
                self.intact = False  # more came back than was sent
                break
            self.expected += more
        self.intact = self.intact and self.expected.startswith(data)
        self.expected = self.expected[len(data):]


def echo_once(port, size, seed, marker=b"", announce=False):
    length = len(marker) * 64 + size
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    sent = hashlib.sha256()
    check = PayloadCheck(size, seed, marker)
    received = 0
    cut = None  # how a connection ended early: "closed", or the error that ended it

    def writer():
        try:
            for chunk in payload_chunks(size, seed, marker):
                sent.update(chunk)
                sock.sendall(chunk)
        except OSError:
            pass  # the reader sees the same end

    thread = threading.Thread(target=writer)
    thread.start()
    while received < length:
        try:
            chunk = sock.recv(1 << 20)
        except OSError as error:
            cut = type(error).__name__
            break
        if not chunk:
            cut = "closed"
            break
        if announce and not received:
            print(json.dumps({"event": "flowing"}), flush=True)
        received += len(chunk)
        check.take(chunk)
    if cut:
        with contextlib.suppress(OSError):
            sock.shutdown(socket.SHUT_RDWR)  # wakes a writer blocked on a full buffer
    thread.join()
    sock.close()
    # A cut-short echo is still checked: what came back must be the start of what went out.
    return {"ok": not cut and check.intact and received == length, "bytes": length, "sha_sent": sent.hexdigest(),
            "sha_back": check.digest.hexdigest(), "bytes_back": received, "prefix_intact": check.intact, "cut": cut}


def parallel(port, count, size):
    results = [None] * count

    def run(i):
        try:
            results[i] = echo_once(port, size, 1000 + i)["ok"]
        except OSError:
            results[i] = False

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return {"ok": all(results), "results": results}


def expect_closed(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    try:
        closed = sock.recv(1) == b""
    except ConnectionResetError:
        closed = True
    except socket.timeout:
        closed = False
    sock.close()
    return {"ok": closed}


def touch(port):
    """Connects and closes at once, as a client that gives up does."""
    socket.create_connection(("127.0.0.1", port), timeout=30).close()
    return {"ok": True}


def sniff(seconds, marker):
    raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(3))  # every protocol
    raw.settimeout(0.2)
    print(json.dumps({"event": "sniffing"}), flush=True)
    deadline = time.monotonic() + seconds
    packets = total = 0
    found = False
    while time.monotonic() < deadline:
        try:
            frame = raw.recv(65535)
        except socket.timeout:
            continue
        packets += 1
        total += len(frame)
        found = found or marker in frame
    return {"ok": not found, "packets": packets, "bytes": total, "marker_seen": found}


def fetch(url, digest):
    with urllib.request.urlopen(url, timeout=60) as reply:
        body = reply.read()
    got = hashlib.sha256(body).hexdigest()
    return {"ok": got == digest, "bytes": len(body), "sha": got}


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "echo-server":
        echo_server(int(args[0]))
        return
    if command == "echo":
        result = echo_once(int(args[0]), int(args[1]), int(args[2]), args[3].encode() if len(args) > 3 else b"", True)
    elif command == "parallel":
        result = parallel(int(args[0]), int(args[1]), int(args[2]))
    elif command == "expect-closed":
        result = expect_closed(int(args[0]))
    elif command == "touch":
        result = touch(int(args[0]))
    elif command == "sniff":
        result = sniff(float(args[0]), args[1].encode())
    elif command == "fetch":
        result = fetch(args[0], args[1])
    else:
        raise SystemExit("unknown command " + command)
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
