/* Record layouts of the PDF object model and the writer state, shared only by
 * the modules that implement them (objects, writer, filters, input reader).
 * Everything else goes through pdfobj.h. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pdf/pdfobj.h"

struct security_handler;

struct pdf_obj {
    int32_t type;
    uint32_t label; /* object number; 0 = not numbered */
    uint16_t generation;
    int32_t refcount; /* number of holders */
    int32_t flags;    /* OBJ_NO_OBJSTM, OBJ_NO_ENCRYPT */
    void *data;
};

struct pdf_boolean_data {
    char value;
};

struct pdf_number_data {
    double value;
};

struct pdf_string_data {
    unsigned char *string; /* own copy plus NUL; none for length 0 */
    size_t length;
};

struct pdf_name_data {
    char *name; /* none for the empty name */
};

struct pdf_array_data {
    size_t max;
    size_t size;
    pdf_obj **values;
};

/* The list always ends with one empty node. */
struct pdf_dict_node {
    pdf_obj *key;
    pdf_obj *value;
    pdf_dict_node *next;
};

struct pdf_stream_data {
    pdf_obj *dict;
    unsigned char *stream;
    int32_t *objstm_data; /* only object streams carry one */
    size_t stream_length;
    size_t max_length;
    int32_t _flags;
    struct {
        int predictor;
        int colors;
        int bits_per_component;
        int32_t columns;
    } decodeparms;
};

struct pdf_indirect_data {
    pdf_file *pf; /* input file, or none for an object of the output */
    pdf_obj *obj; /* target (output references only); not held */
    uint32_t label;
    uint16_t generation;
};

/* An opened input PDF file. */
struct pdf_file {
    ov_input_handle handle;
    pdf_obj *trailer;
    xref_entry *xref_table;
    pdf_obj *catalog;
    int32_t num_obj;
    int32_t file_size;
    int version;
    uint32_t *sorted_offsets; /* offsets of type-1 entries, ascending; made on first use */
    int32_t num_sorted;
};

/* Typed payload access for the modules that know the layout. */
static inline pdf_string_data *string_data(pdf_obj *o) { return (pdf_string_data *)o->data; }
static inline pdf_array_data *array_data(pdf_obj *o) { return (pdf_array_data *)o->data; }
static inline pdf_dict_node *dict_data(pdf_obj *o) { return (pdf_dict_node *)o->data; }
static inline pdf_stream_data *stream_data(pdf_obj *o) { return (pdf_stream_data *)o->data; }
static inline pdf_indirect_data *indirect_data(pdf_obj *o) { return (pdf_indirect_data *)o->data; }

static inline int invalid_obj(const pdf_obj *o) {
    return !o || o->type < PDF_BOOLEAN || o->type > PDF_UNDEFINED;
}

/* The type-check failure; `line` tells the place of the check. */
[[noreturn]] void pdf_typecheck_fail(const pdf_obj *o, int expected, int line);
#define TYPECHECK(o, t)                                                                            \
    do {                                                                                           \
        if (!(o) || (o)->type != (t))                                                              \
            pdf_typecheck_fail((o), (t), __LINE__);                                                \
    } while (0)

/* ------------------------------------------------------ writer internals */

/* Sets the writer state up with its defaults unless it is. */
void pdf_out_ensure_init(void);
/* Next object number to hand out (advances it); ends the run at the limit. */
uint32_t pdf_out_next_label(void);
/* The live object that holds an object number now (numbering and
   pdf_transfer_label keep this up to date; the last release clears it). */
void pdf_out_set_label_object(uint32_t label, pdf_obj *object);
pdf_obj *pdf_out_label_object(uint32_t label);
/* Whether the object number was released for the last time. */
int pdf_out_label_released(uint32_t label);
/* Marks the number released and writes the object when an output is open. */
void pdf_out_release_numbered(pdf_obj *object);
/* Stores the object-stream table of an object stream (taking the array). */
void set_objstm_data(pdf_obj *objstm, int32_t *data);
int32_t *get_objstm_data(pdf_obj *objstm);
