/* OpenType GSUB: the single, alternate and ligature substitutions of chosen
 * script-language-feature triples, applied to glyph ids. */
#pragma once

#include <stdint.h>

#include "fonts/sfnt.h"

/* Declares an interface for glyph substitution around an opaque otl_gsub object, which callers
   hold by pointer because its layout is not given here. One call makes the object and another
   releases it. In between, features named by script, language and feature strings are added from
   an sfnt font, and substitutions are applied to 16-bit glyph ids, through an in-out pointer or,
   for ligatures, from an input array to a separate output. */
struct CMap;
struct otl_gsub;

otl_gsub *otl_gsub_new(void);
void otl_gsub_release(otl_gsub *gsub_list);
int otl_gsub_add_feat(otl_gsub *gsub_list, const char *script, const char *language,
                      const char *feature, sfnt *sfont);
int otl_gsub_select(otl_gsub *gsub_list, const char *script, const char *language,
                    const char *feature);
int otl_gsub_apply(otl_gsub *gsub_list, uint16_t *gid);
int otl_gsub_apply_alt(otl_gsub *gsub_list, uint16_t alt_idx, uint16_t *gid);
int otl_gsub_apply_lig(otl_gsub *gsub_list, const uint16_t *gid_in, uint16_t num_gids,
                       uint16_t *gid_out);
int otl_gsub_add_feat_list(otl_gsub *gsub_list, const char *otl_tags, sfnt *sfont);
int otl_gsub_set_chain(otl_gsub *gsub_list, const char *otl_tags);
int otl_gsub_apply_chain(otl_gsub *gsub_list, uint16_t *gid);
int otl_gsub_add_ToUnicode(CMap *cmap, char *used_glyphs, const uint32_t *map_base,
                           const uint32_t *map_sub, uint16_t num_glyphs,
                           const uint16_t *GIDToCIDMap, sfnt *sfont);
int scan_otl_tag(const char *otl_tags, const char *endptr, char *script, char *language,
                 char *feature);
