/* The sfnt container: opening plain fonts and dfont resources, the table
 * directory, table replacement and the assembly of FontFile2 streams. */
#include "fonts/sfnt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pdf/pdfobj.h"
#include "vdd_utils.h"

// Turns an opened font file into an editable table directory and writes the kept tables out as a
// PDF stream. sfnt_open or dfont_open makes the record, and sfnt_read_table_directory must then
// fill the directory before tables can be replaced, marked or written; those steps abort without
// it. sfnt_set_table swaps in bytes from memory, sfnt_require_table marks what to keep, and
// sfnt_create_FontFile_stream emits the marked tables alone. The functions share the file position
// of one borrowed handle, so they seek before they read. Sizes are capped at 32 bits to match the
// offsets in the format.
static uint32_t input_size(ov_input_handle handle) {
  size_t size = ovstub_input_get_size(handle);
  return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)size;
}

// Judges the font by its first four bytes. An unfamiliar signature does not fail but gives type 0,
// so callers have to check sfnt_type. The table directory is not read yet.
sfnt *sfnt_open(ov_input_handle handle) {
  if (!handle)
    _ov_abort("sfnt_open: no input handle");
  ovstub_input_seek(handle, 0, SEEK_SET);
  uint32_t sig = ov_get_unsigned_quad(handle);
  sfnt *sfont = NEW(1, sfnt);
  switch (sig) {
  case 0x74727565u: /* "true" */
  case 0x00010000u: sfont->type = SFNT_TYPE_TRUETYPE; break;
  case 0x4f54544fu: /* "OTTO" */ sfont->type = SFNT_TYPE_POSTSCRIPT; break;
  case 0x74746366u: /* "ttcf" */ sfont->type = SFNT_TYPE_TTC; break;
  default: sfont->type = 0; break;
  }
  ovstub_input_seek(handle, 0, SEEK_SET);
  sfont->handle = handle;
  sfont->directory = nullptr;
  sfont->offset = 0;
  sfont->file_size = input_size(handle);
  return sfont;
}

// Follows the Mac resource layout: file header, resource map, type list, then the reference list
// of the "sfnt" type, where index picks the font. Returns null when the map does not fit in the
// file or has no such type, and aborts on an index out of range.
sfnt *dfont_open(ov_input_handle handle, int index) {
  if (!handle)
    _ov_abort("dfont_open: no input handle");
  uint32_t file_size = input_size(handle);
  ovstub_input_seek(handle, 0, SEEK_SET);
  uint32_t rdata_pos = ov_get_unsigned_quad(handle);
  uint32_t map_pos = ov_get_unsigned_quad(handle);
  // A map header takes 28 bytes, and the field at 0x18 read below lies inside it. Subtracting,
  // rather than adding 28 to map_pos, avoids wraparound.
  if (map_pos > file_size || file_size - map_pos < 28)
    return nullptr;
  ovstub_input_seek(handle, map_pos + 0x18, SEEK_SET);
  uint32_t tags_pos = map_pos + (uint32_t)ov_get_unsigned_pair(handle);
  ovstub_input_seek(handle, tags_pos, SEEK_SET);
  uint16_t tags_num = (uint16_t)ov_get_unsigned_pair(handle);
  uint16_t types_num = 0;
  uint32_t types_pos = 0;
  bool found = false;
  /* The count is the number of types minus one; every entry is read from the
   * file, so a bogus count ends at the end of the file at worst. */
  for (uint32_t i = 0; i <= tags_num; i++) {
    uint32_t tag = ov_get_unsigned_quad(handle);
    types_num = (uint16_t)ov_get_unsigned_pair(handle);
    // Reference list offsets count from the start of the type list, not from the start of the map.
    types_pos = tags_pos + (uint32_t)ov_get_unsigned_pair(handle);
    if (tag == 0x73666e74u) { /* "sfnt" */
      found = true;
      break;
    }
  }
  if (!found)
    return nullptr;
  ovstub_input_seek(handle, types_pos, SEEK_SET);
  // This count is also stored minus one, so index may equal it: a stored 2 means the indexes 0 to
  // 2.
  if (index < 0 || index > types_num)
    _ov_abort("Invalid index %d for dfont.", index);
  uint32_t res_pos = 0;
  // Entries are 12 bytes and are read in turn; res_pos ends up holding the value from the entry at
  // index.
  for (int i = 0; i <= index; i++) {
    ov_get_unsigned_pair(handle); /* resource id */
    ov_get_signed_pair(handle);   /* name offset */
    res_pos = ov_get_unsigned_quad(handle);
    ov_get_unsigned_quad(handle); /* reserved */
  }
  // The top byte holds resource attributes and the low 24 bits the offset: 0x20001234 becomes
  // 0x1234.
  res_pos &= 0x00FFFFFFu;
  ovstub_input_seek(handle, 0, SEEK_SET);
  sfnt *sfont = NEW(1, sfnt);
  sfont->type = SFNT_TYPE_DFONT;
  sfont->handle = handle;
  sfont->directory = nullptr;
  // The resource data begins with a 4-byte length, which is skipped. With rdata_pos 256 and
  // res_pos 100 the font starts at 360.
  sfont->offset = rdata_pos + res_pos + 4;
  sfont->file_size = file_size;
  return sfont;
}

// The data pointers are null for tables that still live in the file, so this frees just the
// replacement bytes.
static void release_directory(sfnt_directory *td) {
  if (!td)
    return;
  if (td->tables) {
    for (unsigned i = 0; i < td->num_tables; i++)
      free(td->tables[i].data);
    free(td->tables);
  }
  free(td->flags);
  free(td);
}

// Replacement tables go with the record, while the input handle stays open for its owner.
void sfnt_close(sfnt *sfont) {
  if (!sfont)
    return;
  release_directory(sfont->directory);
  free(sfont);
}

int sfnt_type(sfnt *sfont) { return sfont ? sfont->type : 0; }
uint32_t sfnt_offset(sfnt *sfont) { return sfont ? sfont->offset : 0; }

// Writes the low n bytes of q, last byte first, so 0x1234 with n = 2 gives 12 34. Returns the
// number of bytes written so that callers can advance their pointer by it.
int put_big_endian(void *s, int32_t q, int n) {
  unsigned char *p = (unsigned char *)s;
  for (int i = n - 1; i >= 0; i--) {
    p[i] = (unsigned char)(q & 0xff);
    q >>= 8;
  }
  return n > 0 ? n : 0;
}

// Sums the data as big-endian 32-bit words, wrapping on overflow. A short last word counts as if
// padded with zeros: 01 02 03 04 05 gives 0x01020304 + 0x05000000 = 0x06020304.
static uint32_t sfnt_calc_checksum(const void *data, uint32_t length) {
  const unsigned char *p = (const unsigned char *)data;
  uint32_t chksum = 0;
  for (uint32_t i = 0; i < length; i++)
    chksum += (uint32_t)p[i] << (24 - 8 * (i % 4));
  return chksum;
}

// Compares exactly four bytes, so short tags need their trailing spaces, as in "cvt ".
static int find_table_index(sfnt_directory *td, const char *tag) {
  if (!td)
    return -1;
  for (int idx = 0; idx < td->num_tables; idx++) {
    if (memcmp(td->tables[idx].tag, tag, 4) == 0)
      return idx;
  }
  return -1;
}

// The offset is the absolute position of the directory in the file. Reading again discards the
// previous directory along with its replacement tables and keep marks.
int sfnt_read_table_directory(sfnt *sfont, uint32_t offset) {
  if (!sfont)
    _ov_abort("sfnt_read_table_directory: no font");
  release_directory(sfont->directory);
  sfont->directory = nullptr;
  ovstub_input_seek(sfont->handle, offset, SEEK_SET);
  sfnt_directory *td = NEW(1, sfnt_directory);
  td->version = ov_get_unsigned_quad(sfont->handle);
  td->num_tables = (uint16_t)ov_get_unsigned_pair(sfont->handle);
  td->search_range = (uint16_t)ov_get_unsigned_pair(sfont->handle);
  td->entry_selector = (uint16_t)ov_get_unsigned_pair(sfont->handle);
  td->range_shift = (uint16_t)ov_get_unsigned_pair(sfont->handle);
  td->kept_count = 0;
  /* Sixteen bytes per entry must lie in the file before the count may size
   * anything. */
  if (offset > sfont->file_size ||
      (uint64_t)td->num_tables * 16 + 12 > (uint64_t)(sfont->file_size - offset))
    _ov_abort("File ended prematurely\n");
  // The extra element keeps the requested size above zero for a font with no tables.
  td->flags = NEW(td->num_tables + 1, char);
  td->tables = NEW(td->num_tables + 1, sfnt_table);
  for (unsigned i = 0; i < td->num_tables; i++) {
    uint32_t u_tag = ov_get_unsigned_quad(sfont->handle);
    // Puts the tag back into file byte order so that it can be compared with text such as "glyf".
    put_big_endian(td->tables[i].tag, (int32_t)u_tag, 4);
    td->tables[i].checksum = ov_get_unsigned_quad(sfont->handle);
    // Stored offsets count from the start of the font. In a dfont that start lies inside the file,
    // so 300 in a font at 360 becomes 660; for fonts from sfnt_open the addend is 0.
    td->tables[i].offset = ov_get_unsigned_quad(sfont->handle) + sfont->offset;
    td->tables[i].length = ov_get_unsigned_quad(sfont->handle);
    td->tables[i].data = nullptr;
    td->flags[i] = 0;
  }
  sfont->directory = td;
  return 0;
}

uint32_t sfnt_find_table_len(sfnt *sfont, const char *tag) {
  int idx = sfont ? find_table_index(sfont->directory, tag) : -1;
  return idx < 0 ? 0 : sfont->directory->tables[idx].length;
}

// Gives 0 for an absent table and also for one replaced in memory, so sfnt_locate_table aborts for
// both.
uint32_t sfnt_find_table_pos(sfnt *sfont, const char *tag) {
  int idx = sfont ? find_table_index(sfont->directory, tag) : -1;
  return idx < 0 ? 0 : sfont->directory->tables[idx].offset;
}

uint32_t sfnt_locate_table(sfnt *sfont, const char *tag) {
  uint32_t offset = sfnt_find_table_pos(sfont, tag);
  if (offset == 0)
    _ov_abort("sfnt: table not found...");
  ovstub_input_seek(sfont->handle, offset, SEEK_SET);
  return offset;
}

unsigned char *sfnt_read_table(sfnt *sfont, const char *tag, uint32_t *length) {
  *length = 0;
  int idx = sfont ? find_table_index(sfont->directory, tag) : -1;
  if (idx < 0)
    return nullptr;
  const sfnt_table *t = &sfont->directory->tables[idx];
  // Replacement bytes take precedence over the file. They are copied because the caller frees the
  // result while the directory keeps its own block.
  if (t->data) {
    unsigned char *copy = NEW(t->length + 1, unsigned char);
    memcpy(copy, t->data, t->length);
    *length = t->length;
    return copy;
  }
  // Comparing the length with the space left after the offset avoids the overflow that adding the
  // two could cause.
  if (t->offset == 0 || t->offset > sfont->file_size || t->length > sfont->file_size - t->offset)
    return nullptr;
  unsigned char *buf = NEW(t->length + 1, unsigned char);
  ovstub_input_seek(sfont->handle, t->offset, SEEK_SET);
  if (t->length > 0 && ovstub_input_read(sfont->handle, buf, t->length) != (ssize_t)t->length) {
    free(buf);
    return nullptr;
  }
  *length = t->length;
  return buf;
}

// Takes ownership of data, which is later released with free, so the caller must not free it or
// pass the block the table already holds. A tag not yet present is appended unmarked and still
// needs sfnt_require_table to reach the output.
void sfnt_set_table(sfnt *sfont, const char *tag, void *data, uint32_t length) {
  sfnt_directory *td = sfont ? sfont->directory : nullptr;
  if (!td)
    _ov_abort("sfnt_set_table: no table directory");
  int idx = find_table_index(td, tag);
  if (idx < 0) {
    idx = td->num_tables;
    if (td->num_tables == 0xFFFF)
      _ov_abort("sfnt: too many tables");
    td->num_tables++;
    td->tables = RENEW(td->tables, td->num_tables, sfnt_table);
    td->flags = RENEW(td->flags, td->num_tables, char);
    td->flags[idx] = 0;
    memcpy(td->tables[idx].tag, tag, 4);
    // The slot is new and the free below reads this pointer, so it has to be null first.
    td->tables[idx].data = nullptr;
  }
  free(td->tables[idx].data);
  td->tables[idx].checksum = sfnt_calc_checksum(data, length);
  td->tables[idx].offset = 0;
  td->tables[idx].length = length;
  td->tables[idx].data = (char *)data;
}

// Returns -1 for an absent table if must_exist is set, otherwise 0.
int sfnt_require_table(sfnt *sfont, const char *tag, int must_exist) {
  sfnt_directory *td = sfont ? sfont->directory : nullptr;
  if (!td)
    _ov_abort("sfnt_require_table: no table directory");
  int idx = find_table_index(td, tag);
  if (idx < 0)
    return must_exist ? -1 : 0;
  // Marking a table twice must not count it twice: kept_count sets the size of the output
  // directory and thus where the table data begins.
  if (!(td->flags[idx] & SFNT_TABLE_REQUIRED)) {
    td->flags[idx] |= SFNT_TABLE_REQUIRED;
    td->kept_count++;
  }
  return 0;
}

// Scratch space shared by the directory entries and the file copy loop, so one stream has to be
// finished before another is begun.
static unsigned char wbuf[1024];
static const unsigned char padbytes[4] = {0, 0, 0, 0};

// Works in two passes: the first writes the directory with computed offsets, the second writes the
// data. Both must use the same order and padding, or the offsets would miss their tables.
// Replacement bytes are freed once written, so a font with replaced tables can be written once.
pdf_obj *sfnt_create_FontFile_stream(sfnt *sfont) {
  sfnt_directory *td = sfont ? sfont->directory : nullptr;
  if (!td)
    _ov_abort("sfnt_create_FontFile_stream: no table directory");
  pdf_obj *stream = pdf_new_stream(STREAM_COMPRESS);
  unsigned n = td->kept_count;
  unsigned sr = 1, es = 0;
  // Finds the largest power of two not above n and its exponent. For n = 10, sr is 8 and es is 3,
  // so search_range is 128 and the last header field is 160 - 128 = 32.
  while (sr * 2 <= n) {
    sr *= 2;
    es++;
  }
  unsigned search_range = 16 * (n == 0 ? 1 : sr);
  unsigned char *p = wbuf;
  p += put_big_endian(p, (int32_t)td->version, 4);
  p += put_big_endian(p, (int32_t)n, 2);
  p += put_big_endian(p, (int32_t)search_range, 2);
  p += put_big_endian(p, (int32_t)(n < 2 ? 0 : es), 2);
  p += put_big_endian(p, (int32_t)(16 * n) - (int32_t)search_range, 2);
  pdf_add_stream(stream, wbuf, 12);
  uint32_t offset = 12 + 16 * n;
  for (unsigned i = 0; i < td->num_tables; i++) {
    if (!(td->flags[i] & SFNT_TABLE_REQUIRED))
      continue;
    // Tables start on 4-byte boundaries. With two tables the data starts at 12 + 32 = 44; if the
    // first is 5 bytes long it ends at 49 and the second starts at 52.
    if (offset % 4)
      offset += 4 - offset % 4;
    p = wbuf;
    memcpy(p, td->tables[i].tag, 4);
    p += 4;
    p += put_big_endian(p, (int32_t)td->tables[i].checksum, 4);
    p += put_big_endian(p, (int32_t)offset, 4);
    p += put_big_endian(p, (int32_t)td->tables[i].length, 4);
    pdf_add_stream(stream, wbuf, 16);
    offset += td->tables[i].length;
  }
  offset = 12 + 16 * n;
  for (unsigned i = 0; i < td->num_tables; i++) {
    if (!(td->flags[i] & SFNT_TABLE_REQUIRED))
      continue;
    // Padding goes in front of a table, so none follows the last one.
    if (offset % 4) {
      unsigned pad = 4 - offset % 4;
      pdf_add_stream(stream, padbytes, (int)pad);
      offset += pad;
    }
    sfnt_table *t = &td->tables[i];
    if (t->data) {
      pdf_add_stream(stream, t->data, (int)t->length);
      free(t->data);
      t->data = nullptr;
    } else {
      if (!sfont->handle) {
        pdf_release_obj(stream);
        _ov_abort("Font file not opened or already closed...");
      }
      if (t->offset > sfont->file_size || t->length > sfont->file_size - t->offset) {
        pdf_release_obj(stream);
        _ov_abort("Reading file failed...");
      }
      ovstub_input_seek(sfont->handle, t->offset, SEEK_SET);
      uint32_t length = t->length;
      while (length > 0) {
        // Copies through wbuf in pieces: 2,500 bytes go out as 1,024, 1,024 and 452.
        uint32_t nb = length < sizeof wbuf ? length : (uint32_t)sizeof wbuf;
        if (ovstub_input_read(sfont->handle, wbuf, nb) != (ssize_t)nb) {
          pdf_release_obj(stream);
          _ov_abort("Reading file failed...");
        }
        pdf_add_stream(stream, wbuf, (int)nb);
        length -= nb;
      }
    }
    offset += t->length;
  }
  // By now offset has counted header, directory, padding and tables, which is the length of the
  // font before compression that Length1 must state.
  pdf_add_dict(pdf_stream_dict(stream), pdf_new_name("Length1"), pdf_new_number(offset));
  return stream;
}
