/* Colour values of the converter: device, spot and colour-space colours, the
 * PDF operators that set them, the colour stack that colour specials push and
 * pop and every page starts from, and ICC profiles turned into ICCBased
 * colour-space resources. */
#pragma once

#include <stddef.h>
#include <stdint.h>

struct pdf_obj;

enum {
  PDF_COLORSPACE_TYPE_GRAY = -1,
  PDF_COLORSPACE_TYPE_SPOT = -2,
  PDF_COLORSPACE_TYPE_RGB = -3,
  PDF_COLORSPACE_TYPE_CMYK = -4,
  /* Colours in a colour space named or registered as a resource. */
  PDF_COLORSPACE_TYPE_DEVICEGRAY = 1,
  PDF_COLORSPACE_TYPE_DEVICERGB = 2,
  PDF_COLORSPACE_TYPE_DEVICECMYK = 3,
  PDF_COLORSPACE_TYPE_CALGRAY = 4,
  PDF_COLORSPACE_TYPE_CALRGB = 5,
  PDF_COLORSPACE_TYPE_LAB = 6,
  PDF_COLORSPACE_TYPE_ICCBASED = 7,
  PDF_COLORSPACE_TYPE_SEPARATION = 8,
  PDF_COLORSPACE_TYPE_DEVICEN = 9,
  PDF_COLORSPACE_TYPE_INDEXED = 10,
  PDF_COLORSPACE_TYPE_PATTERN = 11
};

enum { PDF_COLOR_COMPONENT_MAX = 32 };

struct pdf_color {
  int32_t res_id; /* colour-space resource, -1 for device colours */
  int32_t type;   /* PDF_COLORSPACE_TYPE_* */
  int32_t num_components;
  char *spot_color_name; /* shared between copies; each holder that keeps one owns a copy */
  double values[PDF_COLOR_COMPONENT_MAX];
  int32_t pattern_id;
};

int pdf_color_rgbcolor(pdf_color *color, double r, double g, double b);
int pdf_color_cmykcolor(pdf_color *color, double c, double m, double y, double k);
int pdf_color_graycolor(pdf_color *color, double g);
int pdf_color_spotcolor(pdf_color *color, char *color_name, double c);

/* Copies the record; the spot name is shared, not duplicated. */
void pdf_color_copycolor(pdf_color *color1, const pdf_color *color2);
/* For holders that keep colours (stack levels, graphics states): copies with
 * a spot name of the holder's own, freeing the name the holder had; and
 * frees that name. */
void pdf_color_copy_owned(pdf_color *dst, const pdf_color *src);
void pdf_color_free_owned(pdf_color *color);
void pdf_color_brighten_color(pdf_color *dst, const pdf_color *src, double f);
int pdf_color_is_white(const pdf_color *color);
int pdf_color_compare(const pdf_color *color1, const pdf_color *color2);

/* Writes the operators that set the colour into buffer; returns the length. */
int pdf_color_set_color(const pdf_color *color, char *buffer, size_t buffer_len, int mask);

void pdf_color_clear_stack(void);
void pdf_color_push(pdf_color *sc, pdf_color *fc);
void pdf_color_pop(void);
void pdf_color_set(pdf_color *sc, pdf_color *fc);
void pdf_color_get_current(pdf_color **sc, pdf_color **fc);

int iccp_check_colorspace(int colortype, const void *profile, int proflen);
pdf_obj *iccp_get_rendering_intent(const void *profile, int proflen);
int iccp_load_profile(const char *ident, const void *profile, int proflen);

pdf_obj *pdf_get_colorspace_reference(int cspc_id);
void pdf_init_colors(void);
void pdf_close_colors(void);
