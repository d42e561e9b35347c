"""Events on a real terminal: keys bound by ON KEYBD are read between two
lines of a running program, interrupt SLEEP, and make WAIT run a GOSUB
handler and wait again; ON DELAY ticks meanwhile."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crtlib import Tmux, run_tests  # noqa: E402

CORV = os.path.abspath(sys.argv[1])


def session():
    t = Tmux()
    (t.dir / "etc" / "corv.config").write_text('VOLUME WORK ""\nMSI WORK\n')
    t.start("%s -q; echo $? > rc" % CORV)
    t.wait_raw()
    return t


def enter_program(t, lines):
    for ln in lines:
        t.type_line(ln)


def quit_loop(t):
    t.type_line("QQUIT")
    return int(t.wait_file("rc").strip())


def wait_text(t, text):
    return t.wait_for(lambda s: text in s, repr(text))


def rows_of(t, text):
    return [r.strip() for r in t.capture().split("\n")].count(text)


def test_keys_between_lines_and_delay():
    t = session()
    try:
        enter_program(t, [
            "10 ON KEYBD #65 GOSUB 100",
            "20 ON DELAY 100 GOSUB 200",
            '25 PRINT "RUNNING"',
            "30 IF K<2 OR N<2 THEN 30",
            '40 PRINT "DONE";K;CURKEY;LASTKEY',
            "50 END",
            "100 K=K+1",
            '105 PRINT "KEY";K',
            "110 RETURN",
            "200 N=N+1",
            "210 RETURN",
            "RUN",
        ])
        # Each key once the program runs its loop, the second once the
        # first has been taken.
        wait_text(t, "RUNNING\n")
        t.send("-l", "A")
        wait_text(t, "KEY 1\n")
        t.send("-l", "A")
        screen = wait_text(t, "DONE 2")
        rows = [r.strip() for r in screen.split("\n")]
        assert any(r.startswith("DONE 2  55") and r.endswith(" 65") for r in rows), rows
        assert quit_loop(t) == 0
    finally:
        t.close()


def test_key_interrupts_sleep():
    t = session()
    try:
        enter_program(t, [
            "10 ON KEYBD #66 GOTO 100",
            '15 PRINT "SLEEPING"',
            "20 SLEEP 60000",
            '30 PRINT "SLEPT"',
            "40 END",
            '100 PRINT "KEY"',
            "110 END",
            "RUN",
        ])
        wait_text(t, "SLEEPING\n")
        t.send("-l", "B")
        screen = wait_text(t, "KEY\n")
        rows = [r.strip() for r in screen.split("\n")]
        assert "KEY" in rows and "SLEPT" not in rows, rows
        assert quit_loop(t) == 0
    finally:
        t.close()


def test_wait_resumes_after_gosub_handler():
    t = session()
    try:
        enter_program(t, [
            "10 ON KEYBD #65 GOSUB 100",
            "20 ON KEYBD #66 GOTO 200",
            '25 PRINT "WAITING"',
            "30 WAIT",
            '40 PRINT "NO"',
            '100 PRINT "GOT";CURKEY',
            "110 RETURN",
            '200 PRINT "END"',
            "210 END",
            "RUN",
        ])
        wait_text(t, "WAITING\n")
        t.send("-l", "A")
        wait_text(t, "GOT 55")
        t.send("-l", "A")
        # B only once the handler has run again and WAIT waits anew.
        t.wait_for(lambda s: rows_of(t, "GOT 55") == 2, "the second GOT 55")
        t.send("-l", "B")
        screen = wait_text(t, "END\n")
        rows = [r.strip() for r in screen.split("\n")]
        assert rows.count("GOT 55") == 2, rows
        assert "NO" not in rows, rows
        assert quit_loop(t) == 0
    finally:
        t.close()


if __name__ == "__main__":
    run_tests([test_keys_between_lines_and_delay, test_key_interrupts_sleep,
               test_wait_resumes_after_gosub_handler])
