// Writes the output files under temporary names, then renames them all.
#include "publish.hpp"

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velotype {

namespace fs = std::filesystem;
using orvanite::Error;
using orvanite::Expected;

namespace {

// A temporary file beside its target, removed again unless it was renamed.
class Staged {
public:
    Staged(fs::path temp, fs::path target) : temp_(std::move(temp)), target_(std::move(target)) {}
    ~Staged() {
        if (!placed_) ::unlink(temp_.c_str());
    }
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

    Expected<void> place() {
        if (::rename(temp_.c_str(), target_.c_str()) != 0)
            return Error::from_errno(errno).context("cannot put `" + target_.string() + "` in place");
        placed_ = true;
        return {};
    }

private:
    fs::path temp_, target_;
    bool placed_ = false;
};

Expected<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Expected<std::unique_ptr<Staged>> stage(const fs::path& target, std::string_view bytes) {
    std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return Error::from_errno(errno).context("cannot create a temporary file for `" + target.string() + "`");
    auto staged = std::make_unique<Staged>(fs::path(temp), target);
    // mkostemp makes the file readable by its owner only; give it the
    // permissions a plain create would.
    mode_t mask = ::umask(0);
    ::umask(mask);
    (void)::fchmod(fd, 0666 & ~mask);
    auto written = write_all(fd, bytes);
    // A delayed write error (a network file system) shows only at close.
    int closed = ::close(fd);
    if (written && closed != 0) written = Error::from_errno(errno);
    if (!written) return std::move(written).error().context("cannot write `" + target.string() + "`");
    return staged;
}

} // namespace

Expected<void> publish(const fs::path& outdir, const std::vector<OutputFile>& files) {
    std::vector<std::unique_ptr<Staged>> staged;
    for (const auto& f : files) {
        auto s = stage(outdir / f.name, f.bytes);
        if (!s) return std::move(s).error();
        staged.push_back(std::move(*s));
    }
    for (auto& s : staged)
        if (auto r = s->place(); !r) return r;
    return {};
}

} // namespace velotype
