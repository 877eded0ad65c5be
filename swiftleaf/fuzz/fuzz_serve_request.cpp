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
#include "swiftleaf/service/serve.hpp"

using namespace swiftleaf::serve;

namespace {

// Whether `n` is a number as the JSON grammar writes it:
// -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?
bool json_number(std::string_view n) {
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t from = i;
        while (i < n.size() && n[i] >= '0' && n[i] <= '9') i++;
        return i - from;
    };
    if (i < n.size() && n[i] == '-') i++;
    if (i < n.size() && n[i] == '0') i++;
    else if (digits() == 0) return false;
    if (i < n.size() && n[i] == '.') {
        i++;
        if (digits() == 0) return false;
    }
    if (i < n.size() && (n[i] == 'e' || n[i] == 'E')) {
        i++;
        if (i < n.size() && (n[i] == '+' || n[i] == '-')) i++;
        if (digits() == 0) return false;
    }
    return i == n.size();
}

// Whether `line` is JSON by the grammar. The grammar sets no bound on a
// number ({"a":1e400} is JSON, and the server reads it), while the checking
// library refuses one it cannot hold: every number the grammar allows is
// checked here and shown to the library as 0.
bool json_text(std::string_view line) {
    std::string shown;
    shown.reserve(line.size());
    bool in_string = false;
    for (std::size_t i = 0; i < line.size();) {
        char c = line[i];
        if (in_string) {
            shown += c;
            if (c == '\\' && i + 1 < line.size()) shown += line[++i];
            else if (c == '"') in_string = false;
            i++;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = i;
            while (end < line.size() && std::string_view("0123456789+-.eE").find(line[end]) != std::string_view::npos)
                end++;
            std::string_view number = line.substr(i, end - i);
            if (json_number(number)) shown += '0';
            else shown += number;
            i = end;
        } else {
            in_string = c == '"';
            shown += c;
            i++;
        }
    }
    return nlohmann::json::accept(shown);
}

void check(std::string_view line) {
    auto parsed = parse_request(line);
    // A request is read only from a line that is JSON.
    if (std::holds_alternative<Request>(parsed) && !json_text(line)) std::abort();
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
