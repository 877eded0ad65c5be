/* OpenType ToUnicode CMaps, Unicode CMaps and glyph-to-CID maps. Every map
 * indexed by glyph id has numGlyphs entries and every glyph id taken from
 * the font is checked against that count before it indexes one. */
#include "fonts/otf_cmap.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "document/pdfresource.h"
#include "fonts/agl.h"
#include "fonts/cff.h"
#include "fonts/cid.h"
#include "fonts/cmap.h"
#include "fonts/cmap_write.h"
#include "fonts/sfnt.h"
#include "fonts/tt_aux.h"
#include "fonts/tt_cmap.h"
#include "fonts/tt_gsub.h"
#include "fonts/tt_post.h"
#include "fonts/tt_table.h"
#include "fonts/unicode.h"
#include "pdf/pdfobj.h"
#include "vdd_utils.h"

// Picks out codes that make poor search text when a glyph has a better one: the soft hyphen, CJK
// radicals, private use areas, compatibility ideographs and presentation forms. The ranges above
// U+FFFF are tested just for format 12 subtables, since format 4 holds 16-bit codes.
static bool is_secondary(uint32_t uc, bool format12) {
  if (uc == 0x00AD || (uc >= 0x2E80 && uc <= 0x2EF3) || (uc >= 0x2F00 && uc <= 0x2FD5) ||
      (uc >= 0xE000 && uc <= 0xFB4F))
    return true;
  return format12 && ((uc >= 0x2F800 && uc <= 0x2FA1F) || (uc >= 0xF0000 && uc <= 0xFFFFD) ||
                      (uc >= 0x100000 && uc <= 0x10FFFD));
}

// Keeps two candidates per glyph so that a secondary code cannot displace an ordinary one. A glyph
// reached from both U+002D and U+00AD gets 0x2D in map_base and 0xAD in map_sub. Within one array
// the last code stored wins, so the order in which the caller walks the cmap decides between
// equals.
static void store_inverse(uint32_t *map_base, uint32_t *map_sub, uint16_t num_glyphs, uint16_t gid,
                          uint32_t uc, bool format12) {
  if (gid >= num_glyphs)
    return;
  if (is_secondary(uc, format12))
    map_sub[gid] = uc;
  else
    map_base[gid] = uc;
}

// Fills map[0] to map[num_glyphs - 1]; the caller provides the room. For a CID-keyed CFF font the
// charset must already have been read with cff_read_charsets, or the glyphs are all left at CID 0.
void create_GIDToCIDMap(uint16_t *map, uint16_t num_glyphs, cff_font *cffont) {
  // Without a CID-keyed CFF font there is no charset to translate through, so the glyph id itself
  // serves as the CID. A null cffont, as for TrueType outlines, lands here too.
  if (!cffont || !(cffont->flags & CFF_KIND_CID)) {
    for (uint32_t gid = 0; gid < num_glyphs; gid++)
      map[gid] = (uint16_t)gid;
    return;
  }
  // Glyph 0 is not listed in a CFF charset, which is why filling starts at glyph 1 below. The
  // zeroes cover glyph 0 and any glyph the charset does not reach.
  memset(map, 0, (size_t)num_glyphs * sizeof(uint16_t));
  cff_charsets *charset = cffont->charsets;
  if (!charset)
    return;
  switch (charset->format) {
  case 0: {
    for (uint32_t i = 0; i < charset->count && i + 1 < num_glyphs; i++)
      map[i + 1] = charset->glyphs[i];
    break;
  }
  case 1: {
    uint32_t gid = 1;
    for (uint32_t i = 0; i < charset->count && gid < num_glyphs; i++) {
      uint32_t cid = charset->range1[i].first;
      // n_left counts the glyphs after the first, hence the inclusive bound: first 100 with n_left
      // 2 gives three successive glyphs the CIDs 100, 101 and 102. The gid test stops a range that
      // claims more glyphs than the font has.
      for (uint32_t n = 0; n <= charset->range1[i].n_left && gid < num_glyphs; n++)
        map[gid++] = (uint16_t)(cid + n);
    }
    break;
  }
  case 2: {
    // A single range starting at CID 1 means CID equals glyph id, so the identity is written
    // directly, glyph 0 included.
    if (charset->count == 1 && charset->range2[0].first == 1) {
      for (uint32_t gid = 0; gid < num_glyphs; gid++)
        map[gid] = (uint16_t)gid;
      break;
    }
    uint32_t gid = 1;
    for (uint32_t i = 0; i < charset->count && gid < num_glyphs; i++) {
      if (charset->range2[i].n_left == 0xFFFF)
        continue;
      uint32_t cid = charset->range2[i].first;
      for (uint32_t n = 0; n <= charset->range2[i].n_left && gid < num_glyphs; n++)
        map[gid++] = (uint16_t)(cid + n);
    }
    break;
  }
  default: vdd_warning("Unknown CFF charset format...: %d", charset->format);
  }
}

/* The opened font, its collection member's directory read. */
struct otf_file {
  ov_input_handle handle;
  sfnt *sfont;
};

/* The font file as open_font finds it (and as its shared results are keyed). */
static ov_input_handle open_truetype_first(const char *name) {
  ov_input_handle handle = vdd_open_truetype_file(name);
  return handle ? handle : vdd_open_opentype_file(name);
}

// Returns 0 with the table directory read, -1 for a collection index without an offset (already
// warned about here), -2 when no file opens or parses, and -3 for an unknown type. After -1 and -3
// the font is still open and the caller must call close_font; after -2 nothing is held. A plain
// TrueType or OpenType file keeps offset 0, its directory being at the start.
static int open_font(otf_file *f, const char *name, int index, const char *ttc_warning) {
  f->sfont = nullptr;
  f->handle = open_truetype_first(name);
  if (f->handle) {
    f->sfont = sfnt_open(f->handle);
  } else {
    f->handle = vdd_open_dfont_file(name);
    if (!f->handle)
      return -2;
    f->sfont = dfont_open(f->handle, index);
  }
  if (!f->sfont) {
    ovstub_input_close(f->handle);
    // Zeroing the handle keeps a later close_font from closing it a second time.
    f->handle = 0;
    return -2;
  }
  uint32_t offset = 0;
  switch (f->sfont->type) {
  case SFNT_TYPE_TTC:
    offset = ttc_read_offset(f->sfont, index);
    if (offset == 0) {
      vdd_warning(ttc_warning, name, index);
      return -1;
    }
    break;
  case SFNT_TYPE_TRUETYPE:
  case SFNT_TYPE_POSTSCRIPT: break;
  case SFNT_TYPE_DFONT: offset = f->sfont->offset; break;
  default: return -3;
  }
  sfnt_read_table_directory(f->sfont, offset);
  return 0;
}

// The sfnt goes before the handle it was opened on. Both fields are reset so that the struct no
// longer refers to closed objects.
static void close_font(otf_file *f) {
  sfnt_close(f->sfont);
  if (f->handle)
    ovstub_input_close(f->handle);
  f->sfont = nullptr;
  f->handle = 0;
}

/* CFF font of an OpenType file, for its charset; none for TrueType. */
static cff_font *open_cff(sfnt *sfont, int *error, bool fatal_missing) {
  *error = 0;
  // Null with error still 0 is the normal answer for other outline types. Callers must look at
  // error, not just at the pointer, to tell it from a CFF font that failed to open.
  if (sfont->type != SFNT_TYPE_POSTSCRIPT)
    return nullptr;
  uint32_t offset = sfnt_find_table_pos(sfont, "CFF ");
  // Position 0 means the table is absent. With fatal_missing the program stops here; otherwise the
  // caller gets null and error -1.
  if (offset == 0) {
    if (fatal_missing)
      _ov_abort("\"CFF \" table not found. Must be found before... Can't continue.");
    vdd_warning("PS OpenType but no \"CFF \" table.. Maybe variable font? (not supported)");
    *error = -1;
    return nullptr;
  }
  cff_font *cff = cff_open(sfont->handle, (int)offset, 0);
  if (!cff) {
    *error = -1;
    return nullptr;
  }
  return cff;
}

// Ownership depends on the branch taken: the defaults are string literals and must not be freed,
// while the strings read through ROS belong to the caller. Callers therefore repeat this same
// condition before freeing registry and ordering.
static void csi_from_cff(cff_font *cff, CIDSysInfo *csi) {
  csi->registry = (char *)"Adobe";
  csi->ordering = (char *)"Identity";
  csi->supplement = 0;
  if (cff && (cff->flags & CFF_KIND_CID) && cff_dict_known(cff->top_dict, "ROS")) {
    csi->registry = cff_get_string(cff, (s_SID)cff_dict_get(cff->top_dict, "ROS", 0));
    csi->ordering = cff_get_string(cff, (s_SID)cff_dict_get(cff->top_dict, "ROS", 1));
    csi->supplement = (int32_t)cff_dict_get(cff->top_dict, "ROS", 2);
  }
}

// The caller owns the subtable returned. For ToUnicode a subtable counts only if its format is 4
// or 12, and the search goes on past others; the other order takes the first subtable that can be
// read, so its caller must check the format itself.
static tt_cmap *find_unicode_subtable(sfnt *sfont, bool for_tounicode) {
  static const uint16_t cmap_order[][2] = {{3, 10}, {3, 1}, {0, 3}, {0, 4}};
  static const uint16_t tounicode_order[][2] = {{3, 10}, {0, 3}, {0, 4}, {0, 0}, {3, 1}, {0, 1}};
  if (for_tounicode) {
    for (const auto &pe : tounicode_order) {
      tt_cmap *c = tt_cmap_read(sfont, pe[0], pe[1]);
      if (c && (c->format == 4 || c->format == 12))
        return c;
      tt_cmap_release(c);
    }
    return nullptr;
  }
  for (const auto &pe : cmap_order) {
    tt_cmap *c = tt_cmap_read(sfont, pe[0], pe[1]);
    if (c)
      return c;
  }
  return nullptr;
}

/* Calls fn(code, gid) for every code of a format 4 or 12 subtable, in the
 * order the Part fixes for each builder. */
template <typename F> static void walk_cmap4(cmap4 *map, bool backwards, bool skip_empty, F fn) {
  uint16_t segCount = map->segCountX2 / 2;
  for (int k = 0; k < segCount; k++) {
    // Going backwards reverses the segments but not the codes inside one, which still rise from
    // start to end.
    int i = backwards ? segCount - 1 - k : k;
    uint16_t start = map->startCount[i], end = map->endCount[i];
    if (start > end)
      continue;
    // The counter is wider than the 16-bit codes because end may be 0xffff: a 16-bit c would wrap
    // to 0 and the loop would not end.
    for (uint32_t c = start; c <= end; c++) {
      uint16_t gid;
      if (map->idRangeOffset[i] == 0) {
        // The addition is modulo 65536. With idDelta 0xFFC0, code 0x41 gives 0x10001, which the
        // cast cuts to glyph 1.
        gid = (uint16_t)(c + map->idDelta[i]);
      } else if (start == 0xffff && end == 0xffff && map->idRangeOffset[i] == 0xffff) {
        continue;
      } else {
        // idRangeOffset is a byte distance measured from its own slot, so half of it, less the
        // segCount - i slots still ahead, is an index into glyphIndexArray. With 4 segments, i = 2
        // and an offset of 8, the segment starts at 4 + 2 - 4 = 2, and its fourth code reads entry
        // 5.
        uint32_t j = (uint16_t)(map->idRangeOffset[i] / 2 + i - segCount) + (c - start);
        if (j >= map->num_glyph_indices)
          continue;
        gid = map->glyphIndexArray[j];
        // A zero entry means the code has no glyph. It must be caught before idDelta is added,
        // which would turn it into some unrelated glyph.
        if (gid == 0)
          continue;
        gid = (uint16_t)(gid + map->idDelta[i]);
      }
      // When skip_empty is off, glyph 0 and 0xffff still reach fn. store_inverse drops 0xffff by
      // its range check, since a 16-bit glyph count cannot exceed it.
      if (skip_empty && (gid == 0 || gid == 0xffff))
        continue;
      fn(c, gid);
    }
  }
}

template <typename F> static void walk_cmap12(cmap12 *map, F fn) {
  /* Each group's codes are bounded by Unicode's range, so a bogus group
   * cannot make the walk run for billions of codes. */
  for (uint32_t i = 0; i < map->nGroups; i++) {
    uint32_t s = map->groups[i].startCharCode, e = map->groups[i].endCharCode;
    if (e > 0x10FFFF)
      e = 0x10FFFF;
    // The clamp above also keeps c from wrapping when a group ends at 0xFFFFFFFF. A group whose
    // start lies beyond its end runs no step. A group starting at U+20000 with glyph 500 gives
    // glyph 505 for U+20005.
    for (uint32_t c = s; c <= e; c++)
      fn(c, (uint16_t)(map->groups[i].startGlyphID + c - s));
  }
}

// Returns the cache id of a CMap from two-byte glyph ids to CIDs, or -1 if there is none to make.
// It applies to CID-keyed CFF fonts; elsewhere create_GIDToCIDMap would give the identity, so -1
// comes back without a warning. The CMap is cached under font name, face index and writing mode,
// so a repeated request does not reopen the font.
int otf_try_load_GID_to_CID_map(const char *map_name, int ttc_index, int wmode) {
  if (!map_name)
    return -1;
  size_t len = strlen(map_name) + 40;
  char *cmap_name = NEW(len, char);
  snprintf(cmap_name, len, "%s:%d-%1d-GID", map_name, ttc_index, wmode);
  int cmap_id = CMap_cache_find(cmap_name);
  if (cmap_id >= 0) {
    free(cmap_name);
    if (vdd_conf.verbose_level > 0)
      vdd_message("otf_cmap>> GID-to-CID mapping found at cmap_id=%d.\n", cmap_id);
    return cmap_id;
  }
  otf_file f;
  int rc = open_font(&f, map_name, ttc_index, "Invalid TTC index for font \"%s\": %d");
  if (rc == -2) {
    vdd_warning("Could not open OpenType/TrueType/dfont font file \"%s\"", map_name);
    free(cmap_name);
    return -1;
  }
  // Testing rc first matters, as the type is meaningful just for a font that opened. The font is
  // still open on this path, unlike after -2, and has to be closed.
  if (rc < 0 || f.sfont->type != SFNT_TYPE_POSTSCRIPT) {
    if (rc == -3)
      vdd_warning("Not a OpenType/TrueType/TTC font?: %s", map_name);
    close_font(&f);
    free(cmap_name);
    return -1;
  }
  int error;
  cff_font *cff = open_cff(f.sfont, &error, false);
  if (!cff || !(cff->flags & CFF_KIND_CID)) {
    if (cff)
      cff_close(cff);
    close_font(&f);
    free(cmap_name);
    return -1;
  }
  CIDSysInfo csi;
  csi_from_cff(cff, &csi);
  maxp_record *maxp = tt_read_maxp_table(f.sfont);
  uint16_t num_glyphs = maxp->numGlyphs;
  free(maxp);
  cff_read_charsets(cff);
  // The extra element keeps the allocation from being of size zero when the font reports no
  // glyphs.
  uint16_t *map = NEW(num_glyphs + 1, uint16_t);
  create_GIDToCIDMap(map, num_glyphs, cff);
  CMap *cmap = CMap_new();
  CMap_set_name(cmap, cmap_name);
  CMap_set_type(cmap, CMAP_TYPE_CODE_TO_CID);
  CMap_set_wmode(cmap, wmode);
  static const unsigned char lo[2] = {0, 0}, hi[2] = {0xff, 0xff};
  CMap_add_codespacerange(cmap, lo, hi, 2);
  CMap_set_CIDSysInfo(cmap, &csi);
  for (uint32_t gid = 0; gid < num_glyphs; gid++) {
    // Codes and CIDs are both written high byte first: glyph 0x0123 with CID 0x0456 becomes 01 23
    // to 04 56.
    unsigned char src[2] = {(unsigned char)(gid >> 8), (unsigned char)gid};
    unsigned char dst[2] = {(unsigned char)(map[gid] >> 8), (unsigned char)map[gid]};
    CMap_add_bfchar(cmap, src, 2, dst, 2);
  }
  cmap_id = CMap_cache_add(cmap);
  if (vdd_conf.verbose_level > 0) {
    vdd_message("\n");
    vdd_message("otf_cmap>> Creating GID-to-CID mapping for font=\"%s\"\n", map_name);
  }
  free(map);
  free(cmap_name);
  // This test reads the CFF font, so it has to come before cff_close.
  if ((cff->flags & CFF_KIND_CID) && cff_dict_known(cff->top_dict, "ROS")) {
    free(csi.registry);
    free(csi.ordering);
  }
  cff_close(cff);
  close_font(&f);
  return cmap_id;
}

// Maps a two-byte CID to one character in UTF-16BE. U+1D400 takes four bytes, D8 35 DC 00; a value
// that cannot be encoded gives length 0 and adds no entry.
static void add_utf16_mapping(CMap *cmap, uint16_t cid, uint32_t uc) {
  unsigned char src[2] = {(unsigned char)(cid >> 8), (unsigned char)cid};
  unsigned char buf[8], *p = buf;
  size_t len = (size_t)UC_UTF16BE_encode_char((int32_t)uc, &p, buf + sizeof buf);
  if (len > 0)
    CMap_add_bfchar(cmap, src, 2, buf, len);
}

// Builds a CMap from four-byte Unicode codes to CIDs and returns its cache id, or -1. When
// otl_tags is given it also records the way back from CID to Unicode in a second cached CMap,
// which otf_create_ToUnicode_stream looks up by name; that helps only if this function ran first.
int otf_load_Unicode_CMap(const char *map_name, int ttc_index, const char *otl_tags, int wmode) {
  if (!map_name)
    return -1;
  size_t len = strlen(map_name) + (otl_tags ? strlen(otl_tags) : 0) + 40;
  char *cmap_name = NEW(len, char);
  if (otl_tags)
    snprintf(cmap_name, len, "%s,%03d,%s-UCS4-%s", map_name, ttc_index, otl_tags,
             wmode ? "V" : "H");
  else
    snprintf(cmap_name, len, "%s,%03d-UCS4-%s", map_name, ttc_index, wmode ? "V" : "H");
  int cmap_id = CMap_cache_find(cmap_name);
  if (cmap_id >= 0) {
    free(cmap_name);
    if (vdd_conf.verbose_level > 0)
      vdd_message("otf_cmap>> Found at cmap_id=%d.\n", cmap_id);
    return cmap_id;
  }
  if (vdd_conf.verbose_level > 0) {
    vdd_message("\n");
    vdd_message("otf_cmap>> Creating Unicode charmap for font=\"%s\" layout=\"%s\"\n", map_name,
                otl_tags ? otl_tags : "none");
  }
  otf_file f;
  int rc = open_font(&f, map_name, ttc_index, "Offset=0 reurned for font=%s, TTC_index=%d");
  if (rc < 0) {
    if (rc == -2)
      vdd_warning("Could not open OpenType/TrueType/dfont font file \"%s\"", map_name);
    else if (rc == -3)
      vdd_warning("Not a OpenType/TrueType/TTC font?: %s", map_name);
    close_font(&f);
    free(cmap_name);
    return -1;
  }
  maxp_record *maxp = tt_read_maxp_table(f.sfont);
  uint16_t num_glyphs = maxp->numGlyphs;
  free(maxp);
  int error;
  cff_font *cff = open_cff(f.sfont, &error, false);
  // Tests error rather than cff, because a null cff is fine for a TrueType font.
  if (error < 0) {
    close_font(&f);
    free(cmap_name);
    return -1;
  }
  CIDSysInfo csi;
  csi_from_cff(cff, &csi);
  // Mirrors the condition in csi_from_cff; it is true exactly when registry and ordering were
  // allocated and must be freed on each way out.
  bool csi_owned = cff && (cff->flags & CFF_KIND_CID) && cff_dict_known(cff->top_dict, "ROS");
  uint16_t *gid_to_cid = NEW(num_glyphs + 1, uint16_t);
  if (cff && (cff->flags & CFF_KIND_CID))
    cff_read_charsets(cff);
  create_GIDToCIDMap(gid_to_cid, num_glyphs, cff);

  tt_cmap *ttcmap = find_unicode_subtable(f.sfont, false);
  if (!ttcmap) {
    if (csi_owned) {
      free(csi.registry);
      free(csi.ordering);
    }
    if (cff)
      cff_close(cff);
    free(gid_to_cid);
    close_font(&f);
    free(cmap_name);
    return -1;
  }
  otl_gsub *gsub_vert = nullptr, *gsub_list = nullptr;
  if (wmode == 1) {
    gsub_vert = otl_gsub_new();
    // vert is tried only if vrt2 could not be added. If neither is there, the null gsub_vert makes
    // the mapping below skip vertical substitution.
    if (otl_gsub_add_feat(gsub_vert, "*", "*", "vrt2", f.sfont) < 0 &&
        otl_gsub_add_feat(gsub_vert, "*", "*", "vert", f.sfont) < 0) {
      vdd_warning("GSUB feature vrt2/vert not found.");
      otl_gsub_release(gsub_vert);
      gsub_vert = nullptr;
    }
  }
  if (otl_tags) {
    gsub_list = otl_gsub_new();
    if (otl_gsub_add_feat_list(gsub_list, otl_tags, f.sfont) < 0)
      vdd_warning("Reading GSUB feature table(s) failed for \"%s\"", otl_tags);
    else
      otl_gsub_set_chain(gsub_list, otl_tags);
  }
  CMap *cmap = CMap_new();
  CMap_set_name(cmap, cmap_name);
  CMap_set_type(cmap, CMAP_TYPE_CODE_TO_CID);
  CMap_set_wmode(cmap, wmode);
  static const unsigned char lo4[4] = {0, 0, 0, 0}, hi4[4] = {0x7f, 0xff, 0xff, 0xff};
  CMap_add_codespacerange(cmap, lo4, hi4, 4);
  CMap_set_CIDSysInfo(cmap, &csi);

  uint32_t *map_base = NEW(num_glyphs + 1, uint32_t), *map_sub = NEW(num_glyphs + 1, uint32_t);
  // 0xFFFFFFFF marks a glyph that no code has reached. It lies beyond Unicode's range, and
  // UC_is_valid is asked before an entry is used.
  for (uint32_t i = 0; i < num_glyphs; i++)
    map_base[i] = map_sub[i] = 0xFFFFFFFFu;
  bool fmt12 = ttcmap->format == 12;
  // Handles one code of the cmap. The requested features are applied first and vertical forms to
  // their result, both changing gid in place. The inverse is stored under the final glyph: if
  // U+4E00 starts at glyph 1200 and is substituted by 5000, the CID is that of 5000 and
  // map_base[5000] becomes 0x4E00. A glyph id outside the font gets CID 0.
  auto add = [&](uint32_t code, uint16_t gid) {
    if (gsub_list)
      otl_gsub_apply_chain(gsub_list, &gid);
    if (gsub_vert)
      otl_gsub_apply(gsub_vert, &gid);
    uint16_t cid = gid < num_glyphs ? gid_to_cid[gid] : 0;
    unsigned char src[4] = {(unsigned char)(code >> 24), (unsigned char)(code >> 16),
                            (unsigned char)(code >> 8), (unsigned char)code};
    CMap_add_cidchar(cmap, src, 4, cid);
    store_inverse(map_base, map_sub, num_glyphs, gid, code, fmt12);
  };
  // Walking the segments backwards lets the lowest segment store last and so win. A glyph shared
  // by U+0020 and U+00A0 in separate segments ends up with U+0020.
  if (ttcmap->format == 4)
    walk_cmap4((cmap4 *)ttcmap->map, true, true, add);
  else if (ttcmap->format == 12)
    walk_cmap12((cmap12 *)ttcmap->map, add);

  if (otl_tags) {
    size_t alen = strlen(map_name) + 40;
    char *add_name = NEW(alen, char);
    // The name carries no feature tags, so loads of one face with different otl_tags add to the
    // same CMap. The format must match the one in otf_create_ToUnicode_stream, or the lookup there
    // finds nothing.
    snprintf(add_name, alen, "%s:%d-UCS32-Add", map_name, ttc_index);
    int add_id = CMap_cache_find(add_name);
    CMap *tounicode_add = nullptr;
    bool is_new = add_id < 0;
    if (is_new) {
      tounicode_add = CMap_new();
      CMap_set_name(tounicode_add, add_name);
      CMap_set_type(tounicode_add, CMAP_TYPE_TO_UNICODE);
      CMap_set_wmode(tounicode_add, 0);
      static const unsigned char lo2[2] = {0, 0}, hi2[2] = {0xff, 0xff};
      CMap_add_codespacerange(tounicode_add, lo2, hi2, 2);
      CMap_set_CIDSysInfo(tounicode_add, &CSI_UNICODE);
      CMap_add_bfchar(tounicode_add, lo2, 2, hi2, 2);
    } else {
      tounicode_add = CMap_cache_get(add_id);
    }
    for (uint32_t gid = 0; gid < num_glyphs; gid++) {
      uint16_t cid = gid_to_cid[gid];
      // CID 0 got its own entry when the CMap was made, and it is also what glyphs without a CID
      // carry, so no character may be tied to it.
      if (cid == 0)
        continue;
      uint32_t uc = UC_is_valid((int32_t)map_base[gid]) ? map_base[gid] : map_sub[gid];
      if (UC_is_valid((int32_t)uc))
        add_utf16_mapping(tounicode_add, cid, uc);
    }
    // An existing CMap is already in the cache and was extended in place.
    if (is_new)
      CMap_cache_add(tounicode_add);
    free(add_name);
  }
  cmap_id = CMap_cache_add(cmap);
  free(map_base);
  free(map_sub);
  free(gid_to_cid);
  otl_gsub_release(gsub_vert);
  otl_gsub_release(gsub_list);
  tt_cmap_release(ttcmap);
  if (csi_owned) {
    free(csi.registry);
    free(csi.ordering);
  }
  if (cff)
    cff_close(cff);
  close_font(&f);
  free(cmap_name);
  return cmap_id;
}

/* Font files up to this size have their ToUnicode maps shared: keying a
 * larger one (a CJK font of tens of megabytes) would cost about what making
 * its map does. */
#define TOUNICODE_SHARED_FILE_LIMIT (8u << 20)

// Makes the same vdd_named_content_key call as tounicode_key, with the same opener and size limit,
// and drops the key. It does nothing when results are not shared.
void otf_ToUnicode_prepare(const char *font_name) {
  uint64_t key[2];
  size_t size = 0;
  if (vdd_sharing_results())
    (void)vdd_named_content_key(font_name, open_truetype_first, 0, TOUNICODE_SHARED_FILE_LIMIT, key,
                                &size);
}

/* The key of a ToUnicode map: everything it is made from, the font file's
 * whole contents included. False for a file too large to share maps of, or
 * one that could not be read whole. */
static bool tounicode_key(const char *font_name, int ttc_index, const char *basefont,
                          const char *used_glyphs, bool added_map, uint64_t key[2]) {
  size_t size = 0;
  uint64_t file_key[2];
  if (!vdd_named_content_key(font_name, open_truetype_first, 0, TOUNICODE_SHARED_FILE_LIMIT, file_key,
                             &size))
    return false;
  // The terminating zeros are included so that the two names cannot run together: "ab" with "c"
  // and "a" with "bc" give different bytes.
  size_t name_len = strlen(font_name) + 1, base_len = strlen(basefont) + 1;
  // This sum must match the copies below piece by piece; a further input to the key has to be
  // added in both places.
  size_t total = name_len + base_len + sizeof ttc_index + 1 + CID_USEDCHARS_SIZE + sizeof file_key;
  unsigned char *bytes = NEW(total, unsigned char);
  unsigned char *p = bytes;
  memcpy(p, font_name, name_len);
  p += name_len;
  memcpy(p, basefont, base_len);
  p += base_len;
  memcpy(p, &ttc_index, sizeof ttc_index);
  p += sizeof ttc_index;
  *p++ = added_map ? 1 : 0;
  memcpy(p, used_glyphs, CID_USEDCHARS_SIZE);
  p += CID_USEDCHARS_SIZE;
  memcpy(p, file_key, sizeof file_key);
  vdd_content_key(bytes, total, 0x546f556e69636f64ULL ^ size, key);
  free(bytes);
  return true;
}

// Returns a reference to the ToUnicode resource, or null if nothing could be mapped. Sources are
// tried from best to worst: ordinary cmap codes, then the cached CID-to-Unicode CMap or else GSUB,
// then glyph names, and last the secondary codes. Each CID mapped is cleared from the used set, so
// a later source sees just what is left.
pdf_obj *otf_create_ToUnicode_stream(const char *font_name, int ttc_index, const char *basefont,
                                     const char *used_glyphs) {
  if (!font_name || !basefont || !used_glyphs)
    return nullptr;
  size_t len = strlen(basefont) + 8;
  char *cmap_name = NEW(len, char);
  snprintf(cmap_name, len, "%s-UTF16", basefont);
  // A resource of this name, which comes from basefont alone, is reused before any font file is
  // opened.
  int res_id = pdf_findresource("CMap", cmap_name);
  if (res_id >= 0) {
    free(cmap_name);
    return pdf_get_resource_reference(res_id);
  }
  if (vdd_conf.verbose_level > 0) {
    vdd_message("\n");
    vdd_message("otf_cmap>> Creating ToUnicode CMap for \"%s\"...\n", font_name);
  }
  CMap *code_to_cid_cmap = nullptr;
  {
    size_t alen = strlen(font_name) + 40;
    char *add_name = NEW(alen, char);
    snprintf(add_name, alen, "%s:%d-UCS32-Add", font_name, ttc_index);
    /* Only a CMap already cached: no file is looked for under this name
     * (a resident converter's copy would ask its driver for it each time). */
    CMap_set_silent(1);
    int id = CMap_cache_find_made(add_name);
    if (id >= 0)
      code_to_cid_cmap = CMap_cache_get(id);
    free(add_name);
  }
  /* A copy of a resident converter finds the map an earlier copy made for
   * the same font file, name and glyphs among the shared results. */
  uint64_t shared_key[2] = {0, 0};
  bool shared = vdd_sharing_results() && tounicode_key(font_name, ttc_index, basefont, used_glyphs,
                                                       code_to_cid_cmap != nullptr, shared_key);
  if (shared) {
    size_t length = 0;
    // A kept result is the finished stream content, so the font need not be opened or parsed on
    // this path.
    const unsigned char *kept = vdd_shared_result(shared_key, &length);
    if (kept) {
      CMap_set_silent(0);
      pdf_obj *stream = pdf_new_stream(STREAM_COMPRESS);
      pdf_add_stream(stream, kept, (int)length);
      res_id = pdf_defineresource("CMap", cmap_name, stream, 1);
      free(cmap_name);
      return pdf_get_resource_reference(res_id);
    }
  }
  otf_file f;
  int rc = open_font(&f, font_name, ttc_index, "Invalid TTC index for font: %s");
  if (rc < 0) {
    if (rc == -2)
      vdd_warning("Could not open OpenType/TrueType font file \"%s\"", font_name);
    // Silence was switched on before the cache lookup, so every return after that point has to
    // switch it off again.
    CMap_set_silent(0);
    close_font(&f);
    free(cmap_name);
    return nullptr;
  }
  tt_cmap *ttcmap = find_unicode_subtable(f.sfont, true);
  if (!ttcmap) {
    vdd_warning("Creating ToUnicode CMap failed for \"%s\"", font_name);
    CMap_set_silent(0);
    close_font(&f);
    free(cmap_name);
    return nullptr;
  }
  CMap_set_silent(1);
  maxp_record *maxp = tt_read_maxp_table(f.sfont);
  uint16_t num_glyphs = maxp->numGlyphs;
  free(maxp);
  uint32_t *map_base = NEW(num_glyphs + 1, uint32_t), *map_sub = NEW(num_glyphs + 1, uint32_t);
  for (uint32_t i = 0; i < num_glyphs; i++)
    map_base[i] = map_sub[i] = 0xFFFFFFFFu;
  bool fmt12 = ttcmap->format == 12;
  auto inv = [&](uint32_t code, uint16_t gid) {
    store_inverse(map_base, map_sub, num_glyphs, gid, code, fmt12);
  };
  // find_unicode_subtable accepted only formats 4 and 12 here, so the else branch is format 4.
  // This walk runs forwards, so among ordinary codes sharing a glyph the highest one stays.
  if (ttcmap->format == 12)
    walk_cmap12((cmap12 *)ttcmap->map, inv);
  else
    walk_cmap4((cmap4 *)ttcmap->map, false, false, inv);
  tt_cmap_release(ttcmap);

  int error;
  // Passing true makes a PostScript-type font without a CFF table end the program instead of
  // returning null.
  cff_font *cff = open_cff(f.sfont, &error, true);
  uint16_t *gid_to_cid = NEW(num_glyphs + 1, uint16_t);
  if (cff && (cff->flags & CFF_KIND_CID))
    cff_read_charsets(cff);
  create_GIDToCIDMap(gid_to_cid, num_glyphs, cff);

  CMap *cmap = CMap_new();
  CMap_set_name(cmap, cmap_name);
  CMap_set_wmode(cmap, 0);
  CMap_set_type(cmap, CMAP_TYPE_TO_UNICODE);
  CMap_set_CIDSysInfo(cmap, &CSI_UNICODE);
  static const unsigned char lo2[2] = {0, 0}, hi2[2] = {0xff, 0xff};
  CMap_add_codespacerange(cmap, lo2, hi2, 2);

  char *used = NEW(CID_USEDCHARS_SIZE, char);
  // Works on a copy, as the passes below clear bits and the caller's set must stay whole.
  memcpy(used, used_glyphs, CID_USEDCHARS_SIZE);
  int count = 0;
  for (uint32_t gid = 0; gid < num_glyphs; gid++) {
    uint16_t cid = gid_to_cid[gid];
    // If several glyphs share a CID, the first with a valid code supplies the mapping, because
    // clearing the bit shuts out the others.
    if (cid_is_used(used, cid) && UC_is_valid((int32_t)map_base[gid])) {
      add_utf16_mapping(cmap, cid, map_base[gid]);
      cid_clear_used(used, cid);
      count++;
    }
  }
  if (code_to_cid_cmap) {
    for (uint32_t cid = 0; cid < 65536; cid++) {
      if (!cid_is_used(used, cid))
        continue;
      unsigned char src[2] = {(unsigned char)(cid >> 8), (unsigned char)cid};
      unsigned char out[256];
      const unsigned char *p = src;
      unsigned char *q = out;
      size_t inleft = 2, outleft = 254;
      CMap_decode_char(code_to_cid_cmap, &p, &inleft, &q, &outleft);
      // Accepts a result only if both bytes of the CID were consumed and something was written. A
      // character of four UTF-16BE bytes leaves outleft at 250, so 254 - 250 = 4 bytes are added.
      if (inleft == 0 && outleft < 254) {
        CMap_add_bfchar(cmap, src, 2, out, 254 - outleft);
        cid_clear_used(used, (unsigned)cid);
        count++;
      }
    }
  } else {
    count += otl_gsub_add_ToUnicode(cmap, used, map_base, map_sub, num_glyphs, gid_to_cid, f.sfont);
  }

  /* Glyph names: the post table's, then a name-keyed CFF font's own. */
  post_record *post = tt_read_post_table(f.sfont);
  // CFF names are used when the post table lists no glyphs. CID-keyed fonts are excluded since
  // their charsets hold CIDs, not names.
  bool use_cff_names = cff && !(cff->flags & CFF_KIND_CID) && post->numberOfGlyphs == 0;
  // The charset was read earlier only for CID-keyed fonts; a name-keyed one needs it now to find
  // its glyph names.
  if (use_cff_names)
    cff_read_charsets(cff);
  for (uint32_t gid = 0; gid < num_glyphs; gid++) {
    uint16_t cid = gid_to_cid[gid];
    if (!cid_is_used(used, cid))
      continue;
    char *name =
        use_cff_names ? cff_get_glyphname(cff, (card16)gid) : tt_get_glyphname(post, (uint16_t)gid);
    if (!name)
      continue;
    int32_t unicodes[32];
    // One name may stand for several characters, as f_i does for f and i under the Adobe Glyph
    // List rules. Up to 32 are taken, and buf has room for four bytes of each.
    int n = agl_get_unicodes(name, unicodes, 32);
    free(name);
    if (n <= 0)
      continue;
    unsigned char buf[32 * 4 + 4], *p = buf;
    bool ok = true;
    // All or nothing: if one character cannot be encoded, the glyph is left for the next pass
    // instead of getting partial text.
    for (int k = 0; k < n && ok; k++)
      ok = UC_UTF16BE_encode_char(unicodes[k], &p, buf + sizeof buf) > 0;
    if (ok && p > buf) {
      unsigned char src[2] = {(unsigned char)(cid >> 8), (unsigned char)cid};
      CMap_add_bfchar(cmap, src, 2, buf, (size_t)(p - buf));
      cid_clear_used(used, cid);
      count++;
    }
  }
  tt_release_post_table(post);
  // Secondary codes come after the names on purpose: a glyph reached only through a private use
  // code but bearing a known name should yield the named character.
  for (uint32_t gid = 0; gid < num_glyphs; gid++) {
    uint16_t cid = gid_to_cid[gid];
    if (cid_is_used(used, cid) && UC_is_valid((int32_t)map_sub[gid])) {
      add_utf16_mapping(cmap, cid, map_sub[gid]);
      cid_clear_used(used, cid);
      count++;
    }
  }
  if (vdd_conf.verbose_level > 0) {
    for (uint32_t gid = 0; gid < num_glyphs; gid++) {
      uint16_t cid = gid_to_cid[gid];
      if (cid_is_used(used, cid))
        vdd_warning("Unable to find ToUnicode mapping for glyph CID=%u (GID=%u)", cid, gid);
    }
  }
  pdf_obj *stream = nullptr;
  if (count < 1) {
    vdd_warning("Creating ToUnicode CMap failed for \"%s\"", font_name);
  } else {
    stream = CMap_create_stream(cmap);
  }
  // shared_key is filled in only when shared is true, so nothing may be stored without that test.
  if (stream && shared)
    vdd_keep_shared_result(shared_key, (const unsigned char *)pdf_stream_dataptr(stream),
                           (size_t)pdf_stream_length(stream));
  pdf_obj *ref = nullptr;
  if (stream) {
    res_id = pdf_defineresource("CMap", cmap_name, stream, 1);
    ref = pdf_get_resource_reference(res_id);
  }
  CMap_set_silent(0);
  // This CMap was never put in the cache, unlike those of the two loaders above, so it is released
  // here once its stream has been made.
  CMap_release(cmap);
  free(used);
  free(map_base);
  free(map_sub);
  free(gid_to_cid);
  if (cff)
    cff_close(cff);
  close_font(&f);
  free(cmap_name);
  return ref;
}
