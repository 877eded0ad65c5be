// The bundle layout of the Orvanite compiler's per-user cache.
#include "orvanite/cache_layout.hpp"

#include <cctype>
#include <cstdlib>

#include "orvanite/app_dirs.hpp"
#include "orvanite/host_env.hpp"
#include "orvanite/io.hpp"

#ifndef ORVANITE_BUNDLE_RELAY_URL
#define ORVANITE_BUNDLE_RELAY_URL "https://bundles.orvanite.invalid"
#endif

namespace orvanite {

namespace fs = std::filesystem;

std::string relay_base_url() {
    if (const char* v = std::getenv("ORVANITE_BUNDLE_RELAY"); v && *v) return v;
    return ORVANITE_BUNDLE_RELAY_URL;
}

std::string default_bundle_url() {
    return relay_base_url() + "/default_bundle_v" + std::to_string(kFormatSerial) + ".tar";
}

namespace {

// The cache's "bundles" directory and the digest files' directory in it,
// checked and resolved.
struct BundleDirs {
    fs::path bundles;
    fs::path hashes;
};

Expected<BundleDirs> bundle_dirs() {
    auto bundles = app_dirs::get_user_cache_dir("bundles");
    if (!bundles) return std::move(bundles).error();
    // The digest files and the bundles' files lie in directories of their
    // own, which must be the user's alone as well, and are used as checked.
    auto hashes = app_dirs::trusted_dir(*bundles / "hashes");
    if (!hashes) return std::move(hashes).error();
    return BundleDirs{std::move(*bundles), std::move(*hashes)};
}

} // namespace

Expected<fs::path> bundle_digest_file(std::string_view url) {
    auto dirs = bundle_dirs();
    if (!dirs) return std::move(dirs).error();
    return dirs->hashes / app_dirs::sanitize(url);
}

Expected<CachedBundle> CachedBundle::locate(std::string_view url) {
    auto dirs = bundle_dirs();
    if (!dirs) return std::move(dirs).error();
    CachedBundle b;
    b.digest_file = dirs->hashes / app_dirs::sanitize(url);
    auto text = app_dirs::read_cache_file(b.digest_file, small_file_limit);
    if (!text) {
        if (text.error().io_kind() == IoKind::PermissionDenied || out_of_memory(text.error()))
            return std::move(text).error();
        return Error::io(IoKind::NotFound, "no bundle for `" + std::string(url) + "` in the cache");
    }
    std::string_view t = *text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    auto digest = DigestData::from_str(t);
    if (!digest) return Error::msg("the cache entry `" + b.digest_file.string() + "` holds no digest");
    b.digest = digest->bytes;
    const std::string hex = digest->to_string();
    // The index lies beside the data directory's place in the cache, also
    // when that place is a link to the files elsewhere.
    auto all_data = app_dirs::trusted_dir(dirs->bundles / "data");
    if (!all_data) return std::move(all_data).error();
    b.index_path = *all_data / (hex + ".index");
    b.fonts_dir = *all_data / (hex + ".fonts");
    auto data = app_dirs::trusted_dir(*all_data / hex);
    if (!data) return std::move(data).error();
    b.data_dir = *data;
    auto formats = app_dirs::get_user_cache_dir("formats");
    if (!formats) return std::move(formats).error();
    b.format_file = *formats / (hex + "-latex-" + std::to_string(kFormatSerial) + ".fmt");
    return b;
}

std::optional<CachedBundle> CachedBundle::for_url(std::string_view url) {
    auto b = locate(url);
    if (!b) return std::nullopt;
    return std::move(*b);
}

fs::path CachedBundle::lock_file() const {
    fs::path p = digest_file;
    p.replace_extension("lock");
    return p;
}

} // namespace orvanite
