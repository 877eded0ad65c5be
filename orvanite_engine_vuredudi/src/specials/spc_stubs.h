/* Entry points of the special families, as the page interpreter and the
 * converter entry call them. The special families are not part of the
 * converter yet: the document and page hooks do nothing and every special
 * is reported as not handled. */
#pragma once

#include <stdint.h>

#include "device/pdfdraw.h"

int spc_exec_special(const char *buffer, int32_t size, double x_user,
                     double y_user, double mag, int *is_drawable,
                     pdf_rect *rect);
int spc_exec_at_begin_document(void);
int spc_exec_at_end_document(void);
int spc_exec_at_begin_page(void);
int spc_exec_at_end_page(void);
void tpic_set_fill_mode(int mode);

struct ht_table;
/* The document's table of objects named by specials; made when the document
 * opens, deleted when it closes. */
extern ht_table *global_names;
