// Staged files, their temporary names, and the removal of the leftovers of
// killed runs.
#include "orvanite/staged_file.hpp"
#include "orvanite/host_env.hpp"
#include "orvanite/io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <random>
#include <utility>
#include <vector>

namespace orvanite {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagedMark = ".part-";
// Every name a temporary of ours gets carries this tag after its prefix: a
// name a person chose ("backup-2019", ".notes.part-12-backup") never holds
// it, so clean-up cannot take a user's file for a leftover. Names made
// before the tag existed are never ours for certain, and stay.
constexpr std::string_view kOursTag = "q8Ovx3-";

bool mkstemp_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A process that no longer exists. One that exists but is not ours (EPERM)
// counts as alive: its id may have been reused, and the leftover waits.
bool process_gone(long pid) {
    if (pid <= 0 || pid > INT_MAX) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// An entry that a dead run of this user left and nobody has changed for a
// while; `directory` says which kind the pattern names.
bool dead_leftover(const struct stat& st, long pid, bool directory) {
    if (st.st_uid != ::geteuid()) return false;
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
    auto quiet = std::chrono::duration_cast<std::chrono::seconds>(leftover_quiet_time).count();
    if (std::time(nullptr) - st.st_mtime < quiet) return false;
    return process_gone(pid);
}

template <class Match>
void remove_matching(const fs::path& dir, Match&& match) {
    auto folder = OwnFolder::open(dir, "", OwnFolder::Make::Nothing);
    if (!folder) return;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        auto found = match(name);
        if (!found) continue;
        auto [pid, directory] = *found;
        if (!directory) {
            // Through the folder, so that a name swapped for a link or for
            // another file after it was judged is left as it is.
            folder->remove_own(name, [pid = pid](int, const struct stat& st) { return dead_leftover(st, pid, false); });
            continue;
        }
        struct stat st;
        if (::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !dead_leftover(st, pid, true))
            continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

} // namespace

std::string temp_template(std::string_view prefix) {
    return std::string(prefix) + std::string(kOursTag) + std::to_string(::getpid()) + "-XXXXXX";
}

std::optional<long> leftover_pid(std::string_view name, std::string_view prefix) {
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view rest = name.substr(prefix.size());
    if (rest.substr(0, kOursTag.size()) != kOursTag) return std::nullopt;
    rest.remove_prefix(kOursTag.size());
    // digits, "-", and the six letters mkstemp put in
    if (rest.size() < 8 || rest[rest.size() - 7] != '-') return std::nullopt;
    for (char c : rest.substr(rest.size() - 6))
        if (!mkstemp_letter(c)) return std::nullopt;
    std::string_view digits = rest.substr(0, rest.size() - 7);
    if (digits.size() > 9) return std::nullopt;
    long pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

std::optional<long> staged_leftover_pid(std::string_view name) {
    // "." + the target's name + ".part-" + pid + "-" + six letters
    auto mark = name.rfind(kStagedMark);
    if (name.empty() || name.front() != '.' || mark == std::string_view::npos || mark < 2) return std::nullopt;
    return leftover_pid(name.substr(mark), kStagedMark);
}

void remove_leftovers(const fs::path& dir, std::string_view prefix) {
    remove_matching(dir, [&](const std::string& name) -> std::optional<std::pair<long, bool>> {
        auto pid = leftover_pid(name, prefix);
        if (!pid) return std::nullopt;
        struct stat st;
        bool is_dir = ::lstat((dir / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        return std::pair{*pid, is_dir};
    });
}

void remove_staged_leftovers(const fs::path& dir) {
    remove_matching(dir, [](const std::string& name) -> std::optional<std::pair<long, bool>> {
        auto pid = staged_leftover_pid(name);
        if (!pid) return std::nullopt;
        return std::pair{*pid, false};
    });
}

namespace {

// The longest name `dir` takes; NAME_MAX where the file system does not say.
std::size_t name_max(const fs::path& dir) {
    long n = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    return n > 0 ? static_cast<std::size_t>(n) : static_cast<std::size_t>(NAME_MAX);
}

// A name in a message, in backquotes. (Built by appending: gcc takes a
// literal joined to a temporary string for an overlapping copy.)
std::string in_quotes(std::string_view name) {
    std::string q = "`";
    q += name;
    q += '`';
    return q;
}

// The mkstemp template of `target`'s temporary.
std::string staged_template(const fs::path& target) {
    std::string name = target.filename().string();
    const std::string tail = temp_template(kStagedMark);
    // A temporary must fit wherever its target fits. What clean-up goes by
    // (the leading dot, the tag, the process id and mkstemp's letters) stays
    // whole; the target's name gives way, cut before a character so that a
    // UTF-8 name stays UTF-8, and keeps one byte at least.
    const std::size_t limit = name_max(target.parent_path());
    if (1 + name.size() + tail.size() > limit) {
        std::size_t keep = limit > tail.size() + 2 ? limit - tail.size() - 1 : 1;
        while (keep > 1 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) keep--;
        name.resize(keep);
    }
    return "." + name + tail;
}

} // namespace

Expected<StagedFile> StagedFile::create(const fs::path& target) { return create(target, staged_template(target)); }

Expected<StagedFile> StagedFile::create(const fs::path& target, std::string_view name_template) {
    std::string temp = (target.parent_path() / std::string(name_template)).string();
    // O_EXCL under a name no one can guess: never a file or a link that
    // was there before.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return Error::from_errno(errno).context("cannot create a temporary file for `" + target.string() + "`");
    // mkostemp makes the file its owner's only; give it the permissions a
    // plain create would.
    (void)::fchmod(fd, 0666 & ~file_creation_mask());
    return StagedFile(fd, fs::path(temp), target);
}

Expected<OwnFolder> OwnFolder::open(const fs::path& root, std::string_view relative, Make make) {
    int fd = ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno(errno).context("cannot open the folder `" + root.string() + "`");
    OwnFolder folder(fd, root);
    if (!relative.empty() && relative.front() == '/')
        return Error::msg(in_quotes(relative) + " is not a name below " + in_quotes(root.string()));
    for (std::size_t at = 0; !relative.empty() && at <= relative.size();) {
        std::size_t slash = relative.find('/', at);
        std::string part(relative.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
        at = slash == std::string_view::npos ? relative.size() + 1 : slash + 1;
        fs::path here = folder.path_ / part;
        if (part.empty() || part == "." || part == "..")
            return Error::msg(in_quotes(relative) + " is not a name below " + in_quotes(root.string()));
        int next = ::openat(folder.fd_, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && make == Make::Missing) {
            // Made with the permissions a plain mkdir gives; one another
            // process made meanwhile is as good.
            if (::mkdirat(folder.fd_, part.c_str(), 0777) != 0 && errno != EEXIST)
                return Error::from_errno(errno).context("cannot create the folder `" + here.string() + "`");
            next = ::openat(folder.fd_, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            int err = errno;
            struct stat st;
            if (::fstatat(folder.fd_, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(st.st_mode)) return Error::msg(in_quotes(here.string()) + " is a symbolic link");
                if (!S_ISDIR(st.st_mode)) return Error::msg(in_quotes(here.string()) + " is not a folder");
            }
            return Error::from_errno(err).context("cannot open the folder `" + here.string() + "`");
        }
        ::close(folder.fd_);
        folder.fd_ = next;
        folder.path_ = std::move(here);
    }
    return folder;
}

Expected<OwnFolder> OwnFolder::make(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path())
        if (!part.empty() && part != ".") parts.push_back(part.string());
    // The folders that stand already are the author's as named; only those
    // made here must not lead through a link.
    fs::path root = path.root_path();
    std::size_t made_from = 0;
    for (std::size_t n = parts.size(); n > 0; n--) {
        fs::path start = path.root_path();
        for (std::size_t i = 0; i < n; i++) start /= parts[i];
        struct stat st;
        if (::stat(start.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            root = std::move(start);
            made_from = n;
            break;
        }
    }
    std::string relative;
    for (std::size_t i = made_from; i < parts.size(); i++) {
        if (!relative.empty()) relative += '/';
        relative += parts[i];
    }
    return open(root, relative);
}

bool OwnFolder::remove_own(std::string_view name, const Judge& ours) const {
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return false;
    const std::string leaf(name);
    // Opened without blocking and without following a link: a FIFO or a
    // link in its place is not a file of ours and must not hold us.
    int fd = ::openat(fd_, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat judged;
    if (::fstat(fd, &judged) != 0 || !S_ISREG(judged.st_mode) || !ours(fd, judged)) return false;
    // Whatever took the name meanwhile (another file, a link, the same
    // file written again) stays.
    struct stat now;
    if (::fstatat(fd_, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (now.st_dev != judged.st_dev || now.st_ino != judged.st_ino || now.st_size != judged.st_size ||
        now.st_mtim.tv_sec != judged.st_mtim.tv_sec || now.st_mtim.tv_nsec != judged.st_mtim.tv_nsec)
        return false;
    return ::unlinkat(fd_, leaf.c_str(), 0) == 0;
}

bool remove_own_file(const fs::path& path, const OwnFolder::Judge& ours) {
    auto folder = OwnFolder::open(path.parent_path(), "", OwnFolder::Make::Nothing);
    return folder && folder->remove_own(path.filename().string(), ours);
}

OwnFolder::OwnFolder(OwnFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

OwnFolder& OwnFolder::operator=(OwnFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

OwnFolder::~OwnFolder() {
    if (fd_ >= 0) ::close(fd_);
}

Expected<StagedFile> StagedFile::create(const OwnFolder& folder, std::string_view name) {
    fs::path target = folder.path() / std::string(name);
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return Error::msg(in_quotes(target.string()) + " is not a file name");
    int dir = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
    if (dir < 0) return Error::from_errno(errno).context("cannot create a temporary file for `" + target.string() + "`");
    // mkostemp has no form relative to a folder: the six letters are
    // drawn here, and O_EXCL with O_NOFOLLOW keeps out whatever was there.
    const std::string tmpl = staged_template(target);
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string temp = tmpl;
        for (std::size_t i = temp.size() - 6; i < temp.size(); i++) temp[i] = kLetters[random() % (sizeof kLetters - 1)];
        int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0666 & ~file_creation_mask());
        if (fd >= 0) return StagedFile(fd, fs::path(temp), target, dir);
        if (errno != EEXIST) break;
    }
    int err = errno;
    ::close(dir);
    return Error::from_errno(err).context("cannot create a temporary file for `" + target.string() + "`");
}

Expected<OutputFolders::Place> OutputFolders::place_of(const std::string& name) {
    const std::string folder_name = fs::path(name).parent_path().generic_string();
    auto at = folders_.find(folder_name);
    if (at == folders_.end()) {
        auto folder = OwnFolder::open(root_, folder_name);
        if (!folder && folder_name.empty()) return std::move(folder).error();
        at = folders_.try_emplace(folder_name).first;
        if (folder) at->second.open.emplace(std::move(*folder));
        else at->second.why = folder.error().full_message();
    }
    Place place;
    if (at->second.open) {
        place.folder = &*at->second.open;
        return place;
    }
    // (Appended piece by piece: gcc takes a literal joined to a temporary
    // string for an overlapping copy.)
    place.not_kept = "`";
    place.not_kept += (root_ / name).string();
    place.not_kept += "` is not kept: ";
    place.not_kept += at->second.why;
    return place;
}

Expected<OutputFolders::Delivery> OutputFolders::stage(const std::string& name) {
    auto place = place_of(name);
    if (!place) return std::move(place).error();
    Delivery delivery;
    if (!place->folder) {
        delivery.not_kept = std::move(place->not_kept);
        return delivery;
    }
    auto staged = StagedFile::create(*place->folder, fs::path(name).filename().string());
    if (!staged) return std::move(staged).error();
    delivery.file.emplace(std::move(*staged));
    return delivery;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), dir_(std::exchange(other.dir_, -1)), temp_(std::move(other.temp_)),
      target_(std::move(other.target_)) {
    other.temp_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        discard();
        fd_ = std::exchange(other.fd_, -1);
        dir_ = std::exchange(other.dir_, -1);
        temp_ = std::move(other.temp_);
        target_ = std::move(other.target_);
        other.temp_.clear();
    }
    return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!temp_.empty()) {
        if (dir_ >= 0) ::unlinkat(dir_, temp_.c_str(), 0);
        else ::unlink(temp_.c_str());
    }
    temp_.clear();
    if (dir_ >= 0) ::close(std::exchange(dir_, -1));
}

Expected<void> StagedFile::write(std::string_view bytes) {
    if (fd_ < 0) return Error::msg("the temporary file of `" + target_.string() + "` is closed");
    auto r = write_fd_all(fd_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (!r) return std::move(r).error().context("cannot write `" + target_.string() + "`");
    return {};
}

Expected<void> StagedFile::copy_from(const fs::path& from) {
    if (fd_ < 0) return Error::msg("the temporary file of `" + target_.string() + "` is closed");
    // Opened without blocking: only a regular file is copied, a FIFO in its
    // place must not hold the run.
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return Error::from_errno(errno).context("cannot read `" + from.string() + "`");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{in};
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode))
        return Error::msg("cannot read `" + from.string() + "`: not a regular file");
    int flags = ::fcntl(in, F_GETFL);
    if (flags < 0 || ::fcntl(in, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return Error::from_errno(errno).context("cannot read `" + from.string() + "`");
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno).context("cannot read `" + from.string() + "`");
        }
        if (n == 0) return {};
        if (auto r = write_fd_all(fd_, reinterpret_cast<const uint8_t*>(buf), static_cast<std::size_t>(n)); !r)
            return std::move(r).error().context("cannot write `" + target_.string() + "`");
    }
}

Expected<void> StagedFile::place() {
    if (fd_ < 0) return Error::msg("the temporary file of `" + target_.string() + "` is closed");
    // A delayed write error (a network file system) shows only at close.
    if (::close(std::exchange(fd_, -1)) != 0)
        return Error::from_errno(errno).context("cannot write `" + target_.string() + "`");
    // Renaming replaces a link at the target's name; it never writes
    // through it.
    int renamed = dir_ >= 0 ? ::renameat(dir_, temp_.c_str(), dir_, target_.filename().c_str())
                            : ::rename(temp_.c_str(), target_.c_str());
    if (renamed != 0) return Error::from_errno(errno).context("cannot put `" + target_.string() + "` in place");
    temp_.clear();
    if (dir_ >= 0) ::close(std::exchange(dir_, -1));
    return {};
}

Expected<void> write_atomically(const fs::path& target, std::string_view bytes) {
    auto staged = StagedFile::create(target);
    if (!staged) return std::move(staged).error();
    if (auto r = staged->write(bytes); !r) return r;
    return staged->place();
}

Expected<void> copy_atomically(const fs::path& from, const fs::path& target) {
    auto staged = StagedFile::create(target);
    if (!staged) return std::move(staged).error();
    if (auto r = staged->copy_from(from); !r) return r;
    return staged->place();
}

} // namespace orvanite
