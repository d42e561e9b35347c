"""A debugger front-end stand-in for the remote debugger tests.

It speaks the wire format of the protocol engine (big-endian integers; a
frame is a u32 payload length and the payload; str = u16 count (text + 1),
text, NUL; blob = u32 count (size + 1), bytes, NUL) and starts corvcore in
the three ways a front end meets it: on one end of a socketpair handed over
as descriptor 3 ("-rfd 3"), listening on a loopback port ("-rdebug"), or
connecting back to a port of ours ("-rconnect").
"""
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

NOP, KILL, CONTINUE, COMMAND, GET_LOCATION, GET_STACK, GET_FILE, BREAK, \
    GET_ELEMENTS, SET_OBJECT = range(10)
BREAKPOINTS = 11
OK, OUTPUT, ERROR, NOTE = 0, 1, 2, 3
RUN, INTO, OVER, OUT = 0, 1, 2, 3


def u16(v):
    return struct.pack(">H", v & 0xffff)


def u32(v):
    return struct.pack(">I", v & 0xffffffff)


def sstr(text):
    b = text.encode("latin-1") if isinstance(text, str) else text
    return u16(len(b) + 1) + b + b"\0"


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise AssertionError("reply too short: %r" % self.data)
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def byte(self):
        return self.take(1)[0]

    def str(self):
        n = self.u16()
        b = self.take(n)
        if n:
            assert b[-1] == 0, "str without its NUL"
            b = b[:-1]
        return b.decode("latin-1")

    def blob(self):
        n = self.u32()
        b = self.take(n)
        assert n and b[-1] == 0, "blob without its NUL"
        return b[:-1]

    def end(self):
        assert self.pos == len(self.data), "trailing bytes in %r" % self.data


class Frontend:
    def __init__(self, sock, timeout=15):
        self.sock = sock
        self.timeout = timeout
        self.outputs = []   # unsolicited output texts seen so far
        self.notes = []

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, payload):
        self.sock.sendall(u32(len(payload)) + payload)

    def recv_exact(self, n, timeout=None):
        out = b""
        deadline = time.time() + (timeout or self.timeout)
        while len(out) < n:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError("no reply within time (have %r)" % out)
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                continue
            try:
                b = self.sock.recv(n - len(out))
            except ConnectionResetError:
                b = b""
            if not b:
                raise EOFError("connection closed (have %r)" % out)
            out += b
        return out

    def frame(self, timeout=None):
        n = struct.unpack(">I", self.recv_exact(4, timeout))[0]
        return self.recv_exact(n, timeout) if n else b""

    def reply(self, timeout=None):
        """The next reply, collecting output and note messages on the way."""
        while True:
            r = Reader(self.frame(timeout))
            st = r.u16()
            if st == OUTPUT or st == NOTE:
                text = r.str()
                assert r.byte() == 0
                r.end()
                (self.outputs if st == OUTPUT else self.notes).append(text)
                continue
            return st, r

    def expect_ok(self, timeout=None):
        st, r = self.reply(timeout)
        if st == ERROR:
            raise AssertionError("error reply: " + r.str())
        assert st == OK, "status %d" % st
        return r

    def expect_error(self, timeout=None):
        st, r = self.reply(timeout)
        assert st == ERROR, "status %d, expected an error" % st
        text = r.str()
        r.end()
        return text

    def silent(self, wait=0.3):
        """True when nothing arrives within wait seconds."""
        r, _, _ = select.select([self.sock], [], [], wait)
        return not r

    # ---- requests ----

    def startup(self, user, token, rev=2, order=4321, charset="ISO8859/1", platform="test"):
        self.send(u16(rev) + u16(order) + sstr(platform) + sstr(charset) + sstr(user) + sstr(token))

    def location(self):
        self.send(u16(GET_LOCATION))
        return self.read_location()

    def read_location(self, timeout=None):
        r = self.expect_ok(timeout)
        loc = (r.str(), r.u16(), r.u16())
        assert (r.str(), r.str(), r.str()) == ("", "", "")
        r.end()
        return loc

    def cont(self, op=RUN, flags=0):
        self.send(u16(CONTINUE) + u16(op) + u16(flags))

    def stack(self):
        self.send(u16(GET_STACK))
        r = self.expect_ok()
        frames = []
        for _ in range(r.u16()):
            frames.append({"file": r.str(), "seg": r.u16(), "line": r.u16(),
                           "text": r.str(), "type": r.str(), "name": r.str()})
        r.end()
        return frames

    def elements(self, ctx=0, ids=()):
        self.send(u16(GET_ELEMENTS) + u32(ctx) + u16(len(ids)) + b"".join(u16(i) for i in ids))
        r = self.expect_ok()
        ctx = r.u32()
        elems = []
        for _ in range(r.u16()):
            elems.append((r.u16(), r.str(), r.byte(), r.str()))
        r.end()
        return ctx, elems

    def set_object(self, ctx, ids, value):
        self.send(u16(SET_OBJECT) + u32(ctx) + u16(len(ids)) + b"".join(u16(i) for i in ids) + sstr(value))
        return self.reply()

    def breakpoints(self, bps):
        p = u16(BREAKPOINTS) + u16(len(bps))
        for f, seg, line in bps:
            p += sstr(f) + u16(seg) + u16(line)
        self.send(p)
        return self.reply()

    def variables(self):
        """{name: (id, letter, value)} of the current segment, and the context."""
        ctx, elems = self.elements()
        return ctx, {name: (i, letter, value) for i, name, letter, value in elems}


# ---- starting corvcore ----------------------------------------------------------

class Run:
    """One corvcore process in a scratch directory."""

    def __init__(self, binary, program, extra_env=None):
        self.binary = binary
        self.dir = tempfile.mkdtemp(prefix="corvrdbg.")
        self.runtime = os.path.join(self.dir, "run")
        os.mkdir(self.runtime, 0o700)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.dir,
                    "TERM": "xterm", "XDG_RUNTIME_DIR": self.runtime,
                    "XDG_CONFIG_HOME": os.path.join(self.dir, "config")}
        if extra_env:
            self.env.update(extra_env)
        self.proc = None
        self.program = program
        if program is not None:
            self.write_program("T", program)

    def write_program(self, name, text):
        """Types the program at the command loop and stores it as NAME.PROG."""
        path = os.path.join(self.dir, name + ".PROG")
        if os.path.exists(path):
            os.unlink(path)
        typed = text + ('STORE "%s"\nQQUIT\n' % name)
        r = subprocess.run([self.binary, "-q"], input=typed.encode("latin-1"), cwd=self.dir, env=self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        assert os.path.exists(path), (r.stdout + r.stderr).decode("latin-1")

    def settings(self, text):
        d = os.path.join(self.dir, "config", "corvanta")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "settings"), "w") as f:
            f.write(text)

    def start(self, args, pass_fd=None, stdin=None):
        def child():
            if pass_fd is not None:
                os.dup2(pass_fd, 3)
                os.set_inheritable(3, True)
        self.log = os.path.join(self.dir, "log")
        self.proc = subprocess.Popen([self.binary, "-q", "-log", self.log, "-debug", "D2"] + args,
                                     cwd=self.dir, env=self.env,
                                     stdin=subprocess.DEVNULL if stdin is None else subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=child if pass_fd is not None else None,
                                     pass_fds=(pass_fd, 3) if pass_fd is not None else ())
        if stdin is not None:
            self.proc.stdin.write(stdin.encode("latin-1"))
            self.proc.stdin.close()
            self.proc.stdin = None
        return self.proc

    def start_fd(self, args=("T",), stdin=None):
        a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        self.start(["-rfd", "3"] + list(args), pass_fd=b.fileno(), stdin=stdin)
        b.close()
        return Frontend(a)

    def start_listen(self, args=("T",)):
        self.start(["-rdebug"] + list(args))
        deadline = time.time() + 15
        while time.time() < deadline:
            try:
                with open(self.log) as f:
                    m = re.search(r"remote_debug_listen: local port is (\d+)", f.read())
                if m:
                    return int(m.group(1))
            except OSError:
                pass
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise AssertionError("no listening port in the log: " + self.read_log())

    def connect(self, port):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.settimeout(None)
        return Frontend(s)

    def token_file(self):
        return os.path.join(self.runtime, "corvcore", "rdebug-%d.token" % self.proc.pid)

    def port_file(self):
        return os.path.join(self.runtime, "corvcore", "rdebug-%d.port" % self.proc.pid)

    def read_log(self):
        try:
            with open(self.log) as f:
                return f.read()
        except OSError:
            return ""

    def finish(self, timeout=20):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out.decode("latin-1"), err.decode("latin-1")

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def user_name():
    import pwd
    return pwd.getpwuid(os.geteuid()).pw_name
