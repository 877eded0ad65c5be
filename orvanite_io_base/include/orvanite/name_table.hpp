// A table keyed by names that are slices of a text its owner keeps alive (a
// bundle index, a font map): open addressing over string views, with no
// allocation per name. Where tens of thousands of names are read on every
// run and a handful looked up, one string and one node per name cost more
// than the rest of a small compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanite {

// FNV-1a: names are short.
inline uint64_t name_hash(std::string_view name) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : name) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

template <class V>
class NameTable {
public:
    // Room for `expected` names before the table grows.
    explicit NameTable(std::size_t expected = 0) { reset(expected); }

    V* find(std::string_view name) {
        if (slots_.empty()) return nullptr;
        for (std::size_t i = start(name);; i = next(i)) {
            if (vacant(slots_[i])) return nullptr;
            if (slots_[i].name == name) return &slots_[i].value;
        }
    }
    const V* find(std::string_view name) const { return const_cast<NameTable*>(this)->find(name); }

    // The value of `name`, entered with `value` when the table lacks the
    // name, and whether it was entered. `name` must outlive the table.
    std::pair<V*, bool> emplace(std::string_view name, V value) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        for (std::size_t i = start(name);; i = next(i)) {
            Slot& s = slots_[i];
            if (vacant(s)) {
                s = Slot{name, std::move(value)};
                count_++;
                return {&s.value, true};
            }
            if (s.name == name) return {&s.value, false};
        }
    }

    std::size_t size() const { return count_; }
    void clear() { reset(0); }
    template <class F>
    void for_each(F f) const {
        for (const Slot& s : slots_)
            if (!vacant(s)) f(s.name, s.value);
    }

private:
    struct Slot {
        // data() null: a free slot (an empty name that is a slice of a
        // text does not have a null data()).
        std::string_view name;
        [[no_unique_address]] V value{};
    };

    static bool vacant(const Slot& s) { return s.name.data() == nullptr; }
    std::size_t start(std::string_view name) const { return name_hash(name) & (slots_.size() - 1); }
    std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }

    // At most half full, a power of two so that the hash is masked.
    void reset(std::size_t expected) {
        std::size_t n = expected == 0 ? 0 : 16;
        while (n < expected * 2) n *= 2;
        // A new vector, so that a cleared table gives its memory back.
        slots_ = std::vector<Slot>(n);
        count_ = 0;
    }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
        for (Slot& s : old) {
            if (vacant(s)) continue;
            std::size_t i = start(s.name);
            while (!vacant(slots_[i])) i = next(i);
            slots_[i] = std::move(s);
        }
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

} // namespace orvanite
