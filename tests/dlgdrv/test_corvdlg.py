"""corvdlg's side of the protocol, spoken to directly: the greeting, the
answers to each request, asynchronous mode, the dialog printer, and
requests it cannot read. corvdlg runs without a terminal here; the
drawing is checked by the screen tests."""
import os
import re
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
        self.work = tempfile.mkdtemp(prefix="corvdlg.")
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


if __name__ == "__main__":
    CORVDLG = os.path.join(os.path.dirname(os.path.abspath(sys.argv.pop(1))), "corvdlg")
    unittest.main()
