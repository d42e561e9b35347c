"""Helpers of the screen tests: a private tmux server and the screen driver."""
import os
import shlex
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def driver(corvcore):
    """The screen driver built beside the binary's build tree."""
    p = Path(corvcore).resolve().parents[2] / "tests" / "crtdrive"
    if not p.exists():
        sys.exit("crtdrive not found at %s" % p)
    return str(p)


class Tmux:
    def __init__(self, width=80, height=24):
        self.sock = "crt%d_%d" % (os.getpid(), int(time.time() * 1000) % 100000)
        self.width, self.height = width, height
        self.tmp = tempfile.TemporaryDirectory(prefix="crtscreen")
        self.dir = Path(self.tmp.name)
        # A settings file of our own names the install directories, so a
        # test can bring its own map files.
        (self.dir / "etc").mkdir()
        cfg = self.dir / "config" / "corvanta"
        cfg.mkdir(parents=True)
        (cfg / "settings").write_text("[Directories]\netc = %s\nBaseDirectory = %s\n"
                                      % (self.dir / "etc", self.dir))

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-L", self.sock, "-f", "/dev/null", *args],
                              capture_output=True, text=True, timeout=20, check=check)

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

    def wait_for(self, pred, what, timeout=5.0):
        end = time.time() + timeout
        while time.time() < end:
            text = self.capture()
            if pred(text):
                return text
            time.sleep(0.05)
        raise AssertionError("timed out waiting for %s; screen:\n%s" % (what, self.capture()))

    def wait_file(self, name, timeout=5.0):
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
