/* Box commands: making a box (\box, \copy, \lastbox, \vsplit, \hbox,
 * \vbox, \vtop), placing a finished box where its context says (the
 * current list with a shift, a box register, \shipout, leaders), packaging
 * an explicit box at the end of its group, taking boxes apart (\unhbox and
 * its family, \pagediscards, \splitdiscards), removing the last glue, kern
 * or penalty, and throwing away a register's box after an error. */
#include "xetex.h"

#include <stdlib.h>

int32_t cur_box;

static inline void tail_append(int32_t p)
{
    link(cur_list.tail) = p;
    cur_list.tail = p;
}

/* The box register n (0..32767); registers above 255 live in the sparse
 * tree. */
static int32_t fetch_box(int32_t n)
{
    if (n < 256)
        return box_reg(n);
    // The false argument means a missing element is not created, so an unused high register reads
    // as void. The result comes back in the shared cur_ptr.
    find_sa_element(box_val, n, false);
    return (cur_ptr == TEX_NULL) ? TEX_NULL : sa_ptr(cur_ptr);
}

/* Void a register directly, without a save-stack entry. */
static void change_box(int32_t n, int32_t v)
{
    // The old box is not freed here: begin_box and unpackage have already taken hold of it.
    if (n < 256) {
        box_reg(n) = v;
        return;
    }
    find_sa_element(box_val, n, false);
    if (cur_ptr != TEX_NULL) {
        sa_ptr(cur_ptr) = v;
        // The pair leaves the reference count as it was, but gives delete_sa_ref the chance to
        // drop an element whose value is now null.
        add_sa_ref(cur_ptr);
        delete_sa_ref(cur_ptr);
    }
}

/* Unlink tx, the last box or item of the current list, unless it sits in a
 * discretionary's replacement text. Returns true when it was removed. r is
 * the end-of-display math node that followed tx, or null. */
static bool remove_last_node(int32_t tx, bool math_end_follows)
{
    paragraph_loses(tx);
    if (!math_end_follows) {
        /* tx is the tail: the walk resumed from the list's remembered point
         * finds the node before it, so that a long paragraph whose lines all
         * end in \\ (and so in an \unskip) costs what its words cost. */
        list_walk_point word;
        list_walk_point w = list_walk_to_tail_pred(&word);
        if (w.skip > 0)
            return false;
        int32_t p = w.node;
        link(p) = TEX_NULL;
        if (!is_char_node(p) && type(p) == math_node && subtype(p) == begin_M_code)
            confusion("tail1");
        cur_list.tail = p;
        return true;
    }
    int32_t q = cur_list.head;
    int32_t p = TEX_NULL;
    int32_t r;
    do {
        r = p;
        p = q;
        // Nodes counted by replace_count belong to the discretionary, so the walk jumps over them.
        // With a count of 2 and tx the second of them, p lands on tx and the removal is refused,
        // which keeps the count true.
        if (!is_char_node(q) && type(q) == disc_node) {
            for (int32_t m = 1; m <= replace_count(q); m++)
                p = link(p);
            if (p == tx)
                return false;
        }
        q = link(p);
    } while (q != tx);
    q = link(tx);
    link(p) = q;
    // Cleared so that the caller can use or flush tx by itself.
    link(tx) = TEX_NULL;
    if (q == TEX_NULL) {
        if (!is_char_node(p) && type(p) == math_node && subtype(p) == begin_M_code)
            confusion("tail1");
        cur_list.tail = p;
    } else if (math_end_follows && !is_char_node(p) && type(p) == math_node && subtype(p) == begin_M_code) {
        /* The display's start and end markers enclose nothing now. */
        link(r) = TEX_NULL;
        // r trails p by one step, so it is the node before the start marker.
        cur_list.tail = r;
        free_node(p, medium_node_size);
        free_node(q, medium_node_size);
    }
    return true;
}

/* The last node of the current list, stepping back over a trailing
 * end-of-display math node; sets *math_end when it did. */
static int32_t last_list_item(bool *math_end)
{
    int32_t tx = cur_list.tail;
    *math_end = false;
    // The list is singly linked, so the node before the marker is found by walking from the head.
    if (!is_char_node(tx) && type(tx) == math_node && subtype(tx) == end_M_code) {
        int32_t r = cur_list.head;
        int32_t q;
        do {
            q = r;
            r = link(q);
        } while (r != tx);
        tx = q;
        *math_end = true;
    }
    return tx;
}

// Disposes of cur_box. box_context packs the destination and its argument into one number: below
// box_flag it is a shift, then come local registers, global registers, \shipout and the leader
// kinds. So box_flag + 5 stores into register 5, and global_box_flag + 5 does the same globally.
// The tests run upwards and depend on that order.
void box_end(int32_t box_context)
{
    if (box_context < box_flag) {
        if (cur_box != TEX_NULL) {
            shift_amount(cur_box) = box_context;
            if (abs(cur_list.mode) == vmode) {
                // A non-null tail means that material was moved out of this box while it was
                // packed. The pre_adjust list goes above the box and the adjust list below it; the
                // tails return to null so that a later box does not add them again.
                if (pre_adjust_tail != TEX_NULL) {
                    if (pre_adjust_head != pre_adjust_tail) {
                        link(cur_list.tail) = link(pre_adjust_head);
                        cur_list.tail = pre_adjust_tail;
                    }
                    pre_adjust_tail = TEX_NULL;
                }
                append_to_vlist(cur_box);
                if (adjust_tail != TEX_NULL) {
                    if (adjust_head != adjust_tail) {
                        link(cur_list.tail) = link(adjust_head);
                        cur_list.tail = adjust_tail;
                    }
                    adjust_tail = TEX_NULL;
                }
                // A positive mode is the outer vertical list, the one that feeds the page builder.
                if (cur_list.mode > 0)
                    build_page();
            } else {
                if (abs(cur_list.mode) == hmode) {
                    space_factor() = 1000;
                } else {
                    // Math lists are made of noads, so the box becomes the nucleus of a new one.
                    int32_t p = new_noad();
                    math_type(nucleus(p)) = sub_box;
                    info(nucleus(p)) = cur_box;
                    cur_box = p;
                }
                tail_append(cur_box);
            }
        }
    } else if (box_context < ship_out_flag) {
        int32_t a;
        if (box_context < global_box_flag) {
            cur_val = box_context - box_flag;
            a = 0;
        } else {
            cur_val = box_context - global_box_flag;
            a = 4;
        }
        // No test for null in this branch: storing a void box empties the register.
        if (cur_val < 256) {
            if (a >= 4)
                geq_define(box_base + cur_val, box_ref, cur_box);
            else
                eq_define(box_base + cur_val, box_ref, cur_box);
        } else {
            find_sa_element(box_val, cur_val, true);
            if (a >= 4)
                gsa_def(cur_ptr, cur_box);
            else
                sa_def(cur_ptr, cur_box);
        }
    } else if (cur_box != TEX_NULL) {
        if (box_context > ship_out_flag) {
            do {
                get_x_token();
            } while (cur_cmd == spacer || cur_cmd == relax);
            if ((cur_cmd == hskip && abs(cur_list.mode) != vmode) ||
                (cur_cmd == vskip && abs(cur_list.mode) == vmode)) {
                append_glue();
                // Maps leader_flag to a_leaders and leader_flag + 1 to a_leaders + 1, so both sets
                // of codes must keep the same order.
                subtype(cur_list.tail) = (uint16_t) (box_context - (leader_flag - a_leaders));
                leader_ptr(cur_list.tail) = cur_box;
            } else {
                error_here_with_diagnostic("Leaders not followed by proper glue");
                capture_to_diagnostic(nullptr);
                help_lines(3, "You should say `\\leaders <box or rule><hskip or vskip>'.",
                           "I found the <box or rule>, but there's no suitable",
                           "<hskip or vskip>, so I'm ignoring these leaders.");
                back_error();
                // The leaders are dropped and nothing else holds the box, so it is freed here.
                flush_node_list(cur_box);
            }
        } else {
            ship_out(cur_box);
        }
    }
}

// Boxes that are ready at once go to box_end at the bottom. An explicit \hbox, \vbox or \vtop just
// opens its group and list here and returns; package finishes it when the group ends.
void begin_box(int32_t box_context)
{
    switch (cur_chr) {
    case box_code:
        scan_register_num();
        cur_box = fetch_box(cur_val);
        change_box(cur_val, TEX_NULL);
        break;
    case copy_code:
        scan_register_num();
        cur_box = copy_node_list(fetch_box(cur_val));
        break;
    case last_box_code:
        cur_box = TEX_NULL;
        if (abs(cur_list.mode) == mmode) {
            you_cant();
            help_lines(1, "Sorry; this \\lastbox will be void.");
            error();
        } else if (cur_list.mode == vmode && cur_list.head == cur_list.tail) {
            you_cant();
            help_lines(2, "Sorry...I usually can't take things from the current page.",
                       "This \\lastbox will therefore be void.");
            error();
        } else if (cur_list.head != cur_list.tail) {
            bool math_end;
            int32_t tx = last_list_item(&math_end);
            if (!is_char_node(tx) && (type(tx) == hlist_node || type(tx) == vlist_node)) {
                if (remove_last_node(tx, math_end)) {
                    cur_box = tx;
                    shift_amount(cur_box) = 0;
                }
            }
        }
        break;
    case vsplit_code: {
        scan_register_num();
        // scan_dimen overwrites cur_val, so the register number is kept.
        int32_t n = cur_val;
        if (!scan_keyword("to")) {
            error_here_with_diagnostic("Missing `to' inserted");
            capture_to_diagnostic(nullptr);
            help_lines(2, "I'm working on `\\vsplit<box number> to <dimen>';", "will look for the <dimen> next.");
            error();
        }
        scan_dimen(false, false, false);
        cur_box = vsplit(n, cur_val);
        break;
    }
    default: {
        // cur_chr is vtop_code plus a mode, so \vtop itself gives 0. It gets its own group code
        // but is then built in vertical mode like \vbox.
        int32_t k = cur_chr - vtop_code;
        // Written at save_ptr without raising it; the true passed to scan_spec makes it keep this
        // word below its own two. package takes all three off and finds the context in saved(0).
        save_stack[save_ptr].b32.s1 = box_context;
        if (k == hmode) {
            // An \hbox going straight into a vertical list gets its own group code, since there
            // its inserts and \vadjust material can move out to the list around it.
            if (box_context < box_flag && abs(cur_list.mode) == vmode)
                scan_spec(adjusted_hbox_group, true);
            else
                scan_spec(hbox_group, true);
        } else {
            if (k == vmode) {
                scan_spec(vbox_group, true);
            } else {
                scan_spec(vtop_group, true);
                k = vmode;
            }
            // Runs after scan_spec has opened the group, so the reset of the paragraph parameters
            // ends with the box.
            normal_paragraph();
        }
        push_nest();
        cur_list.mode = (int16_t) -k;
        if (k == vmode) {
            prev_depth() = ignore_depth;
            if (equiv(every_vbox_loc) != TEX_NULL)
                begin_token_list(equiv(every_vbox_loc), every_vbox_text);
        } else {
            space_factor() = 1000;
            if (equiv(every_hbox_loc) != TEX_NULL)
                begin_token_list(equiv(every_hbox_loc), every_hbox_text);
        }
        return;
    }
    }
    box_end(box_context);
}

// Finds the box that a prefix such as \raise or \setbox asks for. A rule is accepted for leaders
// alone. With another token the token is put back and box_end is not called, so the context is
// dropped.
void scan_box(int32_t box_context)
{
    do {
        get_x_token();
    } while (cur_cmd == spacer || cur_cmd == relax);
    if (cur_cmd == make_box) {
        begin_box(box_context);
    } else if (box_context >= leader_flag && (cur_cmd == hrule || cur_cmd == vrule)) {
        cur_box = scan_rule_spec();
        box_end(box_context);
    } else {
        error_here_with_diagnostic("A <box> was supposed to be here");
        capture_to_diagnostic(nullptr);
        help_lines(3, "I was expecting to see \\hbox or \\vbox or \\copy or \\box or",
                   "something like that. So you might find something missing in",
                   "your output. But keep trying; you can fix this later.");
        back_error();
    }
}

void package(int32_t c)
{
    // Read before unsave, so values set inside the box govern its packing. The outer upwards
    // setting is kept in v and put back before box_end places the result.
    scaled d = dimen_par(box_max_depth_code);
    int32_t u = int_par(XeTeX_upwards_code);
    unsave();
    save_ptr -= 3;
    int32_t v = int_par(XeTeX_upwards_code);
    int_par(XeTeX_upwards_code) = u;
    if (cur_list.mode == -hmode) {
        cur_box = hpack(link(cur_list.head), saved(2), saved(1));
    } else {
        cur_box = vpackage(link(cur_list.head), saved(2), saved(1), d);
        if (c == vtop_code) {
            // The reference point moves to the first item's baseline while the total stays the
            // same. With height 30, depth 2 and a first item of height 7, the depth becomes 2 - 7
            // + 30 = 25 and the height 7. If the list is empty or starts with something other than
            // a box or rule, the height is 0.
            scaled h = 0;
            int32_t p = list_ptr(cur_box);
            if (p != TEX_NULL && type(p) <= rule_node)
                h = height(p);
            depth(cur_box) = depth(cur_box) - h + height(cur_box);
            height(cur_box) = h;
        }
    }
    int_par(XeTeX_upwards_code) = v;
    // Returns to the enclosing list first, because box_end appends to cur_list.
    pop_nest();
    box_end(saved(0));
}

void unpackage(void)
{
    int32_t p;
    if (cur_chr > copy_code) {
        /* \pagediscards, \splitdiscards */
        link(cur_list.tail) = disc_ptr[cur_chr];
        // The register gives up its list, so the same nodes cannot be linked in twice.
        disc_ptr[cur_chr] = TEX_NULL;
    } else {
        int32_t c = cur_chr;
        scan_register_num();
        p = fetch_box(cur_val);
        if (p == TEX_NULL)
            return;
        if (abs(cur_list.mode) == mmode || (abs(cur_list.mode) == vmode && type(p) != vlist_node) ||
            (abs(cur_list.mode) == hmode && type(p) != hlist_node)) {
            error_here_with_diagnostic("Incompatible list can't be unboxed");
            capture_to_diagnostic(nullptr);
            help_lines(3, "Sorry, Pandora. (You sneaky devil.)",
                       "I refuse to unbox an \\hbox in vertical mode or vice versa.",
                       "And I can't open any boxes in math mode.");
            error();
            return;
        }
        if (c == copy_code) {
            link(cur_list.tail) = copy_node_list(list_ptr(p));
        } else {
            link(cur_list.tail) = list_ptr(p);
            change_box(cur_val, TEX_NULL);
            free_node(p, box_node_size);
        }
    }
    /* Margin kerns belong to the line they were made for. */
    while (link(cur_list.tail) != TEX_NULL) {
        // The tail stays put after a removal, so two margin kerns in a row are both dropped. The
        // loop also carries the tail to the end of the material just linked in.
        int32_t r = link(cur_list.tail);
        if (!is_char_node(r) && type(r) == margin_kern_node) {
            link(cur_list.tail) = link(r);
            free_node(r, margin_kern_node_size);
        } else {
            cur_list.tail = r;
        }
    }
}

void delete_last(void)
{
    if (cur_list.mode == vmode && cur_list.tail == cur_list.head) {
        if (cur_chr != glue_node || last_glue != max_halfword) {
            you_cant();
            if (cur_chr == kern_node)
                help_lines(2, "Sorry...I usually can't take things from the current page.",
                           "Try `I\\kern-\\lastkern' instead.");
            else if (cur_chr != glue_node)
                help_lines(2, "Sorry...I usually can't take things from the current page.",
                           "Perhaps you can make the output routine do it.");
            else
                help_lines(2, "Sorry...I usually can't take things from the current page.",
                           "Try `I\\vskip-\\lastskip' instead.");
            error();
        }
        return;
    }
    if (cur_list.head == cur_list.tail)
        return;
    bool math_end;
    int32_t tx = last_list_item(&math_end);
    if (!is_char_node(tx) && type(tx) == cur_chr) {
        if (remove_last_node(tx, math_end))
            flush_node_list(tx);
    }
}

// Completes an error message begun by the caller, shows the register's box in the log and voids
// the register. It uses box_reg directly, so n must be below 256.
void box_error(int32_t n)
{
    error();
    begin_diagnostic();
    print_nl_cstr("");
    diagnostic_begin_capture_warning_here();
    print_cstr("The following box has been deleted:");
    show_box(box_reg(n));
    capture_to_diagnostic(nullptr);
    end_diagnostic(true);
    flush_node_list(box_reg(n));
    box_reg(n) = TEX_NULL;
}
