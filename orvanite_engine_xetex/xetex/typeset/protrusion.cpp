/* Margin protrusion: finding the character that decides how far a line's
 * left or right end sticks into the margin (looking through nested hboxes
 * and past nodes that are invisible at the margin), the amount for a node,
 * and the margin kern that carries it. */
#include "xetex.h"

#include <stdlib.h>

// Walks a line's node list from its left or right end to the node that decides the protrusion,
// then turns that node's code for the side into a width. Both searches share one fixed stack of
// enclosing boxes and empty it when they start, so one search must finish before another begins.
// char_pw takes such a node and also records the character it used in one of the two globals;
// new_margin_kern wraps a width in a node.
int32_t last_leftmost_char = TEX_NULL;
int32_t last_rightmost_char = TEX_NULL;

static const int32_t max_hlist_stack = 512;
static int32_t hlist_stack[max_hlist_stack + 1];
static int32_t hlist_stack_level;

static void push_node(int32_t p)
{
    // The array has one slot more than the limit, so level 512 still fits at index 512 and level
    // 513 is refused.
    if (hlist_stack_level > max_hlist_stack)
        pdf_error("push_node", "stack overflow");
    hlist_stack[hlist_stack_level++] = p;
}

static int32_t pop_node(void)
{
    if (hlist_stack_level <= 0)
        pdf_error("pop_node", "stack underflow (internal error)");
    return hlist_stack[--hlist_stack_level];
}

static inline bool is_empty_hbox(int32_t p)
{
    return type(p) == hlist_node && list_ptr(p) == TEX_NULL && width(p) == 0 && height(p) == 0 && depth(p) == 0;
}

/* Nodes that leave the margin to the character beyond them. */
static bool skippable_at_margin(int32_t p)
{
    // Character nodes carry no type field, so this test must come before the switch.
    if (is_char_node(p))
        return false;
    switch (type(p)) {
    case ins_node:
    case mark_node:
    case adjust_node:
    case penalty_node: return true;
    case disc_node: return pre_break(p) == TEX_NULL && post_break(p) == TEX_NULL && replace_count(p) == 0;
    case math_node: return width(p) == 0;
    // A kern of subtype normal is passed at any width, the other kinds only at width zero.
    case kern_node: return width(p) == 0 || subtype(p) == normal;
    // This compares pointers, not dimensions: another glue spec that happens to be all zero still
    // stops the search.
    case glue_node: return glue_ptr(p) == zero_glue;
    case hlist_node: return is_empty_hbox(p);
    default: return false;
    }
}

static inline bool is_nonempty_hbox(int32_t p)
{
    return !is_char_node(p) && type(p) == hlist_node && list_ptr(p) != TEX_NULL;
}

int32_t find_protchar_left(int32_t l, bool d)
{
    if (l == TEX_NULL)
        return TEX_NULL;
    if (link(l) != TEX_NULL && !is_char_node(l) && is_empty_hbox(l)) {
        l = link(l);
    } else if (d) {
        // Types from math_node up are those TeX discards after a break. The last node is not
        // passed, so l stays non-null.
        while (link(l) != TEX_NULL && !is_char_node(l) && type(l) >= math_node)
            l = link(l);
    }
    hlist_stack_level = 0;
    bool run = true;
    // Skipping may land on another box, so descend and skip repeat until a pass leaves l where it
    // was.
    do {
        int32_t t = l;
        while (run && is_nonempty_hbox(l)) {
            push_node(l);
            l = list_ptr(l);
        }
        while (run && skippable_at_margin(l)) {
            // At the end of an inner list, climb to the enclosing box and continue with its link,
            // so that box is not entered again.
            while (link(l) == TEX_NULL && hlist_stack_level > 0)
                l = pop_node();
            if (link(l) != TEX_NULL)
                l = link(l);
            else if (hlist_stack_level == 0)
                run = false;
        }
        if (t == l)
            break;
    } while (run);
    return l;
}

int32_t find_protchar_right(int32_t l, int32_t r)
{
    if (r == TEX_NULL)
        return TEX_NULL;
    hlist_stack_level = 0;
    bool run = true;
    do {
        int32_t t = r;
        while (run && is_nonempty_hbox(r)) {
            // Going backwards needs the outer list's head as well as the box, so each level takes
            // two entries, popped in reverse order.
            push_node(l);
            push_node(r);
            l = list_ptr(r);
            r = l;
            while (link(r) != TEX_NULL)
                r = link(r);
        }
        while (run && r != TEX_NULL && skippable_at_margin(r)) {
            while (r == l && hlist_stack_level > 0) {
                r = pop_node();
                l = pop_node();
            }
            // Nodes link forwards only, so the predecessor has to be found from the list head l.
            if (r != l && r != TEX_NULL)
                r = prev_rightmost(l, r);
            else if (r == l && hlist_stack_level == 0)
                run = false;
        }
        if (t == r)
            break;
    } while (run);
    return r;
}

static inline scaled font_quad(int32_t f) { return font_info[param_base[f] + 6].b32.s1; }

int32_t char_pw(int32_t p, int32_t side)
{
    // Cleared before the early returns, so a node without a plain character does not leave an
    // older one recorded.
    if (side == left_side)
        last_leftmost_char = TEX_NULL;
    else
        last_rightmost_char = TEX_NULL;
    if (p == TEX_NULL)
        return 0;
    if (!is_char_node(p)) {
        if (type(p) == whatsit_node && subtype(p) == glyph_node) {
            int32_t f = native_font(p);
            int32_t c = get_cp_code(font_cache_key(f), native_glyph(p), side);
            return c == 0 ? 0 : round_xn_over_d(font_quad(f), c, 1000);
        }
        if (type(p) == whatsit_node && (subtype(p) == native_word_node || subtype(p) == native_word_node_AT)) {
            if (native_glyph_info_ptr(p) == nullptr)
                return 0;
            int32_t c = real_get_native_word_cp(p, side);
            return c == 0 ? 0 : round_xn_over_d(font_quad(native_font(p)), c, 1000);
        }
        if (type(p) != ligature_node)
            return 0;
        p = lig_char(p);
    }
    int32_t f = font(p);
    int32_t c = get_cp_code(font_cache_key(f), character(p), side);
    if (side == left_side)
        last_leftmost_char = p;
    else
        last_rightmost_char = p;
    if (c == 0)
        return 0;
    // The code is in thousandths of the font's quad: a 10pt quad (655360) with code 50 gives
    // 32768, or 0.5pt.
    return round_xn_over_d(font_quad(f), c, 1000);
}

int32_t new_margin_kern(int32_t w, int32_t p, int32_t side)
{
    (void) p;
    int32_t k = get_node(margin_kern_node_size);
    type(k) = margin_kern_node;
    subtype(k) = (uint16_t) side;
    width(k) = w;
    return k;
}
