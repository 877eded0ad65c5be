/* The list-building commands that append one item: starting a paragraph,
 * glue (\hskip, \vskip, \hfil and their kin, \mskip), kerns, penalties,
 * marks, the indent box outside vertical mode, text-direction markers, and
 * the start of \insert and \vadjust. */
#include "xetex.h"

#include <stdlib.h>

// Appends items to cur_list, whatever its mode, by linking a fresh node after cur_list.tail and
// moving the tail onto it. The operand scanners leave their result in cur_val and fetch further
// tokens, so a command saves what it needs from cur_chr or cur_val before it scans again. new_graf
// and begin_insert_or_adjust also push a nest level, after which cur_list means the new inner
// list. Where an item lands on the main vertical list, build_page is given the chance to use it.
static inline void tail_append(int32_t p)
{
    link(cur_list.tail) = p;
    cur_list.tail = p;
}

void new_graf(bool indented)
{
    prev_graf() = 0;
    // The paragraph skip is left out only when an internal vertical list (mode -vmode) is still
    // empty, so a box does not begin with it.
    if (cur_list.mode == vmode || cur_list.head != cur_list.tail)
        tail_append(new_param_glue(par_skip_code));
    push_nest();
    cur_list.mode = hmode;
    space_factor() = 1000;
    if (int_par(language_code) <= 0 || int_par(language_code) > 255)
        cur_lang = 0;
    else
        cur_lang = int_par(language_code);
    clang() = cur_lang;
    // Packs both hyphenation minimums and the language into one integer: minimums 2 and 3 with
    // language 0 give (2 * 64 + 3) * 65536 = 8585216.
    prev_graf() =
        (norm_min(int_par(left_hyphen_min_code)) * 64 + norm_min(int_par(right_hyphen_min_code))) * 65536 + cur_lang;
    if (indented) {
        cur_list.tail = new_null_box();
        link(cur_list.head) = cur_list.tail;
        width(cur_list.tail) = dimen_par(par_indent_code);
    }
    if (equiv(every_par_loc) != TEX_NULL)
        begin_token_list(equiv(every_par_loc), every_par_text);
    if (nest_ptr == 1)
        build_page();
}

void append_glue(void)
{
    int32_t s = cur_chr;
    switch (s) {
    case fil_code: cur_val = fil_glue; break;
    case fill_code: cur_val = fill_glue; break;
    case ss_code: cur_val = ss_glue; break;
    case fil_neg_code: cur_val = fil_neg_glue; break;
    case skip_code: scan_glue(glue_val); break;
    case mskip_code: scan_glue(mu_val); break;
    default: break;
    }
    tail_append(new_glue(cur_val));
    // Relies on skip_code and mskip_code being the highest codes. The fixed glues are shared
    // specifications, so the reference new_glue adds for them must stay.
    if (s >= skip_code) {
        /* The node takes over the scanned specification's reference. */
        glue_ref_count(cur_val)--;
        if (s > skip_code)
            subtype(cur_list.tail) = mu_glue;
    }
}

void append_kern(void)
{
    int32_t s = cur_chr;
    scan_dimen(s == mu_glue, false, false);
    tail_append(new_kern(cur_val));
    subtype(cur_list.tail) = (uint16_t) s;
}

void append_penalty(void)
{
    scan_int();
    tail_append(new_penalty(cur_val));
    if (cur_list.mode == vmode)
        build_page();
}

void append_mark(void)
{
    int32_t c = 0;
    if (cur_chr != 0) {
        scan_register_num();
        c = cur_val;
    }
    scan_toks(false, true);
    int32_t p = get_node(small_node_size);
    mark_class(p) = c;
    type(p) = mark_node;
    subtype(p) = 0;
    mark_ptr(p) = def_ref;
    tail_append(p);
}

void append_indent_box(void)
{
    int32_t p = new_null_box();
    width(p) = dimen_par(par_indent_code);
    if (abs(cur_list.mode) == hmode) {
        space_factor() = 1000;
    } else {
        int32_t q = new_noad();
        math_type(nucleus(q)) = sub_box;
        info(nucleus(q)) = p;
        p = q;
    }
    tail_append(p);
}

void append_direction_node(void) { tail_append(new_math(0, (small_number) cur_chr)); }

void begin_insert_or_adjust(void)
{
    // 255 marks a \vadjust in the saved slot, which is why \insert255 is refused below.
    if (cur_cmd == vadjust) {
        cur_val = 255;
    } else {
        scan_eight_bit_int();
        if (cur_val == 255) {
            error_here_with_diagnostic("You can't ");
            print_esc_cstr("insert");
            print_int(255);
            capture_to_diagnostic(nullptr);
            help_lines(1, "I'm changing to \\insert0; box 255 is special.");
            error();
            cur_val = 0;
        }
    }
    saved(0) = cur_val;
    if (cur_cmd == vadjust && scan_keyword("pre"))
        saved(1) = 1;
    else
        saved(1) = 0;
    // The two slots must lie beneath the new group's save level, so that they are still there when
    // the group ends.
    save_ptr += 2;
    new_save_level(insert_group);
    scan_left_brace();
    normal_paragraph();
    push_nest();
    cur_list.mode = -vmode;
    prev_depth() = ignore_depth;
}
