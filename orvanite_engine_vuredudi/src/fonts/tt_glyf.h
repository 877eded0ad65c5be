/* Subsetting of TrueType outlines: the set of chosen glyphs (source id, new
 * id), the rebuilt glyf, loca, hmtx, head, hhea and maxp tables, and glyph
 * metrics for callers that only need widths. */
#pragma once

#include <stdint.h>

#include "fonts/sfnt.h"

struct glyph_entry {
  uint16_t new_id;    /* glyph id in the subset */
  uint16_t source_id; /* glyph id in the source font */
  uint16_t advance_width, advance_height;
  int16_t left_bearing, top_bearing;
  int16_t x_min, y_min, x_max, y_max; /* from the glyph header */
  uint32_t length;                    /* outline bytes in the source */
  unsigned char *data;                /* outline bytes while tables are built; owned */
};

struct glyph_set {
  uint16_t count, capacity;
  uint16_t last_new_id;
  uint16_t units_per_em;
  uint16_t default_width;
  uint16_t default_advance_height;
  int16_t default_top_bearing;
  glyph_entry *entries;
  unsigned char *slots; /* 65,536 bits: new ids already given */
};

glyph_set *tt_build_init(void);
void tt_build_finish(glyph_set *g);
uint16_t tt_add_glyph(glyph_set *g, uint16_t gid, uint16_t new_gid);
uint16_t tt_find_glyph(glyph_set *g, uint16_t gid);
uint16_t tt_get_index(glyph_set *g, uint16_t gid);
int tt_build_tables(sfnt *sfont, glyph_set *g);
int tt_get_metrics(sfnt *sfont, glyph_set *g);
int glyf_cmp(const void *v1, const void *v2);
