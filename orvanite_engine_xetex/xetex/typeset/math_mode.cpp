/* Entering and leaving math mode: inline formulas, displays with their
 * pre-display measurements of the paragraph's last line, equation numbers,
 * the placement of a display and its number in the enclosing vertical list
 * (with TeX--XeT directions and the prototype box of the last line), and
 * the resumption of the paragraph after a display. */
#include "xetex.h"

#include <stdlib.h>

// Appends a single node. A caller that links in a longer chain must move cur_list.tail to its end
// itself, as after_math and finish_display do.
static inline void tail_append(int32_t p)
{
    link(cur_list.tail) = p;
    cur_list.tail = p;
}

// A direction marker is L_code or a multiple of it plus the begin or end code. Parity therefore
// tells begin from end (odd is an end), and division by L_code recovers the direction.
enum { begin_L_code = L_code + begin_M_code, end_L_code = L_code + end_M_code };

// LR_save and LR_box are the same eTeX_aux field. On a paragraph's level it holds the saved
// direction stack, on a display's level the prototype box, so the mode must be known before
// reading it.
static inline int32_t &LR_save(void) { return cur_list.eTeX_aux; }
static inline int32_t &LR_box(void) { return cur_list.eTeX_aux; }

// Stores the end code that will close marker p rather than p's own code, so a match is later a
// plain comparison with the subtype of the end marker.
static void push_LR(int32_t p)
{
    temp_ptr = get_avail();
    info(temp_ptr) = L_code * (subtype(p) / L_code) + end_M_code;
    link(temp_ptr) = LR_ptr;
    LR_ptr = temp_ptr;
}

// LR_ptr must not be null here; both callers test it first.
static void pop_LR(void)
{
    temp_ptr = LR_ptr;
    LR_ptr = link(temp_ptr);
    free_avail(temp_ptr);
}

/* The direction of the text before a display: 0 none, 1 left to right,
 * -1 right to left. */
static int32_t text_direction_before_display(void)
{
    if (LR_save() == TEX_NULL)
        return 0;
    return info(LR_save()) >= R_code ? -1 : 1;
}

// push_math comes first because it opens the group: the cur_fam setting is then undone by the
// unsave in after_math. Equation numbers pass special as false and get no marker.
static void go_into_inline_math(bool special)
{
    push_math(math_shift_group);
    eq_word_define(int_base + cur_fam_code, -1);
    if (special && semantic_pagination_enabled)
        ov_insert_special("kmrz:cs math");
    if (equiv(every_math_loc) != TEX_NULL)
        begin_token_list(equiv(every_math_loc), every_math_text);
}

/* The natural width of the paragraph's last line up to its last visible
 * item, plus two quads; max_dimen when glue of the line's order stretches
 * or shrinks or the directions are confused. Also makes the prototype box. */
static scaled measure_last_line(int32_t *j, int32_t *x)
{
    // This remains the result when the line has no visible item at all.
    scaled w = -max_dimen;
    int32_t p;

    // The prototype list is exactly two nodes, left then right. A kern stands in for zero glue,
    // and app_display tests the node type to tell the cases apart.
    int32_t r = glue_par(right_skip_code) == zero_glue ? new_kern(0) : new_param_glue(right_skip_code);
    int32_t l = glue_par(left_skip_code) == zero_glue ? new_kern(0) : new_param_glue(left_skip_code);
    link(l) = r;
    *j = new_null_box();
    width(*j) = width(just_box);
    shift_amount(*j) = shift_amount(just_box);
    list_ptr(*j) = l;
    glue_order(*j) = glue_order(just_box);
    glue_sign(*j) = glue_sign(just_box);
    glue_set(*j) = glue_set(just_box);

    // v is the running right edge of everything passed so far; w is copied from v only at visible
    // items, so trailing invisible material does not count.
    scaled v = shift_amount(just_box);
    *x = text_direction_before_display();
    if (*x >= 0) {
        p = list_ptr(just_box);
        link(temp_head) = TEX_NULL;
    } else {
        // For right-to-left text the position is mirrored: shift 10 and width 300 give -310. The
        // walk uses a copy hung on temp_head, because reversing rearranges nodes and just_box must
        // stay intact.
        v = -v - width(just_box);
        p = new_math(0, begin_L_code);
        link(temp_head) = p;
        just_copy(list_ptr(just_box), p, new_math(0, end_L_code));
        cur_dir = 1;
    }
    // The two quads are added up front, so they are part of w from the first visible item on.
    v = v + 2 * quad(cur_font());
    bool texxet = int_par(eTeX_state_code) > 0;
    if (texxet) {
        // Puts a bottom entry on the direction stack before the walk; whatever is left on the
        // stack is drained at done.
        temp_ptr = get_avail();
        info(temp_ptr) = before;
        link(temp_ptr) = LR_ptr;
        LR_ptr = temp_ptr;
    }

    while (p != TEX_NULL) {
        scaled d;
        bool visible = false;
    reswitch:
        if (is_char_node(p)) {
            int32_t f = font(p);
            int32_t c = effective_char(true, f, character(p));
            // A character outside the font's range adds no width but still counts as visible.
            d = (c >= font_bc[f] && c <= font_ec[f]) ? char_width(f, char_info(f, c)) : 0;
            visible = true;
        } else {
            switch (type(p)) {
            case hlist_node:
            case vlist_node:
            case rule_node:
                d = width(p);
                visible = true;
                break;
            case ligature_node:
                // Turns the ligature into a character node in the scratch cell lig_trick. Copying
                // the link as well lets the walk go on from there to the node after the ligature.
                mem[lig_trick] = mem[lig_char(p)];
                link(lig_trick) = link(p);
                p = lig_trick;
                xtx_ligature_present = true;
                goto reswitch;
            case kern_node:
            case margin_kern_node: d = width(p); break;
            case math_node:
                d = width(p);
                if (texxet) {
                    if (subtype(p) & 1) {
                        // A matching end marker closes its segment. An unmatched one gives up with
                        // max_dimen if it carries a direction, while an unmatched plain math end
                        // is ignored.
                        if (LR_ptr != TEX_NULL && info(LR_ptr) == L_code * (subtype(p) / L_code) + end_M_code) {
                            pop_LR();
                        } else if (subtype(p) > L_code) {
                            w = max_dimen;
                            goto done;
                        }
                    } else {
                        push_LR(p);
                        // A segment running against the current direction is reversed in place,
                        // and p is set back to temp_head so that the link step below enters the
                        // reversed material.
                        if (subtype(p) / R_code != cur_dir) {
                            just_reverse(p);
                            p = temp_head;
                        }
                    }
                } else if (subtype(p) >= L_code) {
                    w = max_dimen;
                    goto done;
                }
                break;
            case edge_node:
                d = width(p);
                cur_dir = subtype(p);
                break;
            case glue_node: {
                int32_t q = glue_ptr(p);
                d = width(q);
                // Glue that takes part in setting the line makes later positions unreliable, so v
                // sticks at max_dimen. This harms w only if something visible follows:
                // \parfillskip stretching at the end of the line leaves the earlier w in force.
                if (glue_sign(just_box) == stretching) {
                    if (glue_order(just_box) == stretch_order(q) && stretch(q) != 0)
                        v = max_dimen;
                } else if (glue_sign(just_box) == shrinking) {
                    if (glue_order(just_box) == shrink_order(q) && shrink(q) != 0)
                        v = max_dimen;
                }
                // Leaders print something, so they count as visible, unlike ordinary glue.
                visible = subtype(p) >= a_leaders;
                break;
            }
            case whatsit_node:
                if (subtype(p) == native_word_node || subtype(p) == native_word_node_AT || subtype(p) == glyph_node ||
                    subtype(p) == pic_node || subtype(p) == pdf_node) {
                    d = width(p);
                    visible = true;
                } else {
                    d = 0;
                }
                break;
            default: d = 0; break;
            }
        }
        if (visible) {
            if (v < max_dimen) {
                v = v + d;
                w = v;
            } else {
                w = max_dimen;
                goto done;
            }
        } else if (v < max_dimen) {
            v = v + d;
        }
        p = link(p);
    }
done:
    if (texxet) {
        while (LR_ptr != TEX_NULL)
            pop_LR();
        // Direction trouble recorded during the walk overrides the measured width, and the counter
        // is cleared so it does not leak into later work.
        if (LR_problems != 0) {
            w = max_dimen;
            LR_problems = 0;
        }
    }
    // Direction and temp_head are shared globals; both are reset here, and the copied line is
    // freed.
    cur_dir = 0;
    flush_node_list(link(temp_head));
    link(temp_head) = TEX_NULL;
    return w;
}

static void go_into_display_math(void)
{
    scaled w = -max_dimen;
    int32_t j = TEX_NULL;
    int32_t x;
    // With no paragraph text there is no line to measure: j stays null and w stays -max_dimen,
    // which makes finish_display pick the short skips unless the number is on the left.
    if (cur_list.head == cur_list.tail) {
        pop_nest();
        x = text_direction_before_display();
    } else {
        // line_break must run first, since it leaves the paragraph's last line in just_box for
        // measuring.
        line_break(true);
        w = measure_last_line(&j, &x);
    }

    scaled l, s;
    if (par_shape_ptr() == TEX_NULL) {
        int32_t hang_after = int_par(hang_after_code);
        scaled hang_indent = dimen_par(hang_indent_code);
        if (hang_indent != 0 &&
            ((hang_after >= 0 && prev_graf() + 2 > hang_after) || (prev_graf() + 1 < -hang_after))) {
            // A positive hang_indent moves the left edge; a negative one only shortens the line at
            // the right.
            l = dimen_par(hsize_code) - abs(hang_indent);
            s = hang_indent > 0 ? hang_indent : 0;
        } else {
            l = dimen_par(hsize_code);
            s = 0;
        }
    } else {
        int32_t n = info(par_shape_ptr());
        // The same middle line selects the \parshape entry, and the last entry repeats: with n = 2
        // and prev_graf 3, k is 2 rather than 5.
        int32_t k = prev_graf() + 2 >= n ? n : prev_graf() + 2;
        int32_t p = par_shape_ptr() + 2 * k;
        // Entries are pairs of cells, indentation first and then width, so entry k ends at
        // par_shape_ptr + 2k.
        s = mem[p - 1].b32.s1;
        l = mem[p].b32.s1;
    }

    push_math(math_shift_group);
    // A positive mode marks a display. after_math relies on the sign to tell it from inline math
    // and equation numbers.
    cur_list.mode = mmode;
    eq_word_define(int_base + cur_fam_code, -1);
    // These values are defined inside the group just opened, so they vanish with it. They must be
    // in place before \everydisplay is inserted, which may change them.
    eq_word_define(dimen_base + pre_display_size_code, w);
    LR_box() = j;
    eq_word_define(int_base + pre_display_direction_code, x);
    eq_word_define(dimen_base + display_width_code, l);
    eq_word_define(dimen_base + display_indent_code, s);
    if (semantic_pagination_enabled)
        ov_insert_special("kmrz:cs dmath");
    if (equiv(every_display_loc) != TEX_NULL)
        begin_token_list(equiv(every_display_loc), every_display_text);
    // Nesting level 1 means the display sits directly in the outermost list, so the lines already
    // contributed can go to the page builder.
    if (nest_ptr == 1)
        build_page();
}

// Looks one unexpanded token ahead. A second math shift opens a display only when the mode is
// positive, so in restricted horizontal mode `$$' is an empty formula.
void init_math(void)
{
    get_token();
    if (cur_cmd == math_shift && cur_list.mode > 0) {
        go_into_display_math();
    } else {
        back_input();
        go_into_inline_math(true);
    }
}

// Keeps which side the number goes on in the save stack, below the group that go_into_inline_math
// opens. after_math takes it back in reverse order: unsave, then save_ptr--, then saved(0).
void start_eq_no(void)
{
    saved(0) = cur_chr;
    save_ptr++;
    go_into_inline_math(false);
}

// Frees the whole formula, including a pending fraction, but keeps the list head so that fin_mlist
// can still close the level with an empty formula.
void flush_math(void)
{
    flush_node_list(link(cur_list.head));
    flush_node_list(incompleat_noad());
    link(cur_list.head) = TEX_NULL;
    cur_list.tail = cur_list.head;
    incompleat_noad() = TEX_NULL;
}

/* Families 2 and 3 must supply the parameters of math symbol and extension
 * fonts at all three sizes; otherwise the formula is deleted. */
static bool math_fonts_insufficient(void)
{
    // Offsets of text, script and scriptscript size in the family table: family 2 is looked up at
    // 2, 258 and 514.
    static const int32_t sizes[3] = {0, 256, 512};
    for (int32_t k = 0; k < 3; k++) {
        int32_t f = fam_fnt(2 + sizes[k]);
        // An OpenType math font passes regardless of its parameter count, as its values come from
        // elsewhere than \fontdimen.
        if (font_params[f] < 22 && !is_ot_math_font(f)) {
            error_here_with_diagnostic("Math formula deleted: Insufficient symbol fonts");
            capture_to_diagnostic(NULL);
            help_lines(3, "Sorry, but I can't typeset math unless \\textfont 2",
                       "and \\scriptfont 2 and \\scriptscriptfont 2 have all",
                       "the \\fontdimen values needed in math symbol fonts.");
            error();
            flush_math();
            return true;
        }
    }
    for (int32_t k = 0; k < 3; k++) {
        int32_t f = fam_fnt(3 + sizes[k]);
        if (font_params[f] < 13 && !is_ot_math_font(f)) {
            error_here_with_diagnostic("Math formula deleted: Insufficient extension fonts");
            capture_to_diagnostic(NULL);
            help_lines(3, "Sorry, but I can't typeset math unless \\textfont 3",
                       "and \\scriptfont 3 and \\scriptscriptfont 3 have all",
                       "the \\fontdimen values needed in math extension fonts.");
            error();
            flush_math();
            return true;
        }
    }
    return false;
}

// The closing `$$' is read with expansion. If its second token is missing, the token found is put
// back after the error, so nothing of the input is lost.
static void check_second_math_shift(void)
{
    get_x_token();
    if (cur_cmd != math_shift) {
        error_here_with_diagnostic("Display math should end with $$");
        capture_to_diagnostic(NULL);
        help_lines(2, "The `$' that I just saw supposedly matches a previous `$$'.",
                   "So I shall assume that you typed `$$' both times.");
        back_error();
    }
}

// Takes the display's mlist p, the boxed equation number a (or null), the prototype j, which it
// frees, and l for a number on the left. It sets, places and appends everything, then resumes the
// paragraph.
static void finish_display(int32_t p, int32_t a, int32_t j, bool l, bool danger)
{
    mlist_input = p;
    cur_math_style = display_style;
    mlist_penalties_flag = false;
    mlist_to_hlist();
    p = link(temp_head);
    // Non-null tails make hpack move inserts, marks and adjustments out of the box. They are saved
    // and reset to null right after, so later packing leaves such material alone.
    adjust_tail = adjust_head;
    pre_adjust_tail = pre_adjust_head;
    int32_t b = hpack(p, natural_width, additional);
    p = list_ptr(b);
    int32_t t = adjust_tail;
    adjust_tail = TEX_NULL;
    int32_t pre_t = pre_adjust_tail;
    pre_adjust_tail = TEX_NULL;

    scaled w = width(b);
    scaled z = dimen_par(display_width_code);
    scaled s = dimen_par(display_indent_code);
    // For right-to-left text the indentation is measured from the other margin.
    if (int_par(pre_display_direction_code) < 0)
        s = -s - z;
    scaled e, q;
    // From here on e = 0 means that no number shares the display's line; after font trouble this
    // is forced. q is the number's width plus one quad of minimum separation.
    if (a == TEX_NULL || danger) {
        e = 0;
        q = 0;
    } else {
        e = width(a);
        q = e + math_sy(6, 0);
    }
    if (w + q > z) {
        // total_shrink still holds the figures of the hpack above. If the formula can shrink
        // enough to leave room for q, number and formula stay on one line; otherwise e = 0 sends
        // the number to its own line.
        if (e != 0 && (w - total_shrink[normal] + q <= z || total_shrink[fil] != 0 || total_shrink[fill] != 0 ||
                       total_shrink[filll] != 0)) {
            free_node(b, box_node_size);
            b = hpack(p, z - q, exactly);
        } else {
            e = 0;
            if (w > z) {
                free_node(b, box_node_size);
                b = hpack(p, z, exactly);
            }
        }
        w = width(b);
    }

    subtype(b) = dlist;
    // Centres in the full width first. If that leaves less than twice the number's width, it
    // centres in the space beside the number: z = 300, w = 200, e = 30 gives d = 50, below 60, so
    // d becomes 35.
    scaled d = half(z - w);
    if (e > 0 && d < 2 * e) {
        d = half(z - w - e);
        // A formula that begins with glue controls its own position, so it is not centred.
        if (p != TEX_NULL && !is_char_node(p) && type(p) == glue_node)
            d = 0;
    }

    tail_append(new_penalty(int_par(pre_display_penalty_code)));
    int32_t g1, g2;
    // The short skips apply when the display starts to the right of where the last line ends; a
    // left number rules them out.
    if (d + s <= dimen_par(pre_display_size_code) || l) {
        g1 = above_display_skip_code;
        g2 = below_display_skip_code;
    } else {
        g1 = above_display_short_skip_code;
        g2 = below_display_short_skip_code;
    }
    // A left number without room goes on a line above, and the infinite penalty keeps it from
    // being separated from the display.
    if (l && e == 0) {
        app_display(j, a, 0);
        tail_append(new_penalty(inf_penalty));
    } else {
        tail_append(new_param_glue(g1));
    }

    if (e != 0) {
        // Fills the line out to z: with z = 300, w = 200, e = 30 and d = 35 the kern is 35. For a
        // left number the same kern follows the number and the displacement drops to 0.
        int32_t r = new_kern(z - w - e - d);
        if (l) {
            link(a) = r;
            link(r) = b;
            b = a;
            d = 0;
        } else {
            link(b) = r;
            link(r) = a;
        }
        b = hpack(b, natural_width, additional);
    }
    app_display(j, b, d);

    // A right number without room goes below, flush with the right edge. Clearing g2 suppresses
    // the glue after the display.
    if (a != TEX_NULL && e == 0 && !l) {
        tail_append(new_penalty(inf_penalty));
        app_display(j, a, z - width(a));
        g2 = 0;
    }
    // Migrated material is spliced in after the display and its number, so it cannot come between
    // them.
    if (t != adjust_head) {
        link(cur_list.tail) = link(adjust_head);
        cur_list.tail = t;
    }
    if (pre_t != pre_adjust_head) {
        link(cur_list.tail) = link(pre_adjust_head);
        cur_list.tail = pre_t;
    }
    tail_append(new_penalty(int_par(post_display_penalty_code)));
    if (g2 > 0)
        tail_append(new_param_glue(g2));
    // app_display works on copies of the prototype, so the original is still owned here and is
    // released once.
    flush_node_list(j);
    if (semantic_pagination_enabled)
        ov_insert_special("kmrz:ce dmath");
    resume_after_display();
}

// Ends inline formulas, equation numbers and displays alike. For a numbered display it runs the
// closing steps twice, first for the number and then for the formula around it.
void after_math(void)
{
    bool l = false;
    bool danger = false;
    // Must be read before fin_mlist, which leaves this level and thereby makes another eTeX_aux
    // current.
    int32_t j = cur_list.mode == mmode ? LR_box() : TEX_NULL;
    if (math_fonts_insufficient())
        danger = true;
    int32_t m = cur_list.mode;
    int32_t p = fin_mlist(TEX_NULL);
    int32_t a = TEX_NULL;

    // After fin_mlist the mode is that of the enclosing level. If it is the exact negative of m,
    // the list just finished was an equation number inside a display.
    if (cur_list.mode == -m) {
        check_second_math_shift();
        mlist_input = p;
        cur_math_style = text_style;
        mlist_penalties_flag = false;
        mlist_to_hlist();
        a = hpack(link(temp_head), natural_width, additional);
        subtype(a) = dlist;
        unsave();
        save_ptr--;
        if (saved(0) == 1)
            l = true;
        danger = false;
        // The display's level is current now, so the prototype, the font check and the mode are
        // taken afresh from it.
        j = cur_list.mode == mmode ? LR_box() : TEX_NULL;
        if (math_fonts_insufficient())
            danger = true;
        m = cur_list.mode;
        p = fin_mlist(TEX_NULL);
    }

    if (m < 0) {
        tail_append(new_math(dimen_par(math_surround_code), before));
        mlist_input = p;
        cur_math_style = text_style;
        // Penalties for line breaks are wanted only where the formula will be broken into lines,
        // that is, in unrestricted horizontal mode.
        mlist_penalties_flag = cur_list.mode > 0;
        mlist_to_hlist();
        link(cur_list.tail) = link(temp_head);
        // The translated formula is a chain of unknown length, so the tail has to be walked to its
        // end before the closing math node is appended.
        while (link(cur_list.tail) != TEX_NULL)
            cur_list.tail = link(cur_list.tail);
        tail_append(new_math(dimen_par(math_surround_code), after));
        space_factor() = 1000;
        if (semantic_pagination_enabled)
            ov_insert_special("kmrz:ce math");
        unsave();
    } else {
        // With an equation number the closing `$$' was already checked above.
        if (a == TEX_NULL)
            check_second_math_shift();
        finish_display(p, a, j, l, danger);
    }
}

/* Appends display line b, displaced by d, to the vertical list; with a text
 * direction set the line is framed by the prototype's \leftskip and
 * \rightskip (or kerns) so that it lines up with the paragraph. */
void app_display(int32_t j, int32_t b, scaled d)
{
    scaled s = dimen_par(display_indent_code);
    int32_t x = int_par(pre_display_direction_code);
    if (x == 0) {
        shift_amount(b) = s + d;
        append_to_vlist(b);
        return;
    }

    scaled z = dimen_par(display_width_code);
    int32_t p = b;
    int32_t q, r, t, u;
    scaled e;
    // d and e become the space to the left and right of the line; for right-to-left text the given
    // displacement counts from the right, so the two swap roles.
    if (x > 0) {
        e = z - d - width(p);
    } else {
        e = d;
        d = z - e - width(p);
    }
    // Refits the line to the paragraph's own box. With z = 300, line width 200, d = e = 50, s = 0
    // and a prototype of width 320 shifted by 10, s is -10, d is 40 and e is 80: together again
    // 320.
    if (j != TEX_NULL) {
        b = copy_node_list(j);
        height(b) = height(p);
        depth(b) = depth(p);
        s = s - shift_amount(b);
        d = d + s;
        e = e + width(b) - z - s;
    }
    // A dlist box stays whole. Another box, such as a line combined with its number, is opened up,
    // and p and q become the first and last of its nodes.
    if (subtype(p) == dlist) {
        q = p;
    } else {
        r = list_ptr(p);
        free_node(p, box_node_size);
        if (r == TEX_NULL)
            confusion("LR4");
        if (x > 0) {
            p = r;
            do {
                q = r;
                r = link(r);
            } while (r != TEX_NULL);
        } else {
            // For right-to-left text the nodes are reversed, so the first node becomes the tail q.
            p = TEX_NULL;
            q = r;
            do {
                t = link(r);
                link(r) = p;
                p = r;
                r = t;
            } while (r != TEX_NULL);
        }
    }

    if (j == TEX_NULL) {
        r = new_kern(0);
        t = new_kern(0);
    } else {
        r = list_ptr(b);
        t = link(r);
    }
    u = new_math(0, end_M_code);
    // The prototype's glue must stay in the line, so a second glue is added that cancels it: width
    // e - width(old) with negated stretch and shrink leaves a net width of exactly e.
    if (type(t) == glue_node) {
        int32_t g = new_skip_param(right_skip_code);
        link(q) = g;
        link(g) = u;
        int32_t old = glue_ptr(t);
        stretch_order(temp_ptr) = stretch_order(old);
        shrink_order(temp_ptr) = shrink_order(old);
        width(temp_ptr) = e - width(old);
        stretch(temp_ptr) = -stretch(old);
        shrink(temp_ptr) = -shrink(old);
        link(u) = t;
    } else {
        width(t) = e;
        link(t) = u;
        link(q) = t;
    }
    u = new_math(0, begin_M_code);
    // The same cancelling on the left, with net width d. Here the old glue stays first in the box,
    // ahead of the opening math node.
    if (type(r) == glue_node) {
        int32_t g = new_skip_param(left_skip_code);
        link(u) = g;
        link(g) = p;
        int32_t old = glue_ptr(r);
        stretch_order(temp_ptr) = stretch_order(old);
        shrink_order(temp_ptr) = shrink_order(old);
        width(temp_ptr) = d - width(old);
        stretch(temp_ptr) = -stretch(old);
        shrink(temp_ptr) = -shrink(old);
        link(r) = u;
    } else {
        width(r) = d;
        link(r) = p;
        link(u) = r;
        // Without a prototype a fresh box is packed and shifted; with one, the copied box keeps
        // its own width and shift and just receives the new list.
        if (j == TEX_NULL) {
            b = hpack(u, natural_width, additional);
            shift_amount(b) = s;
        } else {
            list_ptr(b) = u;
        }
    }
    append_to_vlist(b);
}

// unsave ends the display's group first, so the language and hyphenation values below are those of
// the surrounding text.
void resume_after_display(void)
{
    if (cur_group != math_shift_group)
        confusion("display");
    unsave();
    // Counts the display as three lines on the enclosing level. The assignment further down goes
    // to the new level made by push_nest, where the field holds packed hyphenation data.
    prev_graf() = prev_graf() + 3;
    push_nest();
    cur_list.mode = hmode;
    space_factor() = 1000;
    int32_t language = int_par(language_code);
    cur_lang = (language <= 0 || language > 255) ? 0 : language;
    clang() = cur_lang;
    // Packs both minima and the language into one word: 2, 3 and language 0 give (2 * 64 + 3) *
    // 65536 = 8585216.
    prev_graf() =
        (norm_min(int_par(left_hyphen_min_code)) * 64 + norm_min(int_par(right_hyphen_min_code))) * 65536 + cur_lang;
    // One space after the closing `$$' is swallowed; another token goes back to the input.
    get_x_token();
    if (cur_cmd != spacer)
        back_input();
    if (nest_ptr == 1)
        build_page();
}
