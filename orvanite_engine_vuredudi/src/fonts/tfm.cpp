/* TFM and OFM readers. Only the metrics the converter uses are kept; every
 * count read from a file is checked against the file's size before it sizes
 * a table, and every index against its table, so a broken metrics file ends
 * the run with a message instead of reading out of bounds. */
#include "fonts/tfm.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "orvanite/bridge.h"
#include "vdd_utils.h"

/* OFM character codes stop at the Unicode range. */
enum : uint32_t { OFM_MAX_CHAR = 0x10FFFF, TFM_MAX_CHAR = 255 };

// The three metric arrays are indexed by character code itself, not by code minus firstchar, so
// they hold lastchar + 1 entries for an OFM file and 256 for a TFM file. Slots below firstchar
// exist but stay zero. codingscheme stays null when the header is too short or its string is
// empty.
struct font_metric {
  char *tex_name;
  int32_t designsize;
  char *codingscheme;
  uint32_t firstchar, lastchar;
  int32_t *widths;
  int32_t *heights;
  int32_t *depths;
};

// A font id is an index into this array. tfm_open may move the array when it grows, so keep ids
// across calls, not font_metric pointers.
static font_metric *fms = nullptr;
static int numfms = 0, max_fms = 0;

// Forgets the table without freeing it; tfm_close_all releases the entries first and then comes
// here.
void tfm_reset_global_state(void) {
  fms = nullptr;
  numfms = max_fms = 0;
}

// Works on a half-read entry too, because tfm_open zeroes the entry before filling it and free
// accepts null.
void tfm_close_all(void) {
  for (int i = 0; i < numfms; i++) {
    free(fms[i].tex_name);
    free(fms[i].codingscheme);
    free(fms[i].widths);
    free(fms[i].heights);
    free(fms[i].depths);
  }
  free(fms);
  tfm_reset_global_state();
}

// The -1 that tfm_open gives for an absent file ends the run here if it is passed on as an id.
static font_metric *get_fm(int font_id) {
  if (font_id < 0 || font_id >= numfms)
    _ov_abort("TFM: Invalid TFM ID: %d", font_id);
  return &fms[font_id];
}

/* Tables of the file being read; a file that ends the run frees them
 * first, so nothing of it outlives the run. */
static void *loading[8];

// Records the array in the first empty slot and hands it back, so it can wrap an allocation. A TFM
// file takes five of the eight slots and an OFM file four; both readers empty them at the end.
static void *keep_loading(void *p) {
  for (auto &slot : loading)
    if (!slot) {
      slot = p;
      break;
    }
  return p;
}

static void free_loading(void) {
  for (auto &slot : loading) {
    free(slot);
    slot = nullptr;
  }
}

// The tables have to go before _ov_abort, since control does not come back from it.
[[noreturn]] static void tfm_fail(const char *msg) {
  free_loading();
  _ov_abort("%s", msg);
}

/* Reads count big-endian words into a new array (at least one entry). */
static int32_t *read_words(ov_input_handle h, uint32_t count) {
  int32_t *w = (int32_t *)keep_loading(NEW(count ? count : 1, int32_t));
  for (uint32_t i = 0; i < count; i++)
    w[i] = ov_get_signed_quad(h);
  return w;
}

// Word 1 is the design size. From word 2 on comes the coding scheme as a length byte followed by
// its characters, so character i sits in byte i + 1: i = 0 is the second byte of header[2] (shift
// 16), i = 3 the first byte of header[3] (shift 24).
static void read_header(font_metric *fm, const int32_t *header, uint32_t lh) {
  if (lh < 2)
    tfm_fail("Invalid TFM header.");
  fm->designsize = header[1];
  if (lh >= 12) {
    uint32_t len = ((uint32_t)header[2] >> 24) & 0xFF;
    // At most 39 characters fit: the last one, byte 39, falls in header[2 + 9], which is the
    // twelfth word that lh >= 12 guarantees.
    if (len >= 40)
      tfm_fail("Invalid TFM header.");
    if (len > 0) {
      char *s = NEW(len + 1, char);
      for (uint32_t i = 0; i < len; i++)
        s[i] = (char)(((uint32_t)header[2 + (i + 1) / 4] >> (24 - 8 * ((i + 1) % 4))) & 0xFF);
      s[len] = '\0';
      fm->codingscheme = s;
    }
  }
}

// Zeroing matters because the readers fill just firstchar to lastchar; n must be greater than the
// last code.
static void alloc_metrics(font_metric *fm, uint32_t n) {
  fm->widths = NEW(n, int32_t);
  fm->heights = NEW(n, int32_t);
  fm->depths = NEW(n, int32_t);
  memset(fm->widths, 0, n * sizeof(int32_t));
  memset(fm->heights, 0, n * sizeof(int32_t));
  memset(fm->depths, 0, n * sizeof(int32_t));
}

// With a count of 0 even index 0 is refused, although read_words still allocated one entry.
static int32_t pick(const int32_t *table, uint32_t count, uint32_t idx) {
  if (idx >= count)
    tfm_fail("TFM/OFM file has a character index beyond its table.");
  return table[idx];
}

// Reads twelve 16-bit counts, then the tables in file order: header, character words, widths,
// heights, depths. The later tables count towards the size check but are not read.
static void read_tfm(font_metric *fm, ov_input_handle h, uint64_t tfm_file_size) {
  uint32_t lf = (uint32_t)ov_get_unsigned_pair(h);
  uint32_t lh = (uint32_t)ov_get_unsigned_pair(h);
  uint32_t bc = (uint32_t)ov_get_unsigned_pair(h);
  uint32_t ec = (uint32_t)ov_get_unsigned_pair(h);
  uint32_t nw = (uint32_t)ov_get_unsigned_pair(h);
  uint32_t nh = (uint32_t)ov_get_unsigned_pair(h);
  uint32_t nd = (uint32_t)ov_get_unsigned_pair(h);
  uint32_t ni = (uint32_t)ov_get_unsigned_pair(h);
  uint32_t nl = (uint32_t)ov_get_unsigned_pair(h);
  uint32_t nk = (uint32_t)ov_get_unsigned_pair(h);
  uint32_t ne = (uint32_t)ov_get_unsigned_pair(h);
  uint32_t np = (uint32_t)ov_get_unsigned_pair(h);
  // Past this check ec - bc + 1 is at least 1 and cannot wrap around.
  if (bc > ec)
    _ov_abort("TFM file error: ec(%u) < bc(%u) ???", ec, bc);
  // Keeps bc + i inside the 256 entries that alloc_metrics gets below.
  if (ec > TFM_MAX_CHAR)
    _ov_abort("TFM file error: ec(%u) beyond 255 ???", ec);
  if (tfm_file_size < (uint64_t)lf * 4)
    _ov_abort("Can't proceed...");
  // Sizes are in 32-bit words; the 6 stands for the twelve 16-bit counts just read. The sum is
  // taken in 64 bits.
  uint64_t expected = 6 + (uint64_t)lh + (ec - bc + 1) + nw + nh + nd + ni + nl + nk + ne + np;
  // A wrong lf is tolerated when the file is longer than the computed size, since the reads below
  // go by the separate counts and not by lf.
  if (expected != lf) {
    vdd_warning("TFM file size is expected to be %lld bytes but it says it is %lldbytes!",
                (long long)expected * 4, (long long)lf * 4);
    if (tfm_file_size > expected * 4)
      vdd_warning("Proceeding nervously...");
    else
      _ov_abort("Can't proceed...");
  }
  int32_t *header = read_words(h, lh);
  uint32_t nc = ec - bc + 1;
  int32_t *char_info = read_words(h, nc);
  int32_t *width = read_words(h, nw);
  int32_t *height = read_words(h, nh);
  int32_t *depth = read_words(h, nd);
  read_header(fm, header, lh);
  fm->firstchar = bc;
  fm->lastchar = ec;
  alloc_metrics(fm, 256);
  // The top byte of a character word is the width index, the next four bits the height index and
  // the next four the depth index. For 0x12340000 these are 0x12, 3 and 4.
  for (uint32_t i = 0; i < nc; i++) {
    uint32_t w = (uint32_t)char_info[i];
    fm->widths[bc + i] = pick(width, nw, w >> 24);
    fm->heights[bc + i] = pick(height, nh, (w >> 20) & 0xF);
    fm->depths[bc + i] = pick(depth, nd, (w >> 16) & 0xF);
  }
  free_loading();
}

// Both levels reduce their character records to idx, one packed entry per code, and then share the
// code that reads the metric tables and resolves the indexes. Level 0 has one record per
// character; level 1 lets a record cover a run of characters.
static void read_ofm(font_metric *fm, ov_input_handle h, uint64_t ofm_file_size) {
  static const char *const names[] = {"wlenfile", "wlenheader", "bc",     "ec",   "nwidths",
                                      "nheights", "ndepths",    "nitcor", "nlig", "nkern",
                                      "nextens",  "nfonparm",   "fontdir"};
  int32_t level = ov_get_signed_quad(h);
  uint32_t v[13];
  for (int i = 0; i < 13; i++)
    v[i] = (uint32_t)ov_get_positive_quad(h, "OFM", names[i]);
  uint32_t wlenfile = v[0], wlenheader = v[1], bc = v[2], ec = v[3], nwidths = v[4],
           nheights = v[5], ndepths = v[6], nitcor = v[7], nlig = v[8], nkern = v[9],
           nextens = v[10], nfonparm = v[11], fontdir = v[12];
  if (ec < bc)
    _ov_abort("OFM file error: ec(%u) < bc(%u) ???", ec, bc);
  // Also bounds the arrays sized ec + 1 further down.
  if (ec > OFM_MAX_CHAR)
    _ov_abort("OFM file error: ec(%u) beyond the character range ???", ec);
  if (fontdir)
    vdd_warning("I may be interpreting a font direction incorrectly.");
  /* Every table below must lie inside the file. */
  uint64_t words = ofm_file_size / 4;
  if ((uint64_t)wlenheader + nwidths + nheights + ndepths > words)
    _ov_abort("OFM file problem.  Table sizes don't agree.");
  uint32_t nc = ec - bc + 1;
  int32_t *header = nullptr;
  uint32_t *idx = NEW(nc, uint32_t); /* width index << 16 | height << 8 | depth */
  if (level == 0) {
    // The 16 is the 14 words already read (level and 13 counts) plus the 2 words of one character,
    // because ec - bc is one less than the number of characters.
    uint64_t expected = 16 + (uint64_t)wlenheader + nwidths + nheights + ndepths + nitcor + nkern +
                        nfonparm + 2 * ((uint64_t)ec - bc + nlig + nextens);
    if (ofm_file_size != 4 * (uint64_t)wlenfile || wlenfile != expected)
      _ov_abort("OFM file problem.  Table sizes don't agree.");
    header = read_words(h, wlenheader);
    for (uint32_t i = 0; i < nc; i++) {
      uint32_t wi = (uint32_t)ov_get_unsigned_pair(h);
      uint32_t hi = (uint32_t)ov_get_unsigned_byte(h);
      uint32_t di = (uint32_t)ov_get_unsigned_byte(h);
      ov_skip_bytes(4, h);
      idx[i] = wi << 16 | hi << 8 | di;
    }
  } else if (level == 1) {
    uint32_t nco = (uint32_t)ov_get_positive_quad(h, "OFM", "nco");
    uint32_t ncw = (uint32_t)ov_get_positive_quad(h, "OFM", "ncw");
    uint32_t npc = (uint32_t)ov_get_positive_quad(h, "OFM", "npc");
    // Offsets here are in words. The header ends where the character records start, at nco, so a
    // smaller nco would make the subtraction in the seek wrap.
    if (nco < wlenheader || (uint64_t)nco * 4 > ofm_file_size)
      _ov_abort("OFM file problem.  Table sizes don't agree.");
    ovstub_input_seek(h, (ssize_t)4 * (nco - wlenheader), SEEK_SET);
    header = read_words(h, wlenheader);
    // A record has 10 fixed bytes and npc 16-bit parameters, padded to a whole word when npc is
    // even. npc = 1 gives 12 bytes, 3 words; npc = 2 gives 16 bytes, 4 words.
    uint32_t rec_words = npc / 2 + 3;
    uint32_t nrecs = ncw / rec_words;
    uint32_t filled = 0;
    for (uint32_t r = 0; r < nrecs && filled < nc; r++) {
      uint32_t wi = (uint32_t)ov_get_unsigned_pair(h);
      uint32_t hi = (uint32_t)ov_get_unsigned_byte(h);
      uint32_t di = (uint32_t)ov_get_unsigned_byte(h);
      ov_skip_bytes(4, h);
      uint32_t repeats = (uint32_t)ov_get_unsigned_pair(h);
      for (uint32_t k = 0; k < npc; k++)
        ov_get_unsigned_pair(h);
      if (npc % 2 == 0)
        ov_get_unsigned_pair(h);
      // repeats counts the further characters sharing the record, so it fills repeats + 1 entries.
      // With nc = 10 and filled = 8, repeats = 1 fills 8 and 9, while 2 ends the run.
      if ((uint64_t)filled + repeats >= nc)
        _ov_abort("OFM \"repeats\" causes number of characters to be exceeded.");
      for (uint32_t k = 0; k <= repeats; k++)
        idx[filled++] = wi << 16 | hi << 8 | di;
    }
    /* Characters no record reached keep index 0. */
    for (; filled < nc; filled++)
      idx[filled] = 0;
  } else {
    free(idx);
    _ov_abort("can't handle OFM files with level > 1");
  }
  int32_t *width = read_words(h, nwidths);
  int32_t *height = read_words(h, nheights);
  int32_t *depth = read_words(h, ndepths);
  read_header(fm, header, wlenheader);
  fm->firstchar = bc;
  fm->lastchar = ec;
  alloc_metrics(fm, ec + 1);
  // Undoes the packing: 0x00030201 means width index 3, height index 2, depth index 1.
  for (uint32_t i = 0; i < nc; i++) {
    fm->widths[bc + i] = pick(width, nwidths, idx[i] >> 16);
    fm->heights[bc + i] = pick(height, nheights, (idx[i] >> 8) & 0xFF);
    fm->depths[bc + i] = pick(depth, ndepths, idx[i] & 0xFF);
  }
  free(idx);
  free_loading();
}

// Looks at the last dot alone and ignores case, so "a.b" counts as having no suffix.
static bool has_metrics_suffix(const char *name) {
  const char *dot = strrchr(name, '.');
  return dot && (!strcasecmp(dot, ".tfm") || !strcasecmp(dot, ".ofm"));
}

// Fonts are cached by the exact name given, so "x" and "x.tfm" get separate ids. A name without a
// metrics suffix is tried as name.ofm first, then as TFM, then as OFM under the bare name; the
// format that opened picks the reader. A failed search is not remembered.
int tfm_open(const char *tfm_name, int must_exist) {
  for (int i = 0; i < numfms; i++)
    if (!strcmp(tfm_name, fms[i].tex_name))
      return i;

  ov_input_handle h = 0;
  bool is_ofm = false;
  if (!has_metrics_suffix(tfm_name)) {
    size_t len = strlen(tfm_name);
    char *ofm_name = NEW(len + 5, char);
    memcpy(ofm_name, tfm_name, len);
    strcpy(ofm_name + len, ".ofm");
    h = ovstub_input_open(ofm_name, OV_INPUT_FORMAT_OFM, 0);
    free(ofm_name);
    is_ofm = h != 0;
  }
  if (!h)
    h = ovstub_input_open(tfm_name, OV_INPUT_FORMAT_TFM, 0);
  if (!h) {
    h = ovstub_input_open(tfm_name, OV_INPUT_FORMAT_OFM, 0);
    is_ofm = h != 0;
  }
  if (!h) {
    if (must_exist)
      _ov_abort("Unable to find TFM file \"%s\".", tfm_name);
    return -1;
  }
  if (vdd_conf.verbose_level > 0)
    vdd_message(is_ofm ? "(OFM:%s" : "(TFM:%s", tfm_name);
  uint64_t size = ovstub_input_get_size(h);
  if (size >= ((uint64_t)1 << 33))
    _ov_abort("TFM/OFM file size exceeds 33-bit");
  // 24 bytes is the size of the twelve counts that open a TFM file.
  if (size < 24)
    _ov_abort("TFM/OFM file too small to be a valid file.");

  if (numfms >= max_fms) {
    max_fms += 16;
    fms = RENEW(fms, max_fms, font_metric);
  }
  /* Counted before reading, so that tfm_close_all frees what a broken file
   * left behind. */
  int id = numfms++;
  font_metric *fm = &fms[id];
  memset(fm, 0, sizeof *fm);
  fm->tex_name = NEW(strlen(tfm_name) + 1, char);
  strcpy(fm->tex_name, tfm_name);
  if (is_ofm)
    read_ofm(fm, h, size);
  else
    read_tfm(fm, h, size);
  ovstub_input_close(h);
  if (vdd_conf.verbose_level > 0)
    vdd_message(")");
  return id;
}

// Only probes whether a file opens; its contents are not read, so a broken file still counts as
// existing.
int tfm_exists(const char *tfm_name) {
  ov_input_handle h = ovstub_input_open(tfm_name, OV_INPUT_FORMAT_OFM, 0);
  if (!h)
    h = ovstub_input_open(tfm_name, OV_INPUT_FORMAT_TFM, 0);
  if (!h)
    return 0;
  ovstub_input_close(h);
  return 1;
}

// Codes inside the range pass even if the font has no real character there; the metrics are then
// whatever index 0 gave.
static void check_char(const font_metric *fm, int32_t ch) {
  if (ch < 0 || (uint32_t)ch < fm->firstchar || (uint32_t)ch > fm->lastchar)
    _ov_abort("Invalid char: %d\n", ch);
}

int32_t tfm_get_fw_width(int font_id, int32_t ch) {
  font_metric *fm = get_fm(font_id);
  check_char(fm, ch);
  return fm->widths[ch];
}

int32_t tfm_get_fw_height(int font_id, int32_t ch) {
  font_metric *fm = get_fm(font_id);
  check_char(fm, ch);
  return fm->heights[ch];
}

int32_t tfm_get_fw_depth(int font_id, int32_t ch) {
  font_metric *fm = get_fm(font_id);
  check_char(fm, ch);
  return fm->depths[ch];
}

// The fix word 524288 gives 0.5, half the design size.
double tfm_get_width(int font_id, int32_t ch) {
  return (double)tfm_get_fw_width(font_id, ch) / (double)(1 << 20);
}

// Takes one byte per character, so it reaches codes 0 to 255. A byte outside the font's range ends
// the run.
int32_t tfm_string_width(int font_id, const unsigned char *s, unsigned int len) {
  int32_t result = 0;
  for (unsigned int i = 0; i < len; i++)
    result += tfm_get_fw_width(font_id, s[i]);
  return result;
}

// The factor turns TeX points (72.27 to the inch) into PostScript points (72 to the inch): a
// stored 10485760 is 10 TeX points and comes out as about 9.963.
double tfm_get_design_size(int font_id) {
  return (double)get_fm(font_id)->designsize / (double)(1 << 20) * (72.0 / 72.27);
}

// The lookup is there for its check of the id; the answer is 0 for a valid font.
int tfm_is_jfm(int font_id) {
  get_fm(font_id);
  return 0;
}
