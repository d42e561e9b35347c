"""Accented letters on a real terminal, with the code-page map files of the
install tree: typed in UTF-8, they show as typed, are stored as one
character each (LEN, UPC$, LIST) and come back from a data file; the
euro sign where the code page has it; frames drawn with the terminal's
line-drawing characters, and typed box-drawing characters kept as those. Once with a UTF-8 locale and once with LANG=C
(the terminal still speaks UTF-8)."""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crtlib import Tmux, run_tests  # noqa: E402

CORV = os.path.abspath(sys.argv[1])
STAGE_ETC = os.path.join(os.path.dirname(os.path.dirname(CORV)), "etc")


def session(env):
    t = Tmux()
    (t.dir / "etc" / "corv.config").write_text('VOLUME WORK ""\nMSI WORK\n')
    for name in os.listdir(STAGE_ETC):
        if name.startswith("cp") and name.endswith(".map"):
            shutil.copy(os.path.join(STAGE_ETC, name), t.dir / "etc" / name)
    t.start("%s -q; echo $? > rc" % CORV, env)
    t.wait_raw()
    return t


def rows_with(screen, text):
    return [r.rstrip() for r in screen.split("\n") if text in r]


def check_letters(env):
    t = session(env)
    try:
        t.type_line('PRINT "café Müller ß ñ ç à ä";UPC$("éüç")')
        t.wait_for(lambda s: "café Müller ß ñ ç à äÉÜÇ" in rows_with(s, "ÉÜÇ"), "the letters")
        for ln in ['10 DIM A$[20],B$[20]', '20 A$="Zoë Ærø"', '30 CREATE "F",2,40', '40 ASSIGN #1 TO "F"',
                   '50 PRINT #1;A$', '60 READ #1,1;B$', '70 PRINT "<";B$;">";LEN(B$)', "80 END", "RUN"]:
            t.type_line(ln)
        t.wait_for(lambda s: "<Zoë Ærø> 7" in s, "the string back from the file")
        t.type_line("LIST 20,20")
        t.wait_for(lambda s: '20 A$="Zoë Ærø"' in rows_with(s, "20 A$"), "the listed line")
        # The message box frame through the terminal's line-drawing set.
        t.type_line('POPUP BOX "[][Grüße][OK]"')
        s = t.wait_for(lambda s: "Grüße" in s and "┌" in s, "the framed box")
        top = [r for r in s.split("\n") if "┌" in r][0]
        top = top[top.index("┌"):].rstrip()
        assert top.startswith("┌─") and top.endswith("┐"), repr(top)
        assert any("│" in r and r.index("│") < r.index("Grüße") for r in rows_with(s, "Grüße")), s
        assert any("└─" in r and r.rstrip().endswith("┘") for r in s.split("\n")), s
        t.send("Enter")
        # Box-drawing characters typed: kept as the line-draw characters
        # that show them; one that no line-draw character shows is refused.
        t.type_line('PRINT "┌─┐│└┘";LEN("┌─┐")')
        t.wait_for(lambda s: "┌─┐│└┘ 5" in s, "the box-drawing characters")
        t.send("-l", 'PRINT "a├b"')
        t.wait_for(lambda s: 'PRINT "ab"' in s, "the line without the refused one")
    finally:
        t.close()


def test_letters_with_a_utf8_locale():
    check_letters({"LANG": "C.UTF-8"})


def test_letters_with_lang_c():
    check_letters({"LANG": "C", "LC_ALL": ""})


def test_euro_sign_where_the_code_page_has_it():
    for env, shown in (({"LANG": "C.UTF-8", "KV_CODEPAGE": "858"}, "€ 5 1"),
                       ({"LANG": "C", "KV_CODEPAGE": "1252"}, "€ 5 1"),
                       ({"LANG": "C.UTF-8"}, None)):
        t = session(env)
        try:
            if shown:
                t.type_line('PRINT "€ 5";LEN("€")')
                t.wait_for(lambda s: shown in s, "the euro sign")
            else:
                # Code page 850 has no euro sign: the key is refused.
                t.send("-l", 'PRINT "a€b"')
                t.wait_for(lambda s: 'PRINT "ab"' in s, "the line without it")
        finally:
            t.close()


if __name__ == "__main__":
    run_tests([test_letters_with_a_utf8_locale, test_letters_with_lang_c,
               test_euro_sign_where_the_code_page_has_it])
