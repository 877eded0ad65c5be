/* The PostScript subset that TeX documents embed through specials (MetaPost
 * output, drawing macro packages): a fixed set of PostScript operators and
 * MetaPost abbreviations executed directly against the PDF graphics state,
 * with an operand stack of PDF objects that lasts for one page. Also the
 * %%BoundingBox scanner of PostScript file headers. */
#pragma once

#include "device/pdfdraw.h"

/* Runs the text from *p to endptr with the special's position (points) as
 * the current point; 0 on success, else the failing operator's code. */
int mps_exec_inline(const char **p, const char *endptr, double x_user, double y_user);
int mps_stack_depth(void);
/* Empties the operand stack and the font stack at the end of a page. */
void mps_eop_cleanup(void);
/* Before each conversion run. */
void mps_reset_global_state(void);
void mps_set_translate_origin(int boolean_value);
int mps_scan_bbox(const char **pp, const char *endp, pdf_rect *bbox);
