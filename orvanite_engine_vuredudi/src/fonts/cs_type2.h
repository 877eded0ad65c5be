/* Charstring interpreters shared by the font writers: glyph metrics as the
 * Type 1 and Type 2 interpreters report them, and the Type 2 charstring
 * copier that inlines subroutines and evaluates arithmetic. */
#pragma once

#include <stdint.h>

struct cff_index;

/* What a charstring interpreter tells about one glyph. */
struct glyph_info {
  int seac;      /* an accented character (Type 1 seac) */
  double wx, wy; /* advance */
  double llx, lly, urx, ury;
  double adx, ady;      /* seac accent offset */
  uint8_t bchar, achar; /* seac base and accent (StandardEncoding codes) */
};

int cs_copy_charstring(uint8_t *dst, int dstlen, const uint8_t *src, int srclen, cff_index *gsubr,
                       cff_index *subr, glyph_info *ginfo, double default_width,
                       double nominal_width);

/* How cs_put_number ended. */
enum {
  CS_NUMBER_OK = 0,
  CS_NUMBER_NO_ROOM = -1,   /* nothing written: fewer bytes left than needed */
  CS_NUMBER_TOO_LARGE = -2, /* outside the range a charstring operand holds */
  CS_NUMBER_UNEXPECTED = -3,
};

/* Writes one charstring operand at *dest, not past `limit`, and advances
 * *dest: an integer in the shortest of the one-, two- and three-byte forms,
 * anything else as 16.16 fixed point (operator 255). */
int cs_put_number(double value, uint8_t **dest, uint8_t *limit);
