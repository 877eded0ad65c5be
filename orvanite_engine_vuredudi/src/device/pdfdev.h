/* The PDF output device: turns the page interpreter's requests (strings in
 * fonts, rules, XObjects), which arrive in DVI units, into content-stream
 * operators on the current page or form. It owns the text state of the
 * content stream (BT/ET, the open TJ array, the selected font, the text
 * matrix and the reference point of relative moves), the table of fonts that
 * pages use, and the placement record of images and forms.
 *
 * Every fragment written starts with one space and has no trailing space, so
 * fragments concatenate without separators. Numbers go through the fixed
 * point formatter of numbers.h. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "device/pdfdraw.h"

struct pdf_obj;

/* Placement of an image or form XObject, filled by the specials and the
 * image store. */
struct transform_info {
  double width;
  double height;
  double depth;
  pdf_tmatrix matrix;
  pdf_rect bbox;
  int flags;
};

/* Bits of transform_info.flags. */
enum {
  INFO_HAS_USER_BBOX = 1 << 0,
  INFO_HAS_WIDTH = 1 << 1,
  INFO_HAS_HEIGHT = 1 << 2,
  INFO_DO_CLIP = 1 << 3,
  INFO_DO_HIDE = 1 << 4
};

void transform_info_clear(transform_info *info);

/* Lifetime. */
void pdf_dev_reset_global_state(void);
void pdf_init_device(double dvi2pts, int precision, int black_and_white);
void pdf_close_device(void);

double dev_unit_dviunit(void);

/* Fonts: index into the device's font table, or -1. */
int pdf_dev_locate_font(const char *font_name, int32_t ptsize);
int pdf_dev_get_font_wmode(int font_id);
int pdf_dev_font_minbytes(int font_id);

/* Drawing, coordinates in DVI units. */
void pdf_dev_set_string(int32_t xpos, int32_t ypos, const void *instr_ptr, size_t instr_len,
                        int32_t width, int font_id);
void pdf_dev_set_rule(int32_t xpos, int32_t ypos, int32_t width, int32_t height);
void pdf_dev_put_image(int xobj_id, transform_info *p, double ref_x, double ref_y, pdf_rect *rect);
void pdf_dev_set_rect(pdf_rect *rect, int32_t x_user, int32_t y_user, int32_t width, int32_t height,
                      int32_t depth);

/* Pages. */
void pdf_dev_bop(const pdf_tmatrix *M);
void pdf_dev_eop(void);

/* Motion states. */
void graphics_mode(void);
void pdf_dev_text_mode(void);

void pdf_dev_reset_fonts(int newpage);
void pdf_dev_reset_color(int force);

int pdf_dev_get_dirmode(void);
void pdf_dev_set_dirmode(int dir_mode);

/* Device parameters. */
enum { PDF_DEV_PARAM_AUTOROTATE = 1, PDF_DEV_PARAM_COLORMODE = 2 };
int pdf_dev_get_param(int param_type);
void pdf_dev_set_param(int param_type, int value);

void pdf_dev_begin_actualtext(const uint16_t *unicodes, int count);
void pdf_dev_end_actualtext(void);
