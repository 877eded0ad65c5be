/* The PostScript subset of inline PostScript specials.
 *
 * No PostScript interpreter runs here: a fixed set of operators and the
 * MetaPost output abbreviations act directly on the graphics state of the
 * PDF output, with an operand stack of PDF objects. The operand stack and
 * the font stack carry over between the specials of one page (a figure may
 * push operands in one special and use them in the next) and are emptied at
 * the end of every page. */

#include "device/mpost.h"

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fonts/font_stubs.h"
#include "device/pdfcolor.h"
#include "device/pdfdev.h"
#include "document/pdfdoc.h"
#include "pdf/pdfobj.h"
#include "pdf/pdfparse.h"
#include "vdd_utils.h"

namespace {

// Runs the text of an inline special as a small PostScript program. mps_exec_inline sets the
// current point and calls mp_parse_body, which pushes literals on the operand stack and hands bare
// words to do_operator; that pops operands, drives the PDF device and pushes results. Some
// abbreviations go through run_text, which feeds replacement text back to mp_parse_body on the
// same stack. The static mps holds both stacks, the open figure and the direction mode, and
// mps_eop_cleanup empties the stacks when a page ends. A nonzero result stops the parse.
constexpr int PS_STACK_SIZE = 1024;
constexpr int FONT_STACK_SIZE = 256;
constexpr int DASH_MAX = 16;
/* Longest number text handed to strtod; the special's text is not
 * NUL-terminated, so numbers are copied out first. */
constexpr int NUMBER_TEXT_MAX = 127;

// One level of the font stack. font_name is the entry's own heap copy, so two levels must not
// share a pointer.
struct mp_font {
  char *font_name;
  int font_id; /* device font, -1 when none */
  int tfm_id;  /* -1 when none */
  int subfont_id;
  double pt_size;
};

// State kept between specials. Objects below top_stack belong to the stack, and currentfont
// indexes the font entry in use, starting at 0.
struct {
  int translate_origin;
  int top_stack;
  pdf_obj *stack[PS_STACK_SIZE];
  mp_font font_stack[FONT_STACK_SIZE];
  int currentfont;
  /* gsave beyond the font stack keeps using its last entry; this counts
   * those levels so that grestore stays balanced. */
  int font_overflow;
  // Set by mps_exec_inline on each run: 2 when the device's direction mode is nonzero, otherwise
  // 1. Only the rotate operator reads it.
  int mp_cmode;
  struct {
    int in_tfig;
    int xobj_id;
    int count;
    transform_info p;
  } tfig;
} mps;

enum { ERR_FAIL = 1, ERR_MINUS = -1 };

// Frees the name, so the entry must hold either a null or an owned pointer on entry. The ids
// become -1 because the tests elsewhere accept 0 as a valid id.
void clear_mp_font_struct(mp_font *font) {
  free(font->font_name);
  font->font_name = NULL;
  font->font_id = -1;
  font->tfm_id = -1;
  font->subfont_id = -1;
  font->pt_size = 0.0;
}

mp_font *current_font(void) {
  return mps.currentfont >= 0 ? &mps.font_stack[mps.currentfont] : NULL;
}

// Replaces the current entry in place. Failure to find a device font aborts, so the only value
// returned is 0.
int mp_setfont(const char *font_name, double pt_size) {
  mp_font *font = current_font();
  const char *name = font_name;
  int subfont_id = -1;
  fontmap_rec *mrec = pdf_lookup_fontmap_record(font_name);
  if (mrec && mrec->charmap.sfd_name && mrec->charmap.subfont_id)
    subfont_id = sfd_load_record(mrec->charmap.sfd_name, mrec->charmap.subfont_id);
  // The device font is looked up under the mapped name, while the TFM and the stored name keep the
  // name the special used.
  if (mrec && mrec->map_name)
    name = mrec->map_name;

  // The old name is freed before font_name is read again, so a caller must not pass the current
  // entry's own string.
  free(font->font_name);
  size_t n = strlen(font_name) + 1;
  font->font_name = NEW(n, char);
  memcpy(font->font_name, font_name, n);
  font->subfont_id = subfont_id;
  font->pt_size = pt_size;
  // A negative result is accepted here: do_show can still set the text, but without a width to
  // advance by.
  font->tfm_id = tfm_open(font_name, 0);
  font->font_id = pdf_dev_locate_font(name, (int32_t)(pt_size * dev_unit_dviunit()));
  if (font->font_id < 0)
    _ov_abort("MPOST: No physical font assigned for \"%s\".", font_name);
  return 0;
}

// Called for gsave. Entries 0 to 255 are used, so the 256th nested gsave of a page is the first
// one that is only counted.
void save_font(void) {
  if (mps.currentfont >= FONT_STACK_SIZE - 1) {
    mps.font_overflow++;
    return;
  }
  mp_font *current = &mps.font_stack[mps.currentfont];
  mp_font *next = &mps.font_stack[++mps.currentfont];
  // The entry must not carry a stale pointer, since clear_mp_font_struct frees whatever it finds.
  next->font_name = NULL;
  clear_mp_font_struct(next);
  // Only a usable font is inherited; otherwise the new level starts with no font. The name is
  // duplicated so that restore_font can free it without touching the level below.
  if (current->font_name && current->font_id >= 0) {
    size_t n = strlen(current->font_name) + 1;
    next->font_name = NEW(n, char);
    memcpy(next->font_name, current->font_name, n);
    next->font_id = current->font_id;
    next->tfm_id = current->tfm_id;
    next->subfont_id = current->subfont_id;
    next->pt_size = current->pt_size;
  }
}

// Undoes save_font in reverse order: counted levels go first, then real entries. At entry 0 the
// font is cleared but the index stays, so an extra grestore leaves no font set and does not
// underflow.
void restore_font(void) {
  if (mps.font_overflow > 0) {
    mps.font_overflow--;
    return;
  }
  clear_mp_font_struct(&mps.font_stack[mps.currentfont]);
  if (mps.currentfont > 0)
    mps.currentfont--;
}

void clear_fonts(void) {
  // Entries above currentfont were already cleared when restore_font left them, so walking down
  // from the current one is enough.
  for (int i = mps.currentfont; i >= 0; i--)
    clear_mp_font_struct(&mps.font_stack[i]);
  mps.currentfont = 0;
  mps.font_overflow = 0;
}

/* ------------------------------------------------------ operand stack */

int PUSH(pdf_obj *o) {
  // The stack takes over the object whether or not there is room, so a caller must not release it
  // after a failed push.
  if (mps.top_stack >= PS_STACK_SIZE) {
    vdd_warning("PS stack overflow including MetaPost file or inline PS code");
    pdf_release_obj(o);
    return ERR_FAIL;
  }
  mps.stack[mps.top_stack++] = o;
  return 0;
}

// Passes ownership to the caller, who has to release the object or push it again; null when the
// stack is empty.
pdf_obj *POP(void) { return mps.top_stack > 0 ? mps.stack[--mps.top_stack] : NULL; }

// The object stays owned by the stack and must not be released through this pointer.
pdf_obj *TOP(void) { return mps.top_stack > 0 ? mps.stack[mps.top_stack - 1] : NULL; }

void do_clear(void) {
  while (mps.top_stack > 0)
    pdf_release_obj(POP());
}

/* Pops count numbers; the topmost becomes the last value. */
int pop_get_numbers(double *values, int count) {
  // Fills the array from its end so that values keep the order in which they were written: for "10
  // 20 moveto", values[1] gets 20 first, then values[0] gets 10. On failure the operands already
  // popped are gone and the array is only partly filled, so callers use it only after a 0 result.
  while (count-- > 0) {
    pdf_obj *tmp = POP();
    if (!tmp) {
      vdd_warning("mpost: Stack underflow.");
      return ERR_FAIL;
    }
    if (pdf_obj_typeof(tmp) != PDF_NUMBER) {
      vdd_warning("mpost: Not a number!");
      pdf_release_obj(tmp);
      return ERR_FAIL;
    }
    values[count] = pdf_number_value(tmp);
    pdf_release_obj(tmp);
  }
  return 0;
}

int push_number(double value) { return PUSH(pdf_new_number(value)); }

// Reads the first count entries as numbers and ignores further ones. It releases the array on
// every path, so callers hand over a popped object and forget it.
int cvr_array(pdf_obj *array, double *values, int count) {
  if (pdf_obj_typeof(array) != PDF_ARRAY) {
    vdd_warning("mpost: Not an array!");
    pdf_release_obj(array);
    return ERR_FAIL;
  }
  while (count-- > 0) {
    // The element still belongs to the array, which is why only the array is released.
    pdf_obj *tmp = pdf_get_array(array, count);
    if (pdf_obj_typeof(tmp) != PDF_NUMBER) {
      vdd_warning("mpost: Not a number!");
      pdf_release_obj(array);
      return ERR_FAIL;
    }
    values[count] = pdf_number_value(tmp);
  }
  pdf_release_obj(array);
  return 0;
}

// Checks the shape that new_font_dict builds, so that scalefont and setfont can read FontName and
// FontScale without testing them again.
int is_fontdict(pdf_obj *dict) {
  if (pdf_obj_typeof(dict) != PDF_DICT)
    return 0;
  pdf_obj *tmp = pdf_lookup_dict(dict, "Type");
  if (pdf_obj_typeof(tmp) != PDF_NAME || strcmp(pdf_name_value(tmp), "Font"))
    return 0;
  tmp = pdf_lookup_dict(dict, "FontName");
  if (pdf_obj_typeof(tmp) != PDF_NAME)
    return 0;
  tmp = pdf_lookup_dict(dict, "FontScale");
  return pdf_obj_typeof(tmp) == PDF_NUMBER;
}

// Stands in for a PostScript font object: it carries just a name and a size, and no font is opened
// until setfont.
pdf_obj *new_font_dict(const char *name, double scale) {
  pdf_obj *font_dict = pdf_new_dict();
  pdf_add_dict(font_dict, pdf_new_name("Type"), pdf_new_name("Font"));
  pdf_add_dict(font_dict, pdf_new_name("FontName"), pdf_new_name(name));
  pdf_add_dict(font_dict, pdf_new_name("FontScale"), pdf_new_number(scale));
  return font_dict;
}

// Tells a font name from an unknown operator when a bare word has no opcode.
int is_fontname(const char *token) {
  return pdf_lookup_fontmap_record(token) != NULL || tfm_exists(token);
}

/* ------------------------------------------------------------- show */

int do_show(void) {
  mp_font *font = current_font();
  // A zero-initialised entry has font_id 0, which looks valid, so the name has to be tested as
  // well.
  if (!font || !font->font_name || font->font_id < 0) {
    vdd_warning("Currentfont not set.");
    return ERR_FAIL;
  }
  pdf_coord cp;
  pdf_dev_currentpoint(&cp);

  pdf_obj *text_str = POP();
  if (pdf_obj_typeof(text_str) != PDF_STRING) {
    pdf_release_obj(text_str);
    return ERR_FAIL;
  }
  const unsigned char *strptr = (const unsigned char *)pdf_string_value(text_str);
  size_t length = pdf_string_length(text_str);

  // Without a TFM the text is still drawn, but text_width stays 0 and the current point does not
  // advance.
  if (font->tfm_id < 0) {
    vdd_warning("mpost: TFM not found for \"%s\".", font->font_name);
    vdd_warning("mpost: Text width not calculated...");
  }

  double u = dev_unit_dviunit();
  double text_width = 0.0;
  if (font->tfm_id >= 0) {
    double fw_sum = 0.0;
    for (size_t i = 0; i < length; i++)
      fw_sum += tfm_get_fw_width(font->tfm_id, strptr[i]);
    // TFM widths are fixed-point fractions of the font size with 20 fractional bits. A sum of
    // 524288 is 0.5, so at a size of 10 the text is 5 wide.
    text_width = font->pt_size * fw_sum / (1 << 20);
  }

  if (font->subfont_id >= 0) {
    // Each byte becomes a two-byte code from the subfont table, high byte first: 0x3042 is stored
    // as 0x30, 0x42. The extra byte keeps the allocation nonzero for an empty string.
    unsigned char *ustr = NEW(length * 2 + 1, unsigned char);
    for (size_t i = 0; i < length; i++) {
      uint16_t uch = lookup_sfd_record(font->subfont_id, strptr[i]);
      ustr[2 * i] = (unsigned char)(uch >> 8);
      ustr[2 * i + 1] = (unsigned char)(uch & 0xff);
    }
    pdf_dev_set_string((int32_t)(cp.x * u), (int32_t)(cp.y * u), ustr, length * 2,
                       (int32_t)(text_width * u), font->font_id);
    free(ustr);
  } else {
    pdf_dev_set_string((int32_t)(cp.x * u), (int32_t)(cp.y * u), strptr, length,
                       (int32_t)(text_width * u), font->font_id);
  }

  // Advances the current point as PostScript show does, so a following show continues after this
  // text. In a vertical font the advance goes downwards.
  if (pdf_dev_get_font_wmode(font->font_id))
    pdf_dev_rmoveto(0.0, -text_width);
  else
    pdf_dev_rmoveto(text_width, 0.0);
  graphics_mode();
  pdf_release_obj(text_str);
  return 0;
}

/* ----------------------------------------------------------- operators */

// clang-format off
enum {
  // Starts at 1 and has no negative value, so the -1 from get_opcode reaches the default branch of
  // do_operator.
  ADD = 1, SUB, MUL, DIV, NEG, TRUNCATE,
  CLEAR, EXCH, POP_OP, DEF,
  NEWPATH, CLOSEPATH, MOVETO, RMOVETO, CURVETO, RCURVETO, LINETO, RLINETO, ARC, ARCN,
  FILL, STROKE, SHOW, CLIP, EOCLIP, SHOWPAGE,
  GSAVE, GRESTORE, CONCAT, SCALE, TRANSLATE, ROTATE,
  SETLINEWIDTH, SETDASH, SETLINECAP, SETLINEJOIN, SETMITERLIMIT,
  SETGRAY, SETRGBCOLOR, SETCMYKCOLOR,
  CURRENTPOINT, DTRANSFORM, IDTRANSFORM,
  FINDFONT, SCALEFONT, SETFONT, CURRENTFONT, STRINGWIDTH,
  /* MetaPost abbreviations that are more than a plain alias. */
  FSHOW, HLW, VLW, RD, B_OP, STEXFIG, ETEXFIG
};
// clang-format on

struct operators {
  const char *token;
  int opcode;
};

const operators ps_operators[] = {
    {"add", ADD},
    {"mul", MUL},
    {"div", DIV},
    {"neg", NEG},
    {"sub", SUB},
    {"truncate", TRUNCATE},
    {"clear", CLEAR},
    {"exch", EXCH},
    {"pop", POP_OP},
    {"fill", FILL},
    {"clip", CLIP},
    {"eoclip", EOCLIP},
    {"closepath", CLOSEPATH},
    {"lineto", LINETO},
    {"rlineto", RLINETO},
    {"moveto", MOVETO},
    {"rmoveto", RMOVETO},
    {"newpath", NEWPATH},
    {"stroke", STROKE},
    {"curveto", CURVETO},
    {"rcurveto", RCURVETO},
    {"arc", ARC},
    {"arcn", ARCN},
    {"setlinewidth", SETLINEWIDTH},
    {"setdash", SETDASH},
    {"setlinecap", SETLINECAP},
    {"setlinejoin", SETLINEJOIN},
    {"setmiterlimit", SETMITERLIMIT},
    {"setgray", SETGRAY},
    {"setrgbcolor", SETRGBCOLOR},
    {"setcmykcolor", SETCMYKCOLOR},
    {"gsave", GSAVE},
    {"grestore", GRESTORE},
    {"translate", TRANSLATE},
    {"rotate", ROTATE},
    {"scale", SCALE},
    {"concat", CONCAT},
    {"show", SHOW},
    {"showpage", SHOWPAGE},
    {"currentpoint", CURRENTPOINT},
    {"dtransform", DTRANSFORM},
    {"idtransform", IDTRANSFORM},
    {"findfont", FINDFONT},
    {"scalefont", SCALEFONT},
    {"setfont", SETFONT},
    {"currentfont", CURRENTFONT},
    {"stringwidth", STRINGWIDTH},
    {"def", DEF},
};

// Short names that MetaPost output uses. Case matters: "c" is curveto while "C" is setcmykcolor,
// and "r" is rlineto while "R" is setrgbcolor. Most map straight to a plain operator's opcode.
const operators mps_operators[] = {
    {"fshow", FSHOW},
    {"startTexFig", STEXFIG},
    {"endTexFig", ETEXFIG},
    {"hlw", HLW},
    {"vlw", VLW},
    {"l", LINETO},
    {"r", RLINETO},
    {"c", CURVETO},
    {"m", MOVETO},
    {"p", CLOSEPATH},
    {"n", NEWPATH},
    {"C", SETCMYKCOLOR},
    {"G", SETGRAY},
    {"R", SETRGBCOLOR},
    {"lj", SETLINEJOIN},
    {"ml", SETMITERLIMIT},
    {"lc", SETLINECAP},
    {"S", STROKE},
    {"F", FILL},
    {"q", GSAVE},
    {"Q", GRESTORE},
    {"s", SCALE},
    {"t", CONCAT},
    {"sd", SETDASH},
    {"rd", RD},
    {"P", SHOWPAGE},
    {"B", B_OP},
    {"W", CLIP},
};

int get_opcode(const char *token) {
  for (const operators &op : ps_operators)
    if (!strcmp(token, op.token))
      return op.opcode;
  for (const operators &op : mps_operators)
    if (!strcmp(token, op.token))
      return op.opcode;
  return -1;
}

// Declared ahead because run_text, do_operator and mp_parse_body call each other in a cycle.
int mp_parse_body(const char **start, const char *end, double x_user, double y_user);

// Expands an abbreviation by parsing its replacement on the live operand stack. The texts passed
// in use only plain operators, so the recursion goes one level deep.
int run_text(const char *text, double x_user, double y_user) {
  const char *p = text;
  return mp_parse_body(&p, text + strlen(text), x_user, y_user);
}

// Captures what is set between startTexFig and endTexFig as a form object and places it at the
// user position. The state lives in mps, so the two operators may come in different specials.
int do_texfig_operator(int opcode, double x_user, double y_user) {
  int error = 0;
  switch (opcode) {
  case STEXFIG: {
    double values[6];
    error = pop_get_numbers(values, 6);
    if (!error) {
      // The operands are in DVI units, and the inverse of the device factor brings them to the
      // device's unit.
      double dvi2pts = 1.0 / dev_unit_dviunit();
      // Has to come before the fields are filled, because the flag is later added with an or and
      // would otherwise keep older bits.
      transform_info_clear(&mps.tfig.p);
      mps.tfig.p.width = values[0] * dvi2pts;
      mps.tfig.p.height = values[1] * dvi2pts;
      mps.tfig.p.bbox.llx = values[2] * dvi2pts;
      // The vertical bounds change sign: an operand of 30 with a factor of 1 gives lly = -30.
      mps.tfig.p.bbox.lly = -values[3] * dvi2pts;
      mps.tfig.p.bbox.urx = values[4] * dvi2pts;
      mps.tfig.p.bbox.ury = -values[5] * dvi2pts;
      mps.tfig.p.flags |= INFO_HAS_USER_BBOX;
      char resname[64];
      // The counter gives each figure its own resource name: __tf0__, then __tf1__, until the
      // global state is reset.
      snprintf(resname, sizeof resname, "__tf%d__", mps.tfig.count);
      mps.tfig.xobj_id = pdf_doc_begin_grabbing(resname, mps.tfig.p.bbox.llx, mps.tfig.p.bbox.ury,
                                                &mps.tfig.p.bbox);
      mps.tfig.in_tfig = 1;
      mps.tfig.count++;
    }
    break;
  }
  case ETEXFIG:
    if (!mps.tfig.in_tfig)
      _ov_abort("endTexFig without valid startTexFig!.");
    pdf_doc_end_grabbing(NULL);
    // Must follow the end of grabbing, so that the image is placed on the page and not inside
    // itself.
    pdf_dev_put_image(mps.tfig.xobj_id, &mps.tfig.p, x_user, y_user, NULL);
    mps.tfig.in_tfig = 0;
    break;
  default: error = ERR_FAIL; break;
  }
  return error;
}

// Executes one bare word. Operands are popped before the device is called, so a failed operator
// does not put them back. The nonzero result ends the special in mp_parse_body.
int do_operator(const char *token, double x_user, double y_user) {
  int error = 0;
  int opcode = get_opcode(token);
  double values[12];
  pdf_obj *tmp = NULL;
  pdf_tmatrix matrix;
  pdf_coord cp;
  pdf_color color;

  switch (opcode) {
  case ADD:
  case SUB:
  case MUL:
  case DIV:
    error = pop_get_numbers(values, 2);
    if (!error) {
      // values[0] was written first, so "5 3 sub" computes 5 - 3 and pushes 2.
      double r = opcode == ADD   ? values[0] + values[1]
                 : opcode == SUB ? values[0] - values[1]
                 : opcode == MUL ? values[0] * values[1]
                                 : values[0] / values[1];
      error = push_number(r);
    }
    break;
  case NEG:
    error = pop_get_numbers(values, 1);
    if (!error)
      error = push_number(-values[0]);
    break;
  case TRUNCATE:
    error = pop_get_numbers(values, 1);
    if (!error)
      error = push_number(trunc(values[0]));
    break;
  case CLEAR: do_clear(); break;
  case POP_OP: pdf_release_obj(POP()); break;
  case EXCH:
    // Tested up front so that a stack with one operand is left as it was.
    if (mps.top_stack < 2) {
      error = ERR_MINUS;
    } else {
      tmp = mps.stack[mps.top_stack - 1];
      mps.stack[mps.top_stack - 1] = mps.stack[mps.top_stack - 2];
      mps.stack[mps.top_stack - 2] = tmp;
    }
    break;
  case DEF:
    // There is no dictionary to define into, so the value and the name are simply dropped.
    pdf_release_obj(POP());
    pdf_release_obj(POP());
    break;

  case NEWPATH: pdf_dev_newpath(); break;
  case CLOSEPATH: error = pdf_dev_closepath(); break;
  case MOVETO:
  case RMOVETO:
  case LINETO:
  case RLINETO:
    error = pop_get_numbers(values, 2);
    if (!error) {
      if (opcode == MOVETO)
        error = pdf_dev_moveto(values[0], values[1]);
      else if (opcode == RMOVETO)
        error = pdf_dev_rmoveto(values[0], values[1]);
      else if (opcode == LINETO)
        error = pdf_dev_lineto(values[0], values[1]);
      else
        error = pdf_dev_rlineto(values[0], values[1]);
    }
    break;
  case CURVETO:
  case RCURVETO:
    error = pop_get_numbers(values, 6);
    if (!error) {
      if (opcode == CURVETO)
        error = pdf_dev_curveto(values[0], values[1], values[2], values[3], values[4], values[5]);
      else
        error = pdf_dev_rcurveto(values[0], values[1], values[2], values[3], values[4], values[5]);
    }
    break;
  case ARC:
  case ARCN:
    error = pop_get_numbers(values, 5);
    if (!error) {
      if (opcode == ARC)
        error = pdf_dev_arc(values[0], values[1], values[2], values[3], values[4]);
      else
        error = pdf_dev_arcn(values[0], values[1], values[2], values[3], values[4]);
    }
    break;
  case CLIP: error = pdf_dev_clip(); break;
  case EOCLIP: error = pdf_dev_eoclip(); break;
  case STROKE: error = pdf_dev_flushpath('S', PDF_FILL_RULE_NONZERO); break;
  case FILL: error = pdf_dev_flushpath('f', PDF_FILL_RULE_NONZERO); break;
  case SHOW: error = do_show(); break;
  case SHOWPAGE: break;

  case GSAVE:
    // The device state and the font stack move together even when the device call fails, which
    // keeps later grestore calls matched on both.
    error = pdf_dev_gsave();
    save_font();
    break;
  case GRESTORE:
    error = pdf_dev_grestore();
    restore_font();
    break;

  case CONCAT:
    tmp = POP();
    // cvr_array has already released the popped array, so it must not be released here.
    error = cvr_array(tmp, values, 6);
    if (error) {
      vdd_warning("Missing array before \"concat\".");
    } else {
      matrix = {values[0], values[1], values[2], values[3], values[4], values[5]};
      error = pdf_dev_concat(&matrix);
    }
    break;
  case SCALE:
    error = pop_get_numbers(values, 2);
    if (!error) {
      matrix = {values[0], 0.0, 0.0, values[1], 0.0, 0.0};
      error = pdf_dev_concat(&matrix);
    }
    break;
  case ROTATE:
    error = pop_get_numbers(values, 1);
    if (!error) {
      double t = values[0] * M_PI / 180.0;
      // The sign of the sine depends on the direction mode. For 90 degrees, mode 2 gives the
      // matrix 0 1 -1 0 and mode 1 gives 0 -1 1 0.
      if (mps.mp_cmode == 2)
        matrix = {cos(t), sin(t), -sin(t), cos(t), 0.0, 0.0};
      else
        matrix = {cos(t), -sin(t), sin(t), cos(t), 0.0, 0.0};
      error = pdf_dev_concat(&matrix);
    }
    break;
  case TRANSLATE:
    error = pop_get_numbers(values, 2);
    if (!error) {
      matrix = {1.0, 0.0, 0.0, 1.0, values[0], values[1]};
      error = pdf_dev_concat(&matrix);
    }
    break;

  case SETDASH: {
    error = pop_get_numbers(values, 1);
    if (error)
      break;
    double offset = values[0];
    pdf_obj *pattern = POP();
    if (pdf_obj_typeof(pattern) != PDF_ARRAY) {
      pdf_release_obj(pattern);
      error = ERR_FAIL;
      break;
    }
    int num_dashes = (int)pdf_array_length(pattern);
    // The check must precede the copy, which writes into an array of DASH_MAX entries. An empty
    // array passes with a count of 0 and gives a solid line, which is what "rd" relies on.
    if (num_dashes > DASH_MAX) {
      vdd_warning("Too many dashes...");
      pdf_release_obj(pattern);
      error = ERR_FAIL;
      break;
    }
    double dash_values[DASH_MAX];
    for (int i = 0; i < num_dashes && !error; i++) {
      pdf_obj *dash = pdf_get_array(pattern, i);
      if (pdf_obj_typeof(dash) != PDF_NUMBER)
        error = ERR_FAIL;
      else
        dash_values[i] = pdf_number_value(dash);
    }
    // The values have been copied out by now, so the array can go before the device call.
    pdf_release_obj(pattern);
    if (!error)
      pdf_dev_setdash(num_dashes, dash_values, offset);
    break;
  }
  case SETLINECAP:
    error = pop_get_numbers(values, 1);
    if (!error)
      pdf_dev_setlinecap((int)values[0]);
    break;
  case SETLINEJOIN:
    error = pop_get_numbers(values, 1);
    if (!error)
      pdf_dev_setlinejoin((int)values[0]);
    break;
  case SETLINEWIDTH:
    error = pop_get_numbers(values, 1);
    if (!error)
      pdf_dev_setlinewidth(values[0]);
    break;
  case SETMITERLIMIT:
    error = pop_get_numbers(values, 1);
    if (!error)
      pdf_dev_setmiterlimit(values[0]);
    break;

  case SETCMYKCOLOR:
  case SETGRAY:
  case SETRGBCOLOR: {
    int n = opcode == SETCMYKCOLOR ? 4 : opcode == SETGRAY ? 1 : 3;
    error = pop_get_numbers(values, n);
    if (error)
      break;
    memset(&color, 0, sizeof color);
    int r = opcode == SETCMYKCOLOR
                ? pdf_color_cmykcolor(&color, values[0], values[1], values[2], values[3])
            : opcode == SETGRAY ? pdf_color_graycolor(&color, values[0])
                                : pdf_color_rgbcolor(&color, values[0], values[1], values[2]);
    // PostScript has one current color where PDF keeps separate stroke and fill colors, so both
    // are set. If the components are refused, the old color stays and the special goes on.
    if (r == 0) {
      pdf_dev_set_color(&color, PDF_COLOR_MASK_STROKE, 0);
      pdf_dev_set_color(&color, PDF_COLOR_MASK_FILL, 0);
    }
    break;
  }

  case CURRENTPOINT:
    pdf_dev_currentpoint(&cp);
    // x goes first so that y ends up on top, the order in which PostScript returns a point.
    error = push_number(cp.x);
    if (!error)
      error = push_number(cp.y);
    break;
  case DTRANSFORM:
  case IDTRANSFORM: {
    int has_matrix = 0;
    // The matrix operand is optional, so the top is only inspected; it is popped once it proves to
    // be an array.
    tmp = TOP();
    if (pdf_obj_typeof(tmp) == PDF_ARRAY) {
      error = cvr_array(POP(), values, 6);
      if (error)
        break;
      matrix = {values[0], values[1], values[2], values[3], values[4], values[5]};
      has_matrix = 1;
    }
    error = pop_get_numbers(values, 2);
    if (error)
      break;
    cp.x = values[0];
    cp.y = values[1];
    if (!has_matrix) {
      pdf_dev_currentmatrix(&matrix);
      // Scaling by 1000 lets "hlw" and "vlw" truncate at a thousandth of a device unit instead of
      // a whole one. Under an identity matrix a width of 0.4567 becomes 456.7, is cut to 456 and
      // returns as 0.456. Both transforms use the same factor, so it cancels out.
      matrix.a *= 1000.0;
      matrix.b *= 1000.0;
      matrix.c *= 1000.0;
      matrix.d *= 1000.0;
      matrix.e *= 1000.0;
      matrix.f *= 1000.0;
    }
    if (opcode == DTRANSFORM)
      pdf_dev_dtransform(&cp, &matrix);
    else
      pdf_dev_idtransform(&cp, &matrix);
    error = push_number(cp.x);
    if (!error)
      error = push_number(cp.y);
    break;
  }

  // Builds a description at scale 1 without looking the font up; an unknown name shows up only at
  // setfont.
  case FINDFONT: {
    pdf_obj *font_name = POP();
    int type = pdf_obj_typeof(font_name);
    if (type == PDF_NAME) {
      error = PUSH(new_font_dict(pdf_name_value(font_name), 1.0));
    } else if (type == PDF_STRING) {
      size_t len = pdf_string_length(font_name);
      // String objects carry a length, while new_font_dict needs a terminated name, hence the
      // copy.
      char *name = NEW(len + 1, char);
      if (len) /* an empty string has a null value */
        memcpy(name, pdf_string_value(font_name), len);
      name[len] = '\0';
      error = PUSH(new_font_dict(name, 1.0));
      free(name);
    } else {
      error = ERR_FAIL;
    }
    pdf_release_obj(font_name);
    break;
  }
  case SCALEFONT: {
    error = pop_get_numbers(values, 1);
    if (error)
      break;
    pdf_obj *font_dict = POP();
    if (!is_fontdict(font_dict)) {
      pdf_release_obj(font_dict);
      error = ERR_FAIL;
      break;
    }
    pdf_obj *font_scale = pdf_lookup_dict(font_dict, "FontScale");
    // Multiplies the scale inside the same dictionary, so repeated calls combine: scaling by 10
    // and then by 1.2 gives 12.
    pdf_set_number(font_scale, pdf_number_value(font_scale) * values[0]);
    error = PUSH(font_dict);
    break;
  }
  case SETFONT: {
    pdf_obj *font_dict = POP();
    if (!is_fontdict(font_dict)) {
      pdf_release_obj(font_dict);
      error = ERR_FAIL;
      break;
    }
    const char *font_name = pdf_name_value(pdf_lookup_dict(font_dict, "FontName"));
    double font_scale = pdf_number_value(pdf_lookup_dict(font_dict, "FontScale"));
    error = mp_setfont(font_name, font_scale);
    // font_name points into the dictionary, so the release has to wait until mp_setfont has copied
    // it.
    pdf_release_obj(font_dict);
    break;
  }
  case CURRENTFONT: {
    mp_font *font = current_font();
    if (!font || !font->font_name) {
      vdd_warning("Currentfont undefined...");
      error = ERR_FAIL;
    } else {
      error = PUSH(new_font_dict(font->font_name, font->pt_size));
    }
    break;
  }
  case STRINGWIDTH: error = ERR_FAIL; break;

  // With string, name and size on the stack, the first exch brings the name up for findfont, the
  // second puts the size above the font for scalefont, and after setfont only the string is left
  // for show.
  case FSHOW: error = run_text("exch findfont exch scalefont setfont show", x_user, y_user); break;
  case HLW:
    // Turns the width w into the vector (w, 0), truncates its device x and transforms back. The
    // two exch around truncate bring x to the top and return it below y; pop then drops y, leaving
    // x as the line width.
    error =
        run_text("0 dtransform exch truncate exch idtransform pop setlinewidth", x_user, y_user);
    break;
  case VLW:
    // The vertical counterpart uses (0, w). Device y is already on top, so it is truncated without
    // an exch, and the final pop removes the leftover x.
    error = run_text("0 exch dtransform truncate idtransform setlinewidth pop", x_user, y_user);
    break;
  case RD: error = run_text("[] 0 setdash", x_user, y_user); break;
  case B_OP: error = run_text("gsave fill grestore", x_user, y_user); break;
  case STEXFIG:
  case ETEXFIG: error = do_texfig_operator(opcode, x_user, y_user); break;

  default:
    // Lets "cmr10 9.96 fshow" work with a bare font name: it is pushed as a name for findfont.
    // Operators are matched first, so a font named like one is not reached this way.
    if (is_fontname(token)) {
      error = PUSH(pdf_new_name(token));
    } else {
      vdd_warning("Unknown token \"%s\"", token);
      error = ERR_FAIL;
    }
    break;
  }
  return error;
}

// Decides whether a number ended cleanly: "12[" is accepted, "12pt" is not. The null is tested on
// its own because strchr would also match the terminator of its list.
int is_delimiter_after_number(char c) {
  return c == '\0' || isspace((unsigned char)c) || strchr("<([{/%", c) != NULL;
}

// Chooses a parser by the next character and advances *start past what was consumed. It stops at
// the first error, and operands pushed before that stay on the stack.
int mp_parse_body(const char **start, const char *end, double x_user, double y_user) {
  int error = 0;
  skip_white(start, end);
  while (*start < end && !error) {
    char c = **start;
    pdf_obj *obj = NULL;
    // A sign or point counts as the start of a number only if another character follows it.
    if (isdigit((unsigned char)c) || (*start < end - 1 && (c == '+' || c == '-' || c == '.'))) {
      char text[NUMBER_TEXT_MAX + 1];
      size_t n = (size_t)(end - *start);
      // The cap keeps the copy inside the buffer. A longer number is cut at 127 characters, and
      // the digit that follows then fails the delimiter test.
      if (n > NUMBER_TEXT_MAX)
        n = NUMBER_TEXT_MAX;
      memcpy(text, *start, n);
      text[n] = '\0';
      char *next;
      double value = strtod(text, &next);
      const char *after = *start + (next - text);
      // Also rejects a sign with no digits: for "-x", strtod consumes nothing, so the character
      // tested is the "-" itself.
      if (after < end && !is_delimiter_after_number(*after)) {
        vdd_warning("Unkown PostScript operator.");
        dump(*start, after);
        error = ERR_FAIL;
      } else {
        error = push_number(value);
        *start = after;
      }
    } else if (c == '[' && (obj = parse_pdf_array(start, end, NULL)) != NULL) {
      error = PUSH(obj);
    } else if (*start < end - 1 && c == '<' && (*start)[1] == '<' &&
               (obj = parse_pdf_dict(start, end, NULL)) != NULL) {
      error = PUSH(obj);
    } else if ((c == '(' || c == '<') && (obj = parse_pdf_string(start, end)) != NULL) {
      error = PUSH(obj);
    } else if (c == '/' && (obj = parse_pdf_name(start, end)) != NULL) {
      error = PUSH(obj);
    } else {
      char *token = parse_ident(start, end);
      if (!token) {
        error = ERR_FAIL;
      } else {
        error = do_operator(token, x_user, y_user);
        free(token);
      }
    }
    skip_white(start, end);
  }
  return error;
}

} // namespace

// Affects only how mps_scan_bbox reports the box.
void mps_set_translate_origin(int boolean_value) { mps.translate_origin = boolean_value; }

// Walks the leading "%" lines and stops at the first line that is something else. Returns 0 with
// bbox filled, or -1 with bbox untouched; *pp has moved in both cases.
int mps_scan_bbox(const char **pp, const char *endptr, pdf_rect *bbox) {
  static const char key[] = "%%BoundingBox:";
  const size_t keylen = sizeof key - 1;
  double values[4];

  skip_white_spaces(pp, endptr);
  while (*pp < endptr && **pp == '%') {
    if ((size_t)(endptr - *pp) > keylen && !memcmp(*pp, key, keylen)) {
      *pp += keylen;
      int i;
      for (i = 0; i < 4; i++) {
        skip_white_spaces(pp, endptr);
        char *number = parse_number(pp, endptr);
        if (!number)
          break;
        values[i] = atof(number);
        free(number);
      }
      // An incomplete bounding box fails at once, without searching for a later one.
      if (i < 4)
        return -1;
      // Moves the lower left corner to the origin and keeps the size: 10 20 110 220 becomes 0 0
      // 100 200.
      if (mps.translate_origin) {
        bbox->llx = 0;
        bbox->lly = 0;
        bbox->urx = values[2] - values[0];
        bbox->ury = values[3] - values[1];
      } else {
        bbox->llx = values[0];
        bbox->lly = values[1];
        bbox->urx = values[2];
        bbox->ury = values[3];
      }
      return 0;
    }
    pdfparse_skip_line(pp, endptr);
    skip_white_spaces(pp, endptr);
  }
  return -1;
}

int mps_stack_depth(void) { return mps.top_stack; }

// Releases fonts and operands left by the page's specials. Figure state is not touched here.
void mps_eop_cleanup(void) {
  clear_fonts();
  do_clear();
}

void mps_reset_global_state(void) {
  mps.translate_origin = 0;
  mps.top_stack = 0;
  mps.mp_cmode = 0;
  clear_fonts();
  mps.tfig.in_tfig = 0;
  mps.tfig.xobj_id = -1;
  mps.tfig.count = 0;
}

// Runs one special with the user position as current point. The result is 0 or the error that
// stopped the parse, and *p tells how far it got.
int mps_exec_inline(const char **p, const char *endptr, double x_user, double y_user) {
  int dirmode = pdf_dev_get_dirmode();
  mps.mp_cmode = dirmode ? 2 : 1;
  int autorotate = pdf_dev_get_param(PDF_DEV_PARAM_AUTOROTATE);
  // Autorotation is off only while the special runs; the saved value and the direction mode are
  // put back after a parse error too.
  pdf_dev_set_param(PDF_DEV_PARAM_AUTOROTATE, 0);
  pdf_dev_moveto(x_user, y_user);
  int error = mp_parse_body(p, endptr, x_user, y_user);
  pdf_dev_set_param(PDF_DEV_PARAM_AUTOROTATE, autorotate);
  pdf_dev_set_dirmode(dirmode);
  return error;
}
