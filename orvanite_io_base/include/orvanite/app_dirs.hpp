// Per-user directories of the Orvanite compiler: where its bundle
// configuration lives and where it caches bundles and prepared formats, plus
// the mapping of arbitrary text (a bundle URL) to one safe file-name part.
//
// `ORVANITE_CACHE_DIR`, when set (even empty), replaces the platform cache
// root; the directory asked for is then created.
//
// The cache holds the files every compile reads, so it is used only when no
// one but the user can change it: a cache directory (or one above it) that
// another user owns or can write to is refused, as ssh refuses such key
// files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orvanite/error.hpp"

namespace orvanite::app_dirs {

Expected<std::filesystem::path> get_user_config();
// The cache root joined with `name`; an error too when the root or that
// directory cannot be trusted (`check_trusted_dir`).
Expected<std::filesystem::path> get_user_cache_dir(std::string_view name);
std::string sanitize(std::string_view text);

// Refuses a directory of the cache that someone other than the user could
// change, and one below a directory that someone else could change: an
// error of kind PermissionDenied whose message says why and what to do.
// The directory must belong to the user (or root) and be writable by no one
// else; a directory above it may also be writable by others when it is
// sticky (/tmp), as they can add entries there but not replace ours. A
// group the user alone belongs to counts as the user. Parts of the path that
// do not exist yet are not looked at.
Expected<void> check_trusted_dir(const std::filesystem::path& dir);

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
