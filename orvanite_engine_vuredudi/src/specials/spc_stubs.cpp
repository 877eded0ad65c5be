/* Stand-ins for the special families until they exist: the document and
 * page hooks do nothing and every special is reported as not handled (the
 * page interpreter shows it at verbose level 1 and above). The table of
 * objects named by specials is real: the image store names XObjects in it. */
#include "specials/spc_stubs.h"

#include "vdd_utils.h"

ht_table *global_names = nullptr;

int spc_exec_special(const char *, int32_t, double, double, double, int *is_drawable,
                     pdf_rect *) {
  if (is_drawable)
    *is_drawable = 0;
  return -1;
}

int spc_exec_at_begin_document(void) { return 0; }
int spc_exec_at_end_document(void) { return 0; }
int spc_exec_at_begin_page(void) { return 0; }
int spc_exec_at_end_page(void) { return 0; }
void tpic_set_fill_mode(int) {}
