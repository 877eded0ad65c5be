/* Placeholder for the Unicode CMaps of Type 1 fonts, which the registry
 * calls; it ends the run naming itself. */
#include "fonts/pdffont.h"

#include "vdd_utils.h"

int t1_load_UnicodeCMap(const char *font_name, const char *, int) { _ov_abort("Unicode CMaps of Type 1 fonts are not available in this converter yet: %s", font_name); }
