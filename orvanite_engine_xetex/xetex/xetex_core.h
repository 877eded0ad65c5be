/* The core tables of the interpreter and their routines: node memory, the
 * string pool, printing, errors and host diagnostics, arithmetic, display of
 * nodes and token lists, the semantic nest, the hash, the equivalents table
 * with the save stack and sparse registers, the display of commands and of
 * the interpreter state (the \show family), the primitive table and the
 * initial tables of an INITEX run.
 *
 * All of this is process-wide state of the one active run.  The run lifetime
 * allocates the tables; `core_reset_run_state` resets the globals here. */
#ifndef ORVANITE_XETEX_CORE_H
#define ORVANITE_XETEX_CORE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "orvanite/bridge.h"
#include "xetex_constants.h"

/* ---------------------------------------------------------------- run sizes */

/* eqtb_size + hash_extra and the top of the hash; set when the tables are
 * allocated (INITEX) or when a format is loaded. */
extern int32_t eqtb_top;
extern int32_t hash_top;

/* ---------------------------------------------------------------- node memory */

extern int32_t lo_mem_max;
extern int32_t hi_mem_min;
extern int32_t mem_end;
extern int32_t rover;
extern int32_t avail;
extern int32_t var_used;
extern int32_t dyn_used;
extern int32_t temp_ptr;

int32_t get_avail(void);
void flush_list(int32_t p);
int32_t growth_step(int32_t region, int32_t room);
int32_t get_node(int32_t s);
void free_node(int32_t p, int32_t s);
/* Run start and format load: no freed block waits for its size. */
void reset_quick_nodes(void);
int32_t new_null_box(void);
int32_t new_rule(void);
int32_t new_ligature(int32_t f, uint16_t c, int32_t q);
int32_t new_lig_item(uint16_t c);
int32_t new_disc(void);
int32_t new_math(scaled w, small_number s);
int32_t new_spec(int32_t p);
int32_t new_param_glue(small_number n);
int32_t new_glue(int32_t q);
int32_t new_skip_param(small_number n);
int32_t new_kern(scaled w);
int32_t new_penalty(int32_t m);
void delete_token_ref(int32_t p);
void delete_glue_ref(int32_t p);
void flush_node_list(int32_t p);
int32_t copy_node_list(int32_t p);
int32_t prev_rightmost(int32_t s, int32_t e);
static inline bool is_char_node(int32_t p) { return p >= hi_mem_min; }
static inline void free_avail(int32_t p)
{
    link(p) = avail;
    avail = p;
}

/* ---------------------------------------------------------------- string pool */

extern uint16_t *str_pool;
extern int32_t *str_start; /* indexed by s - 65536 */
extern int32_t str_ptr;
extern int32_t pool_ptr;
extern int32_t init_str_ptr;
extern int32_t init_pool_ptr;

int32_t load_pool_strings(int32_t spare);
str_number make_string(void);
int32_t length(str_number s);
void append_str(str_number s);
bool str_eq_buf(str_number s, int32_t k);
bool str_eq_str(str_number s, str_number t);
str_number search_string(str_number search);
str_number slow_make_string(void);
static inline int32_t &str_start_of(str_number s) { return str_start[s - 65536]; }
static inline int32_t cur_length(void) { return pool_ptr - str_start[str_ptr - 65536]; }
static inline void append_char(uint16_t c) { str_pool[pool_ptr++] = c; }
static inline void flush_char(void) { pool_ptr--; }
void str_room(int32_t n); /* overflow("pool size") unless n more units fit */
/* Strings below this number are in the index that search_string uses. */
extern int32_t strings_indexed_to;
void forget_indexed_string(str_number s);
void reset_string_index(void);
/* Brings the index up to every string made, with room to spare: done by a
 * process about to be forked. */
void index_strings_for_copies(void);
/* Takes back the last string made; its units stay in the pool, as the
 * string being built. */
static inline void unmake_string(void)
{
    str_ptr--;
    if (str_ptr < strings_indexed_to)
        forget_indexed_string(str_ptr);
}
static inline void flush_string(void)
{
    unmake_string();
    pool_ptr = str_start[str_ptr - 65536];
}

/* ---------------------------------------------------------------- printing */

extern int32_t selector;
extern int32_t term_offset;
extern int32_t file_offset;
extern int32_t tally;
extern int32_t *trick_buf; /* error_line + 1 code points */
extern int32_t trick_count;
extern int32_t first_count;
extern bool doing_special;
extern unsigned char dig[23];
extern int32_t old_setting;

void print_ln(void);
void print_raw_char(UnicodeScalar s, bool incr_offset);
void print_char(int32_t s);
void print(int32_t s);
void print_nl(str_number s);
void print_cstr(const char *s);
void print_nl_cstr(const char *s);
void print_esc(str_number s);
void print_esc_cstr(const char *s);
void print_the_digs(unsigned char k);
void print_int(int32_t n);
void print_hex(int32_t n);
void print_roman_int(int32_t n);
void print_scaled(scaled s);
void print_ucs_code(UnicodeScalar n);
void print_cs(int32_t p);
void sprint_cs(int32_t p);
void print_file_name(int32_t n, int32_t a, int32_t e);
void print_size(int32_t s);
void print_write_whatsit(const char *s, int32_t p);
void print_native_word(int32_t p);
void print_current_string(void);
void print_two(int32_t n);
void begin_diagnostic(void);
void end_diagnostic(bool blank_line);

/* ---------------------------------------------------------------- errors */

extern unsigned char interaction;
extern bool deletions_allowed;
extern unsigned char history;
extern signed char error_count;
extern const char *help_line[6];
extern unsigned char help_ptr;
extern bool use_err_help;
extern bool long_help_seen;
extern ov_diagnostic *current_diagnostic;
extern int32_t base_ptr;

/* Set the help lines: help_lines(n, first, second, ...) with the first line
 * printed first, as they read. */
void help_lines(int n, ...);
void error(void);
ov_diagnostic *error_here_with_diagnostic(const char *message);
ov_diagnostic *diagnostic_begin_capture_warning_here(void);
void capture_to_diagnostic(ov_diagnostic *diagnostic);
void print_file_line(void);
void pre_error_message(void);
void post_error_message(int need_to_print);
[[noreturn]] void fatal_error(const char *s);
[[noreturn]] void overflow(const char *s, int32_t n);
[[noreturn]] void confusion(const char *s);
[[noreturn]] void pdf_error(const char *t, const char *p);
void not_aat_font_error(int32_t cmd, int32_t c, int32_t f);
void not_aat_gr_font_error(int32_t cmd, int32_t c, int32_t f);
void not_ot_font_error(int32_t cmd, int32_t c, int32_t f);
void not_native_font_error(int32_t cmd, int32_t c, int32_t f);
void runaway(void);
void show_context(void);
void group_warning(void);
void if_warning(void);
void file_warning(void);

/* ---------------------------------------------------------------- arithmetic */

extern bool arith_error;
extern scaled tex_remainder;
extern int32_t randoms[55];
extern unsigned char j_random;
extern int32_t two_to_the[31];
extern int32_t spec_log[29];

int32_t tex_round(double r);
int32_t half(int32_t x);
/* -x with the two's-complement wrap of the most negative integer (which
 * then stays itself), so no negation of an integer is undefined. */
static inline int32_t negate_int(int32_t x) { return (int32_t) (0u - (uint32_t) x); }
/* Sums of dimensions can pass the 32-bit range: three \hskip16000pt in a
 * row do, and so do positions in boxes wider than \maxdimen. TeX adds them
 * in 32-bit integers that wrap around, and what it packs, reports and ships
 * out follows from the wrapped values; these give the same values without
 * the undefined behaviour of a signed overflow. */
static inline scaled wrap_add(scaled a, scaled b) { return (scaled) ((uint32_t) a + (uint32_t) b); }
static inline scaled wrap_sub(scaled a, scaled b) { return (scaled) ((uint32_t) a - (uint32_t) b); }
static inline scaled wrap_neg(scaled a) { return (scaled) (0u - (uint32_t) a); }
scaled mult_and_add(int32_t n, scaled x, scaled y, scaled max_answer);
static inline scaled nx_plus_y(int32_t n, scaled x, scaled y) { return mult_and_add(n, x, y, 0x3FFFFFFF); }
static inline scaled mult_integers(int32_t n, scaled x) { return mult_and_add(n, x, 0, 0x7FFFFFFF); }
scaled x_over_n(scaled x, int32_t n);
scaled xn_over_d(scaled x, int32_t n, int32_t d);
scaled round_xn_over_d(scaled x, int32_t n, int32_t d);
int32_t badness(scaled t, scaled s);
void init_randoms(int32_t seed);
void new_randoms(void);
int32_t unif_rand(int32_t x);
int32_t norm_rand(void);
scaled get_microinterval(void);
int32_t take_fraction(int32_t q, int32_t f);
int32_t make_fraction(int32_t p, int32_t q);
int32_t m_log(int32_t x);
/* Fill two_to_the and spec_log (run start). */
void init_arith_tables(void);

/* ---------------------------------------------------------------- displaying */

extern int32_t depth_threshold;
extern int32_t breadth_max;
extern int32_t font_in_short_display;

void show_box(int32_t p);
void show_node_list(int32_t p);
void short_display(int32_t p);
void print_mark(int32_t p);
void print_spec(int32_t p, const char *s);
void print_glue(scaled d, int32_t order, const char *s);
void print_subsidiary_data(int32_t p, UnicodeScalar c);
void print_style(int32_t c);
void print_fam_and_char(int32_t p);
void print_delimiter(int32_t p);
void print_font_and_char(int32_t p);
void print_rule_dimen(scaled d);
void show_token_list(int32_t p, int32_t q, int32_t l);
/* Font tables read by the displays (owned by the font code). */
extern int32_t font_ptr;
extern int32_t *font_name;
extern int32_t *font_area;
extern int32_t *font_size;
extern int32_t *font_dsize;

/* ---------------------------------------------------------------- semantic nest */

/* A point of a horizontal list reached by the walk from its head that steps
 * over each discretionary's replacement text, the nodes that follow it as
 * the discretionary's third part. Remembering where the walk stood lets a
 * run of text find the node before the tail from there instead of from the
 * head, which keeps a paragraph's cost linear in its length. */
typedef struct list_walk_point {
    int32_t node; /* null: nothing remembered, the walk starts at the head */
    int32_t skip; /* nodes after it that still belong to a replacement text */
    bool visited; /* the walk stands on it, it is not inside a replacement */
} list_walk_point;

typedef struct list_state {
    int16_t mode;
    int32_t head;
    int32_t tail;
    int32_t eTeX_aux;
    int32_t pg; /* prev_graf */
    int32_t ml; /* mode_line */
    memory_cell aux;
    /* Kept by the native text runs of this list only: a node the list can no
     * longer lose (it has a native word or a discretionary after it), and
     * the last native word at or before it. */
    list_walk_point walk;
    list_walk_point walk_word;
} list_state;

extern list_state *nest;
extern int32_t nest_ptr;
extern int32_t max_nest_stack;
extern list_state cur_list;
extern int16_t shown_mode;

void push_nest(void);
void pop_nest(void);
static inline int32_t &prev_depth(void) { return cur_list.aux.b32.s1; }
static inline int32_t &space_factor(void) { return cur_list.aux.b32.s0; }
static inline int32_t &clang(void) { return cur_list.aux.b32.s1; }
static inline int32_t &incompleat_noad(void) { return cur_list.aux.b32.s1; }
static inline int32_t &prev_graf(void) { return cur_list.pg; }
static inline int32_t &mode_line(void) { return cur_list.ml; }
void print_mode(int32_t m);
void print_in_mode(int32_t m);

/* ---------------------------------------------------------------- hash */

extern memory_cell *prim; /* prim_size + 1 cells */
extern int32_t hash_used;
extern int32_t hash_high;
extern bool no_new_control_sequence;
extern int32_t cs_count;
extern int32_t prim_used;

int32_t id_lookup(int32_t j, int32_t l);
int32_t prim_lookup(str_number s);
static inline int32_t &prim_next(int32_t p) { return prim[p].b32.s0; }
static inline int32_t &prim_text(int32_t p) { return prim[p].b32.s1; }

/* ---------------------------------------------------------------- equivalents and save stack */

extern int32_t save_ptr;
extern int32_t max_save_stack;
extern uint16_t cur_level;
extern unsigned char cur_group;
extern int32_t cur_boundary;
extern int32_t sa_root[8];
extern int32_t cur_ptr;
extern memory_cell sa_null;
extern int32_t sa_chain;
extern uint16_t sa_level;
extern int32_t par_loc;
extern int32_t par_token;
extern int32_t write_loc;

static inline int32_t &saved(int32_t k) { return save_stack[save_ptr + k].b32.s1; }
void eq_define(int32_t p, uint16_t t, int32_t e);
void eq_word_define(int32_t p, int32_t w);
void geq_define(int32_t p, uint16_t t, int32_t e);
void geq_word_define(int32_t p, int32_t w);
void eq_destroy(memory_cell w);
void eq_save(int32_t p, uint16_t l);
void new_save_level(unsigned char c);
void unsave(void);
void new_index(uint16_t i, int32_t q);
void find_sa_element(small_number t, int32_t n, bool w);
void delete_sa_ref(int32_t q);
void sa_save(int32_t p);
void sa_destroy(int32_t p);
void sa_def(int32_t p, int32_t e);
void sa_w_def(int32_t p, int32_t w);
void gsa_def(int32_t p, int32_t e);
void gsa_w_def(int32_t p, int32_t w);
void sa_restore(void);
void print_sa_num(int32_t q);
static inline void add_sa_ref(int32_t p) { mem[p + 1].b32.s0++; }

/* ---------------------------------------------------------------- displaying commands */

void print_cmd_chr(uint16_t cmd, int32_t chr_code);
/* The name (without escape character) print_cmd_chr shows for this meaning
 * of a primitive, the first of synonyms; null when no primitive has it. */
const char *primitive_name(uint16_t cmd, int32_t chr);
void print_param(int32_t n);
void print_length_param(int32_t n);
void print_skip_param(int32_t n);
void print_group(bool e);
void show_activities(void);
void print_totals(void);
void show_save_groups(void);
void show_whatever(void);

/* ---------------------------------------------------------------- primitives and initial tables */

/* A row of the primitive table (interpreter/primitives.def). */
typedef struct primitive_def {
    const char *name;
    uint8_t cmd;
    int32_t chr;
    int32_t frozen; /* 0, prim_sets_par_loc, prim_sets_write_loc, or the
                       location of a protected copy */
} primitive_def;
constexpr int32_t prim_sets_par_loc = 1;
constexpr int32_t prim_sets_write_loc = 2;
extern const primitive_def primitives[];

extern str_number format_ident;

void initialize_primitives(void);
/* Reset the globals of this area at run start (both modes): printing state,
 * error state, the nest, the save stack and sparse roots, the hash counters
 * and the primitive lookup table, the arithmetic tables. Needs the tables
 * allocated; the eqtb levels of int_base..eqtb_size are set to 1. */
void core_reset_run_state(void);
/* INITEX: build the string pool, mem, eqtb, the hash counters and the sparse
 * roots (everything of the initial tables except the null font and the trie),
 * then enter the primitives. Aborts with "must increase pool_size" when the
 * built-in strings do not fit. */
void initialize_initex_tables(void);

#endif /* ORVANITE_XETEX_CORE_H */
