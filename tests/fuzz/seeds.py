#!/usr/bin/python3
"""Writes each fuzz target's seeds into OUT/<target>/: inputs of the shapes the target reads, so that
a few seconds of fuzzing start past the first checks (and the test builds' seed replays run every
reader's main paths). Usage: seeds.py OUT"""

import os
import plistlib
import shutil
import struct
import sys


def ipc_value(value):
    """The IPC wire's encoding of a value (foundation/ipc/IPCWire.h)."""
    if value is None:
        return b"\x00"
    if value is False or value is True:
        return bytes([2 if value else 1])
    if isinstance(value, int):
        return b"\x03" + struct.pack("<q", value)
    if isinstance(value, float):
        return b"\x05" + struct.pack("<d", value)
    if isinstance(value, str):
        raw = value.encode()
        return b"\x06" + struct.pack("<I", len(raw)) + raw
    if isinstance(value, bytes):
        return b"\x07" + struct.pack("<I", len(value)) + value
    if isinstance(value, list):
        return b"\x09" + struct.pack("<I", len(value)) + b"".join(ipc_value(v) for v in value)
    encoded = b"\x0a" + struct.pack("<I", len(value))
    for key, item in value.items():
        raw = key.encode()
        encoded += struct.pack("<I", len(raw)) + raw + ipc_value(item)
    return encoded


def ipc_frame(body, kind=2, request=7):
    encoded = ipc_value(body)
    return struct.pack("<IBBHIQ", 0x50494C4B, 1, kind, 0, len(encoded), request) + encoded


def nested(depth):
    """Arrays and dictionaries inside each other, depth deep below the top dictionary."""
    value = {"leaf": 1}
    for level in range(depth - 1):
        value = [value, None] if level % 2 else {"n%d" % level: value}
    return {"top": value}


def ipc_frames():
    # The first byte is the piece size the stream is read in; the rest is one or more frames (the
    # target also decodes the rest as a body alone).
    seeds = {
        "request": b"\x10" + ipc_frame({"request": 1, "name": "host", "data": b"\x01\x02", "on": True, "x": 0.5}),
        "two-frames": b"\x03" + ipc_frame({"a": [1, 2, 3]}, kind=1, request=0) + ipc_frame({"b": None}, kind=3),
        # The nesting bound (32 levels) from both sides, as frames and as bare bodies.
        "nested-at-bound": b"\xff" + ipc_frame(nested(31)),
        "nested-past-bound": b"\xff" + ipc_frame(nested(33)),
        "nested-body": b"\x00" + ipc_value(nested(32)),
        # Many small elements: the per-container allowance and the decoded-size bound.
        "wide-array": b"\x40" + ipc_frame({"nulls": [None] * 1300}),
        "wide-dictionary": b"\x40" + ipc_frame({"d": {"k%d" % i: [None, {}] for i in range(600)}}),
        "count-past-body": b"\x08" + ipc_frame({"a": []})[:-4] + struct.pack("<I", 0xFFFFFFF0),
    }
    return seeds


def peer_datagrams():
    # First byte even: the datagram as it stands; odd: sealed as a reply plaintext first.
    def word(value):
        return struct.pack("<H", value)

    def record(magic, transaction, uuid):
        return word(magic) + b"\x00\x00" + struct.pack("<q", transaction) + uuid.encode().ljust(48, b"\x00")

    return {
        "hello-originator": b"\x00" + word(0xCAFE),
        "hello-responder": b"\x00" + word(0xBEEF),
        "confirm-word": b"\x00" + word(0xF00D),
        "accept-word": b"\x00" + word(0xFEED),
        "ahoy": b"\x00" + word(0xFACE) + b"\x00\x00" + struct.pack("<q", 42),
        "confirm-record": b"\x00" + record(0xDEED, 42, "node-b"),
        "accept-record": b"\x00" + record(0xD00D, 42, "node-b"),
        "udt-data": b"\x00" + word(0x0800) + bytes(14),
        "reply-plaintext": b"\x01" + struct.pack("<HH", 2, 0) + bytes(range(40)),
        "reply-invitation": b"\x01" + struct.pack("<HH", 7, 0) + struct.pack("<q", 42) + b"node-a\x00" + bytes(20),
    }


def http_texts():
    return {
        "latin1": b"text/html; charset=iso-8859-1\n<p>\xe9t\xe9</p>",
        "utf8": b"application/json; charset=\"UTF-8\"; q=0.5\n{\"a\":\"\xc3\xa9\"}",
        "list": b"text/plain;q=0.9, application/xml, */*\n../c/d?e=f#g",
        "absolute": b"text/xml; charset=utf-16\nhttps://user@[::1]:8443/x/./y/../z.plist",
    }


def xml():
    return {
        "document": b'<?xml version="1.0" encoding="UTF-8"?><a x="1"><b y="&amp;">t&lt;</b><c/><![CDATA[d]]></a>',
        "plist": plistlib.dumps({"Hosts": [{"Name": "a", "Port": 22}]}),
        "deep": b"<a>" * 80 + b"x" + b"</a>" * 80,
    }


def plists():
    sample = {"Account": "a@example.invalid", "Hosts": [{"Name": "h", "Port": 22, "On": True, "Data": b"\x00\x01"}],
              "Ratio": 0.25, "Nested": [[[{"k": []}]]]}
    return {"xml": plistlib.dumps(sample), "binary": plistlib.dumps(sample, fmt=plistlib.FMT_BINARY),
            "empty-dict": plistlib.dumps({}, fmt=plistlib.FMT_BINARY)}


def json_texts():
    return {"object": b'{"a":[1,2.5,-3e10,"x\\u00e9\\ud83d\\ude00",true,false,null,{"b":{}}]}',
            "array": b"\x01[[],[[]],{}]", "scalar": b'"text"', "deep": b"[" * 70 + b"]" * 70}


def screen_wire():
    # Main channel (first byte even): an old viewer's handshake, then an update request and a
    # heartbeat; a handshake announcing one icon hash. Datagrams (first byte odd): taps, keyboard,
    # window, mouse, scroll and menu.
    return {
        "main-old": b"\x00\x01\x00\x00\x00\x00\x20\x04\x01\x02\x03\x04\x05\x06\x07\x08",
        "main-hash": b"\x00\x01\x01\x01\x02\x00" + bytes(74) + b"\x01\x00" + bytes(28) + b"\x00\x04\x00\x03" +
                     bytes(range(16)),
        "tap6": b"\x01\x02\x00\x10\x00\x20\x00",
        "tap8": b"\x01\x02\x00\x10\x00\x20\x00\x28\x00",
        "key": b"\x01\x03\x02\x00\x01\x00\x03\x00\x00\x00",
        "window": b"\x01\x05\x01" + bytes(7) + b"\x02" + bytes(7),
        "mouse": b"\x01\x06\x01\x10\x00\x20\x00",
        "scroll": b"\x01\x07" + bytes(6) + b"\xc0\xbf\xcd\xcc\x6c\x40",
        "menu": b"\x01\x08\x01" + bytes(7) + b"\x02" + bytes(7),
    }


def regions():
    # Two overlapping small boxes (pixel-checked mode) and arbitrary 16-bit boxes.
    return {"small": b"\x01\x00\x00\x09\x09\x85\x05\x09\x09",
            "wide": b"\x00\x00\x00\x80\x00\x80\xff\x7f\xff\x7f\x02\x00\x02\x00\x08\x00\x08\x00",
            "many": b"\x01" + bytes((i * 37) % 64 for i in range(160))}


def byte_patterns(count, length):
    """Deterministic inputs for targets that build their whole case from the bytes."""
    return {"pattern-%d" % n: bytes((i * (2 * n + 3) + n * 11) % 256 for i in range(length)) for n in range(count)}


TARGETS = {
    "fuzz_ipc_frames": ipc_frames,
    "fuzz_peer_datagrams": peer_datagrams,
    "fuzz_http_texts": http_texts,
    "fuzz_xml": xml,
    "fuzz_plist": plists,
    "fuzz_json": json_texts,
    "fuzz_screen_wire": screen_wire,
    "fuzz_regions": regions,
    "fuzz_dirty_regions": lambda: dict(byte_patterns(4, 96), small=b"\x01\x00\x01\x02\x03\x04\x05\x06\x07\x08"),
    "fuzz_keyboard_mapper": lambda: byte_patterns(6, 120),
    "fuzz_plist_writer": lambda: dict(byte_patterns(4, 80), pieces=bytes(range(0x80, 0x8b)) * 3),
}


def main():
    out = sys.argv[1]
    for target, make in TARGETS.items():
        folder = os.path.join(out, target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, data in make().items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
