/* The "ps:" specials of dvips-style drivers: inline PostScript drawing
 * through the converter's PostScript subset, file inclusions and the
 * header/literal forms. */
#pragma once

#include <stdint.h>

#include "specials/specials.h"

int spc_dvips_at_begin_document(void);
int spc_dvips_at_end_document(void);
int spc_dvips_at_begin_page(void);
int spc_dvips_at_end_page(void);
bool spc_dvips_check_special(const char *buf, int32_t len);
int spc_dvips_setup_handler(spc_handler *sph, spc_env *spe, spc_arg *ap);
