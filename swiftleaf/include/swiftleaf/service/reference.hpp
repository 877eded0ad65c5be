// The reference compile: the outside Orvanite compiler compiles a copy of
// the main text (with the project directory as search path) to XDV and to
// PDF at once, in the tool cache under a key of the project's content, so
// that an unchanged project is compiled only once. The live command and the
// suite compare the live session's pages with its XDV.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orvanite/error.hpp"
#include "records/xdv.hpp"

namespace swiftleaf {

struct RefOutput {
    std::filesystem::path directory; // tool cache "ref"/project key
    std::string stem;                // of the main file name
    std::string log;                 // the compiler's transcript, or empty
    double ms = 0;                   // how long the PDF compile took
    bool ok = false;                 // both compiles exited with status 0

    std::filesystem::path pdf() const;
    // The decoded XDV output; empty when there is none.
    records::Xdv xdv(records::FontStore& store) const;
};

namespace reference {

// Compiles (or finds in the cache) the reference output of the project in
// `project` whose main file `main_name` holds `text`. Fails only when the
// cache cannot be written.
orvanite::Expected<RefOutput> reference(const std::filesystem::path& program, const std::filesystem::path& project,
                                        const std::string& main_name, std::string_view text);

// The cache key of a project state, in lower-case hexadecimal.
std::string project_key(const std::filesystem::path& project, const std::string& main_name, std::string_view text);

namespace project_hash {
// Appends "relative/path:size" for every file under `root` (names starting
// with "." skipped), in path order.
void walk(const std::filesystem::path& root, std::vector<std::string>& out);
} // namespace project_hash

} // namespace reference

} // namespace swiftleaf
