/* Node memory: the one-word free list, the first-fit allocator of
 * variable-size memory, the constructors of the common list nodes, and the
 * routines that free or copy whole node lists with everything they own. */
#include "xetex.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

memory_cell *mem;
int32_t lo_mem_max;
int32_t hi_mem_min;
int32_t mem_end;
int32_t rover;
int32_t avail;
int32_t var_used;
int32_t dyn_used;
int32_t temp_ptr;

/* The variable-size region grows ahead of what it holds (see growth_step):
 * when the one-word region reaches it, the free room at its top goes back,
 * so that memory runs out only where both regions are full. Whether the
 * one-word region may go on. */
static bool give_back_region_top(void)
{
    (void) get_node(0x40000000); /* merges every free block */
    int32_t p = rover;
    while (p + node_size(p) != lo_mem_max) {
        p = rlink(p);
        if (p == rover)
            return false;
    }
    /* the ring keeps a block, and a format at least this much above the
     * static nodes */
    int32_t top = std::max(rlink(p) != p ? p : p + 2, lo_mem_stat_max + 1000);
    if (top > p && top - p < 2)
        top = p + 2;
    if (top >= lo_mem_max)
        return false;
    if (top == p) {
        int32_t next = rlink(p);
        llink(next) = llink(p);
        rlink(llink(p)) = next;
        if (rover == p)
            rover = next;
    } else {
        node_size(p) = top - p;
    }
    lo_mem_max = top;
    link(lo_mem_max) = TEX_NULL;
    info(lo_mem_max) = TEX_NULL;
    return hi_mem_min > lo_mem_max;
}

int32_t get_avail(void)
{
    int32_t p = avail;
    if (p != TEX_NULL) {
        avail = link(avail);
    } else if (mem_end < mem_max) {
        mem_end++;
        p = mem_end;
    } else {
        hi_mem_min--;
        p = hi_mem_min;
        if (hi_mem_min <= lo_mem_max && !give_back_region_top()) {
            runaway();
            overflow("main memory size", main_memory_size);
        }
    }
    link(p) = TEX_NULL;
    dyn_used++;
    return p;
}

void flush_list(int32_t p)
{
    if (p == TEX_NULL)
        return;
    int32_t r = p, q;
    do {
        q = r;
        r = link(r);
        dyn_used--;
    } while (r != TEX_NULL);
    link(q) = avail;
    avail = p;
}

/* Freed blocks of the small sizes most nodes have wait on a list of their
 * size for the next request of that size, instead of going back to the
 * first-fit ring. In the ring they would lie between nodes that stay, too
 * small for larger requests, which would walk past all of them: a long
 * paragraph, whose words stay until its lines are shipped out, would fill
 * the ring with them and cost the square of its length. They are still free
 * memory: when the ring cannot serve a request they go back to it before
 * the region grows, so that the region grows, and memory runs out, where it
 * would without the lists; and they go back before the memory is dumped. */
constexpr int32_t quick_node_max = 16;
/* Each list is an array, newest last: taking a block reads nothing in it,
 * and the blocks lie all over memory, which a chain through them would
 * visit one at a time, each a wait on memory. */
static std::vector<int32_t> quick_nodes[quick_node_max + 1];

void reset_quick_nodes(void)
{
    for (std::vector<int32_t> &q : quick_nodes)
        q.clear();
}

/* A free block waiting on the list of its size: its link is not the ring's
 * mark, so that a walk does not merge it. */
static void quick_insert(int32_t p, int32_t s)
{
    link(p) = TEX_NULL;
    quick_nodes[s].push_back(p);
}

static void ring_insert(int32_t p, int32_t s)
{
    node_size(p) = s;
    link(p) = empty_flag;
    int32_t q = llink(rover);
    llink(p) = q;
    rlink(p) = rover;
    llink(rover) = p;
    rlink(q) = p;
}

/* Whether any block went back to the ring. */
static bool return_quick_nodes(void)
{
    bool any = false;
    for (int32_t s = 0; s <= quick_node_max; s++) {
        std::vector<int32_t> &q = quick_nodes[s];
        /* newest first, as they would be taken; each block is written, and
         * the ones a few places on are asked for while this one waits */
        constexpr size_t ahead = 16;
        for (size_t k = q.size(); k-- > 0;) {
            if (k >= ahead)
                __builtin_prefetch(&mem[q[k - ahead]], 1);
            ring_insert(q[k], s);
        }
        any = any || !q.empty();
        q.clear();
    }
    return any;
}

/* A block of s words at r, handed out. */
static int32_t node_taken(int32_t r, int32_t s)
{
    link(r) = TEX_NULL;
    var_used += s;
    if (s >= medium_node_size) {
        sync_tag(r, s) = cur_input.synctex_tag;
        sync_line(r, s) = line;
    }
    return r;
}

/* How far the variable-size region grows when no free block can serve a
 * request. Each growth is preceded by a walk of the whole ring, which holds
 * a number of holes that grows with what the region keeps (a long
 * paragraph's words): growing by a fixed amount would make that walk once
 * per fixed amount, the square of the paragraph in all. Growing by a part
 * of the region makes the walks few; the part is also held to a small share
 * of the room left between the two regions, so that the one-word region
 * loses little of it to variable-size room that is never used. */
int32_t growth_step(int32_t region, int32_t room)
{
    return std::max<int32_t>(1000, std::min<int32_t>(region / 8, room / 16));
}

int32_t get_node(int32_t s)
{
    if (s <= quick_node_max && !quick_nodes[s].empty()) {
        int32_t r = quick_nodes[s].back();
        quick_nodes[s].pop_back();
        return node_taken(r, s);
    }
    /* a request no block can serve merges every free block: it leaves
     * them all in the ring */
    bool sorting_out = s != 0x40000000;
    bool returned = false;
restart:
    int32_t p = rover;
    for (;;) {
        int32_t q = p + node_size(p);
        while (is_empty(q)) {
            int32_t t = rlink(q);
            if (q == rover)
                rover = t;
            llink(t) = llink(q);
            rlink(llink(q)) = t;
            q = q + node_size(q);
        }
        int32_t r = q - s;
        if (r > p + 1) {
            node_size(p) = r - p;
            rover = p;
            return node_taken(r, s);
        }
        if (r == p && rlink(p) != p) {
            rover = rlink(p);
            int32_t t = llink(p);
            llink(rover) = t;
            rlink(t) = rover;
            return node_taken(r, s);
        }
        int32_t next = rlink(p);
        if (sorting_out && q - p <= quick_node_max && next != p) {
            /* a small block this request walked past: on the list of its
             * size it serves a request of that size at once, where in the
             * ring every larger request would walk past it again */
            int32_t t = llink(p);
            llink(next) = t;
            rlink(t) = next;
            quick_insert(p, q - p);
            if (p == rover) {
                /* the walk starts again from the block after it */
                rover = next;
                p = next;
                continue;
            }
        } else {
            node_size(p) = q - p;
        }
        p = next;
        if (p == rover)
            break;
    }

    /* the waiting blocks go back once, merged with their free neighbours
     * by the walk that follows, before the region grows */
    if (!returned && return_quick_nodes()) {
        returned = true;
        goto restart;
    }
    if (s == 0x40000000)
        return max_halfword;

    if (lo_mem_max + 2 < hi_mem_min && lo_mem_max + 2 <= max_halfword) {
        int32_t t;
        int32_t step = growth_step(lo_mem_max - mem_bot, hi_mem_min - lo_mem_max);
        if (hi_mem_min - lo_mem_max >= 2 * step - 2)
            t = lo_mem_max + step;
        else
            t = lo_mem_max + 1 + (hi_mem_min - lo_mem_max) / 2;
        p = llink(rover);
        int32_t q = lo_mem_max;
        rlink(p) = q;
        llink(rover) = q;
        if (t > max_halfword)
            t = max_halfword;
        rlink(q) = rover;
        llink(q) = p;
        link(q) = empty_flag;
        node_size(q) = t - q;
        lo_mem_max = t;
        link(lo_mem_max) = TEX_NULL;
        info(lo_mem_max) = TEX_NULL;
        rover = q;
        goto restart;
    }
    if (sorting_out) {
        /* nowhere to grow: before memory runs out, every free block is
         * merged with its neighbours, as the blocks sorted out were not */
        sorting_out = false;
        returned = false;
        goto restart;
    }
    overflow("main memory size", main_memory_size);
}

void free_node(int32_t p, int32_t s)
{
    var_used -= s;
    if (s <= quick_node_max) {
        quick_insert(p, s);
        return;
    }
    ring_insert(p, s);
}

int32_t new_null_box(void)
{
    int32_t p = get_node(box_node_size);
    type(p) = hlist_node;
    subtype(p) = 0;
    width(p) = 0;
    depth(p) = 0;
    height(p) = 0;
    shift_amount(p) = 0;
    list_ptr(p) = TEX_NULL;
    glue_sign(p) = normal;
    glue_order(p) = normal;
    glue_set(p) = 0.0;
    return p;
}

int32_t new_rule(void)
{
    int32_t p = get_node(rule_node_size);
    type(p) = rule_node;
    subtype(p) = 0;
    width(p) = null_flag;
    depth(p) = null_flag;
    height(p) = null_flag;
    return p;
}

int32_t new_ligature(int32_t f, uint16_t c, int32_t q)
{
    int32_t p = get_node(small_node_size);
    type(p) = ligature_node;
    font(lig_char(p)) = (uint16_t) f;
    character(lig_char(p)) = c;
    lig_ptr(p) = q;
    subtype(p) = 0;
    return p;
}

int32_t new_lig_item(uint16_t c)
{
    int32_t p = get_node(small_node_size);
    character(p) = c;
    lig_ptr(p) = TEX_NULL;
    return p;
}

int32_t new_disc(void)
{
    int32_t p = get_node(small_node_size);
    type(p) = disc_node;
    replace_count(p) = 0;
    pre_break(p) = TEX_NULL;
    post_break(p) = TEX_NULL;
    return p;
}

int32_t new_math(scaled w, small_number s)
{
    int32_t p = get_node(medium_node_size);
    type(p) = math_node;
    subtype(p) = s;
    width(p) = w;
    return p;
}

int32_t new_spec(int32_t p)
{
    int32_t q = get_node(glue_spec_size);
    mem[q] = mem[p];
    glue_ref_count(q) = TEX_NULL;
    width(q) = width(p);
    stretch(q) = stretch(p);
    shrink(q) = shrink(p);
    return q;
}

int32_t new_param_glue(small_number n)
{
    int32_t p = get_node(medium_node_size);
    type(p) = glue_node;
    subtype(p) = n + 1;
    leader_ptr(p) = TEX_NULL;
    int32_t q = glue_par(n);
    glue_ptr(p) = q;
    add_glue_ref(q);
    return p;
}

int32_t new_glue(int32_t q)
{
    int32_t p = get_node(medium_node_size);
    type(p) = glue_node;
    subtype(p) = normal;
    leader_ptr(p) = TEX_NULL;
    glue_ptr(p) = q;
    add_glue_ref(q);
    return p;
}

int32_t new_skip_param(small_number n)
{
    temp_ptr = new_spec(glue_par(n));
    int32_t p = new_glue(temp_ptr);
    glue_ref_count(temp_ptr) = TEX_NULL;
    subtype(p) = n + 1;
    return p;
}

int32_t new_kern(scaled w)
{
    int32_t p = get_node(medium_node_size);
    type(p) = kern_node;
    subtype(p) = normal;
    width(p) = w;
    return p;
}

int32_t new_penalty(int32_t m)
{
    int32_t p = get_node(medium_node_size);
    type(p) = penalty_node;
    subtype(p) = 0;
    penalty(p) = m;
    return p;
}

void delete_token_ref(int32_t p)
{
    if (token_ref_count(p) == TEX_NULL)
        flush_list(p);
    else
        token_ref_count(p)--;
}

void delete_glue_ref(int32_t p)
{
    if (glue_ref_count(p) == TEX_NULL)
        free_node(p, glue_spec_size);
    else
        glue_ref_count(p)--;
}

static void free_native_glyph_info(int32_t p)
{
    if (native_glyph_info_ptr(p) != nullptr) {
        free_glyph_info(native_glyph_info_ptr(p));
        native_glyph_info_ptr(p) = nullptr;
        native_glyph_count(p) = 0;
    }
}

void flush_node_list(int32_t p)
{
    while (p != TEX_NULL) {
        int32_t q = link(p);
        if (is_char_node(p)) {
            free_avail(p);
            dyn_used--;
        } else {
            switch (type(p)) {
            case hlist_node:
            case vlist_node:
            case unset_node:
                flush_node_list(list_ptr(p));
                free_node(p, box_node_size);
                goto done;
            case rule_node: free_node(p, rule_node_size); goto done;
            case ins_node:
                flush_node_list(ins_ptr(p));
                delete_glue_ref(split_top_ptr(p));
                free_node(p, ins_node_size);
                goto done;
            case whatsit_node:
                switch (subtype(p)) {
                case open_node: free_node(p, open_node_size); break;
                case write_node:
                case special_node:
                    delete_token_ref(write_tokens(p));
                    free_node(p, write_node_size);
                    break;
                case close_node:
                case language_node:
                case pdf_save_pos_node: free_node(p, small_node_size); break;
                case native_word_node:
                case native_word_node_AT:
                    free_native_glyph_info(p);
                    free_node(p, native_size(p));
                    break;
                case glyph_node: free_node(p, glyph_node_size); break;
                case pic_node:
                case pdf_node: free_node(p, pic_node_size_for(pic_path_length(p))); break;
                default: confusion("ext3");
                }
                goto done;
            case glue_node:
                delete_glue_ref(glue_ptr(p));
                if (leader_ptr(p) != TEX_NULL)
                    flush_node_list(leader_ptr(p));
                free_node(p, medium_node_size);
                goto done;
            case kern_node:
            case math_node:
            case penalty_node:
            case margin_kern_node:
            case style_node: free_node(p, medium_node_size); goto done;
            case ligature_node: flush_node_list(lig_ptr(p)); break;
            case mark_node: delete_token_ref(mark_ptr(p)); break;
            case disc_node:
                flush_node_list(pre_break(p));
                flush_node_list(post_break(p));
                break;
            case adjust_node: flush_node_list(adjust_ptr(p)); break;
            case choice_node:
                flush_node_list(display_mlist(p));
                flush_node_list(text_mlist(p));
                flush_node_list(script_mlist(p));
                flush_node_list(script_script_mlist(p));
                free_node(p, style_node_size);
                goto done;
            case ord_noad:
            case op_noad:
            case bin_noad:
            case rel_noad:
            case open_noad:
            case close_noad:
            case punct_noad:
            case inner_noad:
            case radical_noad:
            case over_noad:
            case under_noad:
            case vcenter_noad:
            case accent_noad:
                if (math_type(nucleus(p)) >= sub_box)
                    flush_node_list(info(nucleus(p)));
                if (math_type(supscr(p)) >= sub_box)
                    flush_node_list(info(supscr(p)));
                if (math_type(subscr(p)) >= sub_box)
                    flush_node_list(info(subscr(p)));
                if (type(p) == radical_noad)
                    free_node(p, radical_noad_size);
                else if (type(p) == accent_noad)
                    free_node(p, accent_noad_size);
                else
                    free_node(p, noad_size);
                goto done;
            case left_noad:
            case right_noad: free_node(p, noad_size); goto done;
            case fraction_noad:
                flush_node_list(info(numerator(p)));
                flush_node_list(info(denominator(p)));
                free_node(p, fraction_noad_size);
                goto done;
            default: confusion("flushing");
            }
            free_node(p, small_node_size);
        done:;
        }
        p = q;
    }
}

int32_t copy_node_list(int32_t p)
{
    int32_t h = get_avail();
    int32_t q = h;
    while (p != TEX_NULL) {
        int32_t words = 1;
        int32_t r;
        if (is_char_node(p)) {
            r = get_avail();
        } else {
            switch (type(p)) {
            case hlist_node:
            case vlist_node:
            case unset_node:
                r = get_node(box_node_size);
                mem[r + 7] = mem[p + 7];
                mem[r + 6] = mem[p + 6];
                mem[r + 5] = mem[p + 5];
                list_ptr(r) = copy_node_list(list_ptr(p));
                words = 5;
                break;
            case rule_node:
                r = get_node(rule_node_size);
                words = rule_node_size - 1;
                break;
            case ins_node:
                r = get_node(ins_node_size);
                mem[r + 4] = mem[p + 4];
                add_glue_ref(split_top_ptr(p));
                ins_ptr(r) = copy_node_list(ins_ptr(p));
                words = ins_node_size - 1;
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
                    words = 1;
                    break;
                case native_word_node:
                case native_word_node_AT:
                    r = copy_native_word(p);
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
            case glue_node:
                r = get_node(medium_node_size);
                add_glue_ref(glue_ptr(p));
                mem[r + 2] = mem[p + 2];
                glue_ptr(r) = glue_ptr(p);
                leader_ptr(r) = copy_node_list(leader_ptr(p));
                break;
            case kern_node:
            case math_node:
            case penalty_node:
            case margin_kern_node:
                r = get_node(medium_node_size);
                words = medium_node_size;
                break;
            case ligature_node:
                r = get_node(small_node_size);
                mem[lig_char(r)] = mem[lig_char(p)];
                lig_ptr(r) = copy_node_list(lig_ptr(p));
                break;
            case disc_node:
                r = get_node(small_node_size);
                pre_break(r) = copy_node_list(pre_break(p));
                post_break(r) = copy_node_list(post_break(p));
                break;
            case mark_node:
                r = get_node(small_node_size);
                add_token_ref(mark_ptr(p));
                words = small_node_size;
                break;
            case adjust_node:
                r = get_node(small_node_size);
                adjust_ptr(r) = copy_node_list(adjust_ptr(p));
                break;
            default: confusion("copying");
            }
        }
        while (words > 0) {
            words--;
            mem[r + words] = mem[p + words];
        }
        link(q) = r;
        q = r;
        p = link(p);
    }
    link(q) = TEX_NULL;
    q = link(h);
    free_avail(h);
    dyn_used--;
    return q;
}

int32_t prev_rightmost(int32_t s, int32_t e)
{
    if (s == TEX_NULL)
        return TEX_NULL;
    int32_t p = s;
    while (link(p) != e) {
        p = link(p);
        if (p == TEX_NULL)
            return TEX_NULL;
    }
    return p;
}
