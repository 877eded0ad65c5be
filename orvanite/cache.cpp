// Filling and repairing the Orvanite compiler's per-user cache from the
// bundle source directory.
#include "cache.hpp"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host.hpp"
#include "orvanite/app_dirs.hpp"
#include "orvanite/io.hpp"
#include "orvanite/cache_layout.hpp"
#include "orvanite/host_env.hpp"
#include "orvanite/xetex.hpp"
#include "orvanite/staged_file.hpp"
#include "orvanite/text.hpp"
#include "records/bundle.hpp"
#include "records/index_names.hpp"

namespace orvanite {

namespace fs = std::filesystem;

namespace {

struct SourceEntry {
    std::string name;
    uintmax_t size;
    int64_t mtime_ns;
    // The file's identity (its target's, for a link): a file put in the
    // place of another with the same size and time is still another file.
    uint64_t inode;
};

struct SourceListing {
    std::vector<SourceEntry> entries;
    // Names left out because they are not UTF-8, shown as UTF-8, sorted.
    std::vector<std::string> not_utf8;
    // The folders the directory's symbolic links point into: a target
    // replaced behind a link changes no time of the directory itself, but
    // it changes the times of the folder the target lies in.
    std::set<std::string> target_dirs;
    // The tree paths the layout script recorded, by base name (each value
    // the paths separated by spaces).
    std::unordered_map<std::string, std::string> paths;
};

// The layout script's record of where each TeX file lay in the tree, one
// `NAME PATH` line per path; hidden, so no listing takes it for data.
const char* const kLayoutPaths = ".fetch-tex-data-paths";
constexpr std::size_t kLayoutPathsLimit = std::size_t{64} << 20;

void read_layout_paths(const fs::path& source, SourceListing& listing) {
    auto text = read_whole_file(source / kLayoutPaths, kLayoutPathsLimit);
    if (!text) return;
    for (std::string_view rest = *text; !rest.empty();) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        const std::size_t sp = line.find(' ');
        if (sp == std::string_view::npos || sp == 0) continue;
        const std::string_view path = line.substr(sp + 1);
        // A path holds no space (it would end the path) and is a plain
        // relative one; anything else is not a place in the tree.
        if (path.empty() || path.find(' ') != std::string_view::npos || path.front() == '/' ||
            !is_valid_utf8(path))
            continue;
        std::string& paths = listing.paths[std::string(line.substr(0, sp))];
        if (!paths.empty()) paths += ' ';
        paths += path;
    }
}

// Whether a file of the source under `name` goes into the index. Hidden
// files are the layout script's own; names the index cannot carry (a space
// ends the name) are left out, and so are names that are not UTF-8, which
// would make the whole index unreadable (the listing reports those).
bool indexable_name(std::string_view name) {
    return !name.empty() && name.front() != '.' && name.find(' ') == std::string_view::npos &&
           name.find('\n') == std::string_view::npos;
}

// One status call per file, relative to the open directory: the source
// holds some 42,000 files (130,000 with the large font collection), and
// three lookups of each full path cost more than the rest of a small
// compile. Runs list it only when it may have changed (see SourceState).
Expected<SourceListing> list_source(const fs::path& source) {
    SourceListing listing;
    auto& entries = listing.entries;
    auto& not_utf8 = listing.not_utf8;
    auto failed = [&](int err) {
        return Error::from_errno(err).context("cannot list the bundle source `" + source.string() + "`");
    };
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(source.c_str()), ::closedir);
    if (!dir) return failed(errno);
    const int fd = ::dirfd(dir.get());
    for (;;) {
        errno = 0;
        const struct dirent* d = ::readdir(dir.get());
        if (d == nullptr) {
            if (errno != 0) return failed(errno);
            break;
        }
        std::string name = d->d_name;
        if (!indexable_name(name)) continue;
        bool link = d->d_type == DT_LNK;
        if (d->d_type == DT_UNKNOWN) {
            struct stat lst;
            link = ::fstatat(fd, d->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
        }
        if (link) {
            // One call per link, and only when listing: the folder of the
            // link's own target, as the link names it.
            char target[4096];
            const ssize_t n = ::readlinkat(fd, d->d_name, target, sizeof target);
            if (n > 0 && static_cast<std::size_t>(n) < sizeof target) {
                fs::path to(std::string(target, static_cast<std::size_t>(n)));
                fs::path folder = (to.is_absolute() ? to : source / to).parent_path().lexically_normal();
                listing.target_dirs.insert(folder.string());
            } else {
                // A link it cannot read: nothing vouches for this listing.
                listing.target_dirs.insert(std::string());
            }
        }
        // Links are followed wherever they lead, as a farm of them is a
        // source like any other.
        struct stat st;
        if (::fstatat(fd, d->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        // The index is UTF-8 text, and one name that is not (a file saved
        // under a Latin-1 name) would make all of it unreadable. No
        // document can ask for such a name anyway.
        if (!is_valid_utf8(name)) {
            not_utf8.push_back(from_utf8_lossy(name));
            continue;
        }
        entries.push_back({std::move(name), static_cast<uintmax_t>(st.st_size),
                           static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                           static_cast<uint64_t>(st.st_ino)});
    }
    read_layout_paths(source, listing);
    std::sort(not_utf8.begin(), not_utf8.end());
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return listing;
}

std::string left_out_warning(const fs::path& source, const std::vector<std::string>& not_utf8) {
    std::size_t n = not_utf8.size();
    return std::to_string(n) + (n == 1 ? " file" : " files") + " in the bundle source `" + source.string() +
           "` left out: " + (n == 1 ? "its name is" : "their names are") + " not UTF-8 (first: `" + not_utf8.front() +
           "`)";
}

// The content identity of the source: every file's name, size,
// modification time and identity, and the tree paths the index carries.
// Reading 260 MB of files on every run would cost more than the compile it
// serves; an edited file changes its time and size, and a file put in
// another's place is another file.
DigestData source_digest(const SourceListing& listing) {
    Sha256 sha;
    for (const auto& e : listing.entries) {
        sha.update(e.name);
        sha.update(std::string_view("\0", 1));
        sha.update(std::to_string(e.size) + ":" + std::to_string(e.mtime_ns) + ":" + std::to_string(e.inode) + "\n");
        if (auto it = listing.paths.find(e.name); it != listing.paths.end()) sha.update(it->second + "\n");
    }
    return sha.finish();
}

// The index: the layout line, then each file's name, size and tree paths.
std::string index_text(const SourceListing& listing) {
    std::string index = records::IndexNames::header();
    for (const auto& e : listing.entries) {
        index += e.name + " " + std::to_string(e.size);
        if (auto it = listing.paths.find(e.name); it != listing.paths.end()) index += " " + it->second;
        index += "\n";
    }
    return index;
}

// What a listing of the source is keyed by in the check file: the source
// directory's path, identity, modification and change times, and the layout
// script's stamp (its package set and layout version). Any file added,
// removed or renamed changes the times; a file edited in place does not.
struct SourceState {
    std::string key;
    // Whether the directory's last change lies far enough back that a
    // change after the listing cannot carry the same time (file times are
    // coarser than the clock; some file systems keep whole seconds). A
    // listing of an unsettled directory is not recorded.
    bool settled = false;
};

constexpr std::string_view kCheckVersion = "orvanite source check 2";
const char* const kLayoutStamp = ".fetch-tex-data-stamp";

int64_t nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

std::optional<SourceState> source_state(const fs::path& source) {
    struct stat st;
    if (::stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    std::string stamp = "-";
    if (int fd = ::open((source / kLayoutStamp).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
        struct stat sst;
        char buf[256];
        ssize_t n = ::fstat(fd, &sst) == 0 && S_ISREG(sst.st_mode) ? ::read(fd, buf, sizeof buf) : -1;
        ::close(fd);
        if (n >= 0) {
            std::string text(buf, static_cast<std::size_t>(n));
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
            if (!text.empty() && text.find('\n') == std::string::npos) stamp = text;
        }
    }
    SourceState state;
    state.key = std::string(kCheckVersion) + "\n" + source.string() + "\n" + std::to_string(st.st_dev) + " " +
                std::to_string(st.st_ino) + " " + std::to_string(nanoseconds(st.st_mtim)) + " " +
                std::to_string(nanoseconds(st.st_ctim)) + "\nstamp " + stamp + "\n";
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count();
    state.settled = nanoseconds(st.st_mtim) < now - 2'000'000'000;
    return state;
}

// The index as it was written: a file put in its place, or edited, is not
// the one the check file vouches for.
std::optional<std::string> index_identity(const fs::path& index) {
    struct stat st;
    if (::lstat(index.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
           std::to_string(nanoseconds(st.st_mtim));
}

// A folder that links of the source point into, as the check file keeps
// it: `target DEV INO MTIME CTIME PATH`. None when it cannot be read, or
// when it changed so lately that a later change could carry the same times.
std::optional<std::string> target_line(const std::string& folder, bool need_settled) {
    struct stat st;
    if (folder.empty() || folder.find('\n') != std::string::npos || ::stat(folder.c_str(), &st) != 0) return std::nullopt;
    if (need_settled) {
        auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        if (nanoseconds(st.st_mtim) >= now - 2'000'000'000) return std::nullopt;
    }
    return "target " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
           std::to_string(nanoseconds(st.st_mtim)) + " " + std::to_string(nanoseconds(st.st_ctim)) + " " + folder +
           "\n";
}

// The check file: the listing's key, then the digest and the index
// identity it gave, one line each, then a line for each folder the
// source's links point into.
std::string check_record(const SourceState& state, const DigestData& digest, const std::string& index,
                         const std::string& targets) {
    return state.key + "digest " + digest.to_string() + "\nindex " + index + "\n" + targets;
}

// The digest and index identity the check file gives for `state`; none
// when it was written for another key (or by another version of the
// check, whose record is then rebuilt).
std::optional<std::pair<DigestData, std::string>> recorded(const std::string& record, const SourceState& state) {
    if (record.compare(0, state.key.size(), state.key) != 0) return std::nullopt;
    std::string_view rest = std::string_view(record).substr(state.key.size());
    auto line = [&](std::string_view tag) -> std::optional<std::string_view> {
        std::size_t nl = rest.find('\n');
        if (nl == std::string_view::npos || rest.substr(0, tag.size()) != tag) return std::nullopt;
        std::string_view value = rest.substr(tag.size(), nl - tag.size());
        rest.remove_prefix(nl + 1);
        return value;
    };
    auto digest_text = line("digest ");
    auto index = line("index ");
    if (!digest_text || !index) return std::nullopt;
    // Each folder the links point into must be as it was: a status call
    // per folder, not per link.
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view saved = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
        rest.remove_prefix(saved.size());
        const std::string_view prefix = "target ";
        if (saved.substr(0, prefix.size()) != prefix || saved.back() != '\n') return std::nullopt;
        // The path is what follows the four numbers.
        std::string_view fields = saved.substr(prefix.size());
        for (int i = 0; i < 4; i++) {
            const std::size_t sp = fields.find(' ');
            if (sp == std::string_view::npos) return std::nullopt;
            fields.remove_prefix(sp + 1);
        }
        const std::string folder(fields.substr(0, fields.size() - 1));
        auto now = target_line(folder, false);
        if (!now || *now != saved) return std::nullopt;
    }
    auto digest = DigestData::from_str(*digest_text);
    if (!digest) return std::nullopt;
    return std::make_pair(*digest, std::string(*index));
}

// Under bundles/checks, by the digest file's name: readers of the cache
// take every file beside the digest files for a digest file or a lock.
fs::path check_file(const fs::path& digest_file) {
    return digest_file.parent_path().parent_path() / "checks" / digest_file.filename();
}

// Whether files may be made in `dir`, or in the first of its parents that
// exists when it does not exist yet (`app_dirs::may_write_into`).
bool can_write(fs::path dir) {
    std::error_code ec;
    while (!fs::exists(dir, ec) && dir.has_parent_path() && dir.parent_path() != dir) dir = dir.parent_path();
    return app_dirs::may_write_into(dir);
}

// A cache that may not be written (a shared one of root's, or the user's
// own made read-only) serves what it holds; what it lacks is an error that
// says what to do.
Error read_only(const fs::path& path, std::string_view what) {
    return Error::msg("the cache is read-only at `" + path.parent_path().string() + "` and does not hold " +
                      std::string(what) + " (`" + path.filename().string() +
                      "`): let a user who may write to it run `orvanite -X compile` once, or set ORVANITE_CACHE_DIR "
                      "to a directory of your own");
}

// Files of the cache are written by the user alone whatever the umask, as
// the cache is used only when nobody else can change it.
mode_t private_file_mode() { return 0644 & ~file_creation_mask(); }

Expected<void> put_file(const fs::path& target, std::string_view bytes, std::string_view what) {
    if (!can_write(target.parent_path())) return read_only(target, what);
    if (auto r = app_dirs::create_dir_all(target.parent_path()); !r) return r;
    auto staged = StagedFile::create(target);
    if (!staged) return std::move(staged).error();
    (void)::fchmod(staged->fd(), private_file_mode());
    if (auto r = staged->write(bytes); !r) return r;
    return staged->place();
}

Expected<void> copy_private(const fs::path& from, const fs::path& target) {
    auto staged = StagedFile::create(target);
    if (!staged) return std::move(staged).error();
    (void)::fchmod(staged->fd(), private_file_mode());
    if (auto r = staged->copy_from(from); !r) return r;
    return staged->place();
}

} // namespace

QuietStdout::QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
        ::dup2(devnull, 1);
        ::close(devnull);
    }
}

QuietStdout::~QuietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
        ::dup2(saved_, 1);
        ::close(saved_);
    }
}

fs::path default_bundle_source() {
    if (const char* v = std::getenv("ORVANITE_BUNDLE_DIR"); v && *v) return v;
    fs::path cache;
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/') cache = x;
    else if (const char* h = std::getenv("HOME"); h && *h) cache = fs::path(h) / ".cache";
    else cache = ".cache";
    return cache / "orvanite-texdata" / "texdata";
}

Expected<OrvaniteCache> OrvaniteCache::prepare(bool need_format, StatusBackend& status, bool relist) {
    OrvaniteCache cache;
    cache.source_ = default_bundle_source();
    const std::optional<SourceState> state = source_state(cache.source_);
    if (!state)
        return Error::msg("the bundle source `" + cache.source_.string() +
                          "` is not a directory (set ORVANITE_BUNDLE_DIR, or run scripts/fetch-tex-data)");
    auto digest_file = bundle_digest_file(default_bundle_url());
    if (!digest_file) return std::move(digest_file).error().context("cannot open the cache");

    // The listing of the last run serves while the source directory is as
    // that run saw it; otherwise the source is listed, which costs a status
    // call per file.
    std::optional<std::pair<DigestData, std::string>> known;
    if (!relist && state->settled)
        if (auto record = app_dirs::read_cache_file(check_file(*digest_file), small_file_limit))
            known = recorded(*record, *state);
    std::optional<SourceListing> listing;
    DigestData digest;
    if (known) {
        digest = known->first;
    } else {
        auto listed = list_source(cache.source_);
        if (!listed) return std::move(listed).error();
        listing = std::move(*listed);
        digest = source_digest(*listing);
    }

    // A digest of other files, or a file others could change, is replaced.
    const std::string wanted = digest.to_string() + "\n";
    auto stored = app_dirs::read_cache_file(*digest_file, orvanite::small_file_limit);
    if (!stored || *stored != wanted) {
        // The check file vouches for a digest file that is not there.
        if (known) return prepare(need_format, status, true);
        if (auto r = put_file(*digest_file, wanted, "the digest of the support files as they are now"); !r)
            return r.error();
    }

    auto found = CachedBundle::locate(default_bundle_url());
    if (!found) return std::move(found).error().context("cannot open the cache");
    cache.bundle_ = *found;
    if (known && index_identity(cache.bundle_.index_file()) != known->second) return prepare(need_format, status, true);

    // The time of the last check is refreshed where the cache may be
    // written; a read-only one keeps the time its owner's last run left.
    if (can_write(digest_file->parent_path())) {
        auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        if (auto r = put_file(cache.bundle_.lock_file(), std::to_string(now.count()) + "\n", "a lock"); !r)
            return r.error();
    }

    const fs::path& data = cache.bundle_.data_dir;
    std::error_code ec;
    if (!fs::is_directory(data, ec)) {
        if (!can_write(data)) return read_only(data, "the folder of the support files");
        if (auto r = app_dirs::create_dir_all(data); !r) return r.error();
    }
    // What writers that were killed on the way left beside the files.
    for (const fs::path& dir : {digest_file->parent_path(), cache.bundle_.index_file().parent_path(), data})
        if (can_write(dir)) remove_staged_leftovers(dir);
    if (listing) {
        const std::string index = index_text(*listing);
        // Only as much as the index should hold: a longer file differs anyway.
        auto current = app_dirs::read_cache_file(cache.bundle_.index_file(), index.size());
        if (!current || *current != index) {
            if (auto r = put_file(cache.bundle_.index_file(), index, "the list of the support files"); !r)
                return r.error();
            if (current && !current->empty())
                if (auto mismatch = records::IndexNames::layout_mismatch(*current))
                    status.warning(*mismatch + ": it is rewritten");
            // Said when the index is made, not on every run that reads it.
            if (!listing->not_utf8.empty()) status.warning(left_out_warning(cache.source_, listing->not_utf8));
        }
        cache.listed_ = listing->entries.size();
        // Recorded only where the cache may be written, and only for a
        // directory whose times will tell the next change (and folders its
        // links point into whose times will); a failure costs the next run
        // a listing, nothing else.
        const fs::path check = check_file(*digest_file);
        auto identity = index_identity(cache.bundle_.index_file());
        std::optional<std::string> targets = std::string();
        for (const std::string& folder : listing->target_dirs) {
            auto line = target_line(folder, true);
            if (!line) {
                targets.reset();
                break;
            }
            *targets += *line;
        }
        if (can_write(check.parent_path())) {
            if (state->settled && identity && targets)
                (void)put_file(check, check_record(*state, digest, *identity, *targets),
                               "the check of the support files");
            else if (!listing->target_dirs.empty()) {
                // The last listing's record would vouch for a folder whose
                // links it cannot watch.
                std::error_code ignored;
                fs::remove(check, ignored);
            }
        }
    }
    cache.prepare_fonts();

    if (need_format && !cache.format_usable())
        if (auto r = cache.dump_format(); !r) return r.error();
    return cache;
}

bool OrvaniteCache::format_usable() const {
    auto format = app_dirs::open_cache_file(bundle_.format_file);
    return format && format->size() > 0;
}

bool OrvaniteCache::lists(const std::string& name) const {
    if (!indexable_name(name) || name.find('/') != std::string::npos || name == ".." || !is_valid_utf8(name))
        return false;
    struct stat st;
    return ::stat((source_ / name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> OrvaniteCache::bundle_name(std::string_view name) const {
    if (name.find('/') == std::string_view::npos) {
        std::string n(name);
        if (!lists(n)) return std::nullopt;
        return n;
    }
    if (!names_) {
        auto text = app_dirs::read_cache_file(bundle_.index_file(), kBundleIndexLimit);
        if (!text) return std::nullopt;
        auto parsed = records::bundle::parse_index(std::move(*text));
        if (!parsed) return std::nullopt;
        names_ = std::make_shared<const records::IndexNames>(std::move(*parsed));
    }
    auto base = names_->resolve(name);
    if (!base) return std::nullopt;
    std::string b(*base);
    if (!lists(b)) return std::nullopt;
    return b;
}

Expected<app_dirs::CacheFile> OrvaniteCache::fetch(std::string_view name) const {
    std::string n(name);
    if (n.empty() || n.find('/') != std::string::npos || n.find('\\') != std::string::npos || n == "." || n == "..")
        return Error::msg("`" + n + "` is not a bundle file name (bundle files have no directory part)");
    if (!lists(n)) return Error::io(IoKind::NotFound, "the bundle has no file named `" + n + "`");
    fs::path target = bundle_.data_dir / n;
    fs::path from = source_ / n;
    std::error_code ec;
    // What is there already serves when it is a plain file of the size
    // expected that only the user can change; anything else is replaced.
    if (auto there = app_dirs::open_cache_file(target); there && there->size() == fs::file_size(from, ec))
        return std::move(*there);
    if (!can_write(bundle_.data_dir)) return read_only(target, "this support file");
    // Copied piece by piece: a font of the bundle can be large.
    if (auto r = copy_private(from, target); !r) return r.error();
    return app_dirs::open_cache_file(target);
}

Expected<void> OrvaniteCache::rebuild_format() const {
    if (!can_write(bundle_.format_file.parent_path()))
        return read_only(bundle_.format_file, "a LaTeX format that loads");
    std::error_code ec;
    fs::remove(bundle_.format_file, ec);
    return dump_format();
}

// The format is dumped by our own engine in INITEX mode from xelatex.ini,
// with the bundle source as the only place files come from.
Expected<void> OrvaniteCache::dump_format() const {
    fs::path formats = bundle_.format_file.parent_path();
    if (!can_write(formats)) return read_only(bundle_.format_file, "the LaTeX format");
    std::error_code ec;
    if (auto r = app_dirs::create_dir_all(formats); !r) return r;
    // Dumps that were killed on the way.
    remove_leftovers(formats, "dump-");
    std::string made = (formats / temp_template("dump-")).string();
    if (!::mkdtemp(made.data()))
        return Error::from_errno(errno).context("cannot create a directory in `" + formats.string() + "`");
    fs::path work = made;
    fs::path ini = source_ / "xelatex.ini";
    if (!fs::is_regular_file(ini, ec))
        return Error::msg("the bundle source has no xelatex.ini, so no LaTeX format can be made");

    OrvaniteHostOptions options;
    options.primary_input = ini;
    options.bundles = {source_};
    options.outdir = work;
    options.verbosity = 0;
    OrvaniteHost host(std::move(options));
    auto launcher = host.launcher();
    TexEngine engine;
    engine.initex_mode = true;
    engine.halt_on_error = false;
    // The format's dates do not matter; a fixed one keeps dumps identical.
    engine.build_date = std::chrono::system_clock::time_point(std::chrono::seconds(0));
    Expected<TexOutcome> outcome = [&] {
        QuietStdout quiet;
        return engine.process(launcher, "", "xelatex.ini");
    }();
    fs::path log = bundle_.format_file;
    log.replace_extension("log");
    fs::rename(work / "xelatex.log", log, ec);
    if (!outcome || *outcome == TexOutcome::Errors || !fs::is_regular_file(work / "xelatex.fmt", ec)) {
        fs::remove_all(work, ec);
        Error e = Error::msg("making the LaTeX format failed; its transcript is `" + log.string() + "`");
        return outcome ? e
                       : std::move(outcome).error().context("making the LaTeX format failed; its transcript is `" +
                                                            log.string() + "`");
    }
    (void)::chmod((work / "xelatex.fmt").c_str(), private_file_mode());
    fs::rename(work / "xelatex.fmt", bundle_.format_file, ec);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    if (ec) return Error::from_errno(ec.value()).context("cannot move the LaTeX format into the cache");
    return {};
}

} // namespace orvanite
