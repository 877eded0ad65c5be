/* cmap subtables. The cmap table is read whole; every array a subtable
 * declares must lie inside the subtable's declared length and inside the
 * table, so no count from the file sizes memory that the file does not back. */
#include "fonts/tt_cmap.h"

#include <stdlib.h>
#include <string.h>

#include "vdd_utils.h"

// Loads one cmap subtable into heap arrays and maps character codes to glyph ids through it.
// tt_cmap_read finds the subtable by platform and encoding, reads the common header and hands the
// rest to the reader for its format, which checks sizes before it allocates. The map pointer is
// untyped, so the format field decides how lookup and release cast it and must not change after
// reading. Lookups give glyph 0 for an unmapped code, and tt_cmap_release frees the result.
static void release_map(tt_cmap *cmap) {
  if (!cmap || !cmap->map)
    return;
  switch (cmap->format) {
  case 2: {
    cmap2 *m = (cmap2 *)cmap->map;
    free(m->subHeaders);
    free(m->glyphIndexArray);
    break;
  }
  case 4: {
    cmap4 *m = (cmap4 *)cmap->map;
    free(m->endCount);
    free(m->startCount);
    free(m->idDelta);
    free(m->idRangeOffset);
    free(m->glyphIndexArray);
    break;
  }
  case 6: free(((cmap6 *)cmap->map)->glyphIndexArray); break;
  case 12: free(((cmap12 *)cmap->map)->groups); break;
  // Format 0 holds its array inline, so freeing the map itself is enough.
  default: break;
  }
  free(cmap->map);
  cmap->map = nullptr;
}

// Also accepts a cmap whose map is still null, which the failure paths of tt_cmap_read rely on.
void tt_cmap_release(tt_cmap *cmap) {
  if (!cmap)
    return;
  release_map(cmap);
  free(cmap);
}

static uint16_t *read_u16_array(sfnt_buf *b, uint32_t n) {
  // The extra element keeps the request above zero bytes when n is 0. Callers check or clamp n
  // against the bytes left before they call.
  uint16_t *a = NEW(n + 1, uint16_t);
  for (uint32_t i = 0; i < n; i++)
    a[i] = sfnt_buf_u16(b);
  return a;
}

static cmap0 *read_cmap0(sfnt_buf *b, uint32_t len) {
  if (len < 256 || !sfnt_buf_has(b, 256)) {
    vdd_warning("invalid format 0 TT cmap subtable");
    return nullptr;
  }
  cmap0 *m = NEW(1, cmap0);
  memcpy(m->glyphIndexArray, b->p + b->pos, 256);
  return m;
}

static cmap2 *read_cmap2(sfnt_buf *b, uint32_t len) {
  if (len < 512 || !sfnt_buf_has(b, 512)) {
    vdd_warning("invalid fromt2 TT cmap subtable");
    return nullptr;
  }
  cmap2 *m = NEW(1, cmap2);
  uint16_t n = 0;
  for (int i = 0; i < 256; i++) {
    // A key is stored as eight times the subheader index, the size of one subheader, so 16 means
    // subheader 2.
    m->subHeaderKeys[i] = (uint16_t)(sfnt_buf_u16(b) / 8);
    if (m->subHeaderKeys[i] > n)
      n = m->subHeaderKeys[i];
  }
  // The highest index seen sets the number of subheaders to load, so lookup_cmap2 can use a key as
  // an index without a range test.
  uint32_t nsub = (uint32_t)n + 1;
  if (len < 512 + 8 * nsub || !sfnt_buf_has(b, 8 * nsub)) {
    vdd_warning("invalid/truncated format2 TT cmap subtable");
    free(m);
    return nullptr;
  }
  m->subHeaders = NEW(nsub, SubHeader);
  for (uint32_t i = 0; i < nsub; i++) {
    SubHeader *h = &m->subHeaders[i];
    h->firstCode = sfnt_buf_u16(b);
    h->entryCount = sfnt_buf_u16(b);
    h->idDelta = sfnt_buf_i16(b);
    // The stored offset counts from this field, at 8 * i + 6 from the first subheader, while the
    // glyph array starts at 8 * nsub. With nsub 3, i 1 and ro 10 the result is 10 + 16 - 24 - 2 =
    // 0, the first glyph entry.
    uint16_t ro = sfnt_buf_u16(b);
    /* From the field's own position to an offset into the glyph array. */
    h->idRangeOffset = ro == 0 ? 0 : (uint16_t)(ro + 8 * (i + 1) - 8 * nsub - 2);
  }
  // Six bytes of format, length and language plus 512 bytes of keys make 518. A declared length
  // that ends before the glyph array gives a count of 0 instead of wrapping.
  uint32_t header = 518 + 8 * nsub;
  uint32_t count = len > header ? (len - header) / 2 : 0;
  uint32_t avail = (b->len - b->pos) / 2;
  if (count > avail)
    count = avail;
  m->num_glyph_indices = count;
  m->glyphIndexArray = read_u16_array(b, count);
  return m;
}

static cmap4 *read_cmap4(sfnt_buf *b, uint32_t len) {
  if (len < 8) {
    vdd_warning("invalid format 4 TT cmap subtable");
    return nullptr;
  }
  cmap4 *m = NEW(1, cmap4);
  memset(m, 0, sizeof *m);
  m->segCountX2 = sfnt_buf_u16(b);
  m->searchRange = sfnt_buf_u16(b);
  m->entrySelector = sfnt_buf_u16(b);
  m->rangeShift = sfnt_buf_u16(b);
  uint32_t segCount = m->segCountX2 / 2;
  // Four arrays of segCount words and the pad word must be present. In the declared length, 16
  // covers the 6-byte common header, the four words just read and the pad; this test also keeps
  // the subtraction for count below from wrapping.
  if (b->bad || !sfnt_buf_has(b, 8 * segCount + 2) || len < 16 + 8 * segCount) {
    vdd_warning("invalid format 4 TT cmap subtable");
    free(m);
    return nullptr;
  }
  m->endCount = read_u16_array(b, segCount);
  m->reservedPad = sfnt_buf_u16(b);
  m->startCount = read_u16_array(b, segCount);
  m->idDelta = read_u16_array(b, segCount);
  m->idRangeOffset = read_u16_array(b, segCount);
  uint32_t count = (len - 16 - 8 * segCount) / 2;
  uint32_t avail = (b->len - b->pos) / 2;
  if (count > avail)
    count = avail;
  m->num_glyph_indices = count;
  // A null array is harmless to lookup_cmap4, which compares its index with num_glyph_indices, 0
  // here, before it touches the array.
  m->glyphIndexArray = count > 0 ? read_u16_array(b, count) : nullptr;
  return m;
}

static cmap6 *read_cmap6(sfnt_buf *b, uint32_t len) {
  if (len < 4) {
    vdd_warning("invalid foramt 6 TT cmap subtable");
    return nullptr;
  }
  // Initialisers in one declaration run from left to right, so first takes the earlier word.
  uint16_t first = sfnt_buf_u16(b), count = sfnt_buf_u16(b);
  if (b->bad || !sfnt_buf_has(b, 2u * count)) {
    vdd_warning("invalid foramt 6 TT cmap subtable");
    return nullptr;
  }
  cmap6 *m = NEW(1, cmap6);
  m->firstCode = first;
  m->entryCount = count;
  m->glyphIndexArray = read_u16_array(b, count);
  return m;
}

static cmap12 *read_cmap12(sfnt_buf *b, uint32_t len) {
  if (len < 4) {
    vdd_warning("invalid format 12 TT cmap subtable");
    return nullptr;
  }
  uint32_t n = sfnt_buf_u32(b);
  // Dividing the remaining bytes avoids an overflow that multiplying would cause: 0x15555556
  // groups times 12 wraps to 8 in 32 bits.
  if (b->bad || n > (b->len - b->pos) / 12) {
    vdd_warning("invalid format 12 TT cmap subtable");
    return nullptr;
  }
  cmap12 *m = NEW(1, cmap12);
  m->nGroups = n;
  m->groups = NEW(n + 1, charGroup);
  for (uint32_t i = 0; i < n; i++) {
    m->groups[i].startCharCode = sfnt_buf_u32(b);
    m->groups[i].endCharCode = sfnt_buf_u32(b);
    m->groups[i].startGlyphID = sfnt_buf_u32(b);
  }
  return m;
}

// Aborts when the font has no cmap table, but returns null when the table cannot be read, when it
// has no subtable for this platform and encoding, or when that subtable is malformed or of an
// unsupported format. The caller owns the result.
tt_cmap *tt_cmap_read(sfnt *sfont, uint16_t platform, uint16_t encoding) {
  if (sfnt_find_table_pos(sfont, "cmap") == 0)
    _ov_abort("sfnt: table not found...");
  uint32_t tlen = 0;
  unsigned char *tab = sfnt_read_table(sfont, "cmap", &tlen);
  if (!tab)
    return nullptr;
  sfnt_buf b;
  sfnt_buf_init(&b, tab, tlen);
  sfnt_buf_u16(&b); /* version */
  uint16_t n_subtabs = sfnt_buf_u16(&b);
  uint32_t offset = 0;
  bool found = false;
  for (unsigned i = 0; i < n_subtabs && !b.bad; i++) {
    uint16_t p = sfnt_buf_u16(&b), e = sfnt_buf_u16(&b);
    uint32_t o = sfnt_buf_u32(&b);
    // The first matching record wins. The bad test comes first because values read past the end of
    // the table must not count as a match.
    if (!b.bad && p == platform && e == encoding) {
      offset = o;
      found = true;
      break;
    }
  }
  if (!found || !sfnt_buf_seek(&b, offset)) {
    free(tab);
    return nullptr;
  }
  tt_cmap *cmap = NEW(1, tt_cmap);
  // Must be null before the first early exit, since tt_cmap_release looks at it.
  cmap->map = nullptr;
  cmap->format = sfnt_buf_u16(&b);
  cmap->platform = platform;
  cmap->encoding = encoding;
  uint32_t length;
  // Formats above 6 have a reserved zero word after the format, then 32-bit length and language;
  // the older ones have 16-bit fields and no reserved word.
  if (cmap->format > 6) {
    if (sfnt_buf_u16(&b) != 0) {
      vdd_warning("Unrecognized cmap subtable format.");
      free(tab);
      tt_cmap_release(cmap);
      return nullptr;
    }
    length = sfnt_buf_u32(&b);
    cmap->language = sfnt_buf_u32(&b);
  } else {
    length = sfnt_buf_u16(&b);
    cmap->language = sfnt_buf_u16(&b);
  }
  if (b.bad) {
    vdd_warning("Unrecognized cmap subtable format.");
    free(tab);
    tt_cmap_release(cmap);
    return nullptr;
  }
  switch (cmap->format) {
  case 0: cmap->map = read_cmap0(&b, length); break;
  case 2: cmap->map = read_cmap2(&b, length); break;
  case 4: cmap->map = read_cmap4(&b, length); break;
  case 6: cmap->map = read_cmap6(&b, length); break;
  case 12: cmap->map = read_cmap12(&b, length); break;
  default: vdd_warning("Unrecognized OpenType/TrueType cmap format."); break;
  }
  // The readers copy what they need, so the raw table can go before the result is checked.
  free(tab);
  if (!cmap->map) {
    tt_cmap_release(cmap);
    return nullptr;
  }
  return cmap;
}

// The high byte of the code picks a subheader and the low byte is looked up in that subheader's
// range.
static uint16_t lookup_cmap2(cmap2 *map, uint16_t cc) {
  uint16_t hi = (cc >> 8) & 0xff, lo = cc & 0xff;
  uint16_t i = map->subHeaderKeys[hi];
  SubHeader *h = &map->subHeaders[i];
  if (lo < h->firstCode || lo >= (uint32_t)h->firstCode + h->entryCount)
    return 0;
  // An idRangeOffset of 40 bytes is 20 words, so with firstCode 0x40 a low byte of 0x43 reads
  // entry 23.
  uint32_t idx = (uint16_t)(h->idRangeOffset / 2 + (lo - h->firstCode));
  if (idx >= map->num_glyph_indices)
    return 0;
  uint16_t gid = map->glyphIndexArray[idx];
  // Glyph 0 means unmapped and has to stay 0, so the delta is left out for it.
  if (gid != 0)
    gid = (uint16_t)(gid + h->idDelta);
  return gid;
}

static uint16_t lookup_cmap4(cmap4 *map, uint16_t cc) {
  uint16_t segCount = map->segCountX2 / 2;
  if (segCount == 0)
    return 0;
  for (int i = segCount - 1; i >= 0; i--) {
    // Segments are expected in ascending order of endCount. Going down from the last one, a code
    // above this end was already below the start of the segment after it, so it falls in a gap and
    // the search can stop.
    if (cc > map->endCount[i])
      return 0;
    if (cc < map->startCount[i])
      continue;
    if (map->idRangeOffset[i] == 0)
      return (uint16_t)(cc + map->idDelta[i]);
    if (cc == 0xffff && map->idRangeOffset[i] == 0xffff)
      return 0;
    // idRangeOffset counts bytes from its own slot, which lies segCount - i words before the glyph
    // array. With segCount 3, i 1, an offset of 8 and a code 5 past the start, j is 4 + 1 - 3 + 5
    // = 7.
    uint32_t j = (uint32_t)((map->idRangeOffset[i] / 2 + i - segCount) & 0x7fff) +
                 (uint32_t)(cc - map->startCount[i]);
    if (j >= map->num_glyph_indices)
      return 0;
    uint16_t gid = map->glyphIndexArray[j];
    return gid == 0 ? 0 : (uint16_t)(gid + map->idDelta[i]);
  }
  return 0;
}

static uint16_t lookup_cmap12(cmap12 *map, uint32_t cccc) {
  // The index is signed and 64 bits wide so that it can hold a full 32-bit group count and still
  // reach -1. The early return relies on ascending groups, as in lookup_cmap4.
  for (int64_t i = (int64_t)map->nGroups - 1; i >= 0; i--) {
    if (cccc > map->groups[i].endCharCode)
      return 0;
    if (cccc >= map->groups[i].startCharCode)
      return (uint16_t)(map->groups[i].startGlyphID + cccc - map->groups[i].startCharCode);
  }
  return 0;
}

uint16_t tt_cmap_lookup(tt_cmap *cmap, uint32_t cc) {
  if (!cmap)
    return 0;
  // The lookups for formats below 12 take 16-bit codes; without this test the casts would map
  // 0x10041 as if it were 0x41.
  if (cc > 0xffffu && cmap->format < 12) {
    vdd_warning("Four bytes charcode not supported in OpenType/TrueType cmap format 0...6.");
    return 0;
  }
  switch (cmap->format) {
  case 0: return cc > 0xff ? 0 : ((cmap0 *)cmap->map)->glyphIndexArray[cc];
  case 2: return lookup_cmap2((cmap2 *)cmap->map, (uint16_t)cc);
  case 4: return lookup_cmap4((cmap4 *)cmap->map, (uint16_t)cc);
  case 6: {
    cmap6 *m = (cmap6 *)cmap->map;
    // A code below firstCode wraps to a large index: code 5 with firstCode 32 gives 65509, which
    // fails the comparison for an entryCount of 100.
    uint16_t idx = (uint16_t)(cc - m->firstCode);
    return idx < m->entryCount ? m->glyphIndexArray[idx] : 0;
  }
  case 12: return lookup_cmap12((cmap12 *)cmap->map, cc);
  default:
    vdd_warning("Unrecognized OpenType/TrueType cmap subtable format: %d", cmap->format);
    return 0;
  }
}
