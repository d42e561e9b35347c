"""Remote debugging sessions over an inherited socket ("-rfd 3"): the first
messages, breakpoints, stepping, the call stack, variables, TRACE reports,
files, malformed requests and a front end that goes away."""
import os
import socket
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frontend import *  # noqa: E402,F401

BINARY = None

# Line indexes of the main segment: 10 -> 0, 20 -> 1 ... 100 -> 9, 200 -> 10,
# 210 -> 11, 220 -> 12; the FN is segment 1 (300 -> 0), the SUB segment 2.
PROG = """10 PRINT ALL IS STDOUT
20 INTEGER K,A(1:2,0:1)
30 DIM S$[5]
40 REAL R
50 K=1
60 GOSUB 200
70 PRINT "K=";K
80 X=FNF(2)
90 PRINT "X=";X;"S$=";S$;"R=";R;"A=";A(2,0)
100 END
200 ! a subroutine
210 K=K+1
220 RETURN
300 DEF FNF(N)
310 CALL S(N)
320 RETURN N*2
330 FNEND
400 SUB S(M)
410 PRINT "in S";M
420 SUBEND
"""


class Session(unittest.TestCase):
    def setUp(self):
        self.run_ = Run(BINARY, PROG)
        self.fe = None

    def tearDown(self):
        if self.fe:
            self.fe.sock.close()
        self.run_.close()

    def start(self, args=("T",)):
        self.fe = self.run_.start_fd(args)
        self.assertEqual(self.fe.read_location(), ("T.PROG", 0, 0))
        return self.fe

    def stop_at(self, seg, line, op=RUN):
        """Sets one breakpoint and continues to it."""
        st, r = self.fe.breakpoints([("T.PROG", seg, line)])
        self.assertEqual(st, OK)
        self.fe.cont(op)
        self.assertEqual(self.fe.read_location(), ("T.PROG", seg, line))

    def finish(self):
        code, out, err = self.run_.finish()
        self.assertEqual(code, 0, err + self.run_.read_log())
        return out.replace("\r", "")

    def test_first_messages_and_simple_requests(self):
        fe = self.fe = self.run_.start_fd()
        # The location message, byte for byte.
        self.assertEqual(fe.frame(), u16(OK) + sstr("T.PROG") + u16(0) + u16(0) + sstr("") * 3)
        fe.send(u16(NOP))
        self.assertEqual(fe.frame(), u16(OK))
        fe.send(u16(10))
        self.assertEqual(fe.frame(), u16(ERROR) + sstr("Unrecognized message type"))
        fe.send(u16(BREAK))
        self.assertTrue(fe.silent(), "Break must get no reply")
        fe.cont(5)
        self.assertEqual(fe.expect_error(), "Unrecognized cont op")
        # A command is not run: it is refused rather than answered with
        # made-up output.
        fe.send(u16(COMMAND) + sstr("LIST"))
        self.assertTrue(fe.expect_error())
        self.assertEqual(fe.location(), ("T.PROG", 0, 0), "the program stays where it stopped")
        fe.cont(RUN)
        self.assertIn("K= 2", self.finish())

    def test_breakpoint_stops_and_continue_goes_on(self):
        fe = self.start()
        self.stop_at(0, 6)
        ctx, v = fe.variables()
        self.assertEqual(v["K"][2], "2", "the line before the breakpoint has run")
        fe.cont(RUN)
        out = self.finish()
        self.assertIn("K= 2", out)
        self.assertIn("in S 2", out)

    def test_breakpoint_in_subprogram_with_dos_file_name(self):
        os.mkdir(os.path.join(self.run_.dir, "pg"))
        os.rename(os.path.join(self.run_.dir, "T.PROG"), os.path.join(self.run_.dir, "pg", "T.PROG"))
        fe = self.fe = self.run_.start_fd(["pg/T"])
        f, seg, line = fe.read_location()
        self.assertTrue(f.endswith("pg/T.PROG"), f)
        dos = f[:-5].replace("/", "\\") + ".prog"
        st, r = fe.breakpoints([(dos, 2, 1), ("other.PROG", 2, 1), (dos, 2, 99)])
        self.assertEqual(st, OK)
        fe.cont(RUN)
        self.assertEqual(fe.read_location(), (f, 2, 1))
        fe.cont(RUN)
        self.assertIn("in S 2", self.finish())

    def test_step_over_gosub_stays_on_its_level(self):
        fe = self.start()
        self.stop_at(0, 5)
        fe.cont(OVER)
        self.assertEqual(fe.read_location(), ("T.PROG", 0, 6))
        fe.cont(RUN)
        self.assertIn("K= 2", self.finish())

    def test_step_into_skips_comments_and_enters_calls(self):
        fe = self.start()
        self.stop_at(0, 5)
        fe.cont(INTO)
        # Line 200 is a comment: the step ends at 210.
        self.assertEqual(fe.read_location(), ("T.PROG", 0, 11))
        fe.cont(OUT)
        self.assertEqual(fe.read_location(), ("T.PROG", 0, 6), "step out of the GOSUB")
        self.stop_at(0, 7)
        seen = []
        for _ in range(4):
            fe.cont(INTO)
            seen.append(fe.read_location())
        self.assertEqual(seen, [("T.PROG", 1, 0), ("T.PROG", 1, 1), ("T.PROG", 2, 0), ("T.PROG", 2, 1)])
        fe.cont(OUT)
        self.assertEqual(fe.read_location(), ("T.PROG", 1, 2), "back in the FN after the CALL")
        fe.cont(OUT)
        self.assertEqual(fe.read_location(), ("T.PROG", 0, 8), "back in the main program")
        fe.cont(RUN)
        self.assertIn("X= 4", self.finish())

    def test_step_over_a_call_does_not_stop_inside(self):
        fe = self.start()
        self.stop_at(1, 1)
        fe.cont(OVER)
        self.assertEqual(fe.read_location(), ("T.PROG", 1, 2))
        fe.cont(RUN)
        self.finish()

    def test_call_stack_of_a_sub_called_from_an_fn(self):
        fe = self.start()
        self.stop_at(2, 1)
        frames = fe.stack()
        self.assertEqual([(f["file"], f["seg"], f["line"]) for f in frames],
                         [("T.PROG", 2, 1), ("T.PROG", 1, 1), ("T.PROG", 0, 7)])
        self.assertEqual(frames[0]["text"], '410 PRINT "in S";M')
        self.assertEqual(frames[1]["text"], "310 CALL S(N)")
        self.assertEqual(frames[2]["text"], "80 X=FNF(2)")
        self.assertTrue(frames[0]["name"].startswith("SUB") and frames[0]["name"].endswith("S"))
        self.assertTrue(frames[1]["name"].startswith("FN") and frames[1]["name"].endswith("F"))
        self.assertEqual(frames[2]["name"], "main")
        self.assertEqual({f["type"] for f in frames}, {""})
        # Variables are those of the current segment.
        ctx, v = fe.variables()
        self.assertEqual(v["M"][2], "2")
        self.assertNotIn("K", v)
        fe.cont(RUN)
        self.finish()

    def test_variable_list_and_arrays(self):
        fe = self.start()
        self.stop_at(0, 8)
        ctx, v = fe.variables()
        self.assertEqual(v["K"][1:], (ord("I"), "2"))
        self.assertEqual(v["A"][1:], (ord("I") | 0x80, "(1:2,0:1)"))
        self.assertEqual(v["S$"][1:], (ord("X"), ""))
        self.assertEqual(v["R"][1:], (ord("L"), "0"))
        self.assertEqual(v["X"][1:], (ord("L"), "4"))
        ctx2, elems = fe.elements(ctx, [v["A"][0]])
        self.assertEqual(ctx2, ctx)
        self.assertEqual([(i, n, l) for i, n, l, _ in elems],
                         [(0, "(1,0)", ord("I")), (1, "(1,1)", ord("I")), (2, "(2,0)", ord("I")),
                          (3, "(2,1)", ord("I"))])
        # A scalar opened lists itself.
        self.assertEqual(fe.elements(ctx, [v["K"][0]])[1], [(v["K"][0], "K", ord("I"), "2")])
        fe.send(u16(GET_ELEMENTS) + u32(ctx) + u16(4) + u16(v["A"][0]) * 4)
        self.assertEqual(fe.expect_error(), "Unsupported container level")
        fe.send(u16(GET_ELEMENTS) + u32(ctx + 1) + u16(1) + u16(v["A"][0]))
        self.assertEqual(fe.expect_error(), "Unable to get variable info")
        fe.send(u16(GET_ELEMENTS) + u32(ctx) + u16(1) + u16(0x8001))
        self.assertEqual(fe.expect_error(), "Unable to get variable info", "an id inside an entry")
        fe.cont(RUN)
        self.finish()

    def test_assignment(self):
        fe = self.start()
        self.stop_at(0, 6)
        ctx, v = fe.variables()
        K = v["K"][0]
        self.assertEqual(fe.set_object(ctx, [K], "5")[0], OK)
        refused = [
            ([v["R"][0]], "1E999"),          # beyond REAL
            ([K], "1E10"),                   # beyond INTEGER
            ([K], "abc"),                    # no number
            ([v["A"][0]], "1"),              # a whole array
            ([v["A"][0], 4], "1"),           # element index beyond the array
            ([v["A"][0], 0, 0], "1"),        # an id after the element
            ([K, 0], "1"),                   # an id after a scalar
            ([0x8001], "1"),                 # not a variable entry
        ]
        for ids, value in refused:
            st, r = fe.set_object(ctx, ids, value)
            self.assertEqual((st, r.str()), (ERROR, "Unable to assign object value"), (ids, value))
        st, r = fe.set_object(ctx + 1, [K], "1")
        self.assertEqual((st, r.str()), (ERROR, "Unable to assign object value"), "wrong context")
        fe.send(u16(SET_OBJECT) + u32(ctx) + u16(0) + sstr("1"))
        self.assertEqual(fe.expect_error(), "Unsupported container level")
        self.assertEqual(fe.set_object(ctx, [v["S$"][0]], "abcdefghij")[0], OK)
        self.assertEqual(fe.set_object(ctx, [v["R"][0]], "2.5")[0], OK)
        self.assertEqual(fe.set_object(ctx, [v["A"][0], 2], "9.4")[0], OK)
        ctx, v2 = fe.variables()
        self.assertEqual(v2["K"][2], "5")
        self.assertEqual(v2["S$"][2], "abcde", "a string keeps its dimensioned length")
        self.assertEqual(fe.elements(ctx, [v["A"][0]])[1][2][3], "9", "INTEGER rounds")
        fe.cont(RUN)
        out = self.finish()
        self.assertIn("K= 5", out)
        self.assertIn("S$=abcde", out)
        self.assertIn("R= 2.5", out)
        self.assertIn("A= 9", out)

    def test_trace_reports_go_to_the_debugger(self):
        fe = self.start()
        self.assertEqual(fe.breakpoints([("T.PROG", 0, 6)])[0], OK)
        fe.cont(RUN, 1)
        self.assertEqual(fe.read_location(), ("T.PROG", 0, 6))
        self.assertEqual(fe.outputs, ["TRACE--LINE 50 K = 1", "TRACE--LINE 210 K = 2"])
        # Reports are on: the debugger's own assignment is reported too.
        ctx, v = fe.variables()
        self.assertEqual(fe.set_object(ctx, [v["K"][0]], "5")[0], OK)
        self.assertTrue(any(o.endswith(" K = 5") for o in fe.outputs), fe.outputs)
        self.assertEqual(fe.breakpoints([])[0], OK)
        fe.cont(RUN, 1)
        try:
            while True:
                fe.reply()
        except EOFError:
            pass
        self.assertIn("TRACE--LINE 80 X = 4", fe.outputs)
        out = self.finish()
        self.assertNotIn("TRACE", out)

    def test_front_end_leaving_mid_session(self):
        fe = self.start()
        st, r = fe.breakpoints([("T.PROG", 0, 6), ("T.PROG", 0, 8)])
        fe.cont(RUN)
        self.assertEqual(fe.read_location(), ("T.PROG", 0, 6))
        fe.sock.close()
        self.fe = None
        out = self.finish()
        self.assertIn("K= 2", out)
        self.assertIn("X= 4", out, "the program ran to its end without stopping again")

    def test_kill(self):
        fe = self.start()
        fe.send(u16(KILL))
        try:
            while True:
                fe.reply(timeout=10)
        except EOFError:
            pass
        self.assertEqual(fe.notes, ["Terminating debug process"])
        code, out, err = self.run_.finish()
        self.assertNotEqual(code, 0)
        self.assertNotIn("K=", out)

    def test_get_file(self):
        fe = self.start()
        fe.send(u16(GET_FILE) + sstr(os.path.join(self.run_.dir, "T.PROG")))
        r = fe.expect_ok()
        with open(os.path.join(self.run_.dir, "T.PROG"), "rb") as f:
            self.assertEqual(r.blob(), f.read())
        r.end()
        fe.send(u16(GET_FILE) + sstr(os.path.join(self.run_.dir, "missing.PROG")))
        self.assertEqual(fe.expect_error(), "No such file or directory")
        fe.send(u16(GET_FILE) + sstr(self.run_.dir))
        self.assertEqual(fe.expect_error(), "Is a directory")
        fe.cont(RUN)
        self.finish()

    def test_malformed_requests(self):
        fe = self.start()
        # A str whose count runs past the message is refused; the session
        # goes on.
        fe.send(u16(GET_FILE) + u16(1000) + b"abc")
        self.assertEqual(fe.expect_error(), "Unable to decode request")
        fe.send(b"")
        self.assertEqual(fe.expect_error(), "Unable to decode request")
        fe.send(u16(CONTINUE) + u16(0))
        self.assertEqual(fe.expect_error(), "Unable to decode request")
        fe.send(u16(BREAKPOINTS) + u16(0x8000))
        self.assertEqual(fe.expect_error(), "Unable to set breakpoints", "a negative count")
        fe.send(u16(BREAKPOINTS) + u16(2) + sstr("T.PROG") + u16(0))
        self.assertEqual(fe.expect_error(), "Unable to decode request")
        # A request of exactly 512000 bytes is read.
        fe.send(u16(NOP) + b"\0" * (512000 - 2))
        self.assertEqual(fe.frame(), u16(OK))
        fe.cont(RUN)
        self.finish()

    def test_oversized_request_ends_the_session_not_the_program(self):
        fe = self.start()
        fe.send_raw(u32(512001) + u16(NOP))
        with self.assertRaises(EOFError):
            fe.frame()
        self.assertIn("X= 4", self.finish())
        self.assertIn("message size exceeds limit", self.run_.read_log())


OBJ_PROG = """10 PRINT ALL IS STDOUT
20 TYPE P
30 INTEGER V
40 DIM N$[4]
50 REAL W(2)
60 END TYPE
70 DIM O AS P
80 O.V=1
90 PRINT "V=";O.V;"N$=";O.N$;"W=";O.W(1)
100 END
"""


class Objects(unittest.TestCase):
    def test_object_members_listed_and_assigned(self):
        run = Run(BINARY, OBJ_PROG)
        try:
            fe = run.start_fd()
            self.assertEqual(fe.read_location(), ("T.PROG", 0, 0))
            self.assertEqual(fe.breakpoints([("T.PROG", 0, 8)])[0], OK)
            fe.cont(RUN)
            self.assertEqual(fe.read_location(), ("T.PROG", 0, 8))
            ctx, v = fe.variables()
            O = v["O"][0]
            self.assertEqual(v["O"][1:], (ord("T") | 0x80, "P"))
            ctx, members = fe.elements(ctx, [O])
            self.assertEqual(members, [(0, "V", ord("I"), "1"), (1, "N$", ord("X"), ""),
                                       (2, "W", ord("L") | 0x80, "(0:2)")])
            self.assertEqual([e[1] for e in fe.elements(ctx, [O, 2])[1]], ["(0)", "(1)", "(2)"])
            for ids in ([O], [O, 3], [O, 2], [O, 2, 3], [O, 0, 0]):
                st, r = fe.set_object(ctx, ids, "1")
                self.assertEqual((st, r.str()), (ERROR, "Unable to assign object value"), ids)
            self.assertEqual(fe.set_object(ctx, [O, 0], "3")[0], OK)
            self.assertEqual(fe.set_object(ctx, [O, 1], "abcdefg")[0], OK)
            self.assertEqual(fe.set_object(ctx, [O, 2, 1], "1.5")[0], OK)
            fe.cont(RUN)
            code, out, err = run.finish()
            self.assertEqual(code, 0, err)
            self.assertIn("V= 3 N$=abcdW= 1.5", out)
            fe.sock.close()
        finally:
            run.close()


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
