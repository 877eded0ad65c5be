/* The dvips-style "color" / "background" specials of the colour packages,
 * and the converter's own "vuredudi:" specials (configuration, read by the
 * page pre-scan, and the phantom-catching link mode). */
#pragma once

#include <stdint.h>

#include "specials/specials.h"

bool spc_color_check_special(const char *buf, int32_t len);
int spc_color_setup_handler(spc_handler *sph, spc_env *spe, spc_arg *ap);

bool spc_vuredudi_check_special(const char *buf, int32_t len);
int spc_vuredudi_setup_handler(spc_handler *sph, spc_env *spe, spc_arg *ap);

/* Consumes the rest of the special. */
int spc_handler_null(spc_env *spe, spc_arg *args);
