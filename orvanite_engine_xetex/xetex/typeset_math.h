/* Routines and state of math mode, math lists and their conversion, shared with the
 * other stages of the engine. */
#pragma once

/* ---------------------------------------------------------------- conversion state
 * Inputs of mlist_to_hlist are set by the caller; a recursive call overwrites
 * them, so each caller keeps what it still needs in locals. */

extern int32_t mlist_input;       /* the list to convert */
extern int32_t cur_math_style;    /* 0 display, 2 text, 4 script, 6 scriptscript; +1 cramped */
extern int32_t cur_math_size;     /* 0 text, 256 script, 512 scriptscript */
extern int32_t cur_math_unit;     /* one mu at the current size */
extern bool mlist_penalties_flag; /* add \binoppenalty and \relpenalty */
extern int32_t cur_c;             /* character of the last fetch (plane included) */
extern memory_cell cur_i;         /* its TFM char-info word, or all zero */

/* ---------------------------------------------------------------- math mode entry and exit */

void init_math(void);
void start_eq_no(void);
void after_math(void);
void app_display(int32_t j, int32_t b, int32_t d);
void resume_after_display(void);
void flush_math(void);

/* ---------------------------------------------------------------- math list commands */

void math_main_control(void);
void math_limit_switch(void);
void math_radical(void);
void math_ac(void);
void append_choices(void);
void build_choices(void);
void sub_sup(void);
void math_fraction(void);
void math_left_right(void);
int32_t fin_mlist(int32_t p);
void scan_delimiter(int32_t p, bool r);
int32_t new_style(small_number s);

/* ---------------------------------------------------------------- conversion */

void mlist_to_hlist(void);
void set_math_size_and_unit(void);
scaled math_sy(int32_t n, int32_t size); /* symbol parameter n of family 2 at size */
scaled math_ex(int32_t n, int32_t size); /* extension parameter n of family 3 at size */
bool is_ot_math_font(int32_t f);         /* an OpenType font with a MATH table */
bool is_ot_shaped_font(int32_t f);       /* an OpenType (not Graphite) native font */

/* ---------------------------------------------------------------- building blocks */

void fetch(int32_t a);
int32_t clean_box(int32_t p, int32_t s);
int32_t rebox(int32_t b, scaled w);
int32_t char_box(int32_t f, int32_t c);
int32_t math_glue(int32_t g, scaled m);
int32_t var_delimiter(int32_t d, int32_t s, scaled v);
int32_t build_opentype_assembly(int32_t f, void *a, scaled s, bool horiz);
int32_t math_glyph_node(int32_t f, int32_t g); /* a glyph whatsit, measured */

/* ---------------------------------------------------------------- atom constructions */

void make_ord(int32_t q);
scaled make_op(int32_t q);
void make_fraction(int32_t q);
void make_radical(int32_t q);
void make_over(int32_t q);
void make_under(int32_t q);
void make_vcenter(int32_t q);
void make_math_accent(int32_t q);
void make_scripts(int32_t q, scaled delta);

/* Field accessors of the conversion. */
static inline int32_t &new_hlist(int32_t p) { return mem[p + 1].b32.s1; }
static inline int32_t &math_list(int32_t p) { return mem[p].b32.s0; } /* info of a field */
static inline int32_t &delim_ptr(void) { return cur_list.eTeX_aux; }
static inline int32_t cramped_style(int32_t c) { return 2 * (c / 2) + cramped; }
static inline int32_t sub_style(int32_t c) { return 2 * (c / 4) + script_style + cramped; }
static inline int32_t sup_style(int32_t c) { return 2 * (c / 4) + script_style + (c % 2); }
static inline int32_t num_style(int32_t c) { return c + 2 - 2 * (c / 6); }
static inline int32_t denom_style(int32_t c) { return 2 * (c / 2) + cramped + 2 - 2 * (c / 6); }
