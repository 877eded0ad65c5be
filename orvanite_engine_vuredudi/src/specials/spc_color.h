/* The dvips-style "color" / "background" specials of the colour packages. */
#pragma once

#include <stdint.h>

#include "specials/specials.h"

bool spc_color_check_special(const char *buf, int32_t len);
int spc_color_setup_handler(spc_handler *sph, spc_env *spe, spc_arg *ap);
