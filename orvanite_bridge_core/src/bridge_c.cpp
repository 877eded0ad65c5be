// The "ovbc_" bridge functions: the C engines' calls on an explicit bridge
// state, mapped onto the state's operations and C return codes.
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>

#include "orvanite/bridge.h"
#include "orvanite/bridge_state.hpp"
#include "orvanite/text.hpp"

using orvanite::CoreBridgeState;
using orvanite::Error;
using orvanite::from_c;
using orvanite::InputFormat;
using orvanite::IoKind;
using orvanite::MessageKind;

// A diagnostic assembled by C code; owned by C until it is finished. The
// engines print a character's UTF-8 bytes one call at a time, so the bytes
// are kept as they come and decoded once, when the diagnostic is finished.
struct ov_diagnostic {
    std::string bytes;
    MessageKind kind;
};

namespace {

// Makes valid UTF-8 of a C string. A null pointer counts as empty text, so the callers below need
// no check of their own.
std::string decode(const char* text) {
    return orvanite::from_utf8_lossy(text ? std::string_view(text) : std::string_view());
}

// The cast accepts any int, so the suffix lookup is called just for its check, before the code
// reaches the bridge state.
InputFormat checked_format(int code) {
    auto format = static_cast<InputFormat>(code);
    (void)orvanite::format_suffixes(format); // ends the process on an unknown code
    return format;
}

bool md5_of(const uint8_t* bytes, size_t length, uint8_t digest[16]) {
    unsigned int n = 0;
    return EVP_Digest(bytes, length, digest, &n, EVP_md5(), nullptr) == 1;
}

// Holds a digest context that is ready for updates once constructed, since a failed setup aborts
// the process. The destructor frees it on whichever return path is taken.
struct Md5Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Md5Context() {
        if (!ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) std::abort();
    }
    ~Md5Context() { EVP_MD_CTX_free(ctx); }
};

} // namespace

extern "C" {

ov_diagnostic* ovbc_diag_begin_warning(void) {
    // Ownership passes to the C caller here. The pointer has to reach ovbc_diag_finish exactly
    // once, which is where it is freed.
    return std::make_unique<ov_diagnostic>(ov_diagnostic{{}, MessageKind::Warning}).release();
}

ov_diagnostic* ovbc_diag_begin_error(void) {
    return std::make_unique<ov_diagnostic>(ov_diagnostic{{}, MessageKind::Error}).release();
}

void ovbc_diag_append(ov_diagnostic* diag, const char* text) {
    if (text) diag->bytes += text;
}

void ovbc_diag_finish(ov_core_bridge_state* state, ov_diagnostic* diag) {
    // Takes ownership back before reporting, so the diagnostic is freed however this function is
    // left. The caller's pointer is dead afterwards.
    std::unique_ptr<ov_diagnostic> owned(diag);
    // Decoding waits until now because a character may arrive split: C3 and A9 in two appends make
    // one "é" here, while each byte alone would be invalid UTF-8.
    from_c(state).status().report(owned->kind, orvanite::from_utf8_lossy(owned->bytes), nullptr);
}

void ovbc_issue_warning(ov_core_bridge_state* state, const char* text) {
    from_c(state).status().report(MessageKind::Warning, decode(text), nullptr);
}

void ovbc_issue_error(ov_core_bridge_state* state, const char* text) {
    from_c(state).status().report(MessageKind::Error, decode(text), nullptr);
}

int ovbc_get_data_md5(const uint8_t* bytes, size_t length, uint8_t digest[16]) {
    md5_of(bytes, length, digest);
    return 0;
}

// Hashes a file found by the TeX rules without entering it in the handle table, so this function
// must itself tell the hooks about the close. Returns 0 with the digest filled in, or 1 with the
// digest untouched.
int ovbc_get_file_md5(ov_core_bridge_state* c_state, const char* name, uint8_t digest[16]) {
    CoreBridgeState& state = from_c(c_state);
    // input_open_name_format expects a name that is already normalised, unlike input_open, which
    // does this itself.
    std::string normalized = orvanite::normalize_tex_path(decode(name));
    auto r = state.input_open_name_format(normalized, InputFormat::Tex);
    // A missing file is an ordinary answer and gives 1 without a report; a failed open gives the
    // same code but is reported first.
    if (r.is_not_available()) return 1;
    if (r.is_err()) {
        state.status().error("error trying to open file \"" + normalized + "\" for MD5 calculation", r.error());
        return 1;
    }
    orvanite::InputHandle handle = std::move(std::move(r).value().handle);
    Md5Context md5;
    bool failed = false;
    uint8_t chunk[1024];
    for (;;) {
        // A read may return less than the chunk holds, so only the count it gives is hashed, and 0
        // marks the end. A 2500-byte file could come as 1024, 1024, 452 and then 0.
        auto got = handle.read(chunk);
        if (!got) {
            state.status().error("error reading file \"" + handle.name() + "\" for MD5 calculation", got.error());
            // Leaves the loop instead of returning, so that the handle is still closed and
            // announced to the hooks below.
            failed = true;
            break;
        }
        if (*got == 0) break;
        EVP_DigestUpdate(md5.ctx, chunk, *got);
    }
    // This consumes the handle, so it has to follow the loop, whose error message still needs the
    // handle's name.
    auto [closed_name, closed_digest] = std::move(handle).into_name_digest();
    state.hooks().event_input_closed(std::move(closed_name), closed_digest, state.status());
    if (failed) return 1;
    unsigned int n = 0;
    EVP_DigestFinal_ex(md5.ctx, digest, &n);
    return 0;
}

// Copies the path with its terminating NUL and returns the length including that NUL. "/a/b.tex"
// has 8 bytes, needs a capacity of 9 and returns 9. Other results are 0 when no path is recorded,
// -1 when it is not valid UTF-8 and -2 when the buffer is too small; in those cases the buffer is
// not written.
ssize_t ovbc_get_last_input_abspath(ov_core_bridge_state* state, char* buffer, size_t capacity) {
    const auto& path = from_c(state).last_input_abspath();
    if (!path) return 0;
    const std::string& bytes = path->native();
    if (!orvanite::is_valid_utf8(bytes)) return -1;
    if (capacity < bytes.size() + 1) return -2;
    std::memcpy(buffer, bytes.data(), bytes.size());
    buffer[bytes.size()] = '\0';
    return static_cast<ssize_t>(bytes.size() + 1);
}

ov_input_handle ovbc_input_open(ov_core_bridge_state* state, const char* name, int format, int is_gz) {
    return from_c(state).input_open(decode(name), checked_format(format), is_gz != 0);
}

ov_input_handle ovbc_input_open_primary(ov_core_bridge_state* state) { return from_c(state).input_open_primary(); }

size_t ovbc_input_get_size(ov_core_bridge_state* state, ov_input_handle handle) {
    return static_cast<size_t>(from_c(state).input_get_size(handle));
}

const uint8_t* ovbc_input_held_contents(ov_core_bridge_state* state, ov_input_handle handle, size_t* size) {
    auto held = from_c(state).get_input(handle).held_contents();
    *size = held.size();
    // An empty span becomes null with size 0, so a held input of zero length looks to the caller
    // like one that is not held.
    return held.empty() ? nullptr : held.data();
}

int64_t ovbc_input_get_mtime(ov_core_bridge_state* c_state, ov_input_handle handle) {
    CoreBridgeState& state = from_c(c_state);
    auto time = state.get_input(handle).get_unix_mtime();
    if (!time) {
        state.status().warning("failed to get the modification time of an input", time.error());
        return 0;
    }
    // The outer value says the query worked, the inner one that the input has a time. An input
    // without one gives 1, which keeps it apart from the 0 of a reported failure.
    return time->has_value() ? **time : 1;
}

size_t ovbc_input_seek(ov_core_bridge_state* c_state, ov_input_handle handle, ssize_t offset, int whence,
                       int* internal_error) {
    CoreBridgeState& state = from_c(c_state);
    orvanite::SeekFrom target;
    // The codes follow fseek: 0 counts from the start, 1 from the current position, 2 from the
    // end.
    switch (whence) {
    case 0: target = orvanite::SeekFrom::from_start(static_cast<uint64_t>(offset)); break;
    case 1: target = orvanite::SeekFrom::from_current(offset); break;
    case 2: target = orvanite::SeekFrom::from_end(offset); break;
    default:
        state.status().error("serious internal bug: unexpected \"whence\" parameter to fseek() wrapper: " +
                             std::to_string(whence));
        // The flag is set for a bad whence but not cleared on other paths, so the caller must zero
        // it beforehand. A null pointer is allowed.
        if (internal_error) *internal_error = 1;
        return 0;
    }
    auto pos = state.get_input(handle).try_seek(target);
    if (!pos) {
        state.status().error("input seek failed", pos.error());
        // This 0 can't be told from a successful seek to the start by the return value; the
        // difference shows in the reported error.
        return 0;
    }
    return static_cast<size_t>(*pos);
}

// All or nothing: the result is count or -1, not a shorter length. Callers that can accept fewer
// bytes use ovbc_input_read_partial.
ssize_t ovbc_input_read(ov_core_bridge_state* c_state, ov_input_handle handle, void* buffer, size_t count) {
    CoreBridgeState& state = from_c(c_state);
    auto r = state.input_read(handle, std::span<uint8_t>(static_cast<uint8_t*>(buffer), count));
    if (!r) {
        state.status().warning(std::to_string(count) + "-byte read failed", r.error());
        return -1;
    }
    return static_cast<ssize_t>(count);
}

ssize_t ovbc_input_read_partial(ov_core_bridge_state* c_state, ov_input_handle handle, void* buffer, size_t count) {
    CoreBridgeState& state = from_c(c_state);
    auto& input = state.get_input(handle);
    for (;;) {
        auto r = input.read(std::span<uint8_t>(static_cast<uint8_t*>(buffer), count));
        if (r) return static_cast<ssize_t>(*r);
        // An interrupted read is retried without a warning, so callers see just a byte count or a
        // real failure.
        if (r.error().io_kind() == IoKind::Interrupted) continue;
        state.status().warning(std::to_string(count) + "-byte read failed", r.error());
        return -1;
    }
}

int ovbc_input_getc(ov_core_bridge_state* c_state, ov_input_handle handle) {
    CoreBridgeState& state = from_c(c_state);
    auto r = state.get_input(handle).getc();
    if (r) return *r;
    // The end of the input is expected and stays silent. Other errors return the same -1, but
    // after a warning.
    if (r.error().io_kind() == IoKind::UnexpectedEof) return -1;
    state.status().warning("getc failed", r.error());
    return -1;
}

int ovbc_input_ungetc(ov_core_bridge_state* c_state, ov_input_handle handle, int byte) {
    CoreBridgeState& state = from_c(c_state);
    // Only the low eight bits are kept, so a -1 from getc must not be pushed back: it would turn
    // into the byte 0xFF.
    auto r = state.get_input(handle).ungetc(static_cast<uint8_t>(byte));
    if (!r) {
        state.status().warning("ungetc() failed", r.error());
        return -1;
    }
    return 0;
}

int ovbc_input_close(ov_core_bridge_state* state, ov_input_handle handle) {
    // Failed opens return 0, so engine code may close whatever it got without checking; no handle
    // is looked up.
    if (handle == 0) return 0;
    return from_c(state).input_close(handle) ? 1 : 0;
}

ov_output_handle ovbc_output_open(ov_core_bridge_state* state, const char* name, int is_gz) {
    return from_c(state).output_open(decode(name), is_gz != 0);
}

ov_output_handle ovbc_output_open_stdout(ov_core_bridge_state* state) { return from_c(state).output_open_stdout(); }

int ovbc_output_putc(ov_core_bridge_state* state, ov_output_handle handle, int c) {
    uint8_t byte = static_cast<uint8_t>(c);
    // output_write returns true on failure, hence the -1 in this branch. On success c comes back
    // as passed, not as the byte written: 0x141 writes 0x41 and returns 0x141.
    if (from_c(state).output_write(handle, std::span<const uint8_t>(&byte, 1))) return -1;
    return c;
}

size_t ovbc_output_write(ov_core_bridge_state* state, ov_output_handle handle, const void* bytes, size_t count) {
    if (from_c(state).output_write(handle, std::span<const uint8_t>(static_cast<const uint8_t*>(bytes), count)))
        return 0;
    return count;
}

int ovbc_output_flush(ov_core_bridge_state* c_state, ov_output_handle handle) {
    CoreBridgeState& state = from_c(c_state);
    auto r = state.get_output(handle).flush();
    if (!r) {
        state.status().warning("flush failed", r.error());
        return 1;
    }
    return 0;
}

int ovbc_output_close(ov_core_bridge_state* state, ov_output_handle handle) {
    if (handle == 0) return 0;
    return from_c(state).output_close(handle) ? 1 : 0;
}

// Turns the engine's UTF-16 command into UTF-8 and passes it to the host. Returns 0 on success, 1
// when the command is forbidden or fails, and -1 when it is not valid UTF-16.
int ovbc_shell_escape(ov_core_bridge_state* c_state, const uint16_t* units, size_t count) {
    CoreBridgeState& state = from_c(c_state);
    std::string command;
    for (size_t i = 0; i < count; ++i) {
        uint32_t u = units[i];
        // Joins a high and a low surrogate into one code point: D83D DE00 gives 0x10000 + 0xF400 +
        // 0x200 = 0x1F600. The bound on i + 1 keeps a high surrogate in last place from reading
        // past the end.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            // Steps over the low half, which would otherwise be taken for a lone surrogate on the
            // next pass.
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            Error cause = Error::io(IoKind::InvalidData, "invalid utf-16: lone surrogate found");
            state.status().error("command was not valid UTF-16", cause);
            return -1;
        }
        orvanite::append_utf8(command, u);
    }
    // Checked after decoding so that the message can show the command, and before the hooks so
    // that the host is not asked to run it.
    if (state.shell_escape_forbidden()) {
        state.status().error("forbidden to execute shell-escape command \"" + command + "\"");
        return 1;
    }
    // A host that does not override this hook answers NotImplemented, which is reported below and
    // returned as 1.
    auto r = state.hooks().sysrq_shell_escape(command, state.status());
    if (!r) {
        state.status().error("failed to execute shell-escape command \"" + command + "\"", r.error());
        return 1;
    }
    return 0;
}

} // extern "C"
