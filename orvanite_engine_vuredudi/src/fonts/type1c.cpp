/* OpenType fonts with name-keyed CFF outlines as PDF simple fonts: a subset
 * CFF program ("FontFile3", subtype "Type1C") holding .notdef and the glyphs
 * of the used codes, with a custom encoding from the codes to the subset's
 * glyphs. Charstrings are copied with their subroutines inlined. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fonts/cff.h"
#include "fonts/cs_type2.h"
#include "fonts/pdfencoding.h"
#include "fonts/pdffont.h"
#include "fonts/sfnt.h"
#include "fonts/tt_aux.h"
#include "pdf/pdfobj.h"
#include "vdd_utils.h"

// Decides whether ident can be handled as name-keyed CFF and, if so, fills in fontname, subtype
// and descriptor. A return of -1 means the font was not accepted; the early returns close whatever
// was opened up to that point. The glyph data is not touched here, since pdf_font_load_type1c
// opens the font again once the used codes are known.
int pdf_font_open_type1c(pdf_font *font, const char *ident, int index, int encoding_id,
                         int embedding) {
  if (!font || !ident)
    return -1;
  ov_input_handle handle = vdd_open_opentype_file(ident);
  if (!handle)
    handle = vdd_open_truetype_file(ident);
  if (!handle)
    return -1;
  sfnt *sfont = sfnt_open(handle);
  if (!sfont) {
    ovstub_input_close(handle);
    return -1;
  }
  // The offset stays 0 for a plain OpenType file; index matters only for a collection, where it
  // selects the member font's table directory.
  uint32_t offset = 0;
  if (sfnt_type(sfont) == SFNT_TYPE_TTC)
    offset = ttc_read_offset(sfont, index);
  // The order of the tests matters: the table directory has to be read before sfnt_find_table_pos
  // can look up "CFF ", and a position of 0 stands for a table that is not there.
  if ((sfnt_type(sfont) != SFNT_TYPE_TTC && sfnt_type(sfont) != SFNT_TYPE_POSTSCRIPT) ||
      sfnt_read_table_directory(sfont, offset) < 0 || sfnt_find_table_pos(sfont, "CFF ") == 0) {
    sfnt_close(sfont);
    ovstub_input_close(handle);
    return -1;
  }
  cff_font *cffont = cff_open(handle, (int)sfnt_find_table_pos(sfont, "CFF "), 0);
  if (!cffont) {
    vdd_warning("Could not read CFF font data: %s", ident);
    sfnt_close(sfont);
    ovstub_input_close(handle);
    return -1;
  }
  // CID-keyed fonts are turned away because this path finds glyphs by name, and CID-keyed CFF
  // identifies them by number instead.
  if (cffont->flags & CFF_KIND_CID) {
    cff_close(cffont);
    sfnt_close(sfont);
    ovstub_input_close(handle);
    return -1;
  }
  const char *name = cffont->font_name ? cffont->font_name : "";
  free(font->fontname);
  font->fontname = NEW(strlen(name) + 1, char);
  strcpy(font->fontname, name);
  cff_close(cffont);

  // A local copy, because tt_get_fontdesc gets its address and may clear it. It is nonzero by the
  // time of that call, so a zero afterwards is the font's own refusal to be embedded.
  int embed = embedding;
  if (!embed) {
    vdd_warning("Ignoring no-embed option for Type1C font: %s", ident);
    embed = 1;
    font->flags &= ~PDF_FONT_FLAG_NO_EMBED;
  }
  if (encoding_id < 0) {
    vdd_warning("Built-in encoding used for CFF/OpenType font.");
    vdd_warning("CFF font in OpenType font sometimes have strange built-in encoding.");
    vdd_warning("If you find text is not encoded properly in the generated PDF file,");
    vdd_warning("please specify appropriate \".enc\" file in your fontmap.");
  }
  font->subtype = PDF_FONT_FONTTYPE_TYPE1C;
  pdf_obj *tmp = tt_get_fontdesc(sfont, &embed, -1, 1, font->fontname);
  if (!tmp) {
    sfnt_close(sfont);
    ovstub_input_close(handle);
    _ov_abort("Could not obtain neccesary font info from OpenType table.");
  }
  pdf_merge_dict(pdf_font_get_descriptor(font), tmp);
  pdf_release_obj(tmp);
  sfnt_close(sfont);
  ovstub_input_close(handle);
  if (!embed) {
    vdd_warning("Font embedding disallowed for \"%s\"", ident);
    return -1;
  }
  return 0;
}

// Writes Widths, FirstChar and LastChar into the font resource. It must run after the glyph loop
// of pdf_font_load_type1c, which fills widths and drops codes from usedchars.
static void add_SimpleMetrics(pdf_font *font, cff_font *cffont, double *widths, card16 num_glyphs) {
  pdf_obj *fontdict = pdf_font_get_resource(font);
  char *usedchars = font->usedchars;
  // PDF widths are in thousandths of the text unit, while the charstring widths are in font units.
  // With a FontMatrix of 0.001 the factor is 1; with 1/2048 it is about 0.488, so a width of 1024
  // becomes 500.
  double scaling = 1.0;
  if (cff_dict_known(cffont->top_dict, "FontMatrix"))
    scaling = 1000.0 * cff_dict_get(cffont->top_dict, "FontMatrix", 0);
  pdf_obj *tmp_array = pdf_new_array();
  int firstchar, lastchar;
  // Only .notdef was copied, so a single zero width for code 0 is written. Without this branch a
  // font whose glyphs were all missing would end in the abort below.
  if (num_glyphs <= 1) {
    firstchar = lastchar = 0;
    pdf_add_array(tmp_array, pdf_new_number(0.0));
  } else {
    // The bounds start crossed over, so firstchar > lastchar after the scan means that no code was
    // marked.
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
      pdf_release_obj(tmp_array);
      _ov_abort("No glyphs used at all!");
    }
    for (int code = 0; code < 256; code++)
      widths[code] *= scaling;
    // Called after the scaling, so the check gets the widths in the same units as the array
    // written next.
    pdf_check_tfm_widths(font->ident, widths, firstchar, lastchar, usedchars);
    for (int code = firstchar; code <= lastchar; code++) {
      if (usedchars[code])
        pdf_add_array(tmp_array, pdf_new_number(floor(widths[code] / 0.1 + 0.5) * 0.1));
      else
        pdf_add_array(tmp_array, pdf_new_number(0.0));
    }
  }
  pdf_add_dict(fontdict, pdf_new_name("Widths"), pdf_ref_obj(tmp_array));
  pdf_release_obj(tmp_array);
  pdf_add_dict(fontdict, pdf_new_name("FirstChar"), pdf_new_number(firstchar));
  pdf_add_dict(fontdict, pdf_new_name("LastChar"), pdf_new_number(lastchar));
}

/* Reads charstring gid of the source font into buf; its length. */
static int read_charstring(cff_font *cffont, cff_index *cs_idx, size_t base, card16 gid,
                           uint8_t *buf) {
  // INDEX offsets count from 1, and a length is the distance to the next offset. With base 5000,
  // offsets[gid] 41 and offsets[gid + 1] 61, 20 bytes are read from position 5040.
  l_offset size = cs_idx->offsets[gid + 1] - cs_idx->offsets[gid];
  // The caller's buffer holds CFF_CHARSTRING_MAX bytes, so this test has to come before the read.
  if (size > CFF_CHARSTRING_MAX)
    _ov_abort("Charstring too long: gid=%u, %d bytes", (unsigned)gid, (int)size);
  ovstub_input_seek(cffont->input, (ssize_t)(base + cs_idx->offsets[gid] - 1), 0);
  if (size > 0 && ovstub_input_read(cffont->input, buf, size) != (ssize_t)size)
    _ov_abort("CFF: reading file failed");
  return (int)size;
}

// Builds the subset and attaches it to the descriptor. The used codes are turned into glyph names,
// the names into source glyphs, and the charstrings are copied in code order; then the tables of
// cffont are swapped for the subset's and packed into one stream. Problems with the font file as a
// whole abort, while a single missing glyph only gives a warning.
int pdf_font_load_type1c(pdf_font *font) {
  if (!font->reference)
    return 0;
  if (font->flags & PDF_FONT_FLAG_NO_EMBED)
    _ov_abort("Only embedded font supported for CFF/OpenType font.");
  char *usedchars = font->usedchars;
  if (!usedchars || !font->fontname || !font->filename)
    _ov_abort("Type1C: font data missing");
  const char *ident = font->filename;
  const char *tag = pdf_font_get_uniqueTag(font);
  // Room for a six-character tag, the plus sign, the name and the terminating NUL: 6 + 1 + length
  // + 1.
  size_t n = strlen(font->fontname) + 8;
  char *fullname = NEW(n, char);
  snprintf(fullname, n, "%6s+%s", tag, font->fontname);

  ov_input_handle handle = vdd_open_opentype_file(ident);
  sfnt *sfont = handle ? sfnt_open(handle) : nullptr;
  if (!sfont)
    _ov_abort("Could not open OpenType font: %s", ident);
  if (sfnt_read_table_directory(sfont, 0) < 0)
    _ov_abort("Could not read OpenType table directory: %s", ident);
  uint32_t offset = sfnt_find_table_pos(sfont, "CFF ");
  if (sfnt_type(sfont) != SFNT_TYPE_POSTSCRIPT || offset == 0)
    _ov_abort("Not a CFF/OpenType font (or variable font?) (11)?");
  cff_font *cffont = cff_open(handle, (int)offset, 0);
  if (!cffont)
    _ov_abort("Could not open CFF font.");
  if (cffont->flags & CFF_KIND_CID)
    _ov_abort("This is CIDFont...");

  cff_read_charsets(cffont);
  if (font->encoding_id < 0)
    cff_read_encoding(cffont);
  // The Private DICT comes before the subroutines because in CFF it holds the offset of the local
  // ones.
  cff_read_private(cffont);
  cff_read_subrs(cffont);
  // Starts with an empty string list before the glyph loop adds names through cff_add_string.
  cff_release_index(cffont->new_strings);
  cffont->new_strings = cff_new_index(0);

  char *builtin[256];
  char **enc_vec;
  // Tells the two sources of enc_vec apart: the names in builtin belong to this call and are freed
  // at its end, while the vector of an encoding_id is only borrowed.
  bool own_vec = font->encoding_id < 0;
  if (own_vec) {
    for (int code = 0; code < 256; code++) {
      builtin[code] = nullptr;
      if (!usedchars[code])
        continue;
      card16 gid = cff_encoding_lookup(cffont, (card8)code);
      if (gid == 0) {
        // Allocated even though the text is constant, because the cleanup frees each entry of
        // builtin alike. Eight bytes hold the seven characters and the NUL.
        builtin[code] = NEW(8, char);
        strcpy(builtin[code], ".notdef");
      } else {
        builtin[code] = cff_get_string(cffont, cff_charsets_lookup_inverse(cffont, gid));
      }
    }
    enc_vec = builtin;
    pdf_obj *fontdict = pdf_font_get_resource(font);
    // An existing ToUnicode entry is kept.
    if (!pdf_lookup_dict(fontdict, "ToUnicode")) {
      pdf_obj *tounicode = pdf_create_ToUnicode_CMap(fullname, enc_vec, usedchars);
      if (tounicode) {
        pdf_add_dict(fontdict, pdf_new_name("ToUnicode"), pdf_ref_obj(tounicode));
        pdf_release_obj(tounicode);
      }
    }
  } else {
    enc_vec = pdf_encoding_get_encoding(font->encoding_id);
  }

  /* The source CharStrings INDEX: header only, entries read one at a time. */
  ovstub_input_seek(
      handle,
      (ssize_t)(cffont->base_offset + (l_offset)cff_dict_get(cffont->top_dict, "CharStrings", 0)),
      0);
  cff_index *cs_idx = cff_get_index_header(cffont);
  // A relative seek by 0 returns the current position, which after the header is where the
  // charstring data starts. read_charstring adds the INDEX offsets to it.
  size_t cs_base = ovstub_input_seek(handle, 0, 1);
  // Glyph 0 is .notdef, so a usable font needs at least one more.
  if (cs_idx->count < 2)
    _ov_abort("No valid charstring data found.");
  unsigned source_glyphs = cs_idx->count;

  pdf_obj *descriptor = pdf_font_get_descriptor(font);
  cff_dict *priv = cffont->private_dicts ? cffont->private_dicts[0] : nullptr;
  // Both default to 0, as CFF prescribes. A charstring without a width takes defaultWidthX;
  // otherwise its number is added to nominalWidthX, so -50 with a nominal width of 600 means 550.
  double default_width = 0.0, nominal_width = 0.0;
  if (priv && cff_dict_known(priv, "StdVW"))
    pdf_add_dict(descriptor, pdf_new_name("StemV"), pdf_new_number(cff_dict_get(priv, "StdVW", 0)));
  if (priv && cff_dict_known(priv, "defaultWidthX"))
    default_width = cff_dict_get(priv, "defaultWidthX", 0);
  if (priv && cff_dict_known(priv, "nominalWidthX"))
    nominal_width = cff_dict_get(priv, "nominalWidthX", 0);
  cff_index *local_subrs = cffont->local_subrs ? cffont->local_subrs[0] : nullptr;

  // One entry for .notdef and one for each of the 256 codes is the most a subset can need; the
  // real count is set after the loop.
  cff_index *charstrings = cff_new_index(257);
  uint32_t max_len = 2 * CFF_CHARSTRING_MAX;
  charstrings->data = NEW(max_len, uint8_t);
  uint32_t charstring_len = 0;
  uint8_t *data = NEW(CFF_CHARSTRING_MAX, uint8_t);
  double widths[256];

  cff_charsets *charset = NEW(1, cff_charsets);
  memset(charset, 0, sizeof *charset);
  charset->format = 0;
  charset->glyphs = NEW(256, s_SID);
  cff_encoding *encoding = NEW(1, cff_encoding);
  memset(encoding, 0, sizeof *encoding);
  encoding->format = 1;
  encoding->ranges = NEW(255, cff_range1);
  encoding->supplements = NEW(255, cff_map);

  size_t cs_text_len = 0;
  // Each name takes a slash and at most 127 characters, 128 bytes in all, so 256 names fit.
  char *cs_text = NEW(256 * 130 + 1, char);

  if (vdd_conf.verbose_level > 2)
    vdd_message("[glyphs:/.notdef");
  // CFF requires .notdef as glyph 0, so it is copied before the loop and is not listed in the
  // charset.
  int size = read_charstring(cffont, cs_idx, cs_base, 0, data);
  glyph_info gm;
  // Offsets count from 1. If .notdef takes 12 bytes, offsets[0] is 1 and the next glyph gets
  // offsets[1] = 13.
  charstrings->offsets[0] = charstring_len + 1;
  charstring_len += (uint32_t)cs_copy_charstring(
      charstrings->data + charstring_len, (int)(max_len - charstring_len), data, size,
      cffont->global_subrs, local_subrs, &gm, default_width, nominal_width);
  // Codes that get no glyph of their own keep the width of .notdef.
  for (int code = 0; code < 256; code++)
    widths[code] = gm.wx;
  card16 num_glyphs = 1;

  for (int code = 0; code < 256; code++) {
    if (!usedchars[code] || !enc_vec[code] || !strcmp(enc_vec[code], ".notdef"))
      continue;
    const char *name = enc_vec[code];
    int font_sid = cff_get_sid(cffont, name);
    // Standard strings have the same number in every CFF font, so such an SID is kept. Other names
    // need a new SID in the subset's own string list.
    s_SID sid = (font_sid >= 0 && font_sid < CFF_STDSTR_MAX) ? (s_SID)font_sid
                                                             : cff_add_string(cffont, name, 0);
    bool have = false;
    for (int j = 0; j < charset->count; j++) {
      if (charset->glyphs[j] == sid) {
        have = true;
        break;
      }
    }
    // The glyph was already copied for an earlier code, so this one becomes a supplement, a pair
    // of code and SID. If codes 32 and 160 both name "space", 32 gets the charstring and 160 the
    // supplement. The limit of 255 comes from the one-byte count in the encoding.
    if (have) {
      if (encoding->supplement_count < 255) {
        encoding->supplements[encoding->supplement_count].code = (card8)code;
        encoding->supplements[encoding->supplement_count].glyph = sid;
        encoding->supplement_count++;
      }
      // Cleared so that the range pass below does not count this code as a further glyph.
      usedchars[code] = 0;
      continue;
    }
    card16 gid = font_sid >= 0 ? cff_charsets_lookup(cffont, (card16)font_sid) : 0;
    // Glyph 0 is the answer for a name that is not in the font. The comparison with count keeps
    // read_charstring inside the offset array.
    if (gid == 0 || gid >= cs_idx->count) {
      vdd_warning("Glyph \"%s\" missing in font \"%s\".", name, font->fontname);
      vdd_warning("Maybe incorrect encoding specified.");
      // The range pass numbers glyphs by counting codes, so a code without a glyph must be
      // unmarked or the codes after it would point one glyph too far.
      usedchars[code] = 0;
      continue;
    }
    size_t ln = strlen(name);
    if (ln > 127)
      ln = 127;
    cs_text[cs_text_len++] = '/';
    memcpy(cs_text + cs_text_len, name, ln);
    cs_text_len += ln;
    if (vdd_conf.verbose_level > 2)
      vdd_message("/%s", name);
    size = read_charstring(cffont, cs_idx, cs_base, gid, data);
    // Keeps more than CFF_CHARSTRING_MAX bytes free before the copy. RENEW may move the block, so
    // the target address is worked out from charstrings->data again for each glyph.
    if (charstring_len + CFF_CHARSTRING_MAX >= max_len) {
      max_len = charstring_len + 2 * CFF_CHARSTRING_MAX;
      charstrings->data = RENEW(charstrings->data, max_len, uint8_t);
    }
    charstrings->offsets[num_glyphs] = charstring_len + 1;
    charstring_len += (uint32_t)cs_copy_charstring(
        charstrings->data + charstring_len, (int)(max_len - charstring_len), data, size,
        cffont->global_subrs, local_subrs, &gm, default_width, nominal_width);
    widths[code] = gm.wx;
    // The charset leaves out .notdef, so subset glyph n has its SID in glyphs[n - 1] and
    // num_glyphs stays one above charset->count.
    charset->glyphs[charset->count++] = sid;
    num_glyphs++;
  }
  if (vdd_conf.verbose_level > 2)
    vdd_message("]");
  free(data);
  cff_release_index(cs_idx);
  // In CFF the high bit of the format byte announces that supplements follow the ranges.
  if (encoding->supplement_count > 0)
    encoding->format |= 0x80;

  /* Ranges of consecutive used codes map to consecutive subset glyphs. */
  int prev = -2;
  // Must visit codes in the same order and with the same skips as the copy loop, since ranges
  // carry no glyph numbers. Codes 65, 66, 67 and 97 give the ranges (65, n_left 2) and (97, n_left
  // 0), covering glyphs 1 to 4.
  for (int code = 0; code < 256; code++) {
    if (!usedchars[code] || !enc_vec[code] || !strcmp(enc_vec[code], ".notdef"))
      continue;
    if (code == prev + 1 && encoding->count > 0) {
      encoding->ranges[encoding->count - 1].n_left++;
    } else if (encoding->count < 255) {
      encoding->ranges[encoding->count].first = (card8)code;
      encoding->ranges[encoding->count].n_left = 0;
      encoding->count++;
    }
    prev = code;
  }
  // One offset past the last glyph, from which a reader gets the last charstring's length.
  charstrings->offsets[num_glyphs] = charstring_len + 1;
  charstrings->count = num_glyphs;

  // From here on cffont describes the subset. The source charset, encoding and subroutines are
  // released, so lookups in the source font have to be finished by now.
  cff_release_index(cffont->charstrings);
  cffont->charstrings = charstrings;
  cffont->glyph_count = num_glyphs;
  cff_release_charsets(cffont->charsets);
  cffont->charsets = charset;
  cff_release_encoding(cffont->encoding);
  cffont->encoding = encoding;
  cff_release_index(cffont->global_subrs);
  // CFF needs a Global Subr INDEX even when it is empty; the copied charstrings no longer call
  // into it.
  cffont->global_subrs = cff_new_index(0);
  if (cffont->local_subrs) {
    for (int i = 0; i < cffont->fd_count; i++) {
      cff_release_index(cffont->local_subrs[i]);
      cffont->local_subrs[i] = nullptr;
    }
  }
  cffont->flags = CFF_KIND_NAMED;
  cff_dict_update(cffont->top_dict, cffont);
  if (priv)
    cff_dict_update(priv, cffont);
  cff_update_string(cffont);

  // These numbers identify the complete font program, and a subset must not pass for it, for
  // instance in a printer's font cache.
  cff_dict_remove(cffont->top_dict, "UniqueID");
  cff_dict_remove(cffont->top_dict, "XUID");
  // Entries whose offsets are not yet known are added now so that they count in the size measured
  // below; cff_dict_set fills them in during packing. Private takes two operands, size and offset.
  cff_dict_add(cffont->top_dict, "Encoding", 1);
  cff_dict_add(cffont->top_dict, "charset", 1);
  if (priv) {
    // The local subroutines are gone, so an offset to them must not remain.
    cff_dict_remove(priv, "Subrs");
    cff_dict_add(cffont->top_dict, "Private", 2);
  }
  uint8_t wbuf[WORK_BUFFER_SIZE];
  // The work buffer serves only to measure; the second pack overwrites the first. The Top DICT
  // size found here reserves its place in the stream, so no entry may be added after this point.
  int private_size = priv ? cff_dict_pack(priv, wbuf, WORK_BUFFER_SIZE) : 0;
  int topdict_size = cff_dict_pack(cffont->top_dict, wbuf, WORK_BUFFER_SIZE);
  cff_set_name(cffont, fullname);
  cff_index *topdict = cff_new_index(1);
  topdict->offsets[1] = (l_offset)topdict_size + 1;

  // An upper limit built from the parts: 4 for the header, format and count bytes plus 2 per range
  // and 3 per supplement for the encoding, a format byte plus 2 per glyph for the charset, and 8
  // to spare. Four ranges and one supplement take 2 + 8 + 1 + 3 = 14.
  int stream_data_len = 4 + cff_index_size(cffont->name_index) + cff_index_size(topdict) +
                        (cffont->string_index ? cff_index_size(cffont->string_index) : 2) +
                        cff_index_size(cffont->global_subrs) + 2 + 2 * encoding->count + 1 +
                        3 * encoding->supplement_count + 1 + 2 * charset->count +
                        cff_index_size(charstrings) + private_size + 8;
  uint8_t *stream_data = NEW(stream_data_len, uint8_t);
  int off = 0;
  off += cff_put_header(cffont, stream_data + off, stream_data_len - off);
  off += cff_pack_index(cffont->name_index, stream_data + off, stream_data_len - off);
  // The Top DICT comes before the tables it points to, so its place is skipped here and filled
  // once their offsets are known.
  int topdict_offset = off;
  off += cff_index_size(topdict);
  if (cffont->string_index) {
    off += cff_pack_index(cffont->string_index, stream_data + off, stream_data_len - off);
  } else {
    // An empty INDEX is just a two-byte count of zero.
    stream_data[off++] = 0;
    stream_data[off++] = 0;
  }
  off += cff_pack_index(cffont->global_subrs, stream_data + off, stream_data_len - off);
  // The stream starts with the CFF header, so off is already the offset that the Top DICT wants.
  cff_dict_set(cffont->top_dict, "Encoding", 0, off);
  off += cff_pack_encoding(cffont, stream_data + off, stream_data_len - off);
  cff_dict_set(cffont->top_dict, "charset", 0, off);
  off += cff_pack_charsets(cffont, stream_data + off, stream_data_len - off);
  cff_dict_set(cffont->top_dict, "CharStrings", 0, off);
  off += cff_pack_index(charstrings, stream_data + off, stream_data_len - off);
  if (priv) {
    int psize = private_size > 0 ? cff_dict_pack(priv, stream_data + off, private_size) : 0;
    // Operand 1 is the offset and operand 0 the size, the order CFF sets for Private.
    cff_dict_set(cffont->top_dict, "Private", 1, off);
    cff_dict_set(cffont->top_dict, "Private", 0, psize);
    off += psize;
  }
  topdict->data = NEW(topdict_size, uint8_t);
  cff_dict_pack(cffont->top_dict, topdict->data, topdict_size);
  cff_pack_index(topdict, stream_data + topdict_offset, cff_index_size(topdict));
  cff_release_index(topdict);

  add_SimpleMetrics(font, cffont, widths, num_glyphs);

  if (vdd_conf.verbose_level > 1)
    vdd_message("[%u/%u glyphs][%d bytes]", (unsigned)num_glyphs, source_glyphs, off);
  // PDF 2.0 deprecates CharSet, so it is written only for earlier versions.
  if (pdf_check_version(2, 0) < 0)
    pdf_add_dict(descriptor, pdf_new_name("CharSet"), pdf_new_string(cs_text, cs_text_len));
  free(cs_text);
  pdf_obj *fontfile = pdf_new_stream(STREAM_COMPRESS);
  pdf_add_dict(pdf_stream_dict(fontfile), pdf_new_name("Subtype"), pdf_new_name("Type1C"));
  // Passes off, the bytes really written, not the larger stream_data_len.
  pdf_add_stream(fontfile, stream_data, off);
  pdf_add_dict(descriptor, pdf_new_name("FontFile3"), pdf_ref_obj(fontfile));
  pdf_release_obj(fontfile);
  free(stream_data);

  if (own_vec) {
    for (int code = 0; code < 256; code++)
      free(builtin[code]);
  }
  free(fullname);
  cff_close(cffont);
  sfnt_close(sfont);
  ovstub_input_close(handle);
  return 0;
}
