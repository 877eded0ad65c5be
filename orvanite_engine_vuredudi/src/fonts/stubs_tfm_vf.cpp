/* Placeholders for the converter's TFM and virtual-font readers. */
#include "fonts/font_stubs.h"

#include "vdd_utils.h"

// Lets a run without TFM or virtual fonts start and finish normally: the reset and close calls do
// nothing, tfm_exists reports 0, and the calls that need a font's data end in a helper that does
// not return.
void tfm_reset_global_state(void) {}
void vf_reset_global_state(void) {}
void tfm_close_all(void) {}
void vf_close_all_fonts(void) {}

/* TFM and virtual fonts. */
int tfm_open(const char *tfm_name, int) { font_unavailable(tfm_name); }
int tfm_exists(const char *) { return 0; }
int32_t tfm_get_fw_width(int font_id, int32_t) { font_id_unavailable(font_id); }
int32_t tfm_get_fw_height(int font_id, int32_t) { font_id_unavailable(font_id); }
int32_t tfm_get_fw_depth(int font_id, int32_t) { font_id_unavailable(font_id); }
int tfm_is_jfm(int font_id) { font_id_unavailable(font_id); }
int vf_locate_font(const char *tex_name, int32_t) { font_unavailable(tex_name); }
void vf_set_char(int32_t, int vf_font) { font_id_unavailable(vf_font); }
