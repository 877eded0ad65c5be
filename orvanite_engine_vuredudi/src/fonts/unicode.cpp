/* UTF-8 and UTF-16BE conversions. The decoders report malformed input as -1
 * and never read past the end they are given. */
#include "fonts/unicode.h"

#define UC_REPLACEMENT_CHAR 0xFFFDL
#define UC_SUR_SHIFT 10
#define UC_SUR_MASK 0x3FFUL
#define UC_SUR_LOW_START 0xDC00UL
#define UC_SUR_HIGH_START 0xD800UL

// Accepts 0 to 0xD7FF and 0xE000 to 0x10FFFF. The -1 of the decoders fails too, so their result
// can be passed in directly.
int UC_is_valid(int32_t ucv) {
  if (ucv < 0 || (ucv >= 0x0000D800L && ucv <= 0x0000DFFFL))
    return 0;
  return ucv <= 0x10FFFFL ? 1 : 0;
}

// Moves *pp only past what was written. Values above 0x10FFFF, and negative ones through the
// unsigned cast, become U+FFFD; surrogate values are written as they stand.
int UC_UTF16BE_encode_char(int32_t ucv, unsigned char **pp, unsigned char *endptr) {
  unsigned char *p = *pp;
  uint32_t v = (uint32_t)ucv;
  int count;
  if (v <= 0xFFFF) {
    if (p + 2 > endptr)
      return 0;
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)(v & 0xff);
    count = 2;
  } else if (v <= 0x10FFFF) {
    if (p + 4 > endptr)
      return 0;
    // U+1F600 minus 0x10000 is 0xF600; its upper bits give 0xD83D and its low ten bits 0xDE00. The
    // low half can skip the subtraction because 0x10000 has no bits there.
    uint32_t high = ((v - 0x10000) >> UC_SUR_SHIFT) + UC_SUR_HIGH_START;
    uint32_t low = (v & UC_SUR_MASK) + UC_SUR_LOW_START;
    p[0] = (unsigned char)(high >> 8);
    p[1] = (unsigned char)(high & 0xff);
    p[2] = (unsigned char)(low >> 8);
    p[3] = (unsigned char)(low & 0xff);
    count = 4;
  } else {
    if (p + 2 > endptr)
      return 0;
    p[0] = (unsigned char)(UC_REPLACEMENT_CHAR >> 8);
    p[1] = (unsigned char)(UC_REPLACEMENT_CHAR & 0xff);
    count = 2;
  }
  *pp += count;
  return count;
}

// Leaves *pp where it was on failure, so a caller that wants to go on must step forward itself.
int32_t UC_UTF16BE_decode_char(const unsigned char **pp, const unsigned char *endptr) {
  const unsigned char *p = *pp;
  if (p + 1 >= endptr)
    return -1;
  uint32_t first = ((uint32_t)p[0] << 8) | p[1];
  if (first >= UC_SUR_LOW_START && first <= 0xDFFF)
    return -1;
  if (first >= UC_SUR_HIGH_START && first < UC_SUR_LOW_START) {
    if (p + 3 >= endptr)
      return -1;
    uint32_t second = ((uint32_t)p[2] << 8) | p[3];
    *pp += 4;
    return (int32_t)(0x10000 + ((first & UC_SUR_MASK) << UC_SUR_SHIFT) + (second & UC_SUR_MASK));
  }
  *pp += 2;
  return (int32_t)first;
}

// Also takes the old five- and six-byte forms, whose values can exceed Unicode, so callers need
// UC_is_valid for the range. E2 82 AC starts with 2 and grows to 0x82, then 0x20AC. *pp moves only
// on success.
int32_t UC_UTF8_decode_char(const unsigned char **pp, const unsigned char *endptr) {
  const unsigned char *p = *pp;
  if (p >= endptr)
    return -1;
  unsigned char c = *p++;
  int nbytes;
  uint32_t ucv;
  if (c < 0x80) {
    *pp = p;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    nbytes = 1;
    ucv = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    nbytes = 2;
    ucv = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    nbytes = 3;
    ucv = c & 0x07;
  } else if ((c & 0xFC) == 0xF8) {
    nbytes = 4;
    ucv = c & 0x03;
  } else if ((c & 0xFE) == 0xFC) {
    nbytes = 5;
    ucv = c & 0x01;
  } else {
    return -1;
  }
  if (endptr - p < nbytes)
    return -1;
  while (nbytes-- > 0) {
    c = *p++;
    if ((c & 0xC0) != 0x80)
      return -1;
    ucv = (ucv << 6) | (c & 0x3F);
  }
  *pp = p;
  return (int32_t)ucv;
}

// An empty string counts as not valid. The loop ends because each successful decode moves p
// forward.
int UC_UTF8_is_valid_string(const unsigned char *p, const unsigned char *endptr) {
  if (p >= endptr)
    return 0;
  while (p < endptr) {
    int32_t c = UC_UTF8_decode_char(&p, endptr);
    if (!UC_is_valid(c))
      return 0;
  }
  return 1;
}
