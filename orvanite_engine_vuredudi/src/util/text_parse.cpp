/* Little text parsers over a cursor and an end pointer: C identifiers,
 * decimal numbers, C string literals and lengths with TeX units. */
#include "vdd_utils.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

/* --------------------------------------------------------- text parsers */

static int is_white(int c) {
    // NUL counts as white space, as it does in PDF syntax, so it does not end a skip; only endptr
    // or another character does.
    return c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\n' || c == '\0';
}

// Fixed ASCII ranges keep the answer independent of the locale.
static int is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

static int is_digit(int c) { return c >= '0' && c <= '9'; }

void skip_white_spaces(const char **pp, const char *endptr) {
    while (*pp < endptr && is_white((unsigned char)**pp))
        (*pp)++;
}

// Gives -1 for anything but a hex digit, which read_c_litstrc uses to end a \x escape.
int xtoi(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The source need not be NUL-terminated; the copy is, and the caller frees it.
static char *copy_text(const char *start, size_t n) {
    char *result = NEW(n + 1, char);
    memcpy(result, start, n);
    result[n] = '\0';
    return result;
}

// The cursor moves only on success: "9ab" gives NULL and leaves *pp where it was.
char *parse_c_ident(const char **pp, const char *endptr) {
    const char *p = *pp;
    if (p >= endptr || (!is_alpha((unsigned char)*p) && *p != '_'))
        return NULL;
    while (p < endptr && (is_alpha((unsigned char)*p) || is_digit((unsigned char)*p) || *p == '_'))
        p++;
    char *q = copy_text(*pp, (size_t)(p - *pp));
    *pp = p;
    return q;
}

// Returns the number as new text for the caller to free, without converting it: "12.5e-3pt" gives
// "12.5e-3" and leaves the cursor at the p. Without digits the result is NULL, yet the cursor has
// moved past any sign or point read.
char *parse_float_decimal(const char **pp, const char *endptr) {
    const char *p = *pp;
    if (p >= endptr)
        return NULL;
    if (*p == '+' || *p == '-')
        p++;
    int ndigits = 0, seen_point = 0, seen_exp = 0;
    for (; p < endptr; p++) {
        char c = *p;
        if (is_digit((unsigned char)c)) {
            ndigits++;
        } else if (c == '.' && !seen_point && !seen_exp) {
            seen_point = 1;
        } else if ((c == 'e' || c == 'E') && ndigits > 0 && p[-1] != 'e' && p[-1] != 'E') {
            seen_exp = 1;
        } else if ((c == '+' || c == '-') && p > *pp && (p[-1] == 'e' || p[-1] == 'E')) {
            /* sign of the exponent */
        } else {
            break;
        }
    }
    if (ndigits > 0) {
        char *q = copy_text(*pp, (size_t)(p - *pp));
        *pp = p;
        return q;
    }
    *pp = p;
    return NULL;
}

// Decodes from just after the opening quote. Returns the length without the NUL, or -1 when the
// input ends first, -2 at a raw line end, -3 when len is too small. With a null q it only counts.
// The cursor moves on failure too, so callers pass a copy.
int read_c_litstrc(char *q, int len, const char **pp, const char *endptr) {
    const char *p = *pp;
    int l = 0;
    int s = -1; /* end of text before the closing quote */
    while (l < len && p < endptr) {
        if (*p == '"') {
            s = 0;
            p++;
            break;
        }
        if (*p == '\\') {
            if (p + 1 >= endptr) {
                p++;
                break;
            }
            p++;
            char c = *p;
            switch (c) {
            case 'a':
                if (q)
                    q[l] = '\a';
                l++;
                p++;
                break;
            case 'b':
                if (q)
                    q[l] = '\b';
                l++;
                p++;
                break;
            case 'f':
                if (q)
                    q[l] = '\f';
                l++;
                p++;
                break;
            case 'n':
                if (q)
                    q[l] = '\n';
                l++;
                p++;
                break;
            case 'r':
                if (q)
                    q[l] = '\r';
                l++;
                p++;
                break;
            case 't':
                if (q)
                    q[l] = '\t';
                l++;
                p++;
                break;
            case 'v':
                if (q)
                    q[l] = '\v';
                l++;
                p++;
                break;
            case '\\':
            case '?':
            case '\'':
            case '"':
                if (q)
                    q[l] = c;
                l++;
                p++;
                break;
            // A backslash before a line end joins the lines and stores nothing; CR LF counts as
            // one line end.
            case '\n': p++; break;
            case '\r':
                p++;
                if (p < endptr && *p == '\n')
                    p++;
                break;
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7': {
                int ch = 0;
                // Takes at most three digits: \101 is 64 + 0 + 1 = 65, an A. The mask below keeps
                // the low byte, so \400 stores 0.
                for (int i = 0; i < 3 && p < endptr && *p >= '0' && *p <= '7'; i++, p++)
                    ch = (ch << 3) + (*p - '0');
                if (q)
                    q[l] = (char)(ch & 0xff);
                l++;
                break;
            }
            case 'x': {
                int ch = 0;
                p++;
                // Stops after two digits, where C would read on: \x41B gives an A followed by a
                // plain B.
                for (int i = 0; i < 2 && p < endptr && xtoi(*p) >= 0; i++, p++)
                    ch = (ch << 4) + xtoi(*p);
                if (q)
                    q[l] = (char)(ch & 0xff);
                l++;
                break;
            }
            default:
                // The backslash and its character are both dropped; l stays as it is, so counting
                // and decoding agree.
                vdd_warning("Unknown escape char sequence: \\%c", c);
                p++;
                break;
            }
        } else if (*p == '\n' || *p == '\r') {
            s = -2;
            break;
        } else {
            if (q)
                q[l] = *p;
            l++;
            p++;
        }
    }
    if (s == 0) {
        if (q) {
            if (l >= len)
                s = -3;
            else
                q[l] = '\0';
        }
    } else if (s == -1 && l >= len && p < endptr) {
        // The buffer filled up with input still left; when the input ran out as well, the result
        // stays -1.
        s = -3;
    }
    *pp = p;
    return s == 0 ? l : s;
}

// Returns a new string for the caller to free and moves the cursor past the closing quote, or
// gives NULL and leaves it alone. The length is not passed on, so a decoded \0 ends the string for
// strlen.
char *parse_c_string(const char **pp, const char *endptr) {
    const char *p = *pp;
    if (p >= endptr || *p != '"')
        return NULL;
    p++;
    /* First pass counts, second decodes into a buffer of exactly that size. */
    const char *count_p = p;
    int l = read_c_litstrc(NULL, INT_MAX, &count_p, endptr);
    if (l < 0)
        return NULL;
    char *q = NEW((size_t)l + 1, char);
    /* The warnings of unknown escapes come once, from the first pass. */
    int saved = vdd_raise_quietness(2);
    const char *copy_p = p;
    // The loop must still have l < len when it meets the closing quote, so len includes the NUL:
    // "ab" needs 3, and 2 would give -3.
    int l2 = read_c_litstrc(q, l + 1, &copy_p, endptr);
    // Restored before the result is tested, so neither way out leaves the process-wide level
    // raised.
    vdd_restore_quietness(saved);
    if (l2 < 0) {
        free(q);
        return NULL;
    }
    *pp = copy_p;
    return q;
}

// The factor turns one unit into PDF points of 1/72 inch.
struct length_unit {
    const char *name;
    double factor;
};

// An inch has 72.27 TeX points (pt) but 72 PDF points (bp); 1157 dd equal 1238 pt, and 65536 sp
// make one pt.
static const length_unit length_units[] = {
    {"pt", 72.0 / 72.27},
    {"in", 72.0},
    {"cm", 72.0 / 2.54},
    {"mm", 72.0 / 25.4},
    {"bp", 1.0},
    {"pc", 12.0 * 72.0 / 72.27},
    {"dd", 1238.0 / 1157.0 * 72.0 / 72.27},
    {"cc", 12.0 * 1238.0 / 1157.0 * 72.0 / 72.27},
    {"sp", 72.0 / 72.27 / 65536.0},
};

// Digits and underscores belong to the word, so "pt2" is one unknown unit and not pt followed by
// 2.
static int is_unit_char(int c) { return is_alpha(c) || is_digit(c) || c == '_'; }

// Returns 0 or -1, and sets both *vp and the cursor either way. A number without a unit is taken
// as PDF points.
int vdd_util_read_length(double *vp, const char **pp, const char *endptr, double mag) {
    const char *p = *pp;
    char *q = parse_float_decimal(&p, endptr);
    if (!q) {
        *vp = 0.0;
        *pp = p;
        return -1;
    }
    double v = atof(q);
    free(q);
    int error = 0;

    skip_white_spaces(&p, endptr);
    if (p < endptr && (is_alpha((unsigned char)*p) || *p == '_')) {
        const char *start = p;
        while (p < endptr && is_unit_char((unsigned char)*p))
            p++;
        size_t ulen = (size_t)(p - start);
        const char *unit = start;
        double fu = 1.0;
        if (ulen > 3 && strncmp(start, "true", 4) == 0) {
            // Dividing by mag cancels a later magnification: with mag 2, "1truein" gives 72 / 2 =
            // 36. A mag of 0 leaves the factor alone.
            if (mag != 0.0)
                fu /= mag;
            unit = start + 4;
            ulen -= 4;
            if (ulen == 0) {
                // The unit may stand apart, as in "true pt"; in "truept" it is what follows the
                // first four letters.
                skip_white_spaces(&p, endptr);
                unit = p;
                while (p < endptr && is_unit_char((unsigned char)*p))
                    p++;
                ulen = (size_t)(p - unit);
                if (ulen == 0) {
                    vdd_warning("Missing unit of measure after \"true\"");
                    error = -1;
                }
            }
        }
        if (!error) {
            int found = 0;
            for (const length_unit &u : length_units) {
                // The unit is not NUL-terminated in the input, so its length is compared too;
                // otherwise "ptx" would pass for pt.
                if (strlen(u.name) == ulen && memcmp(u.name, unit, ulen) == 0) {
                    fu *= u.factor;
                    found = 1;
                    break;
                }
            }
            if (!found) {
                char name[64];
                size_t n = ulen < sizeof(name) - 1 ? ulen : sizeof(name) - 1;
                memcpy(name, unit, n);
                name[n] = '\0';
                vdd_warning("Unknown unit of measure: %s", name);
                error = -1;
            }
        }
        // Applied after an unknown unit as well: "5xy" returns -1 but still leaves 5 in *vp.
        v *= fu;
    }
    *vp = v;
    *pp = p;
    return error;
}
