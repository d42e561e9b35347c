"""The dialog driver client against the driver stand-in: the greeting, the
requests and their responses, bounded decoding, timeouts, asynchronous
mode, POPUP BOX, the dialog printer, description files read by the client,
password fields in the trace, and the connection forms of corv.ini."""
import os
import re
import shutil
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin import *  # noqa: E402,F401

BINARY = None


def run(driver, program, args=None, **kw):
    a = ["-dlg", "dlg://127.0.0.1:%d" % driver.port] if driver else []
    return Run(BINARY, a + (args or []), program, **kw)


def with_ini(ini, extra_env=None):
    """Environment and files for a private etc directory holding corv.ini."""
    etc_src = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(BINARY))), "etc")
    tmp = scratch_dir("corvdlg-etc.")
    etc = os.path.join(tmp, "etc")
    shutil.copytree(etc_src, etc)
    with open(os.path.join(etc, "corv.ini"), "w") as f:
        f.write(ini)
    os.makedirs(os.path.join(tmp, "cfg", "corvanta"))
    with open(os.path.join(tmp, "cfg", "corvanta", "settings"), "w") as f:
        f.write("[Directories]\netc = %s\n" % etc)
    env = {"XDG_CONFIG_HOME": os.path.join(tmp, "cfg")}
    env.update(extra_env or {})
    return env


class Start(unittest.TestCase):
    def test_greeting_bytes_and_first_requests(self):
        d = Driver()
        r = run(d, '5 DIM A$[80]\n10 DLG GET ".driver",A$\n20 DLG GET ".driver_type",T$\n30 PRINT A$;"|";T$\n40 END\n')
        d.close()
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(d.first_bytes, bytes.fromhex("000000084B562E444C470100"))
        self.assertEqual(d.codes()[:2], ["GET", "GET"])
        self.assertEqual([d.requests[0].s(0), d.requests[1].s(0)], ["System.Driver", "Application.Keepalive"])
        self.assertIn("dlg://127.0.0.1:%d|RIVX" % d.port, r.out)

    def test_no_operator_with_a_driver(self):
        d = Driver()
        r = run(d, '10 PRINT "N=";NO OPERATOR\n20 END\n')
        d.close()
        self.assertIn("N= 0", r.out, r.err)
        r = run(None, '10 PRINT "N=";NO OPERATOR\n20 END\n')
        self.assertIn("N= 1", r.out, r.err)

    def test_bad_greeting_replies_end_start_up(self):
        cases = [
            ("size 300", struct.pack(">I", 300) + b"KV.DLG" + bytes([1, 0]) + b"x" * 292),
            ("size 7", struct.pack(">I", 7) + b"KV.DLG" + bytes([1, 0])),
            ("other magic", struct.pack(">I", 8) + b"KV.DLX" + bytes([1, 0])),
            ("short reply", struct.pack(">I", 8) + b"KV"),
        ]
        for name, reply in cases:
            with self.subTest(name):
                d = Driver(greeting=reply)
                if name == "short reply":
                    d.silent_on = set()
                r = run(d, "10 END\n", env=with_ini("[corvdlg]\nTimeout = 2\n"))
                d.close()
                self.assertEqual(r.code, 1, r.err)
                self.assertIn("Unable to connect to dialog server", r.err)

    def test_size_above_8_reads_and_ignores_the_rest(self):
        d = Driver(greeting=struct.pack(">I", 12) + b"KV.DLG" + bytes([1, 7]) + b"abcd")
        r = run(d, '10 DLG GET ".driver_type",T$\n20 PRINT T$\n30 END\n')
        d.close()
        self.assertEqual(r.code, 0, r.err)
        self.assertIn("RIVX", r.out)

    def test_nothing_listening(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        r = Run(BINARY, ["-dlg", "dlg://127.0.0.1:%d" % port], "10 END\n")
        self.assertEqual(r.code, 1)
        self.assertIn("Unable to connect to dialog server", r.err)

    def test_stop_restarts_a_driver_of_the_command_line(self):
        d = Driver()
        other = Driver(driver_type="OTHER")
        prog = ('5 DIM A$[80]\n10 N=1\n20 DLG STOP\n30 DLG SET ".driver","dlg://127.0.0.1:%d";S\n'
                '40 DLG GET ".driver",A$\n50 DLG GET ".driver_type",T$\n60 PRINT S;A$;"|";T$\n70 END\n') % other.port
        r = run(d, prog)
        d.close()
        other.close()
        self.assertIn(" 0 dlg://127.0.0.1:%d|RIVX" % d.port, r.out, r.err)
        # start-up, the run, DLG STOP: each ends the connection and makes a new one
        self.assertGreaterEqual(d.connections, 3)
        self.assertEqual(other.connections, 0)

    def test_driver_started_and_stopped_by_the_program(self):
        d = Driver(driver_type="XYZ")
        prog = ('5 DIM A$[80]\n10 DLG SET ".driver","dlg://127.0.0.1:%d arg1";S\n'
                '20 DLG GET ".driver",A$\n30 DLG GET ".driver_type",T$\n'
                '40 DLG NEW "d","Dialog";S2\n'
                '50 DLG SET ".driver","";S3\n60 DLG GET ".driver",B$\n'
                '70 DLG GET "d.class",C$;S4\n'
                '80 PRINT S;A$;"|";T$;S2;S3;"[";B$;"]";S4\n'
                '90 DLG SET ".driver",RPT$("h",300)&":1";S5\n100 PRINT S5\n110 END\n') % d.port
        r = run(None, prog)
        d.close()
        self.assertIn(" 0 dlg://127.0.0.1:%d|XYZ 0  0 [] 656" % d.port, r.out, r.err)
        self.assertIn(" 680", r.out)
        self.assertEqual(d.codes(), ["GET", "GET", "NEW", "STOP"])


class Requests(unittest.TestCase):
    def test_request_fields_and_results(self):
        d = Driver()

        def h(m):
            if m.code == GET and m.s(0) == "d.value":
                return [build(GET, [0, STRING, "forty two"])]
            if m.code == GET and m.s(0) == "d.num":
                return [build(GET, [0, INT, -5])]
            if m.code == GET and m.s(0) == "d.lines":
                return [build(GET, [0, STRING, "one\ntwo\n"])]
            if m.code == FUNC:
                return [build(RULE, [0, STRING, "f-result"])]
            if m.code == RULE:
                return [build(RULE, [0, INT, 77])]
            if m.code == DO:
                return [build(DO, [0, 12, "d.ok"])]
            return None
        d.handler = h
        prog = """5 DIM L$(1:3)[10]
10 DLG GET "d.value",V$
20 DLG GET "d.num",N
30 DLG GET "d.lines",L$(*)
40 DLG CALL FUNCTION "Sum"(1,"two",3),F$
50 DLG CALL RULE "Check","d.x"(),R
60 DLG DO "d",R2,P$
70 DLG SET "d.x",12
80 DLG SET "d.y","text"
90 DLG DRAW "d"
100 DLG HELP "topic"
110 DLG DEL "d"
120 PRINT V$;N;L$(1);"/";L$(2);"/";L$(3);"/";F$;R;R2;P$
130 END
"""
        r = run(d, prog)
        d.close()
        self.assertIn("forty two-5 one/two//f-result 77  12 d.ok", r.out, r.err)
        reqs = [m for m in d.requests if m.code in (FUNC, RULE, SET, DRAW, HELP, DEL)]
        f = reqs[0]
        self.assertEqual((f.code, f.s(0), f.i(1)), (FUNC, "Sum", 3))
        self.assertEqual((f.p[2], f.i(3), f.p[4], f.s(5), f.p[6], f.i(7)), (INT, 1, STRING, "two", INT, 3))
        self.assertEqual(f.p[8:19], [0] * 11)
        ru = reqs[1]
        self.assertEqual((ru.code, ru.s(0), ru.s(1), ru.i(2)), (RULE, "Check", "d.x", 0))
        s1, s2 = reqs[2], reqs[3]
        self.assertEqual((s1.s(0), s1.p[1], s1.i(2)), ("d.x", INT, 12))
        self.assertEqual((s2.s(0), s2.p[1], s2.s(2)), ("d.y", STRING, "text"))
        self.assertEqual([(m.code, m.s(0)) for m in reqs[4:]], [(DRAW, "d"), (HELP, "topic"), (DEL, "d")])

    def test_driver_statuses_become_errors(self):
        d = Driver()

        def h(m):
            if m.code == DO:
                return [status(7)]
            if m.code == SET:
                return [status(8)]
            if m.code == GET:
                return [build(GET, [10, VOID, 0])] if m.s(0) == "x.y" else None
            return None
        d.handler = h
        r = run(d, '10 DLG DO "d";A\n20 DLG SET "x.y",1;B\n30 DLG GET "x.y",C;C1\n40 PRINT A;B;C1\n50 END\n')
        d.close()
        self.assertIn(" 656  657  659", r.out, r.err)

    def test_a_request_too_large_is_refused_and_not_sent(self):
        d = Driver()
        r = run(d, '10 DLG SET "d.text",RPT$("x",9000);S\n20 DLG SET "d.text",RPT$("x",8000);S2\n'
                   '30 PRINT S;S2\n40 END\n')
        d.close()
        self.assertIn(" 683  0", r.out, r.err)
        sets = [m for m in d.requests if m.code == SET]
        self.assertEqual(len(sets), 1)
        self.assertEqual(len(sets[0].s(2)), 8000)

    def test_nop_messages_are_skipped(self):
        d = Driver()
        d.handler = lambda m: [build(NOP), build(NOP), build(DO, [0, 3, "d.b"])] if m.code == DO else None
        r = run(d, '10 DLG DO "d",R,P$\n20 PRINT R;P$\n30 END\n')
        d.close()
        self.assertIn(" 3 d.b", r.out, r.err)


class BadReplies(unittest.TestCase):
    """Every reference of a reply is checked; a reply the client cannot
    read is a protocol error (685), a broken frame ends the connection
    (684, for this request and all later ones)."""

    def one(self, reply, expect_now, expect_later):
        d = Driver()
        d.handler = lambda m: [reply] if m.code == GET and m.s(0) == "d.v" else None
        r = run(d, '10 DLG GET "d.v",V$;S\n20 DLG GET "d.w",W$;S2\n30 PRINT "S=";S;S2\n40 END\n')
        d.close()
        self.assertEqual(r.code, 0, r.err)
        self.assertIn("S= %d  %d" % (expect_now, expect_later), r.out, r.err)
        return d

    def test_replies(self):
        hdr = lambda total, rest, err, code, p, data=b"": \
            struct.pack(">4I19I", total, rest, err, code, *(p + [0] * (19 - len(p)))) + data
        cases = [
            ("total length 4", struct.pack(">I", 4), 684, 684),
            ("total length 0", struct.pack(">I", 0), 684, 684),
            ("larger than the protocol memory", struct.pack(">I", 8192 + 5), 684, 684),
            ("shorter than a header", struct.pack(">I", 20) + b"\0" * 16, 685, 656),
            ("string reference past the data", hdr(96, 92, 0, GET, [0, STRING, 9], b"abc\0"), 685, 656),
            ("string without its zero byte", hdr(96, 92, 0, GET, [0, STRING, 1], b"abcd"), 685, 656),
            ("bad value type", hdr(92, 88, 0, GET, [0, 5, 0]), 685, 656),
            ("nonzero error word", hdr(92, 88, 3, GET, [0, INT, 1]), 685, 656),
            ("unknown response code", hdr(92, 88, 0, 99, [0]), 685, 656),
            ("response of another request", hdr(92, 88, 0, ASYNC, [0]), 685, 656),
            ("status outside the dialog statuses", hdr(92, 88, 0, GET, [0xC1D10268, VOID, 0]), 685, 656),
            ("negative status", hdr(92, 88, 0, GET, [0xFFFFFFFF, VOID, 0]), 685, 656),
        ]
        for name, reply, now, later in cases:
            with self.subTest(name):
                d = self.one(reply, now, later)
                if now == 684:
                    # nothing is sent on a broken connection
                    self.assertEqual(d.codes()[-1], "GET")
                    self.assertEqual(d.requests[-1].s(0), "d.v")

    def test_a_string_reference_at_the_last_byte_is_read(self):
        d = Driver()
        d.handler = lambda m: [struct.pack(">4I19I", 94, 90, 0, GET, 0, STRING, 2, *([0] * 16)) + b"a\0"] \
            if m.code == GET and m.s(0) == "d.v" else None
        r = run(d, '10 DLG GET "d.v",V$;S\n20 PRINT "[";V$;"]";S\n30 END\n')
        d.close()
        self.assertIn("[] 0", r.out, r.err)


class Timeouts(unittest.TestCase):
    def test_silent_driver_beyond_five_keepalives(self):
        d = Driver(keepalive=1)
        d.silent_on = {DO}
        t0 = time.time()
        r = run(d, '10 DLG DO "d";S\n20 DLG GET "d.v",V;S2\n30 PRINT S;S2\n40 END\n', args=["-debug", "G1"])
        took = time.time() - t0
        d.close()
        self.assertIn(" 684  684", r.out, r.err)
        self.assertIn("drv_call: connection keepalive timeout has expired", r.err)
        self.assertGreaterEqual(took, 4.5)
        self.assertLess(took, 15)

    def test_driver_stopping_in_the_middle_of_a_message(self):
        d = Driver(keepalive=1)
        d.handler = lambda m: [build(GET, [0, STRING, "abc"])[:50]] if m.code == GET and m.s(0) == "d.v" else None
        t0 = time.time()
        r = run(d, '10 DLG GET "d.v",V$;S\n20 DLG GET "d.w",W$;S2\n30 PRINT S;S2\n40 END\n')
        took = time.time() - t0
        d.close()
        self.assertIn(" 684  684", r.out, r.err)
        self.assertLess(took, 15)

    def test_nops_keep_a_slow_driver_alive(self):
        d = Driver(keepalive=1)

        def slow(m):
            if m.code != DO:
                return None
            for _ in range(7):
                time.sleep(1)
                d.conn.sendall(build(NOP))
            return [build(DO, [0, 4, "d.z"])]
        d.handler = slow
        r = run(d, '10 DLG DO "d",R;S\n20 PRINT R;S\n30 END\n')
        d.close()
        self.assertIn(" 4  0", r.out, r.err)

    def test_idle_timeout(self):
        d = Driver()
        d.silent_on = {DO}
        t0 = time.time()
        r = run(d, '10 DLG SET ".timeout",2\n15 DLG GET ".timeout",T\n20 DLG DO "d";S\n30 PRINT T;S\n40 END\n',
                args=["-debug", "G1"])
        took = time.time() - t0
        d.close()
        self.assertIn(" 2  684", r.out, r.err)
        self.assertIn("drv_call: connection idle timeout has expired", r.err)
        self.assertLess(took, 10)

    def test_keepalive_pseudo_attribute_reaches_the_driver(self):
        d = Driver(keepalive=3)
        r = run(d, '10 DLG GET ".keepalive",A\n20 DLG SET ".keepalive",7\n30 DLG GET ".keepalive",B\n'
                   '40 DLG SET ".keepalive",0\n50 DLG GET ".keepalive",C\n60 PRINT A;B;C\n70 END\n')
        d.close()
        self.assertIn(" 3  7  0", r.out, r.err)
        sets = [(m.s(0), m.i(2)) for m in d.requests if m.code == SET]
        self.assertEqual(sets, [("Application.Keepalive", 7), ("Application.Keepalive", 0)])


class Async(unittest.TestCase):
    def test_statuses_before_the_answer_of_a_waiting_request(self):
        d = Driver()

        def h(m):
            if m.code == GET and m.s(0) == "d.v":
                return [status(4), status(0), status(9), build(GET, [0, INT, 31])]
            return None
        d.handler = h
        r = run(d, '10 DLG SET ".async",1\n20 DLG GET "d.v",V;S\n30 DLG GET ".async_status",A\n'
                   '40 DLG SET ".async",0\n50 DLG GET "d.v",W;S2\n60 PRINT V;S;A;S2\n70 END\n')
        d.close()
        # Not in asynchronous mode, the first status is the answer.
        self.assertIn(" 31  0  653  653", r.out, r.err)

    def test_failures_of_unanswered_requests_come_later(self):
        d = Driver()

        def h(m):
            if m.code == SET and m.s(0) == "d.bad":
                return [status(8)]
            return None
        d.handler = h
        prog = """10 DLG SET ".async",1
20 DLG SET "d.bad",1;S1
30 DLG SET "d.good",2;S2
40 DLG GET "d.good",G;S3
50 DLG GET ".async_status",A1
60 DLG GET ".async_status",A2
70 DLG SET ".async",0
80 DLG SET "d.good",3;S4
90 PRINT S1;S2;S3;G;A1;A2;S4
100 END
"""
        r = run(d, prog, args=["-debug", "G1"])
        d.close()
        self.assertIn(" 0  0  0  2  657  0  0", r.out, r.err)
        self.assertIn("ASYNC STATUS = 8", r.err)
        self.assertEqual([m.p[0] for m in d.requests if m.code == ASYNC], [1, 0])


class Popup(unittest.TestCase):
    def test_popup_request_and_chosen_button(self):
        d = Driver()
        d.handler = lambda m: [build(DO, [0, 2])] if m.code == POPUP else None
        r = run(d, '10 B=1\n20 POPUP BOX 5,6,"[Title][line 1|line 2][Yes|No|Maybe]",B\n30 PRINT "B=";B\n40 END\n')
        d.close()
        self.assertIn("B= 2", r.out, r.err)
        m = [m for m in d.requests if m.code == POPUP][0]
        self.assertEqual((m.i(0), m.i(1), m.s(2), m.i(3), m.i(4)), (-1, 0, "", 5, 6))
        self.assertEqual((m.s(5), m.s(6), m.i(7)), ("Title", "line 1\nline 2\n", 3))
        self.assertEqual([m.s(i) for i in range(8, 13)], ["Yes", "No", "Maybe", None, None])
        self.assertEqual(m.i(13), 1)

    def test_box_descriptions(self):
        cases = [
            ("[T][][OK]", 0, 0),
            ("[T][a][]", 870, None),
            ("[T][a][A|B|C|D|E|F]", 872, None),
            ("[T][a][OK]", 873, 2),
            ("[T][" + "|".join("l%d" % i for i in range(21)) + "][OK]", 871, None),
            ("[T][a]", 870, None),
            ("x", 870, None),
            ("T][a][OK]", 870, None),
        ]
        d = Driver()
        lines = []
        for i, (box, err, preset) in enumerate(cases):
            lines.append('%d B=%d\n' % (100 + 10 * i, preset or 0))
            lines.append('%d ON ERROR GOTO %d\n' % (101 + 10 * i, 103 + 10 * i))
            lines.append('%d POPUP BOX "%s",B\n' % (102 + 10 * i, box))
            lines.append('%d PRINT "case";%d;ERRN\n' % (103 + 10 * i, i))
            lines.append('%d OFF ERROR\n' % (104 + 10 * i))
        r = run(d, "".join(lines) + "900 END\n")
        d.close()
        for i, (box, err, preset) in enumerate(cases):
            self.assertIn("case %d  %d" % (i, err), r.out, (box, r.out, r.err))
        pops = [m for m in d.requests if m.code == POPUP]
        self.assertEqual(len(pops), 1)
        self.assertEqual((pops[0].s(6), pops[0].i(7), pops[0].s(8)), ("", 1, "OK"))


class Printer(unittest.TestCase):
    def test_printer_is_10_prints_through_the_driver(self):
        d = Driver(driver_type="RIVX")
        prog = """10 REQUEST 10,V
20 PRINT MAPPNTR$(10);V
30 PRINTER IS 10
40 PRINT "hello";PNTR
50 PRINT "world"
60 PRINTER IS 8
70 PRINT "back"
80 END
"""
        r = run(d, prog)
        d.close()
        self.assertIn("DLG 0", r.out, r.err)
        self.assertIn("back", r.out)
        self.assertNotIn("hello", r.out)
        self.assertEqual(d.printed, b"hello 10 \r\nworld\r\n")
        keys = [m.s(0).lower() for m in d.requests if m.code == SET]
        self.assertEqual(keys[0], "application.openprinter")
        self.assertEqual(keys[-1], "application.closeprinter")

    def test_without_a_printer_driver(self):
        d = Driver(driver_type="RIVXX")
        r = run(d, '10 PRINT MAPPNTR$(10)\n20 REQUEST 10,V;E\n30 ON ERROR GOTO 50\n40 PRINTER IS 10\n'
                   '50 PRINT "E=";ERRN\n60 END\n')
        d.close()
        self.assertIn("NONEXISTENT", r.out, r.err)
        self.assertIn("E= 132", r.out)
        self.assertFalse([m for m in d.requests if m.code == SET])

    def test_a_print_failure_reports_the_driver_text(self):
        d = Driver()

        def h(m):
            if m.code == SET and m.s(0) == "application.print":
                return [status(11)]
            if m.code == GET and m.s(0) == "application.printerlasterror":
                return [build(GET, [0, STRING, "paper jam"])]
            return None
        d.handler = h
        r = run(d, '10 ON ERROR GOTO 40\n20 PRINTER IS 10\n30 PRINT "x"\n40 OFF ERROR\n45 PRINTER IS 8\n50 PRINT "E=";ERRN\n60 END\n')
        d.close()
        self.assertIn("dlg print failed: cc = 660\ndlg printerlasterror: paper jam\n", r.err)
        self.assertIn("E= 132", r.out)


class LoadByClient(unittest.TestCase):
    DLG = """# a dialog the driver cannot open itself
WIDTH = 30
Dialog main {
  .width = WIDTH
  .title = "Main"   # a comment
  Button ok {
    .text = "OK"
  }
  frame {
    .color = 4
  }
}
"""

    def test_driver_cannot_open_a_dlg_file(self):
        d = Driver()
        d.handler = lambda m: [build(LOAD, [2])] if m.code == LOAD else None
        r = run(d, '10 DLG LOAD "main.dlg";S\n20 DLG LOAD "main.txt";S2\n30 PRINT S;S2\n40 END\n',
                files={"main.dlg": self.DLG, "main.txt": self.DLG})
        d.close()
        self.assertIn(" 0  651", r.out, r.err)
        got = [(NAMES[m.code], m.s(0), m.s(1) if m.code == NEW else (m.s(2) if m.p[1] == STRING else m.i(2)))
               for m in d.requests if m.code in (NEW, SET)]
        self.assertEqual(got, [("NEW", "main", "Dialog"), ("SET", "main.width", 30), ("SET", "main.title", "Main"),
                               ("NEW", "main.ok", "Button"), ("SET", "main.ok.text", "OK"),
                               ("SET", "main.frame.color", 4)])

    def test_a_failing_load_deletes_what_it_made(self):
        d = Driver()

        def h(m):
            if m.code == LOAD:
                return [build(LOAD, [2])]
            if m.code == SET and m.s(0) == "main.ok.text":
                return [status(8)]
            return None
        d.handler = h
        r = run(d, '10 DLG LOAD "main.dlg";S\n20 PRINT S\n30 END\n', files={"main.dlg": self.DLG})
        d.close()
        self.assertIn(" 657", r.out, r.err)
        codes = d.codes()
        i = len(codes) - 1 - codes[::-1].index("SET")
        self.assertEqual((codes[i + 1], d.requests[i + 1].s(0)), ("DEL", "main"))


class Trace(unittest.TestCase):
    def test_password_values_stay_out_of_the_trace(self):
        d = Driver()
        d.handler = lambda m: [build(GET, [0, STRING, "hunter2-typed"])] \
            if m.code == GET and m.s(0).endswith(".text") else None
        prog = """10 DLG NEW "d","Dialog"
20 DLG NEW "d.pw","EditText"
30 DLG SET "d.pw.ispassword",1
40 DLG SET "d.pw.text","hunter2-set"
50 DLG GET "d.pw.text",A$
60 DLG NEW "d.copy","d.pw"
70 DLG SET "d.copy.text","hunter2-copy"
80 DLG NEW "d.name","EditText"
90 DLG SET "d.name.text","plain-name"
100 END
"""
        r = run(d, prog, args=["-debug", "G2N3"])
        d.close()
        self.assertIn("plain-name", r.err)
        self.assertNotIn("hunter2", r.err)
        # nor in the socket layer's dumps, in hex
        dumped = bytes.fromhex("".join(re.findall(r"^\s*[0-9a-fA-F]{3}: ([0-9a-fA-F ]+)\|", r.err, re.M))
                               .replace(" ", ""))
        self.assertIn(b"plain-name", dumped)
        self.assertNotIn(b"hunter2", dumped)
        self.assertIn("not shown", r.err)
        # the driver got the values themselves
        self.assertIn("hunter2-set", [m.s(2) for m in d.requests if m.code == SET])


class Connections(unittest.TestCase):
    def test_corv_ini_replacement_and_service(self):
        d = Driver()
        cases = [
            ("@A", "[A]\ndlg = dlg://127.0.0.1:%d\n" % d.port),
            ("A", "[ A ]\n# comment\n; comment\ndlg = \"dlg://127.0.0.1:%d\"  # why\n" % d.port),
            ("dlg://127.0.0.1", "[corvdlg]\nService = %d ; the stand-in\n" % d.port),
            ("corvdlg://127.0.0.1", "[CORVDLG]\nservice=%d\n" % d.port),
        ]
        for target, ini in cases:
            with self.subTest(target):
                n = d.connections
                r = Run(BINARY, ["-dlg", target], '10 DLG GET ".driver_type",T$\n20 PRINT "T=";T$\n30 END\n',
                        env=with_ini(ini))
                self.assertEqual(r.code, 0, r.err)
                self.assertIn("T=RIVX", r.out)
                self.assertGreater(d.connections, n)
                self.assertEqual(d.first_bytes, GREETING[:4] + b"KV.DLG\x01\x00")
        d.close()

    def test_inherited_descriptor_that_is_no_connection(self):
        r = Run(BINARY, ["-rdlg", "0"], "10 END\n")
        self.assertEqual(r.code, 2)
        r = Run(BINARY, ["-rdlg", "7"], "10 END\n")
        self.assertEqual(r.code, 1, r.err)
        self.assertIn("Unable to attach dialog server", r.err)

    def test_inherited_connection(self):
        d = Driver()
        c = socket.create_connection(("127.0.0.1", d.port))
        fd = c.fileno()
        work = scratch_dir("corvdlg.")
        p = subprocess.run([BINARY, "-q", "-rdlg", str(fd)], pass_fds=[fd], cwd=work,
                           input=b'PRINT ALL IS STDOUT\n5 DIM A$[80]\n10 DLG GET ".driver",A$\n20 PRINT "A=";A$\n'
                                 b'30 END\nRUN\nQQUIT\n',
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30,
                           env={"PATH": "/usr/bin:/bin", "HOME": work, "TERM": "xterm"})
        out = p.stdout.decode("latin-1")
        c.close()
        d.close()
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("A=dlg://127.0.0.1:%d" % d.port, out)
        self.assertEqual(d.first_bytes, bytes.fromhex("000000084B562E444C470100"))
        # the attached connection is kept across the run: STOP, no new connection
        self.assertEqual(d.connections, 1)
        self.assertIn("STOP", d.codes())


class RunsrvStart(unittest.TestCase):
    def start(self, reply, call_back=None, raw_reply=None, timeout=3):
        d = Driver()
        rs = Runsrv(reply=reply, raw_reply=raw_reply,
                    call_back=(lambda s: call_back(s, d)) if call_back else None)
        ini = "[localhost]\nrunsrv = 127.0.0.1:%d\n[corvdlg]\nTimeout = %d\n" % (rs.port, timeout)
        r = Run(BINARY, ["-dlg", "@localhost dlgarg1 dlgarg2", "-debug", "G1"],
                '10 DLG GET ".driver_type",T$\n20 DLG NEW "d","Dialog";S\n30 PRINT "T=";T$;S\n40 END\n',
                env=with_ini(ini))
        rs.close()
        d.close()
        return r, rs, d

    def test_started_driver_connects_back_with_its_key(self):
        r, rs, d = self.start(b"0 started\0", call_back=lambda s, d: connect_back(s, driver=d))
        self.assertEqual(r.code, 0, r.err)
        self.assertIn("T=RIVX 0", r.out)
        self.assertEqual(rs.kind, b"DLG\0")
        host, port, key = rs.address()
        self.assertEqual(host, "127.0.0.1")
        self.assertEqual(len(key), 32)
        self.assertEqual(rs.data.split(" ")[1:], ["dlgarg1", "dlgarg2"])
        self.assertEqual(struct.unpack(">I", rs.request[:4])[0], len(rs.request))
        self.assertNotIn(key, r.err)
        self.assertIn("NEW", d.codes())

    def test_start_failures(self):
        cases = [
            ("reply code 5", dict(reply=b"5 no such program\0"), "runsrv: 5 no such program"),
            ("reply without a number", dict(reply=b"started\0"), "reply without a result code"),
            ("reply length 3", dict(reply=b"", raw_reply=struct.pack(">I", 3)), "bad reply length"),
            ("wrong key", dict(reply=b"0 ok\0", call_back=lambda s, d: connect_back(s, key="0" * 32, driver=d)),
             "did not present its key"),
            ("no call-back", dict(reply=b"0 ok\0"), "no driver connected within"),
            ("call-back from another host", dict(reply=b"0 ok\0", call_back=lambda s, d: connect_back(
                s, driver=d, from_addr="127.0.0.2")), "refused: not the RUNSRV host"),
        ]
        for name, kw, msg in cases:
            with self.subTest(name):
                t0 = time.time()
                r, rs, d = self.start(**kw, timeout=2)
                self.assertEqual(r.code, 1, r.err)
                self.assertIn("Unable to connect to dialog server", r.err)
                self.assertIn(msg, r.err)
                self.assertLess(time.time() - t0, 15)
                self.assertNotIn("NEW", d.codes())


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
