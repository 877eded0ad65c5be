/* The DVI/XDV reader: opening and checking the file, font definitions, and
 * the page scan that copies one page into the page buffer while looking at
 * the specials that must be known before the page (or the document) is set
 * up. The page interpreter lives in dvi_page.cpp and font loading in
 * dvi_fonts.cpp; all three share the state declared in dvi_internal.h.
 *
 * Every byte read comes through the bridge's input calls; everything read
 * from the file is range-checked before it is used as an offset or a size. */
#include "dvi/dvi.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dvi/dvi_internal.h"
#include "fonts/font_stubs.h"
#include "pdf/pdfobj.h"
#include "pdf/pdfparse.h"
#include "specials/spc_vuredudi.h"
#include "vdd_utils.h"
#include "vuredudi.h"

/* ----------------------------------------------------------------- state */

dvi_reader_state dvi_rd;
dvi_interp_state dvi_ip;

static const char MALFORMED_MESSAGE[] = "Something is wrong. Are you sure this is a DVI file?";

[[noreturn]] static void dvi_malformed(void) { _ov_abort("%s", MALFORMED_MESSAGE); }

// dvi_init sets mode 2 for the two XDV id bytes; native font definitions and glyph opcodes abort
// in any other mode.
static inline bool is_xetex_input(void) { return vdd_conf.compat_mode == 2; }

// The old tables are freed before the fields are cleared; in the other order their memory would be
// lost. last_page_scanned becomes -1 so that page 0 does not count as already scanned.
void dvi_reset_global_state(void) {
  dvi_release_leftovers();
  dvi_rd.last_page_scanned = -1;
  dvi_rd.def_fonts = nullptr;
  dvi_rd.num_def_fonts = 0;
  dvi_rd.max_def_fonts = 0;
  dvi_rd.loaded_fonts = nullptr;
  dvi_rd.num_loaded_fonts = 0;
  dvi_rd.max_loaded_fonts = 0;
  dvi_ip.tagged = 0;
  dvi_ip.link_annot = 1;
  dvi_ip.tagged_depth = -1;
}

uint32_t dvi_npages(void) { return dvi_rd.num_pages; }

const char *dvi_comment(void) { return dvi_rd.comment; }

/* ------------------------------------------------------ font definitions */

static font_def_record *new_font_def(void) {
  // Growing may move def_fonts, so a record pointer is good only until the next call.
  if (dvi_rd.num_def_fonts >= dvi_rd.max_def_fonts) {
    dvi_rd.max_def_fonts += DVI_FONT_ALLOC_STEP;
    dvi_rd.def_fonts = RENEW(dvi_rd.def_fonts, dvi_rd.max_def_fonts, font_def_record);
  }
  font_def_record *d = &dvi_rd.def_fonts[dvi_rd.num_def_fonts++];
  // The record is counted from here on. Should reading abort halfway, dvi_close frees its
  // font_name, which therefore has to start as null.
  memset(d, 0, sizeof(*d));
  // The members whose starting value is not zero. font_id goes back to -1 when linear_font_defined
  // replaces a definition.
  d->font_id = -1;
  d->rgba_color = 0xFFFFFFFFu;
  d->extend = 0x10000;
  return d;
}

/* Reads exactly n bytes of the input into a new NUL-terminated string. */
static char *read_name(uint32_t n) {
  char *s = NEW(n + 1, char);
  if (n > 0 && ovstub_input_read(dvi_rd.handle, s, n) != (ssize_t)n) {
    // dvi_malformed does not return, so the buffer has to go first.
    free(s);
    dvi_malformed();
  }
  s[n] = '\0';
  return s;
}

/* A value of the "key=value;..." list of a dvilua font name; returns whether
 * it ended exactly at ';' or the end of the list. */
static bool parse_lua_value(const char *v, const char *end, bool is_unsigned, int32_t *out) {
  const char *p = v;
  bool neg = false;
  if (!is_unsigned && p < end && (*p == '-' || *p == '+')) {
    neg = *p == '-';
    p++;
  }
  // At least one digit is needed. A sign in front of an unsigned value also fails here, since it
  // was not stepped over.
  if (p >= end || *p < '0' || *p > '9')
    return false;
  int64_t value = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    value = value * 10 + (*p - '0');
    // Tested after each digit, so the 64-bit sum cannot overflow however long the text is.
    // 2147483648 fails, and the lowest value accepted is -2147483647.
    if (value > 0x7FFFFFFF)
      return false;
    p++;
  }
  // Trailing characters spoil the whole value: "12x" stops at the x and leaves the target with its
  // default.
  if (p != end)
    return false;
  *out = (int32_t)(neg ? -value : value);
  return true;
}

/* A native font named "[file]:key=value;..." inside a TFM-style definition. */
static void read_lua_font_name(font_def_record *d, char *name) {
  // The caller has checked that name starts with '['. This function owns name and frees it at the
  // end as well as before both aborts.
  char *close = strchr(name + 1, ']');
  if (!close) {
    free(name);
    _ov_abort("Syntax error in dvilua fnt_def: no ']' found in font name.");
  }
  // For "[a.otf]:slant=5" this is 5, and font_name becomes "a.otf".
  size_t len = (size_t)(close - (name + 1));
  d->font_name = NEW(len + 1, char);
  memcpy(d->font_name, name + 1, len);
  d->font_name[len] = '\0';
  d->native = 1;
  // Without a ':' right after the bracket the rest of the name is ignored.
  if (close[1] == ':') {
    const char *p = close + 2;
    const char *list_end = p + strlen(p);
    while (p < list_end) {
      // A trailing ';' is harmless because p then reaches list_end, but an empty item as in
      // "slant=1;;index=2" has no '=' and aborts.
      const char *item_end = (const char *)memchr(p, ';', (size_t)(list_end - p));
      if (!item_end)
        item_end = list_end;
      const char *eq = (const char *)memchr(p, '=', (size_t)(item_end - p));
      if (!eq) {
        /* Message text must outlive the name buffer: copy to the work buffer. */
        snprintf(work_buffer, WORK_BUFFER_SIZE, "%s", p);
        free(name);
        _ov_abort("Syntax error in dvilua fnt_def: not in key=value format: %s", work_buffer);
      }
      size_t klen = (size_t)(eq - p);
      // Stays null for an unknown key, which costs a warning and skips only that item.
      int32_t *target = nullptr;
      bool is_unsigned = false;
      if (klen == 5 && memcmp(p, "index", 5) == 0) {
        target = &d->face_index;
        is_unsigned = true;
      } else if (klen == 8 && memcmp(p, "embolden", 8) == 0) {
        target = &d->embolden;
      } else if (klen == 5 && memcmp(p, "slant", 5) == 0) {
        target = &d->slant;
      } else if (klen == 6 && memcmp(p, "extend", 6) == 0) {
        target = &d->extend;
      }
      char key[32];
      // Cut to 31 characters for the messages; the comparisons above used the full length.
      snprintf(key, sizeof key, "%.*s", (int)(klen < 31 ? klen : 31), p);
      if (!target) {
        vdd_warning("Ignoring unrecognized/unsupported key \"%s\" in dvilua fnt_def: %.*s", key,
                    (int)(item_end - p), p);
      } else if (!parse_lua_value(eq + 1, item_end, is_unsigned, target)) {
        vdd_warning("Syntax error in dvilua fnt_def: invalid value specified for \"%s\": %.*s", key,
                    (int)(item_end - eq - 1), eq + 1);
      }
      p = item_end < list_end ? item_end + 1 : list_end;
    }
  }
  free(name);
}

// Compares the definitions themselves. The caller has already matched tex_id, and font_id and used
// are left out because they change after a definition is read.
static bool same_font_def(const font_def_record *a, const font_def_record *b) {
  return a->point_size == b->point_size && a->design_size == b->design_size &&
         a->native == b->native && a->rgba_color == b->rgba_color && a->has_color == b->has_color &&
         a->face_index == b->face_index && a->layout_dir == b->layout_dir &&
         a->extend == b->extend && a->slant == b->slant && a->embolden == b->embolden &&
         strcmp(a->font_name, b->font_name) == 0;
}

/* Streaming input: a definition of a font number seen before replaces the
 * earlier one unless both agree; outside a page the font is loaded at once. */
static void linear_font_defined(void) {
  if (dvi_rd.linear_fonts != 1)
    return;
  // The record just read is the last one, so the search covers those before it.
  uint32_t last = dvi_rd.num_def_fonts - 1;
  font_def_record *nd = &dvi_rd.def_fonts[last];
  uint32_t idx = last;
  for (uint32_t i = 0; i < last; i++) {
    font_def_record *od = &dvi_rd.def_fonts[i];
    if (od->tex_id != nd->tex_id)
      continue;
    // Drops the new record from the table. nd still points into allocated memory, so it can be
    // compared and copied below.
    dvi_rd.num_def_fonts--;
    if (same_font_def(od, nd)) {
      free(nd->font_name);
    } else {
      // The struct copy hands nd's font_name over to od, so only the old name is freed here.
      free(od->font_name);
      *od = *nd;
      // Without this the replaced record would still carry the load state of the old definition.
      od->used = 0;
      od->font_id = -1;
    }
    idx = i;
    break;
  }
  // After a match idx is the older slot, because the new one is no longer counted.
  if (!dvi_rd.in_page)
    use_font(idx);
}

// The file holds checksum, point size, design size and two length bytes, then directory and name.
// Both lengths have to be read before either string.
static void read_font_record(int32_t tex_id) {
  font_def_record *d = new_font_def();
  unsigned char checksum[4];
  if (ovstub_input_read(dvi_rd.handle, checksum, 4) != 4)
    dvi_malformed();
  d->tex_id = tex_id;
  d->point_size = ov_get_positive_quad(dvi_rd.handle, "DVI", "point_size");
  d->design_size = ov_get_positive_quad(dvi_rd.handle, "DVI", "design_size");
  int dir_length = ov_get_unsigned_byte(dvi_rd.handle);
  int name_length = ov_get_unsigned_byte(dvi_rd.handle);
  // Read only to get past it; the directory is not kept.
  char *dir = read_name((uint32_t)dir_length);
  free(dir);
  char *name = read_name((uint32_t)name_length);
  // The checksum serves only as a mark: these four letters together with a leading '[' announce a
  // native font with options in its name. If either is missing, the name is used as it stands.
  if (memcmp(checksum, "LuaF", 4) == 0 && name[0] == '[') {
    read_lua_font_name(d, name);
    return;
  }
  d->font_name = name;
  linear_font_defined();
}

// Colour, extend, slant and embolden follow the face index in this order, four bytes each, and
// only if their flag is set. skip_native_font_def steps over the same layout, so both must change
// together.
static void read_native_font_record(int32_t tex_id) {
  font_def_record *d = new_font_def();
  d->tex_id = tex_id;
  d->point_size = ov_get_positive_quad(dvi_rd.handle, "DVI", "point_size");
  // The record carries no design size, so a fixed one stands in.
  d->design_size = XDV_NATIVE_DESIGN_SIZE;
  d->native = 1;
  uint32_t flags = (uint32_t)ov_get_unsigned_pair(dvi_rd.handle);
  int len = ov_get_unsigned_byte(dvi_rd.handle);
  d->font_name = read_name((uint32_t)len);
  d->face_index = ov_get_positive_quad(dvi_rd.handle, "DVI", "index");
  if (flags & XDV_FLAG_VERTICAL)
    d->layout_dir = 1;
  if (flags & XDV_FLAG_COLORED) {
    d->rgba_color = ov_get_unsigned_quad(dvi_rd.handle);
    d->has_color = 1;
  }
  if (flags & XDV_FLAG_EXTEND)
    d->extend = ov_get_signed_quad(dvi_rd.handle);
  if (flags & XDV_FLAG_SLANT)
    d->slant = ov_get_signed_quad(dvi_rd.handle);
  if (flags & XDV_FLAG_EMBOLDEN)
    d->embolden = ov_get_signed_quad(dvi_rd.handle);
  linear_font_defined();
}

/* Steps over a TFM-style definition after its font number. */
void skip_fntdef(void) {
  // Checksum, point size and design size, four bytes each. The skip must cover exactly what
  // read_font_record reads, or the page scan would take leftover bytes for opcodes.
  ov_skip_bytes(12, dvi_rd.handle);
  int area_len = ov_get_unsigned_byte(dvi_rd.handle);
  int name_len = ov_get_unsigned_byte(dvi_rd.handle);
  ov_skip_bytes((unsigned)(area_len + name_len), dvi_rd.handle);
}

// A 10-byte name with the colour and slant flags set takes 4 + 2 + 1 + 14 + 4 + 4 = 29 bytes,
// where 14 is the name plus the face index.
void skip_native_font_def(void) {
  ov_skip_bytes(4, dvi_rd.handle);
  uint32_t flags = (uint32_t)ov_get_unsigned_pair(dvi_rd.handle);
  int name_len = ov_get_unsigned_byte(dvi_rd.handle);
  ov_skip_bytes((unsigned)name_len + 4, dvi_rd.handle);
  if (flags & XDV_FLAG_COLORED)
    ov_skip_bytes(4, dvi_rd.handle);
  if (flags & XDV_FLAG_EXTEND)
    ov_skip_bytes(4, dvi_rd.handle);
  if (flags & XDV_FLAG_SLANT)
    ov_skip_bytes(4, dvi_rd.handle);
  if (flags & XDV_FLAG_EMBOLDEN)
    ov_skip_bytes(4, dvi_rd.handle);
}

/* Font number of fnt_def1..4 (1 to 4 bytes; the 4-byte form is signed). */
static int32_t read_fntdef_number(int code) {
  // One less than the length of the number in bytes, so 3 stands for fnt_def4.
  int n = code - FNT_DEF1;
  if (n == 3)
    return ov_get_signed_quad(dvi_rd.handle);
  return (int32_t)ov_get_unsigned_num(dvi_rd.handle, (unsigned char)n);
}

/* --------------------------------------------------------------- opening */

static void seek_to(uint32_t offset) {
  ovstub_input_seek(dvi_rd.handle, (ssize_t)offset, SEEK_SET);
}

/* Offset of the postamble's identification byte, found by stepping back over
 * the 223 bytes that pad the end of the file. */
static uint32_t find_post_id(void) {
  enum { CHUNK = 4096 };
  unsigned char buf[CHUNK];
  uint32_t end = dvi_rd.file_size;
  while (end > 0) {
    // A file of 10000 bytes is read as 5904 to 9999, then 1808 to 5903, then 0 to 1807, stopping
    // at the first chunk that holds anything but padding.
    uint32_t start = end > CHUNK ? end - CHUNK : 0;
    uint32_t n = end - start;
    seek_to(start);
    if (ovstub_input_read(dvi_rd.handle, buf, n) != (ssize_t)n)
      dvi_malformed();
    for (uint32_t i = n; i > 0; i--) {
      if (buf[i - 1] != PADDING)
        return start + i - 1;
    }
    end = start;
  }
  // Reached when the file is empty or consists of padding alone.
  vdd_message("DVI ID = %d\n", PADDING);
  dvi_malformed();
}

// One mismatch is accepted: DVI_ID in front with DVIV_ID at the end, which is how a pTeX file
// looks.
static void check_id_bytes(void) {
  if (dvi_rd.pre_id_byte != dvi_rd.post_id_byte &&
      !(dvi_rd.pre_id_byte == DVI_ID && dvi_rd.post_id_byte == DVIV_ID))
    _ov_abort("Inconsistent DVI id_bytes %d (pre) and %d (post)", dvi_rd.pre_id_byte,
              dvi_rd.post_id_byte);
}

// DVIV_ID is valid at the end of the file only; get_preamble_dvi_info refuses it at the front.
static bool valid_post_id(int id) {
  return id == DVI_ID || id == DVIV_ID || id == XDV_ID_OLD || id == XDV_ID;
}

static void get_page_info(uint32_t post_location) {
  // Skips the opcode (1), the pointer to the last page (4), five quads (20) and the stack depth
  // (2).
  seek_to(post_location + 27);
  dvi_rd.num_pages = (uint32_t)ov_get_unsigned_pair(dvi_rd.handle);
  // Without a page there would be no page pointer to follow below.
  if (dvi_rd.num_pages == 0)
    _ov_abort("Page count is 0!");
  if (vdd_conf.verbose_level > 2)
    vdd_message("Page count:\t %4d\n", dvi_rd.num_pages);
  dvi_rd.page_loc = NEW(dvi_rd.num_pages, uint32_t);
  // The postamble points to the last page and each bop to the page before it, so the table fills
  // from its end: for three pages in the order 2, 1, 0.
  seek_to(post_location + 1);
  uint32_t loc = ov_get_unsigned_quad(dvi_rd.handle);
  for (uint32_t i = dvi_rd.num_pages; i > 0; i--) {
    /* A page needs at least its bop with parameters inside the file. */
    if (loc > dvi_rd.file_size || dvi_rd.file_size - loc < BOP_SIZE)
      dvi_malformed();
    dvi_rd.page_loc[i - 1] = loc;
    // The first page has no predecessor, so its back pointer is not read.
    if (i > 1) {
      // The back pointer follows the opcode and ten 4-byte counters. loc was checked just above,
      // before being used for this seek.
      seek_to(loc + 41);
      loc = ov_get_unsigned_quad(dvi_rd.handle);
    }
  }
}

static void get_dvi_info(uint32_t post_location) {
  // Past the opcode and the pointer to the last page.
  seek_to(post_location + 5);
  dvi_rd.unit_num = ov_get_unsigned_quad(dvi_rd.handle);
  dvi_rd.unit_den = ov_get_unsigned_quad(dvi_rd.handle);
  dvi_rd.mag = ov_get_unsigned_quad(dvi_rd.handle);
  dvi_rd.media_height = ov_get_unsigned_quad(dvi_rd.handle);
  dvi_rd.media_width = ov_get_unsigned_quad(dvi_rd.handle);
  dvi_rd.stackdepth = (uint32_t)ov_get_unsigned_pair(dvi_rd.handle);
  if (dvi_rd.stackdepth > DVI_STACK_DEPTH_MAX) {
    vdd_warning("DVI need stack depth of %d,", dvi_rd.stackdepth);
    vdd_warning("but DVI_STACK_DEPTH_MAX is %d.", DVI_STACK_DEPTH_MAX);
    _ov_abort("Capacity exceeded.");
  }
  if (vdd_conf.verbose_level > 2) {
    vdd_message("DVI File Info\n");
    vdd_message("Unit: %u / %u\n", dvi_rd.unit_num, dvi_rd.unit_den);
    vdd_message("Magnification: %u\n", dvi_rd.mag);
    vdd_message("Media Height: %u\n", dvi_rd.media_height);
    vdd_message("Media Width: %u\n", dvi_rd.media_width);
    vdd_message("Stack Depth: %u\n", dvi_rd.stackdepth);
  }
}

// Ends by comparing both id bytes, so post_id_byte must be set before this runs.
static void get_preamble_dvi_info(void) {
  seek_to(0);
  int code = ov_get_unsigned_byte(dvi_rd.handle);
  if (code != PRE) {
    vdd_message("Found %d where PRE was expected\n", code);
    dvi_malformed();
  }
  dvi_rd.pre_id_byte = ov_get_unsigned_byte(dvi_rd.handle);
  if (dvi_rd.pre_id_byte != DVI_ID && dvi_rd.pre_id_byte != XDV_ID_OLD &&
      dvi_rd.pre_id_byte != XDV_ID) {
    vdd_message("DVI ID = %d\n", dvi_rd.pre_id_byte);
    dvi_malformed();
  }
  check_id_bytes();
}

static void get_comment(void) {
  // Past the opcode, the id byte and three quads. Those hold the units and the magnification,
  // which get_dvi_info takes from the postamble instead.
  seek_to(14);
  int length = ov_get_unsigned_byte(dvi_rd.handle);
  if (length > 0 && ovstub_input_read(dvi_rd.handle, dvi_rd.comment, (size_t)length) != length)
    dvi_malformed();
  // The length is a single byte, so comment needs room for 255 characters and this NUL.
  dvi_rd.comment[length] = '\0';
  if (vdd_conf.verbose_level > 0)
    vdd_message("DVI Comment: %s\n", dvi_rd.comment);
}

static void read_font_defs(uint32_t post_location) {
  // The definitions start right after the 2-byte page count at offset 27. They run up to
  // post_post, and any opcode other than a font definition is refused, even a no-op.
  seek_to(post_location + 29);
  for (;;) {
    int code = ov_get_unsigned_byte(dvi_rd.handle);
    if (code == POST_POST)
      break;
    if (code >= FNT_DEF1 && code <= FNT_DEF4) {
      read_font_record(read_fntdef_number(code));
    } else if (code == XDV_NATIVE_FONT_DEF) {
      if (!is_xetex_input())
        _ov_abort("DVI opcode %i only valid for XeTeX", code);
      read_native_font_record(ov_get_signed_quad(dvi_rd.handle));
    } else {
      vdd_message("Unexpected op code: %3d\n", code);
      dvi_malformed();
    }
  }
  if (vdd_conf.verbose_level > 2) {
    vdd_message("\n");
    vdd_message("DVI file font info\n");
    for (uint32_t i = 0; i < dvi_rd.num_def_fonts; i++) {
      const font_def_record *d = &dvi_rd.def_fonts[i];
      vdd_message("TeX Font: %10s loaded at ID=%5d, ", d->font_name, d->tex_id);
      // dvi2pts must be known by now. The test of design_size avoids a division by zero; sizes
      // 655360 and 786432 print as 83.3%.
      vdd_message("size=%5.2fpt (scaled %4.1f%%)", d->point_size * dvi_rd.dvi2pts,
                  d->design_size ? 100.0 * ((double)d->point_size / d->design_size) : 0.0);
      vdd_message("\n");
    }
  }
}

// Works from the end of the file: id byte, post_post and postamble first, then preamble, page
// table, comment and fonts. It returns the size of one DVI unit in points, before magnification.
// Failures abort, so there is no error value to test.
double dvi_init(const char *dvi_filename, double mag) {
  if (!dvi_filename)
    _ov_abort("filename must be specified");
  dvi_rd.handle = ovstub_input_open(dvi_filename, OV_INPUT_FORMAT_PROGRAM_DATA, 0);
  if (!dvi_rd.handle)
    _ov_abort("cannot open \"%s\"", dvi_filename);
  size_t size = ovstub_input_get_size(dvi_rd.handle);
  // Keeps file_size and the checked offsets below it within 31 bits, so adding the small field
  // offsets cannot wrap around in a uint32_t.
  if (size > 0x7FFFFFFF)
    _ov_abort("DVI file size exceeds 31-bit");
  dvi_rd.file_size = (uint32_t)size;

  uint32_t id_pos = find_post_id();
  seek_to(id_pos);
  int id = ov_get_unsigned_byte(dvi_rd.handle);
  // At least three padding bytes must follow the id byte: with the id at offset 100 the file needs
  // 104 bytes or more.
  if (id_pos == 0 || dvi_rd.file_size - id_pos - 1 < 3 || !valid_post_id(id)) {
    vdd_message("DVI ID = %d\n", id);
    dvi_malformed();
  }
  dvi_rd.post_id_byte = id;
  /* Decided by this file alone, not by what an earlier run read. */
  vdd_conf.compat_mode = 0;
  // Has to be settled before read_font_defs, which accepts native definitions only in mode 2.
  if (id == XDV_ID || id == XDV_ID_OLD) {
    vdd_conf.compat_mode = 2;
    pdf_input_xdv_mode = 1;
  } else if (id == DVIV_ID) {
    dvi_rd.is_ptex = 1;
  }

  /* post_post, the 4-byte pointer to post, then the id byte. */
  int code = -1;
  uint32_t post_location = 0;
  if (id_pos >= 5) {
    seek_to(id_pos - 5);
    code = ov_get_unsigned_byte(dvi_rd.handle);
    if (code == POST_POST) {
      post_location = ov_get_unsigned_quad(dvi_rd.handle);
      // The postamble has to lie in front of the id byte; a pointer that leads elsewhere is not
      // followed.
      if (post_location < id_pos) {
        seek_to(post_location);
        code = ov_get_unsigned_byte(dvi_rd.handle);
        // A wrong byte is kept as a negative number that the message below can turn back: 140
        // becomes -141 and prints as 140. The plain -1 prints as 0.
        if (code != POST)
          code = -code - 1;
      } else {
        code = -1;
      }
    }
  }
  if (code != POST) {
    vdd_message("Found %d where post_post opcode should be\n", code < 0 ? -code - 1 : code);
    dvi_malformed();
  }

  get_preamble_dvi_info();
  get_dvi_info(post_location);
  /* Without both units no length of the file means anything. */
  if (dvi_rd.unit_num == 0 || dvi_rd.unit_den == 0)
    dvi_malformed();
  // The file states its magnification in thousandths: 1200 with a mag of 1.0 gives 1.2.
  // scan_pagesize scales its lengths by this factor.
  dvi_rd.mag_factor = mag * dvi_rd.mag / 1000.0;
  dvi_rd.dvi2pts = (double)dvi_rd.unit_num / (double)dvi_rd.unit_den;
  // The fraction counts units of 10^-7 m, and 254000 of these make an inch of 72 points. TeX's
  // usual 25400000 / 473628672 gives about 0.0000152, so 65536 units measure 0.99626 points.
  dvi_rd.dvi2pts *= 72.0 / 254000.0;

  get_page_info(post_location);
  get_comment();
  read_font_defs(post_location);

  dvi_interp_init();

  dvi_rd.page_buf_size = DVI_PAGE_BUF_CHUNK;
  dvi_rd.page_buffer = NEW(dvi_rd.page_buf_size, unsigned char);
  dvi_rd.page_buf_len = 0;
  return dvi_rd.dvi2pts;
}

/* A run that ended through the abort path leaves its tables behind; the
 * next reset frees them so that nothing is lost across runs. The input
 * handle belongs to that run's bridge state and is not touched. */
void dvi_release_leftovers(void) {
  // With no handle and streaming off, dvi_close neither drains nor closes the input and only frees
  // the tables.
  dvi_rd.handle = 0;
  dvi_rd.streaming = false;
  dvi_rd.linear_fonts = 0;
  dvi_close();
  dvi_rd.in_page = false;
  dvi_rd.is_ptex = 0;
  dvi_rd.ptex_dir_seen = false;
}

// A reset runs this too, on state that may be closed already. Pointers are therefore nulled and
// counts zeroed after freeing, so that a second call does not free them again.
void dvi_close(void) {
  if (dvi_rd.streaming && dvi_rd.handle) {
    unsigned char sink[4096];
    // Uses up whatever is still unread in the stream before closing it; the loop needs no body.
    while (ovstub_input_read_partial(dvi_rd.handle, sink, sizeof sink) > 0) {
    }
  }
  if (dvi_rd.handle)
    ovstub_input_close(dvi_rd.handle);
  dvi_rd.handle = 0;
  // The records own their names, which must go before the array that points to them.
  for (uint32_t i = 0; i < dvi_rd.num_def_fonts; i++)
    free(dvi_rd.def_fonts[i].font_name);
  free(dvi_rd.def_fonts);
  dvi_rd.def_fonts = nullptr;
  dvi_rd.num_def_fonts = dvi_rd.max_def_fonts = 0;
  free(dvi_rd.page_loc);
  dvi_rd.page_loc = nullptr;
  dvi_rd.num_pages = 0;
  for (uint32_t i = 0; i < dvi_rd.num_loaded_fonts; i++)
    free(dvi_rd.loaded_fonts[i].glyph_metrics);
  free(dvi_rd.loaded_fonts);
  dvi_rd.loaded_fonts = nullptr;
  dvi_rd.num_loaded_fonts = dvi_rd.max_loaded_fonts = 0;
  vf_close_all_fonts();
  tfm_close_all();
  free(dvi_rd.page_buffer);
  dvi_rd.page_buffer = nullptr;
  dvi_rd.page_buf_size = dvi_rd.page_buf_len = 0;
}

/* ------------------------------------------------------------- page scan */

/* Room for n more bytes in the page buffer, leaving a chunk to spare. */
static unsigned char *page_buf_reserve(uint32_t n) {
  // Subtracting from the limit, instead of adding n to the length, keeps a very large n from
  // wrapping around and passing the test.
  if (n > DVI_PAGE_BUF_LIMIT - dvi_rd.page_buf_len)
    _ov_abort("File ended prematurely\n");
  // The extra chunk saves a reallocation for each small read. The returned pointer lasts only
  // until the next call, since the buffer may move, and the caller raises page_buf_len itself once
  // the bytes are in place.
  if (dvi_rd.page_buf_len + n > dvi_rd.page_buf_size) {
    dvi_rd.page_buf_size = dvi_rd.page_buf_len + n + DVI_PAGE_BUF_CHUNK;
    dvi_rd.page_buffer = RENEW(dvi_rd.page_buffer, dvi_rd.page_buf_size, unsigned char);
  }
  return dvi_rd.page_buffer + dvi_rd.page_buf_len;
}

/* Appends n bytes of the input to the page buffer. */
static void get_and_buffer(uint32_t n) {
  if (n == 0)
    return;
  unsigned char *dst = page_buf_reserve(n);
  if (ovstub_input_read(dvi_rd.handle, dst, n) != (ssize_t)n)
    _ov_abort("File ended prematurely\n");
  dvi_rd.page_buf_len += n;
}

// Opcodes come through here as well, so each lands in the page buffer as it is read. The scan has
// to take back those it does not want there.
static int get_buffered_byte(void) {
  int c = ovstub_input_getc(dvi_rd.handle);
  if (c < 0)
    _ov_abort("File ended prematurely\n");
  *page_buf_reserve(1) = (unsigned char)c;
  dvi_rd.page_buf_len++;
  return c;
}

// num is the byte count less one, and the most significant byte comes first: num 1 with the bytes
// 1 and 44 gives 300.
static uint32_t get_buffered_unsigned_num(int num) {
  uint32_t v = 0;
  for (int i = 0; i <= num; i++)
    v = (v << 8) | (uint32_t)get_buffered_byte();
  return v;
}

static uint32_t bytes_left_in_file(void) {
  /* A growing file has no size yet: a special may be as long as this, and a
   * read past what has arrived fails on its own. */
  if (dvi_rd.streaming)
    return 1u << 26;
  // A seek by zero moves nothing and reports the current position.
  size_t pos = ovstub_input_seek(dvi_rd.handle, 0, SEEK_CUR);
  return pos >= dvi_rd.file_size ? 0 : dvi_rd.file_size - (uint32_t)pos;
}

/* Everything the pre-scan of specials may set; null members are not wanted. */
struct scan_targets {
  // dvi_scan_specials fills this struct by position from its parameters. Member order must match
  // that initialiser; swapping two members of one type would still compile but mix up the results.
  double *wd, *ht, *xo, *yo;
  int *lm;
  int *majorv, *minorv;
  int *compression;
  double *grow_x, *grow_y;
  int *do_enc, *key_bits;
  int32_t *permission;
  char *owner_pw, *user_pw;
  int *has_id;
  unsigned char *id1, *id2;
  int *option_flags;
};

static void copy_password(char *dst, pdf_obj *str) {
  // Longer passwords are cut, and dst needs PASSWORD_COPY_MAX + 1 bytes.
  size_t len = pdf_string_length(str);
  if (len > PASSWORD_COPY_MAX)
    len = PASSWORD_COPY_MAX;
  if (len) /* an empty string has a null value */
    memcpy(dst, pdf_string_value(str), len);
  dst[len] = '\0';
}

/* "pdf:encrypt" key-value pairs; -1 when one fails to read. */
static int scan_encrypt(const char **pp, const char *endptr, scan_targets *t) {
  *t->do_enc = 1;
  // Both passwords start empty with each special, while key_bits and permission keep their values
  // unless named. The caller tests only do_enc for null, so whoever passes it must pass the other
  // four targets too.
  t->owner_pw[0] = '\0';
  t->user_pw[0] = '\0';
  for (;;) {
    skip_white(pp, endptr);
    if (*pp >= endptr)
      return 0;
    char *kp = parse_c_ident(pp, endptr);
    if (!kp)
      return -1;
    skip_white(pp, endptr);
    int error = 0;
    if (!strcmp(kp, "ownerpw") || !strcmp(kp, "userpw")) {
      pdf_obj *obj = parse_pdf_string(pp, endptr);
      if (obj) {
        // The key is known to be one of two names here, so its first letter tells them apart;
        // length and perm are told apart in the same way.
        copy_password(kp[0] == 'o' ? t->owner_pw : t->user_pw, obj);
        pdf_release_obj(obj);
      } else {
        error = -1;
      }
    } else if (!strcmp(kp, "length") || !strcmp(kp, "perm")) {
      pdf_obj *obj = parse_pdf_number(pp, endptr);
      if (obj) {
        double v = pdf_number_value(obj);
        if (kp[0] == 'l')
          *t->key_bits = (int)v;
        else
          *t->permission = (int32_t)v;
        pdf_release_obj(obj);
      } else {
        error = -1;
      }
    } else {
      error = -1;
    }
    // The branches only set error so that the key is freed on this one path. Pairs read before a
    // failure stay in effect.
    free(kp);
    if (error)
      return error;
  }
}

static void scan_trailerid(const char **pp, const char *endptr, scan_targets *t) {
  skip_white(pp, endptr);
  pdf_obj *id_array = parse_pdf_array(pp, endptr, nullptr);
  // Both strings are checked for type and their length of 16 bytes before either is copied, so id1
  // and id2 change together or not at all.
  bool ok = id_array && pdf_array_length(id_array) == 2;
  for (int i = 0; ok && i < 2; i++) {
    pdf_obj *s = pdf_get_array(id_array, i);
    if (pdf_obj_typeof(s) != PDF_STRING || pdf_string_length(s) != 16)
      ok = false;
  }
  if (ok) {
    memcpy(t->id1, pdf_string_value(pdf_get_array(id_array, 0)), 16);
    memcpy(t->id2, pdf_string_value(pdf_get_array(id_array, 1)), 16);
    *t->has_id = 1;
  } else {
    // A bad special also withdraws an id that an earlier one had set.
    vdd_warning("Invalid argument for pdf:trailerid special.");
    *t->has_id = 0;
  }
  pdf_release_obj(id_array);
}

/* "papersize=W,H", optionally quoted. */
static int scan_papersize(const char **pp, const char *endptr, scan_targets *t) {
  const char *p = *pp;
  // The '=' may be missing, and so may the comma further down, where white space separates the two
  // lengths just as well.
  if (p < endptr && *p == '=')
    p++;
  skip_white_spaces(&p, endptr);
  char quote = 0;
  if (p < endptr && (*p == '\'' || *p == '"'))
    quote = *p++;
  double w = 0.0, h = 0.0;
  // Read with a scale of 1.0 and stored unscaled, unlike the lengths of pagesize, which are
  // multiplied by the magnification.
  int error = vdd_util_read_length(&w, &p, endptr, 1.0);
  if (!error) {
    skip_white_spaces(&p, endptr);
    if (p < endptr && *p == ',')
      p++;
    skip_white_spaces(&p, endptr);
    error = vdd_util_read_length(&h, &p, endptr, 1.0);
  }
  if (!error) {
    if (t->wd)
      *t->wd = w;
    if (t->ht)
      *t->ht = h;
    skip_white_spaces(&p, endptr);
    if (quote) {
      if (p < endptr && *p == quote)
        p++;
      else
        error = -1;
    }
  }
  // The global paper size changes only after the whole argument has been read, including the
  // closing quote. A later "pagesize default" picks it up from there.
  if (!error) {
    paper_width = w;
    paper_height = h;
  }
  *pp = p;
  return error;
}

/* "pdf:pagesize width W height H xoffset X yoffset Y" or "default". */
static int scan_pagesize(const char **pp, const char *endptr, scan_targets *t) {
  int error = 0;
  double mag = dvi_rd.mag_factor;
  for (;;) {
    skip_white_spaces(pp, endptr);
    if (*pp >= endptr)
      break;
    char *kp = parse_c_ident(pp, endptr);
    if (!kp) {
      error = -1;
      break;
    }
    skip_white_spaces(pp, endptr);
    double *target = nullptr;
    bool known = true;
    if (!strcmp(kp, "width"))
      target = t->wd;
    else if (!strcmp(kp, "height"))
      target = t->ht;
    else if (!strcmp(kp, "xoffset"))
      target = t->xo;
    else if (!strcmp(kp, "yoffset"))
      target = t->yo;
    else if (!strcmp(kp, "default")) {
      // This key takes no length. Width and height come from the current paper size, which a
      // papersize special may have changed, and the offsets are one inch without magnification.
      if (t->wd)
        *t->wd = paper_width;
      if (t->ht)
        *t->ht = paper_height;
      if (t->lm)
        *t->lm = landscape_mode;
      if (t->xo)
        *t->xo = 72.0;
      if (t->yo)
        *t->yo = 72.0;
      free(kp);
      continue;
    } else {
      known = false;
    }
    free(kp);
    double value = 0.0;
    // Needed to undo a failed read after an unknown key. In "foo 3pt width 10cm" the 3pt is
    // dropped with foo, while in "foo width 10cm" the word width must still be there as the next
    // key.
    const char *before = *pp;
    int e = vdd_util_read_length(&value, pp, endptr, mag);
    if (!known) {
      /* An unknown key is skipped together with a length that follows it. */
      if (e)
        *pp = before;
      continue;
    }
    if (e) {
      error = -1;
      break;
    }
    // The length was read even if nobody wants it, because the cursor has to pass it. With a
    // magnification of 1.2, a value of 100 is stored as 120.
    if (target)
      *target = value * mag;
  }
  return error;
}

// Expects a one-letter key and a value, which may stand in double quotes. Without both, nothing is
// changed and a warning is given.
static void scan_vuredudi_config(const char **pp, const char *endptr, scan_targets *t) {
  skip_white(pp, endptr);
  char *kp = parse_ident(pp, endptr);
  skip_white(pp, endptr);
  char *vp = nullptr;
  if (*pp < endptr)
    vp = (**pp == '"') ? parse_c_string(pp, endptr) : parse_ident(pp, endptr);
  if (kp && vp && strlen(kp) == 1) {
    switch (kp[0]) {
    case 'C':
      if (t->option_flags) {
        char *end = nullptr;
        // Base 0 also accepts hexadecimal and octal. A negative number replaces the flags and any
        // other adds its bits: with 0x10 set, 2 gives 0x12 and -4 gives 4. LONG_MIN cannot be
        // negated, so it has a fixed result of its own.
        long flags = strtol(vp, &end, 0);
        if (end == vp) {
          vdd_warning("Invalid vuredudi compatibility flag: '%s'", vp);
        } else if (flags < 0) {
          *t->option_flags = (int)(flags == LONG_MIN ? 0x7FFFFFFF : -flags);
        } else {
          *t->option_flags |= (int)flags;
        }
      }
      break;
    case 'g':
      if (t->grow_x && t->grow_y) {
        const char *q = vp, *qend = vp + strlen(vp);
        double gx = 0.0, gy = 0.0;
        // One length serves both directions, while "2,3" sets them separately. The comma also
        // bounds the first read, and an error leaves both targets as they were.
        const char *comma = strchr(vp, ',');
        int error = vdd_util_read_length(&gx, &q, comma ? comma : qend, 1.0);
        if (!error && comma) {
          q = comma + 1;
          error = vdd_util_read_length(&gy, &q, qend, 1.0);
        } else {
          gy = gx;
        }
        if (error) {
          vdd_warning("Error reading argument for \"-g\" option: %s", vp);
        } else {
          *t->grow_x = gx;
          *t->grow_y = gy;
        }
      }
      break;
    case 'z':
      // atoi turns text that is no number into 0.
      if (t->compression)
        *t->compression = atoi(vp);
      break;
    default:
      vdd_warning("Orvanite doesn't support '%s' config special or the argument is missing", kp);
    }
  } else {
    vdd_warning("Orvanite doesn't support '%s' config special or the argument is missing",
                kp ? kp : "");
  }
  // Either string may be null here, which free accepts.
  free(kp);
  free(vp);
}

/* Looks at one special before its page is drawn. */
static void scan_special(const char *buf, uint32_t size, scan_targets *t) {
  // buf lies inside the page buffer and has no terminating NUL, so every helper is given endptr to
  // stop at.
  const char *p = buf;
  const char *endptr = buf + size;
  skip_white_spaces(&p, endptr);
  char *q = parse_c_ident(&p, endptr);
  if (!q)
    return;
  int ns_pdf = 0, ns_vuredudi = 0;
  // Looks ahead without moving p, so a word with no colon after it, such as "landscape", remains
  // the command itself. The prefix "x:" sets neither flag below: "x:papersize" is obeyed, but
  // "x:pagesize" is passed over.
  const char *after_prefix = p;
  skip_white_spaces(&after_prefix, endptr);
  if ((!strcmp(q, "pdf") || !strcmp(q, "x") || spc_vuredudi_prefix_name(q)) &&
      after_prefix < endptr && *after_prefix == ':') {
    // Both flags must be taken before q is freed and replaced by the word after the colon.
    ns_pdf = !strcmp(q, "pdf");
    ns_vuredudi = spc_vuredudi_prefix_name(q);
    p = after_prefix + 1;
    skip_white_spaces(&p, endptr);
    free(q);
    q = parse_c_ident(&p, endptr);
    skip_white_spaces(&p, endptr);
    if (!q)
      return;
  }
  int error = 0;
  if (!strcmp(q, "landscape")) {
    if (t->lm)
      *t->lm = 1;
  } else if (ns_pdf && !strcmp(q, "pagesize")) {
    error = scan_pagesize(&p, endptr, t);
  } else if (!strcmp(q, "papersize")) {
    error = scan_papersize(&p, endptr, t);
  } else if (ns_pdf && (!strcmp(q, "minorversion") || !strcmp(q, "majorversion"))) {
    // The second letter tells minorversion from majorversion.
    int *target = q[1] == 'i' ? t->minorv : t->majorv;
    if (target) {
      if (p < endptr && *p == '=')
        p++;
      skip_white_spaces(&p, endptr);
      pdf_obj *num = parse_pdf_number(&p, endptr);
      if (num) {
        *target = (int)pdf_number_value(num);
        pdf_release_obj(num);
      }
    }
  } else if (ns_pdf && !strcmp(q, "encrypt")) {
    if (t->do_enc)
      error = scan_encrypt(&p, endptr, t);
  } else if (ns_pdf && !strcmp(q, "trailerid")) {
    if (t->has_id && t->id1 && t->id2)
      scan_trailerid(&p, endptr, t);
  } else if (ns_vuredudi && !strcmp(q, "config")) {
    scan_vuredudi_config(&p, endptr, t);
  }
  // A bad special does not stop the scan, and its text remains in the page buffer.
  if (error)
    vdd_warning("Reading special command failed: \"%.*s\"", (int)size, buf);
  free(q);
}

void dvi_scan_specials(int page_no, double *page_width, double *page_height, double *x_offset_p,
                       double *y_offset_p, int *landscape, int *majorversion, int *minorversion,
                       int *compression_level, double *annot_grow_x, double *annot_grow_y,
                       int *do_enc, int *key_bits, int32_t *permission, char *owner_pw,
                       char *user_pw, int *has_id, unsigned char *id1, unsigned char *id2,
                       int *option_flags) {
  // A second call for the same page returns at once: its bytes have been consumed already, and the
  // targets are left untouched.
  if (page_no == dvi_rd.last_page_scanned || dvi_rd.num_pages == 0)
    return;
  dvi_rd.last_page_scanned = page_no;
  dvi_rd.page_buf_len = 0;
  // A stream is not positioned through the page table; it goes on from where the previous scan
  // stopped.
  if (!dvi_rd.streaming) {
    // The cast makes a negative number huge, so one comparison covers both ends of the range.
    if ((uint32_t)page_no >= dvi_rd.num_pages)
      _ov_abort("Invalid page number: %u", (unsigned)page_no);
    seek_to(dvi_rd.page_loc[page_no]);
  }
  scan_targets t = {page_width,   page_height,  x_offset_p,   y_offset_p,
                    landscape,    majorversion, minorversion, compression_level,
                    annot_grow_x, annot_grow_y, do_enc,       key_bits,
                    permission,   owner_pw,     user_pw,      has_id,
                    id1,          id2,          option_flags};
  const bool xetex = is_xetex_input();
  // Stays true while only font definitions of a stream have passed, so that a bop is still
  // demanded after them.
  bool first = true;
  for (;;) {
    int opcode = get_buffered_byte();
    /* A page must start with bop; anything else would be drawn on no page.
     * A stream may carry font definitions between pages. */
    bool between = dvi_rd.streaming &&
                   ((opcode >= FNT_DEF1 && opcode <= FNT_DEF4) || opcode == XDV_NATIVE_FONT_DEF);
    if (first && opcode != BOP && !(dvi_rd.streaming && opcode == POST) && !between)
      dvi_malformed();
    first = first && between;
    // These have no parameters, and the opcode itself is in the buffer already.
    if (opcode <= SET_CHAR_127 || (opcode >= FNT_NUM_0 && opcode <= FNT_NUM_63))
      continue;
    switch (opcode) {
    case NOP:
    case PUSH:
    case POP:
    case W0:
    case X0:
    case Y0:
    case Z0: break;
    case SET1:
    case PUT1:
    case RIGHT1:
    case W1:
    case X1:
    case DOWN1:
    case Y1:
    case Z1:
    case FNT1: get_and_buffer(1); break;
    case SET2:
    case PUT2:
    case RIGHT2:
    case W2:
    case X2:
    case DOWN2:
    case Y2:
    case Z2:
    case FNT2: get_and_buffer(2); break;
    case SET3:
    case PUT3:
    case RIGHT3:
    case W3:
    case X3:
    case DOWN3:
    case Y3:
    case Z3:
    case FNT3: get_and_buffer(3); break;
    case SET4:
    case PUT4:
    case RIGHT4:
    case W4:
    case X4:
    case DOWN4:
    case Y4:
    case Z4:
    case FNT4: get_and_buffer(4); break;
    case SET_RULE:
    case PUT_RULE: get_and_buffer(8); break;
    case BOP:
      // Ten 4-byte counters and the 4-byte back pointer.
      get_and_buffer(44);
      // Until eop, linear_font_defined only records definitions and does not load their fonts.
      dvi_rd.in_page = true;
      break;
    // The opcode was buffered when it was read, so the copied page ends with its eop.
    case EOP: dvi_rd.in_page = false; return;
    case XXX1:
    case XXX2:
    case XXX3:
    case XXX4: {
      // The opcode gives the width of the length field: XXX3 passes 2 and reads three bytes.
      uint32_t size = get_buffered_unsigned_num(opcode - XXX1);
      if (opcode == XXX4 && size > 0x7FFFFFFFu)
        vdd_warning("Unsigned number starting with %x exceeds 0x7fffffff", size >> 16);
      /* The text must be in the file; never reserve room for more. */
      if (size > bytes_left_in_file())
        _ov_abort("Reading DVI file failed!");
      unsigned char *text = page_buf_reserve(size);
      if (size > 0 && ovstub_input_read(dvi_rd.handle, text, size) != (ssize_t)size)
        _ov_abort("Reading DVI file failed!");
      dvi_rd.page_buf_len += size;
      // text stays valid during the call because scan_special reserves no room in the page buffer.
      scan_special((const char *)text, size, &t);
      break;
    }
    case FNT_DEF1:
    case FNT_DEF2:
    case FNT_DEF3:
    case FNT_DEF4:
      dvi_rd.page_buf_len--; /* definitions never reach the interpreter */
      // For a file, read_font_defs has collected the definitions from the postamble and the copy
      // in the page is only skipped. In a stream they have to be taken as they arrive.
      if (dvi_rd.streaming)
        read_font_record(read_fntdef_number(opcode));
      else {
        // The font number takes one to four bytes, three for FNT_DEF3, and skip_fntdef expects to
        // start behind it.
        ov_skip_bytes((unsigned)(opcode - FNT_DEF1 + 1), dvi_rd.handle);
        skip_fntdef();
      }
      break;
    case BEGIN_REFLECT:
    case END_REFLECT:
      if (!xetex)
        _ov_abort("DVI opcode %i only valid for XeTeX", opcode);
      break;
    case XDV_NATIVE_FONT_DEF:
      if (!xetex)
        _ov_abort("DVI opcode %i only valid for XeTeX", opcode);
      dvi_rd.page_buf_len--;
      if (dvi_rd.streaming)
        read_native_font_record(ov_get_signed_quad(dvi_rd.handle));
      else {
        // Here the font number is always four bytes long.
        ov_skip_bytes(4, dvi_rd.handle);
        skip_native_font_def();
      }
      break;
    case XDV_GLYPHS: {
      if (!xetex)
        _ov_abort("DVI opcode %i only valid for XeTeX", opcode);
      // A 4-byte width and a 2-byte count come before ten bytes for each glyph, so three glyphs
      // take 36 bytes after the opcode. The count is at most 65535, which keeps n * 10 far from
      // overflowing.
      get_and_buffer(4);
      uint32_t n = get_buffered_unsigned_num(1);
      get_and_buffer(n * 10);
      break;
    }
    case XDV_TEXT_AND_GLYPHS: {
      if (!xetex)
        _ov_abort("DVI opcode %i only valid for XeTeX", opcode);
      // The text comes first as m units of two bytes; the rest is laid out as for XDV_GLYPHS.
      uint32_t m = get_buffered_unsigned_num(1);
      get_and_buffer(m * 2);
      get_and_buffer(4);
      uint32_t n = get_buffered_unsigned_num(1);
      get_and_buffer(n * 10);
      break;
    }
    case PTEXDIR:
      if (!dvi_rd.is_ptex)
        _ov_abort("DVI opcode %i only valid for Ascii pTeX", opcode);
      dvi_rd.ptex_dir_seen = true;
      get_and_buffer(1);
      break;
    case POST:
      // Font definitions were taken back out of the buffer, so a length of 1 means that only this
      // opcode is there and the stream ended before another page began. Once a bop has been read,
      // a postamble is an error.
      if (dvi_rd.streaming && dvi_rd.page_buf_len == 1)
        return;
      _ov_abort("Unexpected opcode %d", opcode);
    default: _ov_abort("Unexpected opcode %d", opcode);
    }
  }
}
