/* The PDF output device: text placement with its motion states (graphics,
 * text object, open TJ array), the font table of the run, rules, XObject
 * placement, page boundaries and ActualText spans.
 *
 * Text is positioned relative to a reference point: the first string after
 * a new Td/Tm sets it, and later strings on the same line become kerns inside
 * one TJ array as long as they stay close. The reference absorbs the rounding
 * error of every number written so that errors do not add up along a line. */
#include "device/pdfdev.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fonts/font_stubs.h"
#include "device/numbers.h"
#include "device/pdfcolor.h"
#include "document/pdfdoc.h"
#include "device/pdfdraw.h"
#include "pdf/pdfobj.h"
#include "images/pdfximage.h"
#include "vdd_utils.h"

enum { GRAPHICS_MODE = 1, TEXT_MODE = 2, STRING_MODE = 3 };

/* Formats of device fonts. */
enum { PDF_FONTTYPE_SIMPLE = 1, PDF_FONTTYPE_BITMAP = 2, PDF_FONTTYPE_COMPOSITE = 3 };

/* Text placement modes: direction in the low two bits, bit 2 for fonts with
 * vertical writing mode. */
enum {
  // The value is the vertical-font bit ORed with the direction: a vertical font (4) in direction 1
  // gives 5, and in direction 3 gives 7.
  TEXT_WMODE_HH = 0,
  TEXT_WMODE_HV = 1,
  TEXT_WMODE_HD = 3,
  TEXT_WMODE_VH = 4,
  TEXT_WMODE_VV = 5,
  TEXT_WMODE_VD = 7
};

// Modes 0 (HH) and 5 (VV) differ by 5 and count as the same angle, because both leave text
// upright: with slant 0 and extend 1 their matrices are both the identity. Other pairs do not
// differ by a multiple of 5, for example 1 and 4, and so count as a change.
static inline bool angle_changes(int r1, int r2) { return ((r1 - r2) % 5) != 0; }

/* DVI positions wrap like 32-bit registers instead of overflowing. */
static inline int32_t wrap_add(int32_t a, int32_t b) {
  return (int32_t)((uint32_t)a + (uint32_t)b);
}
static inline int32_t wrap_sub(int32_t a, int32_t b) {
  return (int32_t)((uint32_t)a - (uint32_t)b);
}

enum { FORMAT_BUF_SIZE = 4096, MAX_DEVICE_PRECISION = 8, DEFAULT_MIN_BP_VAL = 658 };

// One entry per pair of font name and size. Callers hold the index, not a pointer, since the array
// can move when it grows.
struct dev_font {
  char short_name[16];
  // Set once the font is in the current page's resources; pdf_dev_reset_fonts clears it so that
  // the next page registers the font again.
  int used_on_this_page;
  // Owned by the entry and freed in clear_font_table; together with sptsize it is the key that
  // pdf_dev_locate_font searches for.
  char *tex_name;
  // Size in DVI units, never zero, because kerns are computed by dividing by it.
  int32_t sptsize;
  int font_id;
  int enc_id;
  // Null until the font is first selected; the entry holds this reference and clear_font_table
  // releases it.
  pdf_obj *resource;
  // Obtained from the font layer and not freed here. Composite fonts use one bit per two-byte
  // code, other fonts one byte per character code.
  char *used_chars;
  int format;
  int wmode;
  double extend;
  double slant;
  double bold;
};

// Device-wide settings. dvi2pts stays 0.0 until pdf_init_device sets it, so conversions in either
// direction mean nothing before that call.
static struct {
  int motion_state;
  int autorotate;
  int colormode;
  double dvi2pts;
  // Smallest distance, in DVI units, that still shows at the output precision. Smaller shifts
  // across the line are ignored, and thinner rules draw a warning.
  int32_t min_bp_val;
  int precision;
} pdev = {GRAPHICS_MODE, 1, 1, 0.0, DEFAULT_MIN_BP_VAL, 2};

// What the content stream's text object currently holds. The pen is not stored directly: it is the
// reference point plus offset, taken along the writing direction.
static struct {
  int font_id;
  // Advance since the reference point in DVI units: string widths added, kerns already written
  // taken into account.
  int32_t offset;
  // Page position of the last Td or Tm as actually written. Td moves from the start of the line
  // and not from the end of the shown text, so this point must outlive the strings.
  int32_t ref_x, ref_y;
  struct {
    double slant, extend;
    int rotate;
  } matrix;
  double bold_param;
  int dir_mode;
  // Set when slant, extend or angle no longer match the matrix in the stream; the next string then
  // needs a full Tm, since a Td cannot change them.
  int force_reset;
  // Nonzero when strings are written in hex between < and >, zero for literal strings in
  // parentheses. It must not change while a TJ array is open.
  int is_mb;
} text_state;

static dev_font *dev_fonts;
static int num_dev_fonts;
static int max_dev_fonts;

// Shared scratch space for building operators. Helpers such as dev_set_text_matrix and
// start_string overwrite it, so pending contents must go through dev_out before they are called.
static char format_buffer[FORMAT_BUF_SIZE + 1];
static unsigned char sbuf0[FORMAT_BUF_SIZE];

static inline void dev_out(const char *s, size_t n) { pdf_doc_add_page_content(s, (unsigned)n); }
static inline void dev_out_str(const char *s) { dev_out(s, strlen(s)); }

void transform_info_clear(transform_info *info) {
  info->width = info->height = info->depth = 0.0;
  info->bbox.llx = info->bbox.lly = info->bbox.urx = info->bbox.ury = 0.0;
  info->matrix.a = 1.0;
  info->matrix.b = 0.0;
  info->matrix.c = 0.0;
  info->matrix.d = 1.0;
  info->matrix.e = 0.0;
  info->matrix.f = 0.0;
  info->flags = 0;
}

// The inverse of dvi2pts: the number of DVI units in one PDF point.
double dev_unit_dviunit(void) { return 1.0 / pdev.dvi2pts; }

// Invalidates every font index handed out so far. The used_chars tables are left alone because the
// entries do not own them.
static void clear_font_table(void) {
  for (int i = 0; i < num_dev_fonts; i++) {
    free(dev_fonts[i].tex_name);
    pdf_release_obj(dev_fonts[i].resource);
  }
  free(dev_fonts);
  dev_fonts = nullptr;
  num_dev_fonts = max_dev_fonts = 0;
}

void pdf_dev_reset_global_state(void) {
  /* A run that ended through the abort path leaves its table behind. */
  clear_font_table();
  // Index 0 is a valid font, so "none selected" has to be -1; zero-initialised storage would
  // otherwise point at the first entry.
  text_state.font_id = -1;
}

/* ---------------------------------------------------------- text matrix */

static void dev_set_text_matrix(int32_t xpos, int32_t ypos, double slant, double extend,
                                int rotate) {
  // With slant 0 and extend 1, HH and VV are upright, HV turns text 90 degrees clockwise, VH and
  // HD 90 degrees counterclockwise, and VD upside down. In the vertical modes extend and slant act
  // on the other axis.
  pdf_tmatrix tm;
  switch (rotate) {
  case TEXT_WMODE_VH: tm = {slant, 1.0, -extend, 0.0, 0, 0}; break;
  case TEXT_WMODE_HV: tm = {0.0, -extend, 1.0, -slant, 0, 0}; break;
  case TEXT_WMODE_HH: tm = {extend, 0.0, slant, 1.0, 0, 0}; break;
  case TEXT_WMODE_VV: tm = {1.0, -slant, 0.0, extend, 0, 0}; break;
  case TEXT_WMODE_HD: tm = {0.0, extend, -1.0, slant, 0, 0}; break;
  case TEXT_WMODE_VD: tm = {-1.0, slant, 0.0, -extend, 0, 0}; break;
  default: tm = {extend, 0.0, slant, 1.0, 0, 0}; break;
  }
  tm.e = xpos * pdev.dvi2pts;
  tm.f = ypos * pdev.dvi2pts;
  size_t len = 0;
  format_buffer[len++] = ' ';
  len += (size_t)pdf_sprint_matrix(format_buffer + len, &tm);
  memcpy(format_buffer + len, " Tm", 3);
  len += 3;
  dev_out(format_buffer, len);
  // The reference is now the requested position, and the recorded matrix matches the stream, so
  // later strings can move by Td alone.
  text_state.ref_x = xpos;
  text_state.ref_y = ypos;
  text_state.matrix.slant = slant;
  text_state.matrix.extend = extend;
  text_state.matrix.rotate = rotate;
}

/* " BT" and, when the plain text matrix will not do, a Tm at the origin. */
static void reset_text_state(void) {
  dev_out(" BT", 3);
  // BT sets the text matrix to the identity, so a Tm is needed only when the recorded slant,
  // extend or angle asks for something else.
  if (text_state.force_reset || text_state.matrix.slant != 0.0 || text_state.matrix.extend != 1.0 ||
      (text_state.matrix.rotate != TEXT_WMODE_HH && text_state.matrix.rotate != TEXT_WMODE_VV)) {
    dev_set_text_matrix(0, 0, text_state.matrix.slant, text_state.matrix.extend,
                        text_state.matrix.rotate);
  }
  // Both after a bare BT and after the Tm above the line starts at the origin. Clearing
  // force_reset lets the first string go through start_string with an ordinary Td.
  text_state.ref_x = 0;
  text_state.ref_y = 0;
  text_state.offset = 0;
  text_state.force_reset = 0;
}

// The delimiter comes from is_mb, so this must run before is_mb is switched to another font.
static void close_tj(void) {
  if (text_state.is_mb)
    dev_out(">]TJ", 4);
  else
    dev_out(")]TJ", 4);
}

// Anything that is not text has to call this first, as path, image and q/Q operators do not belong
// inside BT/ET. Calling it again in graphics mode writes nothing.
void graphics_mode(void) {
  switch (pdev.motion_state) {
  case GRAPHICS_MODE: break;
  case STRING_MODE: close_tj(); [[fallthrough]];
  case TEXT_MODE:
    // The text rendering mode is part of the graphics state and survives ET, so bold must be
    // switched off explicitly.
    if (text_state.bold_param != 0.0) {
      dev_out(" 0 Tr", 5);
      text_state.bold_param = 0.0;
    }
    dev_out(" ET", 3);
    text_state.force_reset = 0;
    // Forgetting the font makes the next string go through dev_set_font, which opens a new text
    // object and writes Tf again.
    text_state.font_id = -1;
    break;
  }
  pdev.motion_state = GRAPHICS_MODE;
}

// Leaves a text object open with no TJ array. The reference point is kept, because closing an
// array does not move the start of the line.
void pdf_dev_text_mode(void) {
  switch (pdev.motion_state) {
  case TEXT_MODE: break;
  case STRING_MODE: close_tj(); break;
  case GRAPHICS_MODE: reset_text_state(); break;
  }
  pdev.motion_state = TEXT_MODE;
  text_state.offset = 0;
}

/* Td to (xpos, ypos) opening a TJ array; the reference keeps the rounding. */
static void start_string(int32_t xpos, int32_t ypos, double slant, double extend, int rotate) {
  // Td operands are in text space, so the page displacement is passed through the inverse of the
  // matrix that dev_set_text_matrix writes for the same mode. In the default case with slant 0.25,
  // extend 1, dx 1000 and dy 400, first is 900 and second 400; the matrix maps this back to 900 +
  // 0.25 * 400 = 1000 and 400.
  int32_t dx = wrap_sub(xpos, text_state.ref_x);
  int32_t dy = wrap_sub(ypos, text_state.ref_y);
  int32_t first, second;
  switch (rotate) {
  case TEXT_WMODE_VH:
    first = dy;
    second = (int32_t)((slant * dy - dx) / extend);
    break;
  case TEXT_WMODE_HV:
    first = (int32_t)(-(slant * dx + dy) / extend);
    second = dx;
    break;
  case TEXT_WMODE_HD:
    first = -(int32_t)(-(slant * dx + dy) / extend);
    second = -dx;
    break;
  case TEXT_WMODE_VV:
    first = dx;
    second = (int32_t)((slant * dx + dy) / extend);
    break;
  case TEXT_WMODE_VD:
    first = -dx;
    second = -(int32_t)((slant * dx + dy) / extend);
    break;
  default:
    first = (int32_t)((dx - slant * dy) / extend);
    second = dy;
    break;
  }
  int32_t e1 = 0, e2 = 0;
  size_t len = 0;
  format_buffer[len++] = ' ';
  len += (size_t)dev_sprint_bp(format_buffer + len, first, &e1);
  format_buffer[len++] = ' ';
  len += (size_t)dev_sprint_bp(format_buffer + len, second, &e2);
  const char *tail = text_state.is_mb ? " Td[<" : " Td[(";
  memcpy(format_buffer + len, tail, 5);
  len += 5;
  dev_out(format_buffer, len);

  // The rounding errors come back along the Td axes and are turned to page axes here. In VH mode,
  // for instance, first ran along dy and second against dx, hence ey = e1 and ex = -e2.
  int32_t ex, ey;
  switch (rotate) {
  case TEXT_WMODE_VH:
    ey = e1;
    ex = -e2;
    break;
  case TEXT_WMODE_HV:
    ey = -e1;
    ex = e2;
    break;
  case TEXT_WMODE_HD:
    ey = -e1;
    ex = -e2;
    break;
  case TEXT_WMODE_VV:
    ex = e1;
    ey = e2;
    break;
  case TEXT_WMODE_VD:
    ex = -e1;
    ey = -e2;
    break;
  default:
    ex = e1;
    ey = e2;
    break;
  }
  // The reference becomes the point the rounded numbers really reach, so the next displacement
  // includes what was lost here.
  text_state.ref_x = wrap_sub(xpos, ex);
  text_state.ref_y = wrap_sub(ypos, ey);
  text_state.offset = 0;
}

// Opens a TJ array at the given position unless one is already open. From graphics mode
// reset_text_state has just cleared force_reset, so the Tm branch is taken only inside an existing
// text object.
static void string_mode(int32_t xpos, int32_t ypos, double slant, double extend, int rotate) {
  switch (pdev.motion_state) {
  case STRING_MODE: break;
  case GRAPHICS_MODE: reset_text_state(); [[fallthrough]];
  case TEXT_MODE:
    if (text_state.force_reset) {
      dev_set_text_matrix(xpos, ypos, slant, extend, rotate);
      dev_out(text_state.is_mb ? "[<" : "[(", 2);
      text_state.force_reset = 0;
    } else {
      start_string(xpos, ypos, slant, extend, rotate);
    }
    break;
  }
  pdev.motion_state = STRING_MODE;
}

/* ------------------------------------------------------------------ fonts */

static int font_rotation(const dev_font *font, int dir_mode) {
  int vert = font->wmode ? 1 : 0;
  return (vert ? 4 : 0) | (pdev.autorotate ? dir_mode : vert);
}

static void dev_set_font(int font_id) {
  dev_font *font = &dev_fonts[font_id];
  // Tf cannot stand inside a TJ array, so any open array is closed first, while is_mb still
  // describes the font that opened it.
  pdf_dev_text_mode();
  text_state.is_mb = font->format == PDF_FONTTYPE_COMPOSITE ? 1 : 0;
  int rotate = font_rotation(font, text_state.dir_mode);
  // The comparison needs the old matrix values, so it comes before they are overwritten below.
  if (font->slant != text_state.matrix.slant || font->extend != text_state.matrix.extend ||
      angle_changes(rotate, text_state.matrix.rotate))
    text_state.force_reset = 1;
  text_state.matrix.slant = font->slant;
  text_state.matrix.extend = font->extend;
  text_state.matrix.rotate = rotate;

  // Fetched at first selection, so a font that is located but never sets text asks for no
  // reference.
  if (!font->resource) {
    font->resource = pdf_get_font_reference(font->font_id);
    font->used_chars = pdf_get_font_usedchars(font->font_id);
  }
  if (!font->used_on_this_page) {
    // The page gets a link of its own; the entry keeps its reference for later pages.
    pdf_doc_add_page_resource("Font", font->short_name, pdf_link_obj(font->resource));
    font->used_on_this_page = 1;
  }

  double font_scale = font->sptsize * pdev.dvi2pts;
  size_t len = (size_t)snprintf(format_buffer, FORMAT_BUF_SIZE, " /%s ", font->short_name);
  // The size gets one digit more than positions, up to 8. At precision 2, a size of 655360 scaled
  // points (9.96264 bp) is written as 9.963.
  int prec = pdev.precision + 1 < MAX_DEVICE_PRECISION ? pdev.precision + 1 : MAX_DEVICE_PRECISION;
  len += (size_t)p_dtoa(font_scale, prec, format_buffer + len);
  memcpy(format_buffer + len, " Tf", 3);
  len += 3;
  dev_out(format_buffer, len);

  // A bold font writes its mode and line width at each selection; a plain font writes 0 Tr only
  // after a bold one. Mode 2 fills and then strokes the glyphs, so the stroke width thickens them.
  if (font->bold > 0.0 || font->bold != text_state.bold_param) {
    if (font->bold <= 0.0)
      len = (size_t)snprintf(format_buffer, FORMAT_BUF_SIZE, " 0 Tr");
    else
      len = (size_t)snprintf(format_buffer, FORMAT_BUF_SIZE, " 2 Tr %.6f w", font->bold);
    dev_out(format_buffer, len);
  }
  text_state.bold_param = font->bold;
  text_state.font_id = font_id;
}

// Only options that differ from their neutral value are printed; a negative code_map counts as not
// set.
static void print_fontmap(const char *font_name, const fontmap_rec *mrec) {
  if (!mrec)
    return;
  vdd_message("\n");
  vdd_message("fontmap: %s -> %s", font_name, mrec->font_name);
  if (mrec->enc_name)
    vdd_message("(%s)", mrec->enc_name);
  if (mrec->opt.extend != 1.0)
    vdd_message("[extend:%g]", mrec->opt.extend);
  if (mrec->opt.slant != 0.0)
    vdd_message("[slant:%g]", mrec->opt.slant);
  if (mrec->opt.bold != 0.0)
    vdd_message("[bold:%g]", mrec->opt.bold);
  if (mrec->opt.flags & FONTMAP_FLAG_NO_EMBED)
    vdd_message("[noemb]");
  if (mrec->opt.code_map >= 0)
    vdd_message("[map:<%02x>]", mrec->opt.code_map);
  if (mrec->opt.collection_text)
    vdd_message("[csi:%s]", mrec->opt.collection_text);
  if (mrec->opt.index)
    vdd_message("[index:%d]", mrec->opt.index);
  switch (mrec->opt.style) {
  case 1: vdd_message("[style:bold]"); break;
  case 2: vdd_message("[style:italic]"); break;
  case 3: vdd_message("[style:bolditalic]"); break;
  default: break;
  }
  vdd_message("\n");
}

// Returns the existing index for a known name and size, otherwise loads the font and appends an
// entry. A null name or a failed load gives -1, and a zero size aborts.
int pdf_dev_locate_font(const char *font_name, int32_t ptsize) {
  if (!font_name)
    return -1;
  if (ptsize == 0)
    _ov_abort("pdf_dev_locate_font() called with the zero ptsize.");
  for (int i = 0; i < num_dev_fonts; i++) {
    if (dev_fonts[i].sptsize == ptsize && !strcmp(font_name, dev_fonts[i].tex_name))
      return i;
  }
  if (num_dev_fonts >= max_dev_fonts) {
    max_dev_fonts += 16;
    dev_fonts = RENEW(dev_fonts, max_dev_fonts, dev_font);
  }
  // The slot lies past the counted entries and num_dev_fonts grows only at the final return, so a
  // failed load leaves the slot free for the next call.
  dev_font *font = &dev_fonts[num_dev_fonts];
  memset(font, 0, sizeof *font);
  fontmap_rec *mrec = pdf_lookup_fontmap_record(font_name);
  if (vdd_conf.verbose_level > 1)
    print_fontmap(font_name, mrec);

  double size = ptsize * pdev.dvi2pts;
  // A font already loaded at this size is reused; the map record is applied only when a new one
  // has to be loaded.
  int font_id = pdf_font_findresource(font_name, size);
  if (font_id < 0)
    font_id = pdf_font_load_font(font_name, size, mrec);
  if (font_id < 0)
    return -1;

  // The pointer is taken again after loading instead of relying on the one from before the calls.
  font = &dev_fonts[num_dev_fonts];
  font->font_id = font_id;
  pdf_font_resource_name(font_id, font->short_name);
  font->used_on_this_page = 0;
  font->tex_name = NEW(strlen(font_name) + 1, char);
  strcpy(font->tex_name, font_name);
  font->sptsize = ptsize;
  switch (pdf_get_font_subtype(font_id)) {
  case PDF_FONT_FONTTYPE_TYPE3: font->format = PDF_FONTTYPE_BITMAP; break;
  case PDF_FONT_FONTTYPE_TYPE0: font->format = PDF_FONTTYPE_COMPOSITE; break;
  default: font->format = PDF_FONTTYPE_SIMPLE; break;
  }
  font->wmode = pdf_get_font_wmode(font_id);
  font->enc_id = pdf_get_font_encoding(font_id);
  font->resource = nullptr;
  font->used_chars = nullptr;
  // Neutral values for a font without a map record; extend must be 1 and not 0, since positions
  // are divided by it.
  font->extend = 1.0;
  font->slant = 0.0;
  font->bold = 0.0;
  if (mrec) {
    font->extend = mrec->opt.extend;
    font->slant = mrec->opt.slant;
    font->bold = mrec->opt.bold;
  }
  return num_dev_fonts++;
}

int pdf_dev_get_font_wmode(int font_id) {
  if (num_dev_fonts == 0 || font_id < 0 || font_id >= num_dev_fonts)
    return 0;
  return dev_fonts[font_id].wmode;
}

// Smallest number of input bytes per character. Only a composite font with an encoding CMap can
// need more than 1, and an unknown index also gives 1.
int pdf_dev_font_minbytes(int font_id) {
  if (font_id < 0 || font_id >= num_dev_fonts)
    return 1;
  dev_font *font = &dev_fonts[font_id];
  if (font->format == PDF_FONTTYPE_COMPOSITE && font->enc_id >= 0)
    return CMap_get_profile(CMap_cache_get(font->enc_id), CMAP_PROF_TYPE_INBYTES_MIN);
  return 1;
}

/* ---------------------------------------------------------------- strings */

/* Integer in decimal, without the C library. */
static size_t sprint_int(char *buf, int32_t value) {
  char tmp[16];
  size_t n = 0, len = 0;
  // Negating in unsigned arithmetic keeps the lowest value correct: -2147483648 becomes
  // 2147483648, which int32_t could not hold.
  uint32_t v = value < 0 ? (uint32_t)0 - (uint32_t)value : (uint32_t)value;
  if (value < 0)
    buf[len++] = '-';
  // Digits come out last first and are reversed below. The do loop makes sure that 0 still yields
  // one digit; no terminator is written.
  do {
    tmp[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n)
    buf[len++] = tmp[--n];
  return len;
}

// Selects the font if needed, converts the bytes, marks the characters used, and then either
// continues the open TJ array with a kern or starts a new string. The position is that of the
// string's start, and width is the caller's advance in DVI units.
void pdf_dev_set_string(int32_t xpos, int32_t ypos, const void *instr_ptr, size_t instr_len,
                        int32_t width, int font_id) {
  if (font_id < 0 || font_id >= num_dev_fonts)
    _ov_abort("Invalid font: %d (%d)", font_id, num_dev_fonts);
  if (font_id != text_state.font_id)
    dev_set_font(font_id);
  dev_font *font = text_state.font_id < 0 ? nullptr : &dev_fonts[text_state.font_id];
  if (!font)
    _ov_abort("Currentfont not set.");

  const unsigned char *str_ptr = (const unsigned char *)instr_ptr;
  size_t length = instr_len;

  if (font->format == PDF_FONTTYPE_COMPOSITE) {
    // The CMap turns input codes into the bytes that go into the PDF. Input left over, whether
    // invalid or too long for sbuf0, aborts the run. Without an encoding the bytes are used as
    // they are.
    if (font->enc_id >= 0) {
      CMap *cmap = CMap_cache_get(font->enc_id);
      const unsigned char *inbuf = str_ptr;
      unsigned char *outbuf = sbuf0;
      size_t inbytesleft = instr_len, outbytesleft = FORMAT_BUF_SIZE;
      CMap_decode(cmap, &inbuf, &inbytesleft, &outbuf, &outbytesleft);
      if (inbytesleft != 0) {
        vdd_warning("CMap conversion failed. (%zu bytes remains)", inbytesleft);
        _ov_abort("Error in converting input string...");
      }
      str_ptr = sbuf0;
      length = FORMAT_BUF_SIZE - outbytesleft;
    }
    if (font->used_chars) {
      for (size_t i = 0; i + 1 < length; i += 2) {
        // Codes are two bytes, high byte first, and the highest bit of each table byte stands for
        // the lowest code: code 65 sets bit 0x40 of byte 8.
        unsigned code = (unsigned)str_ptr[i] << 8 | str_ptr[i + 1];
        font->used_chars[code / 8] |= (char)(1 << (7 - (code % 8)));
      }
    }
  } else if (font->used_chars) {
    for (size_t i = 0; i < length; i++)
      font->used_chars[str_ptr[i]] = 1;
  }

  // delh is the distance along the writing direction that a kern can correct; delv is the distance
  // across it, which a TJ array cannot express.
  int32_t delh, delv;
  switch (text_state.dir_mode) {
  // Text runs down the page, so the pen is at ref_y - offset, and delh is positive when it has
  // already gone below ypos.
  case 1:
    delh = wrap_add(wrap_sub(ypos, text_state.ref_y), text_state.offset);
    delv = wrap_sub(xpos, text_state.ref_x);
    break;
  case 3:
    delh = wrap_add(wrap_add(ypos, text_state.ref_y), text_state.offset);
    delv = wrap_add(xpos, text_state.ref_x);
    break;
  // The pen is at ref_x + offset; a positive delh means it is past xpos and the kern must pull
  // back.
  default:
    delh = wrap_sub(wrap_add(text_state.ref_x, text_state.offset), xpos);
    delv = wrap_sub(ypos, text_state.ref_y);
    break;
  }

  int32_t kern = 0;
  // Leaving the array forces a new Td or Tm below. This happens when the matrix changed, the shift
  // across the line is visible at the output precision, or the gap exceeds three times the
  // extended font size.
  if (text_state.force_reset || labs((long)delv) > pdev.min_bp_val ||
      labs((long)delh) > (int32_t)(3.0 * font->extend * font->sptsize)) {
    pdf_dev_text_mode();
  } else {
    // TJ numbers are thousandths of the font size. With ref_x 0, offset 500000, xpos 520000,
    // extend 1 and size 655360, delh is -20000 and the kern -30.5, cut to -30.
    kern = (int32_t)(1000.0 / font->extend * delh / font->sptsize);
  }

  size_t len = 0;
  if (pdev.motion_state != STRING_MODE) {
    string_mode(xpos, ypos, font->slant, font->extend, text_state.matrix.rotate);
  } else if (kern != 0) {
    // Only the kern as written is added, not the distance wanted. In the example above offset
    // becomes 519660, and the missing 340 units show up in the next string's delh, so truncation
    // does not add up.
    text_state.offset -= (int32_t)(kern * font->extend * (font->sptsize / 1000.0));
    format_buffer[len++] = text_state.is_mb ? '>' : ')';
    // In horizontal writing a positive TJ number moves back, but in vertical writing it moves
    // further down the line, so the sign is reversed.
    len += sprint_int(format_buffer + len, font->wmode ? -kern : kern);
    format_buffer[len++] = text_state.is_mb ? '<' : '(';
    // Flushed now so that the string data below has the whole buffer.
    dev_out(format_buffer, len);
    len = 0;
  }

  if (text_state.is_mb) {
    // Each byte takes two hex digits, so one call can carry at most 2048 converted bytes.
    if (2 * length > FORMAT_BUF_SIZE)
      _ov_abort("Buffer overflow...");
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < length; i++) {
      format_buffer[len++] = hex[(str_ptr[i] >> 4) & 0x0F];
      format_buffer[len++] = hex[str_ptr[i] & 0x0F];
    }
  } else {
    len += pdfobj_escape_str(format_buffer + len, FORMAT_BUF_SIZE - len, str_ptr, length);
  }
  dev_out(format_buffer, len);
  // The width is taken on trust as the advance of the shown glyphs; a wrong width shifts the kern
  // of the next string.
  text_state.offset = wrap_add(text_state.offset, width);
}

/* ------------------------------------------------------------------ rules */

void pdf_dev_set_rule(int32_t xpos, int32_t ypos, int32_t width, int32_t height) {
  graphics_mode();
  double width_in_bp = pdev.dvi2pts * (width < height ? width : height);
  size_t len = 0;
  if (width_in_bp < 0.0 || width_in_bp > 5.0) {
    pdf_rect rect = {xpos * pdev.dvi2pts, ypos * pdev.dvi2pts, width * pdev.dvi2pts,
                     height * pdev.dvi2pts};
    memcpy(format_buffer, " q ", 3);
    len = 3;
    len += (size_t)pdf_sprint_rect(format_buffer + len, &rect);
    memcpy(format_buffer + len, " re f Q", 7);
    len += 7;
  } else {
    memcpy(format_buffer, " q ", 3);
    len = 3;
    // The line runs along the middle of the rule, as a stroke spreads equally to both sides. A
    // height of 26214 at ypos 0 is drawn at 13107 with line width 26214. A square takes the
    // vertical branch.
    if (height < width) {
      if (height < pdev.min_bp_val) {
        vdd_warning("Too thin line: height=%d (%g bp)", height, width_in_bp);
        vdd_warning("Please consider using \"-d\" option.");
      }
      len += (size_t)dev_sprint_line(format_buffer + len, height, xpos, wrap_add(ypos, height / 2),
                                     wrap_add(xpos, width), wrap_add(ypos, height / 2));
    } else {
      if (width < pdev.min_bp_val) {
        vdd_warning("Too thin line: width=%d (%g bp)", width, width_in_bp);
        vdd_warning("Please consider using \"-d\" option.");
      }
      len += (size_t)dev_sprint_line(format_buffer + len, width, wrap_add(xpos, width / 2), ypos,
                                     wrap_add(xpos, width / 2), wrap_add(ypos, height));
    }
    memcpy(format_buffer + len, " Q", 2);
    len += 2;
  }
  dev_out(format_buffer, len);
}

/* -------------------------------------------------------- images, forms */

void pdf_dev_set_rect(pdf_rect *rect, int32_t x_user, int32_t y_user, int32_t width, int32_t height,
                      int32_t depth) {
  double u = pdev.dvi2pts;
  double dev_x = x_user * u, dev_y = y_user * u;
  pdf_coord p[4];
  // In a rotated direction the width runs down the page from the reference point, height extends
  // to the right and depth to the left.
  if (text_state.dir_mode) {
    p[0] = {dev_x - depth * u, dev_y - width * u};
    p[1] = {dev_x + height * u, dev_y - width * u};
    p[2] = {dev_x + height * u, dev_y};
    p[3] = {dev_x - depth * u, dev_y};
  } else {
    p[0] = {dev_x, dev_y - depth * u};
    p[1] = {dev_x + width * u, dev_y - depth * u};
    p[2] = {dev_x + width * u, dev_y + height * u};
    p[3] = {dev_x, dev_y + height * u};
  }
  // All four corners are transformed, because after a rotation any of them can be the extreme one;
  // the result is the upright box around them.
  for (int i = 0; i < 4; i++)
    pdf_dev_transform(&p[i], nullptr);
  rect->llx = min4(p[0].x, p[1].x, p[2].x, p[3].x);
  rect->lly = min4(p[0].y, p[1].y, p[2].y, p[3].y);
  rect->urx = max4(p[0].x, p[1].x, p[2].x, p[3].x);
  rect->ury = max4(p[0].y, p[1].y, p[2].y, p[3].y);
}

static int32_t round_to_dvi(double v) { return (int32_t)lround(v / pdev.dvi2pts); }

// ref_x and ref_y are in points, unlike the DVI positions of strings and rules. When rect is given
// it receives the bounding box of the placed object.
void pdf_dev_put_image(int id, transform_info *p, double ref_x, double ref_y, pdf_rect *rect) {
  // A copy, so turning it below leaves the caller's record unchanged.
  pdf_tmatrix M = p->matrix;
  if (pdev.autorotate && text_state.dir_mode) {
    double a = M.a, b = M.b, c = M.c, d = M.d;
    // Appends a clockwise quarter turn, (x, y) to (y, -x): the identity becomes 0 -1 1 0, so the
    // image's x axis points down the page. The offsets e and f are not turned.
    M.a = b;
    M.b = -a;
    M.c = d;
    M.d = -c;
  }
  graphics_mode();
  pdf_dev_gsave();

  pdf_tmatrix M1;
  pdf_rect r;
  pdf_ximage_scale_image(id, &M1, &r, p);
  pdf_tmatrix F;
  // F applies the scaling matrix M1 first and the requested matrix M second, then moves the result
  // to the reference point. Swapping the two would scale along the wrong axes under rotation.
  F.a = M1.a * M.a + M1.b * M.c;
  F.b = M1.a * M.b + M1.b * M.d;
  F.c = M1.c * M.a + M1.d * M.c;
  F.d = M1.c * M.b + M1.d * M.d;
  F.e = ref_x + M.e + M1.e * M.a + M1.f * M.c;
  F.f = ref_y + M.f + M1.e * M.b + M1.f * M.d;
  pdf_dev_concat(&F);

  // The clip box is in the object's own coordinates, so it has to follow the concatenation of F.
  if (p->flags & INFO_DO_CLIP)
    pdf_dev_rectclip(r.llx, r.lly, r.urx - r.llx, r.ury - r.lly);

  const char *res_name = pdf_ximage_get_resname(id);
  size_t len = (size_t)snprintf(format_buffer, FORMAT_BUF_SIZE, " /%s Do", res_name);
  dev_out(format_buffer, len);

  if (rect) {
    // Must stay before pdf_dev_grestore, while F is still in effect. The values are rounded to DVI
    // units because that is what pdf_dev_set_rect takes.
    pdf_dev_set_rect(rect, round_to_dvi(r.llx), round_to_dvi(r.lly), round_to_dvi(r.urx - r.llx),
                     round_to_dvi(r.ury - r.lly), 0);
  }
  pdf_dev_grestore();
  pdf_doc_add_page_resource("XObject", res_name, pdf_ximage_get_reference(id));
}

/* ------------------------------------------------------------------ pages */

void pdf_init_device(double dvi2pts, int precision, int black_and_white) {
  pdev.motion_state = GRAPHICS_MODE;
  pdev.autorotate = 1;
  pdev.colormode = 1;
  pdev.min_bp_val = DEFAULT_MIN_BP_VAL;
  pdev.precision = 2;
  text_state.font_id = -1;
  text_state.offset = 0;
  text_state.ref_x = text_state.ref_y = 0;
  text_state.matrix.slant = 0.0;
  text_state.matrix.extend = 1.0;
  text_state.matrix.rotate = TEXT_WMODE_HH;
  text_state.bold_param = 0.0;
  text_state.dir_mode = 0;
  text_state.force_reset = 0;
  text_state.is_mb = 0;

  if (precision < 0 || precision > MAX_DEVICE_PRECISION) {
    vdd_warning("Number of decimal digits out of range [0-%d].", MAX_DEVICE_PRECISION);
    precision = precision < 0 ? 0 : MAX_DEVICE_PRECISION;
  }
  pdev.precision = precision;
  pdev.dvi2pts = dvi2pts;
  // One unit of the last printed digit, expressed in DVI units. For scaled points dvi2pts is about
  // 1.52018e-5, so precision 2 gives 657.8, rounded to 658.
  pdev.min_bp_val = (int32_t)fabs(floor(1.0 / (pow(10.0, precision) * dvi2pts) + 0.5));
  pdf_numbers_set_device_units(dvi2pts, precision);
  pdev.colormode = black_and_white ? 0 : 1;

  graphics_mode();
  pdf_color_clear_stack();
  pdf_dev_init_gstates();
  clear_font_table();
}

void pdf_close_device(void) {
  clear_font_table();
  pdf_dev_clear_gstates();
}

// Brings the recorded state in line with a fresh content stream: no font selected and an identity
// matrix. The bold setting is dropped only when newpage is nonzero.
void pdf_dev_reset_fonts(int newpage) {
  for (int i = 0; i < num_dev_fonts; i++)
    dev_fonts[i].used_on_this_page = 0;
  text_state.font_id = -1;
  text_state.matrix.slant = 0.0;
  text_state.matrix.extend = 1.0;
  text_state.matrix.rotate = TEXT_WMODE_HH;
  if (newpage)
    text_state.bold_param = 0.0;
  text_state.is_mb = 0;
}

// Passes the current stroke and fill colours of the colour stack to the graphics state.
void pdf_dev_reset_color(int force) {
  pdf_color *sc = nullptr, *fc = nullptr;
  pdf_color_get_current(&sc, &fc);
  pdf_dev_set_color(sc, PDF_COLOR_MASK_STROKE, force);
  pdf_dev_set_color(fc, PDF_COLOR_MASK_FILL, force);
}

// The page matrix is set inside its own q level, which pdf_dev_eop expects to be the only one
// left. Fonts and colours follow because the new page's stream has none selected yet.
void pdf_dev_bop(const pdf_tmatrix *M) {
  graphics_mode();
  text_state.force_reset = 0;
  pdf_dev_gsave();
  pdf_dev_concat(M);
  pdf_dev_reset_fonts(1);
  pdf_dev_reset_color(0);
  pdf_dev_reset_xgstate(0);
}

void pdf_dev_eop(void) {
  graphics_mode();
  int depth = pdf_dev_current_depth();
  // Depth 1 is the level opened by pdf_dev_bop. Anything else means unbalanced saves or restores
  // during the page, and the stack is then brought back to 0 with a warning.
  if (depth != 1) {
    vdd_warning("Unbalenced q/Q nesting...: %d", depth);
    pdf_dev_grestore_to(0);
  } else {
    pdf_dev_grestore();
  }
}

/* ------------------------------------------------- direction, parameters */

int pdf_dev_get_dirmode(void) { return text_state.dir_mode; }

// With a font selected the new angle is worked out at once and may request a Tm. Without one only
// the value is stored; reset_text_state uses it at the next BT, and dev_set_font adds the vertical
// bit.
void pdf_dev_set_dirmode(int dir_mode) {
  if (text_state.font_id >= 0 && text_state.font_id < num_dev_fonts) {
    int rotate = font_rotation(&dev_fonts[text_state.font_id], dir_mode);
    if (angle_changes(rotate, text_state.matrix.rotate))
      text_state.force_reset = 1;
    text_state.matrix.rotate = rotate;
  } else {
    text_state.matrix.rotate = pdev.autorotate ? dir_mode : 0;
  }
  text_state.dir_mode = dir_mode;
}

// Repeats the rule of font_rotation with the new setting, as that function would still read the
// old pdev.autorotate. Switching off in direction 1 takes a horizontal font from 1 to 0 and forces
// a Tm, while a vertical font stays at 5.
static void dev_set_param_autorotate(int auto_rotate) {
  int rotate;
  if (text_state.font_id >= 0 && text_state.font_id < num_dev_fonts) {
    const dev_font *font = &dev_fonts[text_state.font_id];
    int vert = font->wmode ? 1 : 0;
    rotate = (vert ? 4 : 0) | (auto_rotate ? text_state.dir_mode : vert);
  } else {
    rotate = auto_rotate ? text_state.dir_mode : 0;
  }
  if (angle_changes(rotate, text_state.matrix.rotate))
    text_state.force_reset = 1;
  text_state.matrix.rotate = rotate;
  pdev.autorotate = auto_rotate;
}

int pdf_dev_get_param(int param_type) {
  switch (param_type) {
  case PDF_DEV_PARAM_AUTOROTATE: return pdev.autorotate;
  case PDF_DEV_PARAM_COLORMODE: return pdev.colormode;
  default: _ov_abort("Unknown device parameter: %d", param_type);
  }
}

void pdf_dev_set_param(int param_type, int value) {
  switch (param_type) {
  case PDF_DEV_PARAM_AUTOROTATE: dev_set_param_autorotate(value); break;
  case PDF_DEV_PARAM_COLORMODE: pdev.colormode = value; break;
  default: _ov_abort("Unknown device parameter: %d", param_type);
  }
}

/* ------------------------------------------------------------- ActualText */

void pdf_dev_begin_actualtext(const uint16_t *unicodes, int count) {
  bool pdf_doc_encoding = true;
  for (int i = 0; i < count; i++) {
    // Codes 128 to 160 have other meanings in PDFDocEncoding than in Unicode, so a single one of
    // them switches the whole string to UTF-16.
    if (unicodes[i] > 0xFF || (unicodes[i] >= 128 && unicodes[i] <= 160)) {
      pdf_doc_encoding = false;
      break;
    }
  }
  // Ends any text object first, so that the span encloses whole BT/ET pairs; the closing call does
  // the same before EMC.
  graphics_mode();
  dev_out_str("\n/Span << /ActualText (");
  // The byte order mark FE FF tells readers that the string is UTF-16.
  if (!pdf_doc_encoding)
    dev_out("\xFE\xFF", 2);
  for (int i = 0; i < count; i++) {
    unsigned char bytes[2] = {(unsigned char)(unicodes[i] >> 8), (unsigned char)unicodes[i]};
    char out[16];
    size_t len = 0;
    // Single-byte text skips the high byte. Escaping works on bytes, not characters, because
    // either half can be a delimiter: U+2829 is the bytes ( and ) and is written as \(\). Two
    // bytes take at most 8 characters, which fits in out.
    for (int j = pdf_doc_encoding ? 1 : 0; j < 2; j++) {
      unsigned char c = bytes[j];
      if (c == '(' || c == ')' || c == '\\')
        len += (size_t)snprintf(out + len, sizeof out - len, "\\%c", c);
      else if (c < ' ')
        len += (size_t)snprintf(out + len, sizeof out - len, "\\%03o", c);
      else
        out[len++] = (char)c;
    }
    dev_out(out, len);
  }
  dev_out(") >> BDC", 8);
}

void pdf_dev_end_actualtext(void) {
  graphics_mode();
  dev_out(" EMC", 4);
}
