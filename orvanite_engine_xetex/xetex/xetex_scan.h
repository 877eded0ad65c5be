/* The scanning side of the interpreter and everything that drives a run:
 * keywords, numbers, dimensions, glue and expressions, internal quantities,
 * math codes, assignments and register arithmetic, \font and \message, the
 * format file, the engine run itself (capacities, allocation, clean-up), the
 * main control loop with its group endings and inline commands, and the
 * services of typesetting, native fonts and the PDF reader that the
 * interpreter calls (stand-ins until those parts exist).
 *
 * Scanner results are left in globals (`cur_val`, `cur_val_level`, ...),
 * never returned; every routine here may leave the run through the engine's
 * abort path, so none keeps C++ objects with destructors on its stack. */
#ifndef ORVANITE_XETEX_SCAN_H
#define ORVANITE_XETEX_SCAN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "orvanite/bridge.h"

/* ---------------------------------------------------------------- scanner results */

/* Levels of cur_val. */
enum : uint8_t {
    int_val = 0,
    dimen_val = 1,
    glue_val = 2,
    mu_val = 3,
    ident_val = 4,
    tok_val = 5,
};

extern int32_t cur_val;       /* the scanned value */
extern int32_t cur_val1;      /* second result of math and delimiter codes */
extern uint8_t cur_val_level; /* int_val .. tok_val */
extern int32_t radix;         /* 0, or 8 / 10 / 16 after a numeric constant */
extern uint8_t cur_order;     /* order of infinity of the last glue component */
extern int32_t max_reg_num;   /* 32767 */
extern const char *max_reg_help_line;

/* ---------------------------------------------------------------- basic scanning */

bool scan_keyword(const char *s);
void scan_left_brace(void);
void scan_optional_equals(void);
void scan_int(void);
void scan_register_num(void);
void scan_char_num(void);
void scan_usv_num(void);
void scan_char_class(void);
void scan_char_class_not_ignored(void);
void scan_eight_bit_int(void);
void scan_four_bit_int(void);
void scan_math_class_int(void);
void scan_math_fam_int(void);
void scan_fifteen_bit_int(void);
void scan_delimiter_int(void);
void scan_glyph_number(int32_t f);
void scan_and_pack_name(void);
/* Resolve the \primitive marker in cur_cmd/cur_chr/cur_cs/cur_tok: the next
 * token (read with get_token) takes its primitive meaning, or \relax. */
void resolve_primitive_marker(void);
/* The report of a bounded scanner: message, " (n)" in the diagnostic, two
 * help lines (the second may be null), then int_error(n). */
void scan_range_error(const char *msg, int32_t n, const char *help0, const char *help1);

/* ---------------------------------------------------------------- dimensions, glue, expressions */

void xetex_scan_dimen(bool mu, bool inf, bool shortcut, bool requires_units);
void scan_dimen(bool mu, bool inf, bool shortcut);
void scan_decimal(void);
void scan_glue(int32_t level);
int32_t scan_rule_spec(void);
int32_t fract(int32_t x, int32_t n, int32_t d, int32_t max_answer);
void scan_expr(void);
void mu_error(void);

/* ---------------------------------------------------------------- internal quantities */

void scan_something_internal(int32_t level, bool negative);
int32_t the_toks(void);
void scan_general_text(void);
int32_t str_toks_cat(int32_t b, int32_t cat);
int32_t str_toks(int32_t b); /* str_toks_cat(b, 0) */
void compare_strings(void);
void scan_font_ident(void);
void find_font_dimen(bool writing);
int32_t effective_char(bool err_p, int32_t f, int32_t c);

/* ---------------------------------------------------------------- math codes and fields */

void scan_xetex_math_char_int(void);
void scan_math(int32_t p);
void set_math_char(int32_t c);
void push_math(int32_t c);
int32_t new_noad(void);

/* ---------------------------------------------------------------- assignments */

extern int32_t after_token; /* the token saved by \afterassignment, 0 for none */
extern bool set_box_allowed;

void prefixed_command(void);
void do_assignments(void);
void get_r_token(void);
void trap_zero_glue(void);

/* ---------------------------------------------------------------- registers and state */

void do_register_command(int32_t a);
void alter_aux(void);
void alter_prev_graf(void);
void alter_page_so_far(void);
void alter_integer(void);
void alter_box_dimen(void);
void new_interaction(void);

/* ---------------------------------------------------------------- fonts and messages */

void new_font(int32_t a);
void issue_message(void);

/* ---------------------------------------------------------------- format file */

void store_fmt_file(void);
void load_fmt_file(void);
/* Whether the structures of a loaded format are sound (format_check.cpp). */
bool format_structure_is_sound(void);

/* ---------------------------------------------------------------- engine run */

/* Engine switches, set by name before a run. */
extern int32_t halt_on_error_p;
extern bool in_initex_mode;
extern int32_t synctex_enabled;
extern bool semantic_pagination_enabled;
extern bool shell_escape_enabled;

/* Capacities, set at every run start (the format loader may raise some). */
extern int32_t pool_size;
extern int32_t string_vacancies;
extern int32_t pool_free;
extern int32_t max_strings;
extern int32_t strings_free;
extern int32_t font_mem_size;
extern int32_t font_max; /* highest font number in use as a limit (9000) */
extern int32_t trie_size;
extern int32_t hyph_size;
extern int32_t buf_size;
extern int32_t nest_size;
extern int32_t max_in_open;
extern int32_t param_size;
extern int32_t save_size;
extern int32_t stack_size;
extern int32_t error_line;
extern int32_t half_error_line;
extern int32_t max_print_line;
extern int32_t hash_extra;

extern char *TEX_format_default;
extern int32_t format_default_length;
extern ov_output_handle stdout_handle; /* the terminal of the run (standard output) */
extern int32_t file_line_error_style_p;
extern const char *output_file_extension;
extern int32_t edit_name_start;
extern memory_cell *hash_block; /* the storage of the hash (hash + 514) */

#ifdef __cplusplus
extern "C" {
#endif
int ov_xetex_set_int_variable(const char *name, int value);
int ov_engine_xetex_main(ov_core_bridge_state *state, const char *format_name, const char *input_name,
                         int64_t build_date);
#ifdef __cplusplus
}
#endif
int ov_run_engine(const char *format_name, const char *input_name, int64_t build_date);
void close_files_and_terminate(void);
void ov_cleanup(void);
void give_err_help(void);

/* ---------------------------------------------------------------- main control loop */

extern bool cancel_boundary;
extern int32_t cur_lang;

void main_control(void);
void handle_right_brace(void);
void end_graf(void); /* the paragraph end of the group endings */
bool its_all_over(void);
void report_illegal_case(void);
void off_save(void);
void extra_right_brace(void);
void insert_dollar_sign(void);
void you_cant(void);
bool privileged(void);
void normal_paragraph(void);
int32_t norm_min(int32_t h);
int32_t max_hyphenatable_length(void);
void new_graf(bool indented);
void append_glue(void);
void app_space(void);
void begin_insert_or_adjust(void);
void insert_src_special(void);
void append_kern(void);
void append_penalty(void);
void shift_case(void);
void unsave_simple_group(void);

/* ---------------------------------------------------------------- typesetting services
 * Routines of list building, packaging, the page builder, math, alignment,
 * shipping out, hyphenation, native fonts and pictures that the interpreter
 * calls. Until those parts exist each ends the run with a fatal error naming
 * itself; the state they own lives here so the interpreter can read it. */

extern int32_t page_so_far[8];
extern uint8_t page_contents;
extern int32_t page_tail;
extern int32_t page_max_depth;
extern int32_t last_glue;
extern int32_t last_penalty;
extern int32_t last_kern;
extern int32_t last_node_type;
extern bool output_active;
extern int32_t insert_penalties;
extern int32_t dead_cycles;
extern int32_t last_badness;
extern int32_t pdf_last_x_pos;
extern int32_t pdf_last_y_pos;
extern bool xtx_ligature_present;
extern int32_t disc_ptr[4];
extern int32_t adjust_tail;
extern int32_t pre_adjust_tail;
extern int32_t pack_begin_line;
extern int32_t just_box;
extern int32_t total_pages;
extern int32_t max_v;
extern int32_t max_h;
extern int32_t last_bop;
extern int32_t max_push;
extern bool doing_leaders;
extern bool write_open[18];
extern ov_output_handle write_file[16];
extern int32_t LR_ptr;
extern int32_t LR_problems;
extern uint16_t cur_dir;
extern int32_t align_ptr, cur_align, cur_span, cur_loop, cur_head, cur_tail, cur_pre_head, cur_pre_tail;
extern int32_t cur_f;
extern bool ligature_present, lft_hit, rt_hit, ins_disc;

/* Hyphenation tables (exceptions and the packed pattern trie). */
extern int32_t *hyph_word;
extern int32_t *hyph_list;
extern uint16_t *hyph_link;
extern int32_t hyph_count;
extern int32_t hyph_next;
extern int32_t max_hyph_char;
extern int32_t *trie_trl;
extern int32_t *trie_tro;
extern uint16_t *trie_trc;
extern int32_t *trie_l, *trie_r, *trie_hash;
extern uint16_t *trie_c, *trie_o;
extern bool *trie_taken;
extern int32_t trie_max;
extern int32_t hyph_start;
extern bool trie_not_ready;
extern int32_t trie_op_ptr;
extern uint16_t hyf_distance[35112];
extern uint16_t hyf_num[35112];
extern uint16_t hyf_next[35112];
extern int32_t trie_used[256];
extern int32_t op_start[256];

/* Native text buffer of the character loop. */
extern uint16_t *native_text;
extern int32_t native_text_size;
extern int32_t native_len;

/* Run start: reset the state of list building, pages and shipping out. */
void typeset_reset_run_state(void);
void initialize_math_variables(void);
void initialize_pagebuilder_variables(void);
void initialize_shipout_variables(void);
void deinitialize_shipout_variables(void);
void finalize_dvi_file(void);
void synctex_init_command(void);
void synctex_terminate(bool log_opened);
void init_trie(void);
void new_patterns(void);
void new_hyph_exceptions(void);

int32_t hpack(int32_t p, int32_t w, int32_t m);
int32_t vpackage(int32_t p, int32_t h, int32_t m, int32_t l);
void append_to_vlist(int32_t b);
int32_t vert_break(int32_t p, int32_t h, int32_t d);
int32_t prune_page_top(int32_t p, bool s);
bool do_marks(int32_t a, int32_t l, int32_t q);
void box_error(int32_t n);
int32_t char_pw(int32_t p, int32_t side);
int32_t new_margin_kern(int32_t w, int32_t p, int32_t side);
void new_whatsit(int32_t s, int32_t w);
int32_t new_choice(void);
void just_copy(int32_t p, int32_t h, int32_t t);
void just_reverse(int32_t p);
void ov_insert_special(const char *text);
void scan_box(int32_t box_context);
void begin_box(int32_t box_context);
void package(int32_t c);
void build_page(void);
void line_break(bool d);
void init_math(void);
void init_align(void);
void do_extension(void);
bool main_loop_character(void); /* the character and word loop; true: dispatch the current token again */
void append_italic_correction(void);
void append_discretionary(void);
void build_discretionary(void);
void make_accent(void);
void unpackage(void);
void delete_last(void);
void begin_insert_or_adjust(void);
void math_ac(void);
void math_left_right(void);
void math_limit_switch(void);
void math_fraction(void);
void math_radical(void);
void sub_sup(void);
void append_choices(void);
void build_choices(void);
void after_math(void);
void fin_align(void);
void align_peek(void);
void resume_after_display(void);
int32_t fin_mlist(int32_t p);
void math_main_control(void); /* every math-mode action of the table */

/* Font tables (filled by the font loader; font_ptr, font_name, font_area,
 * font_size and font_dsize are declared with the displays). */
extern memory_cell *font_info;
extern int32_t fmem_ptr;
extern memory_cell *font_check;
extern int32_t *font_params;
extern int32_t *hyphen_char;
extern int32_t *skew_char;
extern uint16_t *font_bc;
extern uint16_t *font_ec;
extern int32_t *char_base;
extern int32_t *width_base;
extern int32_t *height_base;
extern int32_t *depth_base;
extern int32_t *italic_base;
extern int32_t *lig_kern_base;
extern int32_t *kern_base;
extern int32_t *exten_base;
extern int32_t *param_base;
extern int32_t *font_glue;
extern int32_t *bchar_label;
extern int32_t *font_bchar;
extern int32_t *font_false_bchar;
extern bool *font_used;
extern void **font_layout_engine;
extern void **font_mapping;
extern char *font_flags;
extern int32_t *font_letter_space;
constexpr int32_t otgr_font_flag = 0xFFFE;
constexpr int32_t aat_font_flag = 0xFFFF;
static inline bool is_native_font(int32_t f)
{
    return (font_area[f] == aat_font_flag) || (font_area[f] == otgr_font_flag);
}
/* Allocate the per-font arrays for font_max + 1 fonts, zeroed. */
void allocate_font_arrays(void);
/* Free them (run end). */
void free_font_arrays(void);

/* Native fonts and TFM loading. */
int32_t read_font_info(int32_t u, int32_t nom, int32_t aire, int32_t s);
int32_t new_character(int32_t f, int32_t c);
void char_warning(int32_t f, int32_t c);
int32_t apply_tfm_font_mapping(void *mapping, int32_t c);
/* The protrusion-code table lives in the layout library, for the process. */
extern "C" int32_t get_cp_code(int32_t key, uint32_t code, int32_t side);
extern "C" void set_cp_code(int32_t key, uint32_t code, int32_t side, int32_t value);
bool usingOpenType(void *engine);
bool usingGraphite(void *engine);
int32_t ot_font_get(int32_t what, void *engine);
int32_t ot_font_get_1(int32_t what, void *engine, int32_t param);
int32_t ot_font_get_2(int32_t what, void *engine, int32_t param1, int32_t param2);
int32_t ot_font_get_3(int32_t what, void *engine, int32_t param1, int32_t param2, int32_t param3);
int32_t gr_font_get_named(int32_t what, void *engine);
int32_t gr_font_get_named_1(int32_t what, void *engine, int32_t param);
int32_t aat_font_get(int32_t what, void *engine);
int32_t aat_font_get_1(int32_t what, void *engine, int32_t param);
int32_t aat_font_get_2(int32_t what, void *engine, int32_t param1, int32_t param2);
int32_t aat_font_get_named(int32_t what, void *engine);
int32_t aat_font_get_named_1(int32_t what, void *engine, int32_t param);
int32_t map_char_to_glyph(int32_t font, int32_t ch);
int32_t map_glyph_to_index(int32_t font);
int32_t get_font_char_range(int32_t font, int first);
int32_t getnativecharwd(int32_t f, int32_t c);
int32_t getnativecharht(int32_t f, int32_t c);
int32_t getnativechardp(int32_t f, int32_t c);
int32_t getnativecharic(int32_t f, int32_t c);
int32_t get_glyph_bounds(int32_t font, int32_t edge, int32_t gid);
int32_t count_pdf_file_pages(void);
void synctex_start_input(void);
void gr_print_font_name(int32_t what, void *engine, int32_t param1, int32_t param2);
void aat_print_font_name(int32_t what, void *engine, int32_t param1, int32_t param2);
void print_glyph_name(int32_t font, int32_t gid);
void release_font_engine(void *engine, int32_t type_flag);
extern "C" void destroy_font_manager(void);
void pdf_files_init(void);
void pdf_files_close(void);

#endif /* ORVANITE_XETEX_SCAN_H */
