"""The error-table generator refuses a damaged data file with the line at
fault, and turns a good one into constants and a sorted message table.

usage: generr_check.py GENERR.PY"""
import os
import subprocess
import sys
import tempfile

GOOD = '''# comment
2     MEMORY     "Memory or program segment overflow"
18    SUBSTRING  "Subscript out of range or substring too long"
34    NOT_IMAGE  -
'''

BAD = [
    ('2 MEMORY "a"\n2 OTHER "b"\n', 2, "does not follow"),
    ('3 A "a"\n2 B "b"\n', 2, "does not follow"),
    ('2 A "a"\n3 A "b"\n', 2, "also on line 1"),
    ('2 lower "a"\n', 1, "bad name"),
    ('x A "a"\n', 1, "bad error number"),
    ('2 A\n', 1, "expected 3 columns"),
    ('2 A ""\n', 1, "printable"),
    ('2 A "unterminated\n', 1, ""),
]


def run(gen, text, out):
    path = os.path.join(out, "errors.def")
    with open(path, "w") as f:
        f.write(text)
    return subprocess.run([sys.executable, gen, path, out], capture_output=True, text=True)


def main():
    gen = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as d:
        r = run(gen, GOOD, d)
        if r.returncode != 0:
            failures.append("good file refused: " + r.stderr)
        else:
            codes = open(os.path.join(d, "errcodes.h")).read()
            texts = open(os.path.join(d, "errtexts.cpp")).read()
            for want in ("constexpr int ERR_MEMORY = 2;", "constexpr int ERR_NOT_IMAGE = 34;"):
                if want not in codes:
                    failures.append("missing in errcodes.h: " + want)
            if "ERR_NOT_IMAGE" in texts:
                failures.append("a number without a text is in the message table")
            if texts.find("ERR_MEMORY") > texts.find("ERR_SUBSTRING"):
                failures.append("message table not in number order")
        for text, line, why in BAD:
            with tempfile.TemporaryDirectory() as e:
                r = run(gen, text, e)
                if r.returncode == 0:
                    failures.append("accepted: %r" % text)
                elif ("errors.def:%d:" % line) not in r.stderr or why not in r.stderr:
                    failures.append("%r: message %r" % (text, r.stderr.strip()))
                elif os.path.exists(os.path.join(e, "errcodes.h")):
                    failures.append("%r: wrote errcodes.h after refusing" % text)
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
