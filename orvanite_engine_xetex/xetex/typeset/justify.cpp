/* Building the lines of a paragraph once its breaks are chosen: each break
 * becomes a proper line ending, \leftskip, \rightskip and margin kerns are
 * added, the line is packed to its width and appended to the enclosing
 * vertical list with its migrated material and the penalty after it. The
 * stack of right-to-left segments still open is carried from line to line. */
#include "xetex.h"

#include <stdlib.h>

// An active node uses this half-word for break_node, a passive node for cur_break. The passive
// node's other half is prev_break while the breaks run backward and next_break once they are
// reversed, so a node can hold only one of the two directions at a time.
static inline int32_t &cur_break(int32_t p) { return mem[p + 1].b32.s1; }
static inline int32_t &prev_break(int32_t p) { return mem[p + 1].b32.s0; }
static inline int32_t &next_break(int32_t p) { return mem[p + 1].b32.s0; }
static inline int32_t &break_node(int32_t p) { return mem[p + 1].b32.s1; }

// Rounds the subtype down to its segment kind and adds the end code, so the begin and end nodes of
// one kind give the same value. If L_code is 4 and end_M_code is 3, both 10 and 11 give 4 * 2 + 3
// = 11.
static inline int32_t end_LR_type(int32_t p) { return L_code * (subtype(p) / L_code) + end_M_code; }
static inline bool end_LR(int32_t p) { return (subtype(p) & 1) != 0; }

// Stacks the end type the segment will need, so closing a segment can use the entry as it stands
// and reopening it needs only a shift to the begin code.
static void push_LR(int32_t p)
{
    int32_t q = get_avail();
    info(q) = end_LR_type(p);
    link(q) = LR_ptr;
    LR_ptr = q;
}

static void pop_LR(void)
{
    int32_t q = LR_ptr;
    LR_ptr = link(q);
    free_avail(q);
}

static void adjust_LR_stack(int32_t q)
{
    if (end_LR(q)) {
        // An end node that does not match the innermost open segment leaves the stack alone; it
        // must not close a different segment.
        if (LR_ptr != TEX_NULL && info(LR_ptr) == end_LR_type(q))
            pop_LR();
    } else {
        push_LR(q);
    }
}

/* Entry k (1-based, clamped to the array's count) of an e-TeX penalty array. */
static inline int32_t penalty_entry(int32_t q, int32_t k)
{
    int32_t n = mem[q + 1].b32.s1;
    if (k > n)
        k = n;
    // The count sits in word q + 1 and entry 1 in word q + 2. With 3 entries, k = 5 is cut to 3
    // and reads word q + 4.
    return mem[q + k + 1].b32.s1;
}

// Expects the paragraph's list at temp_head, its list level already popped, and chosen_break and
// chosen_end_line set by line_break. Each turn of the main loop cuts one line off the front of
// temp_head; d selects the widow penalties used before a display.
void justify_lines(bool d)
{
    bool TeXXeT_en = int_par(TeXXeT_code) > 0;
    /* The paragraph's segments live on a stack of their own, kept in the
     * enclosing list between the parts of a paragraph that a display
     * interrupts; the shared stack of packaging and shipping must come out
     * as it went in, or the next box finds the paragraph's entries on it. */
    int32_t outer_LR_ptr = LR_ptr;
    LR_ptr = cur_list.eTeX_aux;

    /* make the chosen break links run forward */
    int32_t q = break_node(chosen_break);
    int32_t cur_p = TEX_NULL;
    do {
        int32_t r = q;
        // The previous break must be fetched before next_break(r) is stored, because both use the
        // same field. A chain C, B, A comes out as A, B, C with cur_p at A.
        q = prev_break(q);
        next_break(r) = cur_p;
        cur_p = r;
    } while (q != TEX_NULL);
    int32_t cur_line = prev_graf() + 1;

    do {
        if (TeXXeT_en) {
            q = link(temp_head);
            if (LR_ptr != TEX_NULL) {
                int32_t tp = LR_ptr;
                int32_t r = q;
                do {
                    // Reopens the segments left open by the line before. The stack is read from
                    // the innermost outward and each node is put in front of the last, so the
                    // outermost segment comes first in the line.
                    int32_t s = new_math(0, info(tp) - end_M_code + begin_M_code);
                    link(s) = r;
                    r = s;
                    tp = link(tp);
                } while (tp != TEX_NULL);
                link(temp_head) = r;
            }
            // q still points at the line's original first node, so the begin nodes just inserted
            // are not pushed a second time.
            while (q != cur_break(cur_p) && q != TEX_NULL) {
                if (!is_char_node(q) && type(q) == math_node)
                    adjust_LR_stack(q);
                q = link(q);
            }
        }

        q = cur_break(cur_p);
        bool disc_break = false;
        bool post_disc_break = false;
        bool glue_break = false;
        if (q != TEX_NULL) {
            if (type(q) == glue_node) {
                // The glue at the break becomes the \rightskip glue in place: the old
                // specification loses a reference and the new one gains one.
                delete_glue_ref(glue_ptr(q));
                glue_ptr(q) = glue_par(right_skip_code);
                subtype(q) = right_skip_code + 1;
                add_glue_ref(glue_par(right_skip_code));
                glue_break = true;
            } else {
                if (type(q) == disc_node) {
                    int32_t t = replace_count(q);
                    int32_t r;
                    if (t == 0) {
                        r = link(q);
                    } else {
                        // Finds the last replaced node, detaches the run after it and frees it.
                        // With replace_count 2, r moves to the first replaced node, s is the
                        // second, and r ends on the node that follows.
                        r = q;
                        while (t > 1) {
                            r = link(r);
                            t--;
                        }
                        int32_t s = link(r);
                        r = link(s);
                        link(s) = TEX_NULL;
                        flush_node_list(link(q));
                        replace_count(q) = 0;
                    }
                    // The post-break text is moved to the front of what follows, to open the next
                    // line. Clearing post_break hands the nodes over, so that freeing the
                    // discretionary cannot free them too.
                    if (post_break(q) != TEX_NULL) {
                        int32_t s = post_break(q);
                        while (link(s) != TEX_NULL)
                            s = link(s);
                        link(s) = r;
                        r = post_break(q);
                        post_break(q) = TEX_NULL;
                        post_disc_break = true;
                    }
                    // The pre-break text is spliced in after the discretionary and q moves to its
                    // last node, which becomes the end of this line.
                    if (pre_break(q) != TEX_NULL) {
                        int32_t s = pre_break(q);
                        link(q) = s;
                        while (link(s) != TEX_NULL)
                            s = link(s);
                        pre_break(q) = TEX_NULL;
                        q = s;
                    }
                    link(q) = r;
                    disc_break = true;
                } else if (type(q) == kern_node) {
                    width(q) = 0;
                } else if (type(q) == math_node) {
                    // The walk above stopped short of the break node, so a math node chosen as the
                    // break has to update the stack here.
                    width(q) = 0;
                    if (TeXXeT_en)
                        adjust_LR_stack(q);
                }
            }
        } else {
            // On the last line q is the final node of the list. glue_break stays false even if
            // that node is glue, so \rightskip is added after it instead of replacing it.
            q = temp_head;
            while (link(q) != TEX_NULL)
                q = link(q);
        }

        if (int_par(XeTeX_protrude_chars_code) > 0) {
            int32_t p, ptmp;
            if (disc_break && (is_char_node(q) || type(q) != disc_node)) {
                p = q;
                ptmp = p;
            } else {
                // The protruding character may be a different node from ptmp, but the kern is
                // linked after ptmp, in the line's own list.
                p = prev_rightmost(link(temp_head), q);
                ptmp = p;
                p = find_protchar_right(link(temp_head), p);
            }
            int32_t w = char_pw(p, right_side);
            if (w != 0 && ptmp != TEX_NULL) {
                // The negative kern takes w off the line's natural width, which lets the character
                // hang into the margin by that amount.
                int32_t k = new_margin_kern(-w, last_rightmost_char, right_side);
                link(k) = link(ptmp);
                link(ptmp) = k;
                if (ptmp == q)
                    q = link(q);
            }
        }

        if (!glue_break) {
            int32_t r = new_param_glue(right_skip_code);
            link(r) = link(q);
            link(q) = r;
            q = r;
        }

        // Closes the open segments just before \rightskip, innermost first. The stack is left as
        // it is, since the next line reopens the same segments.
        if (TeXXeT_en && LR_ptr != TEX_NULL) {
            int32_t s = temp_head;
            int32_t r = link(s);
            while (r != q) {
                s = r;
                r = link(s);
            }
            r = LR_ptr;
            while (r != TEX_NULL) {
                int32_t m = new_math(0, info(r));
                link(s) = m;
                s = m;
                r = link(r);
            }
            link(s) = q;
        }

        // Cuts the line off after q: the rest goes back to temp_head, and q becomes the first node
        // of the line.
        int32_t r = link(q);
        link(q) = TEX_NULL;
        q = link(temp_head);
        link(temp_head) = r;

        if (int_par(XeTeX_protrude_chars_code) > 0) {
            int32_t p = find_protchar_left(q, false);
            int32_t w = char_pw(p, left_side);
            if (w != 0) {
                int32_t k = new_margin_kern(-w, last_leftmost_char, left_side);
                link(k) = q;
                q = k;
            }
        }
        if (glue_par(left_skip_code) != zero_glue) {
            r = new_param_glue(left_skip_code);
            link(r) = q;
            q = r;
        }

        int32_t cur_width, cur_indent;
        if (cur_line > last_shaped_line) {
            cur_width = plain_width;
            cur_indent = plain_indent;
        } else if (par_shape_ptr() == TEX_NULL) {
            cur_width = shaped_width;
            cur_indent = shaped_indent;
        } else {
            cur_width = mem[par_shape_ptr() + 2 * cur_line].b32.s1;
            cur_indent = mem[par_shape_ptr() + 2 * cur_line - 1].b32.s1;
        }
        // A tail that is not null makes hpack collect migrating material there; both tails are set
        // back to null once the line is appended.
        adjust_tail = adjust_head;
        pre_adjust_tail = pre_adjust_head;
        /* the line is balanced by the math nodes added above, so the
         * packager works on the shared stack as it was before the paragraph */
        int32_t LR_save = LR_ptr;
        LR_ptr = outer_LR_ptr;
        if (semantic_pagination_enabled)
            just_box = hpack(q, 0, 1);
        else
            just_box = hpack(q, cur_width, 0);
        LR_ptr = LR_save;
        shift_amount(just_box) = cur_indent;
        if (pre_adjust_head != pre_adjust_tail) {
            link(cur_list.tail) = link(pre_adjust_head);
            cur_list.tail = pre_adjust_tail;
        }
        pre_adjust_tail = TEX_NULL;
        append_to_vlist(just_box);
        if (adjust_head != adjust_tail) {
            link(cur_list.tail) = link(adjust_head);
            cur_list.tail = adjust_tail;
        }
        adjust_tail = TEX_NULL;

        if (cur_line + 1 != chosen_end_line) {
            int32_t pen;
            int32_t a = equiv(inter_line_penalties_loc);
            if (a != TEX_NULL)
                pen = penalty_entry(a, cur_line);
            else
                pen = int_par(inter_line_penalty_code);
            a = equiv(club_penalties_loc);
            if (a != TEX_NULL)
                pen += penalty_entry(a, cur_line - prev_graf());
            else if (cur_line == prev_graf() + 1)
                pen += int_par(club_penalty_code);
            a = d ? equiv(display_widow_penalties_loc) : equiv(widow_penalties_loc);
            if (a != TEX_NULL)
                pen += penalty_entry(a, chosen_end_line - cur_line - 1);
            else if (cur_line + 2 == chosen_end_line)
                pen += d ? int_par(display_widow_penalty_code) : int_par(widow_penalty_code);
            if (disc_break)
                pen += int_par(broken_penalty_code);
            if (pen != 0) {
                r = new_penalty(pen);
                link(cur_list.tail) = r;
                cur_list.tail = r;
            }
        }

        cur_line++;
        cur_p = next_break(cur_p);
        // Discardable nodes after the break are dropped, unless post-break text now opens the next
        // line. The walk stops at the next chosen break, which must survive to end that line.
        if (cur_p != TEX_NULL && !post_disc_break) {
            r = temp_head;
            for (;;) {
                q = link(r);
                if (q == cur_break(cur_p) || q == TEX_NULL)
                    break;
                if (is_char_node(q))
                    break;
                if (type(q) < math_node)
                    break;
                if (type(q) == kern_node && subtype(q) != explicit_kern && subtype(q) != space_adjustment)
                    break;
                if (type(q) != glue_node && type(q) != kern_node && type(q) != math_node && type(q) != penalty_node)
                    break;
                r = q;
                // A segment node that is thrown away still opens or closes its segment, so the
                // stack has to follow it.
                if (type(q) == math_node && TeXXeT_en)
                    adjust_LR_stack(q);
            }
            if (r != temp_head) {
                link(r) = TEX_NULL;
                flush_node_list(link(temp_head));
                link(temp_head) = q;
            }
        }
    } while (cur_p != TEX_NULL);
    if (cur_line != chosen_end_line || link(temp_head) != TEX_NULL)
        confusion("line breaking");
    prev_graf() = chosen_end_line - 1;
    // Segments still open are handed to the enclosing list, for the part of the paragraph after a
    // display.
    cur_list.eTeX_aux = LR_ptr;
    LR_ptr = outer_LR_ptr;
}
