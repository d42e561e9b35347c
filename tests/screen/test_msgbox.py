"""The text-mode message box on a real terminal: QUIT asks when the
program changed (CANCEL keeps it, the hot key Q quits), POPUP BOX draws a
framed box, moves between buttons with TAB and Backspace (both wrap),
chooses by hot key, and reports boxes that do not fit."""
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crtlib import Tmux, run_tests  # noqa: E402

CORV = os.path.abspath(sys.argv[1])


def session(rc=None):
    t = Tmux()
    (t.dir / "etc" / "corv.config").write_text('VOLUME WORK ""\nMSI WORK\n')
    env = {}
    if rc:
        (t.dir / "corv.rc").write_text(rc)
        env["KV_CORVRC"] = str(t.dir / "corv.rc")
    t.start("%s -q; echo $? > rc" % CORV, env)
    t.wait_raw()
    return t


def box_rows(screen):
    """The rows of the box: from its top frame line to its bottom one."""
    rows = screen.split("\n")
    top = [i for i, r in enumerate(rows) if re.search(r"\+-+\+", r)]
    return rows[top[0]:top[-1] + 1] if len(top) >= 2 else []


def popup(t, preset, spec_line):
    t.type_line("R=%d" % preset)
    t.type_line(spec_line)
    return t.wait_for(lambda s: len(box_rows(s)) >= 3, "the box")


def answer(t, keys, var="R"):
    """Sends the keys (each a send-keys argument list), then shows var."""
    for k in keys:
        t.send(*k.split(" "))
        time.sleep(0.1)
    t.wait_for(lambda s: not box_rows(s), "the box gone")
    t.type_line("PRINT %s*100" % var)


def shows(t, value, what):
    t.wait_for(lambda s: value in [r.strip() for r in s.split("\n")], what)


def test_quit_asks_when_the_program_changed():
    t = session()
    try:
        t.type_line("10 PRINT 1")
        t.type_line("QUIT")
        s = t.wait_for(lambda s: "WARNING" in s and "[CANCEL]" in s, "the QUIT box")
        assert "Program changed !" in s and "You are about to leave" in s
        t.send("Tab")
        time.sleep(0.1)
        t.send("Enter")
        t.wait_for(lambda s: "WARNING" not in s, "the box gone")
        t.type_line("LIST")
        t.wait_for(lambda s: s.count("10 PRINT 1") >= 2, "the program kept")
        t.type_line("QUIT")
        t.wait_for(lambda s: "WARNING" in s, "the QUIT box again")
        t.send("-l", "q")
        assert int(t.wait_file("rc").strip()) == 0
    finally:
        t.close()


def test_quit_after_any_store_or_save():
    # Every form of storing or saving counts as saved: QUIT leaves without
    # asking. A line typed after it makes QUIT ask again.
    for form in ['STORE "P"', 'RE-STORE "P"', 'SAVE "T"', 'RE-SAVE "T"', 'RESAVE "T"']:
        t = session()
        try:
            t.type_line("10 PRINT 1")
            t.type_line(form)
            t.type_line("QUIT")
            assert int(t.wait_file("rc").strip()) == 0, form
            assert "WARNING" not in t.capture(), form
        finally:
            t.close()
    t = session()
    try:
        t.type_line("10 PRINT 1")
        t.type_line('RESAVE "T"')
        t.type_line("20 PRINT 2")
        t.type_line("QUIT")
        t.wait_for(lambda s: "WARNING" in s, "the QUIT box after a later change")
        t.send("-l", "q")
        assert int(t.wait_file("rc").strip()) == 0
    finally:
        t.close()


def test_popup_box_keys():
    t = session()
    try:
        s = popup(t, 0, 'POPUP BOX "[][Pick one][Yes|No|Maybe]",R')
        rows = box_rows(s)
        # No title: frame, the line, an empty row, the buttons, frame.
        assert len(rows) == 5, rows
        assert "Pick one" in rows[1] and "[Yes] [No] [Maybe]" in rows[3], rows
        answer(t, ["-l n"])
        shows(t, "200", "No chosen")
        # Backspace on the first button wraps to the last.
        popup(t, 0, 'POPUP BOX "[Title][Pick][Yes|No|Maybe]",R')
        answer(t, ["BSpace", "Enter"])
        shows(t, "300", "Maybe chosen")
        # TAB on the last wraps to the first; the preset starts there.
        popup(t, 3, 'POPUP BOX "[][Pick][Yes|No|Maybe]",R')
        answer(t, ["Tab", "Enter"])
        shows(t, "100", "Yes chosen")
        # Too wide for the screen, and too low to fit.
        t.type_line('POPUP BOX "[][%s][OK]"' % ("X" * 90))
        t.wait_for(lambda s: "ERROR 874" in s, "874")
        t.type_line('POPUP BOX 1,23,"[][a line][OK]"')
        t.wait_for(lambda s: "ERROR 875" in s, "875")
        t.type_line("QQUIT")
        assert int(t.wait_file("rc").strip()) == 0
    finally:
        t.close()


def test_escape_leaves_under_the_option():
    # Without the option ESC only beeps: the box stays until a button.
    t = session()
    try:
        popup(t, 2, 'POPUP BOX "[][Pick][Yes|No]",R')
        t.send("Escape")
        time.sleep(0.5)
        assert box_rows(t.capture())
        answer(t, ["Enter"])
        shows(t, "200", "No chosen")
    finally:
        t.close()
    t = session("OPTION POPUPBOX 4\n")
    try:
        popup(t, 2, 'POPUP BOX "[][Pick][Yes|No]",R')
        answer(t, ["Escape"])
        shows(t, "-100", "left with -1")
    finally:
        t.close()


if __name__ == "__main__":
    run_tests([test_quit_asks_when_the_program_changed, test_quit_after_any_store_or_save,
               test_popup_box_keys,
               test_escape_leaves_under_the_option])
