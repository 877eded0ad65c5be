/* An in-memory host for running the TeX engine inside a test or benchmark
 * process: files live in a map (outputs land there too, so a format dumped
 * by one run can be loaded by the next), the primary input is one entry of
 * the map, and the terminal output is collected in a buffer. */
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvanite/bridge_state.hpp"
#include "orvanite/io.hpp"
#include "orvanite/status.hpp"
#include "orvanite/xetex.hpp"

namespace ovtest {

using Bytes = std::shared_ptr<std::vector<uint8_t>>;

class MemoryFiles final : public orvanite::IoProvider {
public:
    std::map<std::string, Bytes> files;
    std::string primary;
    Bytes terminal = std::make_shared<std::vector<uint8_t>>();

    void put(const std::string &name, const std::string &text)
    {
        files[name] = std::make_shared<std::vector<uint8_t>>(text.begin(), text.end());
    }
    std::string get(const std::string &name) const
    {
        auto it = files.find(name);
        return it == files.end() ? std::string() : std::string(it->second->begin(), it->second->end());
    }

    orvanite::OpenResult<orvanite::OutputHandle> output_open_name(std::string_view name) override
    {
        auto bytes = std::make_shared<std::vector<uint8_t>>();
        files[std::string(name)] = bytes;
        return orvanite::OutputHandle(std::string(name), std::make_unique<orvanite::MemorySink>(bytes));
    }
    orvanite::OpenResult<orvanite::OutputHandle> output_open_stdout() override
    {
        return orvanite::OutputHandle("", std::make_unique<orvanite::MemorySink>(terminal));
    }
    orvanite::OpenResult<orvanite::InputHandle> input_open_name(std::string_view name,
                                                                orvanite::StatusBackend &) override
    {
        auto it = files.find(std::string(name));
        if (it == files.end())
            return orvanite::NotAvailable{};
        return orvanite::InputHandle(std::string(name), std::make_unique<orvanite::MemorySource>(it->second));
    }
    orvanite::OpenResult<orvanite::InputHandle> input_open_primary(orvanite::StatusBackend &status) override
    {
        return input_open_name(primary, status);
    }
};

class MemoryHooks final : public orvanite::DriverHooks {
public:
    MemoryFiles fs;
    orvanite::IoProvider &io() override { return fs; }
};

// One run over the file `input` (already in the map).
inline orvanite::Expected<orvanite::TexOutcome> run_in_memory(MemoryHooks &hooks, const std::string &input, bool ini,
                                                              const std::string &format = {})
{
    static orvanite::PlainStatusBackend status(0);
    hooks.fs.primary = input;
    hooks.fs.terminal->clear();
    orvanite::CoreBridgeLauncher launcher(hooks, status);
    orvanite::TexEngine engine;
    engine.build_date = std::chrono::system_clock::time_point(std::chrono::seconds(0));
    engine.initex_mode = ini;
    return engine.process(launcher, format, input);
}

} // namespace ovtest
