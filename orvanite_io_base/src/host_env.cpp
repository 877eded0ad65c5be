#include "orvanite/host_env.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "orvanite/text.hpp"

namespace orvanite {

namespace {

// C's isspace in the "C" locale.
bool c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The mask is set and restored here, once, while static objects are made
// and no thread of ours runs yet; it serves only where /proc cannot say.
mode_t mask_at_start() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}
const mode_t kMaskAtStart = mask_at_start();

// The octal value of the "Umask:" line of /proc/self/status.
std::optional<mode_t> status_mask(std::string_view status) {
    constexpr std::string_view key = "\nUmask:";
    auto at = status.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = status.substr(at + key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    unsigned value = 0;
    std::size_t digits = 0;
    for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '7' && digits < 6; digits++)
        value = value * 8 + static_cast<unsigned>(rest[digits] - '0');
    if (digits == 0) return std::nullopt;
    return static_cast<mode_t>(value & 0777);
}

} // namespace

std::optional<int64_t> parse_source_date_epoch(std::string_view text, EpochSyntax syntax) {
    bool negative = false;
    if (syntax == EpochSyntax::CDecimal)
        while (!text.empty() && c_space(text.front())) text.remove_prefix(1);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    } else if (syntax == EpochSyntax::CDecimal && !text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    uint64_t secs = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (secs > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return std::nullopt;
        secs = secs * 10 + digit;
    }
    // Only zero survives a minus sign.
    if (negative && secs != 0) return std::nullopt;
    return static_cast<int64_t>(secs);
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::size_t limit) {
    // Opened without blocking: a FIFO in place of a cache file would
    // otherwise hold the caller until some writer came. Only a regular file
    // has a whole to read; anything else counts as unreadable.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    return read_whole_fd(fd, limit);
}

std::optional<std::string> read_whole_fd(int fd, std::size_t limit, bool* refused_memory) {
    if (refused_memory) *refused_memory = false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Too long already: nothing is read.
    if (static_cast<uint64_t>(st.st_size) > limit) return std::nullopt;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
    // One byte past the limit tells a file that has grown too long; the size
    // from fstat only sizes the buffer, since the file may change meanwhile.
    const std::size_t want = limit == SIZE_MAX ? limit : limit + 1;
    // A file larger than the memory left is unreadable like any other, not
    // the end of the program.
    try {
        std::string out;
        out.reserve(std::min<uint64_t>(static_cast<uint64_t>(st.st_size) + 1, want));
        char buf[65536];
        while (out.size() < want) {
            ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - out.size()));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::nullopt;
            }
            if (n == 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        if (out.size() > limit) return std::nullopt;
        return out;
    } catch (const std::bad_alloc&) {
        if (refused_memory) *refused_memory = true;
        return std::nullopt;
    }
}

mode_t file_creation_mask() {
    // Far more than the status of any process holds.
    if (auto status = read_whole_file("/proc/self/status", 1 << 16))
        if (auto mask = status_mask(*status)) return *mask;
    return kMaskAtStart;
}

std::optional<std::string> main_file_name_refusal(const std::filesystem::path& path) {
    if (is_valid_utf8(path.filename().string())) return std::nullopt;
    return "the main file's name `" + from_utf8_lossy(path.string()) +
           "` is not UTF-8 text, which TeX cannot take as a job name; rename the file";
}

} // namespace orvanite
