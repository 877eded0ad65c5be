/* The Type 2 charstring copier used when CFF fonts are subset: calls to local
 * and global subroutines are replaced by the subroutine's contents and the
 * arithmetic operators are evaluated, so the subset font needs no
 * subroutines; the glyph's advance width is read on the way.
 *
 * Charstrings are outside input: operand counts, the transient array index,
 * subroutine numbers and nesting are checked, and an operator budget per
 * glyph stops subroutine fan-out that would otherwise take exponential time. */
#include "fonts/cs_type2.h"

#include <math.h>
#include <string.h>

#include "fonts/cff.h"
#include "vdd_utils.h"

// Rewrites one Type 2 charstring into a flat one. cs_copy_charstring resets the parser and starts
// do_charstring, which pushes numbers on arg_stack and passes operators to do_operator1 or
// do_operator2; a subroutine call recurses on the subroutine's bytes with the same output pointer.
// Operands reach the output only when an operator that is copied gets written. The parser state is
// static, so one charstring is handled at a time, and status drives the flow: anything but
// CS_PARSE_OK stops the loop.
#define CS_TYPE2_DEBUG_STR "Type2 Charstring Parser"
#define CS_ARG_STACK_MAX 48
#define CS_TRANS_ARRAY_MAX 32
#define CS_SUBR_NEST_MAX 10
#define CS_OPERATOR_BUDGET 1000000L

// Errors are negative and the two normal stops positive; do_charstring relies on the sign to tell
// them apart.
enum {
  CS_PARSE_OK = 0,
  CS_SUBR_RETURN = 2,
  CS_CHAR_END = 3,
  CS_PARSE_ERROR = -1,
  CS_STACK_ERROR = -2,
  CS_BUFFER_ERROR = -3,
};

// Phases are compared with <, so their order matters. take_width acts only in the first one, and
// the line, curve and flex operators need the last.
enum { CS_PHASE_INIT = 0, CS_PHASE_HINTS = 1, CS_PHASE_PATH = 2 };

static int status = CS_PARSE_OK;
static int phase = CS_PHASE_INIT;
static int nest = 0;
static int num_stems = 0;
static long budget = 0;
static int have_width = 0;
static double width = 0.0;
static double arg_stack[CS_ARG_STACK_MAX];
static int stack_top = 0;
static double trn_array[CS_TRANS_ARRAY_MAX];

// Encodes value in the shortest form that fits and advances dest. limit is one past the last
// writable byte, and room is checked before the first byte of a number is written, so a failure
// leaves dest where it was.
int cs_put_number(double value, uint8_t **dest, uint8_t *limit) {
  /* NaN fails both tests too. */
  if (!(value < 32768.0 && value > -32769.0))
    return CS_NUMBER_TOO_LARGE;
  double ivalue = floor(value + 0.5);
  // A value within 3.0e-5 of an integer is written as that integer; others take five bytes as
  // 16.16 fixed point. The whole part is the floor, so the fraction is never negative: -1.5
  // becomes -2 plus 0.5, the bytes 255, 255, 254, 128, 0.
  if (fabs(value - ivalue) > 3.0e-5) {
    if (limit < *dest + 5)
      return CS_NUMBER_NO_ROOM;
    int32_t whole = (int32_t)floor(value);
    uint32_t frac = (uint32_t)((value - floor(value)) * 65536.0) & 0xffff;
    *(*dest)++ = 255;
    *(*dest)++ = (uint8_t)((whole >> 8) & 0xff);
    *(*dest)++ = (uint8_t)(whole & 0xff);
    *(*dest)++ = (uint8_t)((frac >> 8) & 0xff);
    *(*dest)++ = (uint8_t)(frac & 0xff);
  } else if (ivalue >= -107 && ivalue <= 107) {
    if (limit < *dest + 1)
      return CS_NUMBER_NO_ROOM;
    *(*dest)++ = (uint8_t)((int)ivalue + 139);
  } else if (ivalue >= 108 && ivalue <= 1131) {
    if (limit < *dest + 2)
      return CS_NUMBER_NO_ROOM;
    // 1000 gives v = 892 and the bytes 250 and 124; -1000 has the same v in the branch below and
    // gives 254 and 124.
    int v = (int)ivalue - 108;
    *(*dest)++ = (uint8_t)(247 + v / 256);
    *(*dest)++ = (uint8_t)(v % 256);
  } else if (ivalue >= -1131 && ivalue <= -108) {
    if (limit < *dest + 2)
      return CS_NUMBER_NO_ROOM;
    int v = -(int)ivalue - 108;
    *(*dest)++ = (uint8_t)(251 + v / 256);
    *(*dest)++ = (uint8_t)(v % 256);
  } else {
    if (limit < *dest + 3)
      return CS_NUMBER_NO_ROOM;
    // A value such as 32767.99999 passes the first test but rounds to 32768, which a signed 16-bit
    // number cannot hold.
    if (ivalue > 32767.0 || ivalue < -32768.0)
      return CS_NUMBER_UNEXPECTED;
    int v = (int)ivalue;
    *(*dest)++ = 28;
    *(*dest)++ = (uint8_t)((v >> 8) & 0xff);
    *(*dest)++ = (uint8_t)(v & 0xff);
  }
  return CS_NUMBER_OK;
}

/* Writes every operand as a number and empties the stack. */
static void clear_stack(uint8_t **dest, uint8_t *limit) {
  // The bottom of the stack goes out first, which keeps the operand order. This is also where
  // results of the arithmetic operators are checked for range. If room runs out the stack is not
  // emptied and status tells the caller.
  for (int i = 0; i < stack_top; i++) {
    switch (cs_put_number(arg_stack[i], dest, limit)) {
    case CS_NUMBER_NO_ROOM: status = CS_BUFFER_ERROR; return;
    case CS_NUMBER_TOO_LARGE:
      _ov_abort("%s: Argument value too large. (This is bug)", CS_TYPE2_DEBUG_STR);
    case CS_NUMBER_UNEXPECTED: _ov_abort("%s: Unexpected error.", CS_TYPE2_DEBUG_STR);
    default: break;
    }
  }
  stack_top = 0;
}

static void write_op(uint8_t **dest, uint8_t *limit, int op) {
  if (limit < *dest + 1) {
    status = CS_BUFFER_ERROR;
    return;
  }
  *(*dest)++ = (uint8_t)op;
}

static void write_stack_and_op(uint8_t **dest, uint8_t *limit, int op) {
  clear_stack(dest, limit);
  if (status != CS_PARSE_OK)
    return;
  write_op(dest, limit, op);
}

// The first operator that clears the stack may carry a width below its own operands. Each caller
// passes its own test on the operand count, since the parity that means one operand too many
// differs between operators. The value stays on the stack and so is copied to the output as well.
static void take_width(int odd_means_width) {
  if (phase == CS_PHASE_INIT && odd_means_width && stack_top > 0) {
    have_width = 1;
    width = arg_stack[0];
  }
}

static void do_operator1(uint8_t **dest, uint8_t *limit, const uint8_t **data,
                         const uint8_t *endptr) {
  uint8_t op = **data;
  (*data)++;
  switch (op) {
  case 1:
  case 3:
  case 18:
  case 23: /* hstem vstem hstemhm vstemhm */
    take_width(stack_top % 2 == 1);
    // A stem takes two operands and the division drops a width: 5 operands are 2 stems. This has
    // to come before the write, which empties the stack, and the total sets the length of later
    // masks.
    num_stems += stack_top / 2;
    write_stack_and_op(dest, limit, op);
    phase = CS_PHASE_HINTS;
    break;
  case 19:
  case 20: { /* hintmask cntrmask */
    if (phase == CS_PHASE_INIT)
      take_width(stack_top % 2 == 1);
    // Operands in front of a mask are stem hints without an operator of their own, so they count
    // as stems as long as no path has begun.
    if (phase < CS_PHASE_PATH)
      num_stems += stack_top / 2;
    write_stack_and_op(dest, limit, op);
    if (status != CS_PARSE_OK)
      return;
    if (num_stems > 0) {
      // One bit per stem, rounded up to bytes: 9 stems take 2. The mask is copied raw, because its
      // bytes would otherwise be read as operators or numbers.
      int masklen = (num_stems + 7) / 8;
      if (endptr - *data < masklen) {
        status = CS_PARSE_ERROR;
        return;
      }
      if (limit - *dest < masklen) {
        status = CS_BUFFER_ERROR;
        return;
      }
      memcpy(*dest, *data, (size_t)masklen);
      *data += masklen;
      *dest += masklen;
    }
    phase = CS_PHASE_PATH;
    break;
  }
  case 4:
  case 22: /* vmoveto hmoveto: one operand, two with a width */
    take_width(stack_top % 2 == 0);
    write_stack_and_op(dest, limit, op);
    phase = CS_PHASE_PATH;
    break;
  case 21: /* rmoveto */
    take_width(stack_top % 2 == 1);
    write_stack_and_op(dest, limit, op);
    phase = CS_PHASE_PATH;
    break;
  case 5:
  case 6:
  case 7:
  case 8:
  case 24:
  case 25:
  case 26:
  case 27:
  case 30:
  case 31:
    if (phase < CS_PHASE_PATH) {
      vdd_warning("%s: Broken Type 2 charstring.", CS_TYPE2_DEBUG_STR);
      status = CS_PARSE_ERROR;
      return;
    }
    write_stack_and_op(dest, limit, op);
    break;
  case 14: /* endchar */
    // A single operand here is the width. The form with four or five operands is refused, which
    // ends in the abort of do_charstring; other leftovers are dropped, not copied.
    if (stack_top == 1) {
      have_width = 1;
      width = arg_stack[0];
      clear_stack(dest, limit);
    } else if (stack_top == 4 || stack_top == 5) {
      vdd_warning("\"seac\" character deprecated in Type 2 charstring.");
      status = CS_PARSE_ERROR;
      return;
    } else if (stack_top > 0) {
      vdd_warning("%s: Operand stack not empty.", CS_TYPE2_DEBUG_STR);
      stack_top = 0;
    }
    if (status != CS_PARSE_OK)
      return;
    write_op(dest, limit, op);
    if (status == CS_PARSE_OK)
      status = CS_CHAR_END;
    break;
  default:
    vdd_warning("%s: Unknown charstring operator: 0x%02x", CS_TYPE2_DEBUG_STR, op);
    status = CS_PARSE_ERROR;
    break;
  }
}

#define NEED(n)                                                                                    \
  if (stack_top < (n)) {                                                                           \
    status = CS_STACK_ERROR;                                                                       \
    return;                                                                                        \
  }

// Handles the operators behind the escape byte 12. The flex operators are copied; the arithmetic,
// logic and storage ones work on arg_stack and write nothing, so only their results can reach the
// output later.
static void do_operator2(uint8_t **dest, uint8_t *limit, const uint8_t **data,
                         const uint8_t *endptr) {
  (*data)++;
  if (*data >= endptr) {
    status = CS_PARSE_ERROR;
    return;
  }
  uint8_t op = **data;
  (*data)++;
  switch (op) {
  case 0:
    vdd_warning("Operator \"dotsection\" deprecated in Type 2 charstring.");
    status = CS_PARSE_ERROR;
    return;
  case 34:
  case 35:
  case 36:
  case 37: /* hflex flex hflex1 flex1 */
    if (phase < CS_PHASE_PATH) {
      vdd_warning("%s: Broken Type 2 charstring.", CS_TYPE2_DEBUG_STR);
      status = CS_PARSE_ERROR;
      return;
    }
    clear_stack(dest, limit);
    if (status != CS_PARSE_OK)
      return;
    write_op(dest, limit, 12);
    write_op(dest, limit, op);
    break;
  case 3: /* and */
    NEED(2);
    stack_top--;
    arg_stack[stack_top - 1] = (arg_stack[stack_top - 1] != 0 && arg_stack[stack_top] != 0) ? 1 : 0;
    break;
  case 4: /* or */
    NEED(2);
    stack_top--;
    arg_stack[stack_top - 1] = (arg_stack[stack_top - 1] != 0 || arg_stack[stack_top] != 0) ? 1 : 0;
    break;
  case 5: /* not */
    NEED(1);
    arg_stack[stack_top - 1] = arg_stack[stack_top - 1] == 0 ? 1 : 0;
    break;
  case 9: /* abs */
    NEED(1);
    arg_stack[stack_top - 1] = fabs(arg_stack[stack_top - 1]);
    break;
  case 10: /* add */
    NEED(2);
    arg_stack[stack_top - 2] += arg_stack[stack_top - 1];
    stack_top--;
    break;
  case 11: /* sub */
    NEED(2);
    arg_stack[stack_top - 2] -= arg_stack[stack_top - 1];
    stack_top--;
    break;
  case 12: /* div */
    NEED(2);
    arg_stack[stack_top - 2] /= arg_stack[stack_top - 1];
    stack_top--;
    break;
  case 14: /* neg */
    NEED(1);
    arg_stack[stack_top - 1] = -arg_stack[stack_top - 1];
    break;
  case 15: /* eq */
    NEED(2);
    stack_top--;
    arg_stack[stack_top - 1] = arg_stack[stack_top - 1] == arg_stack[stack_top] ? 1 : 0;
    break;
  case 18: /* drop */
    NEED(1);
    stack_top--;
    break;
  case 20: { /* put */
    NEED(2);
    int idx = (int)arg_stack[--stack_top];
    double value = arg_stack[--stack_top];
    if (idx < 0 || idx >= CS_TRANS_ARRAY_MAX) {
      status = CS_STACK_ERROR;
      return;
    }
    trn_array[idx] = value;
    break;
  }
  case 21: { /* get */
    NEED(1);
    int idx = (int)arg_stack[stack_top - 1];
    if (idx < 0 || idx >= CS_TRANS_ARRAY_MAX) {
      status = CS_STACK_ERROR;
      return;
    }
    arg_stack[stack_top - 1] = trn_array[idx];
    break;
  }
  case 22: { /* ifelse */
    NEED(4);
    // The operands are s1 s2 v1 v2. After the drop s1 is on top, and s2 replaces it when v1 is
    // greater than v2: 10 20 3 2 leaves 20.
    stack_top -= 3;
    if (arg_stack[stack_top + 1] > arg_stack[stack_top + 2])
      arg_stack[stack_top - 1] = arg_stack[stack_top];
    break;
  }
  case 23: /* random */
    vdd_warning("%s: Charstring operator \"random\" found.", CS_TYPE2_DEBUG_STR);
    if (stack_top >= CS_ARG_STACK_MAX) {
      status = CS_STACK_ERROR;
      return;
    }
    arg_stack[stack_top++] = 1.0;
    break;
  case 24: /* mul */
    NEED(2);
    arg_stack[stack_top - 2] *= arg_stack[stack_top - 1];
    stack_top--;
    break;
  case 26: /* sqrt */
    NEED(1);
    arg_stack[stack_top - 1] = sqrt(arg_stack[stack_top - 1]);
    break;
  case 27: /* dup */
    NEED(1);
    if (stack_top >= CS_ARG_STACK_MAX) {
      status = CS_STACK_ERROR;
      return;
    }
    arg_stack[stack_top] = arg_stack[stack_top - 1];
    stack_top++;
    break;
  case 28: { /* exch */
    NEED(2);
    double tmp = arg_stack[stack_top - 1];
    arg_stack[stack_top - 1] = arg_stack[stack_top - 2];
    arg_stack[stack_top - 2] = tmp;
    break;
  }
  case 29: { /* index */
    NEED(2);
    // Index 0 means the entry just below the index itself. With 7 8 9 1 on the stack, slot 4 - 2 -
    // 1 = 1 is copied, which leaves 7 8 9 8. A negative index repeats the entry below it.
    int idx = (int)arg_stack[stack_top - 1];
    if (idx < 0) {
      arg_stack[stack_top - 1] = arg_stack[stack_top - 2];
    } else {
      if (stack_top - 2 - idx < 0) {
        status = CS_STACK_ERROR;
        return;
      }
      arg_stack[stack_top - 1] = arg_stack[stack_top - 2 - idx];
    }
    break;
  }
  case 30: { /* roll */
    NEED(2);
    int j = (int)arg_stack[--stack_top];
    int n = (int)arg_stack[--stack_top];
    if (n < 0 || stack_top < n) {
      status = CS_STACK_ERROR;
      return;
    }
    if (n > 0) {
      // Brings j into 0 to n - 1, since % keeps the sign of a negative j. Rolling 1 2 3 with j = 1
      // gives 3 1 2; j = -1 becomes 2 and gives 2 3 1.
      j = ((j % n) + n) % n;
      double tmp[CS_ARG_STACK_MAX];
      int base = stack_top - n;
      for (int i = 0; i < n; i++)
        tmp[(i + j) % n] = arg_stack[base + i];
      for (int i = 0; i < n; i++)
        arg_stack[base + i] = tmp[i];
    }
    break;
  }
  default:
    vdd_warning("%s: Unknown charstring operator: 0x0c%02x", CS_TYPE2_DEBUG_STR, op);
    status = CS_PARSE_ERROR;
    break;
  }
}

// Decodes one number and pushes it: 250 124 is 3 * 256 + 124 + 108 = 1000. do_charstring sends
// only 28 and values from 32 up, so the last branch is reached by 255 alone.
static void get_number(const uint8_t **data, const uint8_t *endptr) {
  uint8_t b0 = **data;
  double result = 0.0;
  (*data)++;
  if (b0 == 28) {
    if (endptr - *data < 2) {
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
  } else { /* 255: 16.16 fixed */
    if (endptr - *data < 4) {
      status = CS_PARSE_ERROR;
      return;
    }
    int16_t whole = (int16_t)(((*data)[0] << 8) | (*data)[1]);
    uint16_t frac = (uint16_t)(((*data)[2] << 8) | (*data)[3]);
    result = whole + frac / 65536.0;
    *data += 4;
  }
  if (stack_top >= CS_ARG_STACK_MAX) {
    status = CS_STACK_ERROR;
    return;
  }
  arg_stack[stack_top++] = result;
}

static void do_charstring(uint8_t **dest, uint8_t *limit, const uint8_t **data,
                          const uint8_t *endptr, cff_index *gsubr, cff_index *subr) {
  // The glyph itself enters with nest 0, so subroutine calls may go 10 deep.
  if (nest > CS_SUBR_NEST_MAX)
    _ov_abort("%s: Subroutine nested too deeply.", CS_TYPE2_DEBUG_STR);
  nest++;
  while (*data < endptr && status == CS_PARSE_OK) {
    // Numbers and operators alike are counted, and nested subroutines draw on the same budget.
    if (--budget < 0) {
      status = CS_PARSE_ERROR;
      break;
    }
    uint8_t b0 = **data;
    if (b0 == 10 || b0 == 29) { /* callsubr callgsubr */
      cff_index *idx = b0 == 10 ? subr : gsubr;
      if (stack_top < 1) {
        status = CS_STACK_ERROR;
        break;
      }
      if (!idx)
        _ov_abort("%s: Subroutine called but no subroutine found.", CS_TYPE2_DEBUG_STR);
      int count = idx->count;
      // The operand is stored minus a bias that depends on the number of subroutines: with 500 of
      // them, operand -107 calls number 0 and operand 0 calls number 107.
      int bias = count < 1240 ? 107 : (count < 33900 ? 1131 : 32768);
      int id = (int)arg_stack[--stack_top] + bias;
      if (id < 0 || id >= count)
        _ov_abort("%s: Invalid Subr index: %d (max=%u)", CS_TYPE2_DEBUG_STR, id, (unsigned)count);
      // CFF index offsets start at 1, hence the minus one; the next entry's offset marks the end
      // of this subroutine.
      const uint8_t *sub = idx->data + idx->offsets[id] - 1;
      const uint8_t *sub_end = idx->data + idx->offsets[id + 1] - 1;
      if (sub_end - sub > limit - *dest)
        _ov_abort("%s: Possible buffer overflow.", CS_TYPE2_DEBUG_STR);
      // The call works on its own pointer, so the call byte is still at *data and is skipped
      // afterwards. Neither that byte nor the operand popped above is written.
      do_charstring(dest, limit, &sub, sub_end, gsubr, subr);
      (*data)++;
    } else if (b0 == 11) { /* return */
      status = CS_SUBR_RETURN;
      (*data)++;
    } else if (b0 == 12) {
      do_operator2(dest, limit, data, endptr);
    } else if (b0 < 32 && b0 != 28) {
      do_operator1(dest, limit, data, endptr);
    } else {
      get_number(data, endptr);
    }
  }
  // A return ends only this level, so the caller goes on after its call. CS_CHAR_END stays set and
  // stops the levels above as well. Errors abort here, at the level where they occur.
  if (status == CS_SUBR_RETURN) {
    status = CS_PARSE_OK;
  } else if (status == CS_CHAR_END && *data < endptr) {
    vdd_warning("%s: Garbage after endchar.", CS_TYPE2_DEBUG_STR);
  } else if (status < CS_PARSE_OK) {
    _ov_abort("%s: Parsing charstring failed: (status=%d, stack=%d)", CS_TYPE2_DEBUG_STR, status,
              stack_top);
  }
  nest--;
}

int cs_copy_charstring(uint8_t *dst, int dstlen, const uint8_t *src, int srclen, cff_index *gsubr,
                       cff_index *subr, glyph_info *ginfo, double default_width,
                       double nominal_width) {
  // State left by the previous glyph, or by a parse that aborted before nest was lowered again,
  // must not carry over.
  status = CS_PARSE_OK;
  nest = 0;
  phase = CS_PHASE_INIT;
  num_stems = 0;
  stack_top = 0;
  have_width = 0;
  width = 0.0;
  budget = CS_OPERATOR_BUDGET;
  uint8_t *save = dst;
  do_charstring(&dst, dst + dstlen, &src, src + srclen, gsubr, subr);
  if (ginfo) {
    ginfo->seac = 0;
    // The charstring stores its width as a difference: nominal 500 and operand 56 give 556.
    // Without such an operand the default applies.
    ginfo->wx = have_width ? nominal_width + width : default_width;
  }
  return (int)(dst - save);
}
