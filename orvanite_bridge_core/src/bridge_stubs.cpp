// Engine-side support: the registered current state, the abort protocol
// (long jump back to the engine's entry), the allocation family and the
// "ovstub_" calls that use the registered state.
//
// Nothing here may hold an object with a destructor across a long jump:
// every function that can jump keeps only trivially destructible locals.
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvanite/bridge.h"
#include "orvanite/bridge_state.hpp"

namespace {

// Counts the terminating zero, so a text holds at most 1,023 bytes.
// EngineAbortedError::new_with_details reads with the same limit; change both together.
constexpr size_t message_capacity = 1024;

// Null between runs. _ov_abort and current() use that to tell whether a run is active.
ov_core_bridge_state* g_current_state = nullptr;
// Filled by the setjmp call of whoever received its address from ovbc_global_engine_enter, and
// valid while that caller's frame is alive.
jmp_buf g_jump_target;
char g_message[message_capacity];
// Separate from g_message, so that engine output through ovstub_fprintf does not overwrite an
// error text waiting to be read.
char g_print_buffer[message_capacity];

// Ends the process instead of jumping when no run is registered, because then there is no live
// jump target either.
inline ov_core_bridge_state* current() {
    ov_core_bridge_state* state = g_current_state;
    if (!state) orvanite::bridge_internal_error("a registered engine run");
    return state;
}

// Formats into the shared message buffer, cut at 1,023 bytes. A scratch
// buffer first, so that arguments may point into the message buffer itself.
void format_message(const char* format, va_list args) {
    char scratch[message_capacity];
    int n = std::vsnprintf(scratch, sizeof scratch, format, args);
    // A negative result means the formatting failed; the message becomes empty instead of holding
    // unknown bytes.
    if (n < 0) scratch[0] = '\0';
    std::memcpy(g_message, scratch, sizeof scratch);
}

} // namespace

extern "C" {

// Registers the state and hands out the jump buffer. The caller must run setjmp on it itself
// before any engine code can abort: a setjmp made in here would refer to a frame that is gone on
// return.
jmp_buf* ovbc_global_engine_enter(ov_core_bridge_state* state) {
    g_current_state = state;
    return &g_jump_target;
}

// Clears the state but leaves g_message alone, so the text of an abort can still be read after the
// run.
void ovbc_global_engine_exit(void) { g_current_state = nullptr; }

ov_core_bridge_state* _ovbc_get_core_state(void) { return g_current_state; }

// Points into the shared buffer. Copy the text before the next warning, error, diagnostic piece or
// abort is formatted.
const char* _ovbc_get_error_message(void) { return g_message; }

// Does not return. The message is formatted before the state is tested, so both ways out have it.
// va_end must also come first, since the jump skips the rest of this function.
void _ov_abort(const char* format, ...) {
    va_list args;
    va_start(args, format);
    format_message(format, args);
    va_end(args);
    // Without a registered run there is no entry to return to.
    if (!g_current_state) {
        std::fprintf(stderr, "fatal engine error outside an engine run: %s\n", g_message);
        std::abort();
    }
    // Makes the setjmp in the engine's entry return a second time, now with 1 instead of 0.
    longjmp(g_jump_target, 1);
}

// A size of 0 becomes 1, because malloc(0) may return null and would look like a failure. The
// caller gets a usable pointer, to be released with free, or control leaves through _ov_abort.
void* xmalloc(size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) _ov_abort("out of memory: the system refused %lu bytes", static_cast<unsigned long>(size));
    return p;
}

// Each zero factor becomes 1 on its own: xcalloc(0, 8) yields 8 zeroed bytes, xcalloc(0, 0) one.
void* xcalloc(size_t count, size_t size) {
    void* p = std::calloc(count ? count : 1, size ? size : 1);
    if (!p)
        _ov_abort("out of memory: the system refused %lu elements of %lu bytes", static_cast<unsigned long>(count),
                  static_cast<unsigned long>(size));
    return p;
}

// A null pointer makes this a plain allocation. Size 0 shrinks the block to 1 byte, because
// realloc with 0 may free it and return null.
void* xrealloc(void* pointer, size_t size) {
    if (!pointer) return xmalloc(size);
    void* p = std::realloc(pointer, size ? size : 1);
    if (!p) _ov_abort("out of memory: the system refused to grow a block to %lu bytes", static_cast<unsigned long>(size));
    return p;
}

// Needs a non-null, zero-terminated text. The count includes the terminator, so memcpy copies that
// too.
char* xstrdup(const char* text) {
    size_t n = std::strlen(text) + 1;
    char* p = static_cast<char*>(std::malloc(n));
    if (!p) _ov_abort("out of memory: the system refused %lu bytes", static_cast<unsigned long>(n));
    std::memcpy(p, text, n);
    return p;
}

// The text passes through g_message and replaces whatever was there. Each call is cut at 1,023
// bytes.
void ovstub_issue_warning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    format_message(format, args);
    va_end(args);
    ovbc_issue_warning(current(), g_message);
}

void ovstub_issue_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    format_message(format, args);
    va_end(args);
    ovbc_issue_error(current(), g_message);
}

// Needs no registered run, since the text goes to the diagnostic itself; ovstub_diag_finish does
// need one. The 1,023-byte cut applies to each call, so longer texts can be built from several.
void ovstub_diag_printf(ov_diagnostic* diag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    format_message(format, args);
    va_end(args);
    ovbc_diag_append(diag, g_message);
}

void ovstub_diag_finish(ov_diagnostic* diag) { ovbc_diag_finish(current(), diag); }

ov_output_handle ovstub_output_open(const char* name, int is_gz) { return ovbc_output_open(current(), name, is_gz); }

ov_output_handle ovstub_output_open_stdout(void) { return ovbc_output_open_stdout(current()); }

int ovstub_output_putc(ov_output_handle handle, int c) { return ovbc_output_putc(current(), handle, c); }

size_t ovstub_output_write(ov_output_handle handle, const void* bytes, size_t count) {
    return ovbc_output_write(current(), handle, bytes, count);
}

int ovstub_fprintf(ov_output_handle handle, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(g_print_buffer, sizeof g_print_buffer, format, args);
    va_end(args);
    if (n < 0) return n;
    // vsnprintf returns the length the full text would have had. For 2,000 bytes wanted, 1,023 are
    // in the buffer, and that number is written and returned.
    size_t length = static_cast<size_t>(n) < message_capacity ? static_cast<size_t>(n) : message_capacity - 1;
    ovbc_output_write(current(), handle, g_print_buffer, length);
    return static_cast<int>(length);
}

int ovstub_output_flush(ov_output_handle handle) { return ovbc_output_flush(current(), handle); }

int ovstub_output_close(ov_output_handle handle) { return ovbc_output_close(current(), handle); }

ov_input_handle ovstub_input_open(const char* name, int format, int is_gz) {
    return ovbc_input_open(current(), name, format, is_gz);
}

ov_input_handle ovstub_input_open_primary(void) { return ovbc_input_open_primary(current()); }

ssize_t ovstub_get_last_input_abspath(char* buffer, size_t capacity) {
    return ovbc_get_last_input_abspath(current(), buffer, capacity);
}

size_t ovstub_input_get_size(ov_input_handle handle) { return ovbc_input_get_size(current(), handle); }

int64_t ovstub_input_get_mtime(ov_input_handle handle) { return ovbc_input_get_mtime(current(), handle); }

const uint8_t* ovstub_input_held_contents(ov_input_handle handle, size_t* size) {
    return ovbc_input_held_contents(current(), handle, size);
}

// Tells two failures apart. A seek the stream refuses is reported, gives 0 and lets the run go on;
// an invalid whence sets internal_error and ends the run. The jump happens here, after the C++
// call has returned, so no frame with destructors is skipped.
size_t ovstub_input_seek(ov_input_handle handle, ssize_t offset, int whence) {
    int internal_error = 0;
    size_t position = ovbc_input_seek(current(), handle, offset, whence, &internal_error);
    if (internal_error) longjmp(g_jump_target, 1);
    return position;
}

ssize_t ovstub_input_read(ov_input_handle handle, void* buffer, size_t count) {
    return ovbc_input_read(current(), handle, buffer, count);
}

ssize_t ovstub_input_read_partial(ov_input_handle handle, void* buffer, size_t count) {
    return ovbc_input_read_partial(current(), handle, buffer, count);
}

int ovstub_input_getc(ov_input_handle handle) { return ovbc_input_getc(current(), handle); }

int ovstub_input_ungetc(ov_input_handle handle, int byte) { return ovbc_input_ungetc(current(), handle, byte); }

// A failed close leaves the run by the long jump, so a caller that gets control back sees 0.
int ovstub_input_close(ov_input_handle handle) {
    if (ovbc_input_close(current(), handle)) longjmp(g_jump_target, 1);
    return 0;
}

int ovstub_get_file_md5(const char* name, uint8_t digest[16]) { return ovbc_get_file_md5(current(), name, digest); }

int ovstub_shell_escape(const uint16_t* units, size_t count) { return ovbc_shell_escape(current(), units, count); }

} // extern "C"
