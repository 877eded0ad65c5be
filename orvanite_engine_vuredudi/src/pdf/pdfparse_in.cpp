/* The reader of input PDF files: finds the cross-reference information
 * (tables, streams, hybrids, incremental updates) and the trailer, reads
 * objects on demand (also out of object streams) and copies object graphs
 * into the output. It repairs nothing: an inconsistent cross-reference
 * section makes the opening fail with a warning.
 *
 * Everything read from the file is bounds-checked; chains of references,
 * Prev chains and recursive reads are bounded so that a hostile file cannot
 * make the reader loop or exhaust the stack. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pdf/pdfobj.h"
#include "pdf/pdfobj_internal.h"
#include "pdf/pdfparse.h"
#include "vdd_utils.h"

#define XREF_LINE_MAX 255
/* Deepest chain of references pdf_deref_obj follows. */
#define DEREF_MAX_CHAIN 30
/* Nested reads of objects (a stream Length or an object stream that leads
   back into the object being read). */
#define READ_MAX_NESTING 32
/* Nested imports (arrays, dictionaries and references together). */
#define IMPORT_MAX_NESTING 2000
/* Cross-reference sections followed through Prev. */
#define XREF_MAX_SECTIONS 4096

static ht_table *pdf_files = NULL;
static char in_work_buffer[1024];
static int read_nesting = 0;
static int import_nesting = 0;

/* ------------------------------------------------------------- file table */

static void pdf_file_free(pdf_file *pf) {
    if (!pf)
        return;
    for (int32_t i = 0; i < pf->num_obj; i++) {
        pdf_release_obj(pf->xref_table[i].direct);
        pdf_release_obj(pf->xref_table[i].indirect);
    }
    free(pf->xref_table);
    free(pf->sorted_offsets);
    pdf_release_obj(pf->trailer);
    pdf_release_obj(pf->catalog);
    free(pf);
}

static void pdf_file_free_value(void *value) { pdf_file_free((pdf_file *)value); }

void pdf_files_init(void) {
    vdd_messages_new_run();
    /* A run that ended in a fatal error leaves its counts behind. */
    read_nesting = 0;
    import_nesting = 0;
    pdf_parse_reset_global_state();
    if (pdf_files)
        pdf_files_close();
    pdf_files = NEW(1, ht_table);
    ht_init_table(pdf_files, pdf_file_free_value);
}

void pdf_files_close(void) {
    if (!pdf_files)
        return;
    ht_clear_table(pdf_files);
    free(pdf_files);
    pdf_files = NULL;
}

static pdf_file *pdf_file_new(ov_input_handle handle) {
    pdf_file *pf = NEW(1, pdf_file);
    pf->handle = handle;
    pf->trailer = NULL;
    pf->xref_table = NULL;
    pf->catalog = NULL;
    pf->num_obj = 0;
    pf->version = 0;
    pf->sorted_offsets = NULL;
    pf->num_sorted = 0;
    size_t size = ovstub_input_get_size(handle);
    pf->file_size = size > (size_t)INT32_MAX ? INT32_MAX : (int32_t)size;
    return pf;
}

/* The sorted offsets describe the entries as they were; reading more
   cross-reference sections makes them stale. */
static void invalidate_offsets(pdf_file *pf) {
    free(pf->sorted_offsets);
    pf->sorted_offsets = NULL;
    pf->num_sorted = 0;
}

/* Entries up to `size`, new ones zero. */
static void extend_xref(pdf_file *pf, int32_t new_size) {
    invalidate_offsets(pf);
    if (new_size <= pf->num_obj)
        return;
    pf->xref_table = RENEW(pf->xref_table, new_size, xref_entry);
    memset(pf->xref_table + pf->num_obj, 0, (size_t)(new_size - pf->num_obj) * sizeof(xref_entry));
    pf->num_obj = new_size;
}

/* How many entries a file of this size may ask for; a real file has far
   fewer objects than bytes, sparse numbering aside. */
static int64_t xref_limit(pdf_file *pf) {
    int64_t limit = (int64_t)pf->file_size + 65536;
    return limit < PDF_OBJ_MAX_NUMBER ? limit : PDF_OBJ_MAX_NUMBER;
}

/* --------------------------------------------------------- low-level input */

static int seek_to(pdf_file *pf, int64_t offset) {
    if (offset < 0 || offset > pf->file_size)
        return -1;
    ovstub_input_seek(pf->handle, (ssize_t)offset, SEEK_SET);
    return 0;
}

static int64_t tell(pdf_file *pf) { return (int64_t)ovstub_input_seek(pf->handle, 0, SEEK_CUR); }

/* One line (CR, LF or CR LF end it; the end is not stored). Returns its
   length, -1 at the end of the file before any byte, -2 when longer than
   `max` bytes. */
static int read_line(pdf_file *pf, char *buf, int max) {
    int len = 0, ch;
    int got_any = 0;
    while ((ch = ovstub_input_getc(pf->handle)) >= 0) {
        got_any = 1;
        if (ch == '\n')
            break;
        if (ch == '\r') {
            int next = ovstub_input_getc(pf->handle);
            if (next >= 0 && next != '\n')
                ovstub_input_ungetc(pf->handle, next);
            break;
        }
        if (len >= max)
            return -2;
        buf[len++] = (char)ch;
    }
    buf[len] = '\0';
    if (!got_any)
        return -1;
    return len;
}

int check_for_pdf(ov_input_handle handle) {
    pdf_out_ensure_init();
    char buf[10];
    ovstub_input_seek(handle, 0, SEEK_SET);
    ssize_t n = vdd_read_upto(handle, buf, 9);
    if (n != 9)
        return 0;
    buf[9] = '\0';
    unsigned int major, minor;
    return sscanf(buf, "%%PDF-%u.%u", &major, &minor) == 2 ? 1 : 0;
}

static int read_header_version(ov_input_handle handle) {
    char buf[10];
    ovstub_input_seek(handle, 0, SEEK_SET);
    ssize_t n = vdd_read_upto(handle, buf, 9);
    if (n != 9)
        return -1;
    buf[9] = '\0';
    unsigned int major, minor;
    if (sscanf(buf, "%%PDF-%u.%u", &major, &minor) != 2 || major > 99 || minor > 99)
        return -1;
    return (int)(major * 10 + minor);
}

/* ------------------------------------------------- cross-reference sections */

static int is_eol(int c) { return c == '\n' || c == '\r'; }

/* Backward scans read the file through a window, not a byte at a time. */
static struct {
    pdf_file *pf;
    int64_t start;
    int64_t length;
    unsigned char bytes[4096];
} tail_window;

/* Byte at an offset, or -1. */
static int byte_at(pdf_file *pf, int64_t pos) {
    if (pos < 0 || pos >= pf->file_size)
        return -1;
    if (tail_window.pf != pf || pos < tail_window.start ||
        pos >= tail_window.start + tail_window.length) {
        int64_t start = pos + 1 - (int64_t)sizeof(tail_window.bytes);
        if (start < 0)
            start = 0;
        ovstub_input_seek(pf->handle, (ssize_t)start, SEEK_SET);
        ssize_t n = vdd_read_upto(pf->handle, tail_window.bytes, (size_t)(pos + 1 - start));
        if (n <= pos - start) {
            tail_window.pf = NULL;
            return -1;
        }
        tail_window.pf = pf;
        tail_window.start = start;
        tail_window.length = n;
    }
    return tail_window.bytes[pos - tail_window.start];
}

/* Start of the line before the one starting at `pos`; -1 when there is none. */
static int64_t previous_line_start(pdf_file *pf, int64_t pos) {
    if (pos <= 0)
        return -1;
    /* Step over the line end that closes the previous line. */
    int c = byte_at(pf, pos - 1);
    if (c == '\n') {
        pos--;
        if (byte_at(pf, pos - 1) == '\r')
            pos--;
    } else if (c == '\r') {
        pos--;
    }
    while (pos > 0) {
        c = byte_at(pf, pos - 1);
        if (c < 0)
            return -1;
        if (is_eol(c))
            break;
        pos--;
    }
    return pos;
}

static int32_t find_xref(pdf_file *pf) {
    tail_window.pf = NULL;
    int64_t pos = pf->file_size;
    int found = 0;
    for (int tries = 0; tries < 9 && !found; tries++) {
        pos = previous_line_start(pf, pos);
        if (pos < 0)
            return 0;
        char buf[9];
        ovstub_input_seek(pf->handle, (ssize_t)pos, SEEK_SET);
        ssize_t n = vdd_read_upto(pf->handle, buf, 9);
        if (n < 0)
            return 0;
        ovstub_input_seek(pf->handle, (ssize_t)pos, SEEK_SET);
        if (n == 9 && memcmp(buf, "startxref", 9) == 0)
            found = 1;
        else if (pos == 0)
            return 0;
    }
    if (!found)
        return 0;

    /* Rest of the keyword line, then the offset line. */
    int skipped = 0, ch;
    while ((ch = ovstub_input_getc(pf->handle)) >= 0 && !is_eol(ch) && skipped < 1023)
        skipped++;
    if (ch == '\r') {
        int next = ovstub_input_getc(pf->handle);
        if (next >= 0 && next != '\n')
            ovstub_input_ungetc(pf->handle, next);
    }
    int len = read_line(pf, in_work_buffer, (int)sizeof(in_work_buffer) - 1);
    if (len <= 0) {
        vdd_warning("Reading xref location data failed... Not a PDF file?");
        return 0;
    }
    const char *p = in_work_buffer, *endptr = in_work_buffer + len;
    skip_white(&p, endptr);
    char *number = parse_number(&p, endptr);
    if (!number)
        return 0;
    double v = atof(number);
    free(number);
    if (!(v > 0) || v >= (double)INT32_MAX)
        return 0;
    return (int32_t)v;
}

static int only_white_left(const char *p, const char *endptr) {
    skip_white(&p, endptr);
    return p >= endptr;
}

/* Reads exactly n digits; -1 when they are not there. */
static int64_t read_fixed_digits(const char **pp, const char *endptr, int n) {
    const char *p = *pp;
    int64_t v = 0;
    int i = 0;
    for (; i < n && p < endptr && *p >= '0' && *p <= '9'; i++, p++)
        v = v * 10 + (*p - '0');
    *pp = p;
    return i == n ? v : -(int64_t)i - 1;
}

/* Parses the table after the "xref" line; on success *trailer_pos is the
   offset of the "trailer" keyword. */
static int parse_xref_table(pdf_file *pf, int64_t *trailer_pos) {
    char line[XREF_LINE_MAX + 1];
    for (;;) {
        int64_t line_start = tell(pf);
        int len = read_line(pf, line, XREF_LINE_MAX);
        if (len < 0) {
            vdd_warning("Reading a line failed in xref table.");
            return -1;
        }
        const char *p = line, *endptr = line + len;
        skip_white(&p, endptr);
        if (p >= endptr)
            continue;
        if (endptr - p >= 7 && memcmp(p, "trailer", 7) == 0) {
            *trailer_pos = line_start + (p - line);
            return 0;
        }
        char *q = parse_unsigned(&p, endptr);
        char *r = q ? parse_unsigned(&p, endptr) : NULL;
        if (!q || !r) {
            free(q);
            vdd_warning("An unsigned integer expected but could not find. (xref)");
            return -1;
        }
        double dfirst = atof(q), dsize = atof(r);
        free(q);
        free(r);
        if (!only_white_left(p, endptr)) {
            vdd_warning("Unexpected token found in xref table.");
            return -1;
        }
        if (dfirst + dsize > (double)xref_limit(pf)) {
            vdd_warning("Too many objects in cross-reference table.");
            return -1;
        }
        uint32_t first = (uint32_t)dfirst, size = (uint32_t)dsize;
        extend_xref(pf, (int32_t)(first + size));

        for (uint32_t i = first; i < first + size; i++) {
            do {
                len = read_line(pf, line, XREF_LINE_MAX);
                if (len < 0) {
                    vdd_warning("Something went wrong while reading xref subsection...");
                    return -1;
                }
                p = line;
                endptr = line + len;
                skip_white(&p, endptr);
            } while (p >= endptr);

            int64_t offset = read_fixed_digits(&p, endptr, 10);
            if (offset < 0) {
                if (offset == -1)
                    vdd_warning("An unsigned integer expected but could not find. (xref)");
                else
                    vdd_warning("Offset must be a 10 digits number. (xref)");
                return -1;
            }
            skip_white(&p, endptr);
            int64_t gen = read_fixed_digits(&p, endptr, 5);
            if (gen < 0) {
                if (gen == -1)
                    vdd_warning("An unsigned integer expected but could not find. (xref)");
                else
                    vdd_warning("Expecting a 5 digits number. (xref)");
                return -1;
            }
            skip_white(&p, endptr);
            if (p >= endptr) {
                vdd_warning("Unexpected EOL reached while reading a xref subsection entry.");
                return -1;
            }
            char type = *p++;
            if (!only_white_left(p, endptr)) {
                vdd_warning("Garbage in xref subsection entry found...");
                return -1;
            }
            if ((type != 'n' && type != 'f') ||
                (type == 'n' && ((offset >= 1 && offset <= 3) || offset >= pf->file_size))) {
                vdd_warning("Invalid xref table entry [%u]. PDF file is corrupt...", i);
                return -1;
            }
            xref_entry *e = &pf->xref_table[i];
            if (e->field2 == 0) {
                e->type = type == 'n' ? 1 : 0;
                e->field2 = (uint32_t)offset;
                e->field3 = (uint16_t)gen;
            }
        }
    }
}

static pdf_obj *parse_trailer(pdf_file *pf, int64_t pos) {
    if (seek_to(pf, pos) < 0)
        return NULL;
    int64_t avail = pf->file_size - pos;
    size_t want =
        avail < (int64_t)sizeof(in_work_buffer) - 1 ? (size_t)avail : sizeof(in_work_buffer) - 1;
    ssize_t n = want ? vdd_read_upto(pf->handle, in_work_buffer, want) : 0;
    if (n <= 0 || n < 7 || memcmp(in_work_buffer, "trailer", 7) != 0) {
        in_work_buffer[n > 0 ? n : 0] = '\0';
        vdd_warning("No trailer.  Are you sure this is a PDF file?");
        vdd_warning("buffer:\n->%s<-\n", in_work_buffer);
        return NULL;
    }
    in_work_buffer[n] = '\0';
    const char *p = in_work_buffer + 7, *endptr = in_work_buffer + n;
    skip_white(&p, endptr);
    return parse_pdf_dict(&p, endptr, pf);
}

static pdf_obj *pdf_read_object(uint32_t obj_num, uint16_t obj_gen, pdf_file *pf, int64_t offset,
                                int64_t limit);

static int parse_xrefstm_subsec(pdf_file *pf, const unsigned char **p, int64_t *length,
                                const int *W, int wsum, int64_t first, int64_t size) {
    if (size * wsum > *length)
        return -1;
    *length -= size * wsum;
    if (first + size > xref_limit(pf)) {
        vdd_warning("Too many objects in cross-reference table.");
        return -1;
    }
    extend_xref(pf, (int32_t)(first + size));
    for (int64_t i = first; i < first + size; i++) {
        int type = W[0] ? 0 : 1;
        for (int j = 0; j < W[0]; j++)
            type = *(*p)++; /* its last byte counts */
        if (type > 2)
            vdd_warning("Unknown cross-reference stream entry type.");
        uint32_t field2 = 0;
        for (int j = 0; j < W[1]; j++)
            field2 = (field2 << 8) | *(*p)++;
        uint16_t field3 = 0;
        for (int j = 0; j < W[2]; j++)
            field3 = (uint16_t)((field3 << 8) | *(*p)++);
        xref_entry *e = &pf->xref_table[i];
        if (e->field2 == 0) {
            e->type = (uint8_t)type;
            e->field2 = field2;
            e->field3 = field3;
        }
    }
    return 0;
}

/* Non-negative whole value of a number object, or -1. */
static int64_t whole_number(pdf_obj *obj) {
    if (pdf_obj_typeof(obj) != PDF_NUMBER)
        return -1;
    double v = pdf_number_value(obj);
    if (!(v >= 0) || v > (double)INT32_MAX)
        return -1;
    return (int64_t)v;
}

static int parse_xref_stream(pdf_file *pf, int64_t xref_pos, pdf_obj **trailer) {
    pdf_obj *xrefstm = pdf_read_object(0, 0, pf, xref_pos, pf->file_size);
    pdf_obj *decoded = NULL;
    int error = -1;
    *trailer = NULL;
    do {
        if (pdf_obj_typeof(xrefstm) != PDF_STREAM)
            break;
        decoded = pdf_stream_uncompress(xrefstm);
        *trailer = pdf_link_obj(pdf_stream_dict(decoded));

        pdf_obj *size_obj = pdf_lookup_dict(*trailer, "Size");
        int64_t size = whole_number(size_obj);
        if (size < 0)
            break;
        pdf_obj *W_obj = pdf_lookup_dict(*trailer, "W");
        if (pdf_obj_typeof(W_obj) != PDF_ARRAY || pdf_array_length(W_obj) != 3)
            break;
        int W[3], wsum = 0, bad = 0;
        for (int i = 0; i < 3; i++) {
            int64_t w = whole_number(pdf_get_array(W_obj, i));
            /* Wider fields cannot be stored in an entry anyway. */
            if (w < 0 || w > 8) {
                bad = 1;
                break;
            }
            W[i] = (int)w;
            wsum += W[i];
        }
        if (bad)
            break;

        const unsigned char *p = (const unsigned char *)pdf_stream_dataptr(decoded);
        int64_t length = pdf_stream_length(decoded);
        pdf_obj *index = pdf_lookup_dict(*trailer, "Index");
        if (index) {
            if (pdf_obj_typeof(index) != PDF_ARRAY)
                break;
            unsigned int index_len = pdf_array_length(index);
            if (index_len % 2)
                break;
            unsigned int i = 0;
            for (; i < index_len; i += 2) {
                int64_t first = whole_number(pdf_get_array(index, (int)i));
                int64_t count = whole_number(pdf_get_array(index, (int)i + 1));
                if (first < 0 || count < 0 ||
                    parse_xrefstm_subsec(pf, &p, &length, W, wsum, first, count) < 0)
                    break;
            }
            if (i < index_len)
                break;
        } else if (parse_xrefstm_subsec(pf, &p, &length, W, wsum, 0, size) < 0) {
            break;
        }
        if (length)
            vdd_warning("Garbage in xref stream.");
        error = 0;
    } while (0);

    if (error) {
        vdd_warning("Cannot parse cross-reference stream.");
        pdf_release_obj(*trailer);
        *trailer = NULL;
    }
    pdf_release_obj(decoded);
    pdf_release_obj(xrefstm);
    return error;
}

static pdf_obj *read_xref(pdf_file *pf) {
    int32_t xref_pos = find_xref(pf);
    if (!xref_pos)
        return NULL;
    pdf_obj *main_trailer = NULL;
    int64_t visited[XREF_MAX_SECTIONS];
    int nvisited = 0;
    char line[XREF_LINE_MAX + 1];

    while (xref_pos) {
        /* A Prev chain that comes back to a section already read ends here. */
        for (int i = 0; i < nvisited; i++) {
            if (visited[i] == xref_pos)
                return main_trailer;
        }
        if (nvisited == XREF_MAX_SECTIONS)
            return main_trailer;
        visited[nvisited++] = xref_pos;

        pdf_obj *trailer = NULL;
        {
            /* read_line also fails (-2) on a line longer than the limit. */
            if (seek_to(pf, xref_pos) < 0) {
                vdd_warning("Something went wrong while reading xref table...giving up.");
                goto failure;
            }
            int len = read_line(pf, line, XREF_LINE_MAX);
            if (len < 0) {
                vdd_warning("Something went wrong while reading xref table...giving up.");
                goto failure;
            }
            if (len >= 4 && memcmp(line, "xref", 4) == 0) {
                if (!only_white_left(line + 4, line + len)) {
                    vdd_warning("Garbage after \"xref\" keyword found.");
                    goto failure;
                }
                int64_t trailer_pos = 0;
                if (parse_xref_table(pf, &trailer_pos) < 0)
                    goto failure;
                trailer = parse_trailer(pf, trailer_pos);
                if (!trailer)
                    goto failure;
                if (!main_trailer)
                    main_trailer = pdf_link_obj(trailer);
                pdf_obj *xrefstm = pdf_lookup_dict(trailer, "XRefStm");
                if (xrefstm) {
                    pdf_obj *new_trailer = NULL;
                    int64_t pos = whole_number(xrefstm);
                    if (pos > 0 && parse_xref_stream(pf, pos, &new_trailer) == 0)
                        pdf_release_obj(new_trailer);
                    else
                        vdd_warning("Skipping hybrid reference section.");
                }
            } else {
                if (parse_xref_stream(pf, xref_pos, &trailer) < 0)
                    goto failure;
                if (!main_trailer)
                    main_trailer = pdf_link_obj(trailer);
            }
        }

        pdf_obj *prev = pdf_lookup_dict(trailer, "Prev");
        if (prev) {
            if (pdf_obj_typeof(prev) != PDF_NUMBER) {
                pdf_release_obj(trailer);
                goto failure;
            }
            double v = pdf_number_value(prev);
            xref_pos = (v > 0 && v < (double)INT32_MAX) ? (int32_t)v : 0;
        } else {
            xref_pos = 0;
        }
        pdf_release_obj(trailer);
        invalidate_offsets(pf);
    }
    invalidate_offsets(pf);
    return main_trailer;

failure:
    pdf_release_obj(main_trailer);
    return NULL;
}

/* ------------------------------------------------------------------ opening */

pdf_file *pdf_open(const char *ident, ov_input_handle handle) {
    pdf_out_ensure_init();
    if (!pdf_files)
        pdf_files_init();

    if (ident) {
        pdf_file *pf = (pdf_file *)ht_lookup_table(pdf_files, ident, (int32_t)strlen(ident));
        if (pf) {
            pf->handle = handle;
            return pf;
        }
    }

    int version = read_header_version(handle);
    if (version < 10) {
        vdd_warning("Unrecognized PDF version specified for input PDF file: %d.%d", version / 10,
                    version % 10);
    } else if (pdf_check_version(version / 10, version % 10) < 0) {
        vdd_warning("Trying to include PDF file with version (%d.%d), which is newer than current "
                    "output PDF setting (%d.%d).",
                    version / 10, version % 10, pdf_get_version_major(), pdf_get_version_minor());
    }

    pdf_file *pf = pdf_file_new(handle);
    pf->version = version;

    pf->trailer = read_xref(pf);
    invalidate_offsets(pf);
    if (!pf->trailer) {
        vdd_warning("Error while parsing PDF file.");
        pdf_file_free(pf);
        return NULL;
    }
    if (pdf_lookup_dict(pf->trailer, "Encrypt")) {
        vdd_warning("PDF document is encrypted.");
        pdf_file_free(pf);
        return NULL;
    }
    pf->catalog = pdf_deref_obj(pdf_lookup_dict(pf->trailer, "Root"));
    if (pdf_obj_typeof(pf->catalog) != PDF_DICT) {
        vdd_warning("Cannot read PDF document catalog. Broken PDF file?");
        pdf_file_free(pf);
        return NULL;
    }
    pdf_obj *new_version = pdf_deref_obj(pdf_lookup_dict(pf->catalog, "Version"));
    if (new_version) {
        unsigned int major, minor;
        const char *text =
            pdf_obj_typeof(new_version) == PDF_NAME ? pdf_name_value(new_version) : NULL;
        if (!text || sscanf(text, "%u.%u", &major, &minor) != 2 || major > 99 || minor > 99) {
            pdf_release_obj(new_version);
            vdd_warning("Illegal Version entry in document catalog. Broken PDF file?");
            pdf_file_free(pf);
            return NULL;
        }
        if ((int)(major * 10 + minor) > pf->version)
            pf->version = (int)(major * 10 + minor);
        pdf_release_obj(new_version);
    }
    if (ident)
        ht_append_table(pdf_files, ident, (int32_t)strlen(ident), pf);
    else {
        /* Unnamed files are kept too, so that they live as long as the
           references made into them. */
        char key[32];
        int n = snprintf(key, sizeof(key), "\x01%p", (void *)pf);
        ht_append_table(pdf_files, key, n, pf);
    }
    return pf;
}

void pdf_close(pdf_file *pf) {
    if (pf)
        pf->handle = 0;
}

pdf_obj *pdf_file_get_catalog(pdf_file *pf) { return pf->catalog; }

pdf_obj *pdf_file_get_trailer(pdf_file *pf) { return pf->trailer; }

int pdf_file_get_version(pdf_file *pf) { return pf->version; }

/* ---------------------------------------------------------- reading objects */

static pdf_obj *pdf_read_object(uint32_t obj_num, uint16_t obj_gen, pdf_file *pf, int64_t offset,
                                int64_t limit) {
    if (limit > pf->file_size)
        limit = pf->file_size;
    int64_t length = limit - offset;
    if (length <= 0 || offset < 0 || !pf->handle)
        return NULL;
    char *buffer = NEW((size_t)length + 1, char);
    seek_to(pf, offset);
    ssize_t got = vdd_read_upto(pf->handle, buffer, (size_t)length);
    if (got <= 0) {
        free(buffer);
        return NULL;
    }
    length = got;
    buffer[length] = '\0';

    const char *p = buffer, *endptr = buffer + length;
    pdf_obj *result = NULL;
    do {
        char *q = parse_unsigned(&p, endptr);
        if (!q)
            break;
        uint32_t n = (uint32_t)strtoul(q, NULL, 10);
        free(q);
        q = parse_unsigned(&p, endptr);
        if (!q)
            break;
        uint32_t g = (uint32_t)strtoul(q, NULL, 10);
        free(q);
        if (obj_num && (n != obj_num || g != obj_gen))
            break;
        skip_white(&p, endptr);
        if (endptr - p < 3 || memcmp(p, "obj", 3) != 0) {
            vdd_warning("Didn't find \"obj\".");
            break;
        }
        p += 3;
        result = parse_pdf_object(&p, endptr, pf);
        skip_white(&p, endptr);
        if (endptr - p < 6 || memcmp(p, "endobj", 6) != 0) {
            vdd_warning("Didn't find \"endobj\".");
            pdf_release_obj(result);
            result = NULL;
        }
    } while (0);
    free(buffer);
    return result;
}

static int cmp_offset(const void *a, const void *b) {
    uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
    return x < y ? -1 : (x > y ? 1 : 0);
}

/* End of a type-1 object: the next larger offset of any type-1 entry, or the
   file size. The entries do not change once the file is open, so their
   offsets are sorted once and searched. */
static int64_t next_object_offset(pdf_file *pf, uint32_t obj_num) {
    if (!pf->sorted_offsets) {
        int32_t n = 0;
        for (int32_t i = 0; i < pf->num_obj; i++)
            if (pf->xref_table[i].type == 1)
                n++;
        pf->sorted_offsets = NEW(n > 0 ? n : 1, uint32_t);
        n = 0;
        for (int32_t i = 0; i < pf->num_obj; i++)
            if (pf->xref_table[i].type == 1)
                pf->sorted_offsets[n++] = pf->xref_table[i].field2;
        qsort(pf->sorted_offsets, (size_t)n, sizeof(uint32_t), cmp_offset);
        pf->num_sorted = n;
    }
    uint32_t curr = pf->xref_table[obj_num].field2;
    int32_t lo = 0, hi = pf->num_sorted; /* first offset greater than curr */
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (pf->sorted_offsets[mid] <= curr)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < pf->num_sorted && (int64_t)pf->sorted_offsets[lo] < pf->file_size)
        return pf->sorted_offsets[lo];
    return pf->file_size;
}

static pdf_obj *read_objstm(pdf_file *pf, uint32_t num) {
    int64_t offset = pf->xref_table[num].field2;
    uint16_t gen = pf->xref_table[num].field3;
    int64_t limit = next_object_offset(pf, num);
    pdf_obj *objstm = pdf_read_object(num, gen, pf, offset, limit);
    pdf_obj *decoded = NULL;
    do {
        if (pdf_obj_typeof(objstm) != PDF_STREAM)
            break;
        decoded = pdf_stream_uncompress(objstm);
        pdf_obj *dict = pdf_stream_dict(decoded);
        pdf_obj *type = pdf_lookup_dict(dict, "Type");
        if (pdf_obj_typeof(type) != PDF_NAME || !pdf_name_value(type) ||
            strcmp(pdf_name_value(type), "ObjStm") != 0)
            break;
        int64_t n = whole_number(pdf_lookup_dict(dict, "N"));
        int64_t first = whole_number(pdf_lookup_dict(dict, "First"));
        int64_t data_len = pdf_stream_length(decoded);
        if (n < 0 || first < 0 || first >= data_len)
            break;
        /* Each pair takes at least four bytes of the header. */
        if (n > first / 4 + 1)
            break;
        int32_t *header = NEW(2 * n + 2, int32_t);
        header[0] = (int32_t)n;
        header[1] = (int32_t)first;
        const char *p = (const char *)pdf_stream_dataptr(decoded);
        const char *endptr = p + first;
        int ok = 1;
        for (int64_t i = 0; i < 2 * n; i++) {
            char *q = parse_unsigned(&p, endptr);
            if (!q) {
                ok = 0;
                break;
            }
            unsigned long v = strtoul(q, NULL, 10);
            free(q);
            header[2 + i] = v > (unsigned long)INT32_MAX ? INT32_MAX : (int32_t)v;
        }
        if (ok && !only_white_left(p, endptr))
            ok = 0;
        if (!ok) {
            free(header);
            break;
        }
        set_objstm_data(decoded, header);
        pdf_release_obj(objstm);
        pdf_release_obj(pf->xref_table[num].direct);
        pf->xref_table[num].direct = decoded;
        return decoded;
    } while (0);
    vdd_warning("Cannot parse object stream.");
    pdf_release_obj(decoded);
    pdf_release_obj(objstm);
    return NULL;
}

static int valid_entry(pdf_file *pf, uint32_t obj_num, uint16_t obj_gen) {
    if (obj_num == 0 || obj_num >= (uint32_t)pf->num_obj)
        return 0;
    const xref_entry *e = &pf->xref_table[obj_num];
    return (e->type == 1 && e->field3 == obj_gen) || (e->type == 2 && obj_gen == 0);
}

static pdf_obj *get_object_from_objstm(pdf_file *pf, uint32_t obj_num) {
    xref_entry *e = &pf->xref_table[obj_num];
    uint32_t objstm_num = e->field2;
    uint16_t index = e->field3;
    if (objstm_num >= (uint32_t)pf->num_obj || pf->xref_table[objstm_num].type != 1)
        return NULL;
    pdf_obj *objstm = pf->xref_table[objstm_num].direct;
    if (!objstm || pdf_obj_typeof(objstm) != PDF_STREAM || !get_objstm_data(objstm))
        objstm = read_objstm(pf, objstm_num);
    if (!objstm)
        return NULL;
    const int32_t *header = get_objstm_data(objstm);
    int32_t n = header[0], first = header[1];
    if (index >= n || (uint32_t)header[2 + 2 * index] != obj_num)
        return NULL;
    const char *data = (const char *)pdf_stream_dataptr(objstm);
    int64_t data_len = pdf_stream_length(objstm);
    int64_t start = (int64_t)first + header[3 + 2 * index];
    int64_t end = index + 1 < n ? (int64_t)first + header[3 + 2 * (index + 1)] : data_len;
    if (start < first || start > data_len || end < start || end > data_len)
        return NULL;
    const char *p = data + start, *endptr = data + end;
    return parse_pdf_object(&p, endptr, pf);
}

pdf_obj *pdf_get_object(pdf_file *pf, uint32_t obj_num, uint16_t obj_gen) {
    if (!valid_entry(pf, obj_num, obj_gen)) {
        vdd_warning("Trying to read nonexistent or deleted object: %u %hu", obj_num, obj_gen);
        return pdf_new_null();
    }
    xref_entry *e = &pf->xref_table[obj_num];
    if (e->direct)
        return pdf_link_obj(e->direct);

    if (read_nesting >= READ_MAX_NESTING) {
        vdd_warning("Object %u %hu refers back to itself while being read.", obj_num, obj_gen);
        return pdf_new_null();
    }
    read_nesting++;
    pdf_obj *result;
    if (e->type == 1) {
        int64_t limit = next_object_offset(pf, obj_num);
        result = pdf_read_object(obj_num, obj_gen, pf, e->field2, limit);
        read_nesting--;
        if (!result)
            _ov_abort("pdf_link_obj(): passed invalid object.");
    } else {
        result = get_object_from_objstm(pf, obj_num);
        read_nesting--;
        if (!result) {
            vdd_warning("Could not read object from object stream.");
            return pdf_new_null();
        }
    }
    /* A nested read may have cached it meanwhile. */
    e = &pf->xref_table[obj_num];
    pdf_release_obj(e->direct);
    e->direct = result;
    return pdf_link_obj(result);
}

pdf_obj *pdf_deref_obj(pdf_obj *obj) {
    if (!obj)
        return NULL;
    obj = pdf_link_obj(obj);
    int count = 0;
    while (pdf_obj_typeof(obj) == PDF_INDIRECT) {
        if (++count >= DEREF_MAX_CHAIN)
            _ov_abort("Loop in object hierarchy detected. Broken PDF file?");
        pdf_indirect_data *data = indirect_data(obj);
        pdf_file *pf = data->pf;
        if (pf) {
            uint32_t num = data->label;
            uint16_t gen = data->generation;
            pdf_release_obj(obj);
            obj = pdf_get_object(pf, num, gen);
        } else {
            /* The number's current holder: a placeholder may have handed its
               number on to the object that replaced it. */
            pdf_obj *next = pdf_out_label_object(data->label);
            if (!next && !data->label)
                next = data->obj;
            if (pdf_out_label_released(data->label)) {
                pdf_release_obj(obj);
                return NULL;
            }
            if (!next)
                _ov_abort("Undefined object reference");
            pdf_release_obj(obj);
            obj = pdf_link_obj(next);
        }
    }
    if (pdf_obj_typeof(obj) == PDF_NULL) {
        pdf_release_obj(obj);
        return NULL;
    }
    return obj;
}

/* ---------------------------------------------------------------- importing */

/* Scalars are shared by import; the one that becomes a numbered object of
   the output gets its own record, so that it is written now and not when the
   input file's cache lets go of it. */
static pdf_obj *duplicate_shared(pdf_obj *object) {
    pdf_obj *dup = NULL;
    switch (pdf_obj_typeof(object)) {
    case PDF_BOOLEAN: dup = pdf_new_boolean((char)pdf_boolean_value(object)); break;
    case PDF_NUMBER: dup = pdf_new_number(pdf_number_value(object)); break;
    case PDF_STRING:
        dup = pdf_new_string(pdf_string_value(object) ? pdf_string_value(object) : "",
                             pdf_string_length(object));
        break;
    case PDF_NAME: dup = pdf_new_name(pdf_name_value(object)); break;
    case PDF_NULL: dup = pdf_new_null(); break;
    default: return object;
    }
    pdf_release_obj(object);
    return dup;
}

static pdf_obj *pdf_import_indirect(pdf_obj *object) {
    pdf_indirect_data *data = indirect_data(object);
    pdf_file *pf = data->pf;
    uint32_t obj_num = data->label;
    uint16_t obj_gen = data->generation;

    if (!valid_entry(pf, obj_num, obj_gen)) {
        vdd_warning("Can't resolve object: %u %u", obj_num, (unsigned int)obj_gen);
        return pdf_new_null();
    }
    pdf_obj *ref = pf->xref_table[obj_num].indirect;
    if (ref)
        return pdf_link_obj(ref);

    pdf_obj *obj = pdf_get_object(pf, obj_num, obj_gen);
    if (!obj) {
        vdd_warning("Could not read object: %u %u", obj_num, (unsigned int)obj_gen);
        return NULL;
    }
    /* The entry's reference is set before the copy is made, so a cycle back
       to this object gets this same reference. */
    pdf_obj *tmp = pdf_new_null();
    ref = pdf_new_ref(tmp);
    pf->xref_table[obj_num].indirect = ref;
    pdf_obj *copy = pdf_import_object(obj);
    if (copy && copy == obj)
        copy = duplicate_shared(copy);
    if (copy) {
        if (copy->label)
            vdd_warning("Imported object already has a label: obj_id=%u", copy->label);
        indirect_data(ref)->obj = copy;
        pdf_transfer_label(copy, tmp);
        pdf_release_obj(copy);
    }
    pdf_release_obj(tmp);
    pdf_release_obj(obj);
    return pdf_link_obj(ref);
}

static pdf_obj *import_object(pdf_obj *object) {
    switch (pdf_obj_typeof(object)) {
    case PDF_INDIRECT:
        if (indirect_data(object)->pf)
            return pdf_import_indirect(object);
        return pdf_link_obj(object);
    case PDF_STREAM: {
        pdf_obj *tmp = pdf_import_object(pdf_stream_dict(object));
        if (!tmp)
            return NULL;
        pdf_obj *imported = pdf_new_stream(0);
        pdf_merge_dict(pdf_stream_dict(imported), tmp);
        pdf_release_obj(tmp);
        pdf_add_stream(imported, pdf_stream_dataptr(object), pdf_stream_length(object));
        return imported;
    }
    case PDF_DICT: {
        pdf_obj *imported = pdf_new_dict();
        for (pdf_dict_node *node = dict_data(object); node->key; node = node->next) {
            pdf_obj *value = pdf_import_object(node->value);
            if (!value && node->value) {
                pdf_release_obj(imported);
                return NULL;
            }
            pdf_add_dict(imported, pdf_link_obj(node->key), value);
        }
        return imported;
    }
    case PDF_ARRAY: {
        pdf_obj *imported = pdf_new_array();
        unsigned int n = pdf_array_length(object);
        for (unsigned int i = 0; i < n; i++) {
            pdf_obj *elem = pdf_get_array(object, (int)i);
            pdf_obj *tmp = elem ? pdf_import_object(elem) : NULL;
            if (!tmp && elem) {
                pdf_release_obj(imported);
                return NULL;
            }
            pdf_add_array(imported, tmp);
        }
        return imported;
    }
    default: return object ? pdf_link_obj(object) : NULL;
    }
}

pdf_obj *pdf_import_object(pdf_obj *object) {
    if (import_nesting >= IMPORT_MAX_NESTING) {
        vdd_warning("Object hierarchy too deep to import.");
        return NULL;
    }
    import_nesting++;
    pdf_obj *result = import_object(object);
    import_nesting--;
    return result;
}
