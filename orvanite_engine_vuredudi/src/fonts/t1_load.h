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
/* The full parse of the open Type 1 file `ident`, as t1_load_font makes it;
 * while vdd_keep_parsed_type1 is on, a copy of a parse kept earlier of the
 * same file (name and contents) and encoding choice. */
struct t1_kept;
cff_font *t1_load_font_kept(const char *ident, char **enc_vec, ov_input_handle handle,
                            const t1_kept **kept = nullptr, bool share_glyphs = false);
/* With `share_glyphs`, a copy of a kept parse reads the kept CharStrings and
 * Subrs (see cff_clone_font); they are handed back before the copy lets
 * them go or closes. */
void t1_kept_unshare(const t1_kept *kept, cff_font *cff);
/* What a kept parse gives the close of a copy of it (`kept` as
 * t1_load_font_kept set it): a key of its file and encoding choice, for
 * results worked out from it; and a glyph's id, as cff_glyph_lookup gives
 * it on the copy `cff` (asked when there is no kept parse). */
void t1_kept_key(const t1_kept *kept, uint64_t key[2]);
uint16_t t1_kept_glyph(const t1_kept *kept, cff_font *cff, const char *name);
/* Keeps the full parse of an open Type 1 file (with its own encoding or
 * without) for t1_load_font_kept; called when a page first uses the font,
 * so that processes forked afterwards find it parsed. */
void t1_keep_font(const char *ident, ov_input_handle handle, int own_encoding);
const char *t1_get_standard_glyph(int code);
void t1_decrypt(unsigned short key, unsigned char *dst, const unsigned char *src, int skip,
                int len);
int seek_operator(unsigned char **start, unsigned char *end, const char *op);
int parse_svalue(unsigned char **start, unsigned char *end, char **value);
int parse_nvalue(unsigned char **start, unsigned char *end, double *value, int max);
int parse_bvalue(unsigned char **start, unsigned char *end, double *value);
const char *strstartswith(const char *s, const char *prefix);
