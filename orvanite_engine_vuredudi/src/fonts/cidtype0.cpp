/* CIDFontType0 embedding from OpenType CFF fonts. Only the charstrings of
 * used glyphs are read, one at a time, each checked against the CharStrings
 * INDEX and the size of the input before it is read. The CIDFontType0C
 * writer here also serves the Type 1 fonts of cidtype0_t1.cpp. */
#include "fonts/cidtype0.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fonts/cff.h"
#include "fonts/cid.h"
#include "fonts/cs_type2.h"
#include "fonts/pdffont.h"
#include "fonts/sfnt.h"
#include "fonts/tt_aux.h"
#include "fonts/tt_table.h"
#include "pdf/pdfobj.h"
#include "vdd_utils.h"

// The longest suffix, ",BoldItalic", takes 12 bytes with its terminator and so fits the 16 spare
// bytes that open_common reserves behind the name. A longer suffix would be cut off there.
static const char *style_suffix(int style) {
  return style == 1 ? ",Bold" : style == 2 ? ",Italic" : style == 3 ? ",BoldItalic" : "";
}

// The three handles of one open font, opened in the order they are declared; the CFF reader works
// on the input handle of the sfnt. The struct is zeroed before opening and after closing.
struct cff_file {
  ov_input_handle handle;
  sfnt *sfont;
  cff_font *cff;
};

// Closes in the reverse order of opening, since the CFF reader and the sfnt both sit on the input
// handle. It also serves half-opened files: cff and handle are tested, as open_cff_file calls it
// from its failure paths.
static void close_cff_file(cff_file *f) {
  if (f->cff)
    cff_close(f->cff);
  sfnt_close(f->sfont);
  if (f->handle)
    ovstub_input_close(f->handle);
  memset(f, 0, sizeof *f);
}

/* 0, or -1 with a warning text for the writers in *why. */
/* The font file as open_cff_file finds it (and as its shared results are
 * keyed). */
static ov_input_handle open_opentype_first(const char *name) {
  // An OpenType match wins over a TrueType one of the same name. Keys and font data have to go
  // through this same lookup, or a shared result could be filed under a different file from the
  // one that was read.
  ov_input_handle handle = vdd_open_opentype_file(name);
  return handle ? handle : vdd_open_truetype_file(name);
}

// *why is set before each step, so on failure it holds the text of the step that failed, with one
// %s for the font name. On success it still holds the last text and means nothing. A return of -1
// leaves nothing open, so callers must not close again.
static int open_cff_file(cff_file *f, const char *name, int index, const char **why) {
  memset(f, 0, sizeof *f);
  *why = "Could not open file: %s";
  f->handle = open_opentype_first(name);
  if (!f->handle)
    return -1;
  f->sfont = sfnt_open(f->handle);
  *why = "Failed to read font file: %s";
  if (!f->sfont) {
    close_cff_file(f);
    return -1;
  }
  uint32_t offset = 0;
  *why = "Not a CFF/OpenType font: %s";
  // index selects a face of a collection and is ignored for a single font, whose table directory
  // starts at offset 0.
  if (f->sfont->type == SFNT_TYPE_TTC) {
    offset = ttc_read_offset(f->sfont, index);
  } else if (f->sfont->type != SFNT_TYPE_POSTSCRIPT) {
    close_cff_file(f);
    return -1;
  }
  // offset has two uses here: it goes in as the position of the table directory and comes out as
  // the position of the CFF table, where 0 means the font has no such table.
  if (sfnt_read_table_directory(f->sfont, offset) < 0 ||
      (offset = sfnt_find_table_pos(f->sfont, "CFF ")) == 0) {
    close_cff_file(f);
    return -1;
  }
  *why = "Failed to read CFF font data: %s";
  f->cff = cff_open(f->sfont->handle, (int)offset, 0);
  if (!f->cff) {
    close_cff_file(f);
    return -1;
  }
  return 0;
}

// Registry and ordering must be non-null and NUL-terminated, because their lengths are taken with
// strlen.
void CIDFont_type0_add_CIDSystemInfo(pdf_obj *fontdict, const CIDSysInfo *csi) {
  pdf_obj *d = pdf_new_dict();
  pdf_add_dict(d, pdf_new_name("Registry"), pdf_new_string(csi->registry, strlen(csi->registry)));
  pdf_add_dict(d, pdf_new_name("Ordering"), pdf_new_string(csi->ordering, strlen(csi->ordering)));
  pdf_add_dict(d, pdf_new_name("Supplement"), pdf_new_number(csi->supplement));
  pdf_add_dict(fontdict, pdf_new_name("CIDSystemInfo"), d);
}

// Does the opening for both kinds of CFF font. With cid_keyed the character collection comes from
// the font's ROS entry; without it the font is given Adobe-Identity-0 and has to be embedded. A
// font of the other kind is refused with -1 and no warning. On success the font holds the name,
// the collection strings, the descriptor and the resource dictionary; on failure the font is left
// unset.
static int open_common(pdf_font *font, const char *name, int index, cid_options *opt,
                       bool cid_keyed) {
  cff_file f;
  const char *why;
  if (open_cff_file(&f, name, index, &why) < 0) {
    // Only some failures are reported. A CID-keyed open speaks up just for unreadable CFF data;
    // the other open also reports an unreadable sfnt, worded as not being a CFF font. A file that
    // was not found, or that has no CFF outlines, gives -1 in silence.
    if (!cid_keyed && strcmp(why, "Failed to read font file: %s") == 0)
      vdd_warning("Not a CFF/OpenType font: %s", name);
    else if (!cid_keyed && strcmp(why, "Failed to read CFF font data: %s") == 0)
      vdd_warning("Cannot read CFF font data: %s", name);
    else if (cid_keyed && strcmp(why, "Failed to read CFF font data: %s") == 0)
      vdd_warning("Cannot read CFF font data");
    return -1;
  }
  if (vdd_sharing_results()) {
    uint64_t file_key[2];
    size_t size = 0;
    (void)vdd_named_content_key(name, open_opentype_first, 0, SIZE_MAX, file_key, &size);
  }
  bool is_cid = (f.cff->flags & CFF_KIND_CID) != 0;
  if (is_cid != cid_keyed) {
    close_cff_file(&f);
    return -1;
  }
  char *shortname = cff_get_name(f.cff);
  if (!shortname) {
    close_cff_file(&f);
    return -1;
  }
  // Both branches must leave heap strings here, because the failure path frees registry and
  // ordering without asking where they came from. That is why the fixed names are duplicated.
  CIDSysInfo csi;
  if (cid_keyed) {
    csi.registry = cff_get_string(f.cff, (s_SID)cff_dict_get(f.cff->top_dict, "ROS", 0));
    csi.ordering = cff_get_string(f.cff, (s_SID)cff_dict_get(f.cff->top_dict, "ROS", 1));
    csi.supplement = (int32_t)cff_dict_get(f.cff->top_dict, "ROS", 2);
  } else {
    csi.registry = xstrdup("Adobe");
    csi.ordering = xstrdup("Identity");
    csi.supplement = 0;
    // Embedding is forced on before tt_get_fontdesc gets a pointer to the flag. If the flag is off
    // afterwards, the font's license forbids embedding and the open fails below.
    opt->embed = 1;
  }
  // The 16 extra bytes hold the terminator and a style suffix. For "Foo" the buffer has 19 bytes,
  // so 16 remain from the end of the name, which is the limit given to snprintf when ",Bold" is
  // appended.
  size_t len = strlen(shortname) + 16;
  char *fontname = NEW(len, char);
  snprintf(fontname, len, "%s", shortname);
  free(shortname);
  // The font program has no outlines for a requested style, so the font is referred to by a name
  // such as "Foo,Bold" instead of being embedded. This must come before the descriptor is built,
  // as that step reads the embed flag.
  if (cid_keyed && opt->embed && opt->style != 0) {
    vdd_warning("Embedding disabled due to style option for %s.", name);
    opt->embed = 0;
    snprintf(fontname + strlen(fontname), 16, "%s", style_suffix(opt->style));
  }
  pdf_obj *descriptor = tt_get_fontdesc(f.sfont, &opt->embed, opt->stem_v, 0, name);
  if (!descriptor) {
    vdd_warning("Could not obtain necessary font info: %s", name);
    goto fail;
  }
  if (!cid_keyed && !opt->embed) {
    vdd_warning("Can\xe2\x80\x99t embed font due to font license: %s", name);
    pdf_release_obj(descriptor);
    goto fail;
  }
  // From here on the font owns fontname and the strings in csi. No step below may jump to fail,
  // which would free them while the font still points to them.
  font->fontname = fontname;
  font->subtype = PDF_FONT_FONTTYPE_CIDTYPE0;
  font->cid_collection = csi;
  if (!cid_keyed)
    font->flags |= CIDFONT_FLAG_TYPE1C;
  font->descriptor = descriptor;
  font->resource = pdf_new_dict();
  pdf_add_dict(font->resource, pdf_new_name("Type"), pdf_new_name("Font"));
  pdf_add_dict(font->resource, pdf_new_name("Subtype"), pdf_new_name("CIDFontType0"));
  // FontName and BaseFont must carry the same subset tag, so both are made from one string. The 2
  // in the length is for the plus sign and the terminator. font->fontname keeps the untagged name,
  // which write_fontfile later puts into the font program.
  if (opt->embed) {
    pdf_font_make_uniqueTag(font->uniqueTag);
    size_t flen = strlen(font->uniqueTag) + strlen(fontname) + 2;
    char *tagged = NEW(flen, char);
    snprintf(tagged, flen, "%s+%s", font->uniqueTag, fontname);
    pdf_add_dict(font->descriptor, pdf_new_name("FontName"), pdf_new_name(tagged));
    pdf_add_dict(font->resource, pdf_new_name("BaseFont"), pdf_new_name(tagged));
    free(tagged);
  } else {
    pdf_add_dict(font->descriptor, pdf_new_name("FontName"), pdf_new_name(fontname));
    pdf_add_dict(font->resource, pdf_new_name("BaseFont"), pdf_new_name(fontname));
  }
  CIDFont_type0_add_CIDSystemInfo(font->resource, &csi);
  if (cid_keyed)
    pdf_add_dict(font->resource, pdf_new_name("DW"), pdf_new_number(1000));
  close_cff_file(&f);
  return 0;
fail:
  free(fontname);
  free(csi.registry);
  free(csi.ordering);
  close_cff_file(&f);
  return -1;
}

int CIDFont_type0_open(pdf_font *font, const char *name, int index, cid_options *opt) {
  return open_common(font, name, index, opt, true);
}

int CIDFont_type0_open_from_t1c(pdf_font *font, const char *name, int index, cid_options *opt) {
  return open_common(font, name, index, opt, false);
}

// Converts font units to thousandths of an em, rounded to the nearest whole number with halves
// going up. With 2048 units per em, 1229 becomes 600.1 and then 600.
static double scaled(double v, double upem) { return floor(v * 1000.0 / upem + 0.5); }

/* A width as kept for a later close: the CID, then the width; the default
 * width comes last under CID UINT32_MAX. */
static void put_width(std::string *out, uint32_t cid, double width) {
  // Each entry is 12 raw bytes in native byte order, with no padding between the two parts.
  // write_kept_subset computes the same entry size and reads the parts in this order.
  out->append(reinterpret_cast<const char *>(&cid), sizeof cid);
  out->append(reinterpret_cast<const char *>(&width), sizeof width);
}

// Writes the widths, and on request the vertical metrics, of CIDs 0 to last_cid inclusive. map
// gives the glyph of each CID and needs last_cid + 1 entries; a null map means that CID and glyph
// id are equal. kept_widths may be null. It receives horizontal widths and no vertical metrics, so
// a result kept from it cannot restore W2 or DW2.
void add_CIDMetrics(sfnt *sfont, pdf_obj *fontdict, const uint16_t *map, uint16_t last_cid,
                    int need_vmetrics, std::string *kept_widths) {
  head_record *head = tt_read_head_table(sfont);
  maxp_record *maxp = tt_read_maxp_table(sfont);
  hhea_record *hhea = tt_read_hhea_table(sfont);
  // A zero unitsPerEm would make scaled divide by zero, so 1000 is used in its place.
  double upem = head->unitsPerEm ? head->unitsPerEm : 1000;
  uint16_t num_glyphs = maxp->numGlyphs;
  sfnt_locate_table(sfont, "hmtx");
  tt_longMetrics *hmtx =
      tt_read_longMetrics(sfont, num_glyphs, hhea->numberOfHMetrics, hhea->numOfExSideBearings);
  // The advance of glyph 0 serves as the default width, or 0 if the font has no glyphs.
  double defaultAdvanceWidth = num_glyphs > 0 ? scaled(hmtx[0].advance, upem) : 0;
  cid_widths widths;
  cid_widths_init(&widths);
  // The counter is 32 bits wide because last_cid may be 65535; a 16-bit counter would wrap to 0
  // and the loop would not end.
  for (uint32_t cid = 0; cid <= last_cid; cid++) {
    uint16_t gid = map ? map[cid] : (uint16_t)cid;
    // A zero in the map means that the CID is unused or has no glyph. CID 0 is the exception, as
    // glyph 0 is its real glyph. The second test keeps gid inside hmtx.
    if ((cid != 0 && gid == 0) || gid >= num_glyphs)
      continue;
    double width = scaled(hmtx[gid].advance, upem);
    cid_widths_add(&widths, cid, width, defaultAdvanceWidth);
    if (kept_widths)
      put_width(kept_widths, cid, width);
  }
  cid_widths_finish(&widths, fontdict, defaultAdvanceWidth);
  if (kept_widths)
    put_width(kept_widths, UINT32_MAX, defaultAdvanceWidth);

  if (need_vmetrics) {
    vorg_record *vorg = tt_read_VORG_table(sfont);
    if (vorg) {
      tt_longMetrics *vmtx = nullptr;
      if (sfnt_find_table_pos(sfont, "vhea") && sfnt_find_table_pos(sfont, "vmtx")) {
        vhea_record *vhea = tt_read_vhea_table(sfont);
        sfnt_locate_table(sfont, "vmtx");
        vmtx = tt_read_longMetrics(sfont, num_glyphs, vhea->numOfLongVerMetrics,
                                   vhea->numOfExSideBearings);
        free(vhea);
      }
      double defaultVertOriginY, defaultAdvanceHeight;
      // With an OS/2 table the defaults come from its typographic ascender and descender. At 1000
      // units per em, 880 and -120 give an origin of 880 and a height of 880 + 120 = 1000, which
      // are the PDF defaults, so no DW2 is written.
      if (sfnt_find_table_pos(sfont, "OS/2")) {
        os2_record *os2 = tt_read_os2__table(sfont);
        defaultVertOriginY = scaled(os2->sTypoAscender, upem);
        defaultAdvanceHeight = scaled(os2->sTypoAscender - os2->sTypoDescender, upem);
        free(os2);
      } else {
        defaultVertOriginY = scaled(vorg->defaultVertOriginY, upem);
        defaultAdvanceHeight = 1000;
      }
      pdf_obj *w2_array = pdf_new_array();
      unsigned vorg_idx = 0;
      for (uint32_t cid = 0; cid <= last_cid; cid++) {
        uint16_t gid = map ? map[cid] : (uint16_t)cid;
        if ((cid != 0 && gid == 0) || gid >= num_glyphs)
          continue;
        double advanceHeight = vmtx ? scaled(vmtx[gid].advance, upem) : defaultAdvanceHeight;
        // The vertical origin lies in the middle of the glyph's horizontal advance: an advance of
        // 1000 gives 500.
        double vertOriginX = scaled(hmtx[gid].advance * 0.5, upem);
        double vertOriginY = defaultVertOriginY;
        while (vorg_idx < vorg->numVertOriginYMetrics &&
               vorg->vertOriginYMetrics[vorg_idx].glyphIndex < gid)
          vorg_idx++;
        for (unsigned k = 0; k < vorg->numVertOriginYMetrics; k++)
          if (vorg->vertOriginYMetrics[k].glyphIndex == gid) {
            vertOriginY = scaled(vorg->vertOriginYMetrics[k].vertOriginY, upem);
            break;
          }
        // A glyph that differs from the defaults gets its own W2 range of one CID: first, last,
        // vertical displacement, origin x, origin y. CID 34 with height 1000, advance 500 and
        // origin 820 becomes 34 34 -1000 250 820. The height is negated because vertical text
        // advances downwards.
        if (vertOriginY != defaultVertOriginY || advanceHeight != defaultAdvanceHeight) {
          pdf_add_array(w2_array, pdf_new_number(cid));
          pdf_add_array(w2_array, pdf_new_number(cid));
          pdf_add_array(w2_array, pdf_new_number(-advanceHeight));
          pdf_add_array(w2_array, pdf_new_number(vertOriginX));
          pdf_add_array(w2_array, pdf_new_number(vertOriginY));
        }
      }
      // A PDF reader assumes 880 and -1000 when DW2 is absent, so the entry is needed only for
      // other values.
      if (defaultVertOriginY != 880 || defaultAdvanceHeight != 1000) {
        pdf_obj *a = pdf_new_array();
        pdf_add_array(a, pdf_new_number(defaultVertOriginY));
        pdf_add_array(a, pdf_new_number(-defaultAdvanceHeight));
        pdf_add_dict(fontdict, pdf_new_name("DW2"), a);
      }
      if (pdf_array_length(w2_array) > 0)
        pdf_add_dict(fontdict, pdf_new_name("W2"), pdf_ref_obj(w2_array));
      pdf_release_obj(w2_array);
      free(vmtx);
      tt_release_VORG_table(vorg);
    }
  }
  free(hmtx);
  free(head);
  free(maxp);
  free(hhea);
}

// The map holds one bit for each CID and is written as it stands, up to the byte that contains
// last_cid. A last_cid of 17 gives 17 / 8 + 1 = 3 bytes, which cover CIDs 0 to 23.
void CIDFont_type0_add_CIDSet(pdf_font *font, const char *used_chars, uint16_t last_cid) {
  pdf_obj *cidset = pdf_new_stream(STREAM_COMPRESS);
  pdf_add_stream(cidset, used_chars, last_cid / 8 + 1);
  pdf_add_dict(font->descriptor, pdf_new_name("CIDSet"), pdf_ref_obj(cidset));
  pdf_release_obj(cidset);
}

// The Subtype entry tells a reader that the stream is a bare CID-keyed CFF program; FontFile3 can
// hold other formats too. The stream is referred to indirectly, and the local reference is given
// up at the end.
static void add_fontfile3(pdf_font *font, const uint8_t *bytes, size_t length) {
  pdf_obj *fontfile = pdf_new_stream(STREAM_COMPRESS);
  pdf_add_dict(pdf_stream_dict(fontfile), pdf_new_name("Subtype"), pdf_new_name("CIDFontType0C"));
  pdf_add_stream(fontfile, bytes, (int)length);
  pdf_add_dict(font->descriptor, pdf_new_name("FontFile3"), pdf_ref_obj(fontfile));
  pdf_release_obj(fontfile);
}

// Lays out the CFF program in two passes: first each part is measured, then the parts are placed
// and the dictionaries that hold their offsets are packed into gaps left for them. Charstrings,
// charset, FDSelect and font dictionaries must already be those of the subset. The charstrings are
// released on the way, so it can run once for each cff_font. Returns the size in bytes, and
// appends the program to kept unless that is null.
int write_fontfile(pdf_font *font, cff_font *cffont, std::string *kept) {
  // A CID-keyed font has its Private entries in the font dictionaries and has no Encoding.
  // UniqueID and XUID identify the complete font, which a subset no longer is.
  static const char *const removed[] = {"UniqueID", "XUID", "Private", "Encoding"};
  for (const char *key : removed)
    cff_dict_remove(cffont->top_dict, key);
  // This size is taken before the offsets are known and is the exact room given to the final
  // packing. The charset, FDSelect, CharStrings and FDArray entries must therefore be in the
  // dictionary by now, and the packed size must not depend on their values.
  int topdict_size = cff_dict_pack(cffont->top_dict, (uint8_t *)work_buffer, WORK_BUFFER_SIZE);
  int private_size = 0;
  int *pd_sizes = NEW(cffont->fd_count + 1, int);
  cff_index *fdarray = cff_new_index(cffont->fd_count);
  for (int i = 0; i < cffont->fd_count; i++) {
    int size = 0;
    if (cffont->private_dicts && cffont->private_dicts[i]) {
      size = cff_dict_pack(cffont->private_dicts[i], (uint8_t *)work_buffer, WORK_BUFFER_SIZE);
      // An empty private dictionary takes no room in the output, so the entry pointing to it is
      // dropped. This has to happen before the font dictionary is measured just below.
      if (size < 1)
        cff_dict_remove(cffont->font_dicts[i], "Private");
    }
    pd_sizes[i] = size;
    private_size += size;
    int fd_size = cff_dict_pack(cffont->font_dicts[i], (uint8_t *)work_buffer, WORK_BUFFER_SIZE);
    // INDEX offsets count from 1, and each one marks the end of the item before it. Font
    // dictionaries of 30 and 40 bytes give the offsets 1, 31 and 71.
    fdarray->offsets[i + 1] = fdarray->offsets[i] + (l_offset)fd_size;
  }
  cff_set_name(cffont, font->fontname);
  cff_index *topdict = cff_new_index(1);
  topdict->offsets[1] = (l_offset)topdict_size + 1;

  /* Sizes of the variable parts, measured by packing into scratch memory. */
  size_t cs_size = (size_t)cff_index_size(cffont->charstrings);
  // Upper bounds instead of exact sizes. A charset needs at most 4 bytes for an entry, a glyph or
  // a range, and an FDSelect at most 3; the added 8 covers their fixed fields. The unused rest of
  // the buffer is not written out, since the final offset gives the length.
  size_t charset_cap = (size_t)cffont->charsets->count * 4 + 8;
  size_t fdsel_cap = cffont->fdselect ? (size_t)cffont->fdselect->count * 3 + 8 : 8;
  size_t destlen = 4 + (size_t)cff_index_size(cffont->name_index) +
                   (size_t)cff_index_size(topdict) + (size_t)cff_index_size(cffont->string_index) +
                   (size_t)cff_index_size(cffont->global_subrs) + charset_cap + fdsel_cap +
                   cs_size + (size_t)cff_index_size(fdarray) + (size_t)private_size + 64;
  uint8_t *dest = NEW(destlen, uint8_t);
  size_t offset = 0;
  offset += (size_t)cff_put_header(cffont, dest + offset, (int)(destlen - offset));
  offset += (size_t)cff_pack_index(cffont->name_index, dest + offset, (int)(destlen - offset));
  // The Top DICT INDEX comes early in the file but holds offsets of parts that follow it. Its room
  // is skipped here and filled at the end. All these offsets count from the start of dest.
  size_t topdict_offset = offset;
  offset += (size_t)cff_index_size(topdict);
  offset += (size_t)cff_pack_index(cffont->string_index, dest + offset, (int)(destlen - offset));
  offset += (size_t)cff_pack_index(cffont->global_subrs, dest + offset, (int)(destlen - offset));
  cff_dict_set(cffont->top_dict, "charset", 0, (double)offset);
  offset += (size_t)cff_pack_charsets(cffont, dest + offset, (int)(destlen - offset));
  cff_dict_set(cffont->top_dict, "FDSelect", 0, (double)offset);
  offset += (size_t)cff_pack_fdselect(cffont, dest + offset, (int)(destlen - offset));
  cff_dict_set(cffont->top_dict, "CharStrings", 0, (double)offset);
  offset += (size_t)cff_pack_index(cffont->charstrings, dest + offset, (int)(destlen - offset));
  // The glyph data has been copied into dest, so its memory can go now. The pointer is cleared so
  // that closing the font does not meet released memory.
  cff_release_index(cffont->charstrings);
  cffont->charstrings = nullptr;
  cff_dict_set(cffont->top_dict, "FDArray", 0, (double)offset);
  size_t fdarray_offset = offset;
  offset += (size_t)cff_index_size(fdarray);
  // The last offset less 1 is the total number of data bytes: 70 for the offsets 1, 31 and 71. The
  // added byte keeps the request above zero when there are no font dictionaries.
  fdarray->data = NEW(fdarray->offsets[fdarray->count] - 1 + 1, uint8_t);
  // The private dictionaries follow the FDArray one after another. Each font dictionary is packed
  // only after its Private entry has received the size and then the offset, the order CFF
  // prescribes.
  for (int i = 0; i < cffont->fd_count; i++) {
    int size = pd_sizes[i];
    if (size > 0 && cffont->private_dicts[i]) {
      cff_dict_pack(cffont->private_dicts[i], dest + offset, size);
      cff_dict_set(cffont->font_dicts[i], "Private", 0, size);
      cff_dict_set(cffont->font_dicts[i], "Private", 1, (double)offset);
    }
    cff_dict_pack(cffont->font_dicts[i], fdarray->data + fdarray->offsets[i] - 1,
                  (int)(fdarray->offsets[i + 1] - fdarray->offsets[i]));
    offset += (size_t)size;
  }
  cff_pack_index(fdarray, dest + fdarray_offset, (int)(destlen - fdarray_offset));
  cff_release_index(fdarray);
  free(pd_sizes);
  topdict->data = NEW(topdict_size + 1, uint8_t);
  cff_dict_pack(cffont->top_dict, topdict->data, topdict_size);
  cff_pack_index(topdict, dest + topdict_offset, (int)(destlen - topdict_offset));
  cff_release_index(topdict);

  add_fontfile3(font, dest, offset);
  if (kept)
    kept->append(reinterpret_cast<const char *>(dest), offset);
  free(dest);
  return (int)offset;
}

/* Reads the charstring of glyph gid into buf; its length, or -1. */
static int read_charstring(cff_font *cff, cff_index *idx, l_offset base, uint16_t gid,
                           uint8_t *buf) {
  // offsets holds count + 1 values, so the test also makes the read of offsets[gid + 1] valid.
  if (gid >= idx->count)
    return -1;
  l_offset start = idx->offsets[gid], end = idx->offsets[gid + 1];
  // Reversed offsets and an oversized charstring give -2, apart from the -1 for a missing glyph,
  // so that copy_glyph can warn about them. The limit also protects buf, which has
  // CFF_CHARSTRING_MAX bytes.
  if (end < start || end - start > CFF_CHARSTRING_MAX)
    return -2;
  int len = (int)(end - start);
  // base is the position just behind the offset array, and offsets count from 1. Offsets 1 and 15
  // thus mean 14 bytes starting at base itself.
  ovstub_input_seek(cff->input, (long)(base + start - 1), SEEK_SET);
  if (len > 0 && (size_t)len > cff_input_remaining(cff))
    _ov_abort("File ended prematurely\n");
  if (len > 0 && ovstub_input_read(cff->input, buf, (size_t)len) != len)
    _ov_abort("File ended prematurely\n");
  return len;
}

// Collects the charstrings of the subset in one growing buffer, while the offsets go straight into
// the new INDEX. The INDEX gets the buffer only in put_subset, because growing may move it.
struct cs_builder {
  cff_index *charstrings;
  size_t max;
  uint8_t *data;
  l_offset used;
};

static void cs_builder_init(cs_builder *b, uint16_t count) {
  b->charstrings = cff_new_index(count);
  b->max = 131072;
  b->data = NEW(b->max, uint8_t);
  b->used = 0;
}

// Appends source glyph gid as glyph slot of the subset. Slots must be filled in ascending order
// without gaps, because a charstring ends where the next slot's offset begins. On false the
// builder still belongs to the caller, who has to free it.
static bool copy_glyph(cs_builder *b, cff_font *cff, cff_index *idx, l_offset base, uint16_t gid,
                       uint16_t slot, uint8_t *src, cff_index *subrs, double dw, double nw,
                       const char *filename) {
  // Keeps room for at least CFF_CHARSTRING_MAX more bytes. A single step is enough as long as that
  // limit is not above 131072.
  if (b->max - b->used < CFF_CHARSTRING_MAX) {
    b->max += 131072;
    b->data = RENEW(b->data, b->max, uint8_t);
  }
  int len = read_charstring(cff, idx, base, gid, src);
  if (len == -2) {
    vdd_warning("Charstring too long: %s (gid=%u)", filename, gid);
    return false;
  }
  if (len < 0)
    return false;
  b->charstrings->offsets[slot] = b->used + 1;
  // The copier gets the global and local subroutines because put_subset later drops both from the
  // font. The copied charstring has to stand without them, so its length may differ from len.
  b->used += (l_offset)cs_copy_charstring(b->data + b->used, (int)(b->max - b->used), src, len,
                                          cff->global_subrs, subrs, nullptr, dw, nw);
  return true;
}

/* copy_glyph of a font whose glyphs all use one font dictionary, its
 * result shared among the copies of a resident converter that close the
 * font again and again (see vdd_shared_result); `file_key` names the font
 * file's contents and face, or is null when nothing is shared. Only
 * results that warned of nothing are shared. */
static bool copy_shared_glyph(cs_builder *b, cff_font *cff, cff_index *idx, l_offset base,
                              uint16_t gid, uint16_t slot, uint8_t *src, cff_index *subrs,
                              double dw, double nw, const char *filename,
                              const uint64_t *file_key) {
  if (!file_key)
    return copy_glyph(b, cff, idx, base, gid, slot, src, subrs, dw, nw, filename);
  struct {
    uint64_t file[3];
    uint32_t gid, pad;
    double dw, nw;
  } record;
  // The record is used as a key by its raw bytes, so padding and unused fields must be zero for
  // equal glyphs to give equal keys.
  memset(&record, 0, sizeof record);
  memcpy(record.file, file_key, sizeof record.file);
  record.gid = gid;
  record.dw = dw;
  record.nw = nw;
  vdd_shared_work work(&record, sizeof record, 0x4f54476c79706873ULL);
  size_t length = 0;
  const unsigned char *found = work.find(&length);
  // The length test matches the room made below: the buffer is guaranteed to have
  // CFF_CHARSTRING_MAX free bytes and no more. A longer result is passed over and the glyph is
  // copied from the font.
  if (found && length <= CFF_CHARSTRING_MAX) {
    if (b->max - b->used < CFF_CHARSTRING_MAX) {
      b->max += 131072;
      b->data = RENEW(b->data, b->max, uint8_t);
    }
    b->charstrings->offsets[slot] = b->used + 1;
    memcpy(b->data + b->used, found, length);
    b->used += (l_offset)length;
    return true;
  }
  if (!copy_glyph(b, cff, idx, base, gid, slot, src, subrs, dw, nw, filename))
    return false;
  // The start is taken from the slot's offset after the copy, since copy_glyph may have moved the
  // buffer. Offsets count from 1, hence the subtraction.
  l_offset start = b->charstrings->offsets[slot] - 1;
  work.keep(b->data + start, b->used - start);
  return true;
}

// Hands the collected charstrings to the font, which owns the buffer afterwards; the caller must
// not free it. All count slots must be filled. The extra offset written first marks the end of the
// last charstring.
static void put_subset(cff_font *cff, cs_builder *b, uint16_t count) {
  b->charstrings->offsets[count] = b->used + 1;
  b->charstrings->data = b->data;
  cff->charstrings = b->charstrings;
  cff->glyph_count = count;
  // CFF requires a Global Subr INDEX even when it has no entries, so an empty one takes the old
  // one's place. The Subrs entries have to go as well, or they would point to data that is not
  // written.
  cff_release_index(cff->global_subrs);
  cff->global_subrs = cff_new_index(0);
  for (int fd = 0; fd < cff->fd_count; fd++) {
    if (cff->local_subrs && cff->local_subrs[fd]) {
      cff_release_index(cff->local_subrs[fd]);
      cff->local_subrs[fd] = nullptr;
    }
    if (cff->private_dicts && cff->private_dicts[fd])
      cff_dict_remove(cff->private_dicts[fd], "Subrs");
  }
}

// Closes a CID-keyed font: maps each used CID to its glyph, writes the widths, and if the font is
// embedded builds a subset with new, dense glyph ids. The charset ties these back to the CIDs, so
// the text on the pages needs no change. Returns 0 also when there is nothing to write, and -1 on
// failure.
int CIDFont_type0_dofont(pdf_font *font) {
  if (!font->reference)
    return 0;
  pdf_add_dict(font->resource, pdf_new_name("FontDescriptor"), pdf_ref_obj(font->descriptor));
  if (font->flags & PDF_FONT_FLAG_BUILTIN)
    return 0;
  // Without embedding and with fixed widths nothing is needed from the font file, so it is not
  // opened.
  if (!font->options.embed && (opt_flags_cidfont & CIDFONT_OPT_FIXED_WIDTHS)) {
    pdf_add_dict(font->resource, pdf_new_name("DW"), pdf_new_number(1000));
    return 0;
  }
  cff_file f;
  const char *why;
  if (open_cff_file(&f, font->filename, font->index, &why) < 0) {
    vdd_warning(why, font->filename);
    return -1;
  }
  if (!(f.cff->flags & CFF_KIND_CID)) {
    vdd_warning("Unexpected type (CIDFont expected): %s", font->filename);
    close_cff_file(&f);
    return -1;
  }
  cff_font *cff = f.cff;
  cff_read_charsets(cff);
  uint32_t cid_count = cff_dict_known(cff->top_dict, "CIDCount")
                           ? (uint32_t)cff_dict_get(cff->top_dict, "CIDCount", 0)
                           : 65536;
  // map has cid_count entries, so a zero or excessive CIDCount is replaced by the full 16-bit
  // range.
  if (cid_count == 0 || cid_count > 65536)
    cid_count = 65536;
  uint16_t *map = NEW(cid_count, uint16_t);
  memset(map, 0, cid_count * sizeof(uint16_t));
  char *used = CIDFont_get_usedchars(font);
  // Glyph 0 must be in every CFF font, so CID 0 counts as used whatever the text shows. This is
  // why num_glyphs starts at 1 and the loop at CID 1.
  cid_set_used(used, 0);
  uint16_t num_glyphs = 1, last_cid = 0;
  for (uint32_t cid = 1; cid < 65536; cid++) {
    if (!cid_is_used(used, cid))
      continue;
    uint16_t gid = cid < cid_count ? cff_charsets_lookup(cff, (card16)cid) : 0;
    if (gid == 0) {
      vdd_warning("Glyph for CID %u missing in font \"%s\".", cid, font->filename);
      // Clearing the bit keeps the later loop and the CIDSet in step with num_glyphs. If it stayed
      // set, the CID would get a second copy of glyph 0.
      cid_clear_used(used, cid);
      continue;
    }
    map[cid] = gid;
    num_glyphs++;
    last_cid = (uint16_t)cid;
  }
  if (opt_flags_cidfont & CIDFONT_OPT_FIXED_WIDTHS)
    pdf_add_dict(font->resource, pdf_new_name("DW"), pdf_new_number(1000));
  else
    add_CIDMetrics(f.sfont, font->resource, map, last_cid, font->needs_vertical_metrics);
  if (!font->options.embed) {
    free(map);
    close_cff_file(&f);
    return 0;
  }
  // The order matters: the font dictionaries give the positions of the private dictionaries, and
  // these give the positions of the local subroutines.
  cff_read_fdselect(cff);
  cff_read_fdarray(cff);
  cff_read_private(cff);
  cff_read_subrs(cff);
  ovstub_input_seek(cff->input,
                    (long)(cff->base_offset + cff_dict_get(cff->top_dict, "CharStrings", 0)),
                    SEEK_SET);
  cff_index *idx = cff_get_index_header(cff);
  l_offset base = (l_offset)ovstub_input_seek(cff->input, 0, SEEK_CUR);
  if (idx->count < 2) {
    vdd_warning("No valid charstring data found: %s", font->filename);
    cff_release_index(idx);
    free(map);
    close_cff_file(&f);
    return -1;
  }
  // A charset does not list glyph 0, so it has one entry fewer than there are glyphs. Glyph n of
  // the subset has its CID at index n - 1.
  cff_charsets *charset = NEW(1, cff_charsets);
  charset->format = 0;
  charset->count = (card16)(num_glyphs - 1);
  charset->glyphs = NEW(num_glyphs, s_SID);
  charset->range1 = nullptr;
  charset->range2 = nullptr;
  cff_fdselect *fdselect = NEW(1, cff_fdselect);
  fdselect->format = 3;
  fdselect->count = 0;
  fdselect->fds = nullptr;
  // In the worst case the font dictionary changes at each glyph, so there is room for one range
  // per glyph.
  fdselect->ranges = NEW(num_glyphs, cff_range3);
  cs_builder b;
  cs_builder_init(&b, num_glyphs);
  uint8_t *src = NEW(CFF_CHARSTRING_MAX, uint8_t);
  uint16_t gid = 0;
  int prev_fd = -1;
  // Used CIDs get consecutive glyph ids in ascending order. With CIDs 0, 5 and 9 used, they become
  // glyphs 0, 1 and 2, and the charset holds 5 and 9.
  for (uint32_t cid = 0; cid <= last_cid; cid++) {
    if (!cid_is_used(used, cid))
      continue;
    uint16_t src_gid = map[cid];
    card8 fd = cff_fdselect_lookup(cff, src_gid);
    // An out-of-range value falls back to the first font dictionary, since fd indexes local_subrs
    // next and is also written into the new FDSelect.
    if (fd >= cff->fd_count)
      fd = 0;
    if (!copy_glyph(&b, cff, idx, base, src_gid, gid, src,
                    cff->local_subrs ? cff->local_subrs[fd] : nullptr, 0, 0, font->filename)) {
      free(src);
      free(map);
      cff_release_index(idx);
      cff_release_charsets(charset);
      cff_release_fdselect(fdselect);
      free(b.data);
      cff_release_index(b.charstrings);
      close_cff_file(&f);
      return -1;
    }
    if (cid > 0)
      charset->glyphs[gid - 1] = (s_SID)cid;
    // A range starts where the font dictionary changes and runs to the start of the next one.
    // Values 0, 0, 2, 2, 0 give ranges starting at glyphs 0, 2 and 4. The dictionaries keep their
    // numbers, so the whole FDArray is written.
    if (fd != prev_fd) {
      fdselect->ranges[fdselect->count].first = gid;
      fdselect->ranges[fdselect->count].fd = fd;
      fdselect->count++;
      prev_fd = fd;
    }
    gid++;
  }
  free(src);
  cff_release_index(idx);
  if (gid != num_glyphs) {
    vdd_warning("Unexpected error: %s", font->filename);
    free(map);
    close_cff_file(&f);
    return -1;
  }
  put_subset(cff, &b, num_glyphs);
  // The source charset and FDSelect had to stay until now because the lookups above used them. The
  // font takes over the new ones.
  cff_release_charsets(cff->charsets);
  cff->charsets = charset;
  cff_release_fdselect(cff->fdselect);
  cff->fdselect = fdselect;
  int size = write_fontfile(font, cff);
  if (vdd_conf.verbose_level > 1)
    vdd_message("[%u/%u glyphs][%d bytes]", num_glyphs, (unsigned)cid_count, size);
  free(map);
  close_cff_file(&f);
  // CIDSet is deprecated as of PDF 2.0, so it is written for lower versions only.
  if (pdf_check_version(2, 0) < 0)
    CIDFont_type0_add_CIDSet(font, used, last_cid);
  return 0;
}

/* Makes the font a CIDFont whose glyphs all select one font dictionary:
 * CIDCount, the font dictionary and the FDArray, FDSelect and charset
 * entries of the Top DICT. Returns the one-range FDSelect that goes with it. */
cff_fdselect *CIDFont_type0_one_fd(cff_font *cff, const char *fontname, uint16_t last_cid) {
  cff_fdselect *fdselect = NEW(1, cff_fdselect);
  memset(fdselect, 0, sizeof *fdselect);
  fdselect->format = 3;
  fdselect->count = 1;
  fdselect->ranges = NEW(1, cff_range3);
  fdselect->ranges[0].first = 0;
  fdselect->ranges[0].fd = 0;
  cff_dict_add(cff->top_dict, "CIDCount", 1);
  // CIDCount is one more than the highest CID: 301 for a last_cid of 300.
  cff_dict_set(cff->top_dict, "CIDCount", 0, last_cid + 1);
  if (!cff->font_dicts) {
    cff->font_dicts = NEW(1, cff_dict *);
    cff->font_dicts[0] = nullptr;
  }
  cff_release_dict(cff->font_dicts[0]);
  cff->font_dicts[0] = cff_new_dict();
  cff_dict_add(cff->font_dicts[0], "FontName", 1);
  cff_dict_set(cff->font_dicts[0], "FontName", 0, cff_add_string(cff, fontname, 1));
  // The values are not known yet. Adding the entry with its two operands makes write_fontfile
  // count it when it measures the dictionary, and the same holds for the Top DICT entries added
  // below.
  cff_dict_add(cff->font_dicts[0], "Private", 2);
  cff->fd_count = 1;
  cff_dict_add(cff->top_dict, "FDArray", 1);
  cff_dict_add(cff->top_dict, "FDSelect", 1);
  cff_dict_add(cff->top_dict, "charset", 1);
  return fdselect;
}

/* Marks glyph 0 used, and clears the used glyph ids the font has no
 * charstring for: they cannot be shown, so they are left out as if unused. */
void CIDFont_type0_count_used(char *used, uint32_t glyph_count, uint16_t *num_glyphs,
                              uint16_t *last_cid) {
  cid_set_used(used, 0);
  *num_glyphs = 0;
  *last_cid = 0;
  /* Called for every font at every close: most of the map is empty, so
   * whole empty bytes are skipped. */
  for (uint32_t byte = 0; byte < 8192; byte++) {
    if (!used[byte])
      continue;
    // Byte n covers glyph ids 8n to 8n + 7, so 8192 bytes span all 65536. The ids are visited in
    // ascending order, which leaves the highest remaining one in last_cid.
    for (uint32_t g = byte * 8; g < byte * 8 + 8; g++) {
      if (!cid_is_used(used, g))
        continue;
      if (g >= glyph_count) {
        cid_clear_used(used, g);
        continue;
      }
      (*num_glyphs)++;
      *last_cid = (uint16_t)g;
    }
  }
}

/* A resident converter's copies close the same fonts at every keystroke,
 * mostly with the same glyphs. What closing an OpenType CFF font writes is
 * kept whole among the shared results (see vdd_shared_result), named by the
 * font file, the subset's name and the glyphs used; a later copy writes it
 * again without reading the font. The kept result is a subset_header, then
 * the used-glyph map as the close left it, the widths (see put_width) and
 * the font program. */
namespace {
// Stored as raw bytes. The three lengths must add up, with the header itself, to the length of the
// whole result; write_kept_subset relies on this to find the parts.
struct subset_header {
  uint32_t used_len, widths_len, program_len;
  uint16_t last_cid;
  uint8_t has_stem_v, pad;
  double stem_v;
};

// Compared by its raw bytes, so it is zeroed before it is filled. Whatever changes the written
// subset has to be part of it, or one font could be given the result of another.
struct subset_record {
  uint64_t file[2];
  uint64_t size_index;
  uint64_t used[2];
  uint64_t name[2];
  uint64_t cidset;
};
} // namespace

/* The shared work of closing `font`, whose used-glyph map `used` is not yet
 * cleared of glyphs the font lacks; nothing is shared for a font that needs
 * vertical metrics or when the close reports its sizes. */
static vdd_shared_work subset_work(const pdf_font *font, const char *used, uint32_t *used_len) {
  subset_record record;
  memset(&record, 0, sizeof record);
  *used_len = 1;
  // Drops the empty tail of the map but keeps at least one byte. If 300 is the highest used glyph
  // id, its bit lies in byte 37 and used_len is 38.
  for (uint32_t i = CID_USEDCHARS_SIZE; i > 0; i--)
    if (used[i - 1]) {
      *used_len = i;
      break;
    }
  // Vertical metrics rule out sharing because the kept result has horizontal widths and nothing
  // from which W2 or DW2 could be written.
  bool shared = vdd_sharing_results() && !font->needs_vertical_metrics && vdd_conf.verbose_level <= 1;
  if (shared) {
    size_t size = 0;
    shared = vdd_named_content_key(font->filename, open_opentype_first, 0, SIZE_MAX, record.file, &size);
    // The face index is moved above the low 40 bits, where the file size lies, so two faces of one
    // collection get different keys.
    record.size_index = (uint64_t)size ^ ((uint64_t)(uint32_t)font->index << 40);
    vdd_content_key((const unsigned char *)used, *used_len, 0x55736564ULL, record.used);
    const char *name = font->fontname ? font->fontname : "";
    // The name is part of the key because it is written into the font program. The subset tag is
    // not, as open_common puts it only into FontName and BaseFont.
    vdd_content_key((const unsigned char *)name, strlen(name), 0x4e616d65ULL, record.name);
    record.cidset = pdf_check_version(2, 0) < 0;
  }
  return vdd_shared_work(shared ? &record : nullptr, sizeof record, 0x5431435375627365ULL);
}

/* Writes a subset kept by an earlier close; false when `kept` is malformed
 * (nothing is written then). */
static bool write_kept_subset(pdf_font *font, char *used, const unsigned char *kept, size_t length) {
  subset_header h;
  if (length < sizeof h)
    return false;
  memcpy(&h, kept, sizeof h);
  size_t entry = sizeof(uint32_t) + sizeof(double);
  // All checks come before the first write, so that a rejected result leaves the font ready for a
  // normal close. There must be at least one width entry, the default. Two glyph widths and the
  // default, for example, take 3 * 12 = 36 bytes.
  if (h.used_len == 0 || h.used_len > CID_USEDCHARS_SIZE || h.widths_len < entry ||
      h.widths_len % entry != 0 ||
      length != sizeof h + (size_t)h.used_len + h.widths_len + h.program_len)
    return false;
  const unsigned char *p = kept + sizeof h;
  if (h.has_stem_v)
    pdf_add_dict(font->descriptor, pdf_new_name("StemV"), pdf_new_number(h.stem_v));
  // Restores the map without the glyphs the font lacks, as the CIDSet below needs it. The bytes
  // after used_len are already zero, since the key was made from a map of that length.
  memcpy(used, p, h.used_len);
  p += h.used_len;
  const unsigned char *widths = p;
  p += h.widths_len;
  add_fontfile3(font, p, h.program_len);
  double default_width;
  // The default is stored last but needed first, as cid_widths_add takes it with each width.
  // memcpy is used because the values need not be aligned.
  memcpy(&default_width, widths + h.widths_len - sizeof(double), sizeof default_width);
  cid_widths w;
  cid_widths_init(&w);
  // Stops before the last entry, which is the default. With 36 bytes it reads the entries at 0 and
  // 12 and leaves the one at 24.
  for (size_t at = 0; at + entry < h.widths_len; at += entry) {
    uint32_t cid;
    double width;
    memcpy(&cid, widths + at, sizeof cid);
    memcpy(&width, widths + at + sizeof cid, sizeof width);
    cid_widths_add(&w, cid, width, default_width);
  }
  cid_widths_finish(&w, font->resource, default_width);
  if (pdf_check_version(2, 0) < 0)
    CIDFont_type0_add_CIDSet(font, used, h.last_cid);
  return true;
}

// Closes a name-keyed CFF font as a CIDFont whose CIDs are the glyph ids of the source font. It
// first tries a result kept by an earlier close. Failing that, it builds the subset, turns the
// font into a CID-keyed one in memory, writes it and keeps the result. The keeping comes last, so
// a failed close leaves nothing behind.
int CIDFont_type0_t1cdofont(pdf_font *font) {
  if (!font->reference)
    return 0;
  // Set before the shared result is tried, because the kept bytes do not include this entry and
  // both ways need it.
  pdf_add_dict(font->resource, pdf_new_name("FontDescriptor"), pdf_ref_obj(font->descriptor));
  char *used = CIDFont_get_usedchars(font);
  uint32_t used_len = 1;
  vdd_shared_work work = subset_work(font, used, &used_len);
  size_t kept_length = 0;
  // A malformed result is no error: the code goes on and closes the font from its file.
  if (const unsigned char *kept = work.find(&kept_length))
    if (write_kept_subset(font, used, kept, kept_length))
      return 0;
  subset_header header;
  memset(&header, 0, sizeof header);
  cff_file f;
  const char *why;
  if (open_cff_file(&f, font->filename, font->index, &why) < 0) {
    if (strcmp(why, "Failed to read font file: %s") == 0)
      why = "Failed to read font data: %s";
    vdd_warning(why, font->filename);
    return -1;
  }
  cff_font *cff = f.cff;
  if (cff->flags & CFF_KIND_CID) {
    vdd_warning("Unxpected type (CIDFont) found: %s", font->filename);
    close_cff_file(&f);
    return -1;
  }
  cff_read_private(cff);
  cff_read_subrs(cff);
  // Zero is what CFF prescribes for either width when the private dictionary does not give it.
  double default_width = 0, nominal_width = 0;
  if (cff->private_dicts && cff->private_dicts[0]) {
    cff_dict *priv = cff->private_dicts[0];
    if (cff_dict_known(priv, "StdVW")) {
      header.has_stem_v = 1;
      header.stem_v = cff_dict_get(priv, "StdVW", 0);
      pdf_add_dict(font->descriptor, pdf_new_name("StemV"), pdf_new_number(header.stem_v));
    }
    if (cff_dict_known(priv, "defaultWidthX"))
      default_width = cff_dict_get(priv, "defaultWidthX", 0);
    if (cff_dict_known(priv, "nominalWidthX"))
      nominal_width = cff_dict_get(priv, "nominalWidthX", 0);
  }
  uint16_t num_glyphs = 0, last_cid = 0;
  // Must run before anything is sized by num_glyphs or last_cid, since it also removes the glyph
  // ids the font does not have.
  CIDFont_type0_count_used(used, cff->glyph_count, &num_glyphs, &last_cid);
  cff_charsets *charset = NEW(1, cff_charsets);
  charset->format = 0;
  charset->count = (card16)(num_glyphs - 1);
  charset->glyphs = NEW(num_glyphs, s_SID);
  charset->range1 = nullptr;
  charset->range2 = nullptr;
  {
    // The source glyph ids become the CIDs. With 0, 3 and 7 used, the charset holds 3 and 7 for
    // the new glyphs 1 and 2, and codes already written in the text stay valid.
    unsigned k = 0;
    for (uint32_t g = 1; g <= last_cid; g++)
      if (cid_is_used(used, g))
        charset->glyphs[k++] = (s_SID)g;
  }
  cff_fdselect *fdselect = CIDFont_type0_one_fd(cff, font->fontname, last_cid);
  static const char *const removed[] = {"UniqueID", "XUID", "Private", "Encoding"};
  // Private can be removed from the Top DICT only now, after cff_read_private has followed it.
  // From here on the font dictionary made above refers to the private data.
  for (const char *key : removed)
    cff_dict_remove(cff->top_dict, key);

  ovstub_input_seek(cff->input,
                    (long)(cff->base_offset + cff_dict_get(cff->top_dict, "CharStrings", 0)),
                    SEEK_SET);
  cff_index *idx = cff_get_index_header(cff);
  l_offset base = (l_offset)ovstub_input_seek(cff->input, 0, SEEK_CUR);
  if (idx->count < 2) {
    vdd_warning("No valid charstring data found: %s", font->filename);
    cff_release_index(idx);
    cff_release_charsets(charset);
    cff_release_fdselect(fdselect);
    close_cff_file(&f);
    return -1;
  }
  cs_builder b;
  cs_builder_init(&b, num_glyphs);
  uint8_t *src = NEW(CFF_CHARSTRING_MAX, uint8_t);
  uint16_t gid = 0;
  cff_index *subrs = cff->local_subrs ? cff->local_subrs[0] : nullptr;
  uint64_t file_key[3];
  size_t file_size = 0;
  bool shared = vdd_sharing_results() && vdd_font_file_key(f.handle, file_key, &file_size);
  // The third word holds the file size and the face index, so that equal glyph ids in two faces of
  // a collection are not taken for the same glyph.
  file_key[2] = (uint64_t)file_size ^ ((uint64_t)(uint32_t)font->index << 40);
  for (uint32_t g = 0; g <= last_cid; g++) {
    if (!cid_is_used(used, g))
      continue;
    if (!copy_shared_glyph(&b, cff, idx, base, (uint16_t)g, gid, src, subrs, default_width,
                           nominal_width, font->filename, shared ? file_key : nullptr)) {
      free(src);
      cff_release_index(idx);
      cff_release_charsets(charset);
      cff_release_fdselect(fdselect);
      free(b.data);
      b.charstrings->data = nullptr;
      cff_release_index(b.charstrings);
      close_cff_file(&f);
      return -1;
    }
    gid++;
  }
  free(src);
  cff_release_index(idx);
  if (gid != num_glyphs) {
    vdd_warning("Unexpected error: %s", font->filename);
    close_cff_file(&f);
    return -1;
  }
  put_subset(cff, &b, num_glyphs);
  cff_release_charsets(cff->charsets);
  cff->charsets = charset;
  cff_release_fdselect(cff->fdselect);
  cff->fdselect = fdselect;
  // The source may have used one of the predefined charsets. The subset has an explicit one, so
  // the flags that say otherwise must go.
  cff->flags &= ~(uint32_t)CFF_PREDEF_CHARSET_ANY;
  // The two names are added before the dictionaries and the string table are updated. Their string
  // ids are looked up only after cff_update_string, so that ROS gets numbers that match the table
  // to be written.
  cff_add_string(cff, "Adobe", 1);
  cff_add_string(cff, "Identity", 1);
  cff_dict_update(cff->top_dict, cff);
  cff_dict_update(cff->private_dicts[0], cff);
  cff_update_string(cff);
  cff_dict_add(cff->top_dict, "ROS", 3);
  cff_dict_set(cff->top_dict, "ROS", 0, cff_get_sid(cff, "Adobe"));
  cff_dict_set(cff->top_dict, "ROS", 1, cff_get_sid(cff, "Identity"));
  cff_dict_set(cff->top_dict, "ROS", 2, 0);
  cff->flags |= CFF_KIND_CID;
  std::string program, widths;
  int size = write_fontfile(font, cff, &program);

  uint16_t *map = NEW((uint32_t)last_cid + 1, uint16_t);
  // Unused glyph ids stay 0 in the map, which makes add_CIDMetrics skip them; used ones map to
  // themselves.
  memset(map, 0, ((size_t)last_cid + 1) * sizeof(uint16_t));
  for (uint32_t g = 0; g <= last_cid; g++)
    if (cid_is_used(used, g))
      map[g] = (uint16_t)g;
  add_CIDMetrics(f.sfont, font->resource, map, last_cid, font->needs_vertical_metrics, &widths);
  free(map);
  if (vdd_conf.verbose_level > 1)
    vdd_message("[%u glyphs][%d bytes]", num_glyphs, size);
  close_cff_file(&f);
  if (pdf_check_version(2, 0) < 0)
    CIDFont_type0_add_CIDSet(font, used, last_cid);

  // used_len was taken before glyphs were cleared from the map. It still covers the map, because
  // clearing only removes bits and the added glyph 0 lies in the first byte.
  header.used_len = used_len;
  header.widths_len = (uint32_t)widths.size();
  header.program_len = (uint32_t)program.size();
  header.last_cid = last_cid;
  // The parts must follow in the order in which write_kept_subset reads them: header, used-glyph
  // map, widths, font program.
  std::string kept(reinterpret_cast<const char *>(&header), sizeof header);
  kept.append(used, used_len);
  kept += widths;
  kept += program;
  work.keep(reinterpret_cast<const unsigned char *>(kept.data()), kept.size());
  return 0;
}
