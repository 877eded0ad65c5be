#include "references.hpp"

#include <fstream>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "orvanite/staged_file.hpp"
#include "records/structural.hpp"

namespace velotype {

namespace fs = std::filesystem;
using orvanite::Error;
using orvanite::Expected;
using records::Auxiliary;
using records::InputKey;

namespace {

nlohmann::ordered_json key_json(const InputKey& k) {
    switch (k.kind()) {
    case InputKey::Kind::Missing: return "Missing";
    case InputKey::Kind::Unsupported: return "Unsupported";
    case InputKey::Kind::File: {
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        o["File"] = k.value();
        return o;
    }
    }
    return nullptr;
}

std::optional<InputKey> key_from(const nlohmann::json& j) {
    if (j.is_string()) {
        if (j == "Missing") return InputKey::missing();
        if (j == "Unsupported") return InputKey::unsupported();
        return std::nullopt;
    }
    if (j.is_object() && j.size() == 1 && j.contains("File") && j["File"].is_number_unsigned())
        return InputKey::file(j["File"].get<uint64_t>());
    return std::nullopt;
}

} // namespace

Expected<std::string> References::to_json(const orvanite::DigestData& bundle, const Auxiliary& record) {
    std::string input = record.input.string();
    if (!records::valid_utf8(input)) return Error::msg("path contains invalid UTF-8 characters");
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["bundle"] = bundle.to_string();
    j["input"] = input;
    j["source"] = key_json(record.source);
    nlohmann::ordered_json deps = nlohmann::ordered_json::object();
    for (const auto& [name, key] : record.dependencies) {
        if (!records::valid_utf8(name)) return Error::msg("path contains invalid UTF-8 characters");
        deps[name] = key_json(key);
    }
    j["dependencies"] = std::move(deps);
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    for (const auto& [name, text] : record.files) files[name] = text;
    j["files"] = std::move(files);
    try {
        return j.dump();
    } catch (const nlohmann::json::exception& e) {
        return Error::msg(e.what());
    }
}

Expected<std::pair<std::string, Auxiliary>> References::from_json(std::string_view text) {
    std::set<std::string> seen;
    std::string duplicate;
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            if (depth == 1 && event == nlohmann::json::parse_event_t::key &&
                !seen.insert(parsed.get<std::string>()).second)
                duplicate = parsed.get<std::string>();
            return true;
        });
    } catch (const nlohmann::json::exception& e) {
        return Error::msg(e.what());
    }
    if (!j.is_object()) return Error::msg("invalid type: expected a JSON object");
    if (!duplicate.empty()) return Error::msg("duplicate field `" + duplicate + "`");
    for (const char* field : {"bundle", "input", "source", "dependencies", "files"})
        if (!j.contains(field)) return Error::msg(std::string("missing field `") + field + "`");
    if (!j["bundle"].is_string() || !j["input"].is_string() || !j["dependencies"].is_object() ||
        !j["files"].is_object())
        return Error::msg("invalid type in the state file");
    Auxiliary aux;
    aux.input = j["input"].get<std::string>();
    auto source = key_from(j["source"]);
    if (!source) return Error::msg("invalid input key for `source`");
    aux.source = *source;
    for (auto& [name, value] : j["dependencies"].items()) {
        auto k = key_from(value);
        if (!k) return Error::msg("invalid input key for `" + name + "`");
        aux.dependencies.emplace(name, *k);
    }
    for (auto& [name, value] : j["files"].items()) {
        if (!value.is_string()) return Error::msg("invalid type for file `" + name + "`");
        aux.files.emplace(name, value.get<std::string>());
    }
    return std::make_pair(j["bundle"].get<std::string>(), std::move(aux));
}

std::optional<Auxiliary> References::load(const fs::path& state, const fs::path& input,
                                          const orvanite::DigestData& bundle) {
    std::ifstream in(state, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(kMaxSize + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxSize) return std::nullopt;
    auto parsed = from_json(text);
    if (!parsed) return std::nullopt;
    if (parsed->first != bundle.to_string()) return std::nullopt;
    if (!parsed->second.valid_for(input)) return std::nullopt;
    return std::move(parsed->second);
}

Expected<void> References::save(const fs::path& state, const orvanite::DigestData& bundle, const Auxiliary& record) {
    std::error_code ec;
    if (!record.reusable()) {
        fs::remove(state, ec);
        return {};
    }
    auto text = to_json(bundle, record);
    if (!text) return text.error();
    // Beside the state file, as ".tmp" and six letters mkstemp chooses: a
    // name no one can plant a link under.
    fs::path target = state.has_parent_path() ? state : fs::path(".") / state;
    auto staged = orvanite::StagedFile::create(target, ".tmpXXXXXX");
    if (!staged) return std::move(staged).error().context("cannot write the state file `" + state.string() + "`");
    if (auto r = staged->write(*text); !r) return r;
    if (auto r = staged->place(); !r)
        return std::move(r).error().context("cannot replace the state file `" + state.string() + "`");
    return {};
}

} // namespace velotype
