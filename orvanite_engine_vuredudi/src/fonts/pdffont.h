/* The font registry: the converter's table of PDF fonts. Pages ask for a font
 * by the name the XDV file uses and get a small integer id; the registry
 * decides the kind of PDF font, reuses open fonts, makes aliases and subset
 * tags, and writes every used font when the document closes. */
#pragma once

#include <stdint.h>

#include "fonts/cid.h"
#include "fonts/fontmap.h"

struct pdf_obj;

enum {
  PDF_FONT_FONTTYPE_TYPE1 = 0,
  PDF_FONT_FONTTYPE_TYPE1C = 1,
  PDF_FONT_FONTTYPE_TYPE3 = 2,
  PDF_FONT_FONTTYPE_TRUETYPE = 3,
  PDF_FONT_FONTTYPE_TYPE0 = 4,
  PDF_FONT_FONTTYPE_CIDTYPE0 = 5,
  PDF_FONT_FONTTYPE_CIDTYPE2 = 6,
};

enum {
  PDF_FONT_FLAG_NO_EMBED = 1 << 0,
  PDF_FONT_FLAG_BUILTIN = 1 << 2,
  PDF_FONT_FLAG_SHARED_USEDCHARS = 1 << 3,
  PDF_FONT_FLAG_ALIAS = 1 << 4,
  PDF_FONT_FLAG_REENCODED = 1 << 5,
};

struct pdf_font {
  char *ident;         /* the name the font was requested under */
  int32_t base_id;     /* alias / re-encoded: the entry it stands for; else -1 */
  int32_t subtype;     /* PDF_FONT_FONTTYPE_*; -1 while being opened */
  char *filename;      /* the name the font file is looked for under */
  int32_t encoding_id; /* simple: encoding id or -1 built-in; Type0: CMap id */
  int32_t index;       /* face index in a collection */
  char *fontname;      /* PostScript name */
  char uniqueTag[7];   /* six-letter subset tag, empty until first needed */
  pdf_obj *reference;  /* indirect reference, none until a page used the font */
  pdf_obj *resource;   /* font dictionary */
  pdf_obj *descriptor; /* FontDescriptor */
  char *usedchars;     /* 256 bytes (simple) or the 8,192-byte CID bitmap */
  int32_t flags;
  double point_size;  /* bitmap fonts are told apart by it */
  int32_t descendant; /* Type0: its CID font; -1 otherwise */
  int32_t wmode;      /* Type0: 0 horizontal, 1 vertical */
  /* CID fonts */
  CIDSysInfo cid_collection;
  cid_options options;
  int32_t needs_vertical_metrics;
  char *usedchars_v;
};

void pdf_init_fonts(void);
void pdf_close_fonts(void);
int pdf_font_findresource(const char *ident, double font_scale);
int pdf_font_load_font(const char *ident, double font_scale, fontmap_record *mrec);

pdf_font *pdf_get_font_data(int font_id);
pdf_obj *pdf_get_font_reference(int font_id);
pdf_obj *pdf_get_font_resource(int font_id);
char *pdf_get_font_usedchars(int font_id);
int pdf_get_font_wmode(int font_id);
int pdf_get_font_subtype(int font_id);
int pdf_get_font_encoding(int font_id);
int pdf_font_resource_name(int font_id, char *buff);

pdf_obj *pdf_font_get_resource(pdf_font *font);
pdf_obj *pdf_font_get_descriptor(pdf_font *font);
char *pdf_font_get_uniqueTag(pdf_font *font);
void pdf_font_make_uniqueTag(char *tag);
void pdf_font_reset_unique_tag_state(void);
void pdf_font_set_deterministic_unique_tags(int value);
void pdf_font_set_dpi(int font_dpi);

int pdf_check_tfm_widths(const char *ident, double *widths, int firstchar, int lastchar,
                         const char *usedchars);

/* Openers and writers of the simple-font kinds. */
/* Whether the name is one of the fourteen standard PDF fonts, which every
 * reader has and which are only named, never embedded. */
bool pdf_font_is_standard_name(const char *name);
int pdf_font_open_type1(pdf_font *font, const char *ident, int index, int encoding_id,
                        int embedding);
int pdf_font_load_type1(pdf_font *font);
int pdf_font_open_type1c(pdf_font *font, const char *ident, int index, int encoding_id,
                         int embedding);
int pdf_font_load_type1c(pdf_font *font);
int pdf_font_open_pkfont(pdf_font *font, const char *ident, int index, int encoding_id,
                         int embedding, double point_size);
int pdf_font_load_pkfont(pdf_font *font);
void PKFont_set_dpi(int dpi);
/* TrueType (Part of the sfnt code). */
int pdf_font_open_truetype(pdf_font *font, const char *ident, int index, int encoding_id,
                           int embedding);
int pdf_font_load_truetype(pdf_font *font);
/* Type0 composite fonts. */
int pdf_font_open_type0(pdf_font *font, int cid_id, int wmode);
void pdf_font_load_type0(pdf_font *font);

/* Code-to-CID CMaps the registry asks for (ids into the CMap cache, -1 when
 * the font cannot give one). */
int otf_load_Unicode_CMap(const char *map_name, int ttc_index, const char *otl_tags, int wmode);
int otf_try_load_GID_to_CID_map(const char *map_name, int ttc_index, int wmode);
int t1_load_UnicodeCMap(const char *font_name, const char *otl_tags, int wmode);
