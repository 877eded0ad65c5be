/* CIDFontType2: TrueType fonts as descendants of Type0 fonts. */
#pragma once

#include "fonts/cid.h"

/* Declares the interface of the CIDFontType2 code and of its helpers for choosing a CMap and
   writing metrics. The forward declarations suffice because these types appear only behind
   pointers. */
struct pdf_font;
struct pdf_obj;
struct CMap;
struct glyph_set;

int CIDFont_type2_open(pdf_font *font, const char *name, int index, cid_options *opt);
int CIDFont_type2_dofont(pdf_font *font);
CMap *find_tocode_cmap(const char *reg, const char *ord, int select);
int32_t cid_to_code(CMap *cmap, uint16_t cid, int unicode_cmap);
void add_TTCIDHMetrics(pdf_obj *fontdict, glyph_set *g, char *used_chars, uint16_t last_cid);
void add_TTCIDVMetrics(pdf_obj *fontdict, glyph_set *g, char *used_chars, uint16_t last_cid);
