"""Forms on a real terminal: GET FORM shows the form, TAB goes from input
field to input field in tab order, INPUT reads the current field, and
EXIT FORM leaves the text on the screen."""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crtlib import Tmux, run_tests  # noqa: E402

CORV = os.path.abspath(sys.argv[1])


def run(t):
    return b"\xfd" + t + b"\xfc"


def form_file(path):
    """Two lines: "Name: " with an input field of 8 cells, "Age:  " with
    one of 4; tab order Age first."""
    lines = [b"\xfc\xfe" + run(b"Name: ") + b"\x86" + run(b"Alice   ") + b"\x84\xff",
             b"\xfc\xfe" + run(b"Age:  ") + b"\x86" + run(b"42  ") + b"\x84\xff"]
    ifs, cfs = [0x107, 0x207], [0x207, 0x107]
    enc, ltab = b"", []
    for ln in lines:
        ltab += [len(enc) // 2, len(ln) - 1, 0x8001]
        enc += ln + (b"\0" if len(ln) % 2 else b"")
    arr = [3 * len(lines), len(enc) // 2, 11, 0, 8, 10, 10] + ifs + cfs

    def blk(b):
        return b + b"\0" * (-len(b) % 256)
    words = lambda ws: b"".join(struct.pack(">H", w) for w in ws)
    path.write_bytes(blk(words(arr)) + blk(words(ltab)) + blk(enc))


def cursor(t):
    x, y = t.tmux("display-message", "-p", "#{cursor_x} #{cursor_y}").stdout.split()
    return int(x), int(y)


def row_of(t, text):
    rows = t.rows()
    return next(i for i, r in enumerate(rows) if r.startswith(text))


def test_tab_input_and_exit():
    t = Tmux()
    try:
        (t.dir / "etc" / "corv.config").write_text('VOLUME WORK ""\nMSI WORK\n')
        form_file(t.dir / "F1.FORM")
        t.start("%s -q; echo $? > rc" % CORV)
        t.wait_raw()
        for ln in ['10 DIM N$[20],A$[20]', '20 GET FORM "F1"', '30 INPUT N$,A$',
                   '40 EXIT FORM', '50 PRINT "[";N$;"|";A$;"]";TFNUM', 'RUN']:
            t.type_line(ln)
        t.wait_for(lambda s: "Age:  42" in s, "the form")
        name, age = row_of(t, "Name: Alice"), row_of(t, "Age:  42")
        assert age == name + 1
        t.wait_for(lambda s: cursor(t) == (6, age), "cursor in the first field in tab order")
        t.send("Tab")
        t.wait_for(lambda s: cursor(t) == (6, name), "TAB to the next field")
        t.send("Tab")
        t.wait_for(lambda s: cursor(t) == (6, age), "TAB wraps to the first")
        t.send("-l", "99")
        t.send("Enter")
        t.wait_for(lambda s: cursor(t) == (6, name), "the next item's field")
        t.send("-l", "Zed")
        t.send("Enter")
        t.wait_for(lambda s: "[99|Zedce]" in s, "the values read")
        rows = t.rows()
        assert rows[name].startswith("Name: Zedce"), rows
        assert rows[age].startswith("Age:  99"), rows
        t.type_line("QQUIT")
        assert int(t.wait_file("rc").strip()) == 0
    finally:
        t.close()


def test_input_takes_the_field_tabbed_to():
    t = Tmux()
    try:
        (t.dir / "etc" / "corv.config").write_text('VOLUME WORK ""\nMSI WORK\n')
        form_file(t.dir / "F1.FORM")
        t.start("%s -q; echo $? > rc" % CORV)
        t.wait_raw()
        for ln in ['10 DIM N$[20],A$[20]', '20 GET FORM "F1"', '30 INPUT N$,A$',
                   '40 EXIT FORM', '50 PRINT "[";N$;"|";A$;"]"', 'RUN']:
            t.type_line(ln)
        t.wait_for(lambda s: "Age:  42" in s, "the form")
        name, age = row_of(t, "Name: Alice"), row_of(t, "Age:  42")
        t.wait_for(lambda s: cursor(t) == (6, age), "cursor in the first field in tab order")
        t.send("Tab")
        t.wait_for(lambda s: cursor(t) == (6, name), "TAB to the name field")
        t.send("-l", "Bo")
        t.send("Enter")
        # The next item takes the field after it in tab order: the first.
        t.wait_for(lambda s: cursor(t) == (6, age), "the next field, wrapped")
        t.send("Enter")
        t.wait_for(lambda s: "[Boice|42]" in s, "the values read")
        t.type_line("QQUIT")
        assert int(t.wait_file("rc").strip()) == 0
    finally:
        t.close()


if __name__ == "__main__":
    run_tests([test_tab_input_and_exit, test_input_takes_the_field_tabbed_to])
