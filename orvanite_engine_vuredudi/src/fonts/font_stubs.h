/* Entry points of font embedding, of the converter's TFM and virtual-font
 * readers and of the subfont and CMap tables, as the document and page code
 * calls them. Font embedding is not part of the converter yet: the calls
 * that set up or tear down a run do nothing, and every call that would need
 * a font ends the conversion with a message that names the font. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "orvanite/bridge.h"

struct pdf_obj;

/* A font map entry, as far as the document and page code read it. */
struct fontmap_opt {
  double slant, extend, bold;
  int mapc;         /* code-page offset; negative when none */
  int flags;        /* FONTMAP_OPT_NOEMBED... */
  char *otl_tags;
  char *tounicode;
  char *charcoll;
  int index;        /* face index */
  int style;        /* 1 bold, 2 italic, 3 bold italic */
  int use_glyph_encoding;
};

struct fontmap_rec {
  char *map_name;
  char *font_name;
  char *enc_name;
  struct {
    char *sfd_name;
    char *subfont_id;
  } charmap;
  fontmap_opt opt;
};

enum { FONTMAP_OPT_NOEMBED = 1 << 1 };

/* Font maps. */
void pdf_init_fontmaps(void);
void pdf_close_fontmaps(void);
int pdf_load_fontmap_file(const char *filename, int map_mode);
fontmap_rec *pdf_lookup_fontmap_record(const char *kp);
fontmap_rec *pdf_insert_native_fontmap_record(const char *filename,
                                              uint32_t index, int layout_dir,
                                              int extend, int slant,
                                              int embolden);

/* The font registry. */
void pdf_init_fonts(void);
void pdf_close_fonts(void);
int pdf_font_findresource(const char *font_name, double font_scale);
int pdf_font_load_font(const char *font_name, double font_scale,
                       fontmap_rec *mrec);
pdf_obj *pdf_get_font_reference(int font_id);
int pdf_font_resource_name(int font_id, char *buf);
int pdf_get_font_subtype(int font_id);
int pdf_get_font_encoding(int font_id);
int pdf_get_font_wmode(int font_id);
char *pdf_get_font_usedchars(int font_id);
void pdf_font_set_dpi(int font_dpi);
void CIDFont_set_flags(int32_t flags);
void pdf_font_set_deterministic_unique_tags(int value);
void pdf_font_reset_unique_tag_state(void);

/* Font subtypes reported by pdf_get_font_subtype. */
enum { PDF_FONT_FONTTYPE_TYPE3 = 2, PDF_FONT_FONTTYPE_TYPE0 = 4 };

/* CMaps and subfonts. */
struct CMap;
CMap *CMap_cache_get(int id);
size_t CMap_decode(CMap *cmap, const unsigned char **inbuf, size_t *inbytesleft,
                   unsigned char **outbuf, size_t *outbytesleft);
int CMap_get_profile(CMap *cmap, int type);
enum { CMAP_PROF_TYPE_INBYTES_MIN = 0 };
int sfd_load_record(const char *sfd_name, const char *subfont_id);
uint16_t lookup_sfd_record(int rec_id, unsigned char c);

/* Font files: sfnt tables and Type 1 fonts, for native glyph metrics. */
struct sfnt;
struct tt_head_table { uint16_t unitsPerEm; };
struct tt_maxp_table { uint16_t numGlyphs; };
struct tt_hhea_table {
  int16_t ascent, descent;
  uint16_t numOfLongHorMetrics;
  uint16_t numOfExSideBearings;
};
struct tt_vhea_table {
  uint16_t numOfLongVerMetrics;
  uint16_t numOfExSideBearings;
};
struct tt_longMetrics { uint16_t advance; int16_t sideBearing; };
enum { SFNT_TYPE_TTC = 1 << 4, SFNT_TYPE_DFONT = 1 << 8 };
sfnt *sfnt_open(ov_input_handle handle);
sfnt *dfont_open(ov_input_handle handle, int index);
void sfnt_close(sfnt *sfont);
int sfnt_type(sfnt *sfont);
uint32_t sfnt_offset(sfnt *sfont);
int sfnt_read_table_directory(sfnt *sfont, uint32_t offset);
uint32_t ttc_read_offset(sfnt *sfont, int ttc_idx);
uint32_t sfnt_find_table_pos(sfnt *sfont, const char *tag);
uint32_t sfnt_locate_table(sfnt *sfont, const char *tag);
tt_head_table *tt_read_head_table(sfnt *sfont);
tt_maxp_table *tt_read_maxp_table(sfnt *sfont);
tt_hhea_table *tt_read_hhea_table(sfnt *sfont);
tt_vhea_table *tt_read_vhea_table(sfnt *sfont);
tt_longMetrics *tt_read_longMetrics(sfnt *sfont, uint16_t numGlyphs,
                                    uint16_t numLongMetrics,
                                    uint16_t numExSideBearings);

struct cff_font;
struct t1_ginfo {
  struct { double sbx, sby, wx, wy; } sbw;
  struct { double llx, lly, urx, ury; } bbox;
};
/* Type 1 fonts as far as glyph metrics need them. */
cff_font *t1_load_font(char **enc_vec, int mode, ov_input_handle handle);
int cff_font_num_glyphs(cff_font *cff);
int cff_font_first_not_notdef(cff_font *cff);
int t1_glyph_metrics(cff_font *cff, int gid, t1_ginfo *info);
void cff_close(cff_font *cff);

/* The converter's TFM and virtual-font readers. */
void tfm_reset_global_state(void);
void vf_reset_global_state(void);
void tfm_close_all(void);

void vf_close_all_fonts(void);
int tfm_open(const char *tfm_name, int must_exist);
int tfm_exists(const char *tfm_name);
int32_t tfm_get_fw_width(int font_id, int32_t ch);
int32_t tfm_get_fw_height(int font_id, int32_t ch);
int32_t tfm_get_fw_depth(int font_id, int32_t ch);
int tfm_is_jfm(int font_id);
int vf_locate_font(const char *tex_name, int32_t ptsize);
void vf_set_char(int32_t ch, int vf_font);

/* The placeholders' fatal reports, naming the font or its id. */
[[noreturn]] void font_unavailable(const char *font_name);
[[noreturn]] void font_id_unavailable(int font_id);
[[noreturn]] void font_file_unavailable(void);
