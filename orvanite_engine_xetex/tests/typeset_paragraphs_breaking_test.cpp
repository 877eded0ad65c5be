/* End-to-end checks of hyphenation patterns and exceptions, line breaking
 * and the building of lines: INITEX runs over plain TeX (plain.tex and
 * hyphen.tex from the texdata bundle, cmr10) whose transcripts show the
 * boxes and hyphens produced. */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "scan_harness.h"
#include "typeset_lists_harness.h"

namespace {

using ovtest::run_tex;
using ovtest::TexOptions;
using ovtest::TexRun;
using ovtest::unwrapped;

// Feeds short TeX inputs to INITEX and searches the transcript for the hyphens, line boxes,
// penalties and errors that TeX reports. plain_opts supplies the bundle, and run_plain puts a
// test's body between the loading of plain TeX and \end; two tests call run_tex directly, one
// because it dumps a format and one because it must start without plain's patterns. Checks whose
// patterns depend on where display lines end read the raw log, while other searches may use the
// unwrapped one. The tests share these helpers and sample_text but no TeX state, as each run
// starts afresh.
TexOptions plain_opts()
{
    TexOptions o;
    o.extra_args = {"--bundle", ovtest::texdata_dir()};
    return o;
}

/* INITEX over plain.tex, then `body`, in batch mode with full box displays. */
TexRun run_plain(const std::string &body)
{
    // Batch mode makes TeX go on after an error without asking for input, so a body can provoke
    // one and still reach \end. The depth and breadth limits must stay above what the tests
    // display, because TeX abbreviates deeper or longer lists and the lines and penalties counted
    // below would be missing.
    return run_tex("\\input plain \\batchmode \\showboxdepth=100 \\showboxbreadth=1000\n" + body + "\n\\end\n",
                   plain_opts());
}

TEST(TypesetParagraphs, shows_pattern_hyphens_of_plain_tex)
{
    REQUIRE_TEXDATA();
    // \showhyphens sets the words in a very wide, underfull line; the hyphens are read from TeX's
    // report of that line, where each possible break prints as "-".
    auto r = run_plain("\\showhyphens{hyphenation concatenation}");
    std::string log = unwrapped(r.log);
    EXPECT_NE(log.find("hy-phen-ation con-cate-na-tion"), std::string::npos) << r.log;
}

TEST(TypesetParagraphs, exception_words_override_patterns)
{
    REQUIRE_TEXDATA();
    // The patterns alone give "hy-phen-ation", which contains neither expected form of the word,
    // so a match can come only from the exception list.
    auto r = run_plain("\\hyphenation{hyphena-tion ta-ble}\\showhyphens{hyphenation table}\n"
                       "\\hyphenation{hy-phenation}\\showhyphens{hyphenation}");
    std::string log = unwrapped(r.log);
    EXPECT_NE(log.find("hyphena-tion ta-ble"), std::string::npos) << r.log;
    // the same word entered again takes the later positions
    EXPECT_NE(log.find("hy-phenation"), std::string::npos) << r.log;
}

TEST(TypesetParagraphs, format_keeps_patterns_and_exceptions)
{
    REQUIRE_TEXDATA();
    auto dump = run_tex("\\input plain \\hyphenation{ta-ble}\\dump\n", plain_opts());
    // The second run loads the format written here, so nothing after this point makes sense if the
    // dump failed.
    ASSERT_EQ(dump.exit_code, 0) << dump.out << dump.log;
    EXPECT_NE(dump.log.find("Hyphenation trie of length"), std::string::npos) << dump.log;
    TexOptions o = plain_opts();
    // With ini off the run takes its patterns and exceptions from job.fmt, and \patterns becomes
    // an error. The other job name keeps its output apart from the dump's in the shared directory.
    o.ini = false;
    o.format = (dump.dir / "job.fmt").string();
    o.job = "use";
    o.dir = dump.dir;
    auto r = run_tex("\\batchmode\\showhyphens{hyphenation table}\\patterns{a1b}\\end\n", o);
    std::string log = unwrapped(r.log);
    EXPECT_NE(log.find("hy-phen-ation ta-ble"), std::string::npos) << r.log;
    EXPECT_NE(log.find("! Patterns can be loaded only by INITEX"), std::string::npos) << r.log;
}

TEST(TypesetParagraphs, patterns_after_the_first_paragraph_are_too_late)
{
    REQUIRE_TEXDATA();
    // \pretolerance=-1 skips the pass without hyphenation, so this paragraph is certain to
    // hyphenate. That first use packs the pattern trie, after which INITEX accepts no more
    // patterns.
    auto r = run_plain("\\setbox0\\vbox{\\pretolerance=-1 \\hsize=100pt hyphenation\\par}\n"
                       "\\patterns{a1b}\\message{[after]}");
    std::string log = unwrapped(r.log);
    EXPECT_NE(log.find("! Too late for \\patterns."), std::string::npos) << r.log;
    EXPECT_NE(log.find("[after]"), std::string::npos) << r.log;
    EXPECT_EQ(r.exit_code, 1);
}

TEST(TypesetParagraphs, bad_pattern_and_exception_input_is_reported)
{
    REQUIRE_TEXDATA();
    // Plain is not loaded, so the braces need their category codes here and the trie starts empty:
    // the first a1b is new and the second is the duplicate. \relax is not allowed in either list,
    // and "1" has no \lccode, which makes it "Not a letter" in an exception.
    auto r = run_tex("\\catcode`\\{=1 \\catcode`\\}=2 \\lccode`a=`a \\lccode`b=`b \\batchmode\n"
                     "\\patterns{a1b \\relax a1b}\\hyphenation{a-b\\relax 1b}\\message{[done]}\\end\n",
                     plain_opts());
    std::string log = unwrapped(r.log);
    EXPECT_NE(log.find("! Bad \\patterns."), std::string::npos) << r.log;
    EXPECT_NE(log.find("! Duplicate pattern."), std::string::npos) << r.log;
    EXPECT_NE(log.find("! Improper \\hyphenation will be flushed."), std::string::npos) << r.log;
    EXPECT_NE(log.find("! Not a letter."), std::string::npos) << r.log;
    EXPECT_NE(log.find("[done]"), std::string::npos) << r.log;
}

/* The \showbox lines of each packed line of a paragraph: "width, shift". */
std::vector<std::string> line_boxes(const std::string &log)
{
    std::vector<std::string> out;
    // Groups 3 and 6 hold the width and the shift. The pattern is not tied to the start of a line,
    // so a deeper \hbox such as an indentation box matches too; \noindent keeps those out of the
    // shape test. It needs the raw log: with line ends removed, the dots that open the next
    // display line would join the width.
    std::regex line(R"(\.\\hbox\(([-0-9.]+)\+([-0-9.]+)\)x([-0-9.]+)(, glue set [^,\n]*)?(, shifted ([-0-9.]+))?)");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
        std::string s = (*it)[3].str();
        s += ",";
        // TeX prints no shift when it is zero, so "0" stands in. ".\hbox(6.9+1.9)x100.0, glue set
        // 0.3, shifted 10.0" gives "100.0,10.0", and the same line without its last part gives
        // "100.0,0".
        s += (*it)[6].matched ? (*it)[6].str() : "0";
        out.push_back(s);
    }
    return out;
}

// Several tests depend on how this text breaks: the shape test needs at least three lines at its
// widths, the looseness test a paragraph that can run one line longer, and the emergency stretch
// test a line that cannot be set well at 90pt. Check them all when changing the words.
const char *sample_text = "We have seen that a paragraph is broken into lines by choosing the breakpoints "
                          "with the fewest total demerits, and the lines are then justified to the widths "
                          "given by the shape of the paragraph.";

TEST(TypesetParagraphs, shapes_lines_by_parshape_and_hangindent)
{
    REQUIRE_TEXDATA();
    // \parshape lists indent and width pairs, and the last pair serves the remaining lines. In the
    // second box the negative \hangafter picks the first two lines, and the negative \hangindent
    // cuts them at the right, so they are 200-30=170pt wide with no shift.
    std::string body = std::string("\\setbox1\\vbox{\\hsize=200pt \\parshape 3 10pt 100pt 20pt 150pt 0pt 180pt\n") +
                       "\\noindent " + sample_text + "\\par}\\showbox1\n" +
                       "\\setbox2\\vbox{\\hsize=200pt \\hangindent=-30pt \\hangafter=-2 \\noindent " + sample_text +
                       "\\par}\\showbox2\n";
    auto r = run_plain(body);
    std::string log = r.log;
    auto b1 = log.find("> \\box1=");
    auto b2 = log.find("> \\box2=");
    ASSERT_NE(b1, std::string::npos) << log;
    ASSERT_NE(b2, std::string::npos) << log;
    auto lines1 = line_boxes(log.substr(b1, b2 - b1));
    ASSERT_GE(lines1.size(), 3u) << log;
    EXPECT_EQ(lines1[0], "100.0,10.0");
    EXPECT_EQ(lines1[1], "150.0,20.0");
    for (size_t i = 2; i < lines1.size(); i++)
        EXPECT_EQ(lines1[i], "180.0,0");
    auto lines2 = line_boxes(log.substr(b2));
    ASSERT_GE(lines2.size(), 3u) << log;
    EXPECT_EQ(lines2[0], "170.0,0");
    EXPECT_EQ(lines2[1], "170.0,0");
    EXPECT_EQ(lines2[2], "200.0,0");
}

TEST(TypesetParagraphs, looseness_adds_a_line_when_possible)
{
    REQUIRE_TEXDATA();
    // \prevgraf holds the line count of the paragraph just ended, so it must be read straight
    // after \par. The high \tolerance lets lines stretch far enough for \looseness=1 to get its
    // extra line.
    std::string body = std::string("\\setbox1\\vbox{\\hsize=250pt \\tolerance=10000 ") + sample_text +
                       "\\par\\message{[tight:\\the\\prevgraf]}\\looseness=1 " + sample_text +
                       "\\par\\message{[loose:\\the\\prevgraf]}}";
    auto r = run_plain(body);
    std::string log = unwrapped(r.log);
    std::smatch m1, m2;
    ASSERT_TRUE(std::regex_search(log, m1, std::regex(R"(\[tight:(\d+)\])"))) << log;
    ASSERT_TRUE(std::regex_search(log, m2, std::regex(R"(\[loose:(\d+)\])"))) << log;
    EXPECT_EQ(std::stoi(m2[1]), std::stoi(m1[1]) + 1);
}

TEST(TypesetParagraphs, puts_club_widow_and_broken_penalties_between_lines)
{
    REQUIRE_TEXDATA();
    // Three lines leave two gaps, one for each penalty; with two lines both would fall in one gap
    // and print as 320. The three-letter words are too short to hyphenate under plain's minimums,
    // so \brokenpenalty adds nothing.
    auto r = run_plain("\\setbox1\\vbox{\\hsize=40pt \\clubpenalty=150 \\widowpenalty=170 \\interlinepenalty=0\n"
                       "\\parindent=0pt \\rightskip=0pt plus 100pt aaa bbb ccc ddd eee fff\\par}\\showbox1");
    std::string log = r.log;
    // penalties between the lines, not the ones inside them
    std::regex pen(R"((^|\n)\.\\penalty ([-0-9]+))");
    std::vector<int> pens;
    for (std::sregex_iterator it(log.begin(), log.end(), pen), end; it != end; ++it)
        pens.push_back(std::stoi((*it)[2]));
    auto lines = line_boxes(log);
    // lines in the middle get no penalty at all (their sum is zero)
    ASSERT_GE(lines.size(), 3u) << log;
    ASSERT_EQ(pens.size(), 2u) << log;
    EXPECT_EQ(pens[0], 150);
    EXPECT_EQ(pens[1], 170);
}

TEST(TypesetParagraphs, infinite_shrink_in_a_paragraph_is_reported_once)
{
    REQUIRE_TEXDATA();
    // The paragraph has two glues with infinite shrink, but TeX reports only the first in a
    // paragraph and makes both finite.
    auto r = run_plain("\\setbox1\\vbox{\\hsize=100pt a\\hskip 0pt minus 1fil b\\hskip 0pt minus 1fil c\\par}");
    std::string log = r.log;
    auto first = log.find("! Infinite glue shrinkage found in a paragraph.");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("! Infinite glue shrinkage found in a paragraph.", first + 1), std::string::npos);
}

TEST(TypesetParagraphs, emergency_stretch_avoids_overfull_lines)
{
    REQUIRE_TEXDATA();
    // \hbadness=10000 silences underfull reports. The two messages cut the log into one part for
    // each setting, so an overfull line from the first paragraph cannot count against the second.
    auto r = run_plain("\\hbadness=10000 \\setbox1\\vbox{\\hsize=90pt \\tolerance=100 \\emergencystretch=0pt " +
                       std::string(sample_text) +
                       "\\par}\\message{[A]}\\setbox1\\vbox{\\hsize=90pt \\tolerance=100 "
                       "\\emergencystretch=30pt " +
                       sample_text + "\\par}\\message{[B]}");
    std::string log = r.log;
    auto a = log.find("[A]");
    auto b = log.find("[B]");
    ASSERT_NE(a, std::string::npos) << log;
    ASSERT_NE(b, std::string::npos) << log;
    EXPECT_NE(log.substr(0, a).find("Overfull \\hbox"), std::string::npos) << log;
    EXPECT_EQ(log.substr(a, b - a).find("Overfull \\hbox"), std::string::npos) << log;
}

TEST(TypesetParagraphs, protrusion_adds_margin_kerns)
{
    REQUIRE_TEXDATA();
    // The codes are thousandths of the font's quad, 10pt in cmr10, so 300 moves the A out by 3pt
    // and gives the kern of -3.0. For the right margin only the presence of a kern is checked.
    auto r = run_plain("\\rpcode\\tenrm`.=500 \\lpcode\\tenrm`A=300 \\XeTeXprotrudechars=1\n"
                       "\\setbox1\\vbox{\\hsize=100pt \\parindent=0pt A bb cc dd ee ff gg hh ii jj kk.\\par}"
                       "\\showbox1");
    std::string log = r.log;
    EXPECT_NE(log.find("\\kern-3.0 (left margin)"), std::string::npos) << log;
    EXPECT_NE(log.find("(right margin)"), std::string::npos) << log;
}

} // namespace

namespace {

TEST(TypesetParagraphs, hyphenation_follows_language_case_and_minimums)
{
    REQUIRE_TEXDATA();
    struct Case {
        const char *setup;
        const char *words;
        const char *expect;
    } cases[] = {
        // a ligature across a hyphen position is rebuilt in all three texts
        {"", "difficult efficient affliction", "dif-fi-cult ef-fi-cient af-flic-tion"},
        {"\\uchyph=1 ", "Hyphenation", "Hy-phen-ation"},
        {"\\uchyph=0 ", "Hyphenation", "Hyphenation"},
        {"\\lefthyphenmin=5 ", "hyphenation", "hyphen-ation"},
        // languages above 255 are language 0; a language without patterns gets no hyphens
        {"\\language=300 ", "hyphenation", "hy-phen-ation"},
        {"\\language=1 ", "hyphenation", "hyphenation"},
        {"\\language=1 \\hyphenation{hy-phen-a-tion}", "hyphenation", "hy-phen-a-tion"},
    };
    std::string body;
    for (auto &c : cases)
        body += std::string("{") + c.setup + "\\showhyphens{" + c.words + "}}\n";
    auto r = run_plain(body);
    std::vector<std::string> shown;
    // The "[]" is the indentation box that opens each reported line. One report per case keeps the
    // results in step with the table.
    std::regex line(R"(\n\[\] \\tenrm ([^\n]*))");
    for (std::sregex_iterator it(r.log.begin(), r.log.end(), line), end; it != end; ++it)
        shown.push_back((*it)[1]);
    ASSERT_EQ(shown.size(), std::size(cases)) << r.log;
    for (size_t i = 0; i < shown.size(); i++)
        EXPECT_EQ(shown[i], cases[i].expect) << "case " << i;
}

} // namespace

namespace {

TEST(TypesetParagraphs, last_line_fit_stretches_the_last_line_like_the_one_before)
{
    REQUIRE_TEXDATA();
    auto r =
        run_plain(std::string("\\setbox0\\vbox{\\hsize=150pt \\lastlinefit=1000 ") + sample_text + "\\par}\\showbox0");
    // Group 2 is the glue ratio, and it stays empty for a line that needs no stretching or
    // shrinking. Hence the later check for a non-empty value: two empty strings would also compare
    // equal.
    std::regex setline(R"(\n\.\\hbox\([-0-9.+]+\)x150\.0(, glue set ([- 0-9.]+))?)");
    std::vector<std::string> sets;
    std::string log = r.log.substr(r.log.find("> \\box0="));
    for (std::sregex_iterator it(log.begin(), log.end(), setline), end; it != end; ++it)
        sets.push_back((*it)[2]);
    ASSERT_GE(sets.size(), 2u) << log;
    EXPECT_EQ(sets[sets.size() - 1], sets[sets.size() - 2]) << log;
    EXPECT_NE(sets.back(), "") << log;
    // \parfillskip lost its stretch and took the fixed width that does it
    std::smatch m;
    // The line end right after the number matters: a \parfillskip that still had its stretch would
    // print "plus 1.0fil" there and not match.
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(\\glue\(\\parfillskip\) ([0-9.]+)\n)"))) << log;
    EXPECT_GT(std::stod(m[1]), 0.0);
}

} // namespace
