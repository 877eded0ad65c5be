/* Run start of the core tables: the reset of this area's globals (both run
 * modes) and the initial tables an INITEX run builds for itself (string
 * pool, fixed nodes of mem, the initial equivalents, hash counters), on
 * which the primitives are entered. */
#include "xetex.h"

#include <cstring>

// Puts the interpreter's globals into their starting state and, for an INITEX run, builds the
// tables from nothing. core_reset_run_state clears prim and forbids new names, so it has to run
// before initialize_initex_tables, which permits them again and enters the primitives as its last
// step. Inside the latter the string pool comes before the first maketexstring, and mem before
// eqtb, because init_eqtb adds to a reference count that init_mem has set.
str_number format_ident;

/* Wide enough for any error_line a run may choose (79 by default). */
static int32_t trick_buf_storage[1024];

void core_reset_run_state(void)
{
    reset_quick_nodes();
    /* printing */
    selector = term_only;
    tally = 0;
    term_offset = 0;
    file_offset = 0;
    trick_buf = trick_buf_storage;
    memset(trick_buf_storage, 0, sizeof(trick_buf_storage));
    trick_count = 0;
    first_count = 0;
    doing_special = false;
    old_setting = 0;

    /* errors */
    interaction = error_stop_mode;
    deletions_allowed = true;
    error_count = 0;
    help_ptr = 0;
    use_err_help = false;
    long_help_seen = false;
    current_diagnostic = nullptr;
    base_ptr = 0;

    /* arithmetic */
    arith_error = false;
    tex_remainder = 0;
    init_arith_tables();

    /* semantic nest */
    nest_ptr = 0;
    max_nest_stack = 0;
    cur_list.mode = vmode;
    cur_list.head = contrib_head;
    // Head and tail both at contrib_head make the outer vertical list empty.
    cur_list.tail = contrib_head;
    cur_list.eTeX_aux = TEX_NULL;
    cur_list.pg = 0;
    cur_list.ml = 0;
    cur_list.aux.v = 0;
    list_walk_forget();
    reset_paragraph_ahead();
    prev_depth() = ignore_depth;
    shown_mode = 0;

    /* equivalents and save stack */
    /* Levels are back at one after a run that closed its groups: a copy of
     * this process (a snapshot) keeps sharing the pages nothing changes. */
    for (int32_t k = int_base; k <= eqtb_size; k++)
        if (xeq_level_of(k) != level_one)
            xeq_level_of(k) = level_one;
    save_ptr = 0;
    cur_level = level_one;
    cur_group = bottom_level;
    cur_boundary = 0;
    max_save_stack = 0;
    sa_root[mark_val] = TEX_NULL;
    sa_null.b32.s0 = TEX_NULL;
    sa_null.b32.s1 = TEX_NULL;
    sa_chain = TEX_NULL;
    sa_level = level_zero;
    cur_ptr = TEX_NULL;

    /* hash and primitive lookup */
    no_new_control_sequence = true;
    // The slots run from 0 to prim_size, hence the extra one. prim_lookup reads a zero text as a
    // free slot and a zero next as the chain's end.
    memset(prim, 0, sizeof(memory_cell) * (prim_size + 1));

    /* display */
    depth_threshold = 0;
    breadth_max = 0;
    font_in_short_display = 0;
    temp_ptr = TEX_NULL;
    format_ident = 0;
}

static void init_string_pool(void)
{
    pool_ptr = 0;
    // Numbers below 65536 stand for single characters and own no entry in str_start, so the first
    // stored string is 65536 and begins at str_start[0].
    str_ptr = 65536;
    reset_string_index();
    str_start[0] = 0;
    if (load_pool_strings(pool_size - string_vacancies) == 0)
        _ov_abort("must increase pool_size");
}

static void init_mem(void)
{
    for (int32_t k = mem_bot + 1; k <= lo_mem_stat_max; k++)
        mem[k].b32.s1 = 0;
    for (int32_t k = mem_bot; k <= lo_mem_stat_max; k += glue_spec_size) {
        glue_ref_count(k) = TEX_NULL + 1;
        stretch_order(k) = normal;
        shrink_order(k) = normal;
    }
    stretch(fil_glue) = unity;
    stretch_order(fil_glue) = fil;
    stretch(fill_glue) = unity;
    stretch_order(fill_glue) = fill;
    stretch(ss_glue) = unity;
    stretch_order(ss_glue) = fil;
    shrink(ss_glue) = unity;
    shrink_order(ss_glue) = fil;
    stretch(fil_neg_glue) = -unity;
    stretch_order(fil_neg_glue) = fil;

    // The free list starts as a single block of 1000 words linked to itself. It ends just before
    // lo_mem_max, whose word has null fields and serves as the boundary.
    rover = lo_mem_stat_max + 1;
    reset_quick_nodes();
    link(rover) = empty_flag;
    node_size(rover) = 1000;
    llink(rover) = rover;
    rlink(rover) = rover;
    lo_mem_max = rover + 1000;
    link(lo_mem_max) = TEX_NULL;
    info(lo_mem_max) = TEX_NULL;
    for (int32_t k = hi_mem_stat_min; k <= mem_top; k++)
        mem[k] = mem[lo_mem_max];

    info(omit_template) = cs_token_flag + frozen_end_template;
    // end_span closes the sorted lists of span widths: its link is larger than a real span count,
    // so a search stops there without a null test.
    link(end_span) = max_quarterword + 1;
    info(end_span) = TEX_NULL;
    type(active) = 1;
    subtype(active) = 0;
    info(active + 1) = max_halfword;
    subtype(page_ins_head) = 255;
    type(page_ins_head) = 1;
    link(page_ins_head) = page_ins_head;
    type(page_head) = glue_node;
    subtype(page_head) = normal;

    avail = TEX_NULL;
    mem_end = mem_top;
    hi_mem_min = hi_mem_stat_min;
    var_used = lo_mem_stat_max + 1 - mem_bot;
    dyn_used = hi_mem_stat_usage;
}

static void init_eqtb(void)
{
    memory_cell undefined;
    undefined.v = 0;
    undefined.b16.s0 = level_zero;
    undefined.b16.s1 = undefined_cs;
    undefined.b32.s1 = TEX_NULL;
    // The fill runs to eqtb_top, not eqtb_size, so that the extra hash slots also start out
    // undefined. The loops below then overwrite the regions that have other defaults.
    for (int32_t k = active_base; k <= eqtb_top; k++)
        eqtb[k] = undefined;

    for (int32_t k = glue_base; k < local_base; k++) {
        eq_level(k) = level_one;
        eq_type(k) = glue_ref;
        equiv(k) = zero_glue;
    }
    // Every entry set above points at the same zero_glue and counts as a reference; without this
    // the spec could be freed while eqtb still uses it.
    glue_ref_count(zero_glue) += local_base - glue_base;

    eq_level(par_shape_loc) = level_one;
    eq_type(par_shape_loc) = shape_ref;
    equiv(par_shape_loc) = TEX_NULL;

    for (int32_t k = box_base; k < box_base + 256; k++) {
        eq_level(k) = level_one;
        eq_type(k) = box_ref;
        equiv(k) = TEX_NULL;
    }
    for (int32_t k = cur_font_loc; k < int_base; k++) {
        eq_level(k) = level_one;
        eq_type(k) = data;
        equiv(k) = 0;
    }
    for (int32_t k = 0; k < number_usvs; k++) {
        cat_code(k) = other_char;
        math_code(k) = k;
        sf_code(k) = 1000;
    }
    cat_code(13) = car_ret;
    cat_code(' ') = spacer;
    cat_code('%') = comment;
    cat_code(127) = invalid_char;
    cat_code(0) = ignore;
    cat_code('\\') = 0;
    for (int32_t k = '0'; k <= '9'; k++)
        math_code(k) = k + 0xE00000;
    for (int32_t k = 'A'; k <= 'Z'; k++) {
        cat_code(k) = letter;
        cat_code(k + 'a' - 'A') = letter;
        math_code(k) = k + 0x1E00000;
        math_code(k + 'a' - 'A') = k + 'a' - 'A' + 0x1E00000;
        lc_code(k) = k + 'a' - 'A';
        lc_code(k + 'a' - 'A') = k + 'a' - 'A';
        uc_code(k) = k;
        uc_code(k + 'a' - 'A') = k;
        // A factor below 1000 keeps a full stop after a capital from being spaced like the end of
        // a sentence; small letters stay at 1000.
        sf_code(k) = 999;
    }
    // This clears the value half alone. The levels of these entries are kept in xeq_level, which
    // core_reset_run_state sets to level_one.
    for (int32_t k = int_base; k < del_code_base; k++)
        eqtb[k].b32.s1 = 0;
    int_par(tolerance_code) = 10000;
    int_par(mag_code) = 1000;
    int_par(max_dead_cycles_code) = 25;
    int_par(hang_after_code) = 1;
    int_par(escape_char_code) = '\\';
    int_par(end_line_char_code) = 13;
    int_par(XeTeX_hyphenatable_length_code) = 63;
    // A negative code marks a character that is no delimiter; the full stop gets 0, the null
    // delimiter.
    for (int32_t k = 0; k < number_usvs; k++)
        del_code(k) = -1;
    del_code('.') = 0;
    for (int32_t k = dimen_base; k <= eqtb_size; k++)
        eqtb[k].b32.s1 = 0;
}

void initialize_initex_tables(void)
{
    init_string_pool();
    init_mem();
    init_eqtb();

    // id_lookup lowers hash_used before it tests a slot, so its search begins just below
    // frozen_control_sequence. prim_lookup treats prim_used in the same way.
    hash_used = frozen_control_sequence;
    hash_high = 0;
    cs_count = 0;
    prim_used = prim_size;
    trie_op_ptr = 0;
    for (int32_t k = 0; k < 256; k++)
        trie_used[k] = 0;
    trie_not_ready = true;
    reset_pattern_state();
    format_ident = maketexstring(" (INITEX)");
    max_reg_num = 32767;
    max_reg_help_line = "A register number must be between 0 and 32767.";
    for (int32_t t = int_val; t <= inter_char_val; t++)
        sa_root[t] = TEX_NULL;
    int_par(XeTeX_hyphenatable_length_code) = 63;

    no_new_control_sequence = false;
    first = 0;
    initialize_primitives();
}
