"""A small RFB 3.8 viewer for the screen benchmarks: it connects without a password, asks for 32-bit
pixels in Tight (JPEG and zlib), CopyRect and Raw, keeps one incremental update request outstanding
as ordinary viewers do, and decodes enough to read one probe pixel of the picture. JPEG goes through
libturbojpeg (ctypes), zlib through Python's zlib.
"""
import ctypes
import ctypes.util
import socket
import struct
import time
import zlib

TIGHT, COPYRECT, RAW = 7, 1, 0
JPEG_QUALITY_5 = -27  # pseudo-encoding: JPEG quality level 5 of 0..9

_tj = ctypes.CDLL(ctypes.util.find_library("turbojpeg") or "libturbojpeg.so.0")
_tj.tjInitDecompress.restype = ctypes.c_void_p
_tj.tjDecompress2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int,
                              ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int]
_TJPF_RGB = 0


class RfbViewer:
    def __init__(self, port, probe, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=30)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.probe = probe  # (x, y) whose colour each update reports when it covers it
        self.zstreams = [zlib.decompressobj() for _ in range(4)]
        self.tj = _tj.tjInitDecompress()
        self.width = self.height = 0
        self.updates = 0
        self.bytes_received = 0

    def _read(self, n):
        out = bytearray()
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise ConnectionError("server closed")
            out += chunk
        self.bytes_received += n
        return bytes(out)

    def handshake(self):
        self._read(12)
        self.sock.sendall(b"RFB 003.008\n")
        count = self._read(1)[0]
        if count == 0:
            raise ConnectionError("server refused: " + self._read(struct.unpack(">I", self._read(4))[0]).decode())
        types = self._read(count)
        if 1 not in types:
            raise ConnectionError("server wants a password")
        self.sock.sendall(b"\x01")
        if struct.unpack(">I", self._read(4))[0] != 0:
            raise ConnectionError("security failed")
        self.sock.sendall(b"\x01")  # shared
        self.width, self.height = struct.unpack(">HH", self._read(4))
        self._read(16)
        self._read(struct.unpack(">I", self._read(4))[0])
        # 32 bits a pixel, depth 24, little-endian true colour: bytes B, G, R, X; Tight's pixels are R, G, B.
        self.sock.sendall(struct.pack(">B3xBBBBHHHBBB3x", 0, 32, 24, 0, 1, 255, 255, 255, 16, 8, 0))
        encodings = [TIGHT, COPYRECT, RAW, JPEG_QUALITY_5]
        self.sock.sendall(struct.pack(">BxH", 2, len(encodings)) + b"".join(struct.pack(">i", e) for e in encodings))
        self.request(incremental=False)

    def request(self, incremental=True):
        self.sock.sendall(struct.pack(">BBHHHH", 3, 1 if incremental else 0, 0, 0, self.width, self.height))

    def _compact_length(self):
        length, shift = 0, 0
        for _ in range(3):
            b = self._read(1)[0]
            length |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        return length

    def _tight(self, x, y, w, h):
        """The probe's (r, g, b) when this rectangle covers it and its pixels could be read, else None."""
        control = self._read(1)[0]
        for i in range(4):
            if control & (1 << i):
                self.zstreams[i] = zlib.decompressobj()
        kind = control >> 4
        covers = x <= self.probe[0] < x + w and y <= self.probe[1] < y + h
        px, py = self.probe[0] - x, self.probe[1] - y
        if kind == 8:  # fill
            return tuple(self._read(3)) if covers else (self._read(3) and None)
        if kind == 9:  # JPEG
            data = self._read(self._compact_length())
            if not covers:
                return None
            rgb = ctypes.create_string_buffer(w * h * 3)
            if _tj.tjDecompress2(self.tj, data, len(data), rgb, w, w * 3, h, _TJPF_RGB, 0) != 0:
                return None
            at = (py * w + px) * 3
            return tuple(rgb.raw[at:at + 3])
        stream = kind & 3
        filter_id = self._read(1)[0] if kind & 4 else 0
        palette = []
        if filter_id == 1:
            n = self._read(1)[0] + 1
            raw = self._read(n * 3)
            palette = [tuple(raw[i * 3:i * 3 + 3]) for i in range(n)]
            size = ((w + 7) // 8) * h if n == 2 else w * h
        else:
            size = w * h * 3
        data = self._read(size) if size < 12 else self.zstreams[stream].decompress(self._read(self._compact_length()))
        if not covers or filter_id == 2 or len(data) < size:
            return None
        if filter_id == 1:
            if len(palette) == 2:
                row = (w + 7) // 8
                index = (data[py * row + px // 8] >> (7 - px % 8)) & 1
            else:
                index = data[py * w + px]
            return palette[index] if index < len(palette) else None
        at = (py * w + px) * 3
        return tuple(data[at:at + 3])

    def read_message(self):
        """Reads one server message; for an update, (time it arrived, probe colour or None)."""
        kind = self._read(1)[0]
        if kind == 0:
            count = struct.unpack(">xH", self._read(3))[0]
            colour = None
            for _ in range(count):
                x, y, w, h, encoding = struct.unpack(">HHHHi", self._read(12))
                if encoding == RAW:
                    data = self._read(w * h * 4)
                    if x <= self.probe[0] < x + w and y <= self.probe[1] < y + h:
                        at = ((self.probe[1] - y) * w + self.probe[0] - x) * 4
                        colour = (data[at + 2], data[at + 1], data[at])
                elif encoding == COPYRECT:
                    self._read(4)
                elif encoding == TIGHT:
                    colour = self._tight(x, y, w, h) or colour
                else:
                    raise ConnectionError("unexpected encoding %d" % encoding)
            self.updates += 1
            return time.monotonic(), colour
        if kind == 2:
            return None
        if kind == 3:
            self._read(3)
            self._read(struct.unpack(">I", self._read(4))[0])
            return None
        raise ConnectionError("unexpected server message %d" % kind)

    def close(self):
        self.sock.close()
