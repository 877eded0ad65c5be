/* Box packaging: `hpack` and `vpackage` add up the natural size of a list,
 * set its glue so that it fits the requested size and report boxes that
 * are underfull, loose, tight or overfull; `scan_spec` reads "to" or
 * "spread" and opens the box's group; `append_to_vlist` puts a box on a
 * vertical list with the interline glue in front of it. `hpack` also moves
 * \vadjust material, insertions and marks out of an hlist when its caller
 * asks for it, joins the pieces of native words that hyphenation split,
 * and checks the balance of TeX--XeT direction markers. */
#include "xetex.h"

#include <stdlib.h>
#include <string.h>

// Indexed by glue order, normal up to filll. `hpack` and `vpackage` both clear these two arrays on
// entry, so after a call they describe the last list packed, and a value needed for longer has to
// be copied first.
int32_t total_stretch[4];
int32_t total_shrink[4];

// Leaves the size request on `save_stack` as a pair, the mode and then the dimension, under the
// level that `new_save_level` opens for group code c. With three_codes set, a value the caller has
// put at `save_ptr` is kept below the pair, so three slots are used instead of two.
void scan_spec(unsigned char c, bool three_codes)
{
    int32_t s = 0;
    int32_t spec_code;

    // This slot lies above the current top of the stack, so its value has to be fetched before the
    // scanning below can overwrite it.
    if (three_codes)
        s = save_stack[save_ptr].b32.s1;
    if (scan_keyword("to")) {
        spec_code = exactly;
        scan_dimen(false, false, false);
    } else if (scan_keyword("spread")) {
        spec_code = additional;
        scan_dimen(false, false, false);
    } else {
        spec_code = additional;
        // Without a keyword the box gets its natural size: zero is added to the total of the list.
        cur_val = 0;
    }
    if (three_codes) {
        save_stack[save_ptr].b32.s1 = s;
        save_ptr++;
    }
    // The pair goes in before the new level is opened, so that it lies beneath the group's own
    // entry and is still there when the group ends.
    save_stack[save_ptr].b32.s1 = spec_code;
    save_stack[save_ptr + 1].b32.s1 = cur_val;
    save_ptr += 2;
    new_save_level(c);
    scan_left_brace();
}

/* ---------------------------------------------------------------- TeX--XeT stack */

static inline int32_t LR_type(int32_t p) { return 4 * (subtype(p) / 4) + 3; }
// Stores the code of the end marker that would close p, not p's own code. For subtype 6 that is 4
// * (6 / 4) + 3 = 7, and an end marker of subtype 7 gives 7 as well, so `hpack` can compare the
// two directly.
static inline void push_LR(int32_t p)
{
    int32_t t = get_avail();
    info(t) = LR_type(p);
    link(t) = LR_ptr;
    LR_ptr = t;
}
// The stack must not be empty here; `hpack` tests the top entry or relies on its own bottom entry
// before calling.
static inline void pop_LR(void)
{
    int32_t t = LR_ptr;
    LR_ptr = link(t);
    free_avail(t);
}

/* The end of a bad-box report: where it happened, then the box itself. */
static void finish_report(int32_t r, bool hlist)
{
    if (output_active) {
        print_cstr(") has occurred while \\output is active");
    } else {
        if (pack_begin_line != 0) {
            if (pack_begin_line > 0 && hlist)
                print_cstr(") in paragraph at lines ");
            else
                print_cstr(") in alignment at lines ");
            print_int(abs(pack_begin_line));
            print_cstr("--");
        } else {
            print_cstr(") detected at line ");
        }
        print_int(line);
        if (!hlist)
            print_ln();
    }
    // Closes the capture that `begin_report` opened, so the two functions have to be called in
    // pairs with the message text printed between them.
    capture_to_diagnostic(nullptr);
    if (hlist) {
        print_ln();
        // Forgetting the last font makes `short_display` name the font of the first character it
        // prints.
        font_in_short_display = null_font;
        short_display(list_ptr(r));
        print_ln();
    }
    begin_diagnostic();
    show_box(r);
    end_diagnostic(true);
}

// The caller then prints a message with an open parenthesis, such as "Overfull \hbox (3.0pt too
// wide"; `finish_report` supplies the closing one.
static void begin_report(void)
{
    print_ln();
    print_nl_cstr("");
    diagnostic_begin_capture_warning_here();
}

/* ---------------------------------------------------------------- native words split by hyphenation */

/* Hyphenation, and a hyphen in the text, cut a native word into pieces
 * joined by discretionaries. The pieces that end up in one box become one
 * word again, shaped as a whole, so that it is drawn (and reversed in a
 * right-to-left segment) as one word, with the kerns and ligatures across
 * its hyphen points: native word p takes in the words of its font that
 * follow it directly or after a discretionary. Returns the word that takes
 * p's place after pred. */
static int32_t merge_native_pieces(int32_t pred, int32_t p)
{
    int32_t f = native_font(p);
    int32_t last = p;
    // Lengths are counted in UTF-16 units, the unit in which the text is stored and copied below.
    int32_t len = native_length(p);
    for (int32_t s = link(p); s != TEX_NULL && !is_char_node(s);) {
        int32_t word = TEX_NULL;
        if (is_native_word_of(s, f))
            word = s;
        else if (type(s) == disc_node && is_native_word_of(link(s), f))
            word = link(s);
        /* a chain longer than a node can hold stops here */
        if (word == TEX_NULL || len + native_length(word) > max_native_length)
            break;
        len += native_length(word);
        last = word;
        s = link(word);
    }
    if (last == p)
        return p;

    int32_t q = new_native_word_node(f, len);
    // The subtype tells the two kinds of native word apart, so the joined word keeps the kind of
    // its first piece.
    subtype(q) = subtype(p);
    // The new word takes the place of the whole run, from p up to last. Cutting the link after
    // last turns the run into a list of its own, so that freeing it stops there and leaves the
    // rest of the hlist alone.
    link(pred) = q;
    link(q) = link(last);
    link(last) = TEX_NULL;
    uint16_t *text = native_node_text(q);
    // Discretionaries in the run are passed over, so their hyphens do not get into the text.
    // Pieces of 2, 4 and 5 units fill units 0-1, 2-5 and 6-10 of an 11-unit word.
    for (int32_t s = p; s != TEX_NULL; s = link(s)) {
        if (is_native_word_node(s)) {
            memcpy(text, native_node_text(s), (size_t) native_length(s) * sizeof(uint16_t));
            text += native_length(s);
        }
    }
    flush_node_list(p);
    measure_native_node(q, int_par(XeTeX_use_glyph_metrics_code) > 0);
    return q;
}

/* The highest order with a non-zero total. */
static inline int32_t glue_order_of(const int32_t *totals)
{
    if (totals[filll] != 0)
        return filll;
    if (totals[fill] != 0)
        return fill;
    if (totals[fil] != 0)
        return fil;
    // This is also the answer when all four totals are zero, so a caller must test the total for
    // zero before it divides by it.
    return normal;
}

// Wraps list p in a new hlist node that takes the list over. With m equal to `additional`, w is
// added to the natural width, otherwise w is the final width: a list 100pt wide with w = 20pt
// becomes 120pt or 20pt wide. Besides the box, the call leaves `last_badness`, the glue totals and
// the advanced adjustment tails for the caller.
int32_t hpack(int32_t p, int32_t w, int32_t m)
{
    int32_t r, q, h, d, x, s, g;
    int32_t o;
    int32_t f;
    memory_cell i;
    bool hlist_report = false;

    // Stays 0 when the list fits exactly, is empty, or is set by infinite glue, since the badness
    // is computed for finite glue alone.
    last_badness = 0;
    r = get_node(box_node_size);
    type(r) = hlist_node;
    subtype(r) = 0;
    shift_amount(r) = 0;
    q = r + 5; /* the list-pointer word acts as the head of the list */
    link(q) = p;
    h = 0;
    d = 0;
    x = 0;
    for (int k = normal; k <= filll; k++) {
        total_stretch[k] = 0;
        total_shrink[k] = 0;
    }
    if (int_par(TeXXeT_code) > 0) {
        // A bottom entry for this call. Its 0 cannot equal an `LR_type` value, which is at least
        // 3, so no end marker pops it and the clean-up at the end knows where to stop.
        int32_t t = get_avail();
        info(t) = 0;
        link(t) = LR_ptr;
        LR_ptr = t;
    }

    /* Follows the list to the node before each native word, to tell whether
     * the word lies in a discretionary's replacement text. */
    list_walk_point walk{q, 0, true};

    while (p != TEX_NULL) {
    reswitch:
        while (is_char_node(p)) {
            f = font(p);
            i = char_info(f, effective_char(true, f, character(p)));
            x = wrap_add(x, char_width(f, i));
            s = char_height(f, i);
            if (s > h)
                h = s;
            s = char_depth(f, i);
            if (s > d)
                d = s;
            p = link(p);
        }
        // The character loop may have run off the end of the list, and `type` must not be read
        // from a null pointer.
        if (p == TEX_NULL)
            break;
        switch (type(p)) {
        case hlist_node:
        case vlist_node:
        case rule_node:
        case unset_node:
            x = wrap_add(x, width(p));
            // Rules and unset nodes have no shift. For boxes a positive shift moves the box down:
            // height 5, depth 2 and shift 3 count as height 2 and depth 5.
            s = (type(p) >= rule_node) ? 0 : shift_amount(p);
            if (wrap_sub(height(p), s) > h)
                h = wrap_sub(height(p), s);
            if (wrap_add(depth(p), s) > d)
                d = wrap_add(depth(p), s);
            break;
        case ins_node:
        case mark_node:
        case adjust_node:
            // If the caller set neither tail, these nodes stay in the list and add nothing to its
            // size.
            if (adjust_tail != TEX_NULL || pre_adjust_tail != TEX_NULL) {
                // q trails behind p and is brought up to p's predecessor just when a node has to
                // be unlinked. It moves forward from where it last stopped, so the list is not
                // searched from the head each time.
                while (link(q) != p)
                    q = link(q);
                if (type(p) == adjust_node) {
                    if (subtype(p) != 0) {
                        if (pre_adjust_tail == TEX_NULL)
                            confusion("pre vadjust");
                        // What moves is the content of the adjustment, not the node around it, and
                        // the tail then runs to the end of that content. A nonzero subtype sends
                        // it to the list for material in front of the line.
                        link(pre_adjust_tail) = adjust_ptr(p);
                        while (link(pre_adjust_tail) != TEX_NULL)
                            pre_adjust_tail = link(pre_adjust_tail);
                    } else {
                        if (adjust_tail == TEX_NULL)
                            confusion("pre vadjust");
                        link(adjust_tail) = adjust_ptr(p);
                        while (link(adjust_tail) != TEX_NULL)
                            adjust_tail = link(adjust_tail);
                    }
                    // p has to move on first; `link(q)` still points to the emptied adjustment,
                    // which is the node freed next.
                    p = link(p);
                    free_node(link(q), small_node_size);
                } else {
                    if (adjust_tail == TEX_NULL)
                        confusion("pre vadjust");
                    // Insertions and marks move as they are. Their old link still points into the
                    // hlist until the next append or the cut after the loop replaces it.
                    link(adjust_tail) = p;
                    adjust_tail = p;
                    p = link(p);
                }
                link(q) = p;
                // Stepping back to the predecessor lets the common `p = link(p)` below land on the
                // node after the removed one without skipping it.
                p = q;
            }
            break;
        case whatsit_node:
            switch (subtype(p)) {
            case native_word_node:
            case native_word_node_AT:
                while (link(walk.node) != p)
                    list_walk_step(walk);
                // A word in replacement text is counted by its discretionary, so joining it to
                // what follows would upset that count; it is then measured as it stands.
                if (walk.skip <= 0)
                    p = merge_native_pieces(walk.node, p);
                // p may now be the joined word, whose dimensions are added once, and its link
                // already leads past the pieces it absorbed.
                [[fallthrough]];
            case glyph_node:
            case pic_node:
            case pdf_node:
                x = wrap_add(x, width(p));
                if (height(p) > h)
                    h = height(p);
                if (depth(p) > d)
                    d = depth(p);
                break;
            default: break;
            }
            break;
        case glue_node:
            g = glue_ptr(p);
            x = wrap_add(x, width(g));
            o = stretch_order(g);
            total_stretch[o] = wrap_add(total_stretch[o], stretch(g));
            o = shrink_order(g);
            total_shrink[o] = wrap_add(total_shrink[o], shrink(g));
            // A leader box or rule counts for height and depth, while its width is ignored because
            // the glue decides how much room the leaders fill.
            if (subtype(p) >= a_leaders) {
                g = leader_ptr(p);
                if (height(g) > h)
                    h = height(g);
                if (depth(g) > d)
                    d = depth(g);
            }
            break;
        case kern_node:
        case margin_kern_node: x = wrap_add(x, width(p)); break;
        case math_node:
            x = wrap_add(x, width(p));
            if (int_par(TeXXeT_code) > 0) {
                if (subtype(p) % 2 == 1) {
                    if (LR_ptr != TEX_NULL && info(LR_ptr) == LR_type(p)) {
                        pop_LR();
                    } else {
                        // An end marker without a matching start counts 1 here and a missing end
                        // counts 10000 later, so one number carries both totals. As an explicit
                        // kern the node keeps its width but no longer acts as a direction marker.
                        LR_problems++;
                        type(p) = kern_node;
                        subtype(p) = explicit_kern;
                    }
                } else {
                    push_LR(p);
                }
            }
            break;
        case ligature_node:
            // `lig_trick` serves as a stand-alone character node: it gets the ligature's character
            // word and then the ligature's successor as its link. The character loop can measure
            // it and walk on through the real list, which itself is not changed.
            mem[lig_trick] = mem[lig_char(p)];
            link(lig_trick) = link(p);
            p = lig_trick;
            xtx_ligature_present = true;
            goto reswitch;
        default: break;
        }
        p = link(p);
    }

    // The last node moved out may still link back into the hlist, so both side lists are ended
    // here.
    if (adjust_tail != TEX_NULL)
        link(adjust_tail) = TEX_NULL;
    if (pre_adjust_tail != TEX_NULL)
        link(pre_adjust_tail) = TEX_NULL;
    height(r) = h;
    depth(r) = d;
    if (m == additional)
        w = wrap_add(x, w);
    width(r) = w;
    // From here on x is the width the glue has to make up. With a natural width of 100pt, a target
    // of 110pt and 20pt of finite stretch, x is 10pt, `glue_set` is 0.5 and the badness is 12.
    x = wrap_sub(w, x);

    if (x == 0) {
        glue_sign(r) = normal;
        glue_order(r) = normal;
        glue_set(r) = 0.0;
        goto common_ending;
    } else if (x > 0) {
        // Glue of the highest order present does all the work: with any fil total other than zero,
        // the finite stretch is left out.
        o = glue_order_of(total_stretch);
        glue_order(r) = (uint16_t) o;
        glue_sign(r) = stretching;
        if (total_stretch[o] != 0) {
            glue_set(r) = (double) x / total_stretch[o];
        } else {
            glue_sign(r) = normal;
            glue_set(r) = 0.0;
        }
        if (o == normal && list_ptr(r) != TEX_NULL) {
            last_badness = badness(x, total_stretch[normal]);
            if (last_badness > int_par(hbadness_code)) {
                begin_report();
                if (last_badness > 100)
                    print_cstr("Underfull");
                else
                    print_cstr("Loose");
                print_cstr(" \\hbox (badness ");
                print_int(last_badness);
                hlist_report = true;
                goto common_ending;
            }
        }
        goto common_ending;
    } else {
        o = glue_order_of(total_shrink);
        glue_order(r) = (uint16_t) o;
        glue_sign(r) = shrinking;
        if (total_shrink[o] != 0) {
            glue_set(r) = (double) wrap_neg(x) / total_shrink[o];
        } else {
            glue_sign(r) = normal;
            glue_set(r) = 0.0;
        }
        // Finite glue may shrink by no more than its total, so the ratio is held at 1. If 8pt must
        // go and 5pt can shrink, the box is overfull by 3pt.
        if (total_shrink[o] < wrap_neg(x) && o == normal && list_ptr(r) != TEX_NULL) {
            // This lies far above the 10000 at which `badness` ends, so overfull can be told from
            // merely bad.
            last_badness = 1000000;
            glue_set(r) = 1.0;
            if (wrap_sub(wrap_neg(x), total_shrink[normal]) > dimen_par(hfuzz_code) || int_par(hbadness_code) < 100) {
                if (dimen_par(overfull_rule_code) > 0 &&
                    wrap_sub(wrap_neg(x), total_shrink[normal]) > dimen_par(hfuzz_code)) {
                    // The rule goes at the end of the list, after the width of the box has been
                    // fixed, so it sticks out without making the box wider.
                    while (link(q) != TEX_NULL)
                        q = link(q);
                    link(q) = new_rule();
                    width(link(q)) = dimen_par(overfull_rule_code);
                }
                begin_report();
                print_cstr("Overfull \\hbox (");
                print_scaled(wrap_sub(wrap_neg(x), total_shrink[normal]));
                print_cstr("pt too wide");
                hlist_report = true;
                goto common_ending;
            }
        } else if (o == normal && list_ptr(r) != TEX_NULL) {
            last_badness = badness(wrap_neg(x), total_shrink[normal]);
            if (last_badness > int_par(hbadness_code)) {
                begin_report();
                print_cstr("Tight \\hbox (badness ");
                print_int(last_badness);
                hlist_report = true;
                goto common_ending;
            }
        }
        goto common_ending;
    }

common_ending:
    // The report comes before missing end markers are added, so it shows the list as it was
    // packed.
    if (hlist_report) {
        finish_report(r, true);
        hlist_report = false;
    }
    if (int_par(TeXXeT_code) > 0) {
        if (info(LR_ptr) != 0) {
            while (link(q) != TEX_NULL)
                q = link(q);
            // The innermost open segment is on top of the stack and is closed first, which keeps
            // the added end markers properly nested.
            do {
                int32_t t = q;
                q = new_math(0, (small_number) info(LR_ptr));
                link(t) = q;
                LR_problems += 10000;
                pop_LR();
            } while (info(LR_ptr) != 0);
        }
        // A total of 20001 reads as 2 missing and 1 extra.
        if (LR_problems > 0) {
            begin_report();
            print_cstr("\\endL or \\endR problem (");
            print_int(LR_problems / 10000);
            print_cstr(" missing, ");
            print_int(LR_problems % 10000);
            print_cstr(" extra");
            LR_problems = 0;
            finish_report(r, true);
        }
        // The bottom entry goes last. The stack must then be empty, so with direction markers
        // enabled `hpack` relies on an empty stack when it is called.
        pop_LR();
        if (LR_ptr != TEX_NULL)
            confusion("LR1");
    }
    return r;
}

// Packs vertically, with l as the largest depth allowed. d holds the depth of the latest box and
// goes into x when something follows, so the depth of the last box can become the depth of the
// result.
int32_t vpackage(int32_t p, int32_t h, int32_t m, int32_t l)
{
    int32_t r, w, d, x, s, g;
    int32_t o;
    bool report = false;

    last_badness = 0;
    r = get_node(box_node_size);
    type(r) = vlist_node;
    // Subtype 1 records that the list was built while upward stacking was in force.
    subtype(r) = (int_par(XeTeX_upwards_code) > 0) ? 1 : 0;
    shift_amount(r) = 0;
    list_ptr(r) = p;
    w = 0;
    d = 0;
    x = 0;
    for (int k = normal; k <= filll; k++) {
        total_stretch[k] = 0;
        total_shrink[k] = 0;
    }

    while (p != TEX_NULL) {
        if (is_char_node(p))
            confusion("vpack");
        switch (type(p)) {
        case hlist_node:
        case vlist_node:
        case rule_node:
        case unset_node:
            x = wrap_add(x, wrap_add(d, height(p)));
            d = depth(p);
            s = (type(p) >= rule_node) ? 0 : shift_amount(p);
            // In a vertical list a shift moves a box sideways, so it adds to the width needed.
            if (wrap_add(width(p), s) > w)
                w = wrap_add(width(p), s);
            break;
        case whatsit_node:
            if (subtype(p) == pic_node || subtype(p) == pdf_node) {
                x = wrap_add(x, wrap_add(d, height(p)));
                d = depth(p);
                if (width(p) > w)
                    w = width(p);
            }
            break;
        case glue_node:
            x = wrap_add(x, d);
            d = 0;
            g = glue_ptr(p);
            x = wrap_add(x, width(g));
            o = stretch_order(g);
            total_stretch[o] = wrap_add(total_stretch[o], stretch(g));
            o = shrink_order(g);
            total_shrink[o] = wrap_add(total_shrink[o], shrink(g));
            if (subtype(p) >= a_leaders) {
                g = leader_ptr(p);
                if (width(g) > w)
                    w = width(g);
            }
            break;
        case kern_node:
            x = wrap_add(x, wrap_add(d, width(p)));
            d = 0;
            break;
        default: break;
        }
        p = link(p);
    }

    width(r) = w;
    // Depth beyond l is counted as height: with d = 5 and l = 2, x grows by 3 and the box gets
    // depth 2, which puts its reference point 3 lower.
    if (d > l) {
        x = wrap_add(x, wrap_sub(d, l));
        depth(r) = l;
    } else {
        depth(r) = d;
    }
    if (m == additional)
        h = wrap_add(x, h);
    height(r) = h;
    x = wrap_sub(h, x);

    if (x == 0) {
        glue_sign(r) = normal;
        glue_order(r) = normal;
        glue_set(r) = 0.0;
    } else if (x > 0) {
        o = glue_order_of(total_stretch);
        glue_order(r) = (uint16_t) o;
        glue_sign(r) = stretching;
        if (total_stretch[o] != 0) {
            glue_set(r) = (double) x / total_stretch[o];
        } else {
            glue_sign(r) = normal;
            glue_set(r) = 0.0;
        }
        if (o == normal && list_ptr(r) != TEX_NULL) {
            last_badness = badness(x, total_stretch[normal]);
            if (last_badness > int_par(vbadness_code)) {
                begin_report();
                if (last_badness > 100)
                    print_cstr("Underfull");
                else
                    print_cstr("Loose");
                print_cstr(" \\vbox (badness ");
                print_int(last_badness);
                report = true;
            }
        }
    } else {
        o = glue_order_of(total_shrink);
        glue_order(r) = (uint16_t) o;
        glue_sign(r) = shrinking;
        if (total_shrink[o] != 0) {
            glue_set(r) = (double) wrap_neg(x) / total_shrink[o];
        } else {
            glue_sign(r) = normal;
            glue_set(r) = 0.0;
        }
        if (total_shrink[o] < wrap_neg(x) && o == normal && list_ptr(r) != TEX_NULL) {
            last_badness = 1000000;
            glue_set(r) = 1.0;
            // A `\vbadness` below 100 reports even an excess within `\vfuzz`. Unlike `hpack`, this
            // branch adds no rule to the list.
            if (wrap_sub(wrap_neg(x), total_shrink[normal]) > dimen_par(vfuzz_code) || int_par(vbadness_code) < 100) {
                begin_report();
                print_cstr("Overfull \\vbox (");
                print_scaled(wrap_sub(wrap_neg(x), total_shrink[normal]));
                print_cstr("pt too high");
                report = true;
            }
        } else if (o == normal && list_ptr(r) != TEX_NULL) {
            last_badness = badness(wrap_neg(x), total_shrink[normal]);
            if (last_badness > int_par(vbadness_code)) {
                begin_report();
                print_cstr("Tight \\vbox (badness ");
                print_int(last_badness);
                report = true;
            }
        }
    }
    if (report)
        finish_report(r, false);
    return r;
}

void append_to_vlist(int32_t b)
{
    bool upwards = int_par(XeTeX_upwards_code) > 0;
    // A `prev_depth` at or below `ignore_depth` asks for no interline glue, as at the start of a
    // list or after a rule.
    if (prev_depth() > ignore_depth) {
        int32_t d;
        int32_t p;
        // When lines are stacked upwards, height and depth swap roles, here and where `prev_depth`
        // is stored at the end.
        if (upwards)
            d = wrap_sub(wrap_sub(width(glue_par(baseline_skip_code)), prev_depth()), depth(b));
        else
            d = wrap_sub(wrap_sub(width(glue_par(baseline_skip_code)), prev_depth()), height(b));
        // With a baselineskip of 12, a previous depth of 2 and a height of 7, d is 3. If that is
        // under the limit, the boxes are too close and `\lineskip` replaces the computed glue.
        if (d < dimen_par(line_skip_limit_code)) {
            p = new_param_glue(line_skip_code);
        } else {
            // `new_skip_param` makes a private copy of the glue and leaves it in `temp_ptr`. The
            // width can be changed there while the stretch and shrink, and the parameter itself,
            // stay as they were.
            p = new_skip_param(baseline_skip_code);
            width(temp_ptr) = d;
        }
        link(cur_list.tail) = p;
        cur_list.tail = p;
    }
    link(cur_list.tail) = b;
    cur_list.tail = b;
    prev_depth() = upwards ? height(b) : depth(b);
}
