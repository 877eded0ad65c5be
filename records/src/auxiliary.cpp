// Auxiliary records: keys of inputs, collection after a pass and the rules
// that decide whether a stored record may seed a run.
#include "records/auxiliary.hpp"

#include <array>
#include <system_error>

#include "siphash.hpp"
#include "records/structural.hpp"

namespace records {

namespace fs = std::filesystem;

namespace {

// Builds records of the files a document's pass wrote and decides whether a later run may start
// from them. Each input is reduced to an InputKey: a File with a hash, Missing, or Unsupported
// when it cannot be keyed. collect joins these keys with the generated texts and ends in
// valid_for, which checks their names and that none of them lies beside the input. matches
// compares the source, calls reusable, then holds the dependencies against the present project
// through the caller's two callbacks. One failed test rejects the whole record.
constexpr std::size_t kFilesBudget = 2 * 1024 * 1024;

// Only the last extension is dropped, so `paper.v2.tex` gives `paper.v2`. Without a UTF-8 stem
// collect and valid_for both refuse the path.
std::optional<std::string> utf8_stem(const fs::path& p) {
    if (!p.has_stem()) return std::nullopt;
    std::string stem = p.stem().string();
    if (stem.empty() || !valid_utf8(stem)) return std::nullopt;
    return stem;
}

// A path has a parent unless it is empty or a root; a bare file name has the
// empty path (the current directory) as its parent.
bool has_parent(const fs::path& p) { return !p.empty() && p != p.root_path(); }

// A file the document writes for its own next pass or for BibTeX; a
// chapter's .aux only when the main .aux reads it.
bool known_intermediate(const std::string& name, const std::string& stem,
                        const std::map<std::string, std::string>& files) {
    static constexpr std::array<std::string_view, 10> kExts = {".aux", ".out", ".bbl", ".toc", ".lof", ".lot",
                                                               ".nav", ".snm", ".spl", ".run.xml"};
    // Whole names are compared: the stem `paper` admits `paper.run.xml` but not `sub/paper.toc`.
    for (auto ext : kExts)
        if (name == stem + std::string(ext)) return true;
    if (name == stem + "Notes.bib" || name == "acs-" + stem + ".bib" || name == stem + "-blx.bib") return true;
    // With no main .aux in the record there is nothing to show that a chapter's .aux is read, so
    // it is not accepted.
    auto main = files.find(stem + ".aux");
    return main != files.end() && reads_chapter_aux(main->second, name, stem);
}

// An error leaves open whether the file is there; counting it as present makes valid_for refuse.
bool exists_or_unknown(const fs::path& p) {
    std::error_code ec;
    bool e = fs::exists(p, ec);
    return e || ec;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

} // namespace

// With the stem `main`, `ch/one.aux` passes part by part. `main.aux` is the main file itself,
// `/one.aux` has an empty first part and `../one.aux` leaves the folder, so these are refused.
bool chapter_aux(std::string_view name, std::string_view stem) {
    if (!ends_with(name, ".aux") || name.size() == 4) return false;
    if (name.substr(0, name.size() - 4) == stem) return false;
    for (std::size_t a = 0;;) {
        std::size_t slash = name.find('/', a);
        std::string_view part = name.substr(a, slash == std::string_view::npos ? std::string_view::npos : slash - a);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        a = slash + 1;
    }
}

// The search is for the literal text, so `ch/one.aux` must be written in the main .aux exactly as
// `\@input{ch/one.aux}`.
bool reads_chapter_aux(std::string_view main_aux, std::string_view name, std::string_view stem) {
    return chapter_aux(name, stem) && main_aux.find("\\@input{" + std::string(name) + "}") != std::string_view::npos;
}

InputKey InputKey::main(std::string_view bytes, const fs::path& project_dir) {
    auto k = program(bytes, project_dir, false);
    return k ? file(*k) : unsupported();
}

// The flag true lets a chapter be keyed without a `\begin{document}` line, which the main file
// must have.
InputKey InputKey::included(std::string_view bytes, const fs::path& project_dir) {
    auto k = program(bytes, project_dir, true);
    return k ? file(*k) : unsupported();
}

namespace {
// The comparison is case-sensitive: `fig.1.pdf` can be keyed, `fig.PDF` cannot.
bool keyable_extension(std::string_view name) {
    auto dot = name.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
    return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "pdf" || ext == "ttf" || ext == "otf";
}
} // namespace

InputKey InputKey::other(std::string_view name, std::string_view description) {
    if (!keyable_extension(name)) return unsupported();
    SipHasher13 h;
    h.write(description);
    h.write_u8(0xFF);
    return file(h.finish());
}

InputKey InputKey::other(std::string_view name, std::optional<uint64_t> description) {
    if (!keyable_extension(name)) return unsupported();
    SipHasher13 h;
    // The leading 1 or 0 keeps a description of value 0 (hashed as 1, 0) apart from no description
    // (hashed as 0 alone).
    if (description) {
        h.write_u64_le(1);
        h.write_u64_le(*description);
    } else {
        h.write_u64_le(0);
    }
    return file(h.finish());
}

// Two different keys for one name, such as Missing first and File later in the pass, turn the
// entry Unsupported. It stays so whatever is recorded next, and reusable then refuses the record.
void InputKey::record(const InputKey& key, std::map<std::string, InputKey>& deps, const std::string& name) {
    auto [it, inserted] = deps.emplace(name, key);
    if (!inserted && !(it->second == key)) it->second = unsupported();
}

std::optional<Auxiliary> Auxiliary::collect(const fs::path& input, InputKey source,
                                            std::map<std::string, InputKey> dependencies,
                                            const std::vector<std::pair<std::string, std::string>>& generated) {
    auto stem = utf8_stem(input);
    if (!stem) return std::nullopt;
    std::size_t budget = kFilesBudget;
    Auxiliary aux;
    for (const auto& [name, bytes] : generated) {
        if (name == *stem + ".log" || name == *stem + ".blg") continue;
        // The budget is shared by all kept files: two of 1 MiB use it up exactly, and one byte
        // more gives no record at all.
        if (bytes.size() > budget) return std::nullopt;
        budget -= bytes.size();
        if (!valid_utf8(bytes)) return std::nullopt;
        aux.files[name] = bytes;
    }
    // A file the record itself carries is not an outside input; left here, its key would be
    // checked against the project as well.
    for (const auto& [name, text] : aux.files) dependencies.erase(name);
    aux.input = input;
    aux.source = source;
    aux.dependencies = std::move(dependencies);
    // This comes last because valid_for reads both `input` and `files`.
    if (!aux.valid_for(input)) return std::nullopt;
    return aux;
}

bool Auxiliary::valid_for(const fs::path& path) const {
    auto stem = utf8_stem(path);
    if (!stem || !has_parent(path)) return false;
    if (input != path) return false;
    for (const auto& [name, text] : files)
        if (!known_intermediate(name, *stem, files)) return false;
    fs::path parent = path.parent_path();
    // A single file already present beside the input, or one whose presence cannot be told, rules
    // out the record.
    for (const auto& [name, text] : files)
        if (exists_or_unknown(parent / name)) return false;
    return true;
}

bool Auxiliary::reusable() const {
    if (source.kind() != InputKey::Kind::File) return false;
    bool have_aux = false;
    for (const auto& [name, text] : files)
        if (ends_with(name, ".aux")) have_aux = true;
    if (!have_aux) return false;
    for (const auto& [name, key] : dependencies)
        if (key.kind() == InputKey::Kind::Unsupported) return false;
    for (const auto& [name, text] : files) {
        auto dot = name.rfind('.');
        if (dot == std::string::npos) return false;
        std::string ext = name.substr(dot + 1);
        // This is narrower than known_intermediate: a record with a .toc can be collected and
        // valid, yet is not reusable.
        if (ext == "aux" || ext == "out") continue;
        if (ext != "bbl") return false;
        // A .bbl is LaTeX the run will typeset, so it must keep to the same vocabulary as the
        // sources, with `\input` looked up in the input's folder.
        if (!has_parent(input) || !ordinary_latex(text, input.parent_path())) return false;
    }
    return true;
}

bool Auxiliary::matches(const InputKey& current_source, const std::function<bool(const std::string&)>& exists,
                        const std::function<std::optional<uint64_t>(const std::string&)>& tex_key) const {
    if (!(source == current_source)) return false;
    if (!reusable()) return false;
    for (const auto& [name, key] : dependencies) {
        // Only names inside the project: relative, no "..", nothing empty.
        if (name.empty() || name.front() == '/') return false;
        std::size_t a = 0;
        for (;;) {
            std::size_t slash = name.find('/', a);
            std::string_view part =
                std::string_view(name).substr(a, slash == std::string::npos ? std::string::npos : slash - a);
            // Only a whole part counts, so `a..b.tex` passes and `a/../b.tex` does not.
            if (part == "..") return false;
            if (slash == std::string::npos) break;
            a = slash + 1;
        }
        switch (key.kind()) {
        case InputKey::Kind::Missing:
            // The pass looked for this file in vain; if it exists now, a new pass would read
            // something the record never saw.
            if (exists(name)) return false;
            break;
        case InputKey::Kind::File:
            if (ends_with(name, ".tex")) {
                // A .tex that can no longer be keyed counts as changed.
                auto now = tex_key(name);
                if (!now || *now != key.value()) return false;
            } else if (!exists(name)) {
                return false;
            }
            break;
        case InputKey::Kind::Unsupported: return false;
        }
    }
    return true;
}

std::map<std::string, InputKey> Auxiliary::misses() const {
    std::map<std::string, InputKey> out;
    for (const auto& [name, key] : dependencies)
        if (key.kind() == InputKey::Kind::Missing) out.emplace(name, key);
    return out;
}

bool operator==(const Auxiliary& a, const Auxiliary& b) {
    return a.input == b.input && a.source == b.source && a.dependencies == b.dependencies && a.files == b.files;
}

} // namespace records
