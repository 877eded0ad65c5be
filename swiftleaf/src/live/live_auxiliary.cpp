// Auxiliary reuse in a live session: a record saved after an earlier build
// of the same project seeds the session's outputs when it still applies, so
// that the first pass already sees settled cross-references; the settling
// loop then stops after that pass when the pass reproduces the record.
#include "swiftleaf/live/live.hpp"

#include "records/structural.hpp"

namespace swiftleaf {

namespace fs = std::filesystem;

void Live::use_auxiliary(records::Auxiliary record) {
    records::InputKey main_key = records::InputKey::main(*text, project);
    auto exists = [this](const std::string& name) {
        if (extra.count(name)) return true;
        std::error_code ec;
        return fs::is_regular_file(project / name, ec);
    };
    auto tex_key = [this](const std::string& name) -> std::optional<uint64_t> {
        auto open = resolve(name);
        if (!open || open->kind != Open::Kind::Ours) return std::nullopt;
        return records::program(*open->bytes, project, true);
    };
    if (!record.matches(main_key, exists, tex_key)) return;
    if (!record.valid_for(project / main)) return;
    for (const auto& [name, bytes] : record.files)
        if (extra.count(name)) return;
    run.keys = record.misses();
    for (const auto& [name, bytes] : record.files) kept.outputs[name] = bytes;
    kept.seed = std::move(record);
}

std::optional<records::Auxiliary> Live::auxiliary() const {
    std::string xdv = xdv_name();
    std::map<std::string, const std::string*> generated;
    for (const auto& [name, bytes] : pass.written)
        if (name != "<stdout>" && name != xdv) generated[name] = &bytes;
    for (const auto& [name, bytes] : kept.tools)
        if (name != "<stdout>" && name != xdv) generated[name] = &bytes;
    std::vector<std::pair<std::string, std::string>> files;
    files.reserve(generated.size());
    for (const auto& [name, bytes] : generated) files.emplace_back(name, *bytes);
    return records::Auxiliary::collect(project / main, records::InputKey::main(*text, project), run.keys, files);
}

} // namespace swiftleaf
