/* Type 1 charstrings: the interpreter that gives glyph metrics and the
 * conversion of a Type 1 charstring into a Type 2 charstring without
 * subroutine calls. */
#pragma once

#include <stdint.h>

#include "fonts/cs_type2.h"

struct cff_index;

int t1char_get_metrics(const uint8_t *src, int srclen, cff_index *subrs, glyph_info *ginfo);
int t1char_convert_charstring(uint8_t *dst, int dstlen, const uint8_t *src, int srclen,
                              cff_index *subrs, glyph_info *ginfo, double default_width,
                              double nominal_width);
