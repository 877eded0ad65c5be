// The auxiliary record of a TeX pass: which inputs it read under which key,
// and the intermediate files it generated. A later run of the same project
// whose inputs still carry the same keys can be seeded with those files and
// stop after one pass. Shared by velotype-compile (state file) and swiftleaf
// (live sessions). Every test here answers no on doubt instead of failing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace records {

class InputKey {
public:
    enum class Kind { Missing, File, Unsupported };

    InputKey() : kind_(Kind::Missing), value_(0) {}

    static InputKey missing() { return InputKey(Kind::Missing, 0); }
    static InputKey file(uint64_t key) { return InputKey(Kind::File, key); }
    static InputKey unsupported() { return InputKey(Kind::Unsupported, 0); }

    // Key of the main .tex file (its body starts at \begin{document}).
    static InputKey main(std::string_view bytes, const std::filesystem::path& project_dir);
    // Key of a .tex file the main file includes (its body starts at once).
    static InputKey included(std::string_view bytes, const std::filesystem::path& project_dir);
    // Key of any other input, described by a text (the one-shot compiler
    // passes the SHA-256 digest in hexadecimal)...
    static InputKey other(std::string_view name, std::string_view description);
    // ...or by an optional content hash (the live tool's).
    static InputKey other(std::string_view name, std::optional<uint64_t> description);

    // Enters `name` with `key` into `deps`: a second, different key for the
    // same name makes it Unsupported for good.
    static void record(const InputKey& key, std::map<std::string, InputKey>& deps, const std::string& name);

    Kind kind() const { return kind_; }
    uint64_t value() const { return value_; }
    friend bool operator==(const InputKey& a, const InputKey& b) {
        return a.kind_ == b.kind_ && (a.kind_ != Kind::File || a.value_ == b.value_);
    }

private:
    InputKey(Kind k, uint64_t v) : kind_(k), value_(v) {}
    Kind kind_;
    uint64_t value_;
};

// Whether `name` is the .aux of an \include'd chapter of the document
// whose main file has the stem `stem` ("chap/one.aux"): an .aux other than
// the main one, named inside the project (relative, no "..", no empty or
// "." step). The compilers keep such files in their output directories and
// read them back there.
bool chapter_aux(std::string_view name, std::string_view stem);
// Whether the main .aux `main_aux` reads the chapter .aux `name`
// (`\@input{name}`): the only chapter files a compile keeps.
bool reads_chapter_aux(std::string_view main_aux, std::string_view name, std::string_view stem);

struct Auxiliary {
    std::filesystem::path input;
    InputKey source = InputKey::missing();
    std::map<std::string, InputKey> dependencies;
    std::map<std::string, std::string> files;

    // Builds the record after a pass from the generated files the caller
    // offers, in order. None when the main file has no usable stem, the kept
    // files pass 2 MiB or are not UTF-8, or the record is not valid for
    // `input`.
    static std::optional<Auxiliary> collect(const std::filesystem::path& input, InputKey source,
                                            std::map<std::string, InputKey> dependencies,
                                            const std::vector<std::pair<std::string, std::string>>& generated);

    bool valid_for(const std::filesystem::path& path) const;
    bool reusable() const;
    // Whether the record applies to the project as it is now. `exists` tells
    // whether an input of that name can be found; `tex_key` gives the current
    // included-file key of a .tex input.
    bool matches(const InputKey& current_source, const std::function<bool(const std::string&)>& exists,
                 const std::function<std::optional<uint64_t>(const std::string&)>& tex_key) const;
    std::map<std::string, InputKey> misses() const;

    friend bool operator==(const Auxiliary& a, const Auxiliary& b);
};

} // namespace records
