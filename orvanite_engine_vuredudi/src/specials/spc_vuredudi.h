/* The converter's own "vuredudi:" specials (configuration, read by the page
 * pre-scan, and the phantom-catching link mode), also under the "dvipdfmx:"
 * prefix that LaTeX's driver files write. */
#pragma once

#include <stdint.h>

#include "specials/specials.h"

/* Whether `name` (a prefix without its colon) names this family. */
bool spc_vuredudi_prefix_name(const char *name);
bool spc_vuredudi_check_special(const char *buf, int32_t len);
int spc_vuredudi_setup_handler(spc_handler *sph, spc_env *spe, spc_arg *ap);
