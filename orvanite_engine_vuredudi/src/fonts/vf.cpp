/* Virtual-font loader and packet interpreter. Packets are read whole when
 * the font is located; replaying one checks every command's parameters
 * against the end of the packet, so a short packet ends the run with a
 * message instead of reading past it. Reports about broken fonts go to the
 * process's standard error stream. */
#include "fonts/vf.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dvi/dvi.h"
#include "fonts/tfm.h"
#include "orvanite/bridge.h"
#include "vdd_utils.h"

// Command codes of DVI, most of which may also occur in packets. Commands with parameters of
// different sizes have consecutive codes, so the distance from the first plus one is the number of
// bytes: RIGHT1 + 2 takes three.
enum {
  VF_ID = 202,
  SET_CHAR_0 = 0,
  SET1 = 128,
  SET4 = 131,
  SET_RULE = 132,
  PUT1 = 133,
  PUT4 = 136,
  PUT_RULE = 137,
  NOP = 138,
  PUSH = 141,
  POP = 142,
  RIGHT1 = 143,
  W0 = 147,
  W1 = 148,
  X0 = 152,
  X1 = 153,
  DOWN1 = 157,
  Y0 = 161,
  Y1 = 162,
  Z0 = 166,
  Z1 = 167,
  FNT_NUM_0 = 171,
  FNT1 = 235,
  XXX1 = 239,
  FNT_DEF1 = 243,
  FNT_DEF4 = 246,
  PRE = 247,
  POST = 248,
  PTEXDIR = 255
};

// One font that the packets can select. font_id is the number used inside the virtual font, and
// dev_id is what dvi_locate_font returned for it. The entry owns both strings.
struct font_def {
  uint32_t font_id;
  uint32_t checksum;
  int32_t size;
  int32_t design_size;
  char *directory;
  char *name;
  int32_t tfm_id;
  int32_t dev_id;
};

// A loaded virtual font at one size. ch_pkt and pkt_len run in parallel with num_chars slots,
// indexed by character code; a null packet means there is nothing to replay.
struct vf {
  char *tex_name;
  int32_t ptsize;
  int32_t design_size;
  uint32_t num_dev_fonts, max_dev_fonts;
  font_def *dev_fonts;
  unsigned char **ch_pkt;
  uint32_t *pkt_len;
  uint32_t num_chars;
};

// The index into this table is the handle given to callers. Loading a font may move the table, so
// a vf pointer must not be kept across a call that can reach vf_locate_font.
static vf *vf_fonts = nullptr;
static int num_vf_fonts = 0, max_vf_fonts = 0;

// Forgets the table without freeing it; vf_close_all_fonts frees the contents first.
void vf_reset_global_state(void) {
  vf_fonts = nullptr;
  num_vf_fonts = max_vf_fonts = 0;
}

void vf_close_all_fonts(void) {
  for (int i = 0; i < num_vf_fonts; i++) {
    vf *v = &vf_fonts[i];
    free(v->tex_name);
    for (uint32_t j = 0; j < v->num_chars; j++)
      free(v->ch_pkt[j]);
    free(v->ch_pkt);
    free(v->pkt_len);
    for (uint32_t j = 0; j < v->num_dev_fonts; j++) {
      free(v->dev_fonts[j].directory);
      free(v->dev_fonts[j].name);
    }
    free(v->dev_fonts);
  }
  free(vf_fonts);
  vf_reset_global_state();
}

static void read_a_char_def(ov_input_handle h, int thisfont, uint32_t pkt_len, uint32_t ch) {
  vf *v = &vf_fonts[thisfont];
  if (ch >= v->num_chars) {
    // Grows by at least 256 slots, or up to ch if that lies further. From an empty table, code 65
    // gives 256 slots and code 12354 gives 12355.
    uint32_t new_size = v->num_chars + 256 > ch + 1 ? v->num_chars + 256 : ch + 1;
    v->ch_pkt = RENEW(v->ch_pkt, new_size, unsigned char *);
    v->pkt_len = RENEW(v->pkt_len, new_size, uint32_t);
    // RENEW leaves the new slots undefined, and both the free below and vf_close_all_fonts rely on
    // null for codes without a packet.
    for (uint32_t i = v->num_chars; i < new_size; i++) {
      v->ch_pkt[i] = nullptr;
      v->pkt_len[i] = 0;
    }
    v->num_chars = new_size;
  }
  // A character defined twice keeps its last packet.
  free(v->ch_pkt[ch]);
  v->ch_pkt[ch] = nullptr;
  if (pkt_len > 0) {
    unsigned char *pkt = NEW(pkt_len, unsigned char);
    if (ovstub_input_read(h, pkt, pkt_len) != (ssize_t)pkt_len) {
      free(pkt);
      _ov_abort("VF file ended prematurely.");
    }
    v->ch_pkt[ch] = pkt;
  }
  v->pkt_len[ch] = pkt_len;
}

// Reads one font definition and loads the font it names, which may itself be virtual, so this can
// lead back into vf_locate_font.
static void read_a_font_def(ov_input_handle h, int32_t font_id, int thisfont) {
  vf *v = &vf_fonts[thisfont];
  if (v->num_dev_fonts >= v->max_dev_fonts) {
    v->max_dev_fonts += 16;
    v->dev_fonts = RENEW(v->dev_fonts, v->max_dev_fonts, font_def);
  }
  font_def *dev_font = &v->dev_fonts[v->num_dev_fonts];
  // Null pointers from the start, so the entry can be freed even if a read below fails.
  memset(dev_font, 0, sizeof *dev_font);
  dev_font->font_id = (uint32_t)font_id;
  dev_font->checksum = ov_get_unsigned_quad(h);
  dev_font->size = ov_get_positive_quad(h, "VF", "font_size");
  dev_font->design_size = ov_get_positive_quad(h, "VF", "font_design_size");
  int dir_length = ov_get_unsigned_byte(h);
  int name_length = ov_get_unsigned_byte(h);
  dev_font->directory = NEW(dir_length + 1, char);
  dev_font->name = NEW(name_length + 1, char);
  /* Counted before the reads below, so a fatal read leaves nothing behind. */
  v->num_dev_fonts++;
  if (dir_length > 0 && ovstub_input_read(h, dev_font->directory, dir_length) != dir_length)
    _ov_abort("directory read failed");
  if (name_length > 0 && ovstub_input_read(h, dev_font->name, name_length) != name_length)
    _ov_abort("directory read failed");
  dev_font->directory[dir_length] = '\0';
  dev_font->name[name_length] = '\0';
  /* dvi_locate_font may load further virtual fonts and move the table. */
  char *name = NEW(name_length + 1, char);
  strcpy(name, dev_font->name);
  // The size in the file is relative to the virtual font's own size, hence the scaling by ptsize.
  int32_t size = sqxfw(v->ptsize, dev_font->size);
  int32_t tfm_id = tfm_open(name, 1);
  int32_t dev_id = dvi_locate_font(name, size);
  free(name);
  // Looked up again by index, as v and dev_font may be stale now. The last entry is still this
  // one, because nested loads append to other fonts.
  font_def *df = &vf_fonts[thisfont].dev_fonts[vf_fonts[thisfont].num_dev_fonts - 1];
  df->tfm_id = tfm_id;
  df->dev_id = dev_id;
}

// Reads font definitions and character packets until a code that is neither; POST is the regular
// end, and others are reported.
static void process_vf_file(ov_input_handle h, int thisfont) {
  bool eof = false;
  int code = 0;
  while (!eof) {
    code = ov_get_unsigned_byte(h);
    switch (code) {
    case FNT_DEF1:
    case FNT_DEF1 + 1:
    case FNT_DEF1 + 2:
    case FNT_DEF1 + 3: {
      uint32_t font_id = ov_get_unsigned_num(h, (unsigned char)(code - FNT_DEF1));
      read_a_font_def(h, (int32_t)font_id, thisfont);
      break;
    }
    default:
      // Short form: the code itself is the packet length, followed by a one-byte character code
      // and a three-byte width, which is skipped.
      if (code < 242) {
        uint32_t ch = (uint32_t)ov_get_unsigned_byte(h);
        ov_skip_bytes(3, h);
        read_a_char_def(h, thisfont, (uint32_t)code, ch);
        break;
      }
      // Long form, with four bytes each for length, character code and width; the width is again
      // skipped.
      if (code == 242) {
        uint32_t pkt_len = (uint32_t)ov_get_positive_quad(h, "VF", "pkt_len");
        uint32_t ch = ov_get_unsigned_quad(h);
        ov_skip_bytes(4, h);
        // Tested before the packet is stored, which also limits how far read_a_char_def can grow
        // the table.
        if (ch >= 0x1000000) {
          fprintf(stderr, "char=%u\n", ch);
          _ov_abort("Long character (>24 bits) in VF file.\nI can't handle long characters!\n");
        }
        read_a_char_def(h, thisfont, pkt_len, ch);
        break;
      }
      eof = true;
      break;
    }
  }
  if (code != POST)
    fprintf(stderr, "Quitting on code=%d\n", code);
}

// Returns the handle for this name and size, loading the file on first use, or -1 if there is no
// such virtual font. The same name at another size gets its own entry, since the sizes of its
// fonts depend on ptsize.
int vf_locate_font(const char *tex_name, int32_t ptsize) {
  for (int i = 0; i < num_vf_fonts; i++)
    if (!strcmp(vf_fonts[i].tex_name, tex_name) && vf_fonts[i].ptsize == ptsize)
      return i;
  ov_input_handle h = ovstub_input_open(tex_name, OV_INPUT_FORMAT_VF, 0);
  if (!h)
    h = ovstub_input_open(tex_name, OV_INPUT_FORMAT_OVF, 0);
  if (!h)
    return -1;
  if (vdd_conf.verbose_level > 0)
    fprintf(stderr, "(VF:%s", tex_name);
  if (num_vf_fonts >= max_vf_fonts) {
    max_vf_fonts += 16;
    vf_fonts = RENEW(vf_fonts, max_vf_fonts, vf);
  }
  // The entry is complete enough to be found before its definitions are read, so a nested request
  // for the same name and size gets this handle instead of loading the file again.
  int thisfont = num_vf_fonts++;
  vf *v = &vf_fonts[thisfont];
  memset(v, 0, sizeof *v);
  v->tex_name = NEW(strlen(tex_name) + 1, char);
  strcpy(v->tex_name, tex_name);
  v->ptsize = ptsize;

  if (ov_get_unsigned_byte(h) == PRE && ov_get_unsigned_byte(h) == VF_ID) {
    // k is the length of the preamble's comment, which is skipped; the checksum after it is read
    // and dropped.
    int k = ov_get_unsigned_byte(h);
    ov_skip_bytes((unsigned)k, h);
    ov_get_unsigned_quad(h);
    vf_fonts[thisfont].design_size = ov_get_positive_quad(h, "VF", "design_size");
  } else {
    fprintf(stderr, "VF file may be corrupt\n");
  }
  process_vf_file(h, thisfont);
  if (vdd_conf.verbose_level > 0)
    fprintf(stderr, ")");
  ovstub_input_close(h);
  return thisfont;
}

/* ------------------------------------------------------------- replay */

static void need(const unsigned char *p, const unsigned char *end, uint32_t n) {
  if ((uint32_t)(end - p) < n)
    _ov_abort("Premature end of DVI byte stream in VF font\n");
}

// The first byte carries the sign and the rest are shifted in: FF 38 starts as -1 and ends as
// -200. The shift is done unsigned because the value may be negative.
static int32_t signed_num(const unsigned char **pp, const unsigned char *end, int n) {
  need(*pp, end, (uint32_t)n);
  const unsigned char *p = *pp;
  int32_t v = (int8_t)p[0];
  for (int i = 1; i < n; i++)
    v = (int32_t)((uint32_t)v << 8 | p[i]);
  *pp = p + n;
  return v;
}

static uint32_t unsigned_num(const unsigned char **pp, const unsigned char *end, int n) {
  need(*pp, end, (uint32_t)n);
  const unsigned char *p = *pp;
  uint32_t v = 0;
  for (int i = 0; i < n; i++)
    v = v << 8 | p[i];
  *pp = p + n;
  return v;
}

// Selects a font by its number within the virtual font. The first matching definition wins, and an
// unknown number leaves the current font as it was.
static void vf_fnt(int32_t font_id, int vf_font) {
  vf *v = &vf_fonts[vf_font];
  for (uint32_t i = 0; i < v->num_dev_fonts; i++) {
    if ((uint32_t)font_id == v->dev_fonts[i].font_id) {
      dvi_set_font(v->dev_fonts[i].dev_id);
      return;
    }
  }
  fprintf(stderr, "Font_id: %d not found in VF\n", font_id);
}

static void vf_xxx(int32_t len, const unsigned char **pp, const unsigned char *end) {
  if (len < 0) {
    vdd_warning("VF: Special with %d bytes???", len);
    return;
  }
  if (end - *pp < len)
    _ov_abort("Premature end of DVI byte stream in VF font.");
  // The packet bytes have no terminating NUL, so a copy with one is made for the text handling
  // below.
  char *buffer = NEW(len + 1, char);
  memcpy(buffer, *pp, (size_t)len);
  buffer[len] = '\0';
  const char *p = buffer;
  while (p < buffer + len && *p == ' ')
    p++;
  // A special that starts with "Warning:" after leading spaces is a message to the user and is not
  // executed. Other specials are passed on whole, spaces included.
  if (buffer + len - p >= 8 && !memcmp(p, "Warning:", 8)) {
    if (vdd_conf.verbose_level > 0)
      vdd_warning("VF:%s", p + 8);
  } else {
    dvi_do_special(buffer, len);
  }
  free(buffer);
  *pp += len;
}

// Replays a character's packet through the dvi functions. dvi_vf_init and dvi_vf_finish bracket
// the replay, so a return after the first must call the second.
void vf_set_char(int32_t ch, int vf_font) {
  if (vf_font < 0 || vf_font >= num_vf_fonts) {
    fprintf(stderr, "vf_set_char: font: %d", vf_font);
    _ov_abort("Font not loaded\n");
  }
  // A packet starts in the first font defined by the virtual font; -1 stands for a font without
  // definitions.
  int default_font =
      vf_fonts[vf_font].num_dev_fonts > 0 ? vf_fonts[vf_font].dev_fonts[0].dev_id : -1;
  dvi_vf_init(default_font);
  vf *v = &vf_fonts[vf_font];
  if (ch < 0 || (uint32_t)ch >= v->num_chars || !v->ch_pkt[ch]) {
    fprintf(stderr, "\nchar=0x%x(%d)\n", ch, ch);
    fprintf(stderr, "Tried to set a nonexistent character in a virtual font");
    dvi_vf_finish();
    return;
  }
  /* A special in the packet may load fonts and move the table; the packet
   * itself stays where it is. */
  const unsigned char *start = v->ch_pkt[ch];
  const unsigned char *end = start + v->pkt_len[ch];
  // Copied because v may be stale once a special has run; for the same reason vf_fnt gets the
  // index and not the pointer.
  int32_t ptsize = v->ptsize;
  const unsigned char *p = start;
  while (p < end) {
    unsigned char opcode = *p++;
    if (opcode <= 127) {
      dvi_set(opcode);
      continue;
    }
    if (opcode >= FNT_NUM_0 && opcode < FNT1) {
      vf_fnt(opcode - FNT_NUM_0, vf_font);
      continue;
    }
    switch (opcode) {
    case SET1:
    case SET1 + 1:
    case SET1 + 2: dvi_set((int32_t)unsigned_num(&p, end, opcode - SET1 + 1)); break;
    case SET4:
    case PUT4: _ov_abort("Multibyte (>24 bits) character in VF packet.\nI can't handle this!");
    case SET_RULE: {
      // The packet gives the height first, while dvi_rule wants the width first. Unlike PUT_RULE,
      // SET_RULE then moves right by the width.
      int32_t height = signed_num(&p, end, 4);
      int32_t width = signed_num(&p, end, 4);
      dvi_rule(sqxfw(ptsize, width), sqxfw(ptsize, height));
      dvi_right(sqxfw(ptsize, width));
      break;
    }
    case PUT1:
    case PUT1 + 1:
    case PUT1 + 2: dvi_put((int32_t)unsigned_num(&p, end, opcode - PUT1 + 1)); break;
    case PUT_RULE: {
      int32_t height = signed_num(&p, end, 4);
      int32_t width = signed_num(&p, end, 4);
      dvi_rule(sqxfw(ptsize, width), sqxfw(ptsize, height));
      break;
    }
    case NOP: break;
    case PUSH: dvi_push(); break;
    case POP: vdd_dvi_pop(); break;
    case RIGHT1:
    case RIGHT1 + 1:
    case RIGHT1 + 2:
    case RIGHT1 + 3: dvi_right(sqxfw(ptsize, signed_num(&p, end, opcode - RIGHT1 + 1))); break;
    case W0: dvi_w0(); break;
    case W1:
    case W1 + 1:
    case W1 + 2:
    case W1 + 3: dvi_w(sqxfw(ptsize, signed_num(&p, end, opcode - W1 + 1))); break;
    case X0: dvi_x0(); break;
    case X1:
    case X1 + 1:
    case X1 + 2:
    case X1 + 3: dvi_x(sqxfw(ptsize, signed_num(&p, end, opcode - X1 + 1))); break;
    case DOWN1:
    case DOWN1 + 1:
    case DOWN1 + 2:
    case DOWN1 + 3: dvi_down(sqxfw(ptsize, signed_num(&p, end, opcode - DOWN1 + 1))); break;
    case Y0: dvi_y0(); break;
    case Y1:
    case Y1 + 1:
    case Y1 + 2:
    case Y1 + 3: dvi_y(sqxfw(ptsize, signed_num(&p, end, opcode - Y1 + 1))); break;
    case Z0: dvi_z0(); break;
    case Z1:
    case Z1 + 1:
    case Z1 + 2:
    case Z1 + 3: dvi_z(sqxfw(ptsize, signed_num(&p, end, opcode - Z1 + 1))); break;
    case FNT1:
    case FNT1 + 1:
    case FNT1 + 2:
    case FNT1 + 3: vf_fnt(signed_num(&p, end, opcode - FNT1 + 1), vf_font); break;
    case XXX1:
    case XXX1 + 1:
    case XXX1 + 2:
    case XXX1 + 3: {
      int n = opcode - XXX1 + 1;
      // Only the four-byte length is signed, so a value too large for it turns negative and is
      // caught by vf_xxx.
      int32_t len = n == 4 ? signed_num(&p, end, 4) : (int32_t)unsigned_num(&p, end, n);
      vf_xxx(len, &p, end);
      break;
    }
    case PTEXDIR: dvi_dirchg((unsigned char)unsigned_num(&p, end, 1)); break;
    // Codes such as font definitions, PRE and POST have no place inside a packet and end the run.
    default:
      fprintf(stderr, "Unexpected opcode: %d\n", opcode);
      _ov_abort("Unexpected opcode in vf file\n");
    }
  }
  dvi_vf_finish();
}
