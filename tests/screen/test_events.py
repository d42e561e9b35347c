"""Events on a real terminal: keys bound by ON KEYBD are read between two
lines of a running program, interrupt SLEEP, and make WAIT run a GOSUB
handler and wait again; ON DELAY ticks meanwhile."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crtlib import Tmux, run_tests  # noqa: E402

CORV = os.path.abspath(sys.argv[1])


def session():
    t = Tmux()
    (t.dir / "etc" / "corv.config").write_text('VOLUME WORK ""\nMSI WORK\n')
    t.start("%s -q; echo $? > rc" % CORV)
    t.wait_for(lambda s: True, "start")
    time.sleep(0.3)
    return t


def type_line(t, text):
    for i in range(0, len(text), 40):
        t.send("-l", text[i:i + 40])
        time.sleep(0.05)
    t.send("Enter")
    time.sleep(0.05)


def enter_program(t, lines):
    for ln in lines:
        type_line(t, ln)


def quit_loop(t):
    type_line(t, "QQUIT")
    return int(t.wait_file("rc").strip())


def wait_text(t, text, timeout=10.0):
    return t.wait_for(lambda s: text in s, repr(text), timeout)


def test_keys_between_lines_and_delay():
    t = session()
    try:
        enter_program(t, [
            "10 ON KEYBD #65 GOSUB 100",
            "20 ON DELAY 100 GOSUB 200",
            "30 IF K<2 OR N<2 THEN 30",
            '40 PRINT "DONE";K;CURKEY;LASTKEY',
            "50 END",
            "100 K=K+1",
            "110 RETURN",
            "200 N=N+1",
            "210 RETURN",
            "RUN",
        ])
        time.sleep(0.3)
        t.send("-l", "A")
        time.sleep(0.3)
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
            "20 SLEEP 60000",
            '30 PRINT "SLEPT"',
            "40 END",
            '100 PRINT "KEY"',
            "110 END",
            "RUN",
        ])
        time.sleep(0.5)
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
            "30 WAIT",
            '40 PRINT "NO"',
            '100 PRINT "GOT";CURKEY',
            "110 RETURN",
            '200 PRINT "END"',
            "210 END",
            "RUN",
        ])
        time.sleep(0.5)
        t.send("-l", "A")
        wait_text(t, "GOT 55")
        t.send("-l", "A")
        time.sleep(0.3)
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
