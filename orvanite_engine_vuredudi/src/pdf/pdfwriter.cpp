/* The PDF writer: header, every numbered object at its last release, object
 * streams gathering small objects, and at the end the cross-reference
 * section (a table, or a cross-reference stream from PDF 1.5 on) with the
 * trailer. Also the process-wide writer state that carries the object
 * numbering and the released-numbers bitmap. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "device/numbers.h"
#include "pdf/pdfencrypt.h"
#include "pdf/pdfobj.h"
#include "pdf/pdfobj_internal.h"
#include "pdf/pdfparse.h"
#include "pdf/vdd_flate.h"
#include "vdd_utils.h"

/* The document catalog, where the encryption extension goes. Weak, so that
 * the writer also links into programs without the document module. */
extern pdf_obj *pdf_doc_get_dictionary(const char *category) __attribute__((weak));

#define BITMAP_BYTES (1u << 20) /* one bit per object number 0..8,388,607 */
#define XREF_BLOCK 512
// An object stream is closed once it holds this many objects. The bookkeeping array made for each
// stream depends on it: 2 * 200 + 2 = 402 ints, with the count in slot 0 and number and offset
// pairs from slot 2 on.
#define OBJSTM_MAX_OBJS 200

// A non-zero handle means a file is being written; without one, releasing a numbered object only
// updates the bookkeeping. pdf_out_init starts a run and pdf_out_flush ends it.
struct pdf_output_state {
    int initialised;
    int enc_mode; /* the object being written now is encrypted */
    unsigned char id1[16], id2[16];
    int ver_major, ver_minor;
    int compression_level;
    int use_predictor;
    int use_encryption;
    int use_objstm;
    ov_output_handle handle;
    // Counts bytes as they enter the output buffer, not as they reach the file, so it is the
    // offset recorded in cross-reference entries. Bytes sent to an object stream do not move it.
    uint64_t file_position;
    int line_position;
    uint64_t compression_saved;
    uint32_t next_label;
    // Number of entries in xref_table; label_capacity is the separate count for label_objs.
    int32_t capacity;
    security_handler *handler;
    // With a cross-reference stream this is a second reference to that stream's dictionary, so
    // entries added to the trailer land in the stream and both references must be released.
    pdf_obj *trailer;
    uint32_t startxref;
    xref_entry *xref_table;
    pdf_obj *xref_stream;
    pdf_obj *output_stream; /* write target: an object stream, or none = the file */
    pdf_obj *current_objstm;
    unsigned char *free_list; /* released-numbers bitmap */
    pdf_obj **label_objs;     /* live holder of each object number */
    uint32_t label_capacity;
};

static pdf_output_state pout;

/* Output to the file goes through a buffer: objects are written in many
   small pieces, and each bridge write has a cost of its own. */
#define OUT_BUFFER_SIZE 65536
static unsigned char out_buffer[OUT_BUFFER_SIZE];
static size_t out_buffered = 0;

// Without an open handle the pending bytes are dropped, so the last flush of a run has to come
// before the handle is cleared.
static void out_buffer_flush(void) {
    if (out_buffered && pout.handle)
        ovstub_output_write(pout.handle, out_buffer, out_buffered);
    out_buffered = 0;
}

static void out_buffer_write(const void *bytes, size_t length) {
    // A block as large as the buffer bypasses it. What is already pending goes out first, or the
    // file's bytes would change order.
    if (length >= OUT_BUFFER_SIZE) {
        out_buffer_flush();
        ovstub_output_write(pout.handle, bytes, length);
        return;
    }
    // With 65,000 bytes pending, a 600-byte write would need 65,600, so the buffer is emptied and
    // the 600 bytes start a new one. An exact fit stays buffered until the next write.
    if (out_buffered + length > OUT_BUFFER_SIZE)
        out_buffer_flush();
    memcpy(out_buffer + out_buffered, bytes, length);
    out_buffered += length;
}

// Overwrites the pointers without freeing them, so it may run only on state that is uninitialised
// or has just been through discard_state.
static void set_defaults(void) {
    pout.enc_mode = 0;
    memset(pout.id1, 0, 16);
    memset(pout.id2, 0, 16);
    pout.ver_major = 1;
    pout.ver_minor = 5;
    pout.compression_level = 9;
    pout.use_predictor = 1;
    pout.use_encryption = 0;
    pout.use_objstm = 1;
    pout.handle = 0;
    pout.file_position = 0;
    pout.line_position = 0;
    pout.compression_saved = 0;
    // Number 0 is reserved for the free entry that pdf_out_init puts at the head of the table.
    pout.next_label = 1;
    pout.capacity = 0;
    pout.handler = NULL;
    pout.trailer = NULL;
    pout.startxref = 0;
    pout.xref_table = NULL;
    pout.xref_stream = NULL;
    pout.output_stream = NULL;
    pout.current_objstm = NULL;
    pout.label_objs = NULL;
    pout.label_capacity = 0;
    pout.free_list = (unsigned char *)calloc(BITMAP_BYTES, 1);
    if (!pout.free_list)
        _ov_abort("Out of memory - asked for %u bytes\n", BITMAP_BYTES);
    pout.initialised = 1;
}

/* Drops whatever an earlier run left behind, without writing anything. */
static void discard_state(void) {
    if (!pout.initialised)
        return;
    /* An output left open belongs to a run that aborted; the bridge dropped
       its handle with that run, so it is only forgotten here. */
    pout.handle = 0;
    // Bytes still pending from the earlier run must not turn up at the start of the next file.
    out_buffered = 0;
    pout.output_stream = NULL;
    // Each object is detached from the state before its release, because a last release comes back
    // through pdf_out_release_numbered, which reads this state. With the handle already cleared,
    // that call only marks the number and clears its holder slot.
    pdf_obj *objstm = pout.current_objstm;
    pout.current_objstm = NULL;
    pdf_release_obj(objstm);
    pdf_obj *trailer = pout.trailer;
    pdf_obj *xref_stream = pout.xref_stream;
    pout.trailer = NULL;
    pout.xref_stream = NULL;
    pdf_release_obj(trailer); /* with a cross-reference stream: its dictionary */
    pdf_release_obj(xref_stream);
    free(pout.xref_table);
    pout.xref_table = NULL;
    pdf_enc_close(&pout.handler);
    // The bitmap and the holder table go after the releases above, which still write to them.
    free(pout.free_list);
    pout.free_list = NULL;
    free(pout.label_objs);
    pout.label_objs = NULL;
    pout.label_capacity = 0;
    // Cleared last: a release that found the state uninitialised would run set_defaults again and
    // allocate a second bitmap.
    pout.initialised = 0;
}

// Lets objects be numbered and the version be queried before an output is opened. pdf_out_init
// discards that state, so numbering then starts from 1 again.
void pdf_out_ensure_init(void) {
    if (!pout.initialised)
        set_defaults();
}

// next_label stays one above the highest number handed out, which is the value pdf_out_flush
// writes as Size.
uint32_t pdf_out_next_label(void) {
    pdf_out_ensure_init();
    if (pout.next_label >= PDF_OBJ_MAX_NUMBER)
        _ov_abort("Number of indirect object has reached its maximum value!");
    return pout.next_label++;
}

// Stores the bare pointer without taking a reference; pdf_out_release_numbered clears the slot
// when the object goes. Number 0 and numbers past the limit are ignored.
void pdf_out_set_label_object(uint32_t label, pdf_obj *object) {
    pdf_out_ensure_init();
    if (label == 0 || label >= PDF_OBJ_MAX_NUMBER)
        return;
    if (label >= pout.label_capacity) {
        // Rounds up to the next block boundary above the label: 511 gives 512, while 512 gives
        // 1024, so the label itself fits in either case.
        uint32_t capacity = label / XREF_BLOCK * XREF_BLOCK + XREF_BLOCK;
        pout.label_objs = RENEW(pout.label_objs, capacity, pdf_obj *);
        // The new tail is zeroed so that numbers without a recorded holder read as NULL.
        memset(pout.label_objs + pout.label_capacity, 0,
               (size_t)(capacity - pout.label_capacity) * sizeof(pdf_obj *));
        pout.label_capacity = capacity;
    }
    pout.label_objs[label] = object;
}

pdf_obj *pdf_out_label_object(uint32_t label) {
    pdf_out_ensure_init();
    return label < pout.label_capacity ? pout.label_objs[label] : NULL;
}

// Bits run from the highest in each byte: label 10 is in byte 1 at shift 7 - 2 = 5, mask 0x20.
// Numbers outside the bitmap read as not released, and mark_released ignores them likewise.
int pdf_out_label_released(uint32_t label) {
    pdf_out_ensure_init();
    if (label >= (uint32_t)BITMAP_BYTES * 8)
        return 0;
    return (pout.free_list[label / 8] >> (7 - (label % 8))) & 1;
}

static void mark_released(uint32_t label) {
    if (label < (uint32_t)BITMAP_BYTES * 8)
        pout.free_list[label / 8] |= (unsigned char)(1u << (7 - (label % 8)));
}

/* ----------------------------------------------------------- xref entries */

static void add_xref_entry(uint32_t label, uint8_t type, uint32_t field2, uint16_t field3) {
    // The meaning of the fields depends on the type. Type 0 is a free number, type 1 has the file
    // offset and generation, and type 2 has the number of the containing object stream and the
    // index within it.
    if (label >= (uint32_t)pout.capacity) {
        int32_t capacity = (int32_t)(label / XREF_BLOCK * XREF_BLOCK + XREF_BLOCK);
        pout.xref_table = RENEW(pout.xref_table, capacity, xref_entry);
        // Zeroed entries have type 0, so a number that was handed out but not written by the end
        // appears as free in the cross-reference section.
        memset(pout.xref_table + pout.capacity, 0,
               (size_t)(capacity - pout.capacity) * sizeof(xref_entry));
        pout.capacity = capacity;
    }
    xref_entry *e = &pout.xref_table[label];
    e->type = type;
    e->field2 = field2;
    e->field3 = field3;
    e->direct = NULL;
    e->indirect = NULL;
}

/* ------------------------------------------------------ low-level output */

static void pdf_out_str(const void *buffer, size_t length) {
    if (length == 0)
        return;
    // While an object stream is the target, the bytes are appended to it and neither file_position
    // nor line_position changes; offsets inside it come from the stream's own length.
    if (pout.output_stream) {
        pdf_add_stream(pout.output_stream, buffer, (int)length);
        return;
    }
    out_buffer_write(buffer, length);
    pout.file_position += length;
    // Only the last byte is examined, so a newline inside a block does not restart the count. The
    // column merely decides which separator pdf_out_white picks.
    if (((const char *)buffer)[length - 1] == '\n')
        pout.line_position = 0;
    else
        pout.line_position += (int)length;
}

static void pdf_out_char(char c) {
    if (pout.output_stream) {
        pdf_add_stream(pout.output_stream, &c, 1);
        return;
    }
    out_buffer_write(&c, 1);
    pout.file_position += 1;
    if (c == '\n')
        pout.line_position = 0;
    else
        pout.line_position += 1;
}

// Space and newline separate tokens equally well in PDF; the newline is chosen from column 80 on
// to keep lines from growing without bound.
static void pdf_out_white(void) {
    if (pout.line_position >= 80)
        pdf_out_char('\n');
    else
        pdf_out_char(' ');
}

/* ----------------------------------------------------------- object output */

static void pdf_write_obj(pdf_obj *object);

static const char xchar[] = "0123456789abcdef";

static void write_string(pdf_obj *object) {
    const unsigned char *s = (const unsigned char *)string_data(object)->string;
    size_t len = string_data(object)->length;
    unsigned char *cipher = NULL;
    // Encryption comes before the choice of notation, because the ciphertext is what has to be
    // escaped or written as hex.
    if (pout.enc_mode) {
        size_t cipher_len = 0;
        pdf_encrypt_data(pout.handler, s, len, &cipher, &cipher_len);
        s = cipher;
        len = cipher_len;
    }
    size_t nescc = 0;
    for (size_t i = 0; i < len; i++) {
        if (s[i] < 0x20 || s[i] > 0x7E)
            nescc++;
    }
    // Hex costs two characters a byte, and is chosen when more than a third of the bytes are
    // unprintable. For 16 bytes the limit is 16 / 3 = 5, so six such bytes select hex. An empty
    // string gives 0 > 0 and is written as ().
    if (nescc > len / 3) {
        pdf_out_char('<');
        for (size_t i = 0; i < len; i++) {
            pdf_out_char(xchar[(s[i] >> 4) & 0x0f]);
            pdf_out_char(xchar[s[i] & 0x0f]);
        }
        pdf_out_char('>');
    } else {
        pdf_out_char('(');
        char wbuf[8];
        for (size_t i = 0; i < len; i++) {
            size_t count = pdfobj_escape_str(wbuf, sizeof(wbuf), &s[i], 1);
            pdf_out_str(wbuf, count);
        }
        pdf_out_char(')');
    }
    // Freed only now because s may point into it; it is still NULL when nothing was encrypted.
    free(cipher);
}

// These bytes would end a name or be misread inside one, so write_name replaces each with # and
// two hex digits; a space becomes #20.
static int is_name_delim_or_special(unsigned char c) {
    return c <= 0x20 || c >= 0x7F || c == '#' || c == '%' || c == '(' || c == ')' || c == '/' ||
           c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}';
}

static void write_name(pdf_obj *object) {
    const char *s = ((pdf_name_data *)object->data)->name;
    pdf_out_char('/');
    if (!s)
        return;
    for (size_t i = 0; s[i]; i++) {
        unsigned char c = (unsigned char)s[i];
        if (is_name_delim_or_special(c)) {
            char buf[3] = {'#', xchar[(c >> 4) & 0x0f], xchar[c & 0x0f]};
            pdf_out_str(buf, 3);
        } else {
            pdf_out_char((char)c);
        }
    }
}

static int is_string_array_dict(int type) {
    return type == PDF_STRING || type == PDF_ARRAY || type == PDF_DICT;
}

// A separator is needed only where two tokens would run together. Strings, arrays and dictionaries
// carry their own delimiters, and a name starts with a slash, so the elements 1, 2, (a), 3, /N
// come out as [1 2(a)3/N].
static void write_array(pdf_obj *array) {
    pdf_array_data *data = array_data(array);
    pdf_out_char('[');
    int type1 = PDF_UNDEFINED; /* nothing written yet */
    int first = 1;
    for (size_t i = 0; i < data->size; i++) {
        pdf_obj *value = data->values[i];
        // A missing element is left out, not written as null, so the elements after it move up one
        // place.
        if (!value) {
            vdd_warning("PDF array element %zu undefined.", i);
            continue;
        }
        int type2 = value->type;
        if (!first && !is_string_array_dict(type1) && type2 != PDF_NAME &&
            !is_string_array_dict(type2))
            pdf_out_white();
        first = 0;
        type1 = type2;
        pdf_write_obj(value);
    }
    pdf_out_char(']');
}

static void write_dict(pdf_obj *dict) {
    pdf_out_str("<<", 2);
    // The list ends at a node whose key is NULL, not at a NULL node.
    for (pdf_dict_node *node = dict_data(dict); node->key; node = node->next) {
        pdf_write_obj(node->key);
        // A missing value counts as null here, so that a space keeps the word null from joining
        // the key's name.
        int type = node->value ? node->value->type : PDF_NULL;
        if (type != PDF_STRING && type != PDF_NAME && type != PDF_ARRAY && type != PDF_DICT)
            pdf_out_white();
        pdf_write_obj(node->value);
    }
    pdf_out_str(">>", 2);
}

// Applies predictor, compression and encryption in that order to a copy of the data. The stream's
// own bytes stay untouched, but its dictionary gains the entries describing the result. At each
// step filtered owns the current buffer and the previous one is freed.
static void write_stream(pdf_obj *stream) {
    pdf_stream_data *sd = stream_data(stream);
    TYPECHECK(sd->dict, PDF_DICT);

    size_t filtered_length = sd->stream_length;
    unsigned char *filtered = NULL;
    if (filtered_length) {
        filtered = NEW(filtered_length, unsigned char);
        memcpy(filtered, sd->stream, filtered_length);
    }

    pdf_obj *type = pdf_lookup_dict(sd->dict, "Type");
    if (type) {
        const char *tname = pdf_name_value(type);
        // Metadata goes out uncompressed even if the stream was created with the compress flag, so
        // the flag has to be cleared before the test below.
        if (tname && strcmp(tname, "Metadata") == 0)
            sd->_flags &= ~STREAM_COMPRESS;
    }

    if (filtered_length > 0 && (sd->_flags & STREAM_COMPRESS) && pout.compression_level > 0) {
        pdf_obj *filters;
        // A dictionary that already has DecodeParms keeps them, and no predictor is applied.
        if ((sd->_flags & STREAM_USE_PREDICTOR) && pout.use_predictor &&
            !pdf_lookup_dict(sd->dict, "DecodeParms")) {
            int bpc = sd->decodeparms.bits_per_component;
            int colors = sd->decodeparms.colors;
            int32_t columns = sd->decodeparms.columns;
            // Rows are rounded up to whole bytes: 10 columns of one 1-bit component need (10 + 7)
            // / 8 = 2 bytes. The row count covers complete rows only, and a zero row length gives
            // zero rows instead of a division by zero.
            int64_t row_len = ((int64_t)columns * colors * bpc + 7) / 8;
            int32_t rows = row_len > 0 ? (int32_t)((int64_t)filtered_length / row_len) : 0;
            unsigned char *filtered2 = NULL;
            int32_t length2 = (int32_t)filtered_length;
            pdf_obj *parms =
                filter_create_predictor_dict(sd->decodeparms.predictor, columns, bpc, colors);
            switch (sd->decodeparms.predictor) {
            case 2:
                filtered2 = filter_TIFF2_apply_filter(filtered, columns, rows, (int8_t)bpc,
                                                      (int8_t)colors, &length2);
                break;
            case 15:
                filtered2 = filter_PNG15_apply_filter(filtered, columns, rows, (int8_t)bpc,
                                                      (int8_t)colors, &length2);
                break;
            default:
                vdd_warning("Unknown/unsupported Predictor function %d.",
                            sd->decodeparms.predictor);
                break;
            }
            // The data and the DecodeParms entry must change together. If either is missing, as
            // after an unknown predictor, both are dropped and the unpredicted data goes on to
            // compression.
            if (parms && filtered2) {
                free(filtered);
                filtered = filtered2;
                filtered_length = (size_t)length2;
                pdf_add_dict(sd->dict, pdf_new_name("DecodeParms"), parms);
            } else {
                free(filtered2);
                pdf_release_obj(parms);
            }
        }
        filters = pdf_lookup_dict(sd->dict, "Filter");
        if (filters) {
            TYPECHECK(filters, PDF_ARRAY);
            // Readers apply the filters from first to last, so the compression done last here has
            // to be undone first and goes to the front of the array.
            pdf_unshift_array(filters, pdf_new_name("FlateDecode"));
        } else {
            pdf_add_dict(sd->dict, pdf_new_name("Filter"), pdf_new_name("FlateDecode"));
        }
        // Deflate can enlarge data it cannot shrink, hence the margin: 10,000 bytes get 10,024.
        // The variable goes in as the buffer's capacity and comes back as the compressed size.
        size_t buffer_length = filtered_length + filtered_length / 1000 + 14;
        unsigned char *buffer = NEW(buffer_length, unsigned char);
        if (orvanite_flate_compress(buffer, &buffer_length, filtered, filtered_length,
                                    pout.compression_level) < 0)
            _ov_abort("Zlib error");
        free(filtered);
        int64_t saved = (int64_t)filtered_length - (int64_t)buffer_length - (filters ? 13 : 20);
        // A stream can end up costing more: 50 bytes packed into 40 with no earlier filter give 50
        // - 40 - 20 = -10. The cast wraps, and the modulo 2^64 addition then lowers the total by
        // 10.
        pout.compression_saved += (uint64_t)saved;
        filtered = buffer;
        filtered_length = buffer_length;
    }

    // Encryption follows compression because ciphertext hardly compresses, and because a reader
    // decrypts a stream before it applies the filters.
    if (pout.enc_mode) {
        unsigned char *cipher = NULL;
        size_t cipher_len = 0;
        pdf_encrypt_data(pout.handler, filtered, filtered_length, &cipher, &cipher_len);
        free(filtered);
        filtered = cipher;
        filtered_length = cipher_len;
    }

    // Length is the size after all the steps above, and must be set before the dictionary is
    // written ahead of the data. enc_mode is still on at that point, so strings in the dictionary
    // are encrypted as well.
    pdf_add_dict(sd->dict, pdf_new_name("Length"), pdf_new_number((double)filtered_length));
    pdf_write_obj(sd->dict);
    pdf_out_str("\nstream\n", 8);
    if (filtered_length > 0)
        pdf_out_str(filtered, filtered_length);
    free(filtered);
    // This newline sets endstream apart from the data and is not counted in Length.
    pdf_out_char('\n');
    pdf_out_str("endstream", 9);
}

// Dispatches on the type and recurses through the containers. A NULL pointer is written as null.
static void pdf_write_obj(pdf_obj *object) {
    if (!object) {
        pdf_out_str("null", 4);
        return;
    }
    char buf[64];
    switch (object->type) {
    case PDF_BOOLEAN:
        if (((pdf_boolean_data *)object->data)->value)
            pdf_out_str("true", 4);
        else
            pdf_out_str("false", 5);
        break;
    case PDF_NUMBER: {
        int len = pdf_sprint_number(buf, ((pdf_number_data *)object->data)->value);
        pdf_out_str(buf, (size_t)len);
        break;
    }
    case PDF_STRING: write_string(object); break;
    case PDF_NAME: write_name(object); break;
    case PDF_ARRAY: write_array(object); break;
    case PDF_DICT: write_dict(object); break;
    case PDF_STREAM: write_stream(object); break;
    case PDF_NULL: pdf_out_str("null", 4); break;
    case PDF_INDIRECT: {
        // A reference is written as number and generation, for example 12 0 R, and its target is
        // not followed, so objects that refer to each other do not cause endless recursion.
        int len = snprintf(buf, sizeof(buf), "%u %hu R", indirect_data(object)->label,
                           indirect_data(object)->generation);
        pdf_out_str(buf, (size_t)len);
        break;
    }
    default: _ov_abort("pdf_write_obj: Invalid object, type = %d\n", object->type);
    }
}

/* ---------------------------------------------------------- object streams */

static void release_objstm(pdf_obj *objstm) {
    // Turns the gathered bodies into a finished object stream by putting a header of number and
    // offset pairs in front of them. Objects 12 and 15, the second starting at byte 34, give "12 0
    // 15 34 ".
    int32_t *data = get_objstm_data(objstm);
    int32_t count = data[0];
    pdf_stream_data *sd = stream_data(objstm);
    unsigned char *old_buf = sd->stream;
    size_t old_length = sd->stream_length;

    // The old bytes are detached so that the header can be built in a fresh buffer; old_buf owns
    // them until they have been appended again.
    sd->stream = NULL;
    sd->stream_length = 0;
    sd->max_length = 0;
    /* Room for the header; pdf_add_stream grows it further as needed. */
    sd->stream = NEW(22 * (size_t)count + old_length + 1, unsigned char);
    sd->max_length = 22 * (size_t)count + old_length + 1;

    char buf[32];
    for (int32_t i = 0; i < count; i++) {
        int len = snprintf(buf, sizeof(buf), "%d ", data[2 + 2 * i]);
        pdf_add_stream(objstm, buf, len);
        len = snprintf(buf, sizeof(buf), "%d ", data[2 + 2 * i + 1]);
        pdf_add_stream(objstm, buf, len);
    }
    pdf_obj *dict = pdf_stream_dict(objstm);
    pdf_add_dict(dict, pdf_new_name("Type"), pdf_new_name("ObjStm"));
    pdf_add_dict(dict, pdf_new_name("N"), pdf_new_number(count));
    // The length at this moment is that of the header alone, which is where the first body starts.
    // It has to be read before the bodies are appended.
    pdf_add_dict(dict, pdf_new_name("First"), pdf_new_number((double)sd->stream_length));
    pdf_add_stream(objstm, old_buf, (int)old_length);
    free(old_buf);
    pdf_release_obj(objstm);
}

static void pdf_add_objstm(pdf_obj *objstm, pdf_obj *object) {
    int32_t *data = get_objstm_data(objstm);
    // Positions count from 1 so that the pairs start at slot 2, while the index in the
    // cross-reference entry counts from 0. The first object uses slots 2 and 3 and index 0.
    int32_t pos = ++data[0];
    data[2 * pos] = (int32_t)object->label;
    // The offset is the stream's length before the object is written, and so relative to the first
    // body.
    data[2 * pos + 1] = pdf_stream_length(objstm);
    add_xref_entry(object->label, 2, objstm->label, (uint16_t)(pos - 1));

    // Redirects the output into the object stream while this one object is written. Encryption is
    // off because the strings inside are not encrypted one by one; encryption applies to the
    // object stream as a whole when that is written.
    pout.output_stream = objstm;
    pout.enc_mode = 0;
    pdf_write_obj(object);
    // Keeps neighbouring bodies apart; without it the numbers 5 and 6 would read as 56.
    pdf_out_char('\n');
    pout.output_stream = NULL;
}

/* Called for a numbered object at its last release. */
void pdf_out_release_numbered(pdf_obj *object) {
    pdf_out_ensure_init();
    mark_released(object->label);
    // The slot is cleared only if it still names this object, as another holder may have been
    // recorded for the number.
    if (object->label < pout.label_capacity && pout.label_objs[object->label] == object)
        pout.label_objs[object->label] = NULL;
    if (!pout.handle)
        return;

    // These objects go straight to the file. One exempt from encryption cannot sit in a stream
    // that is encrypted as a whole, and a type 2 entry has no room for a generation because its
    // last field is the index.
    if (!pout.use_objstm || (object->flags & OBJ_NO_OBJSTM) ||
        (pout.use_encryption && (object->flags & OBJ_NO_ENCRYPT)) || object->generation) {
        // The offset must be taken before the object's first byte is written.
        add_xref_entry(object->label, 1, (uint32_t)pout.file_position, object->generation);
        char buf[64];
        int len = snprintf(buf, sizeof(buf), "%u %hu obj\n", object->label, object->generation);
        pdf_out_str(buf, (size_t)len);
        pout.enc_mode = pout.use_encryption && !(object->flags & OBJ_NO_ENCRYPT);
        if (pout.enc_mode) {
            // The handler is told the number and generation before any string or stream of this
            // object is encrypted.
            pdf_enc_set_label(pout.handler, object->label);
            pdf_enc_set_generation(pout.handler, object->generation);
        }
        pdf_write_obj(object);
        pdf_out_str("\nendobj\n", 8);
        pout.enc_mode = 0;
        return;
    }

    // The object stream is created when the first object needs it and takes its own number then,
    // so a run that gathers nothing has none.
    if (!pout.current_objstm) {
        int32_t *data = NEW(2 * OBJSTM_MAX_OBJS + 2, int32_t);
        data[0] = data[1] = 0;
        pout.current_objstm = pdf_new_stream(STREAM_COMPRESS);
        set_objstm_data(pout.current_objstm, data);
        pdf_label_obj(pout.current_objstm);
    }
    pdf_add_objstm(pout.current_objstm, object);
    if (get_objstm_data(pout.current_objstm)[0] >= OBJSTM_MAX_OBJS) {
        pdf_obj *full = pout.current_objstm;
        // Detached before it is finished, because its release comes back into this function and
        // must not find it as the stream being filled.
        pout.current_objstm = NULL;
        release_objstm(full);
    }
}

/* ------------------------------------------------------------------ public */

void pdf_out_init(const char *filename, const unsigned char *id1, const unsigned char *id2,
                  int ver_major, int ver_minor, int compression_level, int enable_encrypt,
                  int enable_objstm, int enable_predictor) {
    discard_state();
    set_defaults();

    int v = ver_major * 10 + ver_minor;
    // The minor version has to be a single digit as well: 1.10 would also compute to 20 and pass
    // for 2.0. A rejected version leaves the default 1.5 in place.
    if (ver_major >= 0 && ver_minor >= 0 && v >= 13 && v <= 20 && ver_minor <= 9) {
        pout.ver_major = ver_major;
        pout.ver_minor = ver_minor;
    } else {
        vdd_warning("Unsupported PDF version %d.%d ... Ignoring.", ver_major, ver_minor);
    }
    if (compression_level < 0 || compression_level > 9)
        _ov_abort("set_compression: invalid compression level: %d", compression_level);
    pout.compression_level = compression_level;

    add_xref_entry(0, 0, 0, 0xffff);
    pout.use_encryption = enable_encrypt ? 1 : 0;

    // Object streams and the cross-reference stream are switched together, because a
    // cross-reference table has no way to express an object held inside an object stream.
    if (pdf_get_version() >= 15 && enable_objstm) {
        pout.xref_stream = pdf_new_stream(STREAM_COMPRESS);
        // A reader needs this stream to locate and decrypt everything else, so it can be neither
        // packed nor encrypted.
        pout.xref_stream->flags |= (OBJ_NO_OBJSTM | OBJ_NO_ENCRYPT);
        pout.trailer = pdf_link_obj(pdf_stream_dict(pout.xref_stream));
        pdf_add_dict(pout.trailer, pdf_new_name("Type"), pdf_new_name("XRef"));
        pout.use_objstm = 1;
    } else {
        pout.trailer = pdf_new_dict();
        pout.xref_stream = NULL;
        pout.use_objstm = 0;
    }
    pout.output_stream = NULL;

    if (!filename)
        _ov_abort("stdout PDF output not supported");
    out_buffered = 0;
    pout.handle = ovstub_output_open(filename, 0);
    if (!pout.handle) {
        if (strlen(filename) < 128)
            _ov_abort("Unable to open \"%s\".", filename);
        _ov_abort("Unable to open file.");
    }

    char header[16];
    int len = snprintf(header, sizeof(header), "%%PDF-%c.%c\n", '0' + pout.ver_major,
                       '0' + pout.ver_minor);
    pdf_out_str(header, (size_t)len);
    static const unsigned char binary_marker[6] = {0x25, 0xE4, 0xF0, 0xED, 0xF8, 0x0A};
    pdf_out_str(binary_marker, 6);

    // Both ids must supply 16 bytes. The first is also an input to pdf_enc_init, which is why
    // pdf_out_set_encrypt has to come after this function.
    memcpy(pout.id1, id1, 16);
    memcpy(pout.id2, id2, 16);
    pdf_obj *id_array = pdf_new_array();
    pdf_add_array(id_array, pdf_new_string(pout.id1, 16));
    pdf_add_array(id_array, pdf_new_string(pout.id2, 16));
    pdf_add_dict(pout.trailer, pdf_new_name("ID"), id_array);

    pout.enc_mode = 0;
    pout.use_predictor = enable_predictor ? 1 : 0;
}

// Needs the trailer made by pdf_out_init and may be called once per run. The flag set under
// encryption affects only a later release, so the catalog must not have been written yet.
void pdf_set_root(pdf_obj *object) {
    pdf_out_ensure_init();
    TYPECHECK(pout.trailer, PDF_DICT);
    if (pdf_lookup_dict(pout.trailer, "Root"))
        _ov_abort("Root object already set!");
    pdf_add_dict(pout.trailer, pdf_new_name("Root"), pdf_ref_obj(object));
    if (pout.use_encryption)
        object->flags |= OBJ_NO_OBJSTM;
}

void pdf_set_info(pdf_obj *object) {
    pdf_out_ensure_init();
    TYPECHECK(pout.trailer, PDF_DICT);
    if (pdf_lookup_dict(pout.trailer, "Info"))
        _ov_abort("Info object already set!");
    pdf_add_dict(pout.trailer, pdf_new_name("Info"), pdf_ref_obj(object));
}

// When encryption was enabled in pdf_out_init, call this before any numbered object is released,
// since writing one then uses the handler. If no handler can be made, encryption is switched off
// and the output goes on unencrypted.
void pdf_out_set_encrypt(int keybits, int32_t permission, const char *opasswd, const char *upasswd,
                         int use_aes, int encrypt_metadata) {
    pdf_out_ensure_init();
    pout.handler =
        pdf_enc_init(pout.id1, keybits, permission, opasswd, upasswd, use_aes, encrypt_metadata);
    if (!pout.handler) {
        pout.use_encryption = 0;
        return;
    }
    pdf_obj *encrypt = pdf_enc_get_encrypt_dict(pout.handler);
    pdf_add_dict(pout.trailer, pdf_new_name("Encrypt"), pdf_ref_obj(encrypt));
    // The flags are set before the release below, which may write the dictionary at once. A reader
    // needs it in the clear to work out the key.
    encrypt->flags |= (OBJ_NO_OBJSTM | OBJ_NO_ENCRYPT);
    pdf_release_obj(encrypt);

    pdf_obj *extension = pdf_enc_get_extension_dict(pout.handler);
    if (extension) {
        // The weak symbol is NULL in programs without the document module. The extension
        // dictionary is then released here instead of passing to the catalog.
        pdf_obj *catalog = pdf_doc_get_dictionary ? pdf_doc_get_dictionary("Catalog") : NULL;
        if (catalog)
            pdf_add_dict(catalog, pdf_new_name("Extensions"), extension);
        else
            pdf_release_obj(extension);
    }
}

void pdf_out_flush(void) {
    pdf_out_ensure_init();
    if (pout.handle) {
        // The partly filled object stream goes out first, since it still adds bytes and an entry.
        // The cross-reference stream is numbered after that, so its number is the last one,
        // next_label - 1.
        if (pout.current_objstm) {
            pdf_obj *objstm = pout.current_objstm;
            pout.current_objstm = NULL;
            release_objstm(objstm);
        }
        if (pout.xref_stream)
            pdf_label_obj(pout.xref_stream);

        // This is where the next byte will go: the start of the cross-reference stream object or
        // of the xref keyword.
        pout.startxref = (uint32_t)pout.file_position;
        pdf_add_dict(pout.trailer, pdf_new_name("Size"), pdf_new_number(pout.next_label));

        if (pout.xref_stream) {
            // Counts the bytes needed for the largest offset. 70,000 shifts to 273, then 1, then
            // 0, giving 3, while 65,535 needs only 2.
            uint32_t pos = pout.startxref;
            int poslen = 1;
            while (pos >>= 8)
                poslen++;
            pdf_obj *w = pdf_new_array();
            pdf_add_array(w, pdf_new_number(1));
            pdf_add_array(w, pdf_new_number(poslen));
            pdf_add_array(w, pdf_new_number(2));
            pdf_add_dict(pout.trailer, pdf_new_name("W"), w);

            // The cross-reference stream must list itself, and its own release would add the entry
            // only after the table had been copied. The call also makes the table reach the last
            // number, so the loop stays in bounds.
            add_xref_entry(pout.next_label - 1, 1, pout.startxref, 0);
            for (uint32_t i = 0; i < pout.next_label; i++) {
                // Large enough for the widest entry: one type byte, four offset bytes and two for
                // the last field.
                unsigned char buf[7];
                xref_entry *e = &pout.xref_table[i];
                size_t n = 0;
                buf[n++] = e->type;
                // Fields are stored high byte first; with three bytes the offset 70,000 becomes 01
                // 11 70.
                for (int j = poslen - 1; j >= 0; j--)
                    buf[n++] = (unsigned char)(e->field2 >> (8 * j));
                buf[n++] = (unsigned char)(e->field3 >> 8);
                buf[n++] = (unsigned char)e->field3;
                pdf_add_stream(pout.xref_stream, buf, (int)n);
            }
            pdf_obj *xref_stream = pout.xref_stream;
            pdf_obj *trailer = pout.trailer;
            // Both pointers are cleared before the releases. The second one writes the stream to
            // the file through pdf_out_release_numbered, so the handle must still be open.
            pout.xref_stream = NULL;
            pout.trailer = NULL;
            pdf_release_obj(trailer); /* the stream still holds its dictionary */
            pdf_release_obj(xref_stream);
        } else {
            /* Entries beyond the table's end stay free. */
            add_xref_entry(pout.next_label, 0, 0, 0);
            char buf[64];
            pdf_out_str("xref\n", 5);
            int len = snprintf(buf, sizeof(buf), "%d %u\n", 0, pout.next_label);
            pdf_out_str(buf, (size_t)len);
            for (uint32_t i = 0; i < pout.next_label; i++) {
                xref_entry *e = &pout.xref_table[i];
                if (e->type > 1)
                    _ov_abort("object type %c not allowed in xref table", e->type);
                // Each entry is exactly 20 bytes, including the space before the newline, because
                // readers find an entry by multiplying its number.
                len = snprintf(buf, sizeof(buf), "%010u %05hu %c \n", e->field2, e->field3,
                               e->type ? 'n' : 'f');
                pdf_out_str(buf, (size_t)len);
            }
            pdf_out_str("trailer\n", 8);
            // Strings in the trailer, such as the ids, are written unencrypted.
            pout.enc_mode = 0;
            pdf_write_obj(pout.trailer);
            pdf_out_char('\n');
            pdf_obj *trailer = pout.trailer;
            pout.trailer = NULL;
            pdf_release_obj(trailer);
        }
        free(pout.xref_table);
        pout.xref_table = NULL;
        pout.capacity = 0;

        char buf[32];
        pdf_out_str("startxref\n", 10);
        int len = snprintf(buf, sizeof(buf), "%u\n", pout.startxref);
        pdf_out_str(buf, (size_t)len);
        pdf_out_str("%%EOF\n", 6);

        if (vdd_conf.verbose_level > 0 && pout.compression_level > 0)
            vdd_message("Compression saved %zu bytes\n", (size_t)pout.compression_saved);
        vdd_message("%zu bytes written", (size_t)pout.file_position);
        // The buffer must be emptied while the handle is still set, otherwise out_buffer_flush
        // would discard the end of the file.
        out_buffer_flush();
        ovstub_output_close(pout.handle);
        pout.handle = 0;
    }
    pdf_enc_close(&pout.handler);
    // Also runs when no output was open, so a flush then only frees the state. The next call to
    // any entry point starts again from the defaults.
    discard_state();
}

// Major and minor as one number, 1.5 giving 15, so that versions can be compared directly.
int pdf_get_version(void) {
    pdf_out_ensure_init();
    return pout.ver_major * 10 + pout.ver_minor;
}

int pdf_get_version_major(void) {
    pdf_out_ensure_init();
    return pout.ver_major;
}

int pdf_get_version_minor(void) {
    pdf_out_ensure_init();
    return pout.ver_minor;
}

// Returns 0 when the output version is at least the given one, otherwise -1. With an output of
// 1.5, asking for 1.4 gives 0 and asking for 1.7 or 2.0 gives -1.
int pdf_check_version(int major, int minor) {
    pdf_out_ensure_init();
    if (pout.ver_major < major)
        return -1;
    if (pout.ver_major == major && pout.ver_minor < minor)
        return -1;
    return 0;
}

// Abandons the current run: unlike pdf_out_flush, it writes no cross-reference section and leaves
// a started file unfinished.
void pdf_obj_reset_global_state(void) {
    vdd_messages_new_run();
    pdf_parse_reset_global_state();
    discard_state();
}
