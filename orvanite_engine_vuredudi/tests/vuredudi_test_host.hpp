// The host pieces every converter test harness needs: a status reporter that
// keeps the warnings a run reports, and hooks that hand the run a provider.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvanite/bridge_state.hpp"

namespace vddtest {

class CapturingStatus final : public orvanite::StatusBackend {
public:
    std::vector<std::string> warnings;
    void report(orvanite::MessageKind kind, std::string_view message, const orvanite::Error*) override {
        if (kind == orvanite::MessageKind::Warning)
            warnings.emplace_back(message);
    }
    void report_error(const orvanite::Error&) override {}
    void note_highlighted(std::string_view, std::string_view, std::string_view) override {}
    void dump_error_logs(std::span<const uint8_t>) override {}
};

class ProviderHooks final : public orvanite::DriverHooks {
public:
    explicit ProviderHooks(orvanite::IoProvider& io) : io_(io) {}
    orvanite::IoProvider& io() override { return io_; }

private:
    orvanite::IoProvider& io_;
};

} // namespace vddtest
