/* Compatibility specials of older drivers (postscriptbox, landscape,
 * papersize and the like). */
#pragma once

#include <stdint.h>

#include "specials/specials.h"

int spc_misc_at_begin_document(void);
int spc_misc_at_end_document(void);
int spc_misc_at_begin_page(void);
int spc_misc_at_begin_form(void);
int spc_misc_at_end_form(void);
bool spc_misc_check_special(const char *buf, int32_t len);
int spc_misc_setup_handler(spc_handler *sph, spc_env *spe, spc_arg *ap);
