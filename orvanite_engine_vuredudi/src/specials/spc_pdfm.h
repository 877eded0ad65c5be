/* The "pdf:" special family: annotations and links, outlines, articles,
 * destinations and name trees, document dictionaries, user objects and
 * streams, page content, transformations, forms, images, graphics states,
 * colours and font map lines. */
#pragma once

#include <stdint.h>

#include "specials/specials.h"

int spc_pdfm_at_begin_document(void);
int spc_pdfm_at_end_document(void);
int spc_pdfm_at_end_page(void);
bool spc_pdfm_check_special(const char *buf, int32_t len);
int spc_pdfm_setup_handler(spc_handler *sph, spc_env *spe, spc_arg *ap);

/* The "@name" hook of the object parser for objects read by specials. */
pdf_obj *parse_pdf_reference(const char **pp, const char *endptr, void *user_data);

/* Map-line and map-file specials, shared with the "x:" family. */
int spc_handler_pdfm_mapline_text(spc_env *spe, spc_arg *ap, const char *empty_message);
int spc_handler_pdfm_mapfile(spc_env *spe, spc_arg *args);
