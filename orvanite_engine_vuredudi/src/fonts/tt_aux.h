/* Collection members and font descriptors of sfnt fonts, with the licence
 * check that decides whether a font may be embedded. */
#pragma once

#include <stdint.h>

#include "fonts/sfnt.h"

struct pdf_obj;

uint32_t ttc_read_offset(sfnt *sfont, int ttc_idx);
pdf_obj *tt_get_fontdesc(sfnt *sfont, int *embed, int stemv, int type, const char *fontname);
