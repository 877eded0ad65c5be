// The cached support bundle: finding it and its prepared format in the
// Orvanite compiler's per-user cache, listing its files from the index,
// reading them, and having the compiler fetch a listed file not yet in the
// cache. Every lookup answers "nothing" instead of an error; callers decide
// what nothing means.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace swiftleaf {

inline constexpr int kFormatSerial = 33;

// The bundle relay's base URL (a setting: `ORVANITE_BUNDLE_RELAY`, else the
// value the build was configured with) and the default bundle's URL under it.
std::string relay_base_url();
std::string default_bundle_url();

struct CachedBundle {
    std::filesystem::path data_dir;
    std::array<uint8_t, 32> digest{};
    std::filesystem::path digest_file;
    std::filesystem::path format_file;

    static std::optional<CachedBundle> for_url(std::string_view url);
    // The bundle the configuration (or the default URL) names, when its
    // format file and data directory exist.
    static std::optional<CachedBundle> for_preview();
    // The file beside the digest file that holds the time of the last check.
    std::filesystem::path lock_file() const;
    std::filesystem::path index_file() const;
};

struct Files {
    std::filesystem::path data_dir;
    std::filesystem::path format_file;
    std::set<std::string> names;
};

class Bundle {
public:
    static std::shared_ptr<Bundle> open();

    const std::filesystem::path& compiler() const { return compiler_; }
    std::optional<Files> files();
    std::optional<std::filesystem::path> path(std::string_view name);
    std::shared_ptr<const std::string> read(std::string_view name);
    bool selection_changed();

private:
    std::filesystem::path compiler_;
    std::mutex files_mutex_;
    std::optional<Files> files_;
    std::mutex reads_mutex_;
    std::map<std::string, std::shared_ptr<const std::string>> reads_;
};

namespace bundle {
std::filesystem::path find_orvanite();
std::filesystem::path cache_dir();

// Reads a bundle index: the name before the first space of each line.
// None when the file cannot be read or is not UTF-8.
std::optional<std::set<std::string>> read_index(const std::filesystem::path& index);
} // namespace bundle

// A whole file's bytes; none when it cannot be opened or read, is not a
// regular file (a FIFO or a device is never waited on), or holds more than
// `limit` bytes (then only limit + 1 bytes are read).
std::optional<std::string> read_whole(const std::filesystem::path& p, std::size_t limit = SIZE_MAX);

// How much of a file that holds one number or one digest (the lock, the
// digest file) is read: far more than any well-formed one needs.
inline constexpr std::size_t small_file_limit = 4096;

} // namespace swiftleaf
