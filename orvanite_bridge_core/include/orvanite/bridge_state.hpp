// The engine bridge, C++ side: how host code runs an engine and how engines
// reach their files and diagnostics.
//
// Usage.
//  * A host implements `DriverHooks` (its `io()` returns the provider stack the
//    run reads and writes through; the two close events tell it each file's
//    name and SHA-256 digest) and owns a `StatusBackend`. For every engine run
//    it builds a `CoreBridgeLauncher(hooks, status)` and calls
//    `launcher.with_global_lock([&](CoreBridgeState& state) -> Expected<T> {...})`.
//    The body runs under the process-wide engine lock with a fresh per-run
//    state; handles left open when the body returns are dropped silently.
//  * A C++ engine (BibTeX) uses the state directly: `state.input_open(name,
//    InputFormat::Bst, false)` gives a handle number (0: not found or failed,
//    already reported), `state.get_input(n)` the handle, `state.input_close(n)`.
//  * A C engine (TeX, the PDF converter) is entered through a C entry function
//    given `to_c(state)`. The entry does
//        if (setjmp(*ovbc_global_engine_enter(state))) {
//            ovbc_global_engine_exit();
//            return ABORTED;            // 3 for TeX, 99 for the converter
//        }
//        ... run, calling ovstub_* / xmalloc / _ov_abort ...
//        ovbc_global_engine_exit();
//        return result;
//    and the host body maps ABORTED to `EngineAbortedError::new_abort_indicator()`;
//    `with_global_lock` replaces that by the abort message of the C side.
//    Frames between the entry's setjmp and an `_ov_abort` must hold no objects
//    with destructors: the long jump skips them.
//  * Code called from inside a C engine run that needs the state (the layout
//    library) uses `CoreBridgeState::with_global_state([](CoreBridgeState& s) {...})`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvanite/bridge.h"
#include "orvanite/error.hpp"
#include "orvanite/io.hpp"
#include "orvanite/status.hpp"

namespace orvanite {

// The kind of file asked for with a named input open; selects the suffixes
// tried after the bare name.
enum class InputFormat : int {
    Pk = OV_INPUT_FORMAT_PK,
    Tfm = OV_INPUT_FORMAT_TFM,
    Afm = OV_INPUT_FORMAT_AFM,
    Bib = OV_INPUT_FORMAT_BIB,
    Bst = OV_INPUT_FORMAT_BST,
    Cnf = OV_INPUT_FORMAT_CNF,
    Format = OV_INPUT_FORMAT_FORMAT,
    FontMap = OV_INPUT_FORMAT_FONTMAP,
    Ofm = OV_INPUT_FORMAT_OFM,
    Ovf = OV_INPUT_FORMAT_OVF,
    Pict = OV_INPUT_FORMAT_PICT,
    Tex = OV_INPUT_FORMAT_TEX,
    TexPsHeader = OV_INPUT_FORMAT_TEX_PS_HEADER,
    Type1 = OV_INPUT_FORMAT_TYPE1,
    Vf = OV_INPUT_FORMAT_VF,
    TrueType = OV_INPUT_FORMAT_TRUETYPE,
    ProgramData = OV_INPUT_FORMAT_PROGRAM_DATA,
    MiscFonts = OV_INPUT_FORMAT_MISCFONTS,
    Enc = OV_INPUT_FORMAT_ENC,
    Cmap = OV_INPUT_FORMAT_CMAP,
    Sfd = OV_INPUT_FORMAT_SFD,
    OpenType = OV_INPUT_FORMAT_OPENTYPE,
    TexAsNamed = OV_INPUT_FORMAT_TEX_AS_NAMED,
    PkAlt = OV_INPUT_FORMAT_PK_ALT,
};

// The suffixes (without the dot) tried for a kind of file, in order. A code
// outside the table is a programming error and ends the process.
std::span<const std::string_view> format_suffixes(InputFormat format);

// Failure of a request to the host system (shell escape).
class SystemRequestError final : public ErrorInfo {
public:
    enum class Case { NotImplemented, NotAllowed, Failed };
    explicit SystemRequestError(Case c) : case_(c) {}
    Case which() const { return case_; }
    std::string message() const override;
    std::string debug() const override;

private:
    Case case_;
};

// What a host program supplies to an engine run.
class DriverHooks {
public:
    virtual ~DriverHooks() = default;
    // The provider every open of the run goes through (asked anew each time).
    virtual IoProvider& io() = 0;
    // An output was closed; the digest covers every byte written (before
    // compression, for gzip outputs).
    virtual void event_output_closed(std::string name, DigestData digest) {}
    // An input was closed; the digest is present only when the whole
    // contents were read from the start without other repositioning.
    virtual void event_input_closed(std::string name, std::optional<DigestData> digest, StatusBackend& status) {}
    virtual Expected<void> sysrq_shell_escape(std::string_view command, StatusBackend& status) {
        return SystemRequestError(SystemRequestError::Case::NotImplemented);
    }
};

// The error of an engine run that left through its abort path.
class EngineAbortedError final : public ErrorInfo {
public:
    explicit EngineAbortedError(std::string message) : message_(std::move(message)) {}
    // The message is the C side's abort text.
    static EngineAbortedError new_with_details();
    static EngineAbortedError new_abort_indicator();
    std::string message() const override { return message_; }
    std::string debug() const override;

private:
    std::string message_;
};

// The process-wide lock held for the whole of every engine run.
std::mutex& engine_lock();

// Ends the process on a broken expectation of the bridge (a handle that was
// never handed out, no registered run, ...).
[[noreturn]] void bridge_internal_error(const char* what);

// One engine run's view of the host: its hooks, its status reporter and the
// tables of open handles. Handle numbers start at 1 and are never reused
// within a run; 0 is the failure value of every open.
class CoreBridgeState {
public:
    CoreBridgeState(DriverHooks& hooks, StatusBackend& status, bool shell_escape_forbidden = true);
    ~CoreBridgeState();
    CoreBridgeState(const CoreBridgeState&) = delete;
    CoreBridgeState& operator=(const CoreBridgeState&) = delete;

    DriverHooks& hooks() { return *hooks_; }
    StatusBackend& status() { return *status_; }
    bool shell_escape_forbidden() const { return shell_escape_forbidden_; }
    const std::optional<std::filesystem::path>& last_input_abspath() const { return last_input_abspath_; }

    // Normalises the name, finds it by kind (bare name first, then each
    // suffix) and enters the handle; 0 when not found (silent) or failed
    // (reported as a warning).
    std::size_t input_open(std::string_view name, InputFormat format, bool gzip);
    // Finds an already normalised name by kind without entering it.
    OpenResult<InputWithPath> input_open_name_format(std::string_view name, InputFormat format);
    // The primary input; 0 after reporting an error.
    std::size_t input_open_primary();
    InputHandle& get_input(std::size_t n);
    // Fills the whole buffer.
    Expected<void> input_read(std::size_t n, std::span<uint8_t> buffer);
    // The size, or 0 after a reported failure.
    uint64_t input_get_size(std::size_t n);
    // Closes and reports to the hooks; true when finishing the input failed.
    bool input_close(std::size_t n);

    std::size_t output_open(std::string_view name, bool gzip);
    std::size_t output_open_stdout();
    OutputHandle& get_output(std::size_t n);
    // Writes everything; true (after a warning) when the write failed.
    bool output_write(std::size_t n, std::span<const uint8_t> bytes);
    // Flushes, closes and reports to the hooks; true when the flush failed.
    bool output_close(std::size_t n);

    // Runs f with the state registered by the running C engine's entry.
    template <class F>
    static decltype(auto) with_global_state(F&& f) {
        std::lock_guard<std::recursive_mutex> guard(global_state_lock());
        return std::forward<F>(f)(current_global_state());
    }
    static std::recursive_mutex& global_state_lock();
    static CoreBridgeState& current_global_state();

private:
    DriverHooks* hooks_;
    StatusBackend* status_;
    std::vector<std::optional<InputHandle>> inputs_;
    std::vector<std::optional<OutputHandle>> outputs_;
    std::optional<std::filesystem::path> last_input_abspath_;
    bool shell_escape_forbidden_;
};

inline ov_core_bridge_state* to_c(CoreBridgeState& state) { return reinterpret_cast<ov_core_bridge_state*>(&state); }
inline CoreBridgeState& from_c(ov_core_bridge_state* state) { return *reinterpret_cast<CoreBridgeState*>(state); }

// Built by a host for one engine run.
class CoreBridgeLauncher {
public:
    CoreBridgeLauncher(DriverHooks& hooks, StatusBackend& status) : hooks_(&hooks), status_(&status) {}

    // Runs body(state) under the engine lock with a fresh state. An
    // `EngineAbortedError` from the body is replaced by one carrying the C
    // side's abort message.
    template <class F>
    auto with_global_lock(F&& body) -> std::invoke_result_t<F, CoreBridgeState&> {
        using R = std::invoke_result_t<F, CoreBridgeState&>;
        std::lock_guard<std::mutex> guard(engine_lock());
        std::optional<R> result;
        {
            CoreBridgeState state(*hooks_, *status_, shell_escape_forbidden_);
            result.emplace(std::forward<F>(body)(state));
        }
        if (!result->has_value() && result->error().template is<EngineAbortedError>())
            return R(Error(EngineAbortedError::new_with_details()));
        return std::move(*result);
    }

    bool shell_escape_forbidden() const { return shell_escape_forbidden_; }

private:
    DriverHooks* hooks_;
    StatusBackend* status_;
    bool shell_escape_forbidden_ = true;
};

template <class F>
auto with_global_lock(CoreBridgeLauncher& launcher, F&& body) {
    return launcher.with_global_lock(std::forward<F>(body));
}

} // namespace orvanite
