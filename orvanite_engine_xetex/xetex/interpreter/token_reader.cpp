/* The token reader: the only producer of tokens. From a token-list level it
 * decodes the next stored token; from a text level it turns the characters
 * of the line buffer into tokens through their category codes, recognising
 * control-sequence names, the ^^ notation, comments, line ends and the end
 * of a file, and it moves on to the next line or pops the level. */
#include "xetex.h"

// Delivers one token per call in cur_cmd, cur_chr and cur_cs, which get_token packs into cur_tok.
// Input that yields no token, such as ignored characters, finished levels or macro parameters,
// makes get_next jump back and try again. On text levels cur_input.state and the category code
// together choose the action, with next_file_line refilling the buffer and scan_control_sequence
// rewriting it where a name contains ^^ forms. Both kinds of level keep align_state in step with
// the braces, since the final test for the end of an alignment entry depends on it.
static const int32_t no_expand_flag = 0x110001;
/* Dispatch keys are state + category; plain ints keep the sums warning-free. */
static constexpr int k_mid = mid_line, k_skip = skip_blanks, k_new = new_line, k_escape = 0;

// Capitals do not count as hex digits, so ^^4A is read as ^^4 followed by A.
static inline bool is_lc_hex(int32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
static inline int32_t hex_value(int32_t c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

/* A ^^ form whose first superscript character s stands just before p.
 * Returns how many positions after that first character the form uses
 * (0 when there is none) and its value in *value. */
static int32_t hat_form(int32_t p, int32_t limit, int32_t s, int32_t *value)
{
    if (!(p < limit && buffer[p] == s))
        return 0;
    // n counts the superscript characters and equally the hex digits expected, two to six. Another
    // superscript is counted only if the line has room for the longer form.
    int32_t n = 2;
    while (n < 6 && buffer[p + n - 1] == s && p + 2 * n <= limit)
        n++;
    if (p + 2 * n - 2 <= limit) {
        bool all_hex = true;
        int32_t v = 0;
        // For ^^^^00e9 n is 4, the digits lie at p + 3 to p + 6, v becomes 233 and the result is
        // 7.
        for (int32_t k = p + n - 1; k <= p + 2 * n - 2; k++) {
            if (!is_lc_hex(buffer[k])) {
                all_hex = false;
                break;
            }
            v = v * 16 + hex_value(buffer[k]);
        }
        if (all_hex) {
            // Too large a value is no form at all, so the superscripts stay as typed.
            if (v > 0x10FFFF)
                return 0;
            *value = v;
            return 2 * n - 1;
        }
    }
    // Without enough hex digits, the character after two superscripts is shifted by 64: ^^M turns
    // 77 into 13, and ^^? turns 63 into 127.
    int32_t d = buffer[p + 1];
    if (d < 0 || d >= 128)
        return 0;
    *value = d < 64 ? d + 64 : d - 64;
    return 2;
}

/* Scan a control-sequence name after an escape character at loc - 1. */
static void scan_control_sequence(void)
{
    // An escape character at the very end of the line gives the empty name.
    if (cur_input.loc > cur_input.limit) {
        cur_cs = null_cs;
        return;
    }
    // Each ^^ form found is replaced in the buffer and the name scanned again from its start,
    // because the new character may have any category. The line gets shorter each time, so this
    // ends.
    for (;;) {
        int32_t k = cur_input.loc;
        int32_t c = buffer[k];
        int32_t cat = cat_code(c);
        k++;
        // Blanks are skipped after a name of letters or a control space; after something like \% a
        // following space still counts.
        cur_input.state = (cat == letter || cat == spacer) ? skip_blanks : mid_line;
        if (cat == letter && k <= cur_input.limit) {
            do {
                c = buffer[k];
                cat = cat_code(c);
                k++;
            } while (cat == letter && k <= cur_input.limit);
            if (cat == sup_mark) {
                int32_t v;
                int32_t used = hat_form(k, cur_input.limit, c, &v);
                if (used > 0) {
                    // The value overwrites the first superscript and the rest of the line moves
                    // left: \a^^62c becomes \abc and limit drops by 3.
                    buffer[k - 1] = v;
                    for (int32_t j = k + used; j <= cur_input.limit; j++)
                        buffer[j - used] = buffer[j];
                    cur_input.limit -= used;
                    continue;
                }
            }
            // The loop has read one character beyond the name, unless the line ended with a
            // letter.
            if (cat != letter)
                k--;
            // Only names of two or more letters are looked up here; a single letter falls through
            // to the one-character case.
            if (k > cur_input.loc + 1) {
                cur_cs = id_lookup(cur_input.loc, k - cur_input.loc);
                cur_input.loc = k;
                return;
            }
        } else if (cat == sup_mark) {
            int32_t v;
            int32_t used = hat_form(k, cur_input.limit, c, &v);
            if (used > 0) {
                buffer[k - 1] = v;
                for (int32_t j = k + used; j <= cur_input.limit; j++)
                    buffer[j - used] = buffer[j];
                cur_input.limit -= used;
                continue;
            }
        }
        break;
    }
    // Read from the buffer again, since a ^^ form may have replaced it. Codes up to 0xFFFF have
    // their own slot from single_base; larger ones go through id_lookup.
    int32_t c = buffer[cur_input.loc];
    if (c > 0xFFFF)
        cur_cs = id_lookup(cur_input.loc, 1);
    else
        cur_cs = single_base + c;
    cur_input.loc++;
}

/* The line of a file or pseudo file is used up: read the next one. Returns
 * false when the reader must restart (level ended or \everyeof started). */
static bool next_file_line(void)
{
    line++;
    // The new line overwrites the old one at the same place in the buffer.
    first = cur_input.start;
    if (!force_eof) {
        bool got = cur_input.name <= 19 ? pseudo_input() : input_line(input_file[cur_input.index]);
        if (got) {
            cur_input.limit = last;
        } else if (equiv(every_eof_loc) != TEX_NULL && !eof_seen[cur_input.index]) {
            // An empty line is left under the \everyeof tokens, so the reader comes back here
            // after them; eof_seen keeps them from being inserted twice for this level.
            cur_input.limit = first - 1;
            eof_seen[cur_input.index] = true;
            begin_token_list(equiv(every_eof_loc), every_eof_text);
            return false;
        } else {
            force_eof = true;
        }
    }
    if (force_eof) {
        // Warns when the group or conditional now open is not the one recorded for this level.
        if (int_par(tracing_nesting_code) > 0) {
            if (grp_stack[in_open] != cur_boundary || if_stack[in_open] != cond_ptr)
                file_warning();
        }
        if (cur_input.name >= 19) {
            print_char(')');
            open_parens--;
            ovstub_output_flush(stdout_handle);
        }
        // Cleared before the level is popped, or the enclosing file would be ended as well.
        force_eof = false;
        end_file_reading();
        check_outer_validity();
        return false;
    }
    // limit stands one past the text here. An \endlinechar outside 0 to 255 adds nothing, so limit
    // steps back; otherwise the character fills that slot.
    int32_t elc = int_par(end_line_char_code);
    if (elc < 0 || elc > 255)
        cur_input.limit--;
    else
        buffer[cur_input.limit] = elc;
    // Input levels opened later use the buffer from first on, so it must lie beyond this line.
    first = cur_input.limit + 1;
    cur_input.loc = cur_input.start;
    return true;
}

// On return cur_cs is 0 for a plain character; otherwise it is the table location that cur_cmd and
// cur_chr were taken from.
void get_next(void)
{
restart:
    cur_cs = 0;
    if (cur_input.state != token_list) {
    next_char:
        if (cur_input.loc <= cur_input.limit) {
            cur_chr = buffer[cur_input.loc];
            cur_input.loc++;
            // A character may sit in the buffer as two surrogates: D835 DC00 joins to 0x1D400. An
            // unpaired one is kept as it is.
            if (cur_chr >= 0xD800 && cur_chr < 0xDC00 && cur_input.loc <= cur_input.limit) {
                int32_t lo = buffer[cur_input.loc];
                if (lo >= 0xDC00 && lo < 0xE000) {
                    cur_input.loc++;
                    cur_chr = 0x10000 + (cur_chr - 0xD800) * 0x400 + (lo - 0xDC00);
                }
            }
        reswitch:
            cur_cmd = (unsigned char) cat_code(cur_chr);
            // The state values must lie further apart than the range of categories, so that each
            // sum stands for one pair.
            switch ((int) cur_input.state + (int) cur_cmd) {
            case k_mid + ignore:
            case k_skip + ignore:
            case k_new + ignore:
            case k_skip + spacer:
            case k_new + spacer: goto next_char;
            case k_mid + k_escape:
            case k_skip + k_escape:
            case k_new + k_escape:
                scan_control_sequence();
                cur_cmd = (unsigned char) eq_type(cur_cs);
                cur_chr = equiv(cur_cs);
                if (cur_cmd >= outer_call)
                    check_outer_validity();
                break;
            case k_mid + active_char:
            case k_skip + active_char:
            case k_new + active_char:
                // An active character has its own table slot and from here on behaves like a
                // control sequence.
                cur_cs = cur_chr + active_base;
                cur_cmd = (unsigned char) eq_type(cur_cs);
                cur_chr = equiv(cur_cs);
                cur_input.state = mid_line;
                if (cur_cmd >= outer_call)
                    check_outer_validity();
                break;
            case k_mid + sup_mark:
            case k_skip + sup_mark:
            case k_new + sup_mark: {
                int32_t v;
                int32_t used = hat_form(cur_input.loc, cur_input.limit, cur_chr, &v);
                if (used > 0) {
                    cur_chr = v;
                    cur_input.loc += used;
                    // The decoded character gets its own category, so ^^5c can act as an escape
                    // character.
                    goto reswitch;
                }
                cur_input.state = mid_line;
                break;
            }
            case k_mid + invalid_char:
            case k_skip + invalid_char:
            case k_new + invalid_char:
                error_here_with_diagnostic("Text line contains an invalid character");
                capture_to_diagnostic(nullptr);
                help_lines(2, "A funny symbol that I can't read has just been input.",
                           "Continue, and I'll forget that it ever happened.");
                // error must not delete tokens here, as that would call back into the reader while
                // it is in the middle of a token.
                deletions_allowed = false;
                error();
                deletions_allowed = true;
                goto restart;
            // The first space gives a token and the state drops those after it. The code is set to
            // ' ' so that a tab of this category gives the same token.
            case k_mid + spacer:
                cur_input.state = skip_blanks;
                cur_chr = ' ';
                break;
            case k_mid + car_ret:
                cur_input.loc = cur_input.limit + 1;
                cur_cmd = spacer;
                cur_chr = ' ';
                break;
            // No space results from a line end after blanks or from a comment, which discards the
            // end-of-line character too.
            case k_skip + car_ret:
            case k_mid + comment:
            case k_skip + comment:
            case k_new + comment: cur_input.loc = cur_input.limit + 1; goto next_char;
            // A line end with nothing but blanks before it acts as the control sequence at
            // par_loc.
            case k_new + car_ret:
                cur_input.loc = cur_input.limit + 1;
                cur_cs = par_loc;
                cur_cmd = (unsigned char) eq_type(cur_cs);
                cur_chr = equiv(cur_cs);
                if (cur_cmd >= outer_call)
                    check_outer_validity();
                break;
            case k_mid + left_brace: align_state++; break;
            case k_skip + left_brace:
            case k_new + left_brace:
                cur_input.state = mid_line;
                align_state++;
                break;
            case k_mid + right_brace: align_state--; break;
            case k_skip + right_brace:
            case k_new + right_brace:
                cur_input.state = mid_line;
                align_state--;
                break;
            case k_skip + math_shift:
            case k_skip + tab_mark:
            case k_skip + mac_param:
            case k_skip + sub_mark:
            case k_skip + letter:
            case k_skip + other_char:
            case k_new + math_shift:
            case k_new + tab_mark:
            case k_new + mac_param:
            case k_new + sub_mark:
            case k_new + letter:
            case k_new + other_char: cur_input.state = mid_line; break;
            default: break;
            }
        } else {
            cur_input.state = new_line;
            // Names above 17 are files and pseudo files, 1 to 17 are \read lines, and 0 is the
            // terminal level.
            if (cur_input.name > 17) {
                if (!next_file_line())
                    goto restart;
                goto next_char;
            }
            if (cur_input.name != 0) {
                /* The end of a \read line: the reader of the line checks for it. */
                cur_cmd = 0;
                cur_chr = 0;
                return;
            }
            if (input_ptr > 0) {
                end_file_reading();
                goto restart;
            }
            // The flag is set first, so these tokens run once and the next arrival here goes on to
            // the fatal error.
            if (!used_orvanite_coda_tokens && equiv(orvanite_coda_tokens_loc) != TEX_NULL) {
                used_orvanite_coda_tokens = true;
                begin_token_list(equiv(orvanite_coda_tokens_loc), coda_text);
                goto restart;
            }
            if (selector < log_only)
                open_log_file();
            fatal_error("*** (job aborted, no legal \\end found)");
        }
    } else {
        if (cur_input.loc == TEX_NULL) {
            end_token_list();
            goto restart;
        }
        // Undoes the packing of get_token: values from cs_token_flag up are table locations,
        // smaller ones are command times max_char_val plus character.
        int32_t t = info(cur_input.loc);
        cur_input.loc = link(cur_input.loc);
        if (t >= cs_token_flag) {
            cur_cs = t - cs_token_flag;
            cur_cmd = (unsigned char) eq_type(cur_cs);
            cur_chr = equiv(cur_cs);
            if (cur_cmd >= outer_call) {
                if (cur_cmd == dont_expand) {
                    /* The token after the marker is read as unexpandable. */
                    cur_cs = info(cur_input.loc) - cs_token_flag;
                    // The list holds just the marker and its token, so it is now used up.
                    cur_input.loc = TEX_NULL;
                    cur_cmd = (unsigned char) eq_type(cur_cs);
                    cur_chr = equiv(cur_cs);
                    // Expandable commands lie above max_command. Such a token turns into relax
                    // with 0x110001, beyond every Unicode code, which tells it from a real \relax.
                    if (cur_cmd > max_command) {
                        cur_cmd = relax;
                        cur_chr = no_expand_flag;
                    }
                } else {
                    check_outer_validity();
                }
            }
        } else {
            cur_cmd = (unsigned char) (t / max_char_val);
            cur_chr = t % max_char_val;
            switch (cur_cmd) {
            case left_brace: align_state++; break;
            case right_brace: align_state--; break;
            // On a macro level limit is the base of its arguments in param_stack, so #2 starts the
            // list at limit + 1.
            case out_param: begin_token_list(param_stack[cur_input.limit + cur_chr - 1], parameter); goto restart;
            default: break;
            }
        }
    }

    if (cur_cmd <= car_ret && cur_cmd >= tab_mark && align_state == 0) {
        /* An alignment entry ends here: switch to the template's v-part. */
        if (scanner_status == aligning || cur_align == TEX_NULL)
            fatal_error("(interwoven alignment preambles are not allowed)");
        // This word holds the command that opened the entry, read before the next line reuses it
        // for the character code of the token ending the entry.
        cur_cmd = (unsigned char) mem[cur_align + 5].b32.s0;
        mem[cur_align + 5].b32.s0 = cur_chr;
        if (cur_cmd == omit)
            begin_token_list(omit_template, v_template);
        else
            begin_token_list(mem[cur_align + 2].b32.s1, v_template);
        // A value this large keeps align_state away from 0, so tokens of the v-part do not end the
        // entry again.
        align_state = 1000000;
        goto restart;
    }
}

void get_token(void)
{
    // Lets id_lookup enter a name not seen before; code calling get_next directly leaves the flag
    // as it is.
    no_new_control_sequence = false;
    get_next();
    no_new_control_sequence = true;
    if (cur_cs == 0)
        cur_tok = cur_cmd * max_char_val + cur_chr;
    else
        cur_tok = cs_token_flag + cur_cs;
}
