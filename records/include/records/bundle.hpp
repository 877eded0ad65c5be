// The cached support bundle: finding it and its prepared format in the
// Orvanite compiler's per-user cache (laid out as orvanite/cache_layout.hpp
// says), listing its files from the index, reading them, and having the
// compiler fetch a listed file not yet in the cache. Every lookup answers
// "nothing" instead of an error; callers decide what nothing means.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "orvanite/app_dirs.hpp"
#include "orvanite/cache_layout.hpp"
#include "orvanite/error.hpp"
#include "records/index_names.hpp"

namespace records {

// The bundle the configuration (or the default URL) names, when its format
// file and data directory exist; an error of kind PermissionDenied when the
// cache is refused because others could change it.
orvanite::Expected<orvanite::CachedBundle> preview_bundle();
std::optional<orvanite::CachedBundle> find_preview_bundle();

struct Files {
    std::filesystem::path data_dir;
    std::filesystem::path format_file;
    IndexNames names;
    // The bundle's fonts for lookups by name (orvanite makes the folder).
    std::filesystem::path fonts_dir;
};

class Bundle {
public:
    static std::shared_ptr<Bundle> open();

    const std::filesystem::path& compiler() const { return compiler_; }
    // Shared, not copied: the index names every file of the bundle, and
    // every file request of an engine asks for it.
    std::shared_ptr<const Files> files();
    // Why the last `files` found nothing, when the reason is a cache that
    // others could change (a message that says what to do); empty
    // otherwise.
    std::string refusal() const;
    // Where an engine reads a bundle file: a plain file that nobody but the
    // user can change, in the checked data directory.
    std::optional<std::filesystem::path> path(std::string_view name);
    // The bytes of a bundle file (font metrics), held for the life of the
    // bundle; nothing for a file beyond `read_limit`.
    std::shared_ptr<const std::string> read(std::string_view name);
    static constexpr std::size_t read_limit = 64 * 1024 * 1024;
    bool selection_changed();

    // How many fetches so far could not start the outside compiler at all
    // (not found, not executable), and why the last one could not. A caller
    // compares the count before and after its work to say so once.
    uint64_t fetch_failures() const { return fetch_failures_.load(); }
    std::string fetch_failure() const;

private:
    // The bundle file `name`, open on the descriptor it was checked on;
    // fetched first when it is listed but missing or not fit to use.
    std::optional<orvanite::app_dirs::CacheFile> open_file(std::string_view name);

    std::filesystem::path compiler_;
    std::atomic<uint64_t> fetch_failures_{0};
    mutable std::mutex failure_mutex_;
    std::string failure_;
    mutable std::mutex files_mutex_;
    std::shared_ptr<const Files> files_;
    std::string refusal_;
    std::mutex reads_mutex_;
    std::map<std::string, std::shared_ptr<const std::string>> reads_;
};

namespace bundle {
// One of the system's programs, found as an installation or a build tree
// lays them out: the value of the environment variable `variable` when it
// is set (even empty); else `private_copy` when given and executable; else
// an executable `name` beside the running program `self`; else the build
// tree's `name`/`name` one folder above it (the programs sit in sibling
// folders of a build); else the bare `name`, for the search path.
std::filesystem::path find_program(std::string_view name, const char* variable, const std::filesystem::path& self,
                                   const std::optional<std::filesystem::path>& private_copy = std::nullopt);
// The outside compiler's program, for `swiftleaf` and `velotype-compile`
// alike: "orvanite", set by `VELOTYPE_ORVANITE_BIN`.
std::filesystem::path find_orvanite(const std::filesystem::path& self,
                                    const std::optional<std::filesystem::path>& private_copy = std::nullopt);
// The resident engine every engine child of `swiftleaf` runs: "emberset",
// set by `SWIFTLEAF_ENGINE`.
inline constexpr const char* kEngineVariable = "SWIFTLEAF_ENGINE";
std::filesystem::path find_engine(const std::filesystem::path& self);
// The path of the running program; empty when it cannot be determined.
std::filesystem::path running_program();
std::filesystem::path cache_dir();
// The private copy of the outside compiler, `cache_dir()`/bin/orvanite
// resolved, when it is a file that nobody but the user (or root) can change
// in folders nobody else can change; nothing otherwise.
std::optional<std::filesystem::path> private_compiler();

// The names of a bundle index's text: the name before the first space of
// each line. None when the text is not UTF-8. (The index is read with
// orvanite::app_dirs::read_cache_file, at most orvanite::kBundleIndexLimit
// bytes.)
std::optional<IndexNames> parse_index(std::string text);
} // namespace bundle

} // namespace records
