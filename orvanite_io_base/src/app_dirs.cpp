// Per-user configuration and cache directories of the Orvanite compiler.
//
// macOS keeps them under ~/Library with the identifier
// "OrvaniteProject.Orvanite"; elsewhere the XDG rules apply with the
// directory name "orvanite".
#include "orvanite/app_dirs.hpp"

#include "orvanite/text.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace orvanite::app_dirs {

namespace fs = std::filesystem;

namespace {

struct ProjectDirs {
    fs::path config;
    fs::path cache;
};

std::optional<fs::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
    return std::nullopt;
}

std::optional<ProjectDirs> compute_project_dirs() {
    auto home = home_dir();
    if (!home) return std::nullopt;
#if defined(__APPLE__)
    const char* id = "OrvaniteProject.Orvanite";
    return ProjectDirs{*home / "Library" / "Application Support" / id, *home / "Library" / "Caches" / id};
#else
    auto xdg = [&](const char* var, const char* fallback) {
        const char* v = std::getenv(var);
        // XDG: a relative value is invalid and ignored.
        if (v && *v == '/') return fs::path(v);
        return *home / fallback;
    };
    return ProjectDirs{xdg("XDG_CONFIG_HOME", ".config") / "orvanite", xdg("XDG_CACHE_HOME", ".cache") / "orvanite"};
#endif
}

// Computed once per process, absent or not.
const std::optional<ProjectDirs>& project_dirs() {
    static const std::optional<ProjectDirs> dirs = compute_project_dirs();
    return dirs;
}

Error no_standard_dirs() { return Error::io(IoKind::NotFound, "Unable to find standard directories for platform"); }

// Creates a directory and its missing parents with mode 0777 (less the umask).
Expected<void> create_dir_all(const fs::path& path) {
    if (path.empty()) return {};
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Error::from_errno(EEXIST, "cannot create directory `" + path.string() + "`: a file is in the way");
    }
    if (path.has_parent_path() && path.parent_path() != path) {
        if (auto r = create_dir_all(path.parent_path()); !r) return r;
    }
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        return Error::from_errno(errno).context("cannot create directory `" + path.string() + "`");
    return {};
}

} // namespace

Expected<fs::path> get_user_config() {
    const auto& dirs = project_dirs();
    if (!dirs) return no_standard_dirs();
    return dirs->config;
}

Expected<fs::path> get_user_cache_dir(std::string_view name) {
    if (const char* root = std::getenv("ORVANITE_CACHE_DIR")) {
        fs::path dir = fs::path(root) / fs::path(name);
        if (auto r = create_dir_all(dir); !r) return std::move(r).error();
        return dir;
    }
    const auto& dirs = project_dirs();
    if (!dirs) return no_standard_dirs();
    return dirs->cache / fs::path(name);
}

std::string sanitize(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    bool first = true;
    while (i < text.size()) {
        uint32_t cp = next_utf8_scalar(text, &i);
        bool keep = (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '_' ||
                    cp == '-' || cp == ' ' || (cp == '.' && !first);
        if (keep) {
            out.push_back(static_cast<char>(cp));
        } else {
            out += ',' + std::to_string(cp) + ',';
        }
        first = false;
    }
    return out;
}

} // namespace orvanite::app_dirs
