// Reference compiles through the outside compiler, cached per project
// state. The XDV and the PDF compile run side by side in two copies of the
// state directory (the compiler names its outputs after the main file, so
// the two cannot share one); the XDV is moved up beside the PDF afterwards.
// A "done" file marks a finished state and caches failures too; nothing is
// ever deleted, and nothing is written into the project directory.
#include "swiftleaf/service/reference.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvanite/host_env.hpp"
#include "orvanite/staged_file.hpp"
#include "orvanite/text.hpp"
#include "records/bundle.hpp"
#include "records/doc.hpp"
#include "swiftleaf/live/pass_output.hpp"

extern char** environ;

namespace swiftleaf {

namespace fs = std::filesystem;

namespace {

std::string hex(uint64_t v) {
    char buf[17];
    auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
    return std::string(buf, r.ptr);
}

// What is read back from a reference state: the compiler wrote it, but
// the cache is a directory anyone with the user's rights can fill, so no
// read takes more than an engine may write in one pass.
constexpr std::size_t kOutputLimit = kMaxPassOutput;

// The shortest decimal form that reads back to the same value, never with
// an exponent.
std::string plain_number(double v) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (r.ec != std::errc()) return "0";
    return std::string(buf, r.ptr);
}

// Runs the compiler for one output format in `dir`; true when it exited
// with status 0. Its terminal output is of no use here and is discarded.
bool run_compiler(const fs::path& program, const fs::path& dir, const std::string& main_name, const fs::path& project,
                  const char* format) {
    std::vector<std::string> args = {
        program.string(), "-X",       "compile", main_name, "--keep-intermediates",
        "--keep-logs",    "--outfmt", format,    "-Z",      "search-path=" + project.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Engine channels of live sessions must not leak into the compiler, or
    // their children would never see them close.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void walk_dir(const fs::path& dir, const std::string& rel, std::vector<std::string>& out,
              std::set<std::pair<dev_t, ino_t>>& ancestors) {
    struct stat own {};
    if (::stat(dir.c_str(), &own) != 0) return;
    auto id = std::make_pair(own.st_dev, own.st_ino);
    // A link back to an enclosing directory would never end.
    if (!ancestors.insert(id).second) return;
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.empty() && name[0] != '.') names.push_back(std::move(name));
    }
    if (!ec) {
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            fs::path p = dir / name;
            std::string r = rel.empty() ? name : rel + "/" + name;
            struct stat st {};
            if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                walk_dir(p, r, out, ancestors);
                continue;
            }
            struct stat lst {};
            if (::lstat(p.c_str(), &lst) != 0) continue;
            out.push_back(orvanite::from_utf8_lossy(r) + ":" +
                          std::to_string(static_cast<unsigned long long>(lst.st_size)));
        }
    }
    ancestors.erase(id);
}

} // namespace

fs::path RefOutput::pdf() const { return directory / (stem + ".pdf"); }

records::Xdv RefOutput::xdv(records::FontStore& store) const {
    auto bytes = orvanite::read_whole_file(directory / (stem + ".xdv"), kOutputLimit);
    if (!bytes) return records::Xdv{};
    return records::xdv::parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()), store);
}

namespace reference {

namespace project_hash {
void walk(const fs::path& root, std::vector<std::string>& out) {
    std::set<std::pair<dev_t, ino_t>> ancestors;
    walk_dir(root, "", out, ancestors);
}
} // namespace project_hash

std::string project_key(const fs::path& project, const std::string& main_name, std::string_view text) {
    std::vector<std::string> list;
    project_hash::walk(project, list);
    std::string list_key = hex(records::hash(std::vector<std::string_view>(list.begin(), list.end())));
    std::string epoch;
    if (const char* e = std::getenv("SOURCE_DATE_EPOCH"); e && orvanite::is_valid_utf8(e)) epoch = e;
    return hex(records::hash({text, list_key, main_name, epoch}));
}

orvanite::Expected<RefOutput> reference(const fs::path& program, const fs::path& project, const std::string& main_name,
                                        std::string_view text) {
    fs::path dir = records::bundle::cache_dir() / "ref" / project_key(project, main_name, text);
    std::string stem = orvanite::from_utf8_lossy(fs::path(main_name).stem().string());
    std::error_code ec;
    if (!fs::exists(dir / "done", ec)) {
        fs::create_directories(dir, ec);
        // Every file of a state is staged and renamed into place: a link
        // left in the cache directory is replaced, never written through.
        if (auto w = orvanite::write_atomically(dir / main_name, text); !w) return w.error();
        fs::path xdv_dir = dir / "xdv";
        fs::create_directories(xdv_dir, ec);
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code kind_ec;
            if (it->is_regular_file(kind_ec))
                (void)orvanite::copy_atomically(it->path(), xdv_dir / it->path().filename());
        }
        auto start = std::chrono::steady_clock::now();
        // A relative program path would otherwise be looked up from the
        // compiler's working directory.
        fs::path prog = program.has_parent_path() && program.is_relative() ? fs::absolute(program, ec) : program;
        bool xdv_ok = false;
        std::thread xdv_compile;
        try {
            xdv_compile = std::thread([&] { xdv_ok = run_compiler(prog, xdv_dir, main_name, project, "xdv"); });
        } catch (const std::system_error& e) {
            return orvanite::Error::msg(std::string("cannot start a thread: ") + e.what());
        }
        bool pdf_ok = run_compiler(prog, dir, main_name, project, "pdf");
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        xdv_compile.join();
        fs::path product = fs::path(main_name).replace_extension("xdv");
        fs::rename(xdv_dir / product, dir / product, ec);
        std::string done = std::string(pdf_ok && xdv_ok ? "true" : "false") + " " + plain_number(ms);
        if (auto w = orvanite::write_atomically(dir / "done", done); !w) return w.error();
    }
    RefOutput r;
    r.directory = dir;
    r.stem = stem;
    std::string done = orvanite::read_whole_file(dir / "done", orvanite::small_file_limit).value_or("");
    std::size_t space = done.find(' ');
    r.ok = done.substr(0, space) == "true";
    if (space != std::string::npos) {
        std::string_view rest = std::string_view(done).substr(space + 1);
        rest = rest.substr(0, rest.find(' '));
        double v = 0;
        auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
        r.ms = err == std::errc() && end == rest.data() + rest.size() && !rest.empty() ? v : 0;
    }
    if (auto log = orvanite::read_whole_file(dir / (stem + ".log"), kOutputLimit); log && orvanite::is_valid_utf8(*log))
        r.log = std::move(*log);
    return r;
}

} // namespace reference

} // namespace swiftleaf
