"""A scriptable dialog driver stand-in for the driver client tests.

It listens on a free loopback port, answers the greeting (or a broken one)
and the DMDRV requests, and records what it received. A test changes the
answers through `handler` (request -> list of messages to send, or None for
the default answer) and can make the driver go silent.

Messages are big-endian: total length, 88 + data size, error word, code,
19 parameter words, data area; a string parameter is its offset + 1.

Also here: a RUNSRV stand-in that reads one start request, replies with a
given text, and may play the started driver by connecting back.
"""
import atexit
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

# Scratch directories of a test process: the tests read their files after a
# run, so they are removed when the process ends.
_scratch = []


def scratch_dir(prefix):
    d = tempfile.mkdtemp(prefix=prefix)
    _scratch.append(d)
    return d


@atexit.register
def _remove_scratch():
    for d in _scratch:
        shutil.rmtree(d, ignore_errors=True)


STOP, DEBUG, NEW, DEL, SET, GET, LOAD, DRAW, DO = 2, 3, 4, 5, 6, 7, 8, 9, 10
STATUS, POPUP, RULE, FUNC, ASYNC, HELP, NOP = 12, 13, 14, 15, 16, 17, 18
VOID, INT, STRING = 0, 1, 2
NAMES = {2: "STOP", 3: "DEBUG", 4: "NEW", 5: "DEL", 6: "SET", 7: "GET", 8: "LOAD", 9: "DRAW",
         10: "DO", 12: "STATUS", 13: "POPUP", 14: "RULE", 15: "FUNC", 16: "ASYNC", 17: "HELP",
         18: "NOP"}

GREETING = bytes([0, 0, 0, 8]) + b"KV.DLG" + bytes([1, 0])


class Msg:
    """A decoded message: code, error, the 19 words and the data area."""

    def __init__(self, raw):
        self.raw = raw
        self.total, self.rest, self.error, self.code = struct.unpack(">4I", raw[:16])
        self.p = list(struct.unpack(">19I", raw[16:92]))
        self.data = raw[92:]

    def s(self, i):
        r = self.p[i]
        if r == 0:
            return None
        end = self.data.index(b"\0", r - 1)
        return self.data[r - 1:end].decode("latin-1")

    def rawbytes(self, i):
        r = self.p[i]
        return self.data[r - 1:] if r else b""

    def i(self, i):
        v = self.p[i]
        return v - (1 << 32) if v & 0x80000000 else v

    def __repr__(self):
        return "<%s %r>" % (NAMES.get(self.code, self.code), self.p[:6])


def build(code, params=(), error=0):
    """A message: params are ints, strings (sent with a zero byte) or
    ("raw", bytes)."""
    words = []
    data = b""
    for v in params:
        if isinstance(v, int):
            words.append(v & 0xffffffff)
        elif v is None:
            words.append(0)
        elif isinstance(v, tuple):
            words.append(len(data) + 1)
            data += v[1]
        else:
            b = v.encode("latin-1") if isinstance(v, str) else v
            words.append(len(data) + 1)
            data += b + b"\0"
    words += [0] * (19 - len(words))
    return struct.pack(">4I19I", 92 + len(data), 88 + len(data), error, code, *words) + data


def status(st=0):
    return build(STATUS, [st])


def value_params(v):
    if v is None:
        return [VOID, 0]
    if isinstance(v, int):
        return [INT, v]
    return [STRING, v]


class Driver:
    """One driver stand-in. Start it, hand `port` to corvcore, stop it."""

    def __init__(self, driver_type="RIVX", keepalive=0, greeting=GREETING):
        self.ls = socket.socket()
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(4)
        self.port = self.ls.getsockname()[1]
        self.driver_type = driver_type
        self.keepalive = keepalive
        self.greeting = greeting
        self.requests = []          # every decoded request, in order
        self.first_bytes = b""      # what came before the first request
        self.values = {}            # attribute values set, by lower-case path
        self.printed = b""
        self.handler = None         # request -> list of messages, or None
        self.silent_on = set()      # request codes answered with silence
        self.async_mode = 0
        self.connections = 0
        self.conn = None
        self.sessions = []          # threads serving connections made back to us
        self.wake_addr = None       # where close() connects from to stop the serving thread
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.t = threading.Thread(target=self.serve, daemon=True)
        self.t.start()

    def close(self):
        """Serves what is still queued (corvcore has ended by now, so its
        connections end), then stops the serving threads; what they
        recorded is complete when this returns."""
        stop_serving(self, self.t, self.sessions)

    def codes(self):
        return [NAMES.get(r.code, r.code) for r in self.requests]

    def serve(self):
        while True:
            c = accept_or_stop(self)
            if c is None:
                return
            self.connections += 1
            self.conn = c
            try:
                self.session(c, greet=True)
            except (EOFError, OSError):
                pass
            c.close()

    def session(self, c, greet):
        if greet:
            g = recv_exact(c, 12)
            self.first_bytes = g
            c.sendall(self.greeting)
        while True:
            head = recv_exact(c, 4)
            total = struct.unpack(">I", head)[0]
            m = Msg(head + recv_exact(c, total - 4))
            with self.lock:
                self.requests.append(m)
            if m.code in self.silent_on:
                continue
            out = self.handler(m) if self.handler else None
            if out is None:
                out = self.default(m)
            for b in out:
                c.sendall(b)

    def default(self, m):
        if m.code == GET:
            path = m.s(0) or ""
            key = path.lower()
            if key == "system.driver":
                return [build(GET, [0] + value_params(self.driver_type))]
            if key == "application.keepalive":
                return [build(GET, [0] + value_params(self.keepalive))]
            if key in self.values:
                return [build(GET, [0] + value_params(self.values[key]))]
            return [build(GET, [7, VOID, 0])]
        if m.code == SET:
            key = (m.s(0) or "").lower()
            t = m.p[1]
            v = m.i(2) if t == INT else (m.rawbytes(2) if key == "application.print" else m.s(2)) \
                if t == STRING else None
            if key == "application.print":
                self.printed += v
            else:
                self.values[key] = v
            if key == "application.keepalive":
                self.keepalive = v
            return [] if self.async_mode else [status(0)]
        if m.code in (STOP, NEW, DEL, DRAW, HELP, DEBUG):
            return [] if self.async_mode else [status(0)]
        if m.code == LOAD:
            return [build(LOAD, [0])]
        if m.code == DO:
            return [build(DO, [0, 1, m.s(0) or ""])]
        if m.code == POPUP:
            return [build(DO, [0, m.i(13)])]
        if m.code in (RULE, FUNC):
            return [build(RULE, [0, VOID, 0])]
        if m.code == ASYNC:
            self.async_mode = m.p[0]
            return [build(ASYNC, [m.p[0]])]
        return [status(1)]


class Runsrv:
    """A RUNSRV stand-in: one start request, then `reply` (bytes after the
    length word). With `call_back`, it plays the started driver: it
    connects to the address of the request, sends `key` (the one of the
    request unless given) and serves the driver protocol."""

    def __init__(self, reply=b"0 started\0", call_back=None, key=None, driver=None, raw_reply=None):
        self.ls = socket.socket()
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(2)
        self.port = self.ls.getsockname()[1]
        self.reply = reply
        self.raw_reply = raw_reply
        self.call_back = call_back
        self.key = key
        self.driver = driver
        self.request = None
        self.kind = self.data = None
        self.starts = 0
        self.wake_addr = None
        self.t = threading.Thread(target=self.serve, daemon=True)
        self.t.start()

    def close(self):
        stop_serving(self, self.t)

    def serve(self):
        while True:
            c = accept_or_stop(self)
            if c is None:
                return
            self.starts += 1
            try:
                self.one(c)
            except (EOFError, OSError):
                c.close()

    def one(self, c):
        head = recv_exact(c, 4)
        n = struct.unpack(">I", head)[0]
        body = recv_exact(c, n - 4)
        self.request = head + body
        self.kind = body[:4]
        self.data = body[4:].rstrip(b"\0").decode("latin-1")
        if self.raw_reply is not None:
            c.sendall(self.raw_reply)
        else:
            c.sendall(struct.pack(">I", len(self.reply) + 4) + self.reply)
        c.close()
        if self.call_back:
            self.call_back(self)

    def address(self):
        """host, port and key of the start request."""
        word = self.data.split(" ")[0]
        host, port, key = word.split(":")
        return host, int(port), key


def connect_back(rs, key=None, driver=None, from_addr=None):
    """Plays the started driver on the address of a RUNSRV request."""
    host, port, k = rs.address()
    s = socket.socket()
    if from_addr:
        s.bind((from_addr, 0))
    s.connect((host, port))
    s.sendall((key if key is not None else k).encode())
    if driver:
        driver.conn = s
        t = threading.Thread(target=lambda: _serve_quiet(driver, s), daemon=True)
        driver.sessions.append(t)
        t.start()
    return s


def _serve_quiet(driver, s):
    try:
        driver.session(s, greet=False)
    except (EOFError, OSError):
        pass
    s.close()


def recv_exact(c, n):
    b = b""
    while len(b) < n:
        d = c.recv(n - len(b))
        if not d:
            raise EOFError
        b += d
    return b


# A listening socket is closed only by the thread that accepts on it: closed
# from another thread, its descriptor number can be handed to a socket of
# the next test while the old thread is on its way into accept(), which then
# takes that test's connections. To stop, close() connects from a known
# address; the serving thread, reaching that connection after every one
# queued before it, closes the socket and ends.
WAKE_TIMEOUT = 60


def accept_or_stop(owner):
    """The next connection of owner.ls, or None when told to stop (the
    socket is closed then)."""
    try:
        c, addr = owner.ls.accept()
    except OSError:
        return None
    if addr == owner.wake_addr:
        c.close()
        owner.ls.close()
        return None
    return c


def stop_serving(owner, thread, sessions=()):
    """Stops the thread serving owner.ls after it has served what is
    queued, and waits for it and for the given session threads."""
    w = socket.socket()
    try:
        w.bind(("127.0.0.1", 0))
        owner.wake_addr = w.getsockname()
        w.settimeout(WAKE_TIMEOUT)
        w.connect(("127.0.0.1", owner.port))
    except OSError:
        pass
    for t in [thread] + list(sessions):
        t.join(WAKE_TIMEOUT)
        if t.is_alive():
            raise RuntimeError("a stand-in thread did not end: %s" % t.name)
    w.close()
    w.close()


class Run:
    """corvcore with a program typed on its standard input."""

    def __init__(self, binary, args, program, env=None, files=None, timeout=40):
        self.work = scratch_dir("corvdlg.")
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.work,
             "TERM": os.environ.get("TERM", "xterm")}
        if env:
            e.update(env)
        for name, text in (files or {}).items():
            p = os.path.join(self.work, name)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w") as f:
                f.write(text)
        stdin = "PRINT ALL IS STDOUT\n" + program + "RUN\nQQUIT\n"
        self.proc = subprocess.run([binary, "-q"] + args, input=stdin.encode("latin-1"), cwd=self.work,
                                   env=e, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        self.out = self.proc.stdout.decode("latin-1").replace("\r\n", "\n")
        self.err = self.proc.stderr.decode("latin-1")
        self.code = self.proc.returncode
