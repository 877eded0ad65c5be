/* Building stored token lists: `scan_toks` absorbs a macro definition
 * (parameter text and body) or a balanced text, optionally expanding as it
 * goes; `read_toks` reads a line, or a balanced group of lines, of a \read
 * stream. Both leave a list that starts with a reference-count node. */
#include "xetex.h"

// Head of the list being built. scan_toks and read_toks both overwrite it at their start, and
// scan_toks returns the tail, so its caller takes the head from here before another list is
// started.
int32_t def_ref = TEX_NULL;

// Modifier paired with relax for a protected macro met during expansion; it lies beyond 0x10FFFF,
// the last Unicode code point, so no character has it.
static const int32_t no_expand_flag = 0x110001;

// Appends t after p and returns the new tail. The caller must store the result back in p, or the
// next append overwrites the link and loses this node.
static inline int32_t store_new_token(int32_t p, int32_t t)
{
    int32_t q = get_avail();
    link(p) = q;
    info(q) = t;
    return q;
}

/* The opening brace of a balanced text, read with expansion. */
static void scan_opening_brace(void)
{
    do
        get_x_token();
    while (cur_cmd == spacer || cur_cmd == relax);
    if (cur_cmd != left_brace) {
        error_here_with_diagnostic("Missing { inserted");
        capture_to_diagnostic(nullptr);
        help_lines(4, "A left brace was mandatory here, so I've put one in.",
                   "You might want to delete and/or insert some corrections",
                   "so that I will find a matching right brace soon.",
                   "(If you're confused by all this, try typing `I}' now.)");
        // The offending token returns to the input and is read again as the first token of the
        // text, after a brace that exists only in cur_tok, cur_cmd and cur_chr.
        back_error();
        cur_tok = left_brace_token + '{';
        cur_cmd = left_brace;
        cur_chr = '{';
        // Reading a real left brace would have raised this count; the matching right brace will
        // lower it.
        align_state++;
    }
}

int32_t scan_toks(bool macro_def, bool xpand)
{
    scanner_status = macro_def ? defining : absorbing;
    // Saved before the first token is read, because reading changes cur_cs; the parameter-number
    // error prints it.
    warning_index = cur_cs;
    def_ref = get_avail();
    token_ref_count(def_ref) = TEX_NULL;
    int32_t p = def_ref;
    int32_t hash_brace = 0;
    // Digit token of the last parameter accepted, so `0` means none yet. In the body it is the
    // highest number that may follow a #.
    int32_t t = zero_token;

    if (macro_def) {
        for (;;) {
            get_token();
            // Left and right brace tokens both sort below this limit, so either one ends the
            // parameter text; cur_cmd tells them apart after the loop.
            if (cur_tok < right_brace_limit)
                break;
            if (cur_cmd == mac_param) {
                int32_t s = match_token + cur_chr;
                get_token();
                // A # right before the brace makes that brace a delimiter: it is stored here and
                // again at the end of the body. `\def\a#1#{x}` stores match, {, end_match, x, {.
                // The jump skips the second end_match.
                if (cur_tok < left_brace_limit) {
                    hash_brace = cur_tok;
                    p = store_new_token(p, cur_tok);
                    p = store_new_token(p, end_match_token);
                    goto body;
                }
                if (t == zero_token + 9) {
                    error_here_with_diagnostic("You already have nine parameters");
                    capture_to_diagnostic(nullptr);
                    help_lines(2, "I'm going to ignore the # sign you just used,",
                               "as well as the token that followed it.");
                    error();
                    continue;
                }
                // With `#1#3`, t moves to `2`, the 3 goes back to the input to be read as ordinary
                // delimiter text, and the parameter still counts as number 2.
                t++;
                if (cur_tok != t) {
                    error_here_with_diagnostic("Parameters must be numbered consecutively");
                    capture_to_diagnostic(nullptr);
                    help_lines(2, "I've inserted the digit you should have used after the #.",
                               "Type `1' to delete what you did use.");
                    back_error();
                }
                cur_tok = s;
            }
            p = store_new_token(p, cur_tok);
        }
        p = store_new_token(p, end_match_token);
        // For `\def\a}` the body stays empty: the list ends at end_match, and raising align_state
        // offsets the right brace just read.
        if (cur_cmd == right_brace) {
            error_here_with_diagnostic("Missing { inserted");
            capture_to_diagnostic(nullptr);
            align_state++;
            help_lines(2, "Where was the left brace? You said something like `\\def\\a}',",
                       "which I'm going to interpret as `\\def\\a{}'.");
            error();
            scanner_status = normal;
            return p;
        }
    } else {
        scan_opening_brace();
    }

body:
    // The opening brace is already read and not stored, hence 1. In `{a{b}c}` the count runs 1, 2,
    // 1, 0 and the list receives a{b}c.
    int32_t unbalance = 1;
    for (;;) {
        if (xpand) {
            for (;;) {
                get_next();
                // Turned into relax, a protected macro leaves the expansion loop; cur_cs still
                // names it, so x_token makes the token of the macro itself.
                if (cur_cmd >= call && info(link(cur_chr)) == protected_token) {
                    cur_cmd = relax;
                    cur_chr = no_expand_flag;
                }
                if (cur_cmd <= max_command)
                    break;
                if (cur_cmd != the) {
                    expand();
                } else {
                    int32_t q = the_toks();
                    // The result of \the is spliced in whole, so it is not expanded again. If it
                    // is empty, p must stay on the current tail.
                    if (link(temp_head) != TEX_NULL) {
                        link(p) = link(temp_head);
                        p = q;
                    }
                }
            }
            x_token();
        } else {
            get_token();
        }
        if (cur_tok < right_brace_limit) {
            if (cur_cmd < right_brace) {
                unbalance++;
            } else {
                unbalance--;
                if (unbalance == 0)
                    break;
            }
        } else if (cur_cmd == mac_param && macro_def) {
            int32_t s = cur_tok;
            if (xpand)
                get_x_token();
            else
                get_token();
            if (cur_cmd != mac_param) {
                // With two parameters t is the token `2`: #1 and #2 pass, #0 and #3 do not. A
                // second # skips this test, so ## stores a single one.
                if (cur_tok <= zero_token || cur_tok > t) {
                    error_here_with_diagnostic("Illegal parameter number in definition of ");
                    sprint_cs(warning_index);
                    capture_to_diagnostic(nullptr);
                    help_lines(3, "You meant to type ## instead of #, right?",
                               "Or maybe a } was forgotten somewhere earlier, and things",
                               "are all screwed up? I'm going to assume that you meant ##.");
                    back_error();
                    cur_tok = s;
                } else {
                    cur_tok = out_param_token - '0' + cur_chr;
                }
            }
        }
        p = store_new_token(p, cur_tok);
    }
    scanner_status = normal;
    if (hash_brace != 0)
        p = store_new_token(p, hash_brace);
    return p;
}

// Reads lines from stream n until the braces balance and leaves the list in cur_val as well as
// def_ref; r is the control sequence named in messages, and j equal to 1 takes the line as plain
// characters.
void read_toks(int32_t n, int32_t r, int32_t j)
{
    scanner_status = defining;
    warning_index = r;
    def_ref = get_avail();
    token_ref_count(def_ref) = TEX_NULL;
    int32_t p = def_ref;
    p = store_new_token(p, end_match_token);
    int32_t m = (n < 0 || n > 15) ? 16 : n;
    int32_t s = align_state;
    // Braces count up and down from this base, so equality means balanced; the large value also
    // keeps tab marks from acting as alignment tabs. The caller's count is restored at the end.
    align_state = 1000000;
    do {
        begin_file_reading();
        cur_input.name = m + 1;
        if (read_open[m] == closed) {
            _ov_abort("terminal input forbidden");
        } else if (read_open[m] == just_open) {
            // A just-opened stream can only be met on the first pass, when no brace is pending, so
            // a failed read needs no balance check.
            if (input_line(read_file[m])) {
                read_open[m] = normal;
            } else {
                u_close(read_file[m]);
                read_file[m] = nullptr;
                read_open[m] = closed;
            }
        } else {
            if (!input_line(read_file[m])) {
                u_close(read_file[m]);
                read_file[m] = nullptr;
                read_open[m] = closed;
                if (align_state != 1000000) {
                    runaway();
                    error_here_with_diagnostic("File ended within ");
                    print_esc_cstr("read");
                    capture_to_diagnostic(nullptr);
                    help_lines(1, "This \\read has unbalanced braces.");
                    align_state = 1000000;
                    error();
                }
            }
        }
        cur_input.limit = last;
        int32_t elc = int_par(end_line_char_code);
        // For a line in slots 10 and 11, last is 12: an end-line character goes in slot 12, while
        // a code outside 0..255 moves limit back to 11.
        if (elc < 0 || elc > 255)
            cur_input.limit--;
        else
            buffer[cur_input.limit] = elc;
        first = cur_input.limit + 1;
        cur_input.loc = cur_input.start;
        cur_input.state = new_line;

        // No braces are counted here, so align_state keeps its base value and exactly one line is
        // read.
        if (j == 1) {
            while (cur_input.loc <= cur_input.limit) {
                int32_t c = buffer[cur_input.loc];
                cur_input.loc++;
                p = store_new_token(p, c == ' ' ? space_token : c + other_token);
            }
        } else {
            for (;;) {
                get_token();
                // A zero token marks the end of the line being read.
                if (cur_tok == 0)
                    break;
                if (align_state < 1000000) {
                    /* An unmatched } ends the line: drop the rest of it. */
                    do
                        get_token();
                    while (cur_tok != 0);
                    align_state = 1000000;
                    break;
                }
                p = store_new_token(p, cur_tok);
            }
        }
        end_file_reading();
    } while (align_state != 1000000);
    cur_val = def_ref;
    scanner_status = normal;
    align_state = s;
}
