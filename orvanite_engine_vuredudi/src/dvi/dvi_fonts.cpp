/* Loading the fonts of a DVI/XDV file, the first time a page selects them.
 * TeX fonts go through the font maps to a PDF font, a subfont mapping or a
 * virtual font; XDV native fonts are opened as font files, measured glyph by
 * glyph, and registered under a key made of the file name and the font's
 * variation values. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dvi/dvi.h"
#include "dvi/dvi_internal.h"
#include "fonts/font_stubs.h"
#include "device/pdfdev.h"
#include "pdf/pdfobj.h"
#include "document/pdfresource.h"
#include "vdd_utils.h"

// Fills the table of loaded fonts as definitions are first selected. use_font skips a definition
// that is already marked used; otherwise it sends native ones to load_native_font and the rest to
// dvi_locate_font, then copies the colour over. Both loaders take a slot from new_loaded_font,
// count it themselves and return its index in dvi_rd.loaded_fonts, not the device font id. That
// array can move when it grows, so code holds on to the index and fetches the pointer again after
// calls that may load fonts. A font that cannot be found ends the run through _ov_abort.
static loaded_font_record *new_loaded_font(void) {
  if (dvi_rd.num_loaded_fonts >= dvi_rd.max_loaded_fonts) {
    dvi_rd.max_loaded_fonts += DVI_FONT_ALLOC_STEP;
    dvi_rd.loaded_fonts = RENEW(dvi_rd.loaded_fonts, dvi_rd.max_loaded_fonts, loaded_font_record);
  }
  // The slot is handed out without being counted. The caller must advance num_loaded_fonts before
  // another font is loaded, or the next call returns and clears the same slot.
  loaded_font_record *f = &dvi_rd.loaded_fonts[dvi_rd.num_loaded_fonts];
  memset(f, 0, sizeof *f);
  // Zero is a possible id for a subfont or a resource, so "none" has to be set apart from the
  // cleared memory.
  f->subfont_id = -1;
  f->xgs_id = -1;
  return f;
}

// The cap matches the 4-byte buffer of encode_char in the page interpreter, which sends the last
// minbytes bytes of it.
static int capped_minbytes(int font_id) {
  int minbytes = pdf_dev_font_minbytes(font_id);
  if (minbytes > 4) {
    vdd_warning("Input encoding requries more than 4 bytes per char... (unsupported)");
    minbytes = 4;
  }
  return minbytes;
}

// The comparison ignores case, so "font.PFA" matches too. The casts keep bytes above 127 from
// reaching tolower as negative values.
static bool ends_with_pfa(const char *name) {
  size_t n = strlen(name);
  if (n < 4)
    return false;
  const char *s = name + n - 4;
  return s[0] == '.' && tolower((unsigned char)s[1]) == 'p' &&
         tolower((unsigned char)s[2]) == 'f' && tolower((unsigned char)s[3]) == 'a';
}

// The map record picks the route. A name without a record is tried as a virtual font first, a
// subfont goes through the second record its map_name points to, and whatever is left is looked up
// as a physical font.
int dvi_locate_font(const char *tfm_name, int32_t ptsize) {
  if (vdd_conf.verbose_level > 0)
    vdd_message("<%s@%.2fpt", tfm_name, ptsize * dvi_rd.dvi2pts);
  loaded_font_record *font = new_loaded_font();
  // Counting the slot before the look-ups keeps cur_id fixed even if one of them loads more fonts,
  // which then take later slots.
  uint32_t cur_id = dvi_rd.num_loaded_fonts++;

  fontmap_rec *mrec = pdf_lookup_fontmap_record(tfm_name);
  int subfont_id = -1;
  if (mrec && mrec->charmap.sfd_name && mrec->charmap.subfont_id)
    subfont_id = sfd_load_record(mrec->charmap.sfd_name, mrec->charmap.subfont_id);
  /* The loaded fonts may move while the font readers run. */
  int tfm_id = tfm_open(tfm_name, 1);
  font = &dvi_rd.loaded_fonts[cur_id];
  font->subfont_id = subfont_id;
  font->tfm_id = tfm_id;
  font->size = ptsize;

  const char *name = tfm_name;
  // A virtual font under the TFM name is tried just when the maps have no entry, so a map entry
  // takes precedence over it.
  if (!mrec) {
    int vf_id = vf_locate_font(tfm_name, ptsize);
    if (vf_id >= 0) {
      font = &dvi_rd.loaded_fonts[cur_id];
      font->type = VIRTUAL;
      font->font_id = vf_id;
      if (vdd_conf.verbose_level > 0)
        vdd_message("(VF)>");
      return (int)cur_id;
    }
  } else if (subfont_id >= 0 && mrec->map_name) {
    // The font is one piece of a larger font split by an SFD file, and map_name names the whole.
    // If the record of the whole has no encoding, it is tried as a virtual font. Failing that, a
    // warning is given and the physical look-up below still gets its turn with map_name.
    fontmap_rec *mrec1 = pdf_lookup_fontmap_record(mrec->map_name);
    if (mrec1 && !mrec1->enc_name) {
      int vf_id = vf_locate_font(mrec1->font_name, ptsize);
      if (vf_id < 0) {
        vdd_warning("Could not locate Omega Virtual Font \"%s\" for \"%s\".", mrec1->font_name,
                    tfm_name);
      } else {
        // Fetched again because the virtual font look-up may have moved the array.
        font = &dvi_rd.loaded_fonts[cur_id];
        font->type = VIRTUAL;
        font->font_id = vf_id;
        if (vdd_conf.verbose_level > 0)
          vdd_message("(OVF)>");
        return (int)cur_id;
      }
    }
    name = mrec->map_name;
  } else if (mrec->map_name) {
    name = mrec->map_name;
  }

  int font_id = pdf_dev_locate_font(name, ptsize);
  if (font_id < 0) {
    vdd_warning("Could not locate a virtual/physical font for TFM \"%s\".", tfm_name);
    // The messages follow the route the name took: through an intermediate map name, straight to a
    // font file, or with no map entry at all. Each route ends in an abort.
    if (mrec && mrec->map_name) {
      fontmap_rec *mrec1 = pdf_lookup_fontmap_record(mrec->map_name);
      vdd_warning(
          ">> This font is mapped to an intermediate 16-bit font \"%s\" with SFD charmap=<%s,%s>,",
          mrec->map_name, mrec->charmap.sfd_name ? mrec->charmap.sfd_name : "",
          mrec->charmap.subfont_id ? mrec->charmap.subfont_id : "");
      if (!mrec1) {
        vdd_warning(">> but I couldn't find font mapping for \"%s\".", mrec->map_name);
      } else {
        vdd_warning(">> and then mapped to a physical font \"%s\" by fontmap.", mrec1->font_name);
        vdd_warning(">> Please check if the file search can find this font: %s", mrec1->font_name);
      }
    } else if (mrec && !mrec->map_name) {
      if (mrec->font_name && ends_with_pfa(mrec->font_name)) {
        vdd_warning("This font is mapped to a physical font \"%s\".", mrec->font_name);
        _ov_abort("Sorry, pfa format not supported; please convert the font to pfb, e.g., with "
                  "t1binary.");
      }
      vdd_warning(">> This font is mapped to a physical font \"%s\".", mrec->font_name);
      vdd_warning(">> Please check if the file search can find this font: %s", mrec->font_name);
    } else {
      vdd_warning(">> There are no valid font mapping entry for this font.");
      vdd_warning(">> Font file name \"%s\" was assumed but failed to locate that font.", tfm_name);
    }
    _ov_abort("Cannot proceed without .vf or \"physical\" font for PDF output...");
  }

  font = &dvi_rd.loaded_fonts[cur_id];
  // encode_char lays the character code over these bytes. With code_map 0x00012300 and the
  // "unicode" encoding the prefix is 00 01 23 00, so character 0x41 becomes 00 01 23 41, of which
  // the last minbytes bytes are sent. A negative code_map leaves the prefix at zero.
  memset(font->cprefix, 0, sizeof font->cprefix);
  if (mrec && mrec->opt.code_map >= 0)
    font->cprefix[2] = (unsigned char)((mrec->opt.code_map >> 8) & 0xFF);
  if (mrec && mrec->enc_name && !strcmp(mrec->enc_name, "unicode")) {
    font->is_unicode = 1;
    if (mrec->opt.code_map >= 0) {
      font->cprefix[0] = (unsigned char)((mrec->opt.code_map >> 24) & 0xFF);
      font->cprefix[1] = (unsigned char)((mrec->opt.code_map >> 16) & 0xFF);
    }
  }
  font->type = PHYSICAL;
  font->font_id = font_id;
  font->minbytes = capped_minbytes(font_id);
  if (vdd_conf.verbose_level > 0)
    vdd_message(">");
  return (int)cur_id;
}

/* Per-glyph advance, height and depth of a TrueType/OpenType/dfont file. */
static void native_metrics_sfnt(loaded_font_record *font, ov_input_handle handle, bool is_dfont,
                                const font_def_record *d, const fontmap_rec *mrec) {
  // A null result ends the run here. The input handle stays the caller's to close, after the
  // metrics are read.
  sfnt *sfont = is_dfont ? dfont_open(handle, d->face_index) : sfnt_open(handle);
  if (!sfont)
    _ov_abort("Failed to read TrueType/OpenType glyph metrics table.");
  uint32_t offset = 0;
  // A collection holds several faces, and face_index picks the table directory to read. A plain
  // font file keeps offset 0.
  if (sfnt_type(sfont) == SFNT_TYPE_TTC)
    offset = ttc_read_offset(sfont, d->face_index);
  else if (sfnt_type(sfont) == SFNT_TYPE_DFONT)
    offset = sfnt_offset(sfont);
  sfnt_read_table_directory(sfont, offset);
  head_record *head = tt_read_head_table(sfont);
  maxp_record *maxp = tt_read_maxp_table(sfont);
  hhea_record *hhea = tt_read_hhea_table(sfont);
  tt_longMetrics *metrics = nullptr;
  // Vertical advances need both a vertical layout and a vmtx table. A vertical font without that
  // table falls back to its horizontal advances.
  if (d->layout_dir == 1 && sfnt_find_table_pos(sfont, "vmtx") != 0) {
    vhea_record *vhea = tt_read_vhea_table(sfont);
    sfnt_locate_table(sfont, "vmtx");
    metrics = tt_read_longMetrics(sfont, maxp->numGlyphs, vhea->numOfLongVerMetrics,
                                  vhea->numOfExSideBearings);
    free(vhea);
  } else {
    sfnt_locate_table(sfont, "hmtx");
    metrics = tt_read_longMetrics(sfont, maxp->numGlyphs, hhea->numberOfHMetrics,
                                  hhea->numOfExSideBearings);
  }
  // unitsPerEm is a divisor below, so zero is refused here.
  if (!metrics || head->unitsPerEm == 0) {
    free(metrics);
    free(head);
    free(maxp);
    free(hhea);
    sfnt_close(sfont);
    _ov_abort("Failed to read TrueType/OpenType glyph metrics table.");
  }
  double upem = head->unitsPerEm;
  double size = d->point_size;
  font->num_glyphs = maxp->numGlyphs;
  // Three numbers per glyph: advance, height, depth. Room for one glyph is kept even when the font
  // reports none.
  font->glyph_metrics = NEW(3 * (uint32_t)(font->num_glyphs > 0 ? font->num_glyphs : 1), int32_t);
  for (unsigned i = 0; i < font->num_glyphs; i++) {
    // An advance of 1024 in a 2048-unit em at size 655360 with extend 1 gives 327680. Height and
    // depth are the ascender and descender of the whole font, so link boxes over its text keep an
    // even height. Extend stretches the advance alone.
    font->glyph_metrics[3 * i] = (int32_t)(metrics[i].advance / upem * size * mrec->opt.extend);
    font->glyph_metrics[3 * i + 1] = (int32_t)(hhea->ascender / upem * size);
    font->glyph_metrics[3 * i + 2] = (int32_t)(hhea->descender / upem * size);
  }
  free(metrics);
  free(head);
  free(maxp);
  free(hhea);
  sfnt_close(sfont);
}

static void native_metrics_type1(loaded_font_record *font, ov_input_handle handle,
                                 const font_def_record *d, const fontmap_rec *mrec) {
  if (!is_pfb(handle))
    _ov_abort("Failed to read Type 1 font \"%s\".", d->font_name);
  char *enc_vec[256];
  // Cleared first so that freeing all 256 entries is valid for codes the loader leaves unset. The
  // names are dropped at once because glyphs are reached by index.
  memset(enc_vec, 0, sizeof enc_vec);
  cff_font *cff = t1_load_font(enc_vec, T1_LOAD_FULL, handle);
  for (int code = 0; code < 256; code++)
    free(enc_vec[code]);
  if (!cff)
    _ov_abort("Failed to read Type 1 font \"%s\".", d->font_name);
  int count = cff->glyph_count;
  // Glyph numbers travel as 16-bit values, so the count is held to that range.
  font->num_glyphs = (uint16_t)(count > 0xFFFF ? 0xFFFF : (count < 0 ? 0 : count));
  font->glyph_shift = cff->notdef_not_first ? 1 : 0;
  font->glyph_metrics = NEW(3 * (uint32_t)(font->num_glyphs > 0 ? font->num_glyphs : 1), int32_t);
  // The loop below can end before the last entry, which then keeps zero metrics. With 100 glyphs
  // and a shift of 1 it stops after entry 98.
  memset(font->glyph_metrics, 0,
         3 * sizeof(int32_t) * (font->num_glyphs > 0 ? font->num_glyphs : 1));
  double size = d->point_size;
  cff_index *cs = cff->charstrings;
  for (int g = 0; g + font->glyph_shift < count && g < font->num_glyphs; g++) {
    int gid = g + font->glyph_shift;
    if (!cs || gid >= cs->count)
      break;
    glyph_info gm;
    // Offsets in a CFF index count from 1, hence the minus one. Offsets 1 and 40 mean 39 bytes
    // starting at data.
    t1char_get_metrics(cs->data + cs->offsets[gid] - 1,
                       (int)(cs->offsets[gid + 1] - cs->offsets[gid]),
                       cff->local_subrs ? cff->local_subrs[0] : nullptr, &gm);
    double advance = d->layout_dir == 0 ? gm.wx : gm.wy;
    // Type 1 metrics are in thousandths of the em: an advance of 500 at size 655360 with extend 1
    // gives 327680. Unlike the sfnt case, height and depth come from the glyph's own box.
    font->glyph_metrics[3 * g] = (int32_t)(advance / 1000.0 * mrec->opt.extend * size);
    font->glyph_metrics[3 * g + 1] = (int32_t)(gm.ury / 1000.0 * size);
    font->glyph_metrics[3 * g + 2] = (int32_t)(gm.lly / 1000.0 * size);
  }
  cff_close(cff);
}

static int load_native_font(const font_def_record *d) {
  if (vdd_conf.verbose_level > 0)
    vdd_message("<%s@%.2fpt", d->font_name, d->point_size * dvi_rd.dvi2pts);
  bool is_dfont = false, is_type1 = false;
  // The formats are tried in a fixed order, and the first that opens decides which metrics reader
  // runs.
  ov_input_handle handle = vdd_open_dfont_file(d->font_name);
  if (handle) {
    is_dfont = true;
  } else if ((handle = vdd_open_type1_file(d->font_name)) != 0) {
    is_type1 = true;
  } else if ((handle = vdd_open_opentype_file(d->font_name)) == 0 &&
             (handle = vdd_open_truetype_file(d->font_name)) == 0) {
    _ov_abort("Cannot proceed without the font: %s", d->font_name);
  }

  /* Module storage, not the heap: the look-ups below may end the run. Names
   * of font definitions are at most 255 bytes. */
  static char fontmap_key[512];
  // Face 0 set horizontally with extend 1.0 gives "name/0/H/65536/0/0". The map look-up and
  // pdf_dev_locate_font get the same text, so variations of one file count as separate fonts.
  snprintf(fontmap_key, sizeof fontmap_key, "%s/%u/%c/%d/%d/%d", d->font_name,
           (unsigned)d->face_index, d->layout_dir == 0 ? 'H' : 'V', d->extend, d->slant,
           d->embolden);
  fontmap_rec *mrec = pdf_lookup_fontmap_record(fontmap_key);
  // Definitions that share a key share the record. It must exist before the metrics are read,
  // since they take the extend factor from it.
  if (!mrec) {
    mrec = pdf_insert_native_fontmap_record(d->font_name, (uint32_t)d->face_index, d->layout_dir,
                                            d->extend, d->slant, d->embolden);
    if (!mrec) {
      _ov_abort("Failed to insert font record for font: %s", d->font_name);
    }
  }
  loaded_font_record *font = new_loaded_font();
  uint32_t cur_id = dvi_rd.num_loaded_fonts++;
  font->type = NATIVE;
  font->size = d->point_size;
  int font_id = pdf_dev_locate_font(fontmap_key, d->point_size);
  font = &dvi_rd.loaded_fonts[cur_id];
  font->font_id = font_id;
  font->minbytes = capped_minbytes(font_id);

  if (is_type1)
    native_metrics_type1(font, handle, d, mrec);
  else
    native_metrics_sfnt(font, handle, is_dfont, d, mrec);
  ovstub_input_close(handle);
  if (vdd_conf.verbose_level > 0)
    vdd_message(">");
  return (int)cur_id;
}

void use_font(uint32_t def_index) {
  font_def_record *d = &dvi_rd.def_fonts[def_index];
  if (d->used)
    return;
  int font_id = d->native ? load_native_font(d) : dvi_locate_font(d->font_name, d->point_size);
  // Both records are looked up by index after the load, which may have added to the tables.
  d = &dvi_rd.def_fonts[def_index];
  loaded_font_record *font = &dvi_rd.loaded_fonts[font_id];
  font->rgba_color = d->rgba_color;
  font->has_color = d->has_color;
  if (d->has_color) {
    pdf_obj *xgs = pdf_new_dict();
    // The low byte of the colour is the opacity: 0x80 gives 128/255, about 0.5. It is set for
    // filling and stroking alike, while the red, green and blue parts are applied by do_glyphs.
    double alpha = (d->rgba_color & 0xFF) / 255.0;
    pdf_add_dict(xgs, pdf_new_name("Type"), pdf_new_name("ExtGState"));
    pdf_add_dict(xgs, pdf_new_name("ca"), pdf_new_number(alpha));
    pdf_add_dict(xgs, pdf_new_name("CA"), pdf_new_number(alpha));
    font->xgs_id = pdf_defineresource("ExtGState", nullptr, xgs, 0);
  } else {
    font->xgs_id = -1;
  }
  // Set last, once the load has succeeded. select_font reads font_id from here and does not call
  // again for a used definition.
  d->font_id = font_id;
  d->used = 1;
}
