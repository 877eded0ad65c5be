// The engines' files inside emberset: every open is asked of the driver over
// the channel; a file is then read over the channel (Remote) or, when the
// driver names a local file, read whole into a per-process cache (Disk) that
// forked snapshots inherit. Outputs go back over the channel (Written);
// reports become "TOLD" messages (Told).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "orvanite/bridge_state.hpp"
#include "orvanite/io.hpp"
#include "orvanite/status.hpp"

namespace emberset {

class Io final : public orvanite::IoProvider {
public:
    Io(std::string primary, std::filesystem::path format, bool stdout_on)
        : primary_(std::move(primary)), format_(std::move(format)), stdout_on_(stdout_on) {}

    orvanite::OpenResult<orvanite::OutputHandle> output_open_name(std::string_view name) override;
    orvanite::OpenResult<orvanite::OutputHandle> output_open_stdout() override;
    orvanite::OpenResult<orvanite::InputHandle> input_open_name(std::string_view name,
                                                                orvanite::StatusBackend& status) override;
    orvanite::OpenResult<orvanite::InputWithPath>
    input_open_name_with_abspath(std::string_view name, orvanite::StatusBackend& status) override;
    orvanite::OpenResult<orvanite::InputHandle> input_open_primary(orvanite::StatusBackend& status) override;
    orvanite::OpenResult<orvanite::InputWithPath>
    input_open_primary_with_abspath(orvanite::StatusBackend& status) override;
    orvanite::OpenResult<orvanite::InputHandle> input_open_format(std::string_view name,
                                                                  orvanite::StatusBackend& status) override;
    orvanite::Expected<void> write_format(std::string_view name, std::span<const uint8_t> data,
                                          orvanite::StatusBackend& status) override;

private:
    std::string primary_;
    std::filesystem::path format_;
    bool stdout_on_;
};

class Hooks final : public orvanite::DriverHooks {
public:
    explicit Hooks(Io& io) : io_(io) {}
    orvanite::IoProvider& io() override { return io_; }

private:
    Io& io_;
};

class Told final : public orvanite::StatusBackend {
public:
    void report(orvanite::MessageKind kind, std::string_view message, const orvanite::Error* error) override;
    void report_error(const orvanite::Error& error) override;
    void note_highlighted(std::string_view before, std::string_view highlighted, std::string_view after) override;
    void dump_error_logs(std::span<const uint8_t>) override {}
};

// Forgets what the driver said about names (before a further pass).
void clear_known();

} // namespace emberset
