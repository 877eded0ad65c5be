// Requests and replies of the request server, and the reader thread's side
// of the queue. A request line comes from an editor and is outside input:
// anything that is not one JSON object of the request form is answered with
// a parse-error reply and the next line is read; nothing here can stop the
// server except the end of the input.
#include "swiftleaf/serve.hpp"

#include "orvanite/text.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include <unistd.h>

namespace swiftleaf::serve {

using nlohmann::json;

namespace {

// Thrown at the second occurrence of a request key; leaves the parse at
// once, as the first problem of the line.
struct DuplicateKey {
    std::string key;
};

// Thrown when a value opens deeper than the limit: a line of nothing but
// brackets would otherwise build one value per byte before the reader could
// find anything wrong with it.
struct TooDeep {};

const char* const kKeys[] = {"id",  "op",  "main",     "text",    "files", "project", "clean",
                             "out", "bbl", "complete", "settled", "have",  "pages",   "since"};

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

// The parse error texts of the JSON reader, without its exception prefix.
std::string reader_text(const std::exception& e) {
    std::string s = e.what();
    if (!s.empty() && s[0] == '[') {
        auto end = s.find("] ");
        if (end != std::string::npos) s.erase(0, end + 2);
    }
    return s;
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

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        throw e;
    }

private:
    bool open(json value) {
        if (open_.size() >= static_cast<std::size_t>(kMaxRequestDepth)) throw TooDeep{};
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

} // namespace

std::variant<Request, std::string> parse_request(std::string_view line, std::optional<uint64_t>* id) {
    // Said plainly, before the JSON reader echoes the stray bytes back.
    if (!orvanite::is_valid_utf8(line)) return std::string("request line is not valid UTF-8");
    LineReader reader;
    try {
        json::sax_parse(line.begin(), line.end(), &reader);
    } catch (const DuplicateKey& d) {
        return "duplicate field `" + d.key + "`";
    } catch (const TooDeep&) {
        return "request nested deeper than " + std::to_string(kMaxRequestDepth) + " levels";
    } catch (const json::exception& e) {
        return reader_text(e);
    } catch (const std::bad_alloc&) {
        return std::string("request too large");
    }
    json& doc = reader.doc;
    const auto& order = reader.order;
    const auto& seen = reader.seen;
    if (!doc.is_object()) return "invalid type: " + describe(doc) + ", expected struct Request";
    // An editor waits for the reply with this id, whatever else is wrong.
    if (id && seen.count("id") && doc["id"].is_number_unsigned()) *id = doc["id"].get<uint64_t>();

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

bool Queue::push(Request r) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return false;
        items_.push_back(std::move(r));
    }
    ready_.notify_one();
    return true;
}

void Queue::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // Notified under the lock: the taker may destroy the queue as soon as
    // it sees it closed.
    ready_.notify_all();
}

Queue::Take Queue::try_take(Request& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return closed_ ? Take::Closed : Take::Empty;
    r = std::move(items_.front());
    items_.pop_front();
    return Take::Got;
}

std::optional<Request> Queue::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    Request r = std::move(items_.front());
    items_.pop_front();
    return r;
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
    bool skipping = false;
    // False ends the reading: the queue is closed.
    auto finish = [&](std::string_view l) {
        std::optional<uint64_t> id;
        auto parsed = parse_request(l, &id);
        if (auto* error = std::get_if<std::string>(&parsed)) {
            out.write(id ? error_reply(*id, *error) : parse_error_reply(*error));
            return true;
        }
        pending.fetch_add(1);
        return queue.push(std::move(std::get<Request>(parsed)));
    };
    std::vector<char> buf(1 << 16);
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
            if (!skipping) line.append(piece);
            if (nl == std::string_view::npos) break;
            if (skipping) {
                out.write(parse_error_reply(too_long));
                skipping = false;
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            go = finish(line);
            line.clear();
            if (line.capacity() > (1u << 20)) std::string().swap(line);
        }
    }
    if (go) {
        if (skipping) out.write(parse_error_reply(too_long));
        else if (!line.empty()) finish(line);
    }
    out.seal();
    queue.close();
}

} // namespace swiftleaf::serve
