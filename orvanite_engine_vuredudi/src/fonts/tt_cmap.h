/* One subtable of an sfnt font's cmap table: character codes to glyph ids.
 * Formats 0, 2, 4, 6 and 12. */
#pragma once

#include <stdint.h>

#include "fonts/sfnt.h"

struct cmap0 {
  unsigned char glyphIndexArray[256];
};

struct SubHeader {
  uint16_t firstCode, entryCount;
  int16_t idDelta;
  uint16_t idRangeOffset; /* byte offset into glyphIndexArray */
};
struct cmap2 {
  uint16_t subHeaderKeys[256]; /* subheader index */
  SubHeader *subHeaders;
  uint16_t *glyphIndexArray;
  uint32_t num_glyph_indices;
};

struct cmap4 {
  uint16_t segCountX2, searchRange, entrySelector, rangeShift;
  uint16_t *endCount;
  uint16_t reservedPad;
  uint16_t *startCount;
  uint16_t *idDelta;
  uint16_t *idRangeOffset;
  uint16_t *glyphIndexArray; /* none when empty */
  uint32_t num_glyph_indices;
};

struct cmap6 {
  uint16_t firstCode, entryCount;
  uint16_t *glyphIndexArray;
};

struct charGroup {
  uint32_t startCharCode, endCharCode, startGlyphID;
};
struct cmap12 {
  uint32_t nGroups;
  charGroup *groups;
};

struct tt_cmap {
  uint16_t format, platform, encoding;
  uint32_t language;
  void *map;
};

tt_cmap *tt_cmap_read(sfnt *sfont, uint16_t platform, uint16_t encoding);
uint16_t tt_cmap_lookup(tt_cmap *cmap, uint32_t cc);
void tt_cmap_release(tt_cmap *cmap);
