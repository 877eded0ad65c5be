// A randomized differential check of the live preview. Seeded edit scripts
// over small generated projects of several files are sent to `swiftleaf
// serve` as an editor sends them: keystrokes and settled compiles, in every
// file, held in "files" or saved, files deleted and renamed. Every settled
// reply's pages, and every keystroke reply's pages, are compared, drawn
// pixel for pixel, with a build from nothing of the same files by a second
// server. The projects have no cross-references, contents or anything else
// a pass leaves to the next, so the pages a keystroke reply lists are
// current as soon as they are typeset. A difference counts only when a
// second build of the same files agrees with the first.
//
// Every seed that found a wrong reply is kept in
// data/live_differential_seeds.txt and replayed first; then come the
// script of one fresh seed, or of SWIFTLEAF_DIFF_SCRIPTS=N of them for a
// longer run (0 for the kept ones alone). A failure names its seed, and
// SWIFTLEAF_DIFF_SEED=N replays that script alone. The generator below is
// what a seed means: a change to it makes the kept seeds other scripts.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "served.hpp"
#include "support.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace swiftleaf_test;

namespace {

struct Random {
    std::mt19937 engine;
    explicit Random(uint32_t seed) : engine(seed) {}
    // Plain modulo, not a distribution: the same script on every library.
    std::size_t below(std::size_t n) { return engine() % n; }
    bool one_in(std::size_t n) { return below(n) == 0; }
};

// ---- text ----------------------------------------------------------------

const char* const kWords[] = {"amber", "basalt", "cedar",     "dune",         "ember",  "fjord",  "glade",
                              "heath", "inlet",  "juniper",   "kelp",         "lichen", "marsh",  "nettle",
                              "oxbow", "peat",   "quarry",    "reed",         "sorrel", "tundra", "a",
                              "of",    "in",     "wandering", "northernmost", "under"};

std::string word(Random& r) { return kWords[r.below(std::size(kWords))]; }

std::string prose_line(Random& r) {
    std::string line = word(r);
    for (std::size_t n = 7 + r.below(6); n > 0; n--) {
        line += ' ';
        line += word(r);
    }
    return line;
}

std::vector<std::string> paragraph(Random& r) {
    std::vector<std::string> lines;
    for (std::size_t n = 2 + r.below(3); n > 0; n--) lines.push_back(prose_line(r));
    return lines;
}

using Lines = std::vector<std::string>;

Lines lines_of(const std::string& text) {
    Lines out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string joined(const Lines& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// A line of words alone: the lines edits land on.
bool prose(const std::string& line) {
    return !line.empty() && line.find_first_not_of("abcdefghijklmnopqrstuvwxyz ") == std::string::npos;
}

bool blank(const std::string& line) { return line.empty(); }

Lines words_of(const std::string& line) {
    Lines out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::string words_line(const Lines& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// The edits a keystroke or a save makes, on prose line `at` of a file.
struct EditKind {
    const char* name;
    void (*apply)(Lines& lines, std::size_t at, Random& r);
};

const EditKind kEdits[] = {
    {"insert a word",
     [](Lines& l, std::size_t at, Random& r) {
         Lines w = words_of(l[at]);
         w.insert(w.begin() + static_cast<std::ptrdiff_t>(r.below(w.size() + 1)), word(r));
         l[at] = words_line(w);
     }},
    {"delete a word",
     [](Lines& l, std::size_t at, Random& r) {
         Lines w = words_of(l[at]);
         if (w.size() > 1) w.erase(w.begin() + static_cast<std::ptrdiff_t>(r.below(w.size())));
         l[at] = words_line(w);
     }},
    {"replace a word",
     [](Lines& l, std::size_t at, Random& r) {
         Lines w = words_of(l[at]);
         w[r.below(w.size())] = word(r);
         l[at] = words_line(w);
     }},
    {"insert a line",
     [](Lines& l, std::size_t at, Random& r) {
         l.insert(l.begin() + static_cast<std::ptrdiff_t>(at + r.below(2)), prose_line(r));
     }},
    {"delete the line",
     [](Lines& l, std::size_t at, Random&) { l.erase(l.begin() + static_cast<std::ptrdiff_t>(at)); }},
    {"delete the paragraph",
     [](Lines& l, std::size_t at, Random&) {
         std::size_t from = at, to = at + 1;
         while (from > 0 && prose(l[from - 1])) from--;
         while (to < l.size() && prose(l[to])) to++;
         if (to < l.size() && blank(l[to])) to++;
         l.erase(l.begin() + static_cast<std::ptrdiff_t>(from), l.begin() + static_cast<std::ptrdiff_t>(to));
     }},
    {"split the paragraph",
     [](Lines& l, std::size_t at, Random&) { l.insert(l.begin() + static_cast<std::ptrdiff_t>(at + 1), ""); }},
};

// One edit on a prose line of `text` (a new line where there is none
// left, after `anchor`, a line index); what it did.
std::string edit(std::string& text, std::size_t anchor, Random& r) {
    Lines lines = lines_of(text);
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < lines.size(); i++)
        if (prose(lines[i])) at.push_back(i);
    if (at.empty()) {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(std::min(anchor, lines.size())), prose_line(r));
        text = joined(lines);
        return "a line added at line " + std::to_string(anchor + 1);
    }
    std::size_t line = at[r.below(at.size())];
    const EditKind& e = kEdits[r.below(std::size(kEdits))];
    e.apply(lines, line, r);
    text = joined(lines);
    return std::string(e.name) + " at line " + std::to_string(line + 1);
}

// ---- projects ------------------------------------------------------------

// What a project may do besides \input its chapters, each drawn at random.
enum class Feature { ReadTwice, MainReadTwice, ReadLine, WrittenThenInput, EndInput, Optional };

const struct {
    Feature feature;
    const char* name;
} kFeatures[] = {
    {Feature::ReadTwice, "a chapter \\input twice"},
    {Feature::MainReadTwice, "the main text read again by \\verbatiminput{\\jobname.tex}"},
    {Feature::ReadLine, "a chapter's first line read by \\openin and \\read"},
    {Feature::WrittenThenInput, "a file the document writes, then \\input s"},
    {Feature::EndInput, "\\endinput inside a chapter"},
    {Feature::Optional, "a chapter read by \\InputIfFileExists, deleted and restored"},
};

// A project as the editor sees it. The saved files are on disk; `held`
// are the files it holds unsaved, sent in "files".
struct Project {
    fs::path dir;
    std::set<Feature> features;
    std::vector<std::string> stems;          // the chapters' file names without ".tex"
    std::string optional;                    // the stem read by \InputIfFileExists, if any
    std::string text;                        // the main text, always sent in "text"
    std::map<std::string, std::string> held; // by file name
    std::map<std::string, std::string> deleted;

    bool has(Feature f) const { return features.count(f) != 0; }
    static std::string file(const std::string& stem) { return stem + ".tex"; }
    std::optional<std::string> saved(const std::string& name) const {
        if (!fs::exists(dir / name)) return std::nullopt;
        return slurp(dir / name);
    }
    void save(const std::string& name, const std::string& text) const { std::ofstream(dir / name) << text; }
    // The file's text as the document reads it: held, else saved.
    std::optional<std::string> current(const std::string& name) const {
        if (auto h = held.find(name); h != held.end()) return h->second;
        return saved(name);
    }
};

std::string chapter_text(Random& r, std::size_t n, bool end_input) {
    Lines l = {prose_line(r), "\\section{Part " + std::string(1, static_cast<char>('A' + n)) + "}"};
    std::size_t paragraphs = 3 + r.below(3);
    for (std::size_t p = 0; p < paragraphs; p++) {
        if (p) l.push_back("");
        for (auto& line : paragraph(r)) l.push_back(line);
        if (end_input && p == 1) {
            l.push_back("\\endinput");
            end_input = false;
        }
    }
    return joined(l);
}

Project make_project(const fs::path& dir, Random& r) {
    Project p;
    p.dir = dir;
    for (const auto& f : kFeatures)
        if (r.one_in(2)) p.features.insert(f.feature);
    std::size_t chapters = 2 + r.below(3);
    for (std::size_t i = 0; i < chapters; i++) p.stems.push_back("ch" + std::to_string(i + 1));
    if (p.has(Feature::Optional)) p.optional = p.stems[r.below(chapters)];
    std::size_t ends = p.has(Feature::EndInput) ? r.below(chapters) : chapters;
    for (std::size_t i = 0; i < chapters; i++) p.save(Project::file(p.stems[i]), chapter_text(r, i, i == ends));
    auto input = [&](const std::string& stem) {
        return stem == p.optional ? "\\InputIfFileExists{" + stem + "}{}{}" : "\\input{" + stem + "}";
    };
    Lines m = {"\\documentclass[a5paper,12pt]{article}"};
    if (p.has(Feature::MainReadTwice)) m.push_back("\\usepackage{verbatim}");
    m.push_back("\\begin{document}");
    m.push_back("\\section{Opening}");
    for (auto& line : paragraph(r)) m.push_back(line);
    for (std::size_t i = 0; i < chapters; i++) {
        m.push_back("");
        m.push_back(input(p.stems[i]));
        m.push_back("");
        for (auto& line : paragraph(r)) m.push_back(line);
        if (i == 0 && p.has(Feature::WrittenThenInput)) {
            m.push_back("\\newwrite\\zw\\immediate\\openout\\zw=\\jobname-gen.tex");
            m.push_back("\\immediate\\write\\zw{%");
            m.push_back(prose_line(r));
            m.push_back("}\\immediate\\closeout\\zw");
            m.push_back("\\input{\\jobname-gen}");
        }
    }
    if (p.has(Feature::ReadLine)) {
        m.push_back("");
        m.push_back("\\newread\\zr\\openin\\zr=" + Project::file(p.stems[r.below(chapters)]) + " ");
        m.push_back("\\ifeof\\zr\\else\\read\\zr to\\zline\\closein\\zr{\\itshape\\zline}\\fi");
    }
    if (p.has(Feature::ReadTwice)) {
        m.push_back("");
        m.push_back(input(p.stems[r.below(chapters)]));
    }
    if (p.has(Feature::MainReadTwice)) m.push_back("\\verbatiminput{\\jobname.tex}");
    m.push_back("\\end{document}");
    p.text = joined(m);
    p.save("main.tex", p.text);
    // Some chapters open in the editor from the start, as saved or changed.
    for (const auto& stem : p.stems) {
        std::size_t k = r.below(3);
        if (k == 2) continue;
        std::string t = *p.saved(Project::file(stem));
        if (k == 1) edit(t, 0, r);
        p.held[Project::file(stem)] = t;
    }
    return p;
}

// ---- scripts -------------------------------------------------------------

// What happens to the project before a request.
enum class Op { Pause, Held, Save, SavedThenHeld, SavedEdit, DeleteOrRestore, Rename };

const struct {
    Op op;
    std::size_t weight;
} kOps[] = {
    {Op::Pause, 1},           {Op::Held, 8},   {Op::Save, 2}, {Op::SavedThenHeld, 1}, {Op::SavedEdit, 2},
    {Op::DeleteOrRestore, 1}, {Op::Rename, 1},
};

// Carries one op out; what it did, for the story of the script.
std::string apply(Op op, Project& p, Random& r) {
    // The main file is one of the files the author may type in.
    std::size_t pick = r.below(p.stems.size() + 1);
    bool in_main = pick == p.stems.size();
    std::string name = in_main ? "main.tex" : Project::file(p.stems[pick]);
    // A new line in a chapter left without prose goes first, in the main
    // text after the first section's title.
    std::size_t anchor = in_main ? 3 + (p.has(Feature::MainReadTwice) ? 1 : 0) : 0;
    auto edited = [&](std::string text) {
        std::string what = edit(text, anchor, r);
        return std::make_pair(text, name + ": " + what);
    };
    switch (op) {
    case Op::Pause: return "nothing new";
    case Op::Held: {
        if (in_main) {
            auto [t, what] = edited(p.text);
            p.text = t;
            return "held " + what;
        }
        auto now = p.current(name);
        if (!now) return "nothing new (" + name + " is deleted)";
        auto [t, what] = edited(*now);
        p.held[name] = t;
        return "held " + what;
    }
    case Op::Save: {
        if (p.held.empty()) return "nothing new (no file is held)";
        auto it = p.held.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(r.below(p.held.size())));
        std::string saved = it->first;
        p.save(saved, it->second);
        p.held.erase(it);
        return "saved the held " + saved;
    }
    case Op::SavedThenHeld:
    case Op::SavedEdit: {
        if (in_main) {
            auto [t, what] = edited(p.text);
            p.text = t;
            p.save(name, t);
            return "saved " + what;
        }
        auto now = p.current(name);
        if (!now) return "nothing new (" + name + " is deleted)";
        auto [t, what] = edited(*now);
        p.save(name, t);
        p.held.erase(name);
        if (op == Op::SavedEdit) return "saved " + what;
        auto [u, more] = edited(t);
        p.held[name] = u;
        return "saved " + what + ", then held " + more;
    }
    case Op::DeleteOrRestore: {
        if (p.optional.empty()) return "nothing new (no optional chapter)";
        std::string f = Project::file(p.optional);
        if (auto it = p.deleted.find(f); it != p.deleted.end()) {
            p.save(f, it->second);
            p.deleted.erase(it);
            return "restored " + f;
        }
        p.deleted[f] = *p.current(f);
        fs::remove(p.dir / f);
        p.held.erase(f);
        return "deleted " + f;
    }
    case Op::Rename: {
        std::string& stem = p.stems[r.below(p.stems.size())];
        std::string from = stem, to = stem + "r";
        if (fs::exists(p.dir / Project::file(from))) fs::rename(p.dir / Project::file(from), p.dir / Project::file(to));
        for (auto* files : {&p.held, &p.deleted})
            if (auto node = files->extract(Project::file(from))) {
                node.key() = Project::file(to);
                files->insert(std::move(node));
            }
        if (p.optional == from) p.optional = to;
        for (const std::string& ref : {"{" + from + "}", "=" + Project::file(from) + " "})
            for (std::size_t at = p.text.find(ref); at != std::string::npos; at = p.text.find(ref, at + 1))
                p.text.replace(at + 1, from.size(), to);
        stem = to;
        return "renamed " + Project::file(from) + " to " + Project::file(to) + " (and its \\input)";
    }
    }
    return "";
}

// The seeds to run: SWIFTLEAF_DIFF_SEED alone, else the kept ones, then
// fresh ones, SWIFTLEAF_DIFF_SCRIPTS of them (one by default).
std::vector<uint32_t> seeds() {
    if (const char* one = std::getenv("SWIFTLEAF_DIFF_SEED")) return {static_cast<uint32_t>(std::stoul(one))};
    std::vector<uint32_t> out;
    std::ifstream kept(fs::path(ORVANITE_TEST_DATA) / "live_differential_seeds.txt");
    for (std::string line; std::getline(kept, line);) {
        line = line.substr(0, line.find('#'));
        if (line.find_first_of("0123456789") != std::string::npos)
            out.push_back(static_cast<uint32_t>(std::stoul(line)));
    }
    const char* more = std::getenv("SWIFTLEAF_DIFF_SCRIPTS");
    std::random_device device;
    for (unsigned long n = more ? std::stoul(more) : 1; n > 0; n--) out.push_back(device());
    return out;
}

class LiveDifferential : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* texdata = std::getenv("ORVANITE_TEXDATA");
        if (!texdata || !fs::exists(fs::path(texdata) / "xelatex.ini")) return;
        test_support::TempDir scratch("live-differential");
        filled = fill_serve_cache(texdata, scratch / "fill",
                                  "\\documentclass{article}\\begin{document}x\\end{document}\n");
    }
    void SetUp() override {
        const char* texdata = std::getenv("ORVANITE_TEXDATA");
        if (!texdata || !fs::exists(fs::path(texdata) / "xelatex.ini")) GTEST_SKIP() << "needs ORVANITE_TEXDATA";
        ASSERT_EQ(filled.status, 0) << filled.out;
        work = test_support::fresh_dir("live-differential");
        fs::create_directories(work / "config");
        env = served_env(texdata, work);
        // A cache of its own: what these documents fetch (a larger type,
        // verbatim) stays out of the one the served tests share, some of
        // which count on what it lacks.
        fs::copy(serve_cache(), work / "cache", fs::copy_options::recursive);
        fs::remove(work / "cache" / "fill.lock");
        env["ORVANITE_CACHE_DIR"] = (work / "cache").string();
    }
    void TearDown() override {
        if (!work.empty()) fs::remove_all(work);
    }

    static inline Shell filled{-1, "the cache was not filled"};
    fs::path work;
    std::map<std::string, std::string> env;
};

// Far beyond what any reply or build takes: a hang fails the test, not CI.
const auto kPatience = std::chrono::seconds(180);

// The files a request's document reads: a copy of the project folder as
// it was, and what the request sent.
struct State {
    fs::path folder;
    std::string text;
    json files;
};

// A build's pages.
struct Built {
    bool done = false, ok = false;
    std::string pdf;
    std::vector<std::string> drawn;
};

// Servers that build states side by side while the script goes on, each
// in a folder of its own into which it copies the state it builds. A build
// names the pool's project, whose record a server keeps from its last
// build, so that most builds take one pass; a `clean` build takes none.
class Builders {
public:
    Builders(std::size_t count, const fs::path& work, const std::map<std::string, std::string>& env) {
        for (std::size_t i = 0; i < count; i++) {
            fs::path dir = work / ("builder" + std::to_string(i));
            fs::create_directories(dir / "out");
            builders_.push_back({std::make_unique<Served>(env, dir / "err"), dir, 0, std::nullopt});
        }
    }
    ~Builders() {
        for (auto& b : builders_) EXPECT_EQ(b.served->finish(), 0);
    }

    // Queues a build whose pages are drawn in `pages`; its number.
    std::size_t add(State state, bool clean, fs::path pages) {
        queued_.push_back({std::move(state), clean, std::move(pages), {}});
        poll();
        return queued_.size() - 1;
    }
    // Takes the replies of the builds that ended and starts queued ones.
    void poll() {
        for (auto& b : builders_) {
            if (b.job) {
                auto line = b.served->child.read_line(std::chrono::milliseconds(2));
                if (!line) continue;
                json reply = json::parse(*line);
                Job& job = queued_[*b.job];
                job.built.done = true;
                job.built.ok = reply.value("ok", false);
                if (job.built.ok) {
                    job.built.pdf = reply["pdf"];
                    job.built.drawn = drawn_pages(job.built.pdf, job.pages);
                }
                b.job.reset();
            }
            if (next_ < queued_.size()) start(b, next_++);
        }
    }
    // Waits for every queued build; false when one took longer than the
    // patience of the test.
    bool wait() {
        const auto until = std::chrono::steady_clock::now() + kPatience;
        auto done = [&] {
            return std::all_of(queued_.begin(), queued_.end(), [](const Job& j) { return j.built.done; });
        };
        // Each poll waits a moment on every builder at work.
        while (!done() && std::chrono::steady_clock::now() < until) poll();
        return done();
    }
    const Built& built(std::size_t n) const { return queued_[n].built; }
    // Forgets the builds of a script, once every one is done.
    void clear() {
        queued_.clear();
        next_ = 0;
    }

private:
    struct Job {
        State state;
        bool clean;
        fs::path pages;
        Built built;
    };
    struct Builder {
        std::unique_ptr<Served> served;
        fs::path dir;
        uint64_t id;
        std::optional<std::size_t> job;
    };

    void start(Builder& b, std::size_t n) {
        const State& s = queued_[n].state;
        fs::path doc = b.dir / "doc";
        fs::remove_all(doc);
        fs::copy(s.folder, doc, fs::copy_options::recursive);
        b.served->send(json{{"id", ++b.id},
                            {"op", "build"},
                            {"main", (doc / "main.tex").string()},
                            {"text", s.text},
                            {"files", s.files},
                            {"project", "p"},
                            {"clean", queued_[n].clean},
                            {"out", (b.dir / "out" / (std::to_string(b.id) + "-")).string()}});
        b.job = n;
    }

    std::vector<Builder> builders_;
    std::vector<Job> queued_;
    std::size_t next_ = 0;
};

// A compile reply and the build it is compared with.
struct Shown {
    uint64_t id;
    bool settled;
    std::size_t build;
    json reply;
    std::string pdf; // a copy: the server removes the PDFs it supersedes
};

// The first page (0-based) at which a reply's pages are not the build's:
// every page a reply lists is, and a settled reply lists every page.
std::optional<std::size_t> first_difference(const std::vector<std::string>& shown, const Built& built, bool settled) {
    for (std::size_t i = 0; i < shown.size(); i++)
        if (i >= built.drawn.size() || shown[i] != built.drawn[i]) return i;
    if (settled && shown.size() != built.drawn.size()) return shown.size();
    return std::nullopt;
}

// What is wrong with a reply against the build of its files, said in
// full; nothing when it shows the build's pages.
std::optional<std::string> judge(const Shown& s, const Built& b, const fs::path& dir) {
    if (s.reply.value("ok", false) != true || s.pdf.empty()) return "answered " + s.reply.dump().substr(0, 300);
    std::vector<std::string> pages = drawn_pages(s.pdf, dir / ("shown" + std::to_string(s.id)));
    auto differs = first_difference(pages, b, s.settled);
    if (!differs) return std::nullopt;
    std::size_t page = *differs + 1;
    std::string d = "page " + std::to_string(page) + " differs; " + std::to_string(pages.size()) +
                    " shown, the build has " + std::to_string(b.drawn.size());
    if (page <= pages.size()) d += "\n    shown: " + pdf_text(s.pdf, page);
    if (page <= b.drawn.size()) d += "\n    built: " + pdf_text(b.pdf, page);
    return d;
}

// What a script did and found.
struct Outcome {
    std::string story;              // the project and every step, for a failure to show
    std::size_t replies = 0;        // compile replies compared
    std::vector<std::string> wrong; // each wrong one, said in full
};

// Runs the script of one seed.
Outcome run_script(uint32_t seed, const fs::path& work, const std::map<std::string, std::string>& env,
                   Builders& builders) {
    Outcome outcome;
    std::string& story = outcome.story;
    std::vector<std::string>& wrong = outcome.wrong;
    Random r(seed);
    const fs::path dir = work / ("s" + std::to_string(seed));
    const fs::path project_dir = dir / "doc", out = dir / "out";
    fs::create_directories(project_dir);
    fs::create_directories(out);
    Project p = make_project(project_dir, r);
    const std::string main = (project_dir / "main.tex").string();
    story = "seed " + std::to_string(seed) + ", features:";
    for (const auto& f : kFeatures)
        if (p.has(f.feature)) story += std::string(" [") + f.name + "]";
    story += "\n  chapters:";
    for (const auto& s : p.stems) story += " " + s + (s == p.optional ? " (optional)" : "");

    Served tested(env, dir / "err");
    // The server's next reply; the builds go on meanwhile.
    auto reply = [&] {
        const auto until = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < until) {
            if (auto line = tested.child.read_line(std::chrono::milliseconds(5))) return json::parse(*line);
            builders.poll();
        }
        ADD_FAILURE() << "no reply within " << kPatience.count() << " s\n" << story;
        return json();
    };
    uint64_t id = 0;
    // The state of every file the server has been sent or has read, to tell
    // when it has to be told that files changed on disk.
    std::map<std::string, std::optional<std::string>> known;
    std::set<std::string> held_before;
    auto remember = [&] {
        known.clear();
        for (const auto& s : p.stems) known[Project::file(s)] = p.current(Project::file(s));
        held_before.clear();
        for (const auto& [name, text] : p.held) held_before.insert(name);
    };
    auto files = [&] {
        json f = json::object();
        for (const auto& [name, text] : p.held) f[name] = text;
        return f;
    };
    auto learn = [&](const char* why) {
        story += "\n  " + std::to_string(++id) + " learn (" + why + ")";
        // The editor shows the first or the second page: the learn's last
        // pass converts those as it commits them.
        tested.send(json{{"id", id},
                         {"op", "learn"},
                         {"main", main},
                         {"text", p.text},
                         {"files", files()},
                         {"pages", false},
                         {"shows", json::array({1 + id % 2})}});
        json learned = reply();
        EXPECT_EQ(learned.value("ok", false), true) << learned.dump() << "\n" << story;
        remember();
    };
    // The build of each state the requests saw, once.
    std::vector<State> states;
    std::map<std::string, std::size_t> build_of;
    auto build = [&] {
        std::string key = p.text + "\1" + files().dump();
        for (auto& e : fs::directory_iterator(project_dir))
            key += "\1" + e.path().filename().string() + "\1" + slurp(e.path());
        auto it = build_of.find(key);
        if (it != build_of.end()) return it->second;
        fs::path copy = dir / "states" / std::to_string(states.size());
        fs::create_directories(copy.parent_path());
        fs::copy(project_dir, copy, fs::copy_options::recursive);
        states.push_back({copy, p.text, files()});
        std::size_t n = builders.add(states.back(), false, dir / ("built" + std::to_string(states.size())));
        build_of[key] = n;
        return n;
    };
    std::vector<Shown> shown;

    learn("the project as opened");
    const std::size_t requests = 10 + r.below(6);
    std::size_t total_weight = 0;
    for (const auto& o : kOps) total_weight += o.weight;
    for (std::size_t k = 0; k < requests; k++) {
        std::size_t w = r.below(total_weight);
        std::size_t o = 0;
        while (w >= kOps[o].weight) w -= kOps[o++].weight;
        story += "\n  " + apply(kOps[o].op, p, r);
        const bool settled = r.one_in(3);
        // A file that changed on disk while the editor neither held it nor
        // stopped holding it is news to the server only through a learn.
        bool outside = false;
        for (const auto& s : p.stems) {
            std::string f = Project::file(s);
            auto it = known.find(f);
            if (!p.held.count(f) && !held_before.count(f) && it != known.end() && it->second != p.saved(f))
                outside = true;
        }
        if (outside) learn("files changed on disk");
        json request{{"id", ++id},     {"op", "compile"},  {"main", main},
                     {"text", p.text}, {"files", files()}, {"out", (out / "c-").string()}};
        if (settled) request["complete"] = request["settled"] = true;
        if (settled) request["have"] = json::array();
        story += "\n  " + std::to_string(id) + (settled ? " settled compile" : " keystroke");
        std::size_t n = build();
        tested.send(request);
        Shown s{id, settled, n, reply(), ""};
        if (s.reply.is_null()) break; // a server that hangs has no more to show
        if (s.reply.contains("pdf")) {
            s.pdf = (dir / ("shown-" + std::to_string(id) + ".pdf")).string();
            std::error_code ec;
            fs::copy_file(s.reply["pdf"].get<std::string>(), s.pdf, ec);
            EXPECT_FALSE(ec) << "the reply's PDF cannot be read: " << s.reply.dump();
            if (ec) s.pdf.clear();
        }
        shown.push_back(std::move(s));
        remember();
    }
    EXPECT_EQ(tested.finish(), 0);
    EXPECT_TRUE(builders.wait()) << story;

    outcome.replies = shown.size();
    // Each difference from the reference is a suspect until a build from
    // nothing gives the reference's pages too.
    std::vector<std::pair<std::string, std::size_t>> suspects;
    for (const Shown& s : shown) {
        std::string said = "seed " + std::to_string(seed) + ", request " + std::to_string(s.id) +
                           (s.settled ? " (settled)" : " (keystroke)") + ": ";
        const Built& b = builders.built(s.build);
        if (!b.ok) {
            ADD_FAILURE() << said << "the build failed\n" << story;
            continue;
        }
        if (auto what = judge(s, b, dir)) suspects.emplace_back(said + *what, s.build);
    }
    std::vector<std::size_t> again;
    for (const auto& [what, n] : suspects)
        again.push_back(builders.add(states[n], true, dir / ("again" + std::to_string(again.size()))));
    EXPECT_TRUE(builders.wait()) << story;
    for (std::size_t i = 0; i < again.size(); i++) {
        if (builders.built(again[i]).drawn == builders.built(suspects[i].second).drawn)
            wrong.push_back(suspects[i].first);
        else
            ADD_FAILURE() << "a build from nothing differs from the build of the same files before it, at "
                          << suspects[i].first << "\n"
                          << story;
    }
    builders.clear();
    fs::remove_all(dir);
    return outcome;
}

// Scripts of edits against clean builds, replies counted; every wrong one
// is reported with its seed, its script and its first differing page.
TEST_F(LiveDifferential, every_reply_shows_the_pages_a_clean_build_of_its_files_gives) {
    // Descendants left behind by a server become ours, so that they end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    {
        Builders builders(3, work, env);
        std::size_t scripts = 0, replies = 0, failing = 0, wrong = 0;
        for (uint32_t seed : seeds()) {
            Outcome o = run_script(seed, work, env, builders);
            scripts++;
            replies += o.replies;
            if (o.wrong.empty()) continue;
            failing++;
            wrong += o.wrong.size();
            std::string all;
            for (const auto& w : o.wrong) all += w + "\n";
            ADD_FAILURE() << o.wrong.size() << " wrong replies (replay with SWIFTLEAF_DIFF_SEED=" << seed << ")\n"
                          << all << "the script:\n  " << o.story;
        }
        std::cout << scripts << " scripts, " << replies << " replies, " << wrong << " wrong in " << failing
                  << " scripts\n";
    }
    reap_children();
}

} // namespace
