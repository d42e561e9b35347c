#!/usr/bin/env python3
"""Turns parser/src/keywords.def into C++ (see the header of that file).

usage: genkw.py KEYWORDS.DEF OUTDIR

Writes OUTDIR/kwtables.cpp, OUTDIR/kwcodes.h, OUTDIR/kwfuncs.h and
OUTDIR/kwclass.h (the parser's syntax classes by name); a file
whose text did not change is left alone so that nothing rebuilds for
nothing. Any malformed row stops the build with the file's line number.
"""
import os
import re
import shlex
import sys

# Secondary tables in index order: the order in which the index links
# them into the code buckets, and in which the code tables below take the
# first row of a code. (tag, C array, enum, constant prefix)
SECONDARY = [
    ("FUNC", "skw_func", "SKT_FUNC", "KW_FN_"),
    ("HANDLER", "skw_handler", "SKT_HANDLER", "KW_HND_"),
    ("BRANCH", "skw_branch", "SKT_BRANCH", "KW_BR_"),
    ("PRINTFN", "skw_printfn", "SKT_PRINTFN", "KW_PF_"),
    ("DEVICE", "skw_device", "SKT_DEVICE", "KW_DEV_"),
    ("DISPLAY", "skw_display", "SKT_DISPLAY", "KW_DSP_"),
    ("FILETYPE", "skw_filetype", "SKT_FILETYPE", "KW_FT_"),
    ("OPENOPT", "skw_openopt", "SKT_OPENOPT", "KW_OPT_"),
    ("WORKFILE", "skw_workfile", "SKT_WORKFILE", "KW_WF_"),
    ("REPORT", "skw_report", "SKT_REPORT", "KW_RW_"),
    ("DATALIST", "skw_datalist", "SKT_DATALIST", "KW_DL_"),
    ("MATWORD", "skw_matword", "SKT_MATWORD", "KW_MW_"),
    ("TRANSFER", "skw_transfer", "SKT_TRANSFER", "KW_XF_"),
    ("DLGCALL", "skw_dlgcall", "SKT_DLGCALL", "KW_DC_"),
    ("TYPEEXT", "skw_typeext", "SKT_TYPEEXT", "KW_TX_"),
    ("OPER", "skw_oper", "SKT_OPER", "KW_"),
]
SEC_TAGS = {t[0]: t for t in SECONDARY}

SIGS = {
    ("STMT", "list"): "void {}(void)",
    ("STMT", "exec"): "int {}(int code)",
    ("SEC", "list"): "int {}(const char *name)",
    ("SEC", "exec"): "void {}(RES *res)",
}

IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class DefError(Exception):
    pass


def parse(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            try:
                cols = shlex.split(text, posix=True)
            except ValueError as e:
                raise DefError(f"{path}:{n}: {e}")
            if len(cols) != 8:
                raise DefError(f"{path}:{n}: expected 8 columns, found {len(cols)}")
            tab, ident, code, name, flags, yacc, lst, exe = cols
            if tab != "STMT" and tab not in SEC_TAGS:
                raise DefError(f"{path}:{n}: unknown table {tab}")
            if not IDENT.match(ident):
                raise DefError(f"{path}:{n}: bad id {ident}")
            try:
                code = int(code, 16)
                yacc = int(yacc, 0)
                if tab == "STMT":
                    flags = int(flags, 16)
                elif flags != "-":
                    raise ValueError("secondary rows have no flags")
            except ValueError as e:
                raise DefError(f"{path}:{n}: {e}")
            if not 0 < code < 0x10000:
                raise DefError(f"{path}:{n}: code 0x{code:x} out of range")
            if any(ord(c) < 0x20 or ord(c) > 0x7e for c in name):
                raise DefError(f"{path}:{n}: name must be printable ASCII")
            for fn in (lst, exe):
                if fn != "-" and not IDENT.match(fn):
                    raise DefError(f"{path}:{n}: bad function name {fn}")
            rows.append(dict(line=n, tab=tab, id=ident, code=code, name=name,
                             flags=flags, yacc=yacc, list=lst, exec=exe))
    return rows


def check(rows, path):
    # Rows of one table must stand together.
    seen_tabs = []
    for r in rows:
        if not seen_tabs or seen_tabs[-1] != r["tab"]:
            if r["tab"] in seen_tabs:
                raise DefError(f"{path}:{r['line']}: rows of table {r['tab']} are split")
            seen_tabs.append(r["tab"])
    consts = {}
    for r in rows:
        prefix = "KW_" if r["tab"] == "STMT" else SEC_TAGS[r["tab"]][3]
        r["const"] = prefix + r["id"]
        if r["const"] in consts:
            raise DefError(f"{path}:{r['line']}: constant {r['const']} also on line {consts[r['const']]}")
        consts[r["const"]] = r["line"]
    stmt_codes = {}
    sec_codes = {}
    for r in rows:
        codes = stmt_codes if r["tab"] == "STMT" else sec_codes
        if r["code"] in codes:
            raise DefError(f"{path}:{r['line']}: code 0x{r['code']:x} also on line {codes[r['code']]}")
        codes[r["code"]] = r["line"]
    # One function name, one signature.
    sig_of = {}
    for r in rows:
        kind = "STMT" if r["tab"] == "STMT" else "SEC"
        for col in ("list", "exec"):
            fn = r[col]
            if fn == "-":
                continue
            sig = SIGS[(kind, col)]
            if fn in sig_of and sig_of[fn] != sig:
                raise DefError(f"{path}:{r['line']}: {fn} is used with two signatures")
            sig_of[fn] = sig
    return sig_of


def cstr(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


# The index of the tables, as pkeywd.cpp and skeywd.cpp walk it: rows of a
# code bucket in table order (secondary tables in index order), name chains
# of the first character with the extended rows first and each kind in
# table order; every statement chain ends in IMPLIED_LET. Built here, so a
# start writes none of the rows.
PK_BUCKETS, SK_BUCKETS, CHAINS = 512, 256, 32


def link_rows(refs, bucket_of, chain_order, tail=None):
    """refs: (row, C expression) in index order. Returns the next_code and
    next_name expression of each row, the bucket heads and the chain heads."""
    nxt_code = ["nullptr"] * len(refs)
    nxt_name = ["nullptr"] * len(refs)
    heads = {}
    last = {}
    for i, (r, _) in enumerate(refs):
        b = bucket_of(r["code"])
        if b in last:
            nxt_code[last[b]] = refs[i][1]
        else:
            heads[b] = refs[i][1]
        last[b] = i
    chain_heads = {}
    chain_last = {}
    for i in chain_order:
        c = ord(refs[i][0]["name"][0]) & (CHAINS - 1)
        if c in chain_last:
            nxt_name[chain_last[c]] = refs[i][1]
        else:
            chain_heads[c] = refs[i][1]
        chain_last[c] = i
    if tail is not None:
        for c in range(CHAINS):
            if c in chain_last:
                nxt_name[chain_last[c]] = refs[tail][1]
            else:
                chain_heads[c] = refs[tail][1]
    return nxt_code, nxt_name, heads, chain_heads


def gen_tables(rows):
    out = ["// Generated by tools/genkw.py from parser/src/keywords.def. Do not edit.",
           '#include "pkeywd.h"', '#include "skeywd.h"', '#include "kwfuncs.h"', ""]
    stmt_rows = [r for r in rows if r["tab"] == "STMT"]
    srefs = [(r, f"pkeywd_table + {i}") for i, r in enumerate(stmt_rows)]
    let = [i for i, r in enumerate(stmt_rows) if r["id"] == "IMPLIED_LET"]
    if len(let) != 1:
        raise DefError("the statement table needs one IMPLIED_LET row")
    let = let[0]
    order = [i for ext in (True, False) for i, r in enumerate(stmt_rows)
             if i != let and r["name"] and bool(r["code"] & 0x8000) == ext]
    p_next_code, p_next_name, p_heads, p_chains = link_rows(
        srefs, lambda c: (c >> 2) & (PK_BUCKETS - 1), order, tail=let)

    out.append("PRIMARY_KEYWORD pkeywd_table[] = {")
    n = 0
    for i, r in enumerate(stmt_rows):
        lst = r["list"] if r["list"] != "-" else "nullptr"
        exe = r["exec"] if r["exec"] != "-" else "kw_exec_none"
        out.append(f"    {{0x{r['code']:04x}, {cstr(r['name'])}, 0x{r['flags']:02x}, {r['yacc']}, "
                   f"{lst}, {exe}, {p_next_code[i]}, {p_next_name[i]}}},")
        n += 1
    out.append("    {0, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},")
    out.append("};")
    out.append(f"const int pkeywd_count = {n};")
    out.append("")
    out += head_table("PRIMARY_KEYWORD *const pkeywd_code_head[512]", p_heads, PK_BUCKETS)
    out += head_table("PRIMARY_KEYWORD *const pkeywd_name_head[32]", p_chains, CHAINS)

    sec_refs = []
    for tag, arr, _, _ in SECONDARY:
        sec_refs += [(r, f"{arr} + {i}") for i, r in enumerate(x for x in rows if x["tab"] == tag)]
    order = [i for ext in (True, False) for i, (r, _) in enumerate(sec_refs)
             if r["tab"] == "FUNC" and r["name"] and bool(r["code"] & 0x8000) == ext]
    s_next_code, s_next_name, s_heads, s_chains = link_rows(
        sec_refs, lambda c: c & (SK_BUCKETS - 1), order)
    k = 0
    for tag, arr, enum, _ in SECONDARY:
        out.append(f"SECONDARY_KEYWORD {arr}[] = {{")
        for r in rows:
            if r["tab"] != tag:
                continue
            lst = r["list"] if r["list"] != "-" else "nullptr"
            exe = r["exec"] if r["exec"] != "-" else "skw_exec_none"
            out.append(f"    {{0x{r['code']:04x}, {cstr(r['name'])}, {r['yacc']}, {lst}, {exe}, "
                       f"{s_next_code[k]}, {s_next_name[k]}}},")
            k += 1
        out.append("    {0, nullptr, 0, nullptr, nullptr, nullptr, nullptr},")
        out.append("};")
    out.append("")
    out += head_table("SECONDARY_KEYWORD *const skeywd_code_head[256]", s_heads, SK_BUCKETS)
    out += head_table("SECONDARY_KEYWORD *const skeywd_name_head[32]", s_chains, CHAINS)
    out.append("SECONDARY_KEYWORD *const skeywd_tables[SKT_COUNT] = {")
    out.append("    " + ", ".join(t[1] for t in SECONDARY) + ",")
    out.append("};")
    out.append("")
    # The row of every token word (the first row of a code in the order of
    # the code buckets: tables in index order, rows in table order). Being
    # constant data, the tables cost a start no writes: only the pages of
    # the codes a program runs are ever read.
    stmt = {}
    for r, ref in srefs:
        stmt.setdefault(r["code"], ref)
    sec = {}
    for r, ref in sec_refs:
        sec.setdefault(r["code"], ref)
    out += by_code_table("PRIMARY_KEYWORD *const pkeywd_by_code[0x10000]", stmt)
    # The row each statement code runs: the same rows, and for a code
    # without one the row whose handler gives 1004, so that beginning a
    # line is a load without a test.
    out.append("#define U &pkw_unlisted_row")
    out += by_code_table("PRIMARY_KEYWORD *const pkeywd_run_row[0x10000]", stmt, "U")
    out.append("#undef U")
    out.append("")
    out += by_code_table("SECONDARY_KEYWORD *const skeywd_by_code[0x10000]", sec)
    # The row each token word runs: the same rows, and for a word without
    # one the row whose handler fails an internal check, so that running a
    # word is two loads without a test.
    out.append("#define U &skw_unlisted_row")
    out += by_code_table("SECONDARY_KEYWORD *const skeywd_run_row[0x10000]", sec, "U")
    out.append("#undef U")
    out.append("")
    return "\n".join(out) + "\n"


def head_table(decl, heads, size):
    out = [decl + " = {"]
    for i in range(size):
        out.append(f"    {heads.get(i, 'nullptr')},")
    out.append("};")
    out.append("")
    return out


def by_code_table(decl, rows_by_code, none="0"):
    """A 0x10000-entry table: the row of each code, none for the others;
    runs of empty entries are written 16 to a line."""
    out = [decl + " = {"]
    for base in range(0, 0x10000, 16):
        cells = [rows_by_code.get(c, none) for c in range(base, base + 16)]
        if all(c == none for c in cells):
            out.append("    " + ",".join(cells) + ",")
        else:
            for c, v in zip(range(base, base + 16), cells):
                out.append(f"    {v},  // 0x{c:04x}" if v != none else f"    {none},")
    out.append("};")
    out.append("")
    return out


def gen_codes(rows):
    out = ["// Generated by tools/genkw.py from parser/src/keywords.def. Do not edit.",
           "// Token codes of every keyword row; the naming rule is in keywords.def.",
           "#pragma once", ""]
    last = None
    for r in rows:
        if r["tab"] != last:
            out.append("")
            out.append(f"// {r['tab']}")
            last = r["tab"]
        comment = f"  // {r['name']}" if r["name"] else ""
        out.append(f"constexpr unsigned {r['const']} = 0x{r['code']:04x};{comment}")
    return "\n".join(out) + "\n"


def gen_funcs(sig_of):
    out = ["// Generated by tools/genkw.py from parser/src/keywords.def. Do not edit.",
           "// The list and exec functions named in the keyword tables.",
           "#pragma once", "", "struct RES;", ""]
    for fn in sorted(sig_of):
        out.append(sig_of[fn].format(fn) + ";")
    return "\n".join(out) + "\n"


# Function classes: the argument shape of every function in the class.
FUNC_CLASSES = {
    293: "FN_NOARG", 294: "FN_NUM", 295: "FN_NUMS", 296: "FN_STR", 297: "FN_STR2",
    298: "FN_STRRES", 299: "FN_STR_STR", 300: "FN_NUM_STR", 301: "FN_STR_NUM",
    302: "FN_OPTARG", 303: "FN_USER", 304: "FN_ARRAY", 306: "FN_DBEXPLAIN",
    307: "FN_TYPEOF", 308: "FN_SIZEOF",
}
# Statement classes that are named by their role too.
STMT_CLASS_NAMES = {328: "SECOND_ROW", 426: "NUMEXPR", 429: "NOARGS"}


def gen_classes(rows):
    """One constant per syntax class and row: SY_<name> = the yacc token.

    Every row names its own class, so a row added to a table never renames
    a class the parser uses. Word classes (283-291) mean something different
    in every word table, so their names carry the table's prefix
    (SY_DL_FREE); statement classes are named after their rows (SY_PRINT,
    SY_DISP), and three of them by their role as well; function classes
    after the shape of their arguments (SY_FN_NUM).
    """
    out = ["// Generated by tools/genkw.py from parser/src/keywords.def. Do not edit.",
           "// The parser's syntax classes (the yacc column) by name.",
           "#pragma once", ""]
    names = {}

    def emit(name, value, rest):
        if name in names:
            if names[name] != value:
                raise DefError(f"syntax class name {name} stands for {names[name]} and {value}")
            return
        names[name] = value
        out.append(f"constexpr int SY_{name} = {value};  // {rest}")

    for r in rows:
        if r["tab"] != "STMT" and 283 <= r["yacc"] <= 291:
            prefix = SEC_TAGS[r["tab"]][3][3:]
            emit(f"{prefix}{r['id']}", r["yacc"], f"{r['tab']} word {r['name'].strip()!r}")
    for value in sorted(FUNC_CLASSES):
        emit(FUNC_CLASSES[value], value, "function class")
    for value in sorted(STMT_CLASS_NAMES):
        emit(STMT_CLASS_NAMES[value], value, "statement class")
    for r in rows:
        if r["tab"] == "STMT" and 328 <= r["yacc"] <= 489:
            emit(r["id"], r["yacc"], f"statement {r['name'].strip()!r}")
    return "\n".join(out) + "\n"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    if len(sys.argv) != 3:
        print("usage: genkw.py KEYWORDS.DEF OUTDIR", file=sys.stderr)
        return 2
    src, outdir = sys.argv[1], sys.argv[2]
    try:
        rows = parse(src)
        sig_of = check(rows, src)
    except DefError as e:
        print(f"genkw: {e}", file=sys.stderr)
        return 1
    os.makedirs(outdir, exist_ok=True)
    write_if_changed(os.path.join(outdir, "kwtables.cpp"), gen_tables(rows))
    write_if_changed(os.path.join(outdir, "kwcodes.h"), gen_codes(rows))
    write_if_changed(os.path.join(outdir, "kwfuncs.h"), gen_funcs(sig_of))
    try:
        classes = gen_classes(rows)
    except DefError as e:
        print(f"genkw: {e}", file=sys.stderr)
        return 1
    write_if_changed(os.path.join(outdir, "kwclass.h"), classes)
    return 0


if __name__ == "__main__":
    sys.exit(main())
