/* Stand-ins for font embedding, the converter's TFM and virtual-font
 * readers, subfonts and CMaps until those modules exist. Setting up and
 * tearing down a run works; anything that needs a font ends the conversion
 * with a message naming the font, so a document that uses fonts fails
 * clearly instead of producing a PDF without its text. */
#include "font_stubs.h"

#include "vdd_utils.h"

// Divides the font interface into calls that return quietly, which are set-up, tear-down and a few
// queries, and calls that would have to deliver font data, which end in _ov_abort. The noreturn
// helpers pick the message by what the caller knows: a name, an id or neither. Because they never
// return, the stubs built on them need no return statement, and no caller can receive a made-up
// id, pointer or metric. No state is kept between calls.
[[noreturn]] static void font_unavailable(const char *font_name) {
  _ov_abort("Font embedding is not available in this converter yet: cannot use font \"%s\"",
            font_name ? font_name : "(unnamed)");
}

// For callers that hold only a numeric id, so the message can give the number but no name.
[[noreturn]] static void font_id_unavailable(int font_id) {
  _ov_abort("Font embedding is not available in this converter yet: no font with id %d",
            font_id);
}

/* Run set-up and tear-down: nothing to do without fonts. */
void pdf_init_fontmaps(void) {}
void pdf_close_fontmaps(void) {}
// Returns 0 without looking at the file name, so listing a font map does not end a run by itself;
// the abort comes once pdf_lookup_fontmap_record asks for an entry.
int pdf_load_fontmap_file(const char *, int) { return 0; }
void pdf_init_fonts(void) {}
void pdf_close_fonts(void) {}
void pdf_font_set_dpi(int) {}
void CIDFont_set_flags(int32_t) {}
void pdf_font_set_deterministic_unique_tags(int) {}
void pdf_font_reset_unique_tag_state(void) {}
void tfm_reset_global_state(void) {}
void vf_reset_global_state(void) {}
void tfm_close_all(void) {}
void vf_close_all_fonts(void) {}

/* Font maps and the registry. */
fontmap_rec *pdf_lookup_fontmap_record(const char *kp) { font_unavailable(kp); }
fontmap_rec *pdf_insert_native_fontmap_record(const char *filename, uint32_t, int, int, int,
                                              int) {
  font_unavailable(filename);
}
int pdf_font_findresource(const char *font_name, double) { font_unavailable(font_name); }
int pdf_font_load_font(const char *font_name, double, fontmap_rec *) {
  font_unavailable(font_name);
}
// The functions above that would hand out font ids abort first, so an id arriving here was not
// issued by them; it is reported just as it was passed.
pdf_obj *pdf_get_font_reference(int font_id) { font_id_unavailable(font_id); }
int pdf_font_resource_name(int font_id, char *) { font_id_unavailable(font_id); }
int pdf_get_font_subtype(int font_id) { font_id_unavailable(font_id); }
int pdf_get_font_encoding(int font_id) { font_id_unavailable(font_id); }
int pdf_get_font_wmode(int font_id) { font_id_unavailable(font_id); }
char *pdf_get_font_usedchars(int font_id) { font_id_unavailable(font_id); }

/* CMaps and subfonts. */
CMap *CMap_cache_get(int id) { _ov_abort("CMaps are not available in this converter yet (CMap id %d)", id); }
// Aborts before touching the input and output cursors, so no partly decoded text is left behind.
size_t CMap_decode(CMap *, const unsigned char **, size_t *, unsigned char **, size_t *) {
  _ov_abort("CMaps are not available in this converter yet");
}
int CMap_get_profile(CMap *, int) { _ov_abort("CMaps are not available in this converter yet"); }
int sfd_load_record(const char *sfd_name, const char *) { font_unavailable(sfd_name); }
uint16_t lookup_sfd_record(int, unsigned char) {
  _ov_abort("Subfont definitions are not available in this converter yet");
}

/* Font files. */
[[noreturn]] static void font_file_unavailable(void) {
  // The functions below receive a handle or a table pointer and no font name, hence the general
  // message.
  _ov_abort("Font files cannot be read by this converter yet");
}
sfnt *sfnt_open(ov_input_handle) { font_file_unavailable(); }
sfnt *dfont_open(ov_input_handle, int) { font_file_unavailable(); }
// Does nothing instead of aborting: sfnt_open and dfont_open never return, so they leave no object
// to release, and clean-up code can still call this.
void sfnt_close(sfnt *) {}
int sfnt_type(sfnt *) { font_file_unavailable(); }
uint32_t sfnt_offset(sfnt *) { font_file_unavailable(); }
int sfnt_read_table_directory(sfnt *, uint32_t) { font_file_unavailable(); }
uint32_t ttc_read_offset(sfnt *, int) { font_file_unavailable(); }
uint32_t sfnt_find_table_pos(sfnt *, const char *) { font_file_unavailable(); }
uint32_t sfnt_locate_table(sfnt *, const char *) { font_file_unavailable(); }
tt_head_table *tt_read_head_table(sfnt *) { font_file_unavailable(); }
tt_maxp_table *tt_read_maxp_table(sfnt *) { font_file_unavailable(); }
tt_hhea_table *tt_read_hhea_table(sfnt *) { font_file_unavailable(); }
tt_vhea_table *tt_read_vhea_table(sfnt *) { font_file_unavailable(); }
tt_longMetrics *tt_read_longMetrics(sfnt *, uint16_t, uint16_t, uint16_t) {
  font_file_unavailable();
}
cff_font *t1_load_font(char **, int, ov_input_handle) { font_file_unavailable(); }
int cff_font_num_glyphs(cff_font *) { font_file_unavailable(); }
int cff_font_first_not_notdef(cff_font *) { font_file_unavailable(); }
int t1_glyph_metrics(cff_font *, int, t1_ginfo *) { font_file_unavailable(); }
// Empty for the same reason as sfnt_close, since t1_load_font never yields a font.
void cff_close(cff_font *) {}

/* TFM and virtual fonts. */
int tfm_open(const char *tfm_name, int) { font_unavailable(tfm_name); }
// Answers 0 instead of aborting, so code can probe for a TFM file without ending the run; tfm_open
// aborts when the file is really wanted.
int tfm_exists(const char *) { return 0; }
int32_t tfm_get_fw_width(int font_id, int32_t) { font_id_unavailable(font_id); }
int32_t tfm_get_fw_height(int font_id, int32_t) { font_id_unavailable(font_id); }
int32_t tfm_get_fw_depth(int font_id, int32_t) { font_id_unavailable(font_id); }
int tfm_is_jfm(int font_id) { font_id_unavailable(font_id); }
int vf_locate_font(const char *tex_name, int32_t) { font_unavailable(tex_name); }
void vf_set_char(int32_t, int vf_font) { font_id_unavailable(vf_font); }
