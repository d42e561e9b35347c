#!/usr/bin/env python3
"""Runs the installed system: the Debian package, or an install to a prefix.

usage: test_package.py deb|prefix SOURCE_DIR BUILD_DIR

deb:    tools/package makes the .deb from BUILD_DIR; lintian must report no
        error; its control data, files, man pages and service unit are
        checked; dpkg -x unpacks it into a scratch root (nothing is
        installed into the system) and the cases of tests/package/cases run
        there, the database case with the package's corvdbd serving the
        package's corvcore. The cases point corvcore at the unpacked tree
        through a per-user settings file made from the package's own
        /etc/corvanta/settings.
prefix: cmake --install BUILD_DIR --prefix SCRATCH/opt/corvanta; the same
        cases run from there, where a settings file beside the binary names
        the directories below the prefix.
"""
import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The sections a man page of the package must have.
SRC = None  # the source tree

MAN_SECTIONS = ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES",
                "EXIT STATUS", "EXAMPLES")


def run_cases(src, build, corvcore, dlldir, failures):
    # A library for LOAD DLL, found by name in the installed dll directory.
    shutil.copy(os.path.join(build, "tests", "TESTDLL.so"), os.path.join(dlldir, "Testdll.so"))
    runcase = os.path.join(src, "tests", "prog", "runcase.py")
    env = dict(os.environ)
    env.pop("CORVDBD_TEST_PG", None)  # the package's server keeps its databases in files
    for case in sorted(glob.glob(os.path.join(src, "tests", "package", "cases", "*.case"))):
        r = subprocess.run([sys.executable, runcase, corvcore, case], capture_output=True,
                           text=True, stdin=subprocess.DEVNULL, env=env)
        if r.returncode != 0:
            failures.append("%s:\n%s%s" % (os.path.basename(case), r.stdout, r.stderr))


def option_words(text):
    """The options a usage text or man source names: -x, -word, --word; an
    abbreviation -r[ecord] counts as the whole word."""
    text = re.sub(r"\\f[BIRP]", "", text.replace("\\-", "-"))
    text = re.sub(r"(--?[a-z][a-z0-9]*)\[([a-z]+)\]", r"\1\2", text)
    return set(re.findall(r"(?<![\w-])(--?[a-z][a-z0-9-]*)", text))


def check_man_pages(root, build, failures):
    """Each page renders without warnings, has the sections a reader looks
    for, and names every option of its program's usage text."""
    usage = {}
    for prog, args in (("corvcore", ["--help"]), ("corvdbd", ["--help"]), ("corvdlg", ["-x"])):
        r = subprocess.run([os.path.join(root, "usr/bin", prog)] + args, capture_output=True,
                           text=True, stdin=subprocess.DEVNULL, cwd=build)
        usage[prog] = option_words(r.stdout + r.stderr)
    usage["corvdlg"].discard("-x")
    for page, prog in (("man1/corvcore.1.gz", "corvcore"), ("man8/corvdbd.8.gz", "corvdbd"),
                       ("man1/corvdlg.1.gz", "corvdlg")):
        path = os.path.join(root, "usr/share/man", page)
        if not os.path.exists(path):
            failures.append("missing in the package: /usr/share/man/" + page)
            continue
        r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", path], capture_output=True,
                           text=True, env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING=""))
        if r.returncode != 0 or r.stderr.strip():
            failures.append("man %s: status %d\n%s" % (page, r.returncode, r.stderr))
        shown = re.sub(r".\x08", "", r.stdout)
        for sec in MAN_SECTIONS:
            if not re.search(r"^" + sec + r"$", shown, re.M):
                failures.append("man %s has no %s section" % (page, sec))
        with gzip.open(path, "rt") as f:
            source = f.read()
        for opt in sorted(usage[prog] - option_words(source)):
            failures.append("man %s does not describe %s" % (page, opt))
        if prog == "corvcore":
            check_corvcore_abbreviations(source, failures)


def check_corvcore_abbreviations(source, failures):
    """corvcore(1) names every option of corvcore's option table with the
    shortest abbreviation the table accepts: -r[ecord], -pa[use], -nln."""
    with open(os.path.join(SRC, "kernel", "src", "basic.cpp")) as f:
        rows = re.findall(r'\{"(-[a-z0-9]+)", (\d+), OPT_([A-Z0-9]+)\}', f.read())
    if not rows:
        failures.append("no option table in kernel/src/basic.cpp")
    text = re.sub(r"\\f[BIRP]", "", source.replace("\\-", "-"))
    for name, min_len, code in rows:
        if code == "MEMORY":  # refused like an unknown option
            continue
        n = int(min_len)
        shown = name if n >= len(name) else "%s[%s]" % (name[:n], name[n:])
        if not re.search(r"(?<![\w-])" + re.escape(shown) + r"(?![\w\[-])", text):
            failures.append("man corvcore.1 does not show %s as %s" % (name, shown))


def test_deb(src, build, scratch, failures):
    out = os.path.join(scratch, "out")
    r = subprocess.run([os.path.join(src, "tools", "package"), "--build-dir", build, out],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if r.returncode != 0:
        failures.append("tools/package failed:\n" + r.stdout + r.stderr)
        return
    deb = r.stdout.strip().splitlines()[-1]

    def field(name):
        return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True,
                              check=True).stdout.strip()

    if os.path.basename(deb) != "corvcore_%s_amd64.deb" % field("Version"):
        failures.append("package file name " + os.path.basename(deb))

    lint = subprocess.run(["lintian", "--tag-display-limit", "0", deb], capture_output=True,
                          text=True, stdin=subprocess.DEVNULL)
    errors = [l for l in lint.stdout.splitlines() if l.startswith("E:")]
    if errors or lint.returncode not in (0, 1) or re.search(r"^E:", lint.stderr, re.M):
        failures.append("lintian:\n" + lint.stdout + lint.stderr)

    depends = field("Depends")
    for lib in ("libncursesw6", "libtinfo6", "libssl3", "libsqlite3-0", "adduser"):
        if not re.search(r"(^|, )" + re.escape(lib) + r"\b", depends):
            failures.append("Depends lacks %s: %s" % (lib, depends))

    ctrl = os.path.join(scratch, "control")
    subprocess.run(["dpkg-deb", "-e", deb, ctrl], check=True)
    with open(os.path.join(ctrl, "conffiles")) as f:
        conffiles = f.read().split()
    for c in ("/etc/corvanta/settings", "/etc/corvanta/corv.config"):
        if c not in conffiles:
            failures.append("not a conffile: " + c)
    with open(os.path.join(ctrl, "postinst")) as f:
        postinst = f.read()
    # The service's user and a users file that the server accepts (0600).
    for piece in ("adduser --system", "umask 077", "/var/lib/corvdbd/users"):
        if piece not in postinst:
            failures.append("postinst lacks " + piece)

    root = os.path.join(scratch, "root")
    subprocess.run(["dpkg", "-x", deb, root], check=True)
    for path in ("usr/bin/corvcore", "usr/bin/corvdbd", "usr/bin/corvdlg",
                 "usr/lib/corvanta/corvdllhost", "etc/corvanta/settings",
                 "etc/corvanta/corv.config", "lib/systemd/system/corvdbd.service",
                 "usr/share/doc/corvcore/copyright"):
        if not os.path.exists(os.path.join(root, path)):
            failures.append("missing in the package: /" + path)
    if os.path.exists(os.path.join(root, "usr/bin/corvcore.settings")):
        failures.append("the package must find its directories through /etc/corvanta/settings")
    with open(os.path.join(root, "etc/corvanta/settings")) as f:
        settings = f.read()
    for line in ("lib = /usr/share/corvanta/lib", "dll = /usr/lib/corvanta",
                 "terminfo = /usr/share/corvanta/terminfo", "etc = /etc/corvanta"):
        if line not in settings:
            failures.append("/etc/corvanta/settings lacks " + line)
    # Code-page maps are data in /usr/share, found through links in the
    # etc directory, where the screen start-up reads them.
    for link in glob.glob(os.path.join(root, "etc/corvanta/cp*.map")):
        target = os.readlink(link) if os.path.islink(link) else ""
        if target != "/usr/share/corvanta/codepages/" + os.path.basename(link) or \
                not os.path.isfile(os.path.join(root, target.lstrip("/"))):
            failures.append("%s is not a link to its map in /usr/share" % link)
        elif target:
            # the cases run in the scratch root as if it were installed
            os.remove(link)
            os.symlink(os.path.join(root, target.lstrip("/")), link)

    # The libraries come from the system, so that their updates reach the
    # programs. libcrypto and the screen library (libncursesw with its
    # libtinfo) are loaded by their names on first use, never linked (so no
    # start pays for them) and never carried in a copy of our own: a copy
    # would bring the screen library's version text and the terminfo
    # library's search path with it.
    loaded = (("libcrypto", b"libcrypto.so.3\0", (b"OpenSSL 3.",)),
              ("libncursesw", b"libncursesw.so.6\0",
               (b"ncurses 6.", b"/etc/terminfo:/lib/terminfo")))
    for prog, libs, loads in (("usr/bin/corvcore", (), loaded),
                              ("usr/bin/corvdlg", (), loaded),
                              ("usr/bin/corvdbd", ("libsqlite3", "libpq"), loaded[:1])):
        path = os.path.join(root, prog)
        needed = subprocess.run(["objdump", "-p", path],
                                capture_output=True, text=True, check=True).stdout
        for lib in libs:
            if not re.search(r"NEEDED\s+" + lib + r"\.so", needed):
                failures.append("%s does not link %s as a shared library" % (prog, lib))
        with open(path, "rb") as f:
            image = f.read()
        for lib, soname, copies in loaded:
            if re.search(r"NEEDED\s+" + lib + r"\.so", needed) or \
                    (lib == "libncursesw" and re.search(r"NEEDED\s+libtinfo\.so", needed)):
                failures.append("%s links %s instead of loading it on first use" % (prog, lib))
        for lib, soname, copies in loads:
            if soname not in image:
                failures.append("%s does not load the system's %s" % (prog, soname[:-1].decode()))
            if any(c in image for c in copies):
                failures.append("%s carries a copy of %s" % (prog, lib))

    with open(os.path.join(root, "lib/systemd/system/corvdbd.service")) as f:
        unit = f.read()
    for line in ("User=corvdbd", "StateDirectory=corvdbd", "KillSignal=SIGTERM", "UMask=0077"):
        if not re.search(r"^" + re.escape(line) + r"$", unit, re.M):
            failures.append("corvdbd.service lacks " + line)
    start = re.search(r"^ExecStart=(.*)$", unit, re.M)
    if not start or start.group(1).split() != ["/usr/bin/corvdbd", "-d", "/var/lib/corvdbd",
                                               "--listen", "127.0.0.1"]:
        failures.append("corvdbd.service must serve /var/lib/corvdbd on loopback: %s"
                        % (start.group(0) if start else "no ExecStart"))
    # systemd accepts every line of the unit (its binary the unpacked one;
    # the man page is not installed here for the documentation link).
    unit_copy = os.path.join(scratch, "corvdbd.service")
    with open(unit_copy, "w") as f:
        f.write(re.sub(r"^Documentation=.*\n", "",
                       unit.replace("/usr/bin/corvdbd", os.path.join(root, "usr/bin/corvdbd")),
                       flags=re.M))
    r = subprocess.run(["systemd-analyze", "verify", unit_copy], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL)
    if r.returncode != 0 or r.stdout.strip() or r.stderr.strip():
        failures.append("systemd-analyze verify corvdbd.service:\n" + r.stdout + r.stderr)

    check_man_pages(root, build, failures)
    run_cases(src, build, os.path.join(root, "usr/bin/corvcore"),
              os.path.join(root, "usr/lib/corvanta"), failures)


def test_prefix(src, build, scratch, failures):
    prefix = os.path.join(scratch, "opt", "corvanta")
    r = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True,
                       text=True, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        failures.append("cmake --install failed:\n" + r.stdout + r.stderr)
        return
    for path in ("bin/corvcore", "bin/corvdbd", "bin/corvdlg", "bin/corvcore.settings",
                 "lib/corvanta/corvdllhost", "etc/corvanta/corv.config",
                 "share/man/man1/corvcore.1.gz", "share/man/man8/corvdbd.8.gz",
                 "share/man/man1/corvdlg.1.gz"):
        if not os.path.exists(os.path.join(prefix, path)):
            failures.append("missing below the prefix: " + path)
    # The etc directory is the prefix's own: the screen start-up looks for
    # its code-page map there.
    corvcore = os.path.join(prefix, "bin", "corvcore")
    r = subprocess.run([corvcore, "-q", "-debug", "K2"], input="QQUIT\n", capture_output=True,
                       text=True, cwd=scratch, env={"PATH": os.environ["PATH"], "HOME": scratch,
                                                    "TERM": "dumb"})
    if "map file : %s/etc/corvanta/cp" % prefix not in r.stderr:
        failures.append("corvcore below the prefix does not use its etc directory:\n" + r.stderr)
    run_cases(src, build, corvcore, os.path.join(prefix, "lib", "corvanta"), failures)


def main():
    global SRC
    mode, src, build = sys.argv[1], sys.argv[2], sys.argv[3]
    SRC = src
    failures = []
    with tempfile.TemporaryDirectory(prefix="corvpkg.") as scratch:
        {"deb": test_deb, "prefix": test_prefix}[mode](src, build, scratch, failures)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
