/* Conditionals: evaluating the \if... tests of TeX, e-TeX and XeTeX (each
 * negatable with \unless), skipping the false branch, and the condition
 * stack in node memory that lets a later \else, \or or \fi close the right
 * conditional and tells when a conditional crosses an input file. */
#include "xetex.h"

#include <stdlib.h>

// A test is decided by scanning its operands from the token stream; then either the true text is
// left to be read normally or pass_text() discards tokens up to the next relevant \else, \or or
// \fi. The innermost open conditional is described by if_limit, cur_if and if_line, while cond_ptr
// heads a linked stack of nodes that hold those values for the enclosing levels. The node is
// pushed before operands are scanned, because expansion there can open and close conditionals of
// its own. pop_condition_stack() undoes one push, so pushes and pops must stay paired.
int32_t cond_ptr = TEX_NULL;
unsigned char if_limit = normal;
int32_t cur_if = 0;
int32_t if_line = 0;
int32_t skip_line = 0;

static const int32_t if_node_size = 2;
static const int32_t no_expand_flag = 0x110001;

static inline int32_t &if_line_field(int32_t p) { return mem[p + 1].b32.s1; }

// Leaves the \fi, \else or \or that stopped the skip in cur_cmd and cur_chr, where the callers
// look at it. Tokens come from get_next(), so macros in skipped text are not expanded. In `\iftrue
// a\else b\fi\else` the first \else is met at l = 1 and passed over, the \fi brings l back to 0,
// and the second \else ends the loop.
void pass_text(void)
{
    unsigned char save_scanner_status = scanner_status;
    scanner_status = skipping;
    int32_t l = 0;
    // Taken before the first get_next(), which may move on to later lines, so it records where
    // skipping began.
    skip_line = line;
    for (;;) {
        get_next();
        if (cur_cmd == fi_or_else) {
            if (l == 0)
                break;
            // A nested \else or \or leaves l alone; only the nested \fi closes a level.
            if (cur_chr == fi_code)
                l--;
        } else if (cur_cmd == if_test) {
            l++;
        }
    }
    scanner_status = save_scanner_status;
    if (int_par(tracing_ifs_code) > 0)
        show_cur_cmd_chr();
}

// Conditional p need not be the innermost one, since operand scanning may have left newer ones
// open above it. The limit of the top level is in if_limit; that of a lower level is in the type
// field of the node pushed directly after p, because each node stores the values of the level
// beneath it.
void change_if_limit(unsigned char l, int32_t p)
{
    if (p == cond_ptr) {
        if_limit = l;
        return;
    }
    int32_t q = cond_ptr;
    for (;;) {
        // Reaching the bottom means that p is not on the stack at all, an internal inconsistency.
        if (q == TEX_NULL)
            confusion("if");
        if (link(q) == p) {
            type(q) = l;
            return;
        }
        q = link(q);
    }
}

// Needs a non-null cond_ptr, and must read the fields before free_node() gives the node back.
void pop_condition_stack(void)
{
    int32_t p = cond_ptr;
    if_line = if_line_field(p);
    cur_if = subtype(p);
    if_limit = (unsigned char) type(p);
    cond_ptr = link(p);
    free_node(p, if_node_size);
}

/* A \fi closes a conditional: warn when it began in another file. */
static void close_conditional(void)
{
    if (if_stack[in_open] == cond_ptr)
        if_warning();
    pop_condition_stack();
}

/* The (command, character) pair that \if and \ifcat compare. */
static void get_x_token_or_active_char(int32_t *m, int32_t *n)
{
    // Tokens that are not characters all yield the same pair, so two of them compare equal under
    // both \if and \ifcat.
    get_x_token();
    // An active character after \noexpand arrives as relax with this special cur_chr. Its
    // character code is recovered from cur_cs, so it still compares as an active character.
    if (cur_cmd == relax && cur_chr == no_expand_flag && cur_cs >= active_base && cur_cs < single_base) {
        *m = active_char;
        *n = cur_cs - active_base;
    } else if (cur_cmd > active_char || cur_chr > biggest_usv) {
        *m = relax;
        *n = too_big_char;
    } else {
        *m = cur_cmd;
        *n = cur_chr;
    }
}

// Two macros match when their token lists agree node by node and end together; a list that is only
// a prefix of the other fails the final test.
static bool compare_macro_lists(int32_t p, int32_t q)
{
    if (p == q)
        return true;
    while (p != TEX_NULL && q != TEX_NULL) {
        if (info(p) != info(q))
            return false;
        p = link(p);
        q = link(q);
    }
    return p == TEX_NULL && q == TEX_NULL;
}

static bool box_test(int32_t this_if)
{
    scan_register_num();
    int32_t p;
    if (cur_val < 256) {
        p = box_reg(cur_val);
    } else {
        // Registers from 256 up live in a sparse structure, and a null cur_ptr counts as a void
        // box.
        find_sa_element(box_val, cur_val, false);
        p = cur_ptr == TEX_NULL ? TEX_NULL : sa_ptr(cur_ptr);
    }
    if (this_if == if_void_code)
        return p == TEX_NULL;
    if (p == TEX_NULL)
        return false;
    if (this_if == if_hbox_code)
        return type(p) == hlist_node;
    return type(p) == vlist_node;
}

static bool font_char_test(void)
{
    scan_font_ident();
    int32_t f = cur_val;
    scan_usv_num();
    int32_t c = cur_val;
    // Native fonts have no TFM character table, so the glyph map is asked instead; glyph 0 means
    // the character is missing.
    if (font_area[f] == 0xFFFF || font_area[f] == 0xFFFE)
        return map_char_to_glyph(f, c) > 0;
    if (font_bc == nullptr || c < font_bc[f] || c > font_ec[f])
        return false;
    int32_t ec = effective_char(true, f, c);
    return font_info[char_base[f] + ec].b16.s3 > 0;
}

void conditional(void)
{
    if (int_par(tracing_ifs_code) > 0 && int_par(tracing_commands_code) <= 1)
        show_cur_cmd_chr();

    int32_t p = get_node(if_node_size);
    link(p) = cond_ptr;
    type(p) = if_limit;
    subtype(p) = (uint16_t) cur_if;
    if_line_field(p) = if_line;
    cond_ptr = p;
    cur_if = cur_chr;
    if_limit = if_code;
    if_line = line;

    int32_t save_cond_ptr = cond_ptr;
    bool is_unless = cur_chr >= unless_code;
    int32_t this_if = cur_chr % unless_code;
    bool b = false;

    switch (this_if) {
    case if_char_code:
    case if_cat_code: {
        int32_t m1, n1, m2, n2;
        get_x_token_or_active_char(&m1, &n1);
        get_x_token_or_active_char(&m2, &n2);
        b = this_if == if_char_code ? n1 == n2 : m1 == m2;
        break;
    }
    case if_int_code:
    case if_dim_code: {
        if (this_if == if_int_code)
            scan_int();
        else
            scan_dimen(false, false, false);
        // Saved now because scanning the second operand overwrites cur_val.
        int32_t n = cur_val;
        do
            get_x_token();
        while (cur_cmd == spacer);
        int32_t r;
        // The codes of `<', `=' and `>' are 60, 61 and 62, so one range check accepts exactly
        // these three.
        if (cur_tok >= other_token + '<' && cur_tok <= other_token + '>') {
            r = cur_tok - other_token;
        } else {
            error_here_with_diagnostic("Missing = inserted for ");
            print_cmd_chr(if_test, this_if);
            capture_to_diagnostic(nullptr);
            help_lines(1, "I was expecting to see `<', `=', or `>'. Didn't.");
            back_error();
            r = '=';
        }
        if (this_if == if_int_code)
            scan_int();
        else
            scan_dimen(false, false, false);
        if (r == '<')
            b = n < cur_val;
        else if (r == '=')
            b = n == cur_val;
        else
            b = n > cur_val;
        break;
    }
    case if_odd_code:
        scan_int();
        b = (cur_val & 1) != 0;
        break;
    case if_vmode_code: b = abs(cur_list.mode) == vmode; break;
    case if_hmode_code: b = abs(cur_list.mode) == hmode; break;
    case if_mmode_code: b = abs(cur_list.mode) == mmode; break;
    case if_inner_code: b = cur_list.mode < 0; break;
    case if_void_code:
    case if_hbox_code:
    case if_vbox_code: b = box_test(this_if); break;
    case ifx_code: {
        unsigned char save_scanner_status = scanner_status;
        scanner_status = normal;
        get_next();
        unsigned char c1 = cur_cmd;
        int32_t chr1 = cur_chr;
        get_next();
        // Below call, command and character code settle the meaning. Macros are compared by
        // content, and link() steps over the reference-count node at the head of each list.
        if (cur_cmd != c1)
            b = false;
        else if (cur_cmd < call)
            b = cur_chr == chr1;
        else
            b = compare_macro_lists(link(cur_chr), link(chr1));
        scanner_status = save_scanner_status;
        break;
    }
    case if_eof_code: {
        scan_int();
        int32_t n = cur_val;
        if (n < 0 || (n > 15 && n != 18)) {
            error_here_with_diagnostic("Bad number");
            capture_to_diagnostic(nullptr);
            help_lines(2, "Since I expected to read a number between 0 and 15,", "I changed this one to zero.");
            int_error(n);
            n = 0;
        }
        // Stream 18 stands for shell escape, so \ifeof18 is true when that is disabled.
        b = n == 18 ? !shell_escape_enabled : read_open[n] == closed;
        break;
    }
    case if_true_code: b = true; break;
    case if_false_code: b = false; break;
    case if_case_code: {
        scan_int();
        int32_t n = cur_val;
        if (int_par(tracing_commands_code) > 1) {
            begin_diagnostic();
            print_cstr("{case ");
            print_int(n);
            print_char('}');
            end_diagnostic(false);
        }
        // Each \or at this level counts n down: with n = 2 the second \or ends the skip. A
        // negative n never reaches zero, so it runs on to \else or \fi.
        while (n != 0) {
            pass_text();
            if (cond_ptr == save_cond_ptr) {
                if (cur_chr == or_code)
                    n--;
                else
                    goto common_ending;
            } else if (cur_chr == fi_code) {
                close_conditional();
            }
        }
        change_if_limit(or_code, save_cond_ptr);
        return;
    }
    case if_def_code: {
        unsigned char save_scanner_status = scanner_status;
        scanner_status = normal;
        get_next();
        b = cur_cmd != undefined_cs;
        scanner_status = save_scanner_status;
        break;
    }
    case if_cs_code: {
        int32_t r = collect_cs_name_tokens();
        int32_t cs = lookup_cs_name_tokens(r, false);
        b = eq_type(cs) != undefined_cs;
        break;
    }
    case if_font_char_code: b = font_char_test(); break;
    case if_in_csname_code: b = is_in_csname; break;
    case if_primitive_code: {
        unsigned char save_scanner_status = scanner_status;
        scanner_status = normal;
        get_next();
        int32_t m = cur_cs == 0 ? 0 : primitive_of_cs(cur_cs);
        // True only while the name still has its primitive meaning; a redefined primitive differs
        // in command or character code.
        b = cur_cmd != undefined_cs && m != 0 && cur_cmd == eq_type(prim_eqtb_base + m) &&
            cur_chr == equiv(prim_eqtb_base + m);
        scanner_status = save_scanner_status;
        break;
    }
    default: b = false; break;
    }

    if (is_unless)
        b = !b;
    if (int_par(tracing_commands_code) > 1) {
        begin_diagnostic();
        print_cstr(b ? "{true}" : "{false}");
        end_diagnostic(false);
    }
    if (b) {
        change_if_limit(else_code, save_cond_ptr);
        return;
    }
    // Conditionals left open by the operands sit above this one, so their \fi tokens must pop them
    // before a delimiter can count as ours.
    for (;;) {
        pass_text();
        if (cond_ptr == save_cond_ptr) {
            if (cur_chr != or_code)
                goto common_ending;
            error_here_with_diagnostic("Extra ");
            print_esc_cstr("or");
            capture_to_diagnostic(nullptr);
            help_lines(1, "I'm ignoring this; it doesn't match any \\if.");
            error();
        } else if (cur_chr == fi_code) {
            close_conditional();
        }
    }

common_ending:
    // A \fi ends the conditional here; after \else its text is read normally and only \fi may
    // still follow.
    if (cur_chr == fi_code)
        close_conditional();
    else
        if_limit = fi_code;
}
