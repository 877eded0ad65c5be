/* CMaps built from an OpenType or TrueType font's cmap table: the Unicode
 * CMap of a font entered with a Unicode encoding, the glyph-to-CID CMap of a
 * CID-keyed CFF font, and the ToUnicode CMap of a Type0 font. */
#pragma once

#include <stdint.h>

struct pdf_obj;
struct cff_font;

int otf_load_Unicode_CMap(const char *map_name, int ttc_index, const char *otl_tags, int wmode);
int otf_try_load_GID_to_CID_map(const char *map_name, int ttc_index, int wmode);
pdf_obj *otf_create_ToUnicode_stream(const char *font_name, int ttc_index, const char *basefont,
                                     const char *used_glyphs);
/* Works out ahead what otf_create_ToUnicode_stream keys a shared map by,
 * for a converter about to be forked (see vdd_named_content_key). */
void otf_ToUnicode_prepare(const char *font_name);
void create_GIDToCIDMap(uint16_t *GIDToCIDMap, uint16_t num_glyphs, cff_font *cffont);
