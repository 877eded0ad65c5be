// An I/O host held in memory for tests, benchmarks and fuzz targets: named
// inputs from a table, outputs kept by name (or written into a directory),
// the engine's standard output in a buffer of its own.
//
// Typical use:
//     test_support::MemoryHooks hooks;
//     hooks.memory.files["in.tex"] = "\\relax";
//     orvanite::CoreBridgeLauncher launcher(hooks, status);
//     ... run an engine ...
//     EXPECT_EQ(hooks.memory.output("in.log"), ...);
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvanite/bridge_state.hpp"
#include "orvanite/io.hpp"

namespace test_support {

using Bytes = std::vector<uint8_t>;

// The bytes of one input, shared with every handle opened on it. Made from
// text or bytes alike, so a table of inputs reads as plainly as its data.
struct Contents {
    std::shared_ptr<const Bytes> bytes = std::make_shared<const Bytes>();

    Contents() = default;
    Contents(const char* text) : Contents(std::string_view(text)) {}
    Contents(std::string_view text) : bytes(std::make_shared<const Bytes>(text.begin(), text.end())) {}
    Contents(const std::string& text) : Contents(std::string_view(text)) {}
    Contents(Bytes data) : bytes(std::make_shared<const Bytes>(std::move(data))) {}
    Contents(std::initializer_list<uint8_t> data) : bytes(std::make_shared<const Bytes>(data)) {}
    Contents(const uint8_t* data, std::size_t size) : bytes(std::make_shared<const Bytes>(data, data + size)) {}
    Contents(std::shared_ptr<const Bytes> shared) : bytes(std::move(shared)) {}

    std::size_t size() const { return bytes->size(); }
    uint8_t operator[](std::size_t i) const { return (*bytes)[i]; }
    std::string text() const { return std::string(bytes->begin(), bytes->end()); }
};

class MemoryIo final : public orvanite::IoProvider {
public:
    // Inputs by name; a name listed in `failing` answers an error, for
    // inputs and outputs alike.
    std::map<std::string, Contents> files;
    std::set<std::string> failing;
    // The primary input (opened with the empty name), when there is one.
    std::optional<std::string> primary;
    std::filesystem::path primary_path = "/mem/primary.tex";

    // Outputs by name, the last one opened under a name winning. With
    // `outdir` set, outputs are files in that directory instead.
    std::map<std::string, std::shared_ptr<Bytes>> outputs;
    std::optional<std::filesystem::path> outdir;
    // The engine's standard output, which every open appends to.
    std::shared_ptr<Bytes> stdout_bytes = std::make_shared<Bytes>();
    bool stdout_available = true;

    // Every name asked for, in order, as inputs and as formats.
    std::vector<std::string> asked;
    std::vector<std::string> asked_format;

    orvanite::OpenResult<orvanite::InputHandle> input_open_name(std::string_view name,
                                                                orvanite::StatusBackend& status) override;
    orvanite::OpenResult<orvanite::InputWithPath>
    input_open_name_with_abspath(std::string_view name, orvanite::StatusBackend& status) override;
    orvanite::OpenResult<orvanite::InputHandle> input_open_format(std::string_view name,
                                                                  orvanite::StatusBackend& status) override;
    orvanite::OpenResult<orvanite::InputHandle> input_open_primary(orvanite::StatusBackend& status) override;
    orvanite::OpenResult<orvanite::InputWithPath>
    input_open_primary_with_abspath(orvanite::StatusBackend& status) override;
    orvanite::OpenResult<orvanite::OutputHandle> output_open_name(std::string_view name) override;
    orvanite::OpenResult<orvanite::OutputHandle> output_open_stdout() override;

    // An output's text, or "<none>" when nothing was opened under the name.
    std::string output(const std::string& name) const;
    bool has_output(const std::string& name) const { return outputs.count(name) != 0; }
    std::string stdout_text() const { return std::string(stdout_bytes->begin(), stdout_bytes->end()); }

private:
    orvanite::OpenResult<orvanite::InputHandle> lookup(std::string_view name);
};

// Driver hooks that hand a run a provider the caller owns.
class ProviderHooks final : public orvanite::DriverHooks {
public:
    explicit ProviderHooks(orvanite::IoProvider& io) : io_(io) {}
    orvanite::IoProvider& io() override { return io_; }

private:
    orvanite::IoProvider& io_;
};

// Driver hooks with their own in-memory provider.
class MemoryHooks final : public orvanite::DriverHooks {
public:
    MemoryIo memory;
    orvanite::IoProvider& io() override { return memory; }
};

} // namespace test_support
