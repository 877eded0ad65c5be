// The two input layers of a compile that read from disk: the project
// directory (which remembers names it did not find, so later passes do not
// look again) and the Orvanite compiler's cached support bundle (which keeps
// small bundle files in memory across passes, records every name asked for,
// and raises a failure flag that makes the compile fall back when a bundle
// file cannot be served).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "orvanite/io.hpp"
#include "records/auxiliary.hpp"
#include "records/index_names.hpp"

namespace velotype {

// The shared bytes of one bundle file held in memory, read through its own
// position.
class Package final : public orvanite::InputFeatures {
public:
    Package(std::shared_ptr<const std::vector<uint8_t>> bytes, int64_t mtime) : source_(bytes), mtime_(mtime) {}
    orvanite::Expected<std::size_t> read(std::span<uint8_t> buffer) override { return source_.read(buffer); }
    orvanite::Expected<uint64_t> get_size() override { return source_.get_size(); }
    orvanite::Expected<uint64_t> try_seek(orvanite::SeekFrom target) override;
    orvanite::Expected<std::optional<int64_t>> get_unix_mtime() override { return std::optional<int64_t>(mtime_); }

private:
    orvanite::MemorySource source_;
    int64_t mtime_;
};

class Cache final : public orvanite::IoProvider {
public:
    static constexpr uint64_t kPackageBudget = 16 * 1024 * 1024;
    static constexpr uint64_t kPackageMax = 2 * 1024 * 1024;

    // An error when the cache is unusable: a user configuration file, no
    // bundle, a stale or malformed lock, a malformed or empty index ("the
    // support-file cache is not ready"), or a cache that others could
    // change (the reason, of kind PermissionDenied).
    static orvanite::Expected<Cache> open();

    orvanite::OpenResult<orvanite::InputHandle> input_open_name(std::string_view name,
                                                                orvanite::StatusBackend& status) override;
    orvanite::OpenResult<orvanite::InputWithPath>
    input_open_name_with_abspath(std::string_view name, orvanite::StatusBackend& status) override;
    orvanite::OpenResult<orvanite::InputHandle> input_open_format(std::string_view name,
                                                                  orvanite::StatusBackend& status) override;
    orvanite::Expected<void> write_format(std::string_view name, std::span<const uint8_t> data,
                                          orvanite::StatusBackend& status) override;

    bool failed() const { return failed_; }
    // The first file that could not be served (the format's name for the
    // format), once `failed()`.
    const std::string& failed_name() const { return failed_name_; }
    const orvanite::DigestData& digest() const { return digest_; }
    // The folder of the bundle's fonts for lookups by name (it may not
    // exist yet: the compiler makes it).
    const std::filesystem::path& fonts_dir() const { return fonts_dir_; }
    std::map<std::string, records::InputKey>& dependencies() { return dependencies_; }
    uint64_t budget() const { return budget_; }

private:
    struct Held {
        std::shared_ptr<const std::vector<uint8_t>> bytes;
        int64_t mtime;
    };

    std::filesystem::path format_;
    std::filesystem::path data_dir_;
    std::filesystem::path fonts_dir_;
    records::IndexNames names_;
    std::unordered_map<std::string, Held> packages_;
    orvanite::DigestData digest_;
    std::map<std::string, records::InputKey> dependencies_;
    uint64_t budget_ = kPackageBudget;
    bool failed_ = false;
    std::string failed_name_;

    void fail(std::string_view name) {
        if (!failed_) failed_name_ = name;
        failed_ = true;
    }
};

// Parses a lock file's text: an optional "+" and ASCII digits within 64
// bits, white space trimmed at both ends.
std::optional<uint64_t> parse_unsigned_seconds(std::string_view text);

class Project final : public orvanite::IoProvider {
public:
    explicit Project(std::filesystem::path dir);
    orvanite::OpenResult<orvanite::InputHandle> input_open_name(std::string_view name,
                                                                orvanite::StatusBackend& status) override;
    orvanite::OpenResult<orvanite::InputWithPath>
    input_open_name_with_abspath(std::string_view name, orvanite::StatusBackend& status) override;
    orvanite::OpenResult<orvanite::InputHandle> input_open_format(std::string_view name,
                                                                  orvanite::StatusBackend& status) override;
    orvanite::Expected<void> write_format(std::string_view name, std::span<const uint8_t> data,
                                          orvanite::StatusBackend& status) override;
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    orvanite::FilesystemIo fs_;
    std::unordered_set<std::string> missed_;
};

// The input key of a project file the engine read, given the digest of what
// it read.
records::InputKey project_key(const std::filesystem::path& dir, const std::string& name,
                                const orvanite::DigestData& digest);
// The included-chapter key of a project .tex file as it is now, checked
// against `expected` when given.
std::optional<records::InputKey> chapter(const std::filesystem::path& dir, const std::string& name,
                                           const std::optional<orvanite::DigestData>& expected);

} // namespace velotype
