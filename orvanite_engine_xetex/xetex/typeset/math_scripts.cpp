/* Math accents and the attachment of superscripts and subscripts, for TFM
 * math fonts (skew kerns, successor lists, \fontdimen rules) and OpenType
 * math fonts (attachment points, horizontal variants and assemblies,
 * MATH constants and the cut-in kerns between a base and its scripts). */
#include "xetex.h"

#include <stdint.h>
#include <stdlib.h>

// Stands for an accent position that is not available; make_math_accent then falls back on half
// the width.
static const int32_t no_attachment = 0x7FFFFFFF;

// Null and character nodes are ruled out first, because a character node has no type field to
// test.
static inline bool is_glyph(int32_t p)
{
    return p != TEX_NULL && !is_char_node(p) && type(p) == whatsit_node && subtype(p) == glyph_node;
}

static inline void set_empty(int32_t field)
{
    math_type(field) = empty;
    math_list(field) = TEX_NULL;
}

/* The first glyph of character c in native font f. */
static int32_t first_native_glyph(int32_t f, int32_t c)
{
    int32_t z = new_native_character(f, c);
    int32_t g = real_get_native_glyph(z, 0);
    flush_node_list(z); /* also frees its glyph data */
    return g;
}

// An index outside font_info yields an artificial word marked beyond stop_flag, which ends the
// walk in skew_kern instead of reading past the table.
static memory_cell lig_kern_word(int32_t a)
{
    if (a < 0 || a >= fmem_ptr) {
        memory_cell stop = {};
        stop.b16.s3 = stop_flag + 1;
        return stop;
    }
    return font_info[a];
}

/* The kern between the nucleus character and the font's skew character. */
static scaled skew_kern(void)
{
    if (char_tag(cur_i) != lig_tag)
        return 0;
    int32_t a = lig_kern_start(cur_f, cur_i);
    memory_cell i = lig_kern_word(a);
    // A first word beyond stop_flag is not an instruction but points to where the program really
    // starts, which lets large programs be reached.
    if (skip_byte(i) > stop_flag) {
        a = lig_kern_restart(cur_f, i);
        i = lig_kern_word(a);
    }
    while (true) {
        // Only the first instruction for the skew character counts; if it is a ligature, the
        // result is 0.
        if (next_char(i) == skew_char[cur_f]) {
            if (op_byte(i) >= kern_flag && skip_byte(i) <= stop_flag)
                return char_kern(cur_f, i);
            return 0;
        }
        if (skip_byte(i) >= stop_flag)
            return 0;
        // The skip byte gives the number of words to pass over: 0 moves to the next word, 2 moves
        // three words on.
        a += skip_byte(i) + 1;
        i = lig_kern_word(a);
    }
}

void make_math_accent(int32_t q)
{
    void *assembly = NULL;
    // fetch leaves its result in cur_f, cur_c and cur_i. They are copied because the later fetch
    // and clean_box calls overwrite them.
    fetch(accent_chr(q));
    int32_t f = cur_f;
    int32_t c = cur_c;
    memory_cell i = cur_i;
    bool native = is_native_font(f);
    // Bit 2 of the subtype places the accent below, bit 1 keeps it from growing; 3 means both.
    bool bottom = (subtype(q) & 2) != 0;
    bool fixed = (subtype(q) & 1) != 0;
    scaled s = 0;
    int32_t x;

    if (native) {
        if (!bottom) {
            int32_t r = nucleus(q);
            // For stacked accents this descends to the innermost nucleus, so that an outer accent
            // lines up with the same character as the inner one.
            while (math_type(r) == sub_mlist && math_list(r) != TEX_NULL && !is_char_node(math_list(r)) &&
                   type(math_list(r)) == accent_noad)
                r = nucleus(math_list(r));
            if (math_type(r) == math_char) {
                fetch(r);
                if (is_native_font(cur_f))
                    s = get_ot_math_accent_pos(cur_f, first_native_glyph(cur_f, cur_c));
                else
                    s = no_attachment;
            } else {
                s = no_attachment;
            }
        }
    } else {
        // A missing accent character ends the work before the nucleus has been changed.
        if (!char_exists(cur_i))
            return;
        if (math_type(nucleus(q)) == math_char) {
            fetch(nucleus(q));
            s = skew_kern();
        }
    }
    x = clean_box(nucleus(q), cramped_style(cur_math_style));
    scaled w = width(x);
    scaled h = height(x);

    if (!native) {
        /* Wider accents: the successor chain as long as it fits. */
        for (int32_t steps = 0; steps <= font_ec[f] - font_bc[f] && char_tag(i) == list_tag; steps++) {
            int32_t y = rem_byte(i);
            if (y < font_bc[f] || y > font_ec[f])
                break;
            memory_cell ii = char_info(f, y);
            if (!char_exists(ii) || char_width(f, ii) > w)
                break;
            c = y;
            i = ii;
        }
    }

    scaled delta;
    if (is_ot_math_font(f)) {
        delta = 0;
        if (!bottom) {
            delta = get_ot_math_constant(f, 6);
            if (h < delta)
                delta = h;
        }
    } else {
        // delta is how far the accent is lowered into the nucleus's height. With height 7 and
        // x-height 4 it is raised by 3; a nucleus lower than the x-height does not raise it.
        delta = x_height(f);
        if (h < delta)
            delta = h;
    }

    // Moves the scripts inside the nucleus, so they attach to the character rather than to the
    // accented box. w keeps the bare character's width for centring, and delta grows with the
    // height, so the accent stays where it was.
    if ((math_type(supscr(q)) != empty || math_type(subscr(q)) != empty) && math_type(nucleus(q)) == math_char) {
        flush_node_list(x);
        int32_t n = new_noad();
        mem[nucleus(n)] = mem[nucleus(q)];
        mem[supscr(n)] = mem[supscr(q)];
        mem[subscr(n)] = mem[subscr(q)];
        set_empty(supscr(q));
        set_empty(subscr(q));
        math_type(nucleus(q)) = sub_mlist;
        math_list(nucleus(q)) = n;
        x = clean_box(nucleus(q), cur_math_style);
        delta = delta + height(x) - h;
        h = height(x);
    }

    int32_t y = char_box(f, c);
    if (native) {
        int32_t p = math_glyph_node(f, real_get_native_glyph(list_ptr(y), 0));
        flush_node_list(list_ptr(y));
        list_ptr(y) = p;
        if (fixed) {
            measure_native_glyph(p, true);
        } else {
            // Variants are looked up from the base glyph c0 throughout, although native_glyph(p)
            // changes as wider ones are accepted.
            int32_t c0 = native_glyph(p);
            scaled w2;
            for (int32_t a = 0;; a++) {
                int32_t g = get_ot_math_variant(f, c0, a, &w2, true);
                // Accepts each variant no wider than the nucleus and stops at the first that
                // reaches w. A negative width ends the list of variants, and an assembly of width
                // w is then tried.
                if (w2 > 0 && w2 <= w) {
                    native_glyph(p) = (uint16_t) g;
                    measure_native_glyph(p, true);
                }
                if (w2 < 0 || w2 >= w)
                    break;
            }
            if (w2 < 0) {
                assembly = get_ot_assembly_ptr(f, c0, true);
                if (assembly != NULL) {
                    free_node(p, glyph_node_size);
                    p = build_opentype_assembly(f, assembly, w, true);
                    list_ptr(y) = p;
                }
            } else {
                measure_native_glyph(p, true);
            }
        }
        width(y) = width(p);
        height(y) = height(p);
        depth(y) = depth(p);
        // An accent glyph may lie wholly above or below the baseline. Clearing the negative
        // dimension makes its box reach the baseline from which the stacking below measures.
        if (bottom) {
            if (height(y) < 0)
                height(y) = 0;
        } else if (depth(y) < 0) {
            depth(y) = 0;
        }
        scaled sa;
        // An assembly is a box, not a glyph, so it has no attachment point and is aligned by its
        // middle.
        if (is_glyph(p)) {
            sa = get_ot_math_accent_pos(f, native_glyph(p));
            if (sa == no_attachment)
                sa = half(width(y));
        } else {
            sa = half(width(y));
        }
        if (bottom || s == no_attachment)
            s = half(w);
        // Brings the two attachment points together: s = 5 on the nucleus and sa = 2 on the accent
        // shift it by 3.
        shift_amount(y) = s - sa;
    } else {
        shift_amount(y) = s + half(w - width(y));
    }
    // With zero width the accent cannot widen the result, however far it sticks out.
    width(y) = 0;

    if (bottom) {
        link(x) = y;
        y = vpack(x, natural_width, additional);
        // The packed box has its baseline at the accent, so it is lowered to bring the nucleus
        // back to the outer baseline: height 7, depth 2 and accent height 3 give 12 - 7 = 5.
        shift_amount(y) = height(y) - h;
    } else {
        int32_t p = new_kern(-delta);
        link(p) = x;
        link(y) = p;
        y = vpack(y, natural_width, additional);
        // A low accent can leave the stack shorter than the nucleus; a kern on top restores height
        // h.
        if (height(y) < h) {
            p = new_kern(h - height(y));
            link(p) = list_ptr(y);
            list_ptr(y) = p;
            height(y) = h;
        }
    }
    width(y) = width(x);
    math_list(nucleus(q)) = y;
    math_type(nucleus(q)) = sub_box;
    free_ot_assembly(assembly);
}

/* ---------------------------------------------------------------- scripts */

/* The font and glyph that begin a script, for the cut-in kern; (0, 0) when
 * there is none or the font has no MATH table. */
static void script_glyph(int32_t field, int32_t *sf, int32_t *sg)
{
    *sf = 0;
    *sg = 0;
    // The cramped style one level down: text style 2 gives 5, script style 4 gives 7. It
    // determines the size, and so the font, in which the script's character is fetched.
    int32_t s = 2 * (cur_math_style / 4) + 5;
    int32_t cand = TEX_NULL;
    if (math_type(field) == sub_mlist) {
        int32_t n = math_list(field);
        // Passes over spacing and follows style changes and the choice that fits the current style
        // until a noad with a nucleus turns up. Other material means there is no single starting
        // glyph.
        while (n != TEX_NULL && cand == TEX_NULL) {
            if (is_char_node(n))
                return;
            switch (type(n)) {
            case glue_node:
            case kern_node: n = link(n); break;
            case style_node:
                s = subtype(n);
                n = link(n);
                break;
            case choice_node:
                switch (s / 2) {
                case 0: n = display_mlist(n); break;
                case 1: n = text_mlist(n); break;
                case 2: n = script_mlist(n); break;
                default: n = script_script_mlist(n); break;
                }
                break;
            case ord_noad:
            case op_noad:
            case bin_noad:
            case rel_noad:
            case open_noad:
            case close_noad:
            case punct_noad: cand = nucleus(n); break;
            default: return;
            }
        }
        if (cand == TEX_NULL)
            return;
    } else {
        cand = field;
    }
    if (math_type(cand) != math_char)
        return;
    // fetch and the style change touch globals that make_scripts still needs. Size and unit depend
    // on the style, so they are recomputed after it is restored.
    int32_t save_f = cur_f;
    int32_t save_style = cur_math_style;
    cur_math_style = s;
    set_math_size_and_unit();
    fetch(cand);
    if (is_ot_math_font(cur_f)) {
        *sf = cur_f;
        *sg = first_native_glyph(cur_f, cur_c);
    }
    cur_f = save_f;
    cur_math_style = save_style;
    set_math_size_and_unit();
}

// Puts x at the end of the noad's translation. Order matters in make_scripts: a cut-in kern has to
// be attached before the script it moves.
static void attach_to_translation(int32_t q, int32_t x)
{
    int32_t p = new_hlist(q);
    if (p == TEX_NULL) {
        new_hlist(q) = x;
        return;
    }
    while (link(p) != TEX_NULL)
        p = link(p);
    link(p) = x;
}

/* |4 sy5| / 5 and |sy5| / 4 as the classic rules take them: the product is
 * a 32-bit value and the quotient unsigned. */
static scaled four_fifths_abs(scaled v)
{
    // Unsigned arithmetic makes an overflowing product wrap in a defined way.
    uint32_t prod = (uint32_t) v * 4u;
    int32_t sp = (int32_t) prod;
    uint32_t a = sp < 0 ? 0u - prod : prod;
    return (scaled) (a / 5u);
}

static scaled quarter_abs(scaled v)
{
    uint32_t a = v < 0 ? 0u - (uint32_t) v : (uint32_t) v;
    return (scaled) (a / 4u);
}

// clean_box may change cur_f, on which the caller's later font tests depend, so it is restored.
// \scriptspace is added to the width at the right.
static int32_t clean_script(int32_t field, int32_t style)
{
    int32_t save_f = cur_f;
    int32_t x = clean_box(field, style);
    cur_f = save_f;
    width(x) = width(x) + dimen_par(script_space_code);
    return x;
}

// Expects at least one script on q: an empty superscript is taken to mean that there is a
// subscript. delta is used only when both are present.
void make_scripts(int32_t q, scaled delta)
{
    int32_t p = new_hlist(q);
    scaled shift_up, shift_down, clr;
    int32_t x;

    // A single character or glyph starts with zero shifts; for anything else the scripts are
    // placed relative to its top and bottom edges.
    if (p != TEX_NULL && (is_char_node(p) || is_glyph(p))) {
        shift_up = 0;
        shift_down = 0;
    } else {
        int32_t z = hpack(p, natural_width, additional);
        int32_t t = cur_math_style < script_style ? 256 : 512;
        shift_up = height(z) - math_sy(18, t);
        shift_down = depth(z) + math_sy(19, t);
        // Only the temporary box node is freed; the list p still belongs to the noad.
        free_node(z, box_node_size);
    }
    bool ot_kerns = is_ot_math_font(cur_f) && is_glyph(p);

    if (math_type(supscr(q)) == empty) {
        int32_t sf, sg;
        script_glyph(subscr(q), &sf, &sg);
        x = clean_script(subscr(q), sub_style(cur_math_style));
        if (shift_down < math_sy(16, cur_math_size))
            shift_down = math_sy(16, cur_math_size);
        if (is_ot_math_font(cur_f))
            clr = height(x) - get_ot_math_constant(cur_f, 9);
        else
            clr = height(x) - four_fifths_abs(math_sy(5, cur_math_size));
        if (shift_down < clr)
            shift_down = clr;
        shift_amount(x) = shift_down;
        // The kern is looked up at the final shift, so this must follow all adjustments of
        // shift_down.
        if (ot_kerns) {
            scaled k = get_ot_math_kern(native_font(p), native_glyph(p), sf, sg, 1, shift_down);
            if (k != 0)
                attach_to_translation(q, new_kern(k));
        }
    } else {
        int32_t pf, pg;
        script_glyph(supscr(q), &pf, &pg);
        x = clean_script(supscr(q), sup_style(cur_math_style));
        // Odd styles are cramped and take parameter 15. Of the rest, display style takes 13 and
        // the others 14.
        if (cur_math_style % 2 == 1)
            clr = math_sy(15, cur_math_size);
        else if (cur_math_style < text_style)
            clr = math_sy(13, cur_math_size);
        else
            clr = math_sy(14, cur_math_size);
        if (shift_up < clr)
            shift_up = clr;
        if (is_ot_math_font(cur_f))
            clr = depth(x) + get_ot_math_constant(cur_f, 13);
        else
            clr = depth(x) + quarter_abs(math_sy(5, cur_math_size));
        if (shift_up < clr)
            shift_up = clr;
        if (ot_kerns && math_type(subscr(q)) == empty) {
            scaled k = get_ot_math_kern(native_font(p), native_glyph(p), pf, pg, 0, shift_up);
            if (k != 0)
                attach_to_translation(q, new_kern(k));
        }

        if (math_type(subscr(q)) == empty) {
            shift_amount(x) = -shift_up;
        } else {
            int32_t bf, bg;
            script_glyph(subscr(q), &bf, &bg);
            int32_t y = clean_script(subscr(q), sub_style(cur_math_style));
            if (shift_down < math_sy(17, cur_math_size))
                shift_down = math_sy(17, cur_math_size);
            bool ot = is_ot_math_font(cur_f);
            clr = ot ? get_ot_math_constant(cur_f, 15) : 4 * math_ex(8, cur_math_size);
            // Too small a gap is first widened by lowering the subscript. With shift_up 4, depth
            // 1, height 5 and shift_down 2 the gap is 0; for clr = 2 the subscript goes down to 4.
            if ((shift_up - depth(x)) - (height(y) - shift_down) < clr) {
                shift_down += clr - ((shift_up - depth(x)) - (height(y) - shift_down));
                if (ot)
                    clr = get_ot_math_constant(cur_f, 16) - (shift_up - depth(x));
                else
                    clr = four_fifths_abs(math_sy(5, cur_math_size)) - (shift_up - depth(x));
                // If the superscript's bottom is still too low, both scripts move up by the same
                // amount, which leaves the gap unchanged.
                if (clr > 0) {
                    shift_up += clr;
                    shift_down -= clr;
                }
            }
            scaled sub_kern = 0;
            if (ot_kerns) {
                sub_kern = get_ot_math_kern(native_font(p), native_glyph(p), bf, bg, 1, shift_down);
                if (sub_kern != 0)
                    attach_to_translation(q, new_kern(sub_kern));
            }
            // The kern before the pair moves both scripts, so it is taken back here for the
            // superscript, which is displaced by delta alone.
            shift_amount(x) = delta - sub_kern;
            // The kern is exactly the gap between the scripts. The stack's baseline is the
            // subscript's, so lowering it by shift_down puts the superscript shift_up above the
            // outer baseline.
            int32_t k = new_kern((shift_up - depth(x)) - (height(y) - shift_down));
            link(x) = k;
            link(k) = y;
            x = vpack(x, natural_width, additional);
            shift_amount(x) = shift_down;
        }
    }
    attach_to_translation(q, x);
}
