// The host of the `orvanite` engine commands: provider stack over the input
// directory, output directory and bundles, confined outputs, plain status.
#include "host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "orvanite/staged_file.hpp"

namespace orvanite {

namespace fs = std::filesystem;

namespace {

// Writes a file under a temporary name beside its target and puts it in
// place only when the handle is closed: a run that fails before closing its
// output leaves no partial file and keeps the one of an earlier run.
class ReplacingFileSink final : public OutputSink {
public:
    ReplacingFileSink(StagedFile staged, int fd) : staged_(std::move(staged)), inner_(std::make_unique<FileSink>(fd)) {}
    Expected<std::size_t> write(std::span<const uint8_t> bytes) override { return inner_->write(bytes); }
    Expected<void> flush() override { return inner_ ? inner_->flush() : Expected<void>{}; }
    Expected<void> finish() override {
        if (!inner_) return {};
        auto flushed = inner_->flush();
        inner_.reset();
        if (!flushed) return flushed;
        return staged_.place();
    }

private:
    StagedFile staged_;
    std::unique_ptr<FileSink> inner_; // over its own descriptor of the temporary
};

// Reads named files below a directory as `FilesystemIo` does, and notes
// which file each open found.
class NotingFilesystemIo final : public IoProvider {
public:
    NotingFilesystemIo(FilesystemIo inner, bool is_outdir, std::vector<InputRead>& log, OutdirAsks& asked)
        : inner_(std::move(inner)), is_outdir_(is_outdir), log_(log), asked_(asked) {}
    OpenResult<InputHandle> input_open_name(std::string_view name, StatusBackend& status) override {
        auto r = inner_.input_open_name(name, status);
        note(name, r.is_ok());
        return r;
    }
    OpenResult<InputWithPath> input_open_name_with_abspath(std::string_view name, StatusBackend& status) override {
        auto r = inner_.input_open_name_with_abspath(name, status);
        note(name, r.is_ok());
        return r;
    }

private:
    void note(std::string_view name, bool found) {
        if (is_outdir_) {
            std::string n = fs::path(name).lexically_normal().generic_string();
            if (asked_.held.try_emplace(n, found).second && found && asked_.closed.count(n))
                asked_.written_first.insert(std::move(n));
        }
        if (found) note_found(name);
    }
    void note_found(std::string_view name) {
        auto path = inner_.construct_path(name);
        if (!path) return;
        if (auto id = entry_id(*path)) log_.push_back(InputRead{std::string(name), *id, is_outdir_});
    }

    FilesystemIo inner_;
    bool is_outdir_;
    std::vector<InputRead>& log_;
    OutdirAsks& asked_;
};

// A name with a folder, read from the flat support data under the base name
// of the file of the TeX tree it names.
class FolderNameIo final : public IoProvider {
public:
    FolderNameIo(std::function<std::optional<std::string>(std::string_view)> resolve, NotingFilesystemIo inner)
        : resolve_(std::move(resolve)), inner_(std::move(inner)) {}
    OpenResult<InputHandle> input_open_name(std::string_view name, StatusBackend& status) override {
        auto base = based(name);
        if (!base) return NotAvailable{};
        return inner_.input_open_name(*base, status);
    }
    OpenResult<InputWithPath> input_open_name_with_abspath(std::string_view name, StatusBackend& status) override {
        auto base = based(name);
        if (!base) return NotAvailable{};
        return inner_.input_open_name_with_abspath(*base, status);
    }

private:
    std::optional<std::string> based(std::string_view name) const {
        if (name.find('/') == std::string_view::npos) return std::nullopt;
        return resolve_(name);
    }

    std::function<std::optional<std::string>(std::string_view)> resolve_;
    NotingFilesystemIo inner_;
};

} // namespace

std::optional<FileId> entry_id(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

OpenResult<OutputHandle> DirectoryOutputIo::output_open_name(std::string_view name) {
    fs::path named(name);
    if (name.empty() || named.is_absolute()) return OrvaniteIoError::path_forbidden(named);
    for (const auto& part : named)
        if (part == "..") return OrvaniteIoError::path_forbidden(named);

    // Every folder on the way is made and opened without following a link,
    // so a link in the output directory (a cloned project can carry one),
    // or one swapped in while the run writes, never takes a write elsewhere.
    auto place = folders_.place_of(named.lexically_normal().generic_string());
    if (!place) return std::move(place).error();
    if (!place->folder) return Error::msg(place->not_kept);
    const int dir = place->folder->fd();
    const std::string leaf = named.filename().string();

    if (replace_on_close_) {
        // The target must not be a symbolic link, as with a direct open.
        struct stat st;
        if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return OrvaniteIoError::path_forbidden(named);
        auto staged = StagedFile::create(*place->folder, leaf);
        if (!staged) return std::move(staged).error();
        int fd = ::fcntl(staged->fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return Error::from_errno(errno).context("cannot write output `" + std::string(name) + "`");
        return OutputHandle(std::string(name), std::make_unique<ReplacingFileSink>(std::move(*staged), fd));
    }

    // Written in place: a TeX run finds a file it opened for writing at
    // once, as it may look for it before closing it.
    // Opened without blocking and emptied only once it is known to be a
    // plain file: a FIFO or a device at an output's name is not written.
    int fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        // ENXIO: a FIFO that nothing reads.
        if (errno == ELOOP || errno == ENXIO) return OrvaniteIoError::path_forbidden(named);
        return Error::from_errno(errno);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return OrvaniteIoError::path_forbidden(named);
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::ftruncate(fd, 0) != 0) {
        int err = errno;
        ::close(fd);
        return Error::from_errno(err);
    }
    return OutputHandle(std::string(name), std::make_unique<FileSink>(fd));
}

OpenResult<OutputHandle> DirectoryOutputIo::output_open_stdout() {
    return OutputHandle("", std::make_unique<StdoutSink>());
}

OrvaniteHost::OrvaniteHost(OrvaniteHostOptions options) : options_(std::move(options)), status_(options_.verbosity) {
    fs::path input_dir = ".";
    if (options_.input_dir) input_dir = *options_.input_dir;
    else if (options_.primary_input && options_.primary_input->has_parent_path())
        input_dir = options_.primary_input->parent_path();

    std::vector<IoProvider*> order;
    auto add = [&](std::unique_ptr<IoProvider> p) {
        order.push_back(p.get());
        providers_.push_back(std::move(p));
    };
    auto reader = [&](fs::path root, bool absolute_allowed, bool is_outdir,
                      FilesystemIo::Links links = FilesystemIo::Links::Confined) {
        add(std::make_unique<NotingFilesystemIo>(FilesystemIo(std::move(root), false, absolute_allowed, {}, links),
                                                 is_outdir, inputs_read_, outdir_));
    };
    add(std::make_unique<DirectoryOutputIo>(options_.outdir, options_.replace_outputs_on_close));
    if (options_.primary_input) add(std::make_unique<FilesystemPrimaryInputIo>(*options_.primary_input));
    std::error_code ec;
    bool input_is_outdir = fs::equivalent(input_dir, options_.outdir, ec);
    // What the run wrote, confined to the directory: an absolute name or
    // one that climbs out is passed on to the input's directory.
    if (!input_is_outdir) reader(options_.outdir, false, true);
    if (options_.read_back) order.push_back(options_.read_back);
    // The user's own files: trusted names, absolute paths allowed.
    reader(input_dir, true, input_is_outdir);
    // Names in bundles stay inside their directories; the links in them are
    // followed: the TeX data folder (or a search path) is the user's own
    // choice, often a farm of links a package manager built.
    for (const auto& bundle : options_.bundles) reader(bundle, false, false, FilesystemIo::Links::Followed);
    if (options_.folder_names)
        add(std::make_unique<FolderNameIo>(
            options_.folder_names,
            NotingFilesystemIo(FilesystemIo(options_.folder_dir, false, false, {}, FilesystemIo::Links::Followed), false,
                               inputs_read_, outdir_)));
    stack_ = std::make_unique<IoStack>(std::move(order));
}

void OrvaniteHost::event_output_closed(std::string name, DigestData digest) {
    outdir_.closed.insert(fs::path(name).lexically_normal().generic_string());
    outputs_closed_.emplace_back(std::move(name), digest);
}

void OrvaniteHost::event_input_closed(std::string name, std::optional<DigestData> digest, StatusBackend&) {
    inputs_closed_.emplace_back(std::move(name), digest);
}

void HeldStatusBackend::report(MessageKind kind, std::string_view message, const Error* error) {
    if (kind == MessageKind::Note) {
        plain_.report(kind, message, error);
        return;
    }
    held_.push_back(Held{kind, std::string(message), error ? std::optional<Error>(*error) : std::nullopt, {}});
}

void HeldStatusBackend::report_error(const Error& error) {
    held_.push_back(Held{MessageKind::Error, {}, error, {}, true});
}

void HeldStatusBackend::note_highlighted(std::string_view before, std::string_view highlighted,
                                         std::string_view after) {
    plain_.note_highlighted(before, highlighted, after);
}

void HeldStatusBackend::dump_error_logs(std::span<const uint8_t> output) {
    if (output.empty()) return;
    held_.push_back(Held{MessageKind::Error, {}, std::nullopt, std::string(output.begin(), output.end())});
}

void HeldStatusBackend::drop_errors() {
    std::erase_if(held_, [](const Held& h) { return h.kind == MessageKind::Error && h.raw.empty(); });
}

void HeldStatusBackend::release() {
    for (const Held& h : held_) {
        if (!h.raw.empty())
            plain_.dump_error_logs(std::span(reinterpret_cast<const uint8_t*>(h.raw.data()), h.raw.size()));
        else if (h.error_report) plain_.report_error(*h.error);
        else plain_.report(h.kind, h.message, h.error ? &*h.error : nullptr);
    }
    held_.clear();
}

void print_error_chain(const Error& error) {
    PlainStatusBackend status;
    status.report_error(error);
}

} // namespace orvanite
