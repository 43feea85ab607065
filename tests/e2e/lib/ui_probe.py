"""A client of the control app's UI probe (portweaver-uitest, KL_UI_PROBE): one JSON request per
line, and look-ups in the widget trees it dumps (nodes carry class, objectName, accessibleName,
text, visible, enabled and children)."""

import json
import socket
import time


def walk(node):
    yield node
    for child in node.get("children", []):
        yield from walk(child)


class UIProbe:
    def __init__(self, path, timeout=10):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buffer = b""

    def close(self):
        self.sock.close()

    def request(self, **fields):
        """The reply, whether it succeeded or not."""
        self.sock.sendall(json.dumps(fields).encode() + b"\n")
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("the probe closed the connection")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def do(self, **fields):
        """The reply of a request that must succeed; RuntimeError naming it otherwise."""
        reply = self.request(**fields)
        if not reply.get("ok"):
            raise RuntimeError("probe %s: %s" % (fields, reply.get("error")))
        return reply

    def press_connect(self, timeout=10):
        """Clicks the host row's Connect (or Disconnect) button as a person would: once the app's
        guard against double presses has let go of the last press (a press within it is ignored, by
        design). How long the guard still holds is the app's own word."""
        deadline = time.monotonic() + timeout
        while True:
            left = self.do(op="status")["connectDebounceMs"]
            if left == 0:
                break
            if time.monotonic() + left / 1000 > deadline:
                raise RuntimeError("the app's guard against double presses held for %d ms more" % left)
            time.sleep(left / 1000)
        self.do(op="click", name="connectButton")

    def laid_out(self, window):
        """The window named so is shown at the size its texts need: each of them fits and lies
        within the window (a window just opened gets its size from the window manager a moment
        later, and a picture of it before then is cut short)."""
        if not (self.window(window) or {}).get("visible"):
            return False
        reply = self.request(op="layout", name=window)
        if not reply.get("ok"):
            return False
        width, height = reply["size"]
        return bool(reply["texts"]) and all(
            t["fits"] and t["geometry"][0] + t["geometry"][2] <= width and t["geometry"][1] + t["geometry"][3] <= height
            for t in reply["texts"])

    def windows(self):
        return self.do(op="tree")["windows"]

    def window(self, object_name):
        return next((w for w in self.windows() if w.get("objectName") == object_name), None)

    def nodes(self, name, within=None):
        """Every node of that object name (or accessible name), in the given trees or in all windows."""
        roots = within if within is not None else self.windows()
        return [n for root in ([roots] if isinstance(roots, dict) else roots) for n in walk(root)
                if name in (n.get("objectName"), n.get("accessibleName"))]

    def node(self, name, within=None):
        """The node as the probe's own look-up picks it: the first visible one, else the first."""
        found = self.nodes(name, within)
        return next((n for n in found if n.get("visible")), found[0] if found else None)

    def shown(self, name, within=None):
        node = self.node(name, within)
        return bool(node and node.get("visible"))

    def text(self, name, within=None):
        node = self.node(name, within)
        return node.get("text") if node else None
