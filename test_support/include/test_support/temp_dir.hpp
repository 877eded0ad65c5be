// A fresh directory below the system's temporary directory, removed with
// everything in it when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace test_support {

// A new directory below the system's temporary directory, under a name no
// other run holds (a name made of the process id alone may be a left-over
// of another user's run, which this one can neither reuse nor remove); the
// caller removes it.
std::filesystem::path fresh_dir(std::string_view prefix);

class TempDir {
public:
    // `prefix` names the directory so that a left-over one says whose it is.
    explicit TempDir(std::string_view prefix = "orvanite-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }
    // Writes `contents` to `name` below the directory (making its parents)
    // and returns the file's path.
    std::filesystem::path write(const std::filesystem::path& name, std::string_view contents) const;
    std::filesystem::path write(const std::filesystem::path& name, std::span<const uint8_t> contents) const;

private:
    std::filesystem::path path_;
};

// A folder for the settings and caches of a whole test program, so that
// its tests touch neither the user's nor another run's: XDG_CONFIG_HOME
// names its config/ (an orvanite/ folder made in it) and
// ORVANITE_CACHE_DIR its cache/. Made at the first call, which names it
// after `prefix`, and removed when the program ends.
const std::filesystem::path& settings_and_cache_dir(std::string_view prefix);

// The bytes of a file; empty when it cannot be read, so that a test fails
// on what it expects of the contents.
std::string slurp(const std::filesystem::path& path);

// A file given mode `mode` (or, for 0, replaced by a link to a copy of
// itself at `kept`) while the object lives, as another user could leave a
// shared file; then put back in its place as a plain file of mode 0644.
class SpoiledFile {
public:
    SpoiledFile(std::filesystem::path file, mode_t mode, std::filesystem::path kept);
    ~SpoiledFile();
    SpoiledFile(const SpoiledFile&) = delete;
    SpoiledFile& operator=(const SpoiledFile&) = delete;

private:
    std::filesystem::path file_, kept_;
};

} // namespace test_support
