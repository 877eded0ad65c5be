// The name set of a bundle index over slices of the index text.
#include "swiftleaf/index_names.hpp"

namespace swiftleaf {

std::optional<IndexNames> IndexNames::parse(std::string text, Unnamed unnamed) {
    IndexNames set;
    set.text_ = std::make_unique<const std::string>(std::move(text));
    const std::string_view all = *set.text_;
    if (all.empty() && unnamed == Unnamed::Malformed) return std::nullopt;
    // Room for one name per 32 bytes of text; a denser index grows the set.
    set.names_ = orvanite::NameTable<Present>(all.size() / 32 + 1);
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t nl = all.find('\n', pos);
        std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? all.size() : nl + 1;
        std::size_t space = line.find(' ');
        if (space == std::string_view::npos) {
            if (unnamed == Unnamed::Malformed) return std::nullopt;
            continue;
        }
        set.names_.emplace(line.substr(0, space), Present{});
    }
    return set;
}

std::vector<std::string_view> IndexNames::names() const {
    std::vector<std::string_view> out;
    out.reserve(names_.size());
    names_.for_each([&](std::string_view name, const Present&) { out.push_back(name); });
    return out;
}

} // namespace swiftleaf
