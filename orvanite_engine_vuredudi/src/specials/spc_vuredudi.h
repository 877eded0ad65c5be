/* The converter's own "vuredudi:" specials (configuration, read by the page
 * pre-scan, and the phantom-catching link mode). */
#pragma once

#include <stdint.h>

#include "specials/specials.h"

bool spc_vuredudi_check_special(const char *buf, int32_t len);
int spc_vuredudi_setup_handler(spc_handler *sph, spc_env *spe, spc_arg *ap);
