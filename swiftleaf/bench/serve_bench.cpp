// The request parser of `swiftleaf serve` on hostile and ordinary lines:
// a 10 MB line of opening brackets (refused at the nesting limit), a 10 MB
// request whose unknown key holds a long flat array (read, not kept), and a
// keystroke request carrying a 100 kB document. Peak memory shows in the
// process's maximum resident size, reported as a counter in MB.
//
// Then the program itself, driven as an editor drives it, over the corpus's
// `handbook` (41 pages) and `manual`: a clean velotype-compile of the
// document, for comparison; the "learn" of the document by a new server;
// the first keystroke at several places (title, author, early, middle and
// late paragraph), each after a settled compile and a learn of the text
// before it; and the time from closing the server's input to its end and
// to the end of the last engine process it started. Last, an editor that
// opens a document while its author types on: a learn, then a keystroke
// every 300 ms for SWIFTLEAF_OPENING_SECONDS (default 40) without waiting for
// replies, counting the keystrokes answered with pages. Needs
// ORVANITE_TEXDATA; the cache lives in the build directory. Times are
// counters (ms).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "swiftleaf/service/serve.hpp"
#include "test_support/bench_stats.hpp"
#include "test_support/piped_child.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using swiftleaf::serve::parse_request;

double peak_mb() {
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void run(benchmark::State& state, const std::string& line, bool expect_request) {
    for (auto _ : state) {
        auto parsed = parse_request(line);
        if (std::holds_alternative<swiftleaf::serve::Request>(parsed) != expect_request)
            state.SkipWithError("unexpected parse result");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
    state.counters["peak_mb"] = peak_mb();
}

void BM_refuse_deep_brackets(benchmark::State& state) { run(state, std::string(10 << 20, '['), false); }

void BM_skip_unknown_flat_array(benchmark::State& state) {
    std::string line = R"({"op":"stop","main":"m","text":"","extra":[)";
    while (line.size() < (10u << 20)) line += "[],";
    line += "[]]}";
    run(state, line, true);
}

void BM_keystroke_request(benchmark::State& state) {
    std::string text;
    while (text.size() < 100000) text += "A line of the document being edited, with \\\\emph{markup}.\\n";
    std::string line =
        R"({"id":7,"op":"compile","main":"/p/main.tex","out":"/o/","have":["00000000000000ab"],"text":")" + text +
        "\"}";
    run(state, line, true);
}

} // namespace

// --- the program on the corpus ------------------------------------------------

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using test_support::slurp;

const fs::path kBin = ORVANITE_BINARY_DIR;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A project directory holding a copy of a corpus document, with the cache
// filled by the outside compiler (format and bundle files).
fs::path project_of(const std::string& doc) {
    const char* texdata = std::getenv("ORVANITE_TEXDATA");
    if (!texdata) return {};
    ::setenv("ORVANITE_BUNDLE_DIR", texdata, 1);
    ::setenv("ORVANITE_CACHE_DIR", (kBin / "bench-cache").c_str(), 1);
    ::setenv("VELOTYPE_ORVANITE_BIN", (kBin / "orvanite" / "orvanite").c_str(), 1);
    ::setenv("SWIFTLEAF_ENGINE", (kBin / "emberset" / "emberset").c_str(), 1);
    ::setenv("SWIFTLEAF_CACHE", (kBin / "bench-tool-cache").c_str(), 1);
    ::setenv("SOURCE_DATE_EPOCH", test_support::kBenchDate, 1);
    fs::path dir = kBin / ("serve-bench-" + doc + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    fs::copy_file(fs::path(SWIFTLEAF_CORPUS_DIR) / doc / "main.tex", dir / "main.tex");
    std::string fill = "cd '" + dir.string() + "' && '" + (kBin / "orvanite" / "orvanite").string() +
                       "' -X compile main.tex --outdir fill >/dev/null 2>&1";
    if (std::system(fill.c_str()) != 0) return {};
    return dir;
}

// One `swiftleaf serve` with pipes on its standard input and output.
struct Server {
    test_support::PipedChild child{(kBin / "swiftleaf" / "swiftleaf").string(), {"serve"}, {}};

    bool send(const json& j) { return child.write_line(j.dump()); }
    // The next reply; null at the end of the output.
    json reply() {
        auto l = child.read_line();
        return l ? json::parse(*l) : json();
    }
};

// The members of the process groups of the server's children (each engine
// line has a group of its own), live or not yet reaped.
std::set<pid_t> groups_of(pid_t parent) {
    std::set<pid_t> out;
    for (auto& e : fs::directory_iterator("/proc")) {
        std::string stat = slurp(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid, pgrp;
        if (rest >> state >> ppid >> pgrp && ppid == parent) out.insert(pgrp);
    }
    return out;
}

bool any_in(const std::set<pid_t>& groups) {
    for (pid_t g : groups)
        if (::kill(-g, 0) == 0) return true;
    return false;
}

void BM_velotype_compile(benchmark::State& state, const std::string& doc) {
    fs::path dir = project_of(doc);
    if (dir.empty()) return state.SkipWithError("needs ORVANITE_TEXDATA and a filled cache");
    for (auto _ : state) {
        fs::remove_all(dir / "vc");
        fs::create_directories(dir / "vc");
        auto t = Clock::now();
        int rc = std::system(("cd '" + dir.string() + "' && '" + (kBin / "compile" / "velotype-compile").string() +
                              "' main.tex --outdir vc --clean >/dev/null 2>&1")
                                 .c_str());
        state.SetIterationTime(ms_since(t) / 1000);
        if (rc != 0) state.SkipWithError("velotype-compile failed");
    }
    fs::remove_all(dir);
}

void BM_serve(benchmark::State& state, const std::string& doc, std::vector<std::string> sites) {
    fs::path dir = project_of(doc);
    if (dir.empty()) return state.SkipWithError("needs ORVANITE_TEXDATA and a filled cache");
    const std::string main = (dir / "main.tex").string(), out = (dir / "out/").string();
    std::map<std::string, std::vector<double>> times;
    for (auto _ : state) {
        auto started = Clock::now();
        Server s;
        std::string text = slurp(dir / "main.tex");
        uint64_t id = 0;
        auto ask = [&](json j) {
            j["id"] = ++id;
            j["main"] = main;
            auto t = Clock::now();
            json r = s.send(j) ? s.reply() : json();
            if (!r.is_object() || r["ok"] != true) state.SkipWithError(("refused: " + r.dump()).c_str());
            return ms_since(t);
        };
        times["learn"].push_back(ask({{"op", "learn"}, {"text", text}}));
        for (std::size_t k = 0; k < sites.size(); k++) {
            auto at = text.find(sites[k]);
            if (at == std::string::npos) return state.SkipWithError(("no site " + sites[k]).c_str());
            std::string typed = text;
            // gcc 12 falsely sees an overlapping copy in std::string's insert (behind "x" + s).
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
            typed.insert(at + sites[k].size(), "x");
#pragma GCC diagnostic pop
            times["key" + std::to_string(k) + "_" + sites[k].substr(0, sites[k].find(' '))].push_back(
                ask({{"op", "compile"}, {"text", typed}, {"out", out}}));
            ask({{"op", "compile"}, {"text", typed}, {"out", out}, {"complete", true}, {"settled", true}});
            ask({{"op", "learn"}, {"text", typed}});
            text = typed;
        }
        std::set<pid_t> groups = groups_of(s.child.pid());
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, s.child.pid(), 0));
        auto closed = Clock::now();
        s.child.close_input();
        struct pollfd p {
            pidfd, POLLIN, 0
        };
        if (pidfd < 0 || ::poll(&p, 1, 60000) != 1) state.SkipWithError("the server did not end");
        times["close_exit"].push_back(ms_since(closed));
        if (pidfd >= 0) ::close(pidfd);
        for (int spins = 0; any_in(groups) && spins < 600000; spins++) ::usleep(100);
        times["close_all_gone"].push_back(ms_since(closed));
        state.SetIterationTime(ms_since(started) / 1000);
    }
    for (auto& [name, list] : times) state.counters[name + "_ms"] = test_support::median(list);
    test_support::count_load(state);
    fs::remove_all(dir);
}

const std::vector<std::string> kHandbookSites = {"Handbook for", "Harbour Office", "The supply boat",
                                                 "The logbook reports", "The fog signal repairs the brass"};
const std::vector<std::string> kManualSites = {"The \\texttt{quillmark} Package", "Ines",
                                               "The \\texttt{quillmark} package marks", "A manuscript with many",
                                               "editor wants"};

// A learn sent as the document opens, then a keystroke every 300 ms into the
// middle of the document for the given seconds, none waiting for a reply;
// the replies are read as they come. The learn must be answered, and every
// keystroke after it with pages, each reply once and in order.
void BM_keystrokes_while_the_document_opens(benchmark::State& state, const std::string& doc) {
    fs::path dir = project_of(doc);
    if (dir.empty()) return state.SkipWithError("needs ORVANITE_TEXDATA and a filled cache");
    double seconds = 40;
    if (const char* s = std::getenv("SWIFTLEAF_OPENING_SECONDS")) seconds = std::max(1.0, std::atof(s));
    const std::string main = (dir / "main.tex").string(), out = (dir / "out/").string();
    std::string text = slurp(dir / "main.tex");
    std::size_t at = text.rfind("\n\n", text.size() / 2);
    at = at == std::string::npos ? text.size() / 2 : at + 2;
    std::size_t sent = 0, with_pages = 0, refused = 0, out_of_order = 0;
    std::atomic<std::size_t> answered{0};
    double learn_ms = -1;
    bool learned = false;
    for (auto _ : state) {
        Server server;
        auto start = Clock::now();
        std::thread reader([&] {
            uint64_t last = 0;
            for (json r = server.reply(); !r.is_null(); r = server.reply()) {
                uint64_t id = r.value("id", uint64_t(0));
                if (id <= last) out_of_order++;
                last = id;
                answered++;
                if (id == 1) {
                    learn_ms = ms_since(start);
                    learned = r.value("ok", false);
                } else if (r.value("ok", false) && !r["pages"].empty()) {
                    with_pages++;
                } else {
                    refused++;
                }
            }
        });
        server.send(json{{"id", 1}, {"op", "learn"}, {"main", main}, {"text", text}});
        const std::string word = "typing while the document opens ";
        uint64_t id = 1;
        for (std::size_t k = 0; ms_since(start) < seconds * 1000; k++) {
            auto key = Clock::now();
            text.insert(at++, 1, word[k % word.size()]);
            server.send(json{{"id", ++id}, {"op", "compile"}, {"main", main}, {"text", text}, {"out", out}});
            sent++;
            std::this_thread::sleep_until(key + std::chrono::milliseconds(300));
        }
        // Every reply comes before the input is closed: closing it gives up
        // what is still at work.
        for (auto wait = Clock::now(); answered < sent + 1 && ms_since(wait) < 60000;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        server.child.close_input();
        reader.join();
        state.SetIterationTime(1);
    }
    state.counters["learn_ms"] = learn_ms;
    state.counters["learn_ok"] = learned ? 1 : 0;
    state.counters["keystrokes"] = static_cast<double>(sent);
    state.counters["served_with_pages"] = static_cast<double>(with_pages);
    state.counters["refused"] = static_cast<double>(refused);
    state.counters["out_of_order"] = static_cast<double>(out_of_order);
    fs::remove_all(dir);
}

BENCHMARK(BM_refuse_deep_brackets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_skip_unknown_flat_array)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_keystroke_request)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_velotype_compile, handbook, std::string("handbook"))
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_serve, handbook, std::string("handbook"), kHandbookSites)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_velotype_compile, manual, std::string("manual"))
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_serve, manual, std::string("manual"), kManualSites)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_keystrokes_while_the_document_opens, handbook, std::string("handbook"))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_keystrokes_while_the_document_opens, manual, std::string("manual"))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
