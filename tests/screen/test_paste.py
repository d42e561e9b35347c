"""Pasted input on a real terminal: text that arrives faster than the
command loop takes it (far more than the 49 keys the console key queue
holds) reaches the line editor whole and in order, a long line as well as
a program of many lines sent in one burst."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crtlib import Tmux, run_tests  # noqa: E402

CORV = os.path.abspath(sys.argv[1])


def session(height=24):
    t = Tmux(height=height)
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


def program_with_refused_lines(refused):
    """A 33-line program; the lines numbered in refused (number -> text)
    are ones the command loop refuses."""
    return [refused.get(10 * i, '%d PRINT "line %d of the pasted program";%d' % (10 * i, i, i))
            for i in range(1, 34)]


REFUSED = {150: ("150 IF C=3 THEN END", "END NOT ALLOWED HERE"),
           200: ("200 PRINT (", "IMPROPER EXPRESSION"),
           290: ("290 PRINT 1+", "IMPROPER EXPRESSION")}


def check_paste_result(t, lines, refused):
    """Every valid line is stored exactly as pasted, in order; each refused
    one stands on the screen with its error on the row below."""
    rows = [r.rstrip() for r in t.rows()]
    for text, error in refused.values():
        assert text in rows, (text, rows)
        assert rows[rows.index(text) + 1] == error, (text, rows)
    valid = [ln for ln in lines if ln not in {v[0] for v in refused.values()}]
    t.type_line('SAVE "P"')
    saved = t.wait_file("P.DATA")
    assert saved == "".join(ln + "\n" for ln in valid), saved


def test_paste_past_refused_lines():
    # Pasted through the terminal (bracketed when the program asks for it),
    # and typed ahead in one burst without the markers: the keys waiting
    # behind a refused line never edit it.
    for how in ["paste-buffer", "burst"]:
        t = session(height=50)
        try:
            lines = program_with_refused_lines({n: v[0] for n, v in REFUSED.items()})
            text = "".join(ln + "\r" for ln in lines)
            if how == "paste-buffer":
                (t.dir / "buf").write_text(text)
                t.tmux("load-buffer", str(t.dir / "buf"))
                t.tmux("paste-buffer", "-p")
            else:
                paste(t, text)
            t.wait_for(lambda s: lines[-1] in s, how + ": the last line")
            check_paste_result(t, lines, REFUSED)
            assert quit_loop(t) == 0
        finally:
            t.close()


def test_lines_typed_quickly_past_a_refused_line():
    """Lines typed one after another without waiting for the screen, each
    arriving a moment after the one before (a fast typist, or a tool that
    types line by line): the keys that come just behind a refused line are
    no correction of it, so they go on fresh lines as well."""
    t = session(height=50)
    try:
        lines = program_with_refused_lines({n: v[0] for n, v in REFUSED.items()})
        for ln in lines:
            t.send("-l", ln + "\r")
        t.wait_for(lambda s: lines[-1] in s, "the last line")
        check_paste_result(t, lines, REFUSED)
        assert quit_loop(t) == 0
    finally:
        t.close()


def test_paste_that_pauses_after_a_refused_line():
    """A bracketed paste that arrives in two parts with a pause after a
    refused line: the paste has not ended, so the rest goes on fresh lines
    too."""
    t = session(height=50)
    try:
        refused = {k: REFUSED[k] for k in (150,)}
        lines = program_with_refused_lines({150: REFUSED[150][0]})
        first, rest = lines[:15], lines[15:]
        paste(t, "\x1b[200~" + "".join(ln + "\r" for ln in first))
        t.wait_for(lambda s: "END NOT ALLOWED HERE" in s, "the refused line's error")
        paste(t, "".join(ln + "\r" for ln in rest) + "\x1b[201~")
        t.wait_for(lambda s: lines[-1] in s, "the rest of the paste")
        check_paste_result(t, lines, refused)
        assert quit_loop(t) == 0
    finally:
        t.close()


def test_paste_past_a_line_too_long():
    """A pasted line longer than the editor takes is reported and left on
    the screen; the pasted lines after it are stored, not typed into it."""
    t = session()
    try:
        lines = ["10 PRINT 1", "20 REM " + "y" * 600, "30 PRINT 3", "40 PRINT 4"]
        paste(t, "\x1b[200~" + "".join(ln + "\r" for ln in lines) + "\x1b[201~")
        t.wait_for(lambda s: "40 PRINT 4" in s and "LINE TOO LONG" in s, "the end of the paste")
        t.type_line('SAVE "P"')
        saved = t.wait_file("P.DATA")
        assert saved == "10 PRINT 1\n30 PRINT 3\n40 PRINT 4\n", saved
        assert quit_loop(t) == 0
    finally:
        t.close()


if __name__ == "__main__":
    run_tests([test_long_line_arrives_whole, test_program_in_one_burst, test_paste_past_refused_lines,
               test_lines_typed_quickly_past_a_refused_line,
               test_paste_that_pauses_after_a_refused_line, test_paste_past_a_line_too_long])
