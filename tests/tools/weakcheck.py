"""Link check of the weak stand-ins: no weak definition in the linked
binary may stand where the libraries hold a real (strong) definition of the
same function or variable, nor of the same name with other parameters.

A weak definition that is already part of the link satisfies every
reference to its name, so the linker does not pull the real definition out
of its archive for that name; and a stand-in declared with other
parameters than the real function is never replaced at all.

usage: weakcheck.py BINARY ARCHIVE..."""
import subprocess
import sys


def defined(path):
    """(type letter, demangled name) of every defined symbol of a file or
    of every member of an archive."""
    out = subprocess.run(["nm", "-C", "--defined-only", path], capture_output=True,
                         text=True, check=True).stdout
    syms = []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and len(parts[1]) == 1:
            syms.append((parts[1], parts[2]))
    return syms


def base(name):
    """The name without its parameter list; None for names that are not
    plain functions or variables of the global namespace."""
    b = name.split("(", 1)[0]
    if "::" in b or "<" in b or " " in b or b.startswith("operator"):
        return None
    return b


def main():
    binary, archives = sys.argv[1], sys.argv[2:]
    strong_full, strong_base = set(), {}
    for a in archives:
        for t, name in defined(a):
            if t in "TDBRG":
                strong_full.add(name)
                b = base(name)
                if b:
                    strong_base.setdefault(b, name)
    if not strong_full:
        sys.exit("no strong definitions found in %s" % " ".join(archives))
    bad = []
    for t, name in defined(binary):
        if t not in "WV":
            continue
        b = base(name)
        if not b:
            continue
        if name in strong_full:
            bad.append("%s: the weak stand-in is linked, not the real definition" % name)
        elif b in strong_base:
            bad.append("%s: a weak stand-in, but the real one is %s" % (name, strong_base[b]))
    for m in bad:
        print(m)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
