"""PRINT on the screen of an 80x24 terminal: the 20-column zones, TAB folded
into the line width, long text continuing on the next row, and DISP and
LDISP items."""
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


def type_line(t, text):
    # Enter only once the whole text shows.
    t.type_line(text)


def run_program(t, lines, marker):
    for l in lines:
        type_line(t, l)
    type_line(t, "RUN")
    return t.wait_for(lambda s: marker in s, repr(marker), 15).split("\n")


def finish(t):
    type_line(t, "QQUIT")
    assert int(t.wait_file("rc", 15).strip()) == 0


def test_zones_tab_and_wrap():
    t = session()
    try:
        rows = run_program(t, ['10 PRINT "X",', '20 PRINT "Y"', '30 PRINT TAB(85);"Z"',
                               '40 PRINT "' + "A" * 100 + '"', '50 PRINT "FIN";"ISHED"'], "FINISHED")
        xy = [r for r in rows if r.startswith("X ")]
        assert xy and xy[-1].index("Y") == 20, rows      # column 21
        z = [r for r in rows if r.strip() == "Z"]
        assert z and z[-1].index("Z") == 4, rows         # column 5
        i = rows.index("A" * 80)
        assert rows[i + 1].rstrip() == "A" * 20, rows    # 20 A's continue below
        finish(t)
    finally:
        t.close()


def test_disp_ldisp_and_bare_expression():
    t = session()
    try:
        type_line(t, "DISP 1;2")
        type_line(t, "2+3")
        type_line(t, 'LDISP "DONE"')
        rows = t.wait_for(lambda s: "DONE\n" in s, "DONE", 15).split("\n")
        assert any(r.rstrip() == " 1  2" for r in rows), rows
        assert any(r.rstrip() == " 5" for r in rows), rows
        finish(t)
    finally:
        t.close()


if __name__ == "__main__":
    run_tests([test_zones_tab_and_wrap, test_disp_ldisp_and_bare_expression])
