// The per-run bridge state: handle tables over the host's provider, the
// open-by-kind search, close events with digests, the engine lock and the
// aborted-run error.
#include "orvanite/bridge_state.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvanite/text.hpp"

namespace orvanite {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view pk_suffixes[] = {"pk"sv};
constexpr std::string_view tfm_suffixes[] = {"tfm"sv};
constexpr std::string_view afm_suffixes[] = {"afm"sv};
constexpr std::string_view bib_suffixes[] = {"bib"sv};
constexpr std::string_view bst_suffixes[] = {"bst"sv};
constexpr std::string_view cnf_suffixes[] = {"cnf"sv};
constexpr std::string_view fmt_suffixes[] = {"fmt"sv};
constexpr std::string_view map_suffixes[] = {"map"sv};
constexpr std::string_view ofm_suffixes[] = {"ofm"sv};
// The order is the search order: input_open_name_format appends these from left to right, so
// "x.ovf" is asked for before "x.vf".
constexpr std::string_view ovf_suffixes[] = {"ovf"sv, "vf"sv};
constexpr std::string_view pict_suffixes[] = {"pdf"sv, "jpg"sv, "eps"sv, "epsi"sv};
constexpr std::string_view tex_suffixes[] = {"tex"sv, "sty"sv, "cls"sv, "fd"sv, "aux"sv,
                                             "bbl"sv, "def"sv, "clo"sv, "ldf"sv};
constexpr std::string_view pro_suffixes[] = {"pro"sv};
constexpr std::string_view type1_suffixes[] = {"pfa"sv, "pfb"sv};
constexpr std::string_view vf_suffixes[] = {"vf"sv};
// Upper-case spellings stand beside the lower-case ones because a suffix is appended exactly as
// written here, with no case folding in the search.
constexpr std::string_view truetype_suffixes[] = {"ttf"sv, "ttc"sv, "TTF"sv, "TTC"sv, "dfont"sv};
constexpr std::string_view enc_suffixes[] = {"enc"sv};
constexpr std::string_view sfd_suffixes[] = {"sfd"sv};
constexpr std::string_view opentype_suffixes[] = {"otf"sv, "OTF"sv};

} // namespace

// The spans point at the constant arrays above, which live as long as the program, so a caller may
// keep the result. An empty span means the search asks for the plain name and then gives up. The
// switch has no default; a value outside the listed ones falls through to the internal error
// below.
std::span<const std::string_view> format_suffixes(InputFormat format) {
    switch (format) {
    case InputFormat::Pk: return pk_suffixes;
    case InputFormat::Tfm: return tfm_suffixes;
    case InputFormat::Afm: return afm_suffixes;
    case InputFormat::Bib: return bib_suffixes;
    case InputFormat::Bst: return bst_suffixes;
    case InputFormat::Cnf: return cnf_suffixes;
    case InputFormat::Format: return fmt_suffixes;
    case InputFormat::FontMap: return map_suffixes;
    case InputFormat::Ofm: return ofm_suffixes;
    case InputFormat::Ovf: return ovf_suffixes;
    case InputFormat::Pict: return pict_suffixes;
    case InputFormat::Tex: return tex_suffixes;
    case InputFormat::TexPsHeader: return pro_suffixes;
    case InputFormat::Type1: return type1_suffixes;
    case InputFormat::Vf: return vf_suffixes;
    case InputFormat::TrueType: return truetype_suffixes;
    // These kinds have no suffix list, so input_open_name_format asks the provider once, with the
    // name as given.
    case InputFormat::ProgramData:
    case InputFormat::MiscFonts:
    case InputFormat::Cmap:
    case InputFormat::TexAsNamed: return {};
    case InputFormat::Enc: return enc_suffixes;
    case InputFormat::Sfd: return sfd_suffixes;
    case InputFormat::OpenType: return opentype_suffixes;
    case InputFormat::PkAlt: return pk_suffixes;
    }
    // Reached when an integer that matches no case was cast to InputFormat. It ends the process
    // rather than searching with a wrong list.
    bridge_internal_error("a known input format code");
}

std::string SystemRequestError::message() const {
    switch (case_) {
    case Case::NotImplemented: return "not implemented by this driver";
    case Case::NotAllowed: return "not allowed by this driver";
    case Case::Failed: return "execution of the request failed";
    }
    return {};
}

std::string SystemRequestError::debug() const {
    switch (case_) {
    case Case::NotImplemented: return "NotImplemented";
    case Case::NotAllowed: return "NotAllowed";
    case Case::Failed: return "Failed";
    }
    return {};
}

// Copies the text out of the shared C buffer, which the next formatted message overwrites. The
// strnlen bound of 1024 matches message_capacity in bridge_stubs.cpp, so the scan stays inside the
// buffer even without a terminator. Decoding is lossy because cutting at a byte count can split a
// multi-byte character.
EngineAbortedError EngineAbortedError::new_with_details() {
    const char* buffer = _ovbc_get_error_message();
    return EngineAbortedError(from_utf8_lossy(std::string_view(buffer, ::strnlen(buffer, 1024))));
}

// Marks a run as aborted when the caller has no text at hand. In the C tests run_engine returns
// this one, yet the error that comes out of with_global_lock carries the real message.
EngineAbortedError EngineAbortedError::new_abort_indicator() {
    return EngineAbortedError("[failed to extract detailed error message]");
}

std::string EngineAbortedError::debug() const { return "EngineAbortedError { message: \"" + message_ + "\" }"; }

// A function-local static gives one mutex for the process, built on first use in a thread-safe
// way. The current state, jump target and message buffers in bridge_stubs.cpp are plain globals
// without a lock of their own, so two runs at once would overwrite each other's.
std::mutex& engine_lock() {
    static std::mutex lock;
    return lock;
}

// Does not return. The argument completes "expected ...", so it must name the condition that
// should have held, as in "valid handle". The death tests match on these texts.
void bridge_internal_error(const char* what) {
    std::fprintf(stderr, "internal error in the engine bridge: expected %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// ---------------------------------------------------------------- state

CoreBridgeState::CoreBridgeState(DriverHooks& hooks, StatusBackend& status, bool shell_escape_forbidden)
    : hooks_(&hooks), status_(&status), shell_escape_forbidden_(shell_escape_forbidden) {}

// Handles still open at this point are dropped without going through input_close or output_close,
// so the hooks get no close event for them. An aborted run ends this way.
CoreBridgeState::~CoreBridgeState() = default;

// Recursive, so a thread that already holds it can lock it again without deadlock.
std::recursive_mutex& CoreBridgeState::global_state_lock() {
    static std::recursive_mutex lock;
    return lock;
}

// Works between ovbc_global_engine_enter and ovbc_global_engine_exit, when the C side has a state
// registered. Outside that span the pointer is null and the process ends.
CoreBridgeState& CoreBridgeState::current_global_state() {
    ov_core_bridge_state* state = _ovbc_get_core_state();
    if (!state) bridge_internal_error("Currently within an engine context in C");
    return from_c(state);
}

// Asks for the exact name first and then for the name with each suffix in turn: "four" as Tex
// tries "four", then "four.tex", "four.sty" and so on. The search goes on solely while the answer
// is "not available". A real error on one candidate is returned at once, so a broken file is not
// hidden by a later match.
OpenResult<InputWithPath> CoreBridgeState::input_open_name_format(std::string_view name, InputFormat format) {
    IoProvider& io = hooks_->io();
    // Format files go through their own provider call, which gives no absolute path, hence the
    // nullopt. The sole second try is the name plus ".fmt".
    if (format == InputFormat::Format) {
        auto as_input = [](InputHandle h) { return InputWithPath{std::move(h), std::nullopt}; };
        auto r = io.input_open_format(name, *status_);
        // An error also takes this exit: map converts a found handle and passes the error on
        // unchanged.
        if (!r.is_not_available()) return std::move(r).map(as_input);
        return io.input_open_format(std::string(name) + ".fmt", *status_).map(as_input);
    }
    auto suffixes = format_suffixes(format);
    auto r = io.input_open_name_with_abspath(name, *status_);
    if (!r.is_not_available()) return r;
    for (std::string_view suffix : suffixes) {
        std::string candidate(name);
        candidate += '.';
        candidate += suffix;
        auto s = io.input_open_name_with_abspath(candidate, *status_);
        if (!s.is_not_available()) return s;
    }
    return NotAvailable{};
}

// Returns a handle number counted from 1; 0 means nothing was opened. A missing file is an
// ordinary answer and stays silent, while a failed open adds a warning. Both give 0, so the caller
// tells them apart by the status messages alone.
std::size_t CoreBridgeState::input_open(std::string_view name, InputFormat format, bool gzip) {
    std::string normalized = normalize_tex_path(name);
    auto r = input_open_name_format(normalized, format);
    if (r.is_not_available()) return 0;
    if (r.is_err()) {
        status_->warning("open of input " + normalized + " failed", r.error());
        return 0;
    }
    InputWithPath found = std::move(r).value();
    if (gzip) {
        // The origin has to be read before into_inner moves the stream out of the handle, since
        // the new handle needs it.
        unsigned origin = found.handle.origin();
        auto stream = std::move(found.handle).into_inner();
        // The rebuilt handle carries the normalized name that was asked for, without any suffix
        // the search added: "g" found as "g.tex" is still named "g".
        found.handle = InputHandle(normalized, std::make_unique<GzipSource>(std::move(stream)), origin);
    }
    // Slots are appended and, on close, emptied but not removed. The new size is therefore the new
    // handle's number, and earlier numbers keep their meaning.
    inputs_.emplace_back(std::move(found.handle));
    // Overwritten even when the provider gave no path, so opening a format file clears the path of
    // the input before it.
    last_input_abspath_ = std::move(found.abspath);
    return inputs_.size();
}

// Unlike input_open, a missing input is reported here as an error, because a run cannot do without
// its primary input. The handle shares the numbering of the other inputs.
std::size_t CoreBridgeState::input_open_primary() {
    auto r = hooks_->io().input_open_primary_with_abspath(*status_);
    if (r.is_not_available()) {
        status_->error("primary input not available (?!)");
        return 0;
    }
    if (r.is_err()) {
        status_->error("open of primary input failed", r.error());
        return 0;
    }
    InputWithPath found = std::move(r).value();
    inputs_.emplace_back(std::move(found.handle));
    last_input_abspath_ = std::move(found.abspath);
    return inputs_.size();
}

// Turns a handle number into its slot, n - 1. Zero is tested first because n - 1 would wrap
// around. A number past the end and one already closed both end the process, so callers get a live
// handle or do not return.
InputHandle& CoreBridgeState::get_input(std::size_t n) {
    if (n == 0) bridge_internal_error("valid handle");
    if (n > inputs_.size() || !inputs_[n - 1]) bridge_internal_error("an open input handle of this run");
    return *inputs_[n - 1];
}

// Succeeds when the whole buffer was filled. Asking for 10 bytes of a 4-byte input is an error,
// not a short read.
Expected<void> CoreBridgeState::input_read(std::size_t n, std::span<uint8_t> buffer) {
    return get_input(n).read_exact(buffer);
}

// A result of 0 can mean an empty input or an unknown size; the second case also leaves a warning.
// Gzip streams are such a case.
uint64_t CoreBridgeState::input_get_size(std::size_t n) {
    auto size = get_input(n).get_size();
    if (!size) {
        status_->warning("failed to get the size of an input", size.error());
        return 0;
    }
    return *size;
}

// Returns true on failure. The handle is moved out and its slot emptied before anything can go
// wrong, so a second close of the same number stops in get_input.
bool CoreBridgeState::input_close(std::size_t n) {
    InputHandle handle = std::move(get_input(n));
    inputs_[n - 1].reset();
    // Reads what the engine left unread, so that the digest covers the whole input. After one byte
    // of "\bye" the event still carries the digest of the four bytes.
    auto scanned = handle.scan_remainder();
    if (!scanned) status_->warning("error closing out input " + handle.name(), scanned.error());
    // Consumes the handle, so the warning above must take the name first. The close event is sent
    // even if the scan failed.
    auto [name, digest] = std::move(handle).into_name_digest();
    hooks_->event_input_closed(std::move(name), digest, *status_);
    return !scanned;
}

// Numbers outputs from 1 in a table separate from the inputs, so an input and an output can both
// be handle 1. As in input_open, 0 covers both "not available" (silent) and a failed open
// (warning).
std::size_t CoreBridgeState::output_open(std::string_view name, bool gzip) {
    IoProvider& io = hooks_->io();
    std::string normalized = normalize_tex_path(name);
    auto r = io.output_open_name(normalized);
    if (r.is_not_available()) return 0;
    if (r.is_err()) {
        status_->warning("open of output " + normalized + " failed", r.error());
        return 0;
    }
    OutputHandle handle = std::move(r).value();
    if (gzip) {
        // The name must be copied before into_inner moves the handle's contents away. Here the
        // provider's own name is kept, where input_open uses the normalized one.
        std::string copied = handle.name();
        auto sink = std::move(handle).into_inner();
        handle = OutputHandle(std::move(copied), std::make_unique<GzipSink>(std::move(sink), 6));
    }
    outputs_.emplace_back(std::move(handle));
    return outputs_.size();
}

std::size_t CoreBridgeState::output_open_stdout() {
    auto r = hooks_->io().output_open_stdout();
    if (r.is_not_available()) return 0;
    if (r.is_err()) {
        status_->warning("open of stdout failed", r.error());
        return 0;
    }
    outputs_.emplace_back(std::move(r).value());
    return outputs_.size();
}

OutputHandle& CoreBridgeState::get_output(std::size_t n) {
    if (n == 0) bridge_internal_error("valid handle");
    if (n > outputs_.size() || !outputs_[n - 1]) bridge_internal_error("an open output handle of this run");
    return *outputs_[n - 1];
}

// True means failure, the reverse of what the underlying call reports.
bool CoreBridgeState::output_write(std::size_t n, std::span<const uint8_t> bytes) {
    auto r = get_output(n).write_all(bytes);
    if (!r) {
        status_->warning("write failed", r.error());
        return true;
    }
    return false;
}

// Empties the slot first, as input_close does, so the number is dead even if the flush fails. The
// flush comes before the digest is taken, and the close event is sent whether or not it worked.
// Returns true on failure.
bool CoreBridgeState::output_close(std::size_t n) {
    OutputHandle handle = std::move(get_output(n));
    outputs_[n - 1].reset();
    auto flushed = handle.flush();
    if (!flushed) status_->warning("error when closing output " + handle.name(), flushed.error());
    auto [name, digest] = std::move(handle).into_name_digest();
    hooks_->event_output_closed(std::move(name), digest);
    return !flushed;
}

} // namespace orvanite
