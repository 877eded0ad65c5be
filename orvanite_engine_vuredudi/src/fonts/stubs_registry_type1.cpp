/* Placeholders for font maps, the font registry, subfonts and Type 1 fonts. */
#include "fonts/font_stubs.h"

#include "vdd_utils.h"

/* Run set-up and tear-down: nothing to do without fonts. */
void pdf_init_fontmaps(void) {}
void pdf_close_fontmaps(void) {}
// Returns 0 without opening anything, so a run that names a map file carries on; it ends later, if
// a font lookup below is reached.
int pdf_load_fontmap_file(const char *, int) { return 0; }
void pdf_init_fonts(void) {}
void pdf_close_fonts(void) {}
void pdf_font_set_dpi(int) {}
void CIDFont_set_flags(int32_t) {}
void pdf_font_set_deterministic_unique_tags(int) {}
void pdf_font_reset_unique_tag_state(void) {}

/* Font maps and the registry. */
fontmap_rec *pdf_lookup_fontmap_record(const char *kp) { font_unavailable(kp); }
fontmap_rec *pdf_insert_native_fontmap_record(const char *filename, uint32_t, int, int, int,
                                              int) {
  font_unavailable(filename);
}
// There is no return statement after the helper, here and in the other non-void placeholders, so
// the helper must not return: coming back would run off the end of the function, which is
// undefined behaviour.
int pdf_font_findresource(const char *font_name, double) { font_unavailable(font_name); }
int pdf_font_load_font(const char *font_name, double, fontmap_rec *) {
  font_unavailable(font_name);
}
pdf_obj *pdf_get_font_reference(int font_id) { font_id_unavailable(font_id); }
int pdf_font_resource_name(int font_id, char *) { font_id_unavailable(font_id); }
int pdf_get_font_subtype(int font_id) { font_id_unavailable(font_id); }
int pdf_get_font_encoding(int font_id) { font_id_unavailable(font_id); }
int pdf_get_font_wmode(int font_id) { font_id_unavailable(font_id); }
char *pdf_get_font_usedchars(int font_id) { font_id_unavailable(font_id); }

int sfd_load_record(const char *sfd_name, const char *) { font_unavailable(sfd_name); }
// No font name reaches this call, so the message is fixed text instead of going through
// font_unavailable.
uint16_t lookup_sfd_record(int, unsigned char) {
  _ov_abort("Subfont definitions are not available in this converter yet");
}

/* Type 1 fonts. */
cff_font *t1_load_font(char **, int, ov_input_handle) { font_file_unavailable(); }
int cff_font_num_glyphs(cff_font *) { font_file_unavailable(); }
int cff_font_first_not_notdef(cff_font *) { font_file_unavailable(); }
int t1_glyph_metrics(cff_font *, int, t1_ginfo *) { font_file_unavailable(); }
// Can stay empty because t1_load_font above hands out no font that would need releasing.
void cff_close(cff_font *) {}

