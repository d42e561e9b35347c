"""Pasted input on a real terminal: text that arrives faster than the
command loop takes it (far more than the 49 keys the console key queue
holds) reaches the line editor whole and in order, a long line as well as
a program of many lines sent in one burst."""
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


def paste(t, text):
    """Sends text to the terminal in one piece, as a paste does: no wait
    for the program between the characters. A line ends with CR."""
    t.send("-l", text)


def quit_loop(t):
    t.type_line("QQUIT")
    return int(t.wait_file("rc").strip())


def test_long_line_arrives_whole():
    t = session()
    try:
        groups = ['"abcdefghijklmnopqrstuvwxyz"', '"ABCDEFGHIJKLMNOPQRSTUVWXYZ"', '"0123456789"',
                  '"!#$%&()*+-./:;<=>?@[]^_{|}~"']
        line = "10 PRINT " + ",".join(groups * 2)
        line += ',"' + "x" * (300 - len(line) - 3) + '"'
        assert len(line) == 300
        paste(t, line + "\r")
        paste(t, 'SAVE "L"\r')
        saved = t.wait_file("L.DATA")
        assert saved == line + "\n", saved
        t.type_line("LIST")
        screen = t.wait_for(lambda s: s.count("xxxx") >= 2, "the listing")
        assert "MISSING QUOTE" not in screen and "IMPROPER" not in screen, screen
        assert quit_loop(t) == 0
    finally:
        t.close()


def test_program_in_one_burst():
    t = session()
    try:
        lines = ['%d PRINT "line %d of the pasted program";%d*%d' % (10 * i, i, i, i) for i in range(1, 41)]
        paste(t, "".join(ln + "\r" for ln in lines) + 'SAVE "B"\r')
        saved = t.wait_file("B.DATA")
        assert saved == "".join(ln + "\n" for ln in lines), saved
        t.type_line("LIST 370,400")
        t.wait_for(lambda s: lines[-1] in s, "the end of the listing")
        rows = [r.rstrip() for r in t.rows()]
        i = rows.index(lines[-4])
        assert rows[i:i + 4] == lines[-4:], rows
        # and the program runs as pasted
        t.type_line("RUN")
        t.wait_for(lambda s: "line 40 of the pasted program 1600" in s, "the last line's output")
        assert quit_loop(t) == 0
    finally:
        t.close()


if __name__ == "__main__":
    run_tests([test_long_line_arrives_whole, test_program_in_one_burst])
