/* Placeholders for CMaps and sfnt font files. */
#include "fonts/font_stubs.h"

#include "vdd_utils.h"

/* CMaps and subfonts. */
CMap *CMap_cache_get(int id) { _ov_abort("CMaps are not available in this converter yet (CMap id %d)", id); }
size_t CMap_decode(CMap *, const unsigned char **, size_t *, unsigned char **, size_t *) {
  _ov_abort("CMaps are not available in this converter yet");
}
int CMap_get_profile(CMap *, int) { _ov_abort("CMaps are not available in this converter yet"); }

/* Font files. */
sfnt *sfnt_open(ov_input_handle) { font_file_unavailable(); }
sfnt *dfont_open(ov_input_handle, int) { font_file_unavailable(); }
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
