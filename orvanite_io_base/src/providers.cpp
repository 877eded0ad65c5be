// I/O providers: the default answers, the provider stack, and the providers
// that read named files below a root and the primary input file.
#include "orvanite/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "orvanite/status.hpp"

namespace orvanite {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- defaults

OpenResult<OutputHandle> IoProvider::output_open_name(std::string_view) { return NotAvailable{}; }
OpenResult<OutputHandle> IoProvider::output_open_stdout() { return NotAvailable{}; }
OpenResult<InputHandle> IoProvider::input_open_name(std::string_view, StatusBackend&) { return NotAvailable{}; }

OpenResult<InputWithPath> IoProvider::input_open_name_with_abspath(std::string_view name, StatusBackend& status) {
    return input_open_name(name, status).map([](InputHandle h) { return InputWithPath{std::move(h), std::nullopt}; });
}

OpenResult<InputHandle> IoProvider::input_open_primary(StatusBackend&) { return NotAvailable{}; }

OpenResult<InputWithPath> IoProvider::input_open_primary_with_abspath(StatusBackend& status) {
    return input_open_primary(status).map([](InputHandle h) { return InputWithPath{std::move(h), std::nullopt}; });
}

OpenResult<InputHandle> IoProvider::input_open_format(std::string_view name, StatusBackend& status) {
    return input_open_name(name, status);
}

Expected<void> IoProvider::write_format(std::string_view, std::span<const uint8_t>, StatusBackend&) {
    return Error::msg("this I/O layer cannot save format files");
}

// ---------------------------------------------------------------- stack

namespace {
template <class T, class F>
OpenResult<T> ask_in_order(const std::vector<IoProvider*>& providers, F&& ask) {
    for (IoProvider* p : providers) {
        OpenResult<T> r = ask(p->as_ioprovider_mut());
        if (!r.is_not_available()) return r;
    }
    return NotAvailable{};
}

bool is_refusal(const Error& e) {
    const OrvaniteIoError* io = e.as<OrvaniteIoError>();
    return io && io->which() == OrvaniteIoError::Case::PathForbidden;
}

// For inputs a provider that refuses a name only says that it will not serve
// it: a confined directory must not hide a file that a provider trusting its
// names (the input's own directory) has, nor stop the search before the
// name's suffixed forms are tried.
template <class T, class F>
OpenResult<T> ask_inputs_in_order(const std::vector<IoProvider*>& providers, F&& ask) {
    for (IoProvider* p : providers) {
        OpenResult<T> r = ask(p->as_ioprovider_mut());
        if (r.is_not_available() || (r.is_err() && is_refusal(r.error()))) continue;
        return r;
    }
    return NotAvailable{};
}
} // namespace

OpenResult<OutputHandle> IoStack::output_open_name(std::string_view name) {
    return ask_in_order<OutputHandle>(providers_, [&](IoProvider& p) { return p.output_open_name(name); });
}
OpenResult<OutputHandle> IoStack::output_open_stdout() {
    return ask_in_order<OutputHandle>(providers_, [&](IoProvider& p) { return p.output_open_stdout(); });
}
OpenResult<InputHandle> IoStack::input_open_name(std::string_view name, StatusBackend& status) {
    return ask_inputs_in_order<InputHandle>(providers_, [&](IoProvider& p) { return p.input_open_name(name, status); });
}
OpenResult<InputWithPath> IoStack::input_open_name_with_abspath(std::string_view name, StatusBackend& status) {
    return ask_inputs_in_order<InputWithPath>(
        providers_, [&](IoProvider& p) { return p.input_open_name_with_abspath(name, status); });
}
OpenResult<InputHandle> IoStack::input_open_primary(StatusBackend& status) {
    return ask_in_order<InputHandle>(providers_, [&](IoProvider& p) { return p.input_open_primary(status); });
}
OpenResult<InputWithPath> IoStack::input_open_primary_with_abspath(StatusBackend& status) {
    return ask_in_order<InputWithPath>(providers_,
                                       [&](IoProvider& p) { return p.input_open_primary_with_abspath(status); });
}
OpenResult<InputHandle> IoStack::input_open_format(std::string_view name, StatusBackend& status) {
    return ask_inputs_in_order<InputHandle>(providers_,
                                            [&](IoProvider& p) { return p.input_open_format(name, status); });
}

// ---------------------------------------------------------------- file system

namespace {

Expected<fs::path> current_dir_joined(const fs::path& path) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return Error::from_errno(ec.value()).context("cannot get the current directory");
    return cwd / path;
}

// Inputs are regular files only. A device or a pipe has no end to read
// to (closing an input digests the rest of it) and opening a pipe waits for
// a writer; they are treated as missing. The file was opened without
// blocking so that a pipe could be looked at; reads of a regular file
// never block, but the flag is cleared all the same.
bool is_regular_file_fd(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    return true;
}

// Whether `inner` (canonical) lies at or below `root` (canonical).
bool is_within(const fs::path& root, const fs::path& inner) {
    auto r = root.begin(), i = inner.begin();
    for (; r != root.end(); ++r, ++i) {
        if (i == inner.end() || *r != *i) return false;
    }
    return true;
}

} // namespace

FilesystemIo::FilesystemIo(fs::path root, bool writes_allowed, bool absolute_allowed, std::set<fs::path> hidden,
                           Links links)
    : root_(std::move(root)), absolute_allowed_(absolute_allowed), hidden_(std::move(hidden)), links_(links) {}

Expected<fs::path> FilesystemIo::construct_path(std::string_view name) const {
    fs::path named(name);
    if (named.is_absolute()) {
        if (!absolute_allowed_) return OrvaniteIoError::path_forbidden(named);
        return named;
    }
    if (!absolute_allowed_) {
        // A confined provider refuses names that climb above its root.
        long depth = 0;
        for (const auto& part : named) {
            if (part == "..") {
                if (--depth < 0) return OrvaniteIoError::path_forbidden(named);
            } else if (!part.empty() && part != ".") {
                ++depth;
            }
        }
    }
    return root_ / named;
}

OpenResult<InputWithPath> FilesystemIo::input_open_name_with_abspath(std::string_view name, StatusBackend& status) {
    auto path = construct_path(name);
    if (!path) return std::move(path).error();
    if (hidden_.count(*path)) return NotAvailable{};

    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT || e == ENOTDIR) return NotAvailable{};
        return Error::from_errno(e);
    }
    auto source = std::make_unique<FileSource>(fd);
    if (!is_regular_file_fd(fd)) return NotAvailable{};

    if (fs::path(name).is_absolute() && !warned_.count(std::string(name))) {
        status.warning("accessing absolute path `" + std::string(name) +
                       "`; build may not be reproducible in other environments");
        warned_.insert(std::string(name));
    }

    if (!absolute_allowed_ && links_ == Links::Confined) {
        // Symbolic links must not lead out of the root either.
        std::error_code ec1, ec2;
        fs::path real_root = fs::canonical(root_, ec1);
        fs::path real_file = fs::canonical(*path, ec2);
        if (ec1 || ec2 || !is_within(real_root, real_file)) return OrvaniteIoError::path_forbidden(fs::path(name));
    }

    auto abspath = current_dir_joined(*path);
    if (!abspath) return std::move(abspath).error();
    return InputWithPath{InputHandle(std::string(name), std::move(source), origin_filesystem), std::move(*abspath)};
}

OpenResult<InputHandle> FilesystemIo::input_open_name(std::string_view name, StatusBackend& status) {
    return input_open_name_with_abspath(name, status).map([](InputWithPath p) { return std::move(p.handle); });
}

OpenResult<std::unique_ptr<FileSource>> try_open_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT) return NotAvailable{};
        return Error::from_errno(e);
    }
    auto source = std::make_unique<FileSource>(fd);
    if (!is_regular_file_fd(fd)) return NotAvailable{};
    return source;
}

OpenResult<InputWithPath> FilesystemPrimaryInputIo::input_open_primary_with_abspath(StatusBackend&) {
    auto file = try_open_file(path_);
    if (file.is_not_available()) return NotAvailable{};
    if (file.is_err()) return file.error();
    auto abspath = current_dir_joined(path_);
    if (!abspath) return std::move(abspath).error();
    return InputWithPath{InputHandle("", std::move(file).value(), origin_filesystem), std::move(*abspath)};
}

OpenResult<InputHandle> FilesystemPrimaryInputIo::input_open_primary(StatusBackend& status) {
    return input_open_primary_with_abspath(status).map([](InputWithPath p) { return std::move(p.handle); });
}

} // namespace orvanite
