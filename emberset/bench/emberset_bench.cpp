// emberset on a generated 50-page LaTeX article, driven the way the live
// tool drives it: the main text served one line per read, files of the
// support data named as local paths, the .aux file of an earlier pass
// served back so that references resolve.
//
//   fresh_pass               a new engine with the LaTeX format, to the end
//                            of the pass
//   resume_to_end_of_page    the snapshot taken at the start of the paragraph
//                            that holds the first text of page 25, resumed
//                            after a one-word edit in that paragraph, until
//                            the driver holds page 25 of the new XDV
//   resume_to_end_of_pass    the same, until the end of the pass (checked
//                            once against a fresh pass over the edited text:
//                            same_xdv); snapshot_page is the page on which
//                            the snapshot's paragraph begins
//   fork                     one snapshot at that point: from answering
//                            "FORK" to the "CHLD" message (counter chld_ms)
//                            and to the child's first read (the time)
//
// The engine works in another process, so the times are wall-clock times
// measured by hand; the engine processes' own CPU time is the counter
// engine_cpu_ms, and engine_wait_ms the time they were runnable but waited
// for a CPU, which a busy machine adds to the wall-clock times. A fresh pass
// also reports when the engine first read the main text (first_line_ms:
// start-up and format loading), and a resumption its time as a fraction of
// a fresh pass (of_fresh) and of the fresh pass's part after that first
// read (of_fresh_text). Needs ORVANITE_TEXDATA; the
// Orvanite cache that holds the LaTeX format lives in the build directory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "driver.hpp"
#include "records/xdv.hpp"

#include "test_support/bench_stats.hpp"
#include "test_support/child_memory.hpp"
#include "test_support/shell_quote.hpp"

namespace fs = std::filesystem;
using emberset_driver::Child;
using emberset_driver::Driver;
using emberset_driver::DriverChan;
using emberset_driver::Message;

namespace {

const fs::path kBin = ORVANITE_BINARY_DIR;
constexpr int kTargetPage = 25;
constexpr const char* kEpoch = "1767225600";

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What the kernel has accounted to a process so far: time on a CPU and
// time runnable but waiting for one (finer than the clock ticks of
// /proc/PID/stat), and minor page faults. The waiting shows how much a busy
// machine stretched the wall-clock times; the faults include the copies of
// pages that a snapshot still shares with its parent.
struct Sched {
    double run = 0, wait = 0, faults = 0;
    Sched operator-(const Sched& o) const { return {run - o.run, wait - o.wait, faults - o.faults}; }
    Sched& operator+=(const Sched& o) {
        run += o.run;
        wait += o.wait;
        faults += o.faults;
        return *this;
    }
};

Sched sched(pid_t pid) {
    std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream in(proc + "/schedstat");
    unsigned long long run = 0, wait = 0;
    in >> run >> wait;
    // minflt is the seventh field after the command's closing parenthesis.
    std::ifstream st(proc + "/stat");
    std::string line;
    std::getline(st, line);
    double faults = 0;
    if (auto paren = line.rfind(')'); paren != std::string::npos) {
        std::istringstream fields(line.substr(paren + 1));
        std::string f;
        for (int i = 0; i < 8 && fields >> f; i++)
            if (i == 7) faults = std::strtod(f.c_str(), nullptr);
    }
    return {static_cast<double>(run) / 1e9, static_cast<double>(wait) / 1e9, faults};
}

void engine_counters(benchmark::State& state, const Sched& total) {
    state.counters["engine_cpu_ms"] = benchmark::Counter(total.run * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["engine_wait_ms"] = benchmark::Counter(total.wait * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["engine_faults"] = benchmark::Counter(total.faults, benchmark::Counter::kAvgIterations);
}

// A "Vm..." line of /proc/PID/status, in MiB.
double status_mib(pid_t pid, const char* key) {
    return static_cast<double>(test_support::status_kib(pid, key).value_or(0)) / 1024;
}

using test_support::shell_quote;

// Sentences of running text, varied by the paragraph number so that lines
// do not repeat; one sentence per source line, as authors often write.
const char* kSentences[] = {
    "The typesetting of a document at interactive speed asks for an engine that keeps its state between edits.",
    "A paragraph is broken into lines by weighing every feasible breakpoint against the badness of the lines it makes.",
    "When the author changes a single word, only the pages from that word onwards can change their appearance.",
    "Floats, footnotes and marks travel with the text and are placed by the page builder as each page fills up.",
    "The cost of a pass over the whole document grows with its length, while an edit usually touches one paragraph.",
    "A snapshot of the running engine, taken at the start of a paragraph, lets the next pass begin right there.",
    "Cross-references settle after a further pass, since labels are written out and read back in the next run.",
};

// The article: sections of paragraphs with inline and displayed math, a
// cross-reference and a citation now and then. Gives the positions of the
// paragraph starts (lines after a blank line in the body).
std::string article(std::set<uint32_t>& paragraph_starts) {
    std::string t = "\\documentclass{article}\n\\usepackage{amsmath}\n"
                    "\\title{A Generated Article}\n\\author{Bench}\n\\date{}\n"
                    "\\begin{document}\n\\maketitle\n\n";
    int n = 0;
    for (int s = 1; s <= 22; s++) {
        t += "\\section{Section " + std::to_string(s) + "}\\label{sec:" + std::to_string(s) + "}\n\n";
        for (int p = 0; p < 9; p++, n++) {
            paragraph_starts.insert(static_cast<uint32_t>(t.size()));
            t += "Paragraph " + std::to_string(n + 1) + " begins here.\n";
            for (int k = 0; k < 7; k++) t += std::string(kSentences[(n + k) % 7]) + "\n";
            if (n % 5 == 1)
                t += "In section~\\ref{sec:" + std::to_string(1 + n % s) + "} we saw that $a_{" + std::to_string(n) +
                     "}^2 + b^2 = c^2$ holds for every triangle.\n";
            if (n % 11 == 3) t += "This follows the account in~\\cite{knuth" + std::to_string(n % 2) + "}.\n";
            t += "\n";
            if (n % 7 == 5) {
                t += "\\begin{equation}\\label{eq:" + std::to_string(n) +
                     "}\n"
                     "\\int_0^1 x^{" +
                     std::to_string(n) + "}\\,dx = \\frac{1}{" + std::to_string(n + 1) +
                     "}, \\qquad \\sum_{k=1}^{n} k = \\frac{n(n+1)}{2}\n\\end{equation}\n\n";
            }
        }
    }
    t += "\\begin{thebibliography}{9}\n"
         "\\bibitem{knuth0} D. E. Knuth. \\emph{The \\TeX book}. Addison-Wesley, 1984.\n"
         "\\bibitem{knuth1} D. E. Knuth and M. F. Plass. Breaking paragraphs into lines. 1981.\n"
         "\\end{thebibliography}\n\\end{document}\n";
    return t;
}

struct Setup {
    bool ok = false;
    std::string error;
    fs::path dir;
    std::string texdata;
    std::map<std::string, std::string> env;
    std::string text, aux;
    std::set<uint32_t> paragraph_starts;
    uint32_t snapshot = 0; // position of the paragraph start to fork at
    std::string edited;    // the text with one word changed after it
    int snapshot_page = 0; // pages shipped when that paragraph is read
    std::size_t pages = 0; // pages of the whole article
};

Driver driver_for(const Setup& s, const std::string& text) {
    Driver d;
    d.texts["doc.tex"] = text;
    d.texts["doc.aux"] = s.aux;
    std::string texdata = s.texdata;
    d.locate = [texdata](const std::string& name) -> std::optional<std::string> {
        if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
        fs::path p = fs::path(texdata) / name;
        struct stat st;
        if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return p.string();
    };
    d.line_at_a_time = true;
    d.serve_outputs = true;
    return d;
}

std::size_t page_count(const std::string& xdv) {
    records::FontStore store(nullptr);
    records::Reader r;
    r.feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(xdv.data()), xdv.size()), store);
    return r.pages().size();
}

void finish(Child& c) {
    ::kill(c.pid, SIGKILL);
    emberset_driver::wait_status(c.pid);
}

// Removes the work directory when the program ends.
struct WorkDir {
    fs::path path;
    ~WorkDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

const Setup& setup() {
    static WorkDir work;
    static Setup s = [] {
        Setup s;
        const char* texdata = std::getenv("ORVANITE_TEXDATA");
        if (!texdata || !fs::exists(fs::path(texdata) / "article.cls")) {
            s.error = "needs ORVANITE_TEXDATA";
            return s;
        }
        s.texdata = texdata;
        s.dir = fs::temp_directory_path() / ("emberset-bench-" + std::to_string(::getpid()));
        fs::remove_all(s.dir);
        fs::create_directories(s.dir);
        work.path = s.dir;
        s.text = article(s.paragraph_starts);
        std::ofstream(s.dir / "doc.tex") << s.text;

        // The Orvanite compiler fills its cache with the bundle and the
        // LaTeX format; its compile also proves the article sound.
        fs::path cache = kBin / "bench-cache";
        std::string cmd = "cd " + shell_quote(s.dir) + " && ORVANITE_BUNDLE_DIR=" + shell_quote(texdata) +
                          " ORVANITE_CACHE_DIR=" + shell_quote(cache) + " SOURCE_DATE_EPOCH=" + kEpoch + " " +
                          shell_quote(kBin / "orvanite" / "orvanite") + " -X compile doc.tex --outdir warm >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            s.error = "orvanite could not compile the article";
            return s;
        }
        fs::path format;
        auto newest = fs::file_time_type::min();
        for (auto& e : fs::directory_iterator(cache / "formats"))
            if (e.path().extension() == ".fmt" && e.last_write_time() >= newest) {
                newest = e.last_write_time();
                format = e.path();
            }
        if (format.empty()) {
            s.error = "no LaTeX format in the cache";
            return s;
        }
        s.env = {{"EMBERSET_FORMAT", format.string()}, {"SOURCE_DATE_EPOCH", kEpoch}};

        // A first pass writes the .aux file that later passes read.
        {
            Child c = emberset_driver::start({"doc.tex"}, s.env);
            if (!c.chan.handshake()) {
                s.error = "engine handshake";
                return s;
            }
            Driver d = driver_for(s, s.text);
            d.texts.erase("doc.aux");
            auto end = d.serve(c.chan);
            finish(c);
            if (end.kind != Driver::End::Kind::Pass || !end.ok) {
                s.error = "first pass failed " + d.fault;
                return s;
            }
            s.aux = d.outputs["doc.aux"];
        }
        // A second pass finds the paragraph that holds the first text of
        // the target page: the last one read before the page before it is
        // shipped (the page builder ships a page only once text beyond it
        // has been broken into lines). The XDV reaches the driver up to the
        // end of the last shipped page.
        {
            Child c = emberset_driver::start({"doc.tex"}, s.env);
            if (!c.chan.handshake()) {
                s.error = "engine handshake";
                return s;
            }
            Driver d = driver_for(s, s.text);
            records::FontStore store(nullptr);
            records::Reader reader;
            bool found = false;
            d.want_fork = [&](const std::string& name, uint32_t pos) {
                if (name != "doc.tex" || !s.paragraph_starts.count(pos)) return false;
                const std::string& xdv = d.outputs["doc.xdv"];
                reader.feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(xdv.data()), xdv.size()), store);
                if (reader.pages().size() < static_cast<std::size_t>(kTargetPage - 1)) {
                    s.snapshot = pos;
                    s.snapshot_page = static_cast<int>(reader.pages().size());
                    found = true;
                }
                return false;
            };
            auto end = d.serve(c.chan);
            finish(c);
            if (end.kind != Driver::End::Kind::Pass || !end.ok || !found) {
                s.error = "second pass failed " + d.fault;
                return s;
            }
            s.pages = page_count(d.outputs["doc.xdv"]);
            if (s.pages < static_cast<std::size_t>(kTargetPage + 1)) {
                s.error = "the article has only " + std::to_string(s.pages) + " pages";
                return s;
            }
        }
        // The edit: one word in the first sentence after "begins here.".
        s.edited = s.text;
        std::size_t at = s.edited.find("engine", s.snapshot);
        std::size_t word = s.edited.find("paragraph", s.snapshot);
        std::size_t pos = std::min(at, word);
        if (pos == std::string::npos) {
            s.error = "no word to edit";
            return s;
        }
        s.edited.replace(pos, pos == at ? 6 : 9, pos == at ? "program" : "block");
        s.ok = true;
        return s;
    }();
    return s;
}

// Wall times of the fresh passes measured so far: whole, and from the
// first read of the main text on.
std::vector<double>& fresh_walls() {
    static std::vector<double> v;
    return v;
}
std::vector<double>& fresh_text_walls() {
    static std::vector<double> v;
    return v;
}

struct Pass {
    double wall = 0;
    Sched engine;
    double first_line = 0;  // wall time to the first read of the main text
    double at_snapshot = 0; // wall time to the read of the snapshot's line
    Sched engine_at_snapshot;
    bool ok = false;
    std::string xdv;
};

Pass fresh_pass(const Setup& s, const std::string& text) {
    Pass p;
    Driver d = driver_for(s, text);
    Child c;
    auto t0 = Clock::now();
    d.want_fork = [&](const std::string& name, uint32_t pos) {
        if (name != "doc.tex") return false;
        if (p.first_line == 0) p.first_line = seconds_since(t0);
        if (pos == s.snapshot && p.at_snapshot == 0) {
            p.at_snapshot = seconds_since(t0);
            p.engine_at_snapshot = sched(c.pid);
        }
        return false;
    };
    c = emberset_driver::start({"doc.tex"}, s.env);
    if (c.chan.handshake()) {
        auto end = d.serve(c.chan);
        p.wall = seconds_since(t0);
        p.engine = sched(c.pid);
        p.ok = end.kind == Driver::End::Kind::Pass && end.ok;
        p.xdv = std::move(d.outputs["doc.xdv"]);
    }
    finish(c);
    return p;
}

using test_support::median;

// The fresh passes to compare resumptions with: those measured so far, or
// three measured now.
void fresh_reference(const Setup& s) {
    if (!fresh_walls().empty()) return;
    for (int i = 0; i < 3; i++) {
        Pass p = fresh_pass(s, s.text);
        fresh_walls().push_back(p.wall);
        fresh_text_walls().push_back(p.wall - p.first_line);
    }
}

void BM_fresh_pass(benchmark::State& state) {
    const Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    Sched engine, tail;
    double first_line = 0, from_snapshot = 0;
    for (auto _ : state) {
        Pass p = fresh_pass(s, s.text);
        if (!p.ok) {
            state.SkipWithError("the pass failed");
            break;
        }
        fresh_walls().push_back(p.wall);
        fresh_text_walls().push_back(p.wall - p.first_line);
        engine += p.engine;
        tail += p.engine - p.engine_at_snapshot;
        first_line += p.first_line;
        from_snapshot += p.wall - p.at_snapshot;
        state.SetIterationTime(p.wall);
    }
    engine_counters(state, engine);
    state.counters["first_line_ms"] = benchmark::Counter(first_line * 1e3, benchmark::Counter::kAvgIterations);
    // The part a resumption to the end of the pass does again.
    state.counters["from_snapshot_ms"] = benchmark::Counter(from_snapshot * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["from_snapshot_cpu_ms"] = benchmark::Counter(tail.run * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["pages"] = static_cast<double>(s.pages);
}

// One paused snapshot at the chosen paragraph start. Each iteration resumes
// a copy of it with the edited text, as a live edit does; the snapshot stays
// paused for the next one.
struct Snapshot {
    Child root;
    DriverChan chan{-1};                        // the paused snapshot's channel
    pid_t pid = -1;                             // the paused snapshot's process
    std::map<std::string, std::string> outputs; // outputs up to the snapshot
    records::Reader reader;                   // over the XDV up to it
};

bool take_snapshot(const Setup& s, Driver& d, Snapshot& snap) {
    snap.root = emberset_driver::start({"doc.tex"}, s.env);
    if (!snap.root.chan.handshake()) return false;
    d.want_fork = [&](const std::string& name, uint32_t pos) { return name == "doc.tex" && pos == s.snapshot; };
    auto end = d.serve(snap.root.chan);
    d.want_fork = nullptr;
    if (end.kind != Driver::End::Kind::Fork) return false;
    snap.chan = DriverChan(end.child_fd);
    snap.pid = end.child_pid;
    snap.outputs = d.before_fork;
    records::FontStore store(nullptr);
    const std::string& xdv = snap.outputs["doc.xdv"];
    snap.reader.feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(xdv.data()), xdv.size()), store);
    // The engine that went on past the snapshot is not needed.
    finish(snap.root);
    return true;
}

void drop_snapshot(Snapshot& snap) {
    if (snap.pid > 0) {
        ::kill(snap.pid, SIGKILL);
        emberset_driver::wait_status(snap.pid);
    }
}

void resume_bench(benchmark::State& state, bool to_end_of_pass) {
    const Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    fresh_reference(s);
    Driver d = driver_for(s, s.text);
    Snapshot snap;
    if (!take_snapshot(s, d, snap)) {
        state.SkipWithError(("no snapshot " + d.fault).c_str());
        drop_snapshot(snap);
        return;
    }
    d.texts["doc.tex"] = s.edited;
    Sched engine;
    double wall = 0;
    std::string resumed_xdv;
    for (auto _ : state) {
        d.outputs = snap.outputs;
        records::Reader reader = snap.reader;
        records::FontStore store(nullptr);
        d.stop_after = [&](const std::string& name) {
            if (to_end_of_pass || name != "doc.xdv") return false;
            const std::string& xdv = d.outputs["doc.xdv"];
            reader.feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(xdv.data()), xdv.size()), store);
            return reader.pages().size() >= static_cast<std::size_t>(kTargetPage);
        };
        auto t0 = Clock::now();
        pid_t copy_pid = -1;
        DriverChan copy = emberset_driver::resume(snap.chan, &copy_pid);
        auto end = d.serve(copy);
        double t = seconds_since(t0);
        if (copy_pid > 0) {
            engine += sched(copy_pid);
            ::kill(copy_pid, SIGKILL);
            emberset_driver::wait_status(copy_pid);
        }
        wall += t;
        state.SetIterationTime(t);
        auto want = to_end_of_pass ? Driver::End::Kind::Pass : Driver::End::Kind::Stopped;
        if (end.kind != want) {
            state.SkipWithError(("the resumed pass failed " + d.fault).c_str());
            break;
        }
        if (to_end_of_pass && resumed_xdv.empty()) resumed_xdv = d.outputs["doc.xdv"];
    }
    drop_snapshot(snap);
    // A resumed pass must give what a fresh pass over the edited text gives.
    if (to_end_of_pass && !resumed_xdv.empty()) state.counters["same_xdv"] = resumed_xdv == fresh_pass(s, s.edited).xdv;
    engine_counters(state, engine);
    double mean = state.iterations() ? wall / static_cast<double>(state.iterations()) : 0;
    state.counters["of_fresh"] = mean / median(fresh_walls());
    state.counters["of_fresh_text"] = mean / median(fresh_text_walls());
    state.counters["snapshot_page"] = s.snapshot_page + 1;
}

void BM_resume_to_end_of_page(benchmark::State& state) { resume_bench(state, false); }
void BM_resume_to_end_of_pass(benchmark::State& state) { resume_bench(state, true); }

// The engine stands at the read of the chosen paragraph start; each
// iteration asks it to fork a paused snapshot and waits until the engine
// repeats its read, then ends the snapshot.
void BM_fork(benchmark::State& state) {
    const Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    Driver d = driver_for(s, s.text);
    Child root = emberset_driver::start({"doc.tex"}, s.env);
    if (!root.chan.handshake()) {
        state.SkipWithError("engine handshake");
        return;
    }
    d.want_fork = [&](const std::string& name, uint32_t pos) { return name == "doc.tex" && pos == s.snapshot; };
    auto first = d.serve(root.chan);
    if (first.kind != Driver::End::Kind::Fork) {
        state.SkipWithError(("no snapshot " + d.fault).c_str());
        finish(root);
        return;
    }
    ::kill(first.child_pid, SIGKILL);
    emberset_driver::wait_status(first.child_pid);
    DriverChan& engine = root.chan;
    pid_t engine_pid = root.pid;
    auto read_request = [](DriverChan& c) {
        auto t = c.request();
        if (!t || *t != emberset::READ) return false;
        return c.u32() && c.u64() && c.u32();
    };
    if (!read_request(engine)) {
        state.SkipWithError("no read after the fork");
        finish(root);
        return;
    }
    state.counters["engine_rss_mib"] = status_mib(engine_pid, "VmRSS");
    state.counters["engine_vm_mib"] = status_mib(engine_pid, "VmSize");
    double chld = 0;
    Sched used;
    for (auto _ : state) {
        Sched before = sched(engine_pid);
        auto t0 = Clock::now();
        Message fork;
        fork.u32(emberset::FORK);
        (void)engine.send(fork);
        auto tag = engine.u32();
        (void)engine.u32();
        auto pid = engine.u32();
        (void)engine.u32();
        int fd = engine.take_fd();
        double t1 = seconds_since(t0);
        if (!tag || *tag != emberset::CHLD || !pid || fd < 0) {
            state.SkipWithError("expected CHLD");
            break;
        }
        DriverChan snapshot(fd);
        Message rcvd;
        rcvd.u32(emberset::RCVD);
        (void)engine.send(rcvd);
        bool ready = read_request(engine);
        double t2 = seconds_since(t0);
        used += sched(engine_pid) - before;
        chld += t1;
        state.SetIterationTime(t2);
        ::kill(static_cast<pid_t>(*pid), SIGKILL);
        emberset_driver::wait_status(static_cast<pid_t>(*pid));
        if (!ready) {
            state.SkipWithError("the engine did not go on after the fork");
            break;
        }
    }
    finish(root);
    state.counters["chld_ms"] = benchmark::Counter(chld * 1e3, benchmark::Counter::kAvgIterations);
    engine_counters(state, used);
}

} // namespace

BENCHMARK(BM_fresh_pass)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_resume_to_end_of_page)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_resume_to_end_of_pass)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_fork)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);
BENCHMARK_MAIN();
