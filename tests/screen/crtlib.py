"""Helpers of the screen tests: a private tmux server and the screen driver."""
import os
import shlex
import subprocess
import sys
import tempfile
import termios
import time
from pathlib import Path

# How long a wait for something that is bound to come may take before the
# test gives up: a guard against a hang, not a measure, so it is generous
# for a busy machine.
GUARD = 60.0


def driver(corvcore):
    """The screen driver built beside the binary's build tree."""
    p = Path(corvcore).resolve().parents[2] / "tests" / "crtdrive"
    if not p.exists():
        sys.exit("crtdrive not found at %s" % p)
    return str(p)


class Tmux:
    def __init__(self, width=80, height=24):
        self.width, self.height = width, height
        self.tmp = tempfile.TemporaryDirectory(prefix="crtscreen")
        self.dir = Path(self.tmp.name)
        # One tmux server per terminal, named after its own directory: two
        # made in the same moment must not share a server.
        self.sock = "crt_" + self.dir.name
        # A settings file of our own names the install directories, so a
        # test can bring its own map files.
        (self.dir / "etc").mkdir()
        cfg = self.dir / "config" / "corvanta"
        cfg.mkdir(parents=True)
        (cfg / "settings").write_text("[Directories]\netc = %s\nBaseDirectory = %s\n"
                                      % (self.dir / "etc", self.dir))

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-L", self.sock, "-f", "/dev/null", *args],
                              capture_output=True, text=True, timeout=GUARD, check=check)

    def start(self, command, env=None):
        """Runs a shell command line in an 80x24 (or given) pane."""
        env = dict(env or {})
        env.setdefault("XDG_CONFIG_HOME", str(self.dir / "config"))
        exports = "".join("export %s=%s; " % (k, shlex.quote(v)) for k, v in env.items())
        line = "cd %s; %s%s; sleep 30" % (shlex.quote(str(self.dir)), exports, command)
        self.tmux("new-session", "-d", "-x", str(self.width), "-y", str(self.height), "sh", "-c", line)

    def capture(self, escapes=False):
        args = ["capture-pane", "-p"]
        if escapes:
            args.append("-e")
        return self.tmux(*args).stdout

    def rows(self):
        return self.capture().split("\n")

    def pane_tty(self):
        return self.tmux("display-message", "-p", "#{pane_tty}").stdout.strip()

    def wait_raw(self, timeout=GUARD):
        """Waits until the program in the pane has switched its terminal out
        of line mode. Keys typed before that meet the line discipline
        instead of the program (Ctrl-C ends it, Return becomes a line feed),
        so a test types nothing before."""
        tty = self.pane_tty()
        end = time.time() + timeout
        while time.time() < end:
            fd = os.open(tty, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                lflag = termios.tcgetattr(fd)[3]
            finally:
                os.close(fd)
            if not lflag & termios.ICANON:
                return
            time.sleep(0.02)
        raise AssertionError("the program did not take the terminal; screen:\n%s" % self.capture())

    def wait_stdin_read(self, name="corvcore", timeout=GUARD):
        """Waits until the program started in the pane (a process of that
        name below the pane's shell) blocks reading its standard input: the
        command loop has asked for its first line. For a program that keeps
        the terminal in line mode, where wait_raw cannot tell."""
        def below(pid):
            try:
                kids = Path("/proc/%d/task/%d/children" % (pid, pid)).read_text().split()
            except OSError:
                return []
            found = []
            for k in map(int, kids):
                found.append(k)
                found += below(k)
            return found

        shell = int(self.tmux("display-message", "-p", "#{pane_pid}").stdout.strip())
        end = time.time() + timeout
        while time.time() < end:
            for pid in below(shell):
                try:
                    if Path("/proc/%d/comm" % pid).read_text().strip() != name:
                        continue
                    call = Path("/proc/%d/syscall" % pid).read_text().split()
                except OSError:
                    continue
                if call[:2] == ["0", "0x0"]:   # read(0, ...)
                    return
            time.sleep(0.02)
        raise AssertionError("%s does not read its input; screen:\n%s" % (name, self.capture()))

    def _typed(self, text):
        """Whether text stands just before the cursor (a line wraps at the
        pane width); false while the screen changes under the look."""
        look = "#{cursor_x} #{cursor_y} #{pane_width}"
        before = self.tmux("display-message", "-p", look).stdout.split()
        rows = self.rows()
        if self.tmux("display-message", "-p", look).stdout.split() != before:
            return False
        x, y, w = (int(v) for v in before)
        screen = "".join(r.ljust(w)[:w] for r in rows[:y + 1])
        pos = y * w + x
        # After the last column the cursor may wait on it for the next
        # character instead of standing on the next row.
        return screen[:pos].endswith(text) or (x == w - 1 and screen[:pos + 1].endswith(text))

    def type(self, text, timeout=GUARD):
        """Types text in pieces of 40 keys, each only once the program has
        shown the ones before, so a test goes on only when its keys have
        arrived (a paste in one piece is test_paste's)."""
        for i in range(0, len(text), 40):
            self.send("-l", text[i:i + 40])
            done = text[:i + 40]
            end = time.time() + timeout
            while not self._typed(done):
                if time.time() > end:
                    raise AssertionError("typed %r does not show; screen:\n%s"
                                         % (done, self.capture()))
                time.sleep(0.02)

    def type_line(self, text, timeout=GUARD):
        self.type(text, timeout)
        self.send("Enter")

    def wait_for(self, pred, what, timeout=GUARD):
        end = time.time() + timeout
        while time.time() < end:
            text = self.capture()
            if pred(text):
                return text
            time.sleep(0.05)
        raise AssertionError("timed out waiting for %s; screen:\n%s" % (what, self.capture()))

    def wait_file(self, name, timeout=GUARD):
        p = self.dir / name
        end = time.time() + timeout
        while time.time() < end:
            if p.exists() and p.stat().st_size > 0:
                time.sleep(0.05)
                return p.read_text()
            time.sleep(0.05)
        raise AssertionError("timed out waiting for %s; screen:\n%s" % (name, self.capture()))

    def send(self, *keys):
        self.tmux("send-keys", *keys)

    def close(self):
        self.tmux("kill-server", check=False)
        self.tmp.cleanup()


def run_tests(tests):
    failed = 0
    for t in tests:
        try:
            t()
            print("ok", t.__name__)
        except Exception as e:  # report every test, then fail
            failed += 1
            print("FAIL", t.__name__, e)
    sys.exit(1 if failed else 0)
