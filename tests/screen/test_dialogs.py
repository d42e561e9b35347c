"""Local dialogs on a real terminal: a dialog is drawn at its position with
its frame and title over the program's screen; Tab moves the focus through
three buttons (wrapping) and Enter returns the focused one's rule from
DLG DO; an EditText edits its content in overwrite and insert mode; the
help dialog shows a topic and follows a link."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crtlib import Tmux, run_tests  # noqa: E402

CORV = os.path.abspath(sys.argv[1])

THREE = '''Dialog d {
  .title = "Hello"
  .x = 10
  .y = 3
  .w = 30
  .h = 8
  PushButton b1 { .text = "One" .rule = 11 .x = 2 .y = 5 }
  PushButton b2 { .text = "Two" .rule = 12 .x = 9 .y = 5 }
  PushButton b3 { .text = "Three" .rule = 13 .x = 16 .y = 5 }
  EditText e { .x = 2 .y = 2 .w = 12 .content = "hello" .rule = 5 }
  CheckBox c { .text = "&Check me" .x = 16 .y = 2 }
}
'''

HELP_DLG = '''Dialog Help {
  .title = "Help"
  .x = 5
  .y = 2
  .w = 60
  .h = 16
  HelpText Text { .x = 1 .y = 1 .w = 58 .h = 10 .file = "t.hlp" }
  PushButton Close { .text = "Close" .x = 2 .y = 13 }
  PushButton Return { .text = "Return" .x = 12 .y = 13 }
}
'''

HELP_FILE = '''<intro>
Welcome. See [->the second]<second> for more.
<second>
Second topic text.
'''


def session(files, width=80, height=24):
    t = Tmux(width, height)
    (t.dir / "etc" / "corv.config").write_text('VOLUME WORK ""\nMSI WORK\n')
    for name, text in files.items():
        (t.dir / name).write_text(text)
    t.start("%s -q; echo $? > rc" % CORV)
    t.wait_raw()
    return t


def program(t, lines):
    for ln in lines:
        t.type_line(ln)
    t.type_line("RUN")


def row_text(screen, r, c0, c1):
    return screen.split("\n")[r].ljust(c1)[c0:c1]


def cursor(t):
    x, y = t.tmux("display-message", "-p", "#{cursor_x} #{cursor_y}").stdout.split()
    return int(x), int(y)


def wait_checked(t, check, what, timeout=15.0):
    """Waits until check passes on the screen (it asserts what it expects):
    a screen captured while the terminal is still being painted shows only
    part of a dialog, so a test looks again until all of it is there."""
    end = time.time() + timeout
    while True:
        s = t.capture()
        try:
            check(s)
            return s
        except AssertionError as e:
            if time.time() > end:
                raise AssertionError("timed out waiting for %s: %s; screen:\n%s" % (what, e, s))
        time.sleep(0.05)


def test_drawn_with_frame_and_title():
    t = session({"d.dlg": THREE})
    try:
        t.type_line('PRINT "under the dialog"')
        program(t, ['10 DLG LOAD "d.dlg"', '20 DLG DRAW "d"', "30 WAIT 60", "40 GOTO 30"])

        def framed(s):
            top = row_text(s, 3, 10, 40)
            assert top.startswith("+Hello-") and top.endswith("-+"), repr(top)
            assert row_text(s, 10, 10, 40) == "+" + "-" * 28 + "+", repr(row_text(s, 10, 10, 40))
            for r in range(4, 10):
                line = row_text(s, r, 10, 40)
                assert line[0] == "|" and line[29] == "|", (r, line)
            assert row_text(s, 8, 12, 33) == "[One]  [Two]  [Three]", repr(row_text(s, 8, 12, 33))
            assert row_text(s, 5, 12, 24) == "hello       ", repr(row_text(s, 5, 12, 24))
            # Without an alt key the "&" is drawn, and the label is whole.
            assert row_text(s, 5, 26, 39) == "[ ] &Check me", repr(row_text(s, 5, 26, 39))
            # What lies outside the window is the program's screen.
            assert "under the dialog" in s.split("\n")[0], s
        wait_checked(t, framed, "the dialog with its frame")
    finally:
        t.close()


STACK = '''Dialog a { .title = "AAAA" .x = 2 .y = 2 .w = 20 .h = 6 }
Dialog b { .title = "BBBB" .x = 8 .y = 4 .w = 20 .h = 6 }
Dialog c { .title = "CCCC" .x = 70 .y = 12 .w = 20 .h = 5
  StaticText s { .x = 1 .y = 1 .text = "123456789012345" }
}
'''


def test_stacking_and_clipping():
    t = session({"s.dlg": STACK})
    try:
        program(t, ['10 DLG LOAD "s.dlg"', '20 DLG DRAW "a"', '30 DLG DRAW "b"',
                    '50 DLG DRAW "a"', '55 DLG DRAW "c"', '60 WAIT 60', '70 GOTO 60'])
        # Drawn again after b, a lies on top: its bottom frame runs over b,
        # whose title it hides; the rest of b shows around it. The dialog
        # that runs off the screen keeps its visible part, and its text is
        # cut at the screen's edge.
        def stacked(s):
            assert row_text(s, 7, 2, 22) == "+" + "-" * 18 + "+", repr(row_text(s, 7, 0, 40))
            assert "BBBB" not in s and row_text(s, 4, 22, 28) == "-----+", repr(row_text(s, 4, 0, 40))
            assert row_text(s, 12, 70, 80) == "+CCCC-----", repr(row_text(s, 12, 70, 80))
            assert row_text(s, 13, 70, 80) == "|123456789", repr(row_text(s, 13, 70, 80))
        wait_checked(t, stacked, "the stacked dialogs")
    finally:
        t.close()


def test_tab_moves_focus_enter_returns_rule():
    t = session({"d.dlg": THREE})
    try:
        program(t, ['10 DLG LOAD "d.dlg"', '20 DLG SET "d.b1.focus",1', '30 DLG DO "d",R,P$',
                    '40 DLG STOP', '50 PRINT "RULE";R;P$', "60 END"])
        t.wait_for(lambda s: "Hello" in s, "the dialog")
        # The focused button carries the cursor inside its brackets.
        t.wait_for(lambda s: cursor(t) == (13, 8), "the cursor on One")
        for pos in [(20, 8), (27, 8), (12, 5)]:
            t.send("Tab")
            t.wait_for(lambda s: cursor(t) == pos, "the cursor at %r" % (pos,))
        # Leaving the edit field, whose rule fires when the focus leaves it.
        t.send("Tab")
        t.wait_for(lambda s: "RULE 5 d.e" in s, "the edit field's rule on leaving it")
        program(t, [])
        t.wait_for(lambda s: "Hello" in s, "the dialog again")
        t.wait_for(lambda s: cursor(t) == (13, 8), "the cursor on One")
        t.send("Tab")
        t.wait_for(lambda s: cursor(t) == (20, 8), "the cursor on Two")
        t.send("Enter")
        s = t.wait_for(lambda s: "RULE 12 d.b2" in s, "the rule of Two")
        assert "Hello" not in s
    finally:
        t.close()


def test_edittext_edits():
    t = session({"d.dlg": THREE})
    try:
        program(t, ['10 DLG LOAD "d.dlg"', '20 DLG SET "d.e.focus",1', '30 DLG DO "d",R,P$',
                    '40 DLG GET "d.e.content",C$', '50 DLG STOP', '60 PRINT "TEXT[";C$;"]"', "70 END"])
        t.wait_for(lambda s: row_text(s, 5, 12, 17) == "hello", "the field")
        # Typing overwrites at first; Insert switches to inserting.
        t.send("-l", "XY")
        t.wait_for(lambda s: row_text(s, 5, 12, 17) == "XYllo", "overwritten")
        t.send("IC")
        t.send("-l", "Z")
        t.wait_for(lambda s: row_text(s, 5, 12, 18) == "XYZllo", "inserted")
        t.send("End")
        t.send("-l", "!")
        t.wait_for(lambda s: row_text(s, 5, 12, 19) == "XYZllo!", "appended at the end")
        t.send("Home")
        t.send("DC")
        t.wait_for(lambda s: row_text(s, 5, 12, 19) == "YZllo! ", "deleted under the cursor")
        t.send("Tab")
        t.wait_for(lambda s: "TEXT[YZllo!]" in s, "the content")
    finally:
        t.close()


BARS = '''Dialog s {
  .x = 0
  .y = 2
  .w = 40
  .h = 12
  ListBox l { .x = 1 .y = 1 .w = 12 .h = 5 .add = "a1" .add = "b2" .add = "c3" }
  ScrollBar h1 { .direction = 1 .x = 20 .y = 1 .w = 12 .h = 1 .maxvalue = 10 .curvalue = 3 }
  ScrollBar h2 { .direction = 1 .x = 20 .y = 3 .w = 12 .h = 1 .maxvalue = 10 .curvalue = 50 .pagemotion = 2 }
  ScrollBar h3 { .direction = 1 .x = 20 .y = 5 .w = 12 .h = 1 .maxvalue = 10 .curvalue = -5 .pagemotion = 2 }
  ScrollBar h4 { .direction = 1 .x = 20 .y = 7 .w = 12 .h = 1 .maxvalue = 0 }
}
'''


def test_scroll_bars():
    t = session({"s.dlg": BARS})
    try:
        program(t, ['10 DLG LOAD "s.dlg"', '20 DLG DRAW "s"', '30 DLG GET "s.l.vsb.visible",V;S',
                    '40 DLG SET "s.l.add","d4"', '50 DLG DRAW "s"', '60 DLG GET "s.l.vsb.visible",W',
                    '70 DLG STOP', '80 PRINT "VSB";S;W', "90 END"])
        t.wait_for(lambda s: "VSB" in s, "the program's end")
        t.wait_for(lambda s: "VSB 656  1" in s, "no bar for three items, a bar for four")
        program(t, ['10 DLG LOAD "s.dlg"', '20 DLG SET "s.l.add","d4"', '30 DLG DRAW "s"', "40 WAIT 60", "50 GOTO 40"])
        # The list's bar stands on its frame: arrows at the ends of the
        # three rows inside. The thumb never leaves the track, whatever the
        # values: a page as long as the bar, a value past either end; a bar
        # without range has its thumb over the whole track.
        def bars(s):
            assert "a1" in s, s
            assert row_text(s, 4, 12, 13) == "^" and row_text(s, 6, 12, 13) == "v", s
            assert row_text(s, 3, 20, 32) == "<          >", repr(row_text(s, 3, 20, 32))
            assert row_text(s, 5, 20, 32) == "<--------  >", repr(row_text(s, 5, 20, 32))
            assert row_text(s, 7, 20, 32) == "<  -------->", repr(row_text(s, 7, 20, 32))
            assert row_text(s, 9, 20, 32) == "<          >", repr(row_text(s, 9, 20, 32))
        wait_checked(t, bars, "the list and the bars")
    finally:
        t.close()


def test_help_dialog_shows_topic():
    t = session({"help.dlg": HELP_DLG, "t.hlp": HELP_FILE})
    try:
        program(t, ['10 DLG LOAD "help.dlg"', '20 DLG HELP "intro"', '30 DLG GET "Help.Text.topic",T$',
                    '40 PRINT "DONE ";T$', "50 END"])
        def intro(s):
            assert "Welcome. See the second for more." in s, s
            assert "[->" not in s and "<second>" not in s, s
            assert "[Close]" in s and "[Return]" not in s, s
        wait_checked(t, intro, "the topic")
        # The blank goes to the link, Enter follows it.
        t.send("Space")
        t.wait_for(lambda s: cursor(t) == (20, 4), "the cursor on the link")
        t.send("Enter")

        def second(s):
            assert "Second topic text." in s, s
            assert "[Return]" in s and "Welcome" not in s, s
        wait_checked(t, second, "the linked topic")
        t.send("Tab")
        t.wait_for(lambda s: cursor(t) == (8, 15), "the cursor on Close")
        t.send("Enter")
        t.wait_for(lambda s: "DONE second" in s, "the help closed")
    finally:
        t.close()


WIDE = '''Dialog w {
  .title = "Wide"
  .x = 10
  .y = 2
  .w = 85
  .h = 26
  PushButton ok { .text = "OK" .rule = 7 .x = 2 .y = 20 }
  PushButton no { .text = "No" .rule = 8 .x = 8 .y = 20 }
  StaticText far { .text = "far right" .x = 66 .y = 1 }
}
'''


def test_resize_during_do_rebuilds_the_windows():
    t = session({"w.dlg": WIDE}, 100, 30)
    try:
        t.type_line('PRINT "under the dialog"')
        program(t, ['10 DLG LOAD "w.dlg"', '20 DLG DO "w",R,P$', '30 DLG STOP',
                    '40 PRINT "RULE";R;P$', "50 END"])

        def whole(s):
            rows = s.split("\n")
            return (len(rows) >= 29 and row_text(s, 2, 10, 95).startswith("+Wide-")
                    and row_text(s, 2, 94, 95) == "+" and row_text(s, 27, 10, 95) == "+" + "-" * 83 + "+"
                    and row_text(s, 3, 76, 85) == "far right")
        t.wait_for(whole, "the dialog at 100x30")
        t.tmux("resize-window", "-x", "80", "-y", "25")

        # Clipped to the new size: the frame runs to the right edge without
        # its corner, the bottom frame is gone, a text is cut at the edge,
        # and nothing of the dialog wraps onto the next rows.
        def clipped(s):
            rows = s.split("\n")
            if len(rows) < 25 or any(len(r) > 80 for r in rows):
                return False
            if row_text(s, 2, 10, 80) != "+Wide" + "-" * 65 or row_text(s, 3, 76, 80) != "far ":
                return False
            inside = [row_text(s, r, 10, 80) for r in range(3, 25)]
            if any(r[0] != "|" for r in inside):
                return False
            if any(r[1:].strip() for i, r in enumerate(inside) if i not in (0, 19)):
                return False
            return (rows[1].startswith("under the dialog") and rows[3].startswith("20 DLG DO |")
                    and row_text(s, 22, 12, 24) == "[OK]  [No]  ")
        t.wait_for(lambda s: clipped(s) and cursor(t) == (13, 22), "the dialog rebuilt for 80x25")
        # Painted again in full, and after a focus move, it keeps the new
        # size; Enter on the button ends DLG DO with its rule.
        t.send("C-l")
        t.send("Tab")
        t.wait_for(lambda s: clipped(s) and cursor(t) == (19, 22), "the dialog redrawn at 80x25")
        t.send("Enter")
        t.wait_for(lambda s: "RULE 8 w.no" in s, "the button's rule")
    finally:
        t.close()


if __name__ == "__main__":
    run_tests([test_drawn_with_frame_and_title, test_stacking_and_clipping, test_tab_moves_focus_enter_returns_rule,
               test_edittext_edits, test_scroll_bars, test_help_dialog_shows_topic,
               test_resize_during_do_rebuilds_the_windows])
