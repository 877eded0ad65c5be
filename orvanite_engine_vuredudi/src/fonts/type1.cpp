/* Type 1 fonts as PDF simple fonts. Opening checks the PFB file and reads its
 * font name; writing loads the font, keeps .notdef, the glyphs of the used
 * codes and the components of accented glyphs, converts their charstrings to
 * Type 2, and embeds a bare CFF program ("FontFile3", subtype "Type1C") with
 * its encoding, widths and descriptor. The fourteen standard fonts are only
 * named, never embedded. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fonts/cff.h"
#include "fonts/pdfencoding.h"
#include "fonts/pdffont.h"
#include "fonts/t1_char.h"
#include "fonts/t1_load.h"
#include "pdf/pdfobj.h"
#include "vdd_utils.h"

// Bits of the descriptor's Flags number. PDF counts these bits from 1, so Italic, which is bit 7
// there, is 1 << 6 here.
#define FONT_FLAG_FIXEDPITCH (1 << 0)
#define FONT_FLAG_SERIF (1 << 1)
#define FONT_FLAG_SYMBOLIC (1 << 2)
#define FONT_FLAG_ITALIC (1 << 6)
#define FONT_FLAG_SMALLCAP (1 << 17)
#define FONT_FLAG_FORCEBOLD (1 << 18)

// Capacity of both GIDMap and the subset's charset array. Each append in pdf_font_load_type1 is
// preceded by a check of num_glyphs against it, and .notdef takes one of the places.
#define MAX_GLYPHS 1024
// Space in bytes that a destination must offer for one converted glyph. convert_glyph takes this
// much for granted, so its caller has to grow the buffer before each call.
#define CHARSTRING_ROOM 65536

// The list ends with nullptr, which is what stops the search in pdf_font_is_standard_name.
static const char *const base_fonts[] = {"Courier",
                                         "Courier-Bold",
                                         "Courier-Oblique",
                                         "Courier-BoldOblique",
                                         "Helvetica",
                                         "Helvetica-Bold",
                                         "Helvetica-Oblique",
                                         "Helvetica-BoldOblique",
                                         "Symbol",
                                         "Times-Roman",
                                         "Times-Bold",
                                         "Times-Italic",
                                         "Times-BoldItalic",
                                         "ZapfDingbats",
                                         nullptr};

// Compares whole names and minds case: "Helvetica" matches, while "helvetica" or a name with a
// subset tag in front does not. A null name is simply not standard.
bool pdf_font_is_standard_name(const char *name) {
  if (!name)
    return false;
  for (int i = 0; base_fonts[i]; i++) {
    if (!strcmp(name, base_fonts[i]))
      return true;
  }
  return false;
}

// Returns 0 when the font is taken as Type 1 and -1 when it is not one or cannot be opened, so
// that another opener may try. A file that starts like a PFB but cannot be read further aborts the
// run instead of returning.
int pdf_font_open_type1(pdf_font *font, const char *ident, int index, int encoding_id,
                        int embedding) {
  if (!ident)
    return -1;
  if (index != 0)
    vdd_warning("Ignoring non-zero font index: %s", ident);
  // Tested before any file is looked for, so a standard name is settled without opening anything,
  // even if a font file of that name exists.
  if (pdf_font_is_standard_name(ident)) {
    free(font->fontname);
    font->fontname = NEW(strlen(ident) + 1, char);
    strcpy(font->fontname, ident);
    font->subtype = PDF_FONT_FONTTYPE_TYPE1;
    font->flags |= PDF_FONT_FLAG_NO_EMBED | PDF_FONT_FLAG_BUILTIN;
    return 0;
  }
  ov_input_handle handle = ovstub_input_open(ident, OV_INPUT_FORMAT_TYPE1, 0);
  if (!handle)
    return -1;
  /* A file that is not in segmented form at all (an OpenType or TrueType file
   * found under the same name) is another kind's; leave it to that opener. */
  int first = ovstub_input_getc(handle);
  // Reading the first byte moved the handle on; the PFB check and the name reader need to start
  // from the beginning again.
  ovstub_input_seek(handle, 0, 0);
  // Every PFB segment starts with the byte 128 (0x80), so one byte is enough to turn away other
  // formats.
  if (first != 128) {
    ovstub_input_close(handle);
    return -1;
  }
  // Only the standard fonts may stay unembedded. For a font read from a file the request is
  // overruled with a warning, and the flag is cleared so that it does not linger.
  if (!embedding) {
    vdd_warning("Ignoring no-embed option for Type1 font: %s", ident);
    font->flags &= ~PDF_FONT_FLAG_NO_EMBED;
  }
  char fontname[128];
  fontname[0] = '\0';
  if (!is_pfb(handle) || t1_get_fontname(handle, fontname) < 0) {
    ovstub_input_close(handle);
    _ov_abort("Failed to read Type 1 font \"%s\".", ident);
  }
  ovstub_input_close(handle);
  free(font->fontname);
  font->fontname = NEW(strlen(fontname) + 1, char);
  strcpy(font->fontname, fontname);
  font->subtype = PDF_FONT_FONTTYPE_TYPE1;
  // The parse is kept through a handle of its own, since the first one is already closed. If this
  // second open fails, the font is still accepted, because the name and subtype are already set.
  if (vdd_keep_parsed_type1) {
    ov_input_handle kept = ovstub_input_open(ident, OV_INPUT_FORMAT_TYPE1, 0);
    if (kept) {
      t1_keep_font(ident, kept, encoding_id < 0);
      ovstub_input_close(kept);
    }
    // The key and size are thrown away here. The call is made early so that t1_subset_work, which
    // asks with the same opener, encoding flag and limit, finds the key already worked out.
    uint64_t key[2];
    size_t size = 0;
    if (vdd_sharing_results())
      (void)vdd_named_content_key(ident, vdd_open_type1_file, encoding_id < 0 ? 1 : 0, SIZE_MAX, key,
                                  &size);
  }
  return 0;
}

/* A glyph counts as present when it has an index inside the font. */
static int present_glyph(const t1_kept *kept, cff_font *cffont, const char *name) {
  if (!name)
    return 0;
  int gid = t1_kept_glyph(kept, cffont, name);
  // Index 0 is .notdef, so a lookup that lands there counts as missing. Callers therefore test for
  // a result below 1.
  return (gid > 0 && gid < cffont->glyph_count) ? gid : 0;
}

/* A kept font's copies are closed again and again with mostly the same
 * glyphs: what is worked out from a glyph's outline alone is shared among
 * them (see vdd_shared_result), keyed by the kept parse, what is worked
 * out and its inputs. Only results that warned of nothing are shared, so
 * a copy that finds one says what it would have said. */
enum { KEPT_HEIGHTS = 1, KEPT_GLYPH = 2 };

// The inputs that decide a shared result. For KEPT_HEIGHTS, a and b are the starting cap height
// and descent and gid is 0; for KEPT_GLYPH they are the default and nominal widths.
struct kept_record {
  uint64_t font[2];
  uint32_t what, gid;
  double a, b;
};

static vdd_shared_work kept_work(const t1_kept *kept, uint32_t what, uint32_t gid, double a,
                                 double b) {
  kept_record record;
  memset(&record, 0, sizeof record);
  // Without a kept parse there is no font key to name a result by, so the record stays unused and
  // a null pointer is passed below instead.
  if (kept)
    t1_kept_key(kept, record.font);
  record.what = what;
  record.gid = gid;
  record.a = a;
  record.b = b;
  return vdd_shared_work(kept ? &record : nullptr, sizeof record, 0x5431536861726564ULL);
}

/* Cap height, ascent and descent from the outlines, and the advance of
 * the space (500 when the font has none). */
struct outline_heights {
  double capheight, ascent, descent, space;
};

static outline_heights font_heights(const t1_kept *kept, cff_font *cffont) {
  outline_heights h = {680.0, 690.0, -190.0, 500.0};
  // In a FontBBox, element 3 is the top edge and element 1 the bottom edge. They replace the fixed
  // figures as starting values, which t1char_descriptor_heights then receives by address and may
  // refine.
  if (cff_dict_known(cffont->top_dict, "FontBBox")) {
    h.capheight = h.ascent = cff_dict_get(cffont->top_dict, "FontBBox", 3);
    h.descent = cff_dict_get(cffont->top_dict, "FontBBox", 1);
  }
  vdd_shared_work work = kept_work(kept, KEPT_HEIGHTS, 0, h.capheight, h.descent);
  size_t length = 0;
  const unsigned char *found = work.find(&length);
  // A stored result of another size cannot be this structure; it is passed over and the heights
  // are worked out afresh.
  if (found && length == sizeof h) {
    memcpy(&h, found, sizeof h);
    return h;
  }
  t1char_descriptor_heights(cffont, &h.capheight, &h.ascent, &h.descent);
  glyph_info gm;
  if (t1char_named_metrics(cffont, "space", &gm))
    h.space = gm.wx;
  work.keep((const unsigned char *)&h, sizeof h);
  return h;
}

/* t1char_convert_charstring of glyph `gid` into dst (CHARSTRING_ROOM). */
static int convert_glyph(const t1_kept *kept, cff_font *cffont, int gid, uint8_t *dst,
                         glyph_info *gm, double defaultwidth, double nominalwidth) {
  // The two widths belong in the key because a Type 2 charstring leaves out a width equal to
  // defaultWidthX and writes others as a difference from nominalWidthX. The same outline can thus
  // convert to different bytes under other values.
  vdd_shared_work work = kept_work(kept, KEPT_GLYPH, (uint32_t)gid, defaultwidth, nominalwidth);
  size_t length = 0;
  const unsigned char *found = work.find(&length);
  // A stored glyph is its glyph_info followed by the charstring. The first test must come first:
  // the lengths are unsigned, and subtracting from a shorter one would wrap round. The second
  // keeps the copy within dst.
  if (found && length >= sizeof *gm && length - sizeof *gm <= CHARSTRING_ROOM) {
    memcpy(gm, found, sizeof *gm);
    memcpy(dst, found + sizeof *gm, length - sizeof *gm);
    return (int)(length - sizeof *gm);
  }
  // CFF index offsets count from 1, hence the - 1. With offsets 1 and 41 for a glyph and its
  // successor, the program starts at data + 0 and is 40 bytes long.
  cff_index *cs = cffont->charstrings;
  int len = t1char_convert_charstring(dst, CHARSTRING_ROOM, cs->data + cs->offsets[gid] - 1,
                                      (int)(cs->offsets[gid + 1] - cs->offsets[gid]),
                                      cffont->local_subrs[0], gm, defaultwidth, nominalwidth);
  if (len >= 0) {
    unsigned char *both = NEW(sizeof *gm + (size_t)len, unsigned char);
    memcpy(both, gm, sizeof *gm);
    memcpy(both + sizeof *gm, dst, (size_t)len);
    work.keep(both, sizeof *gm + (size_t)len);
    free(both);
  }
  return len;
}

static void add_font_attr(pdf_font *font, const double attr[6]) {
  // The position in this list is the only link between a value and its key, so the order has to
  // match the array built in get_font_attr and the attr field of t1_subset_header.
  static const char *const keys[6] = {"CapHeight", "Ascent", "Descent",
                                      "ItalicAngle", "StemV", "Flags"};
  pdf_obj *descriptor = pdf_font_get_descriptor(font);
  for (int i = 0; i < 6; i++)
    pdf_add_dict(descriptor, pdf_new_name(keys[i]), pdf_new_number(attr[i]));
}

/* What closing a Type 1 font writes apart from its font program, as kept
 * for a later close (see t1_subset_work). */
struct t1_subset_header {
  // Copied as raw bytes to the front of a kept close, so its layout is part of that format. It
  // takes 48 + 32 + 8 + 16 + 8 = 112 bytes, with pad filling the last eight.
  double attr[6]; /* CapHeight, Ascent, Descent, ItalicAngle, StemV, Flags */
  double bbox[4];
  int32_t firstchar, lastchar;
  // Sizes of the variable parts that follow the header: three in bytes, but widths_count in
  // doubles.
  uint32_t tounicode_len, widths_count, charset_len, program_len;
  uint8_t has_tounicode, pad[7];
};

// Works out the descriptor values, adds them to the descriptor and copies them into the header for
// a later close. It also changes the Private dictionary, so it has to run before defaultWidthX is
// read and before any glyph is converted.
static void get_font_attr(pdf_font *font, cff_font *cffont, const outline_heights &h,
                          t1_subset_header *out) {
  double capheight = h.capheight, ascent = h.ascent, descent = h.descent, stemv = 88.0,
         italicangle = 0.0;
  cff_dict *priv = cffont->private_dicts[0];
  if (priv && cff_dict_known(priv, "StdVW"))
    stemv = cff_dict_get(priv, "StdVW", 0);
  if (cff_dict_known(cffont->top_dict, "ItalicAngle"))
    italicangle = cff_dict_get(cffont->top_dict, "ItalicAngle", 0);

  // The advance of the space becomes the font's default width, which lets glyphs of that same
  // width omit theirs. A zero advance leaves the dictionary as it was loaded.
  double defaultwidth = h.space;
  if (defaultwidth != 0.0 && priv) {
    cff_dict_add(priv, "defaultWidthX", 1);
    cff_dict_set(priv, "defaultWidthX", 0, defaultwidth);
  }

  // Serif and small caps are judged from the font name alone, by case-sensitive substrings, and
  // the symbolic bit is set for every font. An italic font named "FooCaps" gets 64 + 2 + 131072 +
  // 4 = 131142.
  int flags = 0;
  if (italicangle != 0.0)
    flags |= FONT_FLAG_ITALIC;
  if (priv && cff_dict_known(priv, "ForceBold") && cff_dict_get(priv, "ForceBold", 0))
    flags |= FONT_FLAG_FORCEBOLD;
  if (priv && cff_dict_known(priv, "IsFixedPitch") && cff_dict_get(priv, "IsFixedPitch", 0))
    flags |= FONT_FLAG_FIXEDPITCH;
  if (font->fontname && !strstr(font->fontname, "Sans"))
    flags |= FONT_FLAG_SERIF;
  if (font->fontname && strstr(font->fontname, "Caps"))
    flags |= FONT_FLAG_SMALLCAP;
  flags |= FONT_FLAG_SYMBOLIC;

  double attr[6] = {capheight, ascent, descent, italicangle, stemv, (double)flags};
  memcpy(out->attr, attr, sizeof attr);
  add_font_attr(font, attr);
}

static void add_bbox(pdf_font *font, const double bbox[4]) {
  pdf_obj *bbox_array = pdf_new_array();
  for (int i = 0; i < 4; i++)
    pdf_add_array(bbox_array, pdf_new_number(bbox[i]));
  pdf_add_dict(pdf_font_get_descriptor(font), pdf_new_name("FontBBox"), bbox_array);
}

// Used by a fresh close and by a replayed one, so both write the same entries. FirstChar and
// LastChar are written even when there are no widths, while an empty Widths array is left out.
static void add_widths(pdf_font *font, int firstchar, int lastchar, const double *widths,
                       size_t count) {
  pdf_obj *fontdict = pdf_font_get_resource(font);
  pdf_obj *array = pdf_new_array();
  for (size_t i = 0; i < count; i++)
    pdf_add_array(array, pdf_new_number(widths[i]));
  if (pdf_array_length(array) > 0)
    pdf_add_dict(fontdict, pdf_new_name("Widths"), pdf_ref_obj(array));
  // The dictionary holds a reference to the array, not the array itself, so the local hold is
  // given up here.
  pdf_release_obj(array);
  pdf_add_dict(fontdict, pdf_new_name("FirstChar"), pdf_new_number(firstchar));
  pdf_add_dict(fontdict, pdf_new_name("LastChar"), pdf_new_number(lastchar));
}

// Must run after the subset's charset has replaced the font's own: cff_glyph_lookup then yields
// subset positions, and those are what index widths. usedchars must also have lost the codes whose
// glyphs are missing.
static void add_metrics(pdf_font *font, cff_font *cffont, char **enc_vec, double *widths,
                        int num_glyphs, t1_subset_header *out, std::vector<double> *out_widths) {
  if (!cff_dict_known(cffont->top_dict, "FontBBox"))
    _ov_abort("No FontBBox?");
  // Brings glyph units to the thousandths of an em that PDF widths use. A FontMatrix of 0.001
  // gives 1; one of 0.0005 gives 0.5, so an advance of 1000 becomes 500.
  double scaling = 1.0;
  if (cff_dict_known(cffont->top_dict, "FontMatrix"))
    scaling = 1000.0 * cff_dict_get(cffont->top_dict, "FontMatrix", 0);

  // Rounds to the nearest whole number with halves going up, also below zero: -217.6 becomes -218
  // and -217.5 becomes -217.
  for (int i = 0; i < 4; i++)
    out->bbox[i] = floor(cff_dict_get(cffont->top_dict, "FontBBox", i) + 0.5);
  add_bbox(font, out->bbox);
  char *usedchars = font->usedchars;
  int firstchar, lastchar;
  std::vector<double> &values = *out_widths;
  // Only .notdef is left, so there is no used code to span; a single zero width for code 0 stands
  // in.
  if (num_glyphs <= 1) {
    firstchar = lastchar = 0;
    values.push_back(0.0);
  } else {
    double tfm_widths[256];
    // The range starts inside out so that the first used code sets both ends, and it stays inside
    // out if no code is used.
    firstchar = 255;
    lastchar = 0;
    for (int code = 0; code < 256; code++) {
      if (usedchars[code]) {
        if (code < firstchar)
          firstchar = code;
        if (code > lastchar)
          lastchar = code;
      }
    }
    if (firstchar > lastchar) {
      vdd_warning("No glyphs actually used???");
      return;
    }
    for (int code = firstchar; code <= lastchar; code++) {
      tfm_widths[code] = 0.0;
      if (usedchars[code]) {
        int gid = cff_glyph_lookup(cffont, enc_vec[code]);
        tfm_widths[code] = (gid >= 0 && gid < num_glyphs) ? scaling * widths[gid] : 0.0;
      }
    }
    pdf_check_tfm_widths(font->ident, tfm_widths, firstchar, lastchar, usedchars);
    // Widths are rounded to a tenth: 333.27 gives floor(3332.7 + 0.5) = 3333 and so 333.3. Unused
    // codes within the range still need an entry, since the array is read by position from
    // FirstChar, and they get 0.
    for (int code = firstchar; code <= lastchar; code++)
      values.push_back(usedchars[code] ? floor(tfm_widths[code] / 0.1 + 0.5) * 0.1 : 0.0);
  }
  out->firstchar = firstchar;
  out->lastchar = lastchar;
  add_widths(font, firstchar, lastchar, values.data(), values.size());
}

/* The CharSet text and the font program, into the descriptor. */
static void add_fontfile(pdf_font *font, const char *charset, size_t charset_len,
                        const uint8_t *program, size_t program_len) {
  pdf_obj *descriptor = pdf_font_get_descriptor(font);
  // PDF 2.0 deprecates CharSet, so it is written for earlier versions only. The same test goes
  // into t1_subset_record, which keeps closes for the two cases apart.
  if (pdf_check_version(2, 0) < 0)
    pdf_add_dict(descriptor, pdf_new_name("CharSet"), pdf_new_string(charset, charset_len));
  pdf_obj *fontfile = pdf_new_stream(STREAM_COMPRESS);
  pdf_obj *stream_dict = pdf_stream_dict(fontfile);
  pdf_add_dict(descriptor, pdf_new_name("FontFile3"), pdf_ref_obj(fontfile));
  pdf_add_dict(stream_dict, pdf_new_name("Subtype"), pdf_new_name("Type1C"));
  pdf_add_stream(fontfile, program, (int)program_len);
  pdf_release_obj(fontfile);
}

/* Writes the subset font program, a copy of which goes to `kept`; returns
 * its length. */
static int write_fontfile(pdf_font *font, cff_font *cffont, const std::string &charset,
                          std::string *kept) {
  cff_dict *priv = cffont->private_dicts[0];
  uint8_t wbuf[WORK_BUFFER_SIZE];

  // These entries must exist before the dictionary is measured below, as they add to its size.
  // Their real values are only known once the tables are placed. Private takes two operands, a
  // size and then an offset.
  cff_dict_add(cffont->top_dict, "CharStrings", 1);
  cff_dict_add(cffont->top_dict, "charset", 1);
  cff_dict_add(cffont->top_dict, "Encoding", 1);
  cff_dict_add(cffont->top_dict, "Private", 2);

  // This pack and the next only measure; the second overwrites wbuf and neither result is written
  // out.
  int private_size = priv ? cff_dict_pack(priv, wbuf, WORK_BUFFER_SIZE) : 0;
  int topdict_size = cff_dict_pack(cffont->top_dict, wbuf, WORK_BUFFER_SIZE);
  cff_index *topdict = cff_new_index(1);
  // Offsets count from 1, so the end of the only entry is its size plus one. That is enough for
  // cff_index_size to reckon the space before the data exist.
  topdict->offsets[1] = (l_offset)topdict_size + 1;

  // One format byte and two bytes for each glyph. As .notdef is not listed, a subset of it and
  // three more glyphs takes 1 + 2 * 3 = 7 bytes.
  int charset_len = cffont->charsets ? 1 + 2 * cffont->charsets->count : 0;
  int encoding_len = 0;
  if (cffont->encoding) {
    // A format byte, a count byte and two bytes per range; supplements add a count byte and three
    // bytes each. Two ranges and one supplement come to 2 + 4 + 1 + 3 = 10.
    encoding_len = 2 + 2 * cffont->encoding->count;
    if (cffont->encoding->format & 0x80)
      encoding_len += 1 + 3 * cffont->encoding->supplement_count;
  }
  int stream_data_len = 4 + cff_index_size(cffont->name_index) + cff_index_size(topdict) +
                        cff_index_size(cffont->string_index ? cffont->string_index : nullptr) +
                        cff_index_size(cffont->global_subrs) + encoding_len + charset_len +
                        cff_index_size(cffont->charstrings) + private_size + 8;
  uint8_t *stream_data = NEW(stream_data_len, uint8_t);
  int offset = 0;
  offset += cff_put_header(cffont, stream_data + offset, stream_data_len - offset);
  offset += cff_pack_index(cffont->name_index, stream_data + offset, stream_data_len - offset);
  // The Top DICT must stand here in the file but holds offsets of tables that come later. Its
  // place is skipped now and filled at the end.
  int topdict_offset = offset;
  offset += cff_index_size(topdict);
  offset += cff_pack_index(cffont->string_index, stream_data + offset, stream_data_len - offset);
  offset += cff_pack_index(cffont->global_subrs, stream_data + offset, stream_data_len - offset);
  // Offsets in the Top DICT count from the start of the CFF data, so each one is taken from the
  // running offset just before its table is packed.
  cff_dict_set(cffont->top_dict, "Encoding", 0, offset);
  offset += cff_pack_encoding(cffont, stream_data + offset, stream_data_len - offset);
  cff_dict_set(cffont->top_dict, "charset", 0, offset);
  offset += cff_pack_charsets(cffont, stream_data + offset, stream_data_len - offset);
  cff_dict_set(cffont->top_dict, "CharStrings", 0, offset);
  offset += cff_pack_index(cffont->charstrings, stream_data + offset, stream_data_len - offset);
  if (priv && private_size > 0) {
    private_size = cff_dict_pack(priv, stream_data + offset, private_size);
    // Operand 1 is the offset and operand 0 the size, as packed a moment ago.
    cff_dict_set(cffont->top_dict, "Private", 1, offset);
    cff_dict_set(cffont->top_dict, "Private", 0, private_size);
  }
  offset += private_size;

  /* The Top DICT's size does not change as its offsets are filled in. */
  topdict->data = NEW(topdict_size, uint8_t);
  cff_dict_pack(cffont->top_dict, topdict->data, topdict_size);
  cff_pack_index(topdict, stream_data + topdict_offset, cff_index_size(topdict));
  cff_release_index(topdict);

  add_fontfile(font, charset.data(), charset.size(), stream_data, (size_t)offset);
  kept->assign(reinterpret_cast<const char *>(stream_data), (size_t)offset);
  free(stream_data);
  return offset;
}

/* A resident converter's copies close the same fonts at every keystroke,
 * mostly with the same codes used. What closing a Type 1 font writes is
 * kept whole among the shared results (see vdd_shared_result), named by the
 * font file, its encoding, the subset's name and the codes used; a later
 * copy writes it again without loading the font. The kept result is a
 * t1_subset_header, then the used-code map as the close left it, the
 * ToUnicode map, the widths, the CharSet text and the font program. */
struct t1_subset_record {
  // Everything here can change what a close writes. had_tounicode decides whether a map is
  // created, and used holds the codes before the close strikes any out.
  uint64_t file[2];
  uint64_t size;
  uint64_t names[2];
  uint8_t used[256];
  uint32_t own_encoding, had_tounicode, charset, pad;
};

static vdd_shared_work t1_subset_work(const pdf_font *font, const char *fullname, bool own_vec) {
  t1_subset_record record;
  // The record is handed over as raw bytes. Clearing it first gives pad, which is never assigned,
  // a fixed value; stray bytes there would make equal closes look different.
  memset(&record, 0, sizeof record);
  size_t size = 0;
  /* Keyed as when the font was first used, so that a copy finds the key
   * made before it was forked and opens nothing. */
  bool shared = vdd_sharing_results() && vdd_conf.verbose_level <= 1 &&
                vdd_named_content_key(font->filename, vdd_open_type1_file, own_vec ? 1 : 0, SIZE_MAX,
                                      record.file, &size);
  // Sharing is off above verbose level 1 because the full close then reports glyph and byte
  // counts, which a replayed one would not print.
  if (shared) {
    record.size = size;
    std::string names = std::string(font->ident ? font->ident : "") + '\n' + fullname + '\n';
    // A named encoding lies outside the font file, so its glyph names must enter the key. The
    // slash after every slot keeps positions apart: "A" followed by an empty slot gives "A//", the
    // other way round "/A/".
    if (!own_vec) {
      char **enc_vec = pdf_encoding_get_encoding(font->encoding_id);
      for (int code = 0; code < 256; code++)
        names += std::string(enc_vec && enc_vec[code] ? enc_vec[code] : "") + '/';
    }
    vdd_content_key((const unsigned char *)names.data(), names.size(), 0x4e616d6573ULL, record.names);
    memcpy(record.used, font->usedchars, 256);
    record.own_encoding = own_vec;
    record.had_tounicode = pdf_lookup_dict(font->resource, "ToUnicode") != nullptr;
    record.charset = pdf_check_version(2, 0) < 0;
  }
  return vdd_shared_work(shared ? &record : nullptr, sizeof record, 0x5431537562736574ULL);
}

static void add_tounicode(pdf_font *font, const void *bytes, size_t length) {
  pdf_obj *stream = pdf_new_stream(STREAM_COMPRESS);
  pdf_add_stream(stream, bytes, (int)length);
  pdf_add_dict(pdf_font_get_resource(font), pdf_new_name("ToUnicode"), pdf_ref_obj(stream));
  pdf_release_obj(stream);
}

/* Writes a close kept by an earlier copy; false when `kept` is malformed
 * (nothing is written then). */
static bool write_kept_type1(pdf_font *font, const unsigned char *kept, size_t length) {
  t1_subset_header h;
  // The fixed part must be there before the header can be read for the sizes of the rest.
  if (length < sizeof h + 256)
    return false;
  memcpy(&h, kept, sizeof h);
  // The parts must fill the result exactly: 300 bytes of ToUnicode, 10 widths, 20 bytes of CharSet
  // and 5000 of program need 112 + 256 + 300 + 80 + 20 + 5000 = 5768. As this is checked before
  // the first write, a false return lets the caller start the full close from a clean state.
  if (length != sizeof h + 256 + (size_t)h.tounicode_len + h.widths_count * sizeof(double) +
                    h.charset_len + h.program_len)
    return false;
  const unsigned char *p = kept + sizeof h;
  // Puts back the map as the full close left it, in which codes without a usable glyph are already
  // cleared.
  memcpy(font->usedchars, p, 256);
  p += 256;
  if (h.has_tounicode)
    add_tounicode(font, p, h.tounicode_len);
  p += h.tounicode_len;
  add_font_attr(font, h.attr);
  add_bbox(font, h.bbox);
  std::vector<double> widths(h.widths_count);
  // The widths follow a text of arbitrary length and may not be aligned for doubles, so they are
  // copied out and not read in place.
  if (h.widths_count > 0)
    memcpy(widths.data(), p, h.widths_count * sizeof(double));
  p += h.widths_count * sizeof(double);
  add_widths(font, h.firstchar, h.lastchar, widths.data(), widths.size());
  add_fontfile(font, (const char *)p, h.charset_len, p + h.charset_len, h.program_len);
  return true;
}

// First tries to replay a kept close. Failing that, it loads the font, picks the glyphs, converts
// them, swaps the subset tables into the loaded font, writes metrics and program, and keeps the
// result. Returns 0 on each normal path; a font that cannot be opened or loaded aborts.
int pdf_font_load_type1(pdf_font *font) {
  if (!font->reference)
    return 0;
  const char *ident = font->filename;
  // A font without a map is treated as having no used codes, which leads to a subset holding just
  // .notdef.
  if (!font->usedchars) {
    font->usedchars = NEW(256, char);
    memset(font->usedchars, 0, 256);
  }
  const char *tag = pdf_font_get_uniqueTag(font);
  const char *fontname = font->fontname ? font->fontname : "";
  // Eight more than the name: six for the tag, one for the plus sign and one for the terminator.
  // "ABCDEF+Foo" needs 11 bytes, which is 3 + 8.
  size_t n = strlen(fontname) + 8;
  char *fullname = NEW(n, char);
  snprintf(fullname, n, "%6s+%s", tag, fontname);
  vdd_shared_work work = t1_subset_work(font, fullname, font->encoding_id < 0);
  size_t kept_length = 0;
  if (const unsigned char *found = work.find(&kept_length))
    if (write_kept_type1(font, found, kept_length)) {
      free(fullname);
      return 0;
    }
  ov_input_handle handle = ovstub_input_open(ident, OV_INPUT_FORMAT_TYPE1, 0);
  if (!handle)
    _ov_abort("Type1: Could not open Type1 font: %s", ident);
  t1_subset_header header;
  // The header is later kept byte for byte, so its padding must be defined, and has_tounicode must
  // read 0 unless a map is created.
  memset(&header, 0, sizeof header);
  std::string tounicode_bytes;

  char **enc_vec = nullptr;
  bool own_vec = false;
  // A negative id means the font's built-in encoding. The vector then belongs to this function,
  // which frees its names and the array at the end; one from pdf_encoding_get_encoding is only
  // borrowed and must not be freed.
  if (font->encoding_id < 0) {
    enc_vec = NEW(256, char *);
    for (int code = 0; code < 256; code++)
      enc_vec[code] = nullptr;
    own_vec = true;
  }
  const t1_kept *kept = nullptr;
  /* The kept glyph programs are only read here: a copy of them per close
   * would cost more than converting the glyphs the page uses. */
  cff_font *cffont = t1_load_font_kept(ident, own_vec ? enc_vec : nullptr, handle, &kept, true);
  if (!cffont)
    _ov_abort("Could not load Type 1 font: %s", ident);
  ovstub_input_close(handle);

  char *usedchars = font->usedchars;
  if (own_vec) {
    pdf_obj *fontdict = pdf_font_get_resource(font);
    // A ToUnicode entry that is already present is left alone. Otherwise the map is built here
    // from the used codes, before those with missing glyphs are struck out below.
    if (!pdf_lookup_dict(fontdict, "ToUnicode")) {
      pdf_obj *tounicode = pdf_create_ToUnicode_CMap(fullname, enc_vec, usedchars);
      if (tounicode) {
        header.has_tounicode = 1;
        // The bytes are copied before the stream is released, for the kept close.
        tounicode_bytes.assign((const char *)pdf_stream_dataptr(tounicode),
                               (size_t)pdf_stream_length(tounicode));
        pdf_add_dict(fontdict, pdf_new_name("ToUnicode"), pdf_ref_obj(tounicode));
        pdf_release_obj(tounicode);
      }
    }
  } else {
    enc_vec = pdf_encoding_get_encoding(font->encoding_id);
  }

  cff_set_name(cffont, fullname);
  free(fullname);

  get_font_attr(font, cffont, font_heights(kept, cffont), &header);
  cff_dict *priv = cffont->private_dicts[0];
  // Read only now because get_font_attr may just have set defaultWidthX from the space. The
  // converted glyphs and the Private dictionary in the file have to agree on it.
  double defaultwidth = (priv && cff_dict_known(priv, "defaultWidthX"))
                            ? cff_dict_get(priv, "defaultWidthX", 0)
                            : 0.0;
  double nominalwidth = (priv && cff_dict_known(priv, "nominalWidthX"))
                            ? cff_dict_get(priv, "nominalWidthX", 0)
                            : 0.0;

  /* Subset selection. */
  uint16_t *GIDMap = NEW(MAX_GLYPHS, uint16_t);
  // GIDMap leads from a position in the subset to the glyph index in the loaded font. The charset
  // leaves .notdef out, so its count stays one below num_glyphs throughout.
  int num_glyphs = 0;
  GIDMap[num_glyphs++] = 0; /* .notdef */
  cff_charsets *charset = NEW(1, cff_charsets);
  memset(charset, 0, sizeof *charset);
  charset->format = 0;
  charset->glyphs = NEW(MAX_GLYPHS, s_SID);
  cff_encoding *encoding = NEW(1, cff_encoding);
  memset(encoding, 0, sizeof *encoding);
  // Format 1 describes codes in ranges, each with a first code and the number of codes after it.
  // There are 256 codes and each adds at most one range or one supplement, so both arrays are
  // large enough.
  encoding->format = 1;
  encoding->ranges = NEW(256, cff_range1);
  encoding->supplements = NEW(256, cff_map);

  /* The CharSet text: "/name" for every subset glyph after .notdef. */
  size_t cs_size = 1024, cs_len = 0;
  char *charset_text = NEW(cs_size, char);
  auto append_charset = [&](const char *name) {
    size_t ln = strlen(name) + 1;
    if (cs_len + ln + 1 > cs_size) {
      cs_size = cs_len + ln + 1024;
      charset_text = RENEW(charset_text, cs_size, char);
    }
    // No terminator is written; cs_len is what marks the end of the text.
    charset_text[cs_len++] = '/';
    memcpy(charset_text + cs_len, name, ln - 1);
    cs_len += ln - 1;
  };

  if (vdd_conf.verbose_level > 2)
    vdd_message("[glyphs:/.notdef");
  // Chosen so that prev + 1 matches no code, not even 0, before the first glyph is taken.
  int prev = -2;
  for (int code = 0; code < 256; code++) {
    if (!usedchars[code])
      continue;
    const char *glyph = enc_vec[code];
    if (glyph && !strcmp(glyph, ".notdef")) {
      vdd_warning("Character mapped to .notdef used in font: %s", fontname);
      // Clearing the code also keeps it out of the width range, out of the search for duplicates
      // and out of the map stored with the kept close.
      usedchars[code] = 0;
      continue;
    }
    int gid = present_glyph(kept, cffont, glyph);
    if (gid < 1) {
      vdd_warning("Glyph \"%s\" missing in font \"%s\".", glyph ? glyph : "", fontname);
      usedchars[code] = 0;
      continue;
    }
    int duplicate = -1;
    // The main part of a CFF encoding gives each glyph one code. A later code with the same glyph
    // name goes into the supplements and adds no second copy of the glyph.
    for (int j = 0; j < code; j++) {
      if (usedchars[j] && enc_vec[j] && !strcmp(enc_vec[j], glyph)) {
        duplicate = j;
        break;
      }
    }
    s_SID sid = cff_add_string(cffont, glyph, 1);
    if (duplicate >= 0) {
      encoding->supplements[encoding->supplement_count].code = (card8)code;
      encoding->supplements[encoding->supplement_count].glyph = sid;
      encoding->supplement_count++;
    } else {
      if (num_glyphs >= MAX_GLYPHS)
        _ov_abort("Type1: too many glyphs in the subset of %s", fontname);
      GIDMap[num_glyphs] = (uint16_t)gid;
      charset->glyphs[charset->count++] = sid;
      // Used codes 65, 66, 67 and 70 give the ranges 65 with 2 left and 70 with 0 left. A
      // duplicate does not move prev, so it splits a run. Ranges hand out glyphs in subset order,
      // which holds because codes are visited in ascending order.
      if (code == prev + 1 && encoding->count > 0) {
        encoding->ranges[encoding->count - 1].n_left++;
      } else {
        encoding->ranges[encoding->count].first = (card8)code;
        encoding->ranges[encoding->count].n_left = 0;
        encoding->count++;
      }
      prev = code;
      num_glyphs++;
      append_charset(glyph);
      if (vdd_conf.verbose_level > 2)
        vdd_message("/%s", glyph);
    }
  }
  if (encoding->supplement_count > 0) {
    // The high bit announces supplements; write_fontfile looks at the same bit when it reckons the
    // encoding's size.
    encoding->format |= 0x80;
  } else {
    free(encoding->supplements);
    encoding->supplements = nullptr;
  }

  /* Conversion to Type 2; accent components join the subset as they are met. */
  cff_index *cstring = cff_new_index(cffont->glyph_count > 0 ? cffont->glyph_count : 1);
  int max = 2 * CHARSTRING_ROOM;
  cstring->data = NEW(max, uint8_t);
  uint32_t dstlen = 0;
  double *widths = NEW(cffont->glyph_count > 0 ? cffont->glyph_count : 1, double);
  cff_index *cs = cffont->charstrings;
  // num_glyphs can grow inside the loop, so accent components appended to GIDMap are converted in
  // turn, as are any components they name themselves.
  for (int j = 0; j < num_glyphs; j++) {
    if (j >= cstring->count)
      _ov_abort("Type1: too many glyphs in the subset of %s", fontname);
    // Ensures room for a full glyph before converting. The buffer starts at 131072 bytes; once
    // 65536 are filled, the test holds and it grows to 262144.
    if (dstlen + CHARSTRING_ROOM >= (uint32_t)max) {
      max += 2 * CHARSTRING_ROOM;
      cstring->data = RENEW(cstring->data, max, uint8_t);
    }
    int gid = GIDMap[j];
    if (!cs || gid >= cs->count)
      _ov_abort("Could not load Type 1 font: %s", ident);
    glyph_info gm;
    int len = convert_glyph(kept, cffont, gid, cstring->data + dstlen, &gm, defaultwidth,
                            nominalwidth);
    // Offsets count from 1, and the end of one glyph is the start of the next: lengths 20 and 30
    // give 1, 21 and 51.
    cstring->offsets[j] = dstlen + 1;
    dstlen += (uint32_t)len;
    cstring->offsets[j + 1] = dstlen + 1;
    // An accented glyph names its accent and base by their codes in the standard encoding,
    // whatever encoding the font uses. Both must be in the subset for the glyph to be drawn; a
    // component the font lacks is passed over.
    if (gm.seac) {
      const char *achar_name = t1_get_standard_glyph(gm.achar);
      const char *bchar_name = t1_get_standard_glyph(gm.bchar);
      const char *comps[2] = {achar_name, bchar_name};
      for (int c = 0; c < 2; c++) {
        int cgid = present_glyph(kept, cffont, comps[c]);
        if (cgid < 1)
          continue;
        bool have = false;
        for (int k = 0; k < num_glyphs; k++) {
          if (GIDMap[k] == cgid) {
            have = true;
            break;
          }
        }
        if (have)
          continue;
        if (num_glyphs >= MAX_GLYPHS)
          _ov_abort("Type1: too many glyphs in the subset of %s", fontname);
        if (vdd_conf.verbose_level > 2)
          vdd_message("/%s", comps[c]);
        // Components get no code of their own. Because they come after all encoded glyphs, the
        // encoding ranges, which count glyphs from the front, stay right.
        GIDMap[num_glyphs++] = (uint16_t)cgid;
        charset->glyphs[charset->count++] = (s_SID)cff_get_seac_sid(cffont, comps[c]);
        append_charset(comps[c]);
      }
    }
    widths[j] = gm.wx;
  }
  // The index was allocated for as many glyphs as the whole font has; the count now drops to those
  // converted.
  cstring->count = (card16)num_glyphs;
  // Has to come before the releases below. The glyph programs were loaded as shared with the kept
  // parse, and freeing them through this font would take them from later closes.
  t1_kept_unshare(kept, cffont);
  cff_release_index(cffont->charstrings);
  cffont->charstrings = cstring;
  // The subroutines were needed as input to the conversion, so they can go only after the loop.
  // write_fontfile packs none.
  cff_release_index(cffont->local_subrs[0]);
  free(cffont->local_subrs);
  cffont->local_subrs = nullptr;
  cff_release_charsets(cffont->charsets);
  cffont->charsets = charset;
  cff_release_encoding(cffont->encoding);
  cffont->encoding = encoding;
  cffont->flags = CFF_KIND_NAMED;
  if (vdd_conf.verbose_level > 2)
    vdd_message("]");
  free(GIDMap);

  // Runs after the last glyph name has been added and before write_fontfile measures the
  // dictionaries and the string index.
  cff_dict_update(cffont->top_dict, cffont);
  if (priv)
    cff_dict_update(priv, cffont);
  cff_update_string(cffont);

  /* Widths are in subset order, looked up through the subset's charset. */
  std::vector<double> width_values;
  add_metrics(font, cffont, enc_vec, widths, num_glyphs, &header, &width_values);

  std::string charset_string(charset_text, cs_len), program;
  free(charset_text);
  int offset = write_fontfile(font, cffont, charset_string, &program);
  if (vdd_conf.verbose_level > 1)
    vdd_message("[%u glyphs][%d bytes]", (unsigned)num_glyphs, offset);

  // The new charset, encoding and charstrings were handed to the font above, so they are not freed
  // separately here. The widths array was not, and is.
  cff_close(cffont);
  free(widths);
  if (own_vec) {
    for (int code = 0; code < 256; code++)
      free(enc_vec[code]);
    free(enc_vec);
  }
  header.tounicode_len = (uint32_t)tounicode_bytes.size();
  header.widths_count = (uint32_t)width_values.size();
  header.charset_len = (uint32_t)charset_string.size();
  header.program_len = (uint32_t)program.size();
  // The order of these parts is the format that write_kept_type1 walks through: header, used
  // codes, ToUnicode, widths, CharSet, program. A change on one side needs the same change on the
  // other.
  std::string kept_close(reinterpret_cast<const char *>(&header), sizeof header);
  kept_close.append(font->usedchars, 256);
  kept_close += tounicode_bytes;
  kept_close.append(reinterpret_cast<const char *>(width_values.data()),
                    width_values.size() * sizeof(double));
  kept_close += charset_string;
  kept_close += program;
  work.keep(reinterpret_cast<const unsigned char *>(kept_close.data()), kept_close.size());
  return 0;
}
