/* Joining native words across interword spaces before a box is written.
 *
 * With \XeTeXinterwordspaceshaping above 1, a run of native words of one
 * font separated only by the font's own interword glue (or by the kern that
 * corrects a space to its shaped width) is replaced by one native word whose
 * text holds the spaces, so that kerning and contextual forms across the
 * space come out as the font intends. The joined word keeps exactly the
 * width the words and the set glue had, and its glyphs are spread to that
 * width, so nothing else on the line moves.
 *
 * Nodes that take no room (insertions, marks, adjusts, penalties and the
 * non-printing whatsits) do not break a run; they are moved behind the
 * joined word in their original order. */
#include "xetex.h"

#include <string.h>

/* A box's list field sits where a node's link would, so the walk can treat
 * the box as the predecessor of its first node. */
constexpr int32_t list_offset = 5;

static bool is_native_word(int32_t p) { return p != TEX_NULL && is_native_word_node(p); }

static bool is_transparent(int32_t p)
{
    if (p == TEX_NULL || is_char_node(p))
        return false;
    switch (type(p)) {
    case ins_node:
    case mark_node:
    case adjust_node:
    case penalty_node: return true;
    case whatsit_node: return subtype(p) <= language_node;
    default: return false;
    }
}

static int32_t skip_transparent(int32_t p)
{
    while (is_transparent(p))
        p = link(p);
    return p;
}

/* The last word of the run that starts at native word r, and the run's text
 * length (words plus one space per joining glue) in *len. */
static int32_t find_run_end(int32_t r, int32_t *len)
{
    int32_t f = native_font(r);
    int32_t last = r;
    int32_t k = native_length(r);
    int32_t q = link(r);
    for (;;) {
        q = skip_transparent(q);
        if (q == TEX_NULL || is_char_node(q))
            break;
        int32_t next_word = TEX_NULL;
        int32_t extra = 0;
        if (type(q) == glue_node && subtype(q) == normal) {
            extra = 1;
            if (glue_ptr(q) == font_glue[f]) {
                q = skip_transparent(link(q));
                if (is_native_word_of(q, f))
                    next_word = q;
            } else {
                q = link(q);
            }
            if (next_word == TEX_NULL && q != TEX_NULL && !is_char_node(q) && type(q) == kern_node &&
                subtype(q) == space_adjustment) {
                q = skip_transparent(link(q));
                if (is_native_word_of(q, f))
                    next_word = q;
            }
        } else if (is_native_word_of(q, f)) {
            next_word = q;
        }
        if (next_word == TEX_NULL)
            break;
        /* A run longer than a node can hold stops here; the rest may start
         * a run of its own. */
        if (k + extra + native_length(next_word) > max_native_length)
            break;
        k += extra + native_length(next_word);
        last = next_word;
        q = link(next_word);
    }
    *len = k;
    return last;
}

/* The width a joining glue has in this_box, each node rounded on its own. */
static int64_t joining_glue_width(int32_t this_box, int32_t g)
{
    int64_t w = width(g);
    if (glue_sign(this_box) == stretching && stretch_order(g) == glue_order(this_box))
        w += tex_round(glue_set(this_box) * stretch(g));
    else if (glue_sign(this_box) == shrinking && shrink_order(g) == glue_order(this_box))
        w -= tex_round(glue_set(this_box) * shrink(g));
    return w;
}

/* Replace the run r..last (k units of text) that follows prev by one native
 * word; returns the node the walk continues after. */
static int32_t merge_run(int32_t this_box, int32_t prev, int32_t r, int32_t last, int32_t k)
{
    str_room(k);
    pool_pointer start = pool_ptr;
    int64_t w = 0;
    for (int32_t q = r;; q = link(q)) {
        if (is_native_word(q)) {
            int32_t n = native_length(q);
            memcpy(&str_pool[pool_ptr], native_node_text(q), (size_t) n * sizeof(uint16_t));
            pool_ptr += n;
            w += width(q);
        } else if (!is_char_node(q) && type(q) == glue_node) {
            append_char(' ');
            w += joining_glue_width(this_box, glue_ptr(q));
        } else if (!is_char_node(q) && type(q) == kern_node) {
            w += width(q);
        }
        if (q == last)
            break;
    }

    int32_t nn = new_native_word_node(native_font(r), k);
    subtype(nn) = subtype(r);
    memcpy(native_node_text(nn), &str_pool[start], (size_t) k * sizeof(uint16_t));
    pool_ptr = start;
    width(nn) = (scaled) w;
    store_justified_native_glyphs(nn);

    int32_t after = link(last);
    link(prev) = nn;
    link(last) = TEX_NULL;

    /* Move the nodes that take no room out of the run, behind the new word. */
    int32_t tail = nn;
    int32_t kept = r; /* r itself is a word, so it always stays in the run */
    for (int32_t q = link(r); q != TEX_NULL;) {
        int32_t next = link(q);
        if (is_transparent(q)) {
            link(kept) = next;
            link(tail) = q;
            tail = q;
        } else {
            kept = q;
        }
        q = next;
    }
    link(tail) = after;
    flush_node_list(r);
    return tail;
}

void merge_native_words(int32_t this_box)
{
    int32_t prev = this_box + list_offset;
    int32_t p = list_ptr(this_box);
    while (p != TEX_NULL && link(p) != TEX_NULL) {
        if (is_native_word(p) && font_letter_space[native_font(p)] == 0 && !is_char_node(link(p))) {
            int32_t k;
            int32_t last = find_run_end(p, &k);
            if (last != p) {
                prev = merge_run(this_box, prev, p, last, k);
                p = link(prev);
                continue;
            }
        }
        prev = p;
        p = link(p);
    }
}
