/* The endings of the groups that build something when their right brace
 * comes: an \insert or \vadjust, the output routine, a math group and a
 * \vcenter. The others (boxes, discretionaries, alignments, choices) end in
 * the routines of their own constructions. */
#include "xetex.h"

#include <stdlib.h>

static inline void tail_append(int32_t p)
{
    link(cur_list.tail) = p;
    cur_list.tail = p;
}

// The parameters are read before unsave, which would bring back their values from outside the
// group. The extra reference keeps q alive until the insertion takes it over or, for number 255,
// the adjustment, it is dropped.
void end_insert_group(void)
{
    end_graf();
    int32_t q = glue_par(split_top_skip_code);
    add_glue_ref(q);
    scaled d = dimen_par(split_max_depth_code);
    int32_t f = int_par(floating_penalty_code);
    unsave();
    save_ptr -= 2;
    int32_t p = vpack(link(cur_list.head), 0, additional);
    pop_nest();
    if (saved(0) < 255) {
        int32_t r = get_node(ins_node_size);
        type(r) = ins_node;
        subtype(r) = (uint16_t) saved(0);
        height(r) = height(p) + depth(p);
        ins_ptr(r) = list_ptr(p);
        split_top_ptr(r) = q;
        depth(r) = d;
        float_cost(r) = f;
        tail_append(r);
    } else {
        int32_t r = get_node(small_node_size);
        type(r) = adjust_node;
        subtype(r) = (uint16_t) saved(1);
        adjust_ptr(r) = list_ptr(p);
        tail_append(r);
        delete_glue_ref(q);
    }
    // The contents now belong to the new node, so just the box node around them is freed.
    free_node(p, box_node_size);
    if (nest_ptr == 0)
        build_page();
}

// Joins what is left for the next page in the order held-over page list, output routine's own
// list, waiting contributions. output_active is cleared before build_page, which runs last, after
// pop_nest has returned to the outer list.
void end_output_group(void)
{
    if (cur_input.state != token_list || cur_input.loc != TEX_NULL ||
        (cur_input.index != output_text && cur_input.index != backed_up)) {
        error_here_with_diagnostic("Unbalanced output routine");
        capture_to_diagnostic(nullptr);
        help_lines(2, "Your sneaky output routine has problematic {'s and/or }'s.",
                   "I can't handle that very well; good luck.");
        error();
        /* Only a token list can be used up; text read from a file never is. */
        while (cur_input.state == token_list && cur_input.loc != TEX_NULL)
            get_token();
    }
    if (cur_input.state == token_list)
        end_token_list();
    end_graf();
    unsave();
    output_active = false;
    insert_penalties = 0;
    if (box_reg(255) != TEX_NULL) {
        error_here_with_diagnostic("Output routine didn't use all of ");
        print_esc_cstr("box");
        print_int(255);
        capture_to_diagnostic(nullptr);
        help_lines(3, "Your \\output commands should empty \\box255,", "e.g., by saying `\\shipout\\box255'.",
                   "Proceed; I'll discard its present contents.");
        box_error(255);
    }
    if (cur_list.tail != cur_list.head) {
        link(page_tail) = link(cur_list.head);
        page_tail = cur_list.tail;
    }
    if (link(page_head) != TEX_NULL) {
        // With no contributions waiting, the outermost list's tail must move to the end of the
        // material put in front.
        if (link(contrib_head) == TEX_NULL)
            nest[0].tail = page_tail;
        link(page_tail) = link(contrib_head);
        link(contrib_head) = link(page_head);
        link(page_head) = TEX_NULL;
        page_tail = page_head;
    }
    flush_node_list(disc_ptr[last_box_code]);
    disc_ptr[last_box_code] = TEX_NULL;
    pop_nest();
    build_page();
}

// saved(0) is the address of the noad field that receives the finished list. The group is
// simplified when it holds a single noad.
void end_math_group(void)
{
    unsave();
    save_ptr--;
    math_type(saved(0)) = sub_mlist;
    int32_t p = fin_mlist(TEX_NULL);
    info(saved(0)) = p;
    if (p != TEX_NULL && link(p) == TEX_NULL) {
        if (type(p) == ord_noad) {
            // A lone ordinary noad without scripts gives its nucleus straight to the field, so a
            // braced x acts like x itself.
            if (math_type(subscr(p)) == empty && math_type(supscr(p)) == empty) {
                mem[saved(0)] = mem[nucleus(p)];
                free_node(p, noad_size);
            }
        } else if (type(p) == accent_noad && saved(0) == nucleus(cur_list.tail) && type(cur_list.tail) == ord_noad) {
            // The list is linked one way, so the node before the tail must be searched for from
            // the head. The accent noad then replaces the ordinary noad that was to hold it.
            int32_t q = cur_list.head;
            while (link(q) != cur_list.tail)
                q = link(q);
            link(q) = p;
            free_node(cur_list.tail, noad_size);
            cur_list.tail = p;
        }
    }
}

// The paragraph is ended and the group closed before packing; saved(1) and saved(0) hold the size
// and its mode from the group's start. The box becomes the nucleus of a new noad in the outer
// list.
void end_vcenter_group(void)
{
    end_graf();
    unsave();
    save_ptr -= 2;
    int32_t p = vpack(link(cur_list.head), saved(1), saved(0));
    pop_nest();
    tail_append(new_noad());
    type(cur_list.tail) = vcenter_noad;
    math_type(nucleus(cur_list.tail)) = sub_box;
    info(nucleus(cur_list.tail)) = p;
}
