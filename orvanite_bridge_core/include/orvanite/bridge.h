/* The C face of the engine host services.
 *
 * The TeX engine and the PDF converter are written in a procedural C style and
 * reach their run's bridge state only through these functions. The "ovbc_"
 * layer takes the state explicitly; the "ovstub_" layer, `_ov_abort` and the
 * allocation family use the state that the engine's entry function registered
 * with `ovbc_global_engine_enter`, so engine code never passes it around.
 *
 * Handles are the per-run handle numbers of the bridge state; 0 is never a
 * handle and is what every failed open returns. */
#ifndef ORVANITE_BRIDGE_H
#define ORVANITE_BRIDGE_H

#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque to C: the per-run bridge state and a diagnostic being assembled. */
typedef struct ov_core_bridge_state ov_core_bridge_state;
typedef struct ov_diagnostic ov_diagnostic;

typedef uintptr_t ov_input_handle;
typedef uintptr_t ov_output_handle;

/* File-kind codes passed with every named input open; each selects the
 * suffixes tried after the bare name. */
typedef enum {
    OV_INPUT_FORMAT_PK = 1,
    OV_INPUT_FORMAT_TFM = 3,
    OV_INPUT_FORMAT_AFM = 4,
    OV_INPUT_FORMAT_BIB = 6,
    OV_INPUT_FORMAT_BST = 7,
    OV_INPUT_FORMAT_CNF = 8,
    OV_INPUT_FORMAT_FORMAT = 10,
    OV_INPUT_FORMAT_FONTMAP = 11,
    OV_INPUT_FORMAT_OFM = 20,
    OV_INPUT_FORMAT_OVF = 23,
    OV_INPUT_FORMAT_PICT = 25,
    OV_INPUT_FORMAT_TEX = 26,
    OV_INPUT_FORMAT_TEX_PS_HEADER = 30,
    OV_INPUT_FORMAT_TYPE1 = 32,
    OV_INPUT_FORMAT_VF = 33,
    OV_INPUT_FORMAT_TRUETYPE = 36,
    OV_INPUT_FORMAT_PROGRAM_DATA = 39,
    OV_INPUT_FORMAT_MISCFONTS = 41,
    OV_INPUT_FORMAT_ENC = 44,
    OV_INPUT_FORMAT_CMAP = 45,
    OV_INPUT_FORMAT_SFD = 46,
    OV_INPUT_FORMAT_OPENTYPE = 47,
    OV_INPUT_FORMAT_TEX_AS_NAMED = 59,
    OV_INPUT_FORMAT_PK_ALT = 60
} ov_input_format;

/* Registration and abort. */
jmp_buf* ovbc_global_engine_enter(ov_core_bridge_state* state);
void ovbc_global_engine_exit(void);
ov_core_bridge_state* _ovbc_get_core_state(void);
const char* _ovbc_get_error_message(void);
#if defined(__GNUC__)
__attribute__((noreturn, format(printf, 1, 2)))
#endif
void _ov_abort(const char *format, ...);

/* Allocation: never returns null; a failure aborts the run. */
void* xmalloc(size_t size);
void* xcalloc(size_t count, size_t size);
void* xrealloc(void* pointer, size_t size);
char* xstrdup(const char* text);

/* Bridge functions: the state comes first. */
ov_diagnostic* ovbc_diag_begin_warning(void);
ov_diagnostic* ovbc_diag_begin_error(void);
void ovbc_diag_append(ov_diagnostic* diag, const char* text);
void ovbc_diag_finish(ov_core_bridge_state* state, ov_diagnostic* diag);
void ovbc_issue_warning(ov_core_bridge_state* state, const char* text);
void ovbc_issue_error(ov_core_bridge_state* state, const char* text);
int ovbc_get_data_md5(const uint8_t* bytes, size_t length, uint8_t digest[16]);
int ovbc_get_file_md5(ov_core_bridge_state* state, const char* name, uint8_t digest[16]);
ssize_t ovbc_get_last_input_abspath(ov_core_bridge_state* state, char* buffer, size_t capacity);
ov_input_handle ovbc_input_open(ov_core_bridge_state* state, const char* name, int format, int is_gz);
ov_input_handle ovbc_input_open_primary(ov_core_bridge_state* state);
size_t ovbc_input_get_size(ov_core_bridge_state* state, ov_input_handle handle);
int64_t ovbc_input_get_mtime(ov_core_bridge_state* state, ov_input_handle handle);
/* The input's whole contents when they stay in memory, unchanged, for the
 * life of the process (the same pointer for every opening of them); NULL
 * otherwise. Reading the handle is not affected. */
const uint8_t* ovbc_input_held_contents(ov_core_bridge_state* state, ov_input_handle handle, size_t* size);
size_t ovbc_input_seek(ov_core_bridge_state* state, ov_input_handle handle, ssize_t offset, int whence,
                       int* internal_error);
ssize_t ovbc_input_read(ov_core_bridge_state* state, ov_input_handle handle, void* buffer, size_t count);
ssize_t ovbc_input_read_partial(ov_core_bridge_state* state, ov_input_handle handle, void* buffer, size_t count);
int ovbc_input_getc(ov_core_bridge_state* state, ov_input_handle handle);
int ovbc_input_ungetc(ov_core_bridge_state* state, ov_input_handle handle, int byte);
int ovbc_input_close(ov_core_bridge_state* state, ov_input_handle handle);
ov_output_handle ovbc_output_open(ov_core_bridge_state* state, const char* name, int is_gz);
ov_output_handle ovbc_output_open_stdout(ov_core_bridge_state* state);
int ovbc_output_putc(ov_core_bridge_state* state, ov_output_handle handle, int c);
size_t ovbc_output_write(ov_core_bridge_state* state, ov_output_handle handle, const void* bytes, size_t count);
int ovbc_output_flush(ov_core_bridge_state* state, ov_output_handle handle);
int ovbc_output_close(ov_core_bridge_state* state, ov_output_handle handle);
int ovbc_shell_escape(ov_core_bridge_state* state, const uint16_t* units, size_t count);

/* Engine-side stubs: the same operations on the registered state. */
#if defined(__GNUC__)
#define OV_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define OV_PRINTF_LIKE(f, a)
#endif
void ovstub_issue_warning(const char* format, ...) OV_PRINTF_LIKE(1, 2);
void ovstub_issue_error(const char* format, ...) OV_PRINTF_LIKE(1, 2);
void ovstub_diag_printf(ov_diagnostic* diag, const char* format, ...) OV_PRINTF_LIKE(2, 3);
void ovstub_diag_finish(ov_diagnostic* diag);
ov_output_handle ovstub_output_open(const char* name, int is_gz);
ov_output_handle ovstub_output_open_stdout(void);
int ovstub_output_putc(ov_output_handle handle, int c);
size_t ovstub_output_write(ov_output_handle handle, const void* bytes, size_t count);
int ovstub_fprintf(ov_output_handle handle, const char* format, ...) OV_PRINTF_LIKE(2, 3);
int ovstub_output_flush(ov_output_handle handle);
int ovstub_output_close(ov_output_handle handle);
ov_input_handle ovstub_input_open(const char* name, int format, int is_gz);
ov_input_handle ovstub_input_open_primary(void);
ssize_t ovstub_get_last_input_abspath(char* buffer, size_t capacity);
size_t ovstub_input_get_size(ov_input_handle handle);
int64_t ovstub_input_get_mtime(ov_input_handle handle);
const uint8_t* ovstub_input_held_contents(ov_input_handle handle, size_t* size);
size_t ovstub_input_seek(ov_input_handle handle, ssize_t offset, int whence);
ssize_t ovstub_input_read(ov_input_handle handle, void* buffer, size_t count);
ssize_t ovstub_input_read_partial(ov_input_handle handle, void* buffer, size_t count);
int ovstub_input_getc(ov_input_handle handle);
int ovstub_input_ungetc(ov_input_handle handle, int byte);
int ovstub_input_close(ov_input_handle handle);
int ovstub_get_file_md5(const char* name, uint8_t digest[16]);
int ovstub_shell_escape(const uint16_t* units, size_t count);

#ifdef __cplusplus
}

#include <new>
#include <stdexcept>

/* Runs the body of an engine's entry, after the entry's setjmp. The
 * engines' own tables come from the allocation family above, which ends the
 * run when the system refuses; their containers (and the bridge state they
 * call) throw instead. Unwinding to here frees what those held, and the run
 * then ends the same way, with "out of memory", never by an uncaught
 * exception. */
template <class Body>
inline void ovbc_run_engine_body(Body&& body) {
    bool exhausted = false;
    try {
        body();
    } catch (const std::bad_alloc&) {
        exhausted = true;
    } catch (const std::length_error&) {
        exhausted = true;
    }
    if (exhausted) _ov_abort("out of memory");
}
#endif

#endif /* ORVANITE_BRIDGE_H */
