#!/usr/bin/env python3
"""Runs one program-test case through the real corvcore binary.

usage: runcase.py CORVCORE CASEFILE

A case file is plain text made of sections. Lines before the first section
are comments. A section starts with a line "=== NAME [ARG] [raw]":

  args            one command-line argument per line
  env             NAME=VALUE per line, added to a clean environment
  file NAME       a file written into the working directory before the run
  setup           shell commands run in the working directory before the run
  stdin           the standard input (without it, the input is empty)
  stdout          the exact standard output expected
  stderr          the exact standard error expected
  stdout contains every line must occur somewhere in the standard output
  stderr contains every line must occur somewhere in the standard error
  status          the expected exit status (default 0)
  expect NAME     the exact contents a file must have after the run
  check           shell commands run after the run; they must exit 0
                  (setup and check see the binary's path as $CORVCORE)
  timeout         seconds before the run counts as hung (default 20)
  dbserver SCHEMA a database server (corvdbd, beside the binary) for the
                  run: SCHEMA (a file of the case, else one of
                  tests/data/dbserver) is created in a scratch data
                  directory, the section's lines "USER PASSWORD" become
                  users, and the server listens on a free loopback port.
                  The run gets KV_DBSERVER=127.0.0.1:PORT and KV_DBUSER and
                  KV_DBPASSWORD of the first user (unless the env section
                  sets KV_DBUSER); setup and check see the
                  port as $DBPORT. The server is stopped after the run.
                  Words after SCHEMA are options of the server
                  (e.g. --no-scans). When the storage cannot keep
                  the schema (a feature it lacks), the case is skipped
                  (exit status 77). A second dbserver section starts a
                  second server with its own data directory (dbdata2) and
                  port ($DBPORT2); KV_DBSERVER names the first.

A section's text is its lines, each ended by a newline. With the word "raw"
after the name the text is read with backslash escapes (\\r, \\n, \\t, \\xHH,
\\\\) and gets no newline of its own at the end, for exact bytes.
The working directory is a fresh temporary directory, also used as HOME.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "dbserver")


PG_DATABASES = []


def pg_scratch():
    """The scratch PostgreSQL cluster of the run (CORVDBD_TEST_PG names the
    file tools/pgscratch wrote): (psql, connection string), or None."""
    f = os.environ.get("CORVDBD_TEST_PG")
    if not f:
        return None
    vals = {}
    for line in open(f):
        k, _, v = line.strip().partition("=")
        vals[k] = v.strip("'")
    return os.path.join(vals["PGSCRATCH_BIN"], "psql"), vals["PGSCRATCH_CONNINFO"]


def pg_database(work, suffix=""):
    """With a scratch cluster: a database of this case's own there, and the
    --storage arguments that name it."""
    pg = pg_scratch()
    if not pg:
        return []
    psql, conninfo = pg
    name = "corvcase_" + "".join(c for c in os.path.basename(work).lower() if c.isalnum()) + suffix
    subprocess.run([psql, conninfo, "-qc", "CREATE DATABASE " + name], check=True,
                   stdout=subprocess.DEVNULL)
    PG_DATABASES.append(name)
    return ["--storage", conninfo + " dbname=" + name]


def drop_pg_databases():
    pg = pg_scratch()
    if not pg or os.environ.get("CORVDBD_KEEP"):
        return
    for name in PG_DATABASES:
        subprocess.run([pg[0], pg[1], "-qc", "DROP DATABASE IF EXISTS %s WITH (FORCE)" % name],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class StorageLacks(Exception):
    pass


SKIPPED = 77  # the exit status ctest counts as a skip


def start_dbserver(binary, work, schema, users, env, nth=1):
    """Creates the database and starts corvdbd (the nth of the case);
    returns the process."""
    schema, *options = schema.split()
    dbd = os.path.join(os.path.dirname(os.path.abspath(binary)), "corvdbd")
    tag = "" if nth == 1 else str(nth)
    data = os.path.join(work, "dbdata" + tag)
    path = os.path.join(work, schema)
    if not os.path.exists(path):
        path = os.path.join(DATA, schema)
    storage = pg_database(work, tag)
    made = subprocess.run([dbd, "create", "-d", data] + storage + [path],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if made.returncode != 0:
        why = made.stderr.decode("latin-1")
        if "not available on this storage" in why:
            # a feature the storage back end does not have yet
            raise StorageLacks(why.strip())
        raise RuntimeError("corvdbd create failed: " + why)
    for user, pw in users:
        subprocess.run([dbd, "passwd", "-d", data, user], input=(pw + "\n").encode(),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    portfile = os.path.join(work, "dbport" + tag)
    log = open(os.path.join(work, "dbserver" + tag + ".log"), "wb")
    proc = subprocess.Popen([dbd, "-d", data, "-p", "0", "--port-file", portfile, "-v"] + storage + options,
                            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    for _ in range(200):
        if os.path.exists(portfile) and open(portfile).read().strip():
            break
        if proc.poll() is not None:
            raise RuntimeError("corvdbd did not start")
        time.sleep(0.025)
    port = open(portfile).read().strip()
    env["DBPORT" + tag] = port
    if nth > 1:
        return proc
    env["KV_DBSERVER"] = "127.0.0.1:" + port
    if users and "KV_DBUSER" not in env:
        env["KV_DBUSER"], env["KV_DBPASSWORD"] = users[0]
    return proc


def stop_dbserver(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def unescape(text):
    out = bytearray()
    i = 0
    b = text.encode("latin-1")
    while i < len(b):
        c = b[i]
        if c == 0x5C and i + 1 < len(b):
            n = chr(b[i + 1])
            if n == "n":
                out.append(10); i += 2; continue
            if n == "r":
                out.append(13); i += 2; continue
            if n == "t":
                out.append(9); i += 2; continue
            if n == "\\":
                out.append(0x5C); i += 2; continue
            if n == "x" and i + 3 < len(b) + 1:
                out.append(int(b[i + 2:i + 4].decode(), 16)); i += 4; continue
        if c == 10:  # raw text ignores its own line breaks
            i += 1
            continue
        out.append(c)
        i += 1
    return bytes(out)


def parse(path):
    sections = []
    cur = None
    with open(path, "rb") as f:
        data = f.read().decode("latin-1")
    for line in data.splitlines(keepends=True):
        m = re.match(r"^=== (\S+)(?: (.*?))?\s*$", line)
        if m:
            words = (m.group(2) or "").split()
            raw = bool(words) and words[-1] == "raw"
            if raw:
                words = words[:-1]
            kind = m.group(1)
            if words and words[0] == "contains" and kind in ("stdout", "stderr"):
                kind += " contains"
                words = words[1:]
            cur = {"kind": kind, "arg": " ".join(words), "raw": raw, "lines": []}
            sections.append(cur)
        elif cur is not None:
            cur["lines"].append(line if line.endswith("\n") else line + "\n")
    for s in sections:
        text = "".join(s["lines"])
        s["bytes"] = unescape(text) if s["raw"] else text.encode("latin-1")
        s["text"] = text
    return sections


def show(b):
    return b.decode("latin-1").encode("unicode_escape").decode("ascii")


def main():
    binary, case = sys.argv[1], sys.argv[2]
    sections = parse(case)
    failures = []
    with tempfile.TemporaryDirectory(prefix="corvcase.") as work:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work,
               "TERM": os.environ.get("TERM", "xterm")}
        args = []
        stdin = b""
        status = 0
        timeout = 20
        for s in sections:
            k = s["kind"]
            if k == "args":
                args += [l.rstrip("\n") for l in s["lines"] if l.strip() != ""]
            elif k == "env":
                for l in s["lines"]:
                    l = l.rstrip("\n")
                    if "=" in l:
                        n, v = l.split("=", 1)
                        env[n] = v.replace("$WORK", work)
            elif k == "file":
                p = os.path.join(work, s["arg"])
                os.makedirs(os.path.dirname(p), exist_ok=True)
                with open(p, "wb") as f:
                    f.write(s["bytes"])
            elif k == "stdin":
                stdin = s["bytes"]
            elif k == "status":
                status = int(s["text"].strip())
            elif k == "timeout":
                timeout = float(s["text"].strip())
        dbprocs = []
        try:
            for s in sections:
                if s["kind"] == "dbserver":
                    users = [tuple(l.split()[:2]) for l in s["lines"] if len(l.split()) >= 2]
                    dbprocs.append(start_dbserver(binary, work, s["arg"], users, env, len(dbprocs) + 1))
            return run_case(binary, case, sections, work, env, args, stdin, status, timeout, failures)
        except StorageLacks as e:
            print("SKIPPED: " + case + ": " + str(e))
            return SKIPPED
        finally:
            for p in dbprocs:
                stop_dbserver(p)
            drop_pg_databases()


def run_case(binary, case, sections, work, env, args, stdin, status, timeout, failures):
    if True:
        shenv = dict(env, CORVCORE=os.path.abspath(binary))
        for s in sections:
            if s["kind"] == "setup":
                r = subprocess.run(["/bin/sh", "-ec", s["text"]], cwd=work, env=shenv)
                if r.returncode != 0:
                    print("setup failed")
                    return 1
        try:
            r = subprocess.run([binary] + args, input=stdin, cwd=work, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               timeout=timeout)
        except subprocess.TimeoutExpired as e:
            print("corvcore did not finish within %gs" % timeout)
            print("stdout so far: " + show(e.stdout or b""))
            print("stderr so far: " + show(e.stderr or b""))
            return 1
        out, err = r.stdout, r.stderr
        if r.returncode != status:
            failures.append("exit status %d, expected %d" % (r.returncode, status))
        for s in sections:
            k = s["kind"]
            if k in ("stdout", "stderr"):
                got = out if k == "stdout" else err
                if got != s["bytes"]:
                    failures.append("%s differs\n  expected: %s\n  got:      %s"
                                    % (k, show(s["bytes"]), show(got)))
            elif k in ("stdout contains", "stderr contains"):
                got = out if k.startswith("stdout") else err
                for l in (s["bytes"].split(b"\n") if not s["raw"] else [s["bytes"]]):
                    if l and l not in got:
                        failures.append("%s lacks: %s\n  got: %s" % (k.split()[0], show(l), show(got)))
            elif k == "expect":
                p = os.path.join(work, s["arg"])
                try:
                    with open(p, "rb") as f:
                        got = f.read()
                except OSError:
                    failures.append("file %s was not written" % s["arg"])
                    continue
                if got != s["bytes"]:
                    failures.append("file %s differs\n  expected: %s\n  got:      %s"
                                    % (s["arg"], show(s["bytes"]), show(got)))
            elif k == "check":
                c = subprocess.run(["/bin/sh", "-ec", s["text"]], cwd=work, env=shenv,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                if c.returncode != 0:
                    failures.append("check failed: " + c.stdout.decode("latin-1"))
        if failures:
            print("FAILED: " + case)
            for f in failures:
                print(f)
            print("--- stdout ---\n" + show(out))
            print("--- stderr ---\n" + show(err))
            for log in ("dbserver.log", "dbserver2.log"):
                if os.path.exists(os.path.join(work, log)):
                    print("--- %s ---\n" % log + open(os.path.join(work, log), "rb").read().decode("latin-1"))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
