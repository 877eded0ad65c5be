/* UTF-8 and UTF-16BE conversions shared by the font code and the specials:
 * ToUnicode CMap values, CMap codes, PDF text strings, passwords. */
#pragma once

#include <stdint.h>

int UC_is_valid(int32_t ucv);
/* Bytes written (0, 2 or 4); nothing is written without room. */
int UC_UTF16BE_encode_char(int32_t ucv, unsigned char **pp, unsigned char *endptr);
int32_t UC_UTF16BE_decode_char(const unsigned char **pp, const unsigned char *endptr);
int32_t UC_UTF8_decode_char(const unsigned char **pp, const unsigned char *endptr);
int UC_UTF8_is_valid_string(const unsigned char *p, const unsigned char *endptr);
