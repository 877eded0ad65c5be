/* The font registry. A request names a font as the XDV file does, with its
 * map record and size; the registry finds or opens the PDF font that serves
 * it (a simple font of one of four kinds, or a Type0 font over a CID font),
 * hands out small integer ids, and writes every used font at the close.
 *
 * Subset tags come from a generator of their own, seeded with a fixed value
 * at the first tag of each run, so the same document gives the same tags in
 * every run; SOURCE_DATE_EPOCH runs may use counter tags instead. */
#include "fonts/pdffont.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fonts/agl.h"
#include "fonts/cmap.h"
#include "fonts/pdfencoding.h"
#include "fonts/tfm.h"
#include "pdf/pdfobj.h"
#include "vdd_utils.h"

// Keeps the fonts of a document in one growable array whose index is the font id. A request first
// tries pdf_font_findresource; pdf_font_load_font then settles the encoding or CMap, looks for an
// entry it can share, and only then opens a new font. Accessors go through resolve_font, so
// aliases and re-encoded entries lead to the entry holding the PDF objects. Taking a reference
// with pdf_get_font_reference marks a font as used, and pdf_close_fonts writes only such fonts.
// pdf_init_fonts must run before the first request. Entries are addressed by pointer only briefly,
// because growth can move the array.
#define CACHE_ALLOC_SIZE 16

// Slots from 0 to count - 1 are live. A font being opened sits in the slot at index count and
// becomes visible only when count is raised, so a failed open leaves no entry behind.
static struct {
  int count;
  int capacity;
  pdf_font *fonts;
} font_cache = {0, 0, nullptr};

static int unique_tags_deterministic = 0;
// Serves two modes. With counter tags it is the next number; otherwise nonzero means the generator
// still has to be seeded, and 0 means seeding is done.
static int unique_tag_state = 1;

/* ---------------------------------------------------------- subset tags */

/* A Mersenne Twister (MT19937) that serves the subset tags alone. */
static struct {
  uint32_t mt[624];
  // Index of the next word to hand out. 624 means the block is used up and must be regenerated,
  // 625 that the generator was never seeded.
  int mti;
} tag_rng = {{0}, 625};

// Fills the state from one seed, each word depending on the one before. Leaving mti at 624 makes
// the next draw regenerate the block before any word is returned.
static void tag_init_genrand(uint32_t s) {
  tag_rng.mt[0] = s;
  for (int i = 1; i < 624; i++)
    tag_rng.mt[i] = 1812433253U * (tag_rng.mt[i - 1] ^ (tag_rng.mt[i - 1] >> 30)) + (uint32_t)i;
  tag_rng.mti = 624;
}

static uint32_t tag_genrand_int32(void) {
  static const uint32_t mag01[2] = {0x0U, 0x9908b0dfU};
  // A whole block of 624 words is renewed at once. The fallback seed matters only if a draw comes
  // before any seeding; pdf_font_make_uniqueTag seeds first.
  if (tag_rng.mti >= 624) {
    if (tag_rng.mti == 625)
      tag_init_genrand(5489U);
    int kk;
    uint32_t y;
    // The renewal is split so that the index 397 words ahead needs no modulo. This loop covers kk
    // 0 to 226, where kk + 397 is at most 623.
    for (kk = 0; kk < 624 - 397; kk++) {
      y = (tag_rng.mt[kk] & 0x80000000U) | (tag_rng.mt[kk + 1] & 0x7fffffffU);
      tag_rng.mt[kk] = tag_rng.mt[kk + 397] ^ (y >> 1) ^ mag01[y & 0x1U];
    }
    // From kk 227 on, the partner index wraps to kk - 227 and reads words already renewed in this
    // pass. The order of the loops is therefore part of the algorithm.
    for (; kk < 623; kk++) {
      y = (tag_rng.mt[kk] & 0x80000000U) | (tag_rng.mt[kk + 1] & 0x7fffffffU);
      tag_rng.mt[kk] = tag_rng.mt[kk + (397 - 624)] ^ (y >> 1) ^ mag01[y & 0x1U];
    }
    // The last word pairs with word 0, which has already been renewed, closing the ring.
    y = (tag_rng.mt[623] & 0x80000000U) | (tag_rng.mt[0] & 0x7fffffffU);
    tag_rng.mt[623] = tag_rng.mt[396] ^ (y >> 1) ^ mag01[y & 0x1U];
    tag_rng.mti = 0;
  }
  uint32_t y = tag_rng.mt[tag_rng.mti++];
  // Tempering changes only the returned value; the stored state stays as it is.
  y ^= (y >> 11);
  y ^= (y << 7) & 0x9d2c5680U;
  y ^= (y << 15) & 0xefc60000U;
  y ^= (y >> 18);
  return y;
}

/* Any constant will do; it only has to be the same in every run. */
#define SUBSET_TAG_SEED 20261217U

// Restarts the tags for a new run: the counter goes back to 1, or the generator is reseeded at the
// next tag. pdf_init_fonts does not do this itself.
void pdf_font_reset_unique_tag_state(void) { unique_tag_state = 1; }
void pdf_font_set_deterministic_unique_tags(int value) { unique_tags_deterministic = value; }

// The buffer must hold 7 bytes, six characters and the terminator. Successive calls give a
// reproducible sequence, so the order in which fonts ask for tags decides which font gets which.
void pdf_font_make_uniqueTag(char *tag) {
  if (unique_tags_deterministic) {
    char buf[32];
    // The first counter tag is 000001. Only the first six digits are copied into the tag.
    snprintf(buf, sizeof buf, "%06d", unique_tag_state);
    memcpy(tag, buf, 6);
    tag[6] = '\0';
    unique_tag_state++;
    return;
  }
  if (unique_tag_state) {
    tag_init_genrand(SUBSET_TAG_SEED);
    unique_tag_state = 0;
  }
  for (int i = 0; i < 6; i++) {
    uint32_t ch = tag_genrand_int32() >> 1; /* 31 bits */
    // The remainder picks a letter: 0 gives A, 27 leaves 1 and gives B.
    tag[i] = (char)('A' + ch % 26);
  }
  tag[6] = '\0';
}

// The tag is made on first demand and kept in the entry, so a log message and the BaseFont written
// later show the same one.
char *pdf_font_get_uniqueTag(pdf_font *font) {
  if (font->uniqueTag[0] == '\0')
    pdf_font_make_uniqueTag(font->uniqueTag);
  return font->uniqueTag;
}

/* ---------------------------------------------------------- entries */

static char *mstrdup(const char *s) {
  if (!s)
    return nullptr;
  char *r = NEW(strlen(s) + 1, char);
  strcpy(r, s);
  return r;
}

// Id fields and the subtype start at -1 because 0 is a valid id and also the value of
// PDF_FONT_FONTTYPE_TYPE1. New slots come from the allocator uninitialised, so this must run
// before any field is read.
static void pdf_init_font_struct(pdf_font *font) {
  memset(font, 0, sizeof *font);
  font->base_id = -1;
  font->subtype = -1;
  font->encoding_id = -1;
  font->descendant = -1;
  font->options.stem_v = -1;
  font->options.embed = 1;
}

// Frees the strings and usage arrays of an entry, not its PDF objects. Those must be released
// beforehand, as pdf_flush_font does; a resource still present brings the warning. Pointers are
// cleared afterwards, so a second call frees nothing twice.
static void pdf_clean_font_struct(pdf_font *font) {
  if (!font)
    return;
  if (font->resource)
    vdd_warning("font \"%s\" not properly released?", font->ident ? font->ident : "");
  free(font->ident);
  free(font->filename);
  free(font->fontname);
  // An entry with the shared flag does not own its usedchars, so freeing it here would take the
  // array from its owner.
  if (!(font->flags & PDF_FONT_FLAG_SHARED_USEDCHARS))
    free(font->usedchars);
  free(font->usedchars_v);
  free(font->cid_collection.registry);
  free(font->cid_collection.ordering);
  free(font->options.csi.registry);
  free(font->options.csi.ordering);
  font->ident = font->filename = font->fontname = nullptr;
  font->usedchars = font->usedchars_v = nullptr;
  font->cid_collection.registry = font->cid_collection.ordering = nullptr;
  font->options.csi.registry = font->options.csi.ordering = nullptr;
}

// Turns an id into an entry and aborts on one out of range. The pointer holds only until the table
// grows; keep the id across calls that may add fonts.
static pdf_font *GET_FONT(int font_id) {
  if (font_id < 0 || font_id >= font_cache.count)
    _ov_abort("Invalid font ID: %d", font_id);
  return &font_cache.fonts[font_id];
}

/* Follows aliases and re-encoded Type0 entries to the entry that owns the
 * PDF font. */
static pdf_font *resolve_font(int font_id) {
  // Up to three hops are handled: an alias, then a re-encoded entry, then an alias again. An entry
  // with neither flag is returned as it is.
  pdf_font *font = GET_FONT(font_id);
  if (font->flags & PDF_FONT_FLAG_ALIAS)
    font = GET_FONT(font->base_id);
  if (font->flags & PDF_FONT_FLAG_REENCODED) {
    font = GET_FONT(font->base_id);
    if (font->flags & PDF_FONT_FLAG_ALIAS)
      font = GET_FONT(font->base_id);
  }
  return font;
}

static int resolve_font_id(int font_id) {
  pdf_font *font = resolve_font(font_id);
  return (int)(font - font_cache.fonts);
}

// Makes room for the given number of further entries without raising count. With 16 entries in a
// table of 16, a request for 2 grows it to 32. Reallocation may move the array, so callers take
// entry pointers after this call, not before.
static void ensure_capacity(int needed) {
  if (font_cache.count + needed > font_cache.capacity) {
    font_cache.capacity += CACHE_ALLOC_SIZE;
    if (font_cache.count + needed > font_cache.capacity)
      font_cache.capacity = font_cache.count + needed;
    font_cache.fonts = RENEW(font_cache.fonts, font_cache.capacity, pdf_font);
  }
}

void pdf_init_fonts(void) {
  /* A run that ended early leaves its table behind; its PDF objects went
   * with that run's object store, so only the array is dropped. */
  if (font_cache.fonts) {
    free(font_cache.fonts);
    font_cache.fonts = nullptr;
    font_cache.count = font_cache.capacity = 0;
  }
  agl_init_map();
  CMap_cache_close(); /* likewise the CMaps of an aborted run */
  CMap_cache_init();
  pdf_init_encodings();
  font_cache.count = 0;
  font_cache.capacity = CACHE_ALLOC_SIZE;
  font_cache.fonts = NEW(font_cache.capacity, pdf_font);
}

pdf_font *pdf_get_font_data(int font_id) { return GET_FONT(font_id); }

pdf_obj *pdf_font_get_resource(pdf_font *font) {
  if (!font->resource) {
    font->resource = pdf_new_dict();
    pdf_add_dict(font->resource, pdf_new_name("Type"), pdf_new_name("Font"));
    // Indexed by subtype, so the order must follow the enum. Type1C is also named Type1, since in
    // PDF the compact form differs in the embedded program, not in the font's Subtype. While
    // subtype is still -1, the dictionary is made without this key.
    static const char *const subtypes[] = {"Type1", "Type1", "Type3", "TrueType"};
    if (font->subtype >= 0 && font->subtype <= PDF_FONT_FONTTYPE_TRUETYPE)
      pdf_add_dict(font->resource, pdf_new_name("Subtype"), pdf_new_name(subtypes[font->subtype]));
  }
  return font->resource;
}

pdf_obj *pdf_font_get_descriptor(pdf_font *font) {
  // A Type0 font has no descriptor of its own in PDF; it belongs to the descendant CID font.
  if (font->subtype == PDF_FONT_FONTTYPE_TYPE0)
    return nullptr;
  if (!font->descriptor) {
    font->descriptor = pdf_new_dict();
    pdf_add_dict(font->descriptor, pdf_new_name("Type"), pdf_new_name("FontDescriptor"));
  }
  return font->descriptor;
}

// Returns a new link which the caller holds, while the entry keeps its own reference. That stored
// reference is also the mark by which pdf_close_fonts knows the font was used.
pdf_obj *pdf_get_font_reference(int font_id) {
  pdf_font *font = resolve_font(font_id);
  if (!font->reference)
    font->reference = pdf_ref_obj(pdf_font_get_resource(font));
  if (font->subtype == PDF_FONT_FONTTYPE_TYPE0) {
    pdf_obj *dict = pdf_font_get_resource(font);
    // Done once per Type0 font. The recursive call gives the CID font a reference too, without
    // which the closing passes would skip it.
    if (!pdf_lookup_dict(dict, "DescendantFonts")) {
      pdf_obj *array = pdf_new_array();
      pdf_add_array(array, pdf_get_font_reference(font->descendant));
      /* The table may have moved: fetch the entry again. */
      font = resolve_font(font_id);
      pdf_add_dict(font->resource, pdf_new_name("DescendantFonts"), array);
    }
  }
  return pdf_link_obj(font->reference);
}

pdf_obj *pdf_get_font_resource(int font_id) { return pdf_font_get_resource(resolve_font(font_id)); }

// Aliases resolve to one array, so codes used under different names add up in the font that is
// written. For simple fonts the 256 zeroed bytes are made on first request; a Type0 font returns
// whatever its entry holds.
char *pdf_get_font_usedchars(int font_id) {
  pdf_font *font = resolve_font(font_id);
  if (font->subtype != PDF_FONT_FONTTYPE_TYPE0 && !font->usedchars) {
    font->usedchars = NEW(256, char);
    memset(font->usedchars, 0, 256);
  }
  return font->usedchars;
}

int pdf_get_font_wmode(int font_id) {
  pdf_font *font = resolve_font(font_id);
  return font->subtype == PDF_FONT_FONTTYPE_TYPE0 ? font->wmode : 0;
}

int pdf_get_font_subtype(int font_id) { return resolve_font(font_id)->subtype; }

// Follows an alias but stops at a re-encoded entry, unlike the other accessors: its own CMap id is
// exactly what sets it apart from the font it shares.
int pdf_get_font_encoding(int font_id) {
  pdf_font *font = GET_FONT(font_id);
  if (font->flags & PDF_FONT_FLAG_ALIAS)
    font = GET_FONT(font->base_id);
  return font->encoding_id;
}

int pdf_font_resource_name(int font_id, char *buff) {
  // Uses the owner's id, so an alias with id 7 of font 3 is named F3 and pages do not list one PDF
  // font under two names.
  return sprintf(buff, "F%d", resolve_font_id(font_id));
}

void pdf_font_set_dpi(int font_dpi) { PKFont_set_dpi(font_dpi); }

/* ------------------------------------------------------------- requests */

int pdf_font_findresource(const char *ident, double font_scale) {
  if (!ident)
    return -1;
  // Matches the requested name, so aliases and re-encoded entries count as hits. CID fonts are
  // passed over, because pages reach them only through a Type0 font.
  for (int font_id = 0; font_id < font_cache.count; font_id++) {
    pdf_font *font = &font_cache.fonts[font_id];
    if (font->subtype < PDF_FONT_FONTTYPE_TYPE1 || font->subtype > PDF_FONT_FONTTYPE_TYPE0)
      continue;
    if (!font->ident || strcmp(font->ident, ident))
      continue;
    // A bitmap font is made for one size, so the same name at another size is another font.
    if (font->subtype == PDF_FONT_FONTTYPE_TYPE3 && font->point_size != font_scale)
      continue;
    if (vdd_conf.verbose_level > 0)
      vdd_message("\npdf_font>> Font \"%s\" (enc_id=%d) found at id=%d.\n", ident,
                  font->encoding_id, font_id);
    return font_id;
  }
  return -1;
}

static int create_font_alias(const char *ident, int font_id) {
  if (font_id < 0 || font_id >= font_cache.count)
    return -1;
  // Room is made before the two pointers below are taken; growing afterwards could leave both
  // pointing into freed memory.
  ensure_capacity(1);
  int this_id = font_cache.count;
  pdf_font *font = &font_cache.fonts[this_id];
  pdf_font *src = &font_cache.fonts[font_id];
  pdf_init_font_struct(font);
  font->ident = mstrdup(ident);
  // Subtype and encoding are copied because pdf_font_findresource and pdf_get_font_encoding may
  // read them from a re-encoded or plain entry directly; the PDF objects stay with the base entry.
  font->subtype = src->subtype;
  font->encoding_id = src->encoding_id;
  font->base_id = font_id;
  font->flags |= PDF_FONT_FLAG_ALIAS;
  font_cache.count++;
  return this_id;
}

// When the font is already known under this very name its id is reused. Otherwise the new name
// gets an alias, so the next request for it is answered by pdf_font_findresource.
static int found_or_alias(const char *ident, int font_id) {
  if (!strcmp(font_cache.fonts[font_id].ident, ident))
    return font_id;
  return create_font_alias(ident, font_id);
}

// Looks for an open font by file rather than by requested name. Aliases are skipped, so the id
// returned is an owner and new aliases do not form chains.
static int find_simple_font(const char *filename, int encoding_id, int index, double font_scale,
                            bool match_index) {
  for (int font_id = 0; font_id < font_cache.count; font_id++) {
    pdf_font *font = &font_cache.fonts[font_id];
    if (font->flags & PDF_FONT_FLAG_ALIAS)
      continue;
    switch (font->subtype) {
    case PDF_FONT_FONTTYPE_TYPE1:
    case PDF_FONT_FONTTYPE_TYPE1C:
    case PDF_FONT_FONTTYPE_TRUETYPE:
      // The encoding has to agree because it is written into the font dictionary: one file used
      // with two encodings needs two PDF fonts.
      if (font->filename && !strcmp(font->filename, filename) && font->encoding_id == encoding_id &&
          (!match_index || font->index == index))
        return font_id;
      break;
    case PDF_FONT_FONTTYPE_TYPE3:
      if (font->filename && !strcmp(font->filename, filename) && font->point_size == font_scale)
        return font_id;
      break;
    default: break;
    }
  }
  return -1;
}

// Needs a map record, since its options are read without a check; the caller obtains a CMap only
// when it has one. Sharing is tried from most to least: the same Type0 font, the same font under
// another CMap, the same CID font, and last a new pair.
static int load_type0(const char *ident, const char *fontname, const char *enc_name, int cmap_id,
                      fontmap_record *mrec) {
  CMap *cmap = CMap_cache_get(cmap_id);
  // An Identity CMap names no particular character collection, so null is passed on instead of its
  // system info.
  const CIDSysInfo *csi = CMap_is_Identity(cmap) ? nullptr : CMap_get_CIDSysInfo(cmap);
  int wmode = CMap_get_wmode(cmap);

  int cid_id =
      pdf_font_cidfont_lookup_cache(font_cache.fonts, font_cache.count, fontname, csi, &mrec->opt);
  if (cid_id >= 0) {
    for (int font_id = 0; font_id < font_cache.count; font_id++) {
      pdf_font *font = &font_cache.fonts[font_id];
      // Alias and re-encoded entries keep a descendant of -1 and so never match here, which leaves
      // only owners as candidates. The writing mode must agree because the Type0 font is opened
      // for one mode.
      if (font->subtype != PDF_FONT_FONTTYPE_TYPE0 || font->wmode != wmode ||
          font->descendant != cid_id)
        continue;
      if (font->encoding_id == cmap_id) {
        if (vdd_conf.verbose_level > 0)
          vdd_message("\npdf_font>> Type0 font \"%s\" cmap_id=<%s,%d> found at font_id=<%s,%d>.\n",
                      fontname, enc_name, cmap_id, font->ident, font_id);
        return found_or_alias(ident, font_id);
      }
      if (vdd_conf.verbose_level > 0)
        vdd_message("\npdf_font>> Type0 font \"%s\" cmap_id=<%s,%d> found at font_id=<%s,%d>. "
                    "(re-encoded)\n",
                    fontname, enc_name, cmap_id, font->ident, font_id);
      // Opening a Type0 font takes only the CID font and writing mode, not the CMap. A request
      // that differs just in its CMap can therefore use the same PDF font, and this entry records
      // little more than the new name and CMap id.
      ensure_capacity(1);
      int this_id = font_cache.count;
      pdf_font *reenc = &font_cache.fonts[this_id];
      pdf_init_font_struct(reenc);
      reenc->ident = mstrdup(ident);
      reenc->base_id = font_id;
      reenc->subtype = PDF_FONT_FONTTYPE_TYPE0;
      reenc->encoding_id = cmap_id;
      reenc->flags |= PDF_FONT_FLAG_REENCODED | PDF_FONT_FLAG_SHARED_USEDCHARS;
      font_cache.count++;
      return this_id;
    }
  }

  // Reserves both slots in one go when the CID font is new too, as nothing below checks the
  // capacity again.
  ensure_capacity(cid_id < 0 ? 2 : 1);
  if (cid_id < 0) {
    cid_id = font_cache.count;
    pdf_font *cidfont = &font_cache.fonts[cid_id];
    pdf_init_font_struct(cidfont);
    if (pdf_font_open_cidfont(cidfont, fontname, csi, &mrec->opt) < 0) {
      pdf_clean_font_struct(cidfont);
      return -1;
    }
    // Counted before the Type0 font is opened, because GET_FONT aborts on an id not below count.
    // If that opening then fails, the CID font stays registered and a later request may find it.
    font_cache.count++;
  }
  int font_id = font_cache.count;
  pdf_font *font = &font_cache.fonts[font_id];
  pdf_init_font_struct(font);
  if (pdf_font_open_type0(font, cid_id, wmode) < 0) {
    pdf_clean_font_struct(font);
    return -1;
  }
  font->ident = mstrdup(ident);
  font->subtype = PDF_FONT_FONTTYPE_TYPE0;
  // For Type0 fonts this field is a CMap cache id, not an encoding id, so the closing code must
  // test for a simple font before using it as an encoding.
  font->encoding_id = cmap_id;
  font_cache.count++;
  if (vdd_conf.verbose_level > 0) {
    vdd_message("\n");
    vdd_message("pdf_font>> Type0 font \"%s\" ", fontname);
    vdd_message("cmap_id=<%s,%d> ", enc_name, cmap_id);
    vdd_message("font_id=<%s,%d>.", ident, font_id);
    vdd_message("\n");
  }
  return font_id;
}

int pdf_font_load_font(const char *ident, double font_scale, fontmap_record *mrec) {
  if (!ident)
    return -1;
  if (!mrec) {
    // Without a map record the requested name is also the file name, the encoding is built-in and
    // any face index is accepted.
    int found = find_simple_font(ident, -1, 0, font_scale, false);
    if (found >= 0) {
      if (vdd_conf.verbose_level > 0)
        vdd_message("\npdf_font>> Simple font \"%s\" (enc_id=%d) found at id=%d.\n", ident, -1,
                    found);
      return found_or_alias(ident, found);
    }
  }

  const char *fontname = mrec ? mrec->font_name : ident;
  int cmap_id = -1, encoding_id = -1;
  if (mrec && mrec->opt.native && mrec->enc_name) {
    int wmode = 0;
    if (!strcmp(mrec->enc_name, "Identity-V")) {
      wmode = 1;
    } else if (strcmp(mrec->enc_name, "Identity-H")) {
      vdd_warning("Unexpected encoding specified for xdv: %s", mrec->enc_name);
    }
    // An unexpected encoding name only warns and is treated as horizontal. If no map can be made,
    // the encoding name is looked up in the ordinary way below.
    cmap_id = otf_try_load_GID_to_CID_map(fontname, mrec->opt.index, wmode);
  }
  if (cmap_id < 0 && mrec && mrec->enc_name) {
    const char *enc_name = mrec->enc_name;
    int vertical = (mrec->opt.flags & FONTMAP_FLAG_VERTICAL) ? 1 : 0;
    if (!strcmp(enc_name, "unicode")) {
      // Three sources are tried in turn: the font as OpenType, the font as Type 1, and finally an
      // encoding of that name.
      cmap_id =
          otf_load_Unicode_CMap(fontname, mrec->opt.index, mrec->opt.layout_options, vertical);
      if (cmap_id < 0)
        cmap_id = t1_load_UnicodeCMap(fontname, mrec->opt.layout_options, vertical);
      if (cmap_id < 0)
        encoding_id = pdf_encoding_findresource(enc_name);
    } else if (strstr(enc_name, ".enc") && !strstr(enc_name, ".cmap")) {
      // A name such as abc.enc goes straight to the encodings. One that also contains .cmap, or
      // has no .enc, is tried as a CMap first.
      encoding_id = pdf_encoding_findresource(enc_name);
    } else {
      cmap_id = CMap_cache_find(enc_name);
      if (cmap_id < 0)
        encoding_id = pdf_encoding_findresource(enc_name);
    }
    // A named encoding that cannot be found refuses the font. With no encoding named this test is
    // not reached, and -1 goes on to mean built-in.
    if (cmap_id < 0 && encoding_id < 0) {
      vdd_warning("Could not read encoding file: %s", enc_name);
      return -1;
    }
  }

  if (cmap_id >= 0)
    return load_type0(ident, fontname, mrec && mrec->enc_name ? mrec->enc_name : "", cmap_id, mrec);

  int index = mrec ? mrec->opt.index : 0;
  int found = find_simple_font(fontname, encoding_id, index, font_scale, true);
  if (found >= 0) {
    if (vdd_conf.verbose_level > 0)
      vdd_message("\npdf_font>> Simple font \"%s\" (enc_id=%d) found at id=%d.\n", fontname,
                  encoding_id, found);
    return found_or_alias(ident, found);
  }

  ensure_capacity(1);
  int font_id = font_cache.count;
  pdf_font *font = &font_cache.fonts[font_id];
  pdf_init_font_struct(font);
  font->ident = mstrdup(ident);
  font->filename = mstrdup(fontname);
  font->encoding_id = encoding_id;
  font->index = index;
  font->point_size = font_scale;
  if (mrec && (mrec->opt.flags & FONTMAP_FLAG_NO_EMBED))
    font->flags |= PDF_FONT_FLAG_NO_EMBED;

  int embedding = (font->flags & PDF_FONT_FLAG_NO_EMBED) ? 0 : 1;
  // Each opener returns a negative value to pass the font on, so the order decides which kind
  // wins. The subtype is set only after one accepts.
  if (pdf_font_open_type1(font, font->filename, index, encoding_id, embedding) >= 0) {
    font->subtype = PDF_FONT_FONTTYPE_TYPE1;
  } else if (pdf_font_open_type1c(font, font->filename, index, encoding_id, embedding) >= 0) {
    font->subtype = PDF_FONT_FONTTYPE_TYPE1C;
  } else if (pdf_font_open_truetype(font, font->filename, index, encoding_id, embedding) >= 0) {
    font->subtype = PDF_FONT_FONTTYPE_TRUETYPE;
  } else if (pdf_font_open_pkfont(font, font->filename, index, encoding_id, embedding,
                                  font->point_size) >= 0) {
    font->subtype = PDF_FONT_FONTTYPE_TYPE3;
  } else {
    // An opener may have created these before giving up. They go first, since
    // pdf_clean_font_struct frees no PDF objects and warns about a remaining resource.
    pdf_release_obj(font->resource);
    pdf_release_obj(font->descriptor);
    font->resource = font->descriptor = nullptr;
    pdf_clean_font_struct(font);
    return -1;
  }
  font_cache.count++;
  if (vdd_conf.verbose_level > 0) {
    vdd_message("\n");
    vdd_message("pdf_font>> Simple font \"%s\" ", fontname);
    vdd_message("enc_id=<%s,%d> ", (mrec && mrec->enc_name) ? mrec->enc_name : "builtin",
                font->encoding_id);
    vdd_message("font_id=<%s,%d>.", ident, font_id);
    vdd_message("\n");
  }
  return font_id;
}

/* ------------------------------------------------------------- closing */

static void try_load_ToUnicode_CMap(pdf_font *font) {
  fontmap_record *mrec = pdf_lookup_fontmap_record(font->ident);
  // A ToUnicode name given in the map record wins; otherwise the font's own name is tried, and
  // finding nothing under it is not worth a warning.
  const char *cmap_name = (mrec && mrec->opt.tounicode) ? mrec->opt.tounicode : font->ident;
  pdf_obj *fontdict = pdf_font_get_resource(font);
  if (pdf_lookup_dict(fontdict, "ToUnicode"))
    return;
  pdf_obj *tounicode = pdf_load_ToUnicode_stream(cmap_name);
  if (!tounicode && mrec && mrec->opt.tounicode)
    vdd_warning("Failed to read ToUnicode mapping \"%s\"...", mrec->opt.tounicode);
  if (tounicode) {
    // An empty stream is dropped rather than attached, which leaves room for the CMap derived from
    // the encoding.
    if (pdf_stream_length(tounicode) > 0) {
      pdf_add_dict(fontdict, pdf_new_name("ToUnicode"), pdf_ref_obj(tounicode));
      if (vdd_conf.verbose_level > 0)
        vdd_message("pdf_font>> ToUnicode CMap \"%s\" attached to font id=\"%s\".\n", cmap_name,
                    font->ident);
    }
    pdf_release_obj(tounicode);
  }
}

static void pdf_flush_font(pdf_font *font) {
  // Aliases and re-encoded entries hold no PDF objects; the owner's turn in the loop deals with
  // them.
  if (!font || (font->flags & (PDF_FONT_FLAG_ALIAS | PDF_FONT_FLAG_REENCODED)))
    return;
  if (font->resource && font->reference) {
    switch (font->subtype) {
    case PDF_FONT_FONTTYPE_TYPE1:
    case PDF_FONT_FONTTYPE_TYPE1C:
    case PDF_FONT_FONTTYPE_TRUETYPE: {
      char *fontname;
      if (font->flags & PDF_FONT_FLAG_NO_EMBED) {
        fontname = mstrdup(font->fontname ? font->fontname : "");
      } else {
        const char *tag = pdf_font_get_uniqueTag(font);
        // Six tag letters and the plus sign make 7, then the name and the terminator: for Foo that
        // is 7 + 3 + 1 = 11 bytes.
        size_t n = 7 + strlen(font->fontname ? font->fontname : "") + 1;
        fontname = NEW(n, char);
        snprintf(fontname, n, "%6s+%s", tag, font->fontname ? font->fontname : "");
      }
      pdf_add_dict(font->resource, pdf_new_name("BaseFont"), pdf_new_name(fontname));
      if (font->descriptor) {
        pdf_add_dict(font->descriptor, pdf_new_name("FontName"), pdf_new_name(fontname));
        pdf_add_dict(font->resource, pdf_new_name("FontDescriptor"), pdf_ref_obj(font->descriptor));
      }
      free(fontname);
      break;
    }
    default: break;
    }
  }
  pdf_release_obj(font->resource);
  pdf_release_obj(font->descriptor);
  pdf_release_obj(font->reference);
  font->reference = font->resource = font->descriptor = nullptr;
}

static bool is_simple(const pdf_font *font) {
  // Relies on the enum placing the four simple kinds at 0 to 3, bitmap fonts included.
  return font->subtype >= PDF_FONT_FONTTYPE_TYPE1 && font->subtype <= PDF_FONT_FONTTYPE_TRUETYPE;
}

// Works in passes because each needs the one before: simple and Type0 fonts are written and report
// their used codes, encodings are completed from those codes, CID fonts are written, and only then
// are encodings attached and entries released.
void pdf_close_fonts(void) {
  if (!font_cache.fonts)
    return;
  for (int font_id = 0; font_id < font_cache.count; font_id++) {
    pdf_font *font = &font_cache.fonts[font_id];
    if ((font->flags & (PDF_FONT_FLAG_ALIAS | PDF_FONT_FLAG_REENCODED)) || !font->reference)
      continue;
    if (font->subtype == PDF_FONT_FONTTYPE_CIDTYPE0 || font->subtype == PDF_FONT_FONTTYPE_CIDTYPE2)
      continue;
    if (vdd_conf.verbose_level > 0 && is_simple(font)) {
      vdd_message("(%s", font->filename);
      if (vdd_conf.verbose_level > 2) {
        if (font->flags & PDF_FONT_FLAG_NO_EMBED)
          vdd_message("[%s]", font->fontname);
        else
          vdd_message("[%s+%s]", pdf_font_get_uniqueTag(font), font->fontname);
      } else if (vdd_conf.verbose_level > 1) {
        vdd_message("[%s]", font->fontname);
      }
      if (vdd_conf.verbose_level > 1) {
        if (font->encoding_id >= 0)
          vdd_message("[%s]", pdf_encoding_get_name(font->encoding_id));
        else
          vdd_message("[built-in]");
      }
    }
    // Comes before the encoding's own ToUnicode is considered, so a CMap loaded by name takes
    // precedence.
    if (is_simple(font))
      try_load_ToUnicode_CMap(font);

    switch (font->subtype) {
    case PDF_FONT_FONTTYPE_TYPE1:
      if (vdd_conf.verbose_level > 0)
        vdd_message("[Type1]");
      // A built-in font skips the writer but still gets its encoding and names in the last pass.
      if (!(font->flags & PDF_FONT_FLAG_BUILTIN))
        pdf_font_load_type1(font);
      break;
    case PDF_FONT_FONTTYPE_TYPE1C:
      if (vdd_conf.verbose_level > 0)
        vdd_message("[Type1C]");
      pdf_font_load_type1c(font);
      break;
    case PDF_FONT_FONTTYPE_TYPE3:
      if (vdd_conf.verbose_level > 0)
        vdd_message("[Type3/PK]");
      pdf_font_load_pkfont(font);
      break;
    case PDF_FONT_FONTTYPE_TRUETYPE:
      if (vdd_conf.verbose_level > 0)
        vdd_message("[TrueType]");
      pdf_font_load_truetype(font);
      break;
    case PDF_FONT_FONTTYPE_TYPE0:
      if (vdd_conf.verbose_level > 0)
        vdd_message("[Type0]");
      pdf_font_load_type0(font);
      break;
    default: break;
    }
    // Fetched again in case the writer added entries and moved the table.
    font = &font_cache.fonts[font_id];
    if (is_simple(font) && font->encoding_id >= 0)
      pdf_encoding_add_usedchars(font->encoding_id, font->usedchars);
    if (vdd_conf.verbose_level > 0 && is_simple(font))
      vdd_message(")");
  }

  // Must wait until every used simple font has added its codes, since one encoding may serve
  // several fonts.
  pdf_encoding_complete();

  for (int font_id = 0; font_id < font_cache.count; font_id++) {
    pdf_font *font = &font_cache.fonts[font_id];
    if ((font->flags & (PDF_FONT_FLAG_ALIAS | PDF_FONT_FLAG_REENCODED)) || !font->reference)
      continue;
    if (font->subtype == PDF_FONT_FONTTYPE_CIDTYPE0 || font->subtype == PDF_FONT_FONTTYPE_CIDTYPE2)
      pdf_font_load_cidfont(font);
  }

  for (int font_id = 0; font_id < font_cache.count; font_id++) {
    pdf_font *font = &font_cache.fonts[font_id];
    if (!(font->flags & (PDF_FONT_FLAG_ALIAS | PDF_FONT_FLAG_REENCODED)) && font->reference) {
      if (font->encoding_id < 0 && font->subtype == PDF_FONT_FONTTYPE_TRUETYPE) {
        // A TrueType font without an encoding of its own is declared as MacRomanEncoding.
        pdf_add_dict(font->resource, pdf_new_name("Encoding"), pdf_new_name("MacRomanEncoding"));
      } else if (font->encoding_id >= 0 && is_simple(font)) {
        pdf_obj *enc_obj = pdf_get_encoding_obj(font->encoding_id);
        if (enc_obj) {
          if (font->subtype != PDF_FONT_FONTTYPE_TRUETYPE) {
            // A predefined encoding is a plain name and is linked directly; an encoding dictionary
            // is referred to indirectly, so fonts can share it.
            pdf_add_dict(font->resource, pdf_new_name("Encoding"),
                         pdf_obj_typeof(enc_obj) == PDF_NAME ? pdf_link_obj(enc_obj)
                                                             : pdf_ref_obj(enc_obj));
          } else if (pdf_encoding_is_predefined(font->encoding_id) &&
                     pdf_obj_typeof(enc_obj) == PDF_NAME) {
            // TrueType fonts take only a predefined name here; for any other encoding the key is
            // not added.
            pdf_add_dict(font->resource, pdf_new_name("Encoding"), pdf_link_obj(enc_obj));
          }
        }
        pdf_obj *tounicode = pdf_encoding_get_tounicode(font->encoding_id);
        if (!pdf_lookup_dict(font->resource, "ToUnicode") && tounicode)
          pdf_add_dict(font->resource, pdf_new_name("ToUnicode"), pdf_ref_obj(tounicode));
      }
    }
    // Last for each entry, because it drops the dictionaries the steps above still add to.
    pdf_flush_font(font);
    if (!vdd_leave_memory_at_close)
      pdf_clean_font_struct(font);
  }
  if (vdd_leave_memory_at_close) {
    /* The objects are written; the records stay for the process's end. */
    pdf_close_encodings();
    return;
  }
  free(font_cache.fonts);
  font_cache.fonts = nullptr;
  font_cache.count = font_cache.capacity = 0;

  CMap_cache_close();
  pdf_close_encodings();
  agl_close_map();
}

/* ------------------------------------------------------------ widths */

int pdf_check_tfm_widths(const char *ident, double *widths, int firstchar, int lastchar,
                         const char *usedchars) {
  // Compares the font's widths with those of the TFM file. Returns -1 when they disagree too much
  // and 0 otherwise, also when there is no TFM or the range is empty. Both arrays are indexed by
  // the code itself, so they must reach lastchar.
  int tfm_id = tfm_open(ident, 0);
  if (tfm_id < 0 || lastchar < firstchar)
    return 0;
  double sum = 0.0;
  int count = 0;
  for (int code = firstchar; code <= lastchar; code++) {
    if (!usedchars[code])
      continue;
    double width = widths[code];
    // TFM widths are fractions of the design size, so 0.5 there equals 500 in the font's units.
    double diff = width - 1000.0 * tfm_get_width(tfm_id, code);
    count++;
    if (fabs(diff) > 1.0) {
      if (vdd_conf.verbose_level > 0) {
        vdd_warning("Intolerable difference in glyph width: font=%s, char=%d", ident, code);
        vdd_warning("font: %g vs. tfm: %g", width, 1000.0 * tfm_get_width(tfm_id, code));
      }
      sum += fabs(diff);
    }
  }
  // Only differences above 1 unit were summed, but they are weighed against all used codes. With
  // 10 codes the limit is 5: a single glyph off by 4 passes, one off by 6 gives -1. With no used
  // codes the result is 0.
  return sum > 0.5 * count ? -1 : 0;
}
