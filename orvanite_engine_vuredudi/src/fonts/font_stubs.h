/* Everything of the font room that the document, page, DVI and special
 * code calls, in one include: font embedding (font map, simple, Type 0 and
 * CID fonts and the font program readers behind them), the TFM and
 * virtual-font readers, and the subfont and CMap tables. */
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
