/*
 * Stores reported messages as rows of kind, text and error chain, so that a test can read back the
 * texts of one kind in the order they came.
 */
#include "test_support/recording_status.hpp"

namespace test_support {

using namespace orvanite;

void RecordingStatus::report(MessageKind kind, std::string_view message, const Error* error) {
    // A null `error` is allowed and gives an empty chain.
    messages.push_back({kind, std::string(message), error ? error->chain() : std::vector<std::string>{}});
}

void RecordingStatus::report_error(const Error& error) {
    messages.push_back({MessageKind::Error, error.message(), error.chain()});
}

std::vector<std::string> RecordingStatus::texts(MessageKind kind) const {
    std::vector<std::string> out;
    for (const auto& m : messages)
        if (m.kind == kind) out.push_back(m.message);
    return out;
}

} // namespace test_support
