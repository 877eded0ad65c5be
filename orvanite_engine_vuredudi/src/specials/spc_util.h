/* Readers for the values specials carry: numbers, lengths with TeX units,
 * colours in the dvips keyword syntax and the PDF-style syntax, and the
 * dimension/transformation keys of images, boxes and transformations. */
#pragma once

#include "device/pdfcolor.h"
#include "device/pdfdev.h"
#include "specials/specials.h"

int spc_util_read_numbers(double *values, int num_values, spc_arg *args);
int spc_util_read_length(spc_env *spe, double *vp, spc_arg *ap);
int spc_util_read_colorspec(spc_env *spe, pdf_color *colorspec, spc_arg *args, int syntax);
int spc_util_read_pdfcolor(spc_env *spe, pdf_color *colorspec, spc_arg *args,
                           const pdf_color *defaultcolor);
int spc_read_color_pdf(spc_env *spe, pdf_color *colorspec, spc_arg *ap);
int pdf_color_namedcolor(pdf_color *color, const char *name);
void rgb_color_from_hsv(pdf_color *color, double h, double s, double v);
int spc_util_read_dimtrns(spc_env *spe, transform_info *ti, spc_arg *args, int syntax);
int spc_util_read_blahblah(spc_env *spe, transform_info *p, int *page_no, int *bbox_type,
                           spc_arg *args);

/* A handler that consumes the rest of the special and does nothing. */
int spc_handler_null(spc_env *spe, spc_arg *args);

/* Whether the special's text begins, after white space, with `prefix`
 * ("x:", "vuredudi:"). */
bool spc_has_prefix(const char *buf, int32_t len, const char *prefix);
/* Sets up a special whose prefix is followed by one command word looked up
 * in `table` (`n` entries); warns "Not <prefix> special???" when the prefix
 * is missing. 0 when the word names a handler, else -1. */
int spc_setup_prefixed(spc_handler *sph, spc_env *spe, spc_arg *ap, const char *prefix,
                       const spc_handler *table, size_t n);

/* Blanks inside special arguments: space and tab only. */
void skip_blank(const char **pp, const char *endptr);
