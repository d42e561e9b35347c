#!/usr/bin/env python3
"""Reference tables for the decimal library, computed with Python's decimal
module.

usage: gen_dec_tables.py [--seed N] [--random N] OUTPUT

Each line of the output is one case:

    add|sub|mul|div   A B code R
    cmp               A B result
    round|trunc       A places code R
    ecvt|fcvt         A n digits decpt neg       (digits '~' when empty)
    field             A width decimals text      (blanks written as '_')
    cvasc             hextext code R
    tolong            A code value
    pack              A code hexbytes            (8 bytes)
    unpack            hexbytes code R
    dbl               hexbits n code R           (IEEE bits of the double)
    text              A n text                   (the numeric layer's text form)
    rdig              A n code R                 (rounding to n digits)

A DEC is written S:E:DIGITS: S is + - or N (null), E the base-100 exponent,
DIGITS two decimal characters per base-100 digit. The reference values are
exact decimal results rounded as the library specifies: round half up to
eight base-100 digits for division, text and the rounding step of the other
operations; addition first drops the digits of the smaller operand beyond
the ninth working position and multiplication forms no partial product
beyond it, and those truncated results are what rounds.
"""
import argparse
import random
import struct
from decimal import Decimal, getcontext, ROUND_HALF_UP, ROUND_DOWN

getcontext().prec = 400
getcontext().Emax = 100000
getcontext().Emin = -100000

OK, EOVER, EUNDER, EDIV, EBAD, EBIGEXP = 0, -1200, -1201, -1202, -1213, -1216


class Dec:
    __slots__ = ("sign", "exp", "dg")

    def __init__(self, sign, exp, dg):
        self.sign, self.exp, self.dg = sign, exp, list(dg)

    def __str__(self):
        s = {1: "+", 0: "-", 255: "N"}[self.sign]
        return "%s:%d:%s" % (s, self.exp, "".join("%02d" % d for d in self.dg))

    def null(self):
        return self.sign == 255

    def zero(self):
        return not self.dg and self.sign != 255

    def value(self):
        v = Decimal(0)
        for i, d in enumerate(self.dg):
            v += Decimal(d).scaleb(2 * (self.exp - 1 - i))
        return -v if self.sign == 0 else v


NULL = Dec(255, 0, [])
ZERO = Dec(1, 0, [])
MAX = Dec(1, 63, [99] * 7)


def e100(m):
    """The base-100 exponent of a positive value: 100^(e-1) <= m < 100^e."""
    return m.adjusted() // 2 + 1


def round_to(x, k=8, sign=None):
    """x rounded half up to k base-100 digits, with the range check of the
    library: returns (code, Dec)."""
    if x == 0:
        d = Dec(1, 0, [])
        if sign is not None:
            d.sign = sign
        return OK, d
    s = 0 if x < 0 else 1
    m = abs(x)
    e = e100(m)
    n = int(m.scaleb(-2 * (e - k)).to_integral_value(rounding=ROUND_HALF_UP))
    if n == 100 ** k:
        n //= 100
        e += 1
    dg = []
    for _ in range(k):
        dg.append(n % 100)
        n //= 100
    dg.reverse()
    while dg and dg[-1] == 0:
        dg.pop()
    code = OK
    if e > 63:
        e, code = 63, EOVER
    elif e < -64:
        e, code = -64, EUNDER
    return code, Dec(s if sign is None else sign, e, dg)


def mag_less(a, b):
    if a.exp != b.exp:
        return a.exp < b.exp
    return (a.dg + [0] * 8)[:8] < (b.dg + [0] * 8)[:8]


def ref_add(a, b):
    if a.null() or b.null():
        return OK, NULL
    if a.zero():
        return OK, b
    if b.zero():
        return OK, a
    l, s = a, b
    if mag_less(a, b):
        l, s = b, a
    d = l.exp - s.exp
    if d >= 9:
        return OK, l
    kept = Dec(s.sign, s.exp, s.dg[: 9 - d])
    return round_to(l.value() + kept.value())


def negated(b):
    if b.null() or b.zero():
        return b
    return Dec(1 - b.sign, b.exp, b.dg)


def ref_sub(a, b):
    if b.null() or not b.zero():
        return ref_add(a, negated(b))
    return OK, a


def ref_mul(a, b):
    if a.null() or b.null():
        return OK, NULL
    if a.zero() or b.zero():
        return OK, ZERO
    t = 0
    for i, x in enumerate(a.dg):
        for j, y in enumerate(b.dg):
            if i + j <= 8:
                t += x * y * 100 ** (8 - i - j)
    v = Decimal(t).scaleb(2 * (a.exp + b.exp - 10))
    return round_to(v if a.sign == b.sign else -v)


def ref_div(a, b):
    if a.null() or b.null():
        return OK, NULL
    if b.zero():
        return EDIV, ZERO
    if a.zero():
        return OK, ZERO
    return round_to(a.value() / b.value())


def ref_cmp(a, b):
    if a.null() or b.null():
        return -2
    x, y = a.value(), b.value()
    return (x > y) - (x < y)


def to_dec_exact(v):
    """A value with at most 8 base-100 digits as a Dec (no rounding)."""
    code, d = round_to(v)
    assert d.value() == v or code != OK
    return d


def ref_round(a, n, mode):
    if n < 0:
        return -1, a
    if a.null():
        return OK, a
    if a.zero():  # truncation leaves the canonical zero, rounding the value as it is
        return OK, a if mode == "round" else ZERO
    q = Decimal(1).scaleb(-n)
    v = a.value().quantize(q, rounding=ROUND_HALF_UP if mode == "round" else ROUND_DOWN)
    if v == 0:
        return OK, ZERO
    if abs(v) >= Decimal(10) ** 126:
        return EOVER, Dec(a.sign, 63, [1])
    return OK, to_dec_exact(v)


def point_pos(a):
    first = a.dg[0] if a.dg else 0
    return 2 * a.exp - (1 if first < 10 else 0)


def digit_string(a):
    s = "".join("%02d" % d for d in a.dg)
    return s[1:] if a.dg and a.dg[0] < 10 else s


def ref_efcvt(a, n, mode):
    """(digits, decpt, neg, ok) of the ecvt/fcvt forms."""
    if a.null():
        return "", 0, 0, True
    neg = 1 if a.sign == 0 else 0
    dp = point_pos(a)
    want = n + dp if mode else n
    if want < 0:
        return "", dp, neg, True
    have = len(digit_string(a))
    x = a
    if have > want:
        m = abs(a.value())
        q = Decimal(1).scaleb(dp - want)
        r = (m / q).to_integral_value(rounding=ROUND_HALF_UP) * q
        if r >= Decimal(10) ** 126:
            return "", dp, neg, False
        if r == 0:
            return "", dp, neg, True
        x = to_dec_exact(r)
        dp = point_pos(x)
        if mode:
            want = max(n + dp, 0)
    want = min(want, 151)
    s = digit_string(x)
    s = (s + "0" * want)[:want]
    return s, dp, neg, True


def ref_field(a, width, decimals):
    if a.null():
        return " " * width
    s, dp, neg, ok = ref_efcvt(a, decimals, 1)
    if not ok:
        return " " * width
    out = "-" if neg else ""
    used = 0
    if dp > 0:
        out += s[:dp]
        used = min(dp, len(s))
    else:
        out += "0"
    if decimals > 0:
        out += "."
        if dp < 0:
            out += "0" * min(-dp, decimals)
        out += s[used:]
    return (out + " " * width)[:width]


def ref_text(a, n):
    """The numeric layer's text with n significant digits."""
    if n < 1 or a.null():
        return ""
    s, p, neg, ok = ref_efcvt(a, n, 0)
    if not ok:
        s, p, neg = "1", 127, 1 if a.sign == 0 else 0
    if s[0] == "0":
        return "0"
    s = s.rstrip("0") or "0"
    need = p if p > 0 else len(s) - p
    out = "-" if neg else ""
    if need > n:
        out += s[0] + ("." + s[1:] if len(s) > 1 else "")
        out += "E%+03d" % (p - 1)
    elif p > 0:
        out += (s + "0" * p)[:p]
        if len(s) > p:
            out += "." + s[p:]
    else:
        out += "0." + "0" * (-p) + s
    return out


def ref_rdig(a, n):
    if a.null():
        return 0, a
    if a.zero():
        return 0, ZERO
    m = abs(a.value())
    q = Decimal(1).scaleb(m.adjusted() + 1 - n)
    r = (m / q).to_integral_value(rounding=ROUND_HALF_UP) * q
    if r == 0:
        return 0, ZERO
    if r >= Decimal(10) ** 126:
        nines = min(n, 14)
        r = (Decimal(10) ** nines - 1).scaleb(126 - nines)
        code = 23
    else:
        code = 0
    d = to_dec_exact(r)
    d.sign = a.sign
    return code, d


def ref_cvasc(text):
    """Texts given here are well formed numbers, optionally with blanks."""
    t = text.strip(" ")
    if not t:
        return OK, NULL
    mant = t
    for c in "eE":
        if c in t:
            mant, ex = t.split(c)
            if len(ex.lstrip("+-")) and int(ex) >= 1000 or len(ex.lstrip("+-")) and int(ex) <= -1000:
                return EBIGEXP, NULL
    neg = mant.startswith("-")
    v = Decimal(t)
    return round_to(v, sign=0 if neg else 1)


def ref_tolong(a):
    if a.null() or a.zero():
        return OK, 0
    v = int(a.value().to_integral_value(rounding=ROUND_DOWN))
    if v > 2 ** 31 - 1 or v < -(2 ** 31):
        return EOVER, 0
    return OK, v


def ref_pack(a):
    out = [0] * 8
    if a.null():
        return OK, out
    if a.zero():
        out[0] = 0xC0
        return OK, out
    m = abs(a.value())
    e = a.exp
    n = int(m.scaleb(-2 * (e - 7)).to_integral_value(rounding=ROUND_HALF_UP))
    if n == 100 ** 7:
        n //= 100
        e += 1
    code = OK
    if e > 63:
        e, n, code = 63, 100 ** 7 - 1, EOVER
    if a.sign == 0:
        n = 100 ** 7 - n
        out[0] = (63 - e) & 0xFF
    else:
        out[0] = (0xC0 + e) & 0xFF
    for i in range(7, 0, -1):
        out[i] = n % 100
        n //= 100
    return code, out


def ref_unpack(b):
    if b[0] == 0 and not any(b[1:]):
        return OK, NULL
    if any(x > 99 for x in b[1:]):
        return EBAD, NULL
    n = 0
    for x in b[1:]:
        n = n * 100 + x
    if b[0] & 0x80:
        sign, e = 1, b[0] - 192
    else:
        sign, e = 0, 63 - b[0]
        if n:
            n = 100 ** 7 - n
    if n == 0:
        return OK, ZERO
    if n < 100 ** 6:  # a leading zero digit
        return EBAD, NULL
    dg = []
    for _ in range(7):
        dg.append(n % 100)
        n //= 100
    dg.reverse()
    while dg and dg[-1] == 0:
        dg.pop()
    return OK, Dec(sign, e, dg)


def ref_double(x, n):
    if x == 0:
        return OK, ZERO
    n = min(max(n, 1), 16)
    s = "%.*e" % (n - 1, abs(x))
    dp = int(s.split("e")[1]) + 1
    if dp % 2 and n > 15:
        n = 15
        s = "%.*e" % (n - 1, abs(x))
    v = Decimal(s)
    code, d = round_to(v)
    d.sign = 0 if x < 0 else 1
    return code, d


# ----------------------------------------------------------- case generation

EXPS = [-64, -63, -1, 0, 1, 2, 62, 63]


def rand_digits(rng, nd):
    style = rng.random()
    if style < 0.15:
        dg = [99] * nd
    elif style < 0.25:
        dg = [rng.choice([0, 99]) for _ in range(nd)]
    elif style < 0.35:
        dg = [rng.choice([49, 50, 51, 99, 0, 1]) for _ in range(nd)]
    else:
        dg = [rng.randrange(100) for _ in range(nd)]
    if dg[0] == 0:
        dg[0] = rng.randrange(1, 100)
    if dg[-1] == 0:
        dg[-1] = rng.randrange(1, 100)
    return dg


def rand_dec(rng, exps=None):
    r = rng.random()
    if r < 0.02:
        return Dec(255, 0, [])
    if r < 0.04:
        return Dec(rng.choice([0, 1]), 0, [])
    if r < 0.06:
        return Dec(rng.choice([0, 1]), 63, [99] * 7)
    if r < 0.10:  # a power of 100
        return Dec(rng.choice([0, 1]), rng.choice(EXPS + [rng.randrange(-64, 64)]), [1])
    nd = rng.randrange(1, 9)
    if exps is not None:
        e = exps
    elif rng.random() < 0.5:
        e = rng.choice(EXPS)
    else:
        e = rng.randrange(-64, 64)
    return Dec(rng.choice([0, 1]), e, rand_digits(rng, nd))


def near(rng, a):
    """An operand whose exponent lies within reach of a's."""
    if a.null() or a.zero() or rng.random() < 0.1:
        return rand_dec(rng)
    d = rng.choice([0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 10])
    e = a.exp - d if rng.random() < 0.7 else a.exp + d
    e = max(-64, min(63, e))
    b = Dec(rng.choice([0, 1]), e, rand_digits(rng, rng.randrange(1, 9)))
    if rng.random() < 0.15:  # nearly cancelling
        b = Dec(1 - a.sign if a.sign in (0, 1) else 1, a.exp, list(a.dg))
        if rng.random() < 0.5 and b.dg:
            b.dg[-1] = min(99, b.dg[-1] + 1)
    return b


def ninth_digit_cases():
    """Additions whose ninth working digit is 49 or 50, with runs of 99."""
    out = []
    for ninth in (49, 50, 51):
        for lead in ([1], [99] * 8, [12, 34, 56, 78, 90, 12, 34, 56], [99] * 7 + [98]):
            a = Dec(1, 1, lead)
            b = Dec(1, 1 - 8, [ninth])
            out.append((a, b))
            out.append((a, Dec(0, 1 - 8, [ninth])))
            out.append((Dec(0, 63, lead), Dec(0, 63 - 8, [ninth])))
    return out


def hexs(bs):
    return "".join("%02x" % x for x in bs)


def texts(rng):
    """Number texts in the forms a program or a file may hold."""
    out = [" -12.5E+3", "-0", "0", "000.000", ".5", "5.", "+7", "1E1000", "1E-1000",
           "1e999", "1E-131", "1E-130", "1E+126", "9.99999999999999999E+125",
           "99999999999999995", "9999999999999999.5", "0.000000000000000000001234",
           "1234567890123456789012", "123456789012345678901234567890.123"]
    for _ in range(400):
        nd = rng.randrange(1, 24)
        dg = "".join(rng.choice("0123456789" if rng.random() < 0.7 else "0499599")
                     for _ in range(nd))
        p = rng.randrange(0, nd + 1)
        body = dg[:p] + ("." if rng.random() < 0.8 else "") + dg[p:]
        if body in (".", ""):
            body = "0"
        if rng.random() < 0.4:
            body += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randrange(0, 140))
        sign = rng.choice(["", "", "-", "+"])
        pre = " " * rng.choice([0, 0, 1, 3])
        post = " " * rng.choice([0, 0, 1])
        out.append(pre + sign + body + post)
    return out


def doubles(rng):
    xs = [0.1, 0.5, 1.0, 1 / 3, 10 / 3, 2 / 3, 123456.789, 1e-5, 1e100, 1e-100, 1e126,
          9.99999999999999e125, 1e127, 1e-130, 1e-131, 2.0 ** 60, 5e-324, 1.7976931348623157e308,
          0.3, 1e15 + 0.3]
    for _ in range(150):
        xs.append(rng.uniform(-1, 1) * 10 ** rng.randrange(-135, 135))
    return xs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("output")
    ap.add_argument("--seed", type=int, default=20261218)
    ap.add_argument("--random", type=int, default=500,
                    help="random cases per arithmetic operation")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    lines = ["# generated by tools/gen_dec_tables.py --seed %d --random %d"
             % (args.seed, args.random)]
    add = lines.append

    pairs = ninth_digit_cases()
    specials = [NULL, ZERO, Dec(0, 0, []), MAX, Dec(0, 63, [99] * 7), Dec(1, 1, [1]),
                Dec(0, 1, [1]), Dec(1, -63, [1]), Dec(1, -64, [1]), Dec(1, 1, [99] * 8),
                Dec(1, 0, [33] * 8), Dec(1, 1, [3])]
    for a in specials:
        for b in specials:
            pairs.append((a, b))
    for _ in range(args.random):
        a = rand_dec(rng)
        pairs.append((a, near(rng, a)))
    # small divisors whose quotients end in a ninth digit of exactly 50, 25, 75 ...
    for _ in range(60):
        a = Dec(rng.choice([0, 1]), rng.randrange(-20, 20), rand_digits(rng, 8))
        b = Dec(rng.choice([0, 1]), rng.randrange(-3, 4), [rng.choice([2, 4, 8, 16, 20, 40, 80, 3, 7])])
        pairs.append((a, b))
    # quotients whose ninth digit is 49 or 50, found by search
    found = {49: 0, 50: 0}
    while min(found.values()) < 25:
        a = Dec(rng.choice([0, 1]), rng.randrange(-5, 5), rand_digits(rng, rng.randrange(1, 9)))
        b = Dec(rng.choice([0, 1]), rng.randrange(-5, 5), rand_digits(rng, rng.randrange(1, 4)))
        q = abs(a.value() / b.value())
        ninth = int(q.scaleb(-2 * (e100(q) - 9))) % 100
        if ninth in found and found[ninth] < 25:
            found[ninth] += 1
            pairs.append((a, b))
    # digit counts 1 to 8 at each limit exponent
    for nd in range(1, 9):
        for e in EXPS:
            pairs.append((Dec(1, e, rand_digits(rng, nd)), Dec(rng.choice([0, 1]), e, rand_digits(rng, 9 - nd))))
    for a, b in pairs:
        for name, fn in (("add", ref_add), ("sub", ref_sub), ("mul", ref_mul), ("div", ref_div)):
            code, r = fn(a, b)
            add("%s %s %s %d %s" % (name, a, b, code, r))
        add("cmp %s %s %d" % (a, b, ref_cmp(a, b)))

    vals = [a for a, _ in pairs[: 250]] + specials
    for a in vals:
        for n in (0, 1, 2, 3, rng.randrange(4, 20), 30):
            for mode in ("round", "trunc"):
                code, r = ref_round(a, n, mode)
                add("%s %s %d %d %s" % (mode, a, n, code, r))
        for n in (1, 2, 5, 14, 15, 16, 20):
            s, p, ng, _ = ref_efcvt(a, n, 0)
            add("ecvt %s %d %s %d %d" % (a, n, s or "~", p, ng))
        for n in (0, 1, 2, 6, 14):
            s, p, ng, _ = ref_efcvt(a, n, 1)
            add("fcvt %s %d %s %d %d" % (a, n, s or "~", p, ng))
            if not a.null() and (a.zero() or a.exp < 8):
                w = rng.choice([4, 10, 30])
                add("field %s %d %d %s" % (a, w, n, ref_field(a, w, n).replace(" ", "_")))
        code, v = ref_tolong(a)
        add("tolong %s %d %d" % (a, code, v))
        code, b = ref_pack(a)
        add("pack %s %d %s" % (a, code, hexs(b)))
        if not a.null():
            for n in (6, 12, 14):
                add("text %s %d %s" % (a, n, ref_text(a, n)))
            for n in (1, 6, 14, 16):
                code, r = ref_rdig(a, n)
                add("rdig %s %d %d %s" % (a, n, code, r))
    for _ in range(300):
        b = [rng.randrange(256)] + [rng.choice([0, 99, rng.randrange(100)]) for _ in range(7)]
        code, r = ref_unpack(b)
        add("unpack %s %d %s" % (hexs(b), code, r))
    for t in texts(rng):
        code, r = ref_cvasc(t)
        add("cvasc %s %d %s" % (hexs(t.encode()), code, r))
    for x in doubles(rng):
        for n in (15, 16):
            code, r = ref_double(x, n)
            bits = struct.unpack("<Q", struct.pack("<d", x))[0]
            add("dbl %016x %d %d %s" % (bits, n, code, r))
    with open(args.output, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
