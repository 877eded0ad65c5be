/* TrueType simple fonts: a TeX font mapped to a TrueType file becomes a PDF
 * TrueType font whose subset holds the used codes' glyphs behind a one-byte
 * Mac Roman cmap. Glyphs are found through the font's own Mac Roman cmap
 * (no encoding) or through the encoding's glyph names. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fonts/agl.h"
#include "fonts/pdfencoding.h"
#include "fonts/pdffont.h"
#include "fonts/sfnt.h"
#include "fonts/tt_aux.h"
#include "fonts/tt_cmap.h"
#include "fonts/tt_glyf.h"
#include "fonts/tt_gsub.h"
#include "fonts/tt_post.h"
#include "fonts/tt_table.h"
#include "pdf/pdfobj.h"
#include "vdd_utils.h"

/* Opens the TrueType file (or dfont) with its directory read; none with
 * *why set to the failing step. */
static sfnt *open_tt(const char *ident, int index, ov_input_handle *handle, int *why) {
  *why = 0;
  *handle = vdd_open_truetype_file(ident);
  // *why is 1 when no file opens, 2 when the file is not readable as an sfnt, and 3 for a bad
  // collection index. The value 4, an unexpected font type, comes with a usable sfont, so callers
  // have to test it apart from the null result.
  sfnt *sfont = nullptr;
  if (*handle) {
    sfont = sfnt_open(*handle);
  } else {
    *handle = vdd_open_dfont_file(ident);
    if (!*handle) {
      *why = 1;
      return nullptr;
    }
    sfont = dfont_open(*handle, index);
  }
  if (!sfont) {
    *why = 2;
    // On failure the handle is closed here; on success the caller must close both the sfont and
    // the handle.
    ovstub_input_close(*handle);
    *handle = 0;
    return nullptr;
  }
  uint32_t offset = sfont->offset;
  // A collection holds several fonts, so the directory offset has to come from the one that index
  // selects; 0 means there is none.
  if (sfont->type == SFNT_TYPE_TTC) {
    offset = ttc_read_offset(sfont, index);
    if (offset == 0) {
      *why = 3;
      sfnt_close(sfont);
      ovstub_input_close(*handle);
      *handle = 0;
      return nullptr;
    }
  } else if (sfont->type != SFNT_TYPE_TRUETYPE && sfont->type != SFNT_TYPE_DFONT) {
    *why = 4;
  }
  // Table lookups by the callers depend on this directory, so it is read before sfont is handed
  // over, for type 4 as well.
  sfnt_read_table_directory(sfont, offset);
  return sfont;
}

// First step for a font: settles its name, subtype and descriptor without touching glyphs, which
// pdf_font_load_truetype does later from a fresh open. The font record is changed only after the
// last failure exit, so a result of -1 leaves it as it was. A file that cannot be found returns -1
// without a warning.
int pdf_font_open_truetype(pdf_font *font, const char *ident, int index, int encoding_id,
                           int embedding) {
  (void)encoding_id;
  ov_input_handle handle;
  int why;
  sfnt *sfont = open_tt(ident, index, &handle, &why);
  if (!sfont) {
    if (why == 2)
      vdd_warning("Could not open TrueType font: %s", ident);
    else if (why == 3)
      vdd_warning("Invalid TTC index in %s.", ident);
    return -1;
  }
  char fontname[256];
  uint16_t len = sfnt_find_table_pos(sfont, "name") ? tt_get_ps_fontname(sfont, fontname, 255) : 0;
  // Without a usable name in the font, the identifier stands in, cut to 255 characters.
  if (len == 0) {
    snprintf(fontname, sizeof fontname, "%s", ident);
    len = (uint16_t)strlen(fontname);
  }
  // Drops zero bytes in place, so a name stored as two-byte characters, such as 00 41 00 42,
  // becomes "AB". The write position w never passes r.
  size_t w = 0;
  for (size_t r = 0; r < len; r++)
    if (fontname[r])
      fontname[w++] = fontname[r];
  fontname[w] = 0;
  if (w == 0) {
    vdd_warning("Can't find valid fontname for \"%s\".", ident);
    sfnt_close(sfont);
    ovstub_input_close(handle);
    return -1;
  }
  // embedding goes in by address, so it is tested after this call and not before.
  pdf_obj *tmp = tt_get_fontdesc(sfont, &embedding, -1, 1, fontname);
  sfnt_close(sfont);
  ovstub_input_close(handle);
  if (!embedding) {
    pdf_release_obj(tmp);
    vdd_warning("Font file=\"%s\" can't be embedded due to liscence restrictions.", ident);
    return -1;
  }
  free(font->fontname);
  font->fontname = xstrdup(fontname);
  font->subtype = PDF_FONT_FONTTYPE_TRUETYPE;
  pdf_merge_dict(pdf_font_get_descriptor(font), tmp);
  pdf_release_obj(tmp);
  pdf_obj *fontdict = pdf_font_get_resource(font);
  (void)fontdict;
  return 0;
}

/* Glyph mapper of the encoding path. */
struct glyph_mapper {
  // May be null; resolve_glyph can then use nothing but the post table.
  tt_cmap *cmap;
  // Holds the substitution features loaded so far; composeglyph and selectglyph add to it when a
  // feature is first needed.
  otl_gsub *gsub;
  // Source for features loaded on demand, so it must stay open while the mapper is in use.
  sfnt *sfont;
  // Asked first by both resolvers; null skips straight to the other methods.
  post_record *post;
};

// Replaces a run of glyphs by one ligature glyph. With feat, that single feature is used; without
// it, a pattern naming several ligature and composition features. Returns -1 when there is no
// substitution data or no match.
static int composeglyph(const uint16_t *glyphs, int n, const char *feat, glyph_mapper *gm,
                        uint16_t *gid) {
  char t[5] = "    ";
  const char *pattern;
  if (feat && feat[0]) {
    // Feature tags are four characters, padded with spaces, so "ab" becomes "ab  " and anything
    // longer cannot be a tag.
    if (strlen(feat) > 4)
      return -1;
    memcpy(t, feat, strlen(feat));
    pattern = t;
  } else {
    pattern = "(?lig|lig?|?cmp|cmp?|frac|afrc)";
  }
  if (!gm->gsub)
    return -1;
  // Selecting works for features loaded already; if it fails, the feature is loaded from the font
  // and selected again.
  if (otl_gsub_select(gm->gsub, "*", "*", pattern) < 0) {
    if (vdd_conf.verbose_level > 1)
      vdd_message("\ntrutype>> Try loading OTL GSUB for \"*.*.%s\"...", pattern);
    if (otl_gsub_add_feat(gm->gsub, "*", "*", pattern, gm->sfont) < 0 ||
        otl_gsub_select(gm->gsub, "*", "*", pattern) < 0)
      return -1;
  }
  return otl_gsub_apply_lig(gm->gsub, glyphs, (uint16_t)n, gid);
}

// Applies a glyph name suffix as a substitution. The suffix is tried as a feature, through its
// mapped tag or directly when it has at most four characters, and then as a feature name with an
// alternate number. On -1, *out may simply hold the input glyph, so callers must look at the
// result.
static int selectglyph(uint16_t in, const char *suffix, glyph_mapper *gm, uint16_t *out) {
  *out = in;
  if (!suffix || !suffix[0] || !gm->gsub)
    return -1;
  char t[5] = "    ";
  const char *tag = agl_suffix_to_otltag(suffix);
  if (tag) {
    if (!tag[0] || strlen(tag) > 4)
      return -1;
    memcpy(t, tag, strlen(tag));
  } else if (strlen(suffix) <= 4) {
    memcpy(t, suffix, strlen(suffix));
  } else {
    // Too long for a tag: skips the feature attempt and leaves the suffix to the split below.
    t[0] = 0;
  }
  if (t[0]) {
    if (otl_gsub_select(gm->gsub, "*", "*", t) >= 0 ||
        (otl_gsub_add_feat(gm->gsub, "*", "*", t, gm->sfont) == 0 &&
         otl_gsub_select(gm->gsub, "*", "*", t) >= 0)) {
      uint16_t g = in;
      if (otl_gsub_apply(gm->gsub, &g) == 0) {
        *out = g;
        return 0;
      }
      // The feature exists but does not cover this glyph, so the suffix is not reinterpreted as a
      // numbered alternate.
      if (tag || strlen(suffix) <= 4)
        return -1;
    }
  }
  /* Alternates: salt2 is the second alternate of "salt". */
  size_t len = strlen(suffix), d = len;
  // Splits off trailing digits. "salt2" gives d = 4 and n = 2; "ss01" gets here only if no such
  // feature could be selected, and then reads as "ss" with n = 1.
  while (d > 0 && suffix[d - 1] >= '0' && suffix[d - 1] <= '9')
    d--;
  if (d == len || d < 2 || d > 4)
    return -1;
  int n = atoi(suffix + d);
  char at[5] = "    ";
  memcpy(at, suffix, d);
  // Alternates are numbered from 1 in names and from 0 in the call below; 0 would wrap to 65535
  // there.
  if (n < 1)
    return -1;
  if (otl_gsub_select(gm->gsub, "*", "*", at) < 0 &&
      (otl_gsub_add_feat(gm->gsub, "*", "*", at, gm->sfont) < 0 ||
       otl_gsub_select(gm->gsub, "*", "*", at) < 0))
    return -1;
  uint16_t g = in;
  if (otl_gsub_apply_alt(gm->gsub, (uint16_t)(n - 1), &g) < 0)
    return -1;
  *out = g;
  return 0;
}

// Finds a glyph through the glyph list, walking a name's alternates until one yields a non-zero
// id. Entries with a suffix resolve their base name by recursion and then apply the suffix. *gid
// is written only once the walk is done.
static int findparanoiac(const char *name, uint16_t *gid, glyph_mapper *gm, int depth) {
  /* The glyph list's entries may refer to each other; a bounded depth keeps
   * a cycle in a glyph list file from recursing forever. */
  if (depth > 16)
    return -1;
  uint16_t idx = 0;
  for (agl_name *agln = agl_lookup_list(name); agln && idx == 0; agln = agln->alternate) {
    if (agln->suffix) {
      if (findparanoiac(agln->name, &idx, gm, depth + 1) < 0)
        return -1;
      uint16_t sel;
      if (selectglyph(idx, agln->suffix, gm, &sel) < 0) {
        vdd_warning("Variant \"%s\" for glyph \"%s\" might not be found.", agln->suffix,
                    agln->name);
        vdd_warning("Using glyph name without suffix instead...");
      } else {
        idx = sel;
      }
    } else if (agln->code_point_count == 1) {
      // A code point missing from the cmap gives 0, which keeps the loop going to the next
      // alternate.
      idx = tt_cmap_lookup(gm->cmap, (uint32_t)agln->code_points[0]);
    } else if (agln->code_point_count > 1) {
      uint16_t glyphs[AGL_MAX_UNICODES];
      int n = 0;
      // Stops at the first code point without a glyph. n then stays short of the count, composing
      // is skipped and idx remains 0.
      for (; n < agln->code_point_count; n++) {
        glyphs[n] = tt_cmap_lookup(gm->cmap, (uint32_t)agln->code_points[n]);
        if (glyphs[n] == 0)
          break;
      }
      if (n == agln->code_point_count && composeglyph(glyphs, n, nullptr, gm, &idx) < 0)
        idx = 0;
    }
  }
  *gid = idx;
  return idx == 0 ? -1 : 0;
}

// Tries the post table with the full name first, then the cmap with the name less its suffix:
// directly for names that spell a code point, through the glyph list for others. Id 0 counts as
// not found throughout.
static int resolve_glyph(const char *glyphname, uint16_t *gid, glyph_mapper *gm) {
  *gid = gm->post ? tt_lookup_post_table(gm->post, glyphname) : 0;
  if (*gid > 0)
    return 0;
  if (!gm->cmap)
    return -1;
  char *suffix = nullptr;
  char *name = agl_chop_suffix(glyphname, &suffix);
  if (!name) {
    free(suffix);
    return -1;
  }
  int error;
  if (agl_name_is_unicode(name)) {
    *gid = tt_cmap_lookup(gm->cmap, (uint32_t)agl_name_convert_unicode(name));
    error = *gid == 0 ? -1 : 0;
  } else {
    error = findparanoiac(name, gid, gm, 0);
  }
  // A suffix that cannot be applied is not an error; the base glyph is kept after a warning.
  if (!error && suffix) {
    uint16_t sel;
    if (selectglyph(*gid, suffix, gm, &sel) < 0) {
      vdd_warning("Variant \"%s\" for glyph \"%s\" might not be found.", suffix, name);
      vdd_warning("Using glyph name without suffix instead...");
    } else {
      *gid = sel;
    }
  }
  free(name);
  free(suffix);
  return error;
}

// Handles names joined by underscores. Unless the post table knows the whole name, the parts
// before the first dot are resolved one by one and composed: "f_f_i.liga" resolves f, f and i and
// joins them with the feature "liga".
static int resolve_composite(const char *glyphname, uint16_t *gid, glyph_mapper *gm) {
  *gid = gm->post ? tt_lookup_post_table(gm->post, glyphname) : 0;
  if (*gid > 0)
    return 0;
  const char *dot = strchr(glyphname, '.');
  size_t baselen = dot ? (size_t)(dot - glyphname) : strlen(glyphname);
  const char *suffix = dot ? dot + 1 : nullptr;
  uint16_t glyphs[32];
  int n = 0;
  size_t start = 0;
  char comp[256];
  while (start < baselen) {
    size_t end = start;
    // An underscore separates parts only when something follows it, so a trailing one stays in the
    // last part.
    while (end < baselen && !(glyphname[end] == '_' && end + 1 < baselen))
      end++;
    if (n >= 32)
      _ov_abort("Uh ah...");
    size_t clen = end - start < sizeof comp - 1 ? end - start : sizeof comp - 1;
    memcpy(comp, glyphname + start, clen);
    comp[clen] = 0;
    // One missing part fails the whole name, since a ligature needs its full glyph run.
    if (resolve_glyph(comp, &glyphs[n], gm) < 0) {
      vdd_warning("Could not resolve glyph \"%s\" (%dth component of glyph \"%s\").", comp, n,
                  glyphname);
      return -1;
    }
    n++;
    start = end + 1;
  }
  // Happens when the name starts with a dot, which leaves nothing before the suffix.
  if (n == 0)
    return -1;
  static const char *const lig_features[] = {"liga", "dlig", "hlig", "frac", "ccmp", "afrc"};
  // A suffix from this list names the feature that does the joining. Another suffix is applied to
  // the composed glyph instead, and that glyph is kept if the suffix has no effect.
  if (suffix) {
    for (const char *f : lig_features)
      if (strcmp(suffix, f) == 0)
        return composeglyph(glyphs, n, suffix, gm, gid);
  }
  if (composeglyph(glyphs, n, nullptr, gm, gid) < 0)
    return -1;
  if (suffix) {
    uint16_t sel;
    if (selectglyph(*gid, suffix, gm, &sel) == 0)
      *gid = sel;
  }
  return 0;
}

// Second step, for when the used characters are known: picks a glyph for each used code, renumbers
// the glyphs into a subset, writes widths and a new cmap, and attaches the font program to the
// descriptor. A font without a reference needs no output. Failures here end the run, unlike in
// pdf_font_open_truetype.
int pdf_font_load_truetype(pdf_font *font) {
  if (!font->reference)
    return 0;
  const char *ident = font->ident;
  ov_input_handle handle;
  int why;
  sfnt *sfont = open_tt(font->filename, font->index, &handle, &why);
  if (!sfont) {
    if (why == 1)
      _ov_abort("Unable to open TrueType/dfont font file: %s", ident);
    if (why == 2)
      _ov_abort("Unable to open TrueType/dfont file: %s", ident);
    _ov_abort("Invalid TTC index in %s.", ident);
  }
  if (why == 4)
    _ov_abort("Font \"%s\" not a TrueType/dfont font?", ident);
  char *usedchars = font->usedchars;
  // 274 bytes: a 4-byte cmap header, one 8-byte encoding record (platform 1, encoding 0, subtable
  // at offset 12) and a format 0 subtable of 262 bytes, that is 6 bytes of header and 256 glyph
  // ids.
  unsigned char *cmap_table = NEW(274, unsigned char);
  memset(cmap_table, 0, 274);
  unsigned char *p = cmap_table;
  p += put_big_endian(p, 0, 2);
  p += put_big_endian(p, 1, 2);
  p += put_big_endian(p, 1, 2);
  p += put_big_endian(p, 0, 2);
  p += put_big_endian(p, 12, 4);
  p += put_big_endian(p, 0, 2);
  p += put_big_endian(p, 262, 2);
  p += put_big_endian(p, 0, 2);
  // Points at the 256 glyph ids inside cmap_table, so filling it writes the cmap itself. Unused
  // codes keep the zero from memset.
  unsigned char *gid_of_code = p;
  glyph_set *glyphs = tt_build_init();
  // New ids start at 1, because 0 from tt_find_glyph means the glyph is not in the set yet.
  uint16_t count = 1;
  if (font->encoding_id < 0) {
    tt_cmap *ttcm = tt_cmap_read(sfont, 1, 0);
    if (!ttcm) {
      vdd_warning("Could not read Mac-Roman TrueType cmap table...");
      _ov_abort("Error occured while creating font subfont for \"%s\"", ident);
    }
    // count advances with the loop and is taken back for unused codes. A missing or repeated glyph
    // therefore still uses up a number, and new ids can have gaps: with codes 65 to 67 used and 66
    // missing, the ids are 1 and 3.
    for (int code = 0; code < 256; code++, count++) {
      if (!usedchars || !usedchars[code]) {
        count--;
        continue;
      }
      uint16_t gid = tt_cmap_lookup(ttcm, (uint32_t)code);
      if (gid == 0) {
        vdd_warning("Glyph for character code=0x%02x missing in font font-file=\"%s\".", code,
                    ident);
        gid_of_code[code] = 0;
        continue;
      }
      // Codes that map to the same glyph share one new id.
      uint16_t idx = tt_find_glyph(glyphs, gid);
      if (idx == 0)
        idx = tt_add_glyph(glyphs, gid, count);
      gid_of_code[code] = (unsigned char)idx;
    }
    tt_cmap_release(ttcm);
  } else {
    char **encoding = pdf_encoding_get_encoding(font->encoding_id);
    glyph_mapper gm;
    gm.sfont = sfont;
    gm.post = tt_read_post_table(sfont);
    // The full Unicode cmap (3, 10) is preferred, with the one for the Basic Multilingual Plane
    // (3, 1) as fallback.
    gm.cmap = tt_cmap_read(sfont, 3, 10);
    if (!gm.cmap)
      gm.cmap = tt_cmap_read(sfont, 3, 1);
    gm.gsub = otl_gsub_new();
    for (int code = 0; code < 256; code++) {
      if (!usedchars || !usedchars[code])
        continue;
      const char *name = encoding ? encoding[code] : nullptr;
      uint16_t gid = 0;
      if (!name || strcmp(name, ".notdef") == 0) {
        vdd_warning(
            "Character code=\"0x%02X\" mapped to \".notdef\" glyph used in font font-file=\"%s\"",
            code, ident);
        vdd_warning(">> Maybe incorrect encoding specified?");
        gid_of_code[code] = 0;
        continue;
      }
      int error =
          strchr(name, '_') ? resolve_composite(name, &gid, &gm) : resolve_glyph(name, &gid, &gm);
      if (error) {
        vdd_warning("Glyph \"%s\" not available in font \"%s\".", name, ident);
        gid = 0;
      } else if (vdd_conf.verbose_level > 1) {
        vdd_message("truetype>> Glyph glyph-name=\"%s\" found at glyph-id=\"%u\".\n", name, gid);
      }
      uint16_t idx = tt_find_glyph(glyphs, gid);
      // Here count moves only when a glyph is added, so this path leaves no gaps.
      if (idx == 0) {
        idx = tt_add_glyph(glyphs, gid, count);
        count++;
      }
      gid_of_code[code] = (unsigned char)idx;
    }
    otl_gsub_release(gm.gsub);
    tt_cmap_release(gm.cmap);
    tt_release_post_table(gm.post);
  }
  /* The one-byte cmap cannot name new ids above 255. */
  if (glyphs->last_new_id > 255)
    _ov_abort("Error occured while creating font subfont for \"%s\"", ident);
  if (tt_build_tables(sfont, glyphs) < 0) {
    vdd_warning("Packing TrueType font into SFNT failed!");
    _ov_abort("Error occured while creating font subfont for \"%s\"", ident);
  }
  double widths[256];
  for (int code = 0; code < 256; code++) {
    widths[code] = 0;
    if (usedchars && usedchars[code]) {
      // gid_of_code holds new ids, which need not equal positions in entries, so the position is
      // looked up first. Widths are in thousandths of the em, rounded: an advance of 1229 at 2048
      // units per em gives 600.
      uint16_t idx = tt_get_index(glyphs, gid_of_code[code]);
      widths[code] =
          floor(1000.0 * glyphs->entries[idx].advance_width / glyphs->units_per_em + 0.5);
    }
  }
  // These start values make the first used code set both ends; lastchar stays -1 when nothing is
  // used.
  int firstchar = 255, lastchar = -1;
  for (int code = 0; code < 256; code++)
    if (usedchars && usedchars[code]) {
      if (code < firstchar)
        firstchar = code;
      lastchar = code;
    }
  if (lastchar < 0) {
    vdd_warning("No glyphs actually used???");
  } else {
    pdf_check_tfm_widths(font->ident, widths, firstchar, lastchar, usedchars);
    pdf_obj *tmp = pdf_new_array();
    // PDF wants one width for each code from FirstChar to LastChar, so unused codes in between get
    // 0. With codes 65 and 67 used, the array has three entries and the middle one is 0.
    for (int code = firstchar; code <= lastchar; code++)
      pdf_add_array(tmp,
                    pdf_new_number(usedchars[code] ? floor(widths[code] / 0.1 + 0.5) * 0.1 : 0));
    pdf_obj *fontdict = pdf_font_get_resource(font);
    pdf_add_dict(fontdict, pdf_new_name("Widths"), pdf_ref_obj(tmp));
    pdf_release_obj(tmp);
    pdf_add_dict(fontdict, pdf_new_name("FirstChar"), pdf_new_number(firstchar));
    pdf_add_dict(fontdict, pdf_new_name("LastChar"), pdf_new_number(lastchar));
  }
  if (vdd_conf.verbose_level > 1)
    vdd_message("[%d glyphs]", glyphs->count);
  tt_build_finish(glyphs);
  // Puts the new one-byte cmap in place of the font's own before the table list below asks for
  // "cmap"; the buffer is not freed in this function.
  sfnt_set_table(sfont, "cmap", cmap_table, 274);
  // Tables with must set to 0 may be absent without ending the run; a missing one with 1 is fatal.
  static const struct {
    const char *name;
    int must;
  } required[] = {{"OS/2", 0}, {"head", 1}, {"hhea", 1}, {"loca", 1}, {"maxp", 1}, {"name", 1},
                  {"glyf", 1}, {"hmtx", 1}, {"fpgm", 0}, {"cvt ", 0}, {"prep", 0}, {"cmap", 1}};
  for (const auto &t : required)
    if (sfnt_require_table(sfont, t.name, t.must) < 0)
      _ov_abort("Required TrueType table \"%s\" does not exist in font: %s", t.name, ident);
  // Has to come before sfnt_close, as the stream is built from sfont.
  pdf_obj *fontfile = sfnt_create_FontFile_stream(sfont);
  if (!fontfile)
    _ov_abort("Could not created FontFile stream for \"%s\".", ident);
  sfnt_close(sfont);
  ovstub_input_close(handle);
  if (vdd_conf.verbose_level > 1)
    vdd_message("[%d bytes]", pdf_stream_length(fontfile));
  // FontFile2 is the descriptor key PDF uses for TrueType programs. The dictionary gets a
  // reference, so the local object can be released next.
  pdf_add_dict(pdf_font_get_descriptor(font), pdf_new_name("FontFile2"), pdf_ref_obj(fontfile));
  pdf_release_obj(fontfile);
  return 0;
}
