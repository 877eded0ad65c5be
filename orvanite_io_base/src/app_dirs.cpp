// Per-user configuration and cache directories of the Orvanite compiler.
//
// macOS keeps them under ~/Library with the identifier
// "OrvaniteProject.Orvanite"; elsewhere the XDG rules apply with the
// directory name "orvanite".
#include "orvanite/app_dirs.hpp"

#include "orvanite/host_env.hpp"
#include "orvanite/text.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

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

// Whether the user is the one member of group `gid`: listed as its only
// member, or holding it as the primary group of the user's own name, as
// systems that give each user a private group make them (members by
// primary group are not listed, so a shared primary group such as "users"
// does not count).
bool group_only_user(uid_t user, gid_t gid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> pw_buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw;
    passwd* pw_found = nullptr;
    if (::getpwuid_r(user, &pw, pw_buf.data(), pw_buf.size(), &pw_found) != 0 || !pw_found) return false;
    size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> gr_buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    group gr;
    group* gr_found = nullptr;
    // A group with many members may need a larger buffer.
    int err;
    while ((err = ::getgrgid_r(gid, &gr, gr_buf.data(), gr_buf.size(), &gr_found)) == ERANGE &&
           gr_buf.size() < (1u << 24))
        gr_buf.resize(gr_buf.size() * 2);
    if (err != 0 || !gr_found) return false;
    char** members = gr.gr_mem;
    if (members == nullptr || members[0] == nullptr)
        return pw.pw_gid == gid && std::string_view(gr.gr_name) == pw.pw_name;
    return members[1] == nullptr && std::string_view(members[0]) == pw.pw_name;
}

std::string octal_mode(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

} // namespace

std::optional<std::string> others_can_change(const DirOwnership& dir, uid_t user, bool group_only, bool above) {
    if (dir.owner != user && dir.owner != 0) return "belongs to another user (uid " + std::to_string(dir.owner) + ")";
    // Others may add entries to a sticky directory, but not remove or
    // rename ours; that is enough above the cache, not in it.
    if (above && (dir.mode & S_ISVTX)) return std::nullopt;
    if (dir.mode & S_IWOTH) return "can be written by other users (mode " + octal_mode(dir.mode) + ")";
    if ((dir.mode & S_IWGRP) && !group_only)
        return "can be written by the users of its group (gid " + std::to_string(dir.group) + ", mode " +
               octal_mode(dir.mode) + ")";
    return std::nullopt;
}

namespace {

constexpr std::string_view kFile = "the cache file";

// The refusal of a cache entry others could change, and what to do about
// it. Changing the mode is advised only for the user's own directory or
// file: a sticky folder that others share (/tmp) must stay writable to them,
// and one of root's is not the user's to change.
Error refusal(std::string_view what, const fs::path& named, const fs::path& at, bool above, const DirOwnership& own,
              const std::string& why) {
    // Appended piece by piece: a path joined to a literal in front of it
    // makes gcc 12 warn of an overlapping copy inside std::string.
    std::string text = std::string(what) + " `" + named.string() + "` is not used: ";
    if (above) {
        const std::string dir = at.string();
        text += "`";
        text += dir;
        text += "`, a directory above it,";
    } else {
        text += "it";
    }
    text += " " + why;
    text += what == kFile ? ", so what compiles read from it could be changed. "
                          : ", so the files compiles read from it could be replaced. ";
    if (own.owner == ::geteuid() && !(own.mode & S_ISVTX))
        text += "Make it writable by its owner alone (chmod go-w '" + at.string() +
                "'), or set ORVANITE_CACHE_DIR to a directory of your own.";
    else text += "Set ORVANITE_CACHE_DIR to a directory of your own.";
    return Error::io(IoKind::PermissionDenied, text);
}

} // namespace

Expected<fs::path> trusted_dir(const fs::path& dir) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(fs::absolute(dir, ec), ec);
    if (ec) return Error::from_errno(ec.value()).context("cannot check the cache directory `" + dir.string() + "`");
    const uid_t user = ::geteuid();
    for (fs::path at = real;; at = at.parent_path()) {
        // Only the directory itself is judged as the cache: the first one
        // that exists may lie above it (a sticky /tmp before the cache is
        // made there).
        const bool above = at != real;
        struct stat st;
        if (::stat(at.c_str(), &st) == 0) {
            DirOwnership own{st.st_uid, st.st_gid, st.st_mode};
            bool group_ok = (st.st_mode & S_IWGRP) && group_only_user(user, st.st_gid);
            if (auto why = others_can_change(own, user, group_ok, above))
                return refusal("the cache directory", dir, at, above, own, *why);
        } else if (errno != ENOENT) {
            return Error::from_errno(errno).context("cannot check the cache directory `" + at.string() + "`");
        }
        if (at.empty() || at == at.root_path() || at.parent_path() == at) break;
    }
    return real;
}

Expected<void> check_trusted_dir(const fs::path& dir) {
    auto real = trusted_dir(dir);
    if (!real) return std::move(real).error();
    return {};
}

CacheFile::CacheFile(CacheFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_), mtime_(other.mtime_) {}

CacheFile& CacheFile::operator=(CacheFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        size_ = other.size_;
        mtime_ = other.mtime_;
    }
    return *this;
}

CacheFile::~CacheFile() {
    if (fd_ >= 0) ::close(fd_);
}

Expected<std::string> CacheFile::read(std::size_t limit) {
    bool refused_memory = false;
    auto text = fd_ >= 0 ? read_whole_fd(fd_, limit, &refused_memory) : std::nullopt;
    const std::string why = "cannot read the cache file `" + path_.string() + "`";
    if (refused_memory) return out_of_memory_error().context(why);
    if (!text) return Error::io(IoKind::InvalidData, why);
    return std::move(*text);
}

int CacheFile::release() { return std::exchange(fd_, -1); }

Expected<CacheFile> open_cache_file(const fs::path& path) {
    // Without blocking, as a FIFO in its place would hold the caller; never
    // through a link, which could lead anywhere: the cache holds only the
    // plain files it was filled with.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT || e == ELOOP)
            return Error::io(IoKind::NotFound, "no file `" + path.string() + "` in the cache");
        return Error::from_errno(e).context("cannot read `" + path.string() + "`");
    }
    // Owned from here, so that every refusal below closes it.
    CacheFile file(fd, path, 0, 0);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return Error::io(IoKind::NotFound, "no regular file `" + path.string() + "` in the cache");
    DirOwnership own{st.st_uid, st.st_gid, st.st_mode};
    const uid_t user = ::geteuid();
    bool group_ok = (st.st_mode & S_IWGRP) && group_only_user(user, st.st_gid);
    if (auto why = others_can_change(own, user, group_ok, false)) return refusal(kFile, path, path, false, own, *why);
    file.size_ = static_cast<uint64_t>(st.st_size);
    file.mtime_ = static_cast<int64_t>(st.st_mtim.tv_sec);
    return file;
}

Expected<std::string> read_cache_file(const fs::path& path, std::size_t limit) {
    auto file = open_cache_file(path);
    if (!file) return std::move(file).error();
    return file->read(limit);
}

bool may_write_into(const fs::path& dir) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const uid_t user = ::geteuid();
    mode_t bit = S_IWOTH;
    if (st.st_uid == user) bit = S_IWUSR;
    else if (st.st_gid == ::getegid()) bit = S_IWGRP;
    else {
        int n = ::getgroups(0, nullptr);
        std::vector<gid_t> groups(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (n > 0 && ::getgroups(n, groups.data()) == n)
            for (gid_t g : groups)
                if (g == st.st_gid) bit = S_IWGRP;
    }
    return (st.st_mode & bit) && ::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) == 0;
}

Expected<void> create_dir_all(const fs::path& path) {
    if (path.empty()) return {};
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Error::from_errno(EEXIST, "cannot create directory `" + path.string() + "`: a file is in the way");
    }
    if (path.has_parent_path() && path.parent_path() != path) {
        if (auto r = create_dir_all(path.parent_path()); !r) return r;
        // Not even root adds to a cache made read-only.
        if (!may_write_into(path.parent_path()))
            return Error::from_errno(EACCES).context("cannot create directory `" + path.string() + "`");
    }
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        return Error::from_errno(errno).context("cannot create directory `" + path.string() + "`");
    return {};
}

Expected<fs::path> get_user_config() {
    const auto& dirs = project_dirs();
    if (!dirs) return no_standard_dirs();
    return dirs->config;
}

Expected<fs::path> get_user_cache_dir(std::string_view name) {
    fs::path root;
    if (const char* env = std::getenv("ORVANITE_CACHE_DIR")) {
        root = env;
        // A cache that may not be written is used as it is, without the
        // directory it lacks.
        if (auto r = create_dir_all(root / fs::path(name)); !r && r.error().io_kind() != IoKind::PermissionDenied)
            return std::move(r).error();
    } else {
        const auto& dirs = project_dirs();
        if (!dirs) return no_standard_dirs();
        root = dirs->cache;
    }
    // Checked and used resolved: a link on the way, in a folder others can
    // write, could be pointed elsewhere after the check.
    if (auto r = check_trusted_dir(root); !r) return std::move(r).error();
    return trusted_dir(root / fs::path(name));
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
