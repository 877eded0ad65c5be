/* Routines and state of extensions and whatsits, shipping out, the XDV file, SyncTeX, movement, mixed-direction output,
 * pictures, shared with the other stages of the engine. */
#pragma once

#include <stdint.h>

#include "orvanite/bridge.h"
#include "xetex_constants.h"

/* ---------------------------------------------------------------- the XDV file and its buffer */

constexpr int32_t one_inch_sp = 4736287; /* one inch, rounded up, in scaled points */

extern unsigned char *out_buf; /* dvi_buf_size + 1 bytes, two halves */
extern int32_t out_ptr;        /* next free index in out_buf */
extern int32_t out_limit;      /* index at which the halves are swapped */
extern int32_t out_offset;     /* out_offset + out_ptr = bytes emitted so far */
extern int32_t out_gone;       /* bytes already handed to the host */
extern ov_output_handle xdv_handle;
extern str_number xdv_file_name;
extern int32_t push_level; /* -1 between pages, -2 once the length limit was hit */

void dvi_out(int32_t c);
/* `count` bytes as dvi_out would write them one by one. */
void dvi_bytes(const unsigned char *bytes, size_t count);
void dvi_two(int32_t s);
void dvi_four(int32_t x);
void dvi_pop(int32_t l);
void dvi_font_def(int32_t f);
/* Open the output file when no page has been written yet. */
void ensure_xdv_open(void);
/* bop with \count0..\count9 and the back pointer, then the page-size special. */
void xdv_begin_page(void);
/* eop, count the page, hand the page's bytes to the host and flush. */
void xdv_end_page(void);
/* Write a pool string [b, pool_ptr) as xxx1 or xxx4 with its low bytes. */
void xdv_special_from_pool(pool_pointer b);

/* ---------------------------------------------------------------- movement */

extern int32_t down_moves;
extern int32_t right_moves;

void movement(scaled w, unsigned char o);
/* Forget movement records at or after file position l (end of a box). */
void prune_movements(int32_t l);
void synch_h(void);
void synch_v(void);

/* ---------------------------------------------------------------- shipping out */

extern scaled cur_h, cur_v;
extern scaled xdv_h, xdv_v;
extern int32_t xdv_font;
extern scaled rule_ht, rule_dp, rule_wd;
extern scaled cur_h_offset, cur_v_offset;
extern scaled cur_page_width, cur_page_height;

void ship_out(int32_t p);
/* The set width of glue spec g in this_box, with the rounding accumulators
 * of the list being written. */
scaled rounded_glue_width(int32_t this_box, int32_t g, scaled *cur_g, double *cur_glue);
/* Fix glue node p at width w when the box's glue is set at its order. */
void freeze_glue_if_set(int32_t this_box, int32_t p, scaled w);
void hlist_out(void);
void vlist_out(void);
/* Join runs of native words of one font across the font's interword glue
 * in this_box's list, in place (\XeTeXinterwordspaceshaping > 1). */
void merge_native_words(int32_t this_box);

/* ---------------------------------------------------------------- mixed-direction output */

int32_t new_edge(small_number s, scaled w);
int32_t reverse(int32_t this_box, int32_t t, scaled *cur_g, double *cur_glue);
void LR_push(int32_t end_type);
void LR_pop(void);
static inline int32_t LR_end_type(int32_t subtype_value) { return subtype_value | 3; }

/* ---------------------------------------------------------------- whatsits */

void out_what(int32_t p);
void pic_out(int32_t p);
void special_out(int32_t p);
void write_out(int32_t p);

/* ---------------------------------------------------------------- extensions */

void new_whatsit(int32_t s, int32_t w);
void do_extension(void);
void ov_insert_special(const char *text);

/* ---------------------------------------------------------------- pictures */

void load_picture(bool is_pdf);
int32_t count_pdf_file_pages(void);

/* ---------------------------------------------------------------- SyncTeX */

void synctex_init_command(void);
void synctex_start_input(void);
void synctex_terminate(bool log_was_opened);
void synctex_sheet(int32_t mag);
void synctex_teehs(void);
void synctex_vlist(int32_t this_box);
void synctex_tsilv(int32_t this_box);
void synctex_void_vlist(int32_t p, int32_t this_box);
void synctex_hlist(int32_t this_box);
void synctex_tsilh(int32_t this_box);
void synctex_void_hlist(int32_t p, int32_t this_box);
void synctex_math(int32_t p, int32_t this_box);
void synctex_horizontal_rule_or_glue(int32_t p, int32_t this_box);
void synctex_kern(int32_t p, int32_t this_box);
void synctex_current(void);
void ship_out(int32_t p);
int32_t new_edge(small_number s, scaled w);
