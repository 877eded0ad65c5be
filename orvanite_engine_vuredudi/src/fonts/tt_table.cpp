/* head, hhea, maxp, vhea, VORG, OS/2, name and long-metrics tables. The
 * fixed-size tables are read field by field from the file (a premature end
 * of the file ends the run in the integer readers); tables whose size comes
 * from counts in the file are read whole and parsed with bounds checks. */
#include "fonts/tt_table.h"

#include <stdlib.h>
#include <string.h>

#include "vdd_utils.h"

// Turns sfnt tables into records in host byte order, and packs three of them back into big-endian
// bytes. The reading macros expect a variable named sfont in scope and take bytes at the current
// position of its handle, so each reader first seeks to its table and then reads the fields in
// file order; moving one assignment shifts the fields after it. The hhea and vhea readers also
// work out how many lone side bearings follow the long metrics, and those counts feed the metrics
// reader. The name reader instead loads its whole table and walks the records in memory.
#define GET_U8() ((uint8_t)ov_get_unsigned_byte(sfont->handle))
#define GET_U16() ((uint16_t)ov_get_unsigned_pair(sfont->handle))
#define GET_I16() ((int16_t)ov_get_signed_pair(sfont->handle))
#define GET_U32() (ov_get_unsigned_quad(sfont->handle))

head_record *tt_read_head_table(sfnt *sfont) {
  // The record is not zeroed, since each field is assigned below. The caller owns it.
  head_record *table = NEW(1, head_record);
  sfnt_locate_table(sfont, "head");
  table->version = GET_U32();
  table->fontRevision = GET_U32();
  table->checkSumAdjustment = GET_U32();
  table->magicNumber = GET_U32();
  table->flags = GET_U16();
  table->unitsPerEm = GET_U16();
  // The two timestamps stay as raw file bytes, so the packer copies them back without any byte
  // swapping.
  for (int i = 0; i < 8; i++)
    table->created[i] = GET_U8();
  for (int i = 0; i < 8; i++)
    table->modified[i] = GET_U8();
  table->xMin = GET_I16();
  table->yMin = GET_I16();
  table->xMax = GET_I16();
  table->yMax = GET_I16();
  table->macStyle = GET_I16();
  table->lowestRecPPEM = GET_I16();
  table->fontDirectionHint = GET_I16();
  table->indexToLocFormat = GET_I16();
  table->glyphDataFormat = GET_I16();
  return table;
}

char *tt_pack_head_table(head_record *table) {
  if (!table)
    _ov_abort("passed NULL pointer\n");
  char *data = NEW(TT_HEAD_TABLE_SIZE, char);
  char *p = data;
  // put_big_endian returns the number of bytes written, which moves p along. The cast to int32_t
  // keeps the 32 bits as they are.
  p += put_big_endian(p, (int32_t)table->version, 4);
  p += put_big_endian(p, (int32_t)table->fontRevision, 4);
  p += put_big_endian(p, (int32_t)table->checkSumAdjustment, 4);
  p += put_big_endian(p, (int32_t)table->magicNumber, 4);
  p += put_big_endian(p, table->flags, 2);
  p += put_big_endian(p, table->unitsPerEm, 2);
  // Already in file order, so a plain copy is right; p has to be moved by hand because memcpy does
  // not return a length.
  memcpy(p, table->created, 8);
  p += 8;
  memcpy(p, table->modified, 8);
  p += 8;
  p += put_big_endian(p, table->xMin, 2);
  p += put_big_endian(p, table->yMin, 2);
  p += put_big_endian(p, table->xMax, 2);
  p += put_big_endian(p, table->yMax, 2);
  p += put_big_endian(p, table->macStyle, 2);
  p += put_big_endian(p, table->lowestRecPPEM, 2);
  p += put_big_endian(p, table->fontDirectionHint, 2);
  p += put_big_endian(p, table->indexToLocFormat, 2);
  // The last field needs no advance: p is not used again.
  put_big_endian(p, table->glyphDataFormat, 2);
  return data;
}

maxp_record *tt_read_maxp_table(sfnt *sfont) {
  maxp_record *table = NEW(1, maxp_record);
  sfnt_locate_table(sfont, "maxp");
  table->version = GET_U32();
  /* A version 0.5 table of a CFF font has only numGlyphs; the rest is
   * whatever follows, read only when the table is long enough for it. */
  uint32_t len = sfnt_find_table_len(sfont, "maxp");
  // Pointers in file order let one loop fill the fields. The order must match the array in
  // tt_pack_maxp_table, or a subset font would get its limits swapped.
  uint16_t *fields[] = {&table->numGlyphs,
                        &table->maxPoints,
                        &table->maxContours,
                        &table->maxComponentPoints,
                        &table->maxComponentContours,
                        &table->maxZones,
                        &table->maxTwilightPoints,
                        &table->maxStorage,
                        &table->maxFunctionDefs,
                        &table->maxInstructionDefs,
                        &table->maxStackElements,
                        &table->maxSizeOfInstructions,
                        &table->maxComponentElements,
                        &table->maxComponentDepth};
  for (unsigned i = 0; i < 14; i++)
    *fields[i] = (i == 0 || len >= 6 + 2 * (i + 1)) ? GET_U16() : 0;
  return table;
}

char *tt_pack_maxp_table(maxp_record *table) {
  // The packed table has the full length whatever the version, so fields a short table did not
  // supply are written as they stand in the record.
  char *data = NEW(TT_MAXP_TABLE_SIZE, char);
  char *p = data;
  p += put_big_endian(p, (int32_t)table->version, 4);
  const uint16_t fields[] = {table->numGlyphs,
                             table->maxPoints,
                             table->maxContours,
                             table->maxComponentPoints,
                             table->maxComponentContours,
                             table->maxZones,
                             table->maxTwilightPoints,
                             table->maxStorage,
                             table->maxFunctionDefs,
                             table->maxInstructionDefs,
                             table->maxStackElements,
                             table->maxSizeOfInstructions,
                             table->maxComponentElements,
                             table->maxComponentDepth};
  for (uint16_t v : fields)
    p += put_big_endian(p, v, 2);
  return data;
}

hhea_record *tt_read_hhea_table(sfnt *sfont) {
  hhea_record *table = NEW(1, hhea_record);
  sfnt_locate_table(sfont, "hhea");
  table->version = GET_U32();
  table->ascender = GET_I16();
  table->descender = GET_I16();
  table->lineGap = GET_I16();
  table->advanceWidthMax = GET_U16();
  table->minLeftSideBearing = GET_I16();
  table->minRightSideBearing = GET_I16();
  table->xMaxExtent = GET_I16();
  table->caretSlopeRise = GET_I16();
  table->caretSlopeRun = GET_I16();
  table->caretOffset = GET_I16();
  for (int i = 0; i < 4; i++)
    table->reserved[i] = GET_I16();
  table->metricDataFormat = GET_I16();
  // Another format would mean metrics laid out in a way the code here does not know, so the run
  // ends rather than read wrong widths.
  if (table->metricDataFormat != 0) {
    free(table);
    _ov_abort("unknown metricDataFormat");
  }
  table->numberOfHMetrics = GET_U16();
  // The number of lone bearings is not stored in hhea. It follows from the hmtx length: 200 long
  // metrics take 800 bytes, so a table of 1000 bytes has (1000 - 800) / 2 = 100 more bearings. The
  // comparison keeps the unsigned subtraction from wrapping when the table is shorter than its
  // long metrics.
  uint32_t len = sfnt_find_table_len(sfont, "hmtx");
  uint32_t long_len = 4u * table->numberOfHMetrics;
  table->numOfExSideBearings = (uint16_t)(len > long_len ? (len - long_len) / 2 : 0);
  return table;
}

char *tt_pack_hhea_table(hhea_record *table) {
  // numOfExSideBearings is left out of the output because it is derived from the hmtx length and
  // has no place in the hhea table.
  char *data = NEW(TT_HHEA_TABLE_SIZE, char);
  char *p = data;
  p += put_big_endian(p, (int32_t)table->version, 4);
  p += put_big_endian(p, table->ascender, 2);
  p += put_big_endian(p, table->descender, 2);
  p += put_big_endian(p, table->lineGap, 2);
  p += put_big_endian(p, table->advanceWidthMax, 2);
  p += put_big_endian(p, table->minLeftSideBearing, 2);
  p += put_big_endian(p, table->minRightSideBearing, 2);
  p += put_big_endian(p, table->xMaxExtent, 2);
  p += put_big_endian(p, table->caretSlopeRise, 2);
  p += put_big_endian(p, table->caretSlopeRun, 2);
  p += put_big_endian(p, table->caretOffset, 2);
  for (int i = 0; i < 4; i++)
    p += put_big_endian(p, table->reserved[i], 2);
  p += put_big_endian(p, table->metricDataFormat, 2);
  put_big_endian(p, table->numberOfHMetrics, 2);
  return data;
}

vhea_record *tt_read_vhea_table(sfnt *sfont) {
  vhea_record *table = NEW(1, vhea_record);
  sfnt_locate_table(sfont, "vhea");
  table->version = GET_U32();
  table->vertTypoAscender = GET_I16();
  table->vertTypoDescender = GET_I16();
  table->vertTypoLineGap = GET_I16();
  table->advanceHeightMax = GET_I16();
  table->minTopSideBearing = GET_I16();
  table->minBottomSideBearing = GET_I16();
  table->yMaxExtent = GET_I16();
  table->caretSlopeRise = GET_I16();
  table->caretSlopeRun = GET_I16();
  table->caretOffset = GET_I16();
  for (int i = 0; i < 4; i++)
    table->reserved[i] = GET_I16();
  table->metricDataFormat = GET_I16();
  table->numOfLongVerMetrics = GET_U16();
  // Same derivation as for hhea, from the vmtx length: with 50 long metrics, a table of 260 bytes
  // leaves (260 - 200) / 2 = 30 lone bearings.
  uint32_t len = sfnt_find_table_len(sfont, "vmtx");
  uint32_t long_len = 4u * table->numOfLongVerMetrics;
  table->numOfExSideBearings = (uint16_t)(len > long_len ? (len - long_len) / 2 : 0);
  return table;
}

vorg_record *tt_read_VORG_table(sfnt *sfont) {
  // The table is optional, and null tells the caller that the font has none. A table of another
  // version ends the run instead.
  if (sfnt_find_table_pos(sfont, "VORG") == 0)
    return nullptr;
  sfnt_locate_table(sfont, "VORG");
  // The two initializers run from left to right, so major takes the first pair of bytes and minor
  // the second.
  uint16_t major = GET_U16(), minor = GET_U16();
  if (major != 1 || minor != 0)
    _ov_abort("Unsupported VORG version.");
  vorg_record *vorg = NEW(1, vorg_record);
  vorg->defaultVertOriginY = GET_I16();
  vorg->numVertOriginYMetrics = GET_U16();
  // The header takes 8 bytes and each entry 4. A table of 28 bytes has room for (28 - 8) / 4 = 5
  // entries, so a claimed count of 9 is lowered to 5.
  uint32_t len = sfnt_find_table_len(sfont, "VORG");
  /* Only the entries that lie inside the table are taken. */
  uint32_t room = len > 8 ? (len - 8) / 4 : 0;
  if (vorg->numVertOriginYMetrics > room)
    vorg->numVertOriginYMetrics = (uint16_t)room;
  // The extra element keeps the allocation from being empty when there are no entries.
  vorg->vertOriginYMetrics = NEW(vorg->numVertOriginYMetrics + 1, vert_origin_y_metrics);
  for (unsigned i = 0; i < vorg->numVertOriginYMetrics; i++) {
    vorg->vertOriginYMetrics[i].glyphIndex = GET_U16();
    vorg->vertOriginYMetrics[i].vertOriginY = GET_I16();
  }
  return vorg;
}

void tt_release_VORG_table(vorg_record *vorg) {
  if (!vorg)
    return;
  // The entry array is a separate allocation, so freeing the record alone would leak it.
  free(vorg->vertOriginYMetrics);
  free(vorg);
}

tt_longMetrics *tt_read_longMetrics(sfnt *sfont, uint16_t numGlyphs, uint16_t numLongMetrics,
                                    uint16_t numExSideBearings) {
  // No table is looked up here: the caller must already have placed the handle at the start of the
  // hmtx or vmtx data. The result has one entry per glyph, plus a spare so that zero glyphs still
  // allocate.
  tt_longMetrics *m = NEW(numGlyphs + 1, tt_longMetrics);
  /* The table in one read (every copy of a resident converter reads it at
   * its close): pairs for the long metrics, then bearings alone. */
  unsigned longs = numLongMetrics < numGlyphs ? numLongMetrics : numGlyphs;
  // Only what numGlyphs needs is read. With 10 glyphs, 4 long metrics and 3 lone bearings, longs
  // is 4, bearings is 7 - 4 = 3 and length is 16 + 6 = 22. With 12 long metrics for 10 glyphs,
  // longs is 10 and bearings 0. The subtraction cannot go below zero, as longs exceeds neither
  // term of the minimum.
  unsigned bearings = (unsigned)numLongMetrics + numExSideBearings;
  bearings = (bearings < numGlyphs ? bearings : numGlyphs) - longs;
  size_t length = 4 * (size_t)longs + 2 * (size_t)bearings;
  uint8_t *bytes = NEW(length > 0 ? length : 1, uint8_t);
  if (vdd_read_upto(sfont->handle, bytes, length) != (ssize_t)length)
    _ov_abort("File ended prematurely\n");
  const uint8_t *p = bytes;
  // These carry over from glyph to glyph. In the example of 10 glyphs, glyphs 4 to 6 take the
  // advance of glyph 3 with bearings of their own, and glyphs 7 to 9 repeat both last values.
  uint16_t last_adv = 0;
  int16_t last_esb = 0;
  for (unsigned gid = 0; gid < numGlyphs; gid++) {
    if (gid < numLongMetrics) {
      last_adv = (uint16_t)sget_unsigned_pair(p);
      p += 2;
    }
    // The limits in this loop must agree with the length computed above, or p would run past the
    // buffer.
    if (gid < (unsigned)numLongMetrics + numExSideBearings) {
      // The pair is narrowed to 16 bits before it becomes signed, so 0xFFF6 turns into -10.
      last_esb = (int16_t)(uint16_t)sget_unsigned_pair(p);
      p += 2;
    }
    m[gid].advance = last_adv;
    m[gid].sideBearing = last_esb;
  }
  free(bytes);
  return m;
}

os2_record *tt_read_os2__table(sfnt *sfont) {
  os2_record *table = NEW(1, os2_record);
  memset(table, 0, sizeof *table);
  // Fallback values for a font without an OS/2 table, so callers get a record in that case too.
  // The ascender and descender also survive when the table is too short to hold them.
  table->usWeightClass = 400;
  table->sTypoAscender = 880;
  table->sTypoDescender = -120;
  if (sfnt_find_table_pos(sfont, "OS/2") == 0)
    return table;
  uint32_t len = sfnt_find_table_len(sfont, "OS/2");
  sfnt_locate_table(sfont, "OS/2");
  table->version = GET_U16();
  table->xAvgCharWidth = GET_I16();
  table->usWeightClass = GET_U16();
  table->usWidthClass = GET_U16();
  table->fsType = GET_I16();
  table->ySubscriptXSize = GET_I16();
  table->ySubscriptYSize = GET_I16();
  table->ySubscriptXOffset = GET_I16();
  table->ySubscriptYOffset = GET_I16();
  table->ySuperscriptXSize = GET_I16();
  table->ySuperscriptYSize = GET_I16();
  table->ySuperscriptXOffset = GET_I16();
  table->ySuperscriptYOffset = GET_I16();
  table->yStrikeoutSize = GET_I16();
  table->yStrikeoutPosition = GET_I16();
  table->sFamilyClass = GET_I16();
  for (int i = 0; i < 10; i++)
    table->panose[i] = GET_U8();
  table->ulUnicodeRange1 = GET_U32();
  table->ulUnicodeRange2 = GET_U32();
  table->ulUnicodeRange3 = GET_U32();
  table->ulUnicodeRange4 = GET_U32();
  for (int i = 0; i < 4; i++)
    table->achVendID[i] = GET_U8();
  table->fsSelection = GET_U16();
  table->usFirstCharIndex = GET_U16();
  table->usLastCharIndex = GET_U16();
  // The fields so far take 68 bytes and the next five take 10, hence 78. The later limits follow
  // the same way: 78 + 8 = 86 and 86 + 10 = 96.
  if (len >= 78) {
    table->sTypoAscender = GET_I16();
    table->sTypoDescender = GET_I16();
    table->sTypoLineGap = GET_I16();
    table->usWinAscent = GET_U16();
    table->usWinDescent = GET_U16();
  }
  // Both version and length must allow the extra fields. A length of 86 also means that the block
  // above was read, so the handle stands at the right place.
  if (table->version > 0 && len >= 86) {
    table->ulCodePageRange1 = GET_U32();
    table->ulCodePageRange2 = GET_U32();
  }
  if (table->version > 1 && len >= 96) {
    table->sxHeight = GET_I16();
    table->sCapHeight = GET_I16();
    table->usDefaultChar = GET_U16();
    table->usBreakChar = GET_U16();
    table->usMaxContext = GET_U16();
  }
  return table;
}

uint16_t tt_get_name(sfnt *sfont, char *dest, uint16_t destlen, uint16_t plat_id, uint16_t enco_id,
                     uint16_t lang_id, uint16_t name_id) {
  // The first matching record decides. A lang_id of 0xFFFF matches every language, while the other
  // three ids must be equal.
  uint32_t tlen = 0;
  unsigned char *tab = sfnt_read_table(sfont, "name", &tlen);
  if (!tab)
    _ov_abort("sfnt: table not found...");
  sfnt_buf b;
  sfnt_buf_init(&b, tab, tlen);
  if (sfnt_buf_u16(&b) != 0) {
    free(tab);
    _ov_abort("Expecting zero");
  }
  uint16_t num_names = sfnt_buf_u16(&b);
  uint16_t string_offset = sfnt_buf_u16(&b);
  uint16_t length = 0;
  // The loop also ends when a record runs past the table, so a num_names that is too large does no
  // harm.
  for (unsigned i = 0; i < num_names && !b.bad; i++) {
    uint16_t p_id = sfnt_buf_u16(&b), e_id = sfnt_buf_u16(&b);
    uint16_t l_id = sfnt_buf_u16(&b), n_id = sfnt_buf_u16(&b);
    length = sfnt_buf_u16(&b);
    uint16_t offset = sfnt_buf_u16(&b);
    if (b.bad)
      break;
    if (p_id != plat_id || e_id != enco_id || (lang_id != 0xFFFF && l_id != lang_id) ||
        n_id != name_id) {
      // Cleared because this may be the last record, and its length must not be returned as if it
      // had matched.
      length = 0;
      continue;
    }
    // Computed in 32 bits, since two 16-bit offsets can add up to more than 65535.
    uint32_t start = (uint32_t)string_offset + offset;
    /* A string outside the table gives no name rather than foreign bytes. */
    if (start > tlen || length > tlen - start) {
      length = 0;
      break;
    }
    const unsigned char *s = tab + start;
    // This one combination is read as two-byte text; others are copied byte for byte. Halving
    // turns 20 bytes into 10 characters, and the copy keeps the second, low byte of each
    // big-endian pair, which is enough for ASCII names.
    bool utf16 = plat_id == 3 && enco_id == 1 && lang_id == 0x409 && name_id == 6;
    if (utf16)
      length /= 2;
    // One place is kept for the terminator: with a destlen of 64, a name of 64 or more characters
    // is cut to 63.
    if (length >= destlen) {
      vdd_warning("Name string too long (%u), truncating to %u", length, destlen);
      length = (uint16_t)(destlen - 1);
    }
    for (unsigned k = 0; k < length; k++)
      dest[k] = (char)(utf16 ? s[2 * k + 1] : s[k]);
    dest[length] = '\0';
    break;
  }
  free(tab);
  // A record cut off by the end of the table may have left a value in length. It is dropped so
  // that the result is 0 with an empty string.
  if (b.bad)
    length = 0;
  if (length == 0 && destlen > 0)
    dest[0] = '\0';
  return length;
}

uint16_t tt_get_ps_fontname(sfnt *sfont, char *dest, uint16_t destlen) {
  uint16_t namelen;
  // The attempts run in order and stop at the first name that is not empty; each one reads the
  // name table again. Name 6 is the PostScript name, asked for under three platform, encoding and
  // language triples.
  if ((namelen = tt_get_name(sfont, dest, destlen, 1, 0, 0, 6)) != 0 ||
      (namelen = tt_get_name(sfont, dest, destlen, 3, 1, 0x409u, 6)) != 0 ||
      (namelen = tt_get_name(sfont, dest, destlen, 3, 5, 0x412u, 6)) != 0)
    return namelen;
  vdd_warning("No valid PostScript name available");
  // After the warning, the same name is accepted in any language, and then name 1, the family
  // name, stands in. The result can still be 0, with dest empty.
  if ((namelen = tt_get_name(sfont, dest, destlen, 1, 0, 0xFFFFu, 6)) == 0)
    namelen = tt_get_name(sfont, dest, destlen, 1, 0, 0, 1);
  return namelen;
}
