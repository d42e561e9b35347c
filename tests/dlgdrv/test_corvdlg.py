"""corvdlg's side of the protocol, spoken to directly: the greeting, the
answers to each request, asynchronous mode, the dialog printer, and
requests it cannot read. corvdlg runs without a terminal here; the
drawing is checked by the screen tests."""
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin import *  # noqa: E402,F401

CORVDLG = None


class Client:
    def __init__(self, port, greet=True):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        if greet:
            self.s.sendall(GREETING[:4] + b"KV.DLG\x01\x00")
            self.greeting = self.exact(12)

    def exact(self, n):
        b = b""
        while len(b) < n:
            d = self.s.recv(n - len(b))
            if not d:
                raise EOFError
            b += d
        return b

    def reply(self):
        head = self.exact(4)
        return Msg(head + self.exact(struct.unpack(">I", head)[0] - 4))

    def call(self, code, params=()):
        self.s.sendall(build(code, params))
        return self.reply()

    def close(self):
        self.s.close()


class Corvdlg(unittest.TestCase):
    def setUp(self):
        self.work = scratch_dir("corvdlg.")
        self.proc = subprocess.Popen([CORVDLG, "-listen", "127.0.0.1:0", "-printer", "out.txt",
                                      "-keepalive", "2"],
                                     cwd=self.work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env={"PATH": "/usr/bin:/bin", "HOME": self.work,
                                                                  "TERM": "xterm"})
        line = self.proc.stderr.readline().decode()
        self.port = int(re.search(r"listening on port (\d+)", line).group(1))

    def tearDown(self):
        self.proc.kill()
        self.proc.wait()

    def test_greeting_and_requests(self):
        c = Client(self.port)
        self.assertEqual(c.greeting, struct.pack(">I", 8) + b"KV.DLG\x01\x00")
        r = c.call(GET, ["System.Driver"])
        self.assertEqual((r.code, r.i(0), r.p[1], r.s(2)), (GET, 0, STRING, "RIVX"))
        r = c.call(GET, ["Application.Keepalive"])
        self.assertEqual((r.p[1], r.i(2)), (INT, 2))
        self.assertEqual(c.call(NEW, ["d", "Dialog"]).p[:1], [0])
        self.assertEqual(c.call(NEW, ["d.t", "StaticText"]).p[:1], [0])
        self.assertEqual(c.call(SET, ["d.t.text", STRING, "hello"]).i(0), 0)
        r = c.call(GET, ["d.t.text"])
        self.assertEqual((r.i(0), r.p[1], r.s(2)), (0, STRING, "hello"))
        self.assertEqual(c.call(SET, ["d.w", INT, 30]).i(0), 0)
        r = c.call(GET, ["d.w"])
        self.assertEqual((r.p[1], r.i(2)), (INT, 30))
        self.assertEqual(c.call(NEW, ["d", "Dialog"]).i(0), 6)      # duplicate name
        self.assertEqual(c.call(GET, ["nowhere.x"]).i(0), 7)         # bad path
        r = c.call(LOAD, ["/nonexistent/x.dlg"])
        self.assertEqual((r.code, r.i(0)), (LOAD, 2))
        r = c.call(RULE, ["r", "d", 0])
        self.assertEqual(r.code, RULE)
        self.assertNotEqual(r.i(0), 0)
        # A text longer than the client's protocol memory is not sent.
        self.assertEqual(c.call(NEW, ["d.e", "EditText"]).i(0), 0)
        self.assertEqual(c.call(SET, ["d.e.content", STRING, "x" * 5000]).i(0), 0)
        self.assertEqual(c.call(SET, ["d.e.add", STRING, "y" * 5000]).i(0), 0)
        r = c.call(GET, ["d.e.content"])
        self.assertEqual((r.code, r.i(0), r.total), (GET, 5, 92))
        self.assertEqual(c.call(DEL, ["d"]).i(0), 0)
        self.assertEqual(c.call(GET, ["d.w"]).i(0), 7)
        self.assertEqual(c.call(STOP).code, STATUS)
        c.close()

    def test_asynchronous_mode_reports_only_failures(self):
        c = Client(self.port)
        self.assertEqual(c.call(ASYNC, [1]).p[0], 1)
        c.s.sendall(build(NEW, ["a", "Dialog"]))
        c.s.sendall(build(SET, ["a.nosuch", INT, 1]))
        c.s.sendall(build(SET, ["a.w", INT, 5]))
        r = c.reply()
        self.assertEqual((r.code, r.i(0)), (STATUS, 8))
        r = c.call(GET, ["a.w"])
        self.assertEqual((r.code, r.i(2)), (GET, 5))
        self.assertEqual(c.call(ASYNC, [0]).p[0], 0)
        self.assertEqual(c.call(SET, ["a.w", INT, 6]).code, STATUS)
        c.close()

    def test_printer(self):
        c = Client(self.port)
        self.assertEqual(c.call(SET, ["application.openprinter", STRING, ""]).i(0), 0)
        self.assertEqual(c.call(SET, ["application.print", STRING, ("raw", b"one\r\n\0two")]).i(0), 0)
        self.assertEqual(c.call(SET, ["application.closeprinter", STRING, ""]).i(0), 0)
        self.assertNotEqual(c.call(SET, ["application.print", STRING, ("raw", b"x")]).i(0), 0)
        r = c.call(GET, ["application.printerlasterror"])
        self.assertEqual(r.s(2), "printer not open")
        c.close()
        with open(os.path.join(self.work, "out.txt"), "rb") as f:
            self.assertEqual(f.read(), b"one\r\n\0two")

    def test_requests_it_cannot_read(self):
        hdr = lambda code, p, data=b"": struct.pack(">4I19I", 92 + len(data), 88 + len(data), 0, code,
                                                      *(p + [0] * (19 - len(p)))) + data
        c = Client(self.port)
        c.s.sendall(hdr(NEW, [50, 60], b"d\0"))                # references past the data
        self.assertEqual(c.reply().i(0), 7)
        c.s.sendall(hdr(SET, [1, STRING, 1], b"abc"))          # no zero byte
        self.assertNotEqual(c.reply().i(0), 0)
        c.s.sendall(hdr(SET, [1, 9, 0], b"d.w\0"))             # unknown value type
        self.assertNotEqual(c.reply().i(0), 0)
        c.s.sendall(hdr(99, []))                               # unknown request
        self.assertEqual(c.reply().code, STATUS)
        self.assertEqual(c.call(GET, ["System.Driver"]).s(2), "RIVX")
        # A frame shorter than a message header ends the connection; the
        # driver goes on with the next client.
        c.s.sendall(struct.pack(">I", 20) + b"\0" * 16)
        self.assertRaises((EOFError, ConnectionError), c.reply)
        c.close()
        c = Client(self.port)
        self.assertEqual(c.call(GET, ["System.Driver"]).s(2), "RIVX")
        c.close()

    def test_a_client_without_the_greeting_is_dropped(self):
        c = Client(self.port, greet=False)
        c.s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        self.assertRaises((EOFError, ConnectionError), c.exact, 1)
        c.close()
        c = Client(self.port)
        self.assertEqual(c.call(GET, ["System.Driver"]).s(2), "RIVX")
        c.close()


class CorvdlgMessages(unittest.TestCase):
    """corvdlg's own status lines: under its own name, in its log when it
    has one, else on the error stream (which is no terminal here)."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="corvdlg.")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def start(self, *args):
        return subprocess.Popen([CORVDLG] + list(args), cwd=self.work, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                env={"PATH": "/usr/bin:/bin", "HOME": self.work, "TERM": "xterm"})

    @staticmethod
    def slurp(path):
        with open(path) as f:
            return f.read()

    def wait_for(self, path, text):
        deadline = time.time() + 10
        while time.time() < deadline:
            if os.path.exists(path) and text in self.slurp(path):
                return self.slurp(path)
            time.sleep(0.02)
        self.fail("%r never in %s" % (text, path))

    def talk(self, port):
        c = Client(port)
        self.assertEqual(c.call(GET, ["System.Driver"]).s(2), "corvdlg")
        c.close()
        c = Client(port, greet=False)
        c.s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        self.assertRaises((EOFError, ConnectionError), c.exact, 1)
        c.close()

    def test_status_lines_go_to_the_log(self):
        log = os.path.join(self.work, "dlg.log")
        p = self.start("-listen", "127.0.0.1:0", "-log", log)
        text = self.wait_for(log, "listening on port")
        port = int(re.search(r"listening on port (\d+)", text).group(1))
        self.talk(port)
        self.wait_for(log, "refused")
        p.terminate()
        _, err = p.communicate(timeout=10)
        self.assertEqual(err, b"")
        lines = self.slurp(log).splitlines()
        for want in [r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d corvdlg\[%d\]: listening on port %d$" % (p.pid, port),
                     r"corvdlg\[%d\]: connection from 127\.0\.0\.1:\d+$" % p.pid,
                     r"corvdlg\[%d\]: connection from 127\.0\.0\.1:\d+ closed$" % p.pid,
                     r"corvdlg\[%d\]: connection from 127\.0\.0\.1:\d+ refused: no greeting$" % p.pid,
                     r"^corvdlg: Terminated$"]:
            self.assertTrue(any(re.search(want, ln) for ln in lines), (want, lines))
        self.assertNotIn("corvcore", self.slurp(log))

    def test_without_a_log_the_error_stream_gets_them(self):
        p = self.start("-listen", "127.0.0.1:0")
        line = p.stderr.readline().decode()
        port = int(re.search(r"^corvdlg: listening on port (\d+)$", line).group(1))
        self.talk(port)
        text = line
        while "refused" not in text:
            text += p.stderr.readline().decode()
        p.terminate()
        _, err = p.communicate(timeout=10)
        text += err.decode()
        self.assertRegex(text, r"corvdlg: connection from 127\.0\.0\.1:\d+ closed\n")
        self.assertRegex(text, r"corvdlg: connection from 127\.0\.0\.1:\d+ refused: no greeting\n")
        self.assertIn("corvdlg: Terminated", text)
        self.assertNotIn("corvcore", text)

    def test_failures_name_the_driver(self):
        cases = [
            (["-connect", "127.0.0.1:1:key"], None, "corvdlg: unable to connect back\n"),
            (["-connect", "127.0.0.1:1:key", "-log", "x.log"], "x.log", "unable to connect back"),
            (["-listen", "127.0.0.1:0", "-log", "no/such/dir/x.log"], None, "corvdlg: unable to open the log"),
        ]
        for args, log, want in cases:
            p = self.start(*args)
            _, err = p.communicate(timeout=10)
            self.assertEqual(p.returncode, 1, args)
            if log:
                self.assertEqual(err, b"", args)
                text = self.slurp(os.path.join(self.work, log))
            else:
                text = err.decode()
            self.assertIn(want, text, args)
            self.assertNotIn("corvcore", text, args)


if __name__ == "__main__":
    CORVDLG = os.path.join(os.path.dirname(os.path.abspath(sys.argv.pop(1))), "corvdlg")
    unittest.main()
