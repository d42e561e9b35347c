"""Incremental screen update: lines deleted, inserted and grown in a full
window, framing, and map-file glyphs; the final screen must match the
buffer exactly."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crtlib import Tmux, driver, run_tests  # noqa: E402

DRIVE = driver(sys.argv[1])


def numbered(first, last):
    return ["line %d" % i for i in range(first, last + 1)]


def test_delete_line_in_full_window():
    t = Tmux()
    try:
        # 23 lines fill the window with the cursor on the last row; delete
        # line 5 and then line 10 (was 11), then type at the bottom.
        t.start(DRIVE + " lines:23 goto:5 delline goto:10 delline goto:22 'text:end' wait")
        t.wait_for(lambda s: "end" in s, "edits")
        rows = t.rows()
        want = numbered(1, 4) + numbered(6, 10) + numbered(12, 23)
        assert rows[:len(want)] == want, rows
        assert rows[len(want)] == "end", rows
    finally:
        t.close()


def test_insert_line_in_middle():
    t = Tmux()
    try:
        t.start(DRIVE + " lines:10 goto:3 insline:NEW goto:1 insline:TOP wait")
        t.wait_for(lambda s: "TOP" in s, "edits")
        rows = t.rows()
        want = ["TOP"] + numbered(1, 2) + ["NEW"] + numbered(3, 10)
        assert rows[:len(want)] == want, rows
    finally:
        t.close()


def test_line_grows_past_the_width():
    t = Tmux()
    try:
        t.start(DRIVE + " 'text:%s\\nnext\\nlast' goto:1 col:80 'text:Z' goto:3 wait" % ("a" * 80))
        t.wait_for(lambda s: "Z" in s, "grown line")
        rows = t.rows()
        assert rows[0] == "a" * 80, rows[:4]
        assert rows[1] == "Z", rows[:4]
        assert rows[2] == "next" and rows[3] == "last", rows[:4]
    finally:
        t.close()


def test_scrolled_window_then_cursor_to_top():
    t = Tmux()
    try:
        # 40 lines scroll; moving to line 1 reframes: the cursor row would go
        # to the last row, but no line comes before line 1, so it is the top.
        # Moving to line 30 then puts that line on the last row.
        t.start(DRIVE + " lines:40 goto:1 text:A goto:30 text:B wait")
        t.wait_for(lambda s: "B" in s, "reframe")
        rows = t.rows()
        want = numbered(7, 29) + ["Bine 30"]
        assert rows[:24] == want, rows
    finally:
        t.close()


def test_map_file_glyphs_and_errors():
    t = Tmux()
    try:
        (t.dir / "etc" / "cp850.map").write_text(
            "LDRAW OUTPUT {\n  93 = ALT 'q';\n}\n")
        t.start(DRIVE + " 'text:\\x93\\xdd\\xf1\\x94x' wait", env={"KV_CODEPAGE": "850"})
        t.wait_for(lambda s: "x" in s, "line-draw text")
        esc = t.capture(escapes=True).split("\n")[0]
        # ']' and 'q' of the line-draw set (0xDD, 0xF1) both come from the
        # alternate character set: two horizontal lines.
        assert esc.count("\u2500") == 2 or esc.count("q") == 2, repr(esc)
    finally:
        t.close()
    t = Tmux()
    try:
        (t.dir / "etc" / "cp850.map").write_text("# nothing but a comment\n")
        t.start(DRIVE + " text:x wait 2> err; echo $? > rc", env={"KV_CODEPAGE": "850"})
        assert t.wait_file("rc").strip() == "1"
        err = (t.dir / "err").read_text()
        assert err == ("Error processing map file: %s/etc/cp850.map\n-> unexpected eof in line 1\n"
                       "# nothing but a comment\n" % t.dir), repr(err)
    finally:
        t.close()


def test_resized_terminal():
    t = Tmux()
    try:
        t.start(DRIVE + " lines:30 echo")
        t.wait_for(lambda s: "line 30" in s, "lines")
        t.tmux("resize-window", "-x", "100", "-y", "30")
        time.sleep(0.3)
        t.type("x" * 90)   # in parts: the key queue holds 49 keys
        t.wait_for(lambda s: s.split("\n")[23] == "x" * 90, "wide line")
        rows = t.rows()
        assert rows[23] == "x" * 90, rows   # one row at 100 columns
        assert rows[22] == "line 30", rows
        t.tmux("resize-window", "-x", "80", "-y", "24")
        time.sleep(0.3)
        t.send("-l", "y")
        t.wait_for(lambda s: s.split("\n")[23] == "x" * 10 + "y", "after shrinking")
        rows = t.rows()
        # The line now takes two rows of 80; the cursor row is the last one.
        assert rows[22] == "x" * 80 and rows[23] == "x" * 10 + "y", rows
        assert rows[21] == "line 30", rows
    finally:
        t.close()


run_tests([test_resized_terminal, test_delete_line_in_full_window, test_insert_line_in_middle,
           test_line_grows_past_the_width, test_scrolled_window_then_cursor_to_top,
           test_map_file_glyphs_and_errors])
