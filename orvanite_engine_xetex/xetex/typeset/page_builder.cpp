/* The page builder: material moves from the contribution list to the
 * current page while the page's measurements are kept; breaks are chosen by
 * cost, insertions are fitted (or split) into their classes, and at a break
 * the page goes to \box255 for the user's \output routine or is shipped out
 * directly. The page's measurements are summed in 32 bits that wrap
 * around, as vpack sums a box's, so boxes higher than \maxdimen on one
 * page are measured, not a signed overflow. */
#include "xetex.h"

#include <stdlib.h>

// Moves nodes one at a time from the contribution list to the page, adding their sizes to
// page_so_far and pricing the legal breaks on the way. build_page drives this; freeze_page_specs
// fixes the page's dimensions when its first box or insertion arrives, and page_insertion reserves
// room by lowering the goal. The cheapest break so far is remembered in the best_page_ variables
// and the class records. When a break is forced or the page is overfull, fire_up cuts there,
// returns later material to the contributions and starts the output routine or ships the box.
// While that routine is active, build_page does nothing.
enum { page_empty = 0, inserts_only = 1, box_there = 2 };
// State of an insertion class on this page, kept in the type of its record. Once a class is
// split_up it takes no more material until the next page.
enum { inserting = 0, split_up = 1 };
static const int32_t page_ins_node_size = 4;
// Cost of an unforced break whose badness reaches inf_bad. Ordinary costs add three terms that are
// each below 10000, so they stay under 30000 and win against it, while awful_bad still loses to
// it.
static const int32_t deplorable = 100000;

// The class records form a circular list from page_ins_head, sorted by class number in subtype.
// broken_ptr is the node where the split insertion is cut, or TEX_NULL if the break falls at its
// end; it has meaning only when the type is split_up.
static inline int32_t &broken_ptr(int32_t p) { return mem[p + 1].b32.s1; }
static inline int32_t &broken_ins(int32_t p) { return mem[p + 1].b32.s0; }
// Has two uses: while the page grows it is the latest insertion of the class, and inside fire_up
// it is overwritten with the last cell of the class box's list, so that insertions can be
// appended.
static inline int32_t &last_ins_ptr(int32_t p) { return mem[p + 2].b32.s1; }
// The last insertion of the class that belongs before the best break, or TEX_NULL if there is
// none. fire_up also clears it once that insertion has been placed.
static inline int32_t &best_ins_ptr(int32_t p) { return mem[p + 2].b32.s0; }

// Slots of page_so_far: 0 is the goal, 1 the total, 2 to 5 the stretch by order of infinity, 6 the
// shrink and 7 the depth. Stretch is therefore addressed as 2 + stretch_order.
static inline int32_t &page_goal(void) { return page_so_far[0]; }
static inline int32_t &page_total(void) { return page_so_far[1]; }
static inline int32_t &page_shrink(void) { return page_so_far[6]; }
static inline int32_t &page_depth(void) { return page_so_far[7]; }
// The saved discards borrow two disc_ptr slots as head and tail of a list. The tail has meaning
// only while the head is not TEX_NULL.
static inline int32_t &page_disc(void) { return disc_ptr[last_box_code]; }
static inline int32_t &tail_page_disc(void) { return disc_ptr[copy_code]; }

static int32_t best_page_cost;
// TEX_NULL during fire_up means that the break is at the node which triggered it, so the whole
// current page is used.
static int32_t best_page_break_node;
// The goal as it stood at the best break. It is kept apart from page_goal because insertions
// contributed after that break lower the goal further.
static int32_t best_page_goal;

void initialize_pagebuilder_variables(void)
{
    page_max_depth = 0;
    best_page_cost = 0;
    best_page_break_node = TEX_NULL;
    best_page_goal = 0;
}

// Takes \vsize and \maxdepth once per page, so later changes to these parameters affect the next
// page only. The cost starts at awful_bad, which lets the first break tested be accepted whatever
// its cost.
static void freeze_page_specs(int32_t s)
{
    page_contents = (uint8_t) s;
    page_goal() = dimen_par(vsize_code);
    page_max_depth = dimen_par(max_depth_code);
    // Starts at 1 because slot 0 holds the goal that was just set.
    for (int k = 1; k <= 7; k++)
        page_so_far[k] = 0;
    best_page_cost = awful_bad;
}

// Leaves a void or vertical box alone and reports a horizontal one. Callers read box_reg(n) again
// afterwards, since the register may be void by then.
static void ensure_vbox(int32_t n)
{
    int32_t p = box_reg(n);
    if (p != TEX_NULL && type(p) == hlist_node) {
        error_here_with_diagnostic("Insertions can only be added to a vbox");
        capture_to_diagnostic(NULL);
        help_lines(3, "Tut tut: You're trying to \\insert into a", "\\box register that now contains an \\hbox.",
                   "Proceed, and I'll discard its present contents.");
        box_error(n);
    }
}

/* The contribution list's tail lives in the outermost list. */
static inline void set_contrib_tail(int32_t p)
{
    if (nest_ptr == 0)
        cur_list.tail = p;
    else
        nest[0].tail = p;
}

/* x times n, kept within the dimension range rather than wrapping for an
 * absurd \count of an insertion class */
static inline int32_t clamped_product(int32_t x, int32_t n)
{
    int64_t v = (int64_t) x * n;
    if (v > max_dimen)
        return max_dimen;
    if (v < -max_dimen)
        return -max_dimen;
    return (int32_t) v;
}

// Page room taken by insertion material of height h, where \count n is in thousandths. Dividing
// first keeps the product small but drops the remainder: with h = 655360 and a count of 500, 655
// times 500 gives 327500, not 327680.
static inline int32_t scaled_by_count(int32_t h, int32_t n)
{
    if (count(n) == 1000)
        return h;
    return clamped_product(x_over_n(h, 1000), count(n));
}

/* ---------------------------------------------------------------- firing up */

static void fire_up(int32_t c)
{
    if (best_page_break_node != TEX_NULL && type(best_page_break_node) == penalty_node) {
        geq_word_define(int_base + output_penalty_code, penalty(best_page_break_node));
        // The break node goes back to the contributions. Without this, a forcing penalty could
        // fire again if the output routine puts a box in front of it.
        penalty(best_page_break_node) = inf_penalty;
    } else {
        geq_word_define(int_base + output_penalty_code, inf_penalty);
    }
    if (sa_root[mark_val] != TEX_NULL && do_marks(1, 0, sa_root[mark_val]))
        sa_root[mark_val] = TEX_NULL;
    // The old bottom mark becomes the new top mark and also stays as bottom mark, so a page
    // without marks inherits it. Each slot holds its own token reference, hence the extra count.
    if (cur_mark[bot_mark_code] != TEX_NULL) {
        if (cur_mark[top_mark_code] != TEX_NULL)
            delete_token_ref(cur_mark[top_mark_code]);
        cur_mark[top_mark_code] = cur_mark[bot_mark_code];
        add_token_ref(cur_mark[top_mark_code]);
        if (cur_mark[first_mark_code] != TEX_NULL)
            delete_token_ref(cur_mark[first_mark_code]);
        cur_mark[first_mark_code] = TEX_NULL;
    }
    // The trigger node is not linked into the page yet, so the scan below could never meet it;
    // TEX_NULL makes it run to the end of the page instead.
    if (c == best_page_break_node)
        best_page_break_node = TEX_NULL;
    if (box_reg(255) != TEX_NULL) {
        error_here_with_diagnostic("");
        print_esc_cstr("box");
        print_cstr("255 is not void");
        capture_to_diagnostic(NULL);
        help_lines(2, "You shouldn't use \\box255 except in \\output routines.",
                   "Proceed, and I'll discard its present contents.");
        box_error(255);
    }
    // From here on this variable counts the insertions held over for later pages and no longer
    // sums split penalties.
    insert_penalties = 0;
    int32_t save_split_top_skip = glue_par(split_top_skip_code);
    // When insertions are held, they stay in the page list and end up inside box 255.
    bool distributing = int_par(holding_inserts_code) <= 0 && !semantic_pagination_enabled;
    if (distributing) {
        // Classes with nothing before the best break are skipped, so their boxes stay as they are.
        for (int32_t r = link(page_ins_head); r != page_ins_head; r = link(r)) {
            if (best_ins_ptr(r) != TEX_NULL) {
                int32_t n = subtype(r);
                ensure_vbox(n);
                if (box_reg(n) == TEX_NULL)
                    box_reg(n) = new_null_box();
                int32_t p = box_reg(n) + 5; /* the cell whose link is the list */
                // Starting at the list cell itself lets an empty box and a filled one be handled
                // alike.
                while (link(p) != TEX_NULL)
                    p = link(p);
                last_ins_ptr(r) = p;
            }
        }
    }
    // hold_head collects the insertions that must wait, in their page order, and q is the tail of
    // that list.
    int32_t q = hold_head;
    link(q) = TEX_NULL;
    int32_t prev_p = page_head;
    int32_t p = link(prev_p);
    while (p != best_page_break_node && p != TEX_NULL) {
        if (type(p) == ins_node) {
            if (distributing) {
                int32_t r = link(page_ins_head);
                while (r != page_ins_head && subtype(r) != subtype(p))
                    r = link(r);
                bool wait;
                // The class has no insertion before the break, or its last one was already placed
                // and the pointer cleared below. Either way this insertion waits.
                if (r == page_ins_head || best_ins_ptr(r) == TEX_NULL) {
                    wait = true;
                } else {
                    wait = false;
                    int32_t s = last_ins_ptr(r);
                    // Hooks the insertion's own list onto the class box; the nodes are not copied.
                    link(s) = ins_ptr(p);
                    if (best_ins_ptr(r) == p) {
                        if (type(r) == split_up && broken_ins(r) == p && broken_ptr(r) != TEX_NULL) {
                            // Cuts the list just before the break node. The front part stays in
                            // the class box and the rest goes back into p, with new top glue from
                            // prune_page_top.
                            while (link(s) != broken_ptr(r))
                                s = link(s);
                            link(s) = TEX_NULL;
                            // Pruning must use the \splittopskip stored with this insertion. The
                            // parameter is put back after the scan.
                            glue_par(split_top_skip_code) = split_top_ptr(p);
                            ins_ptr(p) = prune_page_top(broken_ptr(r), false);
                            if (ins_ptr(p) != TEX_NULL) {
                                int32_t t = vpackage(ins_ptr(p), 0, 1, max_dimen);
                                // The remainder is packed only to measure it, since page_insertion
                                // will read height(p) on a later page. Freeing the box header
                                // leaves the list with p.
                                height(p) = wrap_add(height(t), depth(t));
                                free_node(t, box_node_size);
                                wait = true;
                            }
                        }
                        // Marks the class as finished, so further insertions of this class wait.
                        best_ins_ptr(r) = TEX_NULL;
                        int32_t n = subtype(r);
                        // Material was appended behind the box's back, so its stored size is
                        // stale. The list is taken out and packed again at natural height.
                        int32_t t = list_ptr(box_reg(n));
                        free_node(box_reg(n), box_node_size);
                        box_reg(n) = vpackage(t, 0, 1, max_dimen);
                    } else {
                        // More insertions of this class will follow, so the tail is moved past
                        // what was just appended.
                        while (link(s) != TEX_NULL)
                            s = link(s);
                        last_ins_ptr(r) = s;
                    }
                }
                link(prev_p) = link(p);
                link(p) = TEX_NULL;
                // A waiting node keeps its list, remainder included. Otherwise the contents now
                // belong to the class box and only the node and its glue reference are released.
                if (wait) {
                    link(q) = p;
                    q = p;
                    insert_penalties++;
                } else {
                    delete_glue_ref(split_top_ptr(p));
                    free_node(p, ins_node_size);
                }
                // p has left the page list, so stepping back to its predecessor lets the common
                // advance below reach the successor.
                p = prev_p;
            }
        } else if (type(p) == mark_node) {
            if (mark_class(p) != 0) {
                find_sa_element(mark_val, mark_class(p), true);
                // The first mark is set once per page, while the bottom mark is replaced by each
                // later one. Class 0 follows the same scheme in cur_mark.
                if (sa_first_mark(cur_ptr) == TEX_NULL) {
                    sa_first_mark(cur_ptr) = mark_ptr(p);
                    add_token_ref(mark_ptr(p));
                }
                if (sa_bot_mark(cur_ptr) != TEX_NULL)
                    delete_token_ref(sa_bot_mark(cur_ptr));
                sa_bot_mark(cur_ptr) = mark_ptr(p);
                add_token_ref(mark_ptr(p));
            } else {
                if (cur_mark[first_mark_code] == TEX_NULL) {
                    cur_mark[first_mark_code] = mark_ptr(p);
                    add_token_ref(mark_ptr(p));
                }
                if (cur_mark[bot_mark_code] != TEX_NULL)
                    delete_token_ref(cur_mark[bot_mark_code]);
                cur_mark[bot_mark_code] = mark_ptr(p);
                add_token_ref(mark_ptr(p));
            }
        }
        prev_p = p;
        p = link(prev_p);
    }
    glue_par(split_top_skip_code) = save_split_top_skip;

    // Everything from the break on goes back in front of the waiting contributions. If there were
    // none, the old page tail becomes the tail of that list.
    if (p != TEX_NULL) {
        if (link(contrib_head) == TEX_NULL)
            set_contrib_tail(page_tail);
        link(page_tail) = link(contrib_head);
        link(contrib_head) = p;
        link(prev_p) = TEX_NULL;
    }
    int32_t save_vbadness = int_par(vbadness_code);
    // These two settings keep vpackage quiet about a badly filled page; they are restored straight
    // after.
    int_par(vbadness_code) = inf_bad;
    int32_t save_vfuzz = dimen_par(vfuzz_code);
    dimen_par(vfuzz_code) = max_dimen;
    // Packed to exactly the goal at the best break, with the depth limited to the frozen
    // \maxdepth.
    box_reg(255) = vpackage(link(page_head), best_page_goal, 0, page_max_depth);
    int_par(vbadness_code) = save_vbadness;
    dimen_par(vfuzz_code) = save_vfuzz;
    // max_halfword means that no glue is held; any other value owns one reference.
    if (last_glue != max_halfword)
        delete_glue_ref(last_glue);
    page_contents = page_empty;
    page_tail = page_head;
    link(page_head) = TEX_NULL;
    last_glue = max_halfword;
    last_penalty = 0;
    last_kern = 0;
    last_node_type = -1;
    page_depth() = 0;
    page_max_depth = 0;
    // Held insertions become the start of the next page list until the output routine ends or the
    // default output below moves them on.
    if (q != hold_head) {
        link(page_head) = link(hold_head);
        page_tail = q;
    }
    int32_t r = link(page_ins_head);
    while (r != page_ins_head) {
        q = link(r);
        free_node(r, page_ins_node_size);
        r = q;
    }
    // A head that links to itself is the empty class list.
    link(page_ins_head) = page_ins_head;

    if (sa_root[mark_val] != TEX_NULL && do_marks(2, 0, sa_root[mark_val]))
        sa_root[mark_val] = TEX_NULL;
    // A page without marks gets its top mark as first mark too.
    if (cur_mark[top_mark_code] != TEX_NULL && cur_mark[first_mark_code] == TEX_NULL) {
        cur_mark[first_mark_code] = cur_mark[top_mark_code];
        add_token_ref(cur_mark[top_mark_code]);
    }

    if (equiv(output_routine_loc) != TEX_NULL) {
        // With too many cycles without a \shipout the routine is not started; after the error,
        // control falls through to the default output, which ships the page.
        if (dead_cycles >= int_par(max_dead_cycles_code)) {
            error_here_with_diagnostic("Output loop---");
            print_int(dead_cycles);
            print_cstr(" consecutive dead cycles");
            capture_to_diagnostic(NULL);
            help_lines(3, "I've concluded that your \\output is awry; it never does a",
                       "\\shipout, so I'm shipping \\box255 out myself. Next time",
                       "increase \\maxdeadcycles if you want me to be more patient!");
            error();
        } else {
            // Must be set before the routine runs, because build_page returns at once while it is
            // true.
            output_active = true;
            dead_cycles++;
            push_nest();
            cur_list.mode = -vmode;
            prev_depth() = ignore_depth;
            mode_line() = -line;
            begin_token_list(equiv(output_routine_loc), output_text);
            new_save_level(output_group);
            normal_paragraph();
            // Consumes the brace that opens the routine's token list. The body is executed after
            // this function has returned.
            scan_left_brace();
            return;
        }
    }

    /* the default output: ship the page as it is */
    if (link(page_head) != TEX_NULL) {
        if (link(contrib_head) == TEX_NULL)
            set_contrib_tail(page_tail);
        else
            link(page_tail) = link(contrib_head);
        link(contrib_head) = link(page_head);
        link(page_head) = TEX_NULL;
        page_tail = page_head;
    }
    flush_node_list(page_disc());
    page_disc() = TEX_NULL;
    ship_out(box_reg(255));
    // The register must be void when the next page fires, or the check near the top would
    // complain.
    box_reg(255) = TEX_NULL;
}

/* ---------------------------------------------------------------- build_page */

/* An insertion joins the page: find or create its class record, then fit
 * it whole or split it. */
static void page_insertion(int32_t p)
{
    if (page_contents == page_empty)
        freeze_page_specs(inserts_only);
    int32_t n = subtype(p);
    int32_t r = page_ins_head;
    // Stops at the record for n or at the one after which it belongs. At the end of the circle it
    // relies on the head's subtype being greater than n.
    while (n >= subtype(link(r)))
        r = link(r);
    if (subtype(r) != n) {
        int32_t q = get_node(page_ins_node_size);
        link(q) = link(r);
        link(r) = q;
        r = q;
        subtype(r) = (uint16_t) n;
        type(r) = inserting;
        ensure_vbox(n);
        // Material already in the class box counts against the \dimen limit and the page, as if it
        // had been inserted here.
        if (box_reg(n) == TEX_NULL)
            height(r) = 0;
        else
            height(r) = wrap_add(height(box_reg(n)), depth(box_reg(n)));
        best_ins_ptr(r) = TEX_NULL;
        q = skip(n);
        int32_t h = scaled_by_count(height(r), n);
        // The class's \skip is charged once, with the first insertion of the class; its stretch
        // and shrink join those of the page.
        page_goal() = wrap_sub(wrap_sub(page_goal(), h), width(q));
        page_so_far[2 + stretch_order(q)] = wrap_add(page_so_far[2 + stretch_order(q)], stretch(q));
        page_shrink() = wrap_add(page_shrink(), shrink(q));
        if (shrink_order(q) != normal && shrink(q) != 0) {
            error_here_with_diagnostic("Infinite glue shrinkage inserted from ");
            print_esc_cstr("skip");
            print_int(n);
            capture_to_diagnostic(NULL);
            help_lines(3, "The correction glue for page breaking with insertions",
                       "must have finite shrinkability. But you may proceed,",
                       "since the offensive shrinkability has been made finite.");
            error();
        }
    }
    // This insertion cannot go on the page once its class was split, so its floating cost is
    // charged to every later break.
    if (type(r) == split_up) {
        insert_penalties = wrap_add(insert_penalties, float_cost(p));
        return;
    }
    last_ins_ptr(r) = p;
    // Room left if the page shrinks fully. With a goal of 600pt, a total of 500pt, a depth of 3pt
    // and 10pt of shrink it is 107pt; a 100pt insertion fits and lowers the goal to 500pt.
    int32_t delta = wrap_add(wrap_sub(wrap_sub(page_goal(), page_total()), page_depth()), page_shrink());
    int32_t h = scaled_by_count(height(p), n);
    // A class whose scaled height is zero or negative fits even on a full page, but still has to
    // respect \dimen n.
    if ((h <= 0 || h <= delta) && wrap_add(height(p), height(r)) <= dimen(n)) {
        page_goal() = wrap_sub(page_goal(), h);
        height(r) = wrap_add(height(r), height(p));
        return;
    }
    int32_t w;
    // Such a class uses up no page room, so only the \dimen limit below restricts the split.
    if (count(n) <= 0) {
        w = max_dimen;
    } else {
        w = wrap_sub(wrap_sub(page_goal(), page_total()), page_depth());
        // Converts page room into insertion height, the reverse of scaled_by_count. At a count of
        // 500, 100pt of room takes about 200pt of insertion.
        if (count(n) != 1000)
            w = clamped_product(x_over_n(w, count(n)), 1000);
    }
    if (w > wrap_sub(dimen(n), height(r)))
        w = wrap_sub(dimen(n), height(r));
    // Returns the break node and leaves the size of the part before it in best_height_plus_depth.
    // That size is added to the record unscaled and then scaled for the page goal.
    int32_t q = vert_break(ins_ptr(p), w, depth(p));
    height(r) = wrap_add(height(r), best_height_plus_depth);
    if (count(n) != 1000)
        best_height_plus_depth = clamped_product(x_over_n(best_height_plus_depth, 1000), count(n));
    page_goal() = wrap_sub(page_goal(), best_height_plus_depth);
    type(r) = split_up;
    broken_ptr(r) = q;
    broken_ins(r) = p;
    // The break is at the end of the list, so nothing is left over; it is rewarded like a forced
    // break.
    if (q == TEX_NULL)
        insert_penalties = wrap_add(insert_penalties, eject_penalty);
    else if (type(q) == penalty_node)
        insert_penalties = wrap_add(insert_penalties, penalty(q));
}

// Runs until the contributions are used up, an output routine starts, or a final kern has to wait
// for its successor.
void build_page(void)
{
    if (link(contrib_head) == TEX_NULL || output_active)
        return;
    do {
        int32_t p = link(contrib_head);
        // The record of the last item holds its own glue reference, because the node may be
        // discarded further down.
        if (last_glue != max_halfword)
            delete_glue_ref(last_glue);
        last_penalty = 0;
        last_kern = 0;
        // Shifted by one so that a node of type 0 differs from other values; an empty page has -1.
        last_node_type = type(p) + 1;
        if (type(p) == glue_node) {
            last_glue = glue_ptr(p);
            add_glue_ref(last_glue);
        } else {
            last_glue = max_halfword;
            if (type(p) == penalty_node)
                last_penalty = penalty(p);
            else if (type(p) == kern_node)
                last_kern = width(p);
        }

        enum { test_break, update_heights, contribute, discard } action;
        int32_t pi = 0;
        switch (type(p)) {
        case hlist_node:
        case vlist_node:
        case rule_node:
            if (page_contents < box_there) {
                if (page_contents == page_empty)
                    freeze_page_specs(box_there);
                else
                    page_contents = box_there;
                // The first box of a page gets \topskip glue in front, reduced by the box's
                // height. With 10pt of glue a 7pt box gets 3pt and a 12pt box gets 0.
                int32_t q = new_skip_param(top_skip_code);
                if (width(temp_ptr) > height(p))
                    width(temp_ptr) = wrap_sub(width(temp_ptr), height(p));
                else
                    width(temp_ptr) = 0;
                link(q) = p;
                link(contrib_head) = q;
                // The box stays on the list. The next round contributes the glue, and the round
                // after that meets the box again with page_contents at box_there.
                continue;
            }
            // The depth of the previous item turns into inner height once something follows it.
            page_total() = wrap_add(page_total(), wrap_add(page_depth(), height(p)));
            page_depth() = depth(p);
            action = contribute;
            break;
        case whatsit_node:
            if (subtype(p) == pic_node || subtype(p) == pdf_node) {
                page_total() = wrap_add(page_total(), wrap_add(page_depth(), height(p)));
                page_depth() = depth(p);
            }
            action = contribute;
            break;
        case glue_node:
            if (page_contents < box_there)
                action = discard;
            else if (type(page_tail) < math_node)
                action = test_break;
            else
                action = update_heights;
            break;
        case kern_node:
            if (page_contents < box_there) {
                // Whether a kern is a legal break depends on the next node, so it stays on the
                // list until that one arrives.
                action = discard;
            } else if (link(p) == TEX_NULL) {
                return;
            } else if (type(link(p)) == glue_node) {
                action = test_break;
            } else {
                action = update_heights;
            }
            break;
        case penalty_node:
            if (page_contents < box_there) {
                action = discard;
            } else {
                pi = penalty(p);
                action = test_break;
            }
            break;
        case mark_node: action = contribute; break;
        case ins_node:
            page_insertion(p);
            action = contribute;
            break;
        default: confusion("page");
        }

        if (action == test_break) {
            if (pi < inf_penalty) {
                int32_t b;
                if (page_total() < page_goal()) {
                    // Any infinite stretch fills the page without badness.
                    if (page_so_far[3] != 0 || page_so_far[4] != 0 || page_so_far[5] != 0)
                        b = 0;
                    else
                        b = badness(wrap_sub(page_goal(), page_total()), page_so_far[2]);
                } else if (wrap_sub(page_total(), page_goal()) > page_shrink()) {
                    // Even with all its shrink used the page is too long. Later breaks can hardly
                    // improve that, so this cost triggers fire_up below.
                    b = awful_bad;
                } else {
                    b = badness(wrap_sub(page_total(), page_goal()), page_shrink());
                }
                int32_t c;
                if (b < awful_bad) {
                    // A forced break costs just its penalty, however badly the page is filled.
                    if (pi <= eject_penalty)
                        c = pi;
                    else if (b < inf_bad)
                        c = wrap_add(b + pi, insert_penalties);
                    else
                        c = deplorable;
                } else {
                    c = b;
                }
                if (insert_penalties >= 10000)
                    c = awful_bad;
                // Equal costs favour the later break, which gives the fuller page.
                if (c <= best_page_cost) {
                    best_page_break_node = p;
                    best_page_goal = page_goal();
                    best_page_cost = c;
                    // Freezes which insertion of each class goes with this break; those arriving
                    // later will wait.
                    for (int32_t r = link(page_ins_head); r != page_ins_head; r = link(r))
                        best_ins_ptr(r) = last_ins_ptr(r);
                }
                if (c == awful_bad || pi <= eject_penalty) {
                    fire_up(p);
                    if (output_active)
                        return;
                    // The page was shipped directly. The contributions now start with the material
                    // after the break, so the loop goes on with a fresh page.
                    continue;
                }
            }
            if (type(p) < glue_node || type(p) > kern_node)
                action = contribute;
            else
                action = update_heights;
        }
        if (action == update_heights) {
            int32_t q;
            // Kern nodes and glue specs both keep their size in width, so q can stand for either
            // one below.
            if (type(p) == kern_node) {
                q = p;
            } else {
                q = glue_ptr(p);
                page_so_far[2 + stretch_order(q)] = wrap_add(page_so_far[2 + stretch_order(q)], stretch(q));
                page_shrink() = wrap_add(page_shrink(), shrink(q));
                if (shrink_order(q) != normal && shrink(q) != 0) {
                    error_here_with_diagnostic("Infinite glue shrinkage found on current page");
                    capture_to_diagnostic(NULL);
                    help_lines(4, "The page about to be output contains some infinitely",
                               "shrinkable glue, e.g., `\\vss' or `\\vskip 0pt minus 1fil'.",
                               "Such glue doesn't belong there; but you can safely proceed,",
                               "since the offensive shrinkability has been made finite.");
                    error();
                    // The glue gets a private spec with finite shrink, because the old one may be
                    // shared with other nodes.
                    int32_t r = new_spec(q);
                    shrink_order(r) = normal;
                    delete_glue_ref(q);
                    glue_ptr(p) = r;
                    q = r;
                }
            }
            page_total() = wrap_add(page_total(), wrap_add(page_depth(), width(q)));
            page_depth() = 0;
            action = contribute;
        }
        if (action == contribute) {
            // Depth beyond the limit counts as height: with 5pt of depth and a limit of 2pt, the
            // total grows by 3pt and the depth becomes 2pt.
            if (page_depth() > page_max_depth) {
                page_total() = wrap_sub(wrap_add(page_total(), page_depth()), page_max_depth);
                page_depth() = page_max_depth;
            }
            link(page_tail) = p;
            page_tail = p;
            link(contrib_head) = link(p);
            link(p) = TEX_NULL;
        } else if (action == discard) {
            link(contrib_head) = link(p);
            link(p) = TEX_NULL;
            // With \savingvdiscards positive the dropped item is kept on the discard list instead
            // of being freed.
            if (int_par(saving_vdiscards_code) > 0) {
                if (page_disc() == TEX_NULL)
                    page_disc() = p;
                else
                    link(tail_page_disc()) = p;
                tail_page_disc() = p;
            } else {
                flush_node_list(p);
            }
        }
    } while (link(contrib_head) != TEX_NULL);
    // The list is empty now, so its tail must be the head again for the next append to work.
    set_contrib_tail(contrib_head);
}
