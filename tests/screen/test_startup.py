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
        # Not written under the screen as well, to show up after the end.
        assert BANNER not in t.capture(), t.capture()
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


if __name__ == "__main__":
    run_tests([test_banner_on_a_terminal, test_taskid_suppresses_the_banner_unless_tracing,
               test_terminal_is_restored, test_record_file_is_private])
