/* One run of the TeX engine: the C entry that registers the bridge state and
 * catches aborts, the switches set by name before a run, the capacities and
 * the storage of every table, the reset of the interpreter's globals, the
 * INITEX tables or the format load, the main loop, the end of the job
 * (unfinished groups and conditionals, the format dump), closing the output
 * files and freeing the run's storage.
 *
 * Everything here is process-wide state of the one active run; a run never
 * relies on what an earlier run left behind. */
#include "xetex.h"

#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include <teckit/TECkit_Engine.h>

/* ---------------------------------------------------------------- switches */

int32_t halt_on_error_p;
bool in_initex_mode;
int32_t synctex_enabled;
bool semantic_pagination_enabled;
bool shell_escape_enabled;

/* ---------------------------------------------------------------- capacities */

int32_t pool_size;
int32_t string_vacancies;
int32_t pool_free;
int32_t max_strings;
int32_t strings_free;
int32_t font_mem_size;
int32_t font_max;
int32_t trie_size;
int32_t hyph_size;
int32_t buf_size;
int32_t nest_size;
int32_t max_in_open;
int32_t param_size;
int32_t save_size;
int32_t stack_size;
int32_t error_line;
int32_t half_error_line;
int32_t max_print_line;
int32_t hash_extra;

char *TEX_format_default;
int32_t format_default_length;
ov_output_handle stdout_handle;
int32_t file_line_error_style_p;
const char *output_file_extension;
int32_t edit_name_start;

extern int32_t random_seed;

/* Owned by the run of the main loop (its Part resets them at run start). */
bool cancel_boundary;
int32_t cur_lang;

// Returns 0 when the value is stored and 1 for a null or unknown name, which changes nothing. Only
// halt_on_error_p keeps the raw number; the others collapse to 0 or 1, so 5 is stored as 5 there
// but as 1 in synctex_enabled. Set the switches before ov_run_engine: in_initex_mode already
// decides which tables allocate_run_tables creates, and release_run_memory reads it again.
int ov_xetex_set_int_variable(const char *name, int value)
{
    if (name == NULL)
        return 1;
    if (strcmp(name, "halt_on_error_p") == 0)
        halt_on_error_p = value;
    else if (strcmp(name, "in_initex_mode") == 0)
        in_initex_mode = (value != 0);
    else if (strcmp(name, "synctex_enabled") == 0)
        synctex_enabled = (value != 0);
    else if (strcmp(name, "semantic_pagination_enabled") == 0)
        semantic_pagination_enabled = (value != 0);
    else if (strcmp(name, "shell_escape_enabled") == 0)
        shell_escape_enabled = (value != 0);
    else
        return 1;
    return 0;
}

// Must run before allocate_run_tables and the resets, which take their array sizes and loop bounds
// from these values. ov_run_engine checks some of them against each other right after the
// allocation, so a changed number may also have to satisfy those tests.
static void set_capacities(void)
{
    pool_size = 6250000;
    string_vacancies = 90000;
    pool_free = 47500;
    max_strings = 565536;
    strings_free = 100;
    font_mem_size = 8000000;
    font_max = 9000;
    trie_size = 1000000;
    hyph_size = 8191;
    buf_size = 200000;
    nest_size = 500;
    max_in_open = 15;
    param_size = 10000;
    save_size = 80000;
    stack_size = 5000;
    error_line = 79;
    half_error_line = 50;
    max_print_line = 79;
    hash_extra = 600000;
}

/* ---------------------------------------------------------------- storage */

/* The hash is addressed from location 514: `hash` points 514 cells before
 * the block that holds it. */
memory_cell *hash_block;

template <typename T>
static inline T *alloc_zeroed(size_t n)
{
    return (T *) xcalloc(n, sizeof(T));
}

// Takes the pointer by reference and clears it, so a second call is free(NULL), which does
// nothing. This is why ov_cleanup can release TEX_format_default and font_used and then call
// release_run_memory, which releases them again.
template <typename T>
static inline void release(T *&p)
{
    free((void *) p);
    p = nullptr;
}

static void allocate_run_tables(void)
{
    // The extra element in these tables makes the capacity itself a valid index: with buf_size
    // 200000, buffer[200000] still lies inside the block.
    buffer = alloc_zeroed<int32_t>((size_t) buf_size + 1);
    nest = alloc_zeroed<list_state>((size_t) nest_size + 1);
    save_stack = alloc_zeroed<memory_cell>((size_t) save_size + 1);
    input_stack = alloc_zeroed<input_state>((size_t) stack_size + 1);
    input_file = alloc_zeroed<unicode_file *>((size_t) max_in_open + 1);
    line_stack = alloc_zeroed<int32_t>((size_t) max_in_open + 1);
    eof_seen = alloc_zeroed<unsigned char>((size_t) max_in_open + 1);
    grp_stack = alloc_zeroed<int32_t>((size_t) max_in_open + 1);
    if_stack = alloc_zeroed<int32_t>((size_t) max_in_open + 1);
    source_filename_stack = alloc_zeroed<int32_t>((size_t) max_in_open + 1);
    full_source_filename_stack = alloc_zeroed<int32_t>((size_t) max_in_open + 1);
    param_stack = alloc_zeroed<int32_t>((size_t) param_size + 1);
    hyph_word = alloc_zeroed<int32_t>((size_t) hyph_size + 1);
    hyph_list = alloc_zeroed<int32_t>((size_t) hyph_size + 1);
    hyph_link = alloc_zeroed<uint16_t>((size_t) hyph_size + 1);
    native_text_size = 128;
    native_text = alloc_zeroed<uint16_t>((size_t) native_text_size);
    prim = alloc_zeroed<memory_cell>((size_t) prim_size + 1);

    // Only a run that builds a format creates the main tables here. Otherwise these pointers are
    // not set in this function and have to be in place once load_fmt_file returns, because the
    // parameters are read straight after it.
    if (in_initex_mode) {
        eqtb_top = eqtb_size + hash_extra;
        hash_top = (hash_extra == 0) ? undefined_control_sequence : eqtb_top;
        mem = alloc_zeroed<memory_cell>((size_t) mem_top + 2);
        // Index 514 of hash is cell 0 of the block, and index hash_top is cell hash_top - 514. The
        // block has hash_top - 512 cells, so the last one is hash_top - 513 and one cell stays
        // spare past the top.
        hash_block = alloc_zeroed<memory_cell>((size_t) hash_top - 512);
        hash = hash_block - 514;
        eqtb = alloc_zeroed<memory_cell>((size_t) eqtb_top + 1);
        str_start = alloc_zeroed<int32_t>((size_t) max_strings + 1);
        str_pool = alloc_zeroed<uint16_t>((size_t) pool_size + 1);
        font_info = alloc_zeroed<memory_cell>((size_t) font_mem_size + 1);
    }
}

static void allocate_trie_arrays(void)
{
    trie_trl = alloc_zeroed<int32_t>((size_t) trie_size + 1);
    trie_tro = alloc_zeroed<int32_t>((size_t) trie_size + 1);
    trie_trc = alloc_zeroed<uint16_t>((size_t) trie_size + 1);
    trie_l = alloc_zeroed<int32_t>((size_t) trie_size + 1);
    trie_r = alloc_zeroed<int32_t>((size_t) trie_size + 1);
    trie_hash = alloc_zeroed<int32_t>((size_t) trie_size + 1);
    trie_c = alloc_zeroed<uint16_t>((size_t) trie_size + 1);
    trie_o = alloc_zeroed<uint16_t>((size_t) trie_size + 1);
    trie_taken = alloc_zeroed<bool>((size_t) trie_size + 1);
}

/* The null font, font 0: no characters, seven zero parameters. */
static void init_null_font(void)
{
    font_ptr = 0;
    // The seven parameters occupy font_info[0] to font_info[6], so 7 is the first free word for
    // the next font.
    fmem_ptr = 7;
    font_name[0] = maketexstring("nullfont");
    font_area[0] = EMPTY_STRING;
    hyphen_char[0] = '-';
    skew_char[0] = -1;
    bchar_label[0] = 0;
    // 65536 is one above the largest 16-bit code, so no 16-bit character can equal this boundary
    // character.
    font_bchar[0] = 65536;
    font_false_bchar[0] = 65536;
    // First character 1 above last character 0 makes the range empty, so a range test fails for
    // every character code.
    font_bc[0] = 1;
    font_ec[0] = 0;
    font_size[0] = 0;
    font_dsize[0] = 0;
    char_base[0] = 0;
    width_base[0] = 0;
    height_base[0] = 0;
    depth_base[0] = 0;
    italic_base[0] = 0;
    lig_kern_base[0] = 0;
    kern_base[0] = 0;
    exten_base[0] = 0;
    font_glue[0] = TEX_NULL;
    font_params[0] = 7;
    font_mapping[0] = NULL;
    // Parameter n of a font is found at param_base + n. With -1, parameter 1 is font_info[0] and
    // parameter 7 is font_info[6], the words cleared below.
    param_base[0] = -1;
    for (int32_t k = 0; k <= 6; k++)
        font_info[k].b32.s1 = 0;
}

/* Frees every table of the run; safe to call twice and on a run that
 * stopped half-way through its allocation. */
static void release_run_memory(void)
{
    release(buffer);
    release(nest);
    release(save_stack);
    release(input_stack);
    release(input_file);
    release(line_stack);
    release(eof_seen);
    release(grp_stack);
    release(if_stack);
    release(source_filename_stack);
    release(full_source_filename_stack);
    release(param_stack);
    release(hyph_word);
    release(hyph_list);
    release(hyph_link);
    release(native_text);
    release(prim);
    // The block is what gets freed, not hash, which points 514 cells before it and is no valid
    // argument for free. It is only cleared afterwards.
    release(hash_block);
    hash = nullptr;
    if (eqtb != nullptr) {
        // A true result means the table is kept for use beyond this run, so it must not be freed
        // here. The run drops its own pointer in both cases.
        if (!cross_pass_keep_eqtb(eqtb, in_initex_mode))
            free(eqtb);
        eqtb = nullptr;
    }
    release_glyph_infos();
    forget_shaped_texts();
    forget_mapped_words();
    release(mem);
    release(str_start);
    release(str_pool);
    release(font_info);
    free_font_arrays();
    release(font_used);
    release(trie_trl);
    release(trie_tro);
    release(trie_trc);
    release(trie_l);
    release(trie_r);
    release(trie_hash);
    release(trie_c);
    release(trie_o);
    release(trie_taken);
    release(TEX_format_default);
}

static void release_fonts(void)
{
    // With neither table allocated, as after an abort early in the run, there is nothing to walk
    // through.
    if (font_layout_engine == nullptr && font_mapping == nullptr)
        return;
    for (int32_t f = 0; f <= font_max; f++) {
        if (font_layout_engine != nullptr && font_layout_engine[f] != nullptr) {
            // The engine is released with the font's area value, so this must happen before
            // release_run_memory frees the font arrays. If font_area is missing, 0 is passed
            // instead.
            release_font_engine(font_layout_engine[f], font_area ? font_area[f] : 0);
            font_layout_engine[f] = nullptr;
        }
        if (font_mapping != nullptr && font_mapping[f] != nullptr) {
            TECkit_DisposeConverter((TECkit_Converter) font_mapping[f]);
            font_mapping[f] = nullptr;
        }
    }
}

// The order matters: fonts and input files are let go while the tables that refer to them still
// exist, and release_run_memory comes last because it frees those tables.
void ov_cleanup(void)
{
    pdf_files_close();
    release(TEX_format_default);
    release(font_used);
    deinitialize_shipout_variables();
    destroy_font_manager();
    release_fonts();
    close_all_input_files();
    release_run_memory();
}

void close_files_and_terminate(void)
{
    for (int32_t k = 0; k <= 15; k++) {
        if (write_open[k]) {
            write_open[k] = false;
            ovstub_output_close(write_file[k]);
            write_file[k] = 0;
        }
    }
    // With -1 no character acts as the new-line character, so the closing messages print as they
    // stand. The test covers a call made when no parameter table exists.
    if (eqtb != nullptr)
        int_par(new_line_char_code) = -1;
    finalize_dvi_file();
    // Runs before the log is closed below and is told whether one is open.
    synctex_terminate(log_opened);

    if (log_opened) {
        ovstub_output_putc(log_file, '\n');
        ovstub_output_close(log_file);
        log_file = 0;
        log_opened = false;
        // Takes the log out of the selector: terminal plus log becomes terminal only, and log only
        // becomes no printing. The transcript line therefore appears only if the terminal was in
        // use.
        selector = selector - 2;
        if (selector == term_only) {
            print_nl_cstr("Transcript written on ");
            print(texmf_log_name);
            print_char('.');
        }
    }
    print_ln();
}

void give_err_help(void)
{
    // The first node of a token list holds its reference count, so printing starts at the node
    // after it. An empty help list prints nothing.
    if (err_help() != TEX_NULL)
        show_token_list(link(err_help()), TEX_NULL, 10000000);
}

/* ---------------------------------------------------------------- reset */

static void scan_reset_run_state(void)
{
    cur_val = 0;
    cur_val1 = 0;
    cur_val_level = int_val;
    radix = 0;
    cur_order = normal;
    after_token = 0;
    set_box_allowed = true;
    cancel_boundary = false;
    cur_lang = 0;
    max_reg_num = 32767;
    max_reg_help_line = "A register number must be between 0 and 32767.";
    job_name = 0;
    name_in_progress = false;
    log_opened = false;
    stop_at_space = true;
    format_ident = 0;
    doing_special = false;
    edit_name_start = 0;
    hyph_count = 0;
    // Starts at 608 if the table has that index, otherwise at 607. With hyph_size 8191 the result
    // is 608.
    hyph_next = (hyph_size < 608) ? 607 : 608;
    max_hyph_char = 256;
    // Writes to the three hyphenation arrays up to and including hyph_size, so allocate_run_tables
    // must have run first.
    for (int32_t k = 0; k <= hyph_size; k++) {
        hyph_word[k] = 0;
        hyph_list[k] = TEX_NULL;
        hyph_link[k] = 0;
    }
}

/* The end of the job after the main loop stopped at \end or \dump. */
static void final_cleanup(void)
{
    // Read once at the start, so both tests against dump_code see the same value whatever the
    // calls between them do to cur_chr.
    int32_t c = cur_chr;

    // A \dump leaves the parameter alone, because store_fmt_file further down saves the tables as
    // they then stand.
    if (c != dump_code)
        int_par(new_line_char_code) = -1;
    if (job_name == 0)
        open_log_file();
    // Unwinds the input stack down to its base level, ending token lists and files each in their
    // own way.
    while (input_ptr > 0) {
        if (cur_input.state == token_list)
            end_token_list();
        else
            end_file_reading();
    }
    while (open_parens > 0) {
        print_cstr(" )");
        open_parens--;
    }
    if (cur_level > level_one) {
        print_nl_cstr("(");
        print_esc_cstr("end occurred ");
        print_cstr("inside a group at level ");
        print_int(cur_level - level_one);
        print_char(')');
        show_save_groups();
    }
    // Reports unfinished conditionals from the innermost outwards. The loop relies on
    // pop_condition_stack to move cond_ptr on and to bring back cur_if and if_line for the
    // enclosing one.
    while (cond_ptr != TEX_NULL) {
        print_nl_cstr("(");
        print_esc_cstr("end occurred ");
        print_cstr("when ");
        print_cmd_chr(if_test, cur_if);
        if (if_line != 0) {
            print_cstr(" on line ");
            print_int(if_line);
        }
        print_cstr(" was incomplete)");
        pop_condition_stack();
    }
    // Warnings give this hint in every interaction mode, errors only below error_stop_mode. The
    // selector is switched to the terminal for the one line, so that the transcript does not point
    // to itself.
    if (history != spotless && (history == warning_issued || interaction < error_stop_mode) &&
        selector == term_and_log) {
        selector = term_only;
        print_nl_cstr("(see the transcript file for additional information)");
        selector = term_and_log;
    }

    if (c == dump_code) {
        if (in_initex_mode) {
            // Marks, discarded nodes and the last glue are dropped before the dump, since
            // otherwise their nodes would still occupy the memory that goes into the format.
            for (int32_t m = top_mark_code; m <= split_bot_mark_code; m++) {
                if (cur_mark[m] != TEX_NULL)
                    delete_token_ref(cur_mark[m]);
            }
            if (sa_root[mark_val] != TEX_NULL && do_marks(3, 0, sa_root[mark_val]))
                sa_root[mark_val] = TEX_NULL;
            for (int32_t m = 2; m <= 3; m++) {
                if (disc_ptr[m] != TEX_NULL)
                    flush_node_list(disc_ptr[m]);
            }
            // max_halfword in last_glue means that no glue is held, so there is no reference to
            // give back.
            if (last_glue != max_halfword)
                delete_glue_ref(last_glue);
            store_fmt_file();
            return;
        }
        print_nl_cstr("(\\dump is performed only by INITEX)");
    }
}

/* ---------------------------------------------------------------- the run */

int ov_run_engine(const char *format_name, const char *input_file_name, int64_t build_date)
{
    cross_pass_run_start();

    stdout_handle = ovstub_output_open_stdout();
    // A private copy, so that release can free it whatever the caller does with its string. A null
    // name becomes an empty string of length 0.
    TEX_format_default = xstrdup(format_name ? format_name : "");
    format_default_length = (int32_t) strlen(TEX_format_default);
    if (file_line_error_style_p < 0)
        file_line_error_style_p = 0;

    set_capacities();
    allocate_run_tables();

    // Stays in force until just before main_control, so a stop during the set-up is not recorded
    // as a clean run.
    history = fatal_error_stop;
    {
        int bad = 0;
        // With error_line 79, half_error_line may lie between 30 and 64, and 50 passes. Later
        // tests overwrite bad, so if several fail the message carries the number of the last one.
        if (half_error_line < 30 || half_error_line > error_line - 15)
            bad = 1;
        if (max_print_line < 60)
            bad = 2;
        if (max_in_open >= 128)
            bad = 6;
        if (font_max > 9000)
            bad = 16;
        if (save_size > max_halfword || max_strings > max_halfword)
            bad = 17;
        if (buf_size > max_halfword)
            bad = 18;
        if (hash_extra > max_halfword - 0x1FFFFFF - eqtb_size)
            bad = 21;
        if (bad != 0)
            _ov_abort("failed internal consistency check #%d", bad);
    }

    // The resets come after the allocation because they fill tables, and before the INITEX tables
    // or the format load, whose values they would otherwise wipe out.
    core_reset_run_state();
    input_reset_run_state();
    scan_reset_run_state();
    typeset_reset_run_state();

    if (in_initex_mode)
        initialize_initex_tables();

    initialize_math_variables();
    initialize_pagebuilder_variables();
    initialize_shipout_variables();

    {
        int32_t secs = 0, micros = 0;
        get_seconds_and_micros(&secs, &micros);
        epochseconds = secs;
        microseconds = micros;
    }
    init_start_time(build_date);

    selector = term_only;
    tally = 0;
    term_offset = 0;
    file_offset = 0;
    job_name = 0;
    name_in_progress = false;
    log_opened = false;
    output_file_extension = semantic_pagination_enabled ? ".spx" : ".xdv";
    init_terminal_input();

    if (in_initex_mode) {
        max_reg_num = 32767;
        max_reg_help_line = "A register number must be between 0 and 32767.";
        no_new_control_sequence = true;
    } else {
        no_new_control_sequence = true;
        load_fmt_file();
    }

    // An end-of-line character outside 0 to 0xFFFF means none is added, so the line gets one
    // position shorter. Otherwise it goes into the slot at limit: with value 13 and limit 6,
    // buffer[6] becomes 13. The parameter must already be set up by the INITEX tables or the
    // format.
    if (int_par(end_line_char_code) < 0 || int_par(end_line_char_code) > 0xFFFF)
        cur_input.limit--;
    else
        buffer[cur_input.limit] = int_par(end_line_char_code);

    // While a format is built the four date parameters are zero, so build_date does not reach
    // them. An ordinary run sets them after the load, replacing what the format brought along.
    if (in_initex_mode) {
        int_par(time_code) = 0;
        int_par(day_code) = 0;
        int_par(month_code) = 0;
        int_par(year_code) = 0;
    } else {
        int32_t t = 0, d = 0, m = 0, y = 0;
        get_date_and_time(build_date, &t, &d, &m, &y);
        int_par(time_code) = t;
        int_par(day_code) = d;
        int_par(month_code) = m;
        int_par(year_code) = y;
    }

    // The font arrays must exist before init_null_font fills slot 0 in each of them.
    if (trie_not_ready) {
        allocate_trie_arrays();
        allocate_font_arrays();
        init_null_font();
    }

    font_used = alloc_zeroed<bool>((size_t) font_max + 1);
    // Unsigned arithmetic keeps the product from being a signed overflow. With 999999 microseconds
    // and a remainder of 999999 the seed is 1000998999, which still fits in 32 signed bits.
    random_seed = (int32_t) ((uint32_t) microseconds * 1000u + (uint32_t) (epochseconds % 1000000));
    init_randoms(random_seed);

    selector = (interaction == batch_mode) ? no_print : term_only;
    // Comes after the format load, so the switch wins over the value stored in the format.
    if (semantic_pagination_enabled)
        int_par(XeTeX_generate_actual_text_code) = 1;

    pdf_files_init();
    synctex_init_command();
    start_input(input_file_name);

    history = spotless;
    main_control();

    // final_cleanup may still open the log and print to it, so the files are closed after it, and
    // the tables go last because closing still uses them.
    final_cleanup();
    close_files_and_terminate();
    ov_cleanup();
    return history;
}

/* After an abort the tables of the run are freed (no output is written and
 * no file is closed by the engine; the host drops the handles with the
 * bridge state), so that a process that runs many passes does not grow. */
static void release_after_abort(void)
{
    close_all_input_files();
    release_fonts();
    release_run_memory();
}

int ov_engine_xetex_main(ov_core_bridge_state *state, const char *format_name, const char *input_name,
                         int64_t build_date)
{
    // An abort comes back to the setjmp below with a nonzero value, after which the run is
    // reported as fatal_error_stop whatever history says.
    jmp_buf *jump = ovbc_global_engine_enter(state);
    if (setjmp(*jump)) {
        // A second jump target guards the freeing itself: if that aborts too, control returns
        // here, the rest of the freeing is skipped, and the engine is still left properly below.
        jmp_buf *again = ovbc_global_engine_enter(state);
        if (!setjmp(*again))
            release_after_abort();
        ovbc_global_engine_exit();
        return fatal_error_stop;
    }
    // Starts as a failure, so that a body which ends without assigning h is not taken for a
    // success.
    int h = fatal_error_stop;
    ovbc_run_engine_body([&] { h = ov_run_engine(format_name, input_name, build_date); });
    ovbc_global_engine_exit();
    return h;
}
