// Per-user directories of the Orvanite compiler: where its bundle
// configuration lives and where it caches bundles and prepared formats, plus
// the mapping of arbitrary text (a bundle URL) to one safe file-name part.
//
// `ORVANITE_CACHE_DIR`, when set (even empty), replaces the platform cache
// root; the directory asked for is then created.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "orvanite/error.hpp"

namespace orvanite::app_dirs {

Expected<std::filesystem::path> get_user_config();
Expected<std::filesystem::path> get_user_cache_dir(std::string_view name);
std::string sanitize(std::string_view text);

} // namespace orvanite::app_dirs
