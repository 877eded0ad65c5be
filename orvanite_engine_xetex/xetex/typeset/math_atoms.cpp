/* Constructions of single atoms during the first pass of the math list
 * conversion: ligatures and kerns between adjacent ordinary characters,
 * large operators with their limits, generalized fractions, radicals,
 * over- and underlines and \vcenter. Each works on its noad in place and
 * usually leaves a sub-box in the nucleus. */
#include "xetex.h"

#include <stdlib.h>

// Turns single noads into boxes while a math list is converted, measuring with the parameters for
// cur_math_style and cur_math_size. clean_box sets a field as a box in the style it is given, and
// kerns, rules and delimiters are then linked around that box. Radicals, over- and underlines and
// operator symbols go back into the nucleus as a sub_box, while fractions and operators with
// limits leave their result in new_hlist. fetch loads cur_f, cur_c and cur_i for a character, and
// make_ord and make_op go on to use and change them. OpenType math fonts supply constants and
// glyph variants where classic fonts use math_sy, math_ex and character tags.
static int32_t fraction_rule(scaled t)
{
    int32_t p = new_rule();
    height(p) = t;
    depth(p) = 0;
    return p;
}

/* Box b under a rule of thickness t, with clearance k and t of space above. */
static int32_t overbar(int32_t b, scaled k, scaled t)
{
    // Built from the bottom up, so the finished list reads kern t, rule, kern k, b. The baseline
    // stays that of b: with height 5 for b, k = 3 and t = 1 the result is 5 + 3 + 1 + 1 = 10 high.
    int32_t p = new_kern(k);
    link(p) = b;
    int32_t q = fraction_rule(t);
    link(q) = p;
    p = new_kern(t);
    link(p) = q;
    return vpack(p, natural_width, additional);
}

static inline bool is_glyph(int32_t p)
{
    // The order matters: a character node has no type or subtype field, so it must be ruled out
    // before those are read.
    return p != TEX_NULL && !is_char_node(p) && type(p) == whatsit_node && subtype(p) == glyph_node;
}

/* A lig/kern word of font f, or a stop instruction outside the loaded fonts. */
static memory_cell lig_kern_word(int32_t a)
{
    // A word with skip_byte above stop_flag can neither match nor be stepped past in make_ord's
    // search loop, so the search ends there.
    if (a < 0 || a >= fmem_ptr) {
        memory_cell stop = {};
        stop.b16.s3 = stop_flag + 1;
        return stop;
    }
    return font_info[a];
}

/* A ligature program that keeps rewriting the same pair would never end;
 * no real font needs more rewrites than this for one atom. */
static const int32_t max_lig_rewrites = 10000;

// Combines the character in q with the one in the next noad by running the font's lig/kern
// program. A kern is linked in between and ends the work; a ligature step rewrites q, its
// neighbour or the gap between them, and may start over on the new pair. q must have no scripts,
// since a script would stand between the two characters.
void make_ord(int32_t q)
{
    int32_t rewrites = 0;
restart:
    if (math_type(subscr(q)) != empty || math_type(supscr(q)) != empty || math_type(nucleus(q)) != math_char)
        return;
    {
        int32_t p = link(q);
        if (p == TEX_NULL || is_char_node(p) || type(p) < ord_noad || type(p) > punct_noad)
            return;
        // The bits of fam above the low eight hold part of the character code, so only the low
        // eight are compared as the family.
        if (math_type(nucleus(p)) != math_char || fam(nucleus(p)) % 256 != fam(nucleus(q)) % 256)
            return;
        // Set before the program is searched, so q stays marked as text-like even when no ligature
        // or kern is found.
        math_type(nucleus(q)) = math_text_char;
        fetch(nucleus(q));
        if (char_tag(cur_i) != lig_tag)
            return;
        int32_t a = lig_kern_start(cur_f, cur_i);
        cur_c = character(nucleus(p));
        cur_i = lig_kern_word(a);
        // A first word above stop_flag is not an instruction but a pointer to the place where the
        // program really starts.
        if (skip_byte(cur_i) > stop_flag) {
            a = lig_kern_restart(cur_f, cur_i);
            cur_i = lig_kern_word(a);
        }
        while (true) {
            if (next_char(cur_i) == cur_c && skip_byte(cur_i) <= stop_flag) {
                if (op_byte(cur_i) >= kern_flag) {
                    int32_t k = new_kern(char_kern(cur_f, cur_i));
                    link(k) = link(q);
                    link(q) = k;
                    return;
                }
                switch (op_byte(cur_i)) {
                // Codes 1 and 5 replace the left character, 2 and 6 the right one, and 3, 7 and 11
                // insert a new one between them; the default case merges both into q.
                case 1:
                case 5: character(nucleus(q)) = (uint16_t) rem_byte(cur_i); break;
                case 2:
                case 6: character(nucleus(p)) = (uint16_t) rem_byte(cur_i); break;
                case 3:
                case 7:
                case 11: {
                    int32_t r = new_noad();
                    character(nucleus(r)) = (uint16_t) rem_byte(cur_i);
                    fam(nucleus(r)) = fam(nucleus(q)) % 256;
                    link(q) = r;
                    link(r) = p;
                    // With code 11 the inserted noad is math_text_char, so make_ord would return
                    // from it at its first test; with 3 or 7 it can still combine with p.
                    math_type(nucleus(r)) = op_byte(cur_i) < 11 ? math_char : math_text_char;
                    break;
                }
                default:
                    link(q) = link(p);
                    character(nucleus(q)) = (uint16_t) rem_byte(cur_i);
                    // q has no scripts at this point, so it can take over those of p, which must
                    // be copied before p is freed.
                    mem[subscr(q)] = mem[subscr(p)];
                    mem[supscr(q)] = mem[supscr(p)];
                    free_node(p, noad_size);
                    break;
                }
                // Codes above 3 stop after one rewrite; the others look at the new pair again.
                if (op_byte(cur_i) > 3)
                    return;
                // Undoes the earlier marking, since otherwise the test at restart would reject q
                // at once.
                math_type(nucleus(q)) = math_char;
                if (++rewrites > max_lig_rewrites)
                    return;
                goto restart;
            }
            if (skip_byte(cur_i) >= stop_flag)
                return;
            // skip_byte counts the words to pass over: 0 moves to the next word, 2 moves three
            // words on.
            a += skip_byte(cur_i) + 1;
            cur_i = lig_kern_word(a);
        }
    }
}

// Sets a large operator, enlarged in display style and centred on the axis, and stacks its limits
// above and below when the subtype is limits. The return value is the italic correction, which the
// caller needs to place scripts set beside the operator.
scaled make_op(int32_t q)
{
    scaled delta = 0;
    void *assembly = NULL;
    if (subtype(q) == normal && cur_math_style < text_style)
        subtype(q) = limits;
    if (math_type(nucleus(q)) == math_char) {
        fetch(nucleus(q));
        if (!is_ot_shaped_font(cur_f)) {
            if (cur_math_style < text_style && char_tag(cur_i) == list_tag) {
                int32_t c = rem_byte(cur_i);
                // The font's next larger character is taken only if it lies in the font's range
                // and exists; otherwise the original character stays.
                if (c >= font_bc[cur_f] && c <= font_ec[cur_f]) {
                    memory_cell i = char_info(cur_f, c);
                    if (char_exists(i)) {
                        cur_c = c;
                        cur_i = i;
                        character(nucleus(q)) = (uint16_t) c;
                    }
                }
            }
            delta = char_italic(cur_f, cur_i);
        }
        int32_t x = clean_box(nucleus(q), cur_math_style);
        if (is_ot_math_font(cur_f)) {
            int32_t p = list_ptr(x);
            if (is_glyph(p)) {
                bool assembled = false;
                if (cur_math_style < text_style) {
                    scaled h1 = get_ot_math_constant(cur_f, 3);
                    // The target is at least 5/4 of the base glyph's size: a constant of 1000 and
                    // a glyph of 900 give 1125. The product is formed in double because five times
                    // a large dimension can overflow 32 bits.
                    double grown = (double) (height(p) + depth(p)) * 5.0 / 4.0;
                    if ((double) h1 < grown)
                        h1 = (scaled) grown;
                    // p's glyph is overwritten as variants are tried, but variants and assembly
                    // are both looked up by the base glyph, so it is kept here.
                    int32_t c0 = native_glyph(p);
                    scaled h2;
                    for (int32_t n = 0;; n++) {
                        int32_t g = get_ot_math_variant(cur_f, c0, n, &h2, false);
                        if (h2 > 0) {
                            native_glyph(p) = (uint16_t) g;
                            measure_native_glyph(p, true);
                        }
                        // Stops at the first variant that is large enough, or at a negative size
                        // when there are no more. In the latter case p keeps the last variant of
                        // positive size, which is used if the font has no assembly.
                        if (h2 < 0 || h2 >= h1)
                            break;
                    }
                    if (h2 < 0) {
                        assembly = get_ot_assembly_ptr(cur_f, c0, false);
                        if (assembly != NULL) {
                            free_node(p, glyph_node_size);
                            p = build_opentype_assembly(cur_f, assembly, h1, false);
                            list_ptr(x) = p;
                            delta = 0;
                            assembled = true;
                        }
                    } else {
                        measure_native_glyph(p, true);
                    }
                }
                // Read after the variant search, because the correction belongs to the glyph
                // finally chosen; an assembly has none.
                if (!assembled)
                    delta = get_ot_math_ital_corr(cur_f, native_glyph(p));
                // clean_box measured x around the base glyph, so its dimensions must follow the
                // replacement.
                width(x) = width(p);
                height(x) = height(p);
                depth(x) = depth(p);
            }
        }
        // Takes the italic correction off the width so that a subscript beside the operator tucks
        // in under its slant.
        if (math_type(subscr(q)) != empty && subtype(q) != limits)
            width(x) = width(x) - delta;
        // A positive shift moves the box down. With height 10, depth 2 and axis 3 the shift is 4 -
        // 3 = 1, so the symbol reaches from 9 above the baseline to 3 below, centred on 3.
        shift_amount(x) = half(height(x) - depth(x)) - math_sy(22, cur_math_size);
        math_type(nucleus(q)) = sub_box;
        math_list(nucleus(q)) = x;
    }

    if (subtype(q) == limits) {
        // Setting the limits can load other fonts into cur_f, so the operator's font is put back
        // afterwards.
        int32_t save_f = cur_f;
        int32_t x = clean_box(supscr(q), sup_style(cur_math_style));
        int32_t y = clean_box(nucleus(q), cur_math_style);
        int32_t z = clean_box(subscr(q), sub_style(cur_math_style));
        cur_f = save_f;
        int32_t v = new_null_box();
        type(v) = vlist_node;
        width(v) = width(y);
        if (width(x) > width(v))
            width(v) = width(x);
        if (width(z) > width(v))
            width(v) = width(z);
        x = rebox(x, width(v));
        y = rebox(y, width(v));
        z = rebox(z, width(v));
        // In a vertical list a shift moves sideways: with delta 4 the upper limit goes 2 to the
        // right and the lower one 2 to the left, following the slant.
        shift_amount(x) = half(delta);
        shift_amount(z) = -shift_amount(x);
        height(v) = height(y);
        depth(v) = depth(y);

        if (math_type(supscr(q)) == empty) {
            // clean_box gives a box even for an empty field; it is not linked into v, so it has to
            // be freed here.
            free_node(x, box_node_size);
            list_ptr(v) = y;
        } else {
            // Aims at a fixed distance from the operator's top to the limit's baseline, but keeps
            // a minimum gap: with 6 wanted and a limit of depth 2 the kern is 4, raised to 5 if
            // that is the minimum.
            scaled shift_up = math_ex(11, cur_math_size) - depth(x);
            if (shift_up < math_ex(9, cur_math_size))
                shift_up = math_ex(9, cur_math_size);
            int32_t p = new_kern(shift_up);
            link(p) = y;
            link(x) = p;
            p = new_kern(math_ex(13, cur_math_size));
            link(p) = x;
            list_ptr(v) = p;
            // v is put together without vpack, so its height must be summed by hand from the same
            // pieces as the list. Its baseline remains that of y.
            height(v) = height(v) + math_ex(13, cur_math_size) + height(x) + depth(x) + shift_up;
        }
        if (math_type(subscr(q)) == empty) {
            free_node(z, box_node_size);
        } else {
            scaled shift_down = math_ex(12, cur_math_size) - height(z);
            if (shift_down < math_ex(10, cur_math_size))
                shift_down = math_ex(10, cur_math_size);
            int32_t p = new_kern(shift_down);
            link(y) = p;
            link(p) = z;
            p = new_kern(math_ex(13, cur_math_size));
            link(z) = p;
            depth(v) = depth(v) + math_ex(13, cur_math_size) + height(z) + depth(z) + shift_down;
        }
        new_hlist(q) = v;
    }
    free_ot_assembly(assembly);
    return delta;
}

void make_fraction(int32_t q)
{
    // From here on a thickness of 0 means a fraction without a rule; the default is resolved first
    // so that the tests below see a real size.
    if (thickness(q) == default_code)
        thickness(q) = math_ex(8, cur_math_size);
    int32_t x = clean_box(numerator(q), num_style(cur_math_style));
    int32_t z = clean_box(denominator(q), denom_style(cur_math_style));
    // The narrower part is reset to the width of the other, so both share one width and are
    // centred on each other.
    if (width(x) < width(z))
        x = rebox(x, width(z));
    else
        z = rebox(z, width(x));

    scaled shift_up, shift_down, clr, delta, delta1, delta2;
    bool display = cur_math_style < text_style;
    if (display) {
        shift_up = math_sy(8, cur_math_size);
        shift_down = math_sy(11, cur_math_size);
    } else {
        shift_down = math_sy(12, cur_math_size);
        shift_up = thickness(q) != 0 ? math_sy(9, cur_math_size) : math_sy(10, cur_math_size);
    }
    scaled axis = math_sy(22, cur_math_size);

    if (thickness(q) == 0) {
        if (is_ot_math_font(cur_f))
            clr = get_ot_math_constant(cur_f, display ? 27 : 26);
        else
            clr = (display ? 7 : 3) * math_ex(8, cur_math_size);
        // Without a rule both parts give way equally: a gap of 3 where 7 is required gives delta
        // 2, moving each part by 2.
        delta = half(clr - ((shift_up - depth(x)) - (height(z) - shift_down)));
        if (delta > 0) {
            shift_up += delta;
            shift_down += delta;
        }
    } else {
        scaled clr1, clr2;
        if (is_ot_math_font(cur_f)) {
            clr1 = get_ot_math_constant(cur_f, display ? 37 : 36);
            clr2 = get_ot_math_constant(cur_f, display ? 40 : 39);
        } else {
            clr1 = clr2 = display ? 3 * thickness(q) : thickness(q);
        }
        // With a rule each side is measured from its own edge of the rule and moved separately.
        // For axis 3, thickness 2, shift_up 6, numerator depth 1 and clearance 3, the gap is 5 - 4
        // = 1, so shift_up grows by 2 to 8. The half thickness in delta is used again for the
        // kerns below.
        delta = half(thickness(q));
        delta1 = clr1 - ((shift_up - depth(x)) - (axis + delta));
        delta2 = clr2 - ((axis - delta) - (height(z) - shift_down));
        if (delta1 > 0)
            shift_up += delta1;
        if (delta2 > 0)
            shift_down += delta2;
    }

    int32_t v = new_null_box();
    type(v) = vlist_node;
    height(v) = shift_up + height(x);
    depth(v) = depth(z) + shift_down;
    width(v) = width(x);
    int32_t p;
    if (thickness(q) == 0) {
        p = new_kern((shift_up - depth(x)) - (height(z) - shift_down));
        link(p) = z;
    } else {
        int32_t y = fraction_rule(thickness(q));
        p = new_kern((axis - delta) - (height(z) - shift_down));
        link(y) = p;
        link(p) = z;
        p = new_kern((shift_up - depth(x)) - (axis + delta));
        link(p) = y;
    }
    link(x) = p;
    list_ptr(v) = x;

    delta = display ? math_sy(20, cur_math_size) : math_sy(21, cur_math_size);
    x = var_delimiter(left_delimiter(q), cur_math_size, delta);
    link(x) = v;
    z = var_delimiter(right_delimiter(q), cur_math_size, delta);
    link(v) = z;
    new_hlist(q) = hpack(x, natural_width, additional);
}

void make_radical(int32_t q)
{
    int32_t f = fam_fnt(small_fam(left_delimiter(q)) % 256 + cur_math_size);
    scaled clr, t;
    if (is_ot_math_font(f)) {
        t = get_ot_math_constant(f, 51);
        clr = get_ot_math_constant(f, cur_math_style < text_style ? 50 : 49);
    } else {
        t = math_ex(8, cur_math_size);
        if (cur_math_style < text_style)
            clr = t + abs(math_sy(5, cur_math_size)) / 4;
        else
            clr = t + abs(t) / 4;
    }
    int32_t x = clean_box(nucleus(q), cramped_style(cur_math_style));
    int32_t y = var_delimiter(left_delimiter(q), cur_math_size, height(x) + depth(x) + clr + t);
    if (is_ot_math_font(f)) {
        // Moves everything but the rule thickness below the baseline, as the overbar takes its
        // rule from height(y). Height 8, depth 4 and t = 1 become depth 11 and height 1; depth
        // must be set first because it uses the old height.
        depth(y) = height(y) + depth(y) - t;
        height(y) = t;
    }
    // When the sign is larger than needed, half the excess goes above the formula: depth 20
    // against 14 + 2 leaves 4, so clr grows from 2 to 4.
    scaled delta = depth(y) - (height(x) + depth(x) + clr);
    if (delta > 0)
        clr += half(delta);
    // A negative shift raises the sign so that its baseline meets the bottom of the rule and its
    // top joins the rule's top.
    shift_amount(y) = -(height(x) + clr);
    link(y) = overbar(x, clr, height(y));
    math_list(nucleus(q)) = hpack(y, natural_width, additional);
    math_type(nucleus(q)) = sub_box;
}

void make_over(int32_t q)
{
    scaled t = math_ex(8, cur_math_size);
    math_list(nucleus(q)) = overbar(clean_box(nucleus(q), cramped_style(cur_math_style)), 3 * t, t);
    math_type(nucleus(q)) = sub_box;
}

void make_under(int32_t q)
{
    scaled t = math_ex(8, cur_math_size);
    int32_t x = clean_box(nucleus(q), cur_math_style);
    int32_t p = new_kern(3 * t);
    link(x) = p;
    link(p) = fraction_rule(t);
    int32_t y = vpack(x, natural_width, additional);
    // vpack takes its baseline from the rule at the bottom, so the size is split again to restore
    // that of x, with t more space beneath. For x of height 5 and depth 2 and t = 1, the total is
    // 11 + 1 = 12: height 5, depth 7.
    scaled delta = height(y) + depth(y) + t;
    height(y) = height(x);
    depth(y) = delta - height(y);
    math_list(nucleus(q)) = y;
    math_type(nucleus(q)) = sub_box;
}

void make_vcenter(int32_t q)
{
    int32_t v = math_list(nucleus(q));
    if (math_type(nucleus(q)) != sub_box || v == TEX_NULL || is_char_node(v) || type(v) != vlist_node)
        confusion("vcenter");
    // Keeps the total size and moves only the baseline: a total of 10 with axis 3 becomes height 8
    // and depth 2.
    scaled delta = height(v) + depth(v);
    height(v) = math_sy(22, cur_math_size) + half(delta);
    depth(v) = delta - height(v);
}
