/* Encodings of simple fonts: the three built into PDF readers and vectors
 * read from encoding files, the codes fonts used with each, and at the end of
 * the document each encoding's PDF object and ToUnicode CMap. */
#pragma once

struct pdf_obj;

enum { PDF_ENCODING_FLAG_PREDEFINED = 1 << 0 };

extern const char *const WinAnsiEncoding[256];
extern const char *const MacRomanEncoding[256];
extern const char *const MacExpertEncoding[256];

void pdf_init_encodings(void);
void pdf_close_encodings(void);
void pdf_encoding_complete(void);
int pdf_encoding_new_encoding(const char *enc_name, const char *ident, const char **encoding_vec,
                              int flags);
int pdf_encoding_findresource(const char *enc_name);
char **pdf_encoding_get_encoding(int enc_id);
pdf_obj *pdf_get_encoding_obj(int enc_id);
char *pdf_encoding_get_name(int enc_id);
int pdf_encoding_is_predefined(int enc_id);
pdf_obj *pdf_encoding_get_tounicode(int enc_id);
void pdf_encoding_add_usedchars(int enc_id, const char *is_used);
pdf_obj *pdf_create_ToUnicode_CMap(const char *enc_name, char **enc_vec, const char *is_used);
pdf_obj *pdf_load_ToUnicode_stream(const char *ident);
