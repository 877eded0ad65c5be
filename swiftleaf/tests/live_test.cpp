// Live sessions over a real LaTeX article (sections, \ref, \cite with a
// small .bib and plain.bst) through real emberset children and the xelatex
// format that our orvanite prepares from the TeX data: a settled session
// shows glyph for glyph what a fresh compile shows, BibTeX runs and its
// .bbl is used, an edit in the middle resumes a snapshot and ends where a
// fresh session over the edited text ends, a killed engine is survived, and
// nothing is written into the project directory.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "swiftleaf/live/live.hpp"
#include "swiftleaf/live/paper.hpp"
#include "swiftleaf/live/schedule.hpp"
#include "swiftleaf/live/written_pages.hpp"
#include "live/live_private.hpp"

#include "support.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace swiftleaf;

using namespace swiftleaf_test;

namespace {

std::string paragraph(int s, int p) {
    return "Paragraph " + std::to_string(p) + " of section " + std::to_string(s) +
           " talks about breaking paragraphs into lines, placing floats and footnotes, and what a "
           "single changed word costs when the whole document has to be typeset again from its first "
           "line; it goes on for a while so that every section fills a good part of a page, with "
           "a second sentence that says again how long a compile takes when nothing before the change "
           "is typeset anew and the pages that come before it are kept as they were.\n\n";
}

// An article of four sections that refer to each other and cite one book,
// on small pages: several pages from few lines (every line start of the
// body can become a snapshot).
std::string article(const std::string& middle_word = "middle") {
    std::string t = "\\documentclass[a5paper]{article}\n\\begin{document}\n";
    for (int s = 1; s <= 4; s++) {
        t += "\\section{Part " + std::to_string(s) + "}\\label{sec:" + std::to_string(s) +
             "} Section~\\ref{sec:" + std::to_string(s % 4 + 1) + "} follows; see also \\cite{knuth}. ";
        t += paragraph(s, 1);
        if (s == 2) t += "A formula, $a^2 + b_i = c$, sits in this section. ";
        if (s == 3) t += "The " + middle_word + " paragraph sits here. ";
        if (s == 4) t += "\\emph{Italics} appear only after the formula. ";
        t += paragraph(s, 2);
    }
    t += "\\bibliographystyle{plain}\n\\bibliography{refs}\n\\end{document}\n";
    return t;
}

const char* kBib =
    "@book{knuth, author={Donald E. Knuth}, title={The {\\TeX}book}, publisher={Addison-Wesley}, year=1984}\n"
    "@book{lamport, author={Leslie Lamport}, title={{\\LaTeX}}, publisher={Addison-Wesley}, year=1994}\n";

// Standard output of a shell command.
std::string command_output(const std::string& cmd) { return run_shell(cmd).out; }

// Kills a process and returns once it has ended (it need not be our child).
void kill_and_see_it_end(pid_t pid) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ::kill(pid, SIGKILL);
    if (fd < 0) return; // already gone
    struct pollfd p {
        fd, POLLIN, 0
    };
    ::poll(&p, 1, 10000);
    ::close(fd);
}

// The children of this process (the sessions' children are ours) whose
// command line holds `part`: "--bibtex" for the BibTeX children, "emberset"
// for every engine process.
std::vector<pid_t> children_running(std::string_view part) {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = slurp(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid() && slurp(e.path() / "cmdline").find(part) != std::string::npos)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// The modification time of a file in milliseconds since 1970.
int64_t mtime_ms(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The suite runs as one process (see CMakeLists.txt): the outside
// compiler's pages of the article, the bundle and the font store are made
// once and serve every case; each case starts its own session.
class LiveSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* texdata = std::getenv("ORVANITE_TEXDATA");
        if (!texdata || !fs::exists(fs::path(texdata) / "xelatex.ini")) return;
        work = test_support::fresh_dir("swiftleaf-live");
        fs::create_directories(work / "config");
        // One cache for every test process: the format is made once.
        ::setenv("ORVANITE_BUNDLE_DIR", texdata, 1);
        ::setenv("ORVANITE_CACHE_DIR", (kBin / "live-cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
        ::setenv("VELOTYPE_ORVANITE_BIN", (kBin / "orvanite" / "orvanite").c_str(), 1);
        ::setenv("SOURCE_DATE_EPOCH", "1781000000", 1);
        ::unsetenv("EMBERSET_FORMAT");
        project = work / "project";
        fs::create_directories(project);
        std::ofstream(project / "refs.bib") << kBib;
        // A first compile by the outside compiler fills the cache with the
        // format and the bundle files the article needs. Its marks are read
        // once the bundle is open: a glyph of a metric font is placed by
        // the widths in the bundle's font files, as in a session's pages.
        std::string first = reference_xdv(article());
        bundle = records::Bundle::open();
        if (bundle->files()) fonts.emplace(bundle);
        original = marks_of(first);
    }
    static void TearDownTestSuite() {
        fonts.reset();
        bundle.reset();
        if (!work.empty()) fs::remove_all(work);
        work.clear();
    }

    void SetUp() override {
        if (work.empty()) GTEST_SKIP() << "needs ORVANITE_TEXDATA";
        ASSERT_TRUE(fonts) << "no bundle in the cache";
        before = listing(project);
    }

    // Page marks of a fresh compile of `text` by the outside compiler.
    static records::MarkSet reference(const std::string& text) { return marks_of(reference_xdv(text)); }

    static records::MarkSet marks_of(const std::string& xdv) {
        records::FontStore store(bundle);
        return records::marks(records::xdv::parse({reinterpret_cast<const uint8_t*>(xdv.data()), xdv.size()}, store), std::nullopt);
    }

    static std::string reference_xdv(const std::string& text) {
        fs::path dir = work / ("ref" + std::to_string(refs++));
        fs::create_directories(dir);
        std::ofstream(dir / "doc.tex") << text;
        std::ofstream(dir / "refs.bib") << kBib;
        std::string cmd = "cd " + shell_quote(dir) + " && " + shell_quote(kBin / "orvanite" / "orvanite") +
                          " -X compile doc.tex --outdir out --outfmt xdv >" + shell_quote(dir / "log") + " 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << slurp(dir / "log");
        return slurp(dir / "out" / "doc.xdv");
    }

    static std::unique_ptr<Live> session(const std::string& text) {
        return Live::start(kBin / "emberset" / "emberset", bundle, project, "doc.tex", text);
    }

    static records::MarkSet pages(const Live& live) {
        return records::marks(records::Xdv{live.pass_state().reader.fonts(), live.pass_state().reader.pages()}, std::nullopt);
    }

    // Settles a fresh session over `text` and gives its page marks.
    static records::MarkSet fresh(const std::string& text) {
        auto live = session(text);
        live->settle(*fonts);
        EXPECT_TRUE(live->pass_state().settled);
        EXPECT_FALSE(live->kept_state().failed);
        return pages(*live);
    }

    static inline fs::path work, project;
    static inline std::shared_ptr<records::Bundle> bundle;
    static inline std::optional<records::FontStore> fonts;
    static inline records::MarkSet original; // the outside compiler's pages of article()
    static inline int refs = 0;
    std::map<std::string, uintmax_t> before;
};

TEST_F(LiveSession, settles_like_a_fresh_compile_with_bibtex) {
    auto live = session(article());
    EXPECT_TRUE(live->settle(*fonts));
    EXPECT_TRUE(live->pass_state().settled);
    EXPECT_FALSE(live->kept_state().failed);
    // Settled, then the warm pass, whose "ENDP" stays unanswered.
    EXPECT_TRUE(live->pass_state().preload_fonts);
    EXPECT_TRUE(live->pass_state().pass_ended);
    EXPECT_GE(LiveDoor::run_state(*live).passes, 2u);
    EXPECT_GT(live->snapshots_taken(), 0u);

    auto bbl = live->output_or_tool("doc.bbl");
    ASSERT_TRUE(bbl);
    EXPECT_NE(bbl->find("\\bibitem{knuth}"), std::string::npos) << *bbl;
    EXPECT_TRUE(live->kept_state().bib_inputs.count("refs.bib"));
    EXPECT_TRUE(live->kept_state().bib_inputs.count("plain.bst"));

    // The block appended to the served .aux records the selected fonts
    // through LaTeX's selectfont hook.
    auto fonts_file = live->output_or_tool("doc.zlff");
    ASSERT_TRUE(fonts_file);
    EXPECT_NE(fonts_file->find("\\zlf@font{TU/lmr/m/n/10}"), std::string::npos) << *fonts_file;
    // ... and the math sizes, whose fonts a warm pass loads ahead.
    EXPECT_NE(fonts_file->find("\\zlf@math{normal/10}"), std::string::npos) << *fonts_file;
    // A font loaded without being selected is listed too (here a math font).
    EXPECT_NE(fonts_file->find("\\zlf@font{OML/cmm/m/it/10}"), std::string::npos) << *fonts_file;
    // The warm pass wrote the list it read, in its order (here with a font
    // first used after the formula): a list that changed from pass to pass
    // would keep asking for another.
    auto written = live->output("doc.zlff");
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, *fonts_file);
    auto log = live->output("doc.log");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->find("! "), std::string::npos) << *log;

    records::MarkSet ours = pages(*live);
    EXPECT_FALSE(ours.empty());
    EXPECT_TRUE(ours == original) << "the settled pages differ from a fresh compile";
    // Settling again is immediate: nothing to do.
    std::size_t passes = LiveDoor::run_state(*live).passes;
    EXPECT_TRUE(live->settle(*fonts));
    EXPECT_EQ(LiveDoor::run_state(*live).passes, passes);
    live.reset();
    EXPECT_EQ(listing(project), before) << "the session wrote into the project directory";
}

// A family that fontspec names and only the TeX data holds is found by the
// session's engine as by the outside compiler: the pages are the same.
TEST_F(LiveSession, a_family_only_the_support_data_holds_is_found_as_in_a_fresh_compile) {
    const std::string text = "\\documentclass{article}\n\\usepackage{fontspec}\n\\setmainfont{Talos}\n"
                             "\\begin{document}\nRoman and \\textit{italic}.\n\\end{document}\n";
    records::MarkSet expected = reference(text);
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(fresh(text) == expected) << "the session's pages differ from a fresh compile";
}

TEST_F(LiveSession, edit_in_the_middle_resumes_the_last_snapshot_before_it) {
    auto live = session(article());
    ASSERT_TRUE(live->settle(*fonts));
    std::string edited = article("edited middle");
    std::size_t first_changed = article().find("middle paragraph");
    ASSERT_NE(first_changed, std::string::npos);
    std::size_t resumed = 0;
    for (const auto& s : LiveDoor::engine_state(*live).snapshots)
        if (s.position <= first_changed) resumed = std::max(resumed, s.position);
    ASSERT_GT(resumed, 0u) << "a snapshot inside the body";

    live->keystroke(edited, {}, *fonts);
    EXPECT_GT(LiveDoor::start_page(*live), 0u) << "pages before the change are kept";
    EXPECT_TRUE(live->changed_page());
    // The resumed snapshot is taken again where it stood; none lies past
    // the change while the keystroke is answered.
    EXPECT_TRUE(std::any_of(LiveDoor::engine_state(*live).snapshots.begin(), LiveDoor::engine_state(*live).snapshots.end(),
                            [&](const Snapshot& s) { return s.position == resumed; }));
    for (const auto& s : LiveDoor::engine_state(*live).snapshots) EXPECT_LE(s.position, first_changed);
    ASSERT_TRUE(live->settle(*fonts));
    EXPECT_EQ(live->restarts(), 0u);
    EXPECT_TRUE(pages(*live) == fresh(edited)) << "resumed pages differ from a fresh session";

    // A new section in the middle renumbers the later ones: the references
    // settle again over further passes.
    std::string renumbered = edited;
    renumbered.insert(renumbered.find("\\section{Part 3}"),
                      "\\section{Inserted}\\label{sec:new}\nSee Section~\\ref{sec:4}.\n\n");
    live->keystroke(renumbered, {}, *fonts);
    ASSERT_TRUE(live->settle(*fonts));
    EXPECT_FALSE(live->kept_state().failed);
    EXPECT_TRUE(pages(*live) == reference(renumbered)) << "renumbered pages differ from a fresh compile";
    EXPECT_EQ(listing(project), before);
}

// Settling from nothing, the first pass (no .aux yet) and the one after
// it (the first to read the bibliography) are sure to be followed by
// another: they take no snapshots at all, not even in the preamble, where
// the first is yet to find the .aux missing; the pass that settles the
// document takes them, in the preamble and in the body.
TEST_F(LiveSession, passes_sure_to_be_followed_take_no_snapshots) {
    std::string text = article();
    std::string more;
    for (int p = 1; p <= 36; p++) more += paragraph(5, p);
    text.insert(text.find("\\bibliographystyle"), more);
    auto live = session(text);
    ASSERT_TRUE(LiveDoor::preamble_end(*live));
    auto in_body = [&] {
        return std::count_if(LiveDoor::engine_state(*live).snapshots.begin(), LiveDoor::engine_state(*live).snapshots.end(),
                             [&](const Snapshot& s) { return s.position > *LiveDoor::preamble_end(*live); });
    };
    for (std::size_t pass = 0; pass < 2; pass++) {
        // Stopped once this pass has ended, before it is judged.
        EXPECT_FALSE(live->settle_pages(
            *fonts, [&] { return LiveDoor::run_state(*live).passes == pass && live->pass_state().pass_ended; }));
        ASSERT_TRUE(live->pass_state().pass_ended);
        EXPECT_GT(live->pass_state().reader.pages().size(), 12u);
        EXPECT_EQ(LiveDoor::engine_state(*live).snapshots.size(), 0u) << "pass " << pass;
    }
    EXPECT_EQ(live->snapshots_taken(), 0u);
    ASSERT_TRUE(live->settle_pages(*fonts, {}));
    EXPECT_GE(LiveDoor::run_state(*live).passes, 2u);
    EXPECT_GT(in_body(), 0);
    EXPECT_GT(LiveDoor::engine_state(*live).snapshots.size(), static_cast<std::size_t>(in_body()));
    EXPECT_FALSE(live->kept_state().failed);
}

// A pass whose .aux, as written so far, no longer begins the one it read
// is sure to be followed by another: from there on it takes no snapshot.
// Here each pass writes at the head of its .aux how many passes came
// before it (at most two), so the second pass departs from what it read
// at once, on the body's first line, before any page is shipped (the one
// snapshot it takes in the body is in front of that line), and the third
// settles the document.
TEST_F(LiveSession, a_pass_whose_aux_departs_from_the_one_it_read_takes_no_more_snapshots) {
    std::string text = "\\documentclass[a5paper]{article}\n\\providecommand\\passes{0}\n\\begin{document}\n"
                       "\\makeatletter\\immediate\\write\\@auxout{\\string\\gdef\\string\\passes{"
                       "\\ifnum\\passes<2 \\the\\numexpr\\passes+1\\relax\\else 2\\fi}}\\makeatother\n\n";
    for (int p = 1; p <= 60; p++) text += paragraph(1, p);
    text += "\\end{document}\n";
    auto live = session(text);
    ASSERT_TRUE(LiveDoor::preamble_end(*live));
    auto in_body = [&] {
        const auto& snapshots = LiveDoor::engine_state(*live).snapshots;
        return std::count_if(snapshots.begin(), snapshots.end(),
                             [&](const Snapshot& s) { return s.position > *LiveDoor::preamble_end(*live); });
    };
    const std::size_t body_line = text.find('\n', text.find("\\begin{document}")) + 1;
    auto past_body_line = [&] {
        const auto& snapshots = LiveDoor::engine_state(*live).snapshots;
        return std::count_if(snapshots.begin(), snapshots.end(), [&](const Snapshot& s) { return s.position > body_line; });
    };
    for (std::size_t pass = 0; pass < 2; pass++) {
        EXPECT_FALSE(live->settle_pages(
            *fonts, [&] { return LiveDoor::run_state(*live).passes == pass && live->pass_state().pass_ended; }));
        ASSERT_TRUE(live->pass_state().pass_ended);
        EXPECT_GT(live->pass_state().reader.pages().size(), 12u);
        EXPECT_LE(in_body(), 1) << "pass " << pass;
        EXPECT_EQ(past_body_line(), 0) << "pass " << pass;
    }
    ASSERT_TRUE(live->settle_pages(*fonts, {}));
    EXPECT_EQ(LiveDoor::run_state(*live).passes, 2u);
    EXPECT_GT(in_body(), 0) << "the pass that settles the document";
    EXPECT_FALSE(live->kept_state().failed);
    EXPECT_TRUE(pages(*live) == reference(text)) << "pages differ from a fresh compile";
}

// A citation new to a settled document shows a bold "?" until BibTeX has
// run, in a font the resumed snapshot never loaded. Typed key by key (the
// editor closes the brace), every key is such a citation: while the next key
// comes within a typing interval, the background settle keeps the
// snapshots, and each key resumes one near the edit. Once the author stops,
// BibTeX runs first and the two passes that read the new bibliography and
// its labels run from the first page on the same engine: no pass is spent
// on the old bibliography, and no engine is started again.
TEST_F(LiveSession, a_citation_typed_key_by_key_keeps_the_engine_and_settles_to_a_clean_compile) {
    auto live = session(article());
    ASSERT_TRUE(live->settle(*fonts));
    auto with = [](const std::string& key) {
        return replaced(article(), "paragraph sits here.", "paragraph sits here, after \\cite{" + key + "}.");
    };
    // The next key comes 150 ms after the pass that shows this one ended.
    std::optional<std::chrono::steady_clock::time_point> ended;
    auto next_key = [&] {
        if (!live->pass_state().pass_ended) return false;
        if (!ended) ended = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - *ended > std::chrono::milliseconds(150);
    };
    for (const char* key : {"", "l", "la", "lam"}) {
        SCOPED_TRACE(key);
        live->keystroke(with(key), {}, *fonts);
        EXPECT_FALSE(live->last_key().restarted);
        EXPECT_GT(LiveDoor::start_page(*live), 0u) << "the key typeset the document from its first page";
        ended.reset();
        EXPECT_FALSE(live->settle(*fonts, next_key));
        EXPECT_EQ(live->restarts(), 0u);
    }
    const std::string cited = with("lamport");
    live->keystroke(cited, {}, *fonts);
    ASSERT_TRUE(live->settle_pages(*fonts, {}));
    EXPECT_EQ(live->restarts(), 0u);
    EXPECT_EQ(LiveDoor::run_state(*live).passes, 2u) << "BibTeX runs before the passes from the first page";
    EXPECT_FALSE(live->kept_state().failed);
    EXPECT_NE(live->output_or_tool("doc.bbl").value_or("").find("\\bibitem{lamport}"), std::string::npos);
    EXPECT_TRUE(pages(*live) == reference(cited)) << "the settled pages differ from a fresh compile";
}

// The first BibTeX run of a session is launched while the pass before it
// goes on. One that died meanwhile (killed, as the system does when memory
// runs short) is started again once the run is due, as if none had been.
TEST_F(LiveSession, a_bibtex_child_launched_ahead_that_died_is_started_again) {
    auto live = session(article());
    std::set<pid_t> killed;
    auto kill_launched = [&] {
        if (LiveDoor::bib_round_waiting(*live)) return false;
        for (pid_t pid : children_running("--bibtex"))
            if (killed.insert(pid).second) {
                ::kill(pid, SIGKILL);
                siginfo_t info;
                ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
            }
        return false;
    };
    ASSERT_TRUE(live->settle_pages(*fonts, kill_launched));
    EXPECT_EQ(killed.size(), 1u) << "no BibTeX child was launched ahead of its run";
    EXPECT_TRUE(live->kept_state().bib_told.empty());
    EXPECT_FALSE(live->kept_state().failed);
    auto bbl = live->output_or_tool("doc.bbl");
    ASSERT_TRUE(bbl);
    EXPECT_NE(bbl->find("\\bibitem{knuth}"), std::string::npos) << *bbl;
    EXPECT_TRUE(pages(*live) == fresh(article())) << "the settled pages differ from a fresh compile";
}

// A BibTeX child killed while it works (as the system does when memory runs
// short), or stopped and given up, leaves the last bibliography and says
// why, but its round is not done: every later settle runs it again, once,
// and the first whose child finishes has the new entry. A database saved while the child works, or
// before the pages were learned, is seen too. The stop test is asked while
// a child computes past its last request (its style counts down), so the
// tests act while the child is at work, whatever the host's speed.
TEST_F(LiveSession, a_bibtex_run_that_did_not_finish_runs_again_at_the_next_settle) {
    std::ofstream(project / "slow.bst") << slow_plain_style(2000000);
    const std::string text = replaced(article(), "{plain}", "{slow}");
    const std::string cited = replaced(text, "paragraph sits here.", "paragraph sits here, after \\cite{lamport}.");
    auto live = session(text);
    ASSERT_TRUE(live->settle(*fonts));
    ASSERT_TRUE(live->kept_state().bib_told.empty());
    // Kills (or stops, as a debugger or job control does) every BibTeX
    // child it meets at work.
    std::set<pid_t> killed;
    enum class Meets { Kill, Stop, Nothing } meets = Meets::Kill;
    auto kill_bibtex = [&] {
        if (meets == Meets::Nothing || !LiveDoor::bib_round_waiting(*live)) return false;
        for (pid_t pid : children_running("--bibtex"))
            if (killed.insert(pid).second) {
                if (meets == Meets::Stop) {
                    ::kill(pid, SIGSTOP);
                    continue;
                }
                ::kill(pid, SIGKILL);
                // Ended, and left for the session to reap.
                siginfo_t info;
                ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
            }
        return false;
    };
    const std::vector<std::pair<uint32_t, std::string>> told{
        {2, "BibTeX ended before it finished: it was killed or crashed"}};
    auto bbl = [&] { return std::string(live->output_or_tool("doc.bbl").value_or("")); };

    live->edit(cited, {});
    ASSERT_TRUE(live->settle_pages(*fonts, kill_bibtex));
    EXPECT_EQ(killed.size(), 1u);
    EXPECT_EQ(live->kept_state().bib_told, told);
    EXPECT_EQ(bbl().find("\\bibitem{lamport}"), std::string::npos) << bbl();
    EXPECT_TRUE(live->inputs_changed()) << "a learn would take pages made from the old bibliography";
    // A style whose child dies every time costs one run per settle.
    ASSERT_TRUE(live->settle_pages(*fonts, kill_bibtex));
    EXPECT_EQ(killed.size(), 2u);
    EXPECT_EQ(live->kept_state().bib_told, told);

    // Stopped, it is given up after a while, saying which child and what
    // comes of it.
    meets = Meets::Stop;
    ASSERT_TRUE(live->settle_pages(*fonts, kill_bibtex));
    EXPECT_EQ(killed.size(), 3u);
    const std::vector<std::pair<uint32_t, std::string>> stopped{
        {2, "BibTeX stopped answering and was ended; the bibliography it last finished stays until the next "
            "settled compile runs BibTeX again"}};
    EXPECT_EQ(live->kept_state().bib_told, stopped);

    meets = Meets::Nothing;
    ASSERT_TRUE(live->settle_pages(*fonts, kill_bibtex));
    EXPECT_TRUE(live->kept_state().bib_told.empty());
    EXPECT_NE(bbl().find("\\bibitem{lamport}"), std::string::npos) << bbl();
    EXPECT_FALSE(live->inputs_changed());
    EXPECT_TRUE(pages(*live) == fresh(cited)) << "the settled pages differ from a fresh compile";

    // The database saved while the child works: the settled bibliography
    // is the saved one, and pages learned from before the save are not
    // the editor's.
    const int64_t before_save = mtime_ms(project / "slow.bst");
    EXPECT_FALSE(live->written_after(before_save));
    bool saved = false;
    auto save = [&] {
        if (!saved && LiveDoor::bib_round_waiting(*live) && !children_running("--bibtex").empty()) {
            std::ofstream(project / "refs.bib") << replaced(kBib, "1994", "1999");
            saved = true;
        }
        return false;
    };
    const std::string recited = replaced(cited, "\\cite{lamport}", "\\cite{lamport,knuth}");
    live->edit(recited, {});
    ASSERT_TRUE(live->settle_pages(*fonts, save));
    EXPECT_TRUE(saved);
    EXPECT_TRUE(live->kept_state().bib_told.empty());
    EXPECT_NE(bbl().find("1999"), std::string::npos) << bbl();
    EXPECT_TRUE(live->written_after(before_save));
    std::ofstream(project / "refs.bib") << kBib;
    fs::remove(project / "slow.bst");
}

// A document that writes no .aux (\nofiles) finds it missing in every
// pass, yet no pass follows the one that settles it: that pass takes its
// snapshots, in the preamble and in the body, and a keystroke resumes one
// instead of typesetting the document again from its first page.
TEST_F(LiveSession, a_document_writing_no_aux_keeps_its_snapshots) {
    const std::string text = replaced(article(), "\\begin{document}", "\\nofiles\n\\begin{document}");
    auto live = session(text);
    ASSERT_TRUE(live->settle(*fonts));
    EXPECT_FALSE(live->kept_state().failed);
    EXPECT_FALSE(live->output_or_tool("doc.aux"));
    ASSERT_TRUE(LiveDoor::preamble_end(*live));
    std::size_t in_body = 0;
    for (const auto& s : LiveDoor::engine_state(*live).snapshots) in_body += s.position > *LiveDoor::preamble_end(*live);
    EXPECT_GT(in_body, 0u);
    EXPECT_GT(LiveDoor::engine_state(*live).snapshots.size(), in_body);

    const std::string edited = replaced(text, "middle paragraph", "edited middle paragraph");
    live->keystroke(edited, {}, *fonts);
    EXPECT_FALSE(live->last_key().restarted);
    EXPECT_GT(LiveDoor::start_page(*live), 0u) << "pages before the change are kept";
    ASSERT_TRUE(live->settle(*fonts));
    EXPECT_TRUE(pages(*live) == reference(edited)) << "resumed pages differ from a fresh compile";
}

TEST_F(LiveSession, survives_a_killed_engine) {
    auto live = session(article());
    ASSERT_TRUE(live->settle(*fonts));
    // Kill the running engine in the middle of a pass.
    std::string one = article("first");
    live->keystroke(one, {}, *fonts);
    ASSERT_TRUE(LiveDoor::engine_state(*live).chan);
    ::kill(LiveDoor::engine_state(*live).pid, SIGKILL);
    live->settle(*fonts);
    EXPECT_FALSE(LiveDoor::engine_state(*live).chan);
    EXPECT_TRUE(live->kept_state().failed);
    // The next compile resumes a paused snapshot and is right.
    std::string two = article("second");
    live->keystroke(two, {}, *fonts);
    ASSERT_TRUE(live->settle(*fonts));
    EXPECT_FALSE(live->kept_state().failed);
    EXPECT_TRUE(pages(*live) == reference(two));

    // Every engine process gone, snapshots included: the next compile
    // starts again from nothing.
    for (const auto& s : LiveDoor::engine_state(*live).snapshots) kill_and_see_it_end(s.pid);
    kill_and_see_it_end(LiveDoor::engine_state(*live).pid);
    std::string three = article("third");
    EXPECT_EQ(live->edit(three, {}), 0u);
    ASSERT_TRUE(live->settle(*fonts));
    EXPECT_FALSE(live->kept_state().failed);
    EXPECT_TRUE(pages(*live) == reference(three));
    EXPECT_EQ(listing(project), before);
}

// Whether the kernel grants a task the slice it asks for (6.12 and later),
// asked of a thread of its own.
bool custom_slices() {
    bool granted = false;
    std::thread([&] {
        live::apply(0, live::Schedule{true, false});
        granted = live::slice_of(0) == live::kPromptSliceNs;
    }).join();
    return granted;
}

// On a busy machine every hop of a keystroke between the driver and a child
// waited for the task it woke beside to use up its slice. Every engine and
// converter process of a session, snapshots and copies included, asks for
// prompt wake-ups; the driver's thread does while a key waits, and what it
// starts itself does not inherit it.
TEST_F(LiveSession, its_processes_ask_for_prompt_wake_ups_and_the_driver_while_a_key_waits) {
    if (!custom_slices()) GTEST_SKIP() << "the kernel grants no slices of a task's asking (before 6.12)";
    auto live = session(article());
    ASSERT_TRUE(live->settle(*fonts));
    Paper paper(kBin / "emberset" / "emberset", bundle, project);
    ASSERT_TRUE(paper.pdf(live->preamble(), live->sheets(SIZE_MAX), true));
    const uint64_t outside = live::slice_of(0);
    EXPECT_NE(outside, live::kPromptSliceNs);
    std::optional<uint64_t> driver, forked;
    live->keystroke(article("typed"), {}, *fonts, {}, [&](std::size_t) {
        driver = live::slice_of(0);
        pid_t child = ::fork();
        if (child == 0) ::_exit(live::slice_of(0) == live::kPromptSliceNs ? 1 : 0);
        int status = 0;
        if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status))
            forked = WEXITSTATUS(status) == 0 ? outside : live::kPromptSliceNs;
    });
    EXPECT_EQ(driver, live::kPromptSliceNs);
    EXPECT_EQ(forked, outside) << "a program the driver starts inherited the driver's slice";
    EXPECT_EQ(live::slice_of(0), outside);
    ASSERT_TRUE(paper.pdf(live->preamble(), live->sheets(live->committed_pages()), false));
    std::vector<pid_t> engines = children_running("emberset");
    EXPECT_GE(engines.size(), 4u) << "the engine, its snapshots and the converter's";
    for (pid_t pid : engines) EXPECT_EQ(live::slice_of(pid), live::kPromptSliceNs) << "process " << pid;
}

// A build keys every image it reads by the image's bytes, so that the
// record of the build sees an image that changed.
TEST_F(LiveSession, a_build_keys_each_image_by_its_content) {
    using namespace std::string_literals;
    // An 8 by 8 red PNG; the same with bytes after its end is another file.
    const std::string png =
        "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x08\0\0\0\x08\x08\x02\0\0\0\x4b\x6d\x29\xdc\0\0\0\x12IDATx"
        "\x9c\x63\xf8\xcf\xc0\x80\x15\x61\x17\x1d\xb4\x12\0\x28\xff\x3f\xc1\x6e\xec\xdf\x61\0\0\0\0IEND\xae"
        "\x42\x60\x82"s;
    std::string text = article();
    text.insert(text.find("\\begin{document}\n") + 17, "\\XeTeXpicfile \"pic.png\" width 1cm\n");
    for (const std::string& bytes : {png, png + "trailing"}) {
        std::ofstream(project / "pic.png", std::ios::binary) << bytes;
        auto live = Live::start(kBin / "emberset" / "emberset", bundle, project, "doc.tex", text, true);
        ASSERT_TRUE(live->settle(*fonts));
        EXPECT_FALSE(live->kept_state().failed);
        auto record = live->auxiliary();
        ASSERT_TRUE(record);
        auto key = record->dependencies.find("pic.png");
        ASSERT_NE(key, record->dependencies.end());
        EXPECT_EQ(key->second, records::InputKey::other("pic.png", std::optional<uint64_t>(content_key(bytes))));
    }
    fs::remove(project / "pic.png");
    EXPECT_EQ(listing(project), before);
}

// The article opening with its table of contents on a page of its own.
std::string contents_article(const std::string& middle_word = "middle") {
    std::string t = article(middle_word);
    t.insert(t.find("\\begin{document}\n") + 17, "\\tableofcontents\n\\newpage\n");
    return t;
}

// An engine lost in the middle of a pass, after \tableofcontents opened
// .toc for writing (emptying it) and before \end{document} filled it: the
// pass never ended, so what it wrote must not replace the last ended
// pass's files. The next pass from nothing (here the restart that follows
// a lost engine) shows the contents at once, as a fresh compile does.
TEST_F(LiveSession, a_lost_pass_leaves_the_contents_of_the_last_ended_pass) {
    auto live = session(contents_article());
    ASSERT_TRUE(live->settle(*fonts));
    ASSERT_TRUE(live->kept_state().outputs.count("doc.toc"));
    const std::string contents = live->kept_state().outputs.at("doc.toc");
    ASSERT_NE(contents.find("Part 3"), std::string::npos) << contents;
    const records::MarkSet contents_page = records::page_marks(live->pass_state().reader.pages(), live->pass_state().reader.fonts(), 0);

    std::string edited = contents_article("edited middle");
    live->keystroke(edited, {}, *fonts);
    ASSERT_TRUE(LiveDoor::engine_state(*live).chan);
    ASSERT_FALSE(live->pass_state().pass_ended);
    ASSERT_EQ(live->output("doc.toc").value_or("not open"), "") << "the resumed pass holds .toc open, still empty";
    kill_and_see_it_end(LiveDoor::engine_state(*live).pid);
    live->settle(*fonts);
    EXPECT_FALSE(LiveDoor::engine_state(*live).chan);
    EXPECT_TRUE(live->kept_state().failed);
    EXPECT_TRUE(live->engine_lost());
    EXPECT_EQ(live->pass_state().lost.rfind("the TeX engine ended unexpectedly", 0), 0u) << live->pass_state().lost;
    EXPECT_FALSE(live->pass_state().lost_for_good);
    EXPECT_EQ(live->kept_state().outputs.at("doc.toc"), contents);

    live->restart();
    EXPECT_FALSE(live->run_until(*fonts, {}));
    ASSERT_TRUE(live->pass_state().pass_ended);
    ASSERT_FALSE(live->pass_state().reader.pages().empty());
    EXPECT_TRUE(records::page_marks(live->pass_state().reader.pages(), live->pass_state().reader.fonts(), 0) == contents_page)
        << "the first pass after the loss lost its table of contents";
    ASSERT_TRUE(live->settle(*fonts));
    EXPECT_FALSE(live->kept_state().failed);
    EXPECT_TRUE(pages(*live) == reference(edited)) << "pages after the loss differ from a fresh compile";
    EXPECT_EQ(listing(project), before);
}

// An edit that stops TeX (in the preamble, or in the body where TeX ends
// without reaching \end{document}), settled on as an idle session does,
// then mended back: the first pass after the mend shows, glyph for glyph,
// what a fresh compile of the text shows: the contents, the references and
// the citations of the last good pass; and the session settles from there
// without starting from nothing.
TEST_F(LiveSession, a_mended_fatal_error_shows_the_last_good_contents_and_references) {
    const std::string good = contents_article();
    const records::MarkSet clean = reference(good);
    const struct {
        const char* name;
        std::string broken;
    } cases[] = {
        {"a missing package", replaced(good, "\\begin{document}", "\\usepackage{nosuchpkg}\n\\begin{document}")},
        {"a body that never ends", replaced(good, "\\end{document}", "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto live = session(good);
        ASSERT_TRUE(live->settle(*fonts));
        live->keystroke(c.broken, {}, *fonts);
        live->settle(*fonts);
        ASSERT_TRUE(live->kept_state().failed);
        std::size_t restarts = live->restarts();

        live->keystroke(good, {}, *fonts);
        EXPECT_FALSE(live->last_key().restarted);
        EXPECT_FALSE(live->run_until(*fonts, {}));
        ASSERT_TRUE(live->pass_state().pass_ended);
        EXPECT_FALSE(live->kept_state().failed);
        EXPECT_TRUE(pages(*live) == clean) << "the first pass after the mend differs from a fresh compile";
        ASSERT_TRUE(live->settle(*fonts));
        EXPECT_EQ(live->restarts(), restarts);
        EXPECT_TRUE(pages(*live) == clean);
    }
    EXPECT_EQ(listing(project), before);
}

// A package manual in T1-encoded fonts: a title page, the contents, then
// typewriter text before bold headings. A pass without the contents loads
// the bold font after the typewriter one, a pass with them before it, so
// the two passes give the same TeX font number to different fonts. The
// converter line that drew the settled pages, resumed after the unchanged
// title page for the pages of a pass from nothing, must draw each page in
// its own fonts, as a fresh conversion does.
TEST_F(LiveSession, pages_whose_fonts_are_numbered_anew_convert_like_a_fresh_conversion) {
    const std::string text =
        "\\documentclass[titlepage]{article}\n\\usepackage[T1]{fontenc}\n"
        "\\title{The \\texttt{quillmark} Package}\n\\author{Ines Arvidsson}\n\\begin{document}\n"
        "\\maketitle\n\\tableofcontents\n\\newpage\n"
        "\\section{Introduction}\nThe \\texttt{quillmark} package marks the places that an editor wants "
        "to see again.\n\n\\section{Package options}\n\\begin{description}\n\\item[draft] shows every "
        "mark.\n\\item[final] hides the marks.\n\\end{description}\n\\subsection{Choosing the weights}\n"
        "A weight of one half is a note.\n\\end{document}\n";
    auto live = session(text);
    ASSERT_TRUE(live->settle_pages(*fonts, {}));
    auto convert = [&](Paper& paper) {
        std::size_t count = live->pass_state().reader.pages().size();
        return paper.pdf(live->preamble(), live->sheets(count), true);
    };
    Paper paper(kBin / "emberset" / "emberset", bundle, project);
    ASSERT_TRUE(convert(paper));
    std::vector<uint64_t> settled = live->pass_state().reader.hashes();

    live->reset();
    ASSERT_FALSE(live->run_until(*fonts, {}));
    ASSERT_TRUE(live->pass_state().pass_ended);
    const std::vector<uint64_t>& anew = live->pass_state().reader.hashes();
    ASSERT_GE(anew.size(), 3u);
    ASSERT_EQ(anew[0], settled[0]) << "the title page is the same";
    ASSERT_NE(anew[1], settled[1]) << "the contents are not";
    auto resumed = convert(paper);
    ASSERT_TRUE(resumed);
    Paper other(kBin / "emberset" / "emberset", bundle, project);
    auto fresh_pdf = convert(other);
    ASSERT_TRUE(fresh_pdf);
    // Font resources may be numbered in another order; what each page
    // draws with, and its text, are the same.
    std::string seen[2];
    for (int i = 0; i < 2; i++) {
        fs::path file = work / ("renumbered" + std::to_string(i) + ".pdf");
        std::ofstream(file, std::ios::binary) << (i ? *fresh_pdf : *resumed);
        for (std::size_t page = 1; page <= anew.size(); page++) {
            std::string fonts = command_output("pdffonts -f " + std::to_string(page) + " -l " + std::to_string(page) +
                                               " " + shell_quote(file) + " | tail -n +3 | cut -d' ' -f1 | sed 's/^.*+//' | sort");
            seen[i] += "page " + std::to_string(page) + ": " + fonts;
        }
        seen[i] += command_output("pdftotext " + shell_quote(file) + " -");
    }
    EXPECT_NE(seen[1].find("LMMono10-Regular"), std::string::npos) << seen[1];
    EXPECT_EQ(seen[0], seen[1]) << "a page is drawn in another pass's font";
    EXPECT_EQ(listing(project), before);
}

// A document that writes without end, in a build and in a live session:
// the pass fails once the engine has written past the limit, says so as an
// error, and the session holds no more than the limit.
TEST_F(LiveSession, a_document_writing_without_end_stops_at_the_write_limit) {
    const std::size_t limit = std::size_t(1) << 20;
    const std::string text = "\\documentclass{article}\n\\begin{document}\nFirst.\n\n"
                             "\\newwrite\\junk\\immediate\\openout\\junk=junk.txt\n"
                             "\\def\\more{\\immediate\\write\\junk{" +
                             std::string(500, 'x') +
                             "}\\more}\\more\n"
                             "\\end{document}\n";
    for (bool compile : {true, false}) {
        auto live = Live::start(kBin / "emberset" / "emberset", bundle, project, "doc.tex", text, compile);
        LiveDoor::write_limit(*live) = limit;
        EXPECT_TRUE(compile ? live->settle_pages(*fonts, {}) : live->settle(*fonts));
        EXPECT_TRUE(live->kept_state().failed) << compile;
        EXPECT_FALSE(LiveDoor::engine_state(*live).chan) << compile;
        // Another engine would stop at the same place: the loss says so.
        EXPECT_TRUE(live->engine_lost()) << compile;
        EXPECT_TRUE(live->pass_state().lost_for_good) << compile;
        EXPECT_NE(live->pass_state().lost.find("more than 1 MiB"), std::string::npos) << live->pass_state().lost;
        // What the stopped pass wrote is held once, in its own files; as
        // a pass that never ended it replaces no output.
        std::size_t held = 0;
        for (const auto& [name, bytes] : live->pass_state().written) held += bytes.size();
        for (const auto& [name, bytes] : live->kept_state().outputs) held += bytes.size();
        EXPECT_LE(held, limit) << compile;
        EXPECT_GT(live->output("junk.txt").value_or("").size(), limit / 2) << compile;
        EXPECT_FALSE(live->kept_state().outputs.count("junk.txt")) << compile;
        ASSERT_FALSE(live->kept_state().told.empty()) << compile;
        EXPECT_EQ(live->kept_state().told.back().first, 2u);
        EXPECT_NE(live->kept_state().told.back().second.find("more than 1 MiB"), std::string::npos)
            << live->kept_state().told.back().second;
    }
    EXPECT_EQ(listing(project), before);
}

// Engine processes in process group `group`, from /proc.
std::vector<pid_t> members(pid_t group) {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = slurp(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long parent = 0, pgrp = 0;
        rest >> state >> parent >> pgrp;
        if (pgrp == group && state != "Z" && state != "X") found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// The cases that count a session's processes and forks run as a suite of
// their own, so that each of the two processes stays well within a test's
// time limit in the sanitizer build.
class LiveBounds : public LiveSession {};

// The members of `group` once those beyond `held` have ended, waiting up to
// five seconds: a killed engine takes a moment to end (longer on a busy
// machine), one that never does is a fault.
std::vector<pid_t> members_once_ended(pid_t group, std::size_t held) {
    std::vector<pid_t> found;
    eventually(
        [&] {
            found = members(group);
            return found.size() <= held;
        },
        std::chrono::seconds(5));
    return found;
}

TEST_F(LiveBounds, keeps_its_processes_and_fork_depth_bounded) {
    auto live = session(article());
    // Low bounds, reached within a few edits.
    LiveDoor::depth_limit(*live) = 8;
    LiveDoor::reroot_depth(*live) = 5;
    LiveDoor::snapshot_limit(*live) = 4;
    ASSERT_TRUE(live->settle(*fonts));
    pid_t group = ::getpgid(LiveDoor::engine_state(*live).pid);
    ASSERT_GT(group, 0);
    // Typing at places forward through the body and back again, with the
    // idle work (settling) after each.
    const char* places[] = {"Paragraph 1 of section 1", "Paragraph 2 of section 2", "Paragraph 1 of section 3",
                            "Paragraph 2 of section 3", "Paragraph 2 of section 4", "Paragraph 2 of section 1",
                            "Paragraph 1 of section 4"};
    std::string text = article();
    std::size_t most = 0;
    for (int round = 0; round < 2; round++) {
        for (const char* place : places) {
            // gcc 12 falsely sees an overlapping copy in std::string's insert (behind "x" + s).
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
            text.insert(text.find(place) + std::string_view(place).size(), round ? "y" : "x");
#pragma GCC diagnostic pop
            live->keystroke(text, {}, *fonts);
            EXPECT_LE(live->depth(), LiveDoor::depth_limit(*live)) << place;
            ASSERT_TRUE(live->settle(*fonts));
            EXPECT_LE(live->depth(), LiveDoor::depth_limit(*live)) << place;
            EXPECT_LE(LiveDoor::engine_state(*live).snapshots.size(), LiveDoor::snapshot_limit(*live));
            // Every process the session dropped ends: what is left in its
            // group is what it holds (a killed one or two may still be ending).
            std::size_t now = members_once_ended(group, live->processes() + 2).size();
            most = std::max(most, now);
            EXPECT_LE(now, live->processes() + 2) << place;
        }
    }
    EXPECT_LE(most, 2 * LiveDoor::snapshot_limit(*live) + 6);
    EXPECT_GT(live->reroots(), 0u) << "the snapshots grew deep and were renewed";
    EXPECT_FALSE(live->kept_state().failed);
    EXPECT_TRUE(pages(*live) == reference(text)) << "pages after the edits differ from a fresh compile";
    std::vector<pid_t> left = members(group);
    live.reset();
    for (pid_t p : left) {
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, p, 0));
        if (fd < 0) continue;
        struct pollfd w {
            fd, POLLIN, 0
        };
        EXPECT_EQ(::poll(&w, 1, 10000), 1) << "process " << p << " outlived its session";
        ::close(fd);
    }
}

// Whether `pid` is a process that is not ending: no SIGKILL has been sent
// to it, and it has not exited.
bool untouched(pid_t pid) {
    std::istringstream in(slurp(fs::path("/proc") / std::to_string(pid) / "status"));
    bool found = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("State:", 0) == 0) {
            if (line.find('Z') != std::string::npos || line.find('X') != std::string::npos) return false;
            found = true;
        }
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
            if (std::stoull(line.substr(line.find(':') + 1), nullptr, 16) & (1ULL << (SIGKILL - 1))) return false;
    }
    return found;
}

// The snapshots an edit drops are large copies, each of whose ends takes
// the machine milliseconds: after a settled pass an edit early on drops
// every later one. They stay paused while the keystroke's engine typesets
// and end once the session works in the background again.
TEST_F(LiveBounds, ends_the_snapshots_an_edit_drops_once_it_works_in_the_background) {
    auto live = session(article());
    ASSERT_TRUE(live->settle(*fonts));
    std::string edited = article("edited middle");
    std::size_t first_changed = article().find("middle paragraph");
    std::vector<pid_t> dropped;
    for (const auto& s : LiveDoor::engine_state(*live).snapshots)
        if (s.position > first_changed) dropped.push_back(s.pid);
    ASSERT_FALSE(dropped.empty());

    live->keystroke(edited, {}, *fonts);
    for (pid_t p : dropped) EXPECT_TRUE(untouched(p)) << p << " was ended while the keystroke was answered";
    EXPECT_GE(live->processes(), LiveDoor::engine_state(*live).snapshots.size() + dropped.size())
        << "they count as the session's";
    ASSERT_TRUE(live->settle(*fonts));
    for (pid_t p : dropped)
        EXPECT_TRUE(eventually([&] { return !untouched(p); }, std::chrono::seconds(5))) << p << " outlived the settle";
    EXPECT_LE(live->processes(), LiveDoor::engine_state(*live).snapshots.size() + 2);
}

// An editor's "learn" comes as its author is about to type, anywhere: the
// settled pass's body snapshots get copies made ahead, and the warm pass
// the server starts next is overtaken at once. The keystroke goes back to
// the settled pass, resumes a copy made ahead (no fork while it waits),
// keeps only the copy the next keystroke there resumes, and leaves the
// overtaken engine stopped until the session works in the background,
// which ends it. The pages are a fresh compile's.
TEST_F(LiveBounds, the_first_keystroke_after_a_learn_finds_a_copy_ready_and_sets_the_warm_pass_aside) {
    auto live = session(article());
    ASSERT_TRUE(live->settle_pages(*fonts, {}));
    ASSERT_FALSE(live->pass_state().preload_fonts) << "settled before the warm pass";
    live->spare_ahead();
    auto copies = [&] {
        std::size_t n = 0;
        for (const auto& s : LiveDoor::engine_state(*live).snapshots) n += s.spare || s.spare_asked;
        if (LiveDoor::engine_state(*live).ended)
            for (const auto& s : LiveDoor::engine_state(*live).ended->snapshots) n += s.spare || s.spare_asked;
        return n;
    };
    ASSERT_GE(copies(), 1u) << "copies over the body";
    EXPECT_LE(copies(), ahead_spares);
    int steps = 0;
    EXPECT_FALSE(live->settle(*fonts, [&] { return ++steps > 20; })) << "the warm pass is overtaken";
    ASSERT_TRUE(LiveDoor::engine_state(*live).ended) << "the warm pass runs behind the settled one";
    pid_t warm = LiveDoor::engine_state(*live).pid;

    std::string edited = article("edited middle");
    live->keystroke(edited, {}, *fonts);
    EXPECT_FALSE(live->last_key().forked) << "the resumed snapshot had a copy made ahead";
    EXPECT_FALSE(live->last_key().restarted);
    live->prepare_next();
    EXPECT_LE(copies(), 1u) << "only the copy the next keystroke resumes";
    EXPECT_TRUE(untouched(warm)) << "the overtaken engine ended while the keystroke was answered";
    ASSERT_TRUE(live->settle(*fonts));
    EXPECT_TRUE(eventually([&] { return !untouched(warm); }, std::chrono::seconds(5))) << "it outlived the settle";
    EXPECT_FALSE(live->kept_state().failed);
    EXPECT_TRUE(pages(*live) == reference(edited)) << "pages after the first keystroke differ from a fresh compile";
}

// A learn's pass keeps a few snapshots over the pages in front of those the
// editor shows, spaced by pages, none past them (the warm pass that follows
// takes those, and the first keystroke on the shown page would drop them),
// and one at every paragraph of the page it shows: the first keystroke
// there resumes a copy made ahead at its own line and forks nothing on its
// way, as the keystrokes after it do. The pages are a fresh compile's.
TEST_F(LiveBounds, a_learn_spaces_its_snapshots_and_keeps_them_dense_on_the_shown_page) {
    constexpr int count = 24;
    constexpr std::size_t shown = 12; // page 13
    auto paragraph_of = [](int page, int p) {
        std::string s = "Page " + std::to_string(page) + " paragraph " + std::to_string(p) + " begins";
        while (s.size() < 300) s += " with words that fill its lines";
        return s + ".\n\n";
    };
    std::string text = "\\documentclass{article}\n\\pagestyle{empty}\n\\begin{document}\n\n";
    for (int i = 1; i <= count; i++) {
        for (int p = 1; p <= 3; p++) text += paragraph_of(i, p);
        text += "\\newpage\n\n";
    }
    text += "\\end{document}\n";
    auto live = session(text);
    live->show_pages(PageSpan{shown, shown});
    ASSERT_TRUE(live->settle_pages(*fonts, {}));
    ASSERT_EQ(live->committed_pages(), std::size_t(count));
    ASSERT_TRUE(LiveDoor::preamble_end(*live));
    std::set<std::size_t> at;
    std::size_t in_front = 0, past = 0;
    for (const auto& s : LiveDoor::engine_state(*live).snapshots) {
        at.insert(s.position);
        if (s.position > *LiveDoor::preamble_end(*live) && s.pages + 1 < shown) in_front++;
        if (s.pages > shown) past++;
    }
    // At each paragraph's line, or at the blank line in front of it (the
    // first line start after the page before was shipped).
    for (int p = 1; p <= 3; p++) {
        std::size_t start = text.find("Page 13 paragraph " + std::to_string(p));
        auto next = at.upper_bound(start);
        EXPECT_TRUE(next != at.begin() && text.find_first_not_of('\n', *std::prev(next)) >= start)
            << "no snapshot in front of paragraph " << p;
    }
    EXPECT_GE(in_front, 1u);
    EXPECT_LE(in_front, std::size_t(count / 4)) << "body snapshots in front of the shown page";
    EXPECT_EQ(past, 0u) << "body snapshots past the shown page";

    live->spare_ahead();
    std::size_t taken = live->snapshots_taken();
    const std::string place = "Page 13 paragraph 2 begins";
    text.insert(text.find(place) + place.size(), " typed");
    live->keystroke(text, {}, *fonts);
    ASSERT_TRUE(live->changed_page());
    EXPECT_EQ(*live->changed_page(), shown);
    EXPECT_FALSE(live->last_key().forked) << "the resumed snapshot had no copy made ahead";
    EXPECT_EQ(live->snapshots_taken(), taken) << "forks on the way to the edited line";
    ASSERT_TRUE(live->settle(*fonts));
    EXPECT_FALSE(live->kept_state().failed);
    EXPECT_TRUE(pages(*live) == reference(text)) << "pages after the keystroke differ from a fresh compile";
}

// Typing at one place: at typing pace no keystroke makes a copy while it
// is answered (on a busy machine the fork and its faults took the
// keystroke's processors); the copy that the next one resumes is asked
// once it is answered, and that keystroke resumes it without a fork. Typed
// back to back there is no pause to make it in: it is asked as soon as the
// keystroke has resumed its own, so that the next keystroke does not wait
// for the fork either. Keystrokes at one place write nearly the same pages, so their
// engines' page maps are read now and then.
TEST_F(LiveBounds, keystrokes_at_one_place_resume_copies_asked_once_the_last_was_answered) {
    auto live = session(article());
    ASSERT_TRUE(live->settle(*fonts));
    auto copies = [&] {
        std::size_t n = 0;
        for (const auto& s : LiveDoor::engine_state(*live).snapshots) n += s.spare || s.spare_asked;
        return n;
    };
    std::string text = article();
    const std::string_view place = "The middle paragraph";
    const std::size_t keys = swiftleaf::kRescanAfter + 4;
    std::size_t typed = 0;
    for (bool back_to_back : {false, true}) {
        LiveDoor::quick_keys(*live) = back_to_back ? std::chrono::milliseconds(3600000) : std::chrono::milliseconds(0);
        for (std::size_t k = 0; k < keys; k++, typed++) {
            text.insert(text.find(place) + place.size(), 1, "typing"[typed % 6]);
            live->keystroke(text, {}, *fonts);
            EXPECT_FALSE(live->last_key().restarted) << typed;
            EXPECT_TRUE(typed == 0 || !live->last_key().forked) << "keystroke " << typed << " found no copy ready";
            // (The copies the settled session made ahead over the body go once
            // the first keystroke is answered.)
            if (!back_to_back)
                EXPECT_TRUE(typed == 0 || copies() == 0)
                    << "keystroke " << typed << " made a copy while it was answered";
            else EXPECT_EQ(copies(), 1u) << "keystroke " << typed << " typed back to back left its copy to the next";
            live->prepare_next();
            EXPECT_EQ(copies(), 1u) << typed;
        }
    }
    EXPECT_GE(LiveDoor::engine_state(*live).rescans.scans(), 1u);
    // The first keystroke resumes the settled pass's snapshot and the next
    // one the snapshot the first took at its line: each copy is read once,
    // and the second again after every `kRescanAfter` keystrokes.
    EXPECT_LE(LiveDoor::engine_state(*live).rescans.scans(), 2 + typed / swiftleaf::kRescanAfter)
        << "read the page map of nearly every keystroke's engine";
    ASSERT_TRUE(live->settle(*fonts));
    EXPECT_FALSE(live->kept_state().failed);
    EXPECT_TRUE(pages(*live) == reference(text)) << "pages after the keystrokes differ from a fresh compile";
}

// A keystroke's copy runs on to the document's end, and there its page map
// no longer holds most of what it wrote up to its page: the pages that the
// later copies of its snapshot fault in ahead stay the ones read at the
// keystroke, so that the next keystroke does not fault on the rest again.
TEST_F(LiveBounds, a_keystrokes_pages_stay_the_ones_faulted_in_once_its_pass_has_ended) {
    auto live = session(article());
    ASSERT_TRUE(live->settle(*fonts));
    std::string text = article();
    const std::string_view place = "The middle paragraph";
    const auto& state = LiveDoor::engine_state(*live);
    auto listed = [&] {
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        for (const auto& r : state.last_written) runs.emplace_back(r.start, r.length);
        return runs;
    };
    // The first keystroke's copy is read, and so is the second's where it
    // resumes the snapshot the first took at its line.
    for (char typed : std::string("ty")) {
        text.insert(text.find(place) + place.size(), 1, typed);
        live->keystroke(text, {}, *fonts);
        state.written_scan.wait();
        live->prepare_next();
    }
    ASSERT_GE(state.rescans.scans(), 1u);
    const auto read = listed();
    ASSERT_FALSE(read.empty());
    ASSERT_TRUE(live->settle_pages(*fonts, {}));
    EXPECT_TRUE(listed() == read) << "the pass end's page map replaced the keystroke's";
    EXPECT_FALSE(live->kept_state().failed);
    EXPECT_TRUE(pages(*live) == reference(text)) << "pages after the keystrokes differ from a fresh compile";
}

// A document of more pages than the session may hold processes (256): one
// short paragraph on each page, so that typesetting it stays cheap. Settled
// with every page converted ahead, and after a keystroke at its start and
// at once one at its end, the session keeps within the bound, and the jump
// forks no more TeX snapshots than one pass keeps. The PDF of the far page,
// made from the thinned converter snapshots, is a fresh conversion's.
TEST_F(LiveBounds, keeps_a_long_document_within_the_process_bound) {
    constexpr int count = 300;
    std::string text = "\\documentclass{article}\n\\pagestyle{empty}\n\\begin{document}\n\n";
    for (int i = 1; i <= count; i++) text += "Paragraph " + std::to_string(i) + " has a page of its own.\n\\newpage\n\n";
    text += "\\end{document}\n";
    auto live = session(text);
    Paper paper(kBin / "emberset" / "emberset", bundle, project);
    auto committed = [&] { return live->committed_pages(); };
    auto within_bound = [&](const std::string& when) {
        EXPECT_LE(live->processes() + paper.processes(), 256u) << when;
        std::size_t now = members_once_ended(live->group(), live->processes() + 2).size() +
                          members_once_ended(paper.group(), paper.processes() + 2).size();
        EXPECT_LE(now, 256u) << when;
    };
    ASSERT_TRUE(live->settle(*fonts));
    ASSERT_EQ(committed(), std::size_t(count));
    paper.snapshots(live->preamble(), live->sheets(count), [] { return false; });
    within_bound("settled and converted ahead");

    auto type = [&](int paragraph) {
        std::string anchor = "Paragraph " + std::to_string(paragraph) + " has";
        text.insert(text.find(anchor) + anchor.size(), " also");
        live->keystroke(text, {}, *fonts);
        ASSERT_TRUE(live->changed_page());
        EXPECT_EQ(*live->changed_page(), std::size_t(paragraph - 1));
    };
    type(3);
    ASSERT_TRUE(paper.pdf(live->preamble(), live->sheets(committed()), false));
    std::size_t taken = live->snapshots_taken();
    type(count - 3);
    EXPECT_LE(live->snapshots_taken() - taken, max_snapshots) << "forks on the way to the far edit";
    auto far = paper.pdf(live->preamble(), live->sheets(committed()), false);
    ASSERT_TRUE(far);
    within_bound("after the far keystroke");
    Paper once(kBin / "emberset" / "emberset", bundle, project);
    once.set_no_snapshots(true);
    EXPECT_TRUE(far == once.pdf(live->preamble(), live->sheets(committed()), false));

    ASSERT_TRUE(live->settle(*fonts));
    paper.snapshots(live->preamble(), live->sheets(committed()), [] { return false; });
    within_bound("settled again");
    EXPECT_FALSE(live->kept_state().failed);
}

// Text whose paragraphs or lines are short: a reference card of small
// tables and lists, verse, display math. After a keystroke near its start
// and at once one near its end, the far keystroke forks a few snapshots in
// front of its edit, spaced in the text whatever its lines and paragraphs
// (the first of them nearer the resumed one only for the work between),
// the last one at the start of the edited line, so that the next keystroke
// there forks none.
TEST_F(LiveBounds, an_edit_in_dense_text_forks_few_snapshots_spaced_in_front_of_it) {
    struct Case {
        const char* name;
        std::string (*unit)(const std::string& entry);
    };
    const Case cases[] = {
        {"small tables",
         [](const std::string& e) {
             return "\\begin{tabular}{|l|l|}\\hline\n" + e + " & the first cell\\\\\nkey & its value\\\\\\hline\n" +
                    "\\end{tabular}\n\n";
         }},
        {"a list without blank lines",
         [](const std::string& e) { return "\\item " + e + " is a short item\n\\item and so is this one\n"; }},
        {"list items apart",
         [](const std::string& e) { return "\\item " + e + " is a short item\n\n\\item and so is this one\n\n"; }},
        {"lines ended by \\\\",
         [](const std::string& e) { return e + " begins a verse\\\\\nwhose second line\\\\\nends it.\n\n"; }},
        {"display math", [](const std::string& e) { return e + " leads to\n\\[ a_1 + b^2 = c \\]\nand goes on.\n\n"; }},
    };
    constexpr int count = 120;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool list = std::string_view(c.name).find("list") != std::string_view::npos;
        std::string text = "\\documentclass[twocolumn]{article}\n\\begin{document}\n";
        if (list) text += "\\begin{itemize}\n";
        for (int i = 1; i <= count; i++) text += c.unit("Entry " + std::to_string(i));
        if (list) text += "\\end{itemize}\n";
        text += "\\end{document}\n";
        auto live = session(text);
        ASSERT_TRUE(live->settle(*fonts));
        auto type = [&](int entry) {
            std::string anchor = "Entry " + std::to_string(entry);
            std::size_t at = text.find(anchor) + anchor.size();
            text.insert(at, 1, 'x');
            live->keystroke(text, {}, *fonts);
            return text.rfind('\n', at) + 1;
        };
        type(3);
        ASSERT_FALSE(LiveDoor::engine_state(*live).snapshots.empty());
        std::size_t resumed = LiveDoor::engine_state(*live).snapshots.back().position;
        std::size_t taken = live->snapshots_taken();
        std::size_t line = type(count - 3);
        ASSERT_TRUE(live->changed_page());
        EXPECT_GT(live->snapshots_taken(), taken);
        EXPECT_LE(live->snapshots_taken() - taken, edit_snapshots);
        // (The first may lie nearer the resumed one, when the lines between
        // them cost work: on a busy machine they do.)
        std::vector<std::size_t> at;
        for (const auto& s : LiveDoor::engine_state(*live).snapshots)
            if (s.position > resumed) at.push_back(s.position);
        ASSERT_FALSE(at.empty());
        std::size_t closest = SIZE_MAX;
        for (std::size_t i = 1; i < at.size(); i++) closest = std::min(closest, at[i] - at[i - 1]);
        EXPECT_GE(closest, edit_snapshot_spacing) << "bytes between the closest two snapshots the edit took";
        EXPECT_EQ(at.back(), line) << "the newest snapshot is not at the start of the edited line";
        taken = live->snapshots_taken();
        type(count - 3);
        EXPECT_EQ(live->snapshots_taken(), taken) << "forks of the next keystroke there";
        EXPECT_FALSE(live->kept_state().failed);
    }
}

TEST(LiveText, snapshot_points_and_changed_lines) {
    // Paragraph starts follow a blank line, outside the preamble.
    std::string t = "\\begin{document}\nA\n\nB\n \t\nC\n";
    auto pre = find_preamble_end(t);
    ASSERT_EQ(pre, 0u);
    EXPECT_TRUE(paragraph_start(t, pre, t.find("B")));
    EXPECT_TRUE(paragraph_start(t, pre, t.find("C")));
    EXPECT_FALSE(paragraph_start(t, pre, t.find("A")));
    EXPECT_FALSE(paragraph_start(t, pre, t.find("B") + 1));
    EXPECT_FALSE(paragraph_start(t, std::nullopt, 0));
    EXPECT_FALSE(find_preamble_end("short"));
    // A paragraph's bytes run to the blank line after it (one of blanks
    // too), or to the end, looked at up to about the limit; a blank line
    // begins none.
    const std::string p = "one two\nthree\n \t\nfour\nfive\n";
    EXPECT_EQ(paragraph_bytes(p, 0, 100), p.find(" \t"));
    EXPECT_EQ(paragraph_bytes(p, p.find("four"), 100), p.size() - p.find("four"));
    EXPECT_EQ(paragraph_bytes(p, 0, 3), p.find("three"));
    EXPECT_EQ(paragraph_bytes(p, p.size(), 100), 0u);
    EXPECT_EQ(paragraph_bytes(p, p.find(" \t"), 100), 0u);

    struct Case {
        const char* before;
        const char* after;
        std::optional<uint64_t> line;
    } cases[] = {
        {"a\nb\nc\n", "a\nB\nc\n", 2}, // the middle line replaced
        {"a\nb\n", "a\nx\nb\n", 3},    // a line inserted: the line after it
        {"abc", "abxc", 1},
        {"same\n", "same\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(changed_line(c.before, c.after), c.line) << c.before << " -> " << c.after;
    // A letter changed anywhere in a long text (texts are compared a block
    // at a time): the line that holds it, at every place around the blocks'
    // edges and the text's ends.
    std::string lines;
    for (int i = 0; lines.size() < 3000; i++) lines += std::string(static_cast<std::size_t>(i % 37), 'x') + "\n";
    for (std::size_t at = 0; at < lines.size(); at++) {
        if (lines[at] == '\n' || (at % 256 > 9 && at % 256 < 247 && at > 9 && at + 9 < lines.size())) continue;
        std::string changed = lines;
        changed[at] = 'Y';
        uint64_t line = 1 + static_cast<uint64_t>(std::count(lines.begin(), lines.begin() + static_cast<long>(at), '\n'));
        EXPECT_EQ(changed_line(lines, changed), line) << at;
        EXPECT_EQ(changed_line(lines, changed.substr(0, at) + "Z" + changed.substr(at)), line) << at;
    }

    // Where the engine read an input, in lines of the edited text.
    struct Moved {
        const char* before;
        const char* after;
        std::size_t position; // in `before`
        uint64_t line;
    } moved[] = {
        {"a\nb\nc\n", "a\nb\nc\n", 2, 2},       // unchanged
        {"a\nb\nc\n", "a\nb\nc\nd\n", 4, 3},   // in front of an addition
        {"a\nb\nc\n", "x\na\nb\nc\n", 4, 4},   // behind an insertion
        {"a\nb\nc\n", "c\n", 4, 1},            // behind a deletion
        {"a\nb\nc\nd\n", "a\nX\nY\nd\n", 4, 3}, // inside the replaced lines: where they end
        {"a\nb\n", "a\nb\nc\n", 4, 3},         // at the end
    };
    for (const auto& m : moved)
        EXPECT_EQ(line_after_edit(m.before, m.after, m.position), m.line) << m.before << " -> " << m.after;
}

// Whether a snapshot read nothing an edit changed: the main text no further
// than the edit's bound, and each changed file no further than its bound
// there. A file's extent is 0 unopened, 1 + the bytes read, 2 + its size
// once its end was read: bytes added at a file's end are new to an engine
// that read to its old end.
TEST(LiveText, snapshots_an_edit_leaves_valid) {
    // A snapshot's records, each what it got of a source ("" the main
    // text), how far it read it and whether to its end; then the edit: each
    // source it sends, as the session held it and as it is now (gone when
    // `now` is null). Another snapshot's records may add versions read.
    struct Read {
        const char* source;
        const char* got;
        uint64_t read_to;
        bool to_end = false;
        bool absent = false; // looked for and not found
    };
    struct Sent {
        const char* source;
        const char* held;
        const char* now;
    };
    const char* const text = "one\ntwo\nthree\n";
    const struct {
        const char* what;
        std::vector<Read> reads, others;
        std::vector<Sent> edit;
        bool valid;
    } cases[] = {
        {"main text before the change", {{"", text, 4}}, {}, {{"", text, "one\nTWO\nthree\n"}}, true},
        {"main text past the change", {{"", text, 8}}, {}, {{"", text, "one\nTWO\nthree\n"}}, false},
        {"the main text read twice, the second time before the change",
         {{"", text, 14, true}, {"a.tex", "a\n", 2, true}, {"", text, 4}}, {},
         {{"", text, "one\nTWO\nthree\n"}}, false},
        {"the main text read twice, a file changed", {{"", text, 14, true}, {"", text, 4}, {"a.tex", "a\nb\n", 2}},
         {}, {{"a.tex", "a\nb\n", "a\nB\n"}}, true},
        {"a changed file not yet opened", {{"", text, 4}}, {}, {{"c.tex", "x\ny\n", "x\nY\n"}}, true},
        {"opened, at a line before the change", {{"", text, 4}, {"c.tex", "x\ny\n", 2}}, {},
         {{"c.tex", "x\ny\n", "x\nY\n"}}, true},
        {"opened, nothing read, its first byte changed", {{"", text, 4}, {"c.tex", "x\ny\n", 0}}, {},
         {{"c.tex", "x\ny\n", "X\ny\n"}}, true},
        {"read past the change", {{"c.tex", "x\ny\n", 4, true}}, {}, {{"c.tex", "x\ny\n", "x\nY\n"}}, false},
        {"read to its old end, the text added there", {{"c.tex", "x\n", 2, true}}, {},
         {{"c.tex", "x\n", "x\ny\n"}}, false},
        {"read in part, text added at its end", {{"c.tex", "x\ny\n", 2}}, {}, {{"c.tex", "x\ny\n", "x\ny\nz\n"}},
         true},
        {"read whole, sent again unchanged", {{"c.tex", "x\n", 2, true}}, {}, {{"c.tex", "x\n", "x\n"}}, true},
        {"a file the edit does not name", {{"d.tex", "d\n", 2, true}}, {}, {{"c.tex", "x\ny\n", "x\nY\n"}}, true},
        {"saved after it was read, then sent with one more change",
         {{"c.tex", text, 8}}, {}, {{"c.tex", "one\nTWO\nthree\n", "one\nTWO\nTHREE\n"}}, false},
        {"read before the saved change, which is sent on",
         {{"c.tex", text, 4}}, {}, {{"c.tex", "one\nTWO\nthree\n", "one\nTWO\nTHREE\n"}}, true},
        {"the version another snapshot read is changed, this one's is not",
         {{"c.tex", "x\nY\n", 4, true}}, {{"c.tex", "x\ny\n", 2}}, {{"c.tex", "x\nY\n", "x\nY\n"}}, true},
        {"a file that is gone, opened", {{"c.tex", "x\n", 0}}, {}, {{"c.tex", "x\n", nullptr}}, false},
        {"a file too large to hold, opened", {{"c.tex", nullptr, 0}}, {}, {{"c.tex", "x\n", "y\n"}}, false},
        {"looked for in vain, then sent", {{"", text, 4}, {"c.tex", nullptr, 0, true, true}}, {},
         {{"c.tex", nullptr, "x\n"}}, false},
        {"looked for in vain, then sent empty", {{"c.tex", nullptr, 0, true, true}}, {}, {{"c.tex", nullptr, ""}},
         false},
        {"looked for in vain, another file sent", {{"c.tex", nullptr, 0, true, true}}, {},
         {{"d.tex", nullptr, "x\n"}}, true},
    };
    auto readings = [](const std::vector<Read>& reads) {
        std::vector<Reading> out;
        for (const Read& r : reads) {
            Reading g;
            g.name = r.source;
            if (r.got) g.bytes = std::make_shared<const std::string>(r.got);
            g.key = r.absent ? 0 : r.got ? content_key(r.got) : 7;
            g.read_to = r.read_to;
            g.to_end = r.to_end;
            g.absent = r.absent;
            out.push_back(std::move(g));
        }
        return out;
    };
    for (const auto& c : cases) {
        std::vector<Reading> snapshot = readings(c.reads), other = readings(c.others);
        std::map<std::string, ReadVersions> versions;
        for (const auto* rs : {&snapshot, &other})
            for (const Reading& r : *rs) versions[r.name].emplace(r.key, r.bytes);
        EditBound bound;
        for (const Sent& e : c.edit) {
            std::optional<std::string_view> now, held;
            if (e.now) now = e.now;
            if (e.held) held = e.held;
            if (auto kept = source_bound(versions[e.source], now, e.now ? content_key(e.now) : 0, held))
                bound[e.source] = *kept;
        }
        EXPECT_EQ(reads_unchanged(snapshot, bound), c.valid) << c.what;
    }
    // The place of an edit, as a bound: an engine that read no further.
    std::vector<Reading> at = readings({{"", text, 4}, {"c.tex", "x\ny\n", 2}});
    EXPECT_TRUE(reads_unchanged(at, bound_at(at)));
    std::vector<Reading> further = readings({{"", text, 4}, {"c.tex", "x\ny\n", 4, true}});
    EXPECT_FALSE(reads_unchanged(further, bound_at(at)));
    EXPECT_LT(read_progress(at), read_progress(further));
}

} // namespace
