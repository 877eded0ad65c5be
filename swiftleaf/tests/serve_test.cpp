// The request server of `swiftleaf serve`: request lines that are not
// requests (a table of them, at the parser), the reply forms, the reader
// thread's line handling, and the program itself: without a prepared
// format, with a bundle cache but bad paths, and on a real LaTeX document
// (build, learn, compile after an edit, a TeX error, a killed engine, the
// end of the input).
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <algorithm>
#include <chrono>
#include <thread>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvanite/app_dirs.hpp"
#include "records/bundle.hpp"
#include "swiftleaf/service/reply_pdfs.hpp"
#include "swiftleaf/service/serve.hpp"
#include "test_support/child_memory.hpp"

#include "served.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace swiftleaf::serve;

using namespace swiftleaf_test;

namespace {

fs::path temp_dir(const std::string& name) {
    return test_support::fresh_dir("serve-" + name);
}

std::string error_of(std::string_view line) {
    auto r = parse_request(line);
    auto* e = std::get_if<std::string>(&r);
    return e ? *e : std::string("<request>");
}

TEST(ServeRequest, answers_malformed_lines_with_their_reason) {
    const std::string ok = R"("op":"stop","main":"/p/m.tex","text":"")";
    struct Case {
        std::string line;
        std::string error; // exact text; empty: any text of the JSON reader
    };
    const Case cases[] = {
        {"", ""},
        {"not json", ""},
        {"{" + ok, ""},
        {"{" + ok + "} {}", ""},
        {"[1,2]", "invalid type: sequence, expected struct Request"},
        {"5", "invalid type: integer `5`, expected struct Request"},
        {"null", "invalid type: null, expected struct Request"},
        {R"({"main":"m","text":""})", "missing field `op`"},
        {R"({"op":"stop","text":""})", "missing field `main`"},
        {R"({"op":"stop","main":"m"})", "missing field `text`"},
        {"{" + ok + R"(,"op":"learn"})", "duplicate field `op`"},
        {R"({"id":1,"id":1,)" + ok + "}", "duplicate field `id`"},
        {R"({"have":[],"have":[],)" + ok + "}", "duplicate field `have`"},
        {R"({"id":-1,)" + ok + "}", "invalid type: integer `-1`, expected u64 in field `id`"},
        {R"({"id":1.5,)" + ok + "}", "invalid type: floating point `1.5`, expected u64 in field `id`"},
        {R"({"id":"7",)" + ok + "}", "invalid type: string \"7\", expected u64 in field `id`"},
        {R"({"id":null,)" + ok + "}", "invalid type: null, expected u64 in field `id`"},
        {R"({"id":18446744073709551616,)" + ok + "}",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64 in field `id`"},
        {R"({"op":1,"main":"m","text":""})", "invalid type: integer `1`, expected a string in field `op`"},
        {R"({"op":"stop","main":null,"text":""})", "invalid type: null, expected a string in field `main`"},
        {R"({"files":{"a.tex":1},)" + ok + "}", "invalid type: integer `1`, expected a string in field `files`"},
        {R"({"files":null,)" + ok + "}", "invalid type: null, expected a map in field `files`"},
        {R"({"have":"x",)" + ok + "}", "invalid type: string \"x\", expected a sequence in field `have`"},
        {R"({"have":[1],)" + ok + "}", "invalid type: integer `1`, expected a string in field `have`"},
        {R"({"pages":"yes",)" + ok + "}", "invalid type: string \"yes\", expected a boolean in field `pages`"},
        {R"({"clean":null,)" + ok + "}", "invalid type: null, expected a boolean in field `clean`"},
        {R"({"since":-5,)" + ok + "}", "invalid type: integer `-5`, expected u64 in field `since`"},
        {R"({"shows":3,)" + ok + "}", "invalid type: integer `3`, expected a sequence in field `shows`"},
        {R"({"shows":["3"],)" + ok + "}", "invalid type: string \"3\", expected u64 in field `shows`"},
        {R"({"out":{},)" + ok + "}", "invalid type: map, expected a string in field `out`"},
        {"{\"op\":\"stop\",\"main\":\"m\",\"text\":\"\xff\"}", "request line is not valid UTF-8"},
        {"{\"op\":\"stop\",\"main\":\"m\",\"text\":\"\xc0\xaf\"}", "request line is not valid UTF-8"},
        {"{\"op\":\"stop\",\"main\":\"m\",\"text\":\"\xed\xa0\x80\"}", "request line is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        auto r = parse_request(c.line);
        auto* e = std::get_if<std::string>(&r);
        ASSERT_TRUE(e) << c.line;
        if (c.error.empty()) EXPECT_FALSE(e->empty()) << c.line;
        else EXPECT_EQ(*e, c.error) << c.line;
        auto reply = check_line(c.line);
        ASSERT_TRUE(reply);
        EXPECT_EQ(Output::line(*reply), Output::line(json{{"error", *e}, {"ok", false}}));
    }
}

// A line whose "id" can be read is refused with it, whatever else is wrong
// with it, so that the editor waiting for that id's reply gets one; a line
// that is no JSON object of distinct keys has no id to read.
TEST(ServeRequest, refuses_a_line_with_its_id_when_the_id_can_be_read) {
    const std::string ok = R"("op":"compile","main":"/p/m.tex","text":"")";
    const struct {
        std::string line;
        std::optional<uint64_t> id;
    } cases[] = {
        {R"({"id":7,"project":true,)" + ok + "}", 7},
        {R"({"clean":"yes",)" + ok + R"(,"id":8})", 8},
        {R"({"id":9,"have":[1],)" + ok + "}", 9},
        {R"({"id":10,"op":"learn","main":"m"})", 10},
        {R"({"id":11,"files":{"a.tex":[]},)" + ok + "}", 11},
        {R"({"id":"12","clean":"yes",)" + ok + "}", std::nullopt},
        {R"({"id":13,"clean":1,"clean":2,)" + ok + "}", std::nullopt},
        {R"({"id":14,"clean":)" + ok + "}", std::nullopt},
        // A line that is JSON keeps its id, though it nests too deep or
        // escapes half a surrogate pair, wherever the id stands.
        {R"({"id":15,"x":)" + std::string(70, '[') + std::string(70, ']') + "," + ok + "}", 15},
        {"{" + ok + R"(,"x":)" + std::string(70, '[') + std::string(70, ']') + R"(,"id":16})", 16},
        {R"({"id":17,"op":"compile","main":"/p/m.tex","text":"a\ud800b"})", 17},
        {R"({"op":"compile","main":"/p/m.tex","text":"\udc00","id":18})", 18},
        {R"({"id":19,"op":"compile","main":"/p/m.tex","text":"\ud800\u0041"})", 19},
        {R"({"id":20,"x":)" + std::string(70, '[') + "," + ok + "}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string error = error_of(c.line);
        auto reply = check_line(c.line);
        ASSERT_TRUE(reply);
        json expected{{"error", error}, {"ok", false}};
        if (c.id) expected["id"] = *c.id;
        EXPECT_EQ(Output::line(*reply), Output::line(expected));
    }
}

// Nesting is refused at the limit, before the parser builds anything of a
// deep line, wherever the nesting sits; a key the request does not know may
// hold anything up to it.
TEST(ServeRequest, refuses_nesting_past_the_limit) {
    const std::string ok = R"("op":"stop","main":"m","text":"")";
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    const std::string too_deep = "request nested deeper than " + std::to_string(kMaxRequestDepth) + " levels";
    // The request object is the first level.
    EXPECT_EQ(error_of("{\"x\":" + nested(kMaxRequestDepth - 1) + "," + ok + "}"), "<request>");
    EXPECT_EQ(error_of("{\"x\":" + nested(kMaxRequestDepth) + "," + ok + "}"), too_deep);
    EXPECT_EQ(error_of("{" + ok + ",\"have\":" + nested(kMaxRequestDepth) + "}"), too_deep);
    EXPECT_EQ(error_of(std::string(10 << 20, '[')), too_deep);
    std::string mixed;
    for (int i = 0; i < kMaxRequestDepth; i++) mixed += "{\"a\":[";
    EXPECT_EQ(error_of(mixed), too_deep);
}

// Strings as JSON writes them: every escape, pairs of surrogates, UTF-8
// as it stands, and runs long enough to be read eight bytes at a time with
// the bytes that end a run at every place among them.
TEST(ServeRequest, reads_strings_and_numbers_as_json_writes_them) {
    const std::string plain = "Forty-two plain bytes of text, in a run...";
    const std::pair<std::string, std::string> texts[] = {
        {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
        {R"(\u00e9\u20AC\ud83d\ude00\u0000)", std::string("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\0", 10)},
        {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {plain + "\\n" + plain, plain + "\n" + plain},
    };
    for (const auto& [written, read] : texts)
        for (std::size_t at = 0; at <= 9; at++) {
            std::string head = plain.substr(0, at);
            std::string line = R"({"op":"stop","main":"m","text":")" + head + written + plain + "\"}";
            SCOPED_TRACE(line);
            auto r = parse_request(line);
            ASSERT_TRUE(std::holds_alternative<Request>(r)) << error_of(line);
            EXPECT_EQ(std::get<Request>(r).text, head + read + plain);
            EXPECT_EQ(std::get<Request>(r).text, json::parse(line)["text"].get<std::string>());
        }
    const std::pair<std::string, std::string> numbers[] = {
        {"0", "<request>"},
        {"12345678901234567890", "<request>"},
        {"-0", "invalid type: integer `0`, expected u64 in field `id`"},
        {"-9223372036854775809", "invalid type: floating point `-9.223372036854776e+18`, expected u64 in field `id`"},
        {"2.5e3", "invalid type: floating point `2500.0`, expected u64 in field `id`"},
        {"1E-2", "invalid type: floating point `0.01`, expected u64 in field `id`"},
        {"01", ""},
        {"1.", ""},
        {".5", ""},
        {"-", ""},
        {"1e", ""},
        {"0x10", ""},
    };
    for (const auto& [number, error] : numbers) {
        std::string line = R"({"op":"stop","main":"m","text":"","id":)" + number + "}";
        SCOPED_TRACE(line);
        std::string got = error_of(line);
        if (error.empty()) EXPECT_TRUE(got.starts_with("syntax error")) << got;
        else EXPECT_EQ(got, error);
    }
    for (std::string bad : {R"({"op":"stop","main":"m","text":"\x"})", "{\"op\":\"stop\",\"main\":\"m\",\"text\":\"\t\"}",
                            R"({"op":"stop","main":"m","text":"\u12"})", R"({"op":"stop","main":"m","text":"a)",
                            R"({"op":"stop" "main":"m","text":""})", R"({"op":"stop","main":"m","text":""}})",
                            R"({"op":"stop","main":"m","text":"",})", R"({"op":"stop","main":tru,"text":""})"})
        EXPECT_TRUE(error_of(bad).starts_with("syntax error")) << bad << ": " << error_of(bad);
}

TEST(ServeRequest, reads_every_key_with_defaults_and_null_as_absent) {
    auto r = parse_request(R"({"op":"stop","main":"m","text":"t"})");
    ASSERT_TRUE(std::holds_alternative<Request>(r));
    const Request& d = std::get<Request>(r);
    EXPECT_EQ(d.id, 0u);
    EXPECT_TRUE(d.pages);
    EXPECT_FALSE(d.clean || d.complete || d.settled);
    EXPECT_FALSE(d.project || d.out || d.bbl || d.since);

    auto full = parse_request(
        R"({"id":18446744073709551615,"op":"compile","main":"/p/m.tex","text":"x\u0000y","files":{"a.tex":"A","a.tex":"B"},)"
        R"("project":null,"clean":true,"out":"/o/","bbl":null,"complete":true,"settled":true,"have":["b","a","b"],)"
        R"("pages":false,"since":12,"shows":[4,3],"extra":{"ignored":[1,2]},"extra":0})");
    ASSERT_TRUE(std::holds_alternative<Request>(full)) << error_of("x");
    const Request& f = std::get<Request>(full);
    EXPECT_EQ(f.id, UINT64_MAX);
    EXPECT_EQ(f.op, "compile");
    EXPECT_EQ(f.text, std::string("x\0y", 3));
    // Names inside "files" are the editor's map: the last text of a name counts.
    EXPECT_EQ(f.files, (std::map<std::string, std::string>{{"a.tex", "B"}}));
    EXPECT_FALSE(f.project);
    EXPECT_TRUE(f.clean && f.complete && f.settled);
    EXPECT_EQ(f.out, "/o/");
    EXPECT_FALSE(f.bbl);
    EXPECT_EQ(f.have, (std::set<std::string>{"a", "b"}));
    EXPECT_FALSE(f.pages);
    EXPECT_EQ(f.since, 12u);
    EXPECT_EQ(f.shows, (std::vector<uint64_t>{4, 3}));
}

TEST(ServeRequest, splits_main_into_project_and_name) {
    using P = std::optional<std::pair<fs::path, std::string>>;
    const std::pair<std::string, P> cases[] = {
        {"/a/b/main.tex", P({"/a/b", "main.tex"})},
        {"/main.tex", P({"/", "main.tex"})},
        {"main.tex", P({".", "main.tex"})},
        {"./main.tex", P({".", "main.tex"})},
        {"a//b/./m.tex", P({"a/b", "m.tex"})},
        {"a/b/", P({"a", "b"})},
        {"", std::nullopt},
        {"/", std::nullopt},
        {".", std::nullopt},
        {"a/..", std::nullopt},
        {std::string("a/m\0.tex", 8), std::nullopt},
    };
    for (const auto& [main, expected] : cases) EXPECT_EQ(split_main(main), expected) << main;
}

TEST(ServeReplies, are_compact_with_keys_in_byte_order) {
    json reply;
    reply["pdf"] = "/o/x.pdf";
    reply["pages"] = json::array({json{{"page", 1}}, json{{"token", token(0xab)}}});
    reply["ok"] = true;
    reply["ms"] = milliseconds(12);
    reply["more"] = false;
    reply["id"] = 3;
    reply["count"] = 2;
    reply["compile"] = 2;
    reply["Zed"] = "\xff";
    EXPECT_EQ(Output::line(reply),
              "{\"Zed\":\"\xef\xbf\xbd\",\"compile\":2,\"count\":2,\"id\":3,\"more\":false,\"ms\":12.0,\"ok\":true,"
              "\"pages\":[{\"page\":1},{\"token\":\"00000000000000ab\"}],\"pdf\":\"/o/x.pdf\"}\n");
    EXPECT_EQ(Output::line(refusal(7)), "{\"id\":7,\"ok\":false}\n");
    EXPECT_EQ(Output::line(error_reply(0, "unknown op")), "{\"error\":\"unknown op\",\"id\":0,\"ok\":false}\n");
    EXPECT_EQ(Output::line(learned_reply(4, 10)), "{\"id\":4,\"learned\":10,\"ok\":true}\n");
    EXPECT_EQ(token(UINT64_MAX), "ffffffffffffffff");
}

TEST(ServeReplies, list_known_pages_and_tokens_and_tell_when_a_pdf_is_needed) {
    std::vector<uint64_t> adopted{1, 2, 3};
    auto list = page_list({1, 5, 3, 7}, adopted, {token(5)});
    EXPECT_EQ(list.pages.dump(),
              json::array({json{{"page", 1}}, json{{"token", token(5)}}, json{{"page", 3}}, json{{"token", token(7)}}})
                  .dump());
    EXPECT_TRUE(list.missing);
    EXPECT_FALSE(page_list({1, 5, 3, 7}, adopted, {token(5), token(7)}).missing);
    EXPECT_FALSE(page_list({1, 2}, adopted, {}).missing);
    EXPECT_TRUE(page_list({9}, {}, {}).missing);
    EXPECT_TRUE(page_list({}, adopted, {}).pages.empty());
}

// Compile PDFs named in turn, by their pages: which ones each replaces.
TEST(ServeReplies, pdfs_go_once_a_newer_one_holds_all_their_pages) {
    ReplyPdfs pdfs;
    auto pdf = [](const char* name) { return WrittenPdf{name, 1, 1, 1}; };
    auto names = [](const std::vector<WrittenPdf>& list) {
        std::vector<std::string> n;
        for (const auto& p : list) n.push_back(p.name);
        return n;
    };
    const struct {
        const char* name;
        std::size_t pages;
        std::vector<std::string> replaced;
    } steps[] = {
        {"settled", 10, {}},    // every page
        {"key1", 3, {}},        // the first three; the editor shows the rest from "settled"
        {"key2", 3, {"key1"}},  // the same pages anew
        {"key2", 3, {}},        // written again: still the one named
        {"key3", 4, {"key2"}},  //
        {"again", 10, {"settled", "key3"}},
        {"longer", 11, {"again"}},
    };
    for (const auto& s : steps) EXPECT_EQ(names(pdfs.named(pdf(s.name), s.pages)), s.replaced) << s.name;
    EXPECT_EQ(names(pdfs.take_all()), (std::vector<std::string>{"longer"}));
    EXPECT_TRUE(pdfs.take_all().empty());
}

// A superseded PDF goes only while its name still names the file the
// server wrote, in the folder it wrote it in: the author's file put in its
// place stays, whichever way it came there.
TEST(ServeReplies, only_the_pdf_the_server_wrote_is_removed) {
    fs::path dir = temp_dir("reply-pdfs");
    const fs::path out = dir / "out";
    const fs::path pdf = out / "0123.pdf";
    const std::string servers = "%PDF-1.7 the server's";
    const struct {
        const char* what;
        std::function<void()> then; // done after the server wrote the PDF
        const char* left;           // what the name holds afterwards; none: nothing
    } cases[] = {
        {"left as written", [] {}, nullptr},
        {"gone already", [&] { fs::remove(pdf); }, nullptr},
        {"replaced by a new file",
         [&] {
             fs::remove(pdf);
             std::ofstream(pdf) << "the author's";
         },
         "the author's"},
        {"a file renamed into place",
         [&] {
             std::ofstream(out / "mine.pdf") << "the author's own";
             fs::rename(out / "mine.pdf", pdf);
         },
         "the author's own"},
        {"written over, in place", [&] { std::ofstream(pdf, std::ios::app) << " and more of the author's"; },
         "%PDF-1.7 the server's and more of the author's"},
        {"written over to its length, later",
         [&] {
             // Same file, same size: only the time of writing tells, which a
             // coarse clock may not have moved on yet.
             auto written = fs::last_write_time(pdf);
             std::ofstream(pdf, std::ios::in | std::ios::out) << "%PDF-1.7 the author's";
             fs::last_write_time(pdf, written + std::chrono::seconds(1));
         },
         "%PDF-1.7 the author's"},
        {"a link in its place",
         [&] {
             std::ofstream(dir / "target.pdf") << "the author's target";
             fs::remove(pdf);
             fs::create_symlink("../target.pdf", pdf);
         },
         "the author's target"},
        {"its folder moved, and a link to the author's folder holding the same file put at its name",
         [&] {
             fs::rename(out, dir / "moved");
             fs::create_directory(dir / "authors");
             fs::create_hard_link(dir / "moved" / "0123.pdf", dir / "authors" / "0123.pdf");
             fs::create_directory_symlink("authors", out);
         },
         "%PDF-1.7 the server's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* gone : {"out", "moved", "authors"}) fs::remove_all(dir / gone);
        fs::create_directories(out);
        std::ofstream(pdf) << servers;
        auto written = written_pdf(pdf.string());
        ASSERT_TRUE(written);
        c.then();
        remove_written(*written);
        EXPECT_EQ(fs::exists(fs::symlink_status(pdf)), c.left != nullptr);
        if (c.left) {
            EXPECT_EQ(slurp(pdf), c.left);
        }
    }
    EXPECT_EQ(slurp(dir / "target.pdf"), "the author's target");
    fs::remove_all(dir);
}

TEST(ServeReplies, name_diagnostic_files_relative_to_the_project) {
    fs::path p = temp_dir("diag");
    std::ofstream(p / "chap.tex") << "x";
    using tex_diagnostics::Severity;
    std::vector<tex_diagnostics::TexDiagnostic> list{
        {Severity::Error, "Undefined control sequence.", "./chap.tex", 12, std::nullopt},
        {Severity::Warning, "w", "./gone.tex", std::nullopt, 3},
        {Severity::Info, "i", std::nullopt, std::nullopt, std::nullopt},
    };
    EXPECT_EQ(
        diagnostics_json(list, p).dump(),
        R"([{"column":null,"file":"chap.tex","line":12,"message":"Undefined control sequence.","severity":"error"},)"
        R"({"column":3,"file":"./gone.tex","line":null,"message":"w","severity":"warning"},)"
        R"({"column":null,"file":null,"line":null,"message":"i","severity":"info"}])");
    fs::remove_all(p);
}

// Feeds `input` to the reader through a file and returns its reply lines;
// the queued requests land in `queue`.
std::vector<std::string> run_reader(const std::string& input, Queue& queue, std::atomic<uint64_t>& pending,
                                    std::size_t max_line = kMaxLine) {
    fs::path dir = temp_dir("reader");
    std::ofstream(dir / "in", std::ios::binary) << input;
    int in = ::open((dir / "in").c_str(), O_RDONLY);
    int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Output o(out);
    read_requests(in, queue, pending, o, max_line);
    ::close(in);
    ::close(out);
    std::vector<std::string> lines;
    std::istringstream s(slurp(dir / "out"));
    for (std::string l; std::getline(s, l);) lines.push_back(l);
    fs::remove_all(dir);
    return lines;
}

TEST(ServeReader, queues_requests_answers_bad_lines_and_goes_on) {
    Queue queue;
    std::atomic<uint64_t> pending{0};
    std::string huge = R"({"op":"stop","main":"m","text":")" + std::string(500, 'x') + "\"}";
    auto replies = run_reader(std::string(R"({"id":1,"op":"stop","main":"m","text":""})") + "\r\n" + "garbage\n" +
                                  "\n" + huge + "\n" + R"({"id":2,"op":"learn","main":"m","text":"a\rb"})" + "\n" +
                                  R"({"id":3,"op":"stop","main":"m","text":""})",
                              queue, pending, 200);
    ASSERT_EQ(replies.size(), 3u);
    for (const auto& r : replies) {
        json j = json::parse(r);
        EXPECT_EQ(j.size(), 2u) << r;
        EXPECT_FALSE(j["ok"].get<bool>());
        EXPECT_TRUE(j["error"].is_string());
    }
    EXPECT_EQ(json::parse(replies[2])["error"], "request line longer than 200 bytes");
    EXPECT_EQ(pending.load(), 3u);
    std::vector<uint64_t> ids;
    Request r;
    while (queue.try_take(r) == Queue::Take::Got) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(queue.try_take(r), Queue::Take::Closed);
    EXPECT_FALSE(queue.take());
}

// The queue's event, which the waits on a BibTeX child poll beside the
// child's channel: readable while a request waits in the queue and once
// it is closed, not once the last waiting request is taken.
TEST(ServeQueue, its_event_is_readable_while_a_request_waits_and_once_closed) {
    Queue queue;
    auto readable = [&] {
        struct pollfd p {
            queue.wake_fd(), POLLIN, 0
        };
        return ::poll(&p, 1, 0) == 1;
    };
    ASSERT_GE(queue.wake_fd(), 0);
    Request r;
    EXPECT_FALSE(readable());
    ASSERT_TRUE(queue.push(Request{}));
    ASSERT_TRUE(queue.push(Request{}));
    EXPECT_TRUE(readable());
    EXPECT_EQ(queue.try_take(r), Queue::Take::Got);
    EXPECT_TRUE(readable()); // one still waits
    EXPECT_TRUE(queue.take());
    EXPECT_FALSE(readable());
    queue.close();
    EXPECT_TRUE(readable());
    EXPECT_EQ(queue.try_take(r), Queue::Take::Closed);
    EXPECT_TRUE(readable());
}

// A line that is not UTF-8 (a stray byte, an overlong form, an encoded
// surrogate; inside a string or outside any) is answered like any other
// line that is no request, and the next line is read.
TEST(ServeReader, answers_lines_that_are_not_utf8_and_goes_on) {
    Queue queue;
    std::atomic<uint64_t> pending{0};
    const std::string bad[] = {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xc3("};
    std::string input;
    uint64_t id = 1;
    for (const auto& b : bad) {
        input += R"({"op":"nope","main":"a","text":")" + b + R"(","id":)" + std::to_string(id++) + "}\n";
        input += b + "\n";
        input += R"({"id":)" + std::to_string(id++) + R"(,"op":"stop","main":"m","text":""})" + "\n";
    }
    auto replies = run_reader(input, queue, pending);
    ASSERT_EQ(replies.size(), 2 * std::size(bad));
    for (const auto& r : replies)
        EXPECT_EQ(r + "\n", Output::line(parse_error_reply("request line is not valid UTF-8")));
    std::vector<uint64_t> ids;
    Request r;
    while (queue.try_take(r) == Queue::Take::Got) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<uint64_t>{2, 4, 6, 8}));
    EXPECT_EQ(queue.try_take(r), Queue::Take::Closed);
}

// --- the program ---------------------------------------------------------

// The document of the end-to-end tests: two pages, the first referring to
// the second.
const char kDocument[] = "\\documentclass{article}\n"
                         "\\begin{document}\n"
                         "\\section{First}\\label{first}\n"
                         "Alpha text on the first page. See Section~\\ref{second}.\n"
                         "\n"
                         "\\newpage\n"
                         "\\section{Second}\\label{second}\n"
                         "Beta text on the second page.\n"
                         "\\end{document}\n";

TEST(ServeProgram, answers_in_order_without_a_prepared_format) {
    fs::path dir = temp_dir("noformat");
    fs::create_directories(dir / "cache");
    fs::create_directories(dir / "config");
    Served s({{"ORVANITE_CACHE_DIR", (dir / "cache").string()},
              {"XDG_CONFIG_HOME", (dir / "config").string()},
              {"SWIFTLEAF_ENGINE", "/nonexistent/emberset"}},
             dir / "err");
    s.send("not json");
    s.send("{\"op\":\"nope\",\"main\":\"a\",\"text\":\"\xed\xa0\x80\",\"id\":1}");
    s.send(R"({"op":"stop","main":"","text":""})");
    s.send(R"({"id":5,"op":"learn","main":"/x/m.tex","text":""})");
    s.send(R"({"op":"build","main":"m.tex","text":"","out":"/tmp/x"})");
    s.send(R"({"id":6,"op":"stop"})");
    // Lines that are no request are answered by the reader at once (with
    // their id when it can be read); the requests in order by the main
    // thread.
    const std::string no_format = "Run Orvanite to prepare the LaTeX format first";
    std::vector<std::string> answered, refused;
    for (int i = 0; i < 5; i++) {
        std::string l = s.line();
        if (l.empty()) break;
        (json::parse(l).value("error", "") == no_format ? answered : refused).push_back(l);
    }
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.line(), "");
    EXPECT_EQ(answered, (std::vector<std::string>{
                            R"({"error":"Run Orvanite to prepare the LaTeX format first","id":5,"ok":false})",
                            R"({"error":"Run Orvanite to prepare the LaTeX format first","id":0,"ok":false})"}));
    ASSERT_EQ(refused.size(), 3u);
    EXPECT_EQ(refused[1], R"({"error":"request line is not valid UTF-8","ok":false})");
    EXPECT_EQ(refused[2], R"({"error":"missing field `main`","id":6,"ok":false})");
    EXPECT_EQ(slurp(dir / "err"), "");
    fs::remove_all(dir);
}

// A cache that other users can write to is not used: every request that
// needs it is answered with the reason and what to do about it.
TEST(ServeProgram, refuses_a_cache_others_can_write) {
    fs::path dir = temp_dir("sharedcache");
    fs::create_directories(dir / "cache");
    fs::create_directories(dir / "config");
    fs::permissions(dir / "cache", fs::perms(0777));
    Served s({{"ORVANITE_CACHE_DIR", (dir / "cache").string()},
              {"XDG_CONFIG_HOME", (dir / "config").string()},
              {"SWIFTLEAF_ENGINE", "/nonexistent/emberset"}},
             dir / "err");
    s.send(R"({"id":1,"op":"learn","main":"/x/m.tex","text":""})");
    json r = s.reply();
    EXPECT_EQ(r["ok"], false);
    std::string error = r.value("error", "");
    EXPECT_NE(error.find("`" + (dir / "cache").string() + "` is not used: it can be written by other users"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("chmod go-w"), std::string::npos) << error;
    EXPECT_EQ(s.finish(), 0);
    fs::remove_all(dir);
}

// The environment of a server over a bundle cache in `dir` that has a
// format file (no real one: no engine of these tests gets to read it).
std::map<std::string, std::string> cache_with_a_format(const fs::path& dir) {
    fs::path cache = dir / "cache";
    const std::string digest(64, 'a');
    fs::create_directories(cache / "bundles" / "hashes");
    fs::create_directories(cache / "bundles" / "data" / digest);
    fs::create_directories(cache / "formats");
    fs::create_directories(dir / "config");
    std::ofstream(cache / "bundles" / "hashes" / orvanite::app_dirs::sanitize(orvanite::default_bundle_url()))
        << digest << "\n";
    std::ofstream(cache / "formats" / (digest + "-latex-" + std::to_string(orvanite::kFormatSerial) + ".fmt")) << "fmt";
    std::ofstream(cache / "bundles" / "data" / (digest + ".index")) << records::IndexNames::header() << "article.cls 1\n";
    return {{"ORVANITE_CACHE_DIR", cache.string()}, {"XDG_CONFIG_HOME", (dir / "config").string()}};
}

TEST(ServeProgram, refuses_a_main_file_outside_any_project) {
    // A bundle cache with a format file, but no engine is ever started:
    // every request names a main file that has no project directory.
    fs::path dir = temp_dir("nomain");
    auto env = cache_with_a_format(dir);
    env["SWIFTLEAF_ENGINE"] = "/nonexistent/emberset";
    Served s(env, dir / "err");
    const char* mains[] = {"/", "", "/no/such/dir/m.tex", "a/..", "/tmp/.."};
    uint64_t id = 1;
    for (const char* m : mains) {
        s.send(json{{"id", id++}, {"op", "learn"}, {"main", m}, {"text", ""}});
        s.send(json{{"id", id++}, {"op", "compile"}, {"main", m}, {"text", ""}, {"out", "/tmp/"}});
        s.send(json{{"id", id++}, {"op", "build"}, {"main", m}, {"text", ""}, {"out", "/tmp/"}});
    }
    // A build needs "out" even with a real project directory.
    s.send(json{{"id", id++}, {"op", "build"}, {"main", (dir / "m.tex").string()}, {"text", ""}});
    s.send(json{{"id", id}, {"op", "stop"}, {"main", ""}, {"text", ""}});
    for (uint64_t k = 1; k < id; k++) EXPECT_EQ(s.line() + "\n", Output::line(error_reply(k, "no main file")));
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.line(), "");
    fs::remove_all(dir);
}

// An engine that cannot be started (no such program, or one that is no
// engine) fails each request that needs it with one diagnostic naming the
// program and the setting that chooses it; the server answers the next
// request, and tries again for it.
TEST(ServeProgram, answers_every_request_when_the_engine_cannot_start) {
    fs::path dir = temp_dir("noengine");
    fs::create_directories(dir / "doc");
    const std::string main = (dir / "doc" / "main.tex").string();
    const struct {
        std::string engine;
        std::string reason;
    } cases[] = {
        {(dir / "no-such-emberset").string(), "No such file or directory"},
        {"/bin/true", "engine handshake: "}, // ends without a greeting
    };
    for (const auto& c : cases) {
        auto env = cache_with_a_format(dir);
        env["SWIFTLEAF_ENGINE"] = c.engine;
        Served s(env, dir / "err");
        const std::string said = "cannot start `" + c.engine + "`: " + c.reason;
        auto names_the_engine = [&](const json& reply, uint64_t id) {
            EXPECT_EQ(reply["id"], id);
            EXPECT_EQ(reply["ok"], false) << reply.dump();
            ASSERT_EQ(reply["diagnostics"].size(), 1u) << reply.dump();
            const json& d = reply["diagnostics"][0];
            EXPECT_EQ(d["severity"], "error");
            std::string message = d["message"];
            EXPECT_EQ(message.rfind(said, 0), 0u) << message;
            EXPECT_NE(message.find("SWIFTLEAF_ENGINE"), std::string::npos) << message;
        };
        s.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", kDocument}});
        json learned = s.reply();
        names_the_engine(learned, 1);
        EXPECT_EQ(learned["error"], learned["diagnostics"][0]["message"]);
        s.send(json{{"id", 2}, {"op", "build"}, {"main", main}, {"text", kDocument}, {"out", (dir / "b-").string()}});
        json built = s.reply();
        names_the_engine(built, 2);
        EXPECT_TRUE(built["pdf"].is_null()) << built.dump();
        s.send(json{{"id", 3}, {"op", "compile"}, {"main", main}, {"text", kDocument}, {"out", (dir / "c-").string()}});
        EXPECT_EQ(s.line(), R"({"id":3,"ok":false})"); // nothing learned yet
        s.send(json{{"id", 4}, {"op", "learn"}, {"main", main}, {"text", kDocument}});
        names_the_engine(s.reply(), 4);
        EXPECT_EQ(s.finish(), 0);
        EXPECT_EQ(s.line(), "");
    }
    fs::remove_all(dir);
}

// --- end to end on a real document -----------------------------------------

// One line of /proc/PID/stat: the fields the process checks below read.
struct ProcStat {
    pid_t pid;
    char state;
    pid_t ppid;
    pid_t pgrp;
    fs::path dir;
};

std::vector<ProcStat> proc_stats() {
    std::vector<ProcStat> out;
    for (auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = slurp(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        ProcStat p{std::stoi(name), 0, 0, 0, e.path()};
        rest >> p.state >> p.ppid >> p.pgrp;
        if (rest) out.push_back(p);
    }
    return out;
}

// Ended children of `parent` that nobody reaped.
std::set<pid_t> zombies_of(pid_t parent) {
    std::set<pid_t> out;
    for (const ProcStat& p : proc_stats())
        if (p.state == 'Z' && p.ppid == parent) out.insert(p.pid);
    return out;
}

// Ended children of `parent` still unreaped after up to five seconds: the
// server's reaper takes each child a moment after it ends, so a zombie seen
// once is no fault, one that stays is.
std::set<pid_t> lasting_zombies_of(pid_t parent) {
    std::set<pid_t> zombies;
    eventually(
        [&] {
            zombies = zombies_of(parent);
            return zombies.empty();
        },
        std::chrono::seconds(5));
    return zombies;
}

// The live processes of the server that leads process group `group`, with
// their command lines: those in its group, its children (every engine
// process is one, each engine line in a group of its own) and, once seen,
// anything left in those engines' groups, so that engines outliving the
// server are still found. The groups are the groups of this server only: an
// earlier server's group id may since lead some other process.
std::map<pid_t, std::string> group_members(pid_t group) {
    static std::map<pid_t, std::set<pid_t>> groups_of_server;
    std::set<pid_t>& engine_groups = groups_of_server[group];
    std::map<pid_t, std::string> out;
    for (const ProcStat& p : proc_stats()) {
        pid_t pid = p.pid, ppid = p.ppid, pgrp = p.pgrp;
        if (p.state == 'Z' || pid == group) continue;
        if (ppid == group && pgrp != group) engine_groups.insert(pgrp);
        if (pgrp != group && ppid != group && !engine_groups.count(pgrp)) continue;
        std::string c = slurp(p.dir / "cmdline");
        for (auto& ch : c)
            if (ch == '\0') ch = ' ';
        out[pid] = c;
    }
    return out;
}

// A server over a cache that the Orvanite compiler filled from the TeX data
// (the bundle's files and the prepared LaTeX format; made once for every run
// of the tests), with one project directory holding the document. The suite
// runs as one process (see CMakeLists.txt), which fills the cache once.
class ServeLive : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* texdata = std::getenv("ORVANITE_TEXDATA");
        if (!texdata || !fs::exists(fs::path(texdata) / "xelatex.ini")) return;
        filled = fill_serve_cache(texdata, temp_dir("fill"), kDocument);
    }

    void SetUp() override {
        const char* texdata = std::getenv("ORVANITE_TEXDATA");
        if (!texdata || !fs::exists(fs::path(texdata) / "xelatex.ini")) GTEST_SKIP() << "needs ORVANITE_TEXDATA";
        ASSERT_EQ(filled.status, 0) << filled.out;
        work = temp_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(work / "config");
        // Descendants left behind by the server become ours, so that we can
        // see them end.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        project = work / "doc";
        out = work / "out";
        fs::create_directories(project);
        fs::create_directories(out);
        std::ofstream(project / "main.tex") << kDocument;
        main = (project / "main.tex").string();
        env = served_env(texdata, work);
        server = std::make_unique<Served>(env, work / "err");
    }
    void TearDown() override {
        server.reset();
        if (!work.empty()) fs::remove_all(work);
    }

    // The server started again with its trace on, into a fresh `err`.
    Served& traced_server() {
        server.reset();
        fs::remove(work / "err");
        env.insert_or_assign("SWIFTLEAF_TRACE", std::string("1"));
        server = std::make_unique<Served>(env, work / "err");
        return *server;
    }

    // Closes the input: the server ends, every engine below it ends, and
    // nothing was written into the project directory.
    void finish() {
        Served& s = *server;
        EXPECT_EQ(s.finish(), 0);
        // Whatever the server left becomes ours: reap until nothing is left.
        // A killed engine's copy becomes ours only once its parent has ended
        // too, and is listed meanwhile (its command line already gone): one
        // still there after five seconds is a fault.
        std::map<pid_t, std::string> left;
        eventually(
            [&] {
                reap_children();
                left = group_members(s.pid);
                return left.empty();
            },
            std::chrono::seconds(5));
        for (const auto& [pid, cmd] : left) ADD_FAILURE() << "still running: " << pid << " " << cmd;
        EXPECT_EQ(s.line(), "");
        std::set<std::string> names;
        for (auto& e : fs::directory_iterator(project)) names.insert(e.path().filename());
        EXPECT_EQ(names, (std::set<std::string>{"main.tex"}));
    }

    // The server again, with the scheduler's patiences shortened (in
    // seconds) so that a case that waits them out costs little.
    void impatient(const char* learn, const char* keystroke) {
        server.reset();
        auto shortened = env;
        shortened["SWIFTLEAF_LEARN_PATIENCE"] = learn;
        shortened["SWIFTLEAF_KEYSTROKE_PATIENCE"] = keystroke;
        server = std::make_unique<Served>(shortened, work / "err");
    }

    static inline Shell filled{-1, "the cache was not filled"};
    fs::path work, project, out;
    std::string main;
    std::map<std::string, std::string> env;
    std::unique_ptr<Served> server;
};

TEST_F(ServeLive, builds_report_the_pdf_and_diagnostics_and_can_be_stopped) {
    Served& s = *server;
    // A build answers with the PDF, the log and no error.
    s.send(json{{"id", 1},
                {"op", "build"},
                {"main", main},
                {"text", kDocument},
                {"out", (out / "b-").string()},
                {"project", "p"}});
    json built = s.reply();
    EXPECT_EQ(built["id"], 1);
    ASSERT_EQ(built["ok"], true) << built.dump(2);
    EXPECT_EQ(built["pdf"], (out / "b-1.pdf").string());
    EXPECT_EQ(built["biber"], false);
    EXPECT_TRUE(built["bbl"].is_null());
    EXPECT_EQ(built["log"].get<std::string>().rfind("note: Running TeX ...\n", 0), 0u);
    EXPECT_NE(built["log"].get<std::string>().find("Rerunning TeX"), std::string::npos) << built["log"];
    for (const auto& d : built["diagnostics"]) EXPECT_NE(d["severity"], "error") << d.dump();
    Shell check = sh("qpdf --check " + shell_quote(out / "b-1.pdf"));
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(pdf_text(out / "b-1.pdf").find("See Section 2."), std::string::npos);

    // A build stopped at once, while its engine is at work.
    s.send(json{{"id", 2}, {"op", "build"}, {"main", main}, {"text", kDocument}, {"out", (out / "s-").string()}});
    s.send(json{{"id", 3}, {"op", "stop"}, {"main", ""}, {"text", ""}});
    EXPECT_EQ(s.line(), R"({"id":2,"ok":false})");

    // The record kept from the first build lets the next build of the same
    // project stop after one pass; "clean" refuses it.
    s.send(json{{"id", 5},
                {"op", "build"},
                {"main", main},
                {"text", kDocument},
                {"out", (out / "b-").string()},
                {"project", "p"}});
    json seeded = s.reply();
    EXPECT_EQ(seeded["ok"], true) << seeded.dump();
    EXPECT_EQ(seeded["log"].get<std::string>().find("Rerunning TeX"), std::string::npos) << seeded["log"];
    s.send(json{{"id", 6},
                {"op", "build"},
                {"main", main},
                {"text", kDocument},
                {"out", (out / "b-").string()},
                {"project", "p"},
                {"clean", true}});
    json clean = s.reply();
    EXPECT_EQ(clean["ok"], true) << clean.dump();
    EXPECT_NE(clean["log"].get<std::string>().find("Rerunning TeX"), std::string::npos) << clean["log"];

    // A PDF that cannot be written: the build fails and says why, as a
    // compile does.
    s.send(json{{"id", 7}, {"op", "build"}, {"main", main}, {"text", kDocument}, {"out", (out / "missing/").string()}});
    json unwritten = s.reply();
    EXPECT_EQ(unwritten["ok"], false) << unwritten.dump();
    EXPECT_TRUE(unwritten["pdf"].is_null()) << unwritten.dump();
    const std::string unwritable = "cannot write " + (out / "missing/7.pdf").string() + ": No such file or directory";
    EXPECT_EQ(unwritten["diagnostics"], json::array({json{{"column", nullptr},
                                                          {"file", nullptr},
                                                          {"line", nullptr},
                                                          {"message", unwritable},
                                                          {"severity", "error"}}}))
        << unwritten["diagnostics"].dump(2);

    // A TeX error: the build fails and names the file and line.
    std::string bad = replaced(kDocument, "Alpha text", "\\undefinedmacro Alpha text");
    std::ofstream(project / "main.tex") << bad;
    s.send(json{{"id", 4}, {"op", "build"}, {"main", main}, {"text", bad}, {"out", (out / "e-").string()}});
    json failed = s.reply();
    EXPECT_EQ(failed["id"], 4);
    EXPECT_EQ(failed["ok"], false);
    EXPECT_TRUE(failed["pdf"].is_null());
    EXPECT_FALSE(fs::exists(out / "e-4.pdf"));
    bool named = false;
    for (const auto& d : failed["diagnostics"])
        if (d["severity"] == "error" && d["file"] == "main.tex" && d["line"] == 4) named = true;
    EXPECT_TRUE(named) << failed["diagnostics"].dump(2) << "\n" << failed["log"].get<std::string>();
    finish();
}

// A file of 4 GiB + 131,103 bytes, all but its last bytes a hole (no disk
// is spent on it): its size cut to 32 bits is 131,103. False when the file
// system cannot hold it.
bool write_past_4_gib(const fs::path& path) {
    const off_t size = (off_t(1) << 32) + 131103;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, size) == 0 && ::pwrite(fd, "end\n", 4, size - 4) == 4;
    ::close(fd);
    return ok;
}

// Project files beyond the expected, read through a build: a chapter saved
// as Latin-1 gives the warning's text with its file and line, and a file of
// more than 4 GiB has its whole size.
TEST_F(ServeLive, builds_read_files_beyond_the_expected_as_they_are) {
    Served& s = *server;
    struct Case {
        const char* name;
        const char* file;
        std::function<bool(const fs::path&)> make;
        std::string body;
        std::string text; // in the PDF
        std::optional<json> diagnostic;
    };
    auto latin1 = [](const fs::path& p) { return static_cast<bool>(std::ofstream(p) << "Caf\xE9 au lait.\n"); };
    const Case cases[] = {
        {"latin1_chapter", "lat.tex", latin1, "\\input{lat}", "au lait",
         json{{"column", nullptr},
              {"file", "lat.tex"},
              {"line", 1},
              {"message", "Invalid UTF-8 byte or sequence at line 1 replaced by U+FFFD."},
              {"severity", "warning"}}},
        {"file_past_4_gib", "big.dat", write_past_4_gib, "Size \\filesize{big.dat}.", "Size 4295098399.", std::nullopt},
        // A warning longer than the transcript's line is read whole, with
        // its line number.
        {"wrapped_warning", "unused.tex", latin1, "See \\cite{averyveryverylongcitationkeyfortesting}.", "See [?].",
         json{{"column", nullptr},
              {"file", "main.tex"},
              {"line", 3},
              {"message", "Citation `averyveryverylongcitationkeyfortesting' on page 1 undefined on input line 3."},
              {"severity", "warning"}}},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.make(project / c.file)) {
            ADD_FAILURE() << "cannot write " << c.file;
            continue;
        }
        std::string doc = "\\documentclass{article}\n\\begin{document}\n" + c.body + "\n\\end{document}\n";
        std::ofstream(project / "main.tex") << doc;
        ++id;
        std::string pdf = (out / (std::string(c.name) + "-")).string() + std::to_string(id) + ".pdf";
        s.send(json{{"id", id},
                    {"op", "build"},
                    {"main", main},
                    {"text", doc},
                    {"out", (out / (std::string(c.name) + "-")).string()}});
        json built = s.reply();
        ASSERT_EQ(built["ok"], true) << built.dump(2);
        EXPECT_NE(pdf_text(pdf).find(c.text), std::string::npos) << built.dump(2);
        if (c.diagnostic) {
            bool found = false;
            for (const auto& d : built["diagnostics"]) found = found || d == *c.diagnostic;
            EXPECT_TRUE(found) << built["diagnostics"].dump(2);
        }
        fs::remove(project / c.file);
    }
    std::ofstream(project / "main.tex") << kDocument;
    finish();
}

TEST_F(ServeLive, compiles_an_edit_and_outlives_its_engine) {
    Served& s = *server;
    // A compile before anything was learned is refused; one without "out"
    // is no operation at all.
    s.send(json{{"id", 2}, {"op", "compile"}, {"main", main}, {"text", kDocument}, {"out", (out / "c-").string()}});
    EXPECT_EQ(s.line(), R"({"id":2,"ok":false})");
    s.send(json{{"id", 3}, {"op", "compile"}, {"main", main}, {"text", kDocument}});
    EXPECT_EQ(s.line(), R"({"error":"unknown op","id":3,"ok":false})");

    // Learning the text is answered once the document has settled.
    s.send(json{{"id", 4}, {"op", "learn"}, {"main", main}, {"text", kDocument}});
    EXPECT_EQ(s.line(), "{\"id\":4,\"learned\":" + std::to_string(std::strlen(kDocument)) + ",\"ok\":true}");
    // Settling ran three passes and dropped the first two with their
    // snapshots, the started engine among them: each was reaped.
    EXPECT_EQ(lasting_zombies_of(s.pid), std::set<pid_t>{});

    // An edit on the second page: the first page is the one the editor
    // holds, the second comes as a token with a PDF.
    std::string edited = replaced(kDocument, "Beta text", "Gamma text");
    s.send(json{{"id", 5}, {"op", "compile"}, {"main", main}, {"text", edited}, {"out", (out / "c-").string()}});
    json compiled = s.reply();
    EXPECT_EQ(compiled["id"], 5);
    ASSERT_EQ(compiled["ok"], true) << compiled.dump();
    EXPECT_EQ(compiled["compile"], 4);
    EXPECT_FALSE(compiled.contains("count"));
    ASSERT_GE(compiled["pages"].size(), 2u) << compiled.dump();
    EXPECT_EQ(compiled["pages"][0], json({{"page", 1}})) << compiled.dump();
    ASSERT_TRUE(compiled["pages"][1].contains("token")) << compiled.dump();
    std::string pdf = compiled["pdf"];
    EXPECT_EQ(pdf, (out / "c-").string() + compiled["pages"].back()["token"].get<std::string>() + ".pdf");
    Shell check = sh("qpdf --check " + shell_quote(pdf));
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(pdf_text(pdf).find("Gamma text"), std::string::npos);

    // The same text again, whole pass, the changed page held by the editor:
    // no PDF.
    s.send(json{{"id", 6},
                {"op", "compile"},
                {"main", main},
                {"text", edited},
                {"out", (out / "c-").string()},
                {"complete", true},
                {"have", json::array({compiled["pages"][1]["token"]})}});
    json again = s.reply();
    EXPECT_EQ(again["ok"], true) << again.dump();
    EXPECT_EQ(again["count"], again["pages"].size()) << again.dump();
    EXPECT_TRUE(again.contains("more")) << again.dump();
    EXPECT_FALSE(again.contains("pdf")) << again.dump();

    // The TeX engine and its snapshots are killed: the next compile starts
    // them again and is answered as usual.
    int killed = 0;
    for (const auto& [pid, cmd] : group_members(s.pid))
        if (cmd.find("emberset") != std::string::npos && cmd.find("--pdf") == std::string::npos) {
            ::kill(pid, SIGKILL);
            killed++;
        }
    EXPECT_GT(killed, 0);
    std::string third = replaced(kDocument, "Beta text", "Delta text");
    s.send(json{{"id", 7}, {"op", "compile"}, {"main", main}, {"text", third}, {"out", (out / "d-").string()}});
    json revived = s.reply();
    EXPECT_EQ(revived["id"], 7);
    ASSERT_EQ(revived["ok"], true) << revived.dump();
    ASSERT_TRUE(revived.contains("pdf")) << revived.dump();
    EXPECT_NE(pdf_text(revived["pdf"].get<std::string>()).find("Delta text"), std::string::npos);
    EXPECT_FALSE(group_members(s.pid).empty());

    // The converter and its snapshots are killed: the conversion fails on
    // the dead line and is done again on a fresh one, without the editor
    // noticing.
    for (const auto& [pid, cmd] : group_members(s.pid))
        if (cmd.find("--pdf") != std::string::npos) ::kill(pid, SIGKILL);
    std::string fourth = replaced(kDocument, "Beta text", "Epsilon text");
    s.send(json{{"id", 8}, {"op", "compile"}, {"main", main}, {"text", fourth}, {"out", (out / "e-").string()}});
    json recovered = s.reply();
    ASSERT_EQ(recovered["ok"], true) << recovered.dump();
    EXPECT_NE(pdf_text(recovered["pdf"].get<std::string>()).find("Epsilon text"),
              std::string::npos);

    // A PDF that cannot be written is refused with the reason, which the
    // editor can show.
    std::string fifth = replaced(kDocument, "Beta text", "Zeta text");
    s.send(json{{"id", 9}, {"op", "compile"}, {"main", main}, {"text", fifth}, {"out", (out / "missing/").string()}});
    json refused = s.reply();
    EXPECT_EQ(refused["id"], 9);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"].get<std::string>().rfind("cannot write " + (out / "missing/").string(), 0), 0u)
        << refused.dump();
    finish();
}

// What a reader of a PDF offers to navigate it, as qpdf reads it: each
// named destination with the page it lies on (0 for none) and the view it
// gives there, and the outline depth first (level, title and the page an
// entry opens, 0 when it opens none).
struct Navigation {
    int pages = 0;
    std::map<std::string, std::pair<int, std::string>> dests;
    std::vector<std::tuple<int, std::string, int>> outline;

    // What of it lies on the first n pages: an outline entry that opens
    // no page there may name a destination on a later one.
    Navigation first(int n) const {
        Navigation cut;
        cut.pages = std::min(pages, n);
        for (const auto& [name, target] : dests)
            if (target.first <= n) cut.dests[name] = target;
        for (const auto& entry : outline)
            if (std::get<2>(entry) >= 1 && std::get<2>(entry) <= n) cut.outline.push_back(entry);
        return cut;
    }
    bool operator==(const Navigation&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Navigation& nav) {
    os << nav.pages << " pages; dests:";
    for (const auto& [name, target] : nav.dests) os << " " << name << "@" << target.first << target.second;
    os << "; outline:";
    for (const auto& [level, title, page] : nav.outline) os << " " << level << ":'" << title << "'@" << page;
    return os;
}

Navigation navigation(const fs::path& pdf) {
    Shell shown =
        run_shell("qpdf --json=2 --json-key=pages --json-key=outlines --json-key=qpdf " + shell_quote(pdf) + " 2>/dev/null");
    json doc = json::parse(shown.out, nullptr, false);
    Navigation nav;
    if (doc.is_discarded() || !doc.contains("qpdf")) return nav;
    const json& objects = doc["qpdf"][1];
    auto deref = [&](const json& v) -> const json& {
        if (v.is_string() && objects.contains("obj:" + v.get<std::string>()))
            return objects["obj:" + v.get<std::string>()]["value"];
        return v;
    };
    std::map<std::string, int> page_of;
    for (const auto& p : doc["pages"]) page_of[p["object"]] = ++nav.pages;
    // The name tree of the catalog's destinations: leaves hold name and
    // destination pairs, a destination is an array or a dictionary holding
    // one.
    std::function<void(const json&)> leaves = [&](const json& node) {
        const json& n = deref(node);
        if (n.contains("/Names"))
            for (std::size_t i = 0; i + 1 < n["/Names"].size(); i += 2) {
                const json& d = deref(n["/Names"][i + 1]);
                const json& target = d.is_object() ? deref(d["/D"]) : d;
                std::string name = n["/Names"][i];
                std::string view;
                for (std::size_t k = 1; target.is_array() && k < target.size(); k++) {
                    view += ' ';
                    view += target[k].dump();
                }
                nav.dests[name.substr(name.find(':') + 1)] = {
                    target.is_array() && page_of.count(target[0]) ? page_of[target[0]] : 0, view};
            }
        if (n.contains("/Kids"))
            for (const auto& kid : n["/Kids"]) leaves(kid);
    };
    const json& root = deref(objects["trailer"]["value"]["/Root"]);
    if (root.contains("/Names") && deref(root["/Names"]).contains("/Dests")) leaves(deref(root["/Names"])["/Dests"]);
    std::function<void(const json&, int)> entries = [&](const json& list, int level) {
        for (const auto& e : list) {
            nav.outline.emplace_back(level, e["title"],
                                     e["destpageposfrom1"].is_number() ? e["destpageposfrom1"].get<int>() : 0);
            entries(e["kids"], level + 1);
        }
    };
    entries(doc["outlines"], 1);
    return nav;
}

// A hyperref article of three pages: its PDFs carry hyperref's page,
// section, table and equation destinations and its outline. Those of a
// keystroke and of a settled compile are the clean compile's, as far as
// their pages go.
TEST_F(ServeLive, pdfs_of_edits_carry_the_destinations_and_outline_of_a_clean_compile) {
    const std::string document = "\\documentclass{article}\n"
                                 "\\usepackage{hyperref}\n"
                                 "\\begin{document}\n"
                                 "\\section{First}\\label{first}\n"
                                 "Alpha text. See Table~\\ref{tab} and (\\ref{eq}).\n"
                                 "\\begin{equation}\\label{eq} a=b \\end{equation}\n"
                                 "\\newpage\n"
                                 "\\section{Second Ü}\\label{second}\n"
                                 "\\subsection{Inner}\n"
                                 "Beta text on the second page.\n"
                                 "\\begin{table}[h]\\centering x\\caption{A table}\\label{tab}\\end{table}\n"
                                 "\\newpage\n"
                                 "\\section{Third}\n"
                                 "Gamma text on the third page, after Section~\\ref{second}.\n"
                                 "\\end{document}\n";
    const std::string edited = replaced(document, "Beta text", "Delta text");
    Served& s = *server;
    s.send(json{{"id", 1}, {"op", "build"}, {"main", main}, {"text", edited}, {"out", (out / "b-").string()}});
    json built = s.reply();
    ASSERT_EQ(built["ok"], true) << built.dump();
    Navigation clean = navigation(built["pdf"].get<std::string>());
    // What a reader of the clean compile finds, named as hyperref names it.
    ASSERT_EQ(clean.pages, 3);
    for (const char* name : {"page.1", "page.2", "page.3", "section.1", "section.2", "subsection.2.1", "section.3",
                             "table.1", "equation.1.1"})
        EXPECT_TRUE(clean.dests.count(name)) << name << " in " << clean;
    EXPECT_EQ(clean.outline, (std::vector<std::tuple<int, std::string, int>>{
                                 {1, "First", 1}, {1, "Second Ü", 2}, {2, "Inner", 2}, {1, "Third", 3}}))
        << clean;

    s.send(json{{"id", 2}, {"op", "learn"}, {"main", main}, {"text", document}});
    ASSERT_EQ(s.reply()["ok"], true);
    s.send(json{{"id", 3}, {"op", "compile"}, {"main", main}, {"text", edited}, {"out", (out / "k-").string()}});
    json keystroke = s.reply();
    ASSERT_EQ(keystroke["ok"], true) << keystroke.dump();
    ASSERT_TRUE(keystroke.contains("pdf")) << keystroke.dump();
    Navigation typed = navigation(keystroke["pdf"].get<std::string>());
    EXPECT_EQ(typed.pages, static_cast<int>(keystroke["pages"].size()));
    EXPECT_GE(typed.pages, 2);
    EXPECT_EQ(typed.first(typed.pages), clean.first(typed.pages));

    s.send(json{{"id", 4},
                {"op", "compile"},
                {"main", main},
                {"text", edited},
                {"out", (out / "s-").string()},
                {"complete", true},
                {"settled", true}});
    json settled = s.reply();
    ASSERT_EQ(settled["ok"], true) << settled.dump();
    ASSERT_TRUE(settled.contains("pdf")) << settled.dump();
    EXPECT_EQ(navigation(settled["pdf"].get<std::string>()), clean);
    finish();
}

// A chapter whose third line inputs a file that does not exist.
const char kMissingInChapter[] = "Chapter text.\nMore of it.\n\\input{nonexistentfile}\nEnd.\n";

// An error TeX cannot go on from while the author types (a package or an
// input file that does not exist, in the main file or in a chapter) stops the pass before the page of the
// change: the keystroke and the settled compile are refused with the error,
// its file and its line, instead of pages from before it. Mending the text
// brings the pages back.
TEST_F(ServeLive, a_fatal_error_while_typing_is_answered_with_its_diagnostic) {
    Served& s = *server;
    s.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", kDocument}});
    EXPECT_EQ(s.line(), "{\"id\":1,\"learned\":" + std::to_string(std::strlen(kDocument)) + ",\"ok\":true}");
    const struct {
        std::string text;
        std::string message;
        int line;
        bool settled;                   // also a settled compile of the same text
        std::string file = "main.tex";  // where the error is
        json files = json::object();    // the chapter sent, if it is
        bool chapter_saved = false;     // the chapter saved instead
    } cases[] = {
        {replaced(kDocument, "\\begin{document}", "\\usepackage{nonexistentpkg}\n\\begin{document}"),
         "LaTeX Error: File `nonexistentpkg.sty' not found.", 2, true},
        {replaced(kDocument, "Beta text", "Beta \\input{nonexistentfile} text"),
         "LaTeX Error: File `nonexistentfile.tex' not found.", 8, false},
        // In a chapter, sent or saved: the chapter's line.
        {replaced(kDocument, "Beta text", "Beta \\input{chap} text"), "LaTeX Error: File `nonexistentfile.tex' not found.",
         3, true, "chap.tex", json{{"chap.tex", kMissingInChapter}}},
        // The same text, its chapter no longer sent but saved: read again.
        {replaced(kDocument, "Beta text", "Beta \\input{chap} text"), "LaTeX Error: File `nonexistentfile.tex' not found.",
         3, true, "chap.tex", json::object(), true},
        {replaced(kDocument, "Beta text", "Beta text \\input{chap}"), "LaTeX Error: File `nonexistentfile.tex' not found.",
         3, true, "chap.tex", json::object(), true},
    };
    uint64_t id = 2;
    for (const auto& c : cases) {
        if (c.chapter_saved) std::ofstream(project / "chap.tex") << kMissingInChapter;
        // A learn of the text says so too, as a complete compile does.
        for (const char* op : {"compile", "complete", "learn"}) {
            bool complete = std::string(op) != "compile";
            if (complete && !c.settled) continue;
            json request{
                {"id", id}, {"op", "compile"}, {"main", main}, {"text", c.text}, {"out", (out / "c-").string()}};
            if (std::string(op) == "learn") request["op"] = "learn";
            else if (complete) request["complete"] = request["settled"] = true;
            request["files"] = c.files;
            s.send(request);
            json reply = s.reply();
            EXPECT_EQ(reply["id"], id++);
            EXPECT_EQ(reply["ok"], false) << reply.dump();
            EXPECT_FALSE(reply.contains("pages")) << reply.dump();
            EXPECT_EQ(reply["error"], c.message) << reply.dump();
            EXPECT_EQ(reply["diagnostics"], json::array({json{{"column", nullptr},
                                                              {"file", c.file},
                                                              {"line", c.line},
                                                              {"message", c.message},
                                                              {"severity", "error"}}}))
                << reply.dump();
        }
        if (c.chapter_saved) fs::remove(project / "chap.tex");
    }
    std::string mended = replaced(kDocument, "Beta text", "Gamma text");
    s.send(json{{"id", id}, {"op", "compile"}, {"main", main}, {"text", mended}, {"out", (out / "c-").string()}});
    json back = s.reply();
    ASSERT_EQ(back["ok"], true) << back.dump();
    ASSERT_TRUE(back.contains("pdf")) << back.dump();
    EXPECT_NE(pdf_text(back["pdf"].get<std::string>()).find("Gamma text"), std::string::npos);
    finish();
}

// A chapter the editor stops sending is read from the project again, and
// one it starts sending is read from its text: the keystroke's pages reach
// the page that inputs it (the main text being the same), and so do the
// settled compile's. Sent as saved, it changes no page.
TEST_F(ServeLive, a_chapter_moved_between_the_editor_and_the_disk_is_read_where_it_is) {
    Served& s = *server;
    const std::string text = replaced(kDocument, "Beta text", "Beta text \\input{chap}");
    std::ofstream(project / "chap.tex") << "Saved chapter.\n";
    s.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", text}, {"files", {{"chap.tex", "Sent chapter.\n"}}}});
    ASSERT_EQ(s.reply()["ok"], true);
    const struct {
        const char* name;
        json files;
        bool settled;
        const char* shown; // on the second page; null: the pages of the step before, known to the editor
    } steps[] = {
        {"no longer sent", json::object(), false, "Saved chapter."},
        {"no longer sent, settled", json::object(), true, "Saved chapter."},
        {"sent as saved", {{"chap.tex", "Saved chapter.\n"}}, false, nullptr},
        {"sent as saved, settled", {{"chap.tex", "Saved chapter.\n"}}, true, nullptr},
        {"sent with other text", {{"chap.tex", "Edited chapter.\n"}}, false, "Edited chapter."},
        {"sent with other text, settled", {{"chap.tex", "Edited chapter.\n"}}, true, "Edited chapter."},
    };
    uint64_t id = 2;
    json before = json::array();
    for (const auto& c : steps) {
        SCOPED_TRACE(c.name);
        json have = json::array();
        for (const auto& p : before)
            if (p.contains("token") && !c.shown) have.push_back(p["token"]);
        json request{{"id", id++}, {"op", "compile"}, {"main", main},          {"text", text},
                     {"files", c.files}, {"have", have},     {"out", (out / "c-").string()}};
        if (c.settled) request["complete"] = request["settled"] = true;
        s.send(request);
        json reply = s.reply();
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        ASSERT_EQ(reply["pages"].size(), 2u) << reply.dump();
        EXPECT_EQ(reply["pages"][0], (json{{"page", 1}})) << reply.dump();
        if (!c.shown) {
            EXPECT_EQ(reply["pages"], before) << reply.dump();
            EXPECT_FALSE(reply.contains("pdf")) << reply.dump();
        } else {
            ASSERT_TRUE(reply.contains("pdf")) << reply.dump();
            std::string shown = pdf_text(reply["pdf"].get<std::string>());
            EXPECT_NE(shown.find(std::string("Beta text ") + c.shown), std::string::npos) << shown;
        }
        before = reply["pages"];
    }
    fs::remove(project / "chap.tex");
    finish();
}

// A one-page article with its table of contents and two references.
const char kContents[] = "\\documentclass{article}\n"
                         "\\begin{document}\n"
                         "\\tableofcontents\n"
                         "\\section{First}\\label{first}\n"
                         "Alpha text. See Sections~\\ref{second} and~\\ref{first}.\n"
                         "\n"
                         "\\section{Second}\\label{second}\n"
                         "Beta text.\n"
                         "\\end{document}\n";

// Keystrokes that stop TeX, then the one that mends the text: the reply to
// the mended text, and to the keystroke after it, shows the pages a settled
// compile of the same text shows (its contents and its references), page
// for page by content token; a mended text that is the learned one shows
// the learned page itself.
TEST_F(ServeLive, the_pages_after_a_fatal_error_is_mended_are_the_settled_ones) {
    Served& s = *server;
    std::vector<std::string> url_typed;
    const std::string url = "\\usepackage{url}";
    for (std::size_t n = 1; n <= url.size(); n++)
        url_typed.push_back(replaced(kContents, "\\begin{document}", url.substr(0, n) + "\n\\begin{document}"));
    const struct {
        const char* name;
        std::vector<std::string> texts; // keystroke by keystroke; the last one mends
    } cases[] = {
        {"a missing package added and removed",
         {replaced(kContents, "\\begin{document}", "\\usepackage{nosuchpkg}\n\\begin{document}"), kContents}},
        {"\\usepackage{url} typed key by key", url_typed},
        {"an unclosed \\textbf{ closed", {replaced(kContents, "Beta text", "\\textbf{Beta text"), kContents}},
    };
    uint64_t id = 1;
    auto compile = [&](const std::string& text, bool settled, const json& have) {
        json request{{"id", id}, {"op", "compile"}, {"main", main}, {"text", text}, {"out", (out / "c-").string()}};
        if (settled) request["complete"] = request["settled"] = true;
        if (settled) request["have"] = have;
        s.send(request);
        json reply = s.reply();
        EXPECT_EQ(reply["id"], id++);
        return reply;
    };
    // The reply to a keystroke lists the first pages of the settled document.
    auto settles_as_answered = [&](const std::string& text, const json& keystroke, const char* what) {
        ASSERT_EQ(keystroke["ok"], true) << what << ": " << keystroke.dump();
        json have = json::array();
        for (const auto& p : keystroke["pages"])
            if (p.contains("token")) have.push_back(p["token"]);
        json settled = compile(text, true, have);
        ASSERT_EQ(settled["ok"], true) << what << ": " << settled.dump();
        ASSERT_LE(keystroke["pages"].size(), settled["pages"].size()) << what;
        for (std::size_t i = 0; i < keystroke["pages"].size(); i++)
            EXPECT_EQ(keystroke["pages"][i], settled["pages"][i]) << what << ", page " << i + 1;
        if (keystroke.contains("pdf")) {
            std::string shown = pdf_text(keystroke["pdf"].get<std::string>());
            EXPECT_NE(shown.find("Sections 2 and 1."), std::string::npos) << what << ": " << shown;
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The editor shows the article again: its text compiled, then learned.
        if (id > 1) compile(kContents, true, json::array());
        s.send(json{{"id", id}, {"op", "learn"}, {"main", main}, {"text", kContents}});
        EXPECT_EQ(s.line(), "{\"id\":" + std::to_string(id++) +
                                ",\"learned\":" + std::to_string(std::strlen(kContents)) + ",\"ok\":true}");
        // Typed without waiting for the replies, as an editor does: each is
        // answered, or refused for the next one.
        uint64_t first = id;
        for (std::size_t i = 0; i + 1 < c.texts.size(); i++)
            s.send(json{
                {"id", id++}, {"op", "compile"}, {"main", main}, {"text", c.texts[i]}, {"out", (out / "c-").string()}});
        for (uint64_t i = first; i < id; i++) EXPECT_EQ(s.reply()["id"], i);
        // The author pauses on the last broken text: the document settles
        // on it (TeX stops on an error at the end of each case but one).
        compile(c.texts[c.texts.size() - 2], true, json::array());

        const std::string& mended = c.texts.back();
        json back = compile(mended, false, nullptr);
        if (mended == kContents) {
            EXPECT_EQ(back["pages"], json::array({json{{"page", 1}}})) << back.dump();
        }
        settles_as_answered(mended, back, "the mended text");

        std::string next = replaced(mended, "Beta text", "Beta texts");
        settles_as_answered(next, compile(next, false, nullptr), "the keystroke after it");
    }
    finish();
}

// A short math guide with hyperref: sections with labels, formulas and
// footnotes, and the \LaTeX logo in several sizes on every page (its "A"
// stands on the measured height of a letter of a smaller font).
std::string logo_guide() {
    std::string t = "\\documentclass[11pt,a5paper]{article}\n\\usepackage{amsmath}\n\\usepackage{xcolor}\n"
                    "\\usepackage{hyperref}\n\\title{A Short Guide to \\LaTeX{} Mathematics}\n\\author{Test}\n"
                    "\\begin{document}\n\\maketitle\n\\tableofcontents\n";
    for (int s = 1; s <= 6; s++) {
        std::string n = std::to_string(s);
        t += "\n\\section{Formulas in \\LaTeX, part " + n + "}\\label{s" + n + "}\nWith \\LaTeX{} one writes $x_" + n +
             "^2 + \\alpha = \\frac{1}{" + n + "}$ inline\\footnote{A footnote about \\LaTeX{} and $\\beta_" + n +
             "$.} and\n\\begin{align}\n  a^" + n + " + b^2 &= c^2 \\label{e" + n +
             "}\\\\\n  \\sum_{k=1}^{n} k &= \\frac{n(n+1)}{2}\n\\end{align}\nas displays; see (\\ref{e" + n +
             "}) and Section~\\ref{s" + std::to_string(s % 6 + 1) +
             "}. {\\small Small \\LaTeX{} text.} {\\large Large \\LaTeX{} text.}\n"
             "\\textcolor{blue}{Blue \\LaTeX.} \\textbf{Bold \\LaTeX.} \\emph{Italic \\LaTeX.}\n\n";
    }
    return t + "\\end{document}\n";
}

// Errors made and mended one after the other, each seen by a settled
// compile as the editor asks for one at every pause: once the text is
// mended, every page of the settled reply is the clean compile's, drawn
// pixel for pixel. The passes of a session's engine run over the broken
// text too, and fonts load there in another order.
TEST_F(ServeLive, settled_pages_after_a_mended_error_are_a_clean_compiles) {
    Served& s = *server;
    const std::string guide = logo_guide();
    std::ofstream(main) << guide;
    uint64_t id = 1;
    s.send(json{{"id", id}, {"op", "build"}, {"main", main}, {"text", guide}, {"out", (out / "b-").string()}});
    json built = s.reply();
    ASSERT_EQ(built["ok"], true) << built.dump();
    std::vector<std::string> clean = drawn_pages(built["pdf"].get<std::string>(), work / "clean");
    ASSERT_GE(clean.size(), 3u);
    // No page hashes: every page of a reply comes in its PDF.
    s.send(json{{"id", ++id}, {"op", "learn"}, {"main", main}, {"text", guide}, {"pages", false}});
    ASSERT_EQ(s.reply()["ok"], true);
    const struct {
        const char* name;
        const char* from;
        const char* to;
    } cases[] = {
        {"a typo in \\usepackage", "\\usepackage{xcolor}", "\\usepackge{xcolor}"},
        {"an unclosed align", "\\end{align}", ""},
        {"a missing \\input file", "\\begin{document}", "\\input{nosuchfile}\n\\begin{document}"},
    };
    auto compile = [&](const std::string& text, bool settled) {
        json request{{"id", ++id}, {"op", "compile"}, {"main", main}, {"text", text}, {"out", (out / "c-").string()}};
        if (settled) request["complete"] = request["settled"] = true;
        if (settled) request["have"] = json::array();
        s.send(request);
        json reply = s.reply();
        EXPECT_EQ(reply["id"], id);
        return reply;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string broken = replaced(guide, c.from, c.to);
        compile(broken, false);
        compile(broken, true);
        compile(guide, false);
        json settled = compile(guide, true);
        ASSERT_EQ(settled["ok"], true) << settled.dump();
        ASSERT_EQ(settled["count"], clean.size()) << settled.dump();
        std::vector<std::string> shown = drawn_pages(settled["pdf"].get<std::string>(), work / "shown");
        ASSERT_EQ(shown.size(), clean.size());
        for (std::size_t i = 0; i < clean.size(); i++) EXPECT_TRUE(shown[i] == clean[i]) << "page " << i + 1;
    }
    finish();
}

// Every request is answered once, in the order the requests came: a learn
// that the next request overtakes before its text has settled is refused,
// as a waiting complete compile is, and a learn's text is taken whatever
// the session held.
TEST_F(ServeLive, every_request_is_answered_once_and_in_order) {
    Served& s = *server;
    auto text = [](const std::string& word) { return replaced(kDocument, "Beta text", word + " text"); };
    auto learn = [&](uint64_t id, const std::string& word) {
        return json{{"id", id}, {"op", "learn"}, {"main", main}, {"text", text(word)}};
    };
    auto compile = [&](uint64_t id, const std::string& word, bool complete) {
        json r{{"id", id}, {"op", "compile"}, {"main", main}, {"text", text(word)}, {"out", (out / "c-").string()}};
        if (complete) r["complete"] = r["settled"] = true;
        return r;
    };
    const struct {
        const char* what;
        std::vector<json> requests;
        std::vector<bool> must_succeed; // else a refusal {"id", "ok": false} will do
    } cases[] = {
        {"learns of three texts, then a settled compile of the last",
         {learn(1, "Gamma"), learn(2, "Delta"), learn(3, "Epsilon"), compile(4, "Epsilon", true)},
         {false, false, false, false}},
        {"a learn alone", {learn(5, "Epsilon")}, {true}},
        {"a learn of a new text, then a keystroke with that text",
         {learn(6, "Zeta"), compile(7, "Zeta", false)},
         {false, true}},
        {"a learn of an older text than the session's", {learn(8, "Gamma")}, {true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& r : c.requests) s.send(r);
        for (std::size_t i = 0; i < c.requests.size(); i++) {
            const json& r = c.requests[i];
            json reply = s.reply_within(std::chrono::seconds(60));
            ASSERT_TRUE(reply.is_object());
            ASSERT_EQ(reply["id"], r["id"]) << reply.dump();
            if (reply["ok"] == false) {
                EXPECT_FALSE(c.must_succeed[i]) << reply.dump();
                EXPECT_EQ(reply, json({{"id", r["id"]}, {"ok", false}}));
            } else if (r["op"] == "learn") {
                EXPECT_EQ(reply, json({{"id", r["id"]}, {"learned", r["text"].get<std::string>().size()}, {"ok", true}}));
            } else {
                EXPECT_TRUE(reply.contains("pages")) << reply.dump();
            }
        }
    }
    finish();
}

// An editor opens a document (learn) while its author types on, without
// waiting for replies: the keystrokes sent before the learn has settled
// wait for it (a stop, which is for builds, does not refuse it), the learn
// is answered, and then every keystroke is answered in order with pages
// compared with it, the last showing the last text.
TEST_F(ServeLive, keystrokes_typed_while_a_document_opens_are_served_after_its_learn) {
    Served& s = *server;
    const std::string word = "Xylophone";
    auto typed = [&](const std::string& base, std::size_t letters) {
        return replaced(base, "Beta text", "Beta " + word.substr(0, letters) + " text");
    };
    uint64_t id = 1;
    const struct {
        const char* what;
        std::string learned;
        std::size_t keystrokes;
        bool stop; // a stop right after the learn
    } cases[] = {
        {"a new document, then a word typed", kDocument, word.size(), false},
        {"a changed text, a stop, then keystrokes", replaced(kDocument, "Alpha", "Omega"), 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t learn_id = id++;
        s.send(json{{"id", learn_id}, {"op", "learn"}, {"main", main}, {"text", c.learned}});
        if (c.stop) s.send(json{{"op", "stop"}, {"main", main}, {"text", ""}});
        std::vector<uint64_t> keys;
        for (std::size_t k = 1; k <= c.keystrokes; k++) {
            keys.push_back(id++);
            s.send(json{{"id", keys.back()},
                        {"op", "compile"},
                        {"main", main},
                        {"text", typed(c.learned, k)},
                        {"out", (out / "k-").string()}});
        }
        EXPECT_EQ(s.reply_within(std::chrono::seconds(60)),
                  json({{"id", learn_id}, {"learned", c.learned.size()}, {"ok", true}}));
        json last;
        for (uint64_t key : keys) {
            json reply = s.reply_within(std::chrono::seconds(60));
            ASSERT_EQ(reply.value("id", uint64_t(0)), key) << reply.dump();
            EXPECT_EQ(reply["ok"], true) << reply.dump();
            EXPECT_EQ(reply["compile"], learn_id) << reply.dump();
            EXPECT_FALSE(reply["pages"].empty()) << reply.dump();
            last = reply;
        }
        ASSERT_TRUE(last.contains("pdf")) << last.dump();
        std::string shown = pdf_text(last["pdf"].get<std::string>());
        EXPECT_NE(shown.find("Beta " + word.substr(0, c.keystrokes) + " text"), std::string::npos) << shown;
    }
    finish();
}

// The TeX engine processes of the server (not the converter's).
std::set<pid_t> tex_engines(pid_t server) {
    std::set<pid_t> out;
    for (const auto& [pid, cmd] : group_members(server))
        if (cmd.find("emberset") != std::string::npos && cmd.find("--pdf") == std::string::npos) out.insert(pid);
    return out;
}

// Learning the text a complete compile settled keeps that session (the
// main file on disk is not an input that changed), and closing the input
// while work is in progress or queued (keystrokes, a build) ends the server
// at once without replies to that work, every engine process reaped by it.
TEST_F(ServeLive, learning_the_settled_text_keeps_the_session_and_closing_ends_every_child) {
    Served& s = *server;
    s.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", kDocument}});
    EXPECT_EQ(s.line(), "{\"id\":1,\"learned\":" + std::to_string(std::strlen(kDocument)) + ",\"ok\":true}");
    std::string edited = replaced(kDocument, "Alpha text", "Omega text");
    s.send(json{{"id", 2},
                {"op", "compile"},
                {"main", main},
                {"text", edited},
                {"out", (out / "c-").string()},
                {"complete", true},
                {"settled", true}});
    json settled = s.reply();
    ASSERT_EQ(settled["ok"], true) << settled.dump();
    std::set<pid_t> before = tex_engines(s.pid);
    ASSERT_FALSE(before.empty());
    s.send(json{{"id", 3}, {"op", "learn"}, {"main", main}, {"text", edited}});
    EXPECT_EQ(s.line(), "{\"id\":3,\"learned\":" + std::to_string(edited.size()) + ",\"ok\":true}");
    std::set<pid_t> after = tex_engines(s.pid), kept;
    std::set_intersection(before.begin(), before.end(), after.begin(), after.end(), std::inserter(kept, kept.end()));
    EXPECT_FALSE(kept.empty()) << "the learn started the document again from nothing";

    // Work in progress or queued when the input ends gets no reply: ten
    // keystrokes far apart, each of which would be given up for the end of
    // the input, and a build.
    for (uint64_t k = 0; k < 10; k++) {
        std::string word = "Far" + std::to_string(k);
        s.send(json{{"id", 4 + k},
                    {"op", "compile"},
                    {"main", main},
                    {"text", k % 2 ? replaced(edited, "Omega", word) : replaced(edited, "Beta", "Beta\\par " + word)},
                    {"out", (out / "c-").string()}});
    }
    s.send(json{{"id", 14}, {"op", "build"}, {"main", main}, {"text", edited}, {"out", (out / "b-").string()}});
    pid_t pid = s.pid;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0);
    s.child.close_input();
    // A generous bound: the server is meant to end well within a second.
    struct pollfd p {
        pidfd, POLLIN, 0
    };
    int ready;
    do ready = ::poll(&p, 1, 30000);
    while (ready < 0 && errno == EINTR);
    ::close(pidfd);
    ASSERT_EQ(ready, 1) << "the server did not end after its input closed";
    // Everything it started was reaped by it before it ended: none of its
    // engines runs on, and none came to us as an unreaped orphan.
    std::map<pid_t, std::string> left = group_members(pid);
    EXPECT_EQ(s.finish(), 0) << "the server is reaped and exited normally with status 0";
    int status = 0;
    for (const auto& [child, cmd] : left) ADD_FAILURE() << "still running: " << child << " " << cmd;
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "an ended engine was left to be reaped by others";
    EXPECT_EQ(errno, ECHILD);
    // A keystroke could have been answered before the server saw the end
    // of its input, but none is refused for it.
    std::vector<json> late;
    for (std::string l = s.line(); !l.empty(); l = s.line()) late.push_back(json::parse(l));
    EXPECT_LE(late.size(), 1u);
    for (const json& r : late) EXPECT_EQ(r["ok"], true) << r.dump();
}

// "learn" is answered once the pages are converted ahead: the converter's
// paused copies are there with the reply, so the first keystroke converts
// from the copy in front of its page rather than from a new converter.
TEST_F(ServeLive, learn_is_answered_with_the_pages_converted_ahead) {
    Served& s = *server;
    s.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", kDocument}});
    EXPECT_EQ(s.line(), "{\"id\":1,\"learned\":" + std::to_string(std::strlen(kDocument)) + ",\"ok\":true}");
    // Every engine runs in the project directory, which is this test's own.
    std::size_t converters = 0;
    for (const ProcStat& p : proc_stats()) {
        std::error_code ec;
        if (p.state == 'Z' || fs::read_symlink(p.dir / "cwd", ec) != project) continue;
        std::string cmd = slurp(p.dir / "cmdline");
        converters += cmd.find("--pdf") != std::string::npos;
    }
    EXPECT_GT(converters, 0u) << "no converter when the learn was answered";
    finish();
}

// A document with a bibliography: a chapter brought in with \include that
// cites one book of the database.
const char kCiting[] = "\\documentclass{article}\n"
                       "\\begin{document}\n"
                       "Alpha text, after \\cite{one}.\n"
                       "\\include{chap}\n"
                       "\\bibliographystyle{plain}\n"
                       "\\bibliography{refs}\n"
                       "\\end{document}\n";
const char kChapter[] = "Beta text, after \\cite{two}.\n";
const char kBooks[] = "@book{one, author={Ann Alpha}, title={First Book}, publisher={P}, year=1984}\n"
                      "@book{two, author={Bob Beta}, title={Second Book}, publisher={P}, year=1985}\n"
                      "@book{three, author={Cy Gamma}, title={Third Book}, publisher={P}, year=1986}\n";

// The text of a PDF, as a reader copies it.
// After any change to what BibTeX reads (a chapter's citations, sent or
// saved; the database saved and the editor's learn that says so), the
// settled compile shows the bibliography a build of the same text shows.
TEST_F(ServeLive, the_settled_bibliography_follows_every_change) {
    Served& s = *server;
    const std::string chapter3 = replaced(kChapter, "two", "three");
    const std::string later = replaced(kBooks, "1984", "1999");
    enum class Learn { Nothing, PagesFalse, Since };
    const struct {
        const char* name;
        std::string chapter_saved, books_saved; // on disk after the learn
        std::optional<std::string> chapter_sent; // in "files"
        Learn learn;
        const char* shown; // in the settled PDF
    } cases[] = {
        {"an \\include'd chapter's citation sent", kChapter, kBooks, chapter3, Learn::Nothing, "Third Book"},
        {"an \\include'd chapter's citation saved", chapter3, kBooks, std::nullopt, Learn::PagesFalse, "Third Book"},
        {"the database saved, learned without pages", kChapter, later, std::nullopt, Learn::PagesFalse, "1999"},
        {"the database saved, learned since", kChapter, later, std::nullopt, Learn::Since, "1999"},
    };
    uint64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(project / "chap.tex") << kChapter;
        std::ofstream(project / "refs.bib") << kBooks;
        s.send(json{{"id", ++id}, {"op", "learn"}, {"main", main}, {"text", kCiting}});
        ASSERT_EQ(s.reply()["ok"], true);
        auto saved = std::chrono::system_clock::now();
        std::ofstream(project / "chap.tex") << c.chapter_saved;
        std::ofstream(project / "refs.bib") << c.books_saved;
        json files = json::object();
        if (c.chapter_sent) files["chap.tex"] = *c.chapter_sent;
        if (c.learn != Learn::Nothing) {
            json learn{{"id", ++id}, {"op", "learn"}, {"main", main}, {"text", kCiting}, {"files", files}};
            if (c.learn == Learn::PagesFalse) learn["pages"] = false;
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(saved.time_since_epoch()).count();
            if (c.learn == Learn::Since) learn["since"] = ms - 1000;
            s.send(learn);
            ASSERT_EQ(s.reply()["ok"], true);
        }
        s.send(json{{"id", ++id},
                    {"op", "compile"},
                    {"main", main},
                    {"text", kCiting},
                    {"files", files},
                    {"out", (out / "c-").string()},
                    {"complete", true},
                    {"settled", true}});
        json settled = s.reply();
        ASSERT_EQ(settled["ok"], true) << settled.dump();
        s.send(json{{"id", ++id},
                    {"op", "build"},
                    {"main", main},
                    {"text", kCiting},
                    {"files", files},
                    {"out", (out / "b-").string()}});
        json built = s.reply();
        ASSERT_EQ(built["ok"], true) << built.dump();
        std::string clean = pdf_text(built["pdf"].get<std::string>());
        EXPECT_NE(clean.find(c.shown), std::string::npos) << clean;
        EXPECT_EQ(clean.find("[?]"), std::string::npos) << clean;
        // The references page, at least, is new: the PDF shows them all.
        ASSERT_TRUE(settled.contains("pdf")) << settled.dump();
        EXPECT_EQ(pdf_text(settled["pdf"].get<std::string>()), clean);
    }
    for (const char* name : {"chap.tex", "refs.bib"}) fs::remove(project / name);
    finish();
}

// A paper handed on with its .bbl and without its database: BibTeX cannot
// read the database, and the bibliography the project keeps (saved, or
// held by the editor) is typeset, with one warning naming the database.
// With one of two databases there, BibTeX's bibliography is typeset.
TEST_F(ServeLive, a_bibliography_kept_without_its_database_is_typeset) {
    Served& s = *server;
    const std::string text = replaced(kCiting, "\\include{chap}\n", "");
    const std::string kept = "\\begin{thebibliography}{1}\n\\bibitem{one}\nAnn Alpha.\n\\newblock {\\em Kept "
                             "Book}.\n\n\\end{thebibliography}\n";
    const json warning = json::array({json{
        {"column", nullptr},
        {"file", nullptr},
        {"line", nullptr},
        {"message", "the database file refs.bib could not be read; the bibliography main.bbl kept in the project is used"},
        {"severity", "warning"}}});
    uint64_t id = 0;
    for (bool saved : {true, false}) {
        SCOPED_TRACE(saved ? "main.bbl saved" : "main.bbl held by the editor");
        json files = json::object();
        if (saved) std::ofstream(project / "main.bbl") << kept;
        else files["main.bbl"] = kept;
        s.send(json{{"id", ++id}, {"op", "build"}, {"main", main}, {"text", text}, {"files", files},
                    {"out", (out / "b-").string()}});
        json built = s.reply();
        ASSERT_EQ(built["ok"], true) << built.dump();
        EXPECT_EQ(built["bbl"], kept);
        std::vector<json> warnings;
        for (const auto& d : built["diagnostics"])
            if (d["severity"] != "info") warnings.push_back(d);
        EXPECT_EQ(json(warnings), warning) << built["diagnostics"].dump(2);
        std::string shown = pdf_text(built["pdf"].get<std::string>());
        EXPECT_NE(shown.find("Kept Book"), std::string::npos) << shown;
        EXPECT_NE(shown.find("after [1]"), std::string::npos) << shown;

        // A live session reads the same bibliography and says so once settled.
        s.send(json{{"id", ++id}, {"op", "learn"}, {"main", main}, {"text", text}, {"files", files}});
        ASSERT_EQ(s.reply()["ok"], true);
        s.send(json{{"id", ++id}, {"op", "compile"}, {"main", main}, {"text", text}, {"files", files},
                    {"out", (out / "c-").string()}, {"complete", true}, {"settled", true}});
        json settled = s.reply();
        ASSERT_EQ(settled["ok"], true) << settled.dump();
        EXPECT_EQ(settled["diagnostics"], warning) << settled.dump();
        const std::string typed = replaced(text, "Alpha text", "Alpha texts");
        s.send(json{{"id", ++id}, {"op", "compile"}, {"main", main}, {"text", typed}, {"files", files},
                    {"out", (out / "c-").string()}, {"complete", true}, {"settled", true}});
        settled = s.reply();
        ASSERT_TRUE(settled.contains("pdf")) << settled.dump();
        shown = pdf_text(settled["pdf"].get<std::string>());
        EXPECT_NE(shown.find("Kept Book"), std::string::npos) << shown;
        fs::remove(project / "main.bbl");
    }

    // Two databases, one of them there: what BibTeX read from it is
    // typeset, not an older main.bbl, with a warning for the other.
    std::ofstream(project / "main.bbl") << kept;
    std::ofstream(project / "refs.bib") << kBooks;
    const std::string two = replaced(text, "\\bibliography{refs}", "\\bibliography{refs,extra}");
    const json left_out = json::array({json{
        {"column", nullptr},
        {"file", nullptr},
        {"line", nullptr},
        {"message", "the database file extra.bib could not be read; the bibliography leaves out its entries"},
        {"severity", "warning"}}});
    s.send(json{{"id", ++id}, {"op", "build"}, {"main", main}, {"text", two}, {"out", (out / "b-").string()}});
    json built = s.reply();
    ASSERT_EQ(built["ok"], true) << built.dump();
    EXPECT_NE(built["bbl"].get<std::string>().find("First Book"), std::string::npos) << built.dump();
    std::vector<json> warnings;
    for (const auto& d : built["diagnostics"])
        if (d["severity"] == "warning" && d["message"].get<std::string>().find("database") != std::string::npos)
            warnings.push_back(d);
    EXPECT_EQ(json(warnings), left_out) << built["diagnostics"].dump(2);
    s.send(json{{"id", ++id}, {"op", "learn"}, {"main", main}, {"text", two}});
    ASSERT_EQ(s.reply()["ok"], true);
    // A changed page, so that the reply carries a PDF of it.
    const std::string typed = replaced(two, "Alpha text", "Alpha texts");
    s.send(json{{"id", ++id}, {"op", "compile"}, {"main", main}, {"text", typed}, {"out", (out / "c-").string()},
                {"complete", true}, {"settled", true}});
    json settled = s.reply();
    ASSERT_EQ(settled["ok"], true) << settled.dump();
    EXPECT_EQ(settled["diagnostics"], left_out) << settled.dump();
    ASSERT_TRUE(settled.contains("pdf")) << settled.dump();
    std::string shown = pdf_text(settled["pdf"].get<std::string>());
    EXPECT_NE(shown.find("First Book"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Kept Book"), std::string::npos) << shown;
    for (const char* name : {"main.bbl", "refs.bib"}) fs::remove(project / name);
    finish();
}

// Requests that are refused change nothing: an unknown op or a compile
// without "out" naming another main file leaves the learned document (and
// its engine) in place, and a build without "out" leaves a running build.
TEST_F(ServeLive, refused_requests_leave_the_document_and_the_build_alone) {
    Served& s = *server;
    s.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", kDocument}});
    EXPECT_EQ(s.line(), "{\"id\":1,\"learned\":" + std::to_string(std::strlen(kDocument)) + ",\"ok\":true}");
    std::string other = (project / "other.tex").string();
    s.send(json{{"id", 2}, {"op", "frobnicate"}, {"main", other}, {"text", kDocument}, {"out", (out / "x-").string()}});
    EXPECT_EQ(s.line(), R"({"error":"unknown op","id":2,"ok":false})");
    s.send(json{{"id", 3}, {"op", "compile"}, {"main", other}, {"text", kDocument}});
    EXPECT_EQ(s.line(), R"({"error":"unknown op","id":3,"ok":false})");
    std::string edited = replaced(kDocument, "Beta text", "Gamma text");
    s.send(json{{"id", 4}, {"op", "compile"}, {"main", main}, {"text", edited}, {"out", (out / "c-").string()}});
    json compiled = s.reply();
    ASSERT_EQ(compiled["ok"], true) << compiled.dump();
    EXPECT_EQ(compiled["compile"], 1) << compiled.dump();
    EXPECT_EQ(compiled["pages"][0], json({{"page", 1}})) << compiled.dump();

    s.send(json{{"id", 5}, {"op", "build"}, {"main", main}, {"text", kDocument}, {"out", (out / "b-").string()}});
    s.send(json{{"id", 6}, {"op", "build"}, {"main", main}, {"text", kDocument}});
    std::map<uint64_t, json> replies;
    for (int i = 0; i < 2; i++) {
        json r = s.reply();
        replies[r.value("id", uint64_t(0))] = r;
    }
    EXPECT_EQ(replies[6], json::parse(R"({"error":"no main file","id":6,"ok":false})"));
    EXPECT_EQ(replies[5]["ok"], true) << replies[5].dump();
    finish();
}

char state_of(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 'X' : stat[close + 2];
}

// The cases where something goes wrong around the server (an engine lost,
// stopped or waiting, a document or style that never ends, links and huge
// files in the project) run as a suite of their own, so that each of the two
// processes stays well within a test's time limit in the sanitizer build.
class ServeFaults : public ServeLive {};

// An engine is lost at a place the test knows: the document loops for ever
// once a file `gate.tex` exists, and the server (run with its debugging
// output) says when an engine opened it. Killed there, the engine (and its
// snapshots) is started again once; killed there again, the request is
// refused with the reason instead of being answered with the partial pages
// of the lost pass. A learn recovered once is answered with the settled
// pages: the next compile finds the first page unchanged.
TEST_F(ServeFaults, a_lost_engine_is_started_again_once_then_the_reply_says_why) {
    server.reset();
    env["SWIFTLEAF_LIVEDEBUG"] = "1";
    server = std::make_unique<Served>(env, work / "err");
    Served& s = *server;
    const std::string gated =
        replaced(kDocument, "\\end{document}",
                 "\\openin1=gate.tex \\ifeof1 \\else\\def\\a{\\a}\\a\\fi\\closein1\n\\end{document}");
    auto opened = [&] {
        std::string err = slurp(work / "err");
        std::size_t n = 0;
        for (auto at = err.find("open gate.tex: ours"); at != std::string::npos;
             at = err.find("open gate.tex: ours", at + 1))
            n++;
        return n;
    };
    std::size_t seen = 0;
    // Waits for the next engine to open the gate, then kills every engine
    // process of the server (the converter's stay); the killed ones.
    auto kill_at_gate = [&] {
        std::vector<pid_t> killed;
        if (!eventually([&] { return opened() > seen; })) {
            ADD_FAILURE() << "no engine opened the gate";
            return killed;
        }
        seen = opened();
        for (const auto& [pid, cmd] : group_members(s.pid))
            if (cmd.find("emberset") != std::string::npos && cmd.find("--pdf") == std::string::npos) {
                ::kill(pid, SIGKILL);
                killed.push_back(pid);
            }
        EXPECT_FALSE(killed.empty());
        return killed;
    };
    const std::string lost = "the TeX engine ended unexpectedly";
    auto lost_twice = [&](const json& reply, uint64_t id) {
        EXPECT_EQ(reply["id"], id);
        EXPECT_EQ(reply["ok"], false) << reply.dump();
        EXPECT_EQ(reply.value("error", "").rfind(lost, 0), 0u) << reply.dump();
        EXPECT_NE(reply.value("error", "").find("a new engine was lost as well"), std::string::npos) << reply.dump();
        EXPECT_FALSE(reply.contains("pages")) << reply.dump();
    };

    s.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", gated}});
    EXPECT_EQ(s.line(), "{\"id\":1,\"learned\":" + std::to_string(gated.size()) + ",\"ok\":true}");
    std::ofstream(project / "gate.tex") << "gate\n";

    // A keystroke on the second page, a complete settled compile and a
    // learn of the text the session now holds, each lost twice.
    const struct {
        json request;
    } cases[] = {
        {json{{"id", 2}, {"op", "compile"}, {"text", replaced(gated, "Beta text", "Gamma text")}}},
        {json{{"id", 3},
              {"op", "compile"},
              {"text", replaced(gated, "Beta text", "Delta text")},
              {"complete", true},
              {"settled", true}}},
        {json{{"id", 4}, {"op", "learn"}, {"text", replaced(gated, "Beta text", "Delta text")}}},
    };
    for (const auto& c : cases) {
        json r = c.request;
        r["main"] = main;
        r["out"] = (out / "c-").string();
        s.send(r);
        kill_at_gate();
        kill_at_gate();
        lost_twice(s.reply(), r["id"]);
    }

    // A build lost twice fails, and its diagnostics say why.
    s.send(json{{"id", 7}, {"op", "build"}, {"main", main}, {"text", gated}, {"out", (out / "b-").string()}});
    kill_at_gate();
    kill_at_gate();
    json built = s.reply();
    EXPECT_EQ(built["id"], 7);
    EXPECT_EQ(built["ok"], false) << built.dump();
    EXPECT_TRUE(built["pdf"].is_null()) << built.dump();
    bool said = false;
    for (const auto& d : built["diagnostics"])
        said |= d["severity"] == "error" && d["message"].get<std::string>().rfind(lost, 0) == 0;
    EXPECT_TRUE(said) << built["diagnostics"].dump(2);

    // The same learn once more: its first engine is lost with the server
    // held still, and the gate goes before the server can start another.
    const std::string learned = replaced(gated, "Beta text", "Delta text");
    s.send(json{{"id", 5}, {"op", "learn"}, {"main", main}, {"text", learned}});
    ASSERT_TRUE(eventually([&] { return opened() > seen; }));
    ASSERT_EQ(::kill(s.pid, SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return state_of(s.pid) == 'T'; }));
    seen = opened();
    std::vector<pid_t> killed;
    for (const auto& [pid, cmd] : group_members(s.pid))
        if (cmd.find("emberset") != std::string::npos && cmd.find("--pdf") == std::string::npos) {
            ::kill(pid, SIGKILL);
            killed.push_back(pid);
        }
    ASSERT_FALSE(killed.empty());
    for (pid_t pid : killed)
        EXPECT_TRUE(eventually([&] {
            char st = state_of(pid);
            return st == 'Z' || st == 'X';
        }));
    fs::remove(project / "gate.tex");
    ASSERT_EQ(::kill(s.pid, SIGCONT), 0);
    EXPECT_EQ(s.line(), "{\"id\":5,\"learned\":" + std::to_string(learned.size()) + ",\"ok\":true}");
    EXPECT_EQ(lasting_zombies_of(s.pid), std::set<pid_t>{});

    // The learned first page is the settled one (with its resolved
    // reference): a complete compile of an edit on the second page keeps it.
    const std::string edited = replaced(learned, "Delta text", "Theta text");
    s.send(json{{"id", 6},
                {"op", "compile"},
                {"main", main},
                {"text", edited},
                {"out", (out / "r-").string()},
                {"complete", true},
                {"settled", true}});
    json settled = s.reply();
    ASSERT_EQ(settled["ok"], true) << settled.dump();
    EXPECT_EQ(settled["count"], 2) << settled.dump();
    ASSERT_EQ(settled["pages"].size(), 2u) << settled.dump();
    EXPECT_EQ(settled["pages"][0], json({{"page", 1}})) << settled.dump();
    ASSERT_TRUE(settled.contains("pdf")) << settled.dump();
    std::string text = pdf_text(settled["pdf"].get<std::string>());
    EXPECT_NE(text.find("See Section 2."), std::string::npos) << text;
    EXPECT_NE(text.find("Theta text"), std::string::npos) << text;
    finish();
}

// A document that loops forever (after the learned text, in a learn of its
// own, in a build) never stops the server: a keystroke that cannot make its
// page is given up for the next request, every later request is answered,
// and the end of the input ends the server without finishing that work.
TEST_F(ServeFaults, a_looping_document_never_stops_the_server) {
    Served& s = *server;
    const std::string looping =
        replaced(kDocument, "Beta text on the second page.\n", "Beta text on the second page.\n\\def\\a{\\a}\\a\n");
    s.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", kDocument}});
    EXPECT_EQ(s.line(), "{\"id\":1,\"learned\":" + std::to_string(std::strlen(kDocument)) + ",\"ok\":true}");
    // A keystroke is not given up for a newer keystroke (the newer one's
    // reply would answer both, the looping text never typeset), but for
    // any other request once it has waited the keystroke's patience.
    s.send(json{{"id", 2}, {"op", "compile"}, {"main", main}, {"text", looping}, {"out", (out / "c-").string()}});
    s.send(json{{"id", 30}, {"op", "nothing"}, {"main", main}, {"text", ""}});
    s.send(json{{"id", 3}, {"op", "compile"}, {"main", main}, {"text", kDocument}, {"out", (out / "c-").string()}});
    EXPECT_EQ(s.line(), R"({"id":2,"ok":false})");
    EXPECT_EQ(s.line(), R"({"error":"unknown op","id":30,"ok":false})");
    json back = s.reply();
    EXPECT_EQ(back["id"], 3);
    ASSERT_EQ(back["ok"], true) << back.dump();
    EXPECT_EQ(back["pages"], json::parse(R"([{"page":1},{"page":2}])")) << back.dump();

    // A learn and a build of looping documents run on as background work;
    // a refused request after each shows the server took it and answers
    // (the learn, which can never settle, is refused once it has stood
    // still for its patience: before the request behind it is answered,
    // or after, when it was still reading the document as that request's
    // patience ran out).
    s.send(json{{"id", 4}, {"op", "learn"}, {"main", (project / "other.tex").string()}, {"text", looping}});
    s.send(json{{"id", 5}, {"op", "nothing"}, {"main", main}, {"text", ""}});
    std::set<std::string> answered{s.line(), s.line()};
    EXPECT_EQ(answered,
              (std::set<std::string>{R"({"id":4,"ok":false})", R"({"error":"unknown op","id":5,"ok":false})"}));
    s.send(json{{"id", 6}, {"op", "build"}, {"main", main}, {"text", looping}, {"out", (out / "b-").string()}});
    s.send(json{{"id", 7}, {"op", "stop"}, {"main", ""}, {"text", ""}});
    EXPECT_EQ(s.line(), R"({"id":6,"ok":false})");
    s.send(json{{"id", 8}, {"op", "build"}, {"main", main}, {"text", looping}, {"out", (out / "b-").string()}});
    s.send(json{{"id", 9}, {"op", "nothing"}, {"main", main}, {"text", ""}});
    EXPECT_EQ(s.line(), R"({"error":"unknown op","id":9,"ok":false})");

    // The end of the input: no reply for the build, and the looping
    // document's settling ends with the server.
    pid_t group = s.pid;
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.line(), "");
    // Engines the ended sessions left behind are not this test's matter.
    for (const auto& [pid, cmd] : group_members(group)) ::kill(pid, SIGKILL);
    reap_children();
}

// A bibliography style that never ends never holds the server. One that
// loops is stopped by BibTeX's own bounds: the build fails with an error
// naming the style. One that works on without end (only BibTeX's time
// bound would stop it, long after the bounds below) keeps its BibTeX child
// at work while every request is answered: a build is stopped, a learn
// runs on in the background with the same child, and the end of the input
// ends the server and every child at once.
TEST_F(ServeFaults, a_bibliography_style_that_never_ends_never_holds_the_server) {
    Served& s = *server;
    std::ofstream(project / "refs.bib") << "@book{knuth, title = {The TeXbook}}\n";
    std::ofstream(project / "loop.bst") << "ENTRY{title}{}{}\nFUNCTION{book}{ }\nREAD\n"
                                           "FUNCTION{f}{ { #1 } { skip$ } while$ }\nEXECUTE{f}\n";
    // Each turn purifies 16 KiB: far from the step bound for minutes.
    std::ofstream(project / "slow.bst")
        << "ENTRY{title}{}{}\nFUNCTION{book}{ }\nREAD\nFUNCTION{f}{ \"xxxxxxxxxxxxxxxx\" "
        << "duplicate$ * duplicate$ * duplicate$ * duplicate$ * duplicate$ * duplicate$ * duplicate$ * "
        << "duplicate$ * duplicate$ * duplicate$ * { #1 } { duplicate$ purify$ pop$ } while$ pop$ }\nEXECUTE{f}\n";
    auto document = [](const std::string& style) {
        return replaced(kDocument, "\\end{document}\n",
                        "\\cite{knuth}\n\\bibliographystyle{" + style + "}\n\\bibliography{refs}\n\\end{document}\n");
    };
    // A BibTeX child at work other than `before`, once there is one (0 when
    // none came).
    auto bibtex_child = [&](pid_t before) {
        pid_t child = 0;
        eventually([&] {
            for (const auto& [pid, cmd] : group_members(s.pid))
                if (cmd.find("--bibtex") != std::string::npos && pid != before) child = pid;
            return child != 0;
        });
        return child;
    };
    const auto patience = std::chrono::seconds(30);

    s.send(
        json{{"id", 1}, {"op", "build"}, {"main", main}, {"text", document("loop")}, {"out", (out / "b-").string()}});
    json looped = s.reply_within(std::chrono::seconds(120));
    EXPECT_EQ(looped["ok"], false) << looped.dump();
    bool named = false;
    for (const auto& d : looped["diagnostics"])
        named |= d["severity"] == "error" &&
                 d["message"].get<std::string>().find("the style `loop.bst` was stopped: one of its functions ran "
                                                      "for more than 100000000 steps") != std::string::npos;
    EXPECT_TRUE(named) << looped["diagnostics"].dump(2) << "\n" << looped["log"].get<std::string>();

    s.send(
        json{{"id", 2}, {"op", "build"}, {"main", main}, {"text", document("slow")}, {"out", (out / "b-").string()}});
    pid_t built = bibtex_child(0);
    ASSERT_NE(built, 0);
    s.send(json{{"id", 3}, {"op", "nothing"}, {"main", main}, {"text", ""}});
    EXPECT_EQ(s.reply_within(patience), json::parse(R"({"error":"unknown op","id":3,"ok":false})"));
    s.send(json{{"id", 4}, {"op", "stop"}, {"main", ""}, {"text", ""}});
    EXPECT_EQ(s.reply_within(patience), json::parse(R"({"id":2,"ok":false})"));

    // The run a request interrupts goes on afterwards with the same child.
    s.send(json{{"id", 5}, {"op", "learn"}, {"main", main}, {"text", document("slow")}});
    pid_t working = bibtex_child(built);
    ASSERT_NE(working, 0);
    // The learn, overtaken before its text has settled (by the request that
    // waited its while behind it), is refused, and the request is answered.
    // Which comes first is the learn's timing: one still converting a page
    // when the request comes has not stood still, and is refused only once
    // the request has had its answer.
    s.send(json{{"id", 6}, {"op", "nothing"}, {"main", main}, {"text", ""}});
    std::set<std::string> answered{s.reply_within(patience).dump(), s.reply_within(patience).dump()};
    EXPECT_EQ(answered, (std::set<std::string>{R"({"id":5,"ok":false})", R"({"error":"unknown op","id":6,"ok":false})"}));
    EXPECT_EQ(bibtex_child(built), working);

    // The end of the input, while a BibTeX child works for the learn.
    s.child.close_input();
    EXPECT_TRUE(eventually([&] { return state_of(s.pid) == 'Z'; }, patience));
    for (const char* name : {"refs.bib", "loop.bst", "slow.bst"}) fs::remove(project / name);
    finish();
}

// Processor time of a process in clock ticks (0 once it is gone).
long cpu_ticks(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long utime = 0;
    for (int i = 3; i <= 14 && rest >> field; i++)
        if (i == 14) utime = std::stol(field);
    return utime;
}

// A BibTeX child killed while it works (as the system does when memory
// runs short): a run that did not finish is an error with its reason. A
// live session keeps its last good bibliography and says why; a build
// fails. The style counts for the better part of a minute, so the child is
// at work for long after the test finds it so. (What follows a killed run, and a
// database saved while the child works, is in the live session's tests,
// which act at a point they observe.)
TEST_F(ServeFaults, a_bibtex_child_killed_at_work_keeps_the_last_bibliography_or_fails_a_build) {
    Served& s = *server;
    const std::string text = replaced(kCiting, "\\include{chap}\n", "");
    const std::string cited = replaced(replaced(text, "\\cite{one}", "\\cite{one,three}"), "{plain}", "{endless}");
    std::string endless = slow_plain_style(10000000);
    std::size_t slow = endless.find("EXECUTE{slow}\n");
    for (int i = 0; i < 60; i++) endless.insert(slow, "EXECUTE{slow}\n");
    std::ofstream(project / "endless.bst") << endless;
    std::ofstream(project / "refs.bib") << kBooks;
    // Kills the BibTeX child once it is at work on the style, long past
    // its start and the reading of its files.
    auto kill_bibtex = [&] {
        pid_t child = 0;
        eventually([&] {
            for (const auto& [pid, cmd] : group_members(s.pid))
                if (cmd.find("--bibtex") != std::string::npos && cpu_ticks(pid) >= 50) child = pid;
            return child != 0;
        });
        if (child != 0) ::kill(child, SIGKILL);
        return child != 0;
    };
    const json killed = json::array({json{{"column", nullptr},
                                          {"file", nullptr},
                                          {"line", nullptr},
                                          {"message", "BibTeX ended before it finished: it was killed or crashed"},
                                          {"severity", "error"}}});
    s.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", text}});
    ASSERT_EQ(s.reply_within(std::chrono::seconds(300))["ok"], true);
    s.send(json{{"id", 2},
                {"op", "compile"},
                {"main", main},
                {"text", cited},
                {"out", (out / "c-").string()},
                {"complete", true},
                {"settled", true}});
    ASSERT_TRUE(kill_bibtex());
    json settled = s.reply_within(std::chrono::seconds(300));
    ASSERT_EQ(settled["ok"], true) << settled.dump();
    ASSERT_TRUE(settled.contains("pdf")) << settled.dump();
    // The bibliography learned stays: the new citation shows [?].
    std::string shown = pdf_text(settled["pdf"].get<std::string>());
    EXPECT_NE(shown.find("First Book"), std::string::npos) << shown;
    EXPECT_NE(shown.find("[1, ?]"), std::string::npos) << shown;
    EXPECT_EQ(settled["diagnostics"], killed) << settled.dump();

    // The learned text again: the session settles on it and its style, and
    // no child of the endless style is left at work.
    s.send(json{{"id", 3}, {"op", "learn"}, {"main", main}, {"text", text}});
    ASSERT_EQ(s.reply_within(std::chrono::seconds(300))["ok"], true);
    s.send(json{{"id", 4}, {"op", "build"}, {"main", main}, {"text", cited}, {"out", (out / "b-").string()}});
    ASSERT_TRUE(kill_bibtex());
    json built = s.reply_within(std::chrono::seconds(300));
    EXPECT_EQ(built["ok"], false) << built.dump();
    EXPECT_TRUE(built["pdf"].is_null());
    bool said = false;
    for (const auto& d : built["diagnostics"])
        said |= d["severity"] == "error" && d["message"] == killed[0]["message"];
    EXPECT_TRUE(said) << built["diagnostics"].dump(2);
    for (const char* name : {"refs.bib", "endless.bst"}) fs::remove(project / name);
    finish();
}

// A PDF goes in place of whatever its name held: a link there (a cloned
// project can carry one, pointing at a source) is replaced, and what it
// pointed at stays as it was. Alike for a build and for a compile.
TEST_F(ServeFaults, pdfs_replace_links_instead_of_writing_through_them) {
    Served& s = *server;
    // The named file now holds a PDF of its own; the link's target is
    // untouched.
    auto replaced_link = [&](const std::string& pdf) {
        EXPECT_FALSE(fs::is_symlink(pdf)) << pdf;
        EXPECT_EQ(slurp(pdf).substr(0, 5), "%PDF-") << pdf;
        EXPECT_TRUE(slurp(project / "main.tex") == kDocument) << "main.tex was written through " << pdf;
    };
    fs::create_symlink("../doc/main.tex", out / "1.pdf");
    s.send(json{{"id", 1}, {"op", "build"}, {"main", main}, {"text", kDocument}, {"out", (out / "").string()}});
    json built = s.reply();
    EXPECT_EQ(built["ok"], true) << built.dump();
    replaced_link((out / "1.pdf").string());

    s.send(json{{"id", 2}, {"op", "learn"}, {"main", main}, {"text", kDocument}});
    EXPECT_EQ(s.reply()["ok"], true);
    std::string edited = replaced(kDocument, "Beta text", "Gamma text");
    // The second compile of the same text waits for the whole pass, so that
    // its reply lists the edited page again and writes its PDF anew.
    auto compile = [&](uint64_t id) {
        json request{{"id", id}, {"op", "compile"}, {"main", main}, {"text", edited}, {"out", (out / "c-").string()}};
        if (id == 4) request["complete"] = true;
        s.send(request);
        json r = s.reply();
        EXPECT_EQ(r["ok"], true) << r.dump();
        return r.value("pdf", std::string());
    };
    std::string pdf = compile(3);
    ASSERT_FALSE(pdf.empty());
    fs::remove(pdf);
    fs::create_symlink(project / "main.tex", pdf);
    EXPECT_EQ(compile(4), pdf);
    replaced_link(pdf);
    finish();
}

// A PDF whose name is as long as a name gets (the editor's "out" with 77
// CJK characters) is written like any other, and what a killed server left
// beside its PDFs goes with the first PDF a server writes into that folder,
// by the rule the compilers follow in theirs: only temporaries of ours
// whose process is gone. The folder is cleaned once, not for every PDF.
TEST_F(ServeFaults, long_pdf_names_are_written_and_a_killed_servers_leftovers_go) {
    Served& s = *server;
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    auto leave = [&](const std::string& name) {
        std::ofstream(out / name) << "%PDF-1.5 cut short";
        struct timespec an_hour_ago[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (out / name).c_str(), an_hour_ago, 0), 0);
    };
    auto ours = [](long pid, const std::string& letters) {
        return ".b-1.pdf.part-q8Ovx3-" + std::to_string(pid) + "-" + letters;
    };
    const std::string killed = ours(gone, "Ab3xYz"), running = ours(::getpid(), "Ab3xYz");
    const std::string chosen = ".b-1.pdf.part-" + std::to_string(gone) + "-backup";
    for (const auto& name : {killed, running, chosen}) leave(name);

    std::string prefix;
    for (int i = 0; i < 77; i++) prefix += "\xe6\x96\x87"; // 文
    prefix += "-";
    s.send(json{{"id", 1}, {"op", "build"}, {"main", main}, {"text", kDocument}, {"out", (out / prefix).string()}});
    json built = s.reply();
    ASSERT_EQ(built["ok"], true) << built.dump();
    const std::string pdf = prefix + "1.pdf";
    ASSERT_EQ(pdf.size(), 237u);
    EXPECT_EQ(built["pdf"], (out / pdf).string());
    EXPECT_EQ(slurp(out / pdf).substr(0, 5), "%PDF-");
    EXPECT_FALSE(fs::exists(out / killed));
    EXPECT_TRUE(fs::exists(out / running));
    EXPECT_TRUE(fs::exists(out / chosen));

    const std::string later = ours(gone, "Cd4eFg");
    leave(later);
    s.send(json{{"id", 2}, {"op", "build"}, {"main", main}, {"text", kDocument}, {"out", (out / "b-").string()}});
    EXPECT_EQ(s.reply()["ok"], true);
    EXPECT_TRUE(fs::exists(out / later)) << "the folder was cleaned again";
    finish();
}

// A child that stops answering never holds the server: every TeX engine
// process (the paused snapshots, their spare copies and the engine), and
// then every converter process, is stopped from outside after a keystroke.
// The next keystroke is answered with its pages all the same, and so is the
// one after it; each stopped process the server met is ended, not left
// stopped.
TEST_F(ServeFaults, a_child_that_stops_answering_is_ended_and_replaced) {
    Served& s = *server;
    s.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", kDocument}});
    EXPECT_EQ(s.line(), "{\"id\":1,\"learned\":" + std::to_string(std::strlen(kDocument)) + ",\"ok\":true}");
    uint64_t id = 2;
    // Whether the keystroke was answered with the changed page.
    auto keystroke = [&](const std::string& word) {
        std::string text = replaced(kDocument, "Beta text", word + " text");
        s.send(json{{"id", id}, {"op", "compile"}, {"main", main}, {"text", text}, {"out", (out / "c-").string()}});
        json r = s.reply_within(std::chrono::seconds(60));
        bool answered =
            r.is_object() && r.value("id", uint64_t(0)) == id++ && r.value("ok", false) && r.contains("pdf");
        EXPECT_TRUE(answered) << r.dump();
        if (answered) {
            EXPECT_NE(pdf_text(r["pdf"].get<std::string>()).find(word + " text"),
                      std::string::npos);
        }
        return answered;
    };
    ASSERT_TRUE(keystroke("Gamma"));
    const struct {
        const char* what;
        bool converter;
        const char* next;
        const char* after;
    } cases[] = {{"TeX engine", false, "Delta", "Epsilon"}, {"converter", true, "Zeta", "Theta"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<pid_t> stopped;
        for (const auto& [pid, cmd] : group_members(s.pid))
            if (cmd.find("emberset") != std::string::npos && (cmd.find("--pdf") != std::string::npos) == c.converter)
                if (::kill(pid, SIGSTOP) == 0) stopped.push_back(pid);
        ASSERT_FALSE(stopped.empty());
        ASSERT_TRUE(keystroke(c.next));
        ASSERT_TRUE(keystroke(c.after));
        for (pid_t pid : stopped)
            EXPECT_TRUE(eventually([&] { return state_of(pid) != 'T'; }, std::chrono::seconds(10))) << pid;
    }
    finish();
}

// An engine that waits in the system for something other than the server
// is waited for, up to the wait limit, and the reply then says what it
// waited for: here fontconfig's cache lock, held by another process (as a
// running `fc-cache` holds it) while a font folder needs rescanning, which
// every new engine of a document that names a font waits for. No second
// engine is tried for the request; once the lock is free, the next request
// is served.
TEST_F(ServeFaults, an_engine_waiting_for_a_lock_is_waited_for_and_says_so) {
    fs::path fonts = work / "fonts", caches = work / "font-caches", config = work / "fonts.conf";
    fs::create_directories(fonts);
    fs::create_directories(caches);
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<fontconfig>\n<dir>" << fonts.string() << "</dir>\n<cachedir>"
                          << caches.string() << "</cachedir>\n</fontconfig>\n";
    server.reset();
    env["FONTCONFIG_FILE"] = config.string();
    env["SWIFTLEAF_WAIT_LIMIT"] = "2.5";
    server = std::make_unique<Served>(env, work / "err");
    Served& s = *server;
    const std::string named = replaced(kDocument, "Alpha text", "{\\font\\x=\"No Such Sans\" Alpha} text");
    // The first engine scans the font folder and writes its cache.
    s.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", named}});
    EXPECT_EQ(s.line(), "{\"id\":1,\"learned\":" + std::to_string(named.size()) + ",\"ok\":true}");
    fs::path cache;
    for (const auto& e : fs::directory_iterator(caches))
        if (e.path().filename().string().find(".cache-") != std::string::npos) cache = e.path();
    ASSERT_FALSE(cache.empty()) << "fontconfig wrote no cache";
    // The folder changes after its cache was written, and the cache is
    // locked while it is rescanned.
    struct timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, fonts.c_str(), later, 0), 0);
    int lock = ::open(cache.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(lock, F_SETLK, &whole), 0);

    const std::string waited = "the TeX engine waited 2.5 s for a lock on " + cache.string() + " and was ended";
    // A learn of another main file (a new engine) and a build.
    const std::string other = (project / "other.tex").string();
    s.send(json{{"id", 2}, {"op", "learn"}, {"main", other}, {"text", named}});
    json learned = s.reply();
    EXPECT_EQ(learned["id"], 2);
    EXPECT_EQ(learned["ok"], false) << learned.dump();
    EXPECT_EQ(learned["error"], waited) << learned.dump();
    s.send(json{{"id", 3}, {"op", "build"}, {"main", main}, {"text", named}, {"out", (out / "b-").string()}});
    json built = s.reply();
    EXPECT_EQ(built["id"], 3);
    EXPECT_EQ(built["ok"], false) << built.dump();
    bool said = false;
    for (const auto& d : built["diagnostics"]) said |= d["severity"] == "error" && d["message"] == waited;
    EXPECT_TRUE(said) << built["diagnostics"].dump(2);

    ::close(lock); // the lock goes with it
    s.send(json{{"id", 4}, {"op", "learn"}, {"main", other}, {"text", named}});
    EXPECT_EQ(s.line(), "{\"id\":4,\"learned\":" + std::to_string(named.size()) + ",\"ok\":true}");
    finish();
}

// Project files far larger than anything worth holding (2 GiB each,
// sparse: a text file whose first line the document reads, and a picture
// whose few bytes of image lie at its start) cost the server what the
// engines read of them: it answers, the picture is in the PDF, and its
// memory stays far below either file's size. A change of a file is still
// seen: the next learn starts over, and the pages show the new line.
TEST_F(ServeFaults, huge_project_files_are_read_as_far_as_the_engines_read_them) {
    Served& s = *server;
    constexpr uint64_t kHuge = uint64_t(2) << 30;
    auto write_huge = [&](const std::string& name, const std::string& start) {
        {
            std::fstream f(project / name, std::ios::in | std::ios::out | std::ios::binary);
            if (!f) f.open(project / name, std::ios::out | std::ios::binary);
            f << start;
        }
        fs::resize_file(project / name, kHuge);
    };
    using namespace std::string_literals;
    // An 8 by 8 red PNG.
    const std::string png =
        "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x08\0\0\0\x08\x08\x02\0\0\0\x4b\x6d\x29\xdc\0\0\0\x12IDATx"
        "\x9c\x63\xf8\xcf\xc0\x80\x15\x61\x17\x1d\xb4\x12\0\x28\xff\x3f\xc1\x6e\xec\xdf\x61\0\0\0\0IEND\xae"
        "\x42\x60\x82"s;
    write_huge("pic.png", png);
    write_huge("big.dat", "first line\n");
    const std::string text = replaced(kDocument, "Alpha text",
                                      "\\newread\\big\\openin\\big=big.dat \\read\\big to\\line\\closein\\big "
                                      "Alpha \\line\\ text \\XeTeXpicfile \"pic.png\" width 1cm");
    auto compile = [&](uint64_t id, const std::string& word) {
        s.send(json{{"id", id},
                    {"op", "compile"},
                    {"main", main},
                    {"text", replaced(text, "Alpha", word)},
                    {"out", (out / "c-").string()}});
        json r = s.reply_within(std::chrono::seconds(120));
        if (!r.is_object() || !r.contains("pdf")) {
            ADD_FAILURE() << "no PDF: " << r.dump();
            return std::string();
        }
        EXPECT_EQ(r.value("ok", false), true) << r.dump();
        std::string pdf = r["pdf"].get<std::string>();
        EXPECT_NE(sh("pdfimages -list " + shell_quote(pdf)).out.find("     8     8  rgb "), std::string::npos);
        return pdf_text(pdf);
    };

    s.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", text}});
    EXPECT_EQ(s.reply_within(std::chrono::seconds(120)),
              json::parse("{\"id\":1,\"learned\":" + std::to_string(text.size()) + ",\"ok\":true}"));
    EXPECT_NE(compile(2, "Omega").find("Omega first line text"), std::string::npos);

    write_huge("big.dat", "second line\n");
    s.send(json{{"id", 3}, {"op", "learn"}, {"main", main}, {"text", replaced(text, "Alpha", "Omega")}});
    EXPECT_EQ(s.reply_within(std::chrono::seconds(120))["id"], 3);
    EXPECT_NE(compile(4, "Sigma").find("Sigma second line text"), std::string::npos);

    // Generous: the server needs a fraction of this for the document.
    uint64_t peak = test_support::status_kib(s.pid, "VmHWM").value_or(0) * 1024;
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, kHuge / 2) << "the server held a file";
    fs::remove(project / "big.dat");
    fs::remove(project / "pic.png");
    finish();
}

// From a build tree, with no setting naming the outside compiler or the
// engine, the server finds both in the tree, builds, learns, and has the
// compiler fetch what the cache lacks; a compiler that cannot be started is
// named once in the build's diagnostics.
TEST_F(ServeFaults, builds_from_the_build_tree_fetching_what_the_cache_lacks) {
    server.reset();
    // A cache of its own, holding only what the shared one's document
    // needed: the larger type and xcolor need files nobody fetched yet.
    fs::path cache = work / "cache";
    fs::copy(fs::path(bin()) / "serve-cache", cache, fs::copy_options::recursive);
    fs::remove(cache / "fill.lock");
    const std::string text = replaced(replaced(kDocument, "{article}", "[12pt]{article}\n\\usepackage{xcolor}"),
                                      "Beta text", "\\textcolor{blue}{Beta} text");
    // The data directory of the digest the cache names now: a build tree
    // that served another TeX data directory before keeps that one's too.
    std::vector<fs::path> data_dirs;
    for (auto& e : fs::directory_iterator(cache / "bundles" / "hashes")) {
        if (e.path().extension() == ".lock") continue;
        std::ifstream in(e.path());
        std::string digest;
        in >> digest;
        data_dirs.push_back(cache / "bundles" / "data" / digest);
    }
    ASSERT_EQ(data_dirs.size(), 1u);
    ASSERT_TRUE(fs::is_directory(data_dirs[0])) << data_dirs[0];
    ASSERT_FALSE(fs::exists(data_dirs[0] / "size12.clo"));
    std::map<std::string, std::string> env{{"ORVANITE_BUNDLE_DIR", std::getenv("ORVANITE_TEXDATA")},
                                           {"ORVANITE_CACHE_DIR", cache.string()},
                                           {"XDG_CONFIG_HOME", (work / "config").string()},
                                           {"SWIFTLEAF_CACHE", (work / "tool").string()},
                                           {"SOURCE_DATE_EPOCH", kSourceDateEpoch}};

    const std::string missing = (work / "no-such-orvanite").string();
    env["VELOTYPE_ORVANITE_BIN"] = missing;
    server = std::make_unique<Served>(env, work / "err");
    server->send(json{{"id", 1}, {"op", "build"}, {"main", main}, {"text", text}, {"out", (out / "b-").string()}});
    json failed = server->reply();
    EXPECT_EQ(failed["ok"], false) << failed.dump();
    int named = 0;
    for (const auto& d : failed["diagnostics"])
        if (d["message"].get<std::string>().find("`" + missing + "`") != std::string::npos) {
            named++;
            EXPECT_EQ(d["severity"], "error");
        }
    EXPECT_EQ(named, 1) << failed["diagnostics"].dump(2) << failed["log"].get<std::string>();
    EXPECT_EQ(server->finish(), 0);

    env.erase("VELOTYPE_ORVANITE_BIN");
    server = std::make_unique<Served>(env, work / "err");
    Served& s = *server;
    s.send(json{{"id", 2}, {"op", "build"}, {"main", main}, {"text", text}, {"out", (out / "b-").string()}});
    json built = s.reply();
    ASSERT_EQ(built["ok"], true) << built.dump(2);
    for (const auto& d : built["diagnostics"]) EXPECT_NE(d["severity"], "error") << d.dump();
    Shell check = sh("qpdf --check " + shell_quote(out / "b-2.pdf"));
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(pdf_text(out / "b-2.pdf").find("Beta text"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(data_dirs[0] / "size12.clo"));
    s.send(json{{"id", 3}, {"op", "learn"}, {"main", main}, {"text", text}});
    EXPECT_EQ(s.line(), "{\"id\":3,\"learned\":" + std::to_string(text.size()) + ",\"ok\":true}");
    // The fetch's own output stays out of the server's.
    EXPECT_EQ(slurp(work / "err"), "");
    finish();
}

// Variants of the served document for the scheduler's checks: a page that
// takes TeX a while, a loop that ships no page, one that ships pages for
// ever, and a bibliography whose style works for a while.
const std::string kHeavy = replaced(kDocument, "Beta text on the second page.\n",
                                    "Beta text on the second page.\n\\newcount\\n\\loop\\ifnum\\n<40000 "
                                    "\\setbox0\\hbox{x}\\advance\\n by 1 \\repeat\n");
const std::string kLooping =
    replaced(kDocument, "Beta text on the second page.\n", "Beta text on the second page.\n\\def\\a{\\a}\\a\n");
const std::string kEndlessPages = replaced(kDocument, "Beta text on the second page.\n",
                                           "Beta text on the second page.\n\\loop Page.\\newpage\\iftrue\\repeat\n");
const std::string kSlowBibliography = replaced(
    kDocument, "\\end{document}\n", "\\cite{one}\\bibliographystyle{slow}\\bibliography{refs}\n\\end{document}\n");

// Requests held behind a learn wait for it no longer than the learn's
// patience, whatever the learn does: a document that ships pages for ever,
// one that loops without a page, and a stop alone behind it all have the
// learn refused once it stands still for its patience. The keystroke
// behind it is answered against the pages learned before, or (when the
// learn was still reading as the keystroke's patience ran out) refused
// first, and the next one is.
TEST_F(ServeFaults, a_learn_keeps_the_requests_behind_it_no_longer_than_its_patience) {
    impatient("0.5", "1");
    Served& s = *server;
    s.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", kDocument}});
    ASSERT_EQ(s.reply_within(std::chrono::seconds(60))["ok"], true);
    uint64_t id = 1;
    const struct {
        const char* what;
        const std::string& text;
        bool keystroke; // else a stop alone
    } cases[] = {
        {"pages for ever, then the keystroke that mends it", kEndlessPages, true},
        {"a loop without pages, then the keystroke that mends it", kLooping, true},
        {"pages for ever, then a stop", kEndlessPages, false},
    };
    auto compile = [&](uint64_t n) {
        return json{{"id", n}, {"op", "compile"}, {"main", main}, {"text", kDocument}, {"out", (out / "k-").string()}};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t learn = ++id, key = ++id;
        s.send(json{{"id", learn}, {"op", "learn"}, {"main", main}, {"text", c.text}});
        if (c.keystroke) s.send(compile(key));
        else s.send(json{{"id", key}, {"op", "stop"}, {"main", ""}, {"text", ""}});
        json first = s.reply_within(std::chrono::seconds(60));
        if (!c.keystroke) {
            EXPECT_EQ(first, json({{"id", learn}, {"ok", false}}));
            continue;
        }
        json second = s.reply_within(std::chrono::seconds(60));
        json reply = first["id"] == learn ? second : first;
        EXPECT_EQ(first["id"] == learn ? first : second, json({{"id", learn}, {"ok", false}}));
        if (reply == json({{"id", key}, {"ok", false}})) {
            key = ++id;
            s.send(compile(key));
            reply = s.reply_within(std::chrono::seconds(60));
        }
        EXPECT_EQ(reply["id"], key) << reply.dump();
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_EQ(reply["compile"], 1) << reply.dump();
    }
    finish();
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// What the server's trace reports in lines that start with `prefix`: the
// numbers of each such line, in order.
std::vector<std::vector<uint64_t>> traced_figures(const std::string& trace, const std::string& prefix) {
    std::vector<std::vector<uint64_t>> lines;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::vector<uint64_t> figures;
        for (std::size_t i = prefix.size(); i < line.size();) {
            if (!std::isdigit(static_cast<unsigned char>(line[i]))) {
                i++;
                continue;
            }
            std::size_t end = line.find_first_not_of("0123456789", i);
            // A figure past 64 bits (a count that ran below zero) reads as
            // the largest one, for the checks to report.
            uint64_t figure = 0;
            const char* last = end == std::string::npos ? line.data() + line.size() : line.data() + end;
            if (std::from_chars(line.data() + i, last, figure).ec != std::errc{}) figure = UINT64_MAX;
            figures.push_back(figure);
            i = end == std::string::npos ? line.size() : end;
        }
        lines.push_back(std::move(figures));
    }
    return lines;
}

// A learn of a document that ships pages for ever holds no more of the
// server's memory than one pass may (counting what the server keeps of
// every page): the pass is stopped there, as the server's
// trace of what the pass held shows, and a settled compile of the text
// says why. Once a one-page document is learned after it, the idle server
// gives the freed memory back to the system, as its trace shows. The
// allocator is set to keep what is freed, as a long-lived server's does
// once its thresholds have grown (the sanitizer's allocator keeps it
// anyway, so there only the bound is checked, and a smaller one: the
// check of the memory given back needs more than is worth trimming).
TEST_F(ServeFaults, an_endless_learn_holds_bounded_memory_and_gives_it_back) {
    server.reset();
    auto bounded = env;
    const std::string mib = kAddressSanitizer ? "8" : "16";
    bounded["SWIFTLEAF_PASS_MEMORY"] = mib;
    bounded["SWIFTLEAF_LEARN_PATIENCE"] = "0.5";
    bounded["SWIFTLEAF_TRACE"] = "1";
    bounded["GLIBC_TUNABLES"] = "glibc.malloc.trim_threshold=4294967295:glibc.malloc.mmap_threshold=33554432";
    server = std::make_unique<Served>(bounded, work / "err");
    Served& s = *server;
    s.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", kDocument}});
    ASSERT_EQ(s.reply_within(std::chrono::seconds(60))["ok"], true);
    s.send(json{{"id", 2}, {"op", "learn"}, {"main", main}, {"text", kEndlessPages}});
    s.send(json{{"id", 3}, {"op", "stop"}, {"main", ""}, {"text", ""}});
    EXPECT_EQ(s.reply_within(std::chrono::seconds(60)), json({{"id", 2}, {"ok", false}}));
    s.send(json{{"id", 4},
                {"op", "compile"},
                {"main", main},
                {"text", kEndlessPages},
                {"out", (out / "k-").string()},
                {"complete", true},
                {"settled", true}});
    json stopped = s.reply_within(std::chrono::seconds(240));
    EXPECT_EQ(stopped["ok"], false) << stopped.dump();
    EXPECT_NE(stopped.value("error", "").find("more than " + mib + " MiB in one pass"), std::string::npos) << stopped.dump();
    // Bytes written, bytes kept of its pages, the bound: what the pass held
    // is within the bound, give or take what the reader keeps of the last
    // write it took.
    auto passes = traced_figures(slurp(work / "err"), "trace: pass stopped");
    ASSERT_FALSE(passes.empty()) << slurp(work / "err");
    for (const auto& p : passes) {
        ASSERT_EQ(p.size(), 3u);
        EXPECT_GT(p[1], 0u);
        EXPECT_LE(p[0] + p[1], p[2] + p[2] / 8) << p[0] << " written, " << p[1] << " kept of " << p[2];
    }
    s.send(json{{"id", 5}, {"op", "learn"}, {"main", main}, {"text", kDocument}});
    ASSERT_EQ(s.reply_within(std::chrono::seconds(60))["ok"], true);
    if (!kAddressSanitizer) {
        // Heap bytes free, resident bytes before and after giving them back.
        std::vector<std::vector<uint64_t>> idle;
        EXPECT_TRUE(eventually([&] {
            idle = traced_figures(slurp(work / "err"), "trace: idle with");
            return !idle.empty();
        }, std::chrono::seconds(30)))
            << slurp(work / "err");
        for (const auto& i : idle) {
            ASSERT_EQ(i.size(), 3u);
            EXPECT_LE(i[2] + i[0] / 2, i[1]) << i[0] << " free, resident " << i[1] << " then " << i[2];
        }
    }
    finish();
}

// Under a limit on the address space too low for the work, the server and
// its engines say that memory ran out, whichever of them the system
// refused (the server reading the support files' index, TeX in the engine
// child): every request is answered so, never with a cause that is not the
// one (a format that exists said missing, a TeX error the document does
// not have), and the server goes on to the next request and ends when its
// input does. The sanitizer maps more address space than these limits.
TEST_F(ServeFaults, under_a_memory_limit_every_request_is_answered_that_memory_ran_out) {
    if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer maps more address space than these limits; the gcc build runs this";
    int limited = 0;
    for (int mib : {56, 64, 72, 120, 200, 320}) {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        server = std::make_unique<Served>(env, work / "err", mib);
        Served& s = *server;
        for (uint64_t id : {1, 2}) {
            s.send(json{{"id", id}, {"op", "learn"}, {"main", main}, {"text", std::string(kDocument) + (id == 1 ? "" : "%\n")}});
            json r = s.reply_within(std::chrono::seconds(60));
            ASSERT_TRUE(r.is_object()) << "the server ended: " << slurp(work / "err");
            EXPECT_EQ(r.value("id", 0u), id) << r.dump();
            if (r.value("ok", false)) continue;
            limited++;
            EXPECT_TRUE(r.value("error", "").starts_with("out of memory")) << r.dump();
        }
        EXPECT_EQ(s.finish(), 0) << slurp(work / "err");
    }
    EXPECT_GT(limited, 0) << "no limit was too low for the work";
}

// A long document is learned however long that takes, while a request
// behind its learn is answered once it has waited the learn's patience: a
// keystroke is refused unstarted, the learn goes on and is answered when
// its pages are ready, and the next keystroke is compared with them. A
// learn done within the patience (a fast machine) is answered first and
// the keystroke behind it is compared with its pages.
TEST_F(ServeFaults, a_long_document_is_learned_while_the_keystroke_behind_it_is_answered) {
    // The learn moves on when TeX reads more of the text or a page is
    // converted: its patience outlasts the longest still stretch (the end
    // of a pass, a process without the processor) of a busy machine, while
    // the whole document still takes longer on most.
    impatient("5", "1");
    Served& s = *server;
    std::string pages;
    const std::string words = " Words that fill the page of a long document, set in lines and broken into them.";
    for (int i = 1; i <= 1200; i++) pages += "Page " + std::to_string(i) + words + words + words + "\n\n\\newpage\n";
    const std::string long_text = replaced(kDocument, "Beta text on the second page.\n", pages);
    const std::string typed = replaced(long_text, "Alpha text", "Alpha typed text");
    auto compile = [&](uint64_t id, const std::string& text) {
        return json{{"id", id}, {"op", "compile"}, {"main", main}, {"text", text}, {"out", (out / "k-").string()}};
    };
    s.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", long_text}});
    s.send(compile(2, typed));
    json first = s.reply_within(std::chrono::seconds(300));
    const json learned_reply = {{"id", 1}, {"learned", long_text.size()}, {"ok", true}};
    json key;
    if (first["id"] == 2) {
        EXPECT_EQ(first, json({{"id", 2}, {"ok", false}}));
        EXPECT_EQ(s.reply_within(std::chrono::seconds(300)), learned_reply);
        s.send(compile(3, typed));
        key = s.reply_within(std::chrono::seconds(60));
    } else {
        EXPECT_EQ(first, learned_reply);
        key = s.reply_within(std::chrono::seconds(60));
        EXPECT_EQ(key["id"], 2) << key.dump();
    }
    EXPECT_EQ(key["ok"], true) << key.dump();
    EXPECT_EQ(key["compile"], 1) << key.dump();
    ASSERT_TRUE(key.contains("pdf")) << key.dump();
    EXPECT_NE(pdf_text(key["pdf"].get<std::string>()).find("Alpha typed text"), std::string::npos);
    finish();
}

// A settled compile held behind a learn is overtaken by the keystroke held
// behind it, as it is by a keystroke read while it works: refused, and the
// keystroke answered at once. A settled compile with nothing behind it is
// answered with the settled pages.
TEST_F(ServeFaults, a_held_settled_compile_yields_to_the_keystroke_behind_it) {
    std::ofstream(project / "refs.bib") << kBooks;
    std::ofstream(project / "slow.bst") << slow_plain_style(2000000);
    // The learn of the slow bibliography must be answered before the
    // requests behind it however busy the machine: a patience it never
    // comes near (what happens when it does is the long document's case).
    impatient("120", "1");
    Served& s = *server;
    s.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", kDocument}});
    ASSERT_EQ(s.reply_within(std::chrono::seconds(60))["ok"], true);
    const std::string typed = replaced(kSlowBibliography, "Beta text", "Beta typed text");
    auto compile = [&](uint64_t id, const std::string& text, bool settled) {
        json r{{"id", id}, {"op", "compile"}, {"main", main}, {"text", text}, {"out", (out / "c-").string()}};
        if (settled) r["complete"] = r["settled"] = true;
        return r;
    };
    s.send(json{{"id", 2}, {"op", "learn"}, {"main", main}, {"text", kSlowBibliography}});
    s.send(compile(3, kSlowBibliography, true));
    s.send(compile(4, typed, false));
    EXPECT_EQ(s.reply_within(std::chrono::seconds(120))["id"], 2);
    EXPECT_EQ(s.reply_within(std::chrono::seconds(60)), json({{"id", 3}, {"ok", false}}));
    json key = s.reply_within(std::chrono::seconds(60));
    EXPECT_EQ(key["id"], 4) << key.dump();
    EXPECT_EQ(key["ok"], true) << key.dump();
    s.send(compile(5, typed, true));
    json settled = s.reply_within(std::chrono::seconds(120));
    EXPECT_EQ(settled["ok"], true) << settled.dump();
    ASSERT_TRUE(settled.contains("pdf")) << settled.dump();
    EXPECT_NE(pdf_text(settled["pdf"].get<std::string>()).find("First Book"), std::string::npos);
    fs::remove(project / "refs.bib");
    fs::remove(project / "slow.bst");
    finish();
}

// One server, two projects (two editor tabs): a compile of the main file
// that was not learned is refused with the reason and leaves the learned
// document as it was; a learn of it makes it the document. Buffers named
// as an editor names files (an absolute path inside the project,
// "./name") are typeset; one outside the project refuses the request.
TEST_F(ServeLive, a_second_document_and_buffers_named_by_path) {
    Served& s = *server;
    fs::path other = work / "other";
    fs::create_directories(other);
    std::ofstream(other / "main.tex") << kDocument;
    const std::string other_main = (other / "main.tex").string();
    const std::string with_chapter =
        replaced(kDocument, "Beta text on the second page.", "Beta text. \\input{chapter}");
    std::ofstream(project / "chapter.tex") << "Saved chapter.\n";
    // The project as its real path and through a linked folder.
    fs::create_directory_symlink(project, work / "linked");
    auto compile = [&](uint64_t id, const std::string& m, const std::string& text, json files) {
        return json{{"id", id},
                    {"op", "compile"},
                    {"main", m},
                    {"text", text},
                    {"files", files},
                    {"complete", true},
                    {"out", (out / "c-").string()}};
    };
    s.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", with_chapter}});
    ASSERT_EQ(s.reply_within(std::chrono::seconds(60))["ok"], true);
    const std::string refused = "not the learned document: learn this main file first";
    for (uint64_t id : {2, 3}) {
        s.send(compile(id, other_main, kDocument, json::object()));
        EXPECT_EQ(s.reply_within(std::chrono::seconds(60)), json({{"error", refused}, {"id", id}, {"ok", false}}));
    }
    const struct {
        std::string name;
        const char* shown; // null: refused
    } buffers[] = {
        {(project / "chapter.tex").string(), "Absolute buffer."},
        {"./chapter.tex", "Dotted buffer."},
        {"sub/../chapter.tex", "Stepped buffer."},
        {"../doc/chapter.tex", "Climbing buffer."},
        {(work / "linked" / "chapter.tex").string(), "Linked buffer."},
        {(other / "chapter.tex").string(), nullptr},
        {"../other/chapter.tex", nullptr},
        {"../chapter.tex", nullptr},
    };
    uint64_t id = 3;
    for (const auto& b : buffers) {
        SCOPED_TRACE(b.name);
        std::string text = b.shown ? b.shown : "Never typeset.";
        s.send(compile(++id, main, with_chapter, json{{b.name, text + "\n"}}));
        json reply = s.reply_within(std::chrono::seconds(60));
        EXPECT_EQ(reply["id"], id) << reply.dump();
        if (!b.shown) {
            EXPECT_EQ(reply, json({{"error", "the file " + b.name + " in \"files\" is not inside the project"},
                                   {"id", id},
                                   {"ok", false}}));
            continue;
        }
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        ASSERT_TRUE(reply.contains("pdf")) << reply.dump();
        EXPECT_NE(pdf_text(reply["pdf"].get<std::string>()).find(b.shown), std::string::npos);
    }
    // The learned document was never spoiled; a learn of the other file
    // makes it the document.
    s.send(compile(++id, main, with_chapter, json::object()));
    EXPECT_EQ(s.reply_within(std::chrono::seconds(60))["ok"], true);
    s.send(json{{"id", ++id}, {"op", "learn"}, {"main", other_main}, {"text", kDocument}});
    EXPECT_EQ(s.reply_within(std::chrono::seconds(60))["ok"], true);
    s.send(compile(++id, main, with_chapter, json::object()));
    EXPECT_EQ(s.reply_within(std::chrono::seconds(60)), json({{"error", refused}, {"id", id}, {"ok", false}}));
    fs::remove(project / "chapter.tex");
    finish();
}

// Prose of `count` words, a line of ten words each unless `one_line`.
std::string prose(int count, bool one_line) {
    static const char* const words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
    std::string out;
    for (int i = 0; i < count; i++) {
        if (i) out += (one_line || i % 10) ? " " : "\n";
        out += words[(i * 7 + i / 8) % 8];
    }
    return out + "\n";
}

// Keystrokes wherever the edited text lands: in an \include'd chapter the
// editor holds (named by a path through the project's parent), in a file
// read by its absolute path, and in the middle of a paragraph typed as one
// line that runs over pages. Each reply reaches the page that shows the
// change: the word typed is in its PDF, whose pages are the listed ones.
// The first compile after the learn, of the learned texts, shows nothing
// as changed. A superseded PDF goes, unless the author's own file has been
// renamed into its place: that one stays, also when the server ends.
TEST_F(ServeLive, keystroke_replies_reach_the_page_that_shows_the_change) {
    Served& s = *server;
    const std::string chapter = "\\section{Chapter}\n" + prose(900, false) + "\nChapter end.\n";
    const std::string paragraph = prose(1500, true);
    const std::string text = "\\documentclass{article}\n\\begin{document}\nFront.\n\n" + paragraph +
                             "\nAfter the paragraph.\n\\include{chap}\n\\input{" + (project / "tail").string() +
                             "}\n\\end{document}\n";
    std::ofstream(project / "chap.tex") << "Saved chapter.\n";
    std::ofstream(project / "tail.tex") << "Saved tail.\n";
    const std::string chap_name = "../" + project.filename().string() + "/chap.tex";
    s.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", text}, {"files", {{chap_name, chapter}}}});
    ASSERT_EQ(s.reply_within(std::chrono::seconds(120))["ok"], true);
    auto compile = [&](uint64_t id, const std::string& t, const json& files) {
        s.send(json{{"id", id}, {"op", "compile"}, {"main", main}, {"text", t}, {"files", files}, {"out", (out / "k-").string()}});
        return s.reply_within(std::chrono::seconds(120));
    };
    json same = compile(2, text, {{chap_name, chapter}});
    ASSERT_EQ(same["ok"], true) << same.dump();
    EXPECT_FALSE(same.contains("pdf")) << same.dump();
    for (const auto& p : same["pages"]) EXPECT_TRUE(p.contains("page")) << same.dump();
    const std::size_t middle = paragraph.find(' ', paragraph.size() / 2);
    const struct {
        const char* what;
        std::string text;
        json files;
        const char* word;
    } keys[] = {
        {"in the chapter", text, {{chap_name, replaced(chapter, "\nChapter end.", "\nChapter endXchapter.")}}, "endXchapter"},
        {"in the file read by its absolute path", text,
         {{chap_name, chapter}, {(project / "tail.tex").string(), "Sent Xtail.\n"}}, "Xtail"},
        {"inside the paragraph typed as one line",
         replaced(text, paragraph, paragraph.substr(0, middle) + " Xmiddle" + paragraph.substr(middle)),
         {{chap_name, chapter}}, "Xmiddle"},
    };
    uint64_t id = 3;
    std::vector<std::pair<std::string, std::size_t>> pdfs; // every PDF named, with its pages
    std::string authors; // the first reply's PDF, replaced by a file of the author's
    for (const auto& k : keys) {
        SCOPED_TRACE(k.what);
        json reply = compile(id++, k.text, k.files);
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        ASSERT_TRUE(reply.contains("pdf")) << reply.dump();
        const std::string pdf = reply["pdf"].get<std::string>();
        // A PDF stays until a newer one holds all of its pages.
        for (const auto& [name, pages] : pdfs) {
            if (name == pdf) continue;
            EXPECT_EQ(fs::exists(name), name == authors || pages > reply["pages"].size()) << name;
        }
        pdfs.emplace_back(pdf, reply["pages"].size());
        EXPECT_NE(pdf_text(pdf).find(k.word), std::string::npos) << reply.dump();
        std::string info = sh("pdfinfo " + shell_quote(pdf)).out;
        auto at = info.find("Pages:");
        ASSERT_NE(at, std::string::npos) << info;
        EXPECT_EQ(std::stoul(info.substr(at + 6)), reply["pages"].size()) << info;
        if (authors.empty()) {
            authors = pdf;
            std::ofstream(out / "mine.tmp") << "the author's";
            fs::rename(out / "mine.tmp", authors);
        }
    }
    fs::remove(project / "chap.tex");
    fs::remove(project / "tail.tex");
    finish();
    // The server removes the compile PDFs it wrote when it ends, and only
    // those.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
    EXPECT_EQ(slurp(authors), "the author's");
}

// A Beamer talk: a title frame, a frame of three overlays (text after a
// \pause, an item shown from the second, one from the third) and a last
// frame. A keystroke anywhere in the frame is answered with every overlay
// of it, each of which may show the typed text (here only the later ones
// do), and not with the frame after it.
TEST_F(ServeLive, keystrokes_in_a_beamer_frame_reply_with_every_overlay) {
    Served& s = *server;
    const std::string talk = "\\documentclass{beamer}\n\\begin{document}\n\\begin{frame}{Title}\nOpening.\n"
                             "\\end{frame}\n\\begin{frame}{Overlays}\nBefore the pause.\n\\pause\nAfter the pause.\n"
                             "\\begin{itemize}\n\\item First item\n\\item<2-> Second item\n\\item<3-> Third item\n"
                             "\\end{itemize}\n\\end{frame}\n\\begin{frame}{Last}\nClosing.\n\\end{frame}\n"
                             "\\end{document}\n";
    s.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", talk}});
    ASSERT_EQ(s.reply_within(std::chrono::seconds(120))["ok"], true);
    const struct {
        const char* what;
        const char* from;
        const char* to;
        const char* word;
    } keys[] = {
        {"after the pause", "After the pause.", "After the Xpause.", "Xpause"},
        {"in an item shown from the second overlay", "Second item", "Second Xitem", "Xitem"},
    };
    uint64_t id = 2;
    for (const auto& k : keys) {
        SCOPED_TRACE(k.what);
        s.send(json{{"id", id++}, {"op", "compile"}, {"main", main}, {"text", replaced(talk, k.from, k.to)},
                    {"out", (out / "k-").string()}});
        json reply = s.reply_within(std::chrono::seconds(120));
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_EQ(reply["pages"].size(), 4u) << reply.dump();
        ASSERT_TRUE(reply.contains("pdf")) << reply.dump();
        EXPECT_NE(pdf_text(reply["pdf"].get<std::string>()).find(k.word), std::string::npos) << reply.dump();
    }
    finish();
}

// Occurrences of `what` in `text`.
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
    return n;
}

// The first keystrokes after a learn of a twelve-page article, typed on
// its seventh page, resume near their edit (from the page of the edit or
// the one before; the server's trace tells), never from the first page:
// typed at once (sent behind the learn, served as soon as it is answered,
// before any background work) and after the warm pass that follows the
// learn has read the whole text (the server's debugging output tells).
// The trace of a pass a key resumed counts its time, CPU and faults from
// the resume, not from the start of the pass it replaced.
TEST_F(ServeLive, the_first_keystrokes_after_a_learn_resume_near_their_edit) {
    std::string text = "\\documentclass{article}\n\\begin{document}\n";
    for (int section = 1; section <= 12; section++) {
        text += "\\section{Part " + std::to_string(section) + "}\\label{s" + std::to_string(section) + "}\n\n";
        for (int paragraph = 0; paragraph < 6; paragraph++) text += prose(70, false) + "\n";
    }
    text += "\\end{document}\n";
    const std::string last_line = "read line " + std::to_string(std::count(text.begin(), text.end(), '\n')) + "\n";
    const std::size_t at = text.find("\\label{s8}") + 10;
    const struct {
        const char* what;
        bool after_warm_pass;
    } cases[] = {{"at once", false}, {"after the warm pass", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.reset();
        fs::remove(work / "err");
        auto traced = env;
        traced["SWIFTLEAF_TRACE"] = "1";
        traced["SWIFTLEAF_LIVEDEBUG"] = "1";
        server = std::make_unique<Served>(traced, work / "err");
        Served& s = *server;
        auto key = [&](uint64_t id, int typed) {
            s.send(json{{"id", id},
                        {"op", "compile"},
                        {"main", main},
                        {"text", text.substr(0, at) + std::string(typed, 'x') + text.substr(at)},
                        {"out", (out / "k-").string()}});
        };
        s.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", text}});
        auto first_key = std::chrono::steady_clock::now();
        if (!c.after_warm_pass) key(2, 1);
        ASSERT_EQ(s.reply_within(std::chrono::seconds(120))["ok"], true);
        if (c.after_warm_pass) {
            std::size_t read = occurrences(slurp(work / "err"), last_line);
            ASSERT_TRUE(eventually([&] { return occurrences(slurp(work / "err"), last_line) > read; }));
            first_key = std::chrono::steady_clock::now();
            key(2, 1);
        }
        EXPECT_EQ(s.reply_within(std::chrono::seconds(120))["ok"], true);
        // Every pass that ends from here began after the first key was sent.
        const std::size_t passes_before = occurrences(slurp(work / "err"), "trace: pass ");
        key(3, 2);
        EXPECT_EQ(s.reply_within(std::chrono::seconds(120))["ok"], true);
        // A keystroke's trace line may come a moment after its reply; it
        // names the snapshot's place between the two pages.
        EXPECT_TRUE(eventually([&] { return occurrences(slurp(work / "err"), "trace: keystroke ") >= 2; }));
        // The pass a key resumed ends in the background: its time, CPU and
        // faults are those of the copy, counted from its resume.
        std::vector<std::vector<uint64_t>> passes;
        EXPECT_TRUE(eventually([&] {
            passes = traced_figures(slurp(work / "err"), "trace: pass ");
            return passes.size() > passes_before;
        }));
        const double since_key =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first_key).count();
        for (std::size_t i = passes_before; i < passes.size(); i++) {
            // Pass number, wall ms (integer part), tenths, CPU ms, faults, ...
            ASSERT_GE(passes[i].size(), 5u);
            EXPECT_LE(static_cast<double>(passes[i][1]), since_key);
            EXPECT_LE(static_cast<double>(passes[i][3]), 4 * since_key);
            EXPECT_LT(passes[i][4], 10'000'000u);
        }
        std::istringstream err(slurp(work / "err"));
        std::size_t keys = 0;
        for (std::string line; std::getline(err, line);) {
            std::size_t from = 0, to = 0;
            auto traced_at = line.find(" from page ");
            auto to_at = traced_at == std::string::npos ? std::string::npos : line.find(" to ", traced_at);
            if (line.rfind("trace: keystroke", 0) != 0 || to_at == std::string::npos ||
                std::sscanf(line.c_str() + traced_at, " from page %zu", &from) != 1 ||
                std::sscanf(line.c_str() + to_at, " to %zu", &to) != 1)
                continue;
            keys++;
            EXPECT_GE(to, 5u) << line;
            EXPECT_GE(from + 1, to) << line;
        }
        EXPECT_EQ(keys, 2u);
    }
    finish();
}

// A keystroke's line of the server's trace: the page its engine typeset
// from (1-based) and the file and line of the snapshot it resumed.
struct Resumed {
    std::size_t page = 0;
    std::string file;
    uint64_t line = 0;
};

// The n-th keystroke's (1-based), once the server has written it: its
// trace line may come a moment after the reply.
std::optional<Resumed> resumed_by(const fs::path& err, std::size_t n) {
    std::string text;
    auto nth = [&] {
        text = slurp(err);
        std::size_t at = std::string::npos, count = 0;
        for (auto p = text.find("trace: keystroke "); p != std::string::npos; p = text.find("trace: keystroke ", p + 1))
            if (++count == n) at = p;
        return at;
    };
    if (!eventually([&] { return nth() != std::string::npos; })) return std::nullopt;
    std::size_t at = nth();
    std::string line = text.substr(at, text.find('\n', at) - at);
    auto from = line.find(" from page ");
    if (from == std::string::npos) return std::nullopt;
    Resumed r;
    r.page = std::stoul(line.substr(from + 11));
    auto open = line.find(" (", from);
    auto colon = line.rfind(':', line.find(") to "));
    if (open != std::string::npos && colon != std::string::npos && colon > open) {
        r.file = line.substr(open + 2, colon - open - 2);
        r.line = std::stoull(line.substr(colon + 1));
    }
    return r;
}

// The first keystroke after a learn, sent at once, on the first page or
// inside a paragraph that ships several pages at once (no read comes
// between those pages), resumes a snapshot the learn's last pass took at
// the start of the body, once the document has begun, or at the start of
// that paragraph: not in front of "\begin{document}", the last snapshot
// in front of either otherwise. Its PDF shows the word typed.
TEST_F(ServeLive, the_first_keystroke_on_the_first_pages_resumes_in_the_body) {
    const std::string head = "\\documentclass{article}\n\\begin{document}\n";
    const std::string lead = head + prose(80, false) + "\n" + prose(80, false) + "\n";
    const std::string pages = prose(3000, false);
    const std::string text = lead + pages + "\n" + prose(80, false) + "\n\\end{document}\n";
    auto line_of = [&](std::size_t at) { return static_cast<uint64_t>(std::count(text.begin(), text.begin() + at, '\n') + 1); };
    const struct {
        const char* what;
        std::size_t at;   // where the word is typed
        uint64_t resumed; // the line the snapshot resumed waits at
    } cases[] = {
        {"in the first paragraph", text.find(' ', head.size() + 40), line_of(head.size())},
        {"inside the paragraph of pages", lead.size() + pages.find(' ', pages.size() / 2), line_of(lead.size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Served& s = traced_server();
        s.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", text}});
        ASSERT_EQ(s.reply_within(std::chrono::seconds(120))["ok"], true);
        const std::string typed = text.substr(0, c.at) + " Xtyped" + text.substr(c.at);
        s.send(json{{"id", 2}, {"op", "compile"}, {"main", main}, {"text", typed}, {"out", (out / "k-").string()}});
        json reply = s.reply_within(std::chrono::seconds(120));
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        ASSERT_TRUE(reply.contains("pdf")) << reply.dump();
        EXPECT_NE(pdf_text(reply["pdf"].get<std::string>()).find("Xtyped"), std::string::npos);
        auto resumed = resumed_by(work / "err", 1);
        ASSERT_TRUE(resumed) << slurp(work / "err");
        EXPECT_EQ(resumed->file, "main.tex");
        EXPECT_EQ(resumed->line, c.resumed) << slurp(work / "err");
    }
    finish();
}

// A few lines that cost TeX milliseconds, nearer the last snapshot than
// the bytes that space an edit's snapshots (here a loop; in a document, a
// table of contents or a figure's code): the first keystroke after them
// takes a snapshot at the start of its line all the same, and the next
// keystroke resumes there instead of running them again.
TEST_F(ServeLive, a_keystroke_after_costly_lines_takes_a_snapshot_past_them) {
    Served& s = traced_server();
    const std::string head = "\\documentclass{article}\n\\newcount\\heavy\n\\begin{document}\nShort opening.\n\n";
    const std::string costly =
        "\\heavy=0 \\loop\\setbox0\\hbox{a box of words}\\advance\\heavy by 1 \\ifnum\\heavy<6000 \\repeat\n";
    const std::string text = head + costly + prose(80, false) + "\n" + prose(2000, false) + "\n\\end{document}\n";
    const std::size_t line = head.size() + costly.size();
    const auto line_no = static_cast<uint64_t>(std::count(text.begin(), text.begin() + line, '\n') + 1);
    s.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", text}});
    ASSERT_EQ(s.reply_within(std::chrono::seconds(120))["ok"], true);
    std::string typed = text;
    const std::size_t at = text.find(' ', line + 40);
    for (uint64_t key = 1; key <= 2; key++) {
        typed.insert(at, key == 1 ? " Xone" : " Xtwo");
        s.send(
            json{{"id", key + 1}, {"op", "compile"}, {"main", main}, {"text", typed}, {"out", (out / "k-").string()}});
        json reply = s.reply_within(std::chrono::seconds(120));
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        ASSERT_TRUE(reply.contains("pdf")) << reply.dump();
        EXPECT_NE(pdf_text(reply["pdf"].get<std::string>()).find(key == 1 ? "Xone" : "Xtwo"), std::string::npos);
    }
    auto first = resumed_by(work / "err", 1), second = resumed_by(work / "err", 2);
    ASSERT_TRUE(first && second) << slurp(work / "err");
    EXPECT_LT(first->line, line_no) << slurp(work / "err");
    EXPECT_EQ(second->file, "main.tex");
    EXPECT_EQ(second->line, line_no) << slurp(work / "err");
    finish();
}

// A snapshot taken inside a paragraph of pages holds the paragraph broken
// as far as it had gone, and the paragraph's end goes on from there. The
// pages are a clean compile's whatever comes between: a word typed (the end
// goes on), \hsize set or hyphenation turned off for the font before the
// end (it breaks the paragraph from its start, from the text as it was
// before it was broken), a footnote's own paragraphs, a display that ends
// the paragraph's first part, and lines whose start takes the glue that
// ended the last line back off, through the glue the breaking stopped at.
// The first keystroke takes the snapshots inside the paragraph that the
// second resumes; both replies, and the settled compile after them, show a
// build's pages.
TEST_F(ServeLive, a_paragraph_broken_before_its_end_is_a_clean_compiles) {
    Served& s = *server;
    const std::string opening = "\\begin{document}\nShort opening.\n\n";
    const std::string pages = prose(3000, false);
    std::string unskipped; // each line ends in a word's space, a kern and glue the next line takes off
    for (std::size_t at = 0, n = 0; at < pages.size(); n++) {
        std::size_t end = pages.find('\n', at);
        unskipped += (n ? "\\unskip\\unkern\\unskip " : "") + pages.substr(at, end - at) + "\\ \\kern1pt\\hskip2pt\\relax\n";
        at = end + 1;
    }
    // With `hyphenating`, no first pass: the breaking ahead hyphenates.
    auto document = [&](const std::string& paragraph, bool hyphenating) {
        return "\\documentclass{article}\n" + std::string(hyphenating ? "\\pretolerance=-1\n" : "") + opening +
               paragraph + "\nAfter the paragraph.\n\\end{document}\n";
    };
    // Types `what` at the start of the line `fraction` of the way into the paragraph.
    auto typed_at = [&](const std::string& text, double fraction, const std::string& what) {
        std::size_t from = text.find(opening) + opening.size();
        std::size_t at = text.find('\n', from + static_cast<std::size_t>((text.size() - from) * fraction));
        return text.substr(0, at + 1) + what + text.substr(at + 1);
    };
    const std::string plain = document(pages, false), hyphenating = document(pages, true);
    const std::string display = document(pages.substr(0, pages.size() * 2 / 3) + "\\[ x = y \\]\n" +
                                             pages.substr(pages.size() * 2 / 3),
                                         false);
    const struct {
        const char* what;
        std::string text;   // learned
        double at;          // where the second keystroke types
        std::string second; // what it types
    } cases[] = {
        {"a word typed after the first", plain, 0.5, "Xtwo "},
        {"a word typed, hyphenating", hyphenating, 0.5, "Xtwo "},
        {"\\hsize set before the end", hyphenating, 0.8, "\\hsize=300pt "},
        {"hyphenation turned off before the end", hyphenating, 0.8, "\\hyphenchar\\font=-1 "},
        {"a footnote", hyphenating, 0.8, "\\footnote{" + prose(150, false) + "}"},
        {"a display", display, 0.5, "Xtwo "},
        {"lines that take the last glue off", document(unskipped, true), 0.5, "Xtwo "},
    };
    uint64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        s.send(json{{"id", ++id}, {"op", "learn"}, {"main", main}, {"text", c.text}});
        ASSERT_EQ(s.reply_within(std::chrono::seconds(120))["ok"], true);
        const std::string first = typed_at(c.text, 0.5, "Xone ");
        const std::string second = typed_at(first, c.at, c.second);
        std::vector<json> replies;
        for (const std::string* text : {&first, &second, &second}) {
            json request{{"id", ++id}, {"op", "compile"}, {"main", main}, {"text", *text},
                         {"out", (out / "k-").string()}, {"have", json::array()}};
            if (replies.size() == 2) request["complete"] = request["settled"] = true;
            s.send(request);
            replies.push_back(s.reply_within(std::chrono::seconds(120)));
            ASSERT_EQ(replies.back()["ok"], true) << replies.back().dump() << "\n" << slurp(work / "err");
            ASSERT_TRUE(replies.back().contains("pdf")) << replies.back().dump();
            // a reply's PDF is removed once a later one holds its pages
            fs::copy_file(replies.back()["pdf"].get<std::string>(), out / ("shown" + std::to_string(replies.size())),
                          fs::copy_options::overwrite_existing);
        }
        s.send(json{{"id", ++id}, {"op", "build"}, {"main", main}, {"text", second}, {"out", (out / "b-").string()}});
        json built = s.reply_within(std::chrono::seconds(120));
        ASSERT_EQ(built["ok"], true) << built.dump();
        std::vector<std::string> clean = drawn_pages(built["pdf"].get<std::string>(), work / "clean");
        ASSERT_GE(clean.size(), 4u);
        for (std::size_t r = 1; r < replies.size(); r++) {
            SCOPED_TRACE(r == 1 ? "the second keystroke" : "the settled compile");
            std::vector<std::string> shown =
                drawn_pages((out / ("shown" + std::to_string(r + 1))).string(), work / ("shown" + std::to_string(r)));
            if (r == 2) {
                EXPECT_EQ(shown.size(), clean.size());
            }
            ASSERT_LE(shown.size(), clean.size());
            for (std::size_t i = 0; i < shown.size(); i++) EXPECT_TRUE(shown[i] == clean[i]) << "page " << i + 1;
        }
    }
    finish();
}

// Keystrokes wherever the author types: in a file the body \input's, in a
// file read twice, and in a chapter's first paragraph after the title and
// contents pages (it follows no blank line, and those pages ship while one
// line is read). Each resumes a snapshot on the page of its change or the
// page before (the first page whose token is new), taken in the file it types
// in, before the first read of it that the change reaches, and its PDF
// shows the word typed; the settled pages of the last texts are, pixel for
// pixel, what a build of them gives.
TEST_F(ServeLive, keystrokes_in_any_file_resume_near_their_line) {
    Served& s = traced_server();
    std::string first = prose(100, false);
    std::string text = "\\documentclass[a5paper]{ctexbook}\n\\title{A Manual}\n\\author{Test}\n\\begin{document}\n"
                       "\\maketitle\n\\tableofcontents\n\\chapter{One}\n" + first + "\n" + prose(120, false) + "\n\\input{part}\n"
                       "\\chapter{Two}\n\\input{body}\n\\chapter{Three}\n\\input{part}\n\\end{document}\n";
    std::string body;
    for (int i = 0; i < 11; i++) body += "\\section{Section " + std::to_string(i) + "}\n" + prose(100, false) + "\n";
    std::string part = "Part begins.\n\n" + prose(100, false) + "\n\nPart ends.\n";
    std::ofstream(project / "body.tex") << body;
    std::ofstream(project / "part.tex") << part;
    json files = {{"body.tex", body}, {"part.tex", part}};
    s.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", text}, {"files", files}});
    ASSERT_EQ(s.reply_within(std::chrono::seconds(120))["ok"], true);
    auto compile = [&](uint64_t id, const std::string& t, const json& f, bool settled) {
        json request{{"id", id}, {"op", "compile"}, {"main", main}, {"text", t}, {"files", f}, {"out", (out / "k-").string()}};
        if (settled) request["complete"] = request["settled"] = true;
        if (settled) request["have"] = json::array();
        s.send(request);
        return s.reply_within(std::chrono::seconds(120));
    };
    // The author pauses until the session has settled (its last pass
    // takes the snapshots a keystroke anywhere resumes) before each key.
    auto settles = [&] {
        std::string err = slurp(work / "err");
        std::size_t n = 0;
        for (auto p = err.find("trace: settled"); p != std::string::npos; p = err.find("trace: settled", p + 1)) n++;
        return n;
    };
    const std::size_t late = body.rfind("\\section{Section 10}");
    const std::size_t inside = first.find(' ', first.size() / 2);
    // Each keystroke changes one place, the ones before it kept.
    const std::string typed =
        text.substr(0, text.find(first) + inside) + " Xfirst" + text.substr(text.find(first) + inside);
    const std::string typed_body = replaced(body, "\\section{Section 10}", "Xbodyy \\section{Section 10}");
    const struct {
        const char* what;
        std::string text, body, part;
        const char* word;
        const char* file; // where the resumed snapshot waited
        std::size_t shown = 1; // the places that show the word
    } keys[] = {
        {"in the chapter's first paragraph", typed, body, part, "Xfirst", "main.tex"},
        {"late in the \\input file", typed, replaced(body, "\\section{Section 10}", "Xbody \\section{Section 10}"),
         part, "Xbody", "body.tex"},
        {"there again", typed, typed_body, part, "Xbodyy", "body.tex"},
        {"in the file read twice", typed, typed_body, replaced(part, "Part begins.", "Part Xbegins."), "Xbegins",
         "part.tex", 2},
    };
    ASSERT_NE(late, std::string::npos);
    uint64_t id = 2;
    std::string shown_text = text, shown_body = body, shown_part = part;
    for (const auto& k : keys) {
        SCOPED_TRACE(k.what);
        const std::size_t key = static_cast<std::size_t>(&k - keys);
        ASSERT_TRUE(eventually([&] { return settles() > key; })) << slurp(work / "err");
        // Every page as it stands before the key, to find the first one
        // the key changes.
        json before = compile(id++, shown_text, {{"body.tex", shown_body}, {"part.tex", shown_part}}, true)["pages"];
        shown_text = k.text, shown_body = k.body, shown_part = k.part;
        json reply = compile(id++, k.text, {{"body.tex", k.body}, {"part.tex", k.part}}, false);
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        ASSERT_TRUE(reply.contains("pdf")) << reply.dump();
        // Every place that reads the edited lines shows the change.
        const std::string shown_words = pdf_text(reply["pdf"].get<std::string>());
        std::size_t places = 0;
        for (auto p = shown_words.find(k.word); p != std::string::npos; p = shown_words.find(k.word, p + 1)) places++;
        EXPECT_EQ(places, k.shown) << reply.dump() << "\n" << slurp(work / "err");
        // The first page that differs from what was shown: the change's.
        std::size_t changed = 0;
        while (changed < reply["pages"].size() && changed < before.size() && reply["pages"][changed] == before[changed])
            changed++;
        auto resumed = resumed_by(work / "err", key + 1);
        ASSERT_TRUE(resumed) << slurp(work / "err");
        EXPECT_GE(resumed->page, changed) << reply.dump() << "\n" << slurp(work / "err");
        EXPECT_EQ(resumed->file, k.file) << slurp(work / "err");
    }
    const auto& last = keys[std::size(keys) - 1];
    json settled = compile(id++, last.text, {{"body.tex", last.body}, {"part.tex", last.part}}, true);
    ASSERT_EQ(settled["ok"], true) << settled.dump();
    std::ofstream(project / "body.tex") << last.body;
    std::ofstream(project / "part.tex") << last.part;
    std::ofstream(main) << last.text;
    s.send(json{{"id", id++}, {"op", "build"}, {"main", main}, {"text", last.text}, {"out", (out / "b-").string()}});
    json built = s.reply_within(std::chrono::seconds(120));
    ASSERT_EQ(built["ok"], true) << built.dump();
    std::vector<std::string> clean = drawn_pages(built["pdf"].get<std::string>(), work / "clean");
    std::vector<std::string> shown = drawn_pages(settled["pdf"].get<std::string>(), work / "shown");
    ASSERT_GE(clean.size(), 8u);
    ASSERT_EQ(shown.size(), clean.size());
    for (std::size_t i = 0; i < clean.size(); i++) EXPECT_TRUE(shown[i] == clean[i]) << "page " << i + 1;
    fs::remove(project / "body.tex");
    fs::remove(project / "part.tex");
    finish();
}

// Edits of a project of several files, each script as an editor sends
// them, with keystrokes and settled compiles: every settled reply is the
// clean compile of the same files, page for page, whatever the snapshots
// the edits resumed had read: an earlier file edited before a later one, a
// main text read a second time as its own listing, a chapter saved to disk
// after the engine read it and then sent with one more change.
TEST_F(ServeLive, settled_edits_of_a_project_of_files_are_a_clean_compiles) {
    traced_server();
    // Paragraphs of `words` words each, set apart by blank lines.
    auto paragraphs = [](const std::string& tag, int count, int words) {
        std::string out;
        for (int i = 0; i < count; i++) out += tag + std::to_string(i) + " " + prose(words, false) + "\n";
        return out;
    };
    // The snapshots these edits could wrongly resume: one on the page that
    // holds the end of `a.tex` and the start of `b.tex`, in front of the
    // paragraph cut; one taken at the main text's \begin{document} as the
    // listing reads it again, far past the abstract; one in `c.tex` between
    // the change saved and the change sent.
    const std::string a = paragraphs("Apara", 16, 40), b = paragraphs("Bpara", 24, 40), c = paragraphs("Cpara", 16, 90);
    const std::string inputs = "\\documentclass{article}\n\\begin{document}\n\\input{a}\n\\input{b}\n\\end{document}\n";
    const std::string listing = "\\documentclass{article}\n\\usepackage{verbatim}\n\\begin{document}\n"
                                "\\begin{abstract}\nThe abstract says Oldword here.\n\\end{abstract}\n"
                                "\\input{a}\n\\input{b}\n\\verbatiminput{\\jobname.tex}\n\\end{document}\n";
    const std::string chapter = "\\documentclass{article}\n\\begin{document}\n" + paragraphs("Mpara", 2, 90) +
                                "\\input{c}\n\\end{document}\n";
    const std::string saved = replaced(c, "Cpara2 ", "Cpara2 Savedword ");
    // A file looked for before it exists: every snapshot past the miss
    // would go on without its text.
    const std::string probing = "\\documentclass{article}\n\\begin{document}\n\\InputIfFileExists{extra.tex}{}{}\n" +
                                paragraphs("Mpara", 12, 90) + "\\end{document}\n";
    const std::string extra_text = paragraphs("Xpara", 1, 60);
    struct Step {
        std::string text;
        std::map<std::string, std::string> files; // held by the editor
        bool settled;
        std::map<std::string, std::string> disk = {}; // saved before the request
    };
    const std::string cut_a = a.substr(0, a.find("Apara15"));
    const std::string cut_b = b.substr(b.find('\n') + 1);
    const struct {
        const char* what;
        std::string text;
        std::map<std::string, std::string> files, disk;
        std::vector<Step> steps;
    } scripts[] = {
        {"a paragraph of one file cut, then the first line of the next",
         inputs, {{"a.tex", a}, {"b.tex", b}}, {},
         {{inputs, {{"a.tex", cut_a}, {"b.tex", b}}, true}, {inputs, {{"a.tex", cut_a}, {"b.tex", cut_b}}, true}}},
        {"the main text read again as its listing",
         listing, {{"a.tex", a}, {"b.tex", b}}, {},
         {{replaced(listing, "Oldword", "Newword"), {{"a.tex", a}, {"b.tex", b}}, false},
          {replaced(listing, "Oldword", "Newword"), {{"a.tex", a}, {"b.tex", b}}, true},
          {replaced(listing, "Oldword", "Newword and many more words"), {{"a.tex", a}, {"b.tex", b}}, false},
          {replaced(listing, "Oldword", "Newword and many more words"), {{"a.tex", a}, {"b.tex", b}}, true}}},
        {"a chapter saved after it was read, then sent with one more change",
         chapter, {}, {{"c.tex", c}},
         {{chapter, {{"c.tex", replaced(saved, "Cpara15 ", "Cpara15 Sentword ")}}, false, {{"c.tex", saved}}},
          {chapter, {{"c.tex", replaced(saved, "Cpara15 ", "Cpara15 Sentword ")}}, true}}},
        {"a file looked for in vain, then sent",
         probing, {}, {},
         {{probing, {}, false}, {probing, {{"extra.tex", extra_text}}, true}}},
    };
    Served& s = *server;
    uint64_t id = 1;
    auto held = [](const std::map<std::string, std::string>& files) {
        json f = json::object();
        for (const auto& [name, text] : files) f[name] = text;
        return f;
    };
    // Each script is a document of its own, in a project of its own.
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.what);
        const fs::path dir = work / ("project" + std::to_string(&script - scripts));
        fs::create_directories(dir);
        const std::string main = (dir / "main.tex").string();
        std::ofstream(main) << script.text;
        for (const auto& [name, text] : script.disk) std::ofstream(dir / name) << text;
        s.send(json{{"id", ++id}, {"op", "learn"}, {"main", main}, {"text", script.text}, {"files", held(script.files)}});
        ASSERT_EQ(s.reply_within(std::chrono::seconds(120))["ok"], true);
        for (const Step& step : script.steps) {
            for (const auto& [name, text] : step.disk) std::ofstream(dir / name) << text;
            json request{{"id", ++id}, {"op", "compile"}, {"main", main}, {"text", step.text},
                         {"files", held(step.files)}, {"out", (out / "k-").string()}};
            if (step.settled) request["complete"] = request["settled"] = true;
            request["have"] = json::array();
            s.send(request);
            json reply = s.reply_within(std::chrono::seconds(120));
            ASSERT_EQ(reply["ok"], true) << reply.dump() << "\n" << slurp(work / "err");
            if (!step.settled) continue;
            s.send(json{{"id", ++id}, {"op", "build"}, {"main", main}, {"text", step.text}, {"files", held(step.files)},
                        {"out", (out / "b-").string()}});
            json built = s.reply_within(std::chrono::seconds(120));
            ASSERT_EQ(built["ok"], true) << built.dump();
            std::vector<std::string> clean = drawn_pages(built["pdf"].get<std::string>(), work / "clean");
            ASSERT_TRUE(reply.contains("pdf")) << reply.dump();
            std::vector<std::string> shown = drawn_pages(reply["pdf"].get<std::string>(), work / "shown");
            ASSERT_GE(clean.size(), 2u);
            ASSERT_EQ(shown.size(), clean.size()) << reply.dump();
            for (std::size_t i = 0; i < clean.size(); i++) EXPECT_TRUE(shown[i] == clean[i]) << "page " << i + 1;
        }
    }
    finish();
}

// Seeded mixes of every kind of request (learns, keystrokes, complete and
// settled compiles, builds, stops, lines that are no request, the input
// ending early) against the document as it is, with a page that takes TeX
// a while, looping with and without pages, and with a slow bibliography
// style; sent in bursts, as a fast editor sends them, the test reading the
// replies between bursts. A request that is waiting for work that never
// ends with nothing behind it (a learn of a looping text) is shown one,
// as an editor's next request would. After each run: every request that
// has a reply got exactly one, in the order of the requests (builds, which
// run beside the others, and the reader's refusals, which come at once,
// apart); no reply came later than a bound no patience comes near after
// the request that could release it; nothing came after the input ended;
// and the settled pages of the last text are a build's. A seed that ever
// failed stays in the list.
TEST_F(ServeFaults, random_mixes_of_requests_are_answered_once_and_in_order) {
    const std::string plain = kDocument;
    const struct {
        const char* name;
        const std::string* text;
    } variants[] = {{"plain", &plain},
                    {"heavy", &kHeavy},
                    {"looping", &kLooping},
                    {"endless pages", &kEndlessPages},
                    {"slow bibliography", &kSlowBibliography}};
    const std::string words[] = {"Gamma", "Delta", "Epsilon", "Zeta", "Eta", "Theta"};
    const unsigned seeds[] = {1, 2, 3, 4};
    enum Kind { Learn, Keystroke, Complete, Settled, Build, Stop, Junk, Nudge, Kinds = Nudge };
    const char* kind_names[] = {"learn", "keystroke", "complete", "settled", "build", "stop", "junk", "nudge"};
    const auto nudged = std::chrono::seconds(3), bound = std::chrono::seconds(60);
    for (unsigned seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::ofstream(project / "refs.bib") << kBooks;
        std::ofstream(project / "slow.bst") << slow_plain_style(300000);
        impatient("0.3", "0.3");
        Served& s = *server;
        std::mt19937 random(seed);
        auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
        uint64_t id = 0;
        std::map<uint64_t, Kind> sent;
        std::map<uint64_t, json> replies;
        uint64_t in_order = 0;
        int unreadable = 0, without_id = 0;
        // What was sent and what came back, in the order it happened, for
        // the failures to show.
        std::string story;
        auto text_of = [&](const std::string& base) {
            return replaced(base, "Alpha text", "Alpha " + words[pick(std::size(words))] + " text");
        };
        auto send = [&](Kind kind, const std::string& text, const char* variant = "") {
            uint64_t n = ++id;
            story += "\n  sent " + std::to_string(n) + " " + kind_names[kind] + " " + variant;
            json r{{"id", n},
                   {"main", main},
                   {"text", text},
                   {"out", (out / ("r" + std::to_string(seed) + "-")).string()}};
            r["op"] = kind == Learn   ? "learn"
                      : kind == Build ? "build"
                      : kind == Stop  ? "stop"
                      : kind == Nudge ? "nothing"
                                      : "compile";
            if (kind == Complete || kind == Settled) r["complete"] = true;
            if (kind == Settled) r["settled"] = true;
            if (kind == Junk) r["clean"] = "yes";
            if (kind != Stop) sent[n] = kind;
            s.send(r);
            return n;
        };
        // Whether a request (other than a build, unless `builds`) has no
        // reply yet.
        auto waiting = [&](bool builds) {
            for (const auto& [n, kind] : sent)
                if ((builds || kind != Build) && !replies.count(n)) return true;
            return without_id < unreadable;
        };
        // Reads one reply and checks it; false at the end of the output.
        auto read = [&](std::chrono::seconds limit) {
            std::optional<std::string> l = s.child.read_line(limit);
            if (!l) return false;
            json r = json::parse(*l);
            // A build's reply carries its whole log: the story keeps its gist.
            story += "\n    got id " + (r.contains("id") ? r["id"].dump() : "none") + " ok " +
                     r.value("ok", json()).dump() + (r.contains("error") ? " " + r["error"].dump().substr(0, 100) : "");
            if (!r.contains("id")) {
                without_id++;
                return true;
            }
            uint64_t n = r["id"];
            EXPECT_TRUE(sent.count(n)) << r.dump() << story;
            EXPECT_FALSE(replies.count(n)) << "answered twice: " << r.dump() << story;
            // A learn that moves on is answered when done, after the
            // requests behind it that waited its patience.
            if (sent[n] != Build && sent[n] != Junk && sent[n] != Learn) {
                EXPECT_GT(n, in_order) << "out of order: " << r.dump() << story;
                in_order = n;
            }
            if (sent[n] == Junk) {
                EXPECT_EQ(r["error"], "invalid type: string \"yes\", expected a boolean in field `clean`");
            }
            replies[n] = std::move(r);
            return true;
        };
        // Reads until every request but the builds (or every one) is
        // answered; one that waits on endless work with nothing behind it
        // is shown the next request, which must release it within the
        // bound.
        // `patient`: nothing waits on endless work (only requests that end
        // are left), so none is nudged before the bound; a nudge behind a
        // learn or settled compile still at work on a slow machine would
        // rightly have it refused.
        auto drain = [&](bool builds, bool patient = false) {
            // A request that waits on work no patience ends is released by
            // the newer request, or by the ones after it; never by as many
            // as this.
            int nudges = 0;
            while (waiting(builds)) {
                if (read(patient ? bound : nudged)) continue;
                if (++nudges > 10) {
                    ADD_FAILURE() << "still waiting after " << nudges - 1 << " newer requests" << story;
                    return false;
                }
                send(Nudge, "");
                if (!read(bound)) {
                    ADD_FAILURE() << "no reply within " << bound.count() << " s of a newer request" << story;
                    return false;
                }
            }
            return true;
        };
        send(Learn, plain, "plain");
        bool ends_early = false;
        for (int k = 0; k < 12 && !ends_early; k++) {
            Kind kind = static_cast<Kind>(pick(Kinds));
            if (kind == Junk && pick(2)) {
                s.send("not a request");
                story += "\n  sent an unreadable line";
                unreadable++;
            } else {
                const auto& v = variants[pick(std::size(variants))];
                send(kind, text_of(*v.text), v.name);
            }
            if (pick(3) == 0 && !drain(false)) break;
            ends_early = pick(16) == 0;
        }
        if (ends_early) {
            // Whatever was at work gets no reply; what came stays in order.
            s.child.close_input();
            while (read(bound)) {}
        } else {
            // Whatever the mix left, a learn of the plain text is answered,
            // and a settled compile of a text nothing learned with a stop
            // right behind it (which overtakes nothing but a build) is
            // answered with a PDF of every page.
            drain(false);
            uint64_t learn = send(Learn, plain, "plain");
            drain(false, true);
            EXPECT_EQ(replies[learn].value("ok", false), true) << story;
            const std::string last = replaced(plain, "Alpha text", "Alpha Omega text");
            uint64_t settled = send(Settled, last, "plain");
            // The stop ends the last build: every request is answered.
            send(Stop, "");
            drain(true, true);
            // The settled pages of the last text are a build's.
            EXPECT_EQ(replies[settled].value("ok", false), true) << story;
            if (replies[settled].value("ok", false)) {
                EXPECT_TRUE(replies[settled].contains("pdf")) << story;
                s.send(json{
                    {"id", ++id}, {"op", "build"}, {"main", main}, {"text", last}, {"out", (out / "b-").string()}});
                json built = s.reply_within(std::chrono::seconds(120));
                ASSERT_EQ(built["ok"], true) << built.dump();
                EXPECT_EQ(pdf_text(replies[settled].value("pdf", "")), pdf_text(built["pdf"].get<std::string>()));
            }
        }
        fs::remove(project / "refs.bib");
        fs::remove(project / "slow.bst");
        finish();
    }
}

// --- what the editor holds --------------------------------------------------

// A learn leaves the editor showing the learned pages, unless the last build
// of its main file gave it no PDF: then only what the compile replies sent.
TEST(ServeReplies, a_learn_names_only_the_pages_the_editor_holds) {
    const std::vector<uint64_t> learned{1, 2, 3}, shown{1, 9};
    const struct {
        const char* what;
        bool build_refused, forget;
        std::vector<uint64_t> pages;
    } cases[] = {
        {"learned after a build that gave its PDF, or none", false, false, learned},
        {"learned after a build that gave no PDF", true, false, shown},
        {"forgotten", false, true, {}},
        {"forgotten after a build that gave no PDF", true, true, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(learned_pages(learned, shown, c.build_refused, c.forget), c.pages) << c.what;
    EXPECT_TRUE(learned_pages(learned, {}, true, false).empty());
}

// A document whose build is refused (one that asks for biber: it writes a
// .bcf file) leaves the editor without its pages: the keystroke after the
// learn sends every page. A learn after that names the pages the replies
// sent; once a build gives its PDF, a learn names the learned pages again.
TEST_F(ServeLive, the_pages_of_a_refused_build_are_sent_after_the_learn) {
    Served& s = *server;
    const std::string biber =
        replaced(kDocument, "\\begin{document}\n",
                 "\\newwrite\\bcf\\immediate\\openout\\bcf=\\jobname.bcf\\immediate\\closeout\\bcf\n"
                 "\\begin{document}\n");
    auto build = [&](uint64_t id, const std::string& text) {
        s.send(json{{"id", id}, {"op", "build"}, {"main", main}, {"text", text}, {"out", (out / "b-").string()}});
        return s.reply_within(std::chrono::seconds(120));
    };
    auto learn = [&](uint64_t id, const std::string& text) {
        s.send(json{{"id", id}, {"op", "learn"}, {"main", main}, {"text", text}});
        return s.reply_within(std::chrono::seconds(120));
    };
    auto key = [&](uint64_t id, const std::string& text) {
        s.send(json{{"id", id}, {"op", "compile"}, {"main", main}, {"text", text}, {"out", (out / "c-").string()}});
        return s.reply_within(std::chrono::seconds(120));
    };
    json refused = build(1, biber);
    EXPECT_EQ(refused["biber"], true) << refused.dump();
    EXPECT_TRUE(refused["pdf"].is_null()) << refused.dump();
    ASSERT_EQ(learn(2, biber)["ok"], true);
    const std::string typed = replaced(biber, "Beta text", "Gamma text");
    json first = key(3, typed);
    ASSERT_EQ(first["ok"], true) << first.dump();
    ASSERT_GE(first["pages"].size(), 2u) << first.dump();
    for (const auto& p : first["pages"]) EXPECT_TRUE(p.contains("token")) << first.dump();
    EXPECT_TRUE(first.contains("pdf")) << first.dump();
    ASSERT_EQ(learn(4, typed)["ok"], true);
    json next = key(5, replaced(typed, "Gamma text", "Delta text"));
    ASSERT_EQ(next["ok"], true) << next.dump();
    EXPECT_EQ(next["pages"][0], json({{"page", 1}})) << next.dump();
    EXPECT_TRUE(next["pages"][1].contains("token")) << next.dump();

    EXPECT_EQ(build(6, kDocument)["ok"], true);
    ASSERT_EQ(learn(7, kDocument)["ok"], true);
    json built = key(8, replaced(kDocument, "Beta text", "Gamma text"));
    ASSERT_EQ(built["ok"], true) << built.dump();
    EXPECT_EQ(built["pages"][0], json({{"page", 1}})) << built.dump();
    finish();
}

// A TrueType heading typed under, key by key: the reply PDF of its page
// alone draws it as the build of the whole text does, whose later page
// takes glyphs of the bold face beyond it (the bold w of "Switch" shares
// the used-glyph map's last byte of the first page with the u).
TEST_F(ServeLive, a_reply_draws_every_glyph_of_its_pages) {
    Served& s = *server;
    const std::string text = "\\documentclass{article}\n\\usepackage{fontspec}\n\\setmainfont{DejaVu Serif}\n"
                             "\\begin{document}\n\\section{Language Switch}\nWords typed here.\n\n"
                             "\\newpage\n\\section{Caf\u00e9 \u00c0 la carte}\nMore words.\n\\end{document}\n";
    s.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", text}});
    ASSERT_EQ(s.reply_within(std::chrono::seconds(120))["ok"], true);
    std::string typed = text;
    json reply;
    for (uint64_t id = 2; id <= 3; id++) {
        typed = replaced(typed, "Words", "Words x");
        s.send(json{{"id", id}, {"op", "compile"}, {"main", main}, {"text", typed}, {"out", (out / "c-").string()}});
        reply = s.reply_within(std::chrono::seconds(120));
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        ASSERT_TRUE(reply.contains("pdf")) << reply.dump();
    }
    ASSERT_EQ(reply["pages"].size(), 1u) << reply.dump();
    auto replied = drawn_pages(reply["pdf"], work / "replied");
    s.send(json{{"id", 4}, {"op", "build"}, {"main", main}, {"text", typed}, {"out", (out / "b-").string()}});
    json built = s.reply_within(std::chrono::seconds(120));
    ASSERT_EQ(built["ok"], true) << built.dump();
    auto whole = drawn_pages(built["pdf"], work / "built");
    ASSERT_EQ(replied.size(), 1u);
    ASSERT_EQ(whole.size(), 2u);
    EXPECT_TRUE(replied[0] == whole[0]) << "the reply's page is drawn otherwise than the build's";
    finish();
}

} // namespace
