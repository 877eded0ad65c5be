// Test doubles for bridge tests: hooks over the shared in-memory provider
// that record close events.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orvanite/bridge_state.hpp"
#include "test_support/memory_io.hpp"
#include "test_support/recording_status.hpp"

namespace bridge_test {

using namespace orvanite;

using test_support::MemoryIo;
using test_support::Recorded;
using test_support::RecordingStatus;

// Stands in for the driver beneath a bridge state: file requests go to one in-memory provider, and
// close events are appended in the order they arrive. Tests fill the provider before opening
// anything and read the two lists after closing.
class RecordingHooks final : public DriverHooks {
public:
    MemoryIo memory;
    // The digest is optional because an input can be closed without having been read.
    std::vector<std::pair<std::string, std::optional<DigestData>>> inputs_closed;
    std::vector<std::pair<std::string, DigestData>> outputs_closed;

    IoProvider& io() override { return memory; }
    void event_output_closed(std::string name, DigestData digest) override {
        outputs_closed.emplace_back(std::move(name), digest);
    }
    void event_input_closed(std::string name, std::optional<DigestData> digest, StatusBackend&) override {
        inputs_closed.emplace_back(std::move(name), digest);
    }
};

inline DigestData sha(std::string_view s) {
    // Gives the expected digest of a plain text, for comparison with a recorded one.
    Sha256 h;
    h.update(s);
    return h.finish();
}

} // namespace bridge_test
