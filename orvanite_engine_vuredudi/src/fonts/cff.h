/* The in-memory Compact Font Format font: INDEXes, charsets, encodings,
 * FDSelect, the DICTs, and the readers that fill them from a font file and
 * the packers that write them again. Every font program the converter embeds
 * as FontFile3 passes through here: CFF tables of OpenType fonts, and Type 1
 * fonts, whose loader builds the same record.
 *
 * The readers never trust a count or an offset from the file: every INDEX,
 * table and DICT is checked against the size of the input before it is read,
 * and malformed data ends the run through `_ov_abort`. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <unordered_map>

#include "orvanite/bridge.h"

typedef uint8_t card8;
typedef uint16_t card16;
typedef uint32_t l_offset;
typedef uint16_t s_SID;

/* ------------------------------------------------------------------ DICT */

struct cff_dict_item {
  int id;          /* row of the operator table */
  const char *key; /* the row's name */
  int count;       /* operands; 0 once removed */
  double *values;
};

struct cff_dict {
  int max;
  int count;
  cff_dict_item *entries;
};

/* Argument types of the operator table. */
enum {
  CFF_TYPE_UNKNOWN = 0,
  CFF_TYPE_INTEGER = 1 << 0,
  CFF_TYPE_REAL = 1 << 1,
  CFF_TYPE_NUMBER = CFF_TYPE_INTEGER | CFF_TYPE_REAL,
  CFF_TYPE_BOOLEAN = 1 << 2,
  CFF_TYPE_SID = 1 << 3,
  CFF_TYPE_ARRAY = 1 << 4,
  CFF_TYPE_DELTA = 1 << 5,
  CFF_TYPE_ROS = 1 << 6,
  CFF_TYPE_OFFSET = 1 << 7,
  CFF_TYPE_SZOFF = 1 << 8,
};

cff_dict *cff_new_dict(void);
void cff_release_dict(cff_dict *dict);
/* Never returns none: malformed data is fatal. */
cff_dict *cff_dict_unpack(const uint8_t *data, const uint8_t *endptr);
int cff_dict_pack(cff_dict *dict, uint8_t *dest, int destlen);
void cff_dict_add(cff_dict *dict, const char *key, int count);
void cff_dict_remove(cff_dict *dict, const char *key);
int cff_dict_known(cff_dict *dict, const char *key);
double cff_dict_get(cff_dict *dict, const char *key, int idx);
void cff_dict_set(cff_dict *dict, const char *key, int idx, double value);
struct cff_font;
void cff_dict_update(cff_dict *dict, cff_font *cff);

/* ------------------------------------------------------------ structures */

struct cff_index {
  card16 count;
  uint8_t offset_size;
  l_offset *offsets; /* count + 1 one-based offsets, or none when count is 0 */
  uint8_t *data;
};

struct cff_range1 {
  s_SID first;
  card8 n_left;
};

struct cff_range2 {
  s_SID first;
  card16 n_left;
};

struct cff_map {
  card8 code;
  s_SID glyph;
};

struct cff_encoding {
  card8 format; /* 0 or 1, plus 0x80 when supplements follow */
  card8 count;  /* codes (format 0) or ranges (format 1) */
  card8 *codes;
  cff_range1 *ranges;
  card8 supplement_count;
  cff_map *supplements;
};

struct cff_charsets {
  card8 format;
  card16 count; /* SIDs (format 0) or ranges */
  s_SID *glyphs;
  cff_range1 *range1;
  cff_range2 *range2;
};

struct cff_range3 {
  card16 first;
  card8 fd;
};

struct cff_fdselect {
  card8 format;
  card16 count; /* glyphs (format 0) or ranges (format 3) */
  card8 *fds;
  cff_range3 *ranges;
};

enum {
  CFF_KIND_CID = 1 << 0,
  CFF_KIND_NAMED = 1 << 1,
  CFF_PREDEF_ENCODING_STANDARD = 1 << 3,
  CFF_PREDEF_ENCODING_EXPERT = 1 << 4,
  CFF_PREDEF_CHARSET_ISOADOBE = 1 << 5,
  CFF_PREDEF_CHARSET_EXPERT = 1 << 6,
  CFF_PREDEF_CHARSET_EXPERT_SUBSET = 1 << 7,
};
#define CFF_PREDEF_CHARSET_ANY                                                                     \
  (CFF_PREDEF_CHARSET_ISOADOBE | CFF_PREDEF_CHARSET_EXPERT | CFF_PREDEF_CHARSET_EXPERT_SUBSET)

#define CFF_STDSTR_MAX 391
#define CFF_CHARSTRING_MAX 65536

struct cff_font {
  char *font_name; /* the selected font's name */
  card8 major, minor, header_size, offset_size;
  cff_index *name_index;
  cff_dict *top_dict;
  cff_index *string_index;
  cff_index *global_subrs;
  cff_encoding *encoding; /* custom encoding only */
  cff_charsets *charsets; /* custom charset only */
  cff_fdselect *fdselect;
  cff_index *charstrings;       /* set by the writers */
  cff_dict **font_dicts;        /* fd_count entries */
  cff_dict **private_dicts;     /* fd_count entries */
  cff_index **local_subrs;      /* fd_count entries */
  l_offset base_offset;         /* position of the CFF data in the input */
  l_offset global_subrs_offset; /* relative to base_offset */
  card16 glyph_count;
  card8 fd_count;
  cff_index *new_strings; /* strings added by cff_add_string */
  ov_input_handle input;
  int font_index; /* selected member of the FontSet */
  uint32_t flags;
  int notdef_not_first;
};

/* ------------------------------------------------------------- interface */

cff_font *cff_open(ov_input_handle handle, int offset, int idx);
void cff_close(cff_font *cff);
/* A deep copy that owns all its parts, without the input handle: for a
 * font kept parsed while copies of it are changed and closed. With
 * `share_glyphs` the copy's CharStrings and local Subrs INDEXes are the
 * kept font's own, to be read only and handed back with
 * cff_unshare_glyphs before the copy lets them go. */
cff_font *cff_clone_font(const cff_font *cff, bool share_glyphs = false);
/* Forgets, without freeing, the INDEXes `copy` shares with `kept`. */
void cff_unshare_glyphs(cff_font *copy, const cff_font *kept);

/* Bytes the input holds from the current position to its end. */
size_t cff_input_remaining(cff_font *cff);

cff_index *cff_get_index(cff_font *cff);
cff_index *cff_get_index_header(cff_font *cff);
cff_index *cff_new_index(card16 count);
void cff_release_index(cff_index *idx);
int cff_index_size(cff_index *idx);
int cff_pack_index(cff_index *idx, uint8_t *dest, int destlen);
int cff_put_header(cff_font *cff, uint8_t *dest, int destlen);

char *cff_get_name(cff_font *cff);
int cff_set_name(cff_font *cff, const char *name);

char *cff_get_string(cff_font *cff, s_SID id);
int cff_get_sid(cff_font *cff, const char *str);
int cff_get_seac_sid(cff_font *cff, const char *str);
s_SID cff_add_string(cff_font *cff, const char *str, int unique);
void cff_update_string(cff_font *cff);
/* The 391 standard strings. */
extern const char *const cff_stdstr[CFF_STDSTR_MAX];

int cff_read_encoding(cff_font *cff);
int cff_pack_encoding(cff_font *cff, uint8_t *dest, int destlen);
card16 cff_encoding_lookup(cff_font *cff, card8 code);
void cff_release_encoding(cff_encoding *encoding);

int cff_read_charsets(cff_font *cff);
int cff_pack_charsets(cff_font *cff, uint8_t *dest, int destlen);
card16 cff_charsets_lookup(cff_font *cff, card16 cid);
card16 cff_charsets_lookup_gid(cff_charsets *charset, card16 cid);
card16 cff_charsets_lookup_inverse(cff_font *cff, card16 gid);
card16 cff_charsets_lookup_cid(cff_charsets *charset, card16 gid);
card16 cff_glyph_lookup(cff_font *cff, const char *glyph);
/* Every glyph name of the font with the glyph id cff_glyph_lookup gives
 * it (the first of equal names); false, and the map empty, when the
 * lookup could not be answered from a map alone. */
bool cff_glyph_names(cff_font *cff, std::unordered_map<std::string, card16> &gids);
char *cff_get_glyphname(cff_font *cff, card16 gid);
void cff_release_charsets(cff_charsets *charset);

int cff_read_fdselect(cff_font *cff);
int cff_pack_fdselect(cff_font *cff, uint8_t *dest, int destlen);
card8 cff_fdselect_lookup(cff_font *cff, card16 gid);
void cff_release_fdselect(cff_fdselect *fdselect);

int cff_read_fdarray(cff_font *cff);
int cff_read_private(cff_font *cff);
int cff_read_subrs(cff_font *cff);
