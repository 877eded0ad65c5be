// The reference compile: the project key follows the project's content and
// the build date, a finished state is read back without compiling again
// (failures included), the cache directory is the only place written, and a
// real compile through our orvanite program gives a PDF and an XDV whose
// pages decode.
#include "swiftleaf/service/reference.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace swiftleaf;

using namespace swiftleaf_test;

namespace {

class Reference : public ::testing::Test {
protected:
    void SetUp() override {
        work = test_support::fresh_dir("swiftleaf-reference");
        project = work / "project";
        fs::create_directories(project / "figures");
        std::ofstream(project / "doc.tex") << "\\documentclass{article}\n";
        std::ofstream(project / "figures" / "plot.txt") << "1 2 3\n";
        ::setenv("SWIFTLEAF_CACHE", (work / "tool").c_str(), 1);
        ::setenv("SOURCE_DATE_EPOCH", "1781000000", 1);
    }
    void TearDown() override { fs::remove_all(work); }

    std::string key(const std::string& text = "text") { return reference::project_key(project, "doc.tex", text); }

    fs::path work, project;
};

TEST_F(Reference, keys_the_project_state) {
    std::string base = key();
    EXPECT_EQ(key(), base);
    EXPECT_NE(key("other text"), base);
    EXPECT_NE(reference::project_key(project, "main.tex", "text"), base);

    // Bytes of the same size do not count, a size does; hidden entries and
    // their contents never count.
    std::ofstream(project / "figures" / "plot.txt") << "4 5 6\n";
    EXPECT_EQ(key(), base);
    fs::create_directories(project / ".git");
    std::ofstream(project / ".git" / "index") << "anything";
    std::ofstream(project / ".hidden") << "x";
    EXPECT_EQ(key(), base);
    std::ofstream(project / "figures" / "plot.txt") << "4 5 6 7\n";
    std::string grown = key();
    EXPECT_NE(grown, base);

    ::setenv("SOURCE_DATE_EPOCH", "1781000001", 1);
    EXPECT_NE(key(), grown);
    ::unsetenv("SOURCE_DATE_EPOCH");
    EXPECT_NE(key(), grown);

    // Paths in order, relative to the project, with sizes; a link back to
    // an enclosing directory is not followed forever.
    fs::create_symlink(project, project / "figures" / "loop");
    std::vector<std::string> walked;
    reference::project_hash::walk(project, walked);
    EXPECT_EQ(walked, (std::vector<std::string>{"doc.tex:24", "figures/plot.txt:8"}));
}

TEST_F(Reference, reads_a_finished_state_without_compiling) {
    struct Case {
        const char* done; // nullptr: "done" is a directory, so unreadable
        bool ok;
        double ms;
    };
    const Case cases[] = {
        {"true 812.25", true, 812.25}, {"false 90", false, 90}, {nullptr, false, 0}, {"true", true, 0},
        {"true 12x", true, 0},         {"yes 5", false, 5},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string text = "case " + std::to_string(n++);
        fs::path dir = work / "tool" / "ref" / key(text);
        fs::create_directories(dir);
        if (c.done) std::ofstream(dir / "done") << c.done;
        else fs::create_directories(dir / "done");
        std::ofstream(dir / "doc.log") << "This is the transcript.\n";
        // A program that does not exist: any attempt to compile would show
        // as a failed state.
        auto r = reference::reference("/nonexistent/orvanite", project, "doc.tex", text);
        ASSERT_TRUE(r) << r.error().full_message();
        EXPECT_EQ(r->directory, dir);
        EXPECT_EQ(r->stem, "doc");
        EXPECT_EQ(r->ok, c.ok) << (c.done ? c.done : "unreadable");
        EXPECT_EQ(r->ms, c.ms) << (c.done ? c.done : "unreadable");
        EXPECT_EQ(r->log, "This is the transcript.\n");
        EXPECT_EQ(r->pdf(), dir / "doc.pdf");
        records::FontStore store(nullptr);
        records::Xdv none = r->xdv(store);
        EXPECT_TRUE(none.pages.empty() && none.fonts.empty());
    }
}

TEST_F(Reference, caches_a_failed_compile_and_stops_on_an_unwritable_cache) {
    auto before = listing(project);
    auto r = reference::reference("/nonexistent/orvanite", project, "doc.tex", "text");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(slurp(r->directory / "doc.tex"), "text");
    EXPECT_EQ(slurp(r->directory / "xdv" / "doc.tex"), "text");
    EXPECT_EQ(slurp(r->directory / "done").substr(0, 6), "false ");
    EXPECT_EQ(listing(project), before);

    ::setenv("SWIFTLEAF_CACHE", (project / "doc.tex" / "below-a-file").c_str(), 1);
    EXPECT_FALSE(reference::reference("/nonexistent/orvanite", project, "doc.tex", "text"));
    EXPECT_EQ(listing(project), before);
}

// Links left in a state's directory (the cache is anyone's with the user's
// rights) are replaced by the files of the state, never written through:
// what they point at stays as it was.
TEST_F(Reference, replaces_links_in_the_state_directory) {
    const std::string text = "\\documentclass{article}\n% linked\n";
    std::ofstream(project / "victim.txt") << "kept";
    fs::path dir = work / "tool" / "ref" / key(text);
    fs::create_directories(dir / "xdv");
    auto before = listing(project);
    const char* names[] = {"doc.tex", "xdv/doc.tex"};
    for (const char* name : names) fs::create_symlink(project / "victim.txt", dir / name);
    auto r = reference::reference("/nonexistent/orvanite", project, "doc.tex", text);
    ASSERT_TRUE(r) << r.error().full_message();
    EXPECT_EQ(listing(project), before);
    EXPECT_EQ(slurp(project / "victim.txt"), "kept");
    for (const char* name : names) {
        EXPECT_FALSE(fs::is_symlink(dir / name)) << name;
        EXPECT_EQ(slurp(dir / name), text) << name;
    }
    EXPECT_EQ(slurp(dir / "done").substr(0, 6), "false ");
}

TEST_F(Reference, compiles_xdv_and_pdf_once_per_state) {
    const char* texdata = std::getenv("ORVANITE_TEXDATA");
    if (!texdata || !fs::exists(fs::path(texdata) / "xelatex.ini")) GTEST_SKIP() << "needs ORVANITE_TEXDATA";
    // The cache the live session tests fill: the format is made once.
    ::setenv("ORVANITE_BUNDLE_DIR", texdata, 1);
    ::setenv("ORVANITE_CACHE_DIR", (kBin / "live-cache").c_str(), 1);
    fs::create_directories(work / "config");
    ::setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
    std::ofstream(project / "body.tex") << "Words from an input file in the project.\n";
    auto before = listing(project);
    fs::path orvanite = kBin / "orvanite" / "orvanite";
    const std::string good =
        "\\documentclass{article}\n\\begin{document}\nHello reference.\n\\input{body}\n\\end{document}\n";

    auto r = reference::reference(orvanite, project, "doc.tex", good);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok) << r->log;
    EXPECT_GT(r->ms, 0);
    EXPECT_NE(r->log.find("(body)"), std::string::npos) << r->log;
    EXPECT_EQ(slurp(r->pdf()).substr(0, 5), "%PDF-");
    records::FontStore store(nullptr);
    records::Xdv x = r->xdv(store);
    ASSERT_EQ(x.pages.size(), 1u);
    EXPECT_GT(records::marks(x, 0).size(), 20u);
    EXPECT_EQ(listing(project), before);

    // The same state again is read back, not compiled: a removed PDF stays
    // removed.
    fs::remove(r->pdf());
    auto again = reference::reference(orvanite, project, "doc.tex", good);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->directory, r->directory);
    EXPECT_EQ(again->ms, r->ms);
    EXPECT_FALSE(fs::exists(again->pdf()));

    auto bad = reference::reference(orvanite, project, "doc.tex",
                                    "\\documentclass{article}\n\\begin{document}\n\\nosuchcommand\n\\end{document}\n");
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->ok);
    EXPECT_NE(bad->directory, r->directory);
    EXPECT_NE(bad->log.find("nosuchcommand"), std::string::npos);
}

} // namespace
