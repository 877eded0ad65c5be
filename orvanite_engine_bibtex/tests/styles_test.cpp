// End-to-end runs of real bibliography styles (from the TeX data directory)
// over the fixture database, through the engine bridge: the .bbl must be what
// each style program computes, and its structure must hold the properties a
// LaTeX user relies on (entries, order, labels, line length).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "bridge_harness.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace orvanite;
using namespace orvanite::bibtex::testing;

namespace {

using test_support::slurp;

// Returns the citation keys in the order the .bbl lists them, which is what the order checks
// compare.
std::vector<std::string> bibitems(const std::string &bbl) {
    std::vector<std::string> keys;
    // The key is group 2. The label part is optional, since numeric styles write none, and greedy
    // up to the last bracket that a brace follows: "\bibitem[{\AA}ng68]{angstrom}" gives
    // "angstrom". A label broken over two lines would not match, and its key would be lost from
    // the list.
    std::regex item(R"(\\bibitem(\[[^\n]*\])?\{([^}]*)\})");
    for (auto it = std::sregex_iterator(bbl.begin(), bbl.end(), item); it != std::sregex_iterator(); ++it)
        keys.push_back((*it)[2]);
    return keys;
}

// One parameter of the suite. The style name is also the base name of the .bst, the .aux and the
// expected .bbl, so a new style needs all of them under one name.
struct StyleCase {
    const char *style;
    std::vector<std::string> order;  // keys in bibliography order
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StyleCase; without it a failure prints the raw bytes of the struct.
void PrintTo(const StyleCase &c, std::ostream *os) { *os << c.style; }

// Its instances register as "Styles/RealStyle", which keeps them apart from the plain TEST cases
// below that use the suite name RealStyle.
class RealStyle : public ::testing::TestWithParam<StyleCase> {};

TEST_P(RealStyle, produces_the_bibliography_the_style_program_computes) {
    const StyleCase &c = GetParam();
    fs::path texdata = texdata_dir((std::string(c.style) + ".bst").c_str());
    if (texdata.empty()) GTEST_SKIP() << "ORVANITE_TEXDATA does not hold " << c.style << ".bst";
    JobResult r = run_bibtex({ORVANITE_TEST_DATA, texdata}, std::string(c.style) + ".aux");

    // An ASSERT, because the next check dereferences the outcome.
    ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().message();
    // The technical report lacks its institution: one warning, no error.
    EXPECT_EQ(*r.outcome, BibtexOutcome::WithWarnings);
    // The match runs across the line end into the count, so a second warning would fail it too.
    EXPECT_NE(r.blg.find("Warning--empty institution in nojournal\n(There was 1 warning)\n"), std::string::npos)
        << r.blg;
    EXPECT_NE(r.blg.find("A level-1 auxiliary file: chapter.aux\n"), std::string::npos);

    EXPECT_EQ(r.bbl, slurp(fs::path(ORVANITE_TEST_DATA) / "expected" / (std::string(c.style) + ".bbl")));
    EXPECT_EQ(bibitems(r.bbl), c.order);
    // The uncited entry stays out; the proceedings two entries cross-reference
    // come in.
    EXPECT_EQ(r.bbl.find("uncited"), std::string::npos);
    // Lines are broken before column 80.
    std::istringstream lines(r.bbl);
    // getline drops the newline, so 79 counts the bytes of the text alone: a line of 79 passes,
    // one of 80 fails.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
}

// Shared by plain and abbrv. The plainnat case spells out the same order, so a new fixture entry
// has to go into both lists.
const std::vector<std::string> sorted_by_author = {"angstrom",   "church36", "delavega", "nojournal",     "lms37",
                                                   "Knuth:1984", "mueller",  "turing37", "vonNeumann1944"};

// unsrt keeps the order of citation, while alpha sorts by label first, which puts nojournal ahead
// of delavega. The last argument names each instance after its style; GoogleTest needs these names
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Styles, RealStyle,
                         ::testing::Values(StyleCase{"plain", sorted_by_author}, StyleCase{"abbrv", sorted_by_author},
                                           StyleCase{"unsrt",
                                                     {"Knuth:1984", "turing37", "church36", "vonNeumann1944",
                                                      "delavega", "nojournal", "angstrom", "mueller", "lms37"}},
                                           StyleCase{"alpha",
                                                     {"angstrom", "church36", "nojournal", "delavega", "lms37",
                                                      "Knuth:1984", "mueller", "turing37", "vonNeumann1944"}},
                                           StyleCase{"plainnat",
                                                     {"angstrom", "church36", "delavega", "nojournal", "lms37",
                                                      "Knuth:1984", "mueller", "turing37", "vonNeumann1944"}}),
                         [](const auto &info) { return std::string(info.param.style); });

TEST(RealStyle, alpha_labels_come_from_names_and_years) {
    fs::path texdata = texdata_dir("alpha.bst");
    if (texdata.empty()) GTEST_SKIP() << "ORVANITE_TEXDATA does not hold alpha.bst";
    JobResult r = run_bibtex({ORVANITE_TEST_DATA, texdata}, "alpha.aux");
    // Each string pairs a label with its key, so a right label on the wrong entry fails. A special
    // character such as {\AA} counts as one letter: {\AA}ng is three letters, then the year's 68.
    for (const char *label : {"\\bibitem[Knu84]{Knuth:1984}", "\\bibitem[vNM44]{vonNeumann1944}",
                              "\\bibitem[TG{\\etalchar{+}}37]{turing37}", "\\bibitem[{\\AA}ng68]{angstrom}",
                              "\\bibitem[dlVR{\\AA}01]{delavega}"})
        EXPECT_NE(r.bbl.find(label), std::string::npos) << label;
    // The argument of the environment is the widest label, from which LaTeX sets the indentation
    // of the list.
    EXPECT_NE(r.bbl.find("\\begin{thebibliography}{dlVR{\\AA}01}"), std::string::npos);
}

TEST(RealStyle, missing_aux_file_is_fatal_without_a_transcript) {
    // No style is needed to fail on the .aux, so this test runs without the TeX data directory.
    JobResult r = run_bibtex({ORVANITE_TEST_DATA}, "nosuch.aux");
    ASSERT_FALSE(r.outcome.has_value());
    EXPECT_EQ(r.outcome.error().message(), "unspecified fatal bibtex error");
    EXPECT_EQ(r.terminal, "I couldn't open file name `nosuch.aux`");
    EXPECT_FALSE(r.has_blg);
}

// The orvanite program's bibtex command: files found beside the .aux and in
// bundles, outputs in --outdir, exit status by outcome.
TEST(OrvaniteCommand, runs_one_job_and_reports_by_exit_status) {
    fs::path program = fs::path(ORVANITE_BINARY_DIR) / "orvanite" / "orvanite";
    fs::path texdata = texdata_dir("plain.bst");
    if (!fs::exists(program) || texdata.empty()) GTEST_SKIP() << "needs the orvanite program and plain.bst";
    fs::path out = test_support::fresh_dir("bibtex-cmd");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the command reads it.
    std::ofstream(out / "broken.aux") << "\\citation{x}\n\\bibdata{refs}\n";

    auto run = [&](const std::string &args) {
        std::string cmd = program.string() + " -X bibtex " + args + " >/dev/null 2>&1";
        int status = std::system(cmd.c_str());
        // A program ended by a signal gives -1, which equals none of the expected statuses.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string data = ORVANITE_TEST_DATA;
    // The plain job ends with a warning in the test above, so 0 covers runs with warnings as well.
    EXPECT_EQ(run("--bundle " + texdata.string() + " --outdir " + out.string() + " " + data + "/plain.aux"), 0);
    EXPECT_EQ(slurp(out / "plain.bbl"), slurp(fs::path(data) / "expected" / "plain.bbl"));
    // No \bibstyle: errors.
    EXPECT_EQ(run("--bundle " + data + " --outdir " + out.string() + " " + (out / "broken.aux").string()), 1);
    // A missing .aux is fatal and has its own status, apart from the 1 for errors.
    EXPECT_EQ(run("--outdir " + out.string() + " " + (out / "missing.aux").string()), 3);
    // The checks above are EXPECTs, so the directory is removed even when one fails.
    fs::remove_all(out);
}

}  // namespace
