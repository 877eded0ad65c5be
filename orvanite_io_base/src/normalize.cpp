// Normalisation of TeX file names before they are asked for.
#include "orvanite/io.hpp"

namespace orvanite {

// Works on the text alone, one slash-separated part at a time, so the file system is never
// consulted. `a/./b//../c` keeps a and b, drops b again at the `..` and gives `a/c`; an empty name
// stays empty.
std::string normalize_tex_path(std::string_view name) {
    if (name.empty()) return {};
    std::vector<std::string_view> kept;
    std::size_t ups = 0;
    bool rooted = false;
    std::size_t start = 0;
    for (std::size_t index = 0;; ++index) {
        std::size_t slash = name.find('/', start);
        std::string_view part =
            name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (index == 0 && part.empty()) {
            rooted = true;
            kept.push_back(part); // the empty root part gives the leading "/"
        } else if (part.empty() || part == ".") {
            // dropped
        } else if (part == "..") {
            // With no kept part left to cancel, the `..` is only counted; `a/../../b` thus becomes
            // `../b`, the climbs in front of the kept parts.
            if (kept.empty()) {
                ++ups;
            } else if (rooted && kept.size() == 1) {
                return std::string(name); // would climb above the root
            } else {
                kept.pop_back();
            }
        } else {
            kept.push_back(part);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    std::string out;
    bool first = true;
    auto add = [&](std::string_view part) {
        if (!first) out.push_back('/');
        out.append(part);
        first = false;
    };
    for (std::size_t i = 0; i < ups; ++i) add("..");
    for (auto part : kept) add(part);
    // A lone root part adds no text, so `/` arrives here empty, as does `a/..`.
    if (out.empty()) return rooted ? "/" : ".";
    return out;
}

} // namespace orvanite
