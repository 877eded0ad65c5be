/* PDF object syntax in memory turned into pdf_obj values, and the small
 * lexical helpers (white space, comments, numbers, identifiers) that the
 * input-PDF reader, the specials and several file readers share.
 *
 * Every function works on a cursor (*pp) and an end pointer (one past the
 * last byte); nothing at or beyond the end is read and the text need not be
 * NUL-terminated. Failures return none with a warning; nothing here is
 * fatal. Nesting of arrays and dictionaries is bounded so that hostile input
 * cannot exhaust the stack. */
#pragma once

#include "pdf/pdfobj.h"

/* Offered every token the grammar does not recognise; on success it moves
 * the cursor past what it consumed and returns an object the caller owns. */
typedef pdf_obj *(*pdf_parse_hook)(const char **pp, const char *endptr, void *user_data);

/* Deepest nesting of arrays and dictionaries accepted. */
#define PDF_PARSE_MAX_DEPTH 256

/* Clears the nesting count and the tainted flag that a run ending in a
 * fatal error may leave behind; called when a run starts. */
void pdf_parse_reset_global_state(void);

void skip_white(const char **pp, const char *endptr);
void pdfparse_skip_line(const char **pp, const char *endptr);
char *parse_number(const char **pp, const char *endptr);
char *parse_unsigned(const char **pp, const char *endptr);
char *parse_ident(const char **pp, const char *endptr);
char *parse_val_ident(const char **pp, const char *endptr);
char *parse_opt_ident(const char **pp, const char *endptr);
void dump(const char *start, const char *end);

pdf_obj *parse_pdf_object_extended(const char **pp, const char *endptr, pdf_file *pf,
                                   pdf_parse_hook hook, void *user_data);
pdf_obj *parse_pdf_object(const char **pp, const char *endptr, pdf_file *pf);
pdf_obj *parse_pdf_dict_extended(const char **pp, const char *endptr, pdf_file *pf,
                                 pdf_parse_hook hook, void *user_data);
pdf_obj *parse_pdf_dict(const char **pp, const char *endptr, pdf_file *pf);
pdf_obj *parse_pdf_array_extended(const char **pp, const char *endptr, pdf_file *pf,
                                  pdf_parse_hook hook, void *user_data);
pdf_obj *parse_pdf_array(const char **pp, const char *endptr, pdf_file *pf);
pdf_obj *parse_pdf_tainted_dict(const char **pp, const char *endptr, pdf_parse_hook hook,
                                void *user_data);
pdf_obj *parse_pdf_name(const char **pp, const char *endptr);
pdf_obj *parse_pdf_number(const char **pp, const char *endptr);
pdf_obj *parse_pdf_boolean(const char **pp, const char *endptr);
pdf_obj *parse_pdf_null(const char **pp, const char *endptr);
pdf_obj *parse_pdf_string(const char **pp, const char *endptr);
pdf_obj *parse_pdf_hex_string(const char **pp, const char *endptr);
