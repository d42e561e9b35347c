"""Key input through a real terminal: decoding, the interrupt character,
the key-event log, recording and playback, and redirected input while the
screen is a terminal."""
import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crtlib import Tmux, driver, run_tests  # noqa: E402

DRIVE = driver(sys.argv[1])


def test_control_and_national_keys():
    t = Tmux()
    try:
        t.start(DRIVE + " echo", env={"KV_CODEPAGE": "850", "ESCDELAY": "50"})
        t.wait_raw()
        t.send("C-c", "C-@", "Escape")
        # A lone Escape is a key of its own once nothing follows it in time.
        t.wait_for(lambda s: "<27>" in s, "Escape")
        t.send("-l", "\u00f1")   # n with tilde: 0xA4 in code page 850
        t.send("Home", "DC", "PPage", "F12", "C-F1", "M-F2")
        t.wait_for(lambda s: "<302>" in s, "keys")
        row = t.rows()[0]
        assert row == "<3><0><27>\u00f1<262><330><339><276><289><302>", repr(row)
    finally:
        t.close()


def test_escape_and_key_in_one_burst():
    """ESC followed at once by a key sequence, all in one write, is the
    Escape key and then that key, not the key with Alt."""
    t = Tmux()
    try:
        t.start(DRIVE + " echo")
        t.wait_raw()
        # Each row: the bytes of one burst, and the keys they are.
        cases = [("1b 1b 5b 41", "<27><259>"),          # ESC, Up
                 ("1b 1b 4f 44", "<27><260>"),          # ESC, Left (SS3 form)
                 ("1b 1b 5b 32 30 7e", "<27><273>"),    # ESC, F9
                 ("1b 5b 31 3b 33 41", "<490>")]        # a real Alt-Up stays one key
        want = ""
        for hexbytes, keys in cases:
            t.send("-H", *hexbytes.split())
            want += keys
            t.wait_for(lambda s: s.split("\n")[0] == want, "the keys " + keys)
    finally:
        t.close()


def test_default_code_page_is_latin1():
    t = Tmux()
    try:
        t.start(DRIVE + " echo", env={"KV_CODEPAGE": "DEFAULT"})
        t.wait_raw()
        t.send("-l", "\u00e4\u00e9")
        t.send("F2")
        t.wait_for(lambda s: "<266>" in s, "keys")
        assert t.rows()[0] == "\u00e4\u00e9<266>", repr(t.rows()[0])
    finally:
        t.close()


def test_interrupt_character_stops():
    t = Tmux()
    try:
        t.start("%s echo 2> err; echo $? > rc" % DRIVE)
        t.wait_raw()
        t.send("a", "C-y")
        assert t.wait_file("rc").strip() == "1"
        assert (t.dir / "err").read_text() == "\ncorvcore: received break signal\n"
    finally:
        t.close()


def test_key_event_log_is_private():
    t = Tmux()
    try:
        log = t.dir / "keys.log"
        t.start(DRIVE + " echo", env={"KV_KEYEVENT_LOGFILE": str(log)})
        t.wait_raw()
        t.send("q", "Up", "C-Left", "M-x")
        t.wait_for(lambda s: "<440>" in s, "keys")
        # The line of the last key may follow its echo on the screen.
        t.wait_for(lambda s: len(log.read_text().rstrip("\n").split("\n")) >= 5, "the log's lines")
        mode = stat.S_IMODE(log.stat().st_mode)
        assert mode == 0o600, oct(mode)
        lines = log.read_text().split("\n")
        assert lines[0] == "ScanCode VKeyCode Ascii Millisec Repeat CtrlCode", lines
        assert lines[1].split()[1:3] == ["71", "71"], lines
        assert lines[2].split()[1] == "103", lines   # 259
        assert lines[2].split()[5] == "ENHANCED", lines
        assert lines[3].split()[1] == "1BB" and lines[3].split()[5] == "LEFT_CTRL|ENHANCED", lines
        assert lines[4].split()[1] == "1B8" and lines[4].split()[5] == "LEFT_ALT", lines
        assert len(lines[1].split()) == 5, lines   # no modifier names for q
    finally:
        t.close()


def test_record_then_play_back():
    t = Tmux()
    try:
        rec = t.dir / "keys.rec"
        t.start("%s -record %s echo; echo $? > rc" % (DRIVE, rec))
        t.wait_raw()
        t.send("h", "i", "Left", "Enter", "C-d")
        assert t.wait_file("rc").strip() == "0"
        data = rec.read_bytes()
        assert data == bytes([104, 0, 105, 0, 4, 1, 13, 0, 4, 0]), data
        assert stat.S_IMODE(rec.stat().st_mode) == 0o600
    finally:
        t.close()
    t = Tmux()
    try:
        rec2 = t.dir / "keys.rec"
        rec2.write_bytes(data[:-2])   # without the final Ctrl-D
        t.start("%s -play %s echo 2> err; echo $? > rc" % (DRIVE, rec2))
        assert t.wait_file("rc").strip() == "1"
        assert (t.dir / "err").read_text() == "\ncorvcore: ttgetch() : playback EOF condition\n"
    finally:
        t.close()


def test_redirected_input_with_screen():
    t = Tmux()
    try:
        (t.dir / "in.txt").write_text("AB\n:#65\n:KEY_UP\nlast")
        t.start("%s echo < in.txt 2> err; echo $? > rc" % DRIVE)
        assert t.wait_file("rc").strip() == "1"
        assert (t.dir / "err").read_text() == "\ncorvcore: unexpected EOF during input redirection\n"
    finally:
        t.close()
    t = Tmux()
    try:
        # Input from a pipe that stays open: the keys show while it lasts.
        fifo = t.dir / "in.fifo"
        os.mkfifo(fifo)
        t.start("%s echo < in.fifo 2> err; echo $? > rc" % DRIVE)
        fd = os.open(fifo, os.O_WRONLY)
        os.write(fd, b"AB\n:#65\n:KEY_UP\n::x\n")
        t.wait_for(lambda s: "<259>" in s, "redirected keys")
        rows = t.rows()
        # ":#65" and ":KEY_UP" give one key each and no Return.
        assert rows[:3] == ["AB", "A<259>:x", ""], rows[:4]
        os.close(fd)
        assert t.wait_file("rc").strip() == "1"
    finally:
        t.close()


def test_foreground_with_redirected_output():
    t = Tmux()
    try:
        t.start("%s -foreground 'text:on the tty' echo > out.txt 2> err; echo $? > rc" % DRIVE)
        t.wait_for(lambda s: "on the tty" in s, "screen through /dev/tty")
        t.send("x", "C-d")
        assert t.wait_file("rc").strip() == "0"
        assert (t.dir / "out.txt").read_text() == ""
    finally:
        t.close()


def test_full_queue_loses_no_key():
    # 60 keys typed while nothing reads them: the queue takes 49, the rest
    # wait in the terminal, and all arrive in order.
    t = Tmux()
    try:
        t.start(DRIVE + " sleep:1500 echo")
        t.wait_raw()
        typed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01234567"
        t.send("-l", typed)
        t.wait_for(lambda s: typed in s, "every key")
        assert t.rows()[0] == typed, t.rows()[0]
    finally:
        t.close()


def test_terminal_input_with_output_redirected():
    t = Tmux()
    try:
        # Without a screen the terminal is read line by line like any
        # redirected input.
        t.start("stty -g > before; %s keys > out.txt 2> err; echo $? > rc; stty -g > after" % DRIVE)
        t.wait_stdin_read("crtdrive")
        t.send("-l", "ab")
        t.send("Enter")
        t.send("-l", ":#4")
        t.send("Enter")
        assert t.wait_file("rc").strip() == "0"
        assert (t.dir / "out.txt").read_text() == "key 97\nkey 98\nkey 13\n"
        t.wait_file("after")
        assert (t.dir / "before").read_text() == (t.dir / "after").read_text()
    finally:
        t.close()


def test_unknown_code_page():
    t = Tmux()
    try:
        t.start("%s text:x wait 2> err; echo $? > rc" % DRIVE, env={"KV_CODEPAGE": "4711"})
        assert t.wait_file("rc").strip() == "1"
        err = (t.dir / "err").read_text()
        assert err.startswith("Failed to set console input code page: "), repr(err)
        assert err.endswith("\ncorvcore: Unable to setup i/o system\n"), repr(err)
    finally:
        t.close()


run_tests([test_default_code_page_is_latin1, test_terminal_input_with_output_redirected, test_unknown_code_page, test_full_queue_loses_no_key, test_control_and_national_keys, test_escape_and_key_in_one_burst, test_interrupt_character_stops,
           test_key_event_log_is_private, test_record_then_play_back,
           test_redirected_input_with_screen, test_foreground_with_redirected_output])
