/* Conversion of a math list into a horizontal list. Pass one turns every noad
 * into boxes, characters, kerns and glue (the constructions of the single
 * atoms live in math_atoms.cpp and math_scripts.cpp) and records the largest
 * height and depth; pass two sizes \left/\middle/\right delimiters, puts the
 * inter-atom spacing and the line-breaking penalties between the atoms and
 * frees the noads. Math fonts are TFM fonts with the classic \fontdimen
 * parameters or OpenType fonts with a MATH table. */
#include "xetex.h"

#include <stdint.h>
#include <stdlib.h>

// Converts the math list in mlist_input, taking the starting style from cur_math_style and the
// wish for penalties from mlist_penalties_flag, and leaves the finished list in link(temp_head).
// Sublists are converted by calling mlist_to_hlist again, so these globals are copied into locals
// at entry and a nested caller restores the style itself. Size and mu unit are derived from the
// style and must be recomputed whenever it changes. Pass two can only begin once pass one has
// measured the whole list and settled the atom classes, since delimiters and spacing depend on
// both.
int32_t mlist_input;
int32_t cur_math_style;
// An offset into fam_fnt rather than a length: 0 for text, 256 for script and 512 for scriptscript
// size.
int32_t cur_math_size;
int32_t cur_math_unit;
// Asks for penalties after binary operators and relations. The nested conversions in
// convert_nucleus and clean_box turn it off.
bool mlist_penalties_flag;
int32_t cur_c;
memory_cell cur_i;

void initialize_math_variables(void) {}

// The font_area test comes first, so the layout engine entry is only examined for fonts marked
// with otgr_font_flag.
bool is_ot_math_font(int32_t f) { return font_area[f] == otgr_font_flag && isOpenTypeMathFont(font_layout_engine[f]); }

bool is_ot_shaped_font(int32_t f) { return font_area[f] == otgr_font_flag && usingOpenType(font_layout_engine[f]); }

/* A TFM parameter beyond the font's count reads as 0: after_math admits only
 * fonts with all of them, but the walk stays inside the font's own table. */
static scaled font_param_or_zero(int32_t n, int32_t f)
{
    if (n < 1 || n > font_params[f])
        return 0;
    return param(n, f);
}

// Reads parameter n from the family 2 font of the given size: size 256 uses entry 258. A font with
// a MATH table supplies the value through get_native_mathsy_param instead of a parameter table.
scaled math_sy(int32_t n, int32_t size)
{
    int32_t f = fam_fnt(2 + size);
    if (is_ot_math_font(f))
        return get_native_mathsy_param(f, n);
    return font_param_or_zero(n, f);
}

// Same lookup as math_sy, but in family 3.
scaled math_ex(int32_t n, int32_t size)
{
    int32_t f = fam_fnt(3 + size);
    if (is_ot_math_font(f))
        return get_native_mathex_param(f, n);
    return font_param_or_zero(n, f);
}

// Must follow each change of cur_math_style. Styles 4 and 5 give size 256, styles 6 and 7 give
// 512, and lower ones 0. One mu is 1/18 of parameter 6 of the family 2 font at that size.
void set_math_size_and_unit(void)
{
    if (cur_math_style < script_style)
        cur_math_size = 0;
    else
        cur_math_size = 256 * (cur_math_style / 2 - 1);
    cur_math_unit = x_over_n(math_sy(6, cur_math_size), 18);
}

/* ---------------------------------------------------------------- pass one helpers */

static void math_kern(int32_t p, scaled m)
{
    // Kerns already in scaled points are left alone. The subtype set at the end keeps a converted
    // kern from being scaled a second time.
    if (subtype(p) != mu_glue)
        return;
    int32_t n = x_over_n(m, 65536);
    scaled f = tex_remainder;
    // The same split as in math_glue: the fraction must not be negative, so one unit moves from n
    // to f.
    if (f < 0) {
        n--;
        f += 65536;
    }
    scaled w = width(p);
    width(p) = mult_and_add(n, w, xn_over_d(w, f, 65536), max_dimen);
    subtype(p) = explicit_kern;
}

/* The nucleus of an atom as a horizontal list; returns the italic correction
 * still to be placed by the scripts. */
static scaled convert_nucleus(int32_t q, scaled delta)
{
    int32_t p = TEX_NULL;
    switch (math_type(nucleus(q))) {
    case math_char:
    case math_text_char:
        fetch(nucleus(q));
        if (is_native_font(cur_f)) {
            // The temporary node serves only to map the character code to a glyph index; the glyph
            // node made from it is what stays.
            int32_t z = new_native_character(cur_f, cur_c);
            p = math_glyph_node(cur_f, real_get_native_glyph(z, 0));
            flush_node_list(z); /* also frees its glyph data */
            delta = get_ot_math_ital_corr(cur_f, native_glyph(p));
            if (math_type(nucleus(q)) == math_text_char && !is_ot_math_font(cur_f))
                delta = 0;
            // Without a subscript the correction can follow the character at once as a kern. With
            // one, it is returned in delta so that make_scripts receives it.
            if (math_type(subscr(q)) == empty && delta != 0) {
                link(p) = new_kern(delta);
                delta = 0;
            }
        } else if (char_exists(cur_i)) {
            delta = char_italic(cur_f, cur_i);
            p = new_character(cur_f, cur_c);
            // A text character in a font with a nonzero interword space drops its italic
            // correction.
            if (math_type(nucleus(q)) == math_text_char && space(cur_f) != 0)
                delta = 0;
            if (p != TEX_NULL && math_type(subscr(q)) == empty && delta != 0) {
                link(p) = new_kern(delta);
                delta = 0;
            }
        }
        break;
    case empty: break;
    case sub_box: p = math_list(nucleus(q)); break;
    case sub_mlist: {
        // The nested call overwrites temp_head and may change the style, so its result is boxed
        // here and the style, size and unit are restored first.
        mlist_input = math_list(nucleus(q));
        int32_t save_style = cur_math_style;
        mlist_penalties_flag = false;
        mlist_to_hlist();
        cur_math_style = save_style;
        set_math_size_and_unit();
        p = hpack(link(temp_head), natural_width, additional);
        break;
    }
    default: confusion("mlist2");
    }
    new_hlist(q) = p;
    return delta;
}

/* ---------------------------------------------------------------- pass two helpers */

static const char math_spacing[] = "02340001"
                                   "22*40001"
                                   "33**3**3"
                                   "44*04004"
                                   "00*00000"
                                   "02340001"
                                   "11*11111"
                                   "12341011";

// Sizes one delimiter from the extremes found in pass one and returns its spacing class. The style
// goes back to that of the whole list, so a style change inside does not affect the delimiter.
static int32_t make_left_right(int32_t q, int32_t style, scaled max_d, scaled max_h)
{
    cur_math_style = style;
    set_math_size_and_unit();
    scaled a = math_sy(22, cur_math_size);
    // The delimiter is centred at height a, so the larger distance from there to the top or bottom
    // decides. With max_h 12pt, max_d 4pt and a 2.5pt the distances are 9.5pt and 6.5pt, so delta1
    // is 9.5pt.
    scaled delta2 = max_d + a;
    scaled delta1 = max_h - a;
    if (delta2 > delta1)
        delta1 = delta2;
    /* A huge \delimiterfactor saturates instead of wrapping around. */
    int64_t wanted = (int64_t) (delta1 / 500) * int_par(delimiter_factor_code);
    scaled delta = wanted > INT32_MAX ? INT32_MAX : wanted < -INT32_MAX ? -INT32_MAX : (scaled) wanted;
    // The result is the larger of two sizes: delta1 times factor/500, and twice delta1 less the
    // shortfall. For 9.5pt, factor 901 and shortfall 5pt these are about 17.1pt and 14pt.
    delta2 = delta1 + delta1 - dimen_par(delimiter_shortfall_code);
    if (delta < delta2)
        delta = delta2;
    new_hlist(q) = var_delimiter(delimiter(q), cur_math_size, delta);
    return type(q) == left_noad ? open_noad : close_noad;
}

void mlist_to_hlist(void)
{
    // Copied before anything else, because nested conversions started from the loop below
    // overwrite all three globals.
    int32_t mlist = mlist_input;
    bool penalties = mlist_penalties_flag;
    int32_t style = cur_math_style;
    int32_t q = mlist;
    int32_t r = TEX_NULL;
    // Starting as if after an operator turns a binary operator at the head of the list into an
    // ordinary atom.
    int32_t r_type = op_noad;
    scaled max_h = 0, max_d = 0;
    scaled delta;
    int32_t z;

    set_math_size_and_unit();

    while (q != TEX_NULL) {
        delta = 0;
    reswitch:
        switch (type(q)) {
        case bin_noad:
            switch (r_type) {
            case bin_noad:
            case op_noad:
            case rel_noad:
            case open_noad:
            case punct_noad:
            // A binary operator needs a left operand. Without one it becomes ord_noad and is
            // dispatched again, so that it also gets make_ord.
            case left_noad: type(q) = ord_noad; goto reswitch;
            default: break;
            }
            break;
        case rel_noad:
        case close_noad:
        case punct_noad:
        case right_noad:
            // The operator before this atom has no right operand, so it is turned back into an
            // ordinary atom.
            if (r_type == bin_noad)
                type(r) = ord_noad;
            if (type(q) == right_noad)
                goto done_with_noad;
            break;
        // Delimiters cannot be built yet, since their size depends on the extremes of the whole
        // list; pass two makes them.
        case left_noad: goto done_with_noad;
        case fraction_noad: make_fraction(q); goto check_dimensions;
        case op_noad:
            delta = make_op(q);
            // An operator with limits skips the nucleus and script steps and is only measured.
            if (subtype(q) == limits)
                goto check_dimensions;
            break;
        case ord_noad: make_ord(q); break;
        case open_noad:
        case inner_noad: break;
        case radical_noad: make_radical(q); break;
        case over_noad: make_over(q); break;
        case under_noad: make_under(q); break;
        case accent_noad: make_math_accent(q); break;
        case vcenter_noad: make_vcenter(q); break;
        case style_node:
            cur_math_style = subtype(q);
            set_math_size_and_unit();
            goto done_with_node;
        case choice_node: {
            int32_t p;
            // Styles come in pairs, so halving picks the list: 0 and 1 display, 2 and 3 text, 4
            // and 5 script, the rest scriptscript. The chosen field is cleared so that the flushes
            // below do not destroy that list.
            switch (cur_math_style / 2) {
            case 0:
                p = display_mlist(q);
                display_mlist(q) = TEX_NULL;
                break;
            case 1:
                p = text_mlist(q);
                text_mlist(q) = TEX_NULL;
                break;
            case 2:
                p = script_mlist(q);
                script_mlist(q) = TEX_NULL;
                break;
            default:
                p = script_script_mlist(q);
                script_script_mlist(q) = TEX_NULL;
                break;
            }
            flush_node_list(display_mlist(q));
            flush_node_list(text_mlist(q));
            flush_node_list(script_mlist(q));
            flush_node_list(script_script_mlist(q));
            // The node is reused as a style node that restates the current style, and the chosen
            // list is spliced in behind it, so the loop visits that list next.
            type(q) = style_node;
            subtype(q) = (uint16_t) cur_math_style;
            width(q) = 0;
            depth(q) = 0;
            if (p != TEX_NULL) {
                z = link(q);
                link(q) = p;
                while (link(p) != TEX_NULL)
                    p = link(p);
                link(p) = z;
            }
            goto done_with_node;
        }
        case ins_node:
        case mark_node:
        case adjust_node:
        case whatsit_node:
        case penalty_node:
        case disc_node: goto done_with_node;
        case rule_node:
            if (height(q) > max_h)
                max_h = height(q);
            if (depth(q) > max_d)
                max_d = depth(q);
            goto done_with_node;
        case glue_node:
            if (subtype(q) == mu_glue) {
                int32_t x = glue_ptr(q);
                // The new spec is computed before the reference to the old one is dropped. The
                // changed subtype marks the glue as converted.
                int32_t y = math_glue(x, cur_math_unit);
                delete_glue_ref(x);
                glue_ptr(q) = y;
                subtype(q) = normal;
            } else if (cur_math_size != 0 && subtype(q) == cond_math_glue) {
                int32_t p = link(q);
                if (p != TEX_NULL && !is_char_node(p) && (type(p) == glue_node || type(p) == kern_node)) {
                    // In script sizes this glue cancels a glue or kern right after it. The node is
                    // unlinked from its successor first, so that the flush frees it alone.
                    link(q) = link(p);
                    link(p) = TEX_NULL;
                    flush_node_list(p);
                }
            }
            goto done_with_node;
        case kern_node: math_kern(q, cur_math_unit); goto done_with_node;
        default: confusion("mlist1");
        }

        delta = convert_nucleus(q, delta);
        if (math_type(subscr(q)) != empty || math_type(supscr(q)) != empty)
            make_scripts(q, delta);

    check_dimensions:
        // The box is made only to measure the list. Freeing just the box node leaves the contents
        // in new_hlist(q) for pass two.
        z = hpack(new_hlist(q), natural_width, additional);
        if (height(z) > max_h)
            max_h = height(z);
        if (depth(z) > max_d)
            max_d = depth(z);
        free_node(z, box_node_size);

    done_with_noad:
        // Only noads get here; glue, kerns, style nodes and the like jump past it, so they do not
        // separate an operator from its operands.
        r = q;
        r_type = type(r);
        if (r_type == right_noad) {
            // What follows a right_noad is treated like the start of a delimited part: a binary
            // operator there becomes ordinary, and the style returns to the initial one, as
            // make_left_right does in pass two.
            r_type = left_noad;
            cur_math_style = style;
            set_math_size_and_unit();
        }

    done_with_node:
        q = link(q);
    }
    // An operator at the end of the list has no right operand either.
    if (r_type == bin_noad)
        type(r) = ord_noad;

    /* Pass two. */
    int32_t p = temp_head;
    link(p) = TEX_NULL;
    q = mlist;
    r_type = 0;
    cur_math_style = style;
    set_math_size_and_unit();
    while (q != TEX_NULL) {
        // Defaults for an ordinary atom. s must match the node size of the noad, since free_node
        // depends on it, and inf_penalty means that no penalty is added.
        int32_t t = ord_noad;
        int32_t s = noad_size;
        int32_t pen = inf_penalty;
        switch (type(q)) {
        case op_noad:
        case open_noad:
        case close_noad:
        case punct_noad:
        case inner_noad: t = type(q); break;
        case bin_noad:
            t = bin_noad;
            pen = int_par(bin_op_penalty_code);
            break;
        case rel_noad:
            t = rel_noad;
            pen = int_par(rel_penalty_code);
            break;
        case ord_noad:
        case vcenter_noad:
        case over_noad:
        case under_noad: break;
        case radical_noad: s = radical_noad_size; break;
        case accent_noad: s = accent_noad_size; break;
        case fraction_noad: s = fraction_noad_size; break;
        case left_noad:
        case right_noad: t = make_left_right(q, style, max_d, max_h); break;
        case style_node: {
            cur_math_style = subtype(q);
            set_math_size_and_unit();
            int32_t next = link(q);
            // The successor is read before the node is freed. r_type is left alone, so a style
            // change does not hide the previous atom from the spacing.
            free_node(q, style_node_size);
            q = next;
            continue;
        }
        case whatsit_node:
        case penalty_node:
        case rule_node:
        case disc_node:
        case adjust_node:
        case ins_node:
        case mark_node:
        case glue_node:
        case kern_node:
            // These nodes move to the output unchanged and keep r_type, so the spacing between the
            // atoms around them is still added, after the node.
            link(p) = q;
            p = q;
            q = link(q);
            link(p) = TEX_NULL;
            continue;
        default: confusion("mlist3");
        }

        // r_type is 0 until the first atom has been placed, so no space comes before it.
        if (r_type > 0) {
            int32_t x = 0;
            // The row is the class of the left atom and the column that of the right one. Codes 1,
            // 3 and 4 give space only below script_style, 2 in every style. A '*' marks a pair
            // with a misplaced binary operator, which pass one has already ruled out.
            switch (math_spacing[(r_type - ord_noad) * 8 + (t - ord_noad)]) {
            case '0': x = 0; break;
            case '1': x = cur_math_style < script_style ? thin_mu_skip_code : 0; break;
            case '2': x = thin_mu_skip_code; break;
            case '3': x = cur_math_style < script_style ? med_mu_skip_code : 0; break;
            case '4': x = cur_math_style < script_style ? thick_mu_skip_code : 0; break;
            default: confusion("mlist4");
            }
            if (x != 0) {
                int32_t y = math_glue(glue_par(x), cur_math_unit);
                z = new_glue(y);
                // The glue node is the only owner of the fresh spec, so the reference that
                // new_glue added is taken back.
                glue_ref_count(y) = TEX_NULL;
                link(p) = z;
                p = z;
                subtype(z) = (uint16_t) (x + 1);
            }
        }

        if (new_hlist(q) != TEX_NULL) {
            link(p) = new_hlist(q);
            // An atom's list can hold several nodes, so p advances to its last one to keep
            // appending at the end.
            do {
                p = link(p);
            } while (link(p) != TEX_NULL);
        }
        // No penalty is added after the last node, before an explicit penalty or before a
        // relation, so two relations in a row are not given a break between them.
        if (penalties && link(q) != TEX_NULL && pen < inf_penalty) {
            int32_t next_type = type(link(q));
            if (next_type != penalty_node && next_type != rel_noad) {
                z = new_penalty(pen);
                link(p) = z;
                p = z;
            }
        }
        // The delimiter itself was spaced as a closing atom, but what follows it is spaced as
        // after an opening one, in line with the class change in pass one.
        if (type(q) == right_noad)
            t = open_noad;
        r_type = t;
        int32_t next = link(q);
        free_node(q, s);
        q = next;
    }
}
