/* Displaying boxes, lists and token lists in the transcript in TeX's fixed
 * textual form.  Nesting shows as a prefix string (the string being built in
 * the pool); \showboxdepth and \showboxbreadth keep displays finite. */
#include "xetex.h"

// Boxes and lists are shown by mutual recursion: show_node_list() starts a line for each node,
// display_node() prints the node by type, and sublists come back through node_list_display() or
// print_subsidiary_data(). Each level appends one character to the string under construction, so
// its length is the nesting depth and its text the line prefix. show_box() must set
// depth_threshold and breadth_max before such a walk. short_display() gives a compact one-line
// form and show_token_list() prints token lists; neither uses those limits.
int32_t depth_threshold;
int32_t breadth_max;
int32_t font_in_short_display;

static void print_font_ident(int32_t f)
{
    // A font number out of range prints as an asterisk, so a damaged node can still be displayed.
    if (f < 0 || f > font_max)
        print_char('*');
    else
        print_esc(text(font_id_base + f));
}

/* print a character code: single characters are string numbers only below 65536 */
static void print_code(int32_t c)
{
    if (c > 0xFFFF)
        print_char(c);
    else
        print(c);
}

void print_font_and_char(int32_t p)
{
    // An address past mem_end is reported rather than followed, because displays are also used to
    // look at broken lists.
    if (p > mem_end) {
        print_esc_cstr("CLOBBERED.");
        return;
    }
    print_font_ident(font(p));
    print_char(' ');
    print(character(p));
}

void print_rule_dimen(scaled d)
{
    // null_flag marks a running dimension, one that the enclosing box will determine.
    if (d == null_flag)
        print_char('*');
    else
        print_scaled(d);
}

void print_glue(scaled d, int32_t order, const char *s)
{
    print_scaled(d);
    // An order outside the four legal ones comes from damaged data and prints as "foul".
    if (order < normal || order > filll) {
        print_cstr("foul");
    } else if (order > normal) {
        print_cstr("fil");
        // One letter is added for each order above fil: fill gets one extra `l' and filll gets
        // two. The unit s is used only for finite glue.
        while (order > fil) {
            print_char('l');
            order--;
        }
    } else if (s != nullptr) {
        print_cstr(s);
    }
}

void print_spec(int32_t p, const char *s)
{
    // Glue specifications lie in the lower part of node memory, so an address outside it cannot be
    // one.
    if (p < 0 || p >= lo_mem_max) {
        print_char('*');
        return;
    }
    print_scaled(width(p));
    if (s != nullptr)
        print_cstr(s);
    // Zero stretch or shrink is left out: 3pt plus 1fil with no shrink prints as "3.0pt plus
    // 1.0fil".
    if (stretch(p) != 0) {
        print_cstr(" plus ");
        print_glue(stretch(p), stretch_order(p), s);
    }
    if (shrink(p) != 0) {
        print_cstr(" minus ");
        print_glue(shrink(p), shrink_order(p), s);
    }
}

void print_mark(int32_t p)
{
    print_char('{');
    // Token lists live in the upper, one-word region of memory; a pointer outside it is reported
    // instead of followed.
    if (p < hi_mem_min || p > mem_end)
        print_esc_cstr("CLOBBERED.");
    else
        show_token_list(link(p), TEX_NULL, max_print_line - 10);
    print_char('}');
}

void print_fam_and_char(int32_t p)
{
    print_esc_cstr("fam");
    // The fam field packs two things: the family in its low 8 bits and the character's Unicode
    // plane above them. A field of 257 with character 0xD400 means family 1 and plane 1, so the
    // code shown is 0x1D400.
    print_int(fam(p) % 256);
    print_char(' ');
    int32_t c = character(p) + (fam(p) / 256) * 65536;
    if (c >= 65536)
        print_char(c);
    else
        print(c);
}

void print_delimiter(int32_t p)
{
    // Small and large variants are joined into one delimiter code, 12 bits each. Family 2 with
    // character 0x66 and family 3 with character 0x08 give 0x266308. Unsigned arithmetic keeps the
    // shift by 0x1000 from overflowing a signed integer.
    uint32_t a = (uint32_t) small_fam(p) * 256 + small_char(p);
    a = a * 0x1000 + (uint32_t) large_fam(p) * 256 + large_char(p);
    int32_t v = (int32_t) a;
    if (v < 0)
        print_int(v);
    else
        print_hex(v);
}

void print_style(int32_t c)
{
    // Styles come in pairs, with the cramped form at the odd number, so halving gives both members
    // of a pair the same name.
    switch (c / 2) {
    case 0: print_esc_cstr("displaystyle"); break;
    case 1: print_esc_cstr("textstyle"); break;
    case 2: print_esc_cstr("scriptstyle"); break;
    case 3: print_esc_cstr("scriptscriptstyle"); break;
    default: print_cstr("Unknown style!"); break;
    }
}

// The character c extends the line prefix for the whole sublist and is removed afterwards, so each
// append_char() needs its flush_char() or later lines would be indented wrongly.
static void node_list_display(int32_t p, uint16_t c)
{
    append_char(c);
    show_node_list(p);
    flush_char();
}

// Shows one field of a math node, with c marking which field it is. An empty field prints nothing,
// while an empty sub-mlist prints "{}" so that the two can be told apart.
void print_subsidiary_data(int32_t p, UnicodeScalar c)
{
    // Tested before the prefix grows, hence >= here where show_node_list(), called with the prefix
    // already extended, uses >.
    if (cur_length() >= depth_threshold) {
        if (math_type(p) != empty)
            print_cstr(" []");
        return;
    }
    append_char((uint16_t) c);
    temp_ptr = p;
    switch (math_type(p)) {
    case math_char:
        // A math character is not a node list, so the new line and prefix that show_node_list()
        // would print have to be made here.
        print_ln();
        print_current_string();
        print_fam_and_char(p);
        break;
    case sub_box: show_node_list(info(temp_ptr)); break;
    case sub_mlist:
        if (info(p) == TEX_NULL) {
            print_ln();
            print_current_string();
            print_cstr("{}");
        } else {
            show_node_list(info(temp_ptr));
        }
        break;
    default: break;
    }
    flush_char();
}

// Prints a list in abbreviated form: characters as themselves, boxes and similar nodes as "[]",
// rules as a bar, glue as a space and math switches as a dollar sign. A font name appears only on
// a change from font_in_short_display, which persists between calls, so callers set it to choose
// whether the first name is printed.
void short_display(int32_t p)
{
    while (p > 0) {
        if (is_char_node(p)) {
            if (p <= mem_end) {
                if (font(p) != font_in_short_display) {
                    print_font_ident(font(p));
                    print_char(' ');
                    font_in_short_display = font(p);
                }
                print(character(p));
            }
        } else {
            switch (type(p)) {
            case hlist_node:
            case vlist_node:
            case ins_node:
            case mark_node:
            case adjust_node:
            case unset_node: print_cstr("[]"); break;
            case whatsit_node:
                // Native words hold whole runs of text in a whatsit node, so they follow the same
                // font-change rule as single characters.
                if (subtype(p) == native_word_node || subtype(p) == native_word_node_AT) {
                    if (native_font(p) != font_in_short_display) {
                        print_font_ident(native_font(p));
                        print_char(' ');
                        font_in_short_display = native_font(p);
                    }
                    print_native_word(p);
                } else {
                    print_cstr("[]");
                }
                break;
            case rule_node: print_char('|'); break;
            case glue_node:
                // Zero glue leaves no gap and therefore prints no space.
                if (glue_ptr(p) != zero_glue)
                    print_char(' ');
                break;
            case math_node:
                // Subtypes from L_code up are text-direction marks rather than math switches.
                if (subtype(p) >= L_code)
                    print_cstr("[]");
                else
                    print_char('$');
                break;
            // The original characters are shown, not the ligature glyph that replaced them.
            case ligature_node: short_display(lig_ptr(p)); break;
            case disc_node: {
                short_display(pre_break(p));
                short_display(post_break(p));
                int32_t n = replace_count(p);
                while (n > 0) {
                    // The nodes that the break would replace are skipped, since both break texts
                    // were just printed. The null check leaves p on the last node if the list is
                    // shorter than the count, so the step at the end of the loop stays valid.
                    if (link(p) != TEX_NULL)
                        p = link(p);
                    n--;
                }
                break;
            }
            default: break;
            }
        }
        p = link(p);
    }
}

static void display_box(int32_t p)
{
    // The dimensions follow as height, depth and width, in the form "box(6.9+0.0)x20.0".
    if (type(p) == hlist_node)
        print_esc_cstr("h");
    else if (type(p) == vlist_node)
        print_esc_cstr("v");
    else
        print_esc_cstr("unset");
    print_cstr("box(");
    print_scaled(height(p));
    print_char('+');
    print_scaled(depth(p));
    print_cstr(")x");
    print_scaled(width(p));
    if (type(p) == unset_node) {
        if (span_count(p) != 0) {
            print_cstr(" (");
            // The field counts the extra columns spanned, so 1 is shown as "2 columns".
            print_int(span_count(p) + 1);
            print_cstr(" columns)");
        }
        if (glue_stretch(p) != 0) {
            print_cstr(", stretch ");
            // An unset node has no glue setting yet; its glue_order field holds the order of
            // stretch and glue_sign the order of shrink, which is why glue_sign is passed as an
            // order below.
            print_glue(glue_stretch(p), glue_order(p), nullptr);
        }
        if (glue_shrink(p) != 0) {
            print_cstr(", shrink ");
            print_glue(glue_shrink(p), glue_sign(p), nullptr);
        }
    } else {
        double g = glue_set(p);
        // A zero ratio or a normal sign means that the glue keeps its natural size, so nothing is
        // printed.
        if (g != 0.0 && glue_sign(p) != normal) {
            print_cstr(", glue set ");
            if (glue_sign(p) == shrinking)
                print_cstr("- ");
            // Huge ratios are cut off at 20000, because the scaled product printed below could
            // overflow: a ratio of 30000 appears as ">20000.0".
            if (g > 20000.0 || g < -20000.0) {
                if (g > 0.0)
                    print_char('>');
                else
                    print_cstr("< -");
                print_glue(20000 * unity, glue_order(p), nullptr);
            } else {
                // Multiplying by unity turns the ratio into a scaled number, so 0.5 prints as 0.5
                // followed by the glue order.
                print_glue(tex_round(unity * g), glue_order(p), nullptr);
            }
        }
        if (shift_amount(p) != 0) {
            print_cstr(", shifted ");
            print_scaled(shift_amount(p));
        }
        if (type(p) == hlist_node && subtype(p) == dlist)
            print_cstr(", display");
    }
    node_list_display(list_ptr(p), '.');
}

static void display_whatsit(int32_t p)
{
    switch (subtype(p)) {
    case open_node:
        print_write_whatsit("openout", p);
        print_char('=');
        print_file_name(open_name(p), open_area(p), open_ext(p));
        break;
    case write_node:
        print_write_whatsit("write", p);
        // The unexpanded token list is shown with the same length limit as a mark.
        print_mark(write_tokens(p));
        break;
    case close_node: print_write_whatsit("closeout", p); break;
    case special_node:
        print_esc_cstr("special");
        print_mark(write_tokens(p));
        break;
    // Shows the language together with the left and right hyphenation minimums stored in the node.
    case language_node:
        print_esc_cstr("setlanguage");
        print_int(what_lang(p));
        print_cstr(" (hyphenmin ");
        print_int(what_lhm(p));
        print_char(',');
        print_int(what_rhm(p));
        print_char(')');
        break;
    case pdf_save_pos_node: print_esc_cstr("pdfsavepos"); break;
    case native_word_node:
    case native_word_node_AT:
        print_font_ident(native_font(p));
        print_char(' ');
        print_native_word(p);
        break;
    // A single glyph is identified by its number in the font, not by a character code.
    case glyph_node:
        print_font_ident(native_font(p));
        print_cstr(" glyph#");
        print_int(native_glyph(p));
        break;
    case pic_node:
    case pdf_node: {
        if (subtype(p) == pic_node)
            print_esc_cstr("XeTeXpicfile");
        else
            print_esc_cstr("XeTeXpdffile");
        print_cstr("( ");
        const unsigned char *path = pic_path(p);
        for (int32_t i = 0; i < pic_path_length(p); i++)
            print_raw_char(path[i], true);
        print_char('"');
        break;
    }
    default: print_cstr("whatsit?"); break;
    }
}

// Prints the name of a math node with its special fields, then the nucleus and the scripts through
// print_subsidiary_data(), which stays silent for empty ones.
static void display_noad(int32_t p)
{
    switch (type(p)) {
    case ord_noad: print_esc_cstr("mathord"); break;
    case op_noad: print_esc_cstr("mathop"); break;
    case bin_noad: print_esc_cstr("mathbin"); break;
    case rel_noad: print_esc_cstr("mathrel"); break;
    case open_noad: print_esc_cstr("mathopen"); break;
    case close_noad: print_esc_cstr("mathclose"); break;
    case punct_noad: print_esc_cstr("mathpunct"); break;
    case inner_noad: print_esc_cstr("mathinner"); break;
    case over_noad: print_esc_cstr("overline"); break;
    case under_noad: print_esc_cstr("underline"); break;
    case vcenter_noad: print_esc_cstr("vcenter"); break;
    case radical_noad:
        print_esc_cstr("radical");
        print_delimiter(left_delimiter(p));
        break;
    case accent_noad:
        print_esc_cstr("accent");
        print_fam_and_char(accent_chr(p));
        break;
    case left_noad:
        print_esc_cstr("left");
        print_delimiter(delimiter(p));
        break;
    case right_noad:
        // \middle shares the node type of \right and is told apart by the subtype alone.
        if (subtype(p) == normal)
            print_esc_cstr("right");
        else
            print_esc_cstr("middle");
        print_delimiter(delimiter(p));
        break;
    }
    // The left and right types carry a delimiter instead of a nucleus, so neither a limits setting
    // nor a nucleus is printed for them.
    if (type(p) < left_noad) {
        if (subtype(p) != normal) {
            if (subtype(p) == limits)
                print_esc_cstr("limits");
            else
                print_esc_cstr("nolimits");
        }
        print_subsidiary_data(nucleus(p), '.');
    }
    print_subsidiary_data(supscr(p), '^');
    print_subsidiary_data(subscr(p), '_');
}

static bool delimiter_is_set(int32_t d)
{
    // A delimiter counts as absent only when family and character are zero in both variants.
    return small_fam(d) != 0 || small_char(d) != 0 || large_fam(d) != 0 || large_char(d) != 0;
}

static void display_node(int32_t p)
{
    // Must come first: a character node is a single word without a type field, so type(p) would be
    // read from unrelated bits.
    if (is_char_node(p)) {
        print_font_and_char(p);
        return;
    }
    switch (type(p)) {
    case hlist_node:
    case vlist_node:
    case unset_node: display_box(p); break;
    case rule_node:
        print_esc_cstr("rule(");
        print_rule_dimen(height(p));
        print_char('+');
        print_rule_dimen(depth(p));
        print_cstr(")x");
        print_rule_dimen(width(p));
        break;
    case ins_node:
        print_esc_cstr("insert");
        print_int(subtype(p));
        print_cstr(", natural size ");
        // For an insertion, the height field holds the natural size and the depth field the limit
        // for split depth.
        print_scaled(height(p));
        print_cstr("; split(");
        print_spec(split_top_ptr(p), nullptr);
        print_char(',');
        print_scaled(depth(p));
        print_cstr("); float cost ");
        print_int(float_cost(p));
        node_list_display(ins_ptr(p), '.');
        break;
    case whatsit_node: display_whatsit(p); break;
    case glue_node:
        // Leader subtypes lie above the other glue subtypes; the box or rule to be repeated is
        // shown as a sublist.
        if (subtype(p) >= a_leaders) {
            print_esc_cstr("");
            if (subtype(p) == c_leaders)
                print_char('c');
            else if (subtype(p) == x_leaders)
                print_char('x');
            print_cstr("leaders ");
            print_spec(glue_ptr(p), nullptr);
            node_list_display(leader_ptr(p), '.');
        } else {
            print_esc_cstr("glue");
            if (subtype(p) != normal) {
                print_char('(');
                // Below cond_math_glue, a nonzero subtype is a skip parameter's code plus one, so
                // subtracting one recovers the parameter whose name is printed.
                if (subtype(p) < cond_math_glue)
                    print_skip_param(subtype(p) - 1);
                else if (subtype(p) == cond_math_glue)
                    print_esc_cstr("nonscript");
                else
                    print_esc_cstr("mskip");
                print_char(')');
            }
            // \nonscript carries no amount of its own, so only its name is shown.
            if (subtype(p) != cond_math_glue) {
                print_char(' ');
                if (subtype(p) < cond_math_glue)
                    print_spec(glue_ptr(p), nullptr);
                else
                    print_spec(glue_ptr(p), "mu");
            }
        }
        break;
    case kern_node:
        // Math kerns are measured in mu units and must not be printed like ordinary kerns.
        if (subtype(p) != mu_glue) {
            print_esc_cstr("kern");
            // A space after \kern marks a kern that was not inserted as a font kern; the bare form
            // without a space has subtype normal.
            if (subtype(p) != normal)
                print_char(' ');
            print_scaled(width(p));
            if (subtype(p) == acc_kern)
                print_cstr(" (for accent)");
            else if (subtype(p) == space_adjustment)
                print_cstr(" (space adjustment)");
        } else {
            print_esc_cstr("mkern");
            print_scaled(width(p));
            print_cstr("mu");
        }
        break;
    case margin_kern_node:
        print_esc_cstr("kern");
        print_scaled(width(p));
        if (subtype(p) == left_side)
            print_cstr(" (left margin)");
        else
            print_cstr(" (right margin)");
        break;
    case math_node:
        // Larger subtypes are begin and end marks, odd for an end and even for a begin. The
        // comparisons below rely on the order M, then L, then R.
        if (subtype(p) > after) {
            if (subtype(p) & 1)
                print_esc_cstr("end");
            else
                print_esc_cstr("begin");
            if (subtype(p) > R_code)
                print_char('R');
            else if (subtype(p) > L_code)
                print_char('L');
            else
                print_char('M');
        } else {
            print_esc_cstr("math");
            if (subtype(p) == before)
                print_cstr("on");
            else
                print_cstr("off");
            // Surrounding space is stored as the node's width and mentioned only when nonzero.
            if (width(p) != 0) {
                print_cstr(", surrounded ");
                print_scaled(width(p));
            }
        }
        break;
    case ligature_node:
        print_font_and_char(lig_char(p));
        print_cstr(" (ligature ");
        // The subtype holds two flags: 2 for a ligature that involved the left boundary and 1 for
        // the right. A subtype of 3 prints a bar on both sides of the characters.
        if (subtype(p) > 1)
            print_char('|');
        // The font was already named with the ligature itself, so setting this keeps
        // short_display() from naming it again.
        font_in_short_display = font(lig_char(p));
        short_display(lig_ptr(p));
        if (subtype(p) & 1)
            print_char('|');
        print_char(')');
        break;
    case penalty_node:
        print_esc_cstr("penalty ");
        print_int(penalty(p));
        break;
    case disc_node:
        print_esc_cstr("discretionary");
        if (replace_count(p) > 0) {
            // This is the number of following nodes that disappear if the break is taken; they
            // remain in the main list and are shown there.
            print_cstr(" replacing ");
            print_int(replace_count(p));
        }
        node_list_display(pre_break(p), '.');
        node_list_display(post_break(p), '|');
        break;
    case mark_node:
        print_esc_cstr("mark");
        // Class 0 is the plain \mark; other classes appear in the form \marks followed by the
        // number.
        if (mark_class(p) != 0) {
            print_char('s');
            print_int(mark_class(p));
        }
        print_mark(mark_ptr(p));
        break;
    case adjust_node:
        print_esc_cstr("vadjust");
        if (subtype(p) != 0)
            print_cstr(" pre ");
        node_list_display(adjust_ptr(p), '.');
        break;
    case style_node: print_style(subtype(p)); break;
    case choice_node:
        print_esc_cstr("mathchoice");
        // The four alternatives are told apart by their prefix characters D, T, S and s.
        node_list_display(display_mlist(p), 'D');
        node_list_display(text_mlist(p), 'T');
        node_list_display(script_mlist(p), 'S');
        node_list_display(script_script_mlist(p), 's');
        break;
    case ord_noad:
    case op_noad:
    case bin_noad:
    case rel_noad:
    case open_noad:
    case close_noad:
    case punct_noad:
    case inner_noad:
    case radical_noad:
    case over_noad:
    case under_noad:
    case vcenter_noad:
    case accent_noad:
    case left_noad:
    case right_noad: display_noad(p); break;
    case fraction_noad:
        print_esc_cstr("fraction, thickness ");
        // default_code is a marker and not a dimension, so it has to be caught before
        // print_scaled().
        if (thickness(p) == default_code)
            print_cstr("= default");
        else
            print_scaled(thickness(p));
        if (delimiter_is_set(left_delimiter(p))) {
            print_cstr(", left-delimiter ");
            print_delimiter(left_delimiter(p));
        }
        if (delimiter_is_set(right_delimiter(p))) {
            print_cstr(", right-delimiter ");
            print_delimiter(right_delimiter(p));
        }
        // A backslash prefix marks lines of the numerator and a slash those of the denominator.
        print_subsidiary_data(numerator(p), '\\');
        print_subsidiary_data(denominator(p), '/');
        break;
    default: print_cstr("Unknown node type!"); break;
    }
}

void show_node_list(int32_t p)
{
    // Too deep a list is reduced to " []" on the current line, and an empty one prints nothing.
    // With a threshold of 0 the outermost nodes are still shown, since the prefix is empty there.
    if (cur_length() > depth_threshold) {
        if (p != TEX_NULL)
            print_cstr(" []");
        return;
    }
    int32_t n = 0;
    while (p > 0) {
        print_ln();
        print_current_string();
        // A damaged link ends the display of this list before the node is touched.
        if (p > mem_end) {
            print_cstr("Bad link, display aborted.");
            return;
        }
        n++;
        // Counted separately for each list: with breadth_max = 5 the sixth node prints "etc." in
        // place of its content.
        if (n > breadth_max) {
            print_cstr("etc.");
            return;
        }
        display_node(p);
        p = link(p);
    }
}

void show_box(int32_t p)
{
    depth_threshold = int_par(show_box_depth_code);
    breadth_max = int_par(show_box_breadth_code);
    // A limit of zero or less falls back to 5 nodes per list.
    if (breadth_max <= 0)
        breadth_max = 5;
    // Each level takes one pool character for its prefix, so the depth is cut to what the pool can
    // still hold. The sum is formed in 64 bits because a very large \showboxdepth could overflow
    // 32.
    if ((int64_t) pool_ptr + depth_threshold >= pool_size)
        depth_threshold = pool_size - pool_ptr - 1;
    show_node_list(p);
    print_ln();
}

// Prints tokens from p until the list ends or about l characters are out; tally counts the
// characters printed, so the last token may run past l. Token q, if met, marks the place where an
// error context is split into two lines. A list cut short by the limit ends with "ETC.".
void show_token_list(int32_t p, int32_t q, int32_t l)
{
    int32_t match_chr = '#';
    int32_t n = '0';
    tally = 0;
    while (p != TEX_NULL && tally < l) {
        if (p == q) {
            // Records how much was printed before q and how many characters to keep for the
            // context, but at least one full error line.
            first_count = tally;
            trick_count = tally + 1 + error_line - half_error_line;
            if (trick_count < error_line)
                trick_count = error_line;
        }
        if (p < hi_mem_min || p > mem_end) {
            print_esc_cstr("CLOBBERED.");
            return;
        }
        int32_t t = info(p);
        // Control sequences are offset by cs_token_flag; smaller values pack a command and a
        // character as m * max_char_val + c. Negative values are rejected first, so the division
        // sees valid input.
        if (t >= cs_token_flag) {
            print_cs(t - cs_token_flag);
        } else if (t < 0) {
            print_esc_cstr("BAD.");
        } else {
            int32_t m = t / max_char_val;
            int32_t c = t % max_char_val;
            switch (m) {
            case left_brace:
            case right_brace:
            case math_shift:
            case tab_mark:
            case sup_mark:
            case sub_mark:
            case spacer:
            case letter:
            case other_char: print_code(c); break;
            case mac_param:
                // A parameter character is doubled, as it has to be typed inside a macro body.
                print_code(c);
                print_code(c);
                break;
            case out_param:
                print_code(match_chr);
                // The parameter number is a single digit; a larger value indicates damage, so a
                // `!' is printed and the display stops.
                if (c <= 9) {
                    print_char(c + '0');
                } else {
                    print_char('!');
                    return;
                }
                break;
            case match:
                // Remembered so that later references in the body print with the same character
                // the parameter text used.
                match_chr = c;
                print_code(c);
                // n starts at '0' and is raised before printing, so the parameters show as 1, 2
                // and so on; going beyond 9 ends the display.
                n++;
                print_char(n);
                if (n > '9')
                    return;
                break;
            case end_match:
                // The arrow separates the parameter text from the body and is printed only when
                // the end marker has character code 0.
                if (c == 0)
                    print_cstr("->");
                break;
            default: print_esc_cstr("BAD."); break;
            }
        }
        p = link(p);
    }
    if (p != TEX_NULL)
        print_esc_cstr("ETC.");
}
