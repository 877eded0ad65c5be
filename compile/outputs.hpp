// In-memory outputs of a compile: every engine writes its files here and
// reads back what it or an earlier run wrote; nothing touches the disk until
// the compile has succeeded. It also serves a saved record's intermediate
// files, remembers every name a pass asked of it (and whether it held the
// name then) for the decision after the pass, and builds the pass's
// auxiliary record. What the engines print on the terminal
// is held too, until the run that printed it has turned out usable: a run
// abandoned for a hand-over shows nothing of its own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "orvanite/io.hpp"
#include "records/auxiliary.hpp"
#include "records/compile_passes.hpp"

namespace velotype {

struct Generated {
    std::vector<uint8_t> data;
    int64_t mtime = 0;
    // Written whole by the run under way (closed since the pass began).
    bool this_pass = false;
};

using GeneratedMap = std::unordered_map<std::string, Generated>;

class Outputs final : public orvanite::IoProvider {
public:
    explicit Outputs(std::optional<records::Auxiliary> saved);

    orvanite::OpenResult<orvanite::OutputHandle> output_open_name(std::string_view name) override;
    orvanite::OpenResult<orvanite::OutputHandle> output_open_stdout() override;
    orvanite::OpenResult<orvanite::InputHandle> input_open_name(std::string_view name,
                                                                orvanite::StatusBackend& status) override;
    orvanite::OpenResult<orvanite::InputWithPath>
    input_open_name_with_abspath(std::string_view name, orvanite::StatusBackend& status) override;
    orvanite::OpenResult<orvanite::InputHandle> input_open_format(std::string_view name,
                                                                  orvanite::StatusBackend& status) override;
    orvanite::Expected<void> write_format(std::string_view name, std::span<const uint8_t> data,
                                          orvanite::StatusBackend& status) override;

    // A TeX pass starts: what BibTeX or the converter asked before it is
    // not the pass's.
    void start_pass();
    // What the TeX pass just run asked of these outputs, read and wrote
    // (`inputs` and `outputs` are its first reads and last writes), for
    // the decision after it; the next run's asks start afresh.
    std::vector<records::PassRead> take_reads(const std::map<std::string, orvanite::DigestData>& inputs,
                                                const std::map<std::string, orvanite::DigestData>& outputs);
    // Drops the generated names from a pass's inputs: they are not project
    // inputs.
    void drop_generated(std::map<std::string, orvanite::DigestData>& inputs) const;
    bool needs_bibtex(const std::string& aux_name) const;
    std::optional<std::vector<uint8_t>> take(const std::string& name);
    // Whether the generated file `name` holds `text`.
    bool says(const std::string& name, std::string_view text) const;
    std::optional<records::Auxiliary> auxiliary(const std::filesystem::path& input, const std::string& xdv_name,
                                                  const records::InputKey& source,
                                                  const std::map<std::string, records::InputKey>& deps) const;
    // Prints the terminal output held since the last call on standard output.
    void release_terminal();
    // Forgets the terminal output held since the last release.
    void drop_terminal() { terminal_->clear(); }
    const std::string& held_terminal() const { return *terminal_; }
    const std::optional<records::Auxiliary>& saved() const { return saved_; }
    const GeneratedMap& generated() const { return *generated_; }

private:
    std::optional<records::Auxiliary> saved_;
    std::shared_ptr<GeneratedMap> generated_;
    // The names asked in this pass, each with whether a generated file
    // answered the first time, and those the pass had written itself then.
    std::map<std::string, bool> asked_;
    std::set<std::string> written_first_;
    int64_t start_time_;
    std::shared_ptr<std::string> terminal_;
};

// Terminal output held beyond this many bytes goes out at once instead.
inline constexpr std::size_t kTerminalHoldMax = 4 * 1024 * 1024;

int64_t unix_now();

} // namespace velotype
