/* The converter's process-wide state (options, the date it writes, the
 * scratch buffer), allocation that never fails, and progress messages and
 * warnings on the run's standard output with a quietness level. */
#include "vdd_utils.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

vdd_conf_t vdd_conf = {0, 0, {0}};
int64_t ovpi_source_date_epoch = -1;
int vdd_leave_memory_at_close = 0;
int vdd_keep_parsed_type1 = 0;
char work_buffer[WORK_BUFFER_SIZE];

/* ---------------------------------------------------------------- memory */

void *vdd_new(uint32_t size) {
    void *result = malloc(size ? (size_t)size : 1);
    if (!result)
        _ov_abort("Out of memory - asked for %u bytes\n", size);
    return result;
}

void *vdd_renew(void *mem, uint32_t size) {
    if (size == 0) {
        free(mem);
        return NULL;
    }
    void *result = realloc(mem, size);
    if (!result)
        _ov_abort("Out of memory - asked for %u bytes\n", size);
    return result;
}

/* -------------------------------------------------------------- messages */

static int _mesg_quietness = 0;
static int _last_was_warning = 0;
static char _mesg_buffer[1024];

/* The bridge hands out the standard output handle per run; keep the last one
 * together with the run state it belongs to. */
static ov_core_bridge_state *_mesg_state = NULL;
static ov_output_handle _mesg_handle = 0;

static ov_output_handle mesg_output(void) {
    ov_core_bridge_state *state = _ovbc_get_core_state();
    if (!_mesg_handle || state != _mesg_state) {
        _mesg_state = state;
        _mesg_handle = ovstub_output_open_stdout();
    }
    if (!_mesg_handle)
        _ov_abort("vuredudi cannot get output logging handle?!");
    return _mesg_handle;
}

static void mesg_write(const char *text, size_t length) {
    ov_output_handle out = mesg_output();
    ovstub_output_write(out, text, length);
}

void vdd_messages_new_run(void) {
    _mesg_state = NULL;
    _mesg_handle = 0;
    _last_was_warning = 0;
}

void shut_up(int quietness) {
    /* Runs set the level as they start: a handle of an earlier run must not
       be used again (the bridge state may sit at the same address). */
    _mesg_state = NULL;
    _mesg_handle = 0;
    _mesg_quietness = quietness;
}

int vdd_raise_quietness(int quietness) {
    int before = _mesg_quietness;
    if (_mesg_quietness < quietness)
        _mesg_quietness = quietness;
    return before;
}

void vdd_restore_quietness(int saved) { _mesg_quietness = saved; }

void vdd_message(const char *fmt, ...) {
    if (_mesg_quietness > 0)
        return;
    va_list argp;
    va_start(argp, fmt);
    int n = vsnprintf(_mesg_buffer, sizeof(_mesg_buffer), fmt, argp);
    va_end(argp);
    if (n < 0)
        return;
    size_t len = (size_t)n < sizeof(_mesg_buffer) ? (size_t)n : sizeof(_mesg_buffer) - 1;
    mesg_write(_mesg_buffer, len);
    _last_was_warning = 0;
}

unsigned long vdd_warnings_issued = 0;

void vdd_warning(const char *fmt, ...) {
    vdd_warnings_issued++;
    if (_mesg_quietness > 1)
        return;
    if (!_last_was_warning)
        mesg_write("\n", 1);
    va_list argp;
    va_start(argp, fmt);
    int n = vsnprintf(_mesg_buffer, sizeof(_mesg_buffer), fmt, argp);
    va_end(argp);
    size_t len = 0;
    if (n > 0)
        len = (size_t)n < sizeof(_mesg_buffer) ? (size_t)n : sizeof(_mesg_buffer) - 1;
    _mesg_buffer[len] = '\0';
    mesg_write("warning: ", 9);
    mesg_write(_mesg_buffer, len);
    mesg_write("\n", 1);
    ovstub_issue_warning("%s", _mesg_buffer);
    _last_was_warning = 1;
}
