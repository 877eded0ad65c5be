// Messages and driver hooks of a compile. Notes are printed at once;
// warnings and errors are held back in a buffer that is printed only after a
// successful compile, so a compile that falls back or retries leaves no
// stale warnings behind. The driver hands an engine run its I/O stack and
// collects the digests of what the run read (first close wins) and wrote
// (last close wins), which drive the rerun decision and the dependency keys.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanite/bridge_state.hpp"
#include "orvanite/io.hpp"
#include "orvanite/status.hpp"

namespace velotype {

class Messages final : public orvanite::StatusBackend {
public:
    void report(orvanite::MessageKind kind, std::string_view message, const orvanite::Error* error) override;
    void report_error(const orvanite::Error& error) override;
    void note_highlighted(std::string_view before, std::string_view highlighted, std::string_view after) override;
    void dump_error_logs(std::span<const uint8_t> output) override;

    // Prints "note: TEXT" at once on standard output.
    static void note_now(std::string_view text);
    const std::string& buffer() const { return buffer_; }
    // The text of the first error held, without its "error: " prefix.
    std::optional<std::string> first_error() const;
    void append(const Messages& other) { buffer_ += other.buffer_; }

private:
    std::string buffer_;
};

class Driver final : public orvanite::DriverHooks {
public:
    explicit Driver(std::vector<orvanite::IoProvider*> providers) : stack_(std::move(providers)) {}
    orvanite::IoProvider& io() override { return stack_; }
    void event_output_closed(std::string name, orvanite::DigestData digest) override;
    void event_input_closed(std::string name, std::optional<orvanite::DigestData> digest,
                            orvanite::StatusBackend& status) override;

    std::map<std::string, orvanite::DigestData> inputs;
    std::map<std::string, orvanite::DigestData> outputs;

private:
    orvanite::IoStack stack_;
};

} // namespace velotype
