// The host of the `orvanite` engine commands: provider stack over the input
// directory, output directory and bundles, confined outputs, plain status.
#include "host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvanite {

namespace fs = std::filesystem;

namespace {

bool is_within(const fs::path& root, const fs::path& inner) {
    auto r = root.begin(), i = inner.begin();
    for (; r != root.end(); ++r, ++i)
        if (i == inner.end() || *r != *i) return false;
    return true;
}

} // namespace

OpenResult<OutputHandle> DirectoryOutputIo::output_open_name(std::string_view name) {
    fs::path named(name);
    if (name.empty() || named.is_absolute()) return OrvaniteIoError::path_forbidden(named);
    for (const auto& part : named)
        if (part == "..") return OrvaniteIoError::path_forbidden(named);

    fs::path target = root_ / named;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Error::from_errno(ec.value()).context("cannot create the directory of output `" + std::string(name) + "`");

    // The directory the file lands in must still be inside the root once
    // symbolic links are followed.
    fs::path real_root = fs::canonical(root_, ec);
    if (ec) return Error::from_errno(ec.value()).context("cannot resolve the output directory");
    fs::path real_parent = fs::canonical(target.parent_path(), ec);
    if (ec) return Error::from_errno(ec.value()).context("cannot resolve the directory of output `" + std::string(name) + "`");
    if (!is_within(real_root, real_parent)) return OrvaniteIoError::path_forbidden(named);

    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        if (errno == ELOOP) return OrvaniteIoError::path_forbidden(named);
        return Error::from_errno(errno);
    }
    return OutputHandle(std::string(name), std::make_unique<FileSink>(fd));
}

OpenResult<OutputHandle> DirectoryOutputIo::output_open_stdout() {
    return OutputHandle("", std::make_unique<StdoutSink>());
}

OrvaniteHost::OrvaniteHost(OrvaniteHostOptions options)
    : options_(std::move(options)), status_(options_.verbosity) {
    fs::path input_dir = ".";
    if (options_.input_dir) input_dir = *options_.input_dir;
    else if (options_.primary_input && options_.primary_input->has_parent_path())
        input_dir = options_.primary_input->parent_path();

    std::vector<IoProvider*> order;
    auto add = [&](std::unique_ptr<IoProvider> p) {
        order.push_back(p.get());
        providers_.push_back(std::move(p));
    };
    add(std::make_unique<DirectoryOutputIo>(options_.outdir));
    if (options_.primary_input) add(std::make_unique<FilesystemPrimaryInputIo>(*options_.primary_input));
    // The user's own files: trusted names, absolute paths allowed.
    add(std::make_unique<FilesystemIo>(input_dir, false, true));
    std::error_code ec;
    if (!fs::equivalent(input_dir, options_.outdir, ec))
        add(std::make_unique<FilesystemIo>(options_.outdir, false, false));
    // Bundles are confined to their directories.
    for (const auto& bundle : options_.bundles) add(std::make_unique<FilesystemIo>(bundle, false, false));
    stack_ = std::make_unique<IoStack>(std::move(order));
}

void OrvaniteHost::event_output_closed(std::string name, DigestData digest) {
    outputs_closed_.emplace_back(std::move(name), digest);
}

void OrvaniteHost::event_input_closed(std::string name, std::optional<DigestData> digest, StatusBackend&) {
    inputs_closed_.emplace_back(std::move(name), digest);
}

void print_error_chain(const Error& error) {
    PlainStatusBackend status;
    status.report_error(error);
}

} // namespace orvanite
