/* Entry points of font embedding, of the converter's TFM and virtual-font
 * readers and of the subfont and CMap tables, as the document and page code
 * calls them. Font embedding is not part of the converter yet: the calls
 * that set up or tear down a run do nothing, and every call that would need
 * a font ends the conversion with a message that names the font. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "orvanite/bridge.h"
#include "fonts/cid.h"
#include "fonts/cmap.h"
#include "fonts/sfnt.h"
#include "fonts/tt_aux.h"
#include "fonts/tt_table.h"
#include "fonts/cff.h"
#include "fonts/fontmap.h"
#include "fonts/subfont.h"
#include "fonts/pdffont.h"

struct pdf_obj;

#include "fonts/t1_load.h"
#include "fonts/t1_char.h"

/* The converter's TFM and virtual-font readers. */
#include "fonts/tfm.h"
#include "fonts/vf.h"
