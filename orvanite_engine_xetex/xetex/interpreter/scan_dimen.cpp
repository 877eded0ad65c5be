/* Dimensions, glue, rule specifications and the expressions of \numexpr,
 * \dimexpr, \glueexpr and \muexpr. A dimension is read as an integer part,
 * a decimal fraction kept to 17 digits and a unit; every step keeps TeX's
 * exact rounding and reports overflow as "Dimension too large" or, inside an
 * expression, once at its end as "Arithmetic overflow". */
#include "xetex.h"

#include <stdlib.h>

// Turns written dimensions, glue and arithmetic expressions into scaled integers of 65536 per
// point, or into glue specs. xetex_scan_dimen is the base: it gathers an integer part in cur_val
// and a fraction in f, applies the unit and then the sign. scan_glue calls it for up to three
// components and reads cur_order after the stretch and shrink. scan_expr uses these scanners for
// its operands and keeps unfinished outer levels on a stack of nodes. Results come back in
// cur_val, while arith_error collects overflow until it is reported.
static const int32_t default_rule = 26214; /* 0.4pt */

// Only reports. The callers go on with the number they have, which is what makes 1mu count as 1pt.
void mu_error(void)
{
    error_here_with_diagnostic("Incompatible glue units");
    capture_to_diagnostic(NULL);
    help_lines(1, "I'm going to assume that 1mu=1pt when they're mixed.");
    error();
}

/* Reads signs (with spaces between them) and leaves the first other token
 * current; returns whether the sign is negative. */
static bool scan_signs(void)
{
    bool negative = false;
    do {
        do {
            get_x_token();
        } while (cur_cmd == spacer);
        if (cur_tok == other_token + '-') {
            negative = !negative;
            cur_tok = other_token + '+';
        }
    } while (cur_tok == other_token + '+');
    return negative;
}

// For the units below, parameter 6 is the quad used by em and 5 the x-height used by ex.
static inline int32_t font_param(int32_t f, int32_t n) { return font_info[param_base[f] + n].b32.s1; }

/* The unit conversions after "in", "pc", ... as numerator / denominator. */
static void apply_ratio(int32_t num, int32_t denom, int32_t *f)
{
    // The remainder of the integer part is carried into the fraction. For 1.5in, 1 * 7227 / 100
    // gives 72 with remainder 27, and f becomes (7227 * 32768 + 65536 * 27) / 100 = 2385838.
    cur_val = xn_over_d(cur_val, num, denom);
    *f = (int32_t) (((int64_t) num * *f + (int64_t) 65536 * tex_remainder) / denom);
    // Whole points move out of f, leaving it below 65536: 2385838 adds 36 to 72 and leaves 26542,
    // so 1.5in is 108.405pt.
    cur_val = cur_val + (*f / 65536);
    *f = *f % 65536;
}

// mu asks for math units and inf allows fil units. With shortcut the number is already in cur_val
// and only its unit is read. Without requires_units the scan stops after the number.
void xetex_scan_dimen(bool mu, bool inf, bool shortcut, bool requires_units)
{
    bool negative = false;
    int32_t f = 0;
    int32_t v;
    int32_t save_cur_val;

    arith_error = false;
    cur_order = normal;

    if (!shortcut) {
        negative = scan_signs();
        if (cur_cmd >= min_internal && cur_cmd <= max_internal) {
            if (mu) {
                scan_something_internal(mu_val, false);
                if (cur_val_level >= glue_val) {
                    // Glue is reduced to its width, which must be fetched before the reference is
                    // given up.
                    v = width(cur_val);
                    delete_glue_ref(cur_val);
                    cur_val = v;
                }
                if (cur_val_level == mu_val)
                    goto attach_sign;
                if (cur_val_level != int_val)
                    mu_error();
            } else {
                // A dimension is complete as it stands. An integer falls through and becomes the
                // factor of the unit that follows.
                scan_something_internal(dimen_val, false);
                if (cur_val_level == dimen_val)
                    goto attach_sign;
            }
        } else {
            back_input();
            if (cur_tok == continental_point_token)
                cur_tok = point_token;
            // A number that begins with its point, such as .5pt, has no integer part, and scan_int
            // would complain of a missing number.
            if (cur_tok != point_token) {
                scan_int();
            } else {
                radix = 10;
                cur_val = 0;
            }
            if (cur_tok == continental_point_token)
                cur_tok = point_token;
            // cur_tok is still the token that ended the integer, though it has been put back, so
            // the point is read again below.
            if (radix == 10 && cur_tok == point_token) {
                /* The decimal fraction: keep the first 17 digits. */
                unsigned char digits[17];
                int32_t k = 0;
                get_token(); /* the point itself */
                while (true) {
                    get_x_token();
                    if (cur_tok > zero_token + 9 || cur_tok < zero_token)
                        break;
                    // Further digits are read past but not stored.
                    if (k < 17)
                        digits[k++] = (unsigned char) (cur_tok - zero_token);
                }
                // Works from the last digit to the first in units of 1/131072 and then rounds to
                // 1/65536. For .4, 4 * 131072 / 10 is 52428, and (52428 + 1) / 2 gives 26214.
                int32_t a = 0;
                for (int32_t kk = k; kk > 0; kk--)
                    a = (a + digits[kk - 1] * two) / 10;
                f = (a + 1) / 2;
                if (cur_cmd != spacer)
                    back_input();
            }
        }
    }

    // A negative internal integer hands its sign to the flag, so that the unit arithmetic sees a
    // nonnegative number.
    if (cur_val < 0) {
        negative = !negative;
        /* The most negative integer has no positive counterpart; one less in
         * magnitude is as far out of range for every unit. */
        cur_val = (cur_val == INT32_MIN) ? TEX_INFINITY : -cur_val;
    }

    if (!requires_units)
        goto attach_fraction_only;

    if (inf && scan_keyword("fil")) {
        cur_order = fil;
        while (scan_keyword("l")) {
            // Each further l raises the order by one, so fill and filll take one and two rounds
            // here. Any l beyond that is reported and the order stays at filll.
            if (cur_order == filll) {
                error_here_with_diagnostic("Illegal unit of measure (replaced by filll)");
                capture_to_diagnostic(NULL);
                help_lines(1, "I dddon't go any higher than filll.");
                error();
            } else {
                cur_order++;
            }
        }
        goto attach_fraction;
    }

    // Reading an internal quantity as the unit overwrites cur_val, so the factor is kept aside.
    save_cur_val = cur_val;
    do {
        get_x_token();
    } while (cur_cmd == spacer);

    if (cur_cmd < min_internal || cur_cmd > max_internal) {
        back_input();
    } else {
        if (mu) {
            scan_something_internal(mu_val, false);
            if (cur_val_level >= glue_val) {
                v = width(cur_val);
                delete_glue_ref(cur_val);
                cur_val = v;
            }
            if (cur_val_level != mu_val)
                mu_error();
        } else {
            scan_something_internal(dimen_val, false);
        }
        v = cur_val;
        goto found;
    }

    if (mu) {
        // A missing mu is reported and then assumed. The wrong text stays in the input.
        if (!scan_keyword("mu")) {
            error_here_with_diagnostic("Illegal unit of measure (mu inserted)");
            capture_to_diagnostic(NULL);
            help_lines(4, "The unit of measurement in math glue must be mu.",
                       "To recover gracefully from this error, it's best to",
                       "delete the erroneous units; e.g., type `2' to delete",
                       "two letters. (See Chapter 27 of The TeXbook.)");
            error();
        }
        goto attach_fraction;
    }

    if (scan_keyword("em")) {
        v = font_param(cur_font(), 6);
        get_x_token();
        if (cur_cmd != spacer)
            back_input();
        goto found;
    }
    if (scan_keyword("ex")) {
        v = font_param(cur_font(), 5);
        get_x_token();
        if (cur_cmd != spacer)
            back_input();
        goto found;
    }

    if (scan_keyword("true")) {
        prepare_mag();
        if (int_par(mag_code) != 1000) {
            // Divides by the magnification, so that magnifying later restores the stated size:
            // with \mag at 2000, 10truept is stored as 5pt.
            apply_ratio(1000, int_par(mag_code), &f);
        }
    }

    if (scan_keyword("pt"))
        goto attach_fraction;
    // Each ratio converts the number to points. sp instead jumps past the scaling, so its fraction
    // is dropped and 3.7sp gives 3.
    if (scan_keyword("in"))
        apply_ratio(7227, 100, &f);
    else if (scan_keyword("pc"))
        apply_ratio(12, 1, &f);
    else if (scan_keyword("cm"))
        apply_ratio(7227, 254, &f);
    else if (scan_keyword("mm"))
        apply_ratio(7227, 2540, &f);
    else if (scan_keyword("bp"))
        apply_ratio(7227, 7200, &f);
    else if (scan_keyword("dd"))
        apply_ratio(1238, 1157, &f);
    else if (scan_keyword("cc"))
        apply_ratio(14856, 1157, &f);
    else if (scan_keyword("sp"))
        goto done;
    else {
        error_here_with_diagnostic("Illegal unit of measure (pt inserted)");
        capture_to_diagnostic(NULL);
        help_lines(6, "Dimensions can be in units of em, ex, in, pt, pc,",
                   "cm, mm, dd, cc, bp, or sp; but yours is a new one!",
                   "I'll assume that you meant to say pt, for printer's points.",
                   "To recover gracefully from this error, it's best to",
                   "delete the erroneous units; e.g., type `2' to delete",
                   "two letters. (See Chapter 27 of The TeXbook.)");
        error();
    }

attach_fraction:
    // 16384 * 65536 is 2^30, just beyond the largest dimension, so the test comes before the
    // multiplication.
    if (cur_val >= 16384)
        arith_error = true;
    else
        cur_val = cur_val * unity + f;
done:
    // One optional space after the unit is absorbed.
    get_x_token();
    if (cur_cmd != spacer)
        back_input();
    goto attach_sign;

found:
    // The integer part and the fraction multiply the unit separately. For 2.5 times a 20pt
    // quantity, 2 * 1310720 + 655360 is 3276800, or 50pt.
    cur_val = mult_and_add(save_cur_val, v, xn_over_d(v, f, 65536), max_dimen);
    goto attach_sign;

attach_fraction_only:
    // Scales like attach_fraction but reads no further token, since there was no unit and a space
    // after the number has already been dealt with.
    if (cur_val >= 16384)
        arith_error = true;
    else
        cur_val = cur_val * unity + f;

attach_sign:
    // INT32_MIN is tested first because abs cannot represent its magnitude.
    if (arith_error || cur_val == INT32_MIN || abs(cur_val) >= 0x40000000) {
        error_here_with_diagnostic("Dimension too large");
        capture_to_diagnostic(NULL);
        help_lines(2, "I can't work with sizes bigger than about 19 feet.",
                   "Continue and I'll use the largest value I can.");
        error();
        // The sign is still applied afterwards, so a huge negative size becomes -max_dimen.
        // Clearing arith_error keeps a caller from reporting the same overflow again.
        cur_val = max_dimen;
        arith_error = false;
    }
    if (negative)
        cur_val = -cur_val;
}

void scan_dimen(bool mu, bool inf, bool shortcut) { xetex_scan_dimen(mu, inf, shortcut, true); }

// Yields the number times 65536, so 1.5 gives 98304.
void scan_decimal(void) { xetex_scan_dimen(false, false, false, false); }

void scan_glue(int32_t level)
{
    bool mu = (level == mu_val);
    bool negative = scan_signs();

    if (cur_cmd >= min_internal && cur_cmd <= max_internal) {
        // The sign is passed along and applied to the internal value there, so this branch does
        // not negate again.
        scan_something_internal(level, negative);
        if (cur_val_level >= glue_val) {
            if (cur_val_level != level)
                mu_error();
            return;
        }
        // The integer already in cur_val becomes the factor of the unit that follows, which is why
        // shortcut is true.
        if (cur_val_level == int_val)
            scan_dimen(mu, false, true);
        else if (level == mu_val)
            mu_error();
    } else {
        back_input();
        scan_dimen(mu, false, false);
        // The leading sign belongs to the width alone: -1pt plus 2pt has a stretch of +2pt.
        if (negative)
            cur_val = -cur_val;
    }

    // A private copy is needed because the shared zero spec must not be altered. The reference
    // passes to the caller with cur_val.
    int32_t q = new_spec(zero_glue);
    width(q) = cur_val;
    if (scan_keyword("plus")) {
        scan_dimen(mu, true, false);
        // cur_order has to be saved before the scan for the minus part resets it.
        stretch(q) = cur_val;
        stretch_order(q) = cur_order;
    }
    if (scan_keyword("minus")) {
        scan_dimen(mu, true, false);
        shrink(q) = cur_val;
        shrink_order(q) = cur_order;
    }
    cur_val = q;
}

// cur_cmd must still be the rule command on entry. Dimensions that are not given keep the running
// value set by new_rule. The keywords may come in any order and be repeated, and the last one
// counts.
int32_t scan_rule_spec(void)
{
    int32_t q = new_rule();
    if (cur_cmd == vrule) {
        width(q) = default_rule;
    } else {
        height(q) = default_rule;
        depth(q) = 0;
    }
    while (true) {
        if (scan_keyword("width")) {
            scan_dimen(false, false, false);
            width(q) = cur_val;
        } else if (scan_keyword("height")) {
            scan_dimen(false, false, false);
            height(q) = cur_val;
        } else if (scan_keyword("depth")) {
            scan_dimen(false, false, false);
            depth(q) = cur_val;
        } else {
            break;
        }
    }
    return q;
}

/* ---------------------------------------------------------------- expressions */

enum { expr_none = 0, expr_add = 1, expr_sub = 2, expr_mult = 3, expr_div = 4, expr_scale = 5 };
// Word 0 holds the link, the type and the packed operators; the other three hold e, t and n.
static const int32_t expr_node_size = 4;

static inline int32_t &expr_e_field(int32_t p) { return mem[p + 1].b32.s1; }
static inline int32_t &expr_t_field(int32_t p) { return mem[p + 2].b32.s1; }
static inline int32_t &expr_n_field(int32_t p) { return mem[p + 3].b32.s1; }

// The limit is compared with a difference, so the sum is formed only when it fits: with a limit of
// 2147483647 and x = 2000000000, y may be at most 147483647. On overflow the result is 0 and
// arith_error is set.
static int32_t add_or_sub(int32_t x, int32_t y, int32_t max_answer, bool negative)
{
    int32_t a = 0;
    if (negative)
        y = -y;
    if (x >= 0) {
        if (y <= max_answer - x)
            a = x + y;
        else
            arith_error = true;
    } else if (y >= -max_answer - x) {
        a = x + y;
    } else {
        arith_error = true;
    }
    return a;
}

/* n / d rounded to the nearest integer, halves away from zero. */
static int32_t quotient(int32_t n, int32_t d)
{
    bool negative;
    int32_t a;
    if (d == 0) {
        arith_error = true;
        return 0;
    }
    if (d > 0) {
        negative = false;
    } else {
        d = -d;
        negative = true;
    }
    if (n < 0) {
        n = -n;
        negative = !negative;
    }
    a = n / d;
    n = n - a * d;
    // Tests whether twice the remainder reaches d without doubling it. For 7 / 2, a is 3, n is 1
    // and d becomes -1; their sum is 0, so the result is rounded up to 4.
    d = n - d;
    if (d + n >= 0)
        a++;
    if (negative)
        a = -a;
    return a;
}

// Computes x * n / d rounded to nearest, halves away from zero, in 32-bit steps even where the
// product would not fit. It works on magnitudes and puts the sign back at the end. A zero divisor
// or a result above max_answer gives 0 and sets arith_error.
int32_t fract(int32_t x, int32_t n, int32_t d, int32_t max_answer)
{
    bool negative;
    int32_t a, f, h, r, t;

    if (d == 0)
        goto too_big;
    a = 0;
    if (d > 0) {
        negative = false;
    } else {
        d = -d;
        negative = true;
    }
    if (x < 0) {
        x = -x;
        negative = !negative;
    } else if (x == 0) {
        return 0;
    }
    if (n < 0) {
        n = -n;
        negative = !negative;
    }

    // The whole part of n / d is split off first, then that of x / d. This leaves both factors
    // below d for the loop. The zero tests in between also keep the divisions by x and n valid.
    t = n / d;
    if (t > max_answer / x)
        goto too_big;
    a = t * x;
    n = n - t * d;
    if (n == 0)
        goto found;

    t = x / d;
    if (t > (max_answer - a) / n)
        goto too_big;
    a = a + t * n;
    x = x - t * d;
    if (x == 0)
        goto found;
    if (x < n) {
        t = x;
        x = n;
        n = t;
    }

    /* floor(x*n/d + 1/2) by halving, without wider products */
    f = 0;
    // r starts at the rounding half minus d and stays negative between steps; each time it reaches
    // 0, one unit moves to f. For 2 * 2 / 3, r is -2 and h is 2; halving n turns x into 2 * 2 - 3
    // = 1 and adds 1 to f, then r rises to -1 and f stays 1.
    r = (d / 2) - d;
    h = -r;
    while (true) {
        if (n & 1) {
            r = r + x;
            if (r >= 0) {
                r = r - d;
                f++;
            }
        }
        n = n / 2;
        if (n == 0)
            break;
        if (x < h) {
            x = x + x;
        } else {
            // Forms 2 * x - d without ever holding 2 * x, which might not fit.
            t = x - d;
            x = t + x;
            f = f + n;
            // Keeping the smaller factor in n shortens the loop, since n is the one being halved.
            if (x < n) {
                if (x == 0)
                    break;
                t = x;
                x = n;
                n = t;
            }
        }
    }
    if (f > max_answer - a)
        goto too_big;
    a = a + f;

found:
    if (negative)
        a = -a;
    return a;

too_big:
    arith_error = true;
    return 0;
}

// A zero amount must have normal order, or 0fil would outrank a finite stretch when terms are
// combined.
static void normalize_glue(int32_t g)
{
    if (stretch(g) == 0)
        stretch_order(g) = normal;
    if (shrink(g) == 0)
        shrink_order(g) = normal;
}

// The wanted type comes in through cur_val_level. On each level e is the sum so far, t the current
// term, n a postponed multiplier and f the latest factor; r is the pending + or -, s the pending *
// or / and o the operator just read. a keeps the caller's arith_error, and b remembers overflow in
// this expression.
void scan_expr(void)
{
    bool a = arith_error;
    bool b = false;
    int32_t l = cur_val_level;
    int32_t r, s, o;
    int32_t e, t, f, n;
    int32_t p = TEX_NULL, q;

    // Counted once for the whole expression, because parentheses go back to restart below this
    // point.
    expand_depth_count++;
    if (expand_depth_count >= expand_depth)
        overflow("expansion depth", expand_depth);

restart:
    r = expr_none;
    e = 0;
    s = expr_none;
    t = 0;
    n = 0;

continue_:
    // After * or / the operand must be an integer, whatever the type of the expression.
    o = (s == expr_none) ? l : int_val;
    do {
        get_x_token();
    } while (cur_cmd == spacer);

    if (cur_tok == other_token + '(') {
        q = get_node(expr_node_size);
        link(q) = p;
        type(q) = (uint16_t) l;
        // r is at most 2, so both operators fit into one number: s = 3 and r = 1 give 13, which
        // splits into 13 / 4 = 3 and 13 % 4 = 1.
        subtype(q) = (uint16_t) (4 * s + r);
        expr_e_field(q) = e;
        expr_t_field(q) = t;
        expr_n_field(q) = n;
        p = q;
        l = o;
        goto restart;
    }

    back_input();
    if (o == int_val)
        scan_int();
    else if (o == dimen_val)
        scan_dimen(false, false, false);
    else if (o == glue_val)
        scan_glue(glue_val);
    else
        scan_glue(mu_val);
    f = cur_val;

found:
    do {
        get_x_token();
    } while (cur_cmd == spacer);

    if (cur_tok == other_token + '+')
        o = expr_add;
    else if (cur_tok == other_token + '-')
        o = expr_sub;
    else if (cur_tok == other_token + '*')
        o = expr_mult;
    else if (cur_tok == other_token + '/')
        o = expr_div;
    else {
        o = expr_none;
        if (p == TEX_NULL) {
            // A closing \relax is absorbed at the outermost level; any other token is left for the
            // caller.
            if (cur_cmd != relax)
                back_input();
        } else if (cur_tok != other_token + ')') {
            error_here_with_diagnostic("Missing ) inserted for expression");
            capture_to_diagnostic(NULL);
            help_lines(1, "I was expecting to see `+', `-', `*', `/', or `)'. Didn't.");
            back_error();
        }
    }

    // Scanning the operand may have cleared the flag, so the overflow state so far is put back.
    arith_error = b;
    if (l == int_val || s > expr_sub) {
        // This value cannot be negated in 32 bits, and the helpers negate their arguments.
        if (f == INT32_MIN) {
            arith_error = true;
            f = 0;
        }
    } else if (l == dimen_val) {
        if (abs(f) > max_dimen) {
            arith_error = true;
            f = 0;
        }
    } else if (abs(width(f)) > max_dimen || abs(stretch(f)) > max_dimen || abs(shrink(f)) > max_dimen) {
        arith_error = true;
        delete_glue_ref(f);
        f = new_spec(zero_glue);
    }

    switch (s) {
    case expr_none:
        // If an operator follows, the glue may be changed in place and needs its own copy. A final
        // operand is only read or handed on, so it can stay shared.
        if (l >= glue_val && o != expr_none) {
            t = new_spec(f);
            delete_glue_ref(f);
            normalize_glue(t);
        } else {
            t = f;
        }
        break;
    case expr_mult:
        if (o == expr_div) {
            // In a * b / c the product is postponed until the divisor is known, so 2000000000 * 3
            // / 4 gives 1500000000 although the product would overflow.
            n = f;
            o = expr_scale;
        } else if (l == int_val) {
            t = mult_and_add(t, f, 0, TEX_INFINITY);
        } else if (l == dimen_val) {
            t = mult_and_add(t, f, 0, max_dimen);
        } else {
            width(t) = mult_and_add(width(t), f, 0, max_dimen);
            stretch(t) = mult_and_add(stretch(t), f, 0, max_dimen);
            shrink(t) = mult_and_add(shrink(t), f, 0, max_dimen);
        }
        break;
    case expr_div:
        if (l < glue_val) {
            t = quotient(t, f);
        } else {
            width(t) = quotient(width(t), f);
            stretch(t) = quotient(stretch(t), f);
            shrink(t) = quotient(shrink(t), f);
        }
        break;
    case expr_scale:
        if (l == int_val) {
            t = fract(t, n, f, TEX_INFINITY);
        } else if (l == dimen_val) {
            t = fract(t, n, f, max_dimen);
        } else {
            width(t) = fract(width(t), n, f, max_dimen);
            stretch(t) = fract(stretch(t), n, f, max_dimen);
            shrink(t) = fract(shrink(t), n, f, max_dimen);
        }
        break;
    }

    if (o > expr_sub) {
        s = o;
    } else {
        s = expr_none;
        // The term is complete. The first one simply becomes the sum, and later ones are joined to
        // it by the operator in r.
        if (r == expr_none) {
            e = t;
        } else if (l == int_val) {
            e = add_or_sub(e, t, TEX_INFINITY, r == expr_sub);
        } else if (l == dimen_val) {
            e = add_or_sub(e, t, max_dimen, r == expr_sub);
        } else {
            width(e) = add_or_sub(width(e), width(t), max_dimen, r == expr_sub);
            if (stretch_order(e) == stretch_order(t)) {
                stretch(e) = add_or_sub(stretch(e), stretch(t), max_dimen, r == expr_sub);
            } else if (stretch_order(e) < stretch_order(t) && stretch(t) != 0) {
                stretch(e) = stretch(t);
                stretch_order(e) = stretch_order(t);
            }
            if (shrink_order(e) == shrink_order(t)) {
                shrink(e) = add_or_sub(shrink(e), shrink(t), max_dimen, r == expr_sub);
            } else if (shrink_order(e) < shrink_order(t) && shrink(t) != 0) {
                shrink(e) = shrink(t);
                shrink_order(e) = shrink_order(t);
            }
            // The sum lives in e, so the reference to t is given up. Normalizing keeps the order
            // comparison right for the next term.
            delete_glue_ref(t);
            normalize_glue(e);
        }
        r = o;
    }
    // Evaluation goes on after an overflow, so the whole expression is still consumed from the
    // input.
    b = arith_error;

    if (o != expr_none)
        goto continue_;

    if (p != TEX_NULL) {
        // The value of the parenthesis becomes the operand of the level outside it, so control
        // returns to found, where the next operator is read.
        f = e;
        q = p;
        e = expr_e_field(q);
        t = expr_t_field(q);
        n = expr_n_field(q);
        s = subtype(q) / 4;
        r = subtype(q) % 4;
        l = type(q);
        p = link(q);
        free_node(q, expr_node_size);
        goto found;
    }

    expand_depth_count--;
    if (b) {
        error_here_with_diagnostic("Arithmetic overflow");
        capture_to_diagnostic(NULL);
        help_lines(2, "I can't evaluate this expression,", "since the result is out of range.");
        error();
        if (l >= glue_val) {
            delete_glue_ref(e);
            e = zero_glue;
            // The caller receives a reference it may release, so the shared zero spec must be
            // counted once more.
            add_glue_ref(e);
        } else {
            e = 0;
        }
    }
    arith_error = a;
    cur_val = e;
    cur_val_level = (uint8_t) l;
}
