// A status reporter that keeps every message, with its kind and the chain
// of causes of its error, for tests to look at afterwards.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvanite/status.hpp"

namespace test_support {

struct Recorded {
    orvanite::MessageKind kind;
    std::string message;
    std::vector<std::string> chain; // the error's messages, outermost first
};

class RecordingStatus final : public orvanite::StatusBackend {
public:
    std::vector<Recorded> messages;

    void report(orvanite::MessageKind kind, std::string_view message, const orvanite::Error* error) override;
    void report_error(const orvanite::Error& error) override;
    void note_highlighted(std::string_view, std::string_view, std::string_view) override {}
    void dump_error_logs(std::span<const uint8_t>) override {}

    // The messages of one kind, in order.
    std::vector<std::string> texts(orvanite::MessageKind kind) const;
};

} // namespace test_support
