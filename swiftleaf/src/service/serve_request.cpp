// Requests and replies of the request server, and the reader thread's side
// of the queue. A request line comes from an editor and is outside input:
// anything that is not one JSON object of the request form is answered with
// a parse-error reply and the next line is read; nothing here can stop the
// server except the end of the input.
#include "swiftleaf/service/serve.hpp"

#include "orvanite/text.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include <sys/eventfd.h>
#include <unistd.h>

namespace swiftleaf::serve {

using nlohmann::json;

namespace {

// Thrown at the second occurrence of a request key; leaves the parse at
// once, as the first problem of the line.
struct DuplicateKey {
    std::string key;
};

// Thrown where a line stops being JSON (or UTF-8): what was wrong, and at
// which byte.
struct Syntax {
    std::string what;
    std::size_t at = 0;
};
struct NotUtf8 {};

const char* const kKeys[] = {"id",  "op",  "main",     "text",    "files", "project", "clean",
                             "out", "bbl", "complete", "settled", "have",  "pages",   "since", "shows"};

bool known_key(const std::string& k) {
    for (const char* key : kKeys)
        if (k == key) return true;
    return false;
}

// How a JSON value of the wrong type is named in an error text.
std::string describe(const json& v) {
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        // Long texts are cut: the reply should name the problem, not echo
        // the editor's document.
        std::string shown = s.size() > 64 ? s.substr(0, 64) + "..." : s;
        return "string " + json(shown).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
    }
}

struct WrongType {
    std::string text;
};

[[noreturn]] void wrong(const json& v, const char* expected, const std::string& key) {
    throw WrongType{"invalid type: " + describe(v) + ", expected " + expected + " in field `" + key + "`"};
}

uint64_t as_u64(const json& v, const std::string& key) {
    if (!v.is_number_unsigned()) wrong(v, "u64", key);
    return v.get<uint64_t>();
}

std::string as_text(json& v, const std::string& key) {
    if (!v.is_string()) wrong(v, "a string", key);
    return std::move(v.get_ref<std::string&>());
}

bool as_flag(const json& v, const std::string& key) {
    if (!v.is_boolean()) wrong(v, "a boolean", key);
    return v.get<bool>();
}

// Builds the value of a request line from the JSON reader's events. A
// string is moved out of the reader's buffer, not copied: the text of a
// request can be hundreds of megabytes, which the line and the reader's own
// record of the token already hold twice. Keys of the top-level object are
// checked as they arrive: the object keeps the last of two equal keys, and a
// request must not silently lose one. Values of keys the request does not
// know are still read (a syntax error anywhere refuses the line) but not
// kept.
class LineReader {
public:
    json doc;
    std::vector<std::string> order; // the request's keys as they came
    std::set<std::string> seen;

    bool null() { return place(json(nullptr)); }
    bool boolean(bool b) { return place(json(b)); }
    bool number_integer(json::number_integer_t n) { return place(json(n)); }
    bool number_unsigned(json::number_unsigned_t n) { return place(json(n)); }
    bool number_float(json::number_float_t n, const std::string&) { return place(json(n)); }
    bool string(std::string& s) { return place(json(std::move(s))); }
    bool binary(json::binary_t& b) { return place(json(std::move(b))); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        slot_ = nullptr;
        if (open_.size() == 1) {
            if (!known_key(k)) return true;
            if (!seen.insert(k).second) throw DuplicateKey{k};
            order.push_back(k);
        }
        if (json* object = open_.back()) slot_ = &(*object)[k];
        return true;
    }

private:
    bool open(json value) {
        open_.push_back(put(std::move(value)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }
    bool place(json value) {
        put(std::move(value));
        return true;
    }
    // Where the value goes: the whole line, the end of the open array, or
    // the key just read; none inside a value that is not kept.
    json* put(json value) {
        if (open_.empty()) {
            doc = std::move(value);
            return &doc;
        }
        json* parent = open_.back();
        if (!parent) return nullptr;
        if (parent->is_array()) {
            parent->push_back(std::move(value));
            return &parent->back();
        }
        json* slot = slot_;
        slot_ = nullptr;
        if (slot) *slot = std::move(value);
        return slot;
    }

    // The arrays and objects open around the current value, outermost
    // first; null for one that is not kept.
    std::vector<json*> open_;
    json* slot_ = nullptr;
};


// The JSON reader of request lines: one pass over the bytes that checks the
// syntax and the UTF-8 of every string and hands the values to a
// `LineReader`. A request carries the whole document in "text" (and
// chapters in "files"), so strings are taken in runs: eight bytes at a time
// while they hold nothing but plain ASCII, each run appended at once.
// Arrays and objects nested deeper than `kMaxRequestDepth` are read but not
// handed on (nothing is built for them), and a string escape that names no
// character (a lone surrogate) is read as U+FFFD: such a line is still
// refused, but once it has been read to its end, so that its "id" is known.
class Lexer {
public:
    Lexer(std::string_view line, LineReader& reader)
        : begin_(line.data()), p_(line.data()), end_(line.data() + line.size()), reader_(reader) {}

    void run() {
        value();
        space();
        if (p_ != end_) fail("more after the request object");
    }

    bool too_deep = false;
    std::optional<std::string> bad_escape;

private:
    [[noreturn]] void fail(const char* what) { throw Syntax{what, static_cast<std::size_t>(p_ - begin_)}; }

    void space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) p_++;
    }

    // Whether the reader is handed what is read now: not inside a container
    // it was not given.
    bool handing() const { return open_.size() == handed_; }

    void value() {
        for (;;) {
            space();
            if (p_ == end_) fail("the line ends where a value should be");
            char c = *p_;
            if (c == '{' || c == '[') {
                p_++;
                bool object = c == '{';
                if (open_.size() >= static_cast<std::size_t>(kMaxRequestDepth)) too_deep = true;
                else if (handing()) {
                    if (object) reader_.start_object(std::size_t(-1));
                    else reader_.start_array(std::size_t(-1));
                    handed_++;
                }
                open_.push_back(object);
                space();
                if (p_ != end_ && *p_ == (object ? '}' : ']')) {
                    p_++;
                    close();
                } else {
                    if (object) key();
                    continue;
                }
            } else {
                scalar();
            }
            // After a value: the next one in its container, or the container's end.
            for (;;) {
                if (open_.empty()) return;
                space();
                if (p_ == end_) fail("the line ends inside an array or object");
                bool object = open_.back();
                if (*p_ == ',') {
                    p_++;
                    if (object) key();
                    break;
                }
                if (*p_ != (object ? '}' : ']')) fail(object ? "expected ',' or '}'" : "expected ',' or ']'");
                p_++;
                close();
            }
        }
    }

    void close() {
        bool object = open_.back();
        if (handing()) {
            if (object) reader_.end_object();
            else reader_.end_array();
            handed_--;
        }
        open_.pop_back();
    }

    void key() {
        space();
        if (p_ == end_ || *p_ != '"') fail("expected a key");
        p_++;
        std::string k;
        string(handing() ? &k : nullptr);
        if (handing()) reader_.key(k);
        space();
        if (p_ == end_ || *p_ != ':') fail("expected ':'");
        p_++;
    }

    void scalar() {
        char c = *p_;
        if (c == '"') {
            p_++;
            std::string s;
            string(handing() ? &s : nullptr);
            if (handing()) reader_.string(s);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            number();
        } else if (literal("true")) {
            if (handing()) reader_.boolean(true);
        } else if (literal("false")) {
            if (handing()) reader_.boolean(false);
        } else if (literal("null")) {
            if (handing()) reader_.null();
        } else {
            fail("expected a value");
        }
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    void number() {
        const char* start = p_;
        bool integer = true;
        if (*p_ == '-') p_++;
        if (p_ == end_ || !digit(*p_)) fail("expected a digit");
        if (*p_ == '0') p_++;
        else
            while (p_ != end_ && digit(*p_)) p_++;
        if (p_ != end_ && *p_ == '.') {
            integer = false;
            p_++;
            if (p_ == end_ || !digit(*p_)) fail("expected a digit after '.'");
            while (p_ != end_ && digit(*p_)) p_++;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integer = false;
            p_++;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) p_++;
            if (p_ == end_ || !digit(*p_)) fail("expected a digit in the exponent");
            while (p_ != end_ && digit(*p_)) p_++;
        }
        if (!handing()) return;
        // Integers that do not fit are read as floating point, as a JSON
        // reader that keeps every number does.
        if (integer && *start != '-') {
            uint64_t n = 0;
            auto r = std::from_chars(start, p_, n);
            if (r.ec == std::errc() && r.ptr == p_) {
                reader_.number_unsigned(n);
                return;
            }
        } else if (integer) {
            int64_t n = 0;
            auto r = std::from_chars(start, p_, n);
            if (r.ec == std::errc() && r.ptr == p_) {
                reader_.number_integer(n);
                return;
            }
        }
        double d = 0;
        auto r = std::from_chars(start, p_, d);
        if (r.ec == std::errc::result_out_of_range) d = *start == '-' ? -HUGE_VAL : HUGE_VAL;
        reader_.number_float(d, std::string());
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hexadecimal digits after "\u".
    uint32_t unit() {
        if (end_ - p_ < 4) fail("a \\u escape needs four hexadecimal digits");
        uint32_t u = 0;
        for (int i = 0; i < 4; i++) {
            int h = hex(p_[i]);
            if (h < 0) fail("a \\u escape needs four hexadecimal digits");
            u = u * 16 + static_cast<uint32_t>(h);
        }
        p_ += 4;
        return u;
    }

    // The escape after a backslash.
    void escape(std::string* out) {
        if (p_ == end_) fail("the line ends inside a string");
        char c = *p_++;
        char plain = 0;
        switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            uint32_t u = unit();
            if (u >= 0xD800 && u <= 0xDBFF) {
                if (end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') {
                    p_ += 2;
                    uint32_t low = unit();
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                    } else {
                        lone_surrogate(u);
                        if (out) orvanite::append_utf8(*out, 0xFFFD);
                        u = low;
                        if (low >= 0xD800 && low <= 0xDFFF) {
                            lone_surrogate(low);
                            u = 0xFFFD;
                        }
                    }
                } else {
                    lone_surrogate(u);
                    u = 0xFFFD;
                }
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                lone_surrogate(u);
                u = 0xFFFD;
            }
            if (out) orvanite::append_utf8(*out, u);
            return;
        }
        default: p_--; fail("not an escape of JSON");
        }
        if (out) *out += plain;
    }

    void lone_surrogate(uint32_t u) {
        if (bad_escape) return;
        char shown[8];
        std::snprintf(shown, sizeof shown, "%04X", static_cast<unsigned>(u));
        bad_escape = std::string("invalid string: the escape \\u") + shown +
                     " is half of a surrogate pair and names no character";
    }

    // One UTF-8 sequence other than ASCII at `p_`, as RFC 3629 allows it
    // (no overlong forms, no surrogates, nothing past U+10FFFF).
    void utf8() {
        auto byte = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
        auto in = [&](std::ptrdiff_t i, unsigned lo, unsigned hi) {
            return end_ - p_ > i && byte(i) >= lo && byte(i) <= hi;
        };
        unsigned b = byte(0);
        int n = 0;
        if (b >= 0xC2 && b <= 0xDF) n = 1;
        else if (b == 0xE0) n = in(1, 0xA0, 0xBF) ? 2 : -1;
        else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) n = 2;
        else if (b == 0xED) n = in(1, 0x80, 0x9F) ? 2 : -1;
        else if (b == 0xF0) n = in(1, 0x90, 0xBF) ? 3 : -1;
        else if (b >= 0xF1 && b <= 0xF3) n = 3;
        else if (b == 0xF4) n = in(1, 0x80, 0x8F) ? 3 : -1;
        else n = -1;
        if (n < 0) throw NotUtf8{};
        for (int i = 1; i <= n; i++)
            if (!in(i, 0x80, 0xBF)) throw NotUtf8{};
        p_ += n + 1;
    }

    // The rest of a string after its opening quote, into `out` when given.
    void string(std::string* out) {
        constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        const char* run = p_;
        auto flush = [&] {
            if (out) out->append(run, static_cast<std::size_t>(p_ - run));
        };
        for (;;) {
            // Eight plain bytes at a time: no quote, backslash, control byte
            // or byte past ASCII among them.
            while (end_ - p_ >= 8) {
                uint64_t x;
                std::memcpy(&x, p_, 8);
                uint64_t quote = x ^ (ones * '"'), backslash = x ^ (ones * '\\');
                uint64_t special = (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
                                    ((x - ones * 0x20) & ~x) | x) &
                                   highs;
                if (special) {
                    // The lowest byte marked is the first one that ends the
                    // run (a mark above it may be false).
                    p_ += __builtin_ctzll(special) / 8;
                    break;
                }
                p_ += 8;
            }
            if (p_ == end_) fail("the line ends inside a string");
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                flush();
                p_++;
                return;
            }
            if (c == '\\') {
                flush();
                p_++;
                escape(out);
                run = p_;
            } else if (c < 0x20) {
                fail("a control character inside a string");
            } else if (c >= 0x80) {
                utf8();
            } else {
                p_++;
            }
        }
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    LineReader& reader_;
    // The arrays (false) and objects (true) open around the current value,
    // outermost first; the reader is given the first `handed_` of them.
    std::vector<bool> open_;
    std::size_t handed_ = 0;
};

} // namespace

std::variant<Request, std::string> parse_request(std::string_view line, std::optional<uint64_t>* id) {
    const std::string not_utf8 = "request line is not valid UTF-8";
    const std::string too_deep = "request nested deeper than " + std::to_string(kMaxRequestDepth) + " levels";
    LineReader reader;
    Lexer lexer(line, reader);
    try {
        lexer.run();
    } catch (const NotUtf8&) {
        return not_utf8;
    } catch (const Syntax& e) {
        // Said plainly, whatever came before the stray bytes; a nesting too
        // deep is the first problem of a line of brackets that never ends.
        if (!orvanite::is_valid_utf8(line.substr(e.at))) return not_utf8;
        if (lexer.too_deep) return too_deep;
        return "syntax error at byte " + std::to_string(e.at) + ": " + e.what;
    } catch (const DuplicateKey& d) {
        if (!orvanite::is_valid_utf8(line)) return not_utf8;
        if (lexer.too_deep) return too_deep;
        return "duplicate field `" + d.key + "`";
    } catch (const std::bad_alloc&) {
        return std::string("request too large");
    }
    json& doc = reader.doc;
    const auto& order = reader.order;
    const auto& seen = reader.seen;
    if (!doc.is_object()) {
        if (lexer.too_deep) return too_deep;
        return "invalid type: " + describe(doc) + ", expected struct Request";
    }
    // An editor waits for the reply with this id, whatever else is wrong.
    if (id && seen.count("id") && doc["id"].is_number_unsigned()) *id = doc["id"].get<uint64_t>();
    if (lexer.too_deep) return too_deep;
    if (lexer.bad_escape) return *lexer.bad_escape;

    Request r;
    try {
        for (const auto& k : order) {
            json& v = doc[k];
            if (k == "id") r.id = as_u64(v, k);
            else if (k == "op") r.op = as_text(v, k);
            else if (k == "main") r.main = as_text(v, k);
            else if (k == "text") r.text = as_text(v, k);
            else if (k == "files") {
                if (!v.is_object()) wrong(v, "a map", k);
                for (auto& [name, value] : v.items()) {
                    if (!value.is_string()) wrong(value, "a string", k);
                    r.files[name] = std::move(value.get_ref<std::string&>());
                }
            } else if (k == "project") {
                if (!v.is_null()) r.project = as_text(v, k);
            } else if (k == "clean") r.clean = as_flag(v, k);
            else if (k == "out") {
                if (!v.is_null()) r.out = as_text(v, k);
            } else if (k == "bbl") {
                if (!v.is_null()) r.bbl = as_text(v, k);
            } else if (k == "complete") r.complete = as_flag(v, k);
            else if (k == "settled") r.settled = as_flag(v, k);
            else if (k == "have") {
                if (!v.is_array()) wrong(v, "a sequence", k);
                for (auto& t : v) r.have.insert(as_text(t, k));
            } else if (k == "pages") r.pages = as_flag(v, k);
            else if (k == "since") {
                if (!v.is_null()) r.since = as_u64(v, k);
            } else if (k == "shows") {
                if (!v.is_array()) wrong(v, "a sequence", k);
                for (auto& n : v) r.shows.push_back(as_u64(n, k));
            }
        }
    } catch (const WrongType& w) {
        return w.text;
    }
    for (const char* required : {"op", "main", "text"})
        if (!seen.count(required)) return std::string("missing field `") + required + "`";
    return r;
}

std::optional<std::pair<std::filesystem::path, std::string>> split_main(std::string_view main) {
    // A path with a NUL byte names no file the system could open.
    if (main.empty() || main.find('\0') != std::string_view::npos) return std::nullopt;
    bool absolute = main.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= main.size()) {
        std::size_t slash = main.find('/', pos);
        if (slash == std::string_view::npos) slash = main.size();
        std::string_view part = main.substr(pos, slash - pos);
        if (!part.empty() && part != ".") parts.push_back(part);
        pos = slash + 1;
    }
    if (parts.empty() || parts.back() == "..") return std::nullopt;
    std::string dir = absolute ? "/" : "";
    for (std::size_t i = 0; i + 1 < parts.size(); i++) {
        if (i) dir += '/';
        dir += parts[i];
    }
    if (dir.empty()) dir = ".";
    return std::make_pair(std::filesystem::path(dir), std::string(parts.back()));
}

// --- replies ---------------------------------------------------------------

std::string Output::line(const json& reply) {
    return reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

void Output::write(const json& reply) {
    std::string text = line(reply);
    std::lock_guard<std::mutex> lock(mutex_);
    if (sealed_) return;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void Output::seal() {
    std::lock_guard<std::mutex> lock(mutex_);
    sealed_ = true;
}

json parse_error_reply(std::string_view error) { return json{{"error", std::string(error)}, {"ok", false}}; }

json error_reply(uint64_t id, std::string_view error) {
    return json{{"error", std::string(error)}, {"id", id}, {"ok", false}};
}

json refusal(uint64_t id) { return json{{"id", id}, {"ok", false}}; }

json failure_reply(uint64_t id, json diagnostics) {
    json reply = error_reply(id, diagnostics.at(0).at("message").get<std::string>());
    reply["diagnostics"] = std::move(diagnostics);
    return reply;
}

json learned_reply(uint64_t id, std::size_t text_length) {
    return json{{"id", id}, {"learned", static_cast<uint64_t>(text_length)}, {"ok", true}};
}

std::string token(uint64_t hash) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(hash));
    return buf;
}

PageList page_list(const std::vector<uint64_t>& hashes, const std::vector<uint64_t>& adopted,
                   const std::set<std::string>& have) {
    PageList list;
    for (std::size_t i = 0; i < hashes.size(); i++) {
        if (i < adopted.size() && adopted[i] == hashes[i]) {
            list.pages.push_back(json{{"page", static_cast<uint64_t>(i + 1)}});
            continue;
        }
        std::string t = token(hashes[i]);
        if (!have.count(t)) list.missing = true;
        list.pages.push_back(json{{"token", std::move(t)}});
    }
    return list;
}

std::vector<uint64_t> learned_pages(const std::vector<uint64_t>& learned, const std::vector<uint64_t>& shown,
                                    bool build_refused, bool forget) {
    if (forget) return {};
    return build_refused ? shown : learned;
}

json diagnostics_json(const std::vector<tex_diagnostics::TexDiagnostic>& list, const std::filesystem::path& project) {
    // A project under /build is named relative to /build, so that names
    // keep the project directory's own name.
    std::filesystem::path root = project;
    {
        auto it = project.begin();
        if (it != project.end() && *it == "/" && ++it != project.end() && *it == "build") root = "/build";
    }
    json out = json::array();
    for (const auto& d : list) {
        json o;
        o["column"] = d.column ? json(*d.column) : json(nullptr);
        if (!d.file) o["file"] = nullptr;
        else if (auto mapped = tex_diagnostics::project_file(root, project, *d.file)) o["file"] = *mapped;
        else o["file"] = *d.file;
        o["line"] = d.line ? json(*d.line) : json(nullptr);
        o["message"] = d.message;
        o["severity"] = d.severity == tex_diagnostics::Severity::Error     ? "error"
                        : d.severity == tex_diagnostics::Severity::Warning ? "warning"
                                                                           : "info";
        out.push_back(std::move(o));
    }
    return out;
}

const char* kind_word(uint32_t kind) { return kind == 0 ? "note" : kind == 1 ? "warning" : "error"; }

json milliseconds(double ms) { return json(static_cast<double>(ms)); }

// --- queue and reader ------------------------------------------------------

Queue::Queue() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Queue::~Queue() {
    if (wake_ >= 0) ::close(wake_);
}

void Queue::raise_wake() {
    uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

void Queue::lower_wake() {
    uint64_t count = 0;
    if (wake_ >= 0 && items_.empty() && !closed_) (void)!::read(wake_, &count, sizeof count);
}

bool Queue::push(Request r) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return false;
        items_.push_back(std::move(r));
        raise_wake();
    }
    ready_.notify_one();
    return true;
}

void Queue::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    raise_wake();
    // Notified under the lock: the taker may destroy the queue as soon as
    // it sees it closed.
    ready_.notify_all();
}

Queue::Take Queue::try_take(Request& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return closed_ ? Take::Closed : Take::Empty;
    r = std::move(items_.front());
    items_.pop_front();
    lower_wake();
    return Take::Got;
}

std::optional<Request> Queue::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    Request r = std::move(items_.front());
    items_.pop_front();
    lower_wake();
    return r;
}

void Queue::wait_until(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_until(lock, until, [&] { return !items_.empty() || closed_; });
}

std::optional<json> check_line(std::string_view line) {
    std::optional<uint64_t> id;
    auto parsed = parse_request(line, &id);
    if (auto* error = std::get_if<std::string>(&parsed))
        return id ? error_reply(*id, *error) : parse_error_reply(*error);
    return std::nullopt;
}

void read_requests(int fd, Queue& queue, std::atomic<uint64_t>& pending, Output& out, std::size_t max_line) {
    const std::string too_long = "request line longer than " + std::to_string(max_line) + " bytes";
    std::string line;
    bool skipping = false, no_room = false;
    // False ends the reading: the queue is closed.
    auto finish = [&](std::string_view l) {
        std::optional<uint64_t> id;
        auto parsed = parse_request(l, &id);
        if (auto* error = std::get_if<std::string>(&parsed)) {
            out.write(id ? error_reply(*id, *error) : parse_error_reply(*error));
            return true;
        }
        pending.fetch_add(1);
        try {
            return queue.push(std::move(std::get<Request>(parsed)));
        } catch (const std::bad_alloc&) {
            pending.fetch_sub(1);
            out.write(error_reply(std::get<Request>(parsed).id, orvanite::kOutOfMemory));
            return true;
        }
    };
    // Large reads: a request carries the whole document.
    std::vector<char> buf(1 << 20);
    bool go = true;
    while (go) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        while (go && !chunk.empty()) {
            std::size_t nl = chunk.find('\n');
            std::string_view piece = chunk.substr(0, nl);
            chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
            if (!skipping && line.size() + piece.size() > max_line) {
                // Drop what we hold of it and skip the rest unread.
                skipping = true;
                std::string().swap(line);
            }
            // A line that does not fit in the memory left is skipped as a
            // line too long is, and said so.
            if (!skipping) {
                try {
                    line.append(piece);
                } catch (const std::bad_alloc&) {
                    skipping = true;
                    no_room = true;
                    std::string().swap(line);
                }
            }
            if (nl == std::string_view::npos) break;
            if (skipping) {
                out.write(parse_error_reply(no_room ? std::string(orvanite::kOutOfMemory) : too_long));
                skipping = no_room = false;
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            go = finish(line);
            line.clear();
            if (line.capacity() > (1u << 20)) std::string().swap(line);
        }
    }
    if (go) {
        if (skipping) out.write(parse_error_reply(no_room ? std::string(orvanite::kOutOfMemory) : too_long));
        else if (!line.empty()) finish(line);
    }
    out.seal();
    queue.close();
}

} // namespace swiftleaf::serve
