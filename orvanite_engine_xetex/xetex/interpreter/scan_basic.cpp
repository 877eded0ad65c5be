/* Basic scanning: keywords, the optional equals sign, the mandatory left
 * brace, integers in all their forms (decimal, octal, hexadecimal, alphabetic
 * constants, internal quantities, signs) and the bounded scanners that accept
 * one range and substitute 0 after an error. Results are left in cur_val. */
#include "xetex.h"

// Reads the small syntactic units that other commands are built from, taking expanded tokens from
// get_x_token and giving back with back_input the one that does not belong. scan_int does the
// central work: it handles signs, then an alphabetic constant, an internal quantity or a digit
// string, and leaves the number in cur_val. The bounded scanners call it through scan_bounded and
// differ only in limit and messages. Besides cur_val, scan_int leaves radix and the last token in
// cur_tok, which the dimension scanner relies on to find a decimal point.
int32_t cur_val;
int32_t cur_val1;
// Tells how cur_val is to be read: as an integer, a dimension or a pointer to a glue spec.
uint8_t cur_val_level;
// Stays 0 after an alphabetic constant or internal quantity and is otherwise 8, 10 or 16. Only
// after 10 may a decimal fraction follow.
int32_t radix;
// Order of infinity of the last scanned dimension; the next dimension scan resets it, so it must
// be fetched at once.
uint8_t cur_order;
int32_t max_reg_num;
const char *max_reg_help_line;

// Only reports the value. The caller decides whether to substitute 0 or keep the old setting.
// help1 may be NULL.
void scan_range_error(const char *msg, int32_t n, const char *help0, const char *help1)
{
    ov_diagnostic *d = error_here_with_diagnostic(msg);
    ovstub_diag_printf(d, " (%d)", n);
    capture_to_diagnostic(NULL);
    if (help1)
        help_lines(2, help0, help1);
    else
        help_lines(1, help0);
    int_error(n);
}

/* A keyword matches case-insensitively: every byte also matches the
 * character 32 below it, so lower-case keywords accept upper case. */
bool scan_keyword(const char *s)
{
    // Matched tokens are collected on this list so that they can be returned if a later letter
    // fails.
    int32_t p = backup_head;
    link(p) = TEX_NULL;
    if (s[0] == '\0')
        return true;

    // With a single letter there is nothing to collect, so no list is built.
    if (s[1] == '\0') {
        int32_t c = (unsigned char) s[0];
        int32_t save_cur_cs = cur_cs;
        while (true) {
            get_x_token();
            if (cur_cs == 0 && (cur_chr == c || cur_chr == c - 32))
                return true;
            if (cur_cmd != spacer) {
                back_input();
                cur_cs = save_cur_cs;
                return false;
            }
        }
    }

    size_t k = 0;
    while (s[k] != '\0') {
        get_x_token();
        int32_t c = (unsigned char) s[k];
        // cur_cs is 0 for plain characters only, so a control sequence or active character does
        // not match. The category code is not looked at.
        if (cur_cs == 0 && (cur_chr == c || cur_chr == c - 32)) {
            int32_t q = get_avail();
            link(p) = q;
            info(q) = cur_tok;
            p = q;
            k++;
        } else if (cur_cmd != spacer || p != backup_head) {
            // The failing token goes back first and the matched ones on top of it, which restores
            // the reading order: seeking "plus" in "plx" returns x, then pl. Spaces are skipped
            // only before the first matched letter.
            back_input();
            if (p != backup_head)
                begin_token_list(link(backup_head), backed_up);
            return false;
        }
    }
    flush_list(link(backup_head));
    return true;
}

void scan_left_brace(void)
{
    do {
        get_x_token();
    } while (cur_cmd == spacer || cur_cmd == relax);

    if (cur_cmd != left_brace) {
        error_here_with_diagnostic("Missing { inserted");
        capture_to_diagnostic(NULL);
        help_lines(4, "A left brace was mandatory here, so I've put one in.",
                   "You might want to delete and/or insert some corrections",
                   "so that I will find a matching right brace soon.",
                   "(If you're confused by all this, try typing `I}' now.)");
        back_error();
        // The current token is set as if a brace had been read, and align_state is raised as
        // reading a real one would have done.
        cur_tok = left_brace_token + '{';
        cur_cmd = left_brace;
        cur_chr = '{';
        align_state++;
    }
}

void scan_optional_equals(void)
{
    do {
        get_x_token();
    } while (cur_cmd == spacer);
    // Only an equals sign of category "other" is absorbed. Any other token is returned, but the
    // spaces before it are gone.
    if (cur_tok != other_token + '=')
        back_input();
}

/* The \primitive marker stands before a token whose primitive meaning is
 * wanted: read that token (new names allowed) and give it the meaning of the
 * primitive of that name, or \relax when there is none. */
void resolve_primitive_marker(void)
{
    bool save_nncs = no_new_control_sequence;
    no_new_control_sequence = false;
    get_token();
    no_new_control_sequence = save_nncs;

    // p stays 0 for active characters and for one-character names beyond 65535, which therefore
    // become \relax.
    int32_t p = 0;
    if (cur_cs >= single_base && cur_cs < null_cs) {
        int32_t c = cur_cs - single_base;
        if (c < 65536)
            p = prim_lookup(c);
    } else if (cur_cs >= hash_base) {
        p = prim_lookup(text(cur_cs));
    }

    if (p != 0) {
        cur_cs = prim_eqtb_base + p;
        cur_cmd = (unsigned char) eq_type(cur_cs);
        cur_chr = equiv(cur_cs);
    } else {
        cur_cs = frozen_relax;
        cur_cmd = relax;
        cur_chr = 0;
    }
    cur_tok = cs_token_flag + cur_cs;
}

void scan_int(void)
{
    bool negative = false;
    bool ok_so_far = true;

    radix = 0;
    do {
        do {
            get_x_token();
        } while (cur_cmd == spacer);
        if (cur_tok == other_token + '-') {
            negative = !negative;
            // Turning the minus into a plus keeps the loop going, so --5 reads as 5.
            cur_tok = other_token + '+';
        }
    } while (cur_tok == other_token + '+');

    while (cur_tok == cs_token_flag + frozen_primitive)
        resolve_primitive_marker();

    if (cur_tok == alpha_token) {
        // Read without expansion, so that the token after the mark stands for itself even if it is
        // a macro.
        get_token();
        if (cur_tok < cs_token_flag) {
            cur_val = cur_chr;
            // Reading a brace changed align_state, but here it is just a number, so the change is
            // undone.
            if (cur_cmd <= right_brace) {
                if (cur_cmd == right_brace)
                    align_state++;
                else
                    align_state--;
            }
        } else if (cur_tok < cs_token_flag + single_base) {
            cur_val = cur_tok - cs_token_flag - active_base;
        } else {
            cur_val = cur_tok - cs_token_flag - single_base;
        }

        // A control sequence with a longer name lies past the one-character range and yields a
        // number above the limit.
        if (cur_val > biggest_usv) {
            error_here_with_diagnostic("Improper alphabetic constant");
            capture_to_diagnostic(NULL);
            help_lines(2, "A one-character control sequence belongs after a ` mark.",
                       "So I'm essentially inserting \\0 here.");
            cur_val = '0';
            back_error();
        } else {
            get_x_token();
            if (cur_cmd != spacer)
                back_input();
        }
    } else if (cur_cmd >= min_internal && cur_cmd <= max_internal) {
        scan_something_internal(int_val, false);
    } else {
        // m is the largest prefix that can take another digit: 2147483647 / 10 is 214748364, and
        // then d may be at most 7. For octal and hexadecimal, m times the radix is 2^31, so any
        // value below m can take any digit.
        int32_t m = 214748364;
        radix = 10;
        if (cur_tok == octal_token) {
            radix = 8;
            m = 0x10000000;
            get_x_token();
        } else if (cur_tok == hex_token) {
            radix = 16;
            m = 0x8000000;
            get_x_token();
        }

        bool vacuous = true;
        cur_val = 0;
        while (true) {
            int32_t d;
            // The first test stops octal at 7; the last is needed for radix 16, where the first
            // would let tokens past 9 through.
            if (cur_tok < zero_token + radix && cur_tok >= zero_token && cur_tok <= zero_token + 9)
                d = cur_tok - zero_token;
            else if (radix == 16) {
                if (cur_tok <= other_A_token + 5 && cur_tok >= other_A_token)
                    d = cur_tok - other_A_token + 10;
                else if (cur_tok <= letter_token + 'A' + 5 && cur_tok >= letter_token + 'A')
                    d = cur_tok - (letter_token + 'A') + 10;
                else
                    break;
            } else
                break;

            vacuous = false;
            if (cur_val < m || (radix == 10 && cur_val == m && d <= 7)) {
                cur_val = cur_val * radix + d;
            } else if (ok_so_far) {
                error_here_with_diagnostic("Number too big");
                capture_to_diagnostic(NULL);
                help_lines(2, "I can only go up to 2147483647='17777777777=\"7FFFFFFF,",
                           "so I'm using that number instead of yours.");
                error();
                // This value is not below m, so later digits are consumed without a second
                // message.
                cur_val = TEX_INFINITY;
                ok_so_far = false;
            }
            get_x_token();
        }

        if (vacuous) {
            error_here_with_diagnostic("Missing number, treated as zero");
            capture_to_diagnostic(NULL);
            help_lines(3, "A number should have been here; I inserted `0'.",
                       "(If you can't figure out why I needed to see a number,",
                       "look up `weird error' in the index to The TeXbook.)");
            // No digit was seen, so the offending token is returned for later use and cur_val
            // remains 0.
            back_error();
        } else if (cur_cmd != spacer) {
            back_input();
        }
    }

    if (negative)
        cur_val = negate_int(cur_val);
}

/* The bounded scanners compare as unsigned, so every negative value is out
 * of range too. */
static void scan_bounded(uint32_t limit, const char *msg, const char *range_help)
{
    scan_int();
    if ((uint32_t) cur_val > limit) {
        scan_range_error(msg, cur_val, range_help, "I changed this one to zero.");
        cur_val = 0;
    }
}

// The limit is a variable, so it must be kept in step with max_reg_help_line.
void scan_register_num(void) { scan_bounded((uint32_t) max_reg_num, "Bad register code", max_reg_help_line); }

void scan_char_num(void)
{
    scan_bounded(biggest_char, "Bad character code", "A character number must be between 0 and 65535.");
}

void scan_usv_num(void)
{
    scan_bounded(biggest_usv, "Bad character code", "A Unicode scalar value must be between 0 and \"10FFFF.");
}

void scan_char_class(void)
{
    scan_bounded(4096, "Bad character class", "A character class must be between 0 and 4096.");
}

// Excludes class 4096, which scan_char_class accepts.
void scan_char_class_not_ignored(void)
{
    scan_bounded(4095, "Bad character class", "A class for inter-character transitions must be between 0 and 4095.");
}

void scan_eight_bit_int(void)
{
    scan_bounded(255, "Bad register code", "A register code or char class must be between 0 and 255.");
}

void scan_four_bit_int(void) { scan_bounded(15, "Bad number", "Since I expected to read a number between 0 and 15,"); }

void scan_math_class_int(void)
{
    scan_bounded(7, "Bad math class", "Since I expected to read a number between 0 and 7,");
}

void scan_math_fam_int(void)
{
    scan_bounded(255, "Bad math family", "Since I expected to read a number between 0 and 255,");
}

void scan_fifteen_bit_int(void)
{
    scan_bounded(0x7FFF, "Bad mathchar", "A mathchar number must be between 0 and 32767.");
}

void scan_delimiter_int(void)
{
    scan_bounded(0x7FFFFFF, "Bad delimiter code", "A numeric delimiter code must be between 0 and 2^{27}-1.");
}

void scan_and_pack_name(void)
{
    scan_file_name();
    pack_file_name(cur_name, cur_area, cur_ext);
}

// Accepts a glyph name after /, a character code after u, or a plain number that is taken as the
// glyph index itself.
void scan_glyph_number(int32_t f)
{
    if (scan_keyword("/")) {
        scan_and_pack_name();
        cur_val = map_glyph_to_index(f);
        cur_val_level = int_val;
    } else if (scan_keyword("u")) {
        scan_int();
        if ((uint32_t) cur_val > biggest_char) {
            scan_range_error("Bad character code", cur_val, "A character number must be between 0 and 65535.",
                             "I changed this one to zero.");
            cur_val = 0;
        }
        cur_val = map_char_to_glyph(f, cur_val);
        cur_val_level = int_val;
    } else {
        scan_int();
    }
}
