/* The DVI/XDV page interpreter: walks the page buffer that the reader filled
 * and turns every opcode into device calls. It keeps the position registers
 * and their stack, lays out reflected (right-to-left) segments by measuring
 * them first and drawing them from their far end, and widens the current
 * link annotation's box as text is drawn.
 *
 * The buffer holds a page exactly as the scan copied it, up to its eop; every
 * read is still checked against its length so that no byte outside the page
 * is ever read. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "dvi/dvi.h"
#include "dvi/dvi_internal.h"
#include "fonts/font_stubs.h"
#include "device/pdfcolor.h"
#include "device/pdfdev.h"
#include "document/pdfdoc.h"
#include "device/pdfdraw.h"
#include "pdf/pdfobj.h"
#include "pdf/pdfparse.h"
#include "document/pdfresource.h"
#include "specials/specials.h"
#include "vdd_utils.h"

// Runs one page: dvi_do_page takes an opcode from the page buffer through take, which checks the
// length and advances the cursor, and hands it to a routine that changes the shared state in
// dvi_ip. The value of lr_mode decides what drawing and movement do: LTR draws and then moves, RTL
// moves back and then draws, and from SKIMMING up widths are just added to lr_width. The buffer
// must have been filled and dvi_interp_init must have run before the first page. Vertical
// positions grow downwards in the registers and are negated on their way to the device.
static inline bool skimming(void) { return dvi_ip.lr_mode >= SKIMMING; }

// The link-box settings and the compensation are not touched here. They have their own setters
// below.
void dvi_interp_init(void) {
  memset(&dvi_ip.regs, 0, sizeof dvi_ip.regs);
  pdf_dev_set_dirmode(0);
  dvi_ip.stack_depth = 0;
  dvi_ip.current_font = -1;
  dvi_ip.lr_mode = LTR;
  dvi_ip.lr_width = 0;
  dvi_ip.lr_width_stack_depth = 0;
  dvi_ip.num_saved_fonts = 0;
  dvi_ip.processing_page = false;
}

/* --------------------------------------------------------- buffer access */

[[noreturn]] static void premature_end(void) {
  _ov_abort("Unexpected opcode or DVI file ended prematurely");
}

// Subtracting from the length cannot wrap because the cursor stays at or below it, whereas cursor
// + n could. With 100 bytes and the cursor at 98, a request for 4 ends the run. The result points
// into the page buffer and is not a copy.
static inline const unsigned char *take(uint32_t n) {
  if (n > dvi_rd.page_buf_len - dvi_ip.cursor)
    premature_end();
  const unsigned char *p = dvi_rd.page_buffer + dvi_ip.cursor;
  dvi_ip.cursor += n;
  return p;
}

// The high byte comes first: 01 02 gives 258.
static inline uint32_t get_unsigned(int bytes) {
  const unsigned char *p = take((uint32_t)bytes);
  uint32_t v = 0;
  for (int i = 0; i < bytes; i++)
    v = (v << 8) | p[i];
  return v;
}

// Copies the sign bit of a short operand upwards, so the single byte FF gives -1 and 80 gives
// -128. Four bytes already fill the word, and a shift by 32 would be undefined.
static inline int32_t get_signed(int bytes) {
  uint32_t v = get_unsigned(bytes);
  if (bytes < 4 && (v & (1u << (bytes * 8 - 1))))
    v |= ~0u << (bytes * 8);
  return (int32_t)v;
}

/* ------------------------------------------------------------ link boxes */

static void depth_mark(void) {
  // Runs after a push or pop opcode. If a link was tagged at depth 3 and a pop leads to depth 2,
  // the box the link text stood in has ended, so the annotation is broken there. Text that follows
  // at depth 3 or deeper starts a new box.
  if (dvi_ip.link_annot && dvi_ip.marked_depth == dvi_ip.tagged_depth &&
      (int)dvi_ip.stack_depth == dvi_ip.tagged_depth - 1)
    pdf_doc_break_annot();
  dvi_ip.marked_depth = (int)dvi_ip.stack_depth;
}

// The depth test leaves out material outside the tagged box, such as page headers set while a link
// runs across pages.
int dvi_is_tracking_boxes(void) {
  return dvi_ip.tagged && dvi_ip.link_annot && dvi_ip.marked_depth >= dvi_ip.tagged_depth;
}

// Takes the depth of the last push or pop opcode, not the present stack depth. The push made by
// dvi_vf_init does not go through depth_mark and so does not disturb it.
void dvi_tag_depth(void) {
  dvi_ip.tagged_depth = dvi_ip.marked_depth;
  dvi_ip.tagged = 1;
}

void dvi_untag_depth(void) {
  dvi_ip.tagged_depth = -1;
  dvi_ip.tagged = 0;
}

void dvi_link_annot(int flag) { dvi_ip.link_annot = flag; }

// Phantom mode is not chosen here. It is entered through dvi_set_phantom_height, and a later call
// of this function replaces it.
void dvi_set_linkmode(int mode) {
  dvi_ip.link_mode = mode ? DVI_LINK_MODE_FONT : DVI_LINK_MODE_OFF;
}

void dvi_set_phantom_height(double height, double depth) {
  dvi_ip.phantom_height = height;
  dvi_ip.phantom_depth = depth;
  dvi_ip.link_mode = DVI_LINK_MODE_PHANTOM;
}

// Turns points into DVI units, so dvi2pts must already be known.
void dvi_set_compensation(double x, double y) {
  dvi_ip.compensation_x = (int32_t)lround(x / dvi_rd.dvi2pts);
  dvi_ip.compensation_y = (int32_t)lround(y / dvi_rd.dvi2pts);
}

static inline int32_t dev_x(int32_t dx) {
  return wrap_sub(wrap_add(dvi_ip.regs.h, dx), dvi_ip.compensation_x);
}
// The compensation is added before the sign is turned: v = 100 with a compensation of 5 gives
// -105.
static inline int32_t dev_y(int32_t dy) {
  return wrap_neg(wrap_add(wrap_add(dvi_ip.regs.v, dy), dvi_ip.compensation_y));
}

static void add_link_box(int32_t x, int32_t y, int32_t width, int32_t height, int32_t depth) {
  pdf_rect rect;
  pdf_dev_set_rect(&rect, x, y, width, height, depth);
  pdf_doc_expand_box(&rect);
}

// The pointer goes stale when loading another font moves the array, so it should not be kept
// across a font change.
static loaded_font_record *current_loaded_font(void) {
  if (dvi_ip.current_font < 0)
    return nullptr;
  return &dvi_rd.loaded_fonts[dvi_ip.current_font];
}

/* ------------------------------------------------------------- movement */

void dvi_right(int32_t x) {
  // While a segment is measured the position stays put and the distance goes into its width.
  if (skimming()) {
    dvi_ip.lr_width = wrap_add(dvi_ip.lr_width, x);
    return;
  }
  if (dvi_ip.lr_mode == RTL)
    x = wrap_neg(x);
  int32_t old_h = dvi_ip.regs.h, old_v = dvi_ip.regs.v;
  // The direction decides which register runs along the line: h in direction 0, v downwards in 1
  // and v upwards in 3. Other values leave the position alone.
  switch (dvi_ip.regs.d) {
  case 0: dvi_ip.regs.h = wrap_add(dvi_ip.regs.h, x); break;
  case 1: dvi_ip.regs.v = wrap_add(dvi_ip.regs.v, x); break;
  case 3: dvi_ip.regs.v = wrap_sub(dvi_ip.regs.v, x); break;
  default: break;
  }
  // Movement inside a link also widens its box, which covers the gaps between words. In font mode
  // the box is as high as the font size with no depth, and in phantom mode it takes the heights
  // that were set, converted from points.
  if (dvi_is_tracking_boxes() && dvi_ip.link_mode > DVI_LINK_MODE_OFF) {
    int32_t height = 0, depth = 0;
    if (dvi_ip.link_mode == DVI_LINK_MODE_FONT) {
      loaded_font_record *font = current_loaded_font();
      if (font) {
        height = font->size;
      } else if (vdd_conf.verbose_level > 0) {
        vdd_warning("Don't know how to calculate the box height since current font is not set...");
      }
    } else {
      height = (int32_t)(dvi_ip.phantom_height / dvi_rd.dvi2pts);
      depth = (int32_t)(dvi_ip.phantom_depth / dvi_rd.dvi2pts);
    }
    // The width is the change of the register and keeps its sign: a move from h = 500 to 400 gives
    // -100, measured from the old position.
    int32_t width = (dvi_ip.regs.d == 1 || dvi_ip.regs.d == 2) ? wrap_sub(dvi_ip.regs.v, old_v)
                                                               : wrap_sub(dvi_ip.regs.h, old_h);
    add_link_box(wrap_sub(old_h, dvi_ip.compensation_x),
                 wrap_neg(wrap_add(old_v, dvi_ip.compensation_y)), width, height, depth);
  }
}

void dvi_down(int32_t y) {
  // Movement across the line adds nothing to a segment's width, so measuring ignores it.
  if (skimming())
    return;
  switch (dvi_ip.regs.d) {
  case 0: dvi_ip.regs.v = wrap_add(dvi_ip.regs.v, y); break;
  case 1: dvi_ip.regs.h = wrap_sub(dvi_ip.regs.h, y); break;
  case 3: dvi_ip.regs.h = wrap_add(dvi_ip.regs.h, y); break;
  default: break;
  }
}

// The amount is stored even while measuring, so a later w0 in the segment counts the same distance
// on both passes. dvi_x, dvi_y and dvi_z store theirs the same way.
void dvi_w(int32_t ch) {
  dvi_ip.regs.w = ch;
  dvi_right(ch);
}
void dvi_w0(void) { dvi_right(dvi_ip.regs.w); }
void dvi_x(int32_t ch) {
  dvi_ip.regs.x = ch;
  dvi_right(ch);
}
void dvi_x0(void) { dvi_right(dvi_ip.regs.x); }
void dvi_y(int32_t ch) {
  dvi_ip.regs.y = ch;
  dvi_down(ch);
}
void dvi_y0(void) { dvi_down(dvi_ip.regs.y); }
void dvi_z(int32_t ch) {
  dvi_ip.regs.z = ch;
  dvi_down(ch);
}
void dvi_z0(void) { dvi_down(dvi_ip.regs.z); }

// Saves the direction with the position but not the font, which is why dvi_vf_init keeps the font
// on a stack of its own.
void dvi_push(void) {
  if (dvi_ip.stack_depth >= DVI_STACK_DEPTH_MAX)
    _ov_abort("DVI stack exceeded limit.");
  dvi_ip.stack[dvi_ip.stack_depth++] = dvi_ip.regs;
}

void vdd_dvi_pop(void) {
  if (dvi_ip.stack_depth == 0)
    _ov_abort("Tried to pop an empty stack.");
  dvi_ip.regs = dvi_ip.stack[--dvi_ip.stack_depth];
  // The device keeps its own copy of the direction, which has to follow the restored register.
  pdf_dev_set_dirmode(dvi_ip.regs.d);
}

static void push_lr_width(void) {
  if (dvi_ip.lr_width_stack_depth >= DVI_STACK_DEPTH_MAX)
    _ov_abort("Segment width stack exceeded limit.");
  dvi_ip.lr_width_stack[dvi_ip.lr_width_stack_depth++] = dvi_ip.lr_width;
}

static void pop_lr_width(void) {
  if (dvi_ip.lr_width_stack_depth == 0)
    _ov_abort("Tried to pop an empty segment width stack.");
  dvi_ip.lr_width = dvi_ip.lr_width_stack[--dvi_ip.lr_width_stack_depth];
}

void dvi_dirchg(unsigned char dir) {
  if (vdd_conf.verbose_level > 0)
    fprintf(stderr, "  > dvi_dirchg %d\n", dir);
  dvi_ip.regs.d = dir;
  pdf_dev_set_dirmode(dir);
}

// Position in points, without the compensation that dev_x and dev_y apply.
double dvi_dev_xpos(void) { return dvi_ip.regs.h * dvi_rd.dvi2pts; }
double dvi_dev_ypos(void) { return -(dvi_ip.regs.v * dvi_rd.dvi2pts); }

/* ------------------------------------------------------------------ fonts */

void dvi_set_font(int font_id) { dvi_ip.current_font = font_id; }

static void select_font(int32_t tex_id) {
  for (uint32_t i = 0; i < dvi_rd.num_def_fonts; i++) {
    font_def_record *d = &dvi_rd.def_fonts[i];
    if (d->tex_id != tex_id)
      continue;
    if (!d->used)
      use_font(i);
    // Read again by index, since use_font has just filled in font_id for a definition selected for
    // the first time.
    dvi_ip.current_font = dvi_rd.def_fonts[i].font_id;
    return;
  }
  _ov_abort("Tried to select a font that hasn't been defined: id=%d", tex_id);
}

// Starts the contents of a virtual character at the current point: h, v and direction carry over,
// while the four spacing registers start at zero. The nesting limit stops a virtual font that
// refers to itself. Calls must be paired with dvi_vf_finish, which restores position and font.
void dvi_vf_init(int dev_font_id) {
  dvi_push();
  dvi_ip.regs.w = dvi_ip.regs.x = dvi_ip.regs.y = dvi_ip.regs.z = 0;
  if (dvi_ip.num_saved_fonts >= VF_NESTING_MAX)
    _ov_abort("Virtual fonts nested too deeply!");
  dvi_ip.saved_fonts[dvi_ip.num_saved_fonts++] = dvi_ip.current_font;
  dvi_ip.current_font = dev_font_id;
}

void dvi_vf_finish(void) {
  vdd_dvi_pop();
  if (dvi_ip.num_saved_fonts <= 0)
    _ov_abort("Tried to pop an empty font stack");
  dvi_ip.current_font = dvi_ip.saved_fonts[--dvi_ip.num_saved_fonts];
}

/* ------------------------------------------------------------- characters */

/* The bytes of character c in a font reached through the font maps: the last
 * max(code length, minimum bytes) bytes of a 4-byte buffer that starts as
 * the font's code prefix. */
static size_t encode_char(const loaded_font_record *font, int32_t c, unsigned char wbuf[4]) {
  memcpy(wbuf, font->cprefix, 4);
  size_t len;
  uint32_t uc = (uint32_t)c;
  if (uc >= 0x10000) {
    // A character beyond 16 bits in a JFM font that is not marked unicode is written as a UTF-16
    // surrogate pair: 0x1F600 becomes D8 3D DE 00.
    if (!font->is_unicode && tfm_is_jfm(font->tfm_id)) {
      uint32_t u = uc - 0x10000;
      wbuf[0] = (unsigned char)(0xD8 | ((u >> 18) & 3));
      wbuf[1] = (unsigned char)((u >> 10) & 0xFF);
      wbuf[2] = (unsigned char)(0xDC | ((uc >> 8) & 3));
      wbuf[3] = (unsigned char)(uc & 0xFF);
    } else {
      wbuf[0] = (unsigned char)(uc >> 24);
      wbuf[1] = (unsigned char)(uc >> 16);
      wbuf[2] = (unsigned char)(uc >> 8);
      wbuf[3] = (unsigned char)uc;
    }
    len = 4;
  } else if (uc >= 256) {
    // A two-byte code replaces the third prefix byte, so the prefix counts here just when minbytes
    // asks for more than two bytes.
    wbuf[2] = (unsigned char)(uc >> 8);
    wbuf[3] = (unsigned char)uc;
    len = 2;
  } else if (font->subfont_id < 0) {
    wbuf[3] = (unsigned char)uc;
    len = 1;
  } else {
    // The byte is a position within the subfont, and the SFD table gives the 16-bit code it stands
    // for in the whole font.
    uint16_t code = lookup_sfd_record(font->subfont_id, (unsigned char)uc);
    wbuf[2] = (unsigned char)(code >> 8);
    wbuf[3] = (unsigned char)code;
    len = 2;
  }
  // Character 0x41 with an empty prefix is sent as 41 when one byte is enough and as 00 41 when
  // the font needs two.
  size_t minbytes = font->minbytes > 0 ? (size_t)font->minbytes : 1;
  if (minbytes > 4)
    minbytes = 4;
  return len > minbytes ? len : minbytes;
}

static void draw_physical_char(const loaded_font_record *font, int32_t ch, int32_t width) {
  unsigned char wbuf[4];
  size_t len = encode_char(font, ch, wbuf);
  pdf_dev_set_string(dev_x(0), dev_y(0), wbuf + 4 - len, len, width, font->font_id);
  if (dvi_is_tracking_boxes()) {
    int32_t height = sqxfw(font->size, tfm_get_fw_height(font->tfm_id, ch));
    int32_t depth = sqxfw(font->size, tfm_get_fw_depth(font->tfm_id, ch));
    add_link_box(dev_x(0), dev_y(0), width, height, depth);
  }
}

static void draw_glyph(const loaded_font_record *font, uint16_t glyph, int32_t width, int32_t dx,
                       int32_t dy, bool known_glyph) {
  unsigned char wbuf[2] = {(unsigned char)(glyph >> 8), (unsigned char)glyph};
  pdf_dev_set_string(dev_x(dx), dev_y(dy), wbuf, 2, width, font->font_id);
  // known_glyph guards the read of the metrics table. The stored depth is negative below the
  // baseline and the box wants it positive, so -200 is passed as 200.
  if (known_glyph && dvi_is_tracking_boxes()) {
    const int32_t *m = &font->glyph_metrics[3 * glyph];
    add_link_box(dev_x(dx), dev_y(dy), width, m[1], -m[2]);
  }
}

void dvi_set(int32_t ch) {
  loaded_font_record *font = current_loaded_font();
  if (!font)
    _ov_abort("No font selected!");
  int32_t width;
  if (font->type == NATIVE) {
    // A glyph outside the metrics table is skipped without moving the position.
    if (ch < 0 || ch >= font->num_glyphs) {
      vdd_warning("Invalid char for dvilua font (ignored): %04x", (unsigned)ch);
      return;
    }
    width = font->glyph_metrics[3 * ch];
  } else {
    width = sqxfw(font->size, tfm_get_fw_width(font->tfm_id, ch));
  }
  if (skimming()) {
    dvi_ip.lr_width = wrap_add(dvi_ip.lr_width, width);
    return;
  }
  // In reversed text the position is the right edge of the character. At h = 1000 with width 300
  // it moves to 700 first and the character fills 700 to 1000.
  if (dvi_ip.lr_mode == RTL)
    dvi_right(width);
  switch (font->type) {
  case NATIVE: draw_glyph(font, (uint16_t)ch, width, 0, 0, true); break;
  case VIRTUAL: vf_set_char(ch, font->font_id); break;
  case PHYSICAL: draw_physical_char(font, ch, width); break;
  default: break;
  }
  if (dvi_ip.lr_mode == LTR)
    dvi_right(width);
}

void dvi_put(int32_t ch) {
  loaded_font_record *font = current_loaded_font();
  if (!font)
    _ov_abort("No font selected!");
  if (skimming())
    return;
  switch (font->type) {
  case VIRTUAL: vf_set_char(ch, font->font_id); break;
  case PHYSICAL:
    draw_physical_char(font, ch, sqxfw(font->size, tfm_get_fw_width(font->tfm_id, ch)));
    break;
  default: break;
  }
}

/* ------------------------------------------------------------------ rules */

void dvi_rule(int32_t width, int32_t height) {
  // An empty or negative rule draws nothing, yet do_setrule still moves by its width.
  if (width <= 0 || height <= 0)
    return;
  int32_t X = dev_x(0), Y = dev_y(0);
  switch (dvi_ip.regs.d) {
  case 0: pdf_dev_set_rule(X, Y, width, height); break;
  // In vertical directions the rule's width runs along the line, so the two sides change places.
  // With X = 0, Y = -100, width 30 and height 4 the rectangle starts at (0, -130) and is 4 wide
  // and 30 high.
  case 1: pdf_dev_set_rule(X, wrap_sub(Y, width), height, width); break;
  case 3: pdf_dev_set_rule(wrap_sub(X, height), Y, height, width); break;
  default: break;
  }
}

static void do_setrule(void) {
  // The height comes before the width in the file. Both are read in every mode so that the cursor
  // gets past them.
  int32_t height = get_signed(4);
  int32_t width = get_signed(4);
  switch (dvi_ip.lr_mode) {
  case LTR:
    dvi_rule(width, height);
    dvi_right(width);
    break;
  case RTL:
    dvi_right(width);
    dvi_rule(width, height);
    break;
  default: dvi_ip.lr_width = wrap_add(dvi_ip.lr_width, width); break;
  }
}

static void do_putrule(void) {
  int32_t height = get_signed(4);
  int32_t width = get_signed(4);
  switch (dvi_ip.lr_mode) {
  case LTR: dvi_rule(width, height); break;
  case RTL:
    // dvi_right mirrors both moves, so the position ends where it began: with width 300, from 1000
    // to 700 for drawing and back to 1000.
    dvi_right(width);
    dvi_rule(width, height);
    dvi_right(wrap_neg(width));
    break;
  default: break;
  }
}

/* --------------------------------------------------------------- specials */

void dvi_do_special(const void *buffer, int32_t size) {
  // Leaves text mode first, since a special may write graphics operators of its own.
  graphics_mode();
  double x_user = dvi_ip.regs.h * dvi_rd.dvi2pts;
  double y_user = -dvi_ip.regs.v * dvi_rd.dvi2pts;
  int is_drawable = 0;
  pdf_rect rect;
  memset(&rect, 0, sizeof rect);
  const char *p = (const char *)buffer;
  // A special that fails does not stop the page. One that drew something widens the link box by
  // the rectangle it reported.
  if (spc_exec_special(p, size, x_user, y_user, dvi_rd.mag_factor, &is_drawable, &rect) < 0) {
    if (vdd_conf.verbose_level > 0)
      dump(p, p + size);
  } else if (is_drawable && dvi_is_tracking_boxes()) {
    pdf_doc_expand_box(&rect);
  }
}

static void do_xxx(int bytes) {
  int32_t size = bytes == 4 ? get_signed(4) : (int32_t)get_unsigned(bytes);
  if (size < 0) {
    vdd_warning("DVI: Special with %d bytes???", size);
    return;
  }
  // The bytes are taken while measuring too, or the text would be read as opcodes. It runs on the
  // drawing pass alone, so a special inside a reflected segment takes effect once.
  const unsigned char *text = take((uint32_t)size);
  if (!skimming())
    dvi_do_special(text, size);
}

/* ------------------------------------------------------------- glyph runs */

static void do_glyphs(bool with_text) {
  loaded_font_record *font = current_loaded_font();
  if (!font)
    _ov_abort("No font selected!");
  // The text is a count of 16-bit units followed by the units, high byte first. It becomes the
  // actual text of the run and has no part in placing the glyphs.
  if (with_text) {
    uint32_t n = get_unsigned(2);
    const unsigned char *text = take(2 * n);
    if (!skimming()) {
      uint16_t *units = NEW(n > 0 ? n : 1, uint16_t);
      for (uint32_t i = 0; i < n; i++)
        units[i] = (uint16_t)((text[2 * i] << 8) | text[2 * i + 1]);
      pdf_dev_begin_actualtext(units, (int)n);
      free(units);
    }
  }
  int32_t width = get_signed(4);
  if (skimming()) {
    dvi_ip.lr_width = wrap_add(dvi_ip.lr_width, width);
    uint32_t k = get_unsigned(2);
    // Ten bytes per glyph: eight for its offset and two for its number.
    take(k * 10);
    return;
  }
  if (dvi_ip.lr_mode == RTL)
    dvi_right(width);
  // All the offsets come first, then all the glyph numbers. The offsets are relative to the start
  // of the run, so the position does not change between glyphs.
  uint32_t k = get_unsigned(2);
  const unsigned char *positions = take(k * 8);
  const unsigned char *glyphs = take(k * 2);

  // 0xFF000080 is pure red at about half opacity. The colour goes through the colour stack and the
  // opacity through the graphics state resource that use_font defined.
  if (font->has_color) {
    pdf_color color;
    uint32_t c = font->rgba_color;
    pdf_color_rgbcolor(&color, ((c >> 24) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0,
                       ((c >> 8) & 0xFF) / 255.0);
    pdf_color_push(&color, &color);
    if (font->xgs_id >= 0) {
      char resname[16];
      // The index makes the name distinct for each loaded font. Seven letters, eight hex digits
      // and the final zero fill the 16 bytes exactly.
      snprintf(resname, sizeof resname, "Xtx_Gs_%08x", (unsigned)dvi_ip.current_font);
      pdf_doc_add_page_resource("ExtGState", resname, pdf_get_resource_reference(font->xgs_id));
      graphics_mode();
      // The saved state keeps the opacity from reaching whatever follows the run. It is restored
      // below, before the colour is popped.
      pdf_dev_gsave();
      char content[32];
      int len = snprintf(content, sizeof content, " /%s gs ", resname);
      pdf_doc_add_page_content(content, (unsigned)len);
    }
  }

  for (uint32_t i = 0; i < k; i++) {
    const unsigned char *pos = positions + 8 * i;
    int32_t dx = (int32_t)(((uint32_t)pos[0] << 24) | ((uint32_t)pos[1] << 16) |
                           ((uint32_t)pos[2] << 8) | pos[3]);
    int32_t dy = (int32_t)(((uint32_t)pos[4] << 24) | ((uint32_t)pos[5] << 16) |
                           ((uint32_t)pos[6] << 8) | pos[7]);
    uint32_t g = ((uint32_t)glyphs[2 * i] << 8) | glyphs[2 * i + 1];
    if (g < font->num_glyphs) {
      uint32_t shifted = g + (uint32_t)font->glyph_shift;
      /* The shift can point one past the metrics of the last glyph. */
      bool known = shifted < font->num_glyphs;
      int32_t glyph_width = known ? font->glyph_metrics[3 * shifted] : 0;
      draw_glyph(font, (uint16_t)shifted, glyph_width, dx, dy, known);
    } else {
      // A number past the font's count is still sent, with zero width and without a link box.
      draw_glyph(font, (uint16_t)g, 0, dx, dy, false);
    }
  }

  if (font->has_color) {
    if (font->xgs_id >= 0) {
      graphics_mode();
      pdf_dev_grestore();
    }
    pdf_color_pop();
  }
  if (with_text)
    pdf_dev_end_actualtext();
  if (dvi_ip.lr_mode == LTR)
    dvi_right(width);
}

/* ------------------------------------------------------ reflected segments */

static void do_begin_reflect(void) {
  // Segments inside one being measured are just counted. Their widths add to the outer one
  // whatever their direction.
  if (skimming()) {
    dvi_ip.lr_mode++;
    return;
  }
  // What is needed to come back here for the drawing pass: direction, font and place in the
  // buffer.
  dvi_ip.lr_state.lr_mode = dvi_ip.lr_mode;
  dvi_ip.lr_state.font = dvi_ip.current_font;
  dvi_ip.lr_state.cursor = dvi_ip.cursor;
  dvi_ip.lr_width = 0;
  dvi_ip.lr_mode = SKIMMING;
}

static void do_end_reflect(void) {
  switch (dvi_ip.lr_mode) {
  case LTR:
  case RTL:
    // End of the drawing pass. The reflected text ran back to the segment's near edge, so the
    // position now jumps over its width to the far edge, where the surrounding text goes on.
    pop_lr_width();
    dvi_right(wrap_neg(dvi_ip.lr_width));
    dvi_ip.lr_mode = 1 - dvi_ip.lr_mode;
    break;
  case SKIMMING:
    // End of the measuring pass: go back to the segment's start and read it again in the opposite
    // direction. For a segment of width 300 met at h = 1000 in LTR, the position moves to 1300,
    // the text is drawn back to 1000, and the second end_reflect leaves it at 1300.
    dvi_ip.current_font = dvi_ip.lr_state.font;
    dvi_ip.cursor = dvi_ip.lr_state.cursor;
    // Must be set before the move, because dvi_right mirrors by the new mode: -300 in RTL moves
    // 300 to the right.
    dvi_ip.lr_mode = 1 - dvi_ip.lr_state.lr_mode;
    dvi_right(wrap_neg(dvi_ip.lr_width));
    // Kept on a stack because a segment nested in this one measures itself with the same lr_width.
    push_lr_width();
    break;
  default: dvi_ip.lr_mode--; break;
  }
}

/* ------------------------------------------------------------------ pages */

static void do_bop(void) {
  if (dvi_ip.processing_page)
    _ov_abort("Got a bop in the middle of a page!");
  // Ten 4-byte counts and the 4-byte back pointer, none of them needed for drawing.
  take(44);
  memset(&dvi_ip.regs, 0, sizeof dvi_ip.regs);
  pdf_dev_set_dirmode(0);
  dvi_ip.stack_depth = 0;
  dvi_ip.current_font = -1;
  dvi_ip.processing_page = true;
  pdf_doc_begin_page(dvi_rd.mag_factor, dvi_ip.origin_x, dvi_ip.origin_y);
  spc_exec_at_begin_page();
}

/* Streaming input: after an eop either another page or the postamble
 * follows; the postamble ends the page loop. */
static void check_stream_end(void) {
  // Looks one byte ahead. Anything but the postamble is put back for the next page scan to find.
  int c = ovstub_input_getc(dvi_rd.handle);
  if (c != POST) {
    if (c >= 0)
      ovstub_input_ungetc(dvi_rd.handle, c);
    return;
  }
  // Six 4-byte fields, then the 2-byte stack depth and page count.
  ov_skip_bytes(28, dvi_rd.handle);
  for (;;) {
    int code = ov_get_unsigned_byte(dvi_rd.handle);
    if (code == POST_POST)
      break;
    if (code >= FNT_DEF1 && code <= FNT_DEF4) {
      // Passes the font number, which is one to four bytes long depending on the opcode. The
      // definitions repeated here are stepped over, not loaded.
      ov_skip_bytes((unsigned)(code - FNT_DEF1 + 1), dvi_rd.handle);
      skip_fntdef();
    } else if (code == XDV_NATIVE_FONT_DEF) {
      ov_skip_bytes(4, dvi_rd.handle);
      skip_native_font_def();
    } else {
      _ov_abort("Unexpected op code (%u) in postamble", (unsigned)code);
    }
  }
  // The pointer back to the postamble, which is of no use in a stream.
  ov_skip_bytes(4, dvi_rd.handle);
  int id = ov_get_unsigned_byte(dvi_rd.handle);
  if (id != DVI_ID && id != DVIV_ID && id != XDV_ID_OLD && id != XDV_ID) {
    vdd_message("DVI ID = %d\n", id);
    _ov_abort("Something is wrong. Are you sure this is a DVI file?");
  }
  dvi_rd.post_id_byte = id;
  // The two ids must agree, with one exception: a preamble id of 2 may close with 3. A direction
  // opcode on some page makes that 3 compulsory.
  if (dvi_rd.pre_id_byte != id && !(dvi_rd.pre_id_byte == DVI_ID && id == DVIV_ID))
    _ov_abort("Inconsistent DVI id_bytes %d (pre) and %d (post)", dvi_rd.pre_id_byte, id);
  if (dvi_rd.pre_id_byte == id && id != DVIV_ID && dvi_rd.ptex_dir_seen)
    _ov_abort("Saw opcode %i in DVI file not for Ascii pTeX", PTEXDIR);
  dvi_rd.num_pages = 0;
}

static void do_eop(void) {
  // Each push on the page must have met its pop by now. The specials' end hook runs while the page
  // is still open, and the input is read further once the page is finished.
  dvi_ip.processing_page = false;
  if (dvi_ip.stack_depth != 0)
    _ov_abort("DVI stack depth is not zero at end of page");
  spc_exec_at_end_page();
  pdf_doc_end_page();
  if (dvi_rd.streaming)
    check_stream_end();
}

// Draws the page held in the buffer and returns at its eop. The buffer has to be filled beforehand
// by dvi_scan_specials.
void dvi_do_page(double page_paper_height, double hmargin, double vmargin) {
  dvi_ip.origin_x = hmargin;
  // The device measures from the bottom of the paper: a height of 842 and a margin of 72 put the
  // origin at 770.
  dvi_ip.origin_y = page_paper_height - vmargin;
  dvi_ip.stack_depth = 0;
  dvi_ip.cursor = 0;
  const bool xetex = vdd_conf.compat_mode == 2;

  for (;;) {
    int opcode = *take(1);
    if (opcode <= SET_CHAR_127) {
      dvi_set(opcode);
      continue;
    }
    if (opcode >= FNT_NUM_0 && opcode <= FNT_NUM_63) {
      select_font(opcode - FNT_NUM_0);
      continue;
    }
    switch (opcode) {
    case SET1:
    case SET2:
    case SET3: dvi_set((int32_t)get_unsigned(opcode - SET1 + 1)); break;
    case SET4:
    case PUT4: _ov_abort("Multibyte (>24 bits) character not supported!");
    case SET_RULE: do_setrule(); break;
    case PUT1:
    case PUT2:
    case PUT3: dvi_put((int32_t)get_unsigned(opcode - PUT1 + 1)); break;
    case PUT_RULE: do_putrule(); break;
    case NOP:
    // No operands are skipped for font definitions, so the buffer must hold their opcodes alone.
    // Operands left in it would run as opcodes.
    case FNT_DEF1:
    case FNT_DEF2:
    case FNT_DEF3:
    case FNT_DEF4: break;
    case XDV_NATIVE_FONT_DEF:
      if (!xetex)
        _ov_abort("DVI opcode %i only valid for XeTeX", opcode);
      break;
    case BOP: do_bop(); break;
    case EOP: do_eop(); return;
    case PUSH:
      dvi_push();
      // What happens between push and pop does not move the text on, so the measured width is
      // saved and restored with the position. A width of 200 is 200 again after the pop, whatever
      // was added in between.
      if (skimming())
        push_lr_width();
      depth_mark();
      break;
    case POP:
      vdd_dvi_pop();
      if (skimming())
        pop_lr_width();
      depth_mark();
      break;
    case RIGHT1:
    case RIGHT2:
    case RIGHT3:
    case RIGHT4: dvi_right(get_signed(opcode - RIGHT1 + 1)); break;
    case W0: dvi_w0(); break;
    case W1:
    case W2:
    case W3:
    case W4: dvi_w(get_signed(opcode - W1 + 1)); break;
    case X0: dvi_x0(); break;
    case X1:
    case X2:
    case X3:
    case X4: dvi_x(get_signed(opcode - X1 + 1)); break;
    case DOWN1:
    case DOWN2:
    case DOWN3:
    case DOWN4: dvi_down(get_signed(opcode - DOWN1 + 1)); break;
    case Y0: dvi_y0(); break;
    case Y1:
    case Y2:
    case Y3:
    case Y4: dvi_y(get_signed(opcode - Y1 + 1)); break;
    case Z0: dvi_z0(); break;
    case Z1:
    case Z2:
    case Z3:
    case Z4: dvi_z(get_signed(opcode - Z1 + 1)); break;
    case FNT1:
    case FNT2:
    case FNT3:
    // The cast gives the number the signed type of tex_id, against which select_font compares it.
    case FNT4: select_font((int32_t)get_unsigned(opcode - FNT1 + 1)); break;
    case XXX1:
    case XXX2:
    case XXX3:
    case XXX4: do_xxx(opcode - XXX1 + 1); break;
    case PRE:
    case POST_POST: _ov_abort("Unexpected preamble or postamble in dvi file");
    case POST:
      // In a stream a postamble in place of a bop means there are no more pages, and the zero
      // count reports that. Inside a page it is an error.
      if (dvi_rd.streaming && !dvi_ip.processing_page) {
        dvi_rd.num_pages = 0;
        return;
      }
      _ov_abort("Unexpected preamble or postamble in dvi file");
    case BEGIN_REFLECT:
      if (!xetex)
        _ov_abort("DVI opcode %i only valid for XeTeX", opcode);
      do_begin_reflect();
      break;
    case END_REFLECT:
      if (!xetex)
        _ov_abort("DVI opcode %i only valid for XeTeX", opcode);
      do_end_reflect();
      break;
    case XDV_GLYPHS:
    case XDV_TEXT_AND_GLYPHS:
      if (!xetex)
        _ov_abort("DVI opcode %i only valid for XeTeX", opcode);
      do_glyphs(opcode == XDV_TEXT_AND_GLYPHS);
      break;
    case PTEXDIR:
      if (!dvi_rd.is_ptex)
        _ov_abort("DVI opcode %i only valid for Ascii pTeX", opcode);
      // Remembered for check_stream_end, which refuses the file if its closing id does not allow
      // this opcode.
      dvi_rd.ptex_dir_seen = true;
      dvi_dirchg((unsigned char)get_unsigned(1));
      break;
    default: premature_end();
    }
  }
}
