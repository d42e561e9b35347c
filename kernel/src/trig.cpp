// Trigonometric functions: computed in double precision, with the argument
// reduced to one full circle of the angle mode first so that the exact
// multiples of a half or a quarter circle give exact zeros and the poles
// of TAN are recognised.
#include "trig.h"
#include "errcodes.h"

#include <cmath>

#include "decmath.h"
#include "jmpframe.h"
#include "nutil.h"

int trig_mode = TRIG_RAD;

void trig_reset() { trig_mode = TRIG_RAD; }

// 2^-52: the relative rounding noise of a double; distances to a pole of
// TAN below it count as zero.
static const double EPS = 2.220446049250313e-16;

// Full circle and half circle of the current mode.
static void circle(double* full, double* half)
{
    switch (trig_mode) {
    case TRIG_DEG: *full = 360; *half = 180; break;
    case TRIG_GRAD: *full = 400; *half = 200; break;
    default: *full = 2 * M_PI; *half = M_PI; break;
    }
}

// A result below the rounding noise of a double is no digit of the answer
// and becomes 0, unless the argument (in radians, within one circle) is
// itself that small: then the result is of the argument's own size
// (SIN(1E-20) and ATN(1E-20) are 1E-20). Only the result's size counts,
// so ATN of any large argument is a quarter circle.
static double denoise(double v, double arg)
{
    return std::fabs(v) < EPS && std::fabs(arg) >= EPS ? 0 : v;
}

// A double result as a REAL: 15 digits through num_error, then 14.
static void set_result(RES* r, double v)
{
    DEC x;
    num_error(m_from_double(v, &x));
    m_round_digits(&x, m_real_precision);
    r->type = VT_REAL;
    r->id = 0;
    r->v.d = x;
}

static double get_double(void)
{
    RES t;
    u_getreal(&t);
    double x;
    m_to_double(&t.v.d, &x);
    return x;
}

enum { F_SIN, F_COS, F_TAN };

// The argument is taken by its magnitude and reduced to one full circle
// (an argument within a circle stays as it is, so no digits are lost to
// adding the period); sine and tangent get the sign back afterwards, which
// makes both exactly odd and the cosine exactly even. In DEG and GRAD the
// reduction is exact, so multiples of a half circle give exact zeros. In
// RAD the circle is a rounded 2*pi, whose error grows with every turn
// taken off (SIN(1E6) would be wrong from the eleventh digit): the
// platform's functions reduce exactly, so they get the argument as it is,
// and the reduced value only finds the poles of TAN.
static void circular(RES* r, int f)
{
    double full, half;
    circle(&full, &half);
    double quarter = half / 2;
    double arg = get_double();
    bool neg = std::signbit(arg);
    double mag = std::fabs(arg);
    double x = std::fmod(mag, full);
    if (f == F_TAN && (std::fabs(x - quarter) < EPS || std::fabs(x - (quarter + half)) < EPS)) {
        DEC big;
        m_max(&big);
        r->type = VT_REAL;
        r->id = 0;
        r->v.d = big;
        num_error(ERR_TAN_ODD);
        return;
    }
    if (trig_mode != TRIG_RAD)
        x = x / (half / M_PI);
    else if (mag >= full)
        x = mag;
    double v = f == F_SIN ? std::sin(x) : f == F_COS ? std::cos(x) : std::tan(x);
    if (neg && f != F_COS)
        v = -v;
    set_result(r, denoise(v, x));
}

void sin_fn(RES* r) { circular(r, F_SIN); }
void cos_fn(RES* r) { circular(r, F_COS); }
void tan_fn(RES* r) { circular(r, F_TAN); }

enum { F_ASN, F_ACS, F_ATN };

static void inverse(RES* r, int f)
{
    double x = get_double();
    double v;
    if (f == F_ATN) {
        v = std::atan(x);
    } else {
        if (std::fabs(x) - 1 > EPS)
            raise_error(ERR_ASN_ACS_RANGE);
        // within the tolerance: the end of the domain
        if (x > 1)
            x = 1;
        if (x < -1)
            x = -1;
        v = f == F_ASN ? std::asin(x) : std::acos(x);
    }
    // judged before the result is scaled to the angle mode
    v = denoise(v, x);
    if (trig_mode == TRIG_DEG)
        v *= 57.29577951308232;
    else if (trig_mode == TRIG_GRAD)
        v *= 63.66197723675813;
    set_result(r, v);
}

void asn_fn(RES* r) { inverse(r, F_ASN); }
void acs_fn(RES* r) { inverse(r, F_ACS); }
void atn_fn(RES* r) { inverse(r, F_ATN); }

int xrad(int) { trig_mode = TRIG_RAD; return 0; }
int xdeg(int) { trig_mode = TRIG_DEG; return 0; }
int xgrad(int) { trig_mode = TRIG_GRAD; return 0; }
