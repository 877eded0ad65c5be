// The name set of a bundle index over slices of the index text.
#include "swiftleaf/index_names.hpp"

#include <cstdint>

namespace swiftleaf {

namespace {

// FNV-1a: names are short, and the set is built once per process.
uint64_t name_hash(std::string_view name) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : name) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

std::size_t slots_for(std::size_t entries) {
    // At most half full, a power of two so the hash is masked.
    std::size_t n = 16;
    while (n < entries * 2) n *= 2;
    return n;
}

} // namespace

std::optional<IndexNames> IndexNames::parse(std::string text, Unnamed unnamed) {
    IndexNames set;
    set.text_ = std::make_unique<const std::string>(std::move(text));
    const std::string_view all = *set.text_;
    if (all.empty() && unnamed == Unnamed::Malformed) return std::nullopt;
    // Room for one name per 32 bytes of text; a denser index grows the set.
    set.slots_.assign(slots_for(all.size() / 32 + 1), std::string_view());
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
        set.insert(line.substr(0, space));
    }
    return set;
}

bool IndexNames::contains(std::string_view name) const {
    if (slots_.empty()) return false;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = name_hash(name) & mask;; i = (i + 1) & mask) {
        if (slots_[i].data() == nullptr) return false;
        if (slots_[i] == name) return true;
    }
}

std::vector<std::string_view> IndexNames::names() const {
    std::vector<std::string_view> out;
    out.reserve(count_);
    for (std::string_view s : slots_)
        if (s.data() != nullptr) out.push_back(s);
    return out;
}

void IndexNames::insert(std::string_view name) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = name_hash(name) & mask;; i = (i + 1) & mask) {
        if (slots_[i].data() == nullptr) {
            slots_[i] = name;
            count_++;
            return;
        }
        if (slots_[i] == name) return;
    }
}

void IndexNames::grow() {
    std::vector<std::string_view> old = std::move(slots_);
    slots_.assign(old.size() * 2, std::string_view());
    const std::size_t mask = slots_.size() - 1;
    for (std::string_view s : old) {
        if (s.data() == nullptr) continue;
        std::size_t i = name_hash(s) & mask;
        while (slots_[i].data() != nullptr) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

} // namespace swiftleaf
