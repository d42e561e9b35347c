#!/usr/bin/env python3
"""Runs the plain programs of bench/peers in corvcore, yabasic and brandy.

usage: bench/peers.py [path/to/corvcore] [--runs N]

Prints for each program the median wall-clock time of each interpreter,
corvcore's time divided by that of the fastest peer, and whether the three
printed the same result (numbers compared to nine significant digits, as
the peers compute in binary floating point).
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROGS = ["forloop", "sieve", "gosub", "subcall", "strings", "realarr"]

# brandy has no plain text console in Debian's build: results go to a file.
BBC_OUT = """
9000 DEF PROCout(T$)
9010 LOCAL F%
9020 F%=OPENOUT("peers.out")
9030 BPUT#F%,T$
9040 CLOSE#F%
9050 ENDPROC
"""


def run_corv(binary, prog, work):
    text = open(os.path.join(HERE, "peers", prog + ".corv")).read()
    stdin = "PRINT ALL IS STDOUT\n" + text + "RUN\nQQUIT\n"
    t = time.perf_counter()
    r = subprocess.run([binary, "-q"], input=stdin.encode(), capture_output=True, cwd=work, timeout=600)
    return time.perf_counter() - t, r.stdout.decode("latin-1")


def run_yab(prog, work):
    t = time.perf_counter()
    r = subprocess.run(["yabasic", os.path.join(HERE, "peers", prog + ".yab")],
                       capture_output=True, cwd=work, timeout=600, stdin=subprocess.DEVNULL)
    return time.perf_counter() - t, r.stdout.decode("latin-1")


def run_bbc(prog, work):
    src = os.path.join(work, prog + ".bbc")
    with open(src, "w") as f:
        f.write(open(os.path.join(HERE, "peers", prog + ".bbc")).read() + BBC_OUT)
    out = os.path.join(work, "peers.out")
    if os.path.exists(out):
        os.unlink(out)
    env = dict(os.environ, SDL_VIDEODRIVER="dummy")
    t = time.perf_counter()
    subprocess.run(["brandy", "-quit", src], capture_output=True, cwd=work, env=env,
                   timeout=600, stdin=subprocess.DEVNULL)
    dt = time.perf_counter() - t
    return dt, open(out, "rb").read().decode("latin-1") if os.path.exists(out) else ""


def tokens(text):
    return re.findall(r"[^\s]+", text)


def same(a, b):
    ta, tb = tokens(a), tokens(b)
    if len(ta) != len(tb):
        return False
    for x, y in zip(ta, tb):
        try:
            fx, fy = float(x), float(y)
            if abs(fx - fy) > 1e-9 * max(abs(fx), abs(fy), 1.0):
                return False
        except ValueError:
            if x != y:
                return False
    return True


def main():
    args = sys.argv[1:]
    runs = 5
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    binary = args[0] if args else os.path.join(HERE, "..", "build", "stage", "bin", "corvcore")
    binary = os.path.abspath(binary)
    peers = [("yabasic", run_yab), ("brandy", run_bbc)]
    peers = [p for p in peers if shutil.which(p[0])]
    work = tempfile.mkdtemp(prefix="peers.")
    print("%-9s %10s %10s %10s %7s  %s" % ("program", "corvcore", "yabasic", "brandy", "ratio", "results"))
    worst = 0.0
    for prog in PROGS:
        times = {"corvcore": [], "yabasic": [], "brandy": []}
        outs = {}
        for _ in range(runs):
            t, o = run_corv(binary, prog, work)
            times["corvcore"].append(t)
            outs["corvcore"] = o
            for name, fn in peers:
                t, o = fn(prog, work)
                times[name].append(t)
                outs[name] = o
        med = {k: statistics.median(v) for k, v in times.items() if v}
        fastest = min(med[n] for n, _ in peers) if peers else float("nan")
        ratio = med["corvcore"] / fastest
        worst = max(worst, ratio)
        agree = all(same(outs["corvcore"], outs[n]) for n, _ in peers)
        cells = ["%9.3fs" % med[k] if k in med else "%10s" % "-" for k in ("corvcore", "yabasic", "brandy")]
        print("%-9s %s %s %s %7.2f  %s" % (prog, cells[0], cells[1], cells[2], ratio,
                                           "agree" if agree else "DIFFER: %r" % outs))
    print("largest ratio: %.2f" % worst)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
