// The swiftleaf program's command line, and the live and suite commands run
// end to end on a small LaTeX document through real emberset children and
// our orvanite as the outside compiler: the report lines, the keystroke
// PDFs, the dumped outputs, suite.json, and a project directory left as it
// was.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "swiftleaf/service/commands.hpp"
#include "swiftleaf/service/reference.hpp"

#include "support.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;

using namespace swiftleaf_test;

namespace {

// Runs the built program in a shell on a throwaway project and compares its exit status, standard
// output and standard error with what each case expects. The fixture prepares a temporary folder
// and a string of environment assignments, and its runner puts that string before every command
// line. The two tests that compile a document first ask for the TeX data and are skipped without
// it; asking also adds the data's location to the environment, so it has to come before the run.
// The quantile test stands apart and calls the library function directly.
struct Outcome {
    int status;
    std::string out, err;
};

class Commands : public ::testing::Test {
protected:
    // Builds the environment as shell text, ending in a space so that more assignments can be
    // appended. The program's own cache and configuration go under the temporary folder, but
    // ORVANITE_CACHE_DIR lies beside the built binaries, so it outlives the test and later runs
    // can use it again.
    void SetUp() override {
        work = test_support::fresh_dir("swiftleaf-commands");
        project = work / "project";
        fs::create_directories(project);
        fs::create_directories(work / "config");
        env = "SWIFTLEAF_CACHE=" + shell_quote(work / "tool") + " XDG_CONFIG_HOME=" + shell_quote(work / "config") +
              " SWIFTLEAF_ENGINE=" + shell_quote(kBin / "emberset" / "emberset") +
              " VELOTYPE_ORVANITE_BIN=" + shell_quote(kBin / "orvanite" / "orvanite") +
              " ORVANITE_CACHE_DIR=" + shell_quote(kBin / "live-cache") + " ";
    }
    // GoogleTest also calls this when a failed ASSERT or a skip leaves the test body early, so the
    // folder goes in those cases too.
    void TearDown() override { fs::remove_all(work); }

    // Besides answering whether the data is there, this appends ORVANITE_BUNDLE_DIR to env. It
    // accepts the folder only if it holds xelatex.ini.
    bool texdata() {
        const char* t = std::getenv("ORVANITE_TEXDATA");
        if (!t || !fs::exists(fs::path(t) / "xelatex.ini")) return false;
        env += "ORVANITE_BUNDLE_DIR=" + shell_quote(t) + " ";
        return true;
    }

    // The arguments reach the shell as they are, so callers must quote paths and characters such
    // as | themselves. extra_env comes after env, so it wins where both set the same name.
    // SOURCE_DATE_EPOCH is removed so that a value in the developer's shell can't change the
    // result.
    Outcome swiftleaf(const std::string& args, const std::string& extra_env = "") {
        fs::path err = work / "stderr";
        std::string cmd = "cd " + shell_quote(project) + " && env -u SOURCE_DATE_EPOCH " + env + extra_env + " " +
                          shell_quote(kBin / "swiftleaf" / "swiftleaf") + " " + args + " 2>" + shell_quote(err);
        Shell shell = run_shell(cmd);
        return Outcome{shell.status, std::move(shell.out), slurp(err)};
    }

    fs::path work, project;
    std::string env;
};

const char kUsage[] =
    "usage: swiftleaf serve | suite [--only name] | live <main.tex> --edit <session> | xdvcmp <a> <b>\n";

TEST_F(Commands, answers_the_command_line) {
    fs::path corpus = work / "corpus";
    fs::create_directories(corpus / "paper-a");
    // The entry is wrapped in spaces, a carriage return and blank lines, which the reader has to
    // trim. Only the folder paper-a exists, not its main.tex.
    std::ofstream(corpus / "corpus.txt") << "  paper-a/main.tex \r\n\n   \n";
    std::string in_corpus = "SWIFTLEAF_CORPUS=" + shell_quote(corpus);
    struct Case {
        std::string args;
        int status;
        std::string err; // start of standard error
        std::string out;
    };
    fs::path json = work / "rows.json";
    const Case cases[] = {
        {"", 0, kUsage, ""},
        {"help", 0, kUsage, ""},
        {"xdvcmp one.xdv", 2, kUsage, ""},
        {"live", 2, kUsage, ""},
        {"live missing.tex --edit heading", 1, "swiftleaf: read main file", ""},
        {"suite --per-kind 3x", 1, "swiftleaf: --per-kind: invalid digit found in string", ""},
        {"suite --only nothing-matches --out " + shell_quote(json), 0, "",
         "0 sites: 0 exact, 0 after Orvanite's next passes; 0 of 0 keystrokes within 10 ms; 0 starts from nothing; "
         "0 keystrokes at 0 sites with no preview\nresults in " +
             json.string() + "\n"},
        // A listed document that cannot be read is skipped without a word.
        {"suite --out " + shell_quote(json), 0, "",
         "0 sites: 0 exact, 0 after Orvanite's next passes; 0 of 0 keystrokes within 10 ms; 0 starts from nothing; "
         "0 keystrokes at 0 sites with no preview\nresults in " +
             json.string() + "\n"},
    };
    for (const auto& c : cases) {
        Outcome r = swiftleaf(c.args, in_corpus);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        // Only as many characters as the case gives are compared, so an empty err accepts whatever
        // was printed.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.args;
        EXPECT_EQ(r.out, c.out) << c.args;
    }
    // Both suite cases write this file, so this is the last one's output: a run without rows still
    // leaves a valid, empty JSON array.
    EXPECT_EQ(slurp(json), "[]");
    // A corpus folder that doesn't exist is an error, unlike a listed document that can't be read.
    EXPECT_NE(swiftleaf("suite", "SWIFTLEAF_CORPUS=" + shell_quote(work / "none")).status, 0);
}

TEST(Quantile, rounds_the_index_half_away_from_zero) {
    struct Case {
        double q;
        std::vector<double> values;
        double expected;
    };
    // The numbers 0 to 10 shuffled, so that after sorting each value equals its index. Without
    // sorting, index 9 would give 4 instead of 9.
    std::vector<double> eleven = {10, 0, 9, 1, 8, 2, 7, 3, 6, 4, 5};
    const Case cases[] = {
        {0.5, {4, 2}, 4}, // index round(0.5) = 1: the larger of two
        {0.9, eleven, 9}, // index 9 of 0..10
        {1.0, eleven, 10}, {0.5, {7}, 7}, {0.5, {3, 1, 2}, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(swiftleaf::quantile(c.q, c.values), c.expected) << c.q;
}

const char kDoc[] = "\\documentclass{article}\n"
                    "\\begin{document}\n"
                    "\\section{Opening}\n"
                    "The first paragraph of this small document holds enough words for an edit to land in it, and a\n"
                    "second line as well.\n"
                    "\\end{document}\n";

TEST_F(Commands, replays_keystrokes_against_the_reference) {
    if (!texdata()) GTEST_SKIP() << "needs ORVANITE_TEXDATA";
    std::ofstream(project / "doc.tex") << kDoc;
    fs::create_directories(work / "dump");
    fs::create_directories(work / "pdf");
    // Links where the outputs go are replaced, not written through.
    std::ofstream(work / "victim") << "kept";
    const fs::path linked[] = {work / "pdf" / "k1.pdf", work / "dump" / "live.log"};
    for (const auto& l : linked) fs::create_symlink(work / "victim", l);
    auto before = listing(project);
    // Typing "er" after "small" makes two keystrokes, hence k1.pdf and k2.pdf and the two key
    // lines in the report.
    Outcome r = swiftleaf("live doc.tex --edit 'insert:small|er' --check 1 --diff --dump " + shell_quote(work / "dump") +
                          " --pdf " + shell_quote(work / "pdf" / "k"));
    ASSERT_EQ(r.status, 0) << r.err;
    // The back reference \1 demands that both glyph counts be equal without fixing the number.
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("^compiled in \\d+ ms with \\d+ snapshots, 1 pages; (\\d+) of \\1 glyphs as Orvanite's\n")))
        << r.err;
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("\nkey 1: page Some\\(1\\) (\\d+) of \\1 glyphs as Orvanite's \\(\\1 there\\), [0-9.]+ ms\n"
                          "key 2: page Some\\(1\\) (\\d+) of \\2 glyphs")))
        << r.err;
    EXPECT_EQ(r.err.find("only at"), std::string::npos) << r.err;
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex("2 keystrokes to PDF: median [0-9.]+ ms, p90 [0-9.]+ ms, max [0-9.]+ ms; "
                                           "2 of 2 checked pages exactly Orvanite's\n")))
        << r.out;
    // The header and the end marker are both looked for, so a file cut short before its trailer
    // fails.
    for (const char* k : {"k1.pdf", "k2.pdf"}) {
        std::string pdf = slurp(work / "pdf" / k);
        EXPECT_EQ(pdf.substr(0, 5), "%PDF-") << k;
        EXPECT_NE(pdf.find("%%EOF"), std::string::npos) << k;
    }
    EXPECT_EQ(slurp(work / "dump" / "live.xdv").substr(0, 2), std::string("\xf7\x07", 2));
    EXPECT_NE(slurp(work / "dump" / "live.log").find("article"), std::string::npos);
    for (const auto& l : linked) EXPECT_FALSE(fs::is_symlink(l)) << l;
    EXPECT_EQ(slurp(work / "victim"), "kept");
    EXPECT_NE(r.err.find("Orvanite's XDV: " + (work / "tool" / "ref").string()), std::string::npos);
    // The reference ran under the default build date.
    ::setenv("SOURCE_DATE_EPOCH", "1781000000", 1);
    // Computed in this process from the unedited text, the key must name the folder that the child
    // made with the variable removed.
    std::string key = swiftleaf::reference::project_key(project, "doc.tex", kDoc);
    ::unsetenv("SOURCE_DATE_EPOCH");
    EXPECT_TRUE(fs::exists(work / "tool" / "ref" / key / "done"));
    EXPECT_EQ(listing(project), before);
}

TEST_F(Commands, runs_the_suite_on_one_document) {
    if (!texdata()) GTEST_SKIP() << "needs ORVANITE_TEXDATA";
    fs::create_directories(project / "essay");
    std::ofstream(project / "essay" / "main.tex") << kDoc;
    fs::path corpus = work / "corpus";
    fs::create_directories(corpus);
    // An empty list, so the document given by --doc is the only one in the run.
    std::ofstream(corpus / "corpus.txt") << "";
    auto before = listing(project);
    // Neither level of the pages path exists when the run starts.
    fs::path json = work / "rows.json", pages = work / "pages" / "deep";
    Outcome r = swiftleaf("suite --doc " + shell_quote(project / "essay" / "main.tex") + " --per-kind 1 --pages " + shell_quote(pages) +
                              " --out " + shell_quote(json),
                          "SWIFTLEAF_CORPUS=" + shell_quote(corpus));
    ASSERT_EQ(r.status, 0) << r.err;
    // The name is the document's folder, padded to 30 columns. The unescaped dot takes any one
    // character, so a slow machine may have up to nine keystrokes over 10 ms.
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex("^essay {25}2 sites   2 exact   . over 10 ms  slowest +[0-9.]+ ms\n")))
        << r.out;
    // 44 is two sites of 22 keystrokes each; how many were fast enough is left open.
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\n2 sites: 2 exact, 2 after Orvanite's next passes; \\d+ of 44 keystrokes "
                          "within 10 ms; 0 starts from nothing; 0 keystrokes at 0 sites with no preview\n"
                          "results in ")))
        << r.out;
    // ordered_json keeps the keys in file order, where plain json would sort them, so the
    // comparison below also fixes their order.
    auto rows = nlohmann::ordered_json::parse(slurp(json));
    ASSERT_EQ(rows.size(), 2u);
    const char* kinds[] = {"heading", "paragraph"};
    for (std::size_t i = 0; i < 2; i++) {
        const auto& row = rows[i];
        std::vector<std::string> keys;
        for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"doc", "kind", "line", "page", "ms", "refused", "exact", "missing",
                                                  "extra", "converged", "converge_ms", "pdfs"}));
        EXPECT_EQ(row["doc"], "essay");
        EXPECT_EQ(row["kind"], kinds[i]);
        EXPECT_EQ(row["line"], i == 0 ? 3 : 4);
        EXPECT_EQ(row["page"], 1);
        EXPECT_EQ(row["ms"].size(), 22u);
        EXPECT_EQ(row["refused"], 0);
        EXPECT_EQ(row["exact"], true);
        EXPECT_EQ(row["converged"], true);
        // Asserted, not just expected, because the first entry is read below.
        ASSERT_EQ(row["pdfs"].size(), 3u);
        for (const auto& p : row["pdfs"]) EXPECT_EQ(slurp(p.get<std::string>()).substr(0, 5), "%PDF-") << p;
        // Gives essay-heading-3-shown.pdf for the first row and essay-paragraph-4-shown.pdf for
        // the second.
        EXPECT_EQ(fs::path(row["pdfs"][0].get<std::string>()).filename(),
                  std::string("essay-") + kinds[i] + "-" + std::to_string(i == 0 ? 3 : 4) + "-shown.pdf");
    }
    EXPECT_EQ(listing(project), before);
}

} // namespace
