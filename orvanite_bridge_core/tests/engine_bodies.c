/* Tiny engine bodies in the engines' own style, run through a C entry that
 * follows the abort protocol: setjmp on the registered jump target, the
 * aborted status 3 on the way back from a long jump. */
#include <setjmp.h>
#include <string.h>

#include "orvanite/bridge.h"

int test_engine_entry(ov_core_bridge_state* state, int (*body)(void*), void* context) {
    if (setjmp(*ovbc_global_engine_enter(state))) {
        ovbc_global_engine_exit();
        return 3;
    }
    int result = body(context);
    ovbc_global_engine_exit();
    return result;
}

/* Copies "in.tex" to "out.txt" byte by byte, then closes both. */
int body_copy(void* context) {
    (void)context;
    ov_input_handle in = ovstub_input_open("in", OV_INPUT_FORMAT_TEX, 0);
    if (in == 0) _ov_abort("cannot open %s", "in");
    ov_output_handle out = ovstub_output_open("out.txt", 0);
    int c;
    while ((c = ovstub_input_getc(in)) >= 0) ovstub_output_putc(out, c);
    ovstub_input_close(in);
    ovstub_output_close(out);
    return 0;
}

/* Leaves the run with the given message, with handles still open. */
int body_abort(void* context) {
    ovstub_input_open("in", OV_INPUT_FORMAT_TEX, 0);
    ovstub_output_open("partial.txt", 0);
    _ov_abort("fatal: %s", (const char*)context);
}

/* Seeks with an invalid whence: the stub leaves the run. */
int body_bad_whence(void* context) {
    (void)context;
    ov_input_handle in = ovstub_input_open("in", OV_INPUT_FORMAT_TEX, 0);
    ovstub_input_seek(in, 0, 3);
    return 0;
}

/* Writes a long text through ovstub_fprintf; stores the result. */
int body_fprintf(void* context) {
    ov_output_handle out = ovstub_output_open("long.txt", 0);
    char text[1501];
    memset(text, 'x', 1500);
    text[1500] = '\0';
    *(int*)context = ovstub_fprintf(out, "%s", text);
    ovstub_output_close(out);
    return 0;
}

/* Aborts with a 2,000-character message. */
int body_long_abort(void* context) {
    (void)context;
    char text[2001];
    memset(text, 'y', 2000);
    text[2000] = '\0';
    _ov_abort("%s", text);
}
