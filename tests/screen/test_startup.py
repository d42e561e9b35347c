"""Start-up on a real terminal: the banner rule (a command loop shows it at
the top of its first screen), the orderly end of the
start-up (the terminal comes back usable), and key recording, which is
only opened when standard input and output are terminals."""
import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crtlib import Tmux, run_tests  # noqa: E402

CORV = os.path.abspath(sys.argv[1])
BANNER = "CORVANTA CORVCORE Business Language Run-Time (Release 1.0)"


def session():
    t = Tmux()
    (t.dir / "etc" / "corv.config").write_text('VOLUME WORK ""\nMSI WORK\n')
    return t


def run(t, args):
    """Runs corvcore with args on the terminal and leaves its command loop
    with QQUIT; its exit status."""
    t.start("%s %s; echo $? > rc" % (CORV, args))
    return quit_loop(t)


def quit_loop(t):
    """Ends the command loop with QQUIT once the program has the terminal;
    its exit status."""
    t.wait_raw()
    t.type_line("QQUIT")
    return int(t.wait_file("rc").strip())


def first_screen(t, args):
    """Starts corvcore with args on the terminal; the rows of its first
    screen once the command loop reads keys."""
    t.start("%s %s; echo $? > rc" % (CORV, args))
    t.wait_raw()
    t.type("X")   # the command loop has drawn its screen when X shows
    return t.rows()


def test_banner_on_a_terminal():
    t = session()
    try:
        rows = first_screen(t, "")
        # It heads the first screen, and the next line is the user's.
        assert rows[0] == BANNER, rows
        assert rows[1] == "X", rows
        t.send("BSpace")
        assert quit_loop(t) == 0
        # Not written under the screen as well: after the end it shows
        # once, in the copy of the last screen.
        t.wait_for(lambda s: s.startswith(BANNER + "\n"), "the last screen after the end")
        assert t.capture().count(BANNER) == 1, t.capture()
    finally:
        t.close()


def test_taskid_suppresses_the_banner_unless_tracing():
    t = session()
    try:
        rows = first_screen(t, "-taskid 5")
        assert BANNER not in "\n".join(rows), rows
        t.send("BSpace")
        assert quit_loop(t) == 0
    finally:
        t.close()
    t = session()
    try:
        rows = first_screen(t, "-taskid 5 -t 2>trace.txt")
        assert rows[0] == BANNER, rows
        t.send("BSpace")
        assert quit_loop(t) == 0
    finally:
        t.close()


def test_terminal_is_restored():
    t = session()
    try:
        t.start("%s; stty -a > modes; echo 0 > rc" % CORV)
        quit_loop(t)
        modes = (t.dir / "modes").read_text()
        assert " icanon" in modes and " echo" in modes, modes
    finally:
        t.close()


def test_record_file_is_private():
    t = session()
    try:
        assert run(t, "-r keys.rec") == 0
        p = t.dir / "keys.rec"
        assert p.exists()
        assert stat.S_IMODE(p.stat().st_mode) == 0o600, oct(p.stat().st_mode)
    finally:
        t.close()


def test_unknown_terminal_type_is_named():
    # Each row: the TERM value, then what the message must say about it.
    for term, told in [("xyzzy-term", 'unknown terminal type "xyzzy-term"'),
                       ("", "the terminal type is not set (TERM is empty)")]:
        t = session()
        try:
            # (the terminal library keeps what a failed set-up allocated:
            # no leak report of the sanitizer build in the message)
            t.start("%s -q 2> err; echo $? > rc" % CORV,
                    env={"TERM": term, "ASAN_OPTIONS": "detect_leaks=0"})
            assert t.wait_file("rc").strip() == "1", term
            err = (t.dir / "err").read_text()
            assert told in err and "set TERM to" in err, (term, err)
            assert err.rstrip().endswith("corvcore: Unable to setup i/o system"), err
        finally:
            t.close()


def test_dumb_terminal_runs_line_by_line():
    """A terminal that cannot place the cursor gets no screen: the command
    loop reads the lines as the terminal's own line editing delivers them
    and writes plain lines; an error report shows once."""
    t = session()
    try:
        t.start("%s -q; echo $? > rc" % CORV, env={"TERM": "dumb"})
        t.wait_stdin_read()
        t.send("-l", "PRINT 2+3")
        t.send("Enter")
        t.wait_for(lambda s: " 5" in s.split("\n"), "the answer")
        # Each line goes in once the output of the one before is out, so a
        # line's echo never lands inside another's output.
        steps = [('10 PRINT "dumb";7', None), ("20 END", None),
                 ("LIST", lambda s: s.split("\n").count("20 END") >= 2),
                 ("RUN", lambda s: "dumb 7" in s.split("\n")),
                 ("PRINT 1/0", lambda s: "ERROR 31" in s)]
        for line, done in steps:
            t.send("-l", line)
            t.send("Enter")
            if done:
                t.wait_for(done, "the output of " + line)
        rows = [r for r in t.rows() if r]
        want = ["PRINT 2+3", " 5", '10 PRINT "dumb";7', "20 END", "LIST",
                '10 PRINT "dumb";7', "20 END", "RUN", "dumb 7", "PRINT 1/0", "ERROR 31"]
        # Typed lines echo as the terminal takes them, so output may come
        # after later typed lines: compare the output in its own order.
        typed = {"PRINT 2+3", "LIST", "RUN", "PRINT 1/0"}
        assert [r for r in rows if r not in typed] == [r for r in want if r not in typed], rows
        assert rows.count("ERROR 31") == 1, rows
        t.send("-l", "QQUIT")
        t.send("Enter")
        # as in a piped session: the last command before QQUIT failed
        assert t.wait_file("rc").strip() == "1"
    finally:
        t.close()


def test_last_screen_stays_after_the_end():
    """Leaving the alternate screen, corvcore writes the text of its last
    screen on the shell's screen: a program run from the shell leaves its
    output in view, and so does a command-loop session after QUIT."""
    t = session()
    try:
        src = '10 PRINT "report line one"\n20 PRINT "total:";42\n30 END\nSTORE "REP"\nQQUIT\n'
        (t.dir / "mk").write_text(src)
        t.start("%s -q < mk > /dev/null; echo BEFORE; %s -q REP; echo AFTER $?" % (CORV, CORV))
        text = t.wait_for(lambda s: "AFTER" in s, "the shell after the run")
        rows = text.split("\n")
        assert rows[:4] == ["BEFORE", "report line one", "total: 42", "AFTER 0"], rows[:5]
    finally:
        t.close()
    t = session()
    try:
        t.start("echo BEFORE; %s -q; echo AFTER $?" % CORV)
        t.wait_raw()
        t.type_line("PRINT 6*7")
        t.wait_for(lambda s: " 42" in s, "the answer")
        t.type_line("QQUIT")
        text = t.wait_for(lambda s: "AFTER" in s, "the shell after QQUIT")
        rows = text.split("\n")
        assert rows[:5] == ["BEFORE", "PRINT 6*7", " 42", "QQUIT", "AFTER 0"], rows[:6]
    finally:
        t.close()


if __name__ == "__main__":
    run_tests([test_banner_on_a_terminal, test_taskid_suppresses_the_banner_unless_tracing,
               test_terminal_is_restored, test_record_file_is_private,
               test_unknown_terminal_type_is_named, test_dumb_terminal_runs_line_by_line,
               test_last_screen_stays_after_the_end])
