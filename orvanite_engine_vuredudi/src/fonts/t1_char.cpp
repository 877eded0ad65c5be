/* Type 1 charstrings to Type 2. The interpreter runs a decrypted Type 1
 * charstring (with the font's subroutines and the standard othersubrs for
 * flex, hint replacement and counter control) into a stem table and a list of
 * path elements; post-processing merges them into the compact Type 2
 * operators and measures the glyph; the encoder writes the Type 2 charstring
 * with width, stems, masks and path. Subroutines are always inlined.
 *
 * Charstrings come from font files: every operand count, stack depth, stem
 * count and subroutine number is checked, subroutine nesting is bounded, and
 * a budget on the operators run per glyph stops subroutine fan-out that would
 * otherwise take exponential time. */
#include "fonts/t1_char.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "fonts/cff.h"
#include "fonts/cs_type2.h"
#include "vdd_utils.h"

// Both entry points, t1char_get_metrics and t1char_convert_charstring, go through interpret, which
// resets the state, parses into the_desc and post-processes it; conversion then encodes the
// result. Stacks, status, phase and the_desc are file-level, so one glyph is handled at a time and
// its data must be copied out before the next. Parsing helpers report trouble by setting status,
// which stops the loop in t1char_build_charpath and makes it abort. The named-glyph functions at
// the end build on the metrics path to estimate font-wide heights.
#define CS_ARG_STACK_MAX 48
#define PS_ARG_STACK_MAX 194
#define CS_STEM_ZONE_MAX 96
#define CS_SUBR_DEPTH_MAX 10
// Stays below CS_ARG_STACK_MAX, so a merged element still fits t1_cpath::args.
#define CS_MAX_MERGE_ARGS 47
// 12 bytes give 96 bits, one for each of the CS_STEM_ZONE_MAX stems. Change the two together.
#define CS_MASK_BYTES_MAX 12
/* Operators one glyph may run, subroutines included. Real glyphs run a few
 * hundred; the budget only stops pathological fan-out. */
#define CS_OPERATOR_BUDGET 1000000L

// Errors are negative, and the checks rely on that by testing status < CS_PARSE_OK. The positive
// values are normal ways to leave the interpreter loop.
enum {
  CS_PARSE_OK = 0,
  CS_SUBR_RETURN = 2,
  CS_CHAR_END = 3,
  CS_PARSE_ERROR = -1,
  CS_STACK_ERROR = -2,
  CS_BUFFER_ERROR = -3,
};

// INIT lasts until the first path element, and the first move adds the side bearing while it
// holds. FLEX runs from othersubr 1 to othersubr 0.
enum { T1_CS_PHASE_INIT = 0, T1_CS_PHASE_PATH = 2, T1_CS_PHASE_FLEX = 3 };

enum {
  T1_CS_FLAG_USE_HINTMASK = 1 << 0,
  T1_CS_FLAG_USE_CNTRMASK = 1 << 1,
  T1_CS_FLAG_USE_SEAC = 1 << 2,
};

/* Type 1 operators. */
enum {
  cs_hstem = 1,
  cs_vstem = 3,
  cs_vmoveto = 4,
  cs_rlineto = 5,
  cs_hlineto = 6,
  cs_vlineto = 7,
  cs_rrcurveto = 8,
  cs_closepath = 9,
  cs_callsubr = 10,
  cs_return = 11,
  cs_escape = 12,
  cs_hsbw = 13,
  cs_endchar = 14,
  cs_rmoveto = 21,
  cs_hmoveto = 22,
  cs_vhcurveto = 30,
  cs_hvcurveto = 31,
};
enum {
  cs_dotsection = 0,
  cs_vstem3 = 1,
  cs_hstem3 = 2,
  cs_seac = 6,
  cs_sbw = 7,
  cs_div = 12,
  cs_callothersubr = 16,
  cs_pop = 17,
  cs_setcurrentpoint = 33,
};

/* Type 2 element types beyond the operator codes. */
enum {
  cs_hintmask = 19,
  cs_cntrmask = 20,
  cs_rcurveline = 24,
  cs_rlinecurve = 25,
  cs_hflex = 34,
  cs_flex = 35,
  cs_hflex1 = 36,
  // Negative values cannot collide with operator codes, and add_charpath uses the sign to tell
  // that such an element does not start the path.
  CS_HINT_DECL = -1,
  CS_FLEX_CTRL = -2,
};

// id is the order of creation. Path elements refer to stems by id, so it must survive the sorting
// done before encoding.
struct t1_stem {
  int id;
  int dir; /* 0 horizontal, 1 vertical */
  double pos, del;
};

// The meaning of args depends on type: coordinate deltas for drawing, stem ids stored as doubles
// for hint declarations and counter masks.
struct t1_cpath {
  int type;
  int num_args;
  double args[CS_ARG_STACK_MAX];
  t1_cpath *next;
};

// Owns the linked list from charpath to lastpath; both are null when it is empty.
struct t1_chardesc {
  int flags;
  struct {
    double sbx, sby, wx, wy;
  } sbw;
  struct {
    double llx, lly, urx, ury;
  } bbox;
  struct {
    double asb, adx, ady;
    uint8_t bchar, achar;
  } seac;
  int num_stems;
  t1_stem stems[CS_STEM_ZONE_MAX];
  t1_cpath *charpath;
  t1_cpath *lastpath;
};

static int status = CS_PARSE_OK;
static int phase = T1_CS_PHASE_INIT;
static int nest = 0;
static long budget = 0;
static double cs_arg_stack[CS_ARG_STACK_MAX + 1];
static int cs_stack_top = 0;
static double ps_arg_stack[PS_ARG_STACK_MAX];
static int ps_stack_top = 0;
static t1_chardesc the_desc;

// Clears both pointers, so releasing twice does no harm.
static void release_charpath(t1_chardesc *cd) {
  t1_cpath *curr = cd->charpath;
  while (curr) {
    t1_cpath *next = curr->next;
    free(curr);
    curr = next;
  }
  cd->charpath = cd->lastpath = nullptr;
}

static void init_charpath(t1_chardesc *cd) {
  // Must come before the memset, which would otherwise wipe the only pointer to a list left by an
  // earlier glyph.
  release_charpath(cd);
  memset(cd, 0, sizeof *cd);
}

static void reset_interpreter(void) {
  status = CS_PARSE_OK;
  phase = T1_CS_PHASE_INIT;
  nest = 0;
  budget = CS_OPERATOR_BUDGET;
  cs_stack_top = 0;
  ps_stack_top = 0;
  init_charpath(&the_desc);
}

// Appends a copy of the operands, so callers may pass a pointer into the argument stack and clear
// the stack afterwards.
static void add_charpath(t1_chardesc *cd, int type, const double *argv, int argn) {
  t1_cpath *p = NEW(1, t1_cpath);
  p->type = type;
  p->num_args = argn;
  p->next = nullptr;
  for (int i = 0; i < argn && i < CS_ARG_STACK_MAX; i++)
    p->args[i] = argv[i];
  if (!cd->charpath)
    cd->charpath = p;
  if (cd->lastpath)
    cd->lastpath->next = p;
  cd->lastpath = p;
  // Hints and counter masks leave the phase alone, so the move after them still gets the side
  // bearing. Flex moves must stay in FLEX until othersubr 0 has collected them.
  if (type >= 0 && phase != T1_CS_PHASE_FLEX && type != cs_cntrmask)
    phase = T1_CS_PHASE_PATH;
}

/* The id of an equal stem, or of a new one; -1 when the table is full. */
static int get_stem(t1_chardesc *cd, double pos, double del, int dir) {
  // Reusing an equal stem keeps hint replacement, which tends to declare the same stems again,
  // from filling the table.
  for (int i = 0; i < cd->num_stems; i++) {
    if (cd->stems[i].dir == dir && cd->stems[i].pos == pos && cd->stems[i].del == del)
      return cd->stems[i].id;
  }
  if (cd->num_stems >= CS_STEM_ZONE_MAX)
    return -1;
  int i = cd->num_stems++;
  cd->stems[i].id = i;
  cd->stems[i].pos = pos;
  cd->stems[i].del = del;
  cd->stems[i].dir = dir;
  return i;
}

// Adds a path element even when the stem is already known, because a run of declarations later
// becomes the mask of active stems.
static void add_stem(t1_chardesc *cd, double pos, double del, int dir) {
  int id = get_stem(cd, pos, del, dir);
  if (id < 0) {
    vdd_warning("Too many hints...");
    status = CS_PARSE_ERROR;
    return;
  }
  double arg = id;
  add_charpath(cd, CS_HINT_DECL, &arg, 1);
}

// Returns from the enclosing function, so it fits void functions only.
#define CHECK_ARGN(n)                                                                              \
  if (cs_stack_top < (n)) {                                                                        \
    status = CS_STACK_ERROR;                                                                       \
    return;                                                                                        \
  }
// Needs a local argn. With three values on the stack and argn 2, ARG(0) is the second value and
// ARG(1) the top one.
#define ARG(i) cs_arg_stack[cs_stack_top - argn + (i)]

// Ends a flex. The seven moves marked by othersubr 2 become one element with six point deltas and
// the flex depth, 13 arguments in all.
static void do_othersubr0(t1_chardesc *cd) {
  if (ps_stack_top < 1) {
    status = CS_PARSE_ERROR;
    return;
  }
  // Finished flexes have type cs_flex, so the first CS_FLEX_CTRL found belongs to the current one.
  t1_cpath *flex = cd->charpath;
  while (flex && flex->type != CS_FLEX_CTRL)
    flex = flex->next;
  if (!flex) {
    status = CS_PARSE_ERROR;
    return;
  }
  t1_cpath *cur = flex->next;
  t1_cpath *pts[6];
  for (int i = 0; i < 6; i++) {
    if (!cur || cur->type != CS_FLEX_CTRL || cur->num_args != 2) {
      status = CS_PARSE_ERROR;
      return;
    }
    pts[i] = cur;
    cur = cur->next;
  }
  // The flex moves must be the last elements of the list, since the list is cut after them below.
  if (cur) {
    status = CS_PARSE_ERROR;
    return;
  }
  // The first move goes to a reference point, not a curve point, so it is added to the second.
  // Moves of (50, 0) and (-40, 5) give a first delta of (10, 5).
  flex->args[0] += pts[0]->args[0];
  flex->args[1] += pts[0]->args[1];
  for (int i = 1; i < 6; i++) {
    flex->args[2 * i] = pts[i]->args[0];
    flex->args[2 * i + 1] = pts[i]->args[1];
  }
  // do_callothersubr reversed the operands, so the depth is on top. The end point stays below it
  // for the pops that follow.
  flex->args[12] = ps_arg_stack[--ps_stack_top];
  flex->num_args = 13;
  flex->type = cs_flex;
  for (int i = 0; i < 6; i++)
    free(pts[i]);
  flex->next = nullptr;
  // lastpath pointed at one of the freed elements and must move back to the flex.
  cd->lastpath = flex;
  phase = T1_CS_PHASE_PATH;
}

// Counter control, read from the top of the PostScript stack, which still holds what othersubr 12
// left there: a group count and delta/width pairs for horizontal stems, then the same for vertical
// ones. One cntrmask element is added per group.
static void do_othersubr13(t1_chardesc *cd) {
  if (phase != T1_CS_PHASE_INIT) {
    status = CS_PARSE_ERROR;
    return;
  }
  int cur = ps_stack_top - 1;
  static int groups[CS_STEM_ZONE_MAX][CS_ARG_STACK_MAX];
  static int group_len[CS_STEM_ZONE_MAX];
  int n_groups[2] = {0, 0};
  for (int g = 0; g < CS_STEM_ZONE_MAX; g++)
    group_len[g] = 0;
  for (int dir = 0; dir < 2; dir++) {
    if (cur < 0) {
      status = CS_STACK_ERROR;
      return;
    }
    int n = (int)ps_arg_stack[cur--];
    if (n < 0 || n > CS_STEM_ZONE_MAX) {
      status = CS_PARSE_ERROR;
      return;
    }
    n_groups[dir] = n;
    double sb = dir == 0 ? cd->sbw.sby : cd->sbw.sbx;
    double pos = 0.0;
    int closed = 0;
    // A negative width marks the last stem of a group and measures down from the edge. With side
    // bearing 0, the values 10, 20, 30, -20 give a stem at 10 of width 20, then edge 60 and so a
    // stem at 40 of width 20.
    while (cur >= 1 && closed < n) {
      double delta = ps_arg_stack[cur--];
      double width = ps_arg_stack[cur--];
      double edge = pos + delta;
      int id;
      if (width >= 0.0) {
        id = get_stem(cd, edge + sb, width, dir);
        pos = edge + width;
      } else {
        id = get_stem(cd, edge + width + sb, -width, dir);
        pos = 0.0;
      }
      /* Stems beyond the table, or beyond what one element holds, are left
       * out of their mask. */
      if (id >= 0 && group_len[closed] < CS_ARG_STACK_MAX)
        groups[closed][group_len[closed]++] = id;
      if (width < 0.0)
        closed++;
    }
    if (closed < n) {
      status = CS_STACK_ERROR;
      return;
    }
  }
  // Horizontal and vertical groups with the same number share a mask. Two horizontal groups and
  // one vertical give two masks, the first covering both directions.
  int total = n_groups[0] > n_groups[1] ? n_groups[0] : n_groups[1];
  for (int g = 0; g < total; g++) {
    double argv[CS_ARG_STACK_MAX];
    for (int i = 0; i < group_len[g]; i++)
      argv[i] = groups[g][i];
    add_charpath(cd, cs_cntrmask, argv, group_len[g]);
  }
  ps_stack_top = 0;
  cd->flags |= T1_CS_FLAG_USE_CNTRMASK;
}

// Takes the subroutine number, the operand count and then the operands. Moving them reverses their
// order, and later pops reverse it again: a b arrives with a on top, so the pops give back a, then
// b.
static void do_callothersubr(t1_chardesc *cd) {
  CHECK_ARGN(2);
  int subrno = (int)cs_arg_stack[--cs_stack_top];
  int argn = (int)cs_arg_stack[--cs_stack_top];
  if (argn < 0 || cs_stack_top < argn) {
    status = CS_STACK_ERROR;
    return;
  }
  // Checked before copying because operands of earlier calls may still be on the PostScript stack.
  if (ps_stack_top + argn > PS_ARG_STACK_MAX) {
    status = CS_PARSE_ERROR;
    return;
  }
  while (argn-- > 0)
    ps_arg_stack[ps_stack_top++] = cs_arg_stack[--cs_stack_top];

  switch (subrno) {
  case 0: do_othersubr0(cd); break;
  case 1: phase = T1_CS_PHASE_FLEX; break;
  // Marks the latest move as a flex point and gives it both deltas, as do_othersubr0 expects two
  // arguments in each.
  case 2: {
    t1_cpath *last = cd->lastpath;
    if (phase != T1_CS_PHASE_FLEX || !last) {
      status = CS_PARSE_ERROR;
      break;
    }
    if (last->type == cs_rmoveto) {
      last->type = CS_FLEX_CTRL;
    } else if (last->type == cs_vmoveto) {
      // Copy first, then clear: the vertical delta sits in args[0] until it is moved.
      last->args[1] = last->args[0];
      last->args[0] = 0.0;
      last->num_args = 2;
      last->type = CS_FLEX_CTRL;
    } else if (last->type == cs_hmoveto) {
      last->args[1] = 0.0;
      last->num_args = 2;
      last->type = CS_FLEX_CTRL;
    } else {
      status = CS_PARSE_ERROR;
    }
    break;
  }
  // The operand stays on the PostScript stack, where a following pop fetches it for callsubr.
  case 3: cd->flags |= T1_CS_FLAG_USE_HINTMASK; break;
  // Nothing more to do: the operands were moved above and wait for othersubr 13.
  case 12:
    if (phase != T1_CS_PHASE_INIT)
      status = CS_PARSE_ERROR;
    break;
  case 13: do_othersubr13(cd); break;
  default: _ov_abort("Unknown othersubr #%d.", subrno);
  }
}

static void do_operator1(t1_chardesc *cd, const uint8_t **data) {
  int op = **data;
  (*data)++;
  int argn;
  switch (op) {
  // Adds no element, since Type 2 closes a subpath implicitly at the next move or at endchar.
  case cs_closepath: cs_stack_top = 0; break;
  case cs_hsbw:
    argn = 2;
    CHECK_ARGN(2);
    cd->sbw.sbx = ARG(0);
    cd->sbw.wx = ARG(1);
    cd->sbw.sby = cd->sbw.wy = 0.0;
    cs_stack_top = 0;
    break;
  case cs_hstem:
  case cs_vstem:
    argn = 2;
    CHECK_ARGN(2);
    if (op == cs_hstem)
      add_stem(cd, ARG(0) + cd->sbw.sby, ARG(1), 0);
    else
      add_stem(cd, ARG(0) + cd->sbw.sbx, ARG(1), 1);
    cs_stack_top = 0;
    break;
  case cs_rmoveto: {
    argn = 2;
    CHECK_ARGN(2);
    double a[2] = {ARG(0), ARG(1)};
    // A Type 1 path starts at the side bearing point and a Type 2 path at the origin, so the first
    // move has to include the difference.
    if (phase == T1_CS_PHASE_INIT) {
      a[0] += cd->sbw.sbx;
      a[1] += cd->sbw.sby;
    }
    add_charpath(cd, cs_rmoveto, a, 2);
    cs_stack_top = 0;
    break;
  }
  case cs_hmoveto:
  case cs_vmoveto: {
    argn = 1;
    CHECK_ARGN(1);
    double v = ARG(0);
    if (phase == T1_CS_PHASE_INIT) {
      double a[2];
      if (op == cs_vmoveto) {
        // A side bearing across the direction of the move needs both deltas. With sbx 50 and sby
        // 0, a vertical move of 700 becomes rmoveto 50 700.
        if (cd->sbw.sbx != 0.0) {
          a[0] = cd->sbw.sbx;
          a[1] = v + cd->sbw.sby;
          add_charpath(cd, cs_rmoveto, a, 2);
        } else {
          a[0] = v + cd->sbw.sby;
          add_charpath(cd, cs_vmoveto, a, 1);
        }
      } else {
        if (cd->sbw.sby != 0.0) {
          a[0] = v + cd->sbw.sbx;
          a[1] = cd->sbw.sby;
          add_charpath(cd, cs_rmoveto, a, 2);
        } else {
          a[0] = v + cd->sbw.sbx;
          add_charpath(cd, cs_hmoveto, a, 1);
        }
      }
    } else {
      add_charpath(cd, op, &v, 1);
    }
    cs_stack_top = 0;
    break;
  }
  case cs_rlineto:
    argn = 2;
    CHECK_ARGN(2);
    add_charpath(cd, op, &ARG(0), 2);
    cs_stack_top = 0;
    break;
  case cs_hlineto:
  case cs_vlineto:
    argn = 1;
    CHECK_ARGN(1);
    add_charpath(cd, op, &ARG(0), 1);
    cs_stack_top = 0;
    break;
  case cs_rrcurveto:
    argn = 6;
    CHECK_ARGN(6);
    add_charpath(cd, op, &ARG(0), 6);
    cs_stack_top = 0;
    break;
  case cs_vhcurveto:
  case cs_hvcurveto:
    argn = 4;
    CHECK_ARGN(4);
    add_charpath(cd, op, &ARG(0), 4);
    cs_stack_top = 0;
    break;
  // CS_CHAR_END is kept while nested calls unwind, so an endchar inside a subroutine ends the
  // whole glyph.
  case cs_endchar: status = CS_CHAR_END; break;
  default:
    vdd_warning("Unknown charstring operator: 0x%02x", op);
    status = CS_PARSE_ERROR;
    break;
  }
}

static void do_operator2(t1_chardesc *cd, const uint8_t **data, const uint8_t *endptr) {
  (*data)++;
  if (*data >= endptr) {
    status = CS_PARSE_ERROR;
    return;
  }
  int op = **data;
  (*data)++;
  int argn;
  switch (op) {
  case cs_dotsection: break;
  case cs_vstem3:
  case cs_hstem3: {
    argn = 6;
    CHECK_ARGN(6);
    int dir = op == cs_vstem3 ? 1 : 0;
    double sb = dir ? cd->sbw.sbx : cd->sbw.sby;
    // Stops at the first stem that does not fit, leaving the error in status.
    for (int i = 0; i < 3 && status == CS_PARSE_OK; i++)
      add_stem(cd, ARG(2 * i) + sb, ARG(2 * i + 1), dir);
    cs_stack_top = 0;
    break;
  }
  case cs_seac:
    argn = 5;
    CHECK_ARGN(5);
    cd->flags |= T1_CS_FLAG_USE_SEAC;
    cd->seac.achar = (uint8_t)ARG(4);
    cd->seac.bchar = (uint8_t)ARG(3);
    cd->seac.ady = ARG(2);
    cd->seac.adx = ARG(1);
    cd->seac.asb = ARG(0);
    // Moves the accent offset from side bearing points to glyph origins. With sbx 50, asb 30 and
    // adx 120 the accent is shifted by 140.
    cd->seac.adx = cd->seac.adx + cd->sbw.sbx - cd->seac.asb;
    cd->seac.ady = cd->seac.ady + cd->sbw.sby;
    cs_stack_top = 0;
    break;
  case cs_sbw:
    argn = 4;
    CHECK_ARGN(4);
    cd->sbw.sbx = ARG(0);
    cd->sbw.sby = ARG(1);
    cd->sbw.wx = ARG(2);
    cd->sbw.wy = ARG(3);
    cs_stack_top = 0;
    break;
  case cs_div:
    CHECK_ARGN(2);
    cs_arg_stack[cs_stack_top - 2] =
        cs_arg_stack[cs_stack_top - 2] / cs_arg_stack[cs_stack_top - 1];
    cs_stack_top--;
    break;
  case cs_callothersubr: do_callothersubr(cd); break;
  case cs_pop:
    if (ps_stack_top < 1) {
      status = CS_PARSE_ERROR;
      return;
    }
    if (cs_stack_top >= CS_ARG_STACK_MAX) {
      status = CS_STACK_ERROR;
      return;
    }
    cs_arg_stack[cs_stack_top++] = ps_arg_stack[--ps_stack_top];
    break;
  // The operands are dropped: the path is kept as deltas, which already lead to this point.
  case cs_setcurrentpoint:
    argn = 2;
    CHECK_ARGN(2);
    cs_stack_top = 0;
    break;
  default:
    vdd_warning("Unknown charstring operator: 0x0c%02x", op);
    status = CS_PARSE_ERROR;
    break;
  }
}

// One byte covers -107 to 107, as 32 - 139 and 246 - 139. Two bytes extend that: 247 followed by 0
// is 108, and 251 followed by 0 is -108. The lead byte 28 takes a signed 16-bit value.
static void get_integer(const uint8_t **data, const uint8_t *endptr) {
  int32_t result = 0;
  uint8_t b0 = **data;
  (*data)++;
  if (b0 == 28) {
    if (*data + 1 >= endptr) {
      status = CS_PARSE_ERROR;
      return;
    }
    result = (int16_t)(((*data)[0] << 8) | (*data)[1]);
    *data += 2;
  } else if (b0 >= 32 && b0 <= 246) {
    result = b0 - 139;
  } else if (b0 >= 247 && b0 <= 250) {
    if (*data >= endptr) {
      status = CS_PARSE_ERROR;
      return;
    }
    result = (b0 - 247) * 256 + **data + 108;
    (*data)++;
  } else if (b0 >= 251 && b0 <= 254) {
    if (*data >= endptr) {
      status = CS_PARSE_ERROR;
      return;
    }
    result = -(b0 - 251) * 256 - **data - 108;
    (*data)++;
  } else {
    status = CS_PARSE_ERROR;
    return;
  }
  if (cs_stack_top >= CS_ARG_STACK_MAX) {
    status = CS_STACK_ERROR;
    return;
  }
  cs_arg_stack[cs_stack_top++] = result;
}

static void get_longint(const uint8_t **data, const uint8_t *endptr) {
  (*data)++;
  if (endptr - *data < 4) {
    status = CS_PARSE_ERROR;
    return;
  }
  // Assembled as unsigned so that a high first byte is not shifted into a sign bit.
  int32_t result = (int32_t)(((uint32_t)(*data)[0] << 24) | ((uint32_t)(*data)[1] << 16) |
                             ((uint32_t)(*data)[2] << 8) | (uint32_t)(*data)[3]);
  *data += 4;
  if (cs_stack_top >= CS_ARG_STACK_MAX) {
    status = CS_STACK_ERROR;
    return;
  }
  cs_arg_stack[cs_stack_top++] = result;
}

// Runs one charstring or subroutine. Recursive calls share the stacks and cd, which is how
// operands pass in and results come back.
static void t1char_build_charpath(t1_chardesc *cd, const uint8_t **data, const uint8_t *endptr,
                                  cff_index *subrs) {
  // The glyph itself enters with nest 0, so ten nested subroutines are accepted and the eleventh
  // aborts.
  if (nest > CS_SUBR_DEPTH_MAX)
    _ov_abort("Subroutine nested too deeply.");
  nest++;
  while (*data < endptr && status == CS_PARSE_OK) {
    // Counted once per pass of the loop, so numbers use up the budget too, and it is shared by all
    // nesting levels.
    if (--budget < 0) {
      status = CS_PARSE_ERROR;
      break;
    }
    uint8_t b0 = **data;
    if (b0 == 255) {
      get_longint(data, endptr);
    } else if (b0 == 28 || b0 >= 32) {
      get_integer(data, endptr);
    } else if (b0 == cs_return) {
      status = CS_SUBR_RETURN;
    } else if (b0 == cs_callsubr) {
      if (cs_stack_top < 1) {
        status = CS_STACK_ERROR;
      } else {
        int idx = (int)cs_arg_stack[--cs_stack_top];
        if (!subrs || idx < 0 || idx >= subrs->count)
          _ov_abort("Invalid Subr#.");
        // Offsets in a CFF index count from 1, hence the -1. The next offset marks the end, so
        // offsets needs count + 1 entries.
        const uint8_t *subr = subrs->data + subrs->offsets[idx] - 1;
        const uint8_t *subr_end = subrs->data + subrs->offsets[idx + 1] - 1;
        // The subroutine advances its own pointer. data still rests on the callsubr byte, which is
        // stepped over afterwards.
        t1char_build_charpath(cd, &subr, subr_end, subrs);
        *data += 1;
      }
    } else if (b0 == cs_escape) {
      do_operator2(cd, data, endptr);
    } else {
      do_operator1(cd, data);
    }
  }
  // A return ends this level alone; the caller must see CS_PARSE_OK to go on.
  if (status == CS_SUBR_RETURN) {
    status = CS_PARSE_OK;
  } else if (status == CS_CHAR_END && *data < endptr) {
    // A single return after endchar is accepted without a warning.
    if (!(*data == endptr - 1 && **data == cs_return))
      vdd_warning("Garbage after endchar. (%d bytes)", (int)(endptr - *data));
  } else if (status < CS_PARSE_OK) {
    _ov_abort("Parsing charstring failed: (status=%d, stack=%d)", status, cs_stack_top);
  }
  nest--;
}

/* ------------------------------------------------------ post-processing */

static void update_bbox(t1_chardesc *cd, double x, double y) {
  if (x < cd->bbox.llx)
    cd->bbox.llx = x;
  if (x > cd->bbox.urx)
    cd->bbox.urx = x;
  if (y < cd->bbox.lly)
    cd->bbox.lly = y;
  if (y > cd->bbox.ury)
    cd->bbox.ury = y;
}

// Tells whether cur can join prev under one Type 2 operator, which saves operator bytes. The
// argument limit keeps the result within the operand stack.
static bool can_merge(const t1_cpath *prev, const t1_cpath *cur) {
  if (!prev || prev->num_args + cur->num_args > CS_MAX_MERGE_ARGS)
    return false;
  int pt = prev->type, ct = cur->type, pn = prev->num_args;
  switch (ct) {
  case cs_rlineto: return pt == cs_rlineto || pt == cs_rrcurveto;
  case cs_rrcurveto: return pt == cs_rrcurveto || pt == cs_rlineto;
  // Lines alternate direction under one operator, so the count tells what comes next: after
  // hlineto with one argument a vertical line fits, with two a horizontal one.
  case cs_hlineto: return (pt == cs_vlineto && pn % 2 == 1) || (pt == cs_hlineto && pn % 2 == 0);
  case cs_vlineto: return (pt == cs_hlineto && pn % 2 == 1) || (pt == cs_vlineto && pn % 2 == 0);
  // Curves alternate the same way in sets of four arguments: hvcurveto with four is followed by a
  // vhcurveto, with eight by another hvcurveto.
  case cs_hvcurveto:
    return (pt == cs_hvcurveto && (pn / 4) % 2 == 0) || (pt == cs_vhcurveto && (pn / 4) % 2 == 1);
  case cs_vhcurveto:
    return (pt == cs_vhcurveto && (pn / 4) % 2 == 0) || (pt == cs_hvcurveto && (pn / 4) % 2 == 1);
  default: return false;
  }
}

// Walks the list once, tracking the current point. Control points count towards the box, so it can
// be larger than the outline. Without any element the box stays at zero.
static void do_postproc(t1_chardesc *cd) {
  if (!cd->charpath)
    return;
  double x = 0.0, y = 0.0;
  // Starts inverted so that the first point sets all four sides; a box still inverted at the end
  // shows that there was no point.
  cd->bbox.llx = cd->bbox.lly = 100000.0;
  cd->bbox.urx = cd->bbox.ury = -100000.0;
  t1_cpath *prev = nullptr, *cur = cd->charpath;
  while (cur) {
    t1_cpath *next = cur->next;
    double *a = cur->args;
    switch (cur->type) {
    case cs_rmoveto:
    case cs_rlineto:
      x += a[0];
      y += a[1];
      update_bbox(cd, x, y);
      break;
    case cs_hmoveto:
    case cs_hlineto:
      x += a[0];
      update_bbox(cd, x, y);
      break;
    case cs_vmoveto:
    case cs_vlineto:
      y += a[0];
      update_bbox(cd, x, y);
      break;
    case cs_rrcurveto:
      for (int i = 0; i < 3; i++) {
        x += a[2 * i];
        y += a[2 * i + 1];
        update_bbox(cd, x, y);
      }
      break;
    case cs_vhcurveto:
      y += a[0];
      update_bbox(cd, x, y);
      x += a[1];
      y += a[2];
      update_bbox(cd, x, y);
      x += a[3];
      update_bbox(cd, x, y);
      break;
    case cs_hvcurveto:
      x += a[0];
      update_bbox(cd, x, y);
      x += a[1];
      y += a[2];
      update_bbox(cd, x, y);
      y += a[3];
      update_bbox(cd, x, y);
      break;
    case cs_flex:
      for (int i = 0; i < 6; i++) {
        x += a[2 * i];
        y += a[2 * i + 1];
        update_bbox(cd, x, y);
      }
      // 50 is the flex depth that hflex and hflex1 imply, so only such a flex can drop the
      // argument.
      if (a[12] == 50.0) {
        // hflex needs level start, join and end tangents and a rise that is undone. 10 0 20 5 30 0
        // 30 0 20 -5 10 0 shortens to 10 20 5 30 30 20 10.
        if (a[1] == 0.0 && a[5] == 0.0 && a[7] == 0.0 && a[11] == 0.0 && a[3] + a[9] == 0.0) {
          double h[7] = {a[0], a[2], a[3], a[4], a[6], a[8], a[10]};
          for (int i = 0; i < 7; i++)
            a[i] = h[i];
          cur->num_args = 7;
          cur->type = cs_hflex;
        } else if (a[5] == 0.0 && a[7] == 0.0 && a[1] + a[3] + a[9] + a[11] == 0.0) {
          // hflex1 allows sloped outer control points, as long as the vertical deltas sum to zero.
          // The join must still be level.
          double h[9] = {a[0], a[1], a[2], a[3], a[4], a[6], a[8], a[9], a[10]};
          for (int i = 0; i < 9; i++)
            a[i] = h[i];
          cur->num_args = 9;
          cur->type = cs_hflex1;
        }
      }
      break;
    case CS_HINT_DECL:
    case cs_cntrmask: break;
    default: _ov_abort("Unexpected Type 2 charstring command %d.", cur->type);
    }
    // Done after the point tracking, which reads the operands of a single unmerged element. The
    // changed types match nothing in can_merge, so a mixed element takes one closing line or curve
    // and no more.
    if (can_merge(prev, cur)) {
      if (cur->type == cs_rlineto && prev->type == cs_rrcurveto)
        prev->type = cs_rcurveline;
      else if (cur->type == cs_rrcurveto && prev->type == cs_rlineto)
        prev->type = cs_rlinecurve;
      for (int i = 0; i < cur->num_args; i++)
        prev->args[prev->num_args++] = cur->args[i];
      prev->next = next;
      if (cd->lastpath == cur)
        cd->lastpath = prev;
      free(cur);
    } else {
      prev = cur;
    }
    cur = next;
  }
  // A glyph with hints but no path gets an empty box at its advance width.
  if (cd->bbox.llx > cd->bbox.urx)
    cd->bbox.llx = cd->bbox.urx = cd->sbw.wx;
  if (cd->bbox.lly > cd->bbox.ury)
    cd->bbox.lly = cd->bbox.ury = cd->sbw.wy;
}

// A null ginfo is accepted. The accent fields are set for seac glyphs alone, so readers must test
// seac first.
static void fill_ginfo(t1_chardesc *cd, glyph_info *ginfo) {
  if (!ginfo)
    return;
  ginfo->wx = cd->sbw.wx;
  ginfo->wy = cd->sbw.wy;
  ginfo->llx = cd->bbox.llx;
  ginfo->lly = cd->bbox.lly;
  ginfo->urx = cd->bbox.urx;
  ginfo->ury = cd->bbox.ury;
  if (cd->flags & T1_CS_FLAG_USE_SEAC) {
    ginfo->seac = 1;
    ginfo->adx = cd->seac.adx;
    ginfo->ady = cd->seac.ady;
    ginfo->bchar = cd->seac.bchar;
    ginfo->achar = cd->seac.achar;
  } else {
    ginfo->seac = 0;
  }
}

static void interpret(const uint8_t *src, int srclen, cff_index *subrs) {
  reset_interpreter();
  const uint8_t *p = src;
  t1char_build_charpath(&the_desc, &p, src + srclen, subrs);
  // Leftover operands give a warning and do not fail the glyph.
  if (cs_stack_top != 0 || ps_stack_top != 0)
    vdd_warning("Stack not empty. (%d, %d)", cs_stack_top, ps_stack_top);
  do_postproc(&the_desc);
}

// The result is 0 whenever it returns, because parse errors abort. The box and width come from
// the_desc before the next glyph resets it.
int t1char_get_metrics(const uint8_t *src, int srclen, cff_index *subrs, glyph_info *ginfo) {
  interpret(src, srclen, subrs);
  fill_ginfo(&the_desc, ginfo);
  release_charpath(&the_desc);
  return 0;
}

/* -------------------------------------------------------------- encoding */

static void put_numbers(const double *argv, int argn, uint8_t **dest, uint8_t *limit) {
  // Lack of room is reported through status, so callers follow up with CHECK_STATUS; other
  // failures abort here.
  for (int i = 0; i < argn; i++) {
    switch (cs_put_number(argv[i], dest, limit)) {
    case CS_NUMBER_NO_ROOM: status = CS_BUFFER_ERROR; return;
    case CS_NUMBER_TOO_LARGE: _ov_abort("Argument value too large. (This is bug)");
    case CS_NUMBER_UNEXPECTED: _ov_abort("Unexpected error.");
    default: break;
    }
  }
}

#define CHECK_STATUS()                                                                             \
  if (status < CS_PARSE_OK)                                                                        \
    _ov_abort("Charstring encoder error: %d", status);

// Also used for mask bytes, which need the same bounds check.
static void put_op(uint8_t **dest, uint8_t *limit, int op) {
  if (limit < *dest + 1)
    _ov_abort("Buffer overflow.");
  *(*dest)++ = (uint8_t)op;
}

// Puts horizontal stems first, then orders by position and width. The encoder's split into num_h
// and num_v depends on this.
static int stem_compare(const void *v1, const void *v2) {
  const t1_stem *s1 = (const t1_stem *)v1, *s2 = (const t1_stem *)v2;
  if (s1->dir != s2->dir)
    return s1->dir < s2->dir ? -1 : 1;
  if (s1->pos != s2->pos)
    return s1->pos < s2->pos ? -1 : 1;
  if (s1->del != s2->del)
    return s1->del < s2->del ? -1 : 1;
  return 0;
}

/* Writes the stems of one direction, grouped as the encoder describes. */
static void put_stems(t1_chardesc *cd, int first, int count, int op, int op_close, bool close_group,
                      uint8_t **dst, uint8_t *limit) {
  bool need_abs = true;
  double last_end = 0.0;
  for (int i = 0; i < count; i++) {
    const t1_stem &s = cd->stems[first + i];
    double args[2];
    // The first stem is given from the origin, later ones from the end of the one before: stems at
    // 10 and 50 with widths 20 and 30 are written as 10 20 20 30.
    args[0] = need_abs ? s.pos : s.pos - last_end;
    args[1] = s.del;
    put_numbers(args, 2, dst, limit);
    CHECK_STATUS();
    last_end = s.pos + s.del;
    need_abs = false;
    // 23 stems make 46 numbers, 47 with the width, which still fits a stack of 48. From there on
    // each stem gets its own operator and starts from the origin again.
    if (i >= 22) {
      put_op(dst, limit, op);
      need_abs = true;
    }
  }
  if (count > 0 && count <= 22 && close_group)
    put_op(dst, limit, op_close);
}

static int t1char_encode_charpath(t1_chardesc *cd, double default_width, double nominal_width,
                                  uint8_t *dst, uint8_t *endptr) {
  uint8_t *save = dst;
  // The width comes before the first operator and is left out when it equals the default. With
  // width 600 and nominal 550, 50 is written.
  if (cd->sbw.wx != default_width) {
    double w = cd->sbw.wx - nominal_width;
    put_numbers(&w, 1, &dst, endptr);
    CHECK_STATUS();
  }

  /* Mask bit of each stem id: its place in sorted order. */
  int bit_of[CS_STEM_ZONE_MAX];
  // Sorting changes places but not ids, so bit_of has to be built after it and before any mask.
  qsort(cd->stems, (size_t)cd->num_stems, sizeof(t1_stem), stem_compare);
  for (int i = 0; i < cd->num_stems; i++)
    bit_of[cd->stems[i].id] = i;
  int num_h = 0;
  while (num_h < cd->num_stems && cd->stems[num_h].dir == 0)
    num_h++;
  int num_v = cd->num_stems - num_h;

  bool hintmask = (cd->flags & T1_CS_FLAG_USE_HINTMASK) != 0;
  put_stems(cd, 0, num_h, hintmask ? 18 : 1, hintmask ? 18 : 1, true, &dst, endptr);
  // When a mask follows directly, the vertical stem operator may be omitted: Type 2 takes numbers
  // waiting before a mask as vertical stems.
  bool masks = (cd->flags & (T1_CS_FLAG_USE_HINTMASK | T1_CS_FLAG_USE_CNTRMASK)) != 0;
  bool first_is_mask =
      cd->charpath && (cd->charpath->type == CS_HINT_DECL || cd->charpath->type == cs_cntrmask);
  put_stems(cd, num_h, num_v, hintmask ? 23 : 3, masks ? 23 : 3, !(masks && first_is_mask), &dst,
            endptr);

  // Rounded up, so 9 stems take 2 bytes. A reader derives the mask length from the stem count, so
  // both must agree.
  int mask_bytes = (cd->num_stems + 7) / 8;
  if (mask_bytes > CS_MASK_BYTES_MAX)
    mask_bytes = CS_MASK_BYTES_MAX;
  t1_cpath *curr = cd->charpath;
  while (curr) {
    switch (curr->type) {
    case cs_vmoveto:
    case cs_rlineto:
    case cs_hlineto:
    case cs_vlineto:
    case cs_rrcurveto:
    case cs_rmoveto:
    case cs_hmoveto:
    case cs_rcurveline:
    case cs_rlinecurve:
    case cs_vhcurveto:
    case cs_hvcurveto:
      put_numbers(curr->args, curr->num_args, &dst, endptr);
      CHECK_STATUS();
      put_op(&dst, endptr, curr->type);
      break;
    case cs_hflex:
    case cs_flex:
    case cs_hflex1:
      put_numbers(curr->args, curr->num_args, &dst, endptr);
      CHECK_STATUS();
      // Flex operators are two bytes long, the escape and then the code.
      put_op(&dst, endptr, cs_escape);
      put_op(&dst, endptr, curr->type);
      break;
    // Folds a run of declarations into one mask. The loop stops on the last element of the run,
    // which is handled after it and then skipped by the common step at the end.
    case CS_HINT_DECL: {
      uint8_t hintmask_bytes[CS_MASK_BYTES_MAX];
      memset(hintmask_bytes, 0, sizeof hintmask_bytes);
      while (curr->next && curr->next->type == CS_HINT_DECL) {
        int bit = bit_of[(int)curr->args[0]];
        if (bit / 8 < CS_MASK_BYTES_MAX)
          hintmask_bytes[bit / 8] |= (uint8_t)(1 << (7 - bit % 8));
        curr = curr->next;
      }
      // The highest bit of a byte is the first stem: bit 10 falls in byte 1 with value 0x20.
      int bit = bit_of[(int)curr->args[0]];
      if (bit / 8 < CS_MASK_BYTES_MAX)
        hintmask_bytes[bit / 8] |= (uint8_t)(1 << (7 - bit % 8));
      // Without hint replacement the declared stems stay active throughout, so nothing is written.
      if (hintmask) {
        put_op(&dst, endptr, cs_hintmask);
        for (int i = 0; i < mask_bytes; i++)
          put_op(&dst, endptr, hintmask_bytes[i]);
      }
      break;
    }
    case cs_cntrmask: {
      uint8_t cntrmask[CS_MASK_BYTES_MAX];
      memset(cntrmask, 0, sizeof cntrmask);
      for (int i = 0; i < curr->num_args; i++) {
        int bit = bit_of[(int)curr->args[i]];
        if (bit / 8 < CS_MASK_BYTES_MAX)
          cntrmask[bit / 8] |= (uint8_t)(1 << (7 - bit % 8));
      }
      put_op(&dst, endptr, cs_cntrmask);
      for (int i = 0; i < mask_bytes; i++)
        put_op(&dst, endptr, cntrmask[i]);
      break;
    }
    default: _ov_abort("Unknown Type 2 charstring command: %d", curr->type);
    }
    curr = curr->next;
  }

  if (cd->flags & T1_CS_FLAG_USE_SEAC) {
    double seac[4] = {cd->seac.adx, cd->seac.ady, (double)cd->seac.bchar, (double)cd->seac.achar};
    put_numbers(seac, 4, &dst, endptr);
    CHECK_STATUS();
    vdd_warning(
        "Obsolete four arguments of \"endchar\" will be used for Type 1 \"seac\" operator.");
  }
  put_op(&dst, endptr, cs_endchar);
  return (int)(dst - save);
}

// Returns the number of bytes written to dst, which the caller provides; too little room aborts.
// default_width and nominal_width must match those stored with the font, or readers get a wrong
// width.
int t1char_convert_charstring(uint8_t *dst, int dstlen, const uint8_t *src, int srclen,
                              cff_index *subrs, glyph_info *ginfo, double default_width,
                              double nominal_width) {
  interpret(src, srclen, subrs);
  int length = t1char_encode_charpath(&the_desc, default_width, nominal_width, dst, dst + dstlen);
  fill_ginfo(&the_desc, ginfo);
  release_charpath(&the_desc);
  return length;
}

bool t1char_named_metrics(cff_font *cff, const char *name, glyph_info *gm) {
  if (!cff->charsets || !cff->charstrings)
    return false;
  card16 gid = cff_glyph_lookup(cff, name);
  // Glyph 0 is .notdef, so it counts as not found.
  if (gid == 0 || gid >= cff->glyph_count || gid >= cff->charstrings->count)
    return false;
  cff_index *cs = cff->charstrings;
  t1char_get_metrics(cs->data + cs->offsets[gid] - 1,
                     (int)(cs->offsets[gid + 1] - cs->offsets[gid]), cff->local_subrs[0], gm);
  return true;
}

// An output is left alone when none of its candidate glyphs exists, so callers should set defaults
// first. The earliest name present in a list decides.
void t1char_descriptor_heights(cff_font *cff, double *capheight, double *ascent, double *descent) {
  static const char *const cap_glyphs[] = {"H", "P", "Pi", "Rho", nullptr};
  static const char *const asc_glyphs[] = {"b", "h", "lambda", nullptr};
  static const char *const desc_glyphs[] = {"p", "q", "mu", "eta", nullptr};
  glyph_info gm;
  for (int i = 0; cap_glyphs[i]; i++) {
    if (t1char_named_metrics(cff, cap_glyphs[i], &gm)) {
      *capheight = gm.ury;
      break;
    }
  }
  for (int i = 0; asc_glyphs[i]; i++) {
    if (t1char_named_metrics(cff, asc_glyphs[i], &gm)) {
      *ascent = gm.ury;
      break;
    }
  }
  for (int i = 0; desc_glyphs[i]; i++) {
    // Descent is taken from the bottom of the box, which is negative for a glyph reaching below
    // the baseline.
    if (t1char_named_metrics(cff, desc_glyphs[i], &gm)) {
      *descent = gm.lly;
      break;
    }
  }
}
