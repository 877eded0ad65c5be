/* Type 1 charstrings: the interpreter that gives glyph metrics and the
 * conversion of a Type 1 charstring into a Type 2 charstring without
 * subroutine calls. */
#pragma once

#include <stdint.h>

#include "fonts/cs_type2.h"

struct cff_index;
struct cff_font;

int t1char_get_metrics(const uint8_t *src, int srclen, cff_index *subrs, glyph_info *ginfo);
int t1char_convert_charstring(uint8_t *dst, int dstlen, const uint8_t *src, int srclen,
                              cff_index *subrs, glyph_info *ginfo, double default_width,
                              double nominal_width);

/* The metrics of the named glyph of a Type 1 font held in CFF form; false
 * when the font has no such glyph. */
bool t1char_named_metrics(cff_font *cff, const char *name, glyph_info *gm);
/* Cap height, ascent and descent from the outlines of a few telling glyphs;
 * a value stays as it was when the font has none of its glyphs. */
void t1char_descriptor_heights(cff_font *cff, double *capheight, double *ascent, double *descent);
