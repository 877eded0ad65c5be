/* CFF DICT data: the decoder that turns operands and operators into a keyed
 * record of number arrays, the keyed operations the font writers use, and the
 * encoder. Offsets are always written in the 5-byte form so that a writer can
 * measure a DICT, lay the font out and fill in the offsets without the size
 * changing. */
#include "fonts/cff.h"

#include <errno.h>
#include <stdint.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vdd_utils.h"

// Depth of the operand stack. cff_dict_unpack reports an overflow rather than push a 65th operand.
#define CFF_DICT_STACK_LIMIT 64
// Number of one-byte rows, not the highest code: the codes run from 0 to 21. It is also the
// distance between the second byte of an escaped operator and its row, so 12 7 (FontMatrix) is row
// 29.
#define CFF_LAST_DICT_OP1 22
#define CFF_LAST_DICT_OP2 39
// 61 rows in all. cff_dict_add also uses this value as the "no such key" result of its search.
#define CFF_LAST_DICT_OP (CFF_LAST_DICT_OP1 + CFF_LAST_DICT_OP2)

/* Decoder errors, reported in the fatal message. */
enum { CFF_ERROR_PARSE_ERROR = -1, CFF_ERROR_STACK_OVERFLOW = -2, CFF_ERROR_STACK_UNDERFLOW = -3 };

// The argument type decides how many operands add_dict takes off the stack, whether put_dict_entry
// writes them as fixed-size offsets, and which operands cff_dict_update renumbers. Reserved rows
// have a null name and type -1, and they have to stay in the table because an operator is looked
// up by position.
struct dict_operator_row {
  const char *opname;
  int argtype;
};

/* Rows 0 to 21: one-byte operators; rows 22 to 60: 12 followed by row - 22. */
static const dict_operator_row dict_operator[CFF_LAST_DICT_OP] = {
    {"version", CFF_TYPE_SID},
    {"Notice", CFF_TYPE_SID},
    {"FullName", CFF_TYPE_SID},
    {"FamilyName", CFF_TYPE_SID},
    {"Weight", CFF_TYPE_SID},
    {"FontBBox", CFF_TYPE_ARRAY},
    {"BlueValues", CFF_TYPE_DELTA},
    {"OtherBlues", CFF_TYPE_DELTA},
    {"FamilyBlues", CFF_TYPE_DELTA},
    {"FamilyOtherBlues", CFF_TYPE_DELTA},
    {"StdHW", CFF_TYPE_NUMBER},
    {"StdVW", CFF_TYPE_NUMBER},
    {nullptr, -1}, /* escape */
    {"UniqueID", CFF_TYPE_NUMBER},
    {"XUID", CFF_TYPE_ARRAY},
    {"charset", CFF_TYPE_OFFSET},
    {"Encoding", CFF_TYPE_OFFSET},
    {"CharStrings", CFF_TYPE_OFFSET},
    {"Private", CFF_TYPE_SZOFF},
    {"Subrs", CFF_TYPE_OFFSET},
    {"defaultWidthX", CFF_TYPE_NUMBER},
    {"nominalWidthX", CFF_TYPE_NUMBER},
    /* 12 x */
    {"Copyright", CFF_TYPE_SID},
    {"IsFixedPitch", CFF_TYPE_BOOLEAN},
    {"ItalicAngle", CFF_TYPE_NUMBER},
    {"UnderlinePosition", CFF_TYPE_NUMBER},
    {"UnderlineThickness", CFF_TYPE_NUMBER},
    {"PaintType", CFF_TYPE_NUMBER},
    {"CharstringType", CFF_TYPE_NUMBER},
    {"FontMatrix", CFF_TYPE_ARRAY},
    {"StrokeWidth", CFF_TYPE_NUMBER},
    {"BlueScale", CFF_TYPE_NUMBER},
    {"BlueShift", CFF_TYPE_NUMBER},
    {"BlueFuzz", CFF_TYPE_NUMBER},
    {"StemSnapH", CFF_TYPE_DELTA},
    {"StemSnapV", CFF_TYPE_DELTA},
    {"ForceBold", CFF_TYPE_BOOLEAN},
    {nullptr, -1},
    {nullptr, -1},
    {"LanguageGroup", CFF_TYPE_NUMBER},
    {"ExpansionFactor", CFF_TYPE_NUMBER},
    {"InitialRandomSeed", CFF_TYPE_NUMBER},
    {"SyntheticBase", CFF_TYPE_NUMBER},
    {"PostScript", CFF_TYPE_SID},
    {"BaseFontName", CFF_TYPE_SID},
    {"BaseFontBlend", CFF_TYPE_DELTA},
    {nullptr, -1},
    {nullptr, -1},
    {nullptr, -1},
    {nullptr, -1},
    {nullptr, -1},
    {nullptr, -1},
    {"ROS", CFF_TYPE_ROS},
    {"CIDFontVersion", CFF_TYPE_NUMBER},
    {"CIDFontRevision", CFF_TYPE_NUMBER},
    {"CIDFontType", CFF_TYPE_NUMBER},
    {"CIDCount", CFF_TYPE_NUMBER},
    {"UIDBase", CFF_TYPE_NUMBER},
    {"FDArray", CFF_TYPE_OFFSET},
    {"FDSelect", CFF_TYPE_OFFSET},
    {"FontName", CFF_TYPE_SID},
};

// Operands wait here until their operator arrives. The stack and its depth are static and shared
// by all decoding, so only one DICT can be decoded at a time and cff_dict_unpack resets the depth
// on entry.
static double dict_stack[CFF_DICT_STACK_LIMIT];
static int stackp = 0;

// Starts with room for 16 entries; add_dict and cff_dict_add enlarge the array when it fills up.
// The caller owns the result and gives it back through cff_release_dict.
cff_dict *cff_new_dict(void) {
  cff_dict *dict = NEW(1, cff_dict);
  dict->max = 16;
  dict->count = 0;
  dict->entries = NEW(dict->max, cff_dict_item);
  return dict;
}

void cff_release_dict(cff_dict *dict) {
  if (!dict)
    return;
  if (dict->entries) {
    // Only the first `count` entries have had `values` set; the slots after them are
    // uninitialised. Removed entries hold a null pointer, which free accepts.
    for (int i = 0; i < dict->count; i++)
      free(dict->entries[i].values);
    free(dict->entries);
  }
  free(dict);
}

/* -------------------------------------------------------------- decoding */

static double get_integer(const uint8_t **data, const uint8_t *endptr, int *status) {
  int32_t result = 0;
  // The caller has checked that this first byte exists. It selects the form, and the pointer is
  // left just behind the operand.
  uint8_t b0 = *(*data)++;
  if (b0 == 28) {
    // An operand that ends exactly at endptr is refused too: an operator still has to follow it.
    if (*data + 2 >= endptr) {
      *status = CFF_ERROR_PARSE_ERROR;
      return 0;
    }
    // The cast to int16_t restores the sign: the bytes ff fe give -2, not 65534.
    result = (int16_t)(((*data)[0] << 8) | (*data)[1]);
    *data += 2;
  } else if (b0 == 29) {
    if (*data + 4 >= endptr) {
      *status = CFF_ERROR_PARSE_ERROR;
      return 0;
    }
    // Each byte is widened to unsigned before the shift, because moving a set top bit into the
    // sign of an int would not be well defined.
    result = (int32_t)(((uint32_t)(*data)[0] << 24) | ((uint32_t)(*data)[1] << 16) |
                       ((uint32_t)(*data)[2] << 8) | (uint32_t)(*data)[3]);
    *data += 4;
  } else if (b0 >= 32 && b0 <= 246) {
    // One byte covers -107 to 107: 32 gives -107, 139 gives 0 and 246 gives 107.
    result = b0 - 139;
  } else if (b0 >= 247 && b0 <= 250) {
    if (*data >= endptr) {
      *status = CFF_ERROR_PARSE_ERROR;
      return 0;
    }
    // Covers 108 to 1131. The bytes 248 10 give 256 + 10 + 108 = 374.
    result = (b0 - 247) * 256 + *(*data)++ + 108;
  } else if (b0 >= 251 && b0 <= 254) {
    if (*data >= endptr) {
      *status = CFF_ERROR_PARSE_ERROR;
      return 0;
    }
    // The mirror image, -108 to -1131. The bytes 252 5 give -256 - 5 - 108 = -369.
    result = -(b0 - 251) * 256 - *(*data)++ - 108;
  } else {
    *status = CFF_ERROR_PARSE_ERROR;
  }
  return (double)result;
}

/* A real operand: nibbles spelled out as text, then converted. */
static double get_real(const uint8_t **data, const uint8_t *endptr, int *status) {
  char buf[1024];
  int pos = 0, fail = 0;
  double result = 0.0;
  (*data)++; /* the 30 */
  if (*data >= endptr) {
    *status = CFF_ERROR_PARSE_ERROR;
    return 0.0;
  }
  // Each byte holds two nibbles, high half first. After the leading 30, the bytes e2 a2 5f spell
  // "-2.25": e is the minus sign, a is the point and f ends the number. Running out of data before
  // an f nibble is an error.
  for (;;) {
    if (*data >= endptr) {
      fail = 1;
      break;
    }
    uint8_t byte = **data;
    int nibble = (byte >> 4) & 0x0f;
    if (nibble == 0x0f) {
      /* Only the byte ff may end the number in its high half; it is then
       * skipped by the caller as a reserved byte. */
      if ((byte & 0x0f) != 0x0f)
        fail = 1;
      break;
    }
    for (int half = 0; half < 2; half++) {
      nibble = half == 0 ? (byte >> 4) & 0x0f : byte & 0x0f;
      if (nibble == 0x0f) {
        (*data)++;
        goto done;
      }
      const char *piece = nullptr;
      char digit[2] = {0, 0};
      if (nibble <= 9) {
        digit[0] = (char)('0' + nibble);
        piece = digit;
      } else if (nibble == 0x0a) {
        piece = ".";
      } else if (nibble == 0x0b) {
        piece = "e";
      } else if (nibble == 0x0c) {
        piece = "e-";
      } else if (nibble == 0x0e) {
        piece = "-";
      } else {
        piece = ""; /* 0xd is ignored */
      }
      size_t n = strlen(piece);
      // Keeps the text below 1022 characters, so the terminating zero always fits in buf.
      if (pos + (int)n >= 1022) {
        fail = 1;
        goto done;
      }
      memcpy(buf + pos, piece, n);
      pos += (int)n;
    }
    (*data)++;
  }
done:
  if (fail) {
    *status = CFF_ERROR_PARSE_ERROR;
    return 0.0;
  }
  buf[pos] = '\0';
  char *end = nullptr;
  errno = 0;
  result = strtod(buf, &end);
  // The whole text has to convert. This catches an empty number, stray signs or points, an
  // exponent without digits such as "1e-", and values too large or too small for a double.
  if (pos == 0 || *end != '\0' || errno == ERANGE)
    *status = CFF_ERROR_PARSE_ERROR;
  return result;
}

// Handles the operator at *data: finds its row, moves its operands from the stack into a new entry
// and steps past it. The entry is counted only once its values are stored, so an error return
// leaves nothing half built for cff_release_dict to free. A repeated operator gets an entry of its
// own, and the keyed lookups then find the first.
static void add_dict(cff_dict *dict, const uint8_t **data, const uint8_t *endptr, int *status) {
  int id = **data;
  if (id == 0x0c) {
    (*data)++;
    // 38 is the last escaped code, and 38 + 22 = 60 is the last row, so the table lookup below
    // stays in range.
    if (*data >= endptr || **data > 38) {
      *status = CFF_ERROR_PARSE_ERROR;
      return;
    }
    id = **data + CFF_LAST_DICT_OP1;
  }
  (*data)++;
  const dict_operator_row &row = dict_operator[id];
  if (!row.opname || row.argtype < 0)
    return; /* reserved: its operands stay on the stack */

  if (dict->count >= dict->max) {
    dict->max += 16;
    dict->entries = RENEW(dict->entries, dict->max, cff_dict_item);
  }
  if (row.argtype == CFF_TYPE_OFFSET || row.argtype == CFF_TYPE_SZOFF) {
    /* Offsets and sizes are written back as 32-bit integers: a font whose
     * operand does not fit one is broken, whatever else it holds. */
    for (int i = 0; i < stackp; i++) {
      // This looks at the whole stack, not just the operand about to be taken. It is what lets
      // pack_offset cast the stored value to int32_t later.
      if (!(dict_stack[i] >= INT32_MIN && dict_stack[i] <= INT32_MAX)) {
        *status = CFF_ERROR_PARSE_ERROR;
        return;
      }
    }
  }
  cff_dict_item *item = &dict->entries[dict->count];
  item->id = id;
  item->key = row.opname;
  if (row.argtype == CFF_TYPE_NUMBER || row.argtype == CFF_TYPE_BOOLEAN ||
      row.argtype == CFF_TYPE_SID || row.argtype == CFF_TYPE_OFFSET) {
    // Single-value operators take just the top of the stack; anything below it stays there for the
    // next operator.
    if (stackp < 1) {
      *status = CFF_ERROR_STACK_UNDERFLOW;
      return;
    }
    item->count = 1;
    item->values = NEW(1, double);
    item->values[0] = dict_stack[--stackp];
    dict->count++;
  } else if (stackp > 0) {
    item->count = stackp;
    item->values = NEW(stackp, double);
    // Popping yields the last operand first, so filling from the end restores the file order.
    for (int i = stackp - 1; i >= 0; i--)
      item->values[i] = dict_stack[--stackp];
    dict->count++;
  }
}

// Walks the data byte by byte: operands are pushed, and an operator collects them through
// add_dict. The first error stops the loop, and the partial record is released before the abort.
// The caller owns the returned record.
cff_dict *cff_dict_unpack(const uint8_t *data, const uint8_t *endptr) {
  int status = 0;
  stackp = 0;
  cff_dict *dict = cff_new_dict();
  while (data < endptr && status == 0) {
    uint8_t b = *data;
    // Includes 12, the escape, whose second byte add_dict reads itself.
    if (b < 22) {
      add_dict(dict, &data, endptr, &status);
    } else if (b == 30) {
      if (stackp < CFF_DICT_STACK_LIMIT) {
        dict_stack[stackp] = get_real(&data, endptr, &status);
        stackp++;
      } else {
        status = CFF_ERROR_STACK_OVERFLOW;
      }
    } else if (b == 28 || b == 29 || (b >= 32 && b <= 254)) {
      if (stackp < CFF_DICT_STACK_LIMIT) {
        dict_stack[stackp] = get_integer(&data, endptr, &status);
        stackp++;
      } else {
        status = CFF_ERROR_STACK_OVERFLOW;
      }
    } else if (b == 255 || (b >= 22 && b <= 27)) {
      // Reserved bytes are skipped singly. This also consumes the ff that get_real leaves in place
      // when it ends a number.
      data++;
    } else {
      status = CFF_ERROR_PARSE_ERROR;
    }
  }
  if (status != 0) {
    cff_release_dict(dict);
    stackp = 0;
    _ov_abort("%s: Parsing CFF DICT failed. (error=%d)", "CFF", status);
  }
  // Operands left without an operator are dropped with a warning; the entries already decoded
  // remain usable.
  if (stackp != 0) {
    vdd_warning("%s: Garbage in CFF DICT data.", "CFF");
    stackp = 0;
  }
  return dict;
}

/* -------------------------------------------------------------- encoding */

static void put_byte(uint8_t **dest, uint8_t *limit, uint8_t b) {
  // Each byte is checked against the limit, so a buffer that is too small ends the run instead of
  // being overrun.
  if (*dest >= limit)
    _ov_abort("%s: Buffer overflow.", "CFF");
  *(*dest)++ = b;
}

// Picks the shortest form that holds the value, the exact reverse of get_integer. The length
// therefore depends on the value, which is why offsets go through pack_offset instead.
static void pack_integer(uint8_t **dest, uint8_t *limit, int32_t value) {
  if (value >= -107 && value <= 107) {
    put_byte(dest, limit, (uint8_t)(value + 139));
  } else if (value >= 108 && value <= 1131) {
    // The constant is 247 * 256 - 108, so one addition yields both bytes: 108 becomes 0xF700 and
    // 1131 becomes 0xFAFF.
    uint32_t v = (uint32_t)(value + 0xF694); /* 63,124 */
    put_byte(dest, limit, (uint8_t)((v >> 8) & 0xff));
    put_byte(dest, limit, (uint8_t)(v & 0xff));
  } else if (value >= -1131 && value <= -108) {
    // The constant is 251 * 256 - 108: -108 becomes 0xFB00 and -1131 becomes 0xFEFF.
    uint32_t v = (uint32_t)(-value + 0xFA94); /* 64,148 */
    put_byte(dest, limit, (uint8_t)((v >> 8) & 0xff));
    put_byte(dest, limit, (uint8_t)(v & 0xff));
  } else if (value >= -32768 && value <= 32767) {
    put_byte(dest, limit, 28);
    put_byte(dest, limit, (uint8_t)((value >> 8) & 0xff));
    put_byte(dest, limit, (uint8_t)(value & 0xff));
  } else {
    uint32_t v = (uint32_t)value;
    put_byte(dest, limit, 29);
    put_byte(dest, limit, (uint8_t)((v >> 24) & 0xff));
    put_byte(dest, limit, (uint8_t)((v >> 16) & 0xff));
    put_byte(dest, limit, (uint8_t)((v >> 8) & 0xff));
    put_byte(dest, limit, (uint8_t)(v & 0xff));
  }
}

// Prints the number as text and packs each character into a nibble. For -2.25 the nibbles are e 2
// a 2 5 f, written as 1e e2 a2 5f.
static void pack_real(uint8_t **dest, uint8_t *limit, double value) {
  char text[64];
  uint8_t nibbles[80];
  int n = 0;
  if (value < 0.0) {
    nibbles[n++] = 0x0e;
    value = -value;
  }
  // Thirteen significant digits are kept. The decimal point has to print as '.', so this depends
  // on the numeric locale; any other character, including those of "inf" and "nan", reaches the
  // abort below.
  snprintf(text, sizeof text, "%.13g", value);
  for (int i = 0; text[i] != '\0' && n < 76; i++) {
    char c = text[i];
    if (c == '.') {
      nibbles[n++] = 0x0a;
    } else if (c == 'e') {
      // "e-" is a single nibble, so the minus sign is consumed with the e. A plus sign has no
      // nibble and is dropped.
      if (text[i + 1] == '-') {
        nibbles[n++] = 0x0c;
        i++;
      } else {
        nibbles[n++] = 0x0b;
        if (text[i + 1] == '+')
          i++;
      }
    } else if (c >= '0' && c <= '9') {
      nibbles[n++] = (uint8_t)(c - '0');
    } else {
      _ov_abort("%s: Invalid character.", "CFF");
    }
  }
  /* The end mark fills the low half of the last byte, or a whole byte. */
  nibbles[n++] = 0x0f;
  if (n % 2)
    nibbles[n++] = 0x0f;
  put_byte(dest, limit, 30);
  for (int i = 0; i + 1 < n; i += 2)
    put_byte(dest, limit, (uint8_t)((nibbles[i] << 4) | nibbles[i + 1]));
}

static void pack_number(uint8_t **dest, uint8_t *limit, double value) {
  // Values within 1e-5 of a whole number are written as integers, which absorbs rounding noise.
  // 0.001 is further than that from 0 and stays real. The range test keeps the cast to int32_t
  // valid.
  double nearest = floor(value + 0.5);
  if (value >= -2147483648.0 && value <= 2147483647.0 && fabs(value - nearest) <= 1.0e-5)
    pack_integer(dest, limit, (int32_t)nearest);
  else
    pack_real(dest, limit, value);
}

// Five bytes whatever the value: 1000 becomes 1d 00 00 03 e8. A placeholder of 0 takes the same
// room as the final offset.
static void pack_offset(uint8_t **dest, uint8_t *limit, double value) {
  uint32_t v = (uint32_t)(int32_t)value;
  put_byte(dest, limit, 29);
  put_byte(dest, limit, (uint8_t)((v >> 24) & 0xff));
  put_byte(dest, limit, (uint8_t)((v >> 16) & 0xff));
  put_byte(dest, limit, (uint8_t)((v >> 8) & 0xff));
  put_byte(dest, limit, (uint8_t)(v & 0xff));
}

// Writes the operands first and then the operator, the order in which the decoder expects them.
static void put_dict_entry(const cff_dict_item *de, uint8_t **dest, uint8_t *limit) {
  // An entry emptied by cff_dict_remove leaves no trace in the output, not even its operator.
  if (de->count <= 0)
    return;
  int type = de->id >= 0 && de->id < CFF_LAST_DICT_OP ? dict_operator[de->id].argtype : -1;
  for (int i = 0; i < de->count; i++) {
    if (type == CFF_TYPE_OFFSET || type == CFF_TYPE_SZOFF)
      pack_offset(dest, limit, de->values[i]);
    else
      pack_number(dest, limit, de->values[i]);
  }
  if (de->id >= 0 && de->id < CFF_LAST_DICT_OP1) {
    put_byte(dest, limit, (uint8_t)de->id);
  } else if (de->id >= 0 && de->id < CFF_LAST_DICT_OP) {
    if (*dest + 2 > limit)
      _ov_abort("in cff_dict_pack(): Buffer overflow");
    *(*dest)++ = 12;
    *(*dest)++ = (uint8_t)(de->id - CFF_LAST_DICT_OP1);
  } else {
    _ov_abort("%s: Invalid CFF DICT operator ID.", "CFF");
  }
}

// Returns the number of bytes written. A destlen of zero or less leaves no room, so the first byte
// put aborts.
int cff_dict_pack(cff_dict *dict, uint8_t *dest, int destlen) {
  uint8_t *p = dest, *limit = dest + (destlen > 0 ? destlen : 0);
  for (int i = 0; i < dict->count; i++) {
    // CFF requires ROS to be the first operator of a CID font's Top DICT, wherever it stands in
    // the record. The second pass then writes the other entries in their stored order.
    if (!strcmp(dict->entries[i].key, "ROS")) {
      put_dict_entry(&dict->entries[i], &p, limit);
      break;
    }
  }
  for (int i = 0; i < dict->count; i++) {
    if (strcmp(dict->entries[i].key, "ROS"))
      put_dict_entry(&dict->entries[i], &p, limit);
  }
  return (int)(p - dest);
}

/* -------------------------------------------------------- keyed entries */

void cff_dict_add(cff_dict *dict, const char *key, int count) {
  int id;
  for (id = 0; id < CFF_LAST_DICT_OP; id++) {
    if (key && dict_operator[id].opname && !strcmp(dict_operator[id].opname, key))
      break;
  }
  if (id == CFF_LAST_DICT_OP)
    _ov_abort("%s: Unknown CFF DICT operator.", "CFF");
  // An existing key keeps its values if the count agrees; a different count aborts. A removed key
  // still has its entry with count 0, so it cannot be added again with operands.
  for (int i = 0; i < dict->count; i++) {
    if (dict->entries[i].id == id) {
      if (dict->entries[i].count != count)
        _ov_abort("%s: Inconsistent DICT argument number.", "CFF");
      return;
    }
  }
  if (dict->count + 1 >= dict->max) {
    dict->max += 8;
    dict->entries = RENEW(dict->entries, dict->max, cff_dict_item);
  }
  cff_dict_item *item = &dict->entries[dict->count];
  item->id = id;
  item->key = dict_operator[id].opname;
  item->count = count;
  if (count > 0) {
    item->values = NEW(count, double);
    // Operands start at zero until cff_dict_set fills them in.
    for (int i = 0; i < count; i++)
      item->values[i] = 0.0;
  } else {
    item->values = nullptr;
  }
  dict->count += 1;
}

// Empties the matching entries but keeps them in the array, so the positions of the others do not
// change. An absent key is ignored.
void cff_dict_remove(cff_dict *dict, const char *key) {
  for (int i = 0; i < dict->count; i++) {
    if (key && !strcmp(key, dict->entries[i].key)) {
      dict->entries[i].count = 0;
      free(dict->entries[i].values);
      dict->entries[i].values = nullptr;
    }
  }
}

// True only if the key has operands, so a removed entry counts as unknown. A null dict or key
// gives 0.
int cff_dict_known(cff_dict *dict, const char *key) {
  if (!dict || !key)
    return 0;
  for (int i = 0; i < dict->count; i++) {
    if (!strcmp(key, dict->entries[i].key) && dict->entries[i].count > 0)
      return 1;
  }
  return 0;
}

// Aborts on an absent key and on an index outside the operands, which includes any index into a
// removed entry. Optional keys should be tested with cff_dict_known first.
double cff_dict_get(cff_dict *dict, const char *key, int idx) {
  for (int i = 0; i < dict->count; i++) {
    if (!strcmp(key, dict->entries[i].key)) {
      if (idx < 0 || dict->entries[i].count <= idx)
        _ov_abort("%s: Invalid index number.", "CFF");
      return dict->entries[i].values[idx];
    }
  }
  _ov_abort("%s: DICT entry \"%s\" not found.", "CFF", key);
}

// Overwrites an operand that already exists and never creates one: cff_dict_add must have made the
// entry with enough operands.
void cff_dict_set(cff_dict *dict, const char *key, int idx, double value) {
  for (int i = 0; i < dict->count; i++) {
    if (!strcmp(key, dict->entries[i].key)) {
      if (idx < 0 || dict->entries[i].count <= idx)
        _ov_abort("%s: Invalid index number.", "CFF");
      dict->entries[i].values[idx] = value;
      return;
    }
  }
  _ov_abort("%s: DICT entry \"%s\" not found.", "CFF", key);
}

// Looks up the string behind the old SID, adds it to the font's new strings and stores the SID it
// gets there. A string that cannot be found becomes an empty one. The looked-up text belongs to
// this function and is freed here.
static void update_sid_operand(cff_dict_item *item, int k, cff_font *cff) {
  char *str = cff_get_string(cff, (s_SID)item->values[k]);
  item->values[k] = cff_add_string(cff, str ? str : "", 1);
  free(str);
}

// Moves the strings a DICT refers to into the font's new string set. It replaces the SIDs in
// place, so a second run would take the new numbers for old ones.
void cff_dict_update(cff_dict *dict, cff_font *cff) {
  for (int i = 0; i < dict->count; i++) {
    cff_dict_item *item = &dict->entries[i];
    if (item->count <= 0)
      continue;
    int type = dict_operator[item->id].argtype;
    if (type == CFF_TYPE_SID) {
      update_sid_operand(item, 0, cff);
    } else if (type == CFF_TYPE_ROS && item->count >= 2) {
      update_sid_operand(item, 0, cff);
      update_sid_operand(item, 1, cff);
    }
  }
}
