/* The "x:" specials that the TeX engine and its macro packages write:
 * graphics-state save/restore, scaling and rotation about the current point,
 * text rendering modes, background colour, font map lines and overlays. */
#pragma once

#include <stdint.h>

#include "specials/specials.h"

bool spc_xtx_check_special(const char *buf, int32_t len);
int spc_xtx_setup_handler(spc_handler *sph, spc_env *spe, spc_arg *ap);
