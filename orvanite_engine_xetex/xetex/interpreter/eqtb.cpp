/* The equivalents table with grouping: local and global definitions, the
 * save stack that restores old values at the end of a group, and the sparse
 * registers (numbers 256 to 32767, mark classes, inter-character token
 * lists) kept in trees of nodes in mem. */
#include "xetex.h"

// Assigns values in eqtb and undoes the local ones when a group closes. A local definition pushes
// the old value on save_stack if it belongs to another level, new_save_level marks where a group
// starts, and unsave pops back to that mark. Sparse registers follow the same level rules, but
// their old values hang on sa_chain, whose head goes on save_stack when the level changes. Table
// entries own references to token lists, glue and boxes, so displacing a value means either saving
// it or releasing it.
memory_cell *eqtb;
memory_cell *save_stack;
// Levels of the word-valued region that starts at int_base, kept apart because those cells are
// filled by a full integer.
static uint16_t xeq_level_array[eqtb_size - int_base + 1];
uint16_t *xeq_level = xeq_level_array;
int32_t save_ptr;
int32_t max_save_stack;
uint16_t cur_level;
unsigned char cur_group;
int32_t cur_boundary;
int32_t sa_root[8];
// Result of find_sa_element and new_index: the node found or made, or TEX_NULL after a failed
// lookup.
int32_t cur_ptr;
memory_cell sa_null;
// Saved sparse values belonging to level sa_level, newest first. Chains of outer levels wait on
// save_stack as restore_sa entries.
int32_t sa_chain;
uint16_t sa_level;
int32_t par_loc;
int32_t par_token;
int32_t write_loc;

static void check_full_save_stack(void)
{
    // Limits are tested at new high-water marks. The margin of 7 slots covers what a caller pushes
    // after the check, such as the two slots used by eq_save and new_save_level.
    if (save_ptr > max_save_stack) {
        max_save_stack = save_ptr;
        if (max_save_stack > save_size - 7)
            overflow("save size", save_size);
    }
}

// Releases what cell w refers to, chosen by its command code. It works on a copy, so unsave can
// pass a saved cell as well as a live one.
void eq_destroy(memory_cell w)
{
    int32_t q;
    switch (w.b16.s1) {
    case call:
    case long_call:
    case outer_call:
    case long_outer_call: delete_token_ref(w.b32.s1); break;
    case glue_ref: delete_glue_ref(w.b32.s1); break;
    case shape_ref:
        q = w.b32.s1;
        // A shape with n lines occupies 2n + 1 words, with n in info(q): 3 lines give 3 + 3 + 1 =
        // 7.
        if (q != TEX_NULL)
            free_node(q, info(q) + info(q) + 1);
        break;
    case box_ref: flush_node_list(w.b32.s1); break;
    case toks_register:
    case tex_register:
        // Values inside the static low part of mem are not tree nodes and hold no reference to
        // drop.
        if (w.b32.s1 < 0 || w.b32.s1 > lo_mem_stat_max)
            delete_sa_ref(w.b32.s1);
        break;
    default: break;
    }
}

static inline void count_lc_code(int32_t p)
{
    if (p >= lc_code_base && p < uc_code_base)
        lc_code_changes++;
}

// Pushes the state eqtb[p] had at level l. The value goes below its descriptor, because unsave
// pops the descriptor first and learns from it whether a value lies beneath. Level zero means
// undefined and needs the descriptor alone.
void eq_save(int32_t p, uint16_t l)
{
    check_full_save_stack();
    if (l == level_zero) {
        save_type(save_ptr) = restore_zero;
    } else {
        save_stack[save_ptr] = eqtb[p];
        save_ptr++;
        save_type(save_ptr) = restore_old_value;
    }
    save_level(save_ptr) = l;
    save_index(save_ptr) = p;
    save_ptr++;
}

void eq_define(int32_t p, uint16_t t, int32_t e)
{
    if (eq_type(p) == t && equiv(p) == e) {
        // The table already owns a reference to this value, so the one that came with e is
        // surplus.
        eq_destroy(eqtb[p]);
        return;
    }
    // A value set at this level is released at once; one from another level moves to the save
    // stack together with its reference. At level_one no group will end, so nothing is saved.
    if (eq_level(p) == cur_level)
        eq_destroy(eqtb[p]);
    else if (cur_level > level_one)
        eq_save(p, eq_level(p));
    count_lc_code(p);
    eq_level(p) = cur_level;
    eq_type(p) = t;
    equiv(p) = e;
}

void eq_word_define(int32_t p, int32_t w)
{
    if (eqtb[p].b32.s1 == w)
        return;
    // After the first change in a group the levels agree, so later changes overwrite in place and
    // cost no stack.
    if (xeq_level_of(p) != cur_level) {
        eq_save(p, xeq_level_of(p));
        xeq_level_of(p) = cur_level;
    }
    eqtb[p].b32.s1 = w;
}

// Global definition: level_one tells unsave to keep this value and discard saved ones for p.
void geq_define(int32_t p, uint16_t t, int32_t e)
{
    count_lc_code(p);
    eq_destroy(eqtb[p]);
    eq_level(p) = level_one;
    eq_type(p) = t;
    equiv(p) = e;
}

void geq_word_define(int32_t p, int32_t w)
{
    eqtb[p].b32.s1 = w;
    xeq_level_of(p) = level_one;
}

// Opens a group of kind c. The line number goes below the boundary entry, which carries the
// enclosing cur_group and cur_boundary; unsave relies on this order when it pops both slots.
void new_save_level(unsigned char c)
{
    check_full_save_stack();
    saved(0) = line;
    save_ptr++;
    save_type(save_ptr) = level_boundary;
    save_level(save_ptr) = cur_group;
    save_index(save_ptr) = cur_boundary;
    if (cur_level == max_quarterword)
        overflow("grouping levels", max_quarterword - min_quarterword);
    cur_boundary = save_ptr;
    cur_group = c;
    cur_level++;
    save_ptr++;
}

// Closes the current group by undoing entries, newest first, down to the boundary. Several saves
// of one cell therefore end with the oldest value.
void unsave(void)
{
    bool a = false;
    uint16_t l = level_one;
    if (cur_level <= level_one)
        confusion("curlevel");
    cur_level--;
    for (;;) {
        save_ptr--;
        if (save_type(save_ptr) == level_boundary)
            break;
        int32_t p = save_index(save_ptr);
        if (save_type(save_ptr) == insert_token) {
            int32_t t = cur_tok;
            cur_tok = p;
            // The first token goes through back_input, which opens a list; later ones are linked
            // in front of it. As they are popped in reverse, they are read in the order they were
            // saved.
            if (a) {
                p = get_avail();
                info(p) = cur_tok;
                link(p) = cur_input.loc;
                cur_input.loc = p;
                cur_input.start = p;
                // Linking by hand bypasses back_input, so the brace count is corrected here:
                // putting back a left brace takes one off, a right brace adds one.
                if (cur_tok < right_brace_limit) {
                    if (cur_tok < left_brace_limit)
                        align_state--;
                    else
                        align_state++;
                }
            } else {
                back_input();
                a = true;
            }
            cur_tok = t;
        } else if (save_type(save_ptr) == restore_sa) {
            // Must run while sa_chain still holds the inner level's values; the outer chain is
            // reinstated afterwards.
            sa_restore();
            sa_chain = p;
            sa_level = save_level(save_ptr);
        } else {
            if (save_type(save_ptr) == restore_old_value) {
                l = save_level(save_ptr);
                save_ptr--;
            } else {
                // This entry has no value slot beneath it, so its own slot, already read, is
                // reused to hold the undefined entry.
                save_stack[save_ptr] = eqtb[undefined_control_sequence];
            }
            if (p < int_base || p > eqtb_size) {
                // A global definition was made since the save: the live value stays and the saved
                // one is released.
                if (eq_level(p) == level_one) {
                    eq_destroy(save_stack[save_ptr]);
                } else {
                    eq_destroy(eqtb[p]);
                    eqtb[p] = save_stack[save_ptr];
                    count_lc_code(p);
                }
            } else if (xeq_level_of(p) != level_one) {
                eqtb[p] = save_stack[save_ptr];
                xeq_level_of(p) = l;
            }
        }
    }
    // group_warning reads the enclosing boundary from the entry at save_ptr, so it has to come
    // before the final pop.
    if (grp_stack[in_open] == cur_boundary)
        group_warning();
    cur_group = (unsigned char) save_level(save_ptr);
    cur_boundary = save_index(save_ptr);
    save_ptr--;
}

/* ---------------------------------------------------------------- sparse registers */

static inline int32_t sa_child(int32_t q, int32_t i) { return (i & 1) ? link(q + (i / 2) + 1) : info(q + (i / 2) + 1); }

// Two children share each word after the header: child 4 is the info half of word q + 3, child 5
// its link half.
static inline void set_sa_child(int32_t q, int32_t i, int32_t v)
{
    if (i & 1)
        link(q + (i / 2) + 1) = v;
    else
        info(q + (i / 2) + 1) = v;
}

void new_index(uint16_t i, int32_t q)
{
    cur_ptr = get_node(index_node_size);
    sa_index(cur_ptr) = i;
    sa_used(cur_ptr) = 0;
    link(cur_ptr) = q;
    for (int32_t k = 1; k < index_node_size; k++)
        mem[cur_ptr + k] = sa_null;
}

// Follows n through four base-64 digits below sa_root[t]; n = 300 gives 0, 0, 4, 44. With w true
// missing nodes are built, otherwise cur_ptr is left TEX_NULL.
void find_sa_element(small_number t, int32_t n, bool w)
{
    int32_t digits[4] = {n / 0x40000, (n / 4096) % 64, (n / 64) % 64, n % 64};
    int32_t q = TEX_NULL;
    int32_t level = 0; /* how many digits have been followed */
    cur_ptr = sa_root[t];
    if (cur_ptr != TEX_NULL) {
        for (level = 0; level < 4; level++) {
            q = cur_ptr;
            cur_ptr = sa_child(q, digits[level]);
            if (cur_ptr == TEX_NULL)
                break;
        }
        if (level == 4)
            return; /* found the leaf */
    } else {
        level = -1;
    }
    if (!w)
        return;
    if (level < 0) {
        new_index(t, TEX_NULL);
        sa_root[t] = cur_ptr;
        q = cur_ptr;
        level = 0;
    }
    /* q is the index node at depth `level` whose child digits[level] is missing */
    for (; level < 3; level++) {
        new_index((uint16_t) digits[level], q);
        set_sa_child(q, digits[level], cur_ptr);
        sa_used(q)++;
        q = cur_ptr;
    }
    int32_t i = digits[3];
    if (t == mark_val) {
        cur_ptr = get_node(mark_class_node_size);
        mem[cur_ptr + 1] = sa_null;
        mem[cur_ptr + 2] = sa_null;
        mem[cur_ptr + 3] = sa_null;
    } else {
        if (t <= dimen_val) {
            cur_ptr = get_node(word_node_size);
            sa_int(cur_ptr) = 0;
            sa_num(cur_ptr) = n;
        } else {
            cur_ptr = get_node(pointer_node_size);
            if (t <= mu_val) {
                sa_ptr(cur_ptr) = zero_glue;
                add_glue_ref(zero_glue);
            } else {
                sa_ptr(cur_ptr) = TEX_NULL;
            }
        }
        // TEX_NULL serves as the zero of the reference count, which is why delete_sa_ref compares
        // with it.
        sa_ref(cur_ptr) = TEX_NULL;
    }
    // Packs type and last digit: type 2 with digit 44 gives 172. Comparing with a limit then tests
    // the type, and % 64 recovers the digit.
    sa_index(cur_ptr) = (uint16_t) (64 * t + i);
    sa_lev(cur_ptr) = level_one;
    link(cur_ptr) = q;
    set_sa_child(q, i, cur_ptr);
    sa_used(q)++;
}

// Drops one reference. At zero the leaf is freed if it holds its default (0, zero_glue or
// TEX_NULL), followed by index nodes that became empty; a register with another value stays.
void delete_sa_ref(int32_t q)
{
    sa_ref(q)--;
    if (sa_ref(q) != TEX_NULL)
        return;
    int32_t s;
    if (sa_index(q) < dimen_val_limit) {
        if (sa_int(q) == 0)
            s = word_node_size;
        else
            return;
    } else {
        if (sa_index(q) < mu_val_limit) {
            if (sa_ptr(q) == zero_glue)
                delete_glue_ref(zero_glue);
            else
                return;
        } else if (sa_ptr(q) != TEX_NULL) {
            return;
        }
        s = pointer_node_size;
    }
    do {
        int32_t i = sa_index(q) % 64;
        int32_t p = q;
        q = link(p);
        free_node(p, s);
        // The freed node was the root, whose sa_index is the register type, so i selects the right
        // sa_root slot.
        if (q == TEX_NULL) {
            sa_root[i] = TEX_NULL;
            return;
        }
        set_sa_child(q, i, TEX_NULL);
        sa_used(q)--;
        s = index_node_size;
    } while (sa_used(q) == 0);
}

// Puts the old value of p on sa_chain, first pushing the outer chain if this is a new level. The
// reference added at the end keeps p alive until sa_restore.
void sa_save(int32_t p)
{
    if (cur_level != sa_level) {
        check_full_save_stack();
        save_type(save_ptr) = restore_sa;
        save_level(save_ptr) = sa_level;
        save_index(save_ptr) = sa_chain;
        save_ptr++;
        sa_chain = TEX_NULL;
        sa_level = cur_level;
    }
    int32_t i = sa_index(p);
    int32_t q;
    if (i < dimen_val_limit) {
        // A zero is saved in a pointer node under the index tok_val_limit; sa_restore takes an
        // index that high on an integer register to mean zero.
        if (sa_int(p) == 0) {
            q = get_node(pointer_node_size);
            i = tok_val_limit;
        } else {
            q = get_node(word_node_size);
            sa_int(q) = sa_int(p);
        }
        sa_ptr(q) = TEX_NULL;
    } else {
        q = get_node(pointer_node_size);
        sa_ptr(q) = sa_ptr(p);
    }
    sa_loc(q) = p;
    sa_index(q) = (uint16_t) i;
    sa_lev(q) = sa_lev(p);
    link(q) = sa_chain;
    sa_chain = q;
    add_sa_ref(p);
}

void sa_destroy(int32_t p)
{
    if (sa_index(p) < mu_val_limit) {
        delete_glue_ref(sa_ptr(p));
    } else if (sa_ptr(p) != TEX_NULL) {
        if (sa_index(p) < box_val_limit)
            flush_node_list(sa_ptr(p));
        else
            delete_token_ref(sa_ptr(p));
    }
}

// Local pointer definition. The added reference keeps p from being freed midway; dropping it last
// lets p go if its new value is the default.
void sa_def(int32_t p, int32_t e)
{
    add_sa_ref(p);
    if (sa_ptr(p) == e) {
        sa_destroy(p);
    } else {
        if (sa_lev(p) == cur_level)
            sa_destroy(p);
        else
            sa_save(p);
        sa_lev(p) = cur_level;
        sa_ptr(p) = e;
    }
    delete_sa_ref(p);
}

void sa_w_def(int32_t p, int32_t w)
{
    add_sa_ref(p);
    if (sa_int(p) != w) {
        if (sa_lev(p) != cur_level)
            sa_save(p);
        sa_lev(p) = cur_level;
        sa_int(p) = w;
    }
    delete_sa_ref(p);
}

void gsa_def(int32_t p, int32_t e)
{
    add_sa_ref(p);
    sa_destroy(p);
    sa_lev(p) = level_one;
    sa_ptr(p) = e;
    delete_sa_ref(p);
}

void gsa_w_def(int32_t p, int32_t w)
{
    add_sa_ref(p);
    sa_lev(p) = level_one;
    sa_int(p) = w;
    delete_sa_ref(p);
}

void sa_restore(void)
{
    while (sa_chain != TEX_NULL) {
        int32_t p = sa_loc(sa_chain);
        // A global definition came after the save, so the saved pointer is released and p stays as
        // it is.
        if (sa_lev(p) == level_one) {
            if (sa_index(p) >= dimen_val_limit)
                sa_destroy(sa_chain);
        } else {
            if (sa_index(p) < dimen_val_limit) {
                if (sa_index(sa_chain) < dimen_val_limit)
                    sa_int(p) = sa_int(sa_chain);
                else
                    sa_int(p) = 0;
            } else {
                sa_destroy(p);
                sa_ptr(p) = sa_ptr(sa_chain);
            }
            sa_lev(p) = sa_lev(sa_chain);
        }
        // Returns the reference taken by sa_save. This may free p, so it follows the restoring of
        // value and level.
        delete_sa_ref(p);
        p = sa_chain;
        sa_chain = link(p);
        // Uses the index of the saved node, not of the register, because a zero integer was saved
        // in a node of the other size.
        if (sa_index(p) < dimen_val_limit)
            free_node(p, word_node_size);
        else
            free_node(p, pointer_node_size);
    }
}

// Pointer leaves do not store their number, so it is rebuilt by climbing to the root: digits 44,
// 4, 0, 0 give 44 + 64 * 4 = 300.
void print_sa_num(int32_t q)
{
    int32_t n;
    if (sa_index(q) < dimen_val_limit) {
        n = sa_num(q);
    } else {
        n = sa_index(q) % 64;
        q = link(q);
        n = n + 64 * sa_index(q);
        q = link(q);
        n = n + 64 * 64 * (sa_index(q) + 64 * sa_index(link(q)));
    }
    print_int(n);
}
