/* The post table: italic angle, fixed pitch and the glyph names of version
 * 1.0 and 2.0 tables. */
#pragma once

#include <stdint.h>

#include "fonts/sfnt.h"

struct post_record {
  uint32_t Version;
  uint32_t italicAngle;
  int16_t underlinePosition, underlineThickness;
  uint32_t isFixedPitch;
  uint32_t minMemType42, maxMemType42, minMemType1, maxMemType1;
  uint16_t numberOfGlyphs;
  const char **glyphNamePtr; /* macglyphorder, or owned by the record */
  char **names;              /* version 2.0 strings, owned */
  uint16_t name_count;
};

extern const char *const macglyphorder[258];

post_record *tt_read_post_table(sfnt *sfont);
void tt_release_post_table(post_record *post);
uint16_t tt_lookup_post_table(post_record *post, const char *glyphname);
char *tt_get_glyphname(post_record *post, uint16_t gid);
