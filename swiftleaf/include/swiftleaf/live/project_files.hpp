// Project files as the engine children are served them. A file of up to
// `kHeldFileLimit` bytes is read whole when it is opened and held: the
// engine sees it as it was then, whatever happens to the file later, and its
// contents can be keyed. A larger one is kept open and read a range at a
// time, as the engine asks for it: a document that reads one line of a huge
// file costs the server a line, not the file. Such a file is keyed by what
// the file system says of it, never by reading it.
//
// Shared by the live session (the TeX and BibTeX children) and the
// converter child's file service.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace swiftleaf {

// The largest project file that is held whole.
inline constexpr std::size_t kHeldFileLimit = std::size_t(16) << 20;

// A project file too large to hold, kept open for reads of ranges.
class OpenFile {
public:
    OpenFile(int fd, uint64_t size, uint32_t mtime, uint64_t key) : fd_(fd), size_(size), mtime_(mtime), key_(key) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    // The size when it was opened.
    uint64_t size() const { return size_; }
    // Modification time in whole seconds since 1970, cut to 32 bits.
    uint32_t mtime() const { return mtime_; }
    // A key that changes whenever the file does: over its device, inode,
    // size, and modification and status-change times.
    uint64_t key() const { return key_; }
    // Up to `size` bytes from `position`, at most `kMaxRange` of them: fewer
    // at the end, none past it or when the read fails. The view is of a
    // buffer of this thread, which its next read of any file reuses: ranges
    // are sent on at once, and a huge file costs one buffer, not one per read.
    std::string_view read(uint64_t position, std::size_t size) const;
    static constexpr std::size_t kMaxRange = std::size_t(4) << 20;

private:
    int fd_;
    uint64_t size_;
    uint32_t mtime_;
    uint64_t key_;
};

struct ProjectFile {
    uint32_t mtime = 0;                      // as `OpenFile::mtime`
    std::shared_ptr<const std::string> held; // a file of up to kHeldFileLimit bytes
    std::shared_ptr<const OpenFile> large;   // a larger one
};

// The regular file at `path`, held or kept open; none when it is no regular
// file (a FIFO is never waited on) or cannot be read.
std::optional<ProjectFile> open_project_file(const std::filesystem::path& path);

// The project directory as the system resolves it (links followed), which
// names of its files are compared against.
std::filesystem::path project_root(const std::filesystem::path& project);

// How a file of the project is keyed: its path relative to the project,
// without "." or ".." steps; none when it lies outside. Whether it lies
// inside is read from the name as written (relative, or absolute under the
// project as given or as resolved), else from its folder as the system
// resolves it: "../proj/chap.tex", or the real path of a project opened
// through a linked folder and the other way round. The file's own name is
// kept as given, as the engine opens it. `root` is `project_root(project)`.
std::optional<std::string> project_name(const std::filesystem::path& project, const std::filesystem::path& root,
                                        std::string_view name);

} // namespace swiftleaf
