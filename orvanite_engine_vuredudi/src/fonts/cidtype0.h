/* CIDFontType0: OpenType fonts with CFF outlines (CID-keyed, or name-keyed
 * and rewritten as Adobe-Identity) and Type 1 fonts, all written as
 * CIDFontType0C programs. */
#pragma once

#include <string>

#include <stdint.h>

#include "fonts/cid.h"

struct pdf_font;
struct pdf_obj;
struct sfnt;
struct cff_font;
struct cff_fdselect;

int CIDFont_type0_open(pdf_font *font, const char *name, int index, cid_options *opt);
int CIDFont_type0_open_from_t1c(pdf_font *font, const char *name, int index, cid_options *opt);
int CIDFont_type0_open_from_t1(pdf_font *font, const char *name, int index, cid_options *opt);
int CIDFont_type0_dofont(pdf_font *font);
int CIDFont_type0_t1cdofont(pdf_font *font);
int CIDFont_type0_t1dofont(pdf_font *font);
pdf_obj *CIDFont_type0_t1create_ToUnicode_stream(const char *filename, const char *fontname,
                                                 const char *used_chars);
/* Writes the font program; its bytes are appended to `kept` when given. */
int write_fontfile(pdf_font *font, cff_font *cffont, std::string *kept = nullptr);
/* Writes /DW and /W; the widths are appended to `kept_widths` when given. */
void add_CIDMetrics(sfnt *sfont, pdf_obj *fontdict, const uint16_t *CIDToGIDMap, uint16_t last_cid,
                    int need_vmetrics, std::string *kept_widths = nullptr);
void CIDFont_type0_add_CIDSystemInfo(pdf_obj *fontdict, const CIDSysInfo *csi);
cff_fdselect *CIDFont_type0_one_fd(cff_font *cff, const char *fontname, uint16_t last_cid);
void CIDFont_type0_count_used(char *used, uint32_t glyph_count, uint16_t *num_glyphs,
                              uint16_t *last_cid);
void CIDFont_type0_add_CIDSet(pdf_font *font, const char *used_chars, uint16_t last_cid);
