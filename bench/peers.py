#!/usr/bin/env python3
"""Runs the programs of bench/peers in corvcore, yabasic and brandy.

usage: bench/peers.py [path/to/corvcore] [--runs N] [--only NAME,...]

Prints for each program the median wall-clock time of each interpreter,
corvcore's time divided by that of the fastest peer, and whether they
printed the same result (numbers compared to nine significant digits, as
the peers compute in binary floating point). Programs that write a file
(PRINT USING into a spool file) are also compared by that file's lines.

Plain loops (forloop ... realarr) come first, then the business work:
formatted output, field handling, a data file, a sort, array arithmetic,
a subprogram with parameters, and loading big programs. The load programs
are generated; corvcore's are turned into program files once, before the
timed runs, and each timed run loads one and runs it. The sort needs a
database: a scratch corvdbd on a free loopback port holds 100,000 records
that are put once before the timed runs.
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

# name, output file to compare (None: only the printed result), note
PROGS = [
    ("forloop", None, ""),
    ("sieve", None, ""),
    ("gosub", None, ""),
    ("subcall", None, ""),
    ("strings", None, ""),
    ("realarr", None, ""),
    ("using", "AMOUNTS", "200,000 amounts formatted into a file"),
    ("strfn", None, "brandy has no UPPER$: a function of its own"),
    ("datafile", None, "100,000 records written, read serially and by number"),
    ("datarec", None, "the same in records of the usual 256 bytes (a 25 MB file)"),
    ("sort", None, "SORT BY on a workfile; the peers have no sort: a heapsort of their own"),
    ("matrix", None, "yabasic has no array operations: element loops"),
    ("subparm", None, "a SUB with four parameters, 500,000 calls"),
    ("fncall", None, "a multi-line FN with two parameters, 200,000 calls"),
    ("load", None, "16,000 lines, 2,000 SUBs, each called"),
    ("load1k", None, "1,000 segments"),
    ("load4k", None, "4,000 segments"),
    ("load16k", None, "16,000 segments"),
]

# brandy has no plain text console in Debian's build: results go to a file.
BBC_OUT = """
9000 DEF PROCout(T$)
9010 LOCAL F%
9020 F%=OPENOUT("peers.out")
9030 BPUT#F%,T$
9040 CLOSE#F%
9050 ENDPROC
"""

SORT_SCHEMA = """DATABASE BENCH
ITEMS
  K I 4
  PART X 8
  QTY I 2
SETS
  MASTER M
    KEY K
    ITEMS K, PART, QTY
"""

SORT_FILL = """10 INTEGER S(9),Qty
20 DIM B$[20],R$[64],Part$[8]
30 DINTEGER K
40 B$="  /BENCH"
50 DBOPEN (B$,"",1,S(*))
60 DBASE IS B$
70 IN DATA SET "M" USE ALL
80 DBBEGIN ("fill",1,S(*))
90 FOR I=1 TO 100000
100 K=I
110 Part$="P"&VAL$((I*7919) MOD 997)
120 Qty=(I*31) MOD 1000
130 DBPUT (B$,"M",1,S(*),"@",R$)
140 NEXT I
150 DBCOMMIT (1,S(*))
160 PRINT "filled";S(0)
170 END
"""


# ---- generated load programs ------------------------------------------------------

def load_shape(prog):
    """(number of SUBs, whether each has a body and is called)"""
    return {"load": (2000, True), "load1k": (1000, False), "load4k": (4000, False),
            "load16k": (16000, False)}[prog]


def gen_corv(prog):
    nsub, body = load_shape(prog)
    # Line numbers end at 32767: the segment series has two lines a SUB.
    step = 2 if body else 1
    out, ln = [], 10

    def line(t):
        nonlocal ln
        out.append("%d %s" % (ln, t))
        ln += step

    line("S=0")
    for k in (range(1, nsub + 1) if body else (1, nsub)):
        line("CALL S%d(S)" % k)
    line("PRINT S")
    line("END")
    for k in range(1, nsub + 1):
        line("SUB S%d(T)" % k)
        if body:
            for t in ("X=%d" % k, "T=T+X", "Y=X*2", "T=T+Y MOD 7", "IF T<0 THEN T=0"):
                line(t)
        line("SUBEND")
    return "\n".join(out) + "\n"


def gen_yab(prog):
    nsub, body = load_shape(prog)
    out = ["s=0"]
    for k in (range(1, nsub + 1) if body else (1, nsub)):
        out.append("s=s%d(s)" % k)
    out.append("print s")
    out.append("end")
    for k in range(1, nsub + 1):
        out.append("sub s%d(t)" % k)
        if body:
            out += ["local x,y", "x=%d" % k, "t=t+x", "y=x*2", "t=t+mod(y,7)", "if t<0 t=0"]
        out.append("return t")
        out.append("end sub")
    return "\n".join(out) + "\n"


def gen_bbc(prog):
    nsub, body = load_shape(prog)
    out, ln = [], 10

    def line(t):
        nonlocal ln
        out.append("%d %s" % (ln, t))
        ln += 1

    line("S=0")
    for k in (range(1, nsub + 1) if body else (1, nsub)):
        line("PROCs%d(S)" % k)
    line("PROCout(STR$(S))")
    line("QUIT")
    for k in range(1, nsub + 1):
        line("DEF PROCs%d(RETURN T)" % k)
        if body:
            for t in ("LOCAL X,Y", "X=%d" % k, "T=T+X", "Y=X*2", "T=T+Y MOD 7", "IF T<0 THEN T=0"):
                line(t)
        line("ENDPROC")
    return "\n".join(out) + "\n"


def source(prog, ext):
    if prog.startswith("load"):
        return {"corv": gen_corv, "yab": gen_yab, "bbc": gen_bbc}[ext](prog)
    return open(os.path.join(HERE, "peers", prog + "." + ext)).read()


# ---- setup shared by the runs of one program --------------------------------------

class Setup:
    def __init__(self, binary, work):
        self.binary = binary
        self.work = work
        self.env = dict(os.environ, HOME=work)
        self.dbd = None

    def corv(self, stdin, cwd):
        return subprocess.run([self.binary, "-q"], input=stdin.encode(), capture_output=True,
                              cwd=cwd, env=self.env, timeout=600)

    def prepare(self, prog):
        """Work done once before the timed runs of prog."""
        if prog.startswith("load"):
            d = os.path.join(self.work, "progs")
            os.makedirs(d, exist_ok=True)
            r = self.corv(source(prog, "corv") + 'STORE "%s"\nQQUIT\n' % prog.upper(), d)
            if not os.path.exists(os.path.join(d, prog.upper() + ".PROG")):
                raise RuntimeError("could not store %s: %r" % (prog, r.stdout[-300:]))
        if prog == "sort" and self.dbd is None:
            self.start_db()

    def start_db(self):
        dbd = os.path.join(os.path.dirname(self.binary), "corvdbd")
        d = os.path.join(self.work, "db")
        os.makedirs(d)
        with open(os.path.join(d, "bench.schema"), "w") as f:
            f.write(SORT_SCHEMA)
        data = os.path.join(d, "data")
        subprocess.run([dbd, "create", "-d", data, os.path.join(d, "bench.schema")], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([dbd, "passwd", "-d", data, "bench"], input=b"pw\n", check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        portfile = os.path.join(d, "port")
        self.dbd = subprocess.Popen([dbd, "-d", data, "-p", "0", "--listen", "127.0.0.1",
                                     "--port-file", portfile],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        for _ in range(400):
            if os.path.exists(portfile) and open(portfile).read().strip():
                break
            if self.dbd.poll() is not None:
                raise RuntimeError("corvdbd did not start")
            time.sleep(0.025)
        port = open(portfile).read().strip()
        self.env.update(KV_DBSERVER="127.0.0.1:" + port, KV_DBUSER="bench", KV_DBPASSWORD="pw")
        r = self.corv("PRINT ALL IS STDOUT\n" + SORT_FILL + "RUN\nQQUIT\n", d)
        if b"filled 0" not in r.stdout:
            raise RuntimeError("could not fill the database: %r" % r.stdout[-300:])

    def close(self):
        if self.dbd and self.dbd.poll() is None:
            self.dbd.terminate()
            try:
                self.dbd.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.dbd.kill()
                self.dbd.wait()


# ---- one timed run ------------------------------------------------------------

def fresh(work, name):
    d = os.path.join(work, "run", name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d


def run_corv(setup, prog, outfile):
    d = fresh(setup.work, "corv")
    if prog.startswith("load"):
        shutil.copy(os.path.join(setup.work, "progs", prog.upper() + ".PROG"), d)
        stdin = 'PRINT ALL IS STDOUT\nLOAD "%s"\nRUN\nQQUIT\n' % prog.upper()
    else:
        stdin = "PRINT ALL IS STDOUT\n" + source(prog, "corv") + "RUN\nQQUIT\n"
    t = time.perf_counter()
    r = subprocess.run([setup.binary, "-q"], input=stdin.encode(), capture_output=True, cwd=d,
                       env=setup.env, timeout=600)
    dt = time.perf_counter() - t
    return dt, r.stdout.decode("latin-1"), read_out(d, outfile + ".DATA" if outfile else None)


def run_yab(setup, prog, outfile):
    d = fresh(setup.work, "yab")
    src = os.path.join(d, prog + ".yab")
    with open(src, "w") as f:
        f.write(source(prog, "yab"))
    t = time.perf_counter()
    r = subprocess.run(["yabasic", src], capture_output=True, cwd=d, timeout=600, stdin=subprocess.DEVNULL)
    dt = time.perf_counter() - t
    return dt, r.stdout.decode("latin-1"), read_out(d, outfile.lower() + ".txt" if outfile else None)


def run_bbc(setup, prog, outfile):
    d = fresh(setup.work, "bbc")
    src = os.path.join(d, prog + ".bbc")
    with open(src, "w") as f:
        f.write(source(prog, "bbc") + BBC_OUT)
    env = dict(os.environ, SDL_VIDEODRIVER="dummy")
    t = time.perf_counter()
    subprocess.run(["brandy", "-quit", src], capture_output=True, cwd=d, env=env,
                   timeout=600, stdin=subprocess.DEVNULL)
    dt = time.perf_counter() - t
    out = os.path.join(d, "peers.out")
    text = open(out, "rb").read().decode("latin-1") if os.path.exists(out) else ""
    return dt, text, read_out(d, outfile.lower() + ".txt" if outfile else None)


def read_out(d, name):
    if not name:
        return None
    p = os.path.join(d, name)
    if not os.path.exists(p):
        return []
    return open(p, "rb").read().decode("latin-1").replace("\r\n", "\n").split("\n")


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
    only = None
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    if "--only" in args:
        i = args.index("--only")
        only = args[i + 1].split(",")
        del args[i:i + 2]
    binary = args[0] if args else os.path.join(HERE, "..", "build", "stage", "bin", "corvcore")
    binary = os.path.abspath(binary)
    peers = [("yabasic", run_yab), ("brandy", run_bbc)]
    peers = [p for p in peers if shutil.which(p[0])]
    work = tempfile.mkdtemp(prefix="peers.")
    setup = Setup(binary, work)
    print("%-9s %10s %10s %10s %7s  %s" % ("program", "corvcore", "yabasic", "brandy", "ratio", "results"))
    worst = 0.0
    notes = []
    growth = []
    try:
        for prog, outfile, note in PROGS:
            if only and prog not in only:
                continue
            setup.prepare(prog)
            times = {"corvcore": [], "yabasic": [], "brandy": []}
            outs, files = {}, {}
            for _ in range(runs):
                t, o, f = run_corv(setup, prog, outfile)
                times["corvcore"].append(t)
                outs["corvcore"], files["corvcore"] = o, f
                for name, fn in peers:
                    t, o, f = fn(setup, prog, outfile)
                    times[name].append(t)
                    outs[name], files[name] = o, f
            med = {k: statistics.median(v) for k, v in times.items() if v}
            # A peer that printed nothing could not run the program (brandy
            # holds at most 65,279 lines): it takes no part in the ratio.
            ran = [n for n, _ in peers if tokens(outs[n])]
            fastest = min(med[n] for n in ran) if ran else float("nan")
            ratio = med["corvcore"] / fastest
            if ratio == ratio:
                worst = max(worst, ratio)
            agree = all(same(outs["corvcore"], outs[n]) and files["corvcore"] == files[n] for n in ran)
            cells = ["%9.3fs" % med[k] if k in med and (k == "corvcore" or k in ran) else "%10s" % "-"
                     for k in ("corvcore", "yabasic", "brandy")]
            print("%-9s %s %s %s %7.2f  %s" % (prog, cells[0], cells[1], cells[2], ratio,
                                               "agree" if agree else "DIFFER: %r" % outs), flush=True)
            if note:
                notes.append("%s: %s" % (prog, note))
            if prog in ("load1k", "load4k", "load16k"):
                growth.append("%d segments %.1f us" % (load_shape(prog)[0],
                                                       med["corvcore"] * 1e6 / load_shape(prog)[0]))
        print("largest ratio: %.2f" % worst)
        if growth:
            print("LOAD and run, corvcore, per segment: " + ", ".join(growth))
        for n in notes:
            print("  " + n)
    finally:
        setup.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
