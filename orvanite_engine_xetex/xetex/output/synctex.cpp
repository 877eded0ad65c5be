/* The SyncTeX writer: a text file named after the job that links positions on
 * the output pages to input files and lines.  Every input file gets a tag
 * when it is opened; while a page is written, one record per box, glue,
 * kern, rule and math node gives the node's tag, line and position.
 *
 * The file is opened lazily (at the first page, or when a second input file
 * is opened), so a run with \synctex=0 writes nothing.  A failed write turns
 * SyncTeX off for the rest of the run; the run itself goes on. */
#include "xetex.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct synctex_context {
    ov_output_handle file;
    char *root_name;    /* path of the first input file, until the file is open */
    bool kern_pending;  /* the record of `node` (a kern) has been postponed */
    bool content_ready; /* preamble and "Content:" written */
    bool off;           /* switched off for the rest of the run */
    bool warned;        /* the "disabled" warning has been given */
    int32_t count;      /* counted records written */
    int32_t node;       /* node of the last record, or TEX_NULL */
    int32_t tag, line;  /* its SyncTeX tag and line */
    scaled h, v;        /* position stored with the last positional record */
    int32_t magnification;
    int32_t unit;
    int32_t total_length;   /* bytes written since the last checkpoint line began */
    uint32_t input_counter; /* tag of the last opened input file */
};

synctex_context ctx;

void switch_off(void)
{
    if (ctx.file != 0)
        ovstub_output_close(ctx.file);
    ctx.file = 0;
    free(ctx.root_name);
    ctx.root_name = nullptr;
    ctx.off = true;
}

/* Bytes that stand as they are; false (and SyncTeX off) when the host took
 * nothing. */
bool sync_write(const char *bytes, size_t n)
{
    int written = (int) ovstub_output_write(ctx.file, bytes, n);
    if (written < 1) {
        switch_off();
        return false;
    }
    ctx.total_length += written;
    return true;
}

/* One formatted write; false (and SyncTeX off) when the host took nothing. */
bool sync_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
bool sync_printf(const char *format, ...)
{
    if (ctx.file == 0)
        return false;
    char small[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n >= 0 && (size_t) n < sizeof small)
        return sync_write(small, (size_t) n);
    if (n < 0) {
        switch_off();
        return false;
    }
    // A record this long is an input's path: written whole, since the
    // host's formatted write cuts a line at its message size.
    char *big = (char *) xmalloc((size_t) n + 1);
    va_start(args, format);
    vsnprintf(big, (size_t) n + 1, format, args);
    va_end(args);
    bool taken = sync_write(big, (size_t) n);
    free(big);
    return taken;
}

char *put_int(char *at, int32_t value)
{
    uint32_t u = value < 0 ? 0u - (uint32_t) value : (uint32_t) value;
    if (value < 0)
        *at++ = '-';
    char digits[10];
    int k = 0;
    do {
        digits[k++] = (char) ('0' + u % 10);
        u /= 10;
    } while (u != 0);
    while (k > 0)
        *at++ = digits[--k];
    return at;
}

/* A node's record: its kind, the current tag and line, a position and up to
 * three sizes, as "k1,2:3,4:5" for a kern or "(1,2:3,4:5,6,7" for a box.
 * Formatted by hand: a page holds one for every glue, kern and box on it,
 * and printf was most of what they cost. */
bool sync_record(char kind, int32_t h, int32_t v, int count = 0, int32_t a = 0, int32_t b = 0, int32_t c = 0)
{
    if (ctx.file == 0)
        return false;
    char text[1 + 7 * 12 + 1];
    char *at = text;
    *at++ = kind;
    at = put_int(at, ctx.tag);
    *at++ = ',';
    at = put_int(at, ctx.line);
    *at++ = ':';
    at = put_int(at, h);
    *at++ = ',';
    at = put_int(at, v);
    const int32_t sizes[3] = {a, b, c};
    for (int i = 0; i < count; i++) {
        *at++ = i == 0 ? ':' : ',';
        at = put_int(at, sizes[i]);
    }
    *at++ = '\n';
    return sync_write(text, (size_t) (at - text));
}

bool open_file(void)
{
    if (ctx.off || int_par(synctex_code) == 0)
        return false;
    if (ctx.file != 0)
        return true;
    if (job_name == 0 || length(job_name) == 0) {
        switch_off();
        return false;
    }
    char *job = gettexstring(job_name);
    size_t l = strlen(job);
    char *name = (char *) xmalloc(l + sizeof ".synctex");
    memcpy(name, job, l);
    memcpy(name + l, ".synctex", sizeof ".synctex");
    free(job);
    ctx.file = ovstub_output_open(name, 0);
    free(name);
    if (ctx.file == 0) {
        switch_off();
        return false;
    }
    ctx.total_length = 0;
    if (!sync_printf("SyncTeX Version:%i\n", 1))
        return false;
    if (ctx.magnification == 0)
        ctx.magnification = 1000;
    ctx.unit = 1;
    if (ctx.root_name != nullptr) {
        if (!sync_printf("Input:%i:%s\n", 1, ctx.root_name))
            return false;
        free(ctx.root_name);
        ctx.root_name = nullptr;
    }
    ctx.count = 0;
    return true;
}

bool prepare_content(void)
{
    if (ctx.content_ready)
        return ctx.file != 0;
    if (!open_file()) {
        switch_off();
        return false;
    }
    if (!sync_printf("Output:pdf\nMagnification:%i\nUnit:%i\nX Offset:0\nY Offset:0\n", ctx.magnification, ctx.unit))
        return false;
    if (!sync_printf("Content:\n"))
        return false;
    ctx.content_ready = true;
    return true;
}

bool checkpoint(void)
{
    int32_t before = ctx.total_length;
    ctx.total_length = 0;
    char line_text[32];
    snprintf(line_text, sizeof line_text, "!%i\n", before);
    if (!sync_printf("%s", line_text))
        return false;
    ctx.count++;
    return true;
}

inline bool records_on(void) { return !ctx.off && int_par(synctex_code) != 0 && ctx.file != 0; }

inline int32_t pos_h(scaled h) { return (int32_t) ((uint32_t) h + (uint32_t) one_inch_sp); }

void write_pending_kern(void)
{
    if (!ctx.kern_pending)
        return;
    ctx.kern_pending = false;
    if (sync_record('k', pos_h(ctx.h), pos_h(ctx.v), 1, width(ctx.node)))
        ctx.count++;
}

void take_box(int32_t b)
{
    ctx.node = b;
    ctx.tag = sync_tag(b, box_node_size);
    ctx.line = sync_line(b, box_node_size);
    ctx.h = cur_h;
    ctx.v = cur_v;
}

void box_record(char kind, int32_t b)
{
    if (sync_record(kind, pos_h(ctx.h), pos_h(ctx.v), 3, width(b), height(b), depth(b)))
        ctx.count++;
}

int32_t sync_size_of(int32_t p)
{
    switch (type(p)) {
    case hlist_node:
    case vlist_node: return box_node_size;
    case rule_node: return rule_node_size;
    default: return medium_node_size;
    }
}

} // namespace

void synctex_init_command(void)
{
    /* A handle left by an aborted run belonged to that run's host state. */
    free(ctx.root_name);
    ctx = synctex_context{};
    ctx.node = TEX_NULL;
    int_par(synctex_code) = synctex_enabled ? 1 : 0;
}

void synctex_start_input(void)
{
    if (ctx.off)
        return;
    if (ctx.input_counter == UINT32_MAX) {
        ctx.input_counter = 0;
        return;
    }
    if (strpbrk(abspath_of_input_file, "\n\r") != nullptr) {
        /* The engine opens no file whose name holds a line break, but the
         * path also holds the directories the host found it in; an "Input:"
         * line cut in two would be read as another record. */
        bool wanted = int_par(synctex_code) != 0;
        if (wanted)
            ovstub_issue_warning("SyncTeX was switched off: the path of an input file holds a line break");
        switch_off();
        ctx.warned = wanted;
        return;
    }
    ctx.input_counter++;
    cur_input.synctex_tag = (int32_t) ctx.input_counter;
    if (ctx.input_counter == 1) {
        free(ctx.root_name);
        ctx.root_name = xstrdup(abspath_of_input_file[0] != '\0' ? abspath_of_input_file : "texput");
        return;
    }
    if (ctx.file != 0 || open_file())
        sync_printf("Input:%i:%s\n", (int) ctx.input_counter, abspath_of_input_file);
}

void synctex_sheet(int32_t mag)
{
    if (ctx.off) {
        if (!ctx.warned && int_par(synctex_code) != 0) {
            ctx.warned = true;
            ovstub_issue_warning("SyncTeX was disabled -- changing the value of \\synctex has no effect");
        }
        return;
    }
    if (mag > 0 && total_pages == 0)
        ctx.magnification = mag;
    if (!prepare_content())
        return;
    if (checkpoint() && sync_printf("{%i\n", total_pages + 1))
        ctx.count++;
}

void synctex_teehs(void)
{
    if (ctx.off || ctx.file == 0)
        return;
    if (checkpoint() && sync_printf("}%i\n", total_pages))
        ctx.count++;
}

void synctex_vlist(int32_t this_box)
{
    if (!records_on())
        return;
    take_box(this_box);
    ctx.kern_pending = false;
    box_record('[', this_box);
}

void synctex_tsilv(int32_t this_box)
{
    if (!records_on())
        return;
    take_box(this_box);
    ctx.kern_pending = false;
    sync_printf("]\n");
}

void synctex_void_vlist(int32_t p, int32_t this_box)
{
    (void) this_box;
    if (!records_on())
        return;
    take_box(p);
    ctx.kern_pending = false;
    box_record('v', p);
}

void synctex_hlist(int32_t this_box)
{
    if (!records_on())
        return;
    take_box(this_box);
    ctx.kern_pending = false;
    box_record('(', this_box);
}

void synctex_tsilh(int32_t this_box)
{
    if (!records_on())
        return;
    take_box(this_box);
    ctx.kern_pending = false;
    if (sync_printf(")\n"))
        ctx.count++;
}

void synctex_void_hlist(int32_t p, int32_t this_box)
{
    (void) this_box;
    if (!records_on())
        return;
    write_pending_kern();
    take_box(p);
    box_record('h', p);
}

void synctex_horizontal_rule_or_glue(int32_t p, int32_t this_box)
{
    (void) this_box;
    if (!records_on())
        return;
    int32_t size = sync_size_of(p);
    if (sync_tag(p, size) <= 0 || sync_line(p, size) <= 0)
        return;
    ctx.node = p;
    ctx.tag = sync_tag(p, size);
    ctx.line = sync_line(p, size);
    ctx.h = cur_h;
    ctx.v = cur_v;
    ctx.kern_pending = false;
    bool ok;
    switch (type(p)) {
    case kern_node:
        ok = sync_record('k', pos_h(ctx.h), pos_h(ctx.v), 1, width(p));
        break;
    case glue_node: ok = sync_record('g', pos_h(ctx.h), pos_h(ctx.v)); break;
    case rule_node:
        ok = sync_record('r', pos_h(ctx.h), pos_h(ctx.v), 3, rule_wd, rule_ht, rule_dp);
        break;
    default:
        ovstub_issue_error("unknown node type %d in SyncTeX", (int) type(p));
        ok = false;
        break;
    }
    if (ok)
        ctx.count++;
}

void synctex_math(int32_t p, int32_t this_box)
{
    (void) this_box;
    if (!records_on())
        return;
    int32_t tag = sync_tag(p, medium_node_size), line_no = sync_line(p, medium_node_size);
    if (ctx.kern_pending && (ctx.node == TEX_NULL || tag != ctx.tag || line_no != ctx.line))
        write_pending_kern();
    else
        ctx.kern_pending = false;
    ctx.node = p;
    ctx.tag = tag;
    ctx.line = line_no;
    ctx.h = cur_h;
    ctx.v = cur_v;
    if (sync_record('$', pos_h(ctx.h), pos_h(ctx.v)))
        ctx.count++;
}

void synctex_kern(int32_t p, int32_t this_box)
{
    if (!records_on())
        return;
    int32_t tag = sync_tag(p, medium_node_size), line_no = sync_line(p, medium_node_size);
    if (tag <= 0 || line_no <= 0)
        return;
    if (ctx.node != TEX_NULL && tag == ctx.tag && line_no == ctx.line) {
        ctx.node = p;
        ctx.kern_pending = true;
        return;
    }
    write_pending_kern();
    int32_t previous = ctx.node;
    ctx.node = p;
    ctx.tag = tag;
    ctx.line = line_no;
    if (previous == this_box) {
        ctx.kern_pending = true;
    } else {
        ctx.kern_pending = false;
        if (sync_record('k', pos_h(ctx.h), pos_h(ctx.v), 1, width(p)))
            ctx.count++;
    }
}

void synctex_current(void)
{
    if (!records_on())
        return;
    sync_record('x', pos_h(cur_h), pos_h(cur_v));
}

void synctex_terminate(bool log_was_opened)
{
    (void) log_was_opened;
    if (ctx.file != 0) {
        if (checkpoint() && sync_printf("Postamble:\n") && sync_printf("Count:%i\n", ctx.count) && checkpoint() &&
            sync_printf("Post scriptum:\n")) {}
        if (ctx.file != 0)
            ovstub_output_close(ctx.file);
        ctx.file = 0;
    }
    free(ctx.root_name);
    ctx.root_name = nullptr;
    ctx.off = true;
}
