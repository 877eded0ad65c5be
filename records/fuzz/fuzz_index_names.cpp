// libFuzzer target for the bundle index reader: the input is an index text.
// An index in name order is searched where it lies, any other is read into
// a table; the same lines with one line repeated at the end (so never in
// order) must answer every name and every name with a folder alike.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records/index_names.hpp"

using records::IndexNames;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (auto rule : {IndexNames::Unnamed::Skipped, IndexNames::Unnamed::Malformed}) {
        auto in_place = IndexNames::parse(text, rule);
        if (!in_place || in_place->empty()) continue;
        // The first naming line again: a repeated name is harmless, and it
        // puts the lines out of order.
        const auto names = in_place->names();
        std::string repeated = text;
        if (!repeated.empty() && repeated.back() != '\n') repeated += '\n';
        repeated += std::string(names.front()) + " 0\n";
        auto table = IndexNames::parse(repeated, rule);
        if (!table || table->size() != in_place->size()) std::abort();
        for (std::string_view name : names) {
            if (!in_place->contains(name) || !table->contains(name)) std::abort();
            // Every tail of the line after the name, taken as a name with a
            // folder, resolves alike in both.
            for (std::string_view probe : {std::string_view(text), std::string_view(name)}) {
                for (std::size_t at = 0; at < probe.size() && at < 64; at++) {
                    std::string_view asked = probe.substr(at, 40);
                    if (in_place->resolve(asked) != table->resolve(asked)) std::abort();
                }
            }
        }
    }
    return 0;
}
