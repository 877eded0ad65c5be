/* Register arithmetic (\advance, \multiply, \divide and plain register
 * assignments) and the assignments to state that lives outside the
 * equivalents table and is not subject to grouping: \spacefactor,
 * \prevdepth, \prevgraf, the page dimensions, \deadcycles,
 * \insertpenalties, \interactionmode, box dimensions and the interaction
 * mode commands. */
#include "xetex.h"

#include <stdlib.h>

// Carries out assignments to registers and to a few pieces of global state. do_register_command
// first settles where its target lives and what type of value it holds, then scans the operand,
// computes the result and stores it last, so a failed computation leaves the register unchanged.
// The alter functions scan a value into cur_val and write it straight to its place, with no
// distinction between local and global. Scanning overwrites cur_cmd and cur_chr, so whatever is
// still needed from them is copied to a local first.
static void arith_overflow_error(void)
{
    error_here_with_diagnostic("Arithmetic overflow");
    capture_to_diagnostic(NULL);
    help_lines(2, "I can't carry out that multiplication or division,", "since the result is out of range.");
}

// An a of 4 or more selects the global form of each define. During the work p is the value type, l
// the place, e tells whether that place is a sparse element and not an eqtb entry, and w or s
// holds the old value.
void do_register_command(int32_t a)
{
    int32_t q = cur_cmd;
    int32_t l = TEX_NULL, p = 0, w = 0, s = TEX_NULL, r;
    bool e = false;

    if (q != register_cmd) {
        get_x_token();
        if (cur_cmd >= assign_int && cur_cmd <= assign_mu_glue) {
            l = cur_chr;
            // The difference serves as the value type, so the assign commands must stand in the
            // same order as int_val, dimen_val, glue_val and mu_val. cur_chr is already the eqtb
            // location, hence e stays false.
            p = cur_cmd - assign_int;
            goto found;
        }
        if (cur_cmd != register_cmd) {
            error_here_with_diagnostic("You can't use `");
            print_cmd_chr(cur_cmd, cur_chr);
            print_cstr("' after ");
            print_cmd_chr((uint16_t) q, 0);
            capture_to_diagnostic(NULL);
            help_lines(1, "I'm forgetting what you said and not changing anything.");
            error();
            return;
        }
    }

    // Outside this range cur_chr points to a sparse element, whose index divided by 64 gives the
    // type. Inside it, cur_chr encodes only the type and the register number is still to be
    // scanned.
    if (cur_chr < mem_bot || cur_chr > lo_mem_stat_max) {
        l = cur_chr;
        p = sa_index(l) / 64;
        e = true;
    } else {
        p = cur_chr - mem_bot;
        scan_register_num();
        // Registers 0 to 255 live in eqtb. A higher number gets a sparse element, which the true
        // argument creates when there is none.
        if (cur_val > 255) {
            find_sa_element((small_number) p, cur_val, true);
            l = cur_ptr;
            e = true;
        } else {
            switch (p) {
            case int_val: l = cur_val + count_base; break;
            case dimen_val: l = cur_val + scaled_base; break;
            case glue_val: l = cur_val + skip_base; break;
            default: l = cur_val + mu_skip_base; break;
            }
        }
    }

found:
    if (p < glue_val)
        w = e ? sa_int(l) : eqtb[l].b32.s1;
    else
        s = e ? sa_ptr(l) : equiv(l);

    if (q == register_cmd)
        scan_optional_equals();
    else
        scan_keyword("by");

    arith_error = false;
    if (q < multiply) {
        if (p < glue_val) {
            if (p == int_val)
                scan_int();
            else
                scan_dimen(false, false, false);
            // The unsigned addition wraps and leaves arith_error alone: 2147483647 advanced by 1
            // becomes -2147483648.
            if (q == advance)
                cur_val = (int32_t) ((uint32_t) cur_val + (uint32_t) w);
        } else {
            scan_glue(p);
            if (q == advance) {
                // The sum goes into a fresh spec, since the scanned one may be shared with other
                // users.
                int32_t g = new_spec(cur_val);
                r = s;
                delete_glue_ref(cur_val);
                width(g) = width(g) + width(r);
                if (stretch(g) == 0)
                    stretch_order(g) = normal;
                // Equal orders add up; otherwise the higher order with a nonzero amount wins. A
                // register of 1pt plus 1fil advanced by 2pt plus 3pt ends as 3pt plus 1fil.
                if (stretch_order(g) == stretch_order(r)) {
                    stretch(g) = stretch(g) + stretch(r);
                } else if (stretch_order(g) < stretch_order(r) && stretch(r) != 0) {
                    stretch(g) = stretch(r);
                    stretch_order(g) = stretch_order(r);
                }
                if (shrink(g) == 0)
                    shrink_order(g) = normal;
                if (shrink_order(g) == shrink_order(r)) {
                    shrink(g) = shrink(g) + shrink(r);
                } else if (shrink_order(g) < shrink_order(r) && shrink(r) != 0) {
                    shrink(g) = shrink(r);
                    shrink_order(g) = shrink_order(r);
                }
                cur_val = g;
            }
        }
    } else {
        scan_int();
        if (p < glue_val) {
            if (q == multiply) {
                if (p == int_val)
                    cur_val = mult_integers(w, cur_val);
                else
                    cur_val = nx_plus_y(w, cur_val, 0);
            } else {
                // This division truncates, unlike the rounding / of expressions: -7 divided by 2
                // gives -3.
                cur_val = x_over_n(w, cur_val);
            }
        } else {
            r = new_spec(s);
            if (q == multiply) {
                width(r) = nx_plus_y(width(s), cur_val, 0);
                stretch(r) = nx_plus_y(stretch(s), cur_val, 0);
                shrink(r) = nx_plus_y(shrink(s), cur_val, 0);
            } else {
                width(r) = x_over_n(width(s), cur_val);
                stretch(r) = x_over_n(stretch(s), cur_val);
                shrink(r) = x_over_n(shrink(s), cur_val);
            }
            cur_val = r;
        }
    }

    if (arith_error) {
        arith_overflow_error();
        // For glue, cur_val is a new spec that no register refers to yet, so it must be released
        // here.
        if (p >= glue_val)
            delete_glue_ref(cur_val);
        error();
        return;
    }

    if (p < glue_val) {
        if (e) {
            if (a >= 4)
                gsa_w_def(l, cur_val);
            else
                sa_w_def(l, cur_val);
        } else if (a >= 4) {
            geq_word_define(l, cur_val);
        } else {
            eq_word_define(l, cur_val);
        }
    } else {
        trap_zero_glue();
        if (e) {
            if (a >= 4)
                gsa_def(l, cur_val);
            else
                sa_def(l, cur_val);
        } else if (a >= 4) {
            geq_define(l, glue_ref, cur_val);
        } else {
            eq_define(l, glue_ref, cur_val);
        }
    }
}

void alter_aux(void)
{
    // Inner modes are stored as negative numbers, so abs lets a mode and its inner form both
    // qualify.
    if (cur_chr != abs(cur_list.mode)) {
        report_illegal_case();
        return;
    }
    int32_t c = cur_chr;
    scan_optional_equals();
    if (c == vmode) {
        scan_dimen(false, false, false);
        prev_depth() = cur_val;
    } else {
        scan_int();
        if (cur_val <= 0 || cur_val > 32767)
            scan_range_error("Bad space factor", cur_val, "I allow only values in the range 1..32767 here.", NULL);
        else
            space_factor() = cur_val;
    }
}

void alter_prev_graf(void)
{
    // The current level is kept in cur_list, so it is copied into the array before the walk down
    // to the nearest vertical level.
    nest[nest_ptr] = cur_list;
    int32_t p = nest_ptr;
    while (abs(nest[p].mode) != vmode)
        p--;
    scan_optional_equals();
    scan_int();
    if (cur_val < 0) {
        ov_diagnostic *d = error_here_with_diagnostic("Bad ");
        print_esc_cstr("prevgraf");
        ovstub_diag_printf(d, " (%d)", cur_val);
        capture_to_diagnostic(NULL);
        help_lines(1, "I allow only nonnegative values here.");
        int_error(cur_val);
    } else {
        nest[p].pg = cur_val;
        // When p is the current level, the new value would be lost without this copy back.
        cur_list = nest[nest_ptr];
    }
}

void alter_page_so_far(void)
{
    int32_t c = cur_chr;
    scan_optional_equals();
    scan_dimen(false, false, false);
    page_so_far[c] = cur_val;
}

void alter_integer(void)
{
    int32_t c = cur_chr;
    scan_optional_equals();
    scan_int();
    if (c == dead_cycles_code) {
        dead_cycles = cur_val;
    } else if (c == interaction_mode_code) {
        if (cur_val < batch_mode || cur_val > error_stop_mode) {
            ov_diagnostic *d = error_here_with_diagnostic("Bad interaction mode");
            ovstub_diag_printf(d, " (%d)", cur_val);
            capture_to_diagnostic(NULL);
            help_lines(2, "Modes are 0=batch, 1=nonstop, 2=scroll, and",
                       "3=errorstop. Proceed, and I'll ignore this case.");
            int_error(cur_val);
        } else {
            // new_interaction takes the mode from cur_chr.
            cur_chr = cur_val;
            new_interaction();
        }
    } else {
        insert_penalties = cur_val;
    }
}

void alter_box_dimen(void)
{
    int32_t c = cur_chr, b;
    scan_register_num();
    if (cur_val < 256) {
        b = box_reg(cur_val);
    } else {
        // With false no element is created, so a missing one counts as a void box.
        find_sa_element(box_val, cur_val, false);
        b = (cur_ptr == TEX_NULL) ? TEX_NULL : sa_ptr(cur_ptr);
    }
    scan_optional_equals();
    scan_dimen(false, false, false);
    // For a void box the value has been scanned but is dropped. c is the offset of the dimension
    // inside the box node.
    if (b != TEX_NULL)
        mem[b + c].b32.s1 = cur_val;
}

void new_interaction(void)
{
    // Ends the line while the old selector still applies.
    print_ln();
    interaction = (unsigned char) cur_chr;
    selector = (interaction == batch_mode) ? no_print : term_only;
    if (log_opened)
        selector += 2;
}
