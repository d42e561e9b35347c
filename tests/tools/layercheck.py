"""Layer check of the build: no library compiles with the headers of a
layer above its own, the platform layer sees no other folder at all, and no
source defines a weak stand-in (the link order would decide what runs).

usage: layercheck.py COMPILE_COMMANDS.JSON SOURCE_DIR LAYER..."""
import json
import os
import re
import shlex
import sys


def main():
    db, src = sys.argv[1], os.path.realpath(sys.argv[2])
    layers = [os.path.join(src, d) for d in sys.argv[3:]]
    rank = {d: i for i, d in enumerate(layers)}
    bad = []
    seen = 0
    for e in json.load(open(db)):
        f = os.path.realpath(e["file"])
        home = os.path.dirname(f)
        if home not in rank:
            continue  # tests, tools and generated sources
        seen += 1
        args = e.get("arguments") or shlex.split(e["command"])
        incs = []
        for i, a in enumerate(args):
            if a == "-I" and i + 1 < len(args):
                incs.append(args[i + 1])
            elif a.startswith("-I"):
                incs.append(a[2:])
        for inc in map(os.path.realpath, incs):
            if inc in rank and rank[inc] > rank[home]:
                bad.append("%s sees %s, a higher layer" % (os.path.relpath(f, src), os.path.relpath(inc, src)))
            if rank[home] == 0 and inc != home:
                bad.append("%s (platform layer) sees %s" % (os.path.relpath(f, src), inc))
    if not seen:
        sys.exit("no sources of the layers found in %s" % db)
    weak = re.compile(r"__attribute__\s*\(\(\s*weak\b|\[\[\s*gnu::weak\s*\]\]")
    for d in layers:
        if not os.path.isdir(d):
            continue
        for name in sorted(os.listdir(d)):
            if name.endswith((".cpp", ".h")):
                with open(os.path.join(d, name), encoding="utf-8", errors="replace") as fh:
                    for n, line in enumerate(fh, 1):
                        if weak.search(line):
                            bad.append("%s:%d: a weak definition" % (os.path.relpath(os.path.join(d, name), src), n))
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
