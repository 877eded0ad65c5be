// Test doubles for bridge tests: a status reporter that records, an
// in-memory provider, and hooks that record close events.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orvanite/bridge_state.hpp"

namespace bridge_test {

using namespace orvanite;

struct Recorded {
    MessageKind kind;
    std::string message;
    std::vector<std::string> chain;
};

class RecordingStatus final : public StatusBackend {
public:
    std::vector<Recorded> messages;
    void report(MessageKind kind, std::string_view message, const Error* error) override {
        messages.push_back({kind, std::string(message), error ? error->chain() : std::vector<std::string>{}});
    }
    void report_error(const Error& e) override { messages.push_back({MessageKind::Error, e.message(), e.chain()}); }
    void note_highlighted(std::string_view, std::string_view, std::string_view) override {}
    void dump_error_logs(std::span<const uint8_t>) override {}
};

// Files in memory; names listed in `failing` answer an error.
class MemoryIo final : public IoProvider {
public:
    std::map<std::string, std::string> files;
    std::set<std::string> failing;
    std::map<std::string, std::shared_ptr<std::vector<uint8_t>>> outputs;
    std::vector<std::string> asked;
    std::vector<std::string> asked_format;
    std::optional<std::string> primary;
    std::string primary_path = "/mem/primary.tex";
    bool stdout_available = true;

    OpenResult<InputHandle> input_open_name(std::string_view name, StatusBackend&) override {
        asked.emplace_back(name);
        return lookup(name);
    }
    OpenResult<InputWithPath> input_open_name_with_abspath(std::string_view name, StatusBackend& status) override {
        auto r = input_open_name(name, status);
        return std::move(r).map([&](InputHandle h) {
            return InputWithPath{std::move(h), std::filesystem::path("/mem") / std::string(name)};
        });
    }
    OpenResult<InputHandle> input_open_format(std::string_view name, StatusBackend&) override {
        asked_format.emplace_back(name);
        return lookup(name);
    }
    OpenResult<InputWithPath> input_open_primary_with_abspath(StatusBackend&) override {
        if (!primary) return NotAvailable{};
        return InputWithPath{InputHandle("", std::make_unique<MemorySource>(*primary)), std::filesystem::path(primary_path)};
    }
    OpenResult<OutputHandle> output_open_name(std::string_view name) override {
        if (failing.count(std::string(name))) return Error::msg("cannot create " + std::string(name));
        auto target = std::make_shared<std::vector<uint8_t>>();
        outputs[std::string(name)] = target;
        return OutputHandle(std::string(name), std::make_unique<MemorySink>(target));
    }
    OpenResult<OutputHandle> output_open_stdout() override {
        if (!stdout_available) return NotAvailable{};
        return output_open_name("<stdout>");
    }
    std::string output(const std::string& name) const {
        auto it = outputs.find(name);
        if (it == outputs.end()) return "<none>";
        return std::string(it->second->begin(), it->second->end());
    }

private:
    OpenResult<InputHandle> lookup(std::string_view name) {
        std::string key(name);
        if (failing.count(key)) return Error::msg("provider refused " + key);
        auto it = files.find(key);
        if (it == files.end()) return NotAvailable{};
        return InputHandle(key, std::make_unique<MemorySource>(it->second));
    }
};

class RecordingHooks final : public DriverHooks {
public:
    MemoryIo memory;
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
    Sha256 h;
    h.update(s);
    return h.finish();
}

} // namespace bridge_test
