/* Integer arithmetic on scaled values with explicit overflow detection, the
 * badness of glue setting, the random-number generator behind
 * \uniformdeviate and \normaldeviate, and the elapsed-time reading. */
#include "xetex.h"

#include <cmath>
#include <cstdlib>

// The routines below raise this flag and none of them clears it, so a caller must reset it before
// a calculation whose overflow it wants to detect.
bool arith_error;
scaled tex_remainder;
int32_t randoms[55];
unsigned char j_random;
int32_t two_to_the[31];
int32_t spec_log[29];

constexpr int32_t fraction_one = 0x10000000;
constexpr int32_t fraction_half = 0x8000000;
constexpr int32_t fraction_four = 0x40000000;
constexpr int32_t el_gordo = 0x7FFFFFFF;

void init_arith_tables(void)
{
    static const int32_t logs[29] = {0,      93032640, 38612034, 17922280, 8662214, 4261238, 2113709, 1052693,
                                     525315, 262400,   131136,   65552,    32772,   16385,   8192,    4096,
                                     2048,   1024,     512,      256,      128,     64,      32,      16,
                                     8,      4,        2,        1,        1};
    for (int k = 0; k <= 30; k++)
        two_to_the[k] = (int32_t) (1u << k);
    for (int k = 0; k <= 28; k++)
        spec_log[k] = logs[k];
}

int32_t tex_round(double r)
{
    // Values outside the 32-bit range are clamped first, since converting them would be undefined.
    // The rest round halves away from zero: 2.5 gives 3 and -2.5 gives -3.
    if (r > 2147483647.0)
        return 2147483647;
    if (r < -2147483648.0)
        return INT32_MIN;
    if (r >= 0.0)
        return (int32_t) (r + 0.5);
    return (int32_t) (r - 0.5);
}

int32_t half(int32_t x)
{
    // Odd values round upward, so 7 gives 4 and -7 gives -3. The 64-bit sum keeps x + 1 defined
    // for the largest integer.
    if (x & 1)
        return (int32_t) (((int64_t) x + 1) / 2);
    return x / 2;
}

scaled mult_and_add(int32_t n, scaled x, scaled y, scaled max_answer)
{
    /* 64 bits: the bounds below must not overflow themselves */
    int64_t nn = n, xx = x, yy = y, m = max_answer;
    if (nn < 0) {
        xx = -xx;
        nn = -nn;
    }
    if (nn == 0)
        return y;
    // Dividing the bounds by nn checks that the result lies between -max_answer and max_answer
    // before the product is formed. The n = 0 exit above returns y without this check.
    if (xx <= (m - yy) / nn && -xx <= (m + yy) / nn)
        return (scaled) (nn * xx + yy);
    arith_error = true;
    return 0;
}

scaled x_over_n(scaled x, int32_t n)
{
    if (n == 0) {
        arith_error = true;
        tex_remainder = x;
        return 0;
    }
    /* the remainder takes the sign of x after n is made positive; 64 bits
     * keep the negations defined for the most negative integer */
    int64_t xx = x, nn = n;
    if (nn < 0) {
        xx = -xx;
        nn = -nn;
    }
    int64_t q, r;
    if (xx >= 0) {
        q = xx / nn;
        r = xx % nn;
    } else {
        q = -((-xx) / nn);
        r = -((-xx) % nn);
    }
    // The most negative integer divided by -1 gives 2147483648, the one quotient that does not
    // fit.
    if (q > INT32_MAX || q < INT32_MIN) {
        arith_error = true;
        tex_remainder = 0;
        return 0;
    }
    tex_remainder = (scaled) r;
    return (scaled) q;
}

scaled xn_over_d(scaled x, int32_t n, int32_t d)
{
    if (d <= 0 || n < 0) {
        /* callers pass n, d >= 0; a zero divisor is an overflow, not a crash */
        arith_error = true;
        tex_remainder = 0;
        return 0;
    }
    bool positive = x >= 0;
    int64_t p = positive ? (int64_t) x : -(int64_t) x;
    // Long division in base 32768, with u and v as partial dividends. For x = 100000, n = 3, d =
    // 7: t = 5088, u = 9 and v = 70624, so the quotient is 32768 + 10089 = 42857 and the remainder
    // is 1.
    int64_t t = (p % 32768) * n;
    int64_t u = (p / 32768) * n + (t / 32768);
    int64_t v = (u % d) * 32768 + (t % 32768);
    // Here the quotient would reach 2^30. u then stays undivided, so the returned value means
    // nothing once arith_error is set.
    if (u / d >= 32768) {
        arith_error = true;
    } else {
        u = 32768 * (u / d) + (v / d);
    }
    if (positive) {
        tex_remainder = (scaled) (v % d);
        return (scaled) u;
    }
    tex_remainder = -(scaled) (v % d);
    return -(scaled) u;
}

// Uses the same base-32768 division as xn_over_d but rounds halves away from zero, so 5 * 1 / 2
// gives 3 and -5 gives -3. It leaves tex_remainder untouched.
scaled round_xn_over_d(scaled x, int32_t n, int32_t d)
{
    if (d <= 0 || n < 0) {
        arith_error = true;
        return 0;
    }
    bool positive = x >= 0;
    int64_t p = positive ? (int64_t) x : -(int64_t) x;
    int64_t t = (p % 32768) * n;
    int64_t u = (p / 32768) * n + (t / 32768);
    int64_t v = (u % d) * 32768 + (t % 32768);
    if (u / d >= 32768)
        arith_error = true;
    else
        u = 32768 * (u / d) + (v / d);
    v = v % d;
    if (2 * v >= d)
        u++;
    return positive ? (scaled) u : -(scaled) u;
}

int32_t badness(scaled t, scaled s)
{
    if (t == 0)
        return 0;
    if (s <= 0)
        return inf_bad;
    int32_t r;
    // r approximates 297t/s, and 297 cubed is close to 100 * 2^18, so t = s yields 100. When t is
    // large and s is below 1663497 the ratio exceeds 1290 anyway, so r = t is enough to reach
    // inf_bad.
    if (t <= 7230584)
        r = (int32_t) (((int64_t) t * 297) / s);
    else if (s >= 1663497)
        r = t / (s / 297);
    else
        r = t;
    // 1290 is the largest value whose cube still fits in 31 bits.
    if (r > 1290)
        return inf_bad;
    /* A box whose wrapped size sum leaves the most negative excess asks for
     * the badness of a negative t; the cube then wraps in 32 bits, as TeX's
     * integers do, rather than overflow. */
    uint32_t cube = (uint32_t) r * (uint32_t) r * (uint32_t) r;
    return (int32_t) (cube + 0x20000u) / 0x40000;
}

void new_randoms(void)
{
    // Subtracts modulo fraction_one, which keeps the entries in 0..fraction_one-1. This loop must
    // run first: it reads old entries from 31 on, while the next loop reads the entries just
    // renewed here.
    for (int k = 0; k <= 23; k++) {
        int32_t x = randoms[k] - randoms[k + 31];
        if (x < 0)
            x += fraction_one;
        randoms[k] = x;
    }
    for (int k = 24; k <= 54; k++) {
        int32_t x = randoms[k] - randoms[k - 24];
        if (x < 0)
            x += fraction_one;
        randoms[k] = x;
    }
    j_random = 54;
}

void init_randoms(int32_t seed)
{
    // Negating as unsigned gives the most negative seed a defined magnitude, 2^31, which the loop
    // then halves to 2^27.
    uint32_t j = seed < 0 ? (uint32_t) 0 - (uint32_t) seed : (uint32_t) seed;
    while (j >= (uint32_t) fraction_one)
        j = j / 2;
    int32_t jj = (int32_t) j;
    int32_t k = 1;
    // 21 and 55 have no common factor, so the 55 steps fill each slot exactly once.
    for (int i = 0; i <= 54; i++) {
        int32_t jjj = k;
        k = jj - k;
        jj = jjj;
        if (k < 0)
            k += fraction_one;
        randoms[(i * 21) % 55] = jj;
    }
    new_randoms();
    new_randoms();
    new_randoms();
}

static int32_t next_random(void)
{
    // Values are handed out from high index to low, and a new batch is made once index 0 has been
    // used.
    if (j_random == 0)
        new_randoms();
    else
        j_random--;
    return randoms[j_random];
}

int32_t take_fraction(int32_t q, int32_t f)
{
    bool negative = false;
    if (f < 0) {
        f = -f;
        negative = true;
    }
    if (q < 0) {
        q = -q;
        negative = !negative;
    }
    int32_t n;
    if (f < fraction_one) {
        n = 0;
    } else {
        n = f / fraction_one;
        f = f % fraction_one;
        if (q <= el_gordo / n) {
            n = n * q;
        } else {
            arith_error = true;
            n = el_gordo;
        }
    }
    // The added top bit is a sentinel that stops the loop after 28 halvings. p starts at one half
    // for rounding: q = 100 and f = fraction_half bring p to 1, then (1 + 100) / 2 = 50.
    f = f + fraction_one;
    int32_t p = fraction_half;
    if (q < fraction_four) {
        do {
            if (f & 1)
                p = (p + q) / 2;
            else
                p = p / 2;
            f = f / 2;
        } while (f != 1);
    } else {
        do {
            if (f & 1)
                p = p + (q - p) / 2;
            else
                p = p / 2;
            f = f / 2;
        } while (f != 1);
    }
    // Subtracting el_gordo first lets n + p be tested without overflowing.
    int32_t be_careful = n - el_gordo;
    if (be_careful + p > 0) {
        arith_error = true;
        n = el_gordo - p;
    }
    return negative ? -(n + p) : n + p;
}

int32_t make_fraction(int32_t p, int32_t q)
{
    bool negative = false;
    if (p < 0) {
        p = -p;
        negative = true;
    }
    if (q <= 0) {
        q = -q;
        negative = !negative;
    }
    if (q == 0) {
        arith_error = true;
        return negative ? -el_gordo : el_gordo;
    }
    int32_t n = p / q;
    p = p % q;
    if (n >= 8) {
        arith_error = true;
        return negative ? -el_gordo : el_gordo;
    }
    // f starts with a leading 1 bit that ends up worth fraction_one, and n - 1 cancels it. For p =
    // 1, q = 2 the sum is fraction_half.
    n = (n - 1) * fraction_one;
    int32_t f = 1;
    do {
        int32_t be_careful = p - q;
        p = be_careful + p;
        if (p >= 0) {
            f = f + f + 1;
        } else {
            f = f + f;
            p = p + q;
        }
    } while (f < fraction_one);
    int32_t be_careful = p - q;
    if (be_careful + p >= 0)
        f++;
    return negative ? -(f + n) : f + n;
}

int32_t m_log(int32_t x)
{
    if (x <= 0)
        return 0;
    int32_t y = 1302456860;
    int32_t z = 6581195;
    // Each doubling takes the logarithm of 2 off y, with z carrying the finer digits. An argument
    // of 0x40000000 skips both loops and gives 162807120, about 2^24 times ln(2^14).
    while (x < fraction_four) {
        x = x + x;
        y -= 93032639;
        z -= 48782;
    }
    y = y + (z / unity);
    int32_t k = 2;
    while (x > fraction_four + 4) {
        z = ((x - 1) / two_to_the[k]) + 1;
        // z is halved until x - z stays at or above fraction_four, then spec_log[k] makes up for
        // the factor removed.
        while (x < fraction_four + z) {
            z = (z + 1) / 2;
            k++;
        }
        y += spec_log[k];
        x -= z;
    }
    return y / 8;
}

int32_t unif_rand(int32_t x)
{
    int32_t ax = x < 0 ? -x : x;
    int32_t y = take_fraction(ax, next_random());
    // Rounding can bring y up to ax itself; mapping that to 0 keeps the result strictly smaller in
    // magnitude than x.
    if (y == ax)
        return 0;
    return x > 0 ? y : -y;
}

int32_t norm_rand(void)
{
    int32_t x, u, l;
    // Rejection sampling: the inner loop guarantees |x| < u, so the divisor below is positive and
    // the ratio cannot overflow. The outer test uses 64 bits because both products can exceed 32.
    do {
        do {
            x = take_fraction(112429, next_random() - fraction_half);
            u = next_random();
        } while (std::abs(x) >= u);
        x = make_fraction(x, u);
        l = 139548960 - m_log(u);
    } while ((int64_t) 1024 * l < (int64_t) x * x);
    return x;
}

scaled get_microinterval(void)
{
    int32_t s, m;
    get_seconds_and_micros(&s, &m);
    // At 65536 units to the second, 32768 seconds would be 2^31, one more than a scaled can hold.
    if (s - epochseconds >= 32768)
        return -1;
    double v;
    // When the microseconds have wrapped, a second is borrowed: from 10 s 900000 to 12 s 100000
    // gives 65536 + 13107.2, cut to 78643.
    if (m >= microseconds)
        v = (double) (s - epochseconds) * 65536.0 + ((double) (m - microseconds) / 100.0) * 65536.0 / 10000.0;
    else
        v = (double) (s - epochseconds - 1) * 65536.0 +
            ((double) (m - microseconds + 1000000) / 100.0) * 65536.0 / 10000.0;
    return (scaled) v;
}
