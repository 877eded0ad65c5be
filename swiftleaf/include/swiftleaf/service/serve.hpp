// The request server behind `swiftleaf serve`: an editor writes one JSON
// request per line on standard input and reads one JSON reply per line on
// standard output. A reader thread only reads and parses lines and queues
// the requests; the main thread owns the live document, the build in
// progress and every engine child, answers requests in order and spends the
// time between them on background work that yields as soon as a newer
// request is queued.
//
// The request form, the reply forms, the queue and the reader are usable on
// their own (the fuzz target and the tests drive them without any engine).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tex_diagnostics/diagnostics.hpp"

namespace swiftleaf::serve {

// One input line. Keys not listed are ignored; optional keys accept null
// as absent.
struct Request {
    uint64_t id = 0;
    std::string op;
    std::string main;
    std::string text;
    std::map<std::string, std::string> files;
    std::optional<std::string> project;
    bool clean = false;
    std::optional<std::string> out;
    std::optional<std::string> bbl;
    bool complete = false;
    bool settled = false;
    std::set<std::string> have;
    bool pages = true;
    std::optional<uint64_t> since;
    // The pages the editor shows (1-based), if it says: the session keeps
    // its snapshots and spare copies densest there.
    std::vector<uint64_t> shows;
};

// How deep arrays and objects may nest in a request line (the request form
// itself needs three levels); a deeper line is refused as soon as the
// parser reaches the limit.
inline constexpr int kMaxRequestDepth = 64;

// A request, or the text of the reason the line is not one (a line that is
// not UTF-8 is none). A line that is one JSON object whose "id" is an
// unsigned integer gives that id in `id` even when another value is wrong.
std::variant<Request, std::string> parse_request(std::string_view line, std::optional<uint64_t>* id = nullptr);

// The project directory and the main file name of a request's "main": none
// when the path has no file name or no directory. A bare file name lies in
// the current directory.
std::optional<std::pair<std::filesystem::path, std::string>> split_main(std::string_view main);

// --- replies ---------------------------------------------------------------

// Reply lines are written whole, one write per line, under one lock, so the
// reader's and the main thread's lines never mix. Write errors are dropped:
// an editor that went away must not take the server down.
class Output {
public:
    explicit Output(int fd) : fd_(fd) {}
    // Compact JSON, keys in ascending byte order (the object type is a
    // sorted map), invalid UTF-8 replaced, then a line feed. Nothing once
    // the output is sealed.
    void write(const nlohmann::json& reply);
    static std::string line(const nlohmann::json& reply);
    // No line is written from now on (a line being written is finished).
    void seal();

private:
    int fd_;
    std::mutex mutex_;
    bool sealed_ = false;
};

nlohmann::json parse_error_reply(std::string_view error);
nlohmann::json error_reply(uint64_t id, std::string_view error);
nlohmann::json refusal(uint64_t id);
// A request whose engine failed it: the diagnostics (objects of
// `diagnostics_json`, at least one) and the first one's message as "error".
nlohmann::json failure_reply(uint64_t id, nlohmann::json diagnostics);
nlohmann::json learned_reply(uint64_t id, std::size_t text_length);

// A page hash as the editor sees it: 16 lower-case hexadecimal digits.
std::string token(uint64_t hash);

// Pages of a compile reply: {"page": n} where the sheet's hash equals the
// adopted one at the same position, else {"token": t}. `missing` tells
// whether a token is not in `have` (with an empty `have`, any token).
struct PageList {
    nlohmann::json pages = nlohmann::json::array();
    bool missing = false;
};
PageList page_list(const std::vector<uint64_t>& hashes, const std::vector<uint64_t>& adopted,
                   const std::set<std::string>& have);

// The pages a learn leaves the editor showing, by position, which the
// compile replies after it name as {"page": n}: none when the learn forgets
// them ("pages": false, or a file changed after its "since"); the learned
// text's pages when the editor holds them; else only what the server's
// compile replies gave it (`shown`). The editor holds the learned pages
// unless the last build of its main file gave it no PDF (a document that
// needs biber, say): its learn then names a text whose pages it never got.
std::vector<uint64_t> learned_pages(const std::vector<uint64_t>& learned, const std::vector<uint64_t>& shown,
                                    bool build_refused, bool forget);

// The diagnostics of a build's log as reply objects; file names that name a
// project file become project-relative ("/build" projects are named
// relative to /build).
nlohmann::json diagnostics_json(const std::vector<tex_diagnostics::TexDiagnostic>& list,
                                const std::filesystem::path& project);

// "note", "warning" or "error" for a child's message kind.
const char* kind_word(uint32_t kind);

// Milliseconds as a JSON number that always has a fractional part.
nlohmann::json milliseconds(double ms);

// --- the queue between the threads -----------------------------------------

class Queue {
public:
    enum class Take { Got, Empty, Closed };
    Queue();
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    // False once the queue is closed.
    bool push(Request r);
    void close();
    // Without waiting: a request, or whether the queue is empty or empty
    // and closed.
    Take try_take(Request& r);
    // Waits for a request; none once the queue is empty and closed.
    std::optional<Request> take();
    // Waits until a request is queued, the queue is closed, or `until`.
    void wait_until(std::chrono::steady_clock::time_point until);
    // Whether the sending side has closed the queue (requests may still
    // wait in it). Cheap enough for the stop tests of long engine work.
    bool closed() const { return closed_.load(); }
    // A descriptor that is readable while a request is queued or once the
    // queue is closed, for waits on a child that this should end early.
    int wake_fd() const { return wake_; }

private:
    // Raised with the first request queued or the close; lowered when the
    // last queued request is taken. Changed under the mutex only.
    void raise_wake();
    void lower_wake();
    int wake_ = -1;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Request> items_;
    std::atomic<bool> closed_{false};
};

inline constexpr std::size_t kMaxLine = std::size_t(256) << 20;

// The reader thread's work: reads lines from `fd` until the input ends or
// a read fails; answers lines that are no request (not UTF-8, not JSON, not
// of the request form) with a parse-error reply; raises `pending` before
// queuing each request; at the end, seals `out` (the editor that closed
// the input is answered nothing more) and closes the queue. A line longer than
// `max_line` bytes is skipped without being held and answered as a parse
// error.
void read_requests(int fd, Queue& queue, std::atomic<uint64_t>& pending, Output& out, std::size_t max_line = kMaxLine);

// One whole line of the request form checked and answered as the reader
// would: the parse-error reply (an error reply with the line's id when it
// could be read), or none for a request.
std::optional<nlohmann::json> check_line(std::string_view line);

// Runs the server on standard input and output until the input ends, with
// `engine` as the resident engine program. Returns the exit status.
int serve(const std::filesystem::path& engine);

} // namespace swiftleaf::serve
