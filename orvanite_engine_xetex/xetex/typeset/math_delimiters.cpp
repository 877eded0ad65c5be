/* Building blocks of the math constructions: fetching a math character from
 * its family font, turning a math field into a clean box, reboxing, single
 * character boxes, mu glue, and delimiters of a required size, built from
 * TFM successor chains and extensible recipes or from OpenType MATH variants
 * and glyph assemblies. */
#include "xetex.h"

#include <stdint.h>

// Turns math characters and math fields into nodes and boxes with definite dimensions. fetch
// leaves its answer in the globals cur_f, cur_c and cur_i, so a caller has to use them before the
// next fetch. clean_box converts a nested list through mlist_to_hlist and restores the current
// style afterwards. var_delimiter searches the family fonts for a large enough character, builds
// it with char_box, math_glyph_node, build_extensible or build_opentype_assembly, and shifts the
// result to its vertical position. Dimensions are integers in scaled points, 65536 to the point.
static const memory_cell zero_char_info = {};

/* The char-info word of c in TFM font f, or all zero outside the font's range. */
static memory_cell char_info_word(int32_t f, int32_t c)
{
    if (c < font_bc[f] || c > font_ec[f])
        return zero_char_info;
    return char_info(f, c);
}

// The metrics are those of the character that effective_char selects, which may differ from c,
// while char_box still stores c itself in the node.
static memory_cell effective_char_info(int32_t f, int32_t c) { return char_info_word(f, effective_char(true, f, c)); }

// Builds a whatsit node for one glyph index, not a character code, and has measure_native_glyph
// fill in its dimensions. Both f and g are cut to 16 bits. build_opentype_assembly later
// recognises these nodes by their whatsit type.
int32_t math_glyph_node(int32_t f, int32_t g)
{
    int32_t p = get_node(glyph_node_size);
    type(p) = whatsit_node;
    subtype(p) = glyph_node;
    native_font(p) = (uint16_t) f;
    native_glyph(p) = (uint16_t) g;
    width(p) = 0;
    depth(p) = 0;
    height(p) = 0;
    measure_native_glyph(p, true);
    return p;
}

/* ---------------------------------------------------------------- fetch */

void fetch(int32_t a)
{
    // fam packs two values: the low eight bits are the family and the rest is the character's
    // plane. With fam 258 and character 0xD400 the family is 2 and the code is 0xD400 + 65536 =
    // 0x1D400.
    cur_c = character(a) + 65536 * (fam(a) / 256);
    // cur_math_size is 0, 256 or 512, so the sizes of one family lie 256 entries apart: family 2
    // in script size is entry 258.
    cur_f = fam_fnt(fam(a) % 256 + cur_math_size);
    if (cur_f == null_font) {
        error_here_with_diagnostic("");
        print_size(cur_math_size);
        print_char(' ');
        print_int(fam(a) % 256);
        print_cstr(" is undefined (character ");
        print_char(cur_c);
        print_char(')');
        capture_to_diagnostic(NULL);
        help_lines(4, "Somewhere in the math formula just ended, you used the",
                   "stated character from an undefined font family. For example,",
                   "plain TeX doesn't allow \\it or \\sl in subscripts. Proceed,",
                   "and I'll try to forget that I needed that character.");
        error();
        // Both resets are needed: convert_nucleus has already branched on the field's type and
        // tests cur_i next, while later code looks at the emptied field.
        cur_i = zero_char_info;
        math_type(a) = empty;
    } else if (is_native_font(cur_f)) {
        // A native font has no char-info word, so a caller must test is_native_font(cur_f) before
        // it looks at cur_i; otherwise the character would seem to be missing.
        cur_i = zero_char_info;
    } else {
        cur_i = char_info_word(cur_f, cur_c);
        if (!char_exists(cur_i)) {
            char_warning(cur_f, cur_c);
            math_type(a) = empty;
            cur_i = zero_char_info;
        }
    }
}

/* ---------------------------------------------------------------- boxes */

int32_t clean_box(int32_t p, int32_t s)
{
    int32_t q;
    int32_t x;
    switch (math_type(p)) {
    case math_char:
        // The field is copied into the nucleus of a fresh noad so that mlist_to_hlist can treat it
        // as a one-atom list; pass two of that call frees the noad.
        mlist_input = new_noad();
        mem[nucleus(mlist_input)] = mem[p];
        break;
    case sub_box: q = math_list(p); goto found;
    case sub_mlist: mlist_input = math_list(p); break;
    default: q = new_null_box(); goto found;
    }
    {
        // The nested call can leave another style behind, and size and unit are derived from the
        // style, so the style is put back first and the other two are then recomputed.
        int32_t save_style = cur_math_style;
        cur_math_style = s;
        mlist_penalties_flag = false;
        mlist_to_hlist();
        q = link(temp_head);
        cur_math_style = save_style;
        set_math_size_and_unit();
    }
found:
    // An unshifted single box is used as it is; an empty list, a leading character, several nodes
    // or a shifted box need a new hlist around them.
    if (q == TEX_NULL || is_char_node(q))
        x = hpack(q, natural_width, additional);
    else if (link(q) == TEX_NULL && type(q) <= vlist_node && shift_amount(q) == 0)
        x = q;
    else
        x = hpack(q, natural_width, additional);

    /* A lone character followed by its italic correction loses the kern. */
    q = list_ptr(x);
    if (q != TEX_NULL && is_char_node(q)) {
        int32_t r = link(q);
        // The kern must be the last node and directly follow the character. The width of x is not
        // recomputed when it goes.
        if (r != TEX_NULL && link(r) == TEX_NULL && !is_char_node(r) && type(r) == kern_node) {
            free_node(r, medium_node_size);
            link(q) = TEX_NULL;
        }
    }
    return x;
}

// Centres the contents of b in a box of width w by putting ss_glue on both sides. The old box node
// is consumed, so the caller must go on with the returned pointer.
int32_t rebox(int32_t b, scaled w)
{
    // With nothing inside there is nothing to centre, so assigning the width is enough.
    if (width(b) == w || list_ptr(b) == TEX_NULL) {
        width(b) = w;
        return b;
    }
    // The glue added below works horizontally, so a vlist is first wrapped as a single item of an
    // hlist.
    if (type(b) == vlist_node)
        b = hpack(b, natural_width, additional);
    int32_t p = list_ptr(b);
    if (is_char_node(p) && link(p) == TEX_NULL) {
        int32_t f = font(p);
        // A box made by char_box is wider than its character by the italic correction. A kern
        // keeps that difference once the box is gone: a 5.5pt box around a 5pt character gets a
        // 0.5pt kern.
        scaled v = char_width(f, effective_char_info(f, character(p)));
        if (v != width(b))
            link(p) = new_kern(width(b) - v);
    }
    // Only the box node is released; its list lives on through p, which had to be read before
    // this.
    free_node(b, box_node_size);
    b = new_glue(ss_glue);
    link(b) = p;
    while (link(p) != TEX_NULL)
        p = link(p);
    link(p) = new_glue(ss_glue);
    return hpack(b, w, exactly);
}

int32_t char_box(int32_t f, int32_t c)
{
    int32_t b = new_null_box();
    int32_t p;
    if (is_native_font(f)) {
        p = new_native_character(f, c);
        width(b) = width(p);
        height(b) = height(p);
        // A glyph that lies wholly above the baseline can have negative depth, which is raised to
        // 0 for the box.
        depth(b) = depth(p) < 0 ? 0 : depth(p);
    } else {
        memory_cell q = effective_char_info(f, c);
        // The italic correction is part of the box width here, and rebox relies on this when it
        // restores the difference as a kern.
        width(b) = char_width(f, q) + char_italic(f, q);
        height(b) = char_height(f, q);
        depth(b) = char_depth(f, q);
        p = get_avail();
        character(p) = (uint16_t) c;
        font(p) = (uint16_t) f;
    }
    list_ptr(b) = p;
    return b;
}

// Converts glue g from mu to scaled points, m being the size of one mu. The factor is split into
// an integer n and a fraction f/65536. For m = 98304, n is 1 and f is 32768, so a width of 3 units
// becomes 3 + 1.5 = 4.5.
int32_t math_glue(int32_t g, scaled m)
{
    int32_t n = x_over_n(m, 65536);
    // The remainder is a global that later arithmetic overwrites, so it is copied at once.
    scaled f = tex_remainder;
    // Division truncates toward zero, but f must not be negative. m = -32768 gives n = 0 and f =
    // -32768, which becomes n = -1 and f = 32768, still -0.5 in total.
    if (f < 0) {
        n--;
        f += 65536;
    }
    auto mu_mult = [&](scaled x) { return mult_and_add(n, x, xn_over_d(x, f, 65536), max_dimen); };
    int32_t p = get_node(glue_spec_size);
    glue_ref_count(p) = TEX_NULL;
    width(p) = mu_mult(width(g));
    stretch_order(p) = stretch_order(g);
    // Infinite stretch and shrink are ratios rather than lengths, so only the finite order is
    // scaled.
    stretch(p) = stretch_order(p) == normal ? mu_mult(stretch(g)) : stretch(g);
    shrink_order(p) = shrink_order(g);
    shrink(p) = shrink_order(p) == normal ? mu_mult(shrink(g)) : shrink(g);
    return p;
}

/* ---------------------------------------------------------------- delimiters */

static scaled height_plus_depth(int32_t f, int32_t c)
{
    memory_cell q = effective_char_info(f, c);
    return char_height(f, q) + char_depth(f, q);
}

// Puts the piece at the head of the list, which is the top of a vlist, so pieces must be added
// from the bottom up. The box height becomes that of the newest piece alone; build_extensible sets
// the depth at the end.
static void stack_into_box(int32_t b, int32_t f, int32_t c)
{
    int32_t p = char_box(f, c);
    link(p) = list_ptr(b);
    list_ptr(b) = p;
    height(b) = height(p);
}

/* A TFM extensible character built from its recipe to at least height v. */
static int32_t build_extensible(int32_t f, memory_cell q, scaled v)
{
    int32_t b = new_null_box();
    type(b) = vlist_node;
    memory_cell r = zero_char_info;
    // The remainder byte of an extensible character is an index into the font's recipes. An index
    // outside font_info leaves the recipe all zero.
    int32_t k = exten_base[f] + rem_byte(q);
    if (k >= 0 && k < fmem_ptr)
        r = font_info[k];
    int32_t top = r.b16.s3, mid = r.b16.s2, bot = r.b16.s1, rep = r.b16.s0;

    scaled u = height_plus_depth(f, rep);
    memory_cell ri = effective_char_info(f, rep);
    // The box takes its width from the repeated piece, not from the widest one.
    width(b) = char_width(f, ri) + char_italic(f, ri);
    /* 64-bit: pieces of a font at a huge size must not wrap the sum. */
    int64_t w = 0;
    if (bot != 0)
        w += height_plus_depth(f, bot);
    if (mid != 0)
        w += height_plus_depth(f, mid);
    if (top != 0)
        w += height_plus_depth(f, top);
    int32_t n = 0;
    // A repeated piece with no positive size would never bring w up to v, so the loop is skipped
    // and n stays 0.
    if (u > 0) {
        while (w < v) {
            w += u;
            n++;
            // With a middle piece the repeats go both below and above it, so each step adds 2u.
            // With fixed pieces of 10, u = 4 and v = 25, w runs 10, 18, 26 and n ends at 2.
            if (mid != 0)
                w += u;
        }
    }
    if (bot != 0)
        stack_into_box(b, f, bot);
    for (int32_t m = 1; m <= n; m++)
        stack_into_box(b, f, rep);
    if (mid != 0) {
        stack_into_box(b, f, mid);
        for (int32_t m = 1; m <= n; m++)
            stack_into_box(b, f, rep);
    }
    if (top != 0)
        stack_into_box(b, f, top);
    // The height is that of the top piece, so the rest of the total w must hang below the baseline
    // as depth.
    int64_t d = w - height(b);
    depth(b) = d > max_dimen ? max_dimen : (scaled) d;
    return b;
}

// Finds a delimiter of total size v for size s, trying the small character of d and then the large
// one. If none reaches v, the best candidate so far is used, and with no candidate at all the
// result is an empty box of null-delimiter width.
int32_t var_delimiter(int32_t d, int32_t s, scaled v)
{
    int32_t f = null_font;
    int32_t c = 0;
    scaled w = 0;
    bool large_attempt = false;
    memory_cell q = zero_char_info;
    void *assembly = NULL;
    int32_t z = small_fam(d) % 256;
    int32_t x = small_char(d) + 65536 * (small_fam(d) / 256);
    int32_t b;

    while (true) {
        // Family 0 with character 0 means that no delimiter was given at this position.
        if (z != 0 || x != 0) {
            // Starts at the requested size and steps down to text size: for z = 3 and s = 512 the
            // entries are 515, 259 and 3.
            for (int32_t zz = z + s; zz >= z; zz -= 256) {
                int32_t g = fam_fnt(zz);
                if (g == null_font)
                    continue;
                if (is_ot_shaped_font(g)) {
                    int32_t xg = map_char_to_glyph(g, x);
                    c = xg;
                    w = 0;
                    scaled u;
                    for (int32_t n = 0;; n++) {
                        int32_t y = get_ot_math_variant(g, xg, n, &u, false);
                        // Only a variant larger than the ones before it replaces c, and the first
                        // to reach v ends the search. A negative size in u marks the end of the
                        // variants.
                        if (u > w) {
                            c = y;
                            if (u >= v) {
                                f = g;
                                goto found;
                            }
                            w = u;
                        }
                        if (u < 0)
                            break;
                    }
                    assembly = get_ot_assembly_ptr(g, xg, false);
                    f = g;
                    // An assembly can grow to v, so it wins over variants that were too small.
                    // Without one, the largest variant stays in f and c while the search goes on.
                    if (assembly != NULL)
                        goto found;
                } else if (x >= font_bc[g] && x <= font_ec[g]) {
                    /* A successor chain is at most as long as the font's
                     * character range; a longer one is a cycle. */
                    int32_t y = x;
                    for (int32_t steps = 0; steps <= font_ec[g] - font_bc[g]; steps++) {
                        if (y < font_bc[g] || y > font_ec[g])
                            break;
                        q = char_info(g, y);
                        if (!char_exists(q))
                            break;
                        // An extensible character can be built to the needed size, so it ends the
                        // search at once. For that reason q carries ext_tag at found only when c
                        // is that character.
                        if (char_tag(q) == ext_tag) {
                            f = g;
                            c = y;
                            goto found;
                        }
                        scaled u = char_height(g, q) + char_depth(g, q);
                        if (u > w) {
                            f = g;
                            c = y;
                            w = u;
                            if (u >= v)
                                goto found;
                        }
                        if (char_tag(q) != list_tag)
                            break;
                        y = rem_byte(q);
                    }
                }
            }
        }
        if (large_attempt)
            goto found;
        large_attempt = true;
        z = large_fam(d) % 256;
        x = large_char(d) + 65536 * (large_fam(d) / 256);
    }

found:
    if (f == null_font) {
        b = new_null_box();
        width(b) = dimen_par(null_delimiter_space_code);
    } else if (is_ot_shaped_font(f)) {
        if (assembly != NULL) {
            b = build_opentype_assembly(f, assembly, v, false);
        } else {
            b = new_null_box();
            type(b) = vlist_node;
            int32_t p = math_glyph_node(f, c);
            list_ptr(b) = p;
            width(b) = width(p);
            height(b) = height(p);
            depth(b) = depth(p);
        }
    } else if (char_tag(q) == ext_tag) {
        b = build_extensible(f, q, v);
    } else {
        b = char_box(f, c);
    }
    // Moves the box so that its middle lies math_sy(22, s) above the baseline. With height 8,
    // depth 2 and a parameter of 2.5 the shift is 3 - 2.5 = 0.5, which is downward in an hlist.
    shift_amount(b) = half(height(b) - depth(b)) - math_sy(22, s);
    free_ot_assembly(assembly);
    return b;
}

/* ---------------------------------------------------------------- glyph assemblies */

static void stack_glyph_into_box(int32_t b, int32_t f, int32_t g)
{
    int32_t p = math_glyph_node(f, g);
    if (type(b) == hlist_node) {
        int32_t q = list_ptr(b);
        if (q == TEX_NULL) {
            list_ptr(b) = p;
        } else {
            while (link(q) != TEX_NULL)
                q = link(q);
            link(q) = p;
        }
        if (height(b) < height(p))
            height(b) = height(p);
        if (depth(b) < depth(p))
            depth(b) = depth(p);
    } else {
        link(p) = list_ptr(b);
        list_ptr(b) = p;
        height(b) = height(p);
        if (width(b) < width(p))
            width(b) = width(p);
    }
}

// Adds glue for the overlap of two parts. min is the largest overlap and max the smallest, both as
// negative lengths: -5 and -2 give a width of -5 with stretch 3.
static void stack_glue_into_box(int32_t b, scaled min, scaled max)
{
    int32_t q = new_spec(zero_glue);
    width(q) = min;
    stretch(q) = max - min;
    int32_t p = new_glue(q);
    // new_glue counted a reference to the spec, but the glue node is its sole owner, so the count
    // goes back to the value for one reference.
    glue_ref_count(q) = TEX_NULL;
    if (type(b) == vlist_node) {
        link(p) = list_ptr(b);
        list_ptr(b) = p;
    } else {
        int32_t r = list_ptr(b);
        if (r == TEX_NULL) {
            list_ptr(b) = p;
        } else {
            while (link(r) != TEX_NULL)
                r = link(r);
            link(r) = p;
        }
    }
}

/* Bound on the repetitions of each extender: far beyond any size a
 * document asks for, and it keeps a font whose extenders do not add length
 * from looping. */
static const int32_t max_extender_repeats = 1000;

// Builds the glyph assembly a to about size s. The first loop finds the fewest extender repeats n
// that reach s with the smallest overlaps; the parts are then laid out with the largest overlaps
// and stretched toward s.
int32_t build_opentype_assembly(int32_t f, void *a, scaled s, bool horiz)
{
    int32_t b = new_null_box();
    type(b) = horiz ? hlist_node : vlist_node;
    int32_t parts = ot_part_count(a);
    scaled min_o = ot_min_connector_overlap(f);

    int32_t n = -1;
    bool no_extenders = true;
    int64_t prev_max = INT64_MIN;
    while (true) {
        n++;
        int64_t b_max = 0;
        scaled prev_o = 0;
        for (int32_t i = 0; i < parts; i++) {
            int32_t reps = 1;
            if (ot_part_is_extender(a, i)) {
                no_extenders = false;
                reps = n;
            }
            for (int32_t j = 0; j < reps; j++) {
                // The overlap is limited by this part's start connector, the previous part's end
                // connector and the font's minimum. prev_o starts at 0, so the first part has
                // nothing to overlap. One extender of advance 10 with connectors 4 and minimum 1
                // gives 10, 19, 28 for n = 1, 2, 3, so s = 25 needs n = 3.
                scaled o = ot_part_start_connector(f, a, i);
                if (min_o < o)
                    o = min_o;
                if (prev_o < o)
                    o = prev_o;
                b_max += (int64_t) ot_part_full_advance(f, a, i) - o;
                prev_o = ot_part_end_connector(f, a, i);
            }
        }
        // Without extenders more rounds would change nothing, so the first result stands even if
        // it is shorter than s.
        if (b_max >= s || no_extenders)
            break;
        if (b_max <= prev_max || n >= max_extender_repeats)
            break;
        prev_max = b_max;
    }

    scaled prev_o = 0;
    for (int32_t i = 0; i < parts; i++) {
        int32_t reps = ot_part_is_extender(a, i) ? n : 1;
        for (int32_t j = 0; j < reps; j++) {
            scaled o = ot_part_start_connector(f, a, i);
            if (prev_o < o)
                o = prev_o;
            // oo is the full overlap the connectors allow and o the smallest accepted one; the
            // glue spans the range between them.
            scaled oo = o;
            if (min_o < o)
                o = min_o;
            if (oo > 0)
                stack_glue_into_box(b, -oo, -o);
            stack_glyph_into_box(b, f, ot_part_glyph(a, i));
            prev_o = ot_part_end_connector(f, a, i);
        }
    }

    scaled nat = 0, str = 0;
    for (int32_t p = list_ptr(b); p != TEX_NULL; p = link(p)) {
        if (type(p) == whatsit_node) {
            nat += horiz ? width(p) : height(p) + depth(p);
        } else if (type(p) == glue_node) {
            nat += width(glue_ptr(p));
            str += stretch(glue_ptr(p));
        }
    }
    // In the example above, nat is 30 - 8 = 22 and str is 6, so s = 25 sets the glue to 0.5 and
    // the size to 25. Capping at str keeps overlaps from falling below their minimum. When s is
    // not above nat, the box simply keeps its natural size.
    if (s > nat && str > 0) {
        scaled o = s - nat;
        if (o > str)
            o = str;
        glue_order(b) = normal;
        glue_sign(b) = stretching;
        glue_set(b) = (double) o / (double) str;
        scaled size = nat + tex_round(str * glue_set(b));
        if (horiz)
            width(b) = size;
        else
            height(b) = size;
    } else if (horiz) {
        width(b) = nat;
    } else {
        // A vertical assembly has its whole extent as height and leaves the depth at 0, which
        // var_delimiter takes into account when it centres the box.
        height(b) = nat;
    }
    return b;
}
