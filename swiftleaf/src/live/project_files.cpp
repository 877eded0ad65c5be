// Project files held whole or kept open for reads of ranges.
#include "swiftleaf/live/project_files.hpp"

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "records/doc.hpp"

namespace swiftleaf {

namespace fs = std::filesystem;

namespace {

// Owns a descriptor until it leaves scope, so the early returns in open_project_file close it;
// release() leaves -1 behind, which the destructor skips.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// The bytes of `fd` from its start, at most `limit` + 1 of them (so that a
// file that grew past the limit shows it); none on a read error.
std::optional<std::string> read_up_to(int fd, std::size_t limit) {
    std::string out;
    char buf[65536];
    while (out.size() <= limit) {
        // The read offset is the count of bytes held so far, so a short read resumes where it
        // stopped and the descriptor's own offset is never used.
        ssize_t n = ::pread(fd, buf, std::min(sizeof buf, limit + 1 - out.size()), static_cast<off_t>(out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Times before 1970 become 0 instead of wrapping to a huge unsigned value.
uint32_t seconds(const struct timespec& t) { return t.tv_sec < 0 ? 0 : static_cast<uint32_t>(t.tv_sec); }

// A file that is replaced, resized or touched gets another key, without its content being read.
// Each field is widened to int64_t so that the array hashed as raw bytes has no padding.
uint64_t identity_key(const struct stat& st) {
    const int64_t fields[] = {static_cast<int64_t>(st.st_dev),          static_cast<int64_t>(st.st_ino),
                              static_cast<int64_t>(st.st_size),         static_cast<int64_t>(st.st_mtim.tv_sec),
                              static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_ctim.tv_sec),
                              static_cast<int64_t>(st.st_ctim.tv_nsec)};
    std::string_view bytes(reinterpret_cast<const char*>(fields), sizeof fields);
    return records::hash({"file identity", bytes});
}

} // namespace

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

// The view points into a buffer shared by every OpenFile on this thread: the next read on the
// thread overwrites it, so copy what must last longer. A view shorter than asked means the end of
// the file, the range cap, or a failed read.
std::string_view OpenFile::read(uint64_t position, std::size_t size) const {
    thread_local std::string buffer;
    if (position >= size_) return {};
    // With size_ 100, position 90 and size 50, this gives 10. The test above keeps the subtraction
    // from wrapping.
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>({size, kMaxRange, size_ - position}));
    if (buffer.size() < want) buffer.resize(kMaxRange);
    std::size_t got = 0;
    while (got < want) {
        // pread leaves the file offset alone, so threads can share one descriptor.
        ssize_t n = ::pread(fd_, buffer.data() + got, want - got, static_cast<off_t>(position + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return std::string_view(buffer.data(), got);
}

std::optional<ProjectFile> open_project_file(const std::filesystem::path& path) {
    // Opened without blocking: a FIFO would wait for a writer for good.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0) return std::nullopt;
    struct stat st;
    // Asked of the open descriptor, not the path, so the file checked is the one read even if the
    // path is replaced meanwhile.
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    ProjectFile file;
    file.mtime = seconds(st.st_mtim);
    if (static_cast<uint64_t>(st.st_size) <= kHeldFileLimit) {
        auto bytes = read_up_to(f.fd, kHeldFileLimit);
        if (!bytes) return std::nullopt;
        // A size of kHeldFileLimit + 1 means the bytes are cut short, so they are dropped and the
        // file is kept open instead.
        if (bytes->size() <= kHeldFileLimit) {
            file.held = std::make_shared<const std::string>(std::move(*bytes));
            return file;
        }
        // It grew past the limit while it was read.
        if (::fstat(f.fd, &st) != 0) return std::nullopt;
    }
    // release() hands the descriptor to the OpenFile, which closes it when its last holder lets
    // go.
    file.large = std::make_shared<const OpenFile>(f.release(), static_cast<uint64_t>(st.st_size), seconds(st.st_mtim),
                                                  identity_key(st));
    return file;
}

fs::path project_root(const fs::path& project) {
    std::error_code ec;
    fs::path absolute = fs::absolute(project, ec);
    if (ec) return project.lexically_normal();
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : resolved;
}

// Gives the name relative to the project, or nothing if it lies outside. Cheap lexical tests come
// first; symbolic links are resolved only when those fail.
std::optional<std::string> project_name(const fs::path& project, const fs::path& root, std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    // In a normalized path, any ".." that remains stands at the front, so testing the first part
    // is enough to catch an escape.
    auto inside = [](const fs::path& relative) -> std::optional<std::string> {
        if (relative.empty() || relative == "." || relative.is_absolute() || *relative.begin() == ".." ||
            !relative.has_filename())
            return std::nullopt;
        return relative.string();
    };
    // Most names are plain and relative: no look at the file system.
    if (name.find('/') == std::string_view::npos && name != "." && name != "..") return std::string(name);
    fs::path given(name);
    fs::path normal = given.lexically_normal();
    if (!normal.is_absolute()) {
        if (auto n = inside(normal)) return n;
    } else {
        // For project /p, "/p/a/../b" becomes "b", while "/q/b" becomes "../q/b" and is refused.
        for (const fs::path& base : {project.lexically_normal(), root})
            if (auto n = inside(normal.lexically_relative(base))) return n;
    }
    // Built from the name as given: a ".." after a linked folder must lead to the parent of the
    // link's target, which normalizing would lose.
    fs::path full = given.is_absolute() ? given : project / given;
    fs::path file = full.filename();
    if (file.empty() || file == "." || file == "..") return std::nullopt;
    std::error_code ec;
    // Only the folder is resolved, so a file that is itself a link keeps its name in the project.
    fs::path folder = fs::weakly_canonical(fs::absolute(full.parent_path(), ec), ec);
    if (ec) return std::nullopt;
    return inside((folder / file).lexically_relative(root));
}

} // namespace swiftleaf
