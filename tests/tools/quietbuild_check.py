"""tools/quietbuild, as tools/run and tools/corvdlg build: the build tool's
progress lines (one overwritten line on a terminal), nothing else while it
works, and on failure only the failed steps' messages; the build's status.
Driven with stand-in builds that print what ninja prints."""
import os
import pty
import subprocess
import sys
import tempfile

QUIET = sys.argv[1]

OK = r'''printf '[1/3] Building CXX object a.o\n'
printf 'a.cpp:3:1: warning: unused variable\n'
printf '[2/3] Building CXX object b.o\n[3/3] Linking CXX executable corvcore\n'
printf '/the/build/dir\n'
'''
FAILS = r'''printf '[1/3] Building CXX object a.o\n'
printf 'a.cpp:3:1: warning: unused variable\n'
printf '[2/3] Building CXX object b.o\n'
printf 'FAILED: b.o\nc++ -c b.cpp\nb.cpp:7:2: error: expected ;\n'
printf 'ninja: build stopped: subcommand failed.\n'
exit 1
'''
CONFIG = r'''printf 'CMake Error at CMakeLists.txt:3: no compiler\n' >&2
exit 1
'''


def run(script, tty):
    with tempfile.NamedTemporaryFile("w", suffix=".sh", delete=False) as f:
        f.write(script)
    try:
        if not tty:
            p = subprocess.run([QUIET, "sh", f.name], capture_output=True, text=True, stdin=subprocess.DEVNULL)
            return p.returncode, p.stdout, p.stderr
        master, slave = pty.openpty()
        p = subprocess.Popen([QUIET, "sh", f.name], stdout=subprocess.PIPE, stderr=slave, stdin=subprocess.DEVNULL)
        os.close(slave)
        err = b""
        while True:
            try:
                d = os.read(master, 4096)
            except OSError:
                break
            if not d:
                break
            err += d
        out = p.stdout.read().decode()
        rc = p.wait()
        os.close(master)
        return rc, out, err.decode()
    finally:
        os.unlink(f.name)


cases = [
    # script, on a terminal, status, must show, must not show
    (OK, False, 0, ["[1/3] Building CXX object a.o\n", "[3/3] Linking CXX executable corvcore\n"],
     ["warning", "/the/build/dir", "failed"]),
    (OK, True, 0, ["\r\x1b[K[1/3] Building CXX object a.o", "\r\x1b[K[3/3] Linking", "\r\x1b[K"],
     ["warning", "\n[2/3]", "/the/build/dir"]),
    (FAILS, False, 1, ["[2/3] Building CXX object b.o\n", "build failed:\nFAILED: b.o\nc++ -c b.cpp\n"
                       "b.cpp:7:2: error: expected ;\nninja: build stopped: subcommand failed.\n"],
     ["warning"]),
    (CONFIG, False, 1, ["build failed:\nCMake Error at CMakeLists.txt:3: no compiler\n"], []),
]
failures = []
for script, tty, status, want, unwanted in cases:
    rc, out, err = run(script, tty)
    name = "%s%s" % (script.split("\n")[-2][:20], " (terminal)" if tty else "")
    if rc != status:
        failures.append("%s: status %d, not %d" % (name, rc, status))
    if out:
        failures.append("%s: wrote on standard output: %r" % (name, out))
    for w in want:
        if w not in err:
            failures.append("%s: %r missing in %r" % (name, w, err))
    for u in unwanted:
        if u in err:
            failures.append("%s: %r shown in %r" % (name, u, err))
for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
