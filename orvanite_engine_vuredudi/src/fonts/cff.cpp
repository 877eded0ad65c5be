/* CFF font reader and writer: opens the CFF data of a font file, reads the
 * structures a writer asks for one at a time (INDEXes, charset, encoding,
 * FDSelect, Font and Private DICTs, subroutines), answers glyph and string
 * look-ups, and packs the parts of a subset font again.
 *
 * A font file is outside input. Every offset is checked against the size of
 * the input before the reader seeks to it, and every INDEX is checked (offset
 * size, first offset, non-decreasing offsets, data within the file) before its
 * data is allocated; nothing a file says sizes an allocation unchecked. */
#include "fonts/cff.h"

#include <stdlib.h>
#include <string.h>

#include <string_view>
#include <unordered_map>

#include "vdd_utils.h"

/* ------------------------------------------------------ bounded reading */

static size_t input_size(cff_font *cff) { return ovstub_input_get_size(cff->input); }

// The input position counts from the start of the whole input, not from base_offset, so it is
// compared with the full size. A position at or past the end gives 0 instead of wrapping round as
// an unsigned difference.
size_t cff_input_remaining(cff_font *cff) {
  size_t size = input_size(cff);
  size_t pos = ovstub_input_seek(cff->input, 0, 1);
  return pos < size ? size - pos : 0;
}

/* Seeks to base_offset + rel, refusing positions outside the input. */
static void cff_seek(cff_font *cff, double rel) {
  // rel is a double because DICT operands arrive as doubles. The range is tested before the cast
  // to l_offset, since a negative or huge value would no longer be recognisable after it. A
  // position exactly at the end passes here, and a later block read then fails.
  size_t size = input_size(cff);
  if (rel < 0 || (double)cff->base_offset + rel > (double)size)
    _ov_abort("CFF: offset %.0f out of range of the font data", rel);
  ovstub_input_seek(cff->input, (ssize_t)(cff->base_offset + (l_offset)rel), 0);
}

static card8 get_card8(cff_font *cff) { return (card8)ov_get_unsigned_byte(cff->input); }
static card16 get_card16(cff_font *cff) { return (card16)ov_get_unsigned_pair(cff->input); }

// Fills dest completely or aborts. One partial read may deliver fewer bytes than asked for, so the
// loop goes on from where the last one stopped.
static void read_block(cff_font *cff, uint8_t *dest, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t r = ovstub_input_read_partial(cff->input, dest + done, length - done);
    // Zero has to count as failure as well as a negative result: at the end of the input the loop
    // would otherwise make no progress and never finish.
    if (r <= 0)
      _ov_abort("CFF: reading file failed");
    done += (size_t)r;
  }
}

/* ---------------------------------------------------------------- INDEX */

/* Reads count, offset size and offsets, checking them; leaves the input at
 * the first data byte. */
static cff_index *read_index_header(cff_font *cff, const char *bad_first) {
  cff_index *idx = NEW(1, cff_index);
  idx->count = get_card16(cff);
  idx->offsets = nullptr;
  idx->data = nullptr;
  idx->offset_size = 0;
  // An empty INDEX is only its two count bytes, with no offset size, offsets or data. Callers must
  // test count before they touch offsets, which stays null here.
  if (idx->count == 0)
    return idx;
  idx->offset_size = get_card8(cff);
  if (idx->offset_size < 1 || idx->offset_size > 4) {
    free(idx);
    _ov_abort("invalid offsize data");
  }
  // There is one offset more than there are entries, the last one marking the end of the data.
  // With 3 entries and 2-byte offsets the table is (3 + 1) * 2 = 8 bytes.
  size_t table = ((size_t)idx->count + 1) * idx->offset_size;
  if (table > cff_input_remaining(cff)) {
    free(idx);
    _ov_abort("CFF: INDEX runs past the end of the font data");
  }
  idx->offsets = NEW((uint32_t)idx->count + 1, l_offset);
  /* The table in one read: a font's glyph index has thousands of entries,
   * and every copy of a resident converter reads it again at its close. */
  uint8_t *table_bytes = NEW(table, uint8_t);
  read_block(cff, table_bytes, table);
  // Each offset is put together high byte first. Since no offset may be smaller than the one
  // before, the subtraction offsets[i + 1] - offsets[i] used for entry lengths throughout cannot
  // wrap.
  for (uint32_t i = 0; i <= idx->count; i++) {
    l_offset v = 0;
    for (int b = 0; b < idx->offset_size; b++)
      v = (v << 8) | table_bytes[(size_t)i * idx->offset_size + b];
    idx->offsets[i] = v;
    if (i > 0 && idx->offsets[i] < idx->offsets[i - 1]) {
      free(table_bytes);
      cff_release_index(idx);
      _ov_abort("%s", bad_first);
    }
  }
  free(table_bytes);
  // Offsets count from 1, so entry i starts at data + offsets[i] - 1. With offsets 1, 4, 4, 9
  // entry 0 is 3 bytes at data[0], entry 1 is empty, entry 2 is 5 bytes at data[3], and the data
  // is 8 bytes long.
  if (idx->offsets[0] != 1) {
    cff_release_index(idx);
    _ov_abort("%s", bad_first);
  }
  // The input now stands at the first data byte, so what remains can be compared directly with the
  // data length. cff_get_index relies on this test when it sizes its allocation from the last
  // offset.
  if ((size_t)idx->offsets[idx->count] - 1 > cff_input_remaining(cff)) {
    cff_release_index(idx);
    _ov_abort("CFF: INDEX data runs past the end of the font data");
  }
  return idx;
}

// Reads a whole INDEX from the current position and leaves the input just behind it, which lets
// cff_open read consecutive INDEXes without seeking. The caller owns the result and releases it
// with cff_release_index.
cff_index *cff_get_index(cff_font *cff) {
  cff_index *idx = read_index_header(cff, "Invalid CFF Index offset data");
  if (idx->count > 0) {
    size_t length = idx->offsets[idx->count] - 1;
    // At least one byte is allocated, so data is non-null whenever count is above 0, even if all
    // the entries are empty.
    idx->data = NEW(length > 0 ? length : 1, uint8_t);
    read_block(cff, idx->data, length);
  }
  return idx;
}

// Loads the offsets but not the data: data stays null and the input is left at the first data
// byte, for a caller that fetches entries itself. Functions that read entry text, such as
// index_find, must not be given such an INDEX unless it is empty.
cff_index *cff_get_index_header(cff_font *cff) {
  return read_index_header(cff, "cff_get_index(): invalid index data");
}

// Prepares an INDEX for the caller to fill. The first offset is set to 1, the others are 0 and
// data is null; the caller must set the remaining offsets and data before the INDEX is sized or
// packed.
cff_index *cff_new_index(card16 count) {
  cff_index *idx = NEW(1, cff_index);
  idx->count = count;
  idx->offset_size = 0;
  idx->data = nullptr;
  if (count > 0) {
    idx->offsets = NEW((uint32_t)count + 1, l_offset);
    memset(idx->offsets, 0, ((size_t)count + 1) * sizeof(l_offset));
    idx->offsets[0] = 1;
  } else {
    idx->offsets = nullptr;
  }
  return idx;
}

// Frees the INDEX with its offsets and data. Null is accepted, and so is an INDEX whose offsets or
// data were never allocated, which is why the error paths above can call it half way through
// reading.
void cff_release_index(cff_index *idx) {
  if (!idx)
    return;
  free(idx->data);
  free(idx->offsets);
  free(idx);
}

// The fewest bytes that hold the given offset: 255 still fits in 1, 256 needs 2, 65536 needs 3.
static int offset_size_for(l_offset largest) {
  if (largest < 0x100)
    return 1;
  if (largest < 0x10000)
    return 2;
  if (largest < 0x1000000)
    return 3;
  return 4;
}

// Works out the packed size and, as a side effect, stores the smallest fitting offset_size in the
// INDEX. cff_pack_index depends on that side effect, so the two must agree on the layout.
int cff_index_size(cff_index *idx) {
  if (idx->count == 0)
    return 2;
  l_offset datalen = idx->offsets[idx->count] - 1;
  // The largest offset stored is one more than the data length, because offsets start at 1. With
  // 255 bytes of data the last offset is 256 and needs 2 bytes; for 2 entries that gives 3 + 2 * 3
  // + 255 = 264 bytes in all.
  idx->offset_size = (uint8_t)offset_size_for(datalen + 1);
  return 3 + (idx->offset_size * (idx->count + 1)) + (int)datalen;
}

// Writes count, offset size, offsets and data to dest and returns the number of bytes used. The
// space is checked against the full size first, so nothing is written when dest is too small.
int cff_pack_index(cff_index *idx, uint8_t *dest, int destlen) {
  if (idx->count == 0) {
    if (destlen < 2)
      _ov_abort("Not enough space available...");
    dest[0] = dest[1] = 0;
    return 2;
  }
  // This call also sets idx->offset_size, which the header byte and the offset loop below use.
  // Whatever offset size the INDEX was read with is replaced.
  int size = cff_index_size(idx);
  if (destlen < size)
    _ov_abort("Not enough space available...");
  uint8_t *p = dest;
  *p++ = (uint8_t)((idx->count >> 8) & 0xff);
  *p++ = (uint8_t)(idx->count & 0xff);
  *p++ = idx->offset_size;
  // Runs to count inclusive, to write the closing offset as well. Bytes go out high byte first,
  // matching the way read_index_header puts them together.
  for (uint32_t i = 0; i <= idx->count; i++) {
    l_offset v = idx->offsets[i];
    for (int k = idx->offset_size - 1; k >= 0; k--)
      *p++ = (uint8_t)((v >> (8 * k)) & 0xff);
  }
  l_offset datalen = idx->offsets[idx->count] - 1;
  if (datalen > 0)
    memcpy(p, idx->data, datalen);
  return size;
}

// Writes a 4-byte header whatever the length of the header that was read; header_size in the font
// keeps the old value. The offset size is set to 4 both in the output and in the font.
int cff_put_header(cff_font *cff, uint8_t *dest, int destlen) {
  if (destlen < 4)
    _ov_abort("Not enough space available...");
  dest[0] = cff->major;
  dest[1] = cff->minor;
  dest[2] = 4;
  dest[3] = 4;
  cff->offset_size = 4;
  return 4;
}

/* ------------------------------------------------------------ open/close */

cff_font *cff_open(ov_input_handle handle, int offset, int n) {
  cff_font *cff = NEW(1, cff_font);
  // Zeroing matters for every early exit below: cff_close looks at all the owned pointers, and
  // those not yet read must be null.
  memset(cff, 0, sizeof *cff);
  cff->input = handle;
  cff->base_offset = (l_offset)offset;
  cff->font_index = n;

  cff_seek(cff, 0);
  cff->major = get_card8(cff);
  cff->minor = get_card8(cff);
  cff->header_size = get_card8(cff);
  cff->offset_size = get_card8(cff);
  if (cff->offset_size < 1 || cff->offset_size > 4) {
    cff_close(cff);
    _ov_abort("invalid offsize data");
  }
  // A font of an unsupported kind gives a warning and a null result, so the caller must test for
  // null. Broken data aborts instead.
  if (cff->major > 1 || cff->minor != 0) {
    vdd_warning("%s: CFF version %u.%u not supported.", "CFF", cff->major, cff->minor);
    cff_close(cff);
    return nullptr;
  }

  // The Name INDEX is found through the header size given in the file, as a header may be longer
  // than the four bytes read above. From here the Name, Top DICT, String and global subroutine
  // INDEXes follow one another, so the reads must keep this order with no seek in between.
  cff_seek(cff, cff->header_size);
  cff->name_index = cff_get_index(cff);
  if (n < 0 || n >= cff->name_index->count) {
    vdd_warning("%s: Invalid CFF fontset index number.", "CFF");
    cff_close(cff);
    return nullptr;
  }
  // Needs name_index and font_index both set, and the range check on n just above, since the entry
  // is taken without another test.
  cff->font_name = cff_get_name(cff);

  // The Top DICT INDEX runs parallel to the Name INDEX: entry n of each belongs to the same font.
  // Its count is checked separately because the file may give the two different lengths.
  cff_index *idx = cff_get_index(cff);
  if (n >= idx->count) {
    cff_release_index(idx);
    cff_close(cff);
    _ov_abort("CFF Top DICT not exist...");
  }
  // Both ends are pointers into idx->data, the second being the start of entry n + 1. The INDEX is
  // released straight afterwards, so the unpacked DICT must not keep pointers into it.
  cff->top_dict =
      cff_dict_unpack(idx->data + idx->offsets[n] - 1, idx->data + idx->offsets[n + 1] - 1);
  cff_release_index(idx);

  if (cff_dict_known(cff->top_dict, "CharstringType") &&
      cff_dict_get(cff->top_dict, "CharstringType", 0) != 2) {
    vdd_warning("Only Type 2 Charstrings supported...");
    cff_close(cff);
    return nullptr;
  }
  if (cff_dict_known(cff->top_dict, "SyntheticBase")) {
    vdd_warning("CFF Synthetic font not supported.");
    cff_close(cff);
    return nullptr;
  }

  cff->string_index = cff_get_index(cff);
  // The input now stands at the global subroutine INDEX. Its place is kept relative to the start
  // of the CFF data, because cff_seek adds base_offset again.
  cff->global_subrs_offset = (l_offset)(ovstub_input_seek(handle, 0, 1) - (size_t)offset);

  // Only the count at the head of the CharStrings INDEX is read, which is the number of glyphs.
  // The INDEX itself is not loaded and cff->charstrings stays null.
  cff_seek(cff, cff_dict_get(cff->top_dict, "CharStrings", 0));
  cff->glyph_count = get_card16(cff);

  // An ROS entry in the Top DICT marks a CID-keyed font. The flag decides later whether Private
  // DICTs are found through the FDArray or through the Top DICT.
  if (cff_dict_known(cff->top_dict, "ROS"))
    cff->flags |= CFF_KIND_CID;
  else
    cff->flags |= CFF_KIND_NAMED;

  // Encoding values 0 and 1 name predefined encodings; a larger value is the offset of a table and
  // sets no flag here. The table is loaded separately by cff_read_encoding.
  if (cff_dict_known(cff->top_dict, "Encoding")) {
    int v = (int)cff_dict_get(cff->top_dict, "Encoding", 0);
    if (v == 0)
      cff->flags |= CFF_PREDEF_ENCODING_STANDARD;
    else if (v == 1)
      cff->flags |= CFF_PREDEF_ENCODING_EXPERT;
  } else {
    cff->flags |= CFF_PREDEF_ENCODING_STANDARD;
  }
  // As with the encoding, 0, 1 and 2 are predefined charsets and larger values are offsets. These
  // flags make cff_pack_charsets write nothing and check_charset abort.
  if (cff_dict_known(cff->top_dict, "charset")) {
    int v = (int)cff_dict_get(cff->top_dict, "charset", 0);
    if (v == 0)
      cff->flags |= CFF_PREDEF_CHARSET_ISOADOBE;
    else if (v == 1)
      cff->flags |= CFF_PREDEF_CHARSET_EXPERT;
    else if (v == 2)
      cff->flags |= CFF_PREDEF_CHARSET_EXPERT_SUBSET;
  } else {
    cff->flags |= CFF_PREDEF_CHARSET_ISOADOBE;
  }

  // Reading the glyph count moved the input away, so it is put back: a caller gets the font with
  // the input at the global subroutine INDEX.
  cff_seek(cff, cff->global_subrs_offset);
  return cff;
}

// Releases everything the font owns, but does not close the input handle. A font made with shared
// glyphs must go through cff_unshare_glyphs first, or the shared INDEXes are freed twice.
void cff_close(cff_font *cff) {
  if (!cff)
    return;
  free(cff->font_name);
  cff_release_index(cff->name_index);
  cff_release_dict(cff->top_dict);
  cff_release_index(cff->string_index);
  cff_release_index(cff->global_subrs);
  cff_release_encoding(cff->encoding);
  cff_release_charsets(cff->charsets);
  cff_release_fdselect(cff->fdselect);
  cff_release_index(cff->charstrings);
  // The three per-DICT arrays are all walked with fd_count, so it must not change while any of
  // them exists.
  if (cff->font_dicts) {
    for (int i = 0; i < cff->fd_count; i++)
      cff_release_dict(cff->font_dicts[i]);
    free(cff->font_dicts);
  }
  if (cff->private_dicts) {
    for (int i = 0; i < cff->fd_count; i++)
      cff_release_dict(cff->private_dicts[i]);
    free(cff->private_dicts);
  }
  if (cff->local_subrs) {
    for (int i = 0; i < cff->fd_count; i++)
      cff_release_index(cff->local_subrs[i]);
    free(cff->local_subrs);
  }
  cff_release_index(cff->new_strings);
  free(cff);
}

/* ---------------------------------------------------------------- clone */

static void *copy_block(const void *from, size_t bytes) {
  if (!from)
    return nullptr;
  void *to = NEW(bytes > 0 ? bytes : 1, uint8_t);
  if (bytes > 0)
    memcpy(to, from, bytes);
  return to;
}

// Makes a deep copy of an INDEX. The data length comes from the last offset, not from the size of
// the allocation, so spare bytes left by cff_add_string are not copied. An INDEX read without data
// keeps its null data pointer.
static cff_index *clone_index(const cff_index *idx) {
  if (!idx)
    return nullptr;
  cff_index *c = NEW(1, cff_index);
  *c = *idx;
  size_t used = idx->count > 0 && idx->offsets ? idx->offsets[idx->count] - 1 : 0;
  c->offsets = idx->count > 0 ? (l_offset *)copy_block(idx->offsets,
                                                       ((size_t)idx->count + 1) * sizeof(l_offset))
                              : nullptr;
  c->data = (uint8_t *)copy_block(idx->data, used);
  return c;
}

// The entry array is copied at its full capacity, since the copied struct still says max entries
// are allocated. Each used entry then gets its own values array; without that both DICTs would
// free the same one.
static cff_dict *clone_dict(const cff_dict *dict) {
  if (!dict)
    return nullptr;
  cff_dict *c = NEW(1, cff_dict);
  *c = *dict;
  c->entries =
      (cff_dict_item *)copy_block(dict->entries, (size_t)dict->max * sizeof(cff_dict_item));
  for (int i = 0; i < dict->count; i++)
    c->entries[i].values = (double *)copy_block(dict->entries[i].values,
                                                (size_t)dict->entries[i].count * sizeof(double));
  return c;
}

// Copies a loaded font so that it can be changed and closed on its own. With share_glyphs the
// charstrings and local subroutines, and only those, are borrowed from the source: the source must
// outlive their use, and cff_unshare_glyphs must be called before the copy is closed.
cff_font *cff_clone_font(const cff_font *cff, bool share_glyphs) {
  if (!cff)
    return nullptr;
  cff_font *c = NEW(1, cff_font);
  *c = *cff;
  // The struct copy above brought over the source's handle and pointers. The handle is dropped, so
  // whatever the copy needs from the file must be loaded before cloning; the owned pointers are
  // replaced one by one below.
  c->input = 0;
  c->font_name =
      cff->font_name ? (char *)copy_block(cff->font_name, strlen(cff->font_name) + 1) : nullptr;
  c->name_index = clone_index(cff->name_index);
  c->top_dict = clone_dict(cff->top_dict);
  c->string_index = clone_index(cff->string_index);
  c->global_subrs = clone_index(cff->global_subrs);
  c->charstrings = share_glyphs ? cff->charstrings : clone_index(cff->charstrings);
  c->new_strings = clone_index(cff->new_strings);
  // The struct copy carries format and counts, and copy_block leaves null arrays null, so the
  // arrays that the format does not use need no special case.
  if (cff->encoding) {
    const cff_encoding *e = cff->encoding;
    c->encoding = NEW(1, cff_encoding);
    *c->encoding = *e;
    c->encoding->codes = (card8 *)copy_block(e->codes, e->count);
    c->encoding->ranges = (cff_range1 *)copy_block(e->ranges, e->count * sizeof(cff_range1));
    c->encoding->supplements =
        (cff_map *)copy_block(e->supplements, e->supplement_count * sizeof(cff_map));
  }
  if (cff->charsets) {
    const cff_charsets *cs = cff->charsets;
    c->charsets = NEW(1, cff_charsets);
    *c->charsets = *cs;
    c->charsets->glyphs = (s_SID *)copy_block(cs->glyphs, cs->count * sizeof(s_SID));
    c->charsets->range1 = (cff_range1 *)copy_block(cs->range1, cs->count * sizeof(cff_range1));
    c->charsets->range2 = (cff_range2 *)copy_block(cs->range2, cs->count * sizeof(cff_range2));
  }
  if (cff->fdselect) {
    const cff_fdselect *f = cff->fdselect;
    c->fdselect = NEW(1, cff_fdselect);
    *c->fdselect = *f;
    c->fdselect->fds = (card8 *)copy_block(f->fds, f->count);
    c->fdselect->ranges = (cff_range3 *)copy_block(f->ranges, f->count * sizeof(cff_range3));
  }
  c->font_dicts =
      cff->font_dicts ? NEW(cff->fd_count > 0 ? cff->fd_count : 1, cff_dict *) : nullptr;
  c->private_dicts =
      cff->private_dicts ? NEW(cff->fd_count > 0 ? cff->fd_count : 1, cff_dict *) : nullptr;
  c->local_subrs =
      cff->local_subrs ? NEW(cff->fd_count > 0 ? cff->fd_count : 1, cff_index *) : nullptr;
  // An array missing in the source stays missing in the copy. With share_glyphs the local_subrs
  // array itself is new and only the INDEXes in it are shared, so the copy can replace single
  // entries without touching the source.
  for (int i = 0; i < cff->fd_count; i++) {
    if (c->font_dicts)
      c->font_dicts[i] = clone_dict(cff->font_dicts[i]);
    if (c->private_dicts)
      c->private_dicts[i] = clone_dict(cff->private_dicts[i]);
    if (c->local_subrs)
      c->local_subrs[i] = share_glyphs ? cff->local_subrs[i] : clone_index(cff->local_subrs[i]);
  }
  return c;
}

// Clears the borrowed pointers in the copy so that cff_close frees each INDEX once. Pointers are
// compared rather than assumed shared: an INDEX the copy has since replaced with its own is left
// in place and released with the copy.
void cff_unshare_glyphs(cff_font *copy, const cff_font *kept) {
  if (!copy || !kept)
    return;
  if (copy->charstrings == kept->charstrings)
    copy->charstrings = nullptr;
  if (!copy->local_subrs || !kept->local_subrs)
    return;
  for (int i = 0; i < copy->fd_count && i < kept->fd_count; i++)
    if (copy->local_subrs[i] == kept->local_subrs[i])
      copy->local_subrs[i] = nullptr;
}

/* -------------------------------------------------------------- strings */

static char *index_entry_text(cff_index *idx, int i) {
  // Entries are not null-terminated, so the length is the distance to the next offset and the
  // terminator is added to the copy. The caller owns the string.
  l_offset len = idx->offsets[i + 1] - idx->offsets[i];
  char *s = NEW(len + 1, char);
  if (len > 0)
    memcpy(s, idx->data + idx->offsets[i] - 1, len);
  s[len] = '\0';
  return s;
}

char *cff_get_name(cff_font *cff) { return index_entry_text(cff->name_index, cff->font_index); }

// Replaces the Name INDEX with one holding just this name and returns its packed size.
// cff->font_name is not changed.
int cff_set_name(cff_font *cff, const char *name) {
  size_t len = strlen(name);
  if (len > 127)
    _ov_abort("FontName string length too large...");
  cff_release_index(cff->name_index);
  cff_index *idx = cff_new_index(1);
  idx->offsets[1] = (l_offset)len + 1;
  idx->data = NEW(len > 0 ? len : 1, uint8_t);
  memcpy(idx->data, name, len);
  cff->name_index = idx;
  // The 5 bytes are 2 for the count, 1 for the offset size and 2 one-byte offsets. One byte is
  // enough for each because the name is at most 127 bytes, so the last offset is at most 128.
  return (int)(5 + len);
}

// Returns a newly allocated string the caller must free, or null for an id beyond the string
// INDEX. Ids below CFF_STDSTR_MAX are standard strings; the font's own strings are numbered on
// from there, so id CFF_STDSTR_MAX is entry 0.
char *cff_get_string(cff_font *cff, s_SID id) {
  if (id < CFF_STDSTR_MAX) {
    char *s = NEW(strlen(cff_stdstr[id]) + 1, char);
    strcpy(s, cff_stdstr[id]);
    return s;
  }
  if (cff && cff->string_index) {
    int i = id - CFF_STDSTR_MAX;
    if (i < cff->string_index->count)
      return index_entry_text(cff->string_index, i);
  }
  return nullptr;
}

static int index_find(cff_index *idx, const char *str) {
  if (!idx)
    return -1;
  size_t len = strlen(str);
  for (int i = 0; i < idx->count; i++) {
    l_offset elen = idx->offsets[i + 1] - idx->offsets[i];
    // Lengths are compared first because entries have no terminator: this stops a name from
    // matching an entry that merely begins with it.
    if (elen == len && !memcmp(idx->data + idx->offsets[i] - 1, str, len))
      return i;
  }
  return -1;
}

/* The SID of a standard string, or -1. Subsetting asks for one at every
 * dictionary entry it renumbers, so the table is searched by hash. */
static int standard_sid(const char *str) {
  // Built once, on the first call, and kept until the program ends. The keys are views into
  // cff_stdstr, not copies. Should a string occur twice, emplace keeps the lower id.
  static const std::unordered_map<std::string_view, int> &sids = *[] {
    auto *m = new std::unordered_map<std::string_view, int>;
    for (int i = 0; i < CFF_STDSTR_MAX; i++)
      m->emplace(cff_stdstr[i], i);
    return m;
  }();
  auto it = sids.find(str);
  return it == sids.end() ? -1 : it->second;
}

// Looks among the strings the font was opened with before the standard ones, and returns -1 if
// neither has the string. Strings waiting in new_strings are not searched until cff_update_string
// has put them in place.
int cff_get_sid(cff_font *cff, const char *str) {
  if (!cff || !str)
    return -1;
  int i = index_find(cff->string_index, str);
  if (i >= 0)
    return i + CFF_STDSTR_MAX;
  return standard_sid(str);
}

// Ignores the font and searches the standard strings alone, unlike cff_get_sid.
int cff_get_seac_sid(cff_font *, const char *str) {
  if (!str)
    return -1;
  return standard_sid(str);
}

// Adds a string to new_strings and returns its SID, creating the INDEX on first use. With unique
// set, an existing standard or new string is reused; otherwise the string is appended even if it
// is already there. The SID resolves through cff_get_string once cff_update_string has run.
s_SID cff_add_string(cff_font *cff, const char *str, int unique) {
  if (!cff)
    _ov_abort("CFF font not opened.");
  if (!cff->new_strings)
    cff->new_strings = cff_new_index(0);
  cff_index *strings = cff->new_strings;
  if (unique) {
    int sid = standard_sid(str);
    if (sid >= 0)
      return (s_SID)sid;
    int i = index_find(strings, str);
    if (i >= 0)
      return (s_SID)(i + CFF_STDSTR_MAX);
  }
  // SIDs are 16 bits wide and start at CFF_STDSTR_MAX for the font's own strings, so the limit
  // keeps the SID returned below from wrapping.
  if (strings->count >= 0xFFFF - CFF_STDSTR_MAX)
    _ov_abort("CFF: too many strings");
  size_t len = strlen(str);
  // end is the offset just behind the last entry, which becomes the start of the new one. Adding
  // "abc" to an empty INDEX gives offsets 1, 4; adding "de" then copies to data + 3 and gives 1,
  // 4, 6.
  l_offset end = strings->count > 0 ? strings->offsets[strings->count] : 1;
  strings->offsets = RENEW(strings->offsets, (uint32_t)strings->count + 2, l_offset);
  if (strings->count == 0)
    strings->offsets[0] = 1;
  strings->data = RENEW(strings->data, end - 1 + len + 1, uint8_t);
  memcpy(strings->data + end - 1, str, len);
  // The count goes up before the closing offset is stored, so that offsets[count] is again the end
  // of the data.
  strings->count += 1;
  strings->offsets[strings->count] = end + (l_offset)len;
  return (s_SID)(strings->count - 1 + CFF_STDSTR_MAX);
}

void cff_update_string(cff_font *cff) {
  if (!cff)
    _ov_abort("CFF font not opened.");
  // The new strings take the place of the old ones, and ownership moves with them. SIDs of the old
  // string INDEX lose their meaning, so everything still needed must have been added to
  // new_strings before. If nothing was added, string_index becomes null, which cff_get_string and
  // index_find allow for.
  cff_release_index(cff->string_index);
  cff->string_index = cff->new_strings;
  cff->new_strings = nullptr;
}

/* ------------------------------------------------------------- encoding */

int cff_read_encoding(cff_font *cff) {
  if (!cff->top_dict)
    _ov_abort("Top DICT data not found");
  if (!cff_dict_known(cff->top_dict, "Encoding")) {
    cff->flags |= CFF_PREDEF_ENCODING_STANDARD;
    cff->encoding = nullptr;
    return 0;
  }
  double offset = cff_dict_get(cff->top_dict, "Encoding", 0);
  if (offset == 0) {
    cff->flags |= CFF_PREDEF_ENCODING_STANDARD;
    cff->encoding = nullptr;
    return 0;
  }
  if (offset == 1) {
    cff->flags |= CFF_PREDEF_ENCODING_EXPERT;
    cff->encoding = nullptr;
    return 0;
  }
  cff_seek(cff, offset);
  cff_encoding *encoding = NEW(1, cff_encoding);
  memset(encoding, 0, sizeof *encoding);
  cff->encoding = encoding;
  encoding->format = get_card8(cff);
  // length counts the bytes the table takes in the file, starting with the format byte, and is
  // returned. Format 0 with 3 codes takes 1 + 1 + 3 = 5; two supplements would add 1 + 2 * 3 for a
  // total of 12.
  int length = 1;
  // The top bit of the format says that supplements follow; the low bits pick the layout. It is
  // masked out here and tested by itself after the switch.
  switch (encoding->format & ~0x80) {
  case 0:
    encoding->count = get_card8(cff);
    encoding->codes = NEW(encoding->count > 0 ? encoding->count : 1, card8);
    for (int i = 0; i < encoding->count; i++)
      encoding->codes[i] = get_card8(cff);
    length += encoding->count + 1;
    break;
  case 1:
    encoding->count = get_card8(cff);
    encoding->ranges = NEW(encoding->count > 0 ? encoding->count : 1, cff_range1);
    for (int i = 0; i < encoding->count; i++) {
      encoding->ranges[i].first = get_card8(cff);
      encoding->ranges[i].n_left = get_card8(cff);
    }
    length += encoding->count * 2 + 1;
    break;
  default:
    encoding->format = 0; /* nothing allocated: release cleanly */
    _ov_abort("Unknown Encoding format");
  }
  // Supplements give further codes to glyphs. They name the glyph by SID and not by glyph id, so a
  // look-up has to go through the charset.
  if (encoding->format & 0x80) {
    encoding->supplement_count = get_card8(cff);
    length += 1;
    encoding->supplements =
        NEW(encoding->supplement_count > 0 ? encoding->supplement_count : 1, cff_map);
    for (int i = 0; i < encoding->supplement_count; i++) {
      encoding->supplements[i].code = get_card8(cff);
      encoding->supplements[i].glyph = get_card16(cff);
    }
    length += encoding->supplement_count * 3;
  }
  return length;
}

int cff_pack_encoding(cff_font *cff, uint8_t *dest, int destlen) {
  cff_encoding *encoding = cff->encoding;
  // A predefined encoding is expressed by its number in the Top DICT, so there is no table to
  // write. If a font gets an encoding table of its own, the predefined flags must be cleared or
  // the table is left out.
  if (cff->flags & (CFF_PREDEF_ENCODING_STANDARD | CFF_PREDEF_ENCODING_EXPERT) || !encoding)
    return 0;
  if (destlen < 2)
    _ov_abort("in cff_pack_encoding(): Buffer overflow");
  int len = 0;
  dest[len++] = encoding->format;
  dest[len++] = encoding->count;
  switch (encoding->format & ~0x80) {
  case 0:
    if (destlen < len + encoding->count)
      _ov_abort("in cff_pack_encoding(): Buffer overflow");
    for (int i = 0; i < encoding->count; i++)
      dest[len++] = encoding->codes[i];
    break;
  case 1:
    if (destlen < len + encoding->count * 2)
      _ov_abort("in cff_pack_encoding(): Buffer overflow");
    for (int i = 0; i < encoding->count; i++) {
      dest[len++] = encoding->ranges[i].first;
      dest[len++] = encoding->ranges[i].n_left;
    }
    break;
  default: _ov_abort("Unknown Encoding format");
  }
  if (encoding->format & 0x80) {
    // The comparison includes equality because the supplement count takes one byte in addition to
    // 3 bytes for each supplement.
    if (destlen <= len + encoding->supplement_count * 3)
      _ov_abort("in cff_pack_encoding(): Buffer overflow");
    dest[len++] = encoding->supplement_count;
    for (int i = 0; i < encoding->supplement_count; i++) {
      dest[len++] = encoding->supplements[i].code;
      dest[len++] = (uint8_t)((encoding->supplements[i].glyph >> 8) & 0xff);
      dest[len++] = (uint8_t)(encoding->supplements[i].glyph & 0xff);
    }
  }
  return len;
}

// Finds the glyph id for a character code, with 0 for a code that is not encoded. The encoding
// must be loaded and not predefined, otherwise the call aborts.
card16 cff_encoding_lookup(cff_font *cff, card8 code) {
  if (cff->flags & (CFF_PREDEF_ENCODING_STANDARD | CFF_PREDEF_ENCODING_EXPERT))
    _ov_abort("Predefined CFF encoding not supported yet");
  if (!cff->encoding)
    _ov_abort("Encoding data not available");
  cff_encoding *encoding = cff->encoding;
  card16 gid = 0;
  switch (encoding->format & ~0x80) {
  case 0:
    for (int i = 0; i < encoding->count; i++) {
      if (code == encoding->codes[i]) {
        // Glyph 0 has no place in the table, so entry 0 belongs to glyph 1.
        gid = (card16)(i + 1);
        break;
      }
    }
    break;
  case 1: {
    // running is the glyph id of the first code in the current range. With ranges 65 (n_left 2)
    // and 97 (n_left 1), glyphs 1 to 3 have codes 65 to 67; for code 98 running has become 4, and
    // 4 + 98 - 97 gives glyph 5.
    int running = 1;
    for (int i = 0; i < encoding->count; i++) {
      const cff_range1 &r = encoding->ranges[i];
      if (code >= r.first && code <= r.first + r.n_left) {
        gid = (card16)(running + code - r.first);
        break;
      }
      running += r.n_left + 1;
    }
    break;
  }
  default: _ov_abort("Unknown Encoding format.");
  }
  // Supplements are tried when the main table gave no glyph. The SID found is turned into a glyph
  // id by the charset, so the charset must be loaded as well.
  if (gid == 0 && (encoding->format & 0x80)) {
    if (!encoding->supplements)
      _ov_abort("No CFF supplementary encoding data read.");
    for (int i = 0; i < encoding->supplement_count; i++) {
      if (code == encoding->supplements[i].code) {
        gid = cff_charsets_lookup(cff, encoding->supplements[i].glyph);
        break;
      }
    }
  }
  return gid;
}

void cff_release_encoding(cff_encoding *encoding) {
  if (!encoding)
    return;
  // Accepts formats 0 and 1, with or without the supplement bit. This is why cff_read_encoding
  // resets an unknown format to 0 before it aborts: releasing the font would otherwise abort
  // again.
  if (encoding->format & 0x7e)
    _ov_abort("Unknown Encoding format.");
  free(encoding->codes);
  free(encoding->ranges);
  free(encoding->supplements);
  free(encoding);
}

/* -------------------------------------------------------------- charset */

int cff_read_charsets(cff_font *cff) {
  if (!cff->top_dict)
    _ov_abort("Top DICT not available");
  if (!cff_dict_known(cff->top_dict, "charset")) {
    cff->flags |= CFF_PREDEF_CHARSET_ISOADOBE;
    cff->charsets = nullptr;
    return 0;
  }
  double offset = cff_dict_get(cff->top_dict, "charset", 0);
  if (offset == 0) {
    cff->flags |= CFF_PREDEF_CHARSET_ISOADOBE;
    cff->charsets = nullptr;
    return 0;
  } else if (offset == 1) {
    cff->flags |= CFF_PREDEF_CHARSET_EXPERT;
    cff->charsets = nullptr;
    return 0;
  } else if (offset == 2) {
    cff->flags |= CFF_PREDEF_CHARSET_EXPERT_SUBSET;
    cff->charsets = nullptr;
    return 0;
  }
  cff_seek(cff, offset);
  cff_charsets *charset = NEW(1, cff_charsets);
  memset(charset, 0, sizeof *charset);
  cff->charsets = charset;
  charset->format = get_card8(cff);
  // Glyph 0 is always .notdef and is not listed in a charset, so the table describes one glyph
  // fewer than the font has.
  int glyphs = cff->glyph_count > 0 ? cff->glyph_count - 1 : 0;
  int length = 1;
  switch (charset->format) {
  case 0:
    charset->count = (card16)glyphs;
    charset->glyphs = NEW(glyphs > 0 ? glyphs : 1, s_SID);
    for (int i = 0; i < glyphs; i++)
      charset->glyphs[i] = get_card16(cff);
    length += glyphs * 2;
    break;
  case 1:
  case 2: {
    int covered = 0;
    int ranges = 0;
    /* At most one range per glyph: a file cannot make this loop longer. */
    int cap = glyphs > 0 ? glyphs : 1;
    if (charset->format == 1)
      charset->range1 = NEW(cap, cff_range1);
    else
      charset->range2 = NEW(cap, cff_range2);
    // The ranges carry no count of their own; reading stops when all glyphs are covered. With 6
    // glyphs, ranges 34 (n_left 2) and 66 (n_left 1) cover 3 + 2 = 5, which ends the loop after
    // two ranges, 7 bytes in format 1.
    while (covered < glyphs && ranges < cff->glyph_count) {
      s_SID first = get_card16(cff);
      int n_left = charset->format == 1 ? get_card8(cff) : get_card16(cff);
      if (charset->format == 1) {
        charset->range1[ranges].first = first;
        charset->range1[ranges].n_left = (card8)n_left;
      } else {
        charset->range2[ranges].first = first;
        charset->range2[ranges].n_left = (card16)n_left;
      }
      covered += n_left + 1;
      ranges++;
    }
    // In formats 1 and 2 count is the number of ranges, while in format 0 it is the number of
    // glyphs. Code that uses count must look at the format first.
    charset->count = (card16)ranges;
    // The loop may overshoot, as the last range can name more glyphs than are left. Such a charset
    // is refused rather than cut short.
    if (covered != glyphs)
      _ov_abort("Charset data possibly broken");
    length += ranges * (charset->format == 1 ? 3 : 4);
    break;
  }
  default: charset->format = 0; _ov_abort("Unknown Charset format");
  }
  return length;
}

// Returns 0 and writes nothing for a predefined charset, which the Top DICT expresses by number.
// The space for each layout is checked once the format byte is counted: 2 bytes a glyph, or 3 or 4
// bytes a range.
int cff_pack_charsets(cff_font *cff, uint8_t *dest, int destlen) {
  cff_charsets *charset = cff->charsets;
  if ((cff->flags & CFF_PREDEF_CHARSET_ANY) || !charset)
    return 0;
  if (destlen < 1)
    _ov_abort("in cff_pack_charsets(): Buffer overflow");
  int len = 0;
  dest[len++] = charset->format;
  switch (charset->format) {
  case 0:
    if (destlen < len + charset->count * 2)
      _ov_abort("in cff_pack_charsets(): Buffer overflow");
    for (int i = 0; i < charset->count; i++) {
      dest[len++] = (uint8_t)(charset->glyphs[i] >> 8);
      dest[len++] = (uint8_t)(charset->glyphs[i] & 0xff);
    }
    break;
  case 1:
    if (destlen < len + charset->count * 3)
      _ov_abort("in cff_pack_charsets(): Buffer overflow");
    for (int i = 0; i < charset->count; i++) {
      dest[len++] = (uint8_t)(charset->range1[i].first >> 8);
      dest[len++] = (uint8_t)(charset->range1[i].first & 0xff);
      dest[len++] = charset->range1[i].n_left;
    }
    break;
  case 2:
    if (destlen < len + charset->count * 4)
      _ov_abort("in cff_pack_charsets(): Buffer overflow");
    for (int i = 0; i < charset->count; i++) {
      dest[len++] = (uint8_t)(charset->range2[i].first >> 8);
      dest[len++] = (uint8_t)(charset->range2[i].first & 0xff);
      dest[len++] = (uint8_t)(charset->range2[i].n_left >> 8);
      dest[len++] = (uint8_t)(charset->range2[i].n_left & 0xff);
    }
    break;
  default: _ov_abort("Unknown Charset format");
  }
  return len;
}

// The look-ups that take a font need a loaded charset table. Predefined charsets have none here,
// so they abort instead of giving a wrong glyph.
static void check_charset(cff_font *cff) {
  if (cff->flags & CFF_PREDEF_CHARSET_ANY)
    _ov_abort("Predefined CFF charsets not supported yet");
  if (!cff->charsets)
    _ov_abort("Charsets data not available");
}

card16 cff_charsets_lookup(cff_font *cff, card16 cid) {
  check_charset(cff);
  return cff_charsets_lookup_gid(cff->charsets, cid);
}

// Turns a CID, or an SID in a font with glyph names, into a glyph id. Both 0 itself and a value
// not in the charset give 0, so the caller cannot tell them apart by the result.
card16 cff_charsets_lookup_gid(cff_charsets *charset, card16 cid) {
  if (cid == 0)
    return 0;
  switch (charset->format) {
  case 0:
    for (int i = 0; i < charset->count; i++) {
      if (cid == charset->glyphs[i])
        return (card16)(i + 1);
    }
    break;
  case 1:
  case 2: {
    // running is the glyph id of the range's first member. With ranges 34 (n_left 2) and 66
    // (n_left 1), looking up 67 skips 3 glyphs, so running is 4 and the result is 4 + 67 - 66 = 5.
    uint32_t running = 1;
    for (int i = 0; i < charset->count; i++) {
      uint32_t first = charset->format == 1 ? charset->range1[i].first : charset->range2[i].first;
      uint32_t n_left =
          charset->format == 1 ? charset->range1[i].n_left : charset->range2[i].n_left;
      if (cid >= first && cid <= first + n_left)
        return (card16)(running + cid - first);
      running += n_left + 1;
    }
    break;
  }
  default: _ov_abort("Unknown Charset format");
  }
  return 0;
}

card16 cff_charsets_lookup_inverse(cff_font *cff, card16 gid) {
  check_charset(cff);
  if (gid == 0)
    return 0;
  return cff_charsets_lookup_cid(cff->charsets, gid);
}

// The reverse of cff_charsets_lookup_gid. A glyph id beyond the charset aborts here, whereas an
// unknown CID there just gives 0.
card16 cff_charsets_lookup_cid(cff_charsets *charset, card16 gid) {
  if (gid == 0)
    return 0;
  switch (charset->format) {
  case 0:
    if (gid > charset->count)
      _ov_abort("Invalid GID.");
    return charset->glyphs[gid - 1];
  case 1:
  case 2: {
    // g counts, from 1, the glyph's place within the ranges still to be searched. For glyph 5 with
    // ranges 34 (n_left 2) and 66 (n_left 1), g drops to 2 after the first range and the result is
    // 66 + 2 - 1 = 67.
    uint32_t g = gid;
    for (int i = 0; i < charset->count; i++) {
      uint32_t first = charset->format == 1 ? charset->range1[i].first : charset->range2[i].first;
      uint32_t n_left =
          charset->format == 1 ? charset->range1[i].n_left : charset->range2[i].n_left;
      if (g <= n_left + 1)
        return (card16)(first + g - 1);
      g -= n_left + 1;
    }
    _ov_abort("Invalid GID");
  }
  default: _ov_abort("Unknown Charset format");
  }
}

// The caller frees the name. The result is null if the charset gives an SID outside the string
// INDEX.
char *cff_get_glyphname(cff_font *cff, card16 gid) {
  s_SID sid = cff_charsets_lookup_inverse(cff, gid);
  return cff_get_string(cff, sid);
}

// Compares in place, without the allocation cff_get_string would make for every glyph tried. An
// SID outside the string INDEX aborts.
static int sid_matches(cff_font *cff, s_SID sid, const char *glyph) {
  if (sid < CFF_STDSTR_MAX)
    return !strcmp(glyph, cff_stdstr[sid]);
  if (!cff->string_index || sid - CFF_STDSTR_MAX >= cff->string_index->count)
    _ov_abort("Invalid SID");
  cff_index *idx = cff->string_index;
  int i = sid - CFF_STDSTR_MAX;
  size_t len = idx->offsets[i + 1] - idx->offsets[i];
  return strlen(glyph) == len && !memcmp(idx->data + idx->offsets[i] - 1, glyph, len);
}

/* Calls `visit` with each glyph's name id and glyph id in charset order
 * until it returns true; that glyph id, or 0. */
template <typename Visit> static card16 walk_charset(cff_charsets *charset, Visit visit) {
  switch (charset->format) {
  case 0:
    for (int i = 0; i < charset->count; i++) {
      if (visit(charset->glyphs[i], (card16)(i + 1)))
        return (card16)(i + 1);
    }
    break;
  case 1:
  case 2: {
    uint32_t gid = 1;
    for (int i = 0; i < charset->count; i++) {
      uint32_t first = charset->format == 1 ? charset->range1[i].first : charset->range2[i].first;
      uint32_t n_left =
          charset->format == 1 ? charset->range1[i].n_left : charset->range2[i].n_left;
      for (uint32_t j = 0; j <= n_left; j++, gid++) {
        if (first + j > 0xFFFF)
          break;
        if (visit((s_SID)(first + j), (card16)gid))
          return (card16)gid;
      }
    }
    break;
  }
  default: _ov_abort("Unknown Charset format");
  }
  return 0;
}

// Finds a glyph id by name with a walk over the charset; 0 means .notdef or not found. .notdef is
// answered before check_charset, so it works even with a predefined charset. For many names
// cff_glyph_names does the walk once.
card16 cff_glyph_lookup(cff_font *cff, const char *glyph) {
  if (!glyph || !strcmp(glyph, ".notdef"))
    return 0;
  check_charset(cff);
  return walk_charset(cff->charsets, [&](s_SID sid, card16) { return sid_matches(cff, sid, glyph) != 0; });
}

// Fills the map from glyph name to glyph id and returns whether it is complete. On false the map
// is empty and the caller has to use another way, such as cff_glyph_lookup. Glyph 0 is not
// entered, since the walk starts at 1.
bool cff_glyph_names(cff_font *cff, std::unordered_map<std::string, card16> &gids) {
  gids.clear();
  if ((cff->flags & CFF_PREDEF_CHARSET_ANY) || !cff->charsets)
    return false;
  cff_charsets *charset = cff->charsets;
  if (charset->format != 0 && charset->format != 1 && charset->format != 2)
    return false;
  /* A name id cff_glyph_lookup would stop at leaves the map unmade. */
  bool whole = walk_charset(charset, [&](s_SID sid, card16 gid) {
    char *name = cff_get_string(cff, sid);
    // Returning true stops the walk with a non-zero glyph id, which makes whole false below. Glyph
    // ids start at 1, so a result of 0 can only mean that the walk reached its end.
    if (!name)
      return true;
    // emplace keeps the first entry for a name that occurs twice, which is the glyph the linear
    // search would find too.
    gids.emplace(name, gid);
    free(name);
    return false;
  }) == 0;
  if (!whole)
    gids.clear();
  return whole;
}

void cff_release_charsets(cff_charsets *charset) {
  if (!charset)
    return;
  free(charset->glyphs);
  free(charset->range1);
  free(charset->range2);
  free(charset);
}

/* ------------------------------------------------------------- FDSelect */

int cff_read_fdselect(cff_font *cff) {
  if (!cff->top_dict)
    _ov_abort("Top DICT not available");
  // Only a CID-keyed font has an FDSelect, so for others fdselect stays null and the length is 0.
  if (!(cff->flags & CFF_KIND_CID))
    return 0;
  cff_seek(cff, cff_dict_get(cff->top_dict, "FDSelect", 0));
  cff_fdselect *fdsel = NEW(1, cff_fdselect);
  memset(fdsel, 0, sizeof *fdsel);
  cff->fdselect = fdsel;
  fdsel->format = get_card8(cff);
  int length = 1;
  switch (fdsel->format) {
  case 0:
    fdsel->count = cff->glyph_count;
    fdsel->fds = NEW(cff->glyph_count > 0 ? cff->glyph_count : 1, card8);
    for (int i = 0; i < cff->glyph_count; i++)
      fdsel->fds[i] = get_card8(cff);
    length += cff->glyph_count;
    break;
  case 3: {
    fdsel->count = get_card16(cff);
    // The ranges take 3 bytes each and the closing glyph count 2. Testing this first means a false
    // count is refused before the array is allocated.
    if ((size_t)fdsel->count * 3 + 2 > cff_input_remaining(cff))
      _ov_abort("CFF: FDSelect runs past the end of the font data");
    fdsel->ranges = NEW(fdsel->count > 0 ? fdsel->count : 1, cff_range3);
    for (int i = 0; i < fdsel->count; i++) {
      fdsel->ranges[i].first = get_card16(cff);
      fdsel->ranges[i].fd = get_card8(cff);
    }
    // cff_fdselect_lookup relies on this: with a range starting at glyph 0 every glyph id falls
    // into some range, and ranges[0] exists.
    if (fdsel->count == 0 || fdsel->ranges[0].first != 0)
      _ov_abort("Range not starting with 0.");
    if (cff->glyph_count != get_card16(cff))
      _ov_abort("Sentinel value mismatched with number of glyphs.");
    // Beyond the format byte already counted, the 4 bytes are the range count and the sentinel, 2
    // each.
    length += fdsel->count * 3 + 4;
    break;
  }
  default: fdsel->format = 0; _ov_abort("Unknown FDSelect format.");
  }
  return length;
}

int cff_pack_fdselect(cff_font *cff, uint8_t *dest, int destlen) {
  cff_fdselect *fdsel = cff->fdselect;
  if (!fdsel)
    return 0;
  if (destlen < 1)
    _ov_abort("in cff_pack_fdselect(): Buffur overflow");
  int len = 0;
  dest[len++] = fdsel->format;
  switch (fdsel->format) {
  case 0:
    // Format 0 has one entry per glyph and no count in the output, so a reader would go astray if
    // the two differed. A subset must therefore update glyph_count and the table together.
    if (fdsel->count != cff->glyph_count)
      _ov_abort("in cff_pack_fdselect(): Invalid data");
    if (destlen < len + fdsel->count)
      _ov_abort("in cff_pack_fdselect(): Buffer overflow");
    for (int i = 0; i < fdsel->count; i++)
      dest[len++] = fdsel->fds[i];
    break;
  case 3:
    if (destlen < len + 2 + fdsel->count * 3 + 2)
      _ov_abort("in cff_pack_fdselect(): Buffer overflow");
    dest[len++] = (uint8_t)(fdsel->count >> 8);
    dest[len++] = (uint8_t)(fdsel->count & 0xff);
    for (int i = 0; i < fdsel->count; i++) {
      dest[len++] = (uint8_t)(fdsel->ranges[i].first >> 8);
      dest[len++] = (uint8_t)(fdsel->ranges[i].first & 0xff);
      dest[len++] = fdsel->ranges[i].fd;
    }
    // The sentinel that closes format 3 is taken from glyph_count, so that has to be the glyph
    // count of the font being written by the time this runs.
    dest[len++] = (uint8_t)(cff->glyph_count >> 8);
    dest[len++] = (uint8_t)(cff->glyph_count & 0xff);
    break;
  default: _ov_abort("Unknown FDSelect format.");
  }
  return len;
}

// Gives the index of the Font DICT that a glyph uses. Both the FDSelect and the FDArray must have
// been read: fd_count is 0 until then and the closing check would refuse every glyph.
card8 cff_fdselect_lookup(cff_font *cff, card16 gid) {
  cff_fdselect *fdsel = cff->fdselect;
  if (!fdsel)
    _ov_abort("in cff_fdselect_lookup(): FDSelect not available");
  if (gid >= cff->glyph_count)
    _ov_abort("in cff_fdselect_lookup(): Invalid glyph index");
  card8 fd = 0;
  switch (fdsel->format) {
  case 0: fd = fdsel->fds[gid]; break;
  case 3:
    if (gid == 0) {
      fd = fdsel->ranges[0].fd;
    } else {
      int i;
      // Stops at the first range that starts behind the glyph, so the range before it holds the
      // glyph. With ranges starting at 0, 10 and 25, glyph 12 stops at i = 2 and uses ranges[1];
      // glyph 30 runs to the end, i = 3, and uses ranges[2].
      for (i = 1; i < fdsel->count; i++) {
        if (gid < fdsel->ranges[i].first)
          break;
      }
      fd = fdsel->ranges[i - 1].fd;
    }
    break;
  default: _ov_abort("in cff_fdselect_lookup(): Invalid FDSelect format");
  }
  if (fd >= cff->fd_count)
    _ov_abort("in cff_fdselect_lookup(): Invalid Font DICT index");
  return fd;
}

void cff_release_fdselect(cff_fdselect *fdselect) {
  if (!fdselect)
    return;
  free(fdselect->fds);
  free(fdselect->ranges);
  free(fdselect);
}

/* ----------------------------------------------------- FDArray, Private */

int cff_read_fdarray(cff_font *cff) {
  if (!cff->top_dict)
    _ov_abort("in cff_read_fdarray(): Top DICT not found");
  if (!(cff->flags & CFF_KIND_CID))
    return 0;
  cff_seek(cff, cff_dict_get(cff->top_dict, "FDArray", 0));
  cff_index *idx = cff_get_index(cff);
  /* The count of Font DICTs is kept in 8 bits, as FDSelect addresses them. */
  if (idx->count > 255) {
    cff_release_index(idx);
    _ov_abort("CFF: too many Font DICTs (%u)", (unsigned)idx->count);
  }
  // Taken before the INDEX is released. It is the size the INDEX has when packed with the smallest
  // offset size that fits.
  int size = cff_index_size(idx);
  cff->fd_count = (card8)idx->count;
  cff->font_dicts = NEW(cff->fd_count > 0 ? cff->fd_count : 1, cff_dict *);
  for (int i = 0; i < idx->count; i++) {
    uint8_t *data = idx->data + idx->offsets[i] - 1;
    l_offset len = idx->offsets[i + 1] - idx->offsets[i];
    // An empty entry becomes a null DICT, so users of font_dicts must test for it, as
    // read_private_at does.
    cff->font_dicts[i] = len > 0 ? cff_dict_unpack(data, data + len) : nullptr;
  }
  cff_release_index(idx);
  return size;
}

// Reads the Private DICT that owner points to and adds its size to *len. Returns null when there
// is no owner, no Private entry or a size that is not positive; callers keep that null in
// private_dicts.
static cff_dict *read_private_at(cff_font *cff, cff_dict *owner, int *len) {
  if (!owner || !cff_dict_known(owner, "Private"))
    return nullptr;
  // The Private entry has two operands, the size first and then the offset from the start of the
  // CFF data.
  double size = cff_dict_get(owner, "Private", 0);
  if (size <= 0)
    return nullptr;
  double offset = cff_dict_get(owner, "Private", 1);
  // The end of the block is checked before the allocation, so a false size cannot ask for more
  // memory than the input has bytes.
  if (offset < 0 || (double)cff->base_offset + offset + size > (double)input_size(cff))
    _ov_abort("reading file failed");
  cff_seek(cff, offset);
  uint32_t n = (uint32_t)size;
  uint8_t *data = NEW(n, uint8_t);
  read_block(cff, data, n);
  cff_dict *dict = cff_dict_unpack(data, data + n);
  free(data);
  *len += (int)n;
  return dict;
}

int cff_read_private(cff_font *cff) {
  int len = 0;
  // The Private DICTs of a CID-keyed font hang on its Font DICTs, so the FDArray is loaded first
  // if it is not there yet; that also sets fd_count.
  if (cff->flags & CFF_KIND_CID) {
    if (!cff->font_dicts)
      cff_read_fdarray(cff);
    cff->private_dicts = NEW(cff->fd_count > 0 ? cff->fd_count : 1, cff_dict *);
    for (int i = 0; i < cff->fd_count; i++)
      cff->private_dicts[i] = read_private_at(cff, cff->font_dicts[i], &len);
  } else {
    // A font without Font DICTs is treated as having one, so that cff_read_subrs and cff_close can
    // loop over fd_count for both kinds.
    cff->fd_count = 1;
    cff->private_dicts = NEW(1, cff_dict *);
    cff->private_dicts[0] = read_private_at(cff, cff->top_dict, &len);
  }
  return len;
}

// Loads the global and local subroutines, first reading the Font and Private DICTs if they are
// missing. The result is the packed size of the local subroutine INDEXes alone; the global one is
// not counted.
int cff_read_subrs(cff_font *cff) {
  int len = 0;
  if ((cff->flags & CFF_KIND_CID) && !cff->font_dicts)
    cff_read_fdarray(cff);
  if (!cff->private_dicts)
    cff_read_private(cff);
  // An INDEX that is already loaded is kept. Otherwise the offset noted by cff_open leads back to
  // it, since other reads have moved the input.
  if (!cff->global_subrs) {
    cff_seek(cff, cff->global_subrs_offset);
    cff->global_subrs = cff_get_index(cff);
  }
  cff->local_subrs = NEW(cff->fd_count > 0 ? cff->fd_count : 1, cff_index *);
  for (int i = 0; i < cff->fd_count; i++) {
    cff_dict *priv = cff->private_dicts[i];
    cff_dict *owner = (cff->flags & CFF_KIND_CID) ? cff->font_dicts[i] : cff->top_dict;
    // Font DICTs without local subroutines get a null entry, so local_subrs can still be indexed
    // by the number FDSelect gives.
    if (!priv || !cff_dict_known(priv, "Subrs") || !owner) {
      cff->local_subrs[i] = nullptr;
      continue;
    }
    // The Subrs offset counts from the start of the Private DICT, not of the CFF data, so the
    // DICT's own offset is added. With Private at 2000 and Subrs 120 the INDEX is at 2120.
    double offset = cff_dict_get(owner, "Private", 1) + cff_dict_get(priv, "Subrs", 0);
    cff_seek(cff, offset);
    cff->local_subrs[i] = cff_get_index(cff);
    len += cff_index_size(cff->local_subrs[i]);
  }
  return len;
}
