/*
 * Turns an auxiliary record and a bundle digest into one JSON object and back, and keeps that text
 * on disk between compiles. Saving goes from to_json to a staged file; loading goes from
 * read_state to from_json and then compares the digest and the input, ending with no record at the
 * first check that fails. Removal decides with the same reader and parser, so a change to the
 * accepted format also changes which files may be deleted. Calls share no state except the file
 * itself.
 */
#include "references.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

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

// A file key with the value 42 becomes {"File":42}, the other kinds a bare string. key_from has to
// accept exactly these shapes, or saved records stop loading.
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
    // Reached only for a kind outside the cases above; key_from refuses the null.
    return nullptr;
}

std::optional<InputKey> key_from(const nlohmann::json& j) {
    if (j.is_string()) {
        if (j == "Missing") return InputKey::missing();
        if (j == "Unsupported") return InputKey::unsupported();
        return std::nullopt;
    }
    // Both {"File":-1} and {"File":1.5} are refused here, as is an object with a second member, so
    // the conversion to uint64_t cannot change the number.
    if (j.is_object() && j.size() == 1 && j.contains("File") && j["File"].is_number_unsigned())
        return InputKey::file(j["File"].get<uint64_t>());
    return std::nullopt;
}

} // namespace

Expected<std::string> References::to_json(const orvanite::DigestData& bundle, const Auxiliary& record) {
    std::string input = record.input.string();
    if (!records::valid_utf8(input)) return Error::msg("path contains invalid UTF-8 characters");
    // The ordered type keeps members as inserted, so the text starts with "bundle".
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
    // dump throws on a string that is not UTF-8. The names and texts under `files` were not
    // checked above, so a bad one becomes an error here.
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
        // The parsed object holds one value per name, so a repeated field can only be noticed
        // while parsing. Depth 1 means the keys of the outermost object; names inside
        // `dependencies` and `files` are not compared.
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
    // The conversions below lie outside the try block, so wrong types must be turned away first.
    // `source` is left to key_from, which takes a value of any type.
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
    // The digest is returned without a comparison: load checks it against the current bundle,
    // while remove accepts any.
    return std::make_pair(j["bundle"].get<std::string>(), std::move(aux));
}

namespace {

// The text of a state file, read from `fd`; none when it cannot be read or
// is larger than a state file may be.
std::optional<std::string> read_state(int fd) {
    // One byte more than the limit tells a full-sized file from an oversized one: 2097152 bytes
    // leave the last byte unused and pass, while 2097153 fill the buffer and are refused.
    std::string text(References::kMaxSize + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > References::kMaxSize) return std::nullopt;
    text.resize(got);
    return text;
}

} // namespace

std::optional<Auxiliary> References::load(const fs::path& state, const fs::path& input,
                                          const orvanite::DigestData& bundle) {
    // Without blocking, and only a plain file: a FIFO at the path must not
    // hold the compile.
    int fd = ::open(state.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    std::optional<std::string> text;
    // The check is made on the open descriptor, not the path, so the file checked is the file
    // read.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) text = read_state(fd);
    ::close(fd);
    if (!text) return std::nullopt;
    auto parsed = from_json(*text);
    if (!parsed) return std::nullopt;
    if (parsed->first != bundle.to_string()) return std::nullopt;
    if (!parsed->second.valid_for(input)) return std::nullopt;
    return std::move(parsed->second);
}

void References::remove(const fs::path& state) {
    // The path is the author's to name, and may name a file of theirs by
    // mistake: only one that reads as a record of ours goes.
    (void)orvanite::remove_own_file(state, [](int fd, const struct stat&) {
        // A file over the size limit gives no text and therefore stays.
        auto text = read_state(fd);
        return text && from_json(*text);
    });
}

Expected<void> References::save(const fs::path& state, const orvanite::DigestData& bundle, const Auxiliary& record) {
    // Without the removal, a later compile could still find the record of an earlier one.
    if (!record.reusable()) {
        remove(state);
        return {};
    }
    auto text = to_json(bundle, record);
    if (!text) return text.error();
    // Beside the state file, as ".tmp" and six letters mkstemp chooses: a
    // name no one can plant a link under.
    fs::path target = state.has_parent_path() ? state : fs::path(".") / state;
    auto staged = orvanite::StagedFile::create(target, ".tmpXXXXXX");
    if (!staged) return std::move(staged).error().context("cannot write the state file `" + state.string() + "`");
    // Placing follows only a successful write, so until then the previous state file keeps its
    // contents.
    if (auto r = staged->write(*text); !r) return r;
    if (auto r = staged->place(); !r)
        return std::move(r).error().context("cannot replace the state file `" + state.string() + "`");
    return {};
}

} // namespace velotype
