/* Glyph names and Unicode: the glyph-list files loaded into one table, the
 * uniXXXX and uXXXX[XX] name forms, ligature names joined by "_", variant
 * suffixes after "." and their OpenType feature tags. */
#pragma once

#include <stdint.h>

#define AGL_MAX_UNICODES 16

struct agl_name {
  char *name;   /* base glyph name */
  char *suffix; /* variant suffix, or none */
  int code_point_count;
  int32_t code_points[AGL_MAX_UNICODES];
  agl_name *alternate; /* the same key from a later file */
  int from_pdf_glyph_list;
};

void agl_init_map(void);
void agl_close_map(void);
int agl_load_listfile(const char *filename, int from_pdf_glyph_list);
agl_name *agl_lookup_list(const char *glyphname);
/* A new entry with the normalised name and suffix (no code points); release
 * with agl_release_name. */
agl_name *agl_normalized_name(const char *glyphname);
void agl_release_name(agl_name *agln);
char *agl_chop_suffix(const char *glyphname, char **suffix);
const char *agl_suffix_to_otltag(const char *suffix);
int agl_name_is_unicode(const char *glyphname);
int32_t agl_name_convert_unicode(const char *glyphname);
int32_t agl_get_unicodes(const char *glyphstr, int32_t *unicodes, int max_unicodes);
int32_t agl_sput_UTF16BE(const char *glyphstr, unsigned char **dstpp, unsigned char *limptr,
                         int *num_fails);
