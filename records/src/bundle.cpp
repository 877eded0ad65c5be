// Bundle and format lookup in the Orvanite compiler's per-user cache.
#include "records/bundle.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <toml++/toml.h>

#include "orvanite/app_dirs.hpp"
#include "orvanite/host_env.hpp"
#include "orvanite/io.hpp"
#include "records/structural.hpp"

namespace records {

namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool directory(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// The configured bundle URL: config.toml's first default bundle, or the
// default URL when there is no configuration file.
std::optional<std::string> configured_url() {
    auto dir = orvanite::app_dirs::get_user_config();
    if (!dir) return std::nullopt;
    fs::path file = *dir / "config.toml";
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        if (ec) return std::nullopt;
        return orvanite::default_bundle_url();
    }
    // A configuration holds a few lines.
    auto text = orvanite::read_whole_file(file, 1024 * 1024);
    if (!text) return std::nullopt;
    toml::table parsed;
    try {
        parsed = toml::parse(*text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
    const toml::array* bundles = parsed["default_bundles"].as_array();
    if (!bundles || bundles->empty()) return std::nullopt;
    // Every element must be a Source table with a string url, even though
    // only the first is used.
    for (const auto& node : *bundles) {
        const toml::table* t = node.as_table();
        if (!t || !(*t)["url"].is_string()) return std::nullopt;
    }
    return std::string(*(*bundles->get(0)->as_table())["url"].value<std::string>());
}

} // namespace

orvanite::Expected<orvanite::CachedBundle> preview_bundle() {
    auto url = configured_url();
    if (!url) return orvanite::Error::msg("no bundle is configured");
    auto b = orvanite::CachedBundle::locate(*url);
    if (!b) return b;
    const orvanite::Error missing =
        orvanite::Error::io(orvanite::IoKind::NotFound, "the bundle's format or files are not in the cache");
    if (const char* f = std::getenv("EMBERSET_FORMAT")) {
        b->format_file = f;
        if (!regular_file(b->format_file)) return missing;
    } else {
        // The engines load the format by its path, in the checked formats
        // directory: it must be a file only the user can change, like
        // every other of the cache.
        auto format = orvanite::app_dirs::open_cache_file(b->format_file);
        if (!format)
            return format.error().io_kind() == orvanite::IoKind::PermissionDenied ? std::move(format).error() : missing;
    }
    if (!directory(b->data_dir)) return missing;
    return b;
}

std::optional<orvanite::CachedBundle> find_preview_bundle() {
    auto b = preview_bundle();
    if (!b) return std::nullopt;
    return std::move(*b);
}

namespace bundle {

std::optional<IndexNames> parse_index(std::string text) {
    if (!valid_utf8(text)) return std::nullopt;
    return IndexNames::parse(std::move(text), IndexNames::Unnamed::Skipped);
}

fs::path find_program(std::string_view name, const char* variable, const fs::path& self,
                      const std::optional<fs::path>& private_copy) {
    if (const char* v = std::getenv(variable)) return v;
    auto runnable = [](const fs::path& p) { return regular_file(p) && ::access(p.c_str(), X_OK) == 0; };
    if (private_copy && runnable(*private_copy)) return *private_copy;
    if (!self.empty()) {
        fs::path dir = self.parent_path();
        for (const fs::path& candidate : {dir / name, dir.parent_path() / name / name})
            if (runnable(candidate)) return candidate;
    }
    return fs::path(name);
}

fs::path find_orvanite(const fs::path& self, const std::optional<fs::path>& private_copy) {
    return find_program("orvanite", "VELOTYPE_ORVANITE_BIN", self, private_copy);
}

fs::path find_engine(const fs::path& self) { return find_program("emberset", kEngineVariable, self); }

fs::path running_program() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

std::optional<fs::path> private_compiler() {
    // A tool cache in a place others can write (XDG_CACHE_HOME on a shared
    // /tmp) could hold a program another user put there; it is run only
    // when nobody but the user can change it or the folders it lies in,
    // and by its resolved path, so that no link is followed again at the
    // start.
    auto bin = orvanite::app_dirs::trusted_dir(cache_dir() / "bin");
    if (!bin) return std::nullopt;
    std::error_code ec;
    fs::path program = fs::canonical(*bin / "orvanite", ec);
    if (ec || !orvanite::app_dirs::check_trusted_dir(program.parent_path())) return std::nullopt;
    if (!orvanite::app_dirs::open_cache_file(program)) return std::nullopt;
    return program;
}

fs::path cache_dir() {
    if (const char* v = std::getenv("SWIFTLEAF_CACHE")) return v;
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x && fs::path(x).is_absolute())
        return fs::path(x) / "swiftleaf";
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".cache" / "swiftleaf";
    return fs::path(".") / "swiftleaf";
}

} // namespace bundle

std::shared_ptr<Bundle> Bundle::open() {
    auto b = std::make_shared<Bundle>();
    b->compiler_ = bundle::find_orvanite(bundle::running_program(), bundle::private_compiler());
    return b;
}

std::shared_ptr<const Files> Bundle::files() {
    {
        std::lock_guard<std::mutex> lock(files_mutex_);
        if (files_) return files_;
    }
    auto cached = preview_bundle();
    {
        // A cache others could change is refused with the reason, which the
        // caller passes on, and so is memory the system refused; any other
        // lack is "no bundle yet".
        std::lock_guard<std::mutex> lock(files_mutex_);
        refusal_ = !cached && (cached.error().io_kind() == orvanite::IoKind::PermissionDenied ||
                               orvanite::out_of_memory(cached.error()))
                       ? cached.error().full_message()
                       : std::string();
    }
    if (!cached) return nullptr;
    auto text = orvanite::app_dirs::read_cache_file(cached->index_file(), orvanite::kBundleIndexLimit);
    if (!text && (text.error().io_kind() == orvanite::IoKind::PermissionDenied || orvanite::out_of_memory(text.error()))) {
        std::lock_guard<std::mutex> lock(files_mutex_);
        refusal_ = text.error().full_message();
    }
    if (text) {
        // An index of another layout is not read as this one: the compiler
        // of that layout rewrites it on its next run.
        if (auto mismatch = IndexNames::layout_mismatch(*text)) {
            std::lock_guard<std::mutex> lock(files_mutex_);
            refusal_ = *mismatch + " (`" + cached->index_file().string() +
                       "`): run `orvanite -X bundle check` to rewrite it";
            return nullptr;
        }
    }
    auto names = text ? bundle::parse_index(std::move(*text)) : std::nullopt;
    if (!names || names->empty()) return nullptr;
    auto f = std::make_shared<const Files>(Files{cached->data_dir, cached->format_file, std::move(*names), cached->fonts_dir});
    std::lock_guard<std::mutex> lock(files_mutex_);
    if (!files_) files_ = std::move(f);
    return files_;
}

namespace {

struct Fetch {
    bool ok = false;
    int not_started = 0; // errno of a program that could not be run
};

// Runs `program -X bundle cat NAME` in the temporary directory with its
// output discarded. A program that cannot be run at all is told apart from
// one that ran and failed: the child reports the error of its exec over a
// pipe that the exec itself closes.
Fetch run_fetch(const fs::path& program, const std::string& name) {
    std::string prog = program.string();
    std::string tmp = fs::temp_directory_path().string();
    std::vector<char*> argv = {prog.data(),
                               const_cast<char*>("-X"),
                               const_cast<char*>("bundle"),
                               const_cast<char*>("cat"),
                               const_cast<char*>(name.c_str()),
                               nullptr};
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {};
    pid_t pid = fork();
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return {};
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec: other threads
        // may hold locks.
        int err = 0;
        if (prog.empty()) err = ENOENT;
        else if (chdir(tmp.c_str()) != 0) err = errno;
        if (err == 0) {
            int devnull = ::open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
            execvp(argv[0], argv.data());
            err = errno;
        }
        (void)!::write(report[1], &err, sizeof err);
        _exit(127);
    }
    ::close(report[1]);
    int err = 0;
    ssize_t n;
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {}
    ::close(report[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return {};
    }
    if (n == static_cast<ssize_t>(sizeof err) && err != 0) return Fetch{false, err};
    return Fetch{WIFEXITED(status) && WEXITSTATUS(status) == 0, 0};
}

} // namespace

std::optional<orvanite::app_dirs::CacheFile> Bundle::open_file(std::string_view asked) {
    if (asked.empty() || asked.find('\\') != std::string_view::npos) return std::nullopt;
    auto f = files();
    if (!f) return std::nullopt;
    // A name with a folder names the file of the tree whose path it ends.
    std::string_view name = asked;
    if (asked.find('/') != std::string_view::npos) {
        auto base = f->names.resolve(asked);
        if (!base) return std::nullopt;
        name = *base;
    }
    const fs::path p = f->data_dir / std::string(name);
    // Only a plain file that nobody but the user can change is given.
    // Anything else is fetched again, which replaces it.
    auto usable = [&]() -> std::optional<orvanite::app_dirs::CacheFile> {
        auto file = orvanite::app_dirs::open_cache_file(p);
        if (!file) return std::nullopt;
        return std::move(*file);
    };
    if (auto file = usable()) return file;
    if (!f->names.contains(name)) return std::nullopt;
    Fetch fetched = run_fetch(compiler_, std::string(name));
    if (fetched.not_started) {
        std::lock_guard<std::mutex> lock(failure_mutex_);
        failure_ = "cannot start the outside compiler `" + compiler_.string() +
                   "` to fetch bundle files: " + std::generic_category().message(fetched.not_started) +
                   " (VELOTYPE_ORVANITE_BIN names the program)";
        fetch_failures_.fetch_add(1);
    }
    if (fetched.ok) return usable();
    return std::nullopt;
}

std::optional<fs::path> Bundle::path(std::string_view name) {
    // An engine opens the file by this path; the data directory it lies in
    // was checked, so nobody else can put another file there meanwhile.
    auto f = files();
    if (!f || !open_file(name)) return std::nullopt;
    return f->data_dir / std::string(name.substr(name.rfind('/') + 1));
}

std::string Bundle::refusal() const {
    std::lock_guard<std::mutex> lock(files_mutex_);
    return refusal_;
}

std::string Bundle::fetch_failure() const {
    std::lock_guard<std::mutex> lock(failure_mutex_);
    return failure_;
}

std::shared_ptr<const std::string> Bundle::read(std::string_view name) {
    std::string key(name);
    {
        std::lock_guard<std::mutex> lock(reads_mutex_);
        auto it = reads_.find(key);
        if (it != reads_.end()) return it->second;
    }
    std::shared_ptr<const std::string> data;
    if (auto file = open_file(name)) {
        if (auto bytes = file->read(read_limit)) data = std::make_shared<const std::string>(std::move(*bytes));
    }
    std::lock_guard<std::mutex> lock(reads_mutex_);
    reads_[key] = data;
    return data;
}

bool Bundle::selection_changed() {
    std::shared_ptr<const Files> loaded;
    {
        std::lock_guard<std::mutex> lock(files_mutex_);
        loaded = files_;
    }
    if (!loaded) return false;
    auto now = find_preview_bundle();
    if (!now) return true;
    if (now->data_dir != loaded->data_dir || now->format_file != loaded->format_file) return true;
    return !regular_file(now->index_file());
}

} // namespace records
