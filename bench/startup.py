#!/usr/bin/env python3
"""Start-up time of corvcore: wall time of `corvcore -q` that reads only
QQUIT, the median of many runs, beside /bin/true (the cost of any process).

usage: bench/startup.py [CORVCORE ...] [--runs N]

With several binaries (e.g. before and after a change) the runs alternate
between them, so that a change in the machine's load hits all alike. Runs in
a scratch directory of its own.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    args = sys.argv[1:]
    runs = 60
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    bins = [os.path.abspath(b) for b in args] or \
        [os.path.join(HERE, "..", "build", "stage", "bin", "corvcore")]
    cmds = [([b, "-q"], b"QQUIT\n") for b in bins] + [(["/bin/true"], b"")]
    times = [[] for _ in cmds]
    scratch = tempfile.mkdtemp(prefix="corv-startup-")
    try:
        for _ in range(runs):
            for i, (cmd, stdin) in enumerate(cmds):
                t = time.perf_counter()
                subprocess.run(cmd, input=stdin, cwd=scratch, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, check=True)
                times[i].append(time.perf_counter() - t)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for (cmd, _), t in zip(cmds, times):
        t.sort()
        print("%-60s median %6.2f ms  (p10 %.2f, p90 %.2f, %d runs)"
              % (cmd[0], statistics.median(t) * 1e3, t[len(t) // 10] * 1e3,
                 t[len(t) * 9 // 10] * 1e3, len(t)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
