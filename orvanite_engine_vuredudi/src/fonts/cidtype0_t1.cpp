/* Type 1 fonts used as CID fonts: a PFB font mapped with a Unicode CMap
 * becomes a CIDFontType0 of the collection Adobe-Identity-0 whose CIDs are
 * the font's glyph indices in the order the Type 1 loader gives them. The
 * Unicode CMap is built from the glyph names; at the close the used glyphs
 * are converted to Type 2 charstrings and written as a CID-keyed CFF
 * program by the same writer as the OpenType CFF fonts, with widths and
 * descriptor values worked out from the glyphs themselves. */
#include "fonts/cidtype0.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fonts/agl.h"
#include "fonts/cff.h"
#include "fonts/cmap.h"
#include "fonts/cmap_write.h"
#include "fonts/pdffont.h"
#include "fonts/t1_char.h"
#include "fonts/t1_load.h"
#include "pdf/pdfobj.h"
#include "vdd_utils.h"

#define T1_FLAG_FIXEDPITCH (1 << 0)
#define T1_FLAG_SERIF (1 << 1)
#define T1_FLAG_SYMBOLIC (1 << 2)
#define T1_FLAG_ITALIC (1 << 6)
#define T1_FLAG_FORCEBOLD (1 << 18)

/* Room one converted charstring may take, and the step the buffer grows by. */
#define T1_CHARSTRING_ROOM 65536
#define T1_CHARSTRINGS_STEP 131072
#define T1_WIDTH_BINS 1001
#define T1_TOUNICODE_BUFSIZE 1022

/* The font's glyphs whose data the loader really found: both the declared
 * count and the CharStrings INDEX bound it. */
static uint32_t t1_glyph_count(cff_font *cff) {
  if (!cff->charsets)
    return 0;
  uint32_t count = cff->glyph_count;
  if (cff->charstrings && cff->charstrings->count < count)
    count = cff->charstrings->count;
  return count;
}

/* Loads the Type 1 file `name` in names-only mode; none when there is no
 * such file or it holds no glyphs. A damaged file ends the run inside the
 * loader. */
static cff_font *t1_open_names(const char *name) {
  ov_input_handle handle = vdd_open_type1_file(name);
  if (!handle)
    return nullptr;
  cff_font *cff = t1_load_font(nullptr, T1_LOAD_NAMES_ONLY, handle);
  if (cff && cff->charsets && vdd_keep_parsed_type1)
    t1_keep_font(name, handle, 0);
  ovstub_input_close(handle);
  if (cff && !cff->charsets) {
    cff_close(cff);
    return nullptr;
  }
  return cff;
}

int CIDFont_type0_open_from_t1(pdf_font *font, const char *name, int, cid_options *opt) {
  if (!name)
    return -1;
  cff_font *cff = t1_open_names(name);
  if (!cff)
    return -1;
  char *fontname = cff_get_name(cff);
  cff_close(cff);
  if (!fontname || !fontname[0]) {
    free(fontname);
    return -1;
  }
  if (opt->style != 0) {
    vdd_warning(",Bold, ,Italic, ... not supported for this type of font...");
    opt->style = 0;
  }
  /* The subset is always embedded: there is no font to refer to by name. */
  opt->embed = 1;

  free(font->fontname);
  font->fontname = fontname;
  font->subtype = PDF_FONT_FONTTYPE_CIDTYPE0;
  free(font->cid_collection.registry);
  free(font->cid_collection.ordering);
  font->cid_collection.registry = xstrdup("Adobe");
  font->cid_collection.ordering = xstrdup("Identity");
  font->cid_collection.supplement = 0;
  font->flags |= CIDFONT_FLAG_TYPE1;

  pdf_release_obj(font->resource);
  font->resource = pdf_new_dict();
  pdf_add_dict(font->resource, pdf_new_name("Type"), pdf_new_name("Font"));
  pdf_add_dict(font->resource, pdf_new_name("Subtype"), pdf_new_name("CIDFontType0"));
  pdf_font_make_uniqueTag(font->uniqueTag);
  size_t len = strlen(font->uniqueTag) + strlen(fontname) + 2;
  char *tagged = NEW(len, char);
  snprintf(tagged, len, "%s+%s", font->uniqueTag, fontname);
  pdf_release_obj(font->descriptor);
  font->descriptor = nullptr;
  pdf_obj *descriptor = pdf_font_get_descriptor(font);
  pdf_add_dict(descriptor, pdf_new_name("FontName"), pdf_new_name(tagged));
  pdf_add_dict(font->resource, pdf_new_name("BaseFont"), pdf_new_name(tagged));
  free(tagged);
  CIDFont_type0_add_CIDSystemInfo(font->resource, &font->cid_collection);
  return 0;
}

/* Descriptor values from the font's dictionaries and from the outlines of a
 * few telling glyphs; the space width becomes the default width. */
static void t1_get_font_attr(pdf_font *font, cff_font *cff) {
  double capheight = 680.0, ascent = 690.0, descent = -190.0;
  if (cff_dict_known(cff->top_dict, "FontBBox")) {
    capheight = ascent = cff_dict_get(cff->top_dict, "FontBBox", 3);
    descent = cff_dict_get(cff->top_dict, "FontBBox", 1);
  }
  cff_dict *priv = cff->private_dicts[0];
  double stemv = cff_dict_known(priv, "StdVW") ? cff_dict_get(priv, "StdVW", 0) : 88.0;
  double italicangle = cff_dict_known(cff->top_dict, "ItalicAngle")
                           ? cff_dict_get(cff->top_dict, "ItalicAngle", 0)
                           : 0.0;

  glyph_info gm;
  double spacewidth = 500.0;
  if (t1char_named_metrics(cff, "space", &gm))
    spacewidth = gm.wx;
  t1char_descriptor_heights(cff, &capheight, &ascent, &descent);
  if (spacewidth != 0.0) {
    cff_dict_add(priv, "defaultWidthX", 1);
    cff_dict_set(priv, "defaultWidthX", 0, spacewidth);
  }

  int flags = T1_FLAG_SYMBOLIC;
  if (italicangle != 0.0)
    flags |= T1_FLAG_ITALIC;
  if (cff_dict_known(priv, "ForceBold") && cff_dict_get(priv, "ForceBold", 0) != 0.0)
    flags |= T1_FLAG_FORCEBOLD;
  if (cff_dict_known(priv, "IsFixedPitch") && cff_dict_get(priv, "IsFixedPitch", 0) != 0.0)
    flags |= T1_FLAG_FIXEDPITCH;
  if (font->fontname && !strstr(font->fontname, "Sans"))
    flags |= T1_FLAG_SERIF;

  pdf_obj *descriptor = font->descriptor;
  pdf_add_dict(descriptor, pdf_new_name("CapHeight"), pdf_new_number(capheight));
  pdf_add_dict(descriptor, pdf_new_name("Ascent"), pdf_new_number(ascent));
  pdf_add_dict(descriptor, pdf_new_name("Descent"), pdf_new_number(descent));
  pdf_add_dict(descriptor, pdf_new_name("ItalicAngle"), pdf_new_number(italicangle));
  pdf_add_dict(descriptor, pdf_new_name("StemV"), pdf_new_number(stemv));
  pdf_add_dict(descriptor, pdf_new_name("Flags"), pdf_new_number(flags));
}

/* FontBBox of the descriptor, and DW and W of the CIDFont dictionary. Every
 * width that is not the default gets its own entry "c c w". */
static void add_metrics(pdf_font *font, cff_font *cff, const uint16_t *map, const double *widths,
                        uint16_t last_cid, double default_width) {
  if (cff_dict_known(cff->top_dict, "FontBBox")) {
    pdf_obj *bbox = pdf_new_array();
    for (int i = 0; i < 4; i++)
      pdf_add_array(bbox, pdf_new_number(floor(cff_dict_get(cff->top_dict, "FontBBox", i) + 0.5)));
    pdf_add_dict(font->descriptor, pdf_new_name("FontBBox"), bbox);
  } else {
    vdd_warning("No FontBBox found: %s", font->filename);
  }
  const char *used = font->usedchars;
  pdf_obj *w_array = pdf_new_array();
  for (uint32_t cid = 0; cid <= last_cid; cid++) {
    if (!cid_is_used(used, cid))
      continue;
    double width = widths[map[cid]];
    if (width == default_width)
      continue;
    pdf_add_array(w_array, pdf_new_number(cid));
    pdf_add_array(w_array, pdf_new_number(cid));
    pdf_add_array(w_array, pdf_new_number(floor(width + 0.5)));
  }
  pdf_add_dict(font->resource, pdf_new_name("DW"), pdf_new_number(default_width));
  if (pdf_array_length(w_array) > 0)
    pdf_add_dict(font->resource, pdf_new_name("W"), pdf_ref_obj(w_array));
  pdf_release_obj(w_array);
}

int CIDFont_type0_t1dofont(pdf_font *font) {
  if (!font->reference)
    return 0;
  pdf_add_dict(font->resource, pdf_new_name("FontDescriptor"), pdf_ref_obj(font->descriptor));
  ov_input_handle handle = vdd_open_type1_file(font->filename);
  if (!handle) {
    vdd_warning("Type1: Could not open Type1 font.");
    return -1;
  }
  cff_font *cff = t1_load_font_kept(font->filename, nullptr, handle);
  ovstub_input_close(handle);
  if (!cff || t1_glyph_count(cff) == 0 || !cff->charstrings) {
    vdd_warning("Could not read Type 1 font...");
    cff_close(cff);
    return -1;
  }
  cff_set_name(cff, font->fontname);

  t1_get_font_attr(font, cff);
  cff_dict *priv = cff->private_dicts[0];
  double default_width =
      cff_dict_known(priv, "defaultWidthX") ? cff_dict_get(priv, "defaultWidthX", 0) : 0.0;
  double nominal_width =
      cff_dict_known(priv, "nominalWidthX") ? cff_dict_get(priv, "nominalWidthX", 0) : 0.0;

  char *used = CIDFont_get_usedchars(font);
  uint32_t glyph_count = t1_glyph_count(cff);
  uint16_t num_glyphs = 0, last_cid = 0;
  CIDFont_type0_count_used(used, glyph_count, &num_glyphs, &last_cid);

  uint16_t *map = NEW((uint32_t)last_cid + 1, uint16_t);
  memset(map, 0, ((size_t)last_cid + 1) * sizeof(uint16_t));
  cff_charsets *charset = NEW(1, cff_charsets);
  memset(charset, 0, sizeof *charset);
  charset->format = 0;
  charset->count = (card16)(num_glyphs - 1);
  charset->glyphs = NEW(num_glyphs, s_SID);
  {
    uint16_t k = 0;
    for (uint32_t g = 0; g <= last_cid; g++) {
      if (!cid_is_used(used, g))
        continue;
      map[g] = k;
      if (k > 0)
        charset->glyphs[k - 1] = (s_SID)g;
      k++;
    }
  }
  cff_release_charsets(cff->charsets);
  cff->charsets = charset;
  cff_release_fdselect(cff->fdselect);
  cff->fdselect = CIDFont_type0_one_fd(cff, font->fontname, last_cid);
  cff_dict_add(cff->top_dict, "CharStrings", 1);

  cff_index *src = cff->charstrings;
  cff_index *charstrings = cff_new_index(num_glyphs);
  size_t max = T1_CHARSTRINGS_STEP;
  charstrings->data = NEW(max, uint8_t);
  l_offset size = 0;
  double *widths = NEW(num_glyphs, double);
  uint32_t histogram[T1_WIDTH_BINS];
  memset(histogram, 0, sizeof histogram);
  uint16_t k = 0;
  for (uint32_t g = 0; g <= last_cid; g++) {
    if (!cid_is_used(used, g))
      continue;
    if (max - size <= T1_CHARSTRING_ROOM) {
      max += T1_CHARSTRINGS_STEP;
      charstrings->data = RENEW(charstrings->data, max, uint8_t);
    }
    glyph_info gm;
    int len = t1char_convert_charstring(charstrings->data + size, T1_CHARSTRING_ROOM,
                                        src->data + src->offsets[g] - 1,
                                        (int)(src->offsets[g + 1] - src->offsets[g]),
                                        cff->local_subrs[0], &gm, default_width, nominal_width);
    if (gm.seac) {
      /* The base and accent glyphs would have to be CIDs of their own. */
      vdd_warning("The \"seac\" command for an accented character found: %s", font->filename);
      cff_release_index(charstrings);
      free(widths);
      free(map);
      cff_close(cff);
      return -1;
    }
    charstrings->offsets[k] = size + 1;
    size += (l_offset)len;
    widths[k] = gm.wx;
    if (gm.wx >= 0.0 && gm.wx <= 1000.0)
      histogram[(int)gm.wx]++;
    k++;
  }
  charstrings->offsets[num_glyphs] = size + 1;
  cff_release_index(cff->charstrings);
  cff->charstrings = charstrings;

  /* The most frequent width, the smallest of equally frequent ones. */
  double dw = default_width;
  uint32_t best = 0;
  for (int w = 0; w < T1_WIDTH_BINS; w++) {
    if (histogram[w] > best) {
      best = histogram[w];
      dw = w;
    }
  }
  add_metrics(font, cff, map, widths, last_cid, dw);
  free(widths);
  free(map);

  /* The converted charstrings call no subroutines. */
  cff_release_index(cff->local_subrs[0]);
  cff->local_subrs[0] = nullptr;
  cff_dict_remove(priv, "Subrs");
  cff_add_string(cff, "Adobe", 1);
  cff_add_string(cff, "Identity", 1);
  cff_dict_update(cff->top_dict, cff);
  cff_dict_update(priv, cff);
  cff_update_string(cff);
  cff_dict_add(cff->top_dict, "ROS", 3);
  cff_dict_set(cff->top_dict, "ROS", 0, cff_get_sid(cff, "Adobe"));
  cff_dict_set(cff->top_dict, "ROS", 1, cff_get_sid(cff, "Identity"));
  cff_dict_set(cff->top_dict, "ROS", 2, 0);
  cff->glyph_count = num_glyphs;
  cff->flags = CFF_KIND_CID;

  int length = write_fontfile(font, cff);
  if (vdd_conf.verbose_level > 1)
    vdd_message("[%u glyphs][%d bytes]", (unsigned)num_glyphs, length);
  cff_close(cff);
  if (pdf_check_version(2, 0) < 0)
    CIDFont_type0_add_CIDSet(font, used, last_cid);
  return 0;
}

#define T1_UNICODE_LIMIT 0x110000

/* One code-to-CID mapping from the UCS-4 code of a code point. The glyph
 * lists repeat most names, and fonts have several names for one character:
 * the first glyph found keeps the code, quietly, as the CMap would keep it
 * with a warning for each repetition. */
static void add_ucs4_mapping(CMap *cmap, uint8_t *mapped, int32_t ucv, uint16_t gid) {
  if (ucv < 0)
    return;
  if (ucv < T1_UNICODE_LIMIT) {
    uint8_t bit = (uint8_t)(1 << (ucv % 8));
    if (mapped[ucv / 8] & bit)
      return;
    mapped[ucv / 8] |= bit;
  }
  unsigned char src[4] = {(unsigned char)(ucv >> 24), (unsigned char)(ucv >> 16),
                          (unsigned char)(ucv >> 8), (unsigned char)ucv};
  CMap_add_cidchar(cmap, src, 4, gid);
}

int t1_load_UnicodeCMap(const char *font_name, const char *otl_tags, int wmode) {
  if (!font_name)
    return -1;
  size_t len = strlen(font_name) + 16;
  char *cmap_name = NEW(len, char);
  snprintf(cmap_name, len, "%s-UCS4-%s", font_name, wmode ? "V" : "H");
  /* The CMap depends on the file alone: one built before is taken as it is. */
  int cmap_id = CMap_cache_find(cmap_name);
  if (cmap_id < 0) {
    cff_font *cff = t1_open_names(font_name);
    if (!cff) {
      free(cmap_name);
      return -1;
    }
    CMap *cmap = CMap_new();
    CMap_set_name(cmap, cmap_name);
    CMap_set_type(cmap, CMAP_TYPE_CODE_TO_CID);
    CMap_set_wmode(cmap, wmode);
    static const unsigned char lo[4] = {0x00, 0x00, 0x00, 0x00};
    static const unsigned char hi[4] = {0x7f, 0xff, 0xff, 0xff};
    CMap_add_codespacerange(cmap, lo, hi, 4);
    CMap_set_CIDSysInfo(cmap, &CSI_IDENTITY);
    uint8_t *mapped = NEW(T1_UNICODE_LIMIT / 8, uint8_t);
    memset(mapped, 0, T1_UNICODE_LIMIT / 8);
    uint32_t glyph_count = t1_glyph_count(cff);
    for (uint32_t gid = 1; gid < glyph_count; gid++) {
      char *glyph = cff_get_glyphname(cff, (card16)gid);
      if (!glyph)
        continue;
      char *suffix = nullptr;
      char *name = agl_chop_suffix(glyph, &suffix);
      if (name && !suffix) {
        if (agl_name_is_unicode(name)) {
          int32_t ucv = agl_name_convert_unicode(name);
          add_ucs4_mapping(cmap, mapped, ucv, (uint16_t)gid);
        } else {
          agl_name *agln = agl_lookup_list(name);
          if (!agln)
            vdd_warning("Glyph \"%s\" inaccessible (no Unicode mapping)", glyph);
          for (; agln; agln = agln->alternate) {
            if (agln->code_point_count > 1)
              vdd_warning("Glyph \"%s\" inaccessible (composite character)", glyph);
            else if (agln->code_point_count == 1)
              add_ucs4_mapping(cmap, mapped, agln->code_points[0], (uint16_t)gid);
          }
        }
      }
      free(name);
      free(suffix);
      free(glyph);
    }
    free(mapped);
    cff_close(cff);
    /* Without a single mapping the CMap is no CMap at all. */
    cmap_id = CMap_is_valid(cmap) ? CMap_cache_add(cmap) : -1;
    if (cmap_id < 0) {
      vdd_warning("Failed to create Unicode charmap for font \"%s\".", font_name);
      CMap_release(cmap);
      free(cmap_name);
      return -1;
    }
  }
  free(cmap_name);
  if (otl_tags)
    vdd_warning("Glyph substitution not supported for Type1 font yet...");
  return cmap_id;
}

pdf_obj *CIDFont_type0_t1create_ToUnicode_stream(const char *filename, const char *fontname,
                                                 const char *used_chars) {
  if (!filename || !fontname || !used_chars)
    _ov_abort("ToUnicode CMap of a Type 1 CID font asked for without its font");
  cff_font *cff = t1_open_names(filename);
  if (!cff)
    return nullptr;
  size_t len = strlen(fontname) + 8;
  char *cmap_name = NEW(len, char);
  snprintf(cmap_name, len, "%s-UTF16", fontname);
  CMap *cmap = CMap_new();
  CMap_set_name(cmap, cmap_name);
  CMap_set_wmode(cmap, 0);
  CMap_set_type(cmap, CMAP_TYPE_TO_UNICODE);
  CMap_set_CIDSysInfo(cmap, &CSI_UNICODE);
  static const unsigned char lo[2] = {0x00, 0x00}, hi[2] = {0xff, 0xff};
  CMap_add_codespacerange(cmap, lo, hi, 2);

  int total_fails = 0, named = 0;
  uint32_t glyph_count = t1_glyph_count(cff);
  unsigned char buf[T1_TOUNICODE_BUFSIZE];
  for (uint32_t gid = 1; gid < glyph_count; gid++) {
    if (!cid_is_used(used_chars, gid))
      continue;
    s_SID sid = cff_charsets_lookup_inverse(cff, (card16)gid);
    if (sid == 0)
      continue;
    char *glyph = cff_get_string(cff, sid);
    if (!glyph)
      continue;
    named++;
    unsigned char *p = buf;
    int fails = 0;
    int32_t n = agl_sput_UTF16BE(glyph, &p, buf + sizeof buf, &fails);
    if (n >= 1 && fails == 0) {
      unsigned char code[2] = {(unsigned char)(gid >> 8), (unsigned char)gid};
      CMap_add_bfchar(cmap, code, 2, buf, (size_t)n);
    } else {
      total_fails += fails;
    }
    free(glyph);
  }
  cff_close(cff);

  pdf_obj *ref = nullptr;
  if (total_fails != 0 && total_fails >= named / 10) {
    vdd_warning("%d glyph names (out of %d) missing Unicode mapping.", total_fails, named);
    vdd_warning("ToUnicode CMap \"%s-UTF16\" removed.", fontname);
  } else {
    pdf_obj *stream = CMap_create_stream(cmap);
    if (stream) {
      ref = pdf_ref_obj(stream);
      pdf_release_obj(stream);
    }
  }
  CMap_release(cmap);
  free(cmap_name);
  return ref;
}
