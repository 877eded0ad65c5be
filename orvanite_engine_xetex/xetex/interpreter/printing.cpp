/* Printing: every text for people and every text turned into a string goes
 * through these routines.  The selector picks the destination; column counts
 * wrap lines at max_print_line; unprintable characters get ^^ notation;
 * terminal and transcript text is also copied into the host diagnostic that
 * is open. */
#include "xetex.h"

// Carries text down through three layers. print resolves a string number, print_char turns one
// character into visible notation, UTF-8 bytes or UTF-16 units, and print_raw_char delivers a
// single unit to the destination in selector. The column counts kept at the bottom layer tell
// print_nl whether a line is open. Number routines store digits in dig from the lowest up, and
// print_the_digs emits them in reverse. begin_diagnostic and end_diagnostic share one saved
// selector, so such pairs cannot be nested.
int32_t selector;
int32_t term_offset;
int32_t file_offset;
// Counts units passed to print_raw_char, whatever the destination, even with no_print; print_ln
// leaves it alone.
int32_t tally;
// Circular store for pseudo printing: with error_line at 79, the unit printed at tally 80 lands in
// slot 1, over the older one.
int32_t *trick_buf;
int32_t trick_count;
int32_t first_count;
bool doing_special;
// Digits, least significant first. The longest use here is the ten decimal digits of a 32-bit
// integer.
unsigned char dig[23];
int32_t old_setting;

static void diag_append_byte(int c)
{
    if (current_diagnostic != nullptr) {
        char text[2] = {(char) c, 0};
        ovbc_diag_append(current_diagnostic, text);
    }
}

static void term_putc(int c) { ovstub_output_putc(stdout_handle, c); }

static void log_putc(int c) { ovstub_output_putc(log_file, c); }

// Ends the line at the current destination and clears just the column counts that belong to it.
// With no_print, pseudo and new_string it does nothing; 0 to 15 select a \write file.
void print_ln(void)
{
    switch (selector) {
    case term_and_log:
        diag_append_byte('\n');
        term_putc('\n');
        log_putc('\n');
        term_offset = 0;
        file_offset = 0;
        break;
    case log_only:
        diag_append_byte('\n');
        log_putc('\n');
        file_offset = 0;
        break;
    case term_only:
        diag_append_byte('\n');
        term_putc('\n');
        term_offset = 0;
        break;
    case no_print:
    case pseudo:
    case new_string: break;
    default:
        if (selector >= 0 && selector < 16)
            ovstub_output_putc(write_file[selector], '\n');
        break;
    }
}

// Callers pass incr_offset as false for all but the last byte of a UTF-8 sequence, so a multibyte
// character takes one column, though tally counts each byte.
void print_raw_char(UnicodeScalar s, bool incr_offset)
{
    switch (selector) {
    case term_and_log:
        diag_append_byte(s);
        term_putc(s);
        log_putc(s);
        if (incr_offset) {
            term_offset++;
            file_offset++;
        }
        // A forced break goes to the terminal alone. The open diagnostic does not get it and so
        // keeps the text unwrapped; the transcript has its own count and breaks separately.
        if (term_offset == max_print_line) {
            term_putc('\n');
            term_offset = 0;
        }
        if (file_offset == max_print_line) {
            log_putc('\n');
            file_offset = 0;
        }
        break;
    case log_only:
        diag_append_byte(s);
        log_putc(s);
        if (incr_offset)
            file_offset++;
        if (file_offset == max_print_line) {
            log_putc('\n');
            file_offset = 0;
        }
        break;
    case term_only:
        diag_append_byte(s);
        term_putc(s);
        if (incr_offset)
            term_offset++;
        if (term_offset == max_print_line) {
            term_putc('\n');
            term_offset = 0;
        }
        break;
    case no_print: break;
    case pseudo:
        if (tally < trick_count)
            trick_buf[error_line > 0 ? tally % error_line : tally] = s;
        break;
    case new_string:
        // With a full pool the unit is dropped without an error here, yet tally still advances.
        if (pool_ptr < pool_size)
            append_char((uint16_t) s);
        break;
    default:
        if (selector >= 0 && selector < 16)
            ovstub_output_putc(write_file[selector], s);
        break;
    }
    tally++;
}

// Expects s of at least 0x80. For example 0x20AC gives 0xE2, 0x82, 0xAC: 0x20AC / 0x1000 is 2, the
// middle six bits are 2 and the low six are 0x2C.
static void print_utf8(int32_t s)
{
    if (s < 0x800) {
        print_raw_char(0xC0 + s / 0x40, false);
        print_raw_char(0x80 + s % 0x40, true);
    } else if (s < 0x10000) {
        print_raw_char(0xE0 + s / 0x1000, false);
        print_raw_char(0x80 + (s % 0x1000) / 0x40, false);
        print_raw_char(0x80 + s % 0x40, true);
    } else {
        print_raw_char(0xF0 + s / 0x40000, false);
        print_raw_char(0x80 + (s % 0x40000) / 0x1000, false);
        print_raw_char(0x80 + (s % 0x1000) / 0x40, false);
        print_raw_char(0x80 + s % 0x40, true);
    }
}

void print_char(int32_t s)
{
    // Strings hold UTF-16, so a character beyond 0xFFFF is split: 0x1F600 less 0x10000 is 0xF600,
    // which gives 0xD83D and 0xDE00. Returning here also keeps the new-line character and control
    // codes as plain characters in the string.
    if (selector == new_string && !doing_special) {
        if (s < 0x10000) {
            print_raw_char(s, true);
        } else {
            print_raw_char(0xD800 + (s - 0x10000) / 1024, true);
            print_raw_char(0xDC00 + (s - 0x10000) % 1024, true);
        }
        return;
    }
    // Pseudo printing is excluded, so there the new-line character is shown as a character and
    // does not break the context line.
    if (s == int_par(new_line_char_code) && selector < pseudo) {
        print_ln();
        return;
    }
    if (doing_special) {
        /* specials carry their bytes through unchanged */
        if (s < 128)
            print_raw_char(s, true);
        else if (selector == pseudo)
            print_raw_char(s, true);
        else
            print_utf8(s);
        return;
    }
    // Control codes move up by 64 to a printable partner: 13 becomes ^^M.
    if (s < 32) {
        print_raw_char('^', true);
        print_raw_char('^', true);
        print_raw_char(s + 64, true);
    } else if (s < 127) {
        print_raw_char(s, true);
    } else if (s == 127) {
        print_raw_char('^', true);
        print_raw_char('^', true);
        print_raw_char('?', true);
    } else if (s < 160) {
        print_raw_char('^', true);
        print_raw_char('^', true);
        // Codes 128 to 159 show as two lowercase hex digits: 0x9F gives 9 and 15, hence ^^9f.
        int32_t l = (s % 256) / 16;
        print_raw_char(l < 10 ? '0' + l : 'a' + l - 10, true);
        l = s % 16;
        print_raw_char(l < 10 ? '0' + l : 'a' + l - 10, true);
    } else if (selector == pseudo) {
        // Each trick_buf slot holds a whole character, so it is stored unencoded and counts once
        // in tally.
        print_raw_char(s, true);
    } else {
        print_utf8(s);
    }
}

void print(int32_t s)
{
    if (s < 0 || s >= str_ptr) {
        print_cstr("???");
        return;
    }
    // String numbers below 65536 stand for the single character with that code; higher ones index
    // str_start after subtracting 65536.
    if (s < 65536) {
        if (selector > pseudo) {
            print_char(s);
            return;
        }
        if (s == int_par(new_line_char_code) && selector < pseudo) {
            print_ln();
            return;
        }
        int32_t nl = int_par(new_line_char_code);
        int_par(new_line_char_code) = -1;
        print_char(s);
        int_par(new_line_char_code) = nl;
        return;
    }
    int32_t j = str_start[s - 65536];
    int32_t end = str_start[s + 1 - 65536];
    while (j < end) {
        int32_t c = str_pool[j];
        // Joins a surrogate pair before printing, since print_char works on whole characters. The
        // test against end keeps a high surrogate at the end of the string from pairing with the
        // next string's first unit.
        if (c >= 0xD800 && c < 0xDC00 && j + 1 < end && str_pool[j + 1] >= 0xDC00 && str_pool[j + 1] < 0xE000) {
            j++;
            c = 0x10000 + (c - 0xD800) * 1024 + (str_pool[j] - 0xDC00);
        }
        print_char(c);
        j++;
    }
}

static bool needs_new_line(void)
{
    // Depends on the order of the selector values: those that include the terminal are odd, and
    // those that include the transcript start at log_only. The test can also hold for pseudo or
    // new_string, but print_ln then does nothing.
    return (term_offset > 0 && (selector & 1)) || (file_offset > 0 && selector >= log_only);
}

void print_nl(str_number s)
{
    if (needs_new_line())
        print_ln();
    print(s);
}

// Each byte is taken as a character code, so s should be ASCII; a UTF-8 sequence would come out as
// several characters.
void print_cstr(const char *s)
{
    while (*s)
        print_char((unsigned char) *s++);
}

void print_nl_cstr(const char *s)
{
    if (needs_new_line())
        print_ln();
    print_cstr(s);
}

void print_esc(str_number s)
{
    // With an invalid escape character the name is printed bare.
    int32_t c = int_par(escape_char_code);
    if (escape_char_valid(c))
        print_char(c);
    print(s);
}

void print_esc_cstr(const char *s)
{
    int32_t c = int_par(escape_char_code);
    if (escape_char_valid(c))
        print_char(c);
    print_cstr(s);
}

void print_the_digs(unsigned char k)
{
    while (k > 0) {
        k--;
        if (dig[k] < 10)
            print_char('0' + dig[k]);
        else
            print_char('A' - 10 + dig[k]);
    }
}

void print_int(int32_t n)
{
    unsigned char k = 0;
    int32_t m;
    if (n < 0) {
        print_char('-');
        if (n > -100000000) {
            n = -n;
        } else {
            // Negating the most negative integer would overflow, so the last digit is split off
            // first. For -2147483648, m is 2147483647, n becomes 214748364 and the digit is 7 + 1
            // = 8.
            m = -1 - n;
            n = m / 10;
            m = (m % 10) + 1;
            k = 1;
            if (m < 10) {
                dig[0] = (unsigned char) m;
            } else {
                // The added 1 can carry: -1000000000 gives m = 10, so the digit becomes 0 and n
                // goes from 99999999 to 100000000.
                dig[0] = 0;
                n++;
            }
        }
    }
    do {
        dig[k] = (unsigned char) (n % 10);
        n = n / 10;
        k++;
    } while (n != 0);
    print_the_digs(k);
}

// n must not be negative, because the remainders would then not be valid digits.
void print_hex(int32_t n)
{
    unsigned char k = 0;
    print_char('"');
    do {
        dig[k] = (unsigned char) (n % 16);
        n = n / 16;
        k++;
    } while (n != 0);
    print_the_digs(k);
}

void print_ucs_code(UnicodeScalar n)
{
    unsigned char k = 0;
    print_cstr("U+");
    do {
        dig[k] = (unsigned char) (n % 16);
        n = n / 16;
        k++;
    } while (n != 0);
    // Pads with high-order zeros to four digits, so 0x41 prints as U+0041; longer codes stay
    // whole.
    while (k < 4) {
        dig[k] = 0;
        k++;
    }
    print_the_digs(k);
}

void print_two(int32_t n)
{
    // Keeps the last two digits and drops the sign: 1984 gives 84 and -7 gives 07.
    n = (n < 0 ? -n : n) % 100;
    print_char('0' + n / 10);
    print_char('0' + n % 10);
}

void print_roman_int(int32_t n)
{
    // Letters alternate with the ratio between neighbours: m is 2 times d, d is 5 times c. j stays
    // on a letter and v is its value.
    static const char roman[] = "m2d5c2l5x2v5i";
    int32_t j = 0, v = 1000;
    for (;;) {
        while (n >= v) {
            print_char(roman[j]);
            n -= v;
        }
        if (n <= 0)
            return;
        int32_t k = j + 2;
        int32_t u = v / (roman[k - 1] - '0');
        // A ratio of 2 means the next letter is d, l or v, which may not be subtracted, so the one
        // after it is used. For 9 at x, u goes from 5 to 1; 9 + 1 reaches 10, so i is printed,
        // then x.
        if (roman[k - 1] == '2') {
            k += 2;
            u = u / (roman[k - 1] - '0');
        }
        if (n + u >= v) {
            print_char(roman[k]);
            n += u;
        } else {
            j += 2;
            v = v / (roman[j - 1] - '0');
        }
    }
}

void print_scaled(scaled s)
{
    /* 64 bits so that the most negative value can be negated */
    int64_t v = s;
    if (v < 0) {
        print_char('-');
        v = -v;
    }
    print_int((int32_t) (v / unity));
    print_char('.');
    // delta is the tolerance, ten times larger after each digit; printing stops once the remainder
    // is within it. For 6554, v is 65545: the digit is 1, 90 remains, which is below 100, and the
    // result is 0.1.
    v = 10 * (v % unity) + 5;
    int64_t delta = 10;
    do {
        // Reached only at the fifth decimal, the last one possible; the adjustment rounds that
        // digit.
        if (delta > unity)
            v = v + 0x8000 - 50000;
        print_char('0' + (int32_t) (v / unity));
        v = 10 * (v % unity);
        delta *= 10;
    } while (v > delta);
}

// Made for text that may be read again: a space follows a multi-letter name or a single letter,
// while a nonletter such as \% needs none. Locations that cannot hold a name print an error word
// instead.
void print_cs(int32_t p)
{
    if (p < hash_base) {
        if (p >= single_base) {
            if (p == null_cs) {
                print_esc_cstr("csname");
                print_esc_cstr("endcsname");
                print_char(' ');
            } else {
                print_esc(p - single_base);
                if (cat_code(p - single_base) == letter)
                    print_char(' ');
            }
        } else if (p < active_base) {
            print_esc_cstr("IMPOSSIBLE.");
        } else {
            print_char(p - 1);
        }
    } else if ((p >= undefined_control_sequence && p <= eqtb_size) || p > eqtb_top) {
        print_esc_cstr("IMPOSSIBLE.");
    } else if (text(p) >= str_ptr) {
        print_esc_cstr("NONEXISTENT.");
    } else {
        if (p >= prim_eqtb_base && p < frozen_null_font)
            print_esc(prim_text(p - prim_eqtb_base) - 1);
        else
            print_esc(text(p));
        print_char(' ');
    }
}

// Like print_cs but without the trailing space and the range checks, so p must be a real control
// sequence location.
void sprint_cs(int32_t p)
{
    if (p < hash_base) {
        if (p < single_base) {
            print_char(p - 1);
        } else if (p < null_cs) {
            print_esc(p - single_base);
        } else {
            print_esc_cstr("csname");
            print_esc_cstr("endcsname");
        }
    } else if (p >= prim_eqtb_base && p < frozen_null_font) {
        print_esc(prim_text(p - prim_eqtb_base) - 1);
    } else {
        print_esc(text(p));
    }
}

/* Quoting of file names: a space forces quotes; a quote character chooses
 * the other one, and a name holding both switches quotes where needed. */
static void scan_quote_need(int32_t s, bool &must_quote, int32_t &quote_char)
{
    // Numbers below 65536 are not pool strings and are skipped, which covers an absent part given
    // as 0.
    if (s <= 0 || s < 65536 || s >= str_ptr)
        return;
    for (int32_t j = str_start[s - 65536]; j < str_start[s + 1 - 65536]; j++) {
        if (must_quote && quote_char != 0)
            return;
        uint16_t c = str_pool[j];
        if (c == ' ') {
            must_quote = true;
        } else if (c == '"' || c == '\'') {
            must_quote = true;
            // The first quote found decides: a double quote in the name selects single quotes
            // around it, and the reverse.
            if (quote_char == 0)
                quote_char = (c == '"') ? '\'' : '"';
        }
    }
}

static void print_quoted_part(int32_t s, int32_t &quote_char, bool must_quote)
{
    if (s <= 0 || s < 65536 || s >= str_ptr)
        return;
    int32_t end = str_start[s + 1 - 65536];
    for (int32_t j = str_start[s - 65536]; j < end; j++) {
        int32_t c = str_pool[j];
        // Closes the current quotes and opens the other kind before the clashing character. The
        // name a"b'c prints as 'a"b'"'c". quote_char is passed by reference so that later parts
        // and the closing quote use the new kind.
        if (must_quote && c == quote_char) {
            print(quote_char);
            quote_char = (quote_char == '"') ? '\'' : '"';
            print(quote_char);
        }
        if (c >= 0xD800 && c < 0xDC00 && j + 1 < end && str_pool[j + 1] >= 0xDC00 && str_pool[j + 1] < 0xE000) {
            j++;
            print_char(0x10000 + (c - 0xD800) * 1024 + (str_pool[j] - 0xDC00));
        } else {
            print(c);
        }
    }
}

void print_file_name(int32_t n, int32_t a, int32_t e)
{
    bool must_quote = false;
    int32_t quote_char = 0;
    // All three parts are scanned before anything is printed, because one pair of quotes encloses
    // the whole name. The scan order matches the print order: area, name, extension.
    scan_quote_need(a, must_quote, quote_char);
    scan_quote_need(n, must_quote, quote_char);
    scan_quote_need(e, must_quote, quote_char);
    if (must_quote) {
        if (quote_char == 0)
            quote_char = '"';
        print(quote_char);
    }
    print_quoted_part(a, quote_char, must_quote);
    print_quoted_part(n, quote_char, must_quote);
    print_quoted_part(e, quote_char, must_quote);
    if (must_quote)
        print(quote_char);
}

void print_size(int32_t s)
{
    if (s == 0)
        print_esc_cstr("textfont");
    else if (s == 256)
        print_esc_cstr("scriptfont");
    else
        print_esc_cstr("scriptscriptfont");
}

void print_write_whatsit(const char *s, int32_t p)
{
    print_esc_cstr(s);
    // In TeX's convention 16 stands for a stream number above 15 and 17 for a negative one.
    if (write_stream(p) < 16)
        print_int(write_stream(p));
    else if (write_stream(p) == 16)
        print_char('*');
    else
        print_char('-');
}

void print_native_word(int32_t p)
{
    int32_t n = native_length(p);
    const uint16_t *t = native_node_text(p);
    for (int32_t i = 0; i < n; i++) {
        int32_t c = t[i];
        if (c >= 0xD800 && c < 0xDC00) {
            if (i < n - 1 && t[i + 1] >= 0xDC00 && t[i + 1] < 0xE000) {
                i++;
                c = 0x10000 + (c - 0xD800) * 1024 + (t[i] - 0xDC00);
                print_char(c);
            } else {
                // A high surrogate without its partner has no character to show, so a period takes
                // its place.
                print_char('.');
            }
        } else {
            print_char(c);
        }
    }
}

// Prints the string still being built, which runs from the last string start to pool_ptr. selector
// must not be new_string, or each printed character would be appended and move the end of the
// loop.
void print_current_string(void)
{
    for (int32_t j = str_start[str_ptr - 65536]; j < pool_ptr; j++)
        print_char(str_pool[j]);
}

void begin_diagnostic(void)
{
    old_setting = selector;
    if (int_par(tracing_online_code) <= 0 && selector == term_and_log) {
        // One step down from term_and_log is log_only. Raising history lets the end of the run
        // report that the transcript holds something the terminal did not show.
        selector--;
        if (history == spotless)
            history = warning_issued;
    }
}

void end_diagnostic(bool blank_line)
{
    // Finishes a partial line while the diagnostic's selector is still in force; restoring it
    // earlier would send the line end to the wrong destination.
    print_nl_cstr("");
    if (blank_line)
        print_ln();
    selector = old_setting;
}
