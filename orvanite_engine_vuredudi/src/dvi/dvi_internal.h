/* State and opcodes shared by the DVI reader (dvi.cpp), the page
 * interpreter (dvi_page.cpp) and font loading (dvi_fonts.cpp). Not for use
 * outside these three files. */
#pragma once

#include <stdint.h>

#include "dvi/dvi.h"
#include "orvanite/bridge.h"

// clang-format off
/* Opcodes of DVI and its XDV extension. */
enum {
  SET_CHAR_0 = 0, SET_CHAR_127 = 127,
  SET1 = 128, SET2, SET3, SET4,
  SET_RULE = 132,
  PUT1 = 133, PUT2, PUT3, PUT4,
  PUT_RULE = 137,
  NOP = 138, BOP = 139, EOP = 140, PUSH = 141, POP = 142,
  RIGHT1 = 143, RIGHT2, RIGHT3, RIGHT4,
  W0 = 147, W1, W2, W3, W4,
  X0 = 152, X1, X2, X3, X4,
  DOWN1 = 157, DOWN2, DOWN3, DOWN4,
  Y0 = 161, Y1, Y2, Y3, Y4,
  Z0 = 166, Z1, Z2, Z3, Z4,
  FNT_NUM_0 = 171, FNT_NUM_63 = 234,
  FNT1 = 235, FNT2, FNT3, FNT4,
  XXX1 = 239, XXX2, XXX3, XXX4,
  FNT_DEF1 = 243, FNT_DEF2, FNT_DEF3, FNT_DEF4,
  PRE = 247, POST = 248, POST_POST = 249,
  BEGIN_REFLECT = 250, END_REFLECT = 251,
  XDV_NATIVE_FONT_DEF = 252, XDV_GLYPHS = 253, XDV_TEXT_AND_GLYPHS = 254,
  PTEXDIR = 255
};
// clang-format on

/* Identification bytes and the end-of-file padding. */
enum { DVI_ID = 2, DVIV_ID = 3, XDV_ID_OLD = 6, XDV_ID = 7, PADDING = 223 };

/* Flags of an XDV native font definition. */
enum {
  XDV_FLAG_VERTICAL = 0x0100,
  XDV_FLAG_COLORED = 0x0200,
  XDV_FLAG_EXTEND = 0x1000,
  XDV_FLAG_SLANT = 0x2000,
  XDV_FLAG_EMBOLDEN = 0x4000
};

enum {
  DVI_STACK_DEPTH_MAX = 256,
  DVI_FONT_ALLOC_STEP = 16,
  VF_NESTING_MAX = 16,
  BOP_SIZE = 45,                    /* opcode, ten counts, back pointer */
  XDV_NATIVE_DESIGN_SIZE = 0xA0000, /* 10pt */
  PASSWORD_COPY_MAX = 126
};

/* The page buffer starts with this much room and always keeps it spare
 * after growing; it never grows past the limit. */
static const uint32_t DVI_PAGE_BUF_CHUNK = 0x10000;
static const uint32_t DVI_PAGE_BUF_LIMIT = 0x7FFFFFFFu;

struct dvi_reader_state {
  ov_input_handle handle;
  uint32_t file_size;
  int pre_id_byte;
  int post_id_byte;
  int is_ptex;
  bool ptex_dir_seen;
  uint32_t unit_num, unit_den, mag, media_height, media_width;
  uint32_t stackdepth;
  double mag_factor;
  double dvi2pts;
  char comment[257];
  uint32_t num_pages;
  uint32_t *page_loc;
  font_def_record *def_fonts;
  uint32_t num_def_fonts, max_def_fonts;
  loaded_font_record *loaded_fonts;
  uint32_t num_loaded_fonts, max_loaded_fonts;
  unsigned char *page_buffer;
  uint32_t page_buf_len;  /* bytes of the current page */
  uint32_t page_buf_size; /* allocated */
  int32_t last_page_scanned;
  bool in_page;
  bool streaming;
  int linear_fonts;
};

struct dvi_registers {
  int32_t h, v, w, x, y, z, d;
};

/* Reading directions of reflected segments; values from SKIMMING up count
 * nested segments being measured. */
enum { LTR = 0, RTL = 1, SKIMMING = 2 };

struct dvi_interp_state {
  dvi_registers regs;
  dvi_registers stack[DVI_STACK_DEPTH_MAX];
  uint32_t stack_depth;
  int current_font;
  uint32_t cursor;           /* into the page buffer */
  double origin_x, origin_y; /* points */
  bool processing_page;

  int lr_mode;
  int32_t lr_width;
  int32_t lr_width_stack[DVI_STACK_DEPTH_MAX];
  uint32_t lr_width_stack_depth;
  struct {
    int lr_mode;
    int font;
    uint32_t cursor;
  } lr_state;

  int saved_fonts[VF_NESTING_MAX];
  int num_saved_fonts;

  int link_annot;
  int tagged;
  int tagged_depth;
  int marked_depth;
  int link_mode;
  double phantom_height, phantom_depth;
  int32_t compensation_x, compensation_y;
};

/* Position arithmetic wraps like the 32-bit registers of the format instead
 * of overflowing: a hostile file may move anywhere. */
static inline int32_t wrap_add(int32_t a, int32_t b) {
  return (int32_t)((uint32_t)a + (uint32_t)b);
}
static inline int32_t wrap_sub(int32_t a, int32_t b) {
  return (int32_t)((uint32_t)a - (uint32_t)b);
}
static inline int32_t wrap_neg(int32_t a) { return (int32_t)(0u - (uint32_t)a); }

extern dvi_reader_state dvi_rd;
extern dvi_interp_state dvi_ip;

/* dvi_page.cpp: clears the registers, direction, stack and current font. */
void dvi_interp_init(void);
/* dvi_fonts.cpp: loads a font definition (index into dvi_rd.def_fonts). */
void use_font(uint32_t def_index);
/* dvi.cpp: step over a font definition after its opcode and number. */
void skip_fntdef(void);
void skip_native_font_def(void);
/* dvi.cpp: frees what an aborted run left behind. */
void dvi_release_leftovers(void);
