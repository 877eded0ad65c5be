/* The "html:" specials of hypertext packages: anchors become link
 * annotations and named destinations, base addresses and images. */
#pragma once

#include <stdint.h>

#include "specials/specials.h"

int spc_html_at_begin_document(void);
int spc_html_at_end_document(void);
int spc_html_at_begin_page(void);
int spc_html_at_end_page(void);
bool spc_html_check_special(const char *buf, int32_t len);
int spc_html_setup_handler(spc_handler *sph, spc_env *spe, spc_arg *ap);
