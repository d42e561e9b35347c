"""Breakpoints kept current while the program changes under them: a program
loaded again binds them anew, an inserted line moves them, a deleted line
disables them."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frontend import *  # noqa: E402,F401

BINARY = None

PROG = """10 PRINT ALL IS STDOUT
20 PRINT "a"
30 PRINT "b"
40 PRINT "c"
50 END
"""

# Typed at the command loop while the front end follows the runs.
SCRIPT = """LOAD "T"
RUN
LOAD "T"
RUN
15 REM inserted
RUN
30
RUN
QQUIT
"""


class Upkeep(unittest.TestCase):
    def test_reload_insert_and_delete(self):
        run = Run(BINARY, PROG)
        try:
            fe = run.start_fd(args=(), stdin=SCRIPT)
            # First run: the program stops at its first line.
            self.assertEqual(fe.read_location(), ("T.PROG", 0, 0))
            st, r = fe.breakpoints([("T.PROG", 0, 2)])
            self.assertEqual(st, OK)
            fe.cont(RUN)
            self.assertEqual(fe.read_location(), ("T.PROG", 0, 2))
            fe.cont(RUN)
            # The program was loaded again: the breakpoint binds to the new
            # segment.
            self.assertEqual(fe.read_location(), ("T.PROG", 0, 2))
            fe.cont(RUN)
            # A line inserted before it: the breakpoint stays on line 30.
            self.assertEqual(fe.read_location(), ("T.PROG", 0, 3))
            self.assertEqual(fe.stack()[0]["text"], '30 PRINT "b"')
            fe.cont(RUN)
            # Line 30 deleted: the last run does not stop.
            with self.assertRaises(EOFError):
                fe.frame(timeout=20)
            code, out, err = run.finish()
            self.assertEqual(code, 0, err)
            out = out.replace("\r", "")
            self.assertEqual(out.count("a\n"), 4)
            self.assertEqual(out.count("b\n"), 3)
            log = run.read_log()
            self.assertIn("disable breakpoint #0, segment does no longer exists", log)
            self.assertIn("disable breakpoint #0, line does no longer exists", log)
            fe.sock.close()
        finally:
            run.close()


    def test_pending_breakpoint_binds_when_its_file_is_loaded(self):
        run = Run(BINARY, "10 PRINT ALL IS STDOUT\n20 CALL Q\n30 PRINT \"done\"\n40 END\n")
        try:
            run.write_program("Q", "10 ! library\n20 END\n100 SUB Q\n110 PRINT \"in Q\"\n120 SUBEND\n")
            fe = run.start_fd()
            self.assertEqual(fe.read_location(), ("T.PROG", 0, 0))
            self.assertEqual(fe.breakpoints([("Q.PROG", 1, 1)])[0], OK)
            fe.cont(RUN)
            self.assertEqual(fe.read_location(), ("Q.PROG", 1, 1))
            self.assertEqual(fe.stack()[0]["text"], '110 PRINT "in Q"')
            fe.cont(RUN)
            code, out, err = run.finish()
            self.assertEqual(code, 0, err)
            self.assertEqual(out.replace("\r", ""), "in Q\ndone\n")
            self.assertIn("activating breakpoint #0", run.read_log())
            fe.sock.close()
        finally:
            run.close()


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
