/* The commands that build a math list while a formula is read: characters
 * and math codes, atoms, styles, \nonscript, \vcenter, limits, radicals,
 * accents, \mathchoice, scripts, generalized fractions and \left, \middle,
 * \right; the closing of a math list and the ends of math groups. The
 * noads made here are converted by mlist_to_hlist when the formula ends. */
#include "xetex.h"

// Translates math commands, given by cur_cmd and cur_chr, into noads at the tail of the current
// math list. A noad is normally linked in first and its nucleus is then filled by scan_math, which
// takes a single character or opens a group for a subformula. push_math starts an inner list and
// fin_mlist closes it and hands back its contents. Two values belong to the open list:
// incompleat_noad() holds a fraction still waiting for its denominator, and delim_ptr() the latest
// \left or \middle.
static inline void tail_append(int32_t p)
{
    link(cur_list.tail) = p;
    cur_list.tail = p;
}

// get_node does not clear the node, so noads taken directly from it need their fields set this way
// before use.
static inline void set_empty(int32_t field)
{
    math_type(field) = empty;
    math_list(field) = TEX_NULL;
}

// All zeros stands for an absent delimiter, the same value scan_delimiter stores after a missing
// one.
static inline void set_null_delimiter(int32_t field)
{
    mem[field].b16.s0 = 0;
    mem[field].b16.s1 = 0;
    mem[field].b16.s2 = 0;
    mem[field].b16.s3 = 0;
}

/* The heading of an error that is not handed to the host as a diagnostic. */
static void print_err_plain(const char *message)
{
    if (file_line_error_style_p)
        print_file_line();
    else
        print_nl_cstr("! ");
    print_cstr(message);
}

/* The classic 15-bit math code v in the extended form. */
static inline int32_t from_classic_math_code(int32_t v)
{
    // The extended form has the family from bit 24, the class in bits 21 to 23 and the character
    // below. Class 2, family 2, character 3 turns from 0x2203 into 0x2400003.
    return (v / 0x1000) * 0x200000 + ((v % 0x1000) / 0x100) * 0x1000000 + v % 0x100;
}

/* Class, family and Unicode scalar value read as separate numbers. */
static int32_t scan_separate_math_code(void)
{
    scan_math_class_int();
    int32_t c = cur_val * 0x200000;
    scan_math_fam_int();
    c += cur_val * 0x1000000;
    scan_usv_num();
    return c + cur_val;
}

int32_t new_style(small_number s)
{
    int32_t p = get_node(style_node_size);
    type(p) = style_node;
    subtype(p) = s;
    width(p) = 0;
    depth(p) = 0;
    return p;
}

void math_main_control(void)
{
    switch (cur_cmd) {
    case left_brace:
        tail_append(new_noad());
        // The brace is read again by scan_math, which then opens the group for the nucleus.
        back_input();
        scan_math(nucleus(cur_list.tail));
        break;
    case char_num:
        scan_char_num();
        cur_chr = cur_val;
        set_math_char(math_code(cur_chr));
        break;
    case math_char_num:
        // The variant in cur_chr picks the notation: 2 for three separate numbers, 1 for one
        // extended number, otherwise the classic 15-bit code.
        if (cur_chr == 2) {
            set_math_char(scan_separate_math_code());
        } else if (cur_chr == 1) {
            scan_xetex_math_char_int();
            set_math_char(cur_val);
        } else {
            scan_fifteen_bit_int();
            set_math_char(from_classic_math_code(cur_val));
        }
        break;
    case math_given: set_math_char(from_classic_math_code(cur_chr)); break;
    case XeTeX_math_given: set_math_char(cur_chr); break;
    case delim_num:
        if (cur_chr == 1) {
            set_math_char(scan_separate_math_code());
        } else {
            scan_delimiter_int();
            // Dropping the low 12 bits removes the large variant: 0x426830A leaves 0x4268, that is
            // class 4, family 2, character 0x68.
            set_math_char(from_classic_math_code(cur_val / 0x1000));
        }
        break;
    case math_comp:
        tail_append(new_noad());
        type(cur_list.tail) = (uint16_t) cur_chr;
        scan_math(nucleus(cur_list.tail));
        break;
    case math_style: tail_append(new_style((small_number) cur_chr)); break;
    case non_script:
        tail_append(new_glue(zero_glue));
        // The zero glue is just a marker; its effect on the item after it is decided when the list
        // is converted and the style is known.
        subtype(cur_list.tail) = cond_math_glue;
        break;
    case vcenter:
        scan_spec(vcenter_group, false);
        // Comes after scan_spec has opened the group, so the reset paragraph parameters are
        // restored when the group ends.
        normal_paragraph();
        push_nest();
        cur_list.mode = -vmode;
        prev_depth() = ignore_depth;
        if (equiv(every_vbox_loc) != TEX_NULL)
            begin_token_list(equiv(every_vbox_loc), every_vbox_text);
        break;
    case ital_corr: tail_append(new_kern(0)); break;
    case eq_no:
        // Allowed only directly inside the formula's own group; with another group open, off_save
        // deals with that one first.
        if (cur_group == math_shift_group)
            start_eq_no();
        else
            off_save();
        break;
    case halign:
        if (cur_group == math_shift_group)
            init_align();
        else
            off_save();
        break;
    default: confusion("math main control");
    }
}

void math_limit_switch(void)
{
    // On an empty list the tail is the head, which is no item, and a character node has no type;
    // both are excluded before type is read.
    if (cur_list.head != cur_list.tail && !is_char_node(cur_list.tail) && type(cur_list.tail) == op_noad) {
        subtype(cur_list.tail) = (uint16_t) cur_chr;
        return;
    }
    error_here_with_diagnostic("Limit controls must follow a math operator");
    capture_to_diagnostic(NULL);
    help_lines(1, "I'm ignoring this misplaced \\limits or \\nolimits command.");
    error();
}

// Reads a delimiter into the field p. With r true the caller's cur_chr already tells which
// notation follows; otherwise the next token that is neither a space nor \relax decides.
void scan_delimiter(int32_t p, bool r)
{
    if (r) {
        if (cur_chr == 1) {
            // This bit marks the extended form. Classic delimiter codes have 27 bits, so the two
            // kinds cannot be confused when unpacked below.
            int32_t code = 0x40000000;
            scan_math_fam_int();
            code += cur_val * 0x200000;
            scan_usv_num();
            cur_val += code;
        } else {
            scan_delimiter_int();
        }
    } else {
        do {
            get_x_token();
        } while (cur_cmd == spacer || cur_cmd == relax);
        switch (cur_cmd) {
        case letter:
        case other_char: cur_val = del_code(cur_chr); break;
        case delim_num:
            if (cur_chr == 1) {
                int32_t code = 0x40000000;
                // The class is read because the syntax has one, but the family scan overwrites it:
                // a delimiter field has no place for it.
                scan_math_class_int();
                scan_math_fam_int();
                code += cur_val * 0x200000;
                scan_usv_num();
                cur_val += code;
            } else {
                scan_delimiter_int();
            }
            break;
        default: cur_val = -1; break;
        }
    }
    if (cur_val < 0) {
        print_err_plain("Missing delimiter (. inserted)");
        help_lines(6, "I was expecting to see something like `(' or `\\{' or",
                   "`\\}' here. If you typed, e.g., `{' instead of `\\{', you",
                   "should probably delete the `{' by typing `1' now, so that",
                   "braces don't get unbalanced. Otherwise just proceed.",
                   "Acceptable delimiters are characters whose \\delcode is",
                   "nonnegative, or you can use `\\delimiter <delimiter code>'.");
        back_error();
        // After the offending token is put back, zero yields an empty delimiter in the classic
        // branch below.
        cur_val = 0;
    }
    if (cur_val >= 0x40000000) {
        // The character's bits above 16 go into the upper part of small_fam: family 3 with 0x1D400
        // gives 3 + 1 * 256 = 259 and small_char 0xD400. This form has no separate large variant.
        small_fam(p) = (uint16_t) (((cur_val / 0x200000) % 256) + ((cur_val / 0x10000) % 32) * 256);
        small_char(p) = (uint16_t) (cur_val % 65536);
        large_fam(p) = 0;
        large_char(p) = 0;
    } else {
        // For 0x426830A the small variant is family 2, character 0x68 and the large one family 3,
        // character 0x0A; the class digit is dropped by the remainder.
        small_fam(p) = (uint16_t) ((cur_val / 0x100000) % 16);
        small_char(p) = (uint16_t) ((cur_val / 0x1000) % 256);
        large_fam(p) = (uint16_t) ((cur_val / 0x100) % 16);
        large_char(p) = (uint16_t) (cur_val % 256);
    }
}

void math_radical(void)
{
    tail_append(get_node(radical_noad_size));
    type(cur_list.tail) = radical_noad;
    subtype(cur_list.tail) = normal;
    set_empty(nucleus(cur_list.tail));
    set_empty(subscr(cur_list.tail));
    set_empty(supscr(cur_list.tail));
    // Must come before scan_math, as it still needs the command's own cur_chr to choose the
    // notation.
    scan_delimiter(left_delimiter(cur_list.tail), true);
    scan_math(nucleus(cur_list.tail));
}

void math_ac(void)
{
    if (cur_cmd == accent) {
        error_here_with_diagnostic("Please use ");
        print_esc_cstr("mathaccent");
        print_cstr(" for accents in math mode");
        capture_to_diagnostic(NULL);
        help_lines(2, "I'm changing \\accent to \\mathaccent here; wish me luck.",
                   "(Accents are not the same in formulas as they are in text.)");
        error();
    }
    tail_append(get_node(accent_noad_size));
    int32_t t = cur_list.tail;
    type(t) = accent_noad;
    subtype(t) = normal;
    set_empty(nucleus(t));
    set_empty(subscr(t));
    set_empty(supscr(t));
    math_type(accent_chr(t)) = math_char;

    int32_t code;
    if (cur_cmd == math_accent && cur_chr == 1) {
        // The keywords combine into the subtype: 1 for fixed, 2 for bottom, 3 for bottom followed
        // by fixed, and normal without either.
        if (scan_keyword("fixed"))
            subtype(t) = 1;
        else if (scan_keyword("bottom"))
            subtype(t) = scan_keyword("fixed") ? 3 : 2;
        scan_math_class_int();
        int32_t c = cur_val;
        scan_math_fam_int();
        int32_t f = cur_val;
        scan_usv_num();
        code = f * 0x1000000 + (c % 8) * 0x200000 + cur_val;
    } else {
        scan_fifteen_bit_int();
        int32_t v = cur_val;
        code = (v / 0x1000) * 0x200000 + ((v % 0x1000) / 0x100) * 0x1000000 + v % 0x100;
    }
    int32_t a = accent_chr(t);
    character(a) = (uint16_t) (code % 65536);
    int32_t family;
    // Class 7 lets the current family replace the one in the code, provided it is within 0 to 255.
    if ((code / 0x200000) % 8 == 7 && int_par(cur_fam_code) >= 0 && int_par(cur_fam_code) < 256)
        family = int_par(cur_fam_code);
    else
        family = (code / 0x1000000) & 0xFF;
    fam(a) = (uint16_t) (family + ((code / 0x10000) % 32) * 256);
    scan_math(nucleus(t));
}

void append_choices(void)
{
    tail_append(new_choice());
    // The slot counts the finished branches. It is reserved before push_math so that it lies below
    // the branch's save level.
    save_ptr++;
    saved(-1) = 0;
    push_math(math_choice_group);
    scan_left_brace();
}

void build_choices(void)
{
    // unsave must come first, so that saved(-1) is the branch counter again; fin_mlist then
    // returns to the outer list, whose tail is the choice node.
    unsave();
    int32_t p = fin_mlist(TEX_NULL);
    switch (saved(-1)) {
    case 0: display_mlist(cur_list.tail) = p; break;
    case 1: text_mlist(cur_list.tail) = p; break;
    case 2: script_mlist(cur_list.tail) = p; break;
    default:
        // The fourth branch is the last, so the counter's slot is released instead of another
        // group being opened.
        script_script_mlist(cur_list.tail) = p;
        save_ptr--;
        return;
    }
    saved(-1)++;
    push_math(math_choice_group);
    scan_left_brace();
}

void sub_sup(void)
{
    int32_t t = empty;
    int32_t p = TEX_NULL;
    int32_t tl = cur_list.tail;
    if (tl != cur_list.head && !is_char_node(tl) && type(tl) >= ord_noad && type(tl) < left_noad) {
        // Relies on the superscript and subscript fields being adjacent, in the same order as
        // their command codes.
        p = supscr(tl) + cur_cmd - sup_mark;
        t = math_type(p);
    }
    // A script needs a noad whose field is free. In x^1^2 the second ^ finds the field taken, so
    // an empty noad is appended to carry the 2 and an error is shown.
    if (p == TEX_NULL || t != empty) {
        tail_append(new_noad());
        p = supscr(cur_list.tail) + cur_cmd - sup_mark;
        if (t != empty) {
            if (cur_cmd == sup_mark) {
                error_here_with_diagnostic("Double superscript");
                capture_to_diagnostic(NULL);
                help_lines(1, "I treat `x^1^2' essentially like `x^1{}^2'.");
            } else {
                error_here_with_diagnostic("Double subscript");
                capture_to_diagnostic(NULL);
                help_lines(1, "I treat `x_1_2' essentially like `x_1{}_2'.");
            }
            error();
        }
    }
    scan_math(p);
}

void math_fraction(void)
{
    int32_t c = cur_chr;
    // c % 3 gives the kind (0 with a given thickness, 1 with the default, 2 without a rule) and c
    // >= 3 means delimiters follow: 4 is the default rule with delimiters.
    int32_t kind = c % 3;
    if (incompleat_noad() != TEX_NULL) {
        // The operands of the rejected command are still read and thrown away, so they do not end
        // up in the formula.
        if (c >= 3) {
            scan_delimiter(garbage, false);
            scan_delimiter(garbage, false);
        }
        if (kind == 0)
            scan_dimen(false, false, false);
        print_err_plain("Ambiguous; you need another { and }");
        help_lines(3, "I'm ignoring this fraction specification, since I don't",
                   "know whether a construction like `x \\over y \\over z'",
                   "means `{x \\over y} \\over z' or `x \\over {y \\over z}'.");
        error();
        return;
    }
    int32_t n = get_node(fraction_noad_size);
    incompleat_noad() = n;
    type(n) = fraction_noad;
    subtype(n) = normal;
    // The whole list so far becomes the numerator and the list is emptied, so what follows gathers
    // as the denominator. The fraction itself stays out of the list until fin_mlist completes it.
    math_type(numerator(n)) = sub_mlist;
    math_list(numerator(n)) = link(cur_list.head);
    set_empty(denominator(n));
    set_null_delimiter(left_delimiter(n));
    set_null_delimiter(right_delimiter(n));
    link(cur_list.head) = TEX_NULL;
    cur_list.tail = cur_list.head;
    if (c >= 3) {
        scan_delimiter(left_delimiter(n), false);
        scan_delimiter(right_delimiter(n), false);
    }
    switch (kind) {
    case 0:
        scan_dimen(false, false, false);
        thickness(n) = cur_val;
        break;
    case 1: thickness(n) = default_code; break;
    default: thickness(n) = 0; break;
    }
}

void math_left_right(void)
{
    int32_t t = cur_chr;
    if (t != left_noad && cur_group != math_left_group) {
        if (cur_group == math_shift_group) {
            // Reads the delimiter that belongs to the stray command, so that it is not set as part
            // of the formula.
            scan_delimiter(garbage, false);
            error_here_with_diagnostic("Extra ");
            if (t == 1) {
                print_esc_cstr("middle");
                capture_to_diagnostic(NULL);
                help_lines(1, "I'm ignoring a \\middle that had no matching \\left.");
            } else {
                print_esc_cstr("right");
                capture_to_diagnostic(NULL);
                help_lines(1, "I'm ignoring a \\right that had no matching \\left.");
            }
            error();
        } else {
            off_save();
        }
        return;
    }
    int32_t p = new_noad();
    type(p) = (uint16_t) t;
    scan_delimiter(delimiter(p), false);
    // A \middle is kept as a right_noad, with subtype 1 to tell it from a real \right.
    if (t == 1) {
        type(p) = right_noad;
        subtype(p) = 1;
    }
    int32_t q;
    if (t == left_noad) {
        q = p;
    } else {
        // Closes the part since the last delimiter with p as its final item, then ends its group.
        q = fin_mlist(p);
        unsave();
    }
    if (t != right_noad) {
        // After \middle a new group opens with the list built so far put back at its start, so it
        // grows until \right. delim_ptr() records where the current part begins.
        push_math(math_left_group);
        link(cur_list.head) = q;
        cur_list.tail = p;
        delim_ptr() = p;
    } else {
        tail_append(new_noad());
        type(cur_list.tail) = inner_noad;
        math_type(nucleus(cur_list.tail)) = sub_mlist;
        math_list(nucleus(cur_list.tail)) = q;
    }
}

// Ends the current math list and returns its first node, after completing a pending fraction. p is
// the closing \middle or \right noad, or null when the list ends without one.
int32_t fin_mlist(int32_t p)
{
    int32_t q;
    int32_t n = incompleat_noad();
    if (n != TEX_NULL) {
        math_type(denominator(n)) = sub_mlist;
        math_list(denominator(n)) = link(cur_list.head);
        if (p == TEX_NULL) {
            q = n;
        } else {
            q = math_list(numerator(n));
            if (q == TEX_NULL || is_char_node(q) || type(q) != left_noad || delim_ptr() == TEX_NULL)
                confusion("right");
            // The numerator took in everything from \left on, so it is cut after the last
            // delimiter and the fraction linked in there. In \left( a \middle| b \over c \right)
            // only b is the numerator, while the delimiters and a stay outside.
            math_list(numerator(n)) = link(delim_ptr());
            link(delim_ptr()) = n;
            link(n) = p;
        }
    } else {
        // On an empty list the tail is the head, so p itself becomes the result.
        link(cur_list.tail) = p;
        q = link(cur_list.head);
    }
    // Comes last, because the list, the fraction and delim_ptr() used above belong to the level
    // being left.
    pop_nest();
    return q;
}
