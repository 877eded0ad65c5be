// Per-user directories of the Orvanite compiler: where its bundle
// configuration lives and where it caches bundles and prepared formats, plus
// the mapping of arbitrary text (a bundle URL) to one safe file-name part.
//
// `ORVANITE_CACHE_DIR`, when set (even empty), replaces the platform cache
// root; the directory asked for is then created, writable by the user
// alone.
//
// The cache holds the files every compile reads, so it is used only when no
// one but the user can change it: a cache directory (or one above it) or a
// cache file that another user owns or can write to is refused, as ssh
// refuses such key files. What is checked is what is used: directories are
// given resolved (no link on the way, which others could re-point after the
// check), and files are judged on the descriptor they are read through
// (`CacheFile`). A file that another process opens by its name (the format
// an engine loads, the program a fetch runs) is named only below a
// directory checked this way, where nobody else can replace it after its
// descriptor was judged.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvanite/error.hpp"

namespace orvanite::app_dirs {

Expected<std::filesystem::path> get_user_config();
// The cache root joined with `name`, resolved (`trusted_dir`); an error too
// when the root or that directory cannot be trusted (`check_trusted_dir`).
Expected<std::filesystem::path> get_user_cache_dir(std::string_view name);
std::string sanitize(std::string_view text);

// Refuses a directory of the cache that someone other than the user could
// change, and one below a directory that someone else could change: an
// error of kind PermissionDenied whose message says why and what to do.
// The directory must belong to the user (or root) and be writable by no one
// else; a directory above it may also be writable by others when it is
// sticky (/tmp), as they can add entries there but not replace ours. A
// group the user alone belongs to counts as the user. Parts of the path that
// do not exist yet are not looked at, and the first one that exists is
// judged as a directory above the cache unless it is the cache directory
// itself. Mode changes are advised only for what the user owns and is not
// sticky: a shared /tmp must stay as it is.
Expected<void> check_trusted_dir(const std::filesystem::path& dir);
// The same check, giving the directory resolved (links and "..") as it was
// checked: the path to use from then on.
Expected<std::filesystem::path> trusted_dir(const std::filesystem::path& dir);

// A file of the cache, open for reading on the descriptor it was judged on,
// which closes with it: its bytes, size and time are those of the file
// that was checked, whatever is put at its name afterwards.
class CacheFile {
public:
    CacheFile(CacheFile&& other) noexcept;
    CacheFile& operator=(CacheFile&& other) noexcept;
    CacheFile(const CacheFile&) = delete;
    CacheFile& operator=(const CacheFile&) = delete;
    ~CacheFile();

    int fd() const { return fd_; }
    // As the check found them.
    uint64_t size() const { return size_; }
    int64_t mtime_seconds() const { return mtime_; }
    // The whole file from where the descriptor stands, when it holds at
    // most `limit` bytes.
    Expected<std::string> read(std::size_t limit);
    // Hands the descriptor to a new owner (a FileSource), which closes it.
    int release();

private:
    friend Expected<CacheFile> open_cache_file(const std::filesystem::path& path);
    CacheFile(int fd, std::filesystem::path path, uint64_t size, int64_t mtime)
        : fd_(fd), path_(std::move(path)), size_(size), mtime_(mtime) {}

    int fd_ = -1;
    std::filesystem::path path_; // for messages
    uint64_t size_ = 0;
    int64_t mtime_ = 0;
};

// Opens a file of the cache for reading, without blocking and never through
// a link, and judges it on that descriptor: a regular file that belongs to
// the user (or root) and that no one else can write (a group the user alone
// belongs to counts as the user). A missing file, a link or anything but a
// regular file is an error of kind NotFound; one others could change, of
// kind PermissionDenied with the reason and what to do.
Expected<CacheFile> open_cache_file(const std::filesystem::path& path);
// The whole of such a file, when it holds at most `limit` bytes.
Expected<std::string> read_cache_file(const std::filesystem::path& path, std::size_t limit);

// Whether this process should write into the directory `dir`: its mode
// grants it to the user (the owner's, group's or others' bits, as for
// anyone but root: a cache made read-only on purpose stays so, even for
// root) and the system allows it (not a read-only mount).
bool may_write_into(const std::filesystem::path& dir);
// Creates `path` and its missing parents, writable by the user alone (mode
// 0755 less the umask), as every directory of the cache is made.
Expected<void> create_dir_all(const std::filesystem::path& path);

// Owner and mode of one directory, as stat gives them.
struct DirOwnership {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
};
// Why others than `user` could change the entries of a directory, or
// nothing: `group_only_user` says that no one but the user is in its group,
// `above` that it lies above the cache rather than in it.
std::optional<std::string> others_can_change(const DirOwnership& dir, uid_t user, bool group_only_user, bool above);

} // namespace orvanite::app_dirs
