/* Encodings and ToUnicode CMaps for simple fonts. Encoding files are read
 * with the PDF object parser (a name, then an array of 256 glyph names); the
 * PDF "Encoding" object of each loaded encoding lists only the codes that
 * fonts actually used, as differences from WinAnsiEncoding when the vector is
 * close to it, else from the font's built-in encoding. */
#include "fonts/pdfencoding.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fonts/agl.h"
#include "fonts/cid.h"
#include "fonts/cmap.h"
#include "fonts/cmap_read.h"
#include "fonts/cmap_write.h"
#include "pdf/pdfobj.h"
#include "pdf/pdfparse.h"
#include "vdd_utils.h"

// Keeps a table of font encodings, addressed by integer id, and turns each into the PDF objects a
// font dictionary needs. pdf_init_encodings must run first, as it creates the table and registers
// the predefined encodings. Fonts then obtain ids through pdf_encoding_findresource, which loads a
// file on a miss, and report the codes they use. pdf_encoding_complete builds the Encoding and
// ToUnicode objects from those accumulated codes, so it has to follow the last report.
// pdf_close_encodings releases the objects at the end.
struct pdf_encoding {
  char *ident;
  char *enc_name;
  int flags;
  // A null entry means the code has no glyph; ".notdef" is stored as null too.
  char *glyphs[256];
  // Nonzero marks a code that some font has used; the marks accumulate over all fonts sharing the
  // encoding.
  char used_codes[256];
  pdf_obj *tounicode;
  // Either a plain name or a dictionary. It stays null for a loaded encoding until
  // pdf_encoding_complete, and afterwards too if that finds nothing to list.
  pdf_obj *resource;
};

// An encoding's id is its index here. Entries are never removed singly, so ids stay valid until
// the table is closed or initialised again.
static struct {
  int count;
  int capacity;
  pdf_encoding *encodings;
} enc_cache = {0, 0, nullptr};

static char *mstrdup(const char *s) {
  if (!s)
    return nullptr;
  char *r = NEW(strlen(s) + 1, char);
  strcpy(r, s);
  return r;
}

// An id out of range is fatal, so the -1 that pdf_encoding_findresource returns on failure must be
// caught before it reaches any of the accessors.
static pdf_encoding *get_encoding(int enc_id) {
  if (enc_id < 0 || enc_id >= enc_cache.count)
    _ov_abort("Invalid encoding id: %d", enc_id);
  return &enc_cache.encodings[enc_id];
}

void pdf_init_encodings(void) {
  /* A table left by a run that ended early: its objects are gone already. */
  if (enc_cache.encodings) {
    for (int enc_id = 0; enc_id < enc_cache.count; enc_id++) {
      pdf_encoding *encoding = &enc_cache.encodings[enc_id];
      free(encoding->ident);
      free(encoding->enc_name);
      for (int code = 0; code < 256; code++)
        free(encoding->glyphs[code]);
    }
    free(enc_cache.encodings);
    enc_cache.encodings = nullptr;
  }
  enc_cache.count = 0;
  // Room for exactly the three predefined encodings registered below, which therefore get ids 0, 1
  // and 2. The first loaded encoding makes the table grow to 19.
  enc_cache.capacity = 3;
  enc_cache.encodings = NEW(enc_cache.capacity, pdf_encoding);
  pdf_encoding_new_encoding("WinAnsiEncoding", "WinAnsiEncoding", (const char **)WinAnsiEncoding,
                            PDF_ENCODING_FLAG_PREDEFINED);
  pdf_encoding_new_encoding("MacRomanEncoding", "MacRomanEncoding", (const char **)MacRomanEncoding,
                            PDF_ENCODING_FLAG_PREDEFINED);
  pdf_encoding_new_encoding("MacExpertEncoding", "MacExpertEncoding",
                            (const char **)MacExpertEncoding, PDF_ENCODING_FLAG_PREDEFINED);
}

int pdf_encoding_new_encoding(const char *enc_name, const char *ident, const char **encoding_vec,
                              int flags) {
  if (enc_cache.count >= enc_cache.capacity) {
    enc_cache.capacity += 16;
    // Growing may move the table, so pointers to entries, including the glyph array returned by
    // pdf_encoding_get_encoding, must not be held across a call that can add an encoding. Ids are
    // unaffected.
    enc_cache.encodings = RENEW(enc_cache.encodings, enc_cache.capacity, pdf_encoding);
  }
  int enc_id = enc_cache.count++;
  pdf_encoding *encoding = &enc_cache.encodings[enc_id];
  // Clears the used marks and leaves both PDF objects null, which later code relies on to tell
  // that they have not been built.
  memset(encoding, 0, sizeof *encoding);
  encoding->ident = mstrdup(ident);
  encoding->enc_name = mstrdup(enc_name);
  encoding->flags = flags;
  for (int code = 0; code < 256; code++) {
    if (encoding_vec[code] && strcmp(encoding_vec[code], ".notdef"))
      encoding->glyphs[code] = mstrdup(encoding_vec[code]);
  }
  // A predefined encoding is complete at once: its resource is just its name, and
  // pdf_encoding_complete passes over it.
  if ((flags & PDF_ENCODING_FLAG_PREDEFINED) && enc_name)
    encoding->resource = pdf_new_name(enc_name);
  return enc_id;
}

/* Reads an encoding file: an optional /Name, then an array of glyph names. */
static int load_encoding_file(const char *filename) {
  if (!filename)
    return -1;
  if (vdd_conf.verbose_level > 0)
    vdd_message("(Encoding:%s", filename);
  ov_input_handle handle = vdd_ov_open(filename, ".enc", OV_INPUT_FORMAT_ENC);
  if (!handle)
    return -1;
  size_t fsize = ovstub_input_get_size(handle);
  char *wbuf = NEW(fsize + 1, char);
  wbuf[fsize] = '\0';
  if (fsize > 0 && ovstub_input_read(handle, wbuf, fsize) != (ssize_t)fsize) {
    free(wbuf);
    ovstub_input_close(handle);
    _ov_abort("error reading %s", filename);
  }
  ovstub_input_close(handle);

  const char *p = wbuf, *endptr = wbuf + fsize;
  skip_white(&p, endptr);
  pdf_obj *enc_name = nullptr;
  if (p < endptr && *p == '/') {
    enc_name = parse_pdf_name(&p, endptr);
    skip_white(&p, endptr);
  }
  pdf_obj *encoding_array = parse_pdf_array(&p, endptr, nullptr);
  free(wbuf);
  if (!encoding_array) {
    pdf_release_obj(enc_name);
    return -1;
  }
  // These pointers borrow the strings of encoding_array, so the array may be released only after
  // pdf_encoding_new_encoding has copied them.
  const char *enc_vec[256];
  for (int code = 0; code < 256; code++) {
    pdf_obj *name = pdf_get_array(encoding_array, code);
    enc_vec[code] = pdf_name_value(name); /* a missing or non-name element is fatal */
  }
  /* A file without a name is known by its file name. */
  int enc_id = pdf_encoding_new_encoding(enc_name ? pdf_name_value(enc_name) : filename, filename,
                                         enc_vec, 0);
  if (enc_name) {
    if (vdd_conf.verbose_level > 1)
      vdd_message("[%s]", pdf_name_value(enc_name));
    pdf_release_obj(enc_name);
  }
  pdf_release_obj(encoding_array);
  if (vdd_conf.verbose_level > 0)
    vdd_message(")");
  return enc_id;
}

// Matches either the file name or the encoding's own name, and the earliest entry wins, so the
// predefined names take precedence over loaded files. A failed load leaves no entry, so asking
// again tries the file again.
int pdf_encoding_findresource(const char *enc_name) {
  if (!enc_name)
    return -1;
  for (int enc_id = 0; enc_id < enc_cache.count; enc_id++) {
    pdf_encoding *encoding = &enc_cache.encodings[enc_id];
    if (encoding->ident && !strcmp(enc_name, encoding->ident))
      return enc_id;
    if (encoding->enc_name && !strcmp(enc_name, encoding->enc_name))
      return enc_id;
  }
  return load_encoding_file(enc_name);
}

char **pdf_encoding_get_encoding(int enc_id) { return get_encoding(enc_id)->glyphs; }
pdf_obj *pdf_get_encoding_obj(int enc_id) { return get_encoding(enc_id)->resource; }
char *pdf_encoding_get_name(int enc_id) { return get_encoding(enc_id)->enc_name; }
int pdf_encoding_is_predefined(int enc_id) {
  return (get_encoding(enc_id)->flags & PDF_ENCODING_FLAG_PREDEFINED) ? 1 : 0;
}
pdf_obj *pdf_encoding_get_tounicode(int enc_id) { return get_encoding(enc_id)->tounicode; }

void pdf_encoding_add_usedchars(int enc_id, const char *is_used) {
  pdf_encoding *encoding = get_encoding(enc_id);
  if (!is_used || (encoding->flags & PDF_ENCODING_FLAG_PREDEFINED))
    return;
  for (int code = 0; code < 256; code++)
    encoding->used_codes[code] |= is_used[code];
}

/* Runs of consecutive codes as "first /name /name ...". */
static pdf_obj *make_differences(char **enc_vec, char **baseenc, const char *is_used) {
  pdf_obj *differences = pdf_new_array();
  int count = 0, skipping = 1;
  for (int code = 0; code < 256; code++) {
    // A code is left out if it is unused, has no glyph, or has the same name in the base encoding.
    // Leaving one out ends the run, so the next listed code writes its number again: used codes
    // 65, 66 and 70 named /A /B /F, with no base, give 65 /A /B 70 /F.
    if (!is_used[code] || !enc_vec[code] || !strcmp(enc_vec[code], ".notdef") ||
        (baseenc && baseenc[code] && !strcmp(baseenc[code], enc_vec[code]))) {
      skipping = 1;
    } else {
      if (skipping)
        pdf_add_array(differences, pdf_new_number(code));
      pdf_add_array(differences, pdf_new_name(enc_vec[code]));
      skipping = 0;
      count++;
    }
  }
  // Null rather than an empty array tells the caller that no Differences entry is needed.
  if (count == 0) {
    pdf_release_obj(differences);
    differences = nullptr;
  }
  return differences;
}

// Counts agreeing codes and stops at the 64th. A code without a glyph counts as agreeing, so a
// vector naming 100 glyphs has 156 such codes and passes whatever its names are. enc_vec2 needs a
// string at every code that enc_vec names.
static int is_similar_charset(char **enc_vec, const char *const *enc_vec2) {
  int same = 0;
  for (int code = 0; code < 256; code++) {
    if (!(enc_vec[code] && strcmp(enc_vec[code], enc_vec2[code])) && ++same >= 64)
      return 1;
  }
  return 0;
}

void pdf_encoding_complete(void) {
  for (int enc_id = 0; enc_id < enc_cache.count; enc_id++) {
    pdf_encoding *encoding = &enc_cache.encodings[enc_id];
    if (encoding->flags & PDF_ENCODING_FLAG_PREDEFINED)
      continue;
    if (is_similar_charset(encoding->glyphs, WinAnsiEncoding)) {
      pdf_obj *differences =
          make_differences(encoding->glyphs, (char **)WinAnsiEncoding, encoding->used_codes);
      if (differences) {
        encoding->resource = pdf_new_dict();
        pdf_add_dict(encoding->resource, pdf_new_name("BaseEncoding"),
                     pdf_new_name("WinAnsiEncoding"));
        pdf_add_dict(encoding->resource, pdf_new_name("Differences"), differences);
      } else {
        // Every used code agrees with the base, so the bare name is enough.
        encoding->resource = pdf_new_name("WinAnsiEncoding");
      }
    } else {
      // Without a base to compare with, every used code that has a glyph is listed.
      pdf_obj *differences = make_differences(encoding->glyphs, nullptr, encoding->used_codes);
      if (differences) {
        encoding->resource = pdf_new_dict();
        pdf_add_dict(encoding->resource, pdf_new_name("Differences"), differences);
      }
    }
    encoding->tounicode =
        pdf_create_ToUnicode_CMap(encoding->enc_name, encoding->glyphs, encoding->used_codes);
  }
}

void pdf_close_encodings(void) {
  for (int enc_id = 0; enc_id < enc_cache.count; enc_id++) {
    pdf_encoding *encoding = &enc_cache.encodings[enc_id];
    pdf_release_obj(encoding->resource);
    pdf_release_obj(encoding->tounicode);
    encoding->resource = encoding->tounicode = nullptr;
    // The PDF objects are released in either case. When memory is left in place, the strings, the
    // table and its count remain, and the next pdf_init_encodings uses that count to free them.
    if (vdd_leave_memory_at_close)
      continue;
    free(encoding->ident);
    free(encoding->enc_name);
    for (int code = 0; code < 256; code++)
      free(encoding->glyphs[code]);
  }
  if (vdd_leave_memory_at_close)
    return;
  free(enc_cache.encodings);
  enc_cache.encodings = nullptr;
  enc_cache.count = enc_cache.capacity = 0;
}

#define WBUF_SIZE 1024

pdf_obj *pdf_create_ToUnicode_CMap(const char *enc_name, char **enc_vec, const char *is_used) {
  if (!enc_name || !enc_vec || !is_used)
    return nullptr;
  // The extra byte is for the terminator: "Foo" needs 3 + 6 + 1 = 10 bytes.
  size_t n = strlen(enc_name) + strlen("-UTF16") + 1;
  char *cmap_name = NEW(n, char);
  snprintf(cmap_name, n, "%s-UTF16", enc_name);
  CMap *cmap = CMap_new();
  CMap_set_name(cmap, cmap_name);
  CMap_set_type(cmap, 2);
  CMap_set_wmode(cmap, 0);
  static CIDSysInfo csi = {(char *)"Adobe", (char *)"UCS", 0};
  CMap_set_CIDSysInfo(cmap, &csi);
  // Codes in a simple font are one byte long, so a single range from 00 to ff covers them.
  unsigned char range_min[1] = {0x00}, range_max[1] = {0xff};
  CMap_add_codespacerange(cmap, range_min, range_max, 1);
  free(cmap_name);

  unsigned char wbuf[WBUF_SIZE];
  int all_predef = 1, total_fail = 0, count = 0;
  for (int code = 0; code < 256; code++) {
    if (!is_used[code] || !enc_vec[code])
      continue;
    all_predef = 0;
    unsigned char *p = wbuf;
    unsigned char *endptr = wbuf + WBUF_SIZE - 1;
    unsigned char src = (unsigned char)code;
    int fail_count = 0;
    int len = agl_sput_UTF16BE(enc_vec[code], &p, endptr, &fail_count);
    // A code counts as mapped if any output was written or no failure was reported; otherwise it
    // adds to total_fail.
    if (len >= 1 || fail_count == 0) {
      CMap_add_bfchar(cmap, &src, 1, wbuf, (size_t)len);
      count++;
    } else {
      total_fail++;
    }
  }
  (void)all_predef;
  pdf_obj *stream = nullptr;
  // One unmapped glyph discards the whole CMap: 50 mapped codes and one failure still return null.
  // Null also results when no used code has a glyph name.
  if (total_fail > 0) {
    if (vdd_conf.verbose_level > 0)
      vdd_warning("Glyphs with no Unicode mapping found. Removing ToUnicode CMap.");
  } else if (count > 0) {
    stream = CMap_create_stream(cmap);
  }
  CMap_release(cmap);
  return stream;
}

pdf_obj *pdf_load_ToUnicode_stream(const char *ident) {
  if (!ident)
    return nullptr;
  ov_input_handle handle = vdd_ov_open(ident, "", OV_INPUT_FORMAT_CMAP);
  if (!handle)
    return nullptr;
  pdf_obj *stream = nullptr;
  // A file that fails the signature check yields null without a warning, whereas a failure in the
  // parsing below is reported.
  if (CMap_parse_check_sig(handle) < 0) {
    ovstub_input_close(handle);
    return nullptr;
  }
  CMap *cmap = CMap_new();
  if (CMap_parse(cmap, handle) < 0) {
    vdd_warning("Reading CMap file \"%s\" failed.", ident);
  } else {
    if (vdd_conf.verbose_level > 0)
      vdd_message("(CMap:%s)", ident);
    stream = CMap_create_stream(cmap);
    if (!stream)
      vdd_warning("Failed to creat ToUnicode CMap stream for \"%s\".", ident);
  }
  CMap_release(cmap);
  ovstub_input_close(handle);
  return stream;
}
