/* Small horizontal constructs made by single commands: discretionary breaks
 * (\- and \discretionary with its three braced parts), accents placed over
 * a character (\accent), italic corrections (\/), and the choice node that
 * \mathchoice fills. */
#include "xetex.h"

#include <stdlib.h>

/* Metrics of native fonts come from the native-font layer. */
scaled real_get_native_italic_correction(int32_t p);
scaled real_get_native_glyph_italic_correction(int32_t p);
void get_native_char_sidebearings(int32_t f, int32_t c, scaled *lsb, scaled *rsb);
void get_native_char_height_depth(int32_t f, int32_t c, scaled *h, scaled *d);

static inline void tail_append(int32_t p)
{
    link(cur_list.tail) = p;
    cur_list.tail = p;
}

/* The metric word of a character node's character (after the font's
 * mapping); a code the font does not cover gives an empty word. */
static memory_cell node_char_info(int32_t f, int32_t c)
{
    c = effective_char(true, f, c);
    if (c < font_bc[f] || c > font_ec[f]) {
        memory_cell none;
        none.v = 0;
        return none;
    }
    return char_info(f, c);
}

// Starts one braced part in restricted horizontal mode. The save level and nest level opened here
// are closed by build_discretionary at the part's right brace.
static void open_disc_part(void)
{
    new_save_level(disc_group);
    scan_left_brace();
    push_nest();
    cur_list.mode = -hmode;
    space_factor() = 1000;
}

void append_discretionary(void)
{
    tail_append(new_disc());
    if (cur_chr == 1) {
        int32_t c = hyphen_char[cur_font()];
        // A hyphen_char outside the TFM range, such as -1, leaves the pre-break list empty.
        if (c >= 0 && c <= biggest_char)
            pre_break(cur_list.tail) = new_character(cur_font(), c);
    } else {
        save_ptr++;
        // This save-stack entry numbers the part being read: 0 for pre-break, 1 for post-break, 2
        // for the replacement text.
        saved(-1) = 0;
        open_disc_part();
    }
}

// Runs at the end of each part. The scan leaves n as the number of good nodes and q as the last of
// them, or the list head when there is none.
void build_discretionary(void)
{
    unsave();
    int32_t q = cur_list.head;
    int32_t p = link(q);
    int32_t n = 0;
    while (p != TEX_NULL) {
        // Characters, boxes, rules, kerns, ligatures and native words or glyphs may stay. At the
        // first other node the rest of the list is dropped: a character, a glue and a character
        // keep just the first, with n = 1.
        if (!is_char_node(p) && type(p) > rule_node && type(p) != kern_node && type(p) != ligature_node &&
            (type(p) != whatsit_node ||
             (subtype(p) != native_word_node && subtype(p) != native_word_node_AT && subtype(p) != glyph_node))) {
            error_here_with_diagnostic("Improper discretionary list");
            capture_to_diagnostic(nullptr);
            help_lines(1, "Discretionary lists must contain only boxes and kerns.");
            error();
            begin_diagnostic();
            print_nl_cstr("");
            diagnostic_begin_capture_warning_here();
            print_cstr("The following discretionary sublist has been deleted:");
            show_box(p);
            capture_to_diagnostic(nullptr);
            end_diagnostic(true);
            flush_node_list(p);
            link(q) = TEX_NULL;
            break;
        }
        q = p;
        p = link(q);
        n++;
    }
    // The list must be picked up before pop_nest, since afterwards cur_list is the outer list,
    // whose tail is the discretionary node.
    p = link(cur_list.head);
    pop_nest();
    switch (saved(-1)) {
    case 0: pre_break(cur_list.tail) = p; break;
    case 1: post_break(cur_list.tail) = p; break;
    default:
        if (n > 0 && abs(cur_list.mode) == mmode) {
            error_here_with_diagnostic("Illegal math ");
            print_esc_cstr("discretionary");
            capture_to_diagnostic(nullptr);
            help_lines(2, "Sorry: The third part of a discretionary break must be",
                       "empty, in math formulas. I had to delete your third part.");
            flush_node_list(p);
            n = 0;
            error();
        } else {
            // The replacement text is not stored in the node but follows it in the outer list;
            // replace_count tells how many nodes belong to it.
            link(cur_list.tail) = p;
        }
        if (n <= max_quarterword) {
            replace_count(cur_list.tail) = (uint16_t) n;
        } else {
            error_here_with_diagnostic("Discretionary list is too long");
            capture_to_diagnostic(nullptr);
            help_lines(2, "Wow---I never thought anybody would tweak me here.",
                       "You can't seriously need such a huge discretionary list?");
            error();
        }
        // With n = 0 q is still the head of the list just closed and must not become the tail.
        if (n > 0)
            cur_list.tail = q;
        save_ptr--;
        return;
    }
    saved(-1)++;
    open_disc_part();
}

// Places the accent between two kerns that cancel its width, so the base character starts where it
// would without it. With w = 500, a = 300, equal slants and h = x, delta is 100 and the kerns are
// 100 and -400; with the accent's 300 they add up to 0.
void make_accent(void)
{
    scaled a, h, x, w, delta, lsb = 0, rsb = 0, d;
    double s, t;
    int32_t p, q, r, f;

    scan_char_num();
    f = cur_font();
    p = new_character(f, cur_val);
    if (p == TEX_NULL)
        return;
    x = x_height(f);
    s = slant(f) / 65536.0;
    bool accent_native = is_native_font(f);
    if (accent_native) {
        a = width(p);
        // A native accent of zero width cannot be centred by its width, so its side bearings are
        // used. They are read now because cur_val is overwritten by the base character.
        if (a == 0)
            get_native_char_sidebearings(f, cur_val, &lsb, &rsb);
    } else {
        a = char_width(f, node_char_info(f, character(p)));
    }
    do_assignments();

    q = TEX_NULL;
    // The assignments just carried out may have switched fonts, so accent and base can come from
    // different ones, each with its own slant.
    f = cur_font();
    if (cur_cmd == letter || cur_cmd == other_char || cur_cmd == char_given) {
        q = new_character(f, cur_chr);
        cur_val = cur_chr;
    } else if (cur_cmd == char_num) {
        scan_char_num();
        q = new_character(f, cur_val);
    } else {
        back_input();
    }

    if (q != TEX_NULL) {
        t = slant(f) / 65536.0;
        if (is_native_font(f)) {
            w = width(q);
            get_native_char_height_depth(f, cur_val, &h, &d);
        } else {
            memory_cell i = node_char_info(f, character(q));
            w = char_width(f, i);
            h = char_height(f, i);
        }
        if (h != x) {
            p = hpack(p, 0, additional);
            // The accent is drawn to fit a character of height x. A taller base gives a negative
            // shift, which raises the box: h = 700 and x = 430 give -270.
            shift_amount(p) = x - h;
        }
        if (is_native_font(f) && accent_native && a == 0)
            delta = tex_round((w - lsb + rsb) / 2.0 + h * t - x * s);
        else
            delta = tex_round((w - a) / 2.0 + h * t - x * s);
        r = new_kern(delta);
        subtype(r) = acc_kern;
        link(cur_list.tail) = r;
        link(r) = p;
        cur_list.tail = new_kern(-a - delta);
        subtype(cur_list.tail) = acc_kern;
        link(p) = cur_list.tail;
        p = q;
    }
    tail_append(p);
    space_factor() = 1000;
}

// Adds nothing when the list is empty or its tail is not a character, ligature, native word or
// glyph. A ligature is measured through lig_char, which is read like a character node.
void append_italic_correction(void)
{
    int32_t p;
    if (cur_list.tail == cur_list.head)
        return;
    if (is_char_node(cur_list.tail)) {
        p = cur_list.tail;
    } else if (type(cur_list.tail) == ligature_node) {
        p = lig_char(cur_list.tail);
    } else if (type(cur_list.tail) == whatsit_node) {
        scaled ic;
        if (subtype(cur_list.tail) == native_word_node || subtype(cur_list.tail) == native_word_node_AT)
            ic = real_get_native_italic_correction(cur_list.tail);
        else if (subtype(cur_list.tail) == glyph_node)
            ic = real_get_native_glyph_italic_correction(cur_list.tail);
        else
            return;
        tail_append(new_kern(ic));
        subtype(cur_list.tail) = explicit_kern;
        return;
    } else {
        return;
    }
    int32_t f = font(p);
    tail_append(new_kern(char_italic(f, node_char_info(f, character(p)))));
    subtype(cur_list.tail) = explicit_kern;
}

// The four lists start out null. The node has style_node_size, and that size must be given when it
// is freed.
int32_t new_choice(void)
{
    int32_t p = get_node(style_node_size);
    type(p) = choice_node;
    subtype(p) = 0;
    display_mlist(p) = TEX_NULL;
    text_mlist(p) = TEX_NULL;
    script_mlist(p) = TEX_NULL;
    script_script_mlist(p) = TEX_NULL;
    return p;
}
