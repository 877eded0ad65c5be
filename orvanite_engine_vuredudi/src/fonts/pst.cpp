/* PostScript tokens. Names keep at most 127 bytes and strings at most 4,096;
 * a byte that starts no token is returned as a one-byte unknown token so
 * that readers always advance. */
#include "fonts/pst.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vdd_utils.h"

// Cuts PostScript text into heap-allocated tagged objects and converts them to integers, doubles
// or strings on request. pst_get_token skips white space and comments, picks a reader by the first
// byte and hands the text to parse_unknown when that reader declines. The readers share one
// contract: on success they move *inbuf past the token, and on a null return they leave it in
// place, so another reader can try the same bytes. The caller owns the returned object and gives
// it back through pst_release_obj.
enum { PST_NAME_LEN_MAX = 127, PST_STRING_LEN_MAX = 4096 };

// The length is stored because the bytes may contain NULs. An empty string has length 0 and a null
// value, so code reading value has to test for that first.
struct pst_string {
  uint32_t length;
  unsigned char *value;
};

// NUL counts as white space, as PostScript defines it. pst_parse_number relies on this when the
// terminator of its copied text ends a number.
static inline bool is_space(unsigned c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
static inline bool is_delim(unsigned c) {
  return is_space(c) || c == '%' || c == '(' || c == ')' || c == '/' || c == '<' || c == '>' ||
         c == '[' || c == ']' || c == '{' || c == '}';
}
// The end of input ends a token just as a delimiter does; testing it first keeps *p from being
// read past the range.
static inline bool is_token_end(const unsigned char *p, const unsigned char *end) {
  return p >= end || is_delim(*p);
}
static inline int hexval(unsigned c) {
  if (c >= '0' && c <= '9')
    return (int)(c - '0');
  if (c >= 'A' && c <= 'F')
    return (int)(c - 'A' + 10);
  if (c >= 'a' && c <= 'f')
    return (int)(c - 'a' + 10);
  return -1;
}

// Takes over data, which must be a block that free accepts and must have the layout the type
// implies: pst_release_obj and the getters choose their casts by type alone.
pst_obj *pst_new_obj(int32_t type, void *data) {
  pst_obj *obj = NEW(1, pst_obj);
  obj->type = type;
  obj->data = data;
  return obj;
}

// The opening tokens "<<", "[" and "{" all become this same object, so a caller cannot tell from
// the mark which one was read.
pst_obj *pst_new_mark(void) { return pst_new_obj(PST_TYPE_MARK, xstrdup("mark")); }

// Accepts null, which lets string_number release a failed parse without a test. A string owns two
// blocks, the record and its bytes; the other kinds own one.
void pst_release_obj(pst_obj *obj) {
  if (!obj)
    return;
  switch (obj->type) {
  case PST_TYPE_STRING: {
    pst_string *s = (pst_string *)obj->data;
    free(s->value);
    free(s);
    break;
  }
  case PST_TYPE_UNKNOWN:
  case PST_TYPE_NULL:
  case PST_TYPE_BOOLEAN:
  case PST_TYPE_INTEGER:
  case PST_TYPE_REAL:
  case PST_TYPE_NAME:
  case PST_TYPE_MARK: free(obj->data); break;
  default: _ov_abort("Unrecognized object type: %d", obj->type);
  }
  free(obj);
}

int32_t pst_type_of(pst_obj *obj) { return obj->type; }

// Copies the bytes, so the readers can pass their stack buffers. The extra NUL after the copy is
// not counted in length.
static pst_obj *new_string(const unsigned char *bytes, uint32_t len) {
  pst_string *s = NEW(1, pst_string);
  s->length = len;
  s->value = nullptr;
  if (len > 0) {
    s->value = NEW(len + 1, unsigned char);
    memcpy(s->value, bytes, len);
    s->value[len] = 0;
  }
  return pst_new_obj(PST_TYPE_STRING, s);
}

[[noreturn]] static void undefined_op(void) {
  _ov_abort("Operation not defined for this type of object.");
}

// Strings report their stored length, NULs included. Names and unknown tokens can use strlen
// because their readers keep NUL bytes out of the text.
int32_t pst_length_of(pst_obj *obj) {
  switch (obj->type) {
  case PST_TYPE_STRING: return (int32_t)((pst_string *)obj->data)->length;
  case PST_TYPE_NAME:
  case PST_TYPE_UNKNOWN: return (int32_t)strlen((const char *)obj->data);
  case PST_TYPE_NULL:
  case PST_TYPE_BOOLEAN:
  case PST_TYPE_INTEGER:
  case PST_TYPE_REAL:
  case PST_TYPE_MARK: undefined_op();
  default: _ov_abort("Unrecognized object type: %d", obj->type);
  }
}

// The whole string has to be one number: "12" gives 12 and "16#FF" gives 255, but "12 " aborts
// because parsing stops before the space and p differs from end. Parsing moves a local pointer, so
// the object itself is unchanged.
static double string_number(pst_obj *obj) {
  pst_string *s = (pst_string *)obj->data;
  unsigned char *p = s->value, *end = s->value + s->length;
  if (!p)
    _ov_abort("Cound not convert string to real value.");
  pst_obj *num = pst_parse_number(&p, end);
  if (!num || p != end) {
    pst_release_obj(num);
    _ov_abort("Cound not convert string to real value.");
  }
  double v = num->type == PST_TYPE_INTEGER ? *(int32_t *)num->data : *(double *)num->data;
  pst_release_obj(num);
  return v;
}

// Reals, and strings holding reals, are cut toward zero: 2.9 gives 2 and -2.9 gives -2. Booleans
// are stored as a single byte and must be read as one, giving 0 or 1.
int32_t pst_getIV(pst_obj *obj) {
  switch (obj->type) {
  case PST_TYPE_BOOLEAN: return *(unsigned char *)obj->data;
  case PST_TYPE_INTEGER: return *(int32_t *)obj->data;
  case PST_TYPE_REAL: return (int32_t) * (double *)obj->data;
  case PST_TYPE_STRING: return (int32_t)string_number(obj);
  case PST_TYPE_NULL:
  case PST_TYPE_NAME:
  case PST_TYPE_MARK: undefined_op();
  case PST_TYPE_UNKNOWN: _ov_abort("Cannot convert object of type UNKNOWN to integer value.");
  default: _ov_abort("Unrecognized object type: %d", obj->type);
  }
}

double pst_getRV(pst_obj *obj) {
  switch (obj->type) {
  case PST_TYPE_BOOLEAN: return *(unsigned char *)obj->data;
  case PST_TYPE_INTEGER: return *(int32_t *)obj->data;
  case PST_TYPE_REAL: return *(double *)obj->data;
  case PST_TYPE_STRING: return string_number(obj);
  case PST_TYPE_NULL:
  case PST_TYPE_NAME:
  case PST_TYPE_MARK: undefined_op();
  case PST_TYPE_UNKNOWN: _ov_abort("Cannot convert object of type UNKNOWN to real value.");
  default: _ov_abort("Unrecognized object type: %d", obj->type);
  }
}

// Returns a new block that the caller frees, unlike pst_data_ptr, which lends the object's own
// memory. An unknown token with empty text gives null.
unsigned char *pst_getSV(pst_obj *obj) {
  char buf[64];
  switch (obj->type) {
  case PST_TYPE_BOOLEAN:
    return (unsigned char *)xstrdup(*(unsigned char *)obj->data ? "true" : "false");
  case PST_TYPE_INTEGER:
    snprintf(buf, sizeof buf, "%d", *(int32_t *)obj->data);
    return (unsigned char *)xstrdup(buf);
  case PST_TYPE_REAL:
    // Five significant digits are kept, so 3.14159265 becomes "3.1416".
    snprintf(buf, sizeof buf, "%.5g", *(double *)obj->data);
    return (unsigned char *)xstrdup(buf);
  case PST_TYPE_STRING: {
    pst_string *s = (pst_string *)obj->data;
    // The copy is NUL-terminated even for an empty string, but the bytes may hold NULs themselves;
    // pst_length_of gives the true length.
    unsigned char *v = NEW(s->length + 1, unsigned char);
    if (s->length)
      memcpy(v, s->value, s->length);
    v[s->length] = 0;
    return v;
  }
  case PST_TYPE_NAME: return (unsigned char *)xstrdup((const char *)obj->data);
  case PST_TYPE_UNKNOWN:
    if (((const char *)obj->data)[0] == 0)
      return nullptr;
    return (unsigned char *)xstrdup((const char *)obj->data);
  case PST_TYPE_NULL:
  case PST_TYPE_MARK: undefined_op();
  default: _ov_abort("Unrecognized object type: %d", obj->type);
  }
}

// The pointer stays owned by the object and dies with it. What it points to depends on the type:
// one byte for a boolean, an int32_t, a double, or text. For an empty string it is null.
void *pst_data_ptr(pst_obj *obj) {
  switch (obj->type) {
  case PST_TYPE_BOOLEAN:
  case PST_TYPE_INTEGER:
  case PST_TYPE_REAL:
  case PST_TYPE_NAME:
  case PST_TYPE_UNKNOWN: return obj->data;
  case PST_TYPE_STRING: return ((pst_string *)obj->data)->value;
  case PST_TYPE_NULL:
  case PST_TYPE_MARK: undefined_op();
  default: _ov_abort("Unrecognized object type: %d", obj->type);
  }
}

/* ---------------------------------------------------------------- readers */

pst_obj *pst_parse_name(unsigned char **inbuf, unsigned char *inbufend) {
  // A "/" followed directly by a delimiter or the end gives an empty name. The slash itself is not
  // stored.
  unsigned char *cur = *inbuf;
  if (cur >= inbufend || *cur != '/')
    return nullptr;
  cur++;
  char name[PST_NAME_LEN_MAX + 1];
  size_t len = 0;
  bool too_long = false;
  while (cur < inbufend && !is_delim(*cur)) {
    unsigned c = *cur++;
    // "#" introduces a byte written as two hex digits: in "/A#42" hi is 4 and lo is 2, which gives
    // 0x42, so the name is "AB".
    if (c == '#') {
      if (inbufend - cur < 2) {
        vdd_warning("Premature end of input name string.");
        break;
      }
      int hi = hexval(cur[0]);
      // Just the "#" is dropped here. The byte after it is read again as an ordinary one, so
      // "/A#G1" becomes "AG1".
      if (hi < 0) {
        vdd_warning("Invalid char for name object. (ignored)");
        continue;
      }
      int lo = hexval(cur[1]);
      // Here the "#" and its first digit are both dropped, so "/A#4G" becomes "AG".
      if (lo < 0) {
        vdd_warning("Invalid char for name object. (ignored)");
        cur++;
        continue;
      }
      cur += 2;
      c = (unsigned)(hi << 4 | lo);
      // A zero byte would cut the name short, since names are kept as NUL-terminated text.
      if (c == 0) {
        vdd_warning("Invalid char for name object. (ignored)");
        continue;
      }
    }
    // Bytes past the limit are still consumed, so the next token starts after the whole name and
    // not in its middle.
    if (len < PST_NAME_LEN_MAX)
      name[len++] = (char)c;
    else
      too_long = true;
  }
  name[len] = 0;
  if (too_long)
    vdd_warning("String too long for name object. Output will be truncated.");
  *inbuf = cur;
  return pst_new_obj(PST_TYPE_NAME, xstrdup(name));
}

// Tries a decimal integer first, then a real, then the radix form such as 16#FF. A number has to
// be followed by a delimiter or the end, so "12abc" is declined and pst_get_token returns it as an
// unknown token.
pst_obj *pst_parse_number(unsigned char **inbuf, unsigned char *inbufend) {
  unsigned char *cur = *inbuf;
  if (cur >= inbufend)
    return nullptr;
  /* strtol and strtod need a NUL-terminated copy of the range. */
  size_t n = (size_t)(inbufend - cur);
  // The range is the whole remaining input, not one token. The cap keeps the copy within a fixed
  // stack buffer.
  if (n > 256)
    n = 256;
  char text[257];
  memcpy(text, cur, n);
  text[n] = 0;
  char *end;
  errno = 0;
  long long lval = strtoll(text, &end, 10);
  bool overflow = errno == ERANGE;
  size_t used = (size_t)(end - text);
  if (used > 0 && !overflow && (used == n || is_delim((unsigned char)text[used]))) {
    // The low 32 bits are kept, so 4294967295 is stored as -1.
    int32_t *v = NEW(1, int32_t);
    *v = (int32_t)(uint32_t)(unsigned long long)lval;
    *inbuf = cur + used;
    return pst_new_obj(PST_TYPE_INTEGER, v);
  }
  // The integer parse stops at 0 bytes for ".5" and at 1 byte for "1e5"; the byte found there
  // sends both to strtod. Integers too large for long long also take this path and come back as
  // reals.
  if (overflow || text[used] == '.' || text[used] == 'e' || text[used] == 'E') {
    errno = 0;
    double d = strtod(text, &end);
    used = (size_t)(end - text);
    if (used > 0 && errno != ERANGE && (used == n || is_delim((unsigned char)text[used]))) {
      double *v = NEW(1, double);
      *v = d;
      *inbuf = cur + used;
      return pst_new_obj(PST_TYPE_REAL, v);
    }
    return nullptr;
  }
  // The decimal value before "#" is the base: 16#FF gives 255 and 8#17 gives 15.
  if (used > 0 && text[used] == '#' && lval >= 2 && lval <= 36) {
    size_t start = used + 1;
    unsigned c = (unsigned char)text[start];
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // strtoll would itself accept leading spaces, a sign or, in base 16, a "0x" prefix. None of
    // these belongs in a radix number, so they are refused beforehand.
    if (!alnum || (lval == 16 && (text[start + 1] == 'x' || text[start + 1] == 'X')))
      return nullptr;
    errno = 0;
    long long rv = strtoll(text + start, &end, (int)lval);
    used = (size_t)(end - text);
    // A digit outside the base stops strtoll early: in 8#19 it stops at the 9, which is no
    // delimiter, and the number is declined.
    if (used > start && errno != ERANGE && (used == n || is_delim((unsigned char)text[used]))) {
      int32_t *v = NEW(1, int32_t);
      *v = (int32_t)(uint32_t)(unsigned long long)rv;
      *inbuf = cur + used;
      return pst_new_obj(PST_TYPE_INTEGER, v);
    }
  }
  return nullptr;
}

static pst_obj *parse_keyword(unsigned char **inbuf, unsigned char *inbufend, const char *kw,
                              int32_t type, int value) {
  size_t len = strlen(kw);
  unsigned char *cur = *inbuf;
  // The length test comes first so that memcmp stays inside the input. The token-end test keeps a
  // longer word such as "trueish" from matching "true".
  if ((size_t)(inbufend - cur) < len || memcmp(cur, kw, len) != 0 ||
      !is_token_end(cur + len, inbufend))
    return nullptr;
  *inbuf = cur + len;
  if (type == PST_TYPE_BOOLEAN) {
    unsigned char *v = NEW(1, unsigned char);
    *v = (unsigned char)value;
    return pst_new_obj(type, v);
  }
  return pst_new_obj(type, xstrdup("null"));
}

pst_obj *pst_parse_boolean(unsigned char **inbuf, unsigned char *inbufend) {
  pst_obj *obj = parse_keyword(inbuf, inbufend, "true", PST_TYPE_BOOLEAN, 1);
  // The second attempt sees the same bytes because a failed parse_keyword leaves *inbuf alone.
  return obj ? obj : parse_keyword(inbuf, inbufend, "false", PST_TYPE_BOOLEAN, 0);
}

pst_obj *pst_parse_null(unsigned char **inbuf, unsigned char *inbufend) {
  return parse_keyword(inbuf, inbufend, "null", PST_TYPE_NULL, 0);
}

// Expects *inbuf on the opening parenthesis. An unterminated string or one over the size limit
// gives null with *inbuf unmoved, and parse_unknown then takes the "(" as a token of its own.
static pst_obj *parse_literal_string(unsigned char **inbuf, unsigned char *inbufend) {
  unsigned char *cur = *inbuf + 1;
  unsigned char wbuf[PST_STRING_LEN_MAX];
  size_t len = 0;
  int depth = 1;
  while (cur < inbufend) {
    unsigned c = *cur++;
    if (c == '\\') {
      if (cur >= inbufend)
        return nullptr;
      unsigned e = *cur++;
      // -1 means that the escape adds no byte to the string.
      int ch = -1;
      switch (e) {
      case 'n': ch = '\n'; break;
      case 'r': ch = '\r'; break;
      case 't': ch = '\t'; break;
      case 'b': ch = '\b'; break;
      case 'f': ch = '\f'; break;
      case '(':
      case ')':
      case '\\': ch = (int)e; break;
      // A backslash at the end of a line joins it to the next. CR LF counts as one line end, so
      // both bytes are skipped.
      case '\n': break;
      case '\r':
        if (cur < inbufend && *cur == '\n')
          cur++;
        break;
      default:
        // Reads up to three octal digits: \101 is 1*64 + 0*8 + 1 = 65, the letter A. A value over
        // 255, such as \400, adds nothing.
        if (e >= '0' && e <= '7') {
          unsigned v = e - '0';
          for (int k = 0; k < 2 && cur < inbufend && *cur >= '0' && *cur <= '7'; k++)
            v = v * 8 + (unsigned)(*cur++ - '0');
          if (v <= 255)
            ch = (int)v;
        } else {
          cur--; /* the backslash is ignored; the byte is read normally */
        }
      }
      if (ch >= 0) {
        if (len >= PST_STRING_LEN_MAX)
          return nullptr;
        wbuf[len++] = (unsigned char)ch;
      }
      continue;
    }
    // An unescaped CR or CR LF is stored as a single LF.
    if (c == '\r') {
      if (cur < inbufend && *cur == '\n')
        cur++;
      c = '\n';
    } else if (c == '(') {
      depth++;
    } else if (c == ')') {
      // Balanced inner parentheses belong to the text, so "(a(b)c)" yields a(b)c. The one that
      // brings depth to 0 returns before it can be stored.
      if (--depth == 0) {
        *inbuf = cur;
        return new_string(wbuf, (uint32_t)len);
      }
    }
    if (len >= PST_STRING_LEN_MAX)
      return nullptr;
    wbuf[len++] = (unsigned char)c;
  }
  return nullptr;
}

static pst_obj *parse_hex_string(unsigned char **inbuf, unsigned char *inbufend) {
  unsigned char *cur = *inbuf + 1;
  unsigned char wbuf[PST_STRING_LEN_MAX];
  size_t len = 0;
  for (;;) {
    while (cur < inbufend && is_space(*cur))
      cur++;
    if (cur >= inbufend)
      return nullptr;
    // Tested before the size limit, so a string of exactly 4,096 bytes can still be closed.
    if (*cur == '>')
      break;
    if (len >= PST_STRING_LEN_MAX)
      return nullptr; /* past 4,096 bytes only ">" may follow */
    int hi = hexval(*cur);
    // Substituting 0 instead of skipping the byte keeps the later digits paired as written: "<4G>"
    // gives 0x40.
    if (hi < 0) {
      vdd_warning("Invalid char for hex string <%x> treated as <0>.", *cur);
      hi = 0;
    }
    cur++;
    while (cur < inbufend && is_space(*cur))
      cur++;
    if (cur >= inbufend)
      return nullptr;
    if (*cur == '>')
      break;
    int lo = hexval(*cur);
    if (lo < 0) {
      vdd_warning("Invalid char for hex string <%x> treated as <0>.", *cur);
      lo = 0;
    }
    cur++;
    wbuf[len++] = (unsigned char)(hi << 4 | lo);
  }
  *inbuf = cur + 1;
  return new_string(wbuf, (uint32_t)len);
}

pst_obj *pst_parse_string(unsigned char **inbuf, unsigned char *inbufend) {
  unsigned char *cur = *inbuf;
  // This minimum also covers the reads of cur[1] below.
  if (inbufend - cur < 3)
    return nullptr;
  if (*cur == '(')
    return parse_literal_string(inbuf, inbufend);
  if (*cur == '<' && cur[1] == '~')
    _ov_abort("ASCII85 string not supported yet.");
  // "<<" opens a dictionary and is not a string; pst_get_token turns it into a mark.
  if (*cur == '<' && cur[1] == '<')
    return nullptr;
  if (*cur == '<')
    return parse_hex_string(inbuf, inbufend);
  return nullptr;
}

// Operators such as "def" end up here, as does text that another reader declined. At least one
// byte is consumed when input remains, which keeps a token loop moving.
static pst_obj *parse_unknown(unsigned char **inbuf, unsigned char *inbufend) {
  unsigned char *cur = *inbuf;
  while (cur < inbufend && !is_delim(*cur))
    cur++;
  if (cur == *inbuf && cur < inbufend)
    cur++; /* a lone delimiter that starts nothing: step over it */
  size_t len = (size_t)(cur - *inbuf);
  char *text = NEW(len + 1, char);
  memcpy(text, *inbuf, len);
  text[len] = 0;
  *inbuf = cur;
  return pst_new_obj(PST_TYPE_UNKNOWN, text);
}

// Null tells the caller that there are no more tokens. White space and comments before a token are
// consumed even then.
pst_obj *pst_get_token(unsigned char **inbuf, unsigned char *inbufend) {
  unsigned char *cur = *inbuf;
  for (;;) {
    while (cur < inbufend && is_space(*cur))
      cur++;
    if (cur < inbufend && *cur == '%') {
      while (cur < inbufend && *cur != '\n' && *cur != '\r')
        cur++;
      if (cur < inbufend && *cur == '\r')
        cur++;
      if (cur < inbufend && *cur == '\n')
        cur++;
      // Another comment or more white space may follow, so the skipping starts over.
      continue;
    }
    break;
  }
  *inbuf = cur;
  if (cur >= inbufend)
    return nullptr;
  pst_obj *obj = nullptr;
  switch (*cur) {
  case '/': obj = pst_parse_name(inbuf, inbufend); break;
  case '<':
    if (cur + 1 >= inbufend)
      return nullptr;
    if (cur[1] == '<') {
      *inbuf = cur + 2;
      return pst_new_mark();
    }
    // A "<" followed by anything else is left to parse_unknown, which returns it as a one-byte
    // token.
    if (hexval(cur[1]) >= 0 || cur[1] == '~')
      obj = pst_parse_string(inbuf, inbufend);
    break;
  case '>':
    if (cur + 1 < inbufend && cur[1] == '>') {
      *inbuf = cur + 2;
      return pst_new_obj(PST_TYPE_UNKNOWN, xstrdup(">>"));
    }
    // parse_hex_string consumes its own closing ">", so a single one met here aborts.
    _ov_abort("Unexpected end of ASCII hex string marker.");
  case '[':
  case '{': *inbuf = cur + 1; return pst_new_mark();
  case ']':
  // Closing brackets keep their text, so a caller can match them by content, unlike the marks made
  // for the opening ones.
  case '}': {
    char text[2] = {(char)*cur, 0};
    *inbuf = cur + 1;
    return pst_new_obj(PST_TYPE_UNKNOWN, xstrdup(text));
  }
  case '(': obj = pst_parse_string(inbuf, inbufend); break;
  // These letters also begin ordinary operators. When the keyword does not match, obj stays null
  // and the word becomes an unknown token.
  case 't':
  case 'f': obj = pst_parse_boolean(inbuf, inbufend); break;
  case 'n': obj = pst_parse_null(inbuf, inbufend); break;
  case '+':
  case '-':
  case '.':
  case '0':
  case '1':
  case '2':
  case '3':
  case '4':
  case '5':
  case '6':
  case '7':
  case '8':
  case '9': obj = pst_parse_number(inbuf, inbufend); break;
  default: break;
  }
  if (!obj)
    obj = parse_unknown(inbuf, inbufend);
  return obj;
}
