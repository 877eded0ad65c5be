/* Mixed-direction output: right-to-left segments of a horizontal list (and
 * whole boxes written in a right-to-left context) are reversed in place into
 * left-to-right order when the box is written, framed by edge nodes that
 * carry the direction and the segment's width.
 *
 * The LR stack holds one boundary entry per horizontal box being written and
 * one entry per open segment; unmatched begin and end nodes are counted in
 * LR_problems and reported once per page by `ship_out`. */
#include "xetex.h"

enum { left_to_right = 0, right_to_left = 1 };

void LR_push(int32_t end_type)
{
    int32_t q = get_avail();
    info(q) = end_type;
    link(q) = LR_ptr;
    LR_ptr = q;
}

void LR_pop(void)
{
    int32_t q = LR_ptr;
    LR_ptr = link(q);
    free_avail(q);
    dyn_used--;
}

int32_t new_edge(small_number s, scaled w)
{
    int32_t p = get_node(edge_node_size);
    type(p) = edge_node;
    subtype(p) = s;
    width(p) = w;
    edge_dist(p) = 0;
    return p;
}

/* Width of a character as the writer will set it: through the font's TFM
 * mapping, and 0 for a code the font does not have. */
static scaled reversed_char_width(int32_t f, int32_t c)
{
    c = effective_char(true, f, c);
    if (c < font_bc[f] || c > font_ec[f])
        return 0;
    memory_cell ci = font_info[char_base[f] + c];
    if (ci.b16.s3 == 0)
        return 0;
    return font_info[width_base[f] + ci.b16.s3].b32.s1;
}

int32_t reverse(int32_t this_box, int32_t t, scaled *cur_g, double *cur_glue)
{
    int32_t l = t;
    int32_t p = temp_ptr;
    int32_t m = 0; /* begin nodes of this direction that became kerns */
    int32_t n = 0; /* begin nodes of the other direction, kept as flipped math nodes */

    for (;;) {
        while (p != TEX_NULL) {
        reswitch:
            if (is_char_node(p)) {
                do {
                    cur_h = wrap_add(cur_h, reversed_char_width(font(p), character(p)));
                    int32_t q = link(p);
                    link(p) = l;
                    l = p;
                    p = q;
                } while (is_char_node(p));
                continue;
            }
            int32_t q = link(p);
            bool has_width = true;
            switch (type(p)) {
            case hlist_node:
            case vlist_node:
            case rule_node:
            case kern_node: rule_wd = width(p); break;
            case whatsit_node:
                if (subtype(p) >= native_word_node && subtype(p) <= pdf_node)
                    rule_wd = width(p);
                else
                    has_width = false;
                break;
            case glue_node:
                rule_wd = rounded_glue_width(this_box, glue_ptr(p), cur_g, cur_glue);
                freeze_glue_if_set(this_box, p, rule_wd);
                break;
            case ligature_node: {
                flush_node_list(lig_ptr(p));
                int32_t lig = p;
                p = get_avail();
                mem[p] = mem[lig_char(lig)];
                link(p) = q;
                free_node(lig, small_node_size);
                goto reswitch;
            }
            case math_node:
                rule_wd = width(p);
                if (subtype(p) & 1) {
                    if (LR_ptr == TEX_NULL || info(LR_ptr) != LR_end_type(subtype(p))) {
                        type(p) = kern_node;
                        LR_problems++;
                    } else {
                        LR_pop();
                        if (n > 0) {
                            n--;
                            subtype(p)--;
                        } else {
                            type(p) = kern_node;
                            if (m > 0) {
                                m--;
                            } else {
                                /* the end of the segment: t takes its place */
                                free_node(p, medium_node_size);
                                link(t) = q;
                                width(t) = rule_wd;
                                edge_dist(t) = wrap_sub(wrap_neg(cur_h), rule_wd);
                                return l;
                            }
                        }
                    }
                } else {
                    LR_push(LR_end_type(subtype(p)));
                    if (n > 0 || subtype(p) / R_code != cur_dir) {
                        n++;
                        subtype(p)++;
                    } else {
                        type(p) = kern_node;
                        m++;
                    }
                }
                break;
            case edge_node: confusion("LR2");
            default: has_width = false; break;
            }
            if (has_width)
                cur_h = wrap_add(cur_h, rule_wd);
            link(p) = l;
            if (type(p) == kern_node && (rule_wd == 0 || l == TEX_NULL)) {
                free_node(p, medium_node_size);
                p = l;
            }
            l = p;
            p = q;
        }
        if (t == TEX_NULL && m == 0 && n == 0)
            break;
        /* an end node is missing: make one and go on as if it had been there */
        p = new_math(0, (small_number) (LR_ptr != TEX_NULL ? info(LR_ptr) : 3));
        LR_problems += 10000;
    }
    return l;
}
