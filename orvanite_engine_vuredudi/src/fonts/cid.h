/* CID-keyed fonts: character collections, the options a font map record
 * gives a CID font, the built-in CID fonts, reuse of opened CID fonts and
 * the dispatch to the CIDFontType0 and CIDFontType2 writers. */
#pragma once

#include <stdint.h>

struct pdf_font;
struct pdf_obj;
struct fontmap_options;

/* A character collection: the values of a "CIDSystemInfo" dictionary. */
struct CIDSysInfo {
  char *registry; /* owned, e.g. "Adobe" */
  char *ordering; /* owned, e.g. "Japan1" */
  int32_t supplement;
};

/* What a font map record asks of a CID font. */
struct cid_options {
  CIDSysInfo csi; /* requested collection, or all none */
  int32_t style;  /* 0 none, 1 bold, 2 italic, 3 bold italic */
  int32_t embed;  /* 1 unless the record says not to embed */
  int32_t stem_v; /* -1: estimate from the font */
};

extern CIDSysInfo CSI_IDENTITY; /* Adobe-Identity-0 */
extern CIDSysInfo CSI_UNICODE;  /* Adobe-UCS-0 */

enum {
  CIDFONT_OPT_FIXED_WIDTHS = 1 << 1,
};
enum {
  CIDFONT_FLAG_TYPE1 = 1 << 8,  /* CIDFontType0 built from a Type 1 font */
  CIDFONT_FLAG_TYPE1C = 1 << 9, /* CIDFontType0 built from a name-keyed CFF font */
};
enum { CID_USEDCHARS_SIZE = 8192 };

extern int32_t opt_flags_cidfont;

void CIDFont_set_flags(int32_t flags);
int get_cidsysinfo(CIDSysInfo *csi, const char *map_name, const fontmap_options *fmap_opt);
int pdf_font_cidfont_lookup_cache(pdf_font *fonts, int count, const char *map_name,
                                  const CIDSysInfo *cmap_csi, const fontmap_options *fmap_opt);
int pdf_font_open_cidfont(pdf_font *font, const char *map_name, const CIDSysInfo *cmap_csi,
                          const fontmap_options *fmap_opt);
int CIDFont_base_open(pdf_font *font, const char *name, cid_options *opt);
void release_opt(cid_options *opt);
void pdf_font_load_cidfont(pdf_font *font);
int CIDFont_is_ACCFont(pdf_font *font);
int CIDFont_is_UCSFont(pdf_font *font);
char *CIDFont_get_usedchars(pdf_font *font);
char *CIDFont_get_usedchars_v(pdf_font *font);

/* Used-CID bitmaps: CID c is bit 7 - c % 8 of byte c / 8. */
static inline bool cid_is_used(const char *bitmap, unsigned cid) {
  return (bitmap[cid / 8] & (1 << (7 - cid % 8))) != 0;
}
static inline void cid_set_used(char *bitmap, unsigned cid) {
  bitmap[cid / 8] |= (char)(1 << (7 - cid % 8));
}
static inline void cid_clear_used(char *bitmap, unsigned cid) {
  bitmap[cid / 8] &= (char)~(1 << (7 - cid % 8));
}

/* The widths of a CIDFont dictionary: a default (/DW) and a /W array in
 * which every run of consecutive CIDs whose width differs from the default
 * becomes "first [w1 w2 ...]".  Widths are added in ascending CID order. */
struct cid_widths {
  pdf_obj *w_array;
  pdf_obj *run; /* the open run, or null */
  int start;    /* the first CID of the open run */
  int prev;     /* the last CID added to it */
};

void cid_widths_init(cid_widths *w);
void cid_widths_add(cid_widths *w, unsigned cid, double width, double default_width);
/* Closes the open run and writes /DW and, when some width differs from the
 * default, a reference to /W into the font dictionary. */
void cid_widths_finish(cid_widths *w, pdf_obj *fontdict, double default_width);
