"""Softkey labels on a real terminal: ON KEY labels stand in the label
area at the bottom rows, F9 steps through the sets with the indicator,
ESC F9 shows the system labels and takes the rows from the window (and
gives them back), system keys toggle their marks, and the break key of
system set 1 breaks a running program (and stops one named on the command
line)."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crtlib import Tmux, run_tests  # noqa: E402

CORV = os.path.abspath(sys.argv[1])


def session():
    t = Tmux()
    (t.dir / "etc" / "corv.config").write_text('VOLUME WORK ""\nMSI WORK\n')
    t.start("%s -q; echo $? > rc" % CORV)
    t.wait_raw()
    return t


def enter(t, lines):
    for ln in lines:
        t.type_line(ln)


def quit_loop(t):
    t.type_line("QQUIT")
    return int(t.wait_file("rc").strip())


def esc_f9(t):
    # ESC on its own first: ESC and the key's sequence in one read would be
    # taken for one key.
    t.send("Escape")
    time.sleep(0.4)
    t.send("F9")


def bottom(t, text):
    """Waits until the last three rows hold text; returns all rows."""
    t.wait_for(lambda s: text in "\n".join(s.split("\n")[21:24]), repr(text))
    return t.rows()


def test_user_labels_and_sets():
    t = session()
    try:
        enter(t, [
            '10 ON KEY #1:"HELP" GOSUB 100',
            '20 ON KEY #2:"ABCD EFGHIJK" GOSUB 100',
            '30 ON KEY #9:"SECOND" GOSUB 100',
            '40 SOFTKEYSET ON',
            '50 GOTO 50',
            '100 PRINT "KEY";CURKEY',
            '110 RETURN',
            'RUN',
        ])
        rows = bottom(t, "HELP")
        # The frame line, then the two label rows of each key.
        assert rows[21].rstrip().endswith("U1"), rows[21]
        assert rows[22][:20] == "  HELP   |  ABCD   |", rows[22]
        assert rows[23][:20] == "         | EFGHIJK |", rows[23]
        t.send("F2")
        t.wait_for(lambda s: "KEY 2" in s, "KEY 2")
        t.send("F9")
        rows = bottom(t, "SECOND")
        assert rows[21].rstrip().endswith("U2"), rows[21]
        t.send("F1")
        t.wait_for(lambda s: "KEY 9" in s, "KEY 9")
        t.send("F9")
        t.wait_for(lambda s: s.split("\n")[21].rstrip().endswith("U3"), "U3")
        t.send("F9")
        rows = bottom(t, "HELP")
        assert rows[21].rstrip().endswith("U1"), rows[21]
        # Program output stays above the label area.
        assert "KEY 9" in "\n".join(rows[:21])
    finally:
        t.close()


def test_labels_changed_in_a_sub_are_undone_at_its_end():
    t = session()
    try:
        enter(t, [
            '10 ON KEY #1:"MAIN" GOSUB 100',
            '20 SOFTKEYSET ON',
            '30 CALL Off',
            '40 PRINT "BACK1"',
            '50 CALL Lab',
            '60 PRINT "BACK2"',
            '70 GOTO 70',
            '100 RETURN',
            '1000 SUB Off',
            '1010 OFF KEY #1',
            '1020 ON KEYBD #65 GOTO 1040',
            '1030 GOTO 1030',
            '1040 SUBEND',
            '1100 SUB Lab',
            '1110 ON KEY #2:"INSUB" GOTO 1130',
            '1120 GOTO 1120',
            '1130 SUBEND',
            'RUN',
        ])
        # OFF KEY inside the SUB takes the caller's label away until SUBEND.
        t.wait_for(lambda s: "RUN" in s and "MAIN" not in "\n".join(s.split("\n")[21:24]), "MAIN gone")
        t.send("A")
        t.wait_for(lambda s: "BACK1" in s, "BACK1")
        bottom(t, "MAIN")
        # A label the SUB sets goes with it.
        bottom(t, "INSUB")
        t.send("F2")
        t.wait_for(lambda s: "BACK2" in s, "BACK2")
        rows = bottom(t, "MAIN")
        assert "INSUB" not in "\n".join(rows[21:24]), rows[21:24]
        t.send("C-c")
    finally:
        t.close()


def test_labels_after_calls_that_changed_and_gave_back_labels():
    # B's labels come and go while it calls C; D's callee E then sets one:
    # its return gives D the main program's labels, not B's.
    t = session()
    try:
        enter(t, [
            '10 ON KEY #1:"MAIN" GOSUB 100',
            '20 SOFTKEYSET ON',
            '30 CALL B',
            '40 CALL D',
            '50 PRINT "BACK3"',
            '60 GOTO 60',
            '100 RETURN',
            '2000 SUB B',
            '2010 ON KEY #1:"BLAB" GOSUB 2040',
            '2020 CALL C',
            '2030 SUBEND',
            '2040 RETURN',
            '2100 SUB C',
            '2110 SUBEND',
            '2200 SUB D',
            '2210 CALL E',
            '2220 PRINT "IND"',
            '2230 ON KEYBD #66 GOTO 2250',
            '2240 GOTO 2240',
            '2250 SUBEND',
            '2300 SUB E',
            '2310 ON KEY #2:"ELAB" GOTO 2330',
            '2320 GOTO 2320',
            '2330 SUBEND',
            'RUN',
        ])
        rows = bottom(t, "ELAB")
        assert "MAIN" in rows[22], rows[21:24]
        t.send("F2")
        t.wait_for(lambda s: "IND" in s, "IND")
        rows = bottom(t, "MAIN")
        assert "ELAB" not in rows[22] and "BLAB" not in rows[22], rows[21:24]
        t.send("B")
        t.wait_for(lambda s: "BACK3" in s, "BACK3")
        rows = bottom(t, "MAIN")
        assert "BLAB" not in rows[22], rows[21:24]
        t.send("C-c")
    finally:
        t.close()


def test_system_labels_take_and_give_back_rows():
    t = session()
    try:
        # Fill the screen so that the window's last rows hold text.
        enter(t, ["PRINT %d" % i for i in range(1, 13)])
        t.wait_for(lambda s: s.split("\n")[23].strip() == "", "screen full")
        esc_f9(t)
        rows = bottom(t, "LINEDRAW")
        assert rows[22].startswith("LINEDRAW |HARDCOPY | EXPAND  |DISPLAY  ||INVERSE"), rows[22]
        assert rows[23].startswith("CHAR SET |"), rows[23]
        # The editor still works above the area; the cursor stays out of it.
        t.type_line("PRINT 99")
        t.wait_for(lambda s: " 99" in "\n".join(s.split("\n")[:21]), "99 above")
        # F1 toggles line-draw mode: its label gets the mark.
        t.send("F1")
        bottom(t, "CHAR SET*")
        t.send("F1")
        bottom(t, "CHAR SET ")
        # The next system set.
        t.send("F9")
        bottom(t, "TAB +")
        esc_f9(t)
        t.wait_for(lambda s: "TAB +" not in s and "LINEDRAW" not in s, "area gone")
        assert quit_loop(t) == 0
    finally:
        t.close()


def test_break_key_of_system_set_1():
    t = session()
    try:
        enter(t, ['5 PRINT "RUNNING"', "10 N=N+1", "20 GOTO 10", "RUN"])
        # The keys go to the running program.
        t.wait_for(lambda s: "RUNNING" in s.split("\n"), "the program running")
        esc_f9(t)
        bottom(t, "LINEDRAW")
        t.send("F9")
        bottom(t, "HALT ALL")
        t.send("F6")
        # The program breaks back to the command loop, which shows the line.
        t.wait_for(lambda s: s.count("20 GOTO 10") + s.count("10 N=N+1") >= 3, "break")
        t.type_line("PRINT N>0")
        t.wait_for(lambda s: " 1 " in s or " 1\n" in s, "N counted")
        assert quit_loop(t) == 0
    finally:
        t.close()


def test_break_key_stops_a_program_named_on_the_command_line():
    t = Tmux()
    try:
        (t.dir / "etc" / "corv.config").write_text('VOLUME WORK ""\nMSI WORK\n')
        env = dict(os.environ, XDG_CONFIG_HOME=str(t.dir / "config"))
        subprocess.run([CORV, "-q"], input=b'10 N=N+1\n20 GOTO 10\nSTORE "LOOP"\nQQUIT\n',
                       cwd=t.dir, env=env, capture_output=True, timeout=60, check=True)
        assert (t.dir / "LOOP.PROG").exists()
        t.start("%s -q LOOP; echo $? > rc" % CORV)
        t.wait_raw()
        esc_f9(t)
        bottom(t, "LINEDRAW")
        t.send("F9")
        bottom(t, "HALT ALL")
        t.send("F6")
        assert int(t.wait_file("rc").strip()) == 1
        t.wait_for(lambda s: "received break signal" in s, "the break message")
    finally:
        t.close()


def test_no_labels_when_standard_output_is_no_terminal():
    t = Tmux()
    try:
        (t.dir / "etc" / "corv.config").write_text('VOLUME WORK ""\nMSI WORK\n')
        t.start("%s -q > out.txt; echo $? > rc" % CORV)
        # The terminal stays in line mode here, so only the program's read
        # of its standard input tells that it has started: keys typed
        # during the start-up could meet the terminal set-up instead.
        t.wait_stdin_read()
        for ln in ["PRINT ALL IS STDOUT", '10 ON KEY #1:"HELP" GOSUB 100', "20 SOFTKEYSET ON",
                   '30 PRINT "DONE"', "40 END", "100 RETURN", "RUN"]:
            t.send("-l", ln)
            t.send("Enter")
            time.sleep(0.1)
        t.wait_file("out.txt")
        t.send("-l", "QQUIT")
        t.send("Enter")
        assert int(t.wait_file("rc").strip()) == 0
        out = (t.dir / "out.txt").read_bytes()
        assert out == b"DONE\r\n", out
        # The typed lines echo on the terminal, but no label area appears.
        assert "---------" not in t.capture()
    finally:
        t.close()


if __name__ == "__main__":
    run_tests([test_user_labels_and_sets, test_labels_changed_in_a_sub_are_undone_at_its_end,
               test_labels_after_calls_that_changed_and_gave_back_labels,
               test_system_labels_take_and_give_back_rows,
               test_break_key_of_system_set_1,
               test_break_key_stops_a_program_named_on_the_command_line,
               test_no_labels_when_standard_output_is_no_terminal])
