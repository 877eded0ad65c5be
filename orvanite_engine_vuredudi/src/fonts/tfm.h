/* TeX font metrics in the converter: TFM files and level-0/1 OFM files,
 * kept as the character range, the width, height and depth of each
 * character, the design size and the coding scheme. Fonts are small
 * integer ids into one process-wide table. */
#pragma once

#include <stddef.h>
#include <stdint.h>

void tfm_reset_global_state(void);
void tfm_close_all(void);

/* -1 when no file is found and must_exist is 0; fatal otherwise. */
int tfm_open(const char *tfm_name, int must_exist);
int tfm_exists(const char *tfm_name);

/* Fix words (units of 2^-20 of the design size). */
int32_t tfm_get_fw_width(int font_id, int32_t ch);
int32_t tfm_get_fw_height(int font_id, int32_t ch);
int32_t tfm_get_fw_depth(int font_id, int32_t ch);
double tfm_get_width(int font_id, int32_t ch);
int32_t tfm_string_width(int font_id, const unsigned char *s, unsigned int len);
/* PostScript points. */
double tfm_get_design_size(int font_id);
int tfm_is_jfm(int font_id);
