// A ready-made host for the engine commands of the `orvanite` program.
//
// `OrvaniteHost` is the `DriverHooks` of one command: it reads the primary
// input from the named file; named inputs (and format files) from the output
// directory, then what an earlier run kept (when asked), then the input
// file's own directory, then each `--bundle`
// directory in order; writes every output into the output directory (never
// outside it); and sends standard output to the process's stdout. It owns a
// plain status reporter on the terminal streams. The output directory comes
// first because what a run wrote there is newer than a file of the same
// name beside the input: a compile's second pass must read the .aux its
// first pass wrote, not the one an earlier compile left beside the document.
//
//   OrvaniteHost host({.primary_input = "doc.tex", .bundles = dirs, .outdir = "out"});
//   auto launcher = host.launcher();
//   auto result = launcher.with_global_lock([&](CoreBridgeState& s) -> Expected<int> {...});
//   return host.exit_code(result);
#pragma once

#include <compare>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "orvanite/bridge_state.hpp"
#include "orvanite/error.hpp"
#include "orvanite/io.hpp"
#include "orvanite/staged_file.hpp"
#include "orvanite/status.hpp"

namespace orvanite {

// Creates outputs below one directory. Names that are absolute, climb out
// with "..", or lead through a symbolic link (a folder on the way, or the
// output's own name) are refused; missing subdirectories below the root
// are created, each folder opened once and held. With `replace_on_close` a
// file is written under a temporary name and replaces the target only when
// its handle is closed; an output the run never closes (a failed run) is
// removed and the target stays as it was.
class DirectoryOutputIo final : public IoProvider {
public:
    explicit DirectoryOutputIo(std::filesystem::path root, bool replace_on_close = false)
        : root_(root), folders_(std::move(root)), replace_on_close_(replace_on_close) {}
    OpenResult<OutputHandle> output_open_name(std::string_view name) override;
    OpenResult<OutputHandle> output_open_stdout() override;
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    OutputFolders folders_;
    bool replace_on_close_;
};

// Exit statuses of the engine commands.
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

// Passes notes on at once and holds warnings and errors back until `release`
// prints them through a plain reporter. A compile reruns TeX until its
// auxiliary files settle, and every pass says the same things: only the last
// pass's messages are shown.
class HeldStatusBackend final : public StatusBackend {
public:
    explicit HeldStatusBackend(unsigned verbosity = PlainStatusBackend::normal_verbosity) : plain_(verbosity) {}
    void report(MessageKind kind, std::string_view message, const Error* error) override;
    void report_error(const Error& error) override;
    void note_highlighted(std::string_view before, std::string_view highlighted, std::string_view after) override;
    void dump_error_logs(std::span<const uint8_t> output) override;

    // Prints what is held, in order, and forgets it.
    void release();
    // Forgets what is held.
    void drop() { held_.clear(); }
    // Forgets the errors held (not the warnings, nor dumped log text).
    void drop_errors();

private:
    struct Held {
        MessageKind kind;
        std::string message;
        std::optional<Error> error;
        std::string raw;           // dumped log text, printed as it is
        bool error_report = false; // from `report_error`
    };
    PlainStatusBackend plain_;
    std::vector<Held> held_;
};

// Which file a directory entry is: its device and inode, as lstat gives
// them (a link is itself, not the file it leads to).
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    auto operator<=>(const FileId&) const = default;
};
std::optional<FileId> entry_id(const std::filesystem::path& path);

// A named input a run opened from a directory: the name the engine asked
// for, which file it was, and whether it came from the output directory.
struct InputRead {
    std::string name;
    FileId file;
    bool from_outdir = false;
};

// What a run asked of the output directory: every name (normalised) with
// whether the directory held it the first time, and those the run had
// itself written (closed) before it first asked for them.
struct OutdirAsks {
    std::map<std::string, bool> held;
    std::set<std::string> closed;
    std::set<std::string> written_first;
};

struct OrvaniteHostOptions {
    // The primary input file; its directory is searched first for named inputs.
    std::optional<std::filesystem::path> primary_input;
    // Searched in order after the input's directory and the output directory.
    std::vector<std::filesystem::path> bundles;
    // Where every output goes.
    std::filesystem::path outdir = ".";
    // Where named inputs are searched first when there is no primary input
    // (default: the current directory).
    std::optional<std::filesystem::path> input_dir;
    // Files an earlier run kept that this one reads back, asked right
    // after the output directory (a compile's chapter .aux files in its
    // output directory); what it serves is an earlier run's output, not one
    // of the document's sources, and is not noted among them. It must
    // outlive the host.
    IoProvider* read_back = nullptr;
    // Names with a folder (`han/han56.pgf`) that no directory above holds
    // are given to `folder_names`, which answers the base name of the file
    // of the TeX tree they name, read then from `folder_dir` (the support
    // data, whose files lie under their base names).
    std::function<std::optional<std::string>(std::string_view)> folder_names;
    std::filesystem::path folder_dir;
    unsigned verbosity = PlainStatusBackend::normal_verbosity;
    // Outputs appear only once closed (see `DirectoryOutputIo`).
    bool replace_outputs_on_close = false;
    // Where the engine's messages go instead of the host's own plain
    // reporter (a caller that gathers them over several runs); it must
    // outlive the host.
    StatusBackend* status = nullptr;
};

class OrvaniteHost final : public DriverHooks {
public:
    explicit OrvaniteHost(OrvaniteHostOptions options);
    OrvaniteHost(const OrvaniteHost&) = delete;
    OrvaniteHost& operator=(const OrvaniteHost&) = delete;

    IoProvider& io() override { return *stack_; }
    void event_output_closed(std::string name, DigestData digest) override;
    void event_input_closed(std::string name, std::optional<DigestData> digest, StatusBackend& status) override;

    StatusBackend& status() { return options_.status ? *options_.status : status_; }
    CoreBridgeLauncher launcher() { return CoreBridgeLauncher(*this, status()); }
    const OrvaniteHostOptions& options() const { return options_; }

    // Files the run closed, in order, with their digests.
    const std::vector<std::pair<std::string, DigestData>>& outputs_closed() const { return outputs_closed_; }
    const std::vector<std::pair<std::string, std::optional<DigestData>>>& inputs_closed() const {
        return inputs_closed_;
    }
    // Named inputs opened from a directory, in order (the primary input
    // is not among them).
    const std::vector<InputRead>& inputs_read() const { return inputs_read_; }
    const OutdirAsks& asked_outdir() const { return outdir_; }

    // 0 for a success; otherwise prints "error: ..." and "caused by: ..."
    // lines on stderr and gives 1.
    template <class T>
    int exit_code(const Expected<T>& result) {
        if (result.has_value()) return exit_success;
        status().report_error(result.error());
        return exit_failure;
    }

private:
    OrvaniteHostOptions options_;
    PlainStatusBackend status_;
    std::vector<std::unique_ptr<IoProvider>> providers_;
    std::unique_ptr<IoStack> stack_;
    std::vector<std::pair<std::string, DigestData>> outputs_closed_;
    std::vector<std::pair<std::string, std::optional<DigestData>>> inputs_closed_;
    std::vector<InputRead> inputs_read_;
    OutdirAsks outdir_;
};

// Prints an error with its causes on stderr ("error: ..." then "caused by: ...").
void print_error_chain(const Error& error);

} // namespace orvanite
