"""The screen library through a real terminal: positions, enhancements,
scrolling, the cost of typing, the orderly stop and the minimum size."""
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crtlib import Tmux, driver, run_tests  # noqa: E402

DRIVE = driver(sys.argv[1])


def test_text_rows_columns_and_inverse():
    t = Tmux()
    try:
        t.start(DRIVE + " 'text:first\\nab\\x81INV\\x80cd\\n\\n   col3' wait")
        t.wait_for(lambda s: "col3" in s, "text")
        rows = t.rows()
        assert rows[0] == "first", rows[:4]
        assert rows[1] == "abINVcd", rows[:4]
        assert rows[2] == "", rows[:4]
        assert rows[3] == "   col3", rows[:4]
        esc = t.capture(escapes=True).split("\n")
        # Reverse video exactly over the three letters.
        assert re.search(r"ab\x1b\[7mINV\x1b\[(0|27)m(\x1b\[[0-9;]*m)*cd", esc[1]), repr(esc[1])
        assert "\x1b[7m" not in esc[0], repr(esc[0])
    finally:
        t.close()


def test_thirty_lines_scroll_last_on_row_22():
    t = Tmux()
    try:
        t.start(DRIVE + " lines:30 wait")
        t.wait_for(lambda s: "line 30" in s, "30 lines")
        rows = t.rows()
        assert rows[22] == "line 30", rows
        assert rows[0] == "line 8", rows
        assert rows[23] == "", rows
    finally:
        t.close()


def test_typing_costs_few_bytes():
    t = Tmux()
    try:
        t.start(DRIVE + " 'text:some text on the line' echo")
        t.wait_for(lambda s: "some text" in s, "text")
        out = t.dir / "pipe.out"
        t.tmux("pipe-pane", "-o", "cat >> %s" % out)
        time.sleep(0.2)
        t.send("x")
        t.wait_for(lambda s: "the linex" in s, "typed x")
        # The copy is complete when its size has held for a while.
        n, end = -1, time.time() + 15
        while time.time() < end:
            size = out.stat().st_size if out.exists() else 0
            if size > 0 and size == n:
                break
            n = size
            time.sleep(0.3)
        t.tmux("pipe-pane")
        assert 0 < n < 20, "one typed character sent %d bytes" % n
        print("bytes for one typed character:", n)
    finally:
        t.close()


def test_keys_arrive_decoded():
    t = Tmux()
    try:
        t.start(DRIVE + " echo")
        t.wait_raw()
        t.send("a", "Up", "F1", "S-F1", "M-s", "C-Left", "Enter", "b")
        t.wait_for(lambda s: "b" in s.split("\n")[1], "keys")
        rows = t.rows()
        assert rows[0] == "a<259><265><277><277><443>", rows[:2]
        assert rows[1] == "b", rows[:2]
    finally:
        t.close()


def test_sigterm_restores_terminal():
    t = Tmux()
    try:
        t.start("stty -g > before; sh -c 'echo $$ > pid; exec %s text:running wait' 2> err; "
                "echo $? > rc; stty -g > after" % DRIVE)
        t.wait_for(lambda s: "running" in s, "driver running")
        pid = int(t.wait_file("pid"))
        os.kill(pid, signal.SIGTERM)
        rc = t.wait_file("rc").strip()
        assert rc == "1", rc
        t.wait_file("after")
        assert (t.dir / "before").read_text() == (t.dir / "after").read_text()
        err = (t.dir / "err").read_text()
        assert err == "\ncorvcore: Terminated\n", repr(err)
    finally:
        t.close()


def test_hangup_stops_in_order():
    t = Tmux()
    try:
        t.start("stty -g > before; sh -c 'echo $$ > pid; exec %s text:running wait' 2> err; "
                "echo $? > rc; stty -g > after" % DRIVE)
        t.wait_for(lambda s: "running" in s, "driver running")
        os.kill(int(t.wait_file("pid")), signal.SIGHUP)
        assert t.wait_file("rc").strip() == "1"
        t.wait_file("after")
        assert (t.dir / "before").read_text() == (t.dir / "after").read_text()
        assert (t.dir / "err").read_text() == "\ncorvcore: received hangup signal\n"
    finally:
        t.close()


def test_lost_terminal_does_not_hang():
    t = Tmux()
    try:
        # The shell ignores the hang-up, so the driver sees only its input
        # end: the key wait fails and the process stops.
        t.start("trap '' HUP; %s text:running wait 2> err; echo $? > rc" % DRIVE)
        t.wait_for(lambda s: "running" in s, "driver running")
        t.tmux("kill-session", check=False)
        assert t.wait_file("rc").strip() == "1"
        err = (t.dir / "err").read_text()
        assert err in ("\ncorvcore: ttgetch() : ERR condition\n",
                       "\ncorvcore: received hangup signal\n"), repr(err)
    finally:
        t.close()


def test_own_screen_and_back():
    t = Tmux()
    try:
        t.start("echo BEFORE; %s text:inside wait; echo AFTER" % DRIVE)
        t.wait_for(lambda s: "inside" in s, "driver screen")
        assert "BEFORE" not in t.capture()
        t.send("q")
        text = t.wait_for(lambda s: "AFTER" in s, "shell screen again")
        rows = text.split("\n")
        # The shell's screen is back, with the text of the last screen
        # written on it again.
        assert rows[:3] == ["BEFORE", "inside", "AFTER"], rows[:4]
    finally:
        t.close()


def test_plain_exit_restores_terminal():
    t = Tmux()
    try:
        t.start("echo BEFORE; stty -g > before; %s text:inside sleep:300 exit:3; echo $? > rc; "
                "stty -g > after; echo AFTER" % DRIVE)
        assert t.wait_file("rc").strip() == "3"
        t.wait_file("after")
        assert (t.dir / "before").read_text() == (t.dir / "after").read_text()
        rows = t.wait_for(lambda s: "AFTER" in s, "shell screen").split("\n")
        assert rows[:3] == ["BEFORE", "inside", "AFTER"], rows[:4]
    finally:
        t.close()


def test_too_small_window():
    t = Tmux(width=70, height=24)
    try:
        t.start("%s text:x wait 2> err; echo $? > rc; stty -g > after; stty -g > before0" % DRIVE)
        rc = t.wait_file("rc").strip()
        assert rc == "1", rc
        err = (t.dir / "err").read_text()
        assert "Need at least 24 lines and 80 columns" in err, repr(err)
    finally:
        t.close()


run_tests([test_text_rows_columns_and_inverse, test_thirty_lines_scroll_last_on_row_22,
           test_typing_costs_few_bytes, test_keys_arrive_decoded,
           test_sigterm_restores_terminal, test_hangup_stops_in_order,
           test_lost_terminal_does_not_hang,
           test_own_screen_and_back, test_plain_exit_restores_terminal,
           test_too_small_window])
