/* Routines and state of character loop, TFM fonts, box packaging, box commands, glue, kerns, penalties, insertions,
 * discretionaries, accents, TeX--XeT copies, shared with the other stages of the engine. */
#pragma once

#include "xetex_scan.h"

/* ---------------------------------------------------------------- TFM metrics
 * A character word in font_info holds four quarters: width index (s3),
 * height index * 16 + depth index (s2), italic index * 4 + tag (s1) and the
 * remainder (s0). A ligature/kern instruction holds skip byte (s3), next
 * character (s2), operation byte (s1) and remainder (s0). */

enum { no_tag = 0, lig_tag = 1, list_tag = 2, ext_tag = 3 };
constexpr int32_t stop_flag = 128;
constexpr int32_t kern_flag = 128;
constexpr int32_t non_char = 65536; /* no character: a boundary */
constexpr int32_t non_address = 0;
constexpr int32_t font_base = 0;
constexpr int32_t null_font = font_base;

static inline memory_cell char_info(int32_t f, int32_t c) { return font_info[char_base[f] + c]; }
static inline scaled char_width(int32_t f, memory_cell i) { return font_info[width_base[f] + i.b16.s3].b32.s1; }
static inline scaled char_height(int32_t f, memory_cell i) { return font_info[height_base[f] + i.b16.s2 / 16].b32.s1; }
static inline scaled char_depth(int32_t f, memory_cell i) { return font_info[depth_base[f] + i.b16.s2 % 16].b32.s1; }
static inline scaled char_italic(int32_t f, memory_cell i) { return font_info[italic_base[f] + i.b16.s1 / 4].b32.s1; }
static inline int32_t char_tag(memory_cell i) { return i.b16.s1 % 4; }
static inline bool char_exists(memory_cell i) { return i.b16.s3 > 0; }
static inline int32_t rem_byte(memory_cell i) { return i.b16.s0; }
static inline int32_t skip_byte(memory_cell i) { return i.b16.s3; }
static inline int32_t next_char(memory_cell i) { return i.b16.s2; }
static inline int32_t op_byte(memory_cell i) { return i.b16.s1; }
static inline int32_t lig_kern_start(int32_t f, memory_cell i) { return lig_kern_base[f] + rem_byte(i); }
static inline int32_t lig_kern_restart(int32_t f, memory_cell i)
{
    return lig_kern_base[f] + 256 * op_byte(i) + rem_byte(i);
}
static inline scaled char_kern(int32_t f, memory_cell i)
{
    return font_info[kern_base[f] + 256 * op_byte(i) + rem_byte(i)].b32.s1;
}
static inline scaled param(int32_t n, int32_t f) { return font_info[n + param_base[f]].b32.s1; }
static inline scaled slant(int32_t f) { return param(1, f); }
static inline scaled space(int32_t f) { return param(2, f); }
static inline scaled space_stretch(int32_t f) { return param(3, f); }
static inline scaled space_shrink(int32_t f) { return param(4, f); }
static inline scaled x_height(int32_t f) { return param(5, f); }
static inline scaled quad(int32_t f) { return param(6, f); }
static inline scaled extra_space(int32_t f) { return param(7, f); }
/* Whether c is a character of TFM font f (after any mapping the caller did). */
static inline bool tfm_char_exists(int32_t f, int32_t c)
{
    return c >= font_bc[f] && c <= font_ec[f] && char_exists(char_info(f, c));
}

/* ---------------------------------------------------------------- packaging */

enum { exactly = 0, additional = 1 };
constexpr int32_t natural_width = 0; /* with `additional`: the natural size */
extern int32_t total_stretch[4];
extern int32_t total_shrink[4];

void scan_spec(unsigned char c, bool three_codes);
int32_t hpack(int32_t p, int32_t w, int32_t m);
int32_t vpackage(int32_t p, int32_t h, int32_t m, int32_t l);
static inline int32_t vpack(int32_t p, int32_t h, int32_t m) { return vpackage(p, h, m, max_dimen); }
void append_to_vlist(int32_t b);

/* ---------------------------------------------------------------- boxes */

/* Box contexts: a shift below box_flag, then local and global box
 * registers, \shipout and the three kinds of leaders. */
constexpr int32_t box_flag = 0x40000000;
constexpr int32_t global_box_flag = 0x40008000;
constexpr int32_t ship_out_flag = 0x40010000;
constexpr int32_t leader_flag = 0x40010001;

extern int32_t cur_box;

void begin_box(int32_t box_context);
void box_end(int32_t box_context);
void scan_box(int32_t box_context);
void package(int32_t c);
void unpackage(void);
void delete_last(void);
void box_error(int32_t n);

/* ---------------------------------------------------------------- the walk to the tail */

static inline bool is_disc_node(int32_t p) { return !is_char_node(p) && type(p) == disc_node; }
static inline bool is_native_word_node(int32_t p)
{
    return !is_char_node(p) && type(p) == whatsit_node &&
           (subtype(p) == native_word_node || subtype(p) == native_word_node_AT);
}
/* A native word of font f; p may be null. */
static inline bool is_native_word_of(int32_t p, int32_t f)
{
    return p != TEX_NULL && is_native_word_node(p) && native_font(p) == f;
}
/* One step of the walk from w to the next node. */
void list_walk_step(list_walk_point &w);
/* The walk's point at the node before the current list's tail (the head
 * itself when the list is empty), resumed from the list's remembered point;
 * the last native word at or before it in *word. The tail lies inside a
 * replacement text when the point's skip is above 0. */
list_walk_point list_walk_to_tail_pred(list_walk_point *word);
/* Remembers w (and the last word at or before it) as the list's point, when
 * the tail after it is a native word or a discretionary. */
void list_walk_remember(const list_walk_point &w, const list_walk_point &word);
/* The current list remembers no point: its next walk starts at the head. */
void list_walk_forget(void);

/* ---------------------------------------------------------------- the character loop */

constexpr int32_t char_class_limit = 4096;
constexpr int32_t char_class_ignored = 4096;
constexpr int32_t char_class_boundary = 4095;
extern int32_t space_class;
extern int32_t prev_class;
/* Run start: the state of the character loop and the font loader. */
void lists_reset_run_state(void);

/* One run of characters in horizontal mode, starting with cur_chr. Returns
 * true when the token that ended the run is current and must be dispatched
 * again, false when the main loop should fetch the next token. */
bool main_loop_character(void);
/* The inter-character check before a non-character command in horizontal
 * mode: true when a token list was inserted (the current token was backed
 * up behind it). */
bool inter_char_boundary_check(void);
/* An interword space at space factor 1000 (also control space). */
void app_normal_space(void);
void app_space(void);

/* ---------------------------------------------------------------- list commands */

void new_graf(bool indented);
void append_glue(void);
void append_kern(void);
void append_penalty(void);
void append_mark(void);
void append_indent_box(void);
void append_direction_node(void);
void begin_insert_or_adjust(void);
void append_italic_correction(void);
void append_discretionary(void);
void build_discretionary(void);
void make_accent(void);
int32_t new_choice(void);
/* The endings of an \insert or \vadjust group, the output routine, a math
 * group and a \vcenter group. */
void end_insert_group(void);
void end_output_group(void);
void end_math_group(void);
void end_vcenter_group(void);

/* ---------------------------------------------------------------- TeX--XeT */

void just_copy(int32_t p, int32_t h, int32_t t);
void just_reverse(int32_t p);

/* ---------------------------------------------------------------- TFM fonts */

int32_t read_font_info(int32_t u, int32_t nom, int32_t aire, int32_t s);
/* Run start: forget the mapping request and the lost-character help. */
void tfm_reset_run_state(void);
int32_t new_character(int32_t f, int32_t c);
void char_warning(int32_t f, int32_t c);
int32_t apply_tfm_font_mapping(void *mapping, int32_t c);
