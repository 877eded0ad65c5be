/* The converter's PDF object model and its three faces:
 *   - the objects: reference-counted typed records with optional numbers;
 *   - the writer: numbered objects reach the output file when their last
 *     holder releases them; object streams, cross-reference section, trailer;
 *   - the reader of input PDF files: cross-reference information, lazy object
 *     reading and import of object graphs into the output;
 * plus the stream filters and the page lookup in input PDF files, and the
 * geometry records the device, the document and page import share.
 *
 * Ownership: a constructor returns one holder; pdf_link_obj adds one,
 * pdf_release_obj drops one; containers take over the holder of what is put
 * into them; a reference made by pdf_ref_obj numbers its target but does not
 * hold it. Accessors end the run on a type mismatch. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "orvanite/bridge.h"

/* ------------------------------------------------------------- geometry */

/* A point, a rectangle by its lower-left and upper-right corners, and an
 * affine matrix mapping (x, y) to (a x + c y + e, b x + d y + f); PDF points. */
struct pdf_coord {
    double x, y;
};

struct pdf_rect {
    double llx, lly, urx, ury;
};

struct pdf_tmatrix {
    double a, b, c, d, e, f;
};

/* ---------------------------------------------------------------- types */

#define PDF_OBJ_INVALID 0
#define PDF_BOOLEAN 1
#define PDF_NUMBER 2
#define PDF_STRING 3
#define PDF_NAME 4
#define PDF_ARRAY 5
#define PDF_DICT 6
#define PDF_STREAM 7
#define PDF_NULL 8
#define PDF_INDIRECT 9
#define PDF_UNDEFINED 10

/* Object flags. */
#define OBJ_NO_OBJSTM (1 << 0)  /* never placed into an object stream */
#define OBJ_NO_ENCRYPT (1 << 1) /* never encrypted */

/* Stream flags. */
#define STREAM_COMPRESS (1 << 0)
#define STREAM_USE_PREDICTOR (1 << 1)

/* Highest object number handed out plus one. */
#define PDF_OBJ_MAX_NUMBER 0x7FFFFF

struct pdf_obj;  /* opaque */
struct pdf_file; /* an opened input PDF file; opaque */

/* One cross-reference entry; shared by the writer and the reader. */
struct xref_entry {
    uint8_t type;      /* 0 free, 1 at a file offset, 2 inside an object stream */
    uint32_t field2;   /* file offset, or number of the containing object stream */
    uint16_t field3;   /* generation, or index inside the object stream */
    pdf_obj *direct;   /* reader: the object as read (held) */
    pdf_obj *indirect; /* reader: the output reference of its import (held) */
};

/* --------------------------------------------------------- constructors */

pdf_obj *pdf_new_boolean(char value);
pdf_obj *pdf_new_number(double value);
pdf_obj *pdf_new_string(const void *str, size_t length);
pdf_obj *pdf_new_name(const char *name);
pdf_obj *pdf_new_array(void);
pdf_obj *pdf_new_dict(void);
pdf_obj *pdf_new_stream(int flags);
pdf_obj *pdf_new_null(void);
pdf_obj *pdf_new_undefined(void);
pdf_obj *pdf_ref_obj(pdf_obj *object);
pdf_obj *pdf_new_ref(pdf_obj *object);
pdf_obj *pdf_new_indirect(pdf_file *pf, uint32_t label, uint16_t generation);

/* ------------------------------------------- reference counting, numbers */

pdf_obj *pdf_link_obj(pdf_obj *object);
void pdf_release_obj(pdf_obj *object);
pdf_obj *pdf_label_obj(pdf_obj *object);
void pdf_transfer_label(pdf_obj *dst, pdf_obj *src);
int pdf_obj_typeof(pdf_obj *object);

/* Object flags (OBJ_NO_OBJSTM, OBJ_NO_ENCRYPT) are ORed in. */
void pdf_obj_set_flags(pdf_obj *object, int32_t flags);
/* Object number and generation (0 when not numbered). */
uint32_t pdf_obj_get_label(pdf_obj *object);
uint16_t pdf_obj_get_generation(pdf_obj *object);

/* -------------------------------------------------------------- accessors */

int pdf_boolean_value(pdf_obj *object);
double pdf_number_value(pdf_obj *number);
void pdf_set_number(pdf_obj *number, double value);
void *pdf_string_value(pdf_obj *object);
size_t pdf_string_length(pdf_obj *object);
void pdf_set_string(pdf_obj *object, const unsigned char *str, size_t length);
char *pdf_name_value(pdf_obj *object);

unsigned int pdf_array_length(pdf_obj *array);
pdf_obj *pdf_get_array(pdf_obj *array, int idx);
void pdf_add_array(pdf_obj *array, pdf_obj *object);
void pdf_unshift_array(pdf_obj *array, pdf_obj *object);

int pdf_add_dict(pdf_obj *dict, pdf_obj *key, pdf_obj *value);
pdf_obj *pdf_lookup_dict(pdf_obj *dict, const char *key);
void pdf_remove_dict(pdf_obj *dict, const char *key);
void pdf_merge_dict(pdf_obj *dict1, pdf_obj *dict2);
int pdf_foreach_dict(pdf_obj *dict, int (*proc)(pdf_obj *, pdf_obj *, void *), void *pdata);
pdf_obj *pdf_dict_keys(pdf_obj *dict);

pdf_obj *pdf_stream_dict(pdf_obj *stream);
const void *pdf_stream_dataptr(pdf_obj *stream);
int pdf_stream_length(pdf_obj *stream);
void pdf_add_stream(pdf_obj *stream, const void *stream_data, int length);
void pdf_stream_set_predictor(pdf_obj *stream, int predictor, int32_t columns, int bpc, int colors);
/* Stream flags (STREAM_COMPRESS, STREAM_USE_PREDICTOR). */
int pdf_stream_get_flags(pdf_obj *stream);
void pdf_stream_set_flags(pdf_obj *stream, int flags);

/* ------------------------------------------------ comparison and escaping */

int pdf_compare_object(pdf_obj *obj1, pdf_obj *obj2);
int pdf_compare_reference(pdf_obj *ref1, pdf_obj *ref2);
/* Body of a PDF literal string for the bytes; returns the characters
 * written (no NUL). Overflow of `bufsize` ends the run. */
size_t pdfobj_escape_str(char *buffer, size_t bufsize, const unsigned char *s, size_t length);

/* ----------------------------------------------------------------- writer */

void pdf_out_init(const char *filename, const unsigned char *id1, const unsigned char *id2,
                  int ver_major, int ver_minor, int compression_level, int enable_encrypt,
                  int enable_objstm, int enable_predictor);
void pdf_out_set_encrypt(int keybits, int32_t permission, const char *opasswd, const char *upasswd,
                         int use_aes, int encrypt_metadata);
void pdf_out_flush(void);
void pdf_set_root(pdf_obj *obj);
void pdf_set_info(pdf_obj *obj);
int pdf_get_version(void);
int pdf_get_version_major(void);
int pdf_get_version_minor(void);
int pdf_check_version(int major, int minor);
void pdf_obj_reset_global_state(void);

/* ------------------------------------------------------------ stream filters */

pdf_obj *filter_create_predictor_dict(int predictor, int32_t columns, int bpc, int colors);
unsigned char *filter_PNG15_apply_filter(unsigned char *raster, int32_t columns, int32_t rows,
                                         int8_t bpc, int8_t colors, int32_t *length);
unsigned char *filter_TIFF2_apply_filter(unsigned char *raster, int32_t columns, int32_t rows,
                                         int8_t bpc, int8_t colors, int32_t *length);
pdf_obj *filter_stream_decode(const char *filter_name, pdf_obj *src, pdf_obj *parms);
int pdf_concat_stream(pdf_obj *dst, pdf_obj *src);
pdf_obj *pdf_stream_uncompress(pdf_obj *src);

/* --------------------------------------------------------- input PDF files */

void pdf_files_init(void);
void pdf_files_close(void);
pdf_file *pdf_open(const char *ident, ov_input_handle handle);
void pdf_close(pdf_file *pf);
pdf_obj *pdf_file_get_catalog(pdf_file *pf);
/* Version of the file (major × 10 + minor); -1 when the header was unreadable. */
int pdf_file_get_version(pdf_file *pf);
pdf_obj *pdf_file_get_trailer(pdf_file *pf);
int check_for_pdf(ov_input_handle handle);
pdf_obj *pdf_get_object(pdf_file *pf, uint32_t obj_num, uint16_t obj_gen);
pdf_obj *pdf_deref_obj(pdf_obj *object);
pdf_obj *pdf_import_object(pdf_obj *object);

/* ------------------------------------------------- pages of input PDF files */

/* Box selection of pdf_doc_get_page. */
#define PDF_BOX_AUTO 0
#define PDF_BOX_CROP 1
#define PDF_BOX_MEDIA 2
#define PDF_BOX_ART 3
#define PDF_BOX_TRIM 4
#define PDF_BOX_BLEED 5

/* Set by the DVI reader when it reads an XDV file; automatic box selection
 * then clips the chosen box to the media box. */
extern int pdf_input_xdv_mode;

int pdf_doc_get_page_count(pdf_file *pf);
pdf_obj *pdf_doc_get_page(pdf_file *pf, int page_no, int options, pdf_rect *bbox,
                          pdf_tmatrix *matrix, pdf_obj **resources_p);
