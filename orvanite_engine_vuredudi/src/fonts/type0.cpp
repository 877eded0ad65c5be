/* Type0 fonts: the composite font dictionary over a CID font, always with an
 * Identity encoding, and its ToUnicode entry at the document's close. */
#include "fonts/type0.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "document/pdfresource.h"
#include "fonts/cid.h"
#include "fonts/cidtype0.h"
#include "fonts/otf_cmap.h"
#include "fonts/pdfencoding.h"
#include "fonts/pdffont.h"
#include "pdf/pdfobj.h"
#include "vdd_utils.h"

/* A CIDFontType0 opened from an OpenType file with CID-keyed CFF outlines,
 * whose charset gives each glyph its CID. */
static bool otf_cid_keyed_file(const pdf_font *cidfont) {
  // Either Type1 flag or the builtin flag rules the font out: what remains is a CIDFontType0 with
  // none of those other origins.
  return cidfont->subtype == PDF_FONT_FONTTYPE_CIDTYPE0 &&
         !(cidfont->flags & (CIDFONT_FLAG_TYPE1 | CIDFONT_FLAG_TYPE1C | PDF_FONT_FLAG_BUILTIN));
}

static char *tagged_name(pdf_font *cidfont) {
  // The 8 extra bytes hold a six-letter tag, the plus sign and the terminator, as in ABCDEF+Name.
  // The tag is used only for embedded fonts that have one. The caller frees the result.
  size_t len = strlen(cidfont->fontname) + 8;
  char *name = NEW(len, char);
  if (cidfont->options.embed && cidfont->uniqueTag[0])
    snprintf(name, len, "%s+%s", cidfont->uniqueTag, cidfont->fontname);
  else
    snprintf(name, len, "%s", cidfont->fontname);
  return name;
}

int pdf_font_open_type0(pdf_font *font, int cid_id, int wmode) {
  if (cid_id < 0)
    return -1;
  pdf_font *cidfont = pdf_get_font_data(cid_id);
  font->descendant = cid_id;
  font->wmode = wmode;
  char *name = tagged_name(cidfont);
  if (vdd_conf.verbose_level > 0)
    vdd_message("(CID:%s)", name);
  // The old name can go at this point, because the new one was built from the CID font's name and
  // not from this one.
  free(font->fontname);
  if (cidfont->subtype == PDF_FONT_FONTTYPE_CIDTYPE2) {
    // TrueType-based fonts use the name as it is and take over the allocation. The other branch
    // makes a longer copy with the encoding name added, such as ABCDEF+Name-Identity-H, and frees
    // the short one.
    font->fontname = name;
    const CIDSysInfo *csi = &cidfont->cid_collection;
    bool identity = csi->registry && csi->ordering && strcmp(csi->registry, "Adobe") == 0 &&
                    strcmp(csi->ordering, "Identity") == 0;
    // Vertical use is recorded apart from horizontal use, except for Adobe-Identity fonts, where
    // both directions share one set.
    font->usedchars =
        (wmode && !identity) ? CIDFont_get_usedchars_v(cidfont) : CIDFont_get_usedchars(cidfont);
  } else {
    size_t len = strlen(name) + 16;
    font->fontname = NEW(len, char);
    snprintf(font->fontname, len, "%s-%s", name, wmode ? "Identity-V" : "Identity-H");
    free(name);
    font->usedchars = CIDFont_get_usedchars(cidfont);
  }
  // The used-character table was obtained from the CID font, so the flag marks it as not belonging
  // to this font alone.
  font->flags |= PDF_FONT_FLAG_SHARED_USEDCHARS;
  if (wmode)
    cidfont->needs_vertical_metrics = 1;
  // These are the kinds of font whose ToUnicode map pdf_font_load_type0 may build from the font
  // file at the close. The two conditions have to be kept in step.
  if (cidfont->subtype == PDF_FONT_FONTTYPE_CIDTYPE2 || (cidfont->flags & CIDFONT_FLAG_TYPE1C) ||
      otf_cid_keyed_file(cidfont))
    otf_ToUnicode_prepare(cidfont->ident);
  font->resource = pdf_new_dict();
  pdf_add_dict(font->resource, pdf_new_name("Type"), pdf_new_name("Font"));
  pdf_add_dict(font->resource, pdf_new_name("Subtype"), pdf_new_name("Type0"));
  pdf_add_dict(font->resource, pdf_new_name("BaseFont"), pdf_new_name(font->fontname));
  // The encoding is an identity one, so the codes in the page text are the CIDs themselves, and
  // wmode only picks the writing direction.
  pdf_add_dict(font->resource, pdf_new_name("Encoding"),
               pdf_new_name(wmode ? "Identity-V" : "Identity-H"));
  return 0;
}

/* The identity Unicode CMap, generated rather than read from a file. */
static pdf_obj *pdf_read_ToUnicode_file_identity(void) {
  static const char header[] = "%!PS-Adobe-3.0 Resource-CMap\n"
                               "%%DocumentNeededResources: ProcSet (CIDInit)\n"
                               "%%IncludeResource: ProcSet (CIDInit)\n"
                               "%%BeginResource: CMap (Adobe-Identity-UCS2)\n"
                               "%%Title: (Adobe-Identity-UCS2 Adobe UCS2 0)\n"
                               "%%Version: 1.0\n"
                               "%%Copyright:\n"
                               "%% ---\n"
                               "%%EndComments\n"
                               "\n"
                               "/CIDInit /ProcSet findresource begin\n"
                               "\n"
                               "12 dict begin\n"
                               "\n"
                               "begincmap\n"
                               "\n"
                               "/CIDSystemInfo 3 dict dup begin\n"
                               "  /Registry (Adobe) def\n"
                               "  /Ordering (UCS2) def\n"
                               "  /Supplement 0 def\n"
                               "end def\n"
                               "\n"
                               "/CMapName /Adobe-Identity-UCS2 def\n"
                               "/CMapVersion 1.0 def\n"
                               "/CMapType 2 def\n"
                               "\n"
                               "1 begincodespacerange\n"
                               "<0000> <FFFF>\n"
                               "endcodespacerange\n";
  pdf_obj *stream = pdf_new_stream(STREAM_COMPRESS);
  pdf_add_stream(stream, header, (int)strlen(header));
  // Writes one bfrange block with a line per high byte, from one or two runs of them; a run whose
  // end lies below its start, such as 1 to 0, is empty. The count must equal the number of lines
  // written. High byte 4E gives <4E00> <4EFF> <4E00>, which maps 256 codes to themselves.
  auto block = [&](int count, int from, int to, int from2, int to2) {
    char line[64];
    snprintf(line, sizeof line, "\n%d beginbfrange\n", count);
    pdf_add_stream(stream, line, (int)strlen(line));
    for (int h = from; h <= to; h++) {
      snprintf(line, sizeof line, "<%02X00> <%02XFF> <%02X00>\n", h, h, h);
      pdf_add_stream(stream, line, (int)strlen(line));
    }
    for (int h = from2; h <= to2; h++) {
      snprintf(line, sizeof line, "<%02X00> <%02XFF> <%02X00>\n", h, h, h);
      pdf_add_stream(stream, line, (int)strlen(line));
    }
    // 12 is the length of the literal: ten letters and two newlines.
    pdf_add_stream(stream, "endbfrange\n\n", 12);
  };
  // A block may hold at most 100 ranges, so the 248 lines are split into 100, 100 and 48. The last
  // block has 16 lines for C8 to D7 and 32 for E0 to FF; D8 to DF are left out because they are
  // surrogates, not characters.
  block(100, 0x00, 0x63, 1, 0);
  block(100, 0x64, 0xC7, 1, 0);
  block(48, 0xC8, 0xD7, 0xE0, 0xFF);
  static const char trailer[] = "endcmap\n\nCMapName currentdict /CMap defineresource pop\n\n"
                                "end\nend\n\n%%EndResource\n%%EOF\n";
  pdf_add_stream(stream, trailer, (int)strlen(trailer));
  return stream;
}

pdf_obj *pdf_read_ToUnicode_file(const char *cmap_name) {
  if (!cmap_name)
    _ov_abort("pdf_read_ToUnicode_file: no CMap name");
  // A CMap already defined under this name is reused, so fonts that need the same one share a
  // single stream in the output.
  int res_id = pdf_findresource("CMap", cmap_name);
  if (res_id < 0) {
    // The identity map is generated, so it needs no file; other names are looked for as files.
    // When nothing is found, no resource is defined and the result is null.
    pdf_obj *stream = strcmp(cmap_name, "Adobe-Identity-UCS2") == 0
                          ? pdf_read_ToUnicode_file_identity()
                          : pdf_load_ToUnicode_stream(cmap_name);
    if (stream)
      res_id = pdf_defineresource("CMap", cmap_name, stream, PDF_RES_FLUSH_IMMEDIATE);
  }
  return res_id < 0 ? nullptr : pdf_get_resource_reference(res_id);
}

pdf_obj *try_load_ToUnicode_file(const char *cmap_base) {
  // Room for the longer suffix, -UTF16, and the terminator. The UTF16 map is tried first, and the
  // UCS2 map is used only when that is missing.
  size_t len = strlen(cmap_base) + 8;
  char *name = NEW(len, char);
  snprintf(name, len, "%s-UTF16", cmap_base);
  pdf_obj *tounicode = pdf_read_ToUnicode_file(name);
  if (!tounicode) {
    snprintf(name, len, "%s-UCS2", cmap_base);
    tounicode = pdf_read_ToUnicode_file(name);
  }
  free(name);
  return tounicode;
}

void pdf_font_load_type0(pdf_font *font) {
  // A font without a reference is skipped here, as there is no object to complete.
  if (!font || !font->reference)
    return;
  // An entry that is already present is kept, which also makes a second call harmless.
  if (pdf_lookup_dict(font->resource, "ToUnicode"))
    return;
  pdf_font *cidfont = pdf_get_font_data(font->descendant);
  /* Readers know the CIDs of the standard collections only with their own
   * CMap data, which many lack: a CID-keyed OpenType font of such a
   * collection (the Fandol fonts of Chinese documents) maps its CIDs back to
   * Unicode from its own charset and cmap. A CID font without a font file of
   * its own, or TrueType glyphs reached through the collection's CMaps, have
   * no such data here. */
  if (CIDFont_is_ACCFont(cidfont) && !otf_cid_keyed_file(cidfont))
    return;
  pdf_obj *tounicode = nullptr;
  if (CIDFont_is_UCSFont(cidfont)) {
    tounicode = pdf_read_ToUnicode_file("Adobe-Identity-UCS2");
    // When no stream can be had, the predefined name Identity-H takes its place, so this branch
    // always yields an entry.
    if (!tounicode)
      tounicode = pdf_new_name("Identity-H");
  } else {
    // The tagged name is passed on to the functions that build a map from the font; map files are
    // looked up by untagged names.
    char *fontname = tagged_name(cidfont);
    const CIDSysInfo *csi = &cidfont->cid_collection;
    bool identity = csi->registry && csi->ordering && strcmp(csi->registry, "Adobe") == 0 &&
                    strcmp(csi->ordering, "Identity") == 0;
    if (cidfont->subtype == PDF_FONT_FONTTYPE_CIDTYPE2) {
      // Identity CIDs carry no meaning outside the font, so their map must come from the font
      // file. For another collection the map is looked up by name: registry Reg and ordering Ord
      // give Reg-Ord-UTF16 and then Reg-Ord-UCS2.
      if (identity) {
        tounicode =
            otf_create_ToUnicode_stream(cidfont->ident, cidfont->index, fontname, font->usedchars);
      } else {
        // Two more characters, for the hyphen and the terminator.
        size_t len = strlen(csi->registry) + strlen(csi->ordering) + 2;
        char *cmap_base = NEW(len, char);
        snprintf(cmap_base, len, "%s-%s", csi->registry, csi->ordering);
        tounicode = try_load_ToUnicode_file(cmap_base);
        free(cmap_base);
      }
    } else if (cidfont->flags & CIDFONT_FLAG_TYPE1C) {
      tounicode =
          otf_create_ToUnicode_stream(cidfont->ident, cidfont->index, fontname, font->usedchars);
    } else if (cidfont->flags & CIDFONT_FLAG_TYPE1) {
      tounicode =
          CIDFont_type0_t1create_ToUnicode_stream(cidfont->ident, fontname, font->usedchars);
    } else {
      // A map file named after the font has priority over one built from the font's own data.
      tounicode = try_load_ToUnicode_file(cidfont->fontname);
      if (!tounicode)
        tounicode =
            otf_create_ToUnicode_stream(cidfont->ident, cidfont->index, fontname, font->usedchars);
    }
    free(fontname);
  }
  // A missing map is not fatal: the font is written without the entry, and only a warning is
  // given.
  if (tounicode)
    pdf_add_dict(font->resource, pdf_new_name("ToUnicode"), tounicode);
  else
    vdd_warning("Failed to load ToUnicode CMap for font \"%s\"", cidfont->filename);
}
