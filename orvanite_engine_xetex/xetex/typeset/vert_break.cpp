/* Breaking vertical lists: the best break for a given height (used to split
 * insertions and by \vsplit), \vsplit itself with its split marks, the
 * pruning of discardable items at the top of the remainder, and the work
 * on all \marks classes at once. The heights are summed as vpack sums
 * them: in 32 bits that wrap around, so a box higher than \maxdimen split
 * to a height below zero is measured, not a signed overflow. */
#include "xetex.h"

#include <stdlib.h>

// vsplit drives the other routines: it clears the previous split's discards and marks, has
// vert_break choose a node, cuts the list there while recording marks, prunes the rest and
// repackages both halves. Null as a break node stands for the end of the list. The routines share
// the active_width totals, the list at split_disc(), the sparse mark tree and cur_mark, and
// lookups leave their result in cur_ptr, so a later lookup overwrites it. best_height_plus_depth
// holds the natural size up to the break last chosen by vert_break; vsplit itself does not read
// it.
int32_t best_height_plus_depth;

// Cost of a break whose badness has reached inf_bad: worse than a normal one, yet below awful_bad,
// so it still beats an overfull one.
static const int32_t deplorable = 100000;

static inline int32_t &split_disc(void) { return disc_ptr[vsplit_code]; }

// Returns the cheapest break node for height h and maximum depth d. active_width[1] is the height
// so far, [2] finite stretch, [3] to [5] the infinite orders, [6] shrink. The depth of the latest
// box waits in prev_dp until a later item turns it into height.
int32_t vert_break(int32_t p, int32_t h, int32_t d)
{
    // With prev_p equal to p, glue at the very start sees itself as its predecessor, fails the
    // test against math_node and so gives no break.
    int32_t prev_p = p;
    int32_t least_cost = awful_bad;
    int32_t best_place = TEX_NULL;
    for (int k = 1; k <= 6; k++)
        active_width[k] = 0;
    int32_t prev_dp = 0;
    for (;;) {
        int32_t pi = 0;
        enum { breakpoint, not_found, update_heights } action = breakpoint;
        if (p == TEX_NULL) {
            pi = eject_penalty;
        } else {
            switch (type(p)) {
            case hlist_node:
            case vlist_node:
            case rule_node:
                active_width[1] = wrap_add(active_width[1], wrap_add(prev_dp, height(p)));
                prev_dp = depth(p);
                action = not_found;
                break;
            case whatsit_node:
                if (subtype(p) == pic_node || subtype(p) == pdf_node) {
                    active_width[1] = wrap_add(active_width[1], wrap_add(prev_dp, height(p)));
                    prev_dp = depth(p);
                }
                action = not_found;
                break;
            case glue_node:
                if (type(prev_p) < math_node)
                    pi = 0;
                else
                    action = update_heights;
                break;
            case kern_node: {
                // A kern is a break only when glue follows; a kern ending the list takes the
                // penalty_node value and so offers none.
                int32_t t = (link(p) == TEX_NULL) ? (int32_t) penalty_node : (int32_t) type(link(p));
                if (t == glue_node)
                    pi = 0;
                else
                    action = update_heights;
                break;
            }
            case penalty_node: pi = penalty(p); break;
            case mark_node:
            case ins_node: action = not_found; break;
            default: confusion("vertbreak");
            }
        }
        if (action == breakpoint) {
            // A penalty of inf_penalty or more forbids the break, so nothing is costed.
            if (pi < inf_penalty) {
                int32_t b;
                // Any infinite stretch makes a short part cost nothing. Otherwise badness compares
                // the gap with the finite stretch: 2pt missing with 2pt of stretch gives 100.
                if (active_width[1] < h) {
                    if (active_width[3] != 0 || active_width[4] != 0 || active_width[5] != 0)
                        b = 0;
                    else
                        b = badness(wrap_sub(h, active_width[1]), active_width[2]);
                } else if (wrap_sub(active_width[1], h) > active_width[6]) {
                    b = awful_bad;
                } else {
                    b = badness(wrap_sub(active_width[1], h), active_width[6]);
                }
                // A forced break costs its own penalty, which undercuts ordinary costs. Otherwise
                // badness 12 with penalty 50 costs 62, while badness of inf_bad gives 100000
                // whatever the penalty.
                if (b < awful_bad) {
                    if (pi <= eject_penalty)
                        b = pi;
                    else if (b < inf_bad)
                        b = b + pi;
                    else
                        b = deplorable;
                }
                // Equal costs favour the later break. Since least_cost starts at awful_bad, the
                // first permitted break is accepted even when overfull, so an overfull exit still
                // has a node to return.
                if (b <= least_cost) {
                    best_place = p;
                    least_cost = b;
                    best_height_plus_depth = wrap_add(active_width[1], prev_dp);
                }
                if (b == awful_bad || pi <= eject_penalty)
                    return best_place;
            }
            // p is not null here, because the end of the list counts as a forced break and has
            // returned above. Only glue and kerns still have a width to add; a penalty has none.
            action = (type(p) < glue_node || type(p) > kern_node) ? not_found : update_heights;
        }
        if (action == update_heights) {
            int32_t q;
            // A kern node stands in for a glue spec here, so that width(q) below serves both.
            if (type(p) == kern_node) {
                q = p;
            } else {
                q = glue_ptr(p);
                active_width[2 + stretch_order(q)] = wrap_add(active_width[2 + stretch_order(q)], stretch(q));
                active_width[6] = wrap_add(active_width[6], shrink(q));
                if (shrink_order(q) != normal && shrink(q) != 0) {
                    error_here_with_diagnostic("Infinite glue shrinkage found in box being split");
                    capture_to_diagnostic(NULL);
                    help_lines(4, "The box you are \\vsplitting contains some infinitely",
                               "shrinkable glue, e.g., `\\vss' or `\\vskip 0pt minus 1fil'.",
                               "Such glue doesn't belong there; but you can safely proceed,",
                               "since the offensive shrinkability has been made finite.");
                    error();
                    // Other nodes may share the spec, so the order is changed in a fresh copy and
                    // this node drops its reference to the old one. The shrink amount is already
                    // in active_width[6] and stays the same.
                    int32_t r = new_spec(q);
                    shrink_order(r) = normal;
                    delete_glue_ref(q);
                    glue_ptr(p) = r;
                    q = r;
                }
            }
            active_width[1] = wrap_add(active_width[1], wrap_add(prev_dp, width(q)));
            prev_dp = 0;
        }
        // Depth beyond d counts as height: with prev_dp 5pt and d 3pt, the height grows by 2pt and
        // 3pt stays as depth.
        if (prev_dp > d) {
            active_width[1] = wrap_sub(wrap_add(active_width[1], prev_dp), d);
            prev_dp = d;
        }
        prev_p = p;
        p = link(prev_p);
    }
}

// Drops glue, kerns and penalties from the front of p up to the first box or rule, and returns the
// new head, or null when nothing is left. With s true the dropped nodes are appended in order to
// split_disc() instead of being freed.
int32_t prune_page_top(int32_t p, bool s)
{
    int32_t prev_p = temp_head;
    // temp_head acts as a node before the first, so removing or inserting at the front needs no
    // special case.
    link(temp_head) = p;
    int32_t r = split_disc();
    while (r != TEX_NULL && link(r) != TEX_NULL)
        r = link(r);
    while (p != TEX_NULL) {
        switch (type(p)) {
        case hlist_node:
        case vlist_node:
        case rule_node: {
            int32_t q = new_skip_param(split_top_skip_code);
            link(prev_p) = q;
            link(q) = p;
            // new_skip_param leaves the new glue's own spec in temp_ptr. The skip is reduced by
            // the height of the box: 10pt before a 7pt box becomes 3pt, before a 12pt box 0.
            if (width(temp_ptr) > height(p))
                width(temp_ptr) = wrap_sub(width(temp_ptr), height(p));
            else
                width(temp_ptr) = 0;
            // Ends the loop only; the box and all after it remain linked behind the new glue.
            p = TEX_NULL;
            break;
        }
        case whatsit_node:
        case mark_node:
        case ins_node:
            // These nodes stay in the list, and discardable items after them are still removed.
            prev_p = p;
            p = link(prev_p);
            break;
        case glue_node:
        case kern_node:
        case penalty_node: {
            int32_t q = p;
            p = link(q);
            // Unlinked first, so that flushing or saving q does not take the rest of the list with
            // it.
            link(q) = TEX_NULL;
            link(prev_p) = p;
            if (s) {
                if (split_disc() == TEX_NULL)
                    split_disc() = q;
                else
                    link(r) = q;
                r = q;
            } else {
                flush_node_list(q);
            }
            break;
        }
        default: confusion("pruning");
        }
    }
    return link(temp_head);
}

/* ---------------------------------------------------------------- marks classes */

/* Entry i of an index node, or mark i of a class node (0 top .. 4 split bot). */
static inline int32_t &sa_entry(int32_t q, int32_t i)
{
    // Two entries share a word, after one header word: entry 5 is s1 of word q + 3.
    return (i & 1) ? mem[q + i / 2 + 1].b32.s1 : mem[q + i / 2 + 1].b32.s0;
}

// Applies action a to each class below q. Levels 0 to 3 are index nodes of 64 entries, level 4 is
// a class node. True means q has been freed, and the caller must clear its pointer to it.
bool do_marks(int32_t a, int32_t l, int32_t q)
{
    if (l < 4) {
        for (int32_t i = 0; i <= 63; i++) {
            int32_t e = sa_entry(q, i);
            if (e != TEX_NULL && do_marks(a, l + 1, e)) {
                sa_entry(q, i) = TEX_NULL;
                sa_used(q)--;
            }
        }
        if (sa_used(q) == 0) {
            free_node(q, index_node_size);
            return true;
        }
        return false;
    }
    switch (a) {
    case 0:
        if (sa_split_first_mark(q) != TEX_NULL) {
            delete_token_ref(sa_split_first_mark(q));
            sa_split_first_mark(q) = TEX_NULL;
            if (sa_split_bot_mark(q) != TEX_NULL)
                delete_token_ref(sa_split_bot_mark(q));
            sa_split_bot_mark(q) = TEX_NULL;
        }
        break;
    case 1:
        // The bottom mark becomes the top mark and the first mark is cleared. A bottom mark with
        // no tokens leaves both null; any other gains a reference, being held twice.
        if (sa_bot_mark(q) != TEX_NULL) {
            if (sa_top_mark(q) != TEX_NULL)
                delete_token_ref(sa_top_mark(q));
            if (sa_first_mark(q) != TEX_NULL)
                delete_token_ref(sa_first_mark(q));
            sa_first_mark(q) = TEX_NULL;
            if (link(sa_bot_mark(q)) == TEX_NULL) {
                delete_token_ref(sa_bot_mark(q));
                sa_bot_mark(q) = TEX_NULL;
            } else {
                add_token_ref(sa_bot_mark(q));
            }
            sa_top_mark(q) = sa_bot_mark(q);
        }
        break;
    case 2:
        // With no first mark set, the top mark serves as the first one too.
        if (sa_top_mark(q) != TEX_NULL && sa_first_mark(q) == TEX_NULL) {
            sa_first_mark(q) = sa_top_mark(q);
            add_token_ref(sa_top_mark(q));
        }
        break;
    case 3:
        for (int32_t i = top_mark_code; i <= split_bot_mark_code; i++) {
            int32_t e = sa_entry(q, i);
            if (e != TEX_NULL) {
                delete_token_ref(e);
                sa_entry(q, i) = TEX_NULL;
            }
        }
        break;
    }
    // The class node lives only while a bottom or split bottom mark is held.
    if (sa_bot_mark(q) == TEX_NULL && sa_split_bot_mark(q) == TEX_NULL) {
        free_node(q, mark_class_node_size);
        return true;
    }
    return false;
}

/* ---------------------------------------------------------------- \vsplit */

static int32_t fetch_box(int32_t n)
{
    if (n < 256)
        return box_reg(n);
    // The false asks for no new element, so a register without one reads as void.
    find_sa_element(box_val, n, false);
    return cur_ptr == TEX_NULL ? TEX_NULL : sa_ptr(cur_ptr);
}

static void change_box(int32_t n, int32_t q)
{
    if (n < 256) {
        box_reg(n) = q;
        return;
    }
    // Looked up afresh, since vsplit may have moved cur_ptr to a mark class since fetch_box.
    find_sa_element(box_val, n, false);
    if (cur_ptr != TEX_NULL) {
        sa_ptr(cur_ptr) = q;
        add_sa_ref(cur_ptr);
        delete_sa_ref(cur_ptr);
    }
}

int32_t vsplit(int32_t n, int32_t h)
{
    int32_t v = fetch_box(n);
    // Cleared before the box is examined, so a void or unsuitable box also leaves no old discards
    // or split marks.
    flush_node_list(split_disc());
    split_disc() = TEX_NULL;
    if (sa_root[mark_val] != TEX_NULL && do_marks(0, 0, sa_root[mark_val]))
        sa_root[mark_val] = TEX_NULL;
    if (cur_mark[split_first_mark_code] != TEX_NULL) {
        delete_token_ref(cur_mark[split_first_mark_code]);
        cur_mark[split_first_mark_code] = TEX_NULL;
        if (cur_mark[split_bot_mark_code] != TEX_NULL)
            delete_token_ref(cur_mark[split_bot_mark_code]);
        cur_mark[split_bot_mark_code] = TEX_NULL;
    }
    if (v == TEX_NULL)
        return TEX_NULL;
    if (type(v) != vlist_node) {
        error_here_with_diagnostic("");
        print_esc_cstr("vsplit");
        print_cstr(" needs a ");
        print_esc_cstr("vbox");
        capture_to_diagnostic(NULL);
        help_lines(2, "The box you are trying to split is an \\hbox.",
                   "I can't split such a box, so I'll leave it alone.");
        error();
        return TEX_NULL;
    }
    int32_t q = vert_break(list_ptr(v), h, dimen_par(split_max_depth_code));
    int32_t p = list_ptr(v);
    // Also true for an empty list, where both are null. The split-off part is then empty and the
    // whole list is the remainder.
    if (p == q) {
        list_ptr(v) = TEX_NULL;
    } else {
        for (;;) {
            if (type(p) == mark_node) {
                if (mark_class(p) != 0) {
                    find_sa_element(mark_val, mark_class(p), true);
                    // The first mark met fills both split marks, with one reference for each.
                    // Later ones replace only the bottom mark, releasing the one it held.
                    if (sa_split_first_mark(cur_ptr) == TEX_NULL) {
                        sa_split_first_mark(cur_ptr) = mark_ptr(p);
                        add_token_ref(mark_ptr(p));
                    } else if (sa_split_bot_mark(cur_ptr) != TEX_NULL) {
                        delete_token_ref(sa_split_bot_mark(cur_ptr));
                    }
                    sa_split_bot_mark(cur_ptr) = mark_ptr(p);
                    add_token_ref(mark_ptr(p));
                } else if (cur_mark[split_first_mark_code] == TEX_NULL) {
                    cur_mark[split_first_mark_code] = mark_ptr(p);
                    cur_mark[split_bot_mark_code] = mark_ptr(p);
                    token_ref_count(mark_ptr(p)) += 2;
                } else {
                    delete_token_ref(cur_mark[split_bot_mark_code]);
                    cur_mark[split_bot_mark_code] = mark_ptr(p);
                    add_token_ref(mark_ptr(p));
                }
            }
            // When q is null this matches at the last node, and the whole list is split off.
            if (link(p) == q) {
                link(p) = TEX_NULL;
                break;
            }
            p = link(p);
        }
    }
    q = prune_page_top(q, int_par(saving_vdiscards_code) > 0);
    // The list head is taken out before the box node is freed; only the node goes, its contents
    // live on in the two parts.
    p = list_ptr(v);
    free_node(v, box_node_size);
    // The remainder is packed at its natural height, or leaves the register void if pruning
    // consumed it. The returned part is set to exactly h.
    if (q != TEX_NULL)
        q = vpackage(q, 0, 1, max_dimen);
    change_box(n, q);
    return vpackage(p, h, 0, dimen_par(split_max_depth_code));
}
