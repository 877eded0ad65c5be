/* Width copies for TeX--XeT: when a display follows a paragraph, the math
 * starter measures the paragraph's last line in visual order. `just_copy`
 * makes a light copy of a list that keeps only what adds to its width, and
 * `just_reverse` reverses the rest of the measured list after a direction
 * marker, turning nested markers into kerns or swapped markers. Both work
 * on the list hung after temp_head; the line itself is never changed. */
#include "xetex.h"

#include <stdlib.h>
#include <string.h>

// Builds and reverses the throwaway list used for measuring. just_copy appends copies of the nodes
// from p after h and closes the list with t, dropping node types it does not list. just_reverse
// either fills an empty temp_head list through just_copy or takes over what follows p in the
// existing one, then moves nodes one by one to the front of a new list. It shares cur_dir, the
// LR_ptr stack of open direction markers and LR_problems with its caller, and leaves cur_dir
// flipped.
void just_copy(int32_t p, int32_t h, int32_t t)
{
    int32_t r = TEX_NULL;
    int32_t words;
    while (p != TEX_NULL) {
        words = 1;
        if (is_char_node(p)) {
            r = get_avail();
        } else {
            switch (type(p)) {
            case hlist_node:
            case vlist_node:
                r = get_node(box_node_size);
                mem[r + 7] = mem[p + 7];
                mem[r + 6] = mem[p + 6];
                mem[r + 5] = mem[p + 5];
                // Words 5 to 7 are already copied, so the loop below handles only 0 to 4 and
                // cannot undo the emptied list_ptr. The box keeps its dimensions without its
                // contents.
                words = 5;
                list_ptr(r) = TEX_NULL;
                break;
            case rule_node:
                r = get_node(rule_node_size);
                words = rule_node_size;
                break;
            case ligature_node:
                r = get_avail();
                // The ligature shrinks to a plain character node: its lig_char word already holds
                // the font and character.
                mem[r] = mem[lig_char(p)];
                goto found;
            case kern_node:
            case math_node:
                words = medium_node_size;
                r = get_node(words);
                break;
            case glue_node:
                r = get_node(medium_node_size);
                // The copy shares the glue specification, so it needs its own reference; otherwise
                // freeing the copy would release a spec the line still uses.
                add_glue_ref(glue_ptr(p));
                mem[r + 2] = mem[p + 2];
                glue_ptr(r) = glue_ptr(p);
                leader_ptr(r) = TEX_NULL;
                break;
            case whatsit_node:
                switch (subtype(p)) {
                case open_node:
                    r = get_node(open_node_size);
                    words = open_node_size;
                    break;
                case write_node:
                case special_node:
                    r = get_node(write_node_size);
                    // The token list is shared too and is counted for the same reason.
                    add_token_ref(write_tokens(p));
                    words = write_node_size;
                    break;
                case close_node:
                case language_node:
                    r = get_node(small_node_size);
                    words = small_node_size;
                    break;
                case pdf_save_pos_node:
                    r = get_node(small_node_size);
                    mem[r + 1].v = 0;
                    words = 1;
                    break;
                case native_word_node:
                case native_word_node_AT:
                    r = copy_native_word(p);
                    // copy_native_word delivers a complete node, so no words are left to copy.
                    words = 0;
                    break;
                case glyph_node:
                    r = get_node(glyph_node_size);
                    words = glyph_node_size;
                    break;
                case pic_node:
                case pdf_node:
                    words = pic_node_size_for(pic_path_length(p));
                    r = get_node(words);
                    break;
                default: confusion("ext2");
                }
                break;
            default: goto not_found;
            }
        }
        while (words > 0) {
            words--;
            mem[r + words] = mem[p + words];
        }
    found:
        // Copying word 0 also brought along p's link, which points into the original line. It is
        // overwritten by the next node's pass or by the final link to t.
        link(h) = r;
        h = r;
    not_found:
        p = link(p);
    }
    link(h) = t;
}

// Opener and closer of one kind give the same value: subtypes 10 and 11 both yield 4 * 2 + 3 = 11.
static inline int32_t end_LR_type(int32_t p) { return 4 * (subtype(p) / 4) + 3; }
static inline int32_t LR_dir(int32_t p) { return subtype(p) / R_code; }

void just_reverse(int32_t p)
{
    int32_t l, t, q;
    int32_t m = 0, n = 0;

    if (link(temp_head) == TEX_NULL) {
        just_copy(link(p), temp_head, TEX_NULL);
        q = link(temp_head);
    } else {
        q = link(p);
        // Cut the list after p before flushing, or the nodes still to be reversed would be freed
        // with the front part.
        link(p) = TEX_NULL;
        flush_node_list(link(temp_head));
    }
    // The edge is made with the old direction, before the flip, and ends the reversed part because
    // every later node goes in front of it.
    t = new_edge(cur_dir, 0);
    l = t;
    cur_dir = (uint16_t) (1 - cur_dir);
    while (q != TEX_NULL) {
        if (is_char_node(q)) {
            do {
                p = q;
                q = link(p);
                link(p) = l;
                l = p;
            } while (is_char_node(q));
            continue;
        }
        p = q;
        q = link(p);
        if (type(p) == math_node) {
            if (subtype(p) % 2 == 1) {
                // The null test comes first, so info is not read from an empty stack. An unmatched
                // closer stays as a kern and is counted.
                if (LR_ptr == TEX_NULL || info(LR_ptr) != end_LR_type(p)) {
                    type(p) = kern_node;
                    LR_problems++;
                } else {
                    int32_t top = LR_ptr;
                    LR_ptr = link(top);
                    free_avail(top);
                    if (n > 0) {
                        n--;
                        // Order is reversed, so a kept closer must become an opener, for instance
                        // 11 to 10.
                        subtype(p)--;
                    } else if (m > 0) {
                        m--;
                        type(p) = kern_node;
                    } else {
                        // This closer ends the segment being reversed: the edge takes over its
                        // width, and the nodes after it stay in their old order.
                        width(t) = width(p);
                        link(t) = q;
                        free_node(p, medium_node_size);
                        break;
                    }
                }
            } else {
                int32_t top = get_avail();
                info(top) = end_LR_type(p);
                link(top) = LR_ptr;
                LR_ptr = top;
                // With cur_dir now 1, opener 6 has direction 0 and is kept as closer 7, counted in
                // n; opener 10 matches and becomes a kern, counted in m. Inside a kept segment
                // every opener is kept.
                if (n > 0 || LR_dir(p) != cur_dir) {
                    n++;
                    subtype(p)++;
                } else {
                    type(p) = kern_node;
                    m++;
                }
            }
        }
        link(p) = l;
        l = p;
    }
    link(temp_head) = l;
}
