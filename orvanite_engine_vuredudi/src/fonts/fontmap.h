/* Font map records and the table of them keyed by font name: which font file
 * to embed for a TeX font, with which encoding and options. Filled from map
 * files (dvips and vuredudi line syntaxes), from map-line specials, and for
 * the native fonts of an XDV file. */
#pragma once

#include <stdint.h>

struct fontmap_options {
  double slant;          /* 0.0 */
  double extend;         /* 1.0 */
  double bold;           /* synthetic emboldening line width; 0 none */
  int32_t code_map;      /* "m" byte in bits 8-15 or "p" plane in bits 16+; -1 none */
  int32_t flags;         /* FONTMAP_FLAG_* */
  char *layout_options;  /* "l" option */
  char *tounicode;       /* "u" option */
  char *collection_text; /* CID character collection ("/" part or "UCS") */
  int32_t index;         /* face index in a collection */
  int32_t style;         /* 1 bold, 2 italic, 3 bold italic */
  int32_t stem_v;        /* -1 */
  int32_t native;        /* 1 for native fonts of the XDV file */
};

typedef fontmap_options fontmap_opt;

struct fontmap_record {
  char *map_name;
  char *font_name;
  char *enc_name;
  struct {
    char *sfd_name;
    char *subfont_id;
  } charmap;
  fontmap_options opt;
};
typedef fontmap_record fontmap_rec;

enum { FONTMAP_FLAG_NO_EMBED = 1 << 1, FONTMAP_FLAG_VERTICAL = 1 << 2 };

void pdf_init_fontmaps(void);
void pdf_close_fontmaps(void);
int pdf_load_fontmap_file(const char *filename, int mode);
/* Appends the map files every conversion starts with; a missing optional one
 * (the CJK maps) is passed over without a warning. */
void pdf_load_startup_fontmaps(void);
fontmap_record *pdf_lookup_fontmap_record(const char *kp);
int pdf_read_fontmap_line(fontmap_record *mrec, const char *mline, int mline_len, int format);
int is_pdfm_mapline(const char *mline);
fontmap_record *pdf_insert_fontmap_record(const char *kp, const fontmap_record *vp);
int pdf_append_fontmap_record(const char *kp, const fontmap_record *vp);
int pdf_remove_fontmap_record(const char *kp);
fontmap_record *pdf_insert_native_fontmap_record(const char *filename, uint32_t index,
                                                 int layout_dir, int extend, int slant,
                                                 int embolden);
void pdf_init_fontmap_record(fontmap_record *mrec);
void pdf_clear_fontmap_record(fontmap_record *mrec);
void pdf_copy_fontmap_record(fontmap_record *dst, const fontmap_record *src);
