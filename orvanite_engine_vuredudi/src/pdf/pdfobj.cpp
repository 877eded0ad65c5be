/* PDF objects: constructors, accessors, reference counting and numbering,
 * comparison and the literal-string escaper. A numbered object is handed to
 * the writer when its last holder releases it, so the order of releases is
 * the order of objects in the output file. */
#include "pdf/pdfobj.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pdf/pdfobj_internal.h"
#include "vdd_utils.h"

// Arrays grow by this fixed number of element slots. The next constant is in bytes and is the
// slack added on top of what a stream needs at that moment.
#define ARRAY_ALLOC_SIZE 256
#define STREAM_ALLOC_SIZE 4096

// Ends the run and reports the actual and the expected type number. A NULL object is reported as
// type -1, so it can be told from a real record of the wrong type.
void pdf_typecheck_fail(const pdf_obj *o, int expected, int line) {
    _ov_abort("typecheck: Invalid object type: %d %d (line %d)", o ? (int)o->type : -1, expected,
              line);
}

// Common start of the constructors. The count of 1 is the caller's own holder, and label 0 means
// not numbered. The payload stays NULL until the constructor fills it, and for null and undefined
// objects it stays NULL for good.
static pdf_obj *pdf_new_obj(int type) {
    pdf_obj *result = NEW(1, pdf_obj);
    result->type = type;
    result->data = NULL;
    result->label = 0;
    result->generation = 0;
    result->refcount = 1;
    result->flags = 0;
    return result;
}

/* --------------------------------------------------------- constructors */

pdf_obj *pdf_new_undefined(void) { return pdf_new_obj(PDF_UNDEFINED); }

pdf_obj *pdf_new_null(void) { return pdf_new_obj(PDF_NULL); }

// Any nonzero value is stored as 1, so pdf_compare_object can subtract two booleans and get just
// -1, 0 or 1.
pdf_obj *pdf_new_boolean(char value) {
    pdf_obj *result = pdf_new_obj(PDF_BOOLEAN);
    pdf_boolean_data *data = NEW(1, pdf_boolean_data);
    data->value = value ? 1 : 0;
    result->data = data;
    return result;
}

pdf_obj *pdf_new_number(double value) {
    pdf_obj *result = pdf_new_obj(PDF_NUMBER);
    pdf_number_data *data = NEW(1, pdf_number_data);
    data->value = value;
    result->data = data;
    return result;
}

// Copies bytes into a fresh block with a NUL behind them that the length does not count, so names
// can serve as C strings. Empty input gives NULL and no block, so callers must cope with a NULL
// text. The size check also keeps length + 1 from wrapping.
static unsigned char *copy_bytes(const void *str, size_t length) {
    if (length == 0)
        return NULL;
    if (length >= UINT32_MAX)
        _ov_abort("Out of memory - asked for %u bytes\n", UINT32_MAX);
    unsigned char *copy = NEW(length + 1, unsigned char);
    memcpy(copy, str, length);
    copy[length] = '\0';
    return copy;
}

// The length is stored beside the bytes because the data may contain NUL bytes. Use
// pdf_string_length rather than strlen to measure it.
pdf_obj *pdf_new_string(const void *str, size_t length) {
    pdf_obj *result = pdf_new_obj(PDF_STRING);
    pdf_string_data *data = NEW(1, pdf_string_data);
    data->length = length;
    data->string = copy_bytes(str, length);
    result->data = data;
    return result;
}

// NULL and "" both end up as a NULL text, the single form of the empty name that the comparisons
// below rely on.
pdf_obj *pdf_new_name(const char *name) {
    pdf_obj *result = pdf_new_obj(PDF_NAME);
    pdf_name_data *data = NEW(1, pdf_name_data);
    size_t length = name ? strlen(name) : 0;
    data->name = length ? (char *)copy_bytes(name, length) : NULL;
    result->data = data;
    return result;
}

pdf_obj *pdf_new_array(void) {
    pdf_obj *result = pdf_new_obj(PDF_ARRAY);
    pdf_array_data *data = NEW(1, pdf_array_data);
    data->max = 0;
    data->size = 0;
    data->values = NULL;
    result->data = data;
    return result;
}

// A node without a key marks the end of a dictionary's list. An empty dictionary is exactly one
// such node, so the walks below test node->key and need no NULL check on the node itself.
static pdf_dict_node *new_dict_node(void) {
    pdf_dict_node *node = NEW(1, pdf_dict_node);
    node->key = NULL;
    node->value = NULL;
    node->next = NULL;
    return node;
}

pdf_obj *pdf_new_dict(void) {
    pdf_obj *result = pdf_new_obj(PDF_DICT);
    result->data = new_dict_node();
    return result;
}

// The stream holds its own dictionary, which is dropped along with it. The predictor fields are
// defaults until pdf_stream_set_predictor overwrites them.
pdf_obj *pdf_new_stream(int flags) {
    pdf_obj *result = pdf_new_obj(PDF_STREAM);
    pdf_stream_data *data = NEW(1, pdf_stream_data);
    data->dict = pdf_new_dict();
    data->_flags = flags;
    data->stream = NULL;
    data->stream_length = 0;
    data->max_length = 0;
    data->objstm_data = NULL;
    data->decodeparms.predictor = 2;
    data->decodeparms.columns = 0;
    data->decodeparms.bits_per_component = 0;
    data->decodeparms.colors = 0;
    result->data = data;
    // PDF does not allow a stream to be stored inside an object stream, so each stream carries
    // this flag from the start.
    result->flags |= OBJ_NO_OBJSTM;
    return result;
}

// Builds a bare reference by number. With a file given, the number belongs to that input file;
// pdf_new_ref passes NULL for the output side and fills in obj afterwards.
pdf_obj *pdf_new_indirect(pdf_file *pf, uint32_t label, uint16_t generation) {
    pdf_obj *result = pdf_new_obj(PDF_INDIRECT);
    pdf_indirect_data *data = NEW(1, pdf_indirect_data);
    data->pf = pf;
    data->obj = NULL;
    data->label = label;
    data->generation = generation;
    result->data = data;
    return result;
}

/* ------------------------------------------- reference counting, numbers */

int pdf_obj_typeof(pdf_obj *object) {
    // Reports an invalid object as a type instead of ending the run, so it can be used to probe an
    // object before calling the strict accessors.
    if (invalid_obj(object))
        return PDF_OBJ_INVALID;
    return object->type;
}

pdf_obj *pdf_label_obj(pdf_obj *object) {
    if (invalid_obj(object))
        _ov_abort("pdf_label_obj(): passed invalid object.");
    // An object keeps the number it has, so repeated calls are harmless. A new number is also
    // registered with the writer, so that the object can be found by its label.
    if (object->label == 0) {
        object->label = pdf_out_next_label();
        object->generation = 0;
        pdf_out_set_label_object(object->label, object);
    }
    return object;
}

// Moves the number rather than copying it. The source ends up with label 0, so its last release
// just frees it, and the destination is the one handed to the writer under that number.
void pdf_transfer_label(pdf_obj *dst, pdf_obj *src) {
    dst->label = src->label;
    dst->generation = src->generation;
    src->label = 0;
    src->generation = 0;
    /* References made to the source now lead to the destination. */
    if (dst->label && pdf_out_label_object(dst->label) == src)
        pdf_out_set_label_object(dst->label, dst);
}

pdf_obj *pdf_link_obj(pdf_obj *object) {
    if (invalid_obj(object))
        _ov_abort("pdf_link_obj(): passed invalid object.");
    object->refcount += 1;
    return object;
}

pdf_obj *pdf_new_ref(pdf_obj *object) {
    if (object->label == 0)
        pdf_label_obj(object);
    pdf_obj *result = pdf_new_indirect(NULL, object->label, object->generation);
    indirect_data(result)->obj = object;
    return result;
}

pdf_obj *pdf_ref_obj(pdf_obj *object) {
    if (invalid_obj(object))
        _ov_abort("pdf_ref_obj(): passed invalid object.");
    // Catches a reference to an object that is being written out at that moment: pdf_release_obj
    // has already brought its count to 0 before it calls the writer.
    if (object->refcount == 0) {
        vdd_message("\nTrying to refer already released object!!!\n");
        _ov_abort("Cannot continue...");
    }
    // A reference to a reference is not made; the existing one gains a holder instead. Either way
    // the caller receives one holder to release.
    if (object->type == PDF_INDIRECT)
        return pdf_link_obj(object);
    return pdf_new_ref(object);
}

void pdf_obj_set_flags(pdf_obj *object, int32_t flags) {
    if (object)
        object->flags |= flags;
}

uint32_t pdf_obj_get_label(pdf_obj *object) { return object ? object->label : 0; }

uint16_t pdf_obj_get_generation(pdf_obj *object) { return object ? object->generation : 0; }

// Frees what the object owns, dropping one holder of each contained object. Children held
// elsewhere survive; the others are released recursively, and numbered ones go to the writer at
// that point.
static void release_payload(pdf_obj *object) {
    switch (object->type) {
    case PDF_STRING: {
        pdf_string_data *data = string_data(object);
        free(data->string);
        free(data);
        break;
    }
    case PDF_NAME: {
        pdf_name_data *data = (pdf_name_data *)object->data;
        free(data->name);
        free(data);
        break;
    }
    case PDF_ARRAY: {
        pdf_array_data *data = array_data(object);
        for (size_t i = 0; i < data->size; i++)
            pdf_release_obj(data->values[i]);
        free(data->values);
        free(data);
        break;
    }
    case PDF_DICT: {
        pdf_dict_node *node = dict_data(object);
        while (node) {
            // The end node passes through here too. Its key and value are NULL, which
            // pdf_release_obj ignores.
            pdf_release_obj(node->key);
            pdf_release_obj(node->value);
            // The link must be read before the node is freed.
            pdf_dict_node *next = node->next;
            free(node);
            node = next;
        }
        break;
    }
    case PDF_STREAM: {
        pdf_stream_data *data = stream_data(object);
        pdf_release_obj(data->dict);
        free(data->stream);
        free(data->objstm_data);
        free(data);
        break;
    }
    // Only the payload record is freed. A reference's target is left alone because the reference
    // never held it, and the NULL payload of null and undefined objects is harmless to free.
    default: /* booleans, numbers, references: plain payloads */ free(object->data); break;
    }
    object->data = NULL;
}

void pdf_release_obj(pdf_obj *object) {
    if (!object)
        return;
    if (invalid_obj(object) || object->refcount <= 0) {
        vdd_message("\npdf_release_obj: object=%p, type=%d, refcount=%d\n", (void *)object,
                    object->type, object->refcount);
        _ov_abort("pdf_release_obj:  Called with invalid object.");
    }
    object->refcount -= 1;
    if (object->refcount > 0)
        return;
    // The writer must run while the payload is still intact, and it must be finished with the
    // object when it returns, since both payload and record are freed right after.
    if (object->label)
        pdf_out_release_numbered(object);
    release_payload(object);
    free(object);
}

/* -------------------------------------------------------------- accessors */

int pdf_boolean_value(pdf_obj *object) {
    TYPECHECK(object, PDF_BOOLEAN);
    return ((pdf_boolean_data *)object->data)->value;
}

double pdf_number_value(pdf_obj *object) {
    TYPECHECK(object, PDF_NUMBER);
    return ((pdf_number_data *)object->data)->value;
}

void pdf_set_number(pdf_obj *object, double value) {
    TYPECHECK(object, PDF_NUMBER);
    ((pdf_number_data *)object->data)->value = value;
}

// Returns the object's own storage, NULL for an empty string. The pointer goes stale when the
// string is replaced or the object is freed.
void *pdf_string_value(pdf_obj *object) {
    TYPECHECK(object, PDF_STRING);
    return string_data(object)->string;
}

size_t pdf_string_length(pdf_obj *object) {
    TYPECHECK(object, PDF_STRING);
    return string_data(object)->length;
}

void pdf_set_string(pdf_obj *object, const unsigned char *str, size_t length) {
    TYPECHECK(object, PDF_STRING);
    pdf_string_data *data = string_data(object);
    // The copy is made before the old bytes are freed, so `str` may point into the string being
    // replaced.
    unsigned char *copy = copy_bytes(str, length);
    free(data->string);
    data->string = copy;
    data->length = length;
}

char *pdf_name_value(pdf_obj *object) {
    TYPECHECK(object, PDF_NAME);
    return ((pdf_name_data *)object->data)->name;
}

unsigned int pdf_array_length(pdf_obj *array) {
    TYPECHECK(array, PDF_ARRAY);
    return (unsigned int)array_data(array)->size;
}

// Negative indexes count from the end: with 5 elements, -1 gives element 4, while -6 becomes -1
// and yields NULL. The result is borrowed; a caller who wants to keep it must link it.
pdf_obj *pdf_get_array(pdf_obj *array, int idx) {
    TYPECHECK(array, PDF_ARRAY);
    pdf_array_data *data = array_data(array);
    int64_t i = idx;
    if (i < 0)
        i += (int64_t)data->size;
    if (i >= 0 && (uint64_t)i < data->size)
        return data->values[i];
    return NULL;
}

// Makes room for one more element and must run before each insertion. A new array has size and max
// both 0, so its first insertion allocates 256 slots; the next growth comes when size reaches 256.
static void grow_array(pdf_array_data *data) {
    if (data->size == data->max) {
        data->max += ARRAY_ALLOC_SIZE;
        data->values = RENEW(data->values, data->max, pdf_obj *);
    }
}

void pdf_add_array(pdf_obj *array, pdf_obj *object) {
    TYPECHECK(array, PDF_ARRAY);
    pdf_array_data *data = array_data(array);
    grow_array(data);
    data->values[data->size++] = object;
}

void pdf_unshift_array(pdf_obj *array, pdf_obj *object) {
    TYPECHECK(array, PDF_ARRAY);
    pdf_array_data *data = array_data(array);
    grow_array(data);
    // The ranges overlap, so memmove is needed. Every element moves on each call, which makes
    // adding at the front costlier than adding at the end.
    memmove(&data->values[1], &data->values[0], data->size * sizeof(pdf_obj *));
    data->values[0] = object;
    data->size++;
}

/* Key texts compare byte for byte; the empty name never matches. */
static int key_matches(pdf_obj *key, const char *text) {
    const char *name = ((pdf_name_data *)key->data)->name;
    return name && text && strcmp(name, text) == 0;
}

// Takes over one holder of both key and value. Returns 1 when an existing entry got a new value
// and 0 when one was appended. A NULL value is accepted, but pdf_lookup_dict then cannot tell that
// entry from a missing one.
int pdf_add_dict(pdf_obj *dict, pdf_obj *key, pdf_obj *value) {
    TYPECHECK(dict, PDF_DICT);
    TYPECHECK(key, PDF_NAME);
    if (value && invalid_obj(value))
        _ov_abort("pdf_add_dict(): Passed invalid value");
    const char *text = ((pdf_name_data *)key->data)->name;
    pdf_dict_node *node = dict_data(dict);
    for (; node->key; node = node->next) {
        TYPECHECK(node->key, PDF_NAME);
        if (key_matches(node->key, text)) {
            // The node keeps its own key and its place in the list, so the key passed in is
            // surplus and is released. If the same value is stored again, the caller must bring a
            // separate holder: the count goes from 2 to 1 here and the object lives on.
            pdf_release_obj(node->value);
            pdf_release_obj(key);
            node->value = value;
            return 1;
        }
    }
    /* `node` is the empty end node. */
    node->key = key;
    node->value = value;
    // The former end node now carries the entry, so a fresh one must follow it or the walks would
    // run off the list.
    node->next = new_dict_node();
    return 0;
}

// The value is borrowed from the dictionary and must not be released by the caller without linking
// it first.
pdf_obj *pdf_lookup_dict(pdf_obj *dict, const char *name) {
    TYPECHECK(dict, PDF_DICT);
    for (pdf_dict_node *node = dict_data(dict); node->key; node = node->next) {
        if (key_matches(node->key, name))
            return node->value;
    }
    return NULL;
}

void pdf_remove_dict(pdf_obj *dict, const char *name) {
    TYPECHECK(dict, PDF_DICT);
    // `link` is the pointer that leads to the current node. Starting it at the dictionary's data
    // field lets the first entry be unlinked in the same way as a later one.
    pdf_dict_node **link = (pdf_dict_node **)&dict->data;
    for (pdf_dict_node *node = *link; node->key; link = &node->next, node = node->next) {
        if (key_matches(node->key, name)) {
            pdf_release_obj(node->key);
            pdf_release_obj(node->value);
            *link = node->next;
            free(node);
            return;
        }
    }
}

// Entries of dict2 replace those of the same name in dict1. Keys and values are shared, not
// copied, so each gets an extra holder for pdf_add_dict to take over, and dict2 keeps its own.
void pdf_merge_dict(pdf_obj *dict1, pdf_obj *dict2) {
    TYPECHECK(dict1, PDF_DICT);
    TYPECHECK(dict2, PDF_DICT);
    for (pdf_dict_node *node = dict_data(dict2); node->key; node = node->next) {
        pdf_add_dict(dict1, pdf_link_obj(node->key),
                     node->value ? pdf_link_obj(node->value) : NULL);
    }
}

// Stops at the first nonzero result of `proc` and returns it. The node is read again after the
// call to move on, so `proc` must not remove the entry it is visiting. It may be given a NULL
// value.
int pdf_foreach_dict(pdf_obj *dict, int (*proc)(pdf_obj *, pdf_obj *, void *), void *pdata) {
    TYPECHECK(dict, PDF_DICT);
    for (pdf_dict_node *node = dict_data(dict); node->key; node = node->next) {
        int error = proc(node->key, node->value, pdata);
        if (error)
            return error;
    }
    return 0;
}

// Returns a new array, owned by the caller, with fresh copies of the names in the order of the
// list. It therefore stays valid if the dictionary is changed afterwards.
pdf_obj *pdf_dict_keys(pdf_obj *dict) {
    TYPECHECK(dict, PDF_DICT);
    pdf_obj *keys = pdf_new_array();
    for (pdf_dict_node *node = dict_data(dict); node->key; node = node->next)
        pdf_add_array(keys, pdf_new_name(pdf_name_value(node->key)));
    return keys;
}

pdf_obj *pdf_stream_dict(pdf_obj *stream) {
    TYPECHECK(stream, PDF_STREAM);
    return stream_data(stream)->dict;
}

// The pointer is borrowed and may go stale at the next pdf_add_stream, which can move the buffer.
const void *pdf_stream_dataptr(pdf_obj *stream) {
    TYPECHECK(stream, PDF_STREAM);
    return stream_data(stream)->stream;
}

int pdf_stream_length(pdf_obj *stream) {
    TYPECHECK(stream, PDF_STREAM);
    return (int)stream_data(stream)->stream_length;
}

void pdf_add_stream(pdf_obj *stream, const void *stream_data_in, int length) {
    TYPECHECK(stream, PDF_STREAM);
    if (length <= 0)
        return;
    pdf_stream_data *data = stream_data(stream);
    size_t needed = data->stream_length + (size_t)length;
    if (needed > data->max_length) {
        // The slack saves reallocations on small appends: 100 bytes added to an empty stream
        // allocate 4196, and the next 4096 bytes fit without another allocation.
        size_t max = needed + STREAM_ALLOC_SIZE;
        if (max >= UINT32_MAX)
            _ov_abort("Out of memory - asked for %u bytes\n", UINT32_MAX);
        data->stream = RENEW(data->stream, max, unsigned char);
        data->max_length = max;
    }
    memcpy(data->stream + data->stream_length, stream_data_in, (size_t)length);
    data->stream_length = needed;
}

void pdf_stream_set_predictor(pdf_obj *stream, int predictor, int32_t columns, int bpc,
                              int colors) {
    // A wrong type or a negative parameter leaves the stream untouched without a message, unlike
    // the accessors that end the run.
    if (pdf_obj_typeof(stream) != PDF_STREAM)
        return;
    if (columns < 0 || bpc < 0 || colors < 0)
        return;
    pdf_stream_data *data = stream_data(stream);
    data->decodeparms.predictor = predictor;
    data->decodeparms.columns = columns;
    data->decodeparms.bits_per_component = bpc;
    data->decodeparms.colors = colors;
    data->_flags |= STREAM_USE_PREDICTOR;
}

int pdf_stream_get_flags(pdf_obj *stream) {
    TYPECHECK(stream, PDF_STREAM);
    return stream_data(stream)->_flags;
}

// Replaces the whole set of flags, including the predictor flag set above. To add a flag, OR it
// into the result of pdf_stream_get_flags.
void pdf_stream_set_flags(pdf_obj *stream, int flags) {
    TYPECHECK(stream, PDF_STREAM);
    stream_data(stream)->_flags = flags;
}

// The stream takes over `data` and later passes it to free, so it must be a heap block that is not
// already stored here. The earlier block is freed.
void set_objstm_data(pdf_obj *objstm, int32_t *data) {
    TYPECHECK(objstm, PDF_STREAM);
    free(stream_data(objstm)->objstm_data);
    stream_data(objstm)->objstm_data = data;
}

int32_t *get_objstm_data(pdf_obj *objstm) {
    TYPECHECK(objstm, PDF_STREAM);
    return stream_data(objstm)->objstm_data;
}

/* ------------------------------------------------ comparison and escaping */

int pdf_compare_reference(pdf_obj *ref1, pdf_obj *ref2) {
    // References match when file, number and generation all agree; the targets themselves are not
    // looked at. The result is just 0 or 1 and gives no order.
    pdf_indirect_data *data1 = indirect_data(ref1);
    pdf_indirect_data *data2 = indirect_data(ref2);
    return (data1->pf == data2->pf && data1->label == data2->label &&
            data1->generation == data2->generation)
               ? 0
               : 1;
}

int pdf_compare_object(pdf_obj *obj1, pdf_obj *obj2) {
    if (!obj1 && !obj2)
        return 0;
    // NULL against an object, or two different types, gives 1 whichever comes first, so the result
    // cannot be used to sort mixed objects.
    if (!obj1 || !obj2 || pdf_obj_typeof(obj1) != pdf_obj_typeof(obj2))
        return 1;

    switch (pdf_obj_typeof(obj1)) {
    case PDF_BOOLEAN: return pdf_boolean_value(obj1) - pdf_boolean_value(obj2);
    case PDF_NUMBER: {
        double a = pdf_number_value(obj1), b = pdf_number_value(obj2);
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    case PDF_STRING: {
        // Length decides before content, so "b" sorts ahead of "aa". Equal lengths fall back to
        // the bytes, and empty strings skip memcmp because their pointers are NULL.
        size_t l1 = pdf_string_length(obj1), l2 = pdf_string_length(obj2);
        if (l1 < l2)
            return -1;
        if (l1 > l2)
            return 1;
        return l1 ? memcmp(pdf_string_value(obj1), pdf_string_value(obj2), l1) : 0;
    }
    case PDF_NAME: {
        // The empty name is stored as NULL, which strcmp cannot take, so it is compared as "".
        const char *n1 = pdf_name_value(obj1), *n2 = pdf_name_value(obj2);
        return strcmp(n1 ? n1 : "", n2 ? n2 : "");
    }
    case PDF_NULL: return 0;
    case PDF_ARRAY: {
        unsigned int l1 = pdf_array_length(obj1), l2 = pdf_array_length(obj2);
        if (l1 < l2)
            return -1;
        if (l1 > l2)
            return 1;
        for (unsigned int i = 0; i < l1; i++) {
            int r = pdf_compare_object(pdf_get_array(obj1, (int)i), pdf_get_array(obj2, (int)i));
            if (r)
                return r;
        }
        return 0;
    }
    case PDF_DICT: {
        pdf_obj *keys1 = pdf_dict_keys(obj1), *keys2 = pdf_dict_keys(obj2);
        // The key lists must match first, in list order; the values are then looked up by name and
        // compared until one differs.
        int r = pdf_compare_object(keys1, keys2);
        if (!r) {
            unsigned int n = pdf_array_length(keys1);
            for (unsigned int i = 0; i < n && !r; i++) {
                const char *key = pdf_name_value(pdf_get_array(keys1, (int)i));
                r = pdf_compare_object(pdf_lookup_dict(obj1, key ? key : ""),
                                       pdf_lookup_dict(obj2, key ? key : ""));
            }
        }
        // Both key arrays are temporary and owned here, which is why the loop stops through `r`
        // instead of returning early.
        pdf_release_obj(keys1);
        pdf_release_obj(keys2);
        return r;
    }
    case PDF_STREAM: {
        int r = pdf_compare_object(pdf_stream_dict(obj1), pdf_stream_dict(obj2));
        if (r)
            return r;
        int l1 = pdf_stream_length(obj1), l2 = pdf_stream_length(obj2);
        return l1 < l2 ? -1 : (l1 > l2 ? 1 : 0);
    }
    case PDF_INDIRECT: return pdf_compare_reference(obj1, obj2);
    default: /* undefined */ return 1;
    }
}

size_t pdfobj_escape_str(char *buffer, size_t bufsize, const unsigned char *s, size_t length) {
    size_t result = 0;
    for (size_t i = 0; i < length; i++) {
        unsigned char ch = s[i];
        // One byte can take up to four characters, so that much room is demanded before each, even
        // for a plain one: four plain letters need a bufsize of at least 7. Testing bufsize < 4
        // first keeps the unsigned subtraction from wrapping.
        if (bufsize < 4 || result > bufsize - 4)
            _ov_abort("pdfobj_escape_str: Buffer overflow");
        if (ch < 32 || ch > 126) {
            // Writes three octal digits every time, so a digit that follows in the text cannot be
            // read as part of the escape. Byte 10 becomes \012 and byte 200 becomes \310.
            buffer[result++] = '\\';
            buffer[result++] = (char)('0' + ((ch >> 6) & 7));
            buffer[result++] = (char)('0' + ((ch >> 3) & 7));
            buffer[result++] = (char)('0' + (ch & 7));
        } else {
            // Parentheses delimit a literal string and the backslash starts an escape, so these
            // three printable characters need a backslash of their own.
            switch (ch) {
            case '(':
                buffer[result++] = '\\';
                buffer[result++] = '(';
                break;
            case ')':
                buffer[result++] = '\\';
                buffer[result++] = ')';
                break;
            case '\\':
                buffer[result++] = '\\';
                buffer[result++] = '\\';
                break;
            default: buffer[result++] = (char)ch; break;
            }
        }
    }
    return result;
}
