// Runs whole BibTeX jobs through the real engine bridge: inputs come from
// directories (the test fixtures, the TeX data directory), outputs and the
// terminal are kept in memory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvanite/bibtex.hpp"
#include "orvanite/bridge_state.hpp"
#include "orvanite/io.hpp"
#include "orvanite/status.hpp"
#include "test_support/memory_io.hpp"

namespace orvanite::bibtex::testing {

class DirHooks final : public DriverHooks {
public:
    explicit DirHooks(const std::vector<std::filesystem::path> &dirs) {
        std::vector<IoProvider *> stack{&outputs};
        for (const auto &d : dirs) {
            dirs_.push_back(std::make_unique<FilesystemIo>(d, false, false));
            stack.push_back(dirs_.back().get());
        }
        stack_ = std::make_unique<IoStack>(stack);
    }
    IoProvider &io() override { return *stack_; }
    void event_input_closed(std::string name, std::optional<DigestData>, StatusBackend &) override {
        inputs_closed.push_back(std::move(name));
    }

    // Every output of a run by name, the terminal apart.
    test_support::MemoryIo outputs;
    std::vector<std::string> inputs_closed;

private:
    std::vector<std::unique_ptr<FilesystemIo>> dirs_;
    std::unique_ptr<IoStack> stack_;
};

struct JobResult {
    Expected<BibtexOutcome> outcome;
    std::string bbl, blg, terminal;
    bool has_blg;
};

inline JobResult run_bibtex(const std::vector<std::filesystem::path> &dirs, const std::string &aux) {
    DirHooks hooks(dirs);
    NoopStatusBackend status;
    CoreBridgeLauncher launcher(hooks, status);
    BibtexEngine engine;
    auto outcome = engine.process(launcher, aux);
    std::string base = aux.substr(0, aux.size() - 4);
    auto text = [&](const std::string &name) {
        return hooks.outputs.has_output(name) ? hooks.outputs.output(name) : std::string();
    };
    return {std::move(outcome), text(base + ".bbl"), text(base + ".blg"), hooks.outputs.stdout_text(),
            hooks.outputs.has_output(base + ".blg")};
}

// The TeX data directory, or empty when the tests that need it must skip.
inline std::filesystem::path texdata_dir(const char *needed_file) {
    const char *dir = std::getenv("ORVANITE_TEXDATA");
    if (!dir || !*dir) return {};
    std::filesystem::path p(dir);
    if (!std::filesystem::exists(p / needed_file)) return {};
    return p;
}

}  // namespace orvanite::bibtex::testing
