// Chapter .aux files read back from an output directory, never through a
// link.
#include "records/chapter_files.hpp"

#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "orvanite/staged_file.hpp"
#include "records/auxiliary.hpp"

namespace records {

namespace fs = std::filesystem;
using orvanite::InputHandle;
using orvanite::NotAvailable;
using orvanite::OpenResult;

// Opens chapter .aux files under the output directory and hands them out as engine input or as
// plain text. Both ways go through open_kept, which takes only names chapter_aux accepts and only
// regular files. It returns a descriptor the caller must dispose of, or -1 for any refusal.
int ChapterReadBack::open_kept(std::string_view name) const {
    if (!chapter_aux(name, stem_)) return -1;
    fs::path named{std::string(name)};
    auto folder =
        orvanite::OwnFolder::open(outdir_, named.parent_path().generic_string(), orvanite::OwnFolder::Make::Nothing);
    if (!folder) return -1;
    // Opening relative to the folder's descriptor keeps to the folder just opened, even if its
    // path is renamed. O_NOFOLLOW fails on a link, and O_NONBLOCK keeps a FIFO from stalling the
    // open before fstat can reject it.
    int fd = ::openat(folder->fd(), named.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

OpenResult<orvanite::InputWithPath> ChapterReadBack::input_open_name_with_abspath(std::string_view name,
                                                                                  orvanite::StatusBackend&) {
    int fd = open_kept(name);
    if (fd < 0) return NotAvailable{};
    // Reads block from here on, as any file's do.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::error_code ec;
    fs::path abs = fs::absolute(outdir_ / std::string(name), ec);
    // If the absolute path cannot be formed, the file is still given, only without a path.
    return orvanite::InputWithPath{
        InputHandle(std::string(name), std::make_unique<orvanite::FileSource>(fd), orvanite::origin_filesystem),
        ec ? std::nullopt : std::optional<fs::path>(abs)};
}

OpenResult<InputHandle> ChapterReadBack::input_open_name(std::string_view name, orvanite::StatusBackend& status) {
    return input_open_name_with_abspath(name, status).map([](orvanite::InputWithPath p) {
        return std::move(p.handle);
    });
}

std::optional<std::string> ChapterReadBack::text(const std::string& name) const {
    int fd = open_kept(name);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file, a read error and a text beyond kMax all leave here, so the descriptor is
        // closed once; only n == 0 returns the text, never a truncated one.
        if (n <= 0 || text.size() + static_cast<std::size_t>(n) > kMax) {
            ::close(fd);
            if (n != 0) return std::nullopt;
            return text;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

} // namespace records
