/* CIDFontType2 embedding: TrueType fonts whose subset holds every used CID
 * at the glyph index of the same number, so that CIDToGIDMap is /Identity. */
#include "fonts/cidtype2.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fonts/cid.h"
#include "fonts/cmap.h"
#include "fonts/pdffont.h"
#include "fonts/sfnt.h"
#include "fonts/tt_aux.h"
#include "fonts/tt_cmap.h"
#include "fonts/tt_glyf.h"
#include "fonts/tt_gsub.h"
#include "fonts/tt_table.h"
#include "fonts/unicode.h"
#include "pdf/pdfobj.h"
#include "vdd_utils.h"

// Both limits are inclusive indexes into known_encodings. Entries 0 and 1 are the Windows Unicode
// tables, and 10 is the last entry, so loops run with <= and a new entry needs the limit raised.
enum { WIN_UCS_INDEX_MAX = 1, KNOWN_ENCODINGS_MAX = 10 };

// The order is the order of preference: CIDFont_type2_dofont takes the first pair the font has, so
// one with both 3,10 and 3,1 is read through 3,10. pdfnames holds the CMap name endings to try for
// that encoding, closed by a null.
static const struct {
  unsigned short platform, encoding;
  const char *pdfnames[5];
} known_encodings[] = {
    {3, 10, {"UCSms-UCS4", "UCSms-UCS2", "UCS4", "UCS2", nullptr}},
    {3, 1, {"UCSms-UCS4", "UCSms-UCS2", "UCS4", "UCS2", nullptr}},
    {3, 2, {"90ms-RKSJ", nullptr}},
    {3, 3, {"GBK-EUC", nullptr}},
    {3, 4, {"ETen-B5", nullptr}},
    {3, 5, {"KSCms-UHC", nullptr}},
    {1, 1, {"90pv-RKSJ", nullptr}},
    {1, 2, {"B5pc", nullptr}},
    {1, 25, {"GBpc-EUC", nullptr}},
    {1, 3, {"KSCpc-EUC", nullptr}},
    {0, 4, {"UCSms-UCS4", "UCSms-UCS2", "UCS4", "UCS2", nullptr}},
};

// Pairs of code points that may stand in for each other when a font has just one of them. The
// 0xFFFF pair ends the table and must stay last.
static const struct {
  uint16_t alt1, alt2;
} CJK_Uni_symbols[] = {
    {0x2014, 0x2015}, {0x2016, 0x2225}, {0x203E, 0xFFE3}, {0x2026, 0x22EF}, {0x2212, 0xFF0D},
    {0x301C, 0xFF5E}, {0xFFE0, 0x00A2}, {0xFFE1, 0x00A3}, {0xFFE2, 0x00AC}, {0xFFFF, 0xFFFF},
};

// Works in both directions: 0x301C gives 0xFF5E and 0xFF5E gives 0x301C. A code in no pair comes
// back unchanged, which the caller reads as having no alternative.
static uint16_t fix_CJK_symbols(uint16_t code) {
  for (int i = 0; CJK_Uni_symbols[i].alt1 != 0xffff; i++) {
    if (CJK_Uni_symbols[i].alt1 == code)
      return CJK_Uni_symbols[i].alt2;
    if (CJK_Uni_symbols[i].alt2 == code)
      return CJK_Uni_symbols[i].alt1;
  }
  return code;
}

// The longest suffix has 11 characters; the buffer for the full name in CIDFont_type2_open counts
// on that. A style outside 1 to 3 adds nothing.
static const char *style_suffix(int style) {
  return style == 1 ? ",Bold" : style == 2 ? ",Italic" : style == 3 ? ",BoldItalic" : "";
}

// Turns a CID into the character code to look up in the font's cmap table, or -1 when there is no
// single code. Without a CMap the CID is itself the code.
int32_t cid_to_code(CMap *cmap, uint16_t cid, int unicode_cmap) {
  if (!cmap)
    return cid;
  unsigned char inbuf[2] = {(unsigned char)(cid >> 8), (unsigned char)(cid & 0xff)};
  unsigned char outbuf[32];
  const unsigned char *p = inbuf;
  unsigned char *q = outbuf;
  size_t inbytesleft = 2, outbytesleft = 32;
  CMap_decode_char(cmap, &p, &inbytesleft, &q, &outbytesleft);
  // Input left over means the CMap did not take both bytes of the CID, so the output cannot be
  // used.
  if (inbytesleft != 0)
    return -1;
  size_t n = 32 - outbytesleft;
  if (n == 1)
    return outbuf[0];
  if (n == 2)
    return (outbuf[0] << 8) | outbuf[1];
  if (n == 4) {
    // Four bytes are a UTF-16 surrogate pair for a Unicode table: D8 3D DE 00 gives U+1F600. Two
    // separate characters, such as 00 41 00 42, leave the reader short of the fourth byte and are
    // refused, since one CID can select just one glyph here.
    if (unicode_cmap) {
      const unsigned char *r = outbuf;
      int32_t uc = UC_UTF16BE_decode_char(&r, outbuf + 4);
      if (r != outbuf + 4) {
        vdd_warning("CID=%u mapped to non-single Unicode characters...", cid);
        return -1;
      }
      return uc;
    }
    // For other tables the four bytes are one big-endian number. The casts keep the shift of the
    // top byte out of the sign bit of an int.
    return (int32_t)(((uint32_t)outbuf[0] << 24) | ((uint32_t)outbuf[1] << 16) |
                     ((uint32_t)outbuf[2] << 8) | outbuf[3]);
  }
  return -1;
}

// Finds the cached CMap that leads from the CIDs of a collection to the codes of
// known_encodings[select]. For Adobe, Japan1 and select 1 the first name tried is
// Adobe-Japan1-UCSms-UCS4, and the first one found is used.
CMap *find_tocode_cmap(const char *reg, const char *ord, int select) {
  if (!reg || !ord || select < 0 || select > KNOWN_ENCODINGS_MAX) {
    vdd_warning("Character set unknown.");
    return nullptr;
  }
  // CIDs of a UCS collection are already Unicode values, so no CMap is needed.
  // CIDFont_type2_dofont tests for this case before calling, because it treats a null result as a
  // failure.
  if (strcmp(ord, "UCS") == 0 && select <= WIN_UCS_INDEX_MAX)
    return nullptr;
  for (int i = 0; known_encodings[select].pdfnames[i]; i++) {
    const char *append = known_encodings[select].pdfnames[i];
    // The 3 extra bytes are the two hyphens and the terminator.
    size_t len = strlen(reg) + strlen(ord) + strlen(append) + 3;
    char *cmap_name = NEW(len, char);
    snprintf(cmap_name, len, "%s-%s-%s", reg, ord, append);
    int cmap_id = CMap_cache_find(cmap_name);
    free(cmap_name);
    if (cmap_id >= 0)
      return CMap_cache_get(cmap_id);
  }
  vdd_warning("Could not find CID-to-Code mapping for \"%s-%s\".", reg, ord);
  vdd_warning("I tried to load (one of) the following file(s):");
  for (int i = 0; known_encodings[select].pdfnames[i]; i++)
    vdd_message(" %s-%s-%s", reg, ord, known_encodings[select].pdfnames[i]);
  vdd_warning("Please check if this file exists.");
  return nullptr;
}

// Font units to thousandths of the em, rounded to the nearest whole number with halves going up:
// 1229 units at 2048 per em is 600.1 and gives 600.
static double scale_1000(double v, double upem) { return floor(v * 1000.0 / upem + 0.5); }

// Collects the widths of the used CIDs and writes them with the default width to the font
// dictionary. An em size of 0 is replaced by 1000 so that the scaling never divides by zero.
void add_TTCIDHMetrics(pdf_obj *fontdict, glyph_set *g, char *used_chars, uint16_t last_cid) {
  double upem = g->units_per_em ? g->units_per_em : 1000;
  double dw;
  // The default width of the glyph set counts only when it lies between 1 and the em size;
  // otherwise the width of glyph 0 serves.
  if (g->default_width > 0 && g->default_width <= g->units_per_em)
    dw = scale_1000(g->default_width, upem);
  else
    dw = scale_1000(g->entries[0].advance_width, upem);
  cid_widths widths;
  cid_widths_init(&widths);
  if (used_chars && cid_is_used(used_chars, 0))
    cid_widths_add(&widths, 0, scale_1000(g->entries[0].advance_width, upem), dw);
  for (unsigned cid = 1; cid <= last_cid; cid++) {
    if (!used_chars || !cid_is_used(used_chars, cid))
      continue;
    uint16_t idx = tt_get_index(g, (uint16_t)cid);
    // Index 0 for another CID means the subset has no glyph for it. It gets no width of its own,
    // so the default applies.
    if (cid != 0 && idx == 0)
      continue;
    cid_widths_add(&widths, cid, scale_1000(g->entries[idx].advance_width, upem), dw);
  }
  cid_widths_finish(&widths, fontdict, dw);
}

// Writes the vertical metrics: DW2 for the defaults and W2 for glyphs that differ from them. At
// 1000 units per em, a top bearing of 80 and a y_max of 800 put the vertical origin at 880.
void add_TTCIDVMetrics(pdf_obj *fontdict, glyph_set *g, char *used_chars, uint16_t last_cid) {
  double upem = g->units_per_em ? g->units_per_em : 1000;
  double defaultVertOriginY = scale_1000(g->default_advance_height - g->default_top_bearing, upem);
  double defaultAdvanceHeight = scale_1000(g->default_advance_height, upem);
  pdf_obj *w2_array = pdf_new_array();
  for (unsigned cid = 0; cid <= last_cid; cid++) {
    if (!cid_is_used(used_chars, cid))
      continue;
    uint16_t idx = tt_get_index(g, (uint16_t)cid);
    if (cid != 0 && idx == 0)
      continue;
    glyph_entry *e = &g->entries[idx];
    double advanceHeight = scale_1000(e->advance_height, upem);
    double vertOriginX = scale_1000(0.5 * e->advance_width, upem);
    double vertOriginY = scale_1000(e->top_bearing + e->y_max, upem);
    // The horizontal origin is not compared, because PDF already takes half the glyph's width when
    // W2 says nothing. Each exception is a range of one CID followed by three numbers.
    if (vertOriginY != defaultVertOriginY || advanceHeight != defaultAdvanceHeight) {
      pdf_add_array(w2_array, pdf_new_number(cid));
      pdf_add_array(w2_array, pdf_new_number(cid));
      // Vertical text advances down the page, so the displacement is negative.
      pdf_add_array(w2_array, pdf_new_number(-advanceHeight));
      pdf_add_array(w2_array, pdf_new_number(vertOriginX));
      pdf_add_array(w2_array, pdf_new_number(vertOriginY));
    }
  }
  // 880 and -1000 are the values a PDF reader assumes without DW2, so the entry is left out when
  // both match.
  if (defaultVertOriginY != 880 || defaultAdvanceHeight != 1000) {
    pdf_obj *an_array = pdf_new_array();
    pdf_add_array(an_array, pdf_new_number(defaultVertOriginY));
    pdf_add_array(an_array, pdf_new_number(-defaultAdvanceHeight));
    pdf_add_dict(fontdict, pdf_new_name("DW2"), an_array);
  }
  if (pdf_array_length(w2_array) > 0)
    pdf_add_dict(fontdict, pdf_new_name("W2"), pdf_ref_obj(w2_array));
  // The dictionary holds W2 by indirect reference, so the local hold is given up here; an empty
  // array is dropped unused.
  pdf_release_obj(w2_array);
}

/* Opens the TrueType file of a font entry; none with *errmsg set. */
static sfnt *open_ttf(const char *name, int index, ov_input_handle *handle, bool for_writing) {
  *handle = vdd_open_truetype_file(name);
  sfnt *sfont = nullptr;
  // A plain TrueType or TTC file is tried first, then a dfont. On success the caller owns both the
  // sfnt and the handle and must close both; on failure nothing stays open and the handle is 0.
  if (*handle) {
    sfont = sfnt_open(*handle);
  } else {
    *handle = vdd_open_dfont_file(name);
    if (!*handle) {
      if (for_writing)
        vdd_warning("Could not open TTF/dfont file: %s", name);
      return nullptr;
    }
    sfont = dfont_open(*handle, index);
  }
  if (!sfont) {
    if (for_writing)
      vdd_warning("Could not open TTF file: %s", name);
    ovstub_input_close(*handle);
    *handle = 0;
    return nullptr;
  }
  uint32_t offset = 0;
  // Works out where the table directory starts: at 0 in a single font, at the member's offset in a
  // collection, and at the offset found by dfont_open in a dfont.
  switch (sfont->type) {
  case SFNT_TYPE_TTC:
    offset = ttc_read_offset(sfont, index);
    if (offset == 0) {
      if (for_writing)
        vdd_warning("Invalid TTC index in %s.", name);
      goto fail;
    }
    break;
  case SFNT_TYPE_TRUETYPE:
    // A single font file has only member 0, so a higher index is refused instead of quietly giving
    // another font.
    if (index > 0) {
      if (for_writing)
        vdd_warning("Found TrueType font file while expecting TTC file (%s).", name);
      else
        vdd_warning("Invalid TTC index (not TTC font): %s", name);
      goto fail;
    }
    break;
  case SFNT_TYPE_DFONT: offset = sfont->offset; break;
  default:
    if (for_writing)
      vdd_warning("Not a TrueType/TTC font (%s)?", name);
    goto fail;
  }
  if (sfnt_read_table_directory(sfont, offset) < 0) {
    vdd_warning(for_writing ? "Could not read TrueType table directory (%s)."
                            : "Reading TrueType table directory failed.",
                name);
    goto fail;
  }
  return sfont;
// Shared exit once the sfnt is open: the sfnt is closed before the input it was opened on, as
// everywhere below.
fail:
  sfnt_close(sfont);
  ovstub_input_close(*handle);
  *handle = 0;
  return nullptr;
}

// Checks that the file can serve as a CIDFontType2 and fills in the font's name, collection,
// descriptor and resource. Every failure returns before the font entry is touched, but opt->embed
// may have been changed by then.
int CIDFont_type2_open(pdf_font *font, const char *name, int index, cid_options *opt) {
  if (!font || !opt)
    _ov_abort("CIDFont_type2_open: no font or options");
  ov_input_handle handle = 0;
  sfnt *sfont = open_ttf(name, index, &handle, false);
  if (!sfont)
    return -1;
  /* A collection member with CFF outlines is a CIDFontType0 font. */
  if (sfont->type == SFNT_TYPE_TTC && sfnt_find_table_pos(sfont, "CFF ") != 0) {
    sfnt_close(sfont);
    ovstub_input_close(handle);
    return -1;
  }
  char fontname[128];
  // The limit of 127 leaves the last byte of the buffer for the terminator. Without a PostScript
  // name the file name is used, cut to the same length.
  uint16_t namelen = tt_get_ps_fontname(sfont, fontname, 127);
  if (namelen == 0) {
    snprintf(fontname, sizeof fontname, "%s", name);
    namelen = (uint16_t)strlen(fontname);
  }
  fontname[namelen] = 0;
  /* NUL bytes inside the name are dropped. */
  int nulls = 0;
  size_t w = 0;
  // The name is packed in place; w never passes r, so no byte is overwritten before it is read.
  for (size_t r = 0; r < namelen; r++) {
    if (fontname[r] == 0)
      nulls++;
    else
      fontname[w++] = fontname[r];
  }
  fontname[w] = 0;
  if (nulls > 0)
    vdd_warning("Removed %d null character(s) from fontname --> %s", nulls, fontname);
  static const char *const endings[] = {"-WIN-RKSJ-H", "-WINP-RKSJ-H", "-WING-RKSJ-H",
                                        "-90pv-RKSJ-H"};
  // The name is cut at the first match, wherever it stands, so "Foo-WIN-RKSJ-H" becomes "Foo". A
  // name that begins with the ending is left alone, as cutting it would leave nothing.
  for (const char *ending : endings) {
    char *p = strstr(fontname, ending);
    if (p && p > fontname) {
      vdd_warning("Removed string \"%s\" from fontname \"%s\".", ending, fontname);
      *p = 0;
      break;
    }
  }
  if (fontname[0] == 0) {
    sfnt_close(sfont);
    ovstub_input_close(handle);
    vdd_warning("No valid character found in fontname string.");
    return -1;
  }
  // An embedded subset would carry the file's own outlines without the requested style, so the
  // style wins and the font is only referred to by its suffixed name.
  if (opt->embed && opt->style != 0) {
    vdd_warning("Embedding disabled due to style option for %s.", name);
    opt->embed = 0;
  }
  // Room for the longest style suffix, 11 characters, and the terminator.
  size_t len = strlen(fontname) + 12;
  char *full = NEW(len, char);
  snprintf(full, len, "%s%s", fontname, style_suffix(opt->style));

  // The embed flag is passed by address and may come back changed, so the choice between tagged
  // and plain name below has to follow this call.
  pdf_obj *descriptor = tt_get_fontdesc(sfont, &opt->embed, opt->stem_v, 0, name);
  if (!descriptor) {
    vdd_warning("Could not obtain necessary font info.");
    free(full);
    sfnt_close(sfont);
    ovstub_input_close(handle);
    return -1;
  }
  free(font->fontname);
  font->fontname = full;
  font->subtype = PDF_FONT_FONTTYPE_CIDTYPE2;
  // The strings are copied, so the font entry does not depend on the options. Without a registry
  // and ordering the collection stays as it was, and CIDFont_type2_dofont needs both to be set by
  // then.
  if (opt->csi.registry && opt->csi.ordering) {
    font->cid_collection.registry = xstrdup(opt->csi.registry);
    font->cid_collection.ordering = xstrdup(opt->csi.ordering);
    font->cid_collection.supplement = opt->csi.supplement;
  }
  font->resource = pdf_new_dict();
  pdf_add_dict(font->resource, pdf_new_name("Type"), pdf_new_name("Font"));
  pdf_add_dict(font->resource, pdf_new_name("Subtype"), pdf_new_name("CIDFontType2"));
  font->descriptor = descriptor;
  // An embedded subset is named with its tag, as in TAG+Name; the 2 extra bytes are the plus sign
  // and the terminator. Descriptor and resource must carry the same name.
  if (opt->embed) {
    pdf_font_make_uniqueTag(font->uniqueTag);
    size_t flen = strlen(font->uniqueTag) + strlen(font->fontname) + 2;
    char *tagged = NEW(flen, char);
    snprintf(tagged, flen, "%s+%s", font->uniqueTag, font->fontname);
    pdf_add_dict(font->descriptor, pdf_new_name("FontName"), pdf_new_name(tagged));
    pdf_add_dict(font->resource, pdf_new_name("BaseFont"), pdf_new_name(tagged));
    free(tagged);
  } else {
    pdf_add_dict(font->descriptor, pdf_new_name("FontName"), pdf_new_name(font->fontname));
    pdf_add_dict(font->resource, pdf_new_name("BaseFont"), pdf_new_name(font->fontname));
  }
  sfnt_close(sfont);
  ovstub_input_close(handle);
  return 0;
}

// Builds a new dictionary for the caller to hand on. Registry and ordering must not be null, since
// their lengths are taken.
static pdf_obj *new_csi_dict(const CIDSysInfo *csi) {
  pdf_obj *d = pdf_new_dict();
  pdf_add_dict(d, pdf_new_name("Registry"), pdf_new_string(csi->registry, strlen(csi->registry)));
  pdf_add_dict(d, pdf_new_name("Ordering"), pdf_new_string(csi->ordering, strlen(csi->ordering)));
  pdf_add_dict(d, pdf_new_name("Supplement"), pdf_new_number(csi->supplement));
  return d;
}

// How a CID leads to a glyph: as the glyph index itself, through a cached CMap that gives the
// index directly, or through a character code looked up in the font's cmap table.
enum { MODE_IDENTITY, MODE_CMAP, MODE_CODE };

// Finishes the font at the close: picks the way from CID to glyph, gathers the used glyphs, writes
// the metrics and, when embedding, the font program. A font that was never referenced is skipped
// with success.
int CIDFont_type2_dofont(pdf_font *font) {
  if (!font->reference)
    return 0;
  pdf_add_dict(font->resource, pdf_new_name("FontDescriptor"), pdf_ref_obj(font->descriptor));
  if (font->flags & PDF_FONT_FLAG_BUILTIN)
    return 0;
  const CIDSysInfo *csi = &font->cid_collection;
  pdf_add_dict(font->resource, pdf_new_name("CIDSystemInfo"), new_csi_dict(csi));
  // With fixed widths and no embedding nothing is needed from the font file, so it is not opened.
  if (!font->options.embed && (opt_flags_cidfont & CIDFONT_OPT_FIXED_WIDTHS)) {
    pdf_add_dict(font->resource, pdf_new_name("DW"), pdf_new_number(1000));
    return 0;
  }
  ov_input_handle handle = 0;
  sfnt *sfont = open_ttf(font->filename, font->index, &handle, true);
  if (!sfont)
    return -1;

  int mode = MODE_CODE;
  CMap *cmap = nullptr;
  tt_cmap *ttcmap = nullptr;
  int unicode_cmap = 0;
  if (strcmp(csi->registry, "Adobe") == 0 && strcmp(csi->ordering, "Identity") == 0) {
    mode = MODE_IDENTITY;
  } else {
    size_t len = strlen(csi->registry) + strlen(csi->ordering) + strlen(font->fontname) + 3;
    char *cmap_name = NEW(len, char);
    // A CMap cached under the collection and this font's name takes precedence over the font's own
    // cmap tables.
    snprintf(cmap_name, len, "%s-%s-%s", csi->registry, csi->ordering, font->fontname);
    int cmap_id = CMap_cache_find(cmap_name);
    free(cmap_name);
    if (cmap_id >= 0) {
      mode = MODE_CMAP;
      cmap = CMap_cache_get(cmap_id);
    } else {
      int i = 0;
      for (; i <= KNOWN_ENCODINGS_MAX; i++) {
        ttcmap = tt_cmap_read(sfont, known_encodings[i].platform, known_encodings[i].encoding);
        if (ttcmap)
          break;
      }
      if (!ttcmap) {
        vdd_warning("No usable TrueType cmap table found for font \"%s\".", font->filename);
        vdd_warning("CID character collection for this font is set to \"%s-%s\"", csi->registry,
                    csi->ordering);
        vdd_warning("Cannot continue without this...");
        sfnt_close(sfont);
        ovstub_input_close(handle);
        return -1;
      }
      // The index of the table found now decides two things: whether its codes are treated as
      // Unicode, and which CMap names find_tocode_cmap tries.
      unicode_cmap = i <= WIN_UCS_INDEX_MAX;
      // For a UCS collection on a Unicode table cmap stays null, which makes cid_to_code return
      // the CID as the code.
      if (!(strcmp(csi->ordering, "UCS") == 0 && unicode_cmap)) {
        cmap = find_tocode_cmap(csi->registry, csi->ordering, i);
        if (!cmap) {
          tt_cmap_release(ttcmap);
          sfnt_close(sfont);
          ovstub_input_close(handle);
          return -1;
        }
      }
    }
  }

  glyph_set *glyphs = tt_build_init();
  char *h_used = font->usedchars, *v_used = font->usedchars_v;
  unsigned last_cid = 0;
  // 8192 bytes hold one bit for each of the 65536 CIDs. Horizontal and vertical use are joined,
  // and later bytes overwrite the result, so the highest used CID remains.
  for (unsigned i = 0; i < 8192; i++) {
    unsigned char b = (unsigned char)((h_used ? h_used[i] : 0) | (v_used ? v_used[i] : 0));
    /* Bit 7 of a byte is its lowest CID: the byte's last CID is its
     * lowest set bit. */
    if (b) {
      // With i = 2 and b = 0x90, bits 7 and 4 stand for CIDs 16 and 19; the loop stops at bit 4
      // and gives 16 + 3 = 19.
      for (int k = 0; k <= 7; k++)
        if (b & (1 << k)) {
          last_cid = 8 * i + (7 - (unsigned)k);
          break;
        }
    }
  }
  /* The last CID of the 16-bit range has no room in the subset's glyph
   * count; it is left out with a warning. */
  if (last_cid >= 0xFFFF) {
    vdd_warning("CID 65535 is not supported in a TrueType subset; dropped.");
    last_cid = 0xFFFE;
  }

  // Gives the font's glyph index for a CID under the chosen mode, or 0 with a warning. Callers add
  // the CID even then, so it still gets a place in the subset.
  auto glyph_of = [&](unsigned cid) -> uint16_t {
    uint16_t gid = 0;
    int32_t code = (int32_t)cid;
    if (mode == MODE_IDENTITY) {
      gid = (uint16_t)cid;
    } else if (mode == MODE_CMAP) {
      unsigned char inbuf[2] = {(unsigned char)(cid >> 8), (unsigned char)cid}, outbuf[2];
      const unsigned char *p = inbuf;
      unsigned char *q = outbuf;
      size_t inleft = 2, outleft = 2;
      CMap_decode_char(cmap, &p, &inleft, &q, &outleft);
      // The CMap must use up both input bytes and fill both output bytes; a shorter result counts
      // as no glyph.
      gid = (inleft == 0 && outleft == 0) ? (uint16_t)((outbuf[0] << 8) | outbuf[1]) : 0;
    } else {
      code = cid_to_code(cmap, (uint16_t)cid, unicode_cmap);
      if (code < 0) {
        vdd_warning("Unable to map CID to code: CID=%u", cid);
        return 0;
      }
      gid = tt_cmap_lookup(ttcmap, (uint32_t)code);
      // The second try makes sense only for Unicode codes: a font without U+301C may have the same
      // sign at U+FF5E.
      if (gid == 0 && unicode_cmap) {
        uint16_t alt = fix_CJK_symbols((uint16_t)code);
        if (alt != code) {
          gid = tt_cmap_lookup(ttcmap, alt);
          if (gid)
            vdd_warning("Unicode char U+%04x replaced with U+%04x.", code, alt);
        }
      }
    }
    if (gid == 0)
      vdd_warning("Glyph missing in font. (CID=%u, code=0x%04x)", cid, (unsigned)code);
    return gid;
  };

  if (h_used) {
    // The CID is passed as the new glyph index, which is what keeps the Identity map true. CID 0
    // is not added here; the metrics read entry 0 of the set for it.
    for (unsigned cid = 1; cid <= last_cid; cid++)
      if (cid_is_used(h_used, cid))
        tt_add_glyph(glyphs, glyph_of(cid), (uint16_t)cid);
  }
  if (v_used && last_cid > 0) {
    otl_gsub *gsub_list = nullptr;
    // Vertical forms are looked up only when glyphs were found by character code; in the other
    // modes the CID already selects the glyph. vrt2 is preferred, and vert is tried only when it
    // cannot be added.
    if (mode == MODE_CODE) {
      gsub_list = otl_gsub_new();
      if (otl_gsub_add_feat(gsub_list, "*", "*", "vrt2", sfont) < 0) {
        if (otl_gsub_add_feat(gsub_list, "*", "*", "vert", sfont) < 0) {
          vdd_warning("GSUB feature vrt2/vert not found.");
          otl_gsub_release(gsub_list);
          gsub_list = nullptr;
        } else {
          otl_gsub_select(gsub_list, "*", "*", "vert");
        }
      } else {
        otl_gsub_select(gsub_list, "*", "*", "vrt2");
      }
    }
    for (unsigned cid = 1; cid <= last_cid; cid++) {
      // A CID has one glyph in the subset, so one also used horizontally keeps the glyph it got
      // above.
      if (!cid_is_used(v_used, cid) || (h_used && cid_is_used(h_used, cid)))
        continue;
      uint16_t gid = glyph_of(cid);
      if (gid != 0 && gsub_list)
        otl_gsub_apply(gsub_list, &gid);
      tt_add_glyph(glyphs, gid, (uint16_t)cid);
      // From here on h_used stands for both directions, so the metrics below cover the vertical
      // glyphs too. This changes the font's own usage map.
      if (h_used)
        cid_set_used(h_used, cid);
    }
    otl_gsub_release(gsub_list);
    if (!h_used)
      h_used = v_used;
  }
  // glyph_of reads this table, so it must not be called after this point.
  tt_cmap_release(ttcmap);

  // Embedding builds the subset tables; otherwise only the metrics are read, because the width
  // entries are needed either way.
  if (font->options.embed) {
    if (tt_build_tables(sfont, glyphs) < 0) {
      vdd_warning("Could not created FontFile stream.");
      tt_build_finish(glyphs);
      sfnt_close(sfont);
      ovstub_input_close(handle);
      return -1;
    }
    if (vdd_conf.verbose_level > 1)
      vdd_message("[%u glyphs (Max CID: %u)]", glyphs->count, last_cid);
  } else if (tt_get_metrics(sfont, glyphs) < 0) {
    vdd_warning("Reading glyph metrics failed...");
    tt_build_finish(glyphs);
    sfnt_close(sfont);
    ovstub_input_close(handle);
    return -1;
  }

  if (opt_flags_cidfont & CIDFONT_OPT_FIXED_WIDTHS) {
    pdf_add_dict(font->resource, pdf_new_name("DW"), pdf_new_number(1000));
  } else {
    // The metrics read the glyph set, so they have to be written before tt_build_finish.
    add_TTCIDHMetrics(font->resource, glyphs, h_used, (uint16_t)last_cid);
    if (font->needs_vertical_metrics)
      add_TTCIDVMetrics(font->resource, glyphs, h_used, (uint16_t)last_cid);
  }

  // PDF 2.0 deprecates CIDSet, so it is written for earlier versions only.
  if (pdf_check_version(2, 0) < 0) {
    uint16_t last_gid = glyphs->last_new_id;
    // One bit per glyph index, counting from 0: a last index of 19 needs 19 / 8 + 1 = 3 bytes.
    uint32_t size = (uint32_t)last_gid / 8 + 1;
    unsigned char *cidset = NEW(size, unsigned char);
    memset(cidset, 0, size);
    // The highest bit of a byte is its lowest index: index 10 falls in byte 1 with mask 0x20.
    // Every index from 1 to the last is marked, gaps between the used ones included.
    for (unsigned gid = 1; gid <= last_gid; gid++)
      cidset[gid / 8] |= (unsigned char)(1 << (7 - gid % 8));
    pdf_obj *cidset_stream = pdf_new_stream(STREAM_COMPRESS);
    pdf_add_stream(cidset_stream, cidset, (int)size);
    free(cidset);
    pdf_add_dict(font->descriptor, pdf_new_name("CIDSet"), pdf_ref_obj(cidset_stream));
    pdf_release_obj(cidset_stream);
  }
  tt_build_finish(glyphs);

  if (!font->options.embed) {
    sfnt_close(sfont);
    ovstub_input_close(handle);
    return 0;
  }
  // Tables for the embedded program; those marked 1 end the embedding when they are absent. Tags
  // have four characters, so the blank in "cvt " belongs to the name.
  static const struct {
    const char *name;
    int must_exist;
  } required_table[] = {{"OS/2", 0}, {"head", 1}, {"hhea", 1}, {"loca", 1},
                        {"maxp", 1}, {"name", 1}, {"glyf", 1}, {"hmtx", 1},
                        {"fpgm", 0}, {"cvt ", 0}, {"prep", 0}};
  for (const auto &t : required_table) {
    if (sfnt_require_table(sfont, t.name, t.must_exist) < 0) {
      vdd_warning("Some required TrueType table (%s) does not exist.", t.name);
      sfnt_close(sfont);
      ovstub_input_close(handle);
      return -1;
    }
  }
  // The stream is made from the open sfnt, so this has to come before both are closed.
  pdf_obj *fontfile = sfnt_create_FontFile_stream(sfont);
  sfnt_close(sfont);
  ovstub_input_close(handle);
  if (!fontfile) {
    vdd_warning("Could not created FontFile stream for \"%s\".", font->filename);
    return -1;
  }
  if (vdd_conf.verbose_level > 1)
    vdd_message("[%d bytes]", pdf_stream_length(fontfile));
  pdf_add_dict(font->descriptor, pdf_new_name("FontFile2"), pdf_ref_obj(fontfile));
  pdf_release_obj(fontfile);
  // Right only because each glyph was added under its CID; any renumbering of the subset would
  // need a real map here.
  pdf_add_dict(font->resource, pdf_new_name("CIDToGIDMap"), pdf_new_name("Identity"));
  return 0;
}
