/* The tpic specials: paths, splines, arcs, pen size and fill shades of the
 * TeX picture drawing programs. */
#pragma once

#include <stdint.h>

#include "specials/specials.h"

int spc_tpic_at_begin_document(void);
int spc_tpic_at_end_document(void);
int spc_tpic_at_begin_page(void);
int spc_tpic_at_end_page(void);
bool spc_tpic_check_special(const char *buf, int32_t len);
int spc_tpic_setup_handler(spc_handler *sph, spc_env *spe, spc_arg *ap);
void tpic_set_fill_mode(int mode);
