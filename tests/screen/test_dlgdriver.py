"""corvcore with a dialog driver: corvdlg runs in one terminal, corvcore in
another with "-dlg"; the dialog is drawn in corvdlg's terminal, keys typed
there move the focus, and DLG DO gives the chosen rule to the program."""
import os
import re
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crtlib import Tmux, run_tests  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "dlgdrv"))
from standin import GET, GREETING, Msg, Runsrv, build, recv_exact  # noqa: E402

CORV = os.path.abspath(sys.argv[1])
CORVDLG = os.path.join(os.path.dirname(CORV), "corvdlg")

THREE = '''Dialog d {
  .title = "Remote"
  .x = 10
  .y = 3
  .w = 30
  .h = 8
  PushButton b1 { .text = "One" .rule = 11 .x = 2 .y = 5 }
  PushButton b2 { .text = "Two" .rule = 12 .x = 9 .y = 5 }
  PushButton b3 { .text = "Three" .rule = 13 .x = 16 .y = 5 }
  EditText e { .x = 2 .y = 2 .w = 12 .content = "hello" .rule = 5 }
}
'''


def row_text(screen, r, c0, c1):
    return screen.split("\n")[r].ljust(80)[c0:c1]


def cursor(t):
    x, y = t.tmux("display-message", "-p", "#{cursor_x} #{cursor_y}").stdout.split()
    return int(x), int(y)


def start_driver(args=""):
    d = Tmux()
    (d.dir / "etc" / "corv.config").write_text('VOLUME WORK ""\nMSI WORK\n')
    d.start("%s -listen 127.0.0.1:0 %s; echo $? > rc" % (CORVDLG, args))
    s = d.wait_for(lambda s: re.search(r"listening on port (\d+)", s), "the driver's port")
    port = int(re.search(r"listening on port (\d+)", s).group(1))
    return d, port


def start_corvcore(port, files):
    c = Tmux()
    (c.dir / "etc" / "corv.config").write_text('VOLUME WORK ""\nMSI WORK\n')
    for name, text in files.items():
        (c.dir / name).write_text(text)
    c.start("%s -q -dlg dlg://127.0.0.1:%d; echo $? > rc" % (CORV, port))
    c.wait_raw()
    return c


def test_dialog_runs_in_the_driver_terminal():
    d, port = start_driver()
    c = None
    try:
        c = start_corvcore(port, {"d.dlg": THREE})
        for ln in ['10 DLG LOAD "d.dlg"', '20 DLG SET "d.b1.focus",1', '30 DLG DO "d",R,P$',
                   '40 DLG GET "d.e.content",C$', '50 DLG STOP', '60 PRINT "RULE";R;P$;" ";C$',
                   '70 DLG GET ".driver_type",T$', '80 PRINT "TYPE ";T$', "90 END", "RUN"]:
            c.type_line(ln)
        s = d.wait_for(lambda s: "Remote" in s, "the dialog in the driver's terminal")
        top = row_text(s, 3, 10, 40)
        assert top.startswith("+Remote-") and top.endswith("-+"), repr(top)
        assert row_text(s, 8, 12, 33) == "[One]  [Two]  [Three]", repr(row_text(s, 8, 12, 33))
        assert "Remote" not in c.capture()
        d.wait_for(lambda s: cursor(d) == (13, 8), "the cursor on One")
        d.send("Tab")
        d.wait_for(lambda s: cursor(d) == (20, 8), "the cursor on Two")
        d.send("Enter")
        c.wait_for(lambda s: "RULE 12 d.b2 hello" in s, "the rule of Two in corvcore")
        c.wait_for(lambda s: "TYPE corvdlg" in s, "the driver type")
        d.wait_for(lambda s: "Remote" not in s, "the dialog gone after DLG STOP")
    finally:
        if c:
            c.close()
        d.close()


def test_popup_box_in_the_driver_terminal():
    d, port = start_driver()
    c = None
    try:
        c = start_corvcore(port, {})
        for ln in ['10 B=1', '20 POPUP BOX "[Ask][Really?][Yes|No]",B', '30 PRINT "BUTTON";B', "40 END", "RUN"]:
            c.type_line(ln)
        d.wait_for(lambda s: "Really?" in s and "[Yes]" in s, "the box in the driver's terminal")
        d.send("Right")
        d.send("Enter")
        c.wait_for(lambda s: "BUTTON 2" in s, "the chosen button in corvcore")
    finally:
        if c:
            c.close()
        d.close()


def test_dialog_printer_of_corvdlg():
    d, port = start_driver("-printer out.txt")
    c = None
    try:
        c = start_corvcore(port, {})
        for ln in ['10 PRINTER IS 10', '20 PRINT "to the driver"', '30 PRINTER IS 8',
                   '40 PRINT "DONE"', "50 END", "RUN"]:
            c.type_line(ln)
        c.wait_for(lambda s: "DONE" in s, "the program's end")
        d.wait_for(lambda s: (d.dir / "out.txt").exists() and
                   (d.dir / "out.txt").read_bytes() == b"to the driver\r\n", "the printed text")
    finally:
        if c:
            c.close()
        d.close()


def test_driver_started_through_runsrv():
    """A RUNSRV stand-in starts corvdlg in a terminal of its own with the
    call-back address and key of the start request."""
    d = Tmux()
    (d.dir / "etc" / "corv.config").write_text('VOLUME WORK ""\nMSI WORK\n')
    rs = Runsrv(reply=b"0 started\0",
                call_back=lambda r: d.start("%s -connect %s; echo $? > rc" % (CORVDLG, r.data.split(" ")[0])))
    c = Tmux()
    try:
        etc = c.dir / "etc"
        (etc / "corv.config").write_text('VOLUME WORK ""\nMSI WORK\n')
        (etc / "corv.ini").write_text("[localhost]\nrunsrv = 127.0.0.1:%d\n" % rs.port)
        (c.dir / "d.dlg").write_text(THREE)
        c.start("%s -q -dlg @localhost; echo $? > rc" % CORV)
        c.wait_raw()
        for ln in ['10 DLG LOAD "d.dlg"', '20 DLG SET "d.b3.focus",1', '30 DLG DO "d",R,P$',
                   '40 PRINT "RULE";R;P$', "50 END", "RUN"]:
            c.type_line(ln)
        d.wait_for(lambda s: "Remote" in s, "the dialog in the started driver's terminal")
        d.send("Enter")
        c.wait_for(lambda s: "RULE 13 d.b3" in s, "the rule of Three in corvcore")
        assert rs.kind == b"DLG\0"
    finally:
        rs.close()
        c.close()
        # Every restart of the driver started one more corvdlg: let them
        # all go before the directory does.
        d.tmux("kill-server", check=False)
        time.sleep(0.5)
        d.close()


def visit_driver(port):
    """A client that asks for the driver type, then one without the
    greeting, which the driver drops: each gives corvdlg a status line."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(GREETING)
        recv_exact(s, 12)
        s.sendall(build(GET, ["System.Driver"]))
        head = recv_exact(s, 4)
        assert Msg(head + recv_exact(s, struct.unpack(">I", head)[0] - 4)).s(2) == "corvdlg"
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        try:
            recv_exact(s, 1)
        except (EOFError, ConnectionError):
            pass


def test_driver_status_lines_stay_off_its_screen():
    """corvdlg draws in the terminal that is also its error stream: its
    status lines stay off that screen, which shows only its idle text, or
    go to its log; when it stops, the stop message appears under its own
    name after the screen has been given back."""
    for log in (None, "dlg.log"):
        d = Tmux()
        try:
            args = "-listen 127.0.0.1:0" + (" -log %s" % log if log else "")
            d.start("sh -c 'echo $$ > pid; exec %s %s'; echo $? > rc" % (CORVDLG, args))
            s = d.wait_for(lambda s: re.search(r"listening on port (\d+)", s), "the driver's port")
            port = int(re.search(r"listening on port (\d+)", s).group(1))
            d.wait_raw()
            visit_driver(port)
            if log:
                d.wait_for(lambda s: "refused" in (d.dir / log).read_text(), "the log's lines")
            # The driver is back at its idle screen after the second client.
            visit_driver(port)
            s = d.capture()
            assert "connection" not in s and "refused" not in s, s
            os.kill(int((d.dir / "pid").read_text()), signal.SIGTERM)
            d.wait_file("rc")
            s = d.capture()
            assert "corvcore" not in s, s
            if log:
                text = (d.dir / log).read_text()
                assert "corvdlg: Terminated" in text and "corvcore" not in text, text
                assert "connection from 127.0.0.1:" in text, text
                assert "Terminated" not in s, s
            else:
                assert "corvdlg: Terminated" in s, s
        finally:
            d.close()


if __name__ == "__main__":
    run_tests([test_dialog_runs_in_the_driver_terminal, test_popup_box_in_the_driver_terminal,
               test_dialog_printer_of_corvdlg, test_driver_started_through_runsrv,
               test_driver_status_lines_stay_off_its_screen])
