/* PDF object syntax in memory to pdf_obj values. Cursor-and-end parsing:
 * nothing at or beyond the end pointer is ever read. Failures are warnings
 * and a missing result; partial objects are always released. */
#include "pdf/pdfparse.h"

#include <stdlib.h>
#include <string.h>

#include "vdd_utils.h"

#define PDF_STRING_LEN_MAX 65535
#define PDF_NAME_LEN_MAX 65536
#define PDF_NAME_LEN_WARN 128

static struct { bool tainted; } parser_state = {false};

static unsigned char string_buffer[PDF_STRING_LEN_MAX + 1];
/* Names are assembled here; they never nest. */
static char name_buffer[PDF_NAME_LEN_MAX + 1];

/* Current nesting of arrays and dictionaries. */
static int parse_depth = 0;

void pdf_parse_reset_global_state(void) {
    parse_depth = 0;
    parser_state.tainted = false;
}

static inline int is_space(int c) {
    return c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\n' || c == '\0';
}

static inline int is_delim(int c) {
    return c == '(' || c == ')' || c == '/' || c == '<' || c == '>' || c == '[' || c == ']' ||
           c == '%';
}

static inline int is_terminator(int c) { return is_space(c) || is_delim(c); }

static inline int is_digit(int c) { return c >= '0' && c <= '9'; }

void skip_white(const char **pp, const char *endptr) {
    const char *p = *pp;
    while (p < endptr) {
        if (*p == '%') {
            /* A comment runs to the end of the line, line end included. */
            while (p < endptr && *p != '\n' && *p != '\r')
                p++;
            if (p < endptr && *p == '\r') {
                p++;
                if (p < endptr && *p == '\n')
                    p++;
            } else if (p < endptr) {
                p++;
            }
        } else if (is_space((unsigned char)*p)) {
            p++;
        } else {
            break;
        }
    }
    *pp = p;
}

void pdfparse_skip_line(const char **pp, const char *endptr) {
    const char *p = *pp;
    while (p < endptr && *p != '\n' && *p != '\r')
        p++;
    if (p < endptr && *p == '\r')
        p++;
    if (p < endptr && *p == '\n')
        p++;
    *pp = p;
}

static char *copy_text(const char *start, const char *end) {
    size_t n = (size_t)(end - start);
    char *result = NEW(n + 1, char);
    memcpy(result, start, n);
    result[n] = '\0';
    return result;
}

char *parse_number(const char **pp, const char *endptr) {
    skip_white(pp, endptr);
    const char *p = *pp;
    if (p < endptr && (*p == '+' || *p == '-'))
        p++;
    while (p < endptr && is_digit((unsigned char)*p))
        p++;
    if (p < endptr && *p == '.') {
        p++;
        while (p < endptr && is_digit((unsigned char)*p))
            p++;
    }
    if (p == *pp)
        return NULL;
    char *number = copy_text(*pp, p);
    *pp = p;
    return number;
}

char *parse_unsigned(const char **pp, const char *endptr) {
    skip_white(pp, endptr);
    const char *p = *pp;
    while (p < endptr && is_digit((unsigned char)*p))
        p++;
    if (p == *pp)
        return NULL;
    char *number = copy_text(*pp, p);
    *pp = p;
    return number;
}

static int is_ident_char(int c) {
    return c >= '!' && c <= '~' && c != '%' && c != '(' && c != ')' && c != '/' && c != '<' &&
           c != '>' && c != '[' && c != ']' && c != '{' && c != '}';
}

static int is_val_ident_char(int c) { return (is_ident_char(c) || c == '/') && c != '='; }

static char *parse_gen_ident(const char **pp, const char *endptr, int (*valid)(int)) {
    const char *p = *pp;
    while (p < endptr && *p && valid((unsigned char)*p))
        p++;
    if (p == *pp)
        return NULL;
    char *ident = copy_text(*pp, p);
    *pp = p;
    return ident;
}

char *parse_ident(const char **pp, const char *endptr) {
    return parse_gen_ident(pp, endptr, is_ident_char);
}

char *parse_val_ident(const char **pp, const char *endptr) {
    return parse_gen_ident(pp, endptr, is_val_ident_char);
}

char *parse_opt_ident(const char **pp, const char *endptr) {
    if (*pp < endptr && **pp == '@') {
        (*pp)++;
        return parse_ident(pp, endptr);
    }
    return NULL;
}

void dump(const char *start, const char *end) {
    const char *p = start;
    vdd_message("\nCurrent input buffer is -->");
    while (p < end && p < start + 50)
        vdd_message("%c", *p++);
    if (p == start + 50)
        vdd_message("...");
    vdd_message("<--\n");
}

/* ---------------------------------------------------------------- numbers */

pdf_obj *parse_pdf_number(const char **pp, const char *endptr) {
    skip_white(pp, endptr);
    const char *p = *pp;
    double v = 0.0;
    int nddigits = 0, sign = 1, has_dot = 0;
    double frac_scale = 1.0;

    if (p >= endptr || !(is_digit((unsigned char)*p) || *p == '.' || *p == '+' || *p == '-')) {
        vdd_warning("Could not find a numeric object.");
        return NULL;
    }
    if (*p == '-') {
        if (p + 1 >= endptr) {
            vdd_warning("Could not find a numeric object.");
            return NULL;
        }
        sign = -1;
        p++;
    } else if (*p == '+') {
        if (p + 1 >= endptr) {
            vdd_warning("Could not find a numeric object.");
            return NULL;
        }
        p++;
    }
    while (p < endptr && !is_terminator((unsigned char)*p)) {
        if (*p == '.') {
            if (has_dot) {
                vdd_warning("Could not find a numeric object.");
                return NULL;
            }
            has_dot = 1;
        } else if (is_digit((unsigned char)*p)) {
            if (has_dot) {
                frac_scale /= 10.0;
                v += (*p - '0') * frac_scale;
                nddigits++;
            } else {
                v = v * 10.0 + (*p - '0');
            }
        } else {
            vdd_warning("Could not find a numeric object.");
            return NULL;
        }
        p++;
    }
    (void)nddigits;
    *pp = p;
    return pdf_new_number(sign * v);
}

/* ------------------------------------------------------------------ names */

pdf_obj *parse_pdf_name(const char **pp, const char *endptr) {
    skip_white(pp, endptr);
    if (*pp >= endptr || **pp != '/') {
        vdd_warning("Could not find a name object.");
        return NULL;
    }
    const char *p = *pp + 1;
    char *name = name_buffer;
    size_t len = 0;
    int warned_long = 0;
    while (p < endptr && !is_terminator((unsigned char)*p)) {
        int ch;
        if (*p == '#') {
            if (endptr - p < 3) {
                vdd_warning("Invalid char in PDF name object. (ignored)");
                p = endptr;
                continue;
            }
            int hi = xtoi(p[1]), lo = xtoi(p[2]);
            p += 3;
            if (hi < 0 || lo < 0) {
                vdd_warning("Invalid char in PDF name object. (ignored)");
                continue;
            }
            ch = (hi << 4) | lo;
            if (ch == 0) {
                vdd_warning("Null char not allowed in PDF name object. (ignored)");
                continue;
            }
        } else if ((unsigned char)*p >= 0x80) {
            vdd_warning("Invalid char in PDF name object. (ignored)");
            p++;
            continue;
        } else {
            ch = (unsigned char)*p++;
        }
        if (len == PDF_NAME_LEN_WARN && !warned_long) {
            vdd_warning("PDF name length too long. (>= %d bytes)", PDF_NAME_LEN_WARN);
            warned_long = 1;
        }
        if (len >= PDF_NAME_LEN_MAX) {
            vdd_warning("PDF name length too long. (>= %d bytes, truncated)", PDF_NAME_LEN_MAX);
            continue;
        }
        name[len++] = (char)ch;
    }
    *pp = p;
    if (len == 0) {
        vdd_warning("No valid name object found.");
        return NULL;
    }
    name[len] = '\0';
    return pdf_new_name(name);
}

/* --------------------------------------------------------------- keywords */

static int keyword_at(const char *p, const char *endptr, const char *keyword) {
    size_t n = strlen(keyword);
    if ((size_t)(endptr - p) < n || memcmp(p, keyword, n) != 0)
        return 0;
    return p + n == endptr || is_terminator((unsigned char)p[n]);
}

pdf_obj *parse_pdf_boolean(const char **pp, const char *endptr) {
    skip_white(pp, endptr);
    if (keyword_at(*pp, endptr, "true")) {
        *pp += 4;
        return pdf_new_boolean(1);
    }
    if (keyword_at(*pp, endptr, "false")) {
        *pp += 5;
        return pdf_new_boolean(0);
    }
    vdd_warning("Not a boolean object.");
    return NULL;
}

pdf_obj *parse_pdf_null(const char **pp, const char *endptr) {
    skip_white(pp, endptr);
    if (keyword_at(*pp, endptr, "null")) {
        *pp += 4;
        return pdf_new_null();
    }
    vdd_warning("Not a null object.");
    return NULL;
}

/* ---------------------------------------------------------------- strings */

static int is_octal(int c) { return c >= '0' && c <= '7'; }

static pdf_obj *parse_pdf_literal_string(const char **pp, const char *endptr) {
    skip_white(pp, endptr);
    const char *p = *pp;
    if (endptr - p < 2 || *p != '(') {
        vdd_warning("Could not find a string object.");
        return NULL;
    }
    p++;
    int op_count = 0;
    size_t len = 0;
    while (p < endptr) {
        unsigned char ch = (unsigned char)*p;
        if (ch == ')' && op_count < 1)
            break;
        if (parser_state.tainted && ch >= 0x80 && p + 1 < endptr) {
            if (len + 2 >= PDF_STRING_LEN_MAX) {
                vdd_warning("PDF string length too long. (limit: %d)", PDF_STRING_LEN_MAX);
                return NULL;
            }
            string_buffer[len++] = ch;
            string_buffer[len++] = (unsigned char)p[1];
            p += 2;
            continue;
        }
        if (len >= PDF_STRING_LEN_MAX - 1) {
            vdd_warning("PDF string length too long. (limit: %d)", PDF_STRING_LEN_MAX);
            return NULL;
        }
        p++;
        switch (ch) {
        case '\\': {
            if (p >= endptr) {
                /* A backslash as the last byte: the string is cut short. */
                vdd_warning("Unbalanced parens/truncated PDF literal string.");
                return NULL;
            }
            unsigned char e = (unsigned char)*p++;
            switch (e) {
            case 'n': string_buffer[len++] = '\n'; break;
            case 'r': string_buffer[len++] = '\r'; break;
            case 't': string_buffer[len++] = '\t'; break;
            case 'b': string_buffer[len++] = '\b'; break;
            case 'f': string_buffer[len++] = '\f'; break;
            case '\n': break;
            case '\r':
                if (p < endptr && *p == '\n')
                    p++;
                break;
            default:
                if (is_octal(e)) {
                    int v = e - '0';
                    for (int i = 1; i < 3 && p < endptr && is_octal((unsigned char)*p); i++)
                        v = v * 8 + (*p++ - '0');
                    string_buffer[len++] = (unsigned char)(v & 0xff);
                } else {
                    string_buffer[len++] = e; /* (, ), \ and any other byte */
                }
                break;
            }
            break;
        }
        case '\r':
            if (p < endptr && *p == '\n')
                p++;
            string_buffer[len++] = '\n';
            break;
        case '(':
            op_count++;
            string_buffer[len++] = ch;
            break;
        case ')':
            op_count--;
            string_buffer[len++] = ch;
            break;
        default: string_buffer[len++] = ch; break;
        }
    }
    if (p >= endptr || *p != ')') {
        vdd_warning("Unbalanced parens/truncated PDF literal string.");
        return NULL;
    }
    *pp = p + 1;
    return pdf_new_string(string_buffer, len);
}

pdf_obj *parse_pdf_hex_string(const char **pp, const char *endptr) {
    skip_white(pp, endptr);
    const char *p = *pp;
    if (p >= endptr || *p != '<')
        return NULL;
    p++;
    size_t len = 0;
    for (;;) {
        skip_white(&p, endptr);
        if (p >= endptr)
            break;
        if (*p == '>')
            break;
        if (len >= PDF_STRING_LEN_MAX) {
            vdd_warning("PDF string length too long. (limit: %d)", PDF_STRING_LEN_MAX);
            return NULL;
        }
        int hi = xtoi(*p++);
        skip_white(&p, endptr);
        int lo = 0;
        if (p < endptr && *p != '>')
            lo = xtoi(*p++);
        string_buffer[len++] = (unsigned char)((hi * 16 + lo) & 0xff);
    }
    if (p >= endptr) {
        vdd_warning("Premature end of input hex string.");
        return NULL;
    }
    *pp = p + 1;
    return pdf_new_string(string_buffer, len);
}

pdf_obj *parse_pdf_string(const char **pp, const char *endptr) {
    skip_white(pp, endptr);
    const char *p = *pp;
    if (p + 1 < endptr) {
        if (*p == '(')
            return parse_pdf_literal_string(pp, endptr);
        if (*p == '<' && (p[1] == '>' || xtoi(p[1]) >= 0))
            return parse_pdf_hex_string(pp, endptr);
    }
    vdd_warning("Could not find a string object.");
    return NULL;
}

/* -------------------------------------------------------------- references */

/* "num gen R" at the cursor; none (cursor unchanged) when the text does not
   read so. */
static pdf_obj *try_pdf_reference(const char *start, const char *endptr, const char **endp,
                                  pdf_file *pf) {
    const char *p = start;
    if (endptr - p < 5)
        return NULL;
    uint32_t id = 0;
    if (!is_digit((unsigned char)*p))
        return NULL;
    while (p < endptr && is_digit((unsigned char)*p))
        id = id * 10 + (uint32_t)(*p++ - '0');
    if (p >= endptr || !is_space((unsigned char)*p))
        return NULL;
    p++;
    skip_white(&p, endptr);
    if (p >= endptr || !is_digit((unsigned char)*p))
        return NULL;
    uint32_t gen = 0;
    while (p < endptr && is_digit((unsigned char)*p))
        gen = gen * 10 + (uint32_t)(*p++ - '0');
    if (p >= endptr || !is_space((unsigned char)*p))
        return NULL;
    p++;
    skip_white(&p, endptr);
    if (p >= endptr || *p != 'R')
        return NULL;
    p++;
    if (p < endptr && !is_terminator((unsigned char)*p))
        return NULL;
    *endp = p;
    return pdf_new_indirect(pf, id, (uint16_t)(gen & 0xffff));
}

/* ------------------------------------------------------ arrays and dicts */

static int enter_nesting(void) {
    if (parse_depth >= PDF_PARSE_MAX_DEPTH) {
        vdd_warning("PDF object nesting too deep.");
        return 0;
    }
    parse_depth++;
    return 1;
}

pdf_obj *parse_pdf_array_extended(const char **pp, const char *endptr, pdf_file *pf,
                                  pdf_parse_hook hook, void *user_data) {
    const char *p = *pp;
    skip_white(&p, endptr);
    if (endptr - p < 2 || *p != '[') {
        vdd_warning("Could not find an array object.");
        return NULL;
    }
    if (!enter_nesting())
        return NULL;
    pdf_obj *result = pdf_new_array();
    p++;
    skip_white(&p, endptr);
    while (p < endptr) {
        if (*p == ']') {
            parse_depth--;
            *pp = p + 1;
            return result;
        }
        pdf_obj *elem = parse_pdf_object_extended(&p, endptr, pf, hook, user_data);
        if (!elem) {
            pdf_release_obj(result);
            vdd_warning("Could not find a valid object in array object.");
            parse_depth--;
            return NULL;
        }
        pdf_add_array(result, elem);
        skip_white(&p, endptr);
    }
    pdf_release_obj(result);
    vdd_warning("Array object ended prematurely.");
    parse_depth--;
    return NULL;
}

pdf_obj *parse_pdf_array(const char **pp, const char *endptr, pdf_file *pf) {
    return parse_pdf_array_extended(pp, endptr, pf, NULL, NULL);
}

pdf_obj *parse_pdf_dict_extended(const char **pp, const char *endptr, pdf_file *pf,
                                 pdf_parse_hook hook, void *user_data) {
    const char *p = *pp;
    skip_white(&p, endptr);
    if (endptr - p < 4 || p[0] != '<' || p[1] != '<')
        return NULL;
    if (!enter_nesting())
        return NULL;
    p += 2;
    pdf_obj *result = pdf_new_dict();
    skip_white(&p, endptr);
    while (p < endptr && *p != '>') {
        skip_white(&p, endptr);
        pdf_obj *key = parse_pdf_name(&p, endptr);
        if (!key) {
            vdd_warning("Could not find a key in dictionary object.");
            pdf_release_obj(result);
            parse_depth--;
            return NULL;
        }
        skip_white(&p, endptr);
        pdf_obj *value = parse_pdf_object_extended(&p, endptr, pf, hook, user_data);
        if (!value) {
            pdf_release_obj(key);
            pdf_release_obj(result);
            vdd_warning("Could not find a value in dictionary object.");
            parse_depth--;
            return NULL;
        }
        pdf_add_dict(result, key, value);
        skip_white(&p, endptr);
    }
    parse_depth--;
    if (endptr - p < 2 || p[0] != '>' || p[1] != '>') {
        vdd_warning("Syntax error: Dictionary object ended prematurely.");
        pdf_release_obj(result);
        return NULL;
    }
    *pp = p + 2;
    return result;
}

pdf_obj *parse_pdf_dict(const char **pp, const char *endptr, pdf_file *pf) {
    return parse_pdf_dict_extended(pp, endptr, pf, NULL, NULL);
}

pdf_obj *parse_pdf_tainted_dict(const char **pp, const char *endptr, pdf_parse_hook hook,
                                void *user_data) {
    parser_state.tainted = true;
    pdf_obj *result = parse_pdf_dict_extended(pp, endptr, NULL, hook, user_data);
    parser_state.tainted = false;
    return result;
}

/* ---------------------------------------------------------------- streams */

static pdf_obj *parse_pdf_stream(const char **pp, const char *endptr, pdf_obj *dict) {
    const char *p = *pp;
    skip_white(&p, endptr);
    if (endptr - p < 6 || memcmp(p, "stream", 6) != 0)
        return NULL;
    p += 6;
    if (p < endptr && *p == '\n') {
        p++;
    } else if (endptr - p >= 2 && p[0] == '\r' && p[1] == '\n') {
        p += 2;
    }

    pdf_obj *tmp = pdf_lookup_dict(dict, "Length");
    if (!tmp)
        return NULL;
    pdf_obj *tmp2 = pdf_deref_obj(tmp);
    if (pdf_obj_typeof(tmp2) != PDF_NUMBER) {
        pdf_release_obj(tmp2);
        return NULL;
    }
    double dlen = pdf_number_value(tmp2);
    pdf_release_obj(tmp2);
    if (!(dlen >= 0) || dlen > (double)(endptr - p))
        return NULL;
    int64_t stream_length = (int64_t)dlen;

    pdf_obj *result = pdf_new_stream(
        (!pdf_lookup_dict(dict, "Filter") && stream_length > 10) ? STREAM_COMPRESS : 0);
    pdf_merge_dict(pdf_stream_dict(result), dict);
    pdf_add_stream(result, p, (int)stream_length);
    p += stream_length;

    if (p < endptr && *p == '\r')
        p++;
    if (p < endptr && *p == '\n')
        p++;
    if (endptr - p < 9 || memcmp(p, "endstream", 9) != 0) {
        pdf_release_obj(result);
        return NULL;
    }
    p += 9;
    *pp = p;
    return result;
}

/* ------------------------------------------------------------------ objects */

pdf_obj *parse_pdf_object_extended(const char **pp, const char *endptr, pdf_file *pf,
                                   pdf_parse_hook hook, void *user_data) {
    skip_white(pp, endptr);
    const char *p = *pp;
    if (p >= endptr) {
        vdd_warning("Could not find any valid object.");
        return NULL;
    }
    pdf_obj *result = NULL;
    switch (*p) {
    case '<':
        if (p + 1 < endptr && p[1] == '<') {
            result = parse_pdf_dict_extended(pp, endptr, pf, hook, user_data);
            if (!result)
                break;
            skip_white(pp, endptr);
            if (endptr - *pp >= 15 && memcmp(*pp, "stream", 6) == 0) {
                pdf_obj *dict = result;
                result = parse_pdf_stream(pp, endptr, dict);
                pdf_release_obj(dict);
            }
        } else {
            result = parse_pdf_hex_string(pp, endptr);
        }
        break;
    case '(': result = parse_pdf_string(pp, endptr); break;
    case '[': result = parse_pdf_array_extended(pp, endptr, pf, hook, user_data); break;
    case '/': result = parse_pdf_name(pp, endptr); break;
    case 'n': result = parse_pdf_null(pp, endptr); break;
    case 't':
    case 'f': result = parse_pdf_boolean(pp, endptr); break;
    case '+':
    case '-':
    case '.': result = parse_pdf_number(pp, endptr); break;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
        if (pf) {
            const char *next = NULL;
            result = try_pdf_reference(p, endptr, &next, pf);
            if (result) {
                *pp = next;
                break;
            }
        }
        result = parse_pdf_number(pp, endptr);
        break;
    }
    default:
        if (hook) {
            result = hook(pp, endptr, user_data);
        } else {
            vdd_warning("Unknown PDF object type.");
        }
        break;
    }
    return result;
}

pdf_obj *parse_pdf_object(const char **pp, const char *endptr, pdf_file *pf) {
    return parse_pdf_object_extended(pp, endptr, pf, NULL, NULL);
}
