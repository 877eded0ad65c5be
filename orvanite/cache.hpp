// The per-user cache of the Orvanite compiler, filled from a directory of TeX
// support files (the bundle source; `ORVANITE_BUNDLE_DIR`, by default the
// directory the README's set-up commands fill).
//
// Listing the source costs a status call per file (130,000 of them with the
// large font collection), so a run lists it only when it may have changed:
// the check file (bundles/checks/<bundle URL>) records what the last listing saw
// of the source directory itself (its identity, modification and change
// times, and the layout script's stamp) with the digest and the index it
// gave. Adding, removing or renaming a file changes the directory's times;
// a file edited in place does not, which is why `orvanite -X bundle check`
// lists the source anew, as touching the directory does.
//
// The cache holds, for the default bundle URL, the entries that
// orvanite/cache_layout.hpp lays out: the digest file and the lock beside
// it, the data directory with the files compiles have used, the index
// listing every file of the source, and the prepared LaTeX format. The
// digest identifies the source's content, so a changed source gives a new
// data directory and a new format. Every file is written under a temporary
// name and renamed into place, so two processes can fill the cache at once,
// and writable by the user alone. A cache this process may not write (a
// shared one of root's, or one made read-only) is used as it is: the lock is
// left as it was, and what the cache lacks is an error that says what to do.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvanite/app_dirs.hpp"
#include "orvanite/cache_layout.hpp"
#include "orvanite/error.hpp"
#include "orvanite/status.hpp"
#include "records/index_names.hpp"

namespace orvanite {

std::filesystem::path default_bundle_source();

class OrvaniteCache {
public:
    // Checks the source against the cache and repairs what is missing or
    // malformed (digest file, lock, index, data directory). With
    // `need_format`, also dumps the LaTeX format when it is missing. Files
    // of the source that the index cannot list are left out, with one
    // warning to `status` when the index is made.
    // With `relist`, the source is listed even when the check file says it
    // is unchanged.
    static Expected<OrvaniteCache> prepare(bool need_format, StatusBackend& status, bool relist = false);

    const std::filesystem::path& source() const { return source_; }
    const CachedBundle& bundle() const { return bundle_; }
    // Whether `name` is a file of the source that a listing would take
    // into the index (asked of the source itself, one status call).
    bool lists(const std::string& name) const;
    // The base name of the support file `name` names: `name` when it is a
    // listed file, and for a name with a folder (`han/han56.pgf`) the file
    // of the TeX tree whose path it ends (from the index).
    std::optional<std::string> bundle_name(std::string_view name) const;
    // How many files the index lists, when this run listed the source.
    std::optional<std::size_t> listed() const { return listed_; }
    // Copies one listed file from the source into the data directory (when
    // not there yet) and gives it there, open as it was checked.
    Expected<app_dirs::CacheFile> fetch(std::string_view name) const;
    // Rebuilds the format (after it failed to load).
    Expected<void> rebuild_format() const;

private:
    // Makes the folder of the bundle's fonts for lookups by name when it
    // is missing, and names it to the engine's font lookup.
    void prepare_fonts() const;
    // Whether the format is a non-empty file only the user can change.
    bool format_usable() const;
    Expected<void> dump_format() const;

    std::filesystem::path source_;
    CachedBundle bundle_;
    std::optional<std::size_t> listed_;
    // The index's names, read at the first name with a folder.
    mutable std::shared_ptr<const records::IndexNames> names_;
};

// Sends the process's standard output to /dev/null while alive: the engine
// writes its terminal output there, and `bundle cat` owns standard output.
class QuietStdout {
public:
    QuietStdout();
    ~QuietStdout();
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_ = -1;
};

} // namespace orvanite
