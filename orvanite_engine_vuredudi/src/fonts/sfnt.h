/* One opened TrueType or OpenType font: a plain file, a member of a
 * collection or the font in a Mac dfont's sfnt resource. The record borrows
 * the caller's input handle. It reads the table directory, finds tables by
 * tag, lets subset builders replace tables by bytes made in memory, marks the
 * tables an embedded font keeps and assembles the embedded font file. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "orvanite/bridge.h"

struct pdf_obj;

enum {
  SFNT_TYPE_TRUETYPE = 1 << 0,
  SFNT_TYPE_OPENTYPE = 1 << 1,
  SFNT_TYPE_POSTSCRIPT = 1 << 2,
  SFNT_TYPE_TTC = 1 << 4,
  SFNT_TYPE_DFONT = 1 << 8,
};

struct sfnt_table {
  char tag[4]; /* as stored, e.g. "cvt " */
  uint32_t checksum;
  uint32_t offset; /* absolute file position; 0 for in-memory tables */
  uint32_t length; /* without padding */
  char *data;      /* replacement bytes, owned, or none */
};

struct sfnt_directory {
  uint32_t version;
  uint16_t num_tables;
  uint16_t search_range, entry_selector, range_shift;
  uint16_t kept_count;
  char *flags; /* one per table; bit 0: kept in the output font */
  sfnt_table *tables;
};

enum { SFNT_TABLE_REQUIRED = 1 << 0 };

struct sfnt {
  int type;
  sfnt_directory *directory;
  ov_input_handle handle; /* borrowed */
  uint32_t offset;        /* where the font's data starts in the file */
  uint32_t file_size;     /* bounds every table read */
};

sfnt *sfnt_open(ov_input_handle handle);
sfnt *dfont_open(ov_input_handle handle, int index);
void sfnt_close(sfnt *sfont);
int sfnt_type(sfnt *sfont);
uint32_t sfnt_offset(sfnt *sfont);
int sfnt_read_table_directory(sfnt *sfont, uint32_t offset);
uint32_t sfnt_find_table_len(sfnt *sfont, const char *tag);
uint32_t sfnt_find_table_pos(sfnt *sfont, const char *tag);
uint32_t sfnt_locate_table(sfnt *sfont, const char *tag);
void sfnt_set_table(sfnt *sfont, const char *tag, void *data, uint32_t length);
int sfnt_require_table(sfnt *sfont, const char *tag, int must_exist);
pdf_obj *sfnt_create_FontFile_stream(sfnt *sfont);
int put_big_endian(void *s, int32_t q, int n);

/* The whole table read into a new block (freed by the caller), its length
 * in *length; none when the tag is absent or the table does not lie inside
 * the file. Readers of variable-length tables parse these bytes through a
 * bounded cursor instead of trusting counts read from the file. */
unsigned char *sfnt_read_table(sfnt *sfont, const char *tag, uint32_t *length);

/* A bounded big-endian cursor over bytes of a table. Reads past the end give
 * 0 and set `bad`; callers check `bad` before trusting what they read. */
struct sfnt_buf {
  const unsigned char *p;
  uint32_t len;
  uint32_t pos;
  bool bad;
};
static inline void sfnt_buf_init(sfnt_buf *b, const unsigned char *p, uint32_t len) {
  b->p = p;
  b->len = len;
  b->pos = 0;
  b->bad = false;
}
static inline bool sfnt_buf_seek(sfnt_buf *b, uint32_t pos) {
  if (pos > b->len) {
    b->bad = true;
    return false;
  }
  b->pos = pos;
  return true;
}
static inline bool sfnt_buf_has(const sfnt_buf *b, uint32_t n) {
  return b->pos <= b->len && b->len - b->pos >= n;
}
static inline uint8_t sfnt_buf_u8(sfnt_buf *b) {
  if (!sfnt_buf_has(b, 1)) {
    b->bad = true;
    return 0;
  }
  return b->p[b->pos++];
}
static inline uint16_t sfnt_buf_u16(sfnt_buf *b) {
  if (!sfnt_buf_has(b, 2)) {
    b->bad = true;
    b->pos = b->len;
    return 0;
  }
  uint16_t v = (uint16_t)((b->p[b->pos] << 8) | b->p[b->pos + 1]);
  b->pos += 2;
  return v;
}
static inline int16_t sfnt_buf_i16(sfnt_buf *b) { return (int16_t)sfnt_buf_u16(b); }
static inline uint32_t sfnt_buf_u32(sfnt_buf *b) {
  if (!sfnt_buf_has(b, 4)) {
    b->bad = true;
    b->pos = b->len;
    return 0;
  }
  const unsigned char *q = b->p + b->pos;
  b->pos += 4;
  return ((uint32_t)q[0] << 24) | ((uint32_t)q[1] << 16) | ((uint32_t)q[2] << 8) | q[3];
}
