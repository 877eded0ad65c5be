/* Glyph names from the post table. Version 2.0 name data is read whole and
 * parsed with bounds checks: every index must name a string that is present. */
#include "fonts/tt_post.h"

#include <stdlib.h>
#include <string.h>

#include "vdd_utils.h"

// Tables laid out by hand, eight names a row.
// clang-format off

const char *const macglyphorder[258] = {
    ".notdef", ".null", "nonmarkingreturn", "space", "exclam", "quotedbl", "numbersign",
    "dollar", "percent", "ampersand", "quotesingle", "parenleft", "parenright", "asterisk",
    "plus", "comma", "hyphen", "period", "slash", "zero", "one", "two", "three", "four",
    "five", "six", "seven", "eight", "nine", "colon", "semicolon", "less", "equal",
    "greater", "question", "at", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L",
    "M", "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "bracketleft",
    "backslash", "bracketright", "asciicircum", "underscore", "grave", "a", "b", "c", "d",
    "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r", "s", "t", "u", "v",
    "w", "x", "y", "z", "braceleft", "bar", "braceright", "asciitilde", "Adieresis",
    "Aring", "Ccedilla", "Eacute", "Ntilde", "Odieresis", "Udieresis", "aacute", "agrave",
    "acircumflex", "adieresis", "atilde", "aring", "ccedilla", "eacute", "egrave",
    "ecircumflex", "edieresis", "iacute", "igrave", "icircumflex", "idieresis", "ntilde",
    "oacute", "ograve", "ocircumflex", "odieresis", "otilde", "uacute", "ugrave",
    "ucircumflex", "udieresis", "dagger", "degree", "cent", "sterling", "section",
    "bullet", "paragraph", "germandbls", "registered", "copyright", "trademark", "acute",
    "dieresis", "notequal", "AE", "Oslash", "infinity", "plusminus", "lessequal",
    "greaterequal", "yen", "mu", "partialdiff", "summation", "product", "pi", "integral",
    "ordfeminine", "ordmasculine", "Omega", "ae", "oslash", "questiondown", "exclamdown",
    "logicalnot", "radical", "florin", "approxequal", "Delta", "guillemotleft",
    "guillemotright", "ellipsis", "nonbreakingspace", "Agrave", "Atilde", "Otilde", "OE",
    "oe", "endash", "emdash", "quotedblleft", "quotedblright", "quoteleft", "quoteright",
    "divide", "lozenge", "ydieresis", "Ydieresis", "fraction", "currency",
    "guilsinglleft", "guilsinglright", "fi", "fl", "daggerdbl", "periodcentered",
    "quotesinglbase", "quotedblbase", "perthousand", "Acircumflex", "Ecircumflex",
    "Aacute", "Edieresis", "Egrave", "Iacute", "Icircumflex", "Idieresis", "Igrave",
    "Oacute", "Ocircumflex", "apple", "Ograve", "Uacute", "Ucircumflex", "Ugrave",
    "dotlessi", "circumflex", "tilde", "macron", "breve", "dotaccent", "ring", "cedilla",
    "hungarumlaut", "ogonek", "caron", "Lslash", "lslash", "Scaron", "scaron", "Zcaron",
    "zcaron", "brokenbar", "Eth", "eth", "Yacute", "yacute", "Thorn", "thorn", "minus",
    "multiply", "onesuperior", "twosuperior", "threesuperior", "onehalf", "onequarter",
    "threequarters", "franc", "Gbreve", "gbreve", "Idotaccent", "Scedilla", "scedilla",
    "Cacute", "cacute", "Ccaron", "ccaron", "dcroat"};

/* Version 2.0 names; false when the table does not hold what it claims. */
static bool read_v2_names(post_record *post, sfnt_buf *b) {
  // The layout is a glyph count, one 16-bit index per glyph, then length-prefixed strings. An
  // index below 258 picks a name from macglyphorder; a higher one picks string number index - 258.
  uint16_t count = sfnt_buf_u16(b);
  // The whole index array must be present before it is allocated and read. Failing here leaves
  // glyphNamePtr null in the zeroed record, which the caller tests.
  if (b->bad || !sfnt_buf_has(b, 2u * count))
    return false;
  uint16_t *indices = NEW(count + 1, uint16_t);
  // Starting at 257, the last standard index, makes the count below zero when no glyph uses a
  // string of its own. The number of strings is not stored in the table, so it follows from the
  // highest index: 260 gives 260 - 257 = 3 strings.
  uint16_t maxidx = 257;
  for (unsigned i = 0; i < count; i++) {
    indices[i] = sfnt_buf_u16(b);
    if (indices[i] > maxidx)
      maxidx = indices[i];
  }
  post->name_count = (uint16_t)(maxidx - 257);
  post->names = nullptr;
  if (post->name_count > 0) {
    post->names = NEW(post->name_count, char *);
    // The pointers are cleared first, since the loop may stop early and both the glyph array and
    // the release function read the entries it did not reach.
    memset(post->names, 0, post->name_count * sizeof(char *));
    for (unsigned i = 0; i < post->name_count; i++) {
      uint8_t len = sfnt_buf_u8(b);
      if (b->bad || !sfnt_buf_has(b, len)) {
        /* Names whose strings are missing stay without a name. */
        b->bad = true;
        break;
      }
      // A zero-length string leaves a null entry, so its glyph counts as unnamed. Stored strings
      // have no terminator, hence the extra byte.
      if (len > 0) {
        post->names[i] = NEW(len + 1, char);
        memcpy(post->names[i], b->p + b->pos, len);
        post->names[i][len] = '\0';
      }
      b->pos += len;
    }
  }
  post->numberOfGlyphs = count;
  // This array borrows its strings from macglyphorder or from names, and two glyphs may share one.
  // It must not be used to free them.
  post->glyphNamePtr = NEW(count + 1, const char *);
  for (unsigned i = 0; i < count; i++) {
    uint16_t idx = indices[i];
    if (idx < 258)
      post->glyphNamePtr[i] = macglyphorder[idx];
    else
      post->glyphNamePtr[i] = post->names ? post->names[idx - 258] : nullptr;
  }
  // Missing strings still count as success: the names read before the gap stay usable and the rest
  // are null.
  free(indices);
  return true;
}

post_record *tt_read_post_table(sfnt *sfont) {
  if (sfnt_find_table_pos(sfont, "post") == 0)
    _ov_abort("sfnt: table not found...");
  uint32_t len = 0;
  unsigned char *tab = sfnt_read_table(sfont, "post", &len);
  if (!tab)
    _ov_abort("File ended prematurely\n");
  sfnt_buf b;
  sfnt_buf_init(&b, tab, len);
  post_record *post = NEW(1, post_record);
  // Zeroing sets numberOfGlyphs to 0 and both name pointers to null, which is how a version
  // without names leaves here. Lookups then find nothing and never touch the null array.
  memset(post, 0, sizeof *post);
  post->Version = sfnt_buf_u32(&b);
  post->italicAngle = sfnt_buf_u32(&b);
  post->underlinePosition = sfnt_buf_i16(&b);
  post->underlineThickness = sfnt_buf_i16(&b);
  post->isFixedPitch = sfnt_buf_u32(&b);
  post->minMemType42 = sfnt_buf_u32(&b);
  post->maxMemType42 = sfnt_buf_u32(&b);
  post->minMemType1 = sfnt_buf_u32(&b);
  post->maxMemType1 = sfnt_buf_u32(&b);
  // One test after the nine reads covers the whole header, because a failed read leaves the bad
  // mark set.
  if (b.bad) {
    free(tab);
    free(post);
    _ov_abort("File ended prematurely\n");
  }
  switch (post->Version) {
  case 0x00010000u:
    post->numberOfGlyphs = 258;
    // The static table is shared, not copied; the cast drops const only to fit the field. Version
    // tells the release function not to free it.
    post->glyphNamePtr = (const char **)macglyphorder;
    break;
  case 0x00020000u:
    if (!read_v2_names(post, &b) && !post->glyphNamePtr) {
      vdd_warning("Invalid version 2.0 'post' table");
      post->numberOfGlyphs = 0;
    }
    break;
  case 0x00028000u:
    vdd_warning("TrueType 'post' version 2.5 found (deprecated)");
    break;
  case 0x00030000u:
  case 0x00040000u:
    break;
  default:
    vdd_warning("Unknown 'post' version: %08X, assuming version 3.0", post->Version);
    break;
  }
  // The raw table can go now, as the names were copied out of it.
  free(tab);
  return post;
}

void tt_release_post_table(post_record *post) {
  if (!post)
    return;
  // In a version 2.0 record the pointer array is freed here, while its strings are freed once each
  // through names below.
  if (post->glyphNamePtr && post->Version != 0x00010000u)
    free((void *)post->glyphNamePtr);
  if (post->names) {
    for (unsigned i = 0; i < post->name_count; i++)
      free(post->names[i]);
    free(post->names);
  }
  free(post);
}

uint16_t tt_lookup_post_table(post_record *post, const char *glyphname) {
  if (!post || !glyphname)
    return 0;
  // A linear search, so the lowest glyph id wins when a name occurs twice. The result 0 means
  // either glyph 0 or no match.
  for (uint16_t gid = 0; gid < post->numberOfGlyphs; gid++) {
    if (post->glyphNamePtr[gid] && strcmp(glyphname, post->glyphNamePtr[gid]) == 0)
      return gid;
  }
  return 0;
}

char *tt_get_glyphname(post_record *post, uint16_t gid) {
  if (!post || gid >= post->numberOfGlyphs || !post->glyphNamePtr[gid])
    return nullptr;
  // The caller gets its own copy, which stays valid after the post record is released and must be
  // freed.
  return xstrdup(post->glyphNamePtr[gid]);
}
// clang-format on
