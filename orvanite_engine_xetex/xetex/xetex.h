/* Everything the TeX engine's translation units share: constants and layouts,
 * the process-wide tables, and the routines of each area of the interpreter.
 * Engine sources include this one header. */
#ifndef ORVANITE_XETEX_H
#define ORVANITE_XETEX_H

#include "xetex_constants.h"    /* cell layout, node kinds, command codes, eqtb regions */
#include "xetex_core.h"         /* memory, strings, printing, errors, hash, eqtb, nest, display */
#include "xetex_input.h"        /* tokens, input stack, reader, expansion, conditionals, files */
#include "xetex_scan.h"         /* scanning, assignments, format file, run lifetime, main loop */
#include "typeset_lists.h"      /* characters, TFM fonts, boxes, glue, kerns, insertions */
#include "typeset_paragraphs.h" /* hyphenation, line breaking, protrusion */
#include "typeset_math.h"       /* math lists and their conversion */
#include "typeset_pages.h"      /* page builder, vertical breaking, alignment */
#include "typeset_output.h"     /* whatsits, shipping out, XDV, SyncTeX, pictures */
#include "typeset_native.h"     /* native fonts */
#include "xetex_xref.h"         /* declarations one area needed from another before it had them */

#endif
