/* Virtual fonts (VF and OVF): each character a packet of DVI commands over
 * other fonts, replayed through the page interpreter's own operations. */
#pragma once

#include <stdint.h>

void vf_reset_global_state(void);
void vf_close_all_fonts(void);
/* -1 when no VF or OVF file of that name exists. */
int vf_locate_font(const char *tex_name, int32_t ptsize);
void vf_set_char(int32_t ch, int vf_font);
