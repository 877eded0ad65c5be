/* Type 1 fonts in PFB form: the loader that fills a CFF font record from the
 * cleartext and eexec-encrypted parts (charstrings stay decrypted Type 1
 * charstrings), and the small readers other code uses on their own. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "orvanite/bridge.h"

struct cff_font;

enum { T1_LOAD_FULL = 0, T1_LOAD_NAMES_ONLY = 1 };

int is_pfb(ov_input_handle handle);
unsigned char *get_pfb_segment(ov_input_handle handle, int expected_type, int *length);
int t1_get_fontname(ov_input_handle handle, char *fontname);
/* enc_vec: 256 glyph names filled from the font's Encoding, or none. */
cff_font *t1_load_font(char **enc_vec, int mode, ov_input_handle handle);
const char *t1_get_standard_glyph(int code);
void t1_decrypt(unsigned short key, unsigned char *dst, const unsigned char *src, int skip,
                int len);
int seek_operator(unsigned char **start, unsigned char *end, const char *op);
int parse_svalue(unsigned char **start, unsigned char *end, char **value);
int parse_nvalue(unsigned char **start, unsigned char *end, double *value, int max);
int parse_bvalue(unsigned char **start, unsigned char *end, double *value);
const char *strstartswith(const char *s, const char *prefix);
