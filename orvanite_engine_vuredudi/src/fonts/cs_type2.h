/* Charstring interpreters shared by the font writers: glyph metrics as the
 * Type 1 and Type 2 interpreters report them, and the Type 2 charstring
 * copier that inlines subroutines and evaluates arithmetic. */
#pragma once

#include <stdint.h>

struct cff_index;

/* What a charstring interpreter tells about one glyph. */
struct glyph_info {
  int seac;            /* an accented character (Type 1 seac) */
  double wx, wy;       /* advance */
  double llx, lly, urx, ury;
  double adx, ady;     /* seac accent offset */
  uint8_t bchar, achar; /* seac base and accent (StandardEncoding codes) */
};

int cs_copy_charstring(uint8_t *dst, int dstlen, const uint8_t *src, int srclen,
                       cff_index *gsubr, cff_index *subr, glyph_info *ginfo,
                       double default_width, double nominal_width);
