// Small host services that every program needs the same way: the build
// date from SOURCE_DATE_EPOCH, the whole bytes of a file and the file mode
// creation mask. Each caller
// decides what an unset or a malformed value means for it; these only
// read and parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace orvanite {

// The environment variable that fixes the build date for reproducible
// output, in whole seconds since 1970.
inline constexpr const char* kSourceDateEpoch = "SOURCE_DATE_EPOCH";

// How a program reads SOURCE_DATE_EPOCH's text. The programs grew up with
// two readings and scripts depend on both, so each keeps its own.
enum class EpochSyntax {
    // An optional single leading "+", then one or more ASCII digits, no
    // blanks (compile and emberset).
    Unsigned,
    // A decimal number as C reads a long long: leading white space and a
    // sign allowed, nothing after the digits, and not negative ("-0" is
    // zero) (the converter and orvanite's commands).
    CDecimal,
};

// SOURCE_DATE_EPOCH's text as seconds, within the signed 64-bit range.
// Anything the syntax does not admit (empty, letters, a negative value,
// overflow) gives nothing.
std::optional<int64_t> parse_source_date_epoch(std::string_view text, EpochSyntax syntax = EpochSyntax::Unsigned);

// The largest number of seconds a clock that counts nanoseconds in 64 bits
// (std::chrono::system_clock here) can hold.
inline constexpr int64_t kMaxClockSeconds = INT64_MAX / 1000000000;

// A whole file's bytes; nothing when it cannot be opened or read, is not a
// regular file (a FIFO or a device is never waited on), holds more than
// `limit` bytes (then at most limit + 1 bytes are read), or does not fit in
// the memory left. A file that another program or user controls gets a
// limit: the whole of it is held in memory.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::size_t limit = SIZE_MAX);
// The same for a file already open on `fd` (left open), read from where it
// stands; `refused_memory`, when given, tells a file that did not fit in
// the memory left from one that is unreadable otherwise.
std::optional<std::string> read_whole_fd(int fd, std::size_t limit = SIZE_MAX, bool* refused_memory = nullptr);

// How much of a file that holds one number or one digest (a lock, a digest
// file) is read: far more than any well-formed one needs.
inline constexpr std::size_t small_file_limit = 4096;

// The process's file mode creation mask, learnt without changing it. The
// mask belongs to the whole process: setting it to learn it (umask(0), then
// back) would give a file or a directory that another thread creates in
// that moment the permissions of no mask at all. Read from the kernel's
// status of the process; where /proc is not mounted, the mask the process
// started with.
mode_t file_creation_mask();

// Why a compile refuses the main file `path` (as the user named it) before
// it starts, or nothing. TeX takes the job's name, and every file it writes
// under it, as characters: a file name that is not UTF-8 text (saved under
// Latin-1, say) would turn into other names on the way.
std::optional<std::string> main_file_name_refusal(const std::filesystem::path& path);

// TeX's closing line in the transcript of a run that shipped out no page
// (a document with nothing between \begin{document} and \end{document}),
// and what a compile says then: it has no PDF to give, and fails.
inline constexpr std::string_view kTexNoPages = "No pages of output.";
inline constexpr std::string_view kNoPagesError = "the document has no pages: TeX wrote \"No pages of output.\"";

} // namespace orvanite
