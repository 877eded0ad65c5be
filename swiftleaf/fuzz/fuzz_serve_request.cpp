// libFuzzer target for the request parser of `swiftleaf serve`: the input is
// one request line as an editor would send it. Whatever the bytes, the line
// is either a request or a parse-error reply, and every reply line the
// server could write for it is one line of valid UTF-8 JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "orvanite/text.hpp"
#include "swiftleaf/serve.hpp"

using namespace swiftleaf::serve;

namespace {

void check(std::string_view line) {
    auto parsed = parse_request(line);
    // A request is read only from a line that is JSON.
    if (std::holds_alternative<Request>(parsed) && !nlohmann::json::accept(line)) std::abort();
    std::string out;
    if (auto* error = std::get_if<std::string>(&parsed)) {
        out = Output::line(parse_error_reply(*error));
    } else {
        auto& r = std::get<Request>(parsed);
        (void)split_main(r.main);
        std::vector<uint64_t> hashes;
        for (char c : r.text.substr(0, 64)) hashes.push_back(static_cast<unsigned char>(c));
        auto list = page_list(hashes, {hashes.begin(), hashes.begin() + hashes.size() / 2}, r.have);
        nlohmann::json reply{{"id", r.id}, {"ok", true}, {"pages", std::move(list.pages)}, {"log", r.text}};
        out = Output::line(reply) + Output::line(error_reply(r.id, r.op));
    }
    // Each reply is one line of valid UTF-8 that reads back as JSON.
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t nl = out.find('\n', start);
        if (nl == std::string::npos) std::abort();
        std::string_view one(out.data() + start, nl - start);
        if (!orvanite::is_valid_utf8(one) || !nlohmann::json::accept(one)) std::abort();
        start = nl + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check(bytes);
    // The same bytes as the rest of an object that already has the required
    // keys, so that mutations reach the checks of every key's value.
    check(std::string(R"({"op":"learn","main":"/p/m.tex","text":"x",)") + std::string(bytes) + "}");
    return 0;
}
