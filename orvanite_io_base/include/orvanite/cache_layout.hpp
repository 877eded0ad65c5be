// Where a bundle lies in the Orvanite compiler's per-user cache: the one
// layout that the compiler, which fills the cache, and velotype-compile and
// swiftleaf, which read it, share.
//
// For a bundle URL the cache holds, under the cache root:
//   bundles/hashes/<the URL as a file name>   the digest of the bundle's
//                                              content, one line of hex
//   bundles/hashes/<the same>.lock             (in place of the URL's own
//                                              extension) the time of the
//                                              last check, in seconds
//   bundles/data/<digest>/                     the files compiles have used
//   bundles/data/<digest>.index                every file of the bundle, one
//                                              "name size" line each
//   bundles/data/<digest>.fonts/               the bundle's OpenType and
//                                              TrueType fonts for lookups
//                                              by name: files/ (links to
//                                              them) and cache/ (fontconfig's)
//   formats/<digest>-latex-<serial>.fmt        the prepared LaTeX format
// The serial is the engine's format serial (orvanite/xetex_format.hpp); it
// names the default bundle's URL too, so an engine never meets a format
// another one dumped. Every directory is checked as the cache is
// (app_dirs::trusted_dir) and given resolved.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orvanite/error.hpp"
#include "orvanite/xetex_format.hpp"

namespace orvanite {

// The bundle relay's base URL (a setting: `ORVANITE_BUNDLE_RELAY`, else the
// value the build was configured with) and the default bundle's URL under it.
std::string relay_base_url();
std::string default_bundle_url();

// The most of a bundle index that is read: far beyond any real one (the
// whole TeX data, 17,000 files, lists in 500 KB). A longer index is a
// damaged cache, which the compiler rewrites.
inline constexpr std::size_t kBundleIndexLimit = 64 * 1024 * 1024;

// The digest file of the bundle at `url`, whether it exists or not; an
// error when the cache cannot be trusted.
Expected<std::filesystem::path> bundle_digest_file(std::string_view url);

// The cache entries of one bundle, as its digest file names them. Paths are
// given resolved, as they were checked (the data directory may be a link
// in the cache to the files elsewhere).
struct CachedBundle {
    std::filesystem::path data_dir;
    std::array<uint8_t, 32> digest{};
    std::filesystem::path digest_file;
    std::filesystem::path format_file;
    // The data directory's place in the cache with the extension "index".
    std::filesystem::path index_path;
    // The same with the extension "fonts" (it may not exist yet).
    std::filesystem::path fonts_dir;

    // The cache entries of the bundle at `url`; an error saying why there
    // are none, of kind PermissionDenied when the cache is refused because
    // others could change it (app_dirs::check_trusted_dir).
    static Expected<CachedBundle> locate(std::string_view url);
    static std::optional<CachedBundle> for_url(std::string_view url);
    // The file beside the digest file that holds the time of the last check.
    std::filesystem::path lock_file() const;
    std::filesystem::path index_file() const { return index_path; }
};

} // namespace orvanite
