/* The DVI/XDV reader and page interpreter of the converter.
 *
 * The reader opens the file the TeX engine wrote, checks its postamble and
 * preamble, learns the page locations and the font definitions, and copies
 * one page at a time into a page buffer; while copying it looks at the few
 * specials that decide the paper, PDF version, encryption and options. The
 * interpreter walks that buffer and turns every opcode into device calls,
 * keeping the position registers and their stack, laying out reflected
 * (right-to-left) segments by reading them twice, and tracking link boxes.
 * Fonts are loaded the first time a page selects them. */
#pragma once

#include <stdint.h>

#include "device/pdfdraw.h"

/* One font definition of the file. */
struct font_def_record {
  int32_t tex_id;
  int32_t point_size;  /* DVI units */
  int32_t design_size; /* DVI units */
  char *font_name;
  int32_t font_id; /* index of its loaded_font_record once used */
  int32_t used;
  int32_t native;
  uint32_t rgba_color; /* 0xRRGGBBAA; 0xFFFFFFFF when none */
  uint8_t has_color;
  int32_t face_index;
  int32_t layout_dir; /* 1 = vertical */
  int32_t extend;     /* 16.16 */
  int32_t slant;
  int32_t embolden;
};

/* Kinds of loaded fonts. */
enum { PHYSICAL = 1, VIRTUAL = 2, NATIVE = 4 };

/* A font in use on some page. */
struct loaded_font_record {
  int32_t type;       /* PHYSICAL, VIRTUAL or NATIVE */
  int32_t font_id;    /* device font id, or virtual font id */
  int32_t subfont_id; /* -1 = none */
  int32_t tfm_id;
  int32_t size; /* DVI units */
  uint32_t rgba_color;
  uint8_t has_color;
  int32_t xgs_id; /* ExtGState resource of a coloured font, -1 = none */
  /* Native fonts: per glyph advance, height and depth, DVI units. */
  int32_t *glyph_metrics;
  int32_t glyph_shift;
  uint16_t num_glyphs;
  int32_t is_unicode;
  int32_t minbytes;
  unsigned char cprefix[4];
};

/* Link-box modes of dvi_set_linkmode / dvi_set_phantom_height. */
enum { DVI_LINK_MODE_OFF = 0, DVI_LINK_MODE_FONT = 1, DVI_LINK_MODE_PHANTOM = 2 };

/* ------------------------------------------------------------- reader */

void dvi_reset_global_state(void);
/* Points per DVI unit. */
double dvi_init(const char *dvi_filename, double mag);
/* Linear mode for a file still growing: the preamble only, then pages one
 * after the other as they arrive (dvi_linear_pages). */
double dvi_init_linear(const char *dvi_filename, double mag);
void dvi_linear_pages(void);
void dvi_close(void);
const char *dvi_comment(void);
uint32_t dvi_npages(void);
/* Reads the page into the page buffer (unless it was the last one read) and
 * pre-scans its specials. Null pointers mark values that are not wanted. */
void dvi_scan_specials(int page_no, double *page_width, double *page_height, double *x_offset,
                       double *y_offset, int *landscape, int *majorversion, int *minorversion,
                       int *compression_level, double *annot_grow_x, double *annot_grow_y,
                       int *do_enc, int *key_bits, int32_t *permission, char *owner_pw,
                       char *user_pw, int *has_id, unsigned char *id1, unsigned char *id2,
                       int *option_flags);

/* Fonts. */
int dvi_locate_font(const char *tfm_name, int32_t ptsize);

/* ------------------------------------------------------- interpreter */

void dvi_do_page(double page_paper_height, double hmargin, double vmargin);

void dvi_set(int32_t ch);
void dvi_put(int32_t ch);
void dvi_rule(int32_t width, int32_t height);
void dvi_right(int32_t x);
void dvi_down(int32_t y);
void dvi_w(int32_t ch);
void dvi_w0(void);
void dvi_x(int32_t ch);
void dvi_x0(void);
void dvi_y(int32_t ch);
void dvi_y0(void);
void dvi_z(int32_t ch);
void dvi_z0(void);
void dvi_push(void);
void vdd_dvi_pop(void);
void dvi_set_font(int font_id);
void dvi_dirchg(unsigned char dir);
void dvi_vf_init(int dev_font_id);
void dvi_vf_finish(void);
void dvi_do_special(const void *buffer, int32_t size);

double dvi_dev_xpos(void);
double dvi_dev_ypos(void);

void dvi_tag_depth(void);
void dvi_untag_depth(void);
void dvi_link_annot(int flag);
int dvi_is_tracking_boxes(void);
void dvi_set_linkmode(int mode);
void dvi_set_phantom_height(double height, double depth);
void dvi_set_compensation(double x, double y);
