"""The command loop and the line editor on a real terminal: overwrite and
insert mode, the line length limit, the interrupt key breaking a running
program, and the termination-code trace of "-status"."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crtlib import Tmux, run_tests  # noqa: E402

CORV = os.path.abspath(sys.argv[1])
READY = "QQUIT"   # a typed line that ends the loop


def session(args="-q"):
    t = Tmux()
    (t.dir / "etc" / "corv.config").write_text('VOLUME WORK ""\nMSI WORK\n')
    t.start("%s %s; echo $? > rc" % (CORV, args))
    t.wait_raw()
    return t


def type_text(t, text):
    t.type(text)


def type_line(t, text):
    t.type_line(text)


def quit_loop(t):
    type_line(t, READY)
    return int(t.wait_file("rc").strip())


def wait_text(t, text, timeout=15.0):
    return t.wait_for(lambda s: text in s, repr(text), timeout)


def test_overwrite_and_insert():
    t = session()
    try:
        t.send("-l", "PRINT 12")
        t.send("Left", "Left")
        t.send("-l", "9")
        t.send("Enter")
        wait_text(t, "PRINT 92")
        rows = t.rows()
        assert any(r.strip() == "92" for r in rows), rows
        t.send("-l", "PRINT 12")
        t.send("IC", "Left", "Left")
        t.send("-l", "9")
        t.send("Enter")
        wait_text(t, "PRINT 912")
        rows = t.rows()
        assert any(r.strip() == "912" for r in rows), rows
        assert quit_loop(t) == 0
    finally:
        t.close()


def test_line_too_long():
    t = session()
    try:
        type_text(t, "A" * 600)
        t.send("Enter")
        wait_text(t, "LINE TOO LONG")
        # Editing goes on: below the long line a new one is read.
        t.send("C-j", "C-j")
        type_line(t, "PRINT 3*5")
        screen = wait_text(t, "15")
        assert any(r.strip() == "15" for r in screen.split("\n")), screen
        assert quit_loop(t) == 0
    finally:
        t.close()


def test_input_line_too_long_keeps_editing():
    """INPUT and LINPUT refuse a line longer than they take as the command
    loop does: "LINE TOO LONG", and the user goes on editing the line; the
    shortened line is taken (no error 38, no fatal end of a program run
    from the shell)."""
    # Each row: the input statement, whether the program runs from the
    # command line (else RUN in the command loop).
    for stmt, from_shell in [("INPUT A$", True), ("LINPUT A$", True), ("INPUT A$", False)]:
        t = Tmux()
        try:
            (t.dir / "etc" / "corv.config").write_text('VOLUME WORK ""\nMSI WORK\n')
            (t.dir / "mk").write_text('5 DIM A$[160]\n10 %s\n20 PRINT "got";LEN(A$)\n30 END\nSTORE "P"\nQQUIT\n' % stmt)
            t.start("%s -q < mk > /dev/null; %s -q %s; echo $? > rc"
                    % (CORV, CORV, "P" if from_shell else ""))
            t.wait_raw()
            if not from_shell:
                type_line(t, 'LOAD "P"')
                type_line(t, "RUN")
            wait_text(t, "?")
            type_text(t, "x" * 170)
            t.send("Enter")
            wait_text(t, "LINE TOO LONG")
            for _ in range(20):
                t.send("BSpace")
            t.send("Enter")
            wait_text(t, "got 150")
            if not from_shell:
                type_line(t, READY)
            assert int(t.wait_file("rc").strip()) == 0, (stmt, t.capture())
        finally:
            t.close()


def run_and_break(t, loop):
    """Runs the one-line loop and breaks it with the interrupt character,
    typed again until the run has seen it: one that comes before the run
    starts only interrupts the typing of the line. The screen after the
    break, or None when the line ends with error 1004 (not in this build)."""
    mark, unknown = "RUN\n%s\n" % loop, "ERROR 1004 IN LINE 10"
    errors = t.capture().count(unknown)
    type_line(t, loop)
    type_line(t, "RUN")
    end = time.time() + 20
    while True:
        screen = t.capture()
        if mark in screen:
            return screen
        if screen.count(unknown) > errors:
            return None
        assert time.time() < end, screen
        t.send("C-y")   # the interrupt character
        try:
            t.wait_for(lambda s: mark in s or s.count(unknown) > errors, "the break", 1.0)
        except AssertionError:
            pass


def test_interrupt_key_breaks_the_run():
    t = session()
    try:
        # GOTO when the build has it, else a loop through IF ... THEN.
        loop = "10 GOTO 10"
        screen = run_and_break(t, loop)
        if screen is None:
            loop = "10 IF 1 THEN 10"
            screen = run_and_break(t, loop)
            assert screen is not None, t.capture()
        rows = [r.rstrip() for r in screen.split("\n")]
        # Typed once, listed once more by the break.
        assert rows.count(loop) == 2, rows
        type_line(t, "PRINT 7*6")
        wait_text(t, "42")
        assert quit_loop(t) == 0
    finally:
        t.close()


def test_interrupt_key_breaks_fn_calls():
    """A program that spends its time in a multi-line FN's lines is broken
    by the interrupt key as any other: the break lists the line it stopped
    at, the command loop takes typed lines, and CONT runs on until the next
    break."""
    t = session()
    try:
        prog = ["10 N=N+1", "20 X=FNA(N)", "30 GOTO 10",
                "100 DEF FNA(K)", "110 Y=K*2", "120 Y=Y+1", "130 RETURN Y", "140 FNEND"]
        for ln in prog:
            type_line(t, ln)
        for attempt in range(2):
            type_line(t, "RUN" if attempt == 0 else "CONT")
            mark = "\n%s\n" % ("RUN" if attempt == 0 else "CONT")
            end = time.time() + 20

            def broken(s):
                rows = s[s.rfind(mark) + len(mark):].split("\n")
                return s.rfind(mark) >= 0 and rows[0].rstrip() in prog
            while not broken(t.capture()):
                assert time.time() < end, t.capture()
                t.send("C-y")
                try:
                    t.wait_for(broken, "the break", 1.0)
                except AssertionError:
                    pass
            type_line(t, "PRINT %d*6" % (7 + attempt))
            wait_text(t, "\n %d" % (42 + 6 * attempt))
        assert quit_loop(t) == 0
    finally:
        t.close()


def test_status_trace_of_run():
    t = session("-q -status")
    try:
        type_line(t, "10 END")
        type_line(t, "RUN")
        screen = wait_text(t, "TC_STOP")
        order = [screen.find("** TERMCODE = TC_SCRATCHC_RUN (6)"),
                 screen.find("** TERMCODE = TC_PRERUN (1)"),
                 screen.find("** TERMCODE = TC_STOP (-4)")]
        assert -1 not in order and order == sorted(order), screen
        assert quit_loop(t) == 0
    finally:
        t.close()


def test_syntax_error_puts_the_cursor_on_the_line():
    t = session()
    try:
        type_line(t, "PRINT (")
        wait_text(t, "IMPROPER EXPRESSION")
        # The cursor stands on the faulty line: typing mends it.
        t.send("-l", "2)")
        t.send("Enter")
        # The mended line's result: the typed text shows before it.
        screen = wait_row(t, " 2")
        rows = [r.strip() for r in screen.split("\n")]
        assert "PRINT (2)" in rows, rows
        assert quit_loop(t) == 0
    finally:
        t.close()


def wait_row(t, text, timeout=5.0):
    return t.wait_for(lambda s: any(r.rstrip() == text for r in s.split("\n")), repr(text), timeout)


def test_auto_offers_line_numbers():
    t = session()
    try:
        type_line(t, "AUTO 100")
        wait_row(t, "100")
        type_line(t, 'PRINT "A"')
        wait_row(t, "110")
        t.send("Enter")   # the bare offered number ends AUTO
        time.sleep(0.2)
        type_line(t, "LIST")
        screen = wait_text(t, 'LIST\n100')
        rows = [r.rstrip() for r in screen.split("\n")]
        i = rows.index("LIST")
        assert rows[i + 1].startswith("100") and rows[i + 1].endswith('PRINT "A"'), rows
        assert "120" not in screen, screen
        assert quit_loop(t) == 0
    finally:
        t.close()


if __name__ == "__main__":
    run_tests([test_overwrite_and_insert, test_line_too_long, test_input_line_too_long_keeps_editing,
               test_interrupt_key_breaks_the_run, test_interrupt_key_breaks_fn_calls,
               test_status_trace_of_run, test_syntax_error_puts_the_cursor_on_the_line,
               test_auto_offers_line_numbers])
