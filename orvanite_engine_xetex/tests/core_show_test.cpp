/* End to end: the \show family, \meaning of every kind of command, the
 * error report with its two context lines and help, the interaction modes,
 * the 100-error limit, nesting warnings across files and the capacity
 * errors, each checked in the transcript of a small INITEX run. */
#include "scan_harness.h"

#include <fstream>

namespace {

const char *kPreamble = "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6 \\catcode`\\^=7\n";

bool contains(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

// One row: setup runs first, token is what \meaning is applied to, and expect is the whole text it
// must give, since the test closes it with a bracket on either side.
struct MeaningCase {
    const char *setup;
    const char *token;
    const char *expect;
};

// \meaning of a command shows the command by its code and modifier.
const MeaningCase kMeanings[] = {
    {"", "\\relax", "\\relax"},
    {"", "\\undefinedname", "undefined"},
    {"", "{", "begin-group character {"},
    {"", "a", "the letter a"},
    {"\\chardef\\c=65 ", "\\c", "\\char\"41"},
    {"\\mathchardef\\m=\"7161 ", "\\m", "\\mathchar\"7161"},
    {"\\Umathchardef\\u=\"1 \"2 \"61 ", "\\u", "\\Umathchar\"1\"2\"61"},
    {"\\countdef\\k=300 ", "\\k", "\\count300"},
    {"\\countdef\\k=12 ", "\\k", "\\count12"},
    {"\\dimendef\\d=4000 ", "\\d", "\\dimen4000"},
    {"\\toksdef\\t=5 ", "\\t", "\\toks5"},
    {"\\long\\outer\\def\\x#1{y}", "\\x", "\\long\\outer macro:#1->y"},
    {"\\protected\\def\\x{y}", "\\x", "\\protected macro:->y"},
    {"\\let\\x=\\fi ", "\\x", "\\fi"},
    {"", "\\catcode", "\\catcode"},
    {"", "\\Umathcode", "\\Umathcode"},
    {"", "\\XeTeXmathcodenum", "\\Umathcodenum"},
    {"", "\\pdfoutput", "\\pdfoutput"},
    {"", "\\XeTeXlinebreakskip", "\\XeTeXlinebreakskip"},
    {"", "\\OrvaniteCodaTokens", "\\OrvaniteCodaTokens"},
    {"", "\\topmarks", "\\topmarks"},
    {"", "\\nullfont", "select font nullfont"},
    {"", "\\ifincsname", "\\ifincsname"},
    {"", "\\numexpr", "\\numexpr"},
    {"", "\\scriptscriptfont", "\\scriptscriptfont"},
    {"", "\\ ", "\\ "},
    {"", "\\-", "\\-"},
};

// All rows go into one document, and each message carries its row number, so a result can't be
// mistaken for that of another row with the same text. Row 3, for example, writes [3:\meaning a]
// and must give "[3:the letter a]" in the log.
TEST(CoreShow, meaning_names_every_kind_of_command)
{
    std::string src = kPreamble;
    int i = 0;
    for (auto &c : kMeanings) {
        // The group undoes each setup, so \x can be an outer macro in one row and \fi in a later
        // one. A brace as the token is harmless here: \meaning takes it before it could count as
        // an opening brace of the message text.
        src += std::string("\\begingroup ") + c.setup + "\\message{[" + std::to_string(i++) + ":\\meaning " + c.token +
               "]}\\endgroup\n";
    }
    src += "\\end\n";
    auto r = ovtest::run_tex(src);
    std::string log = ovtest::unwrapped(r.log);
    // The numbering restarts so that it matches the numbers written into the document; both loops
    // must walk the table in the same order.
    i = 0;
    for (auto &c : kMeanings) {
        // gcc 12 falsely sees an overlapping copy in std::string's insert (behind "x" + s).
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
        std::string want = "[" + std::to_string(i++) + ":" + c.expect + "]";
#pragma GCC diagnostic pop
        EXPECT_TRUE(contains(log, want)) << want << "\n" << r.log;
    }
}

TEST(CoreShow, show_family_reports_in_the_transcript)
{
    std::string src = std::string(kPreamble) + "\\def\\a#1#2{x#1}\\show\\a\n"           // 2
                                               "\\count300=42 \\showthe\\count300\n"    // 3
                                               "\\showbox300\n"                         // 4
                                               "\\showifs\n"                            // 5
                                               "\\iftrue\\ifnum1<2 \\showifs\\fi\\fi\n" // 6
                                               "\\begingroup{\\showgroups}\\endgroup\n" // 7
                                               "\\showlists\n"                          // 8
                                               "\\show\\neverdefined\n"                 // 9
                                               "\\showtokens{a#b}\n"                    // 10
                                               "\\end\n";
    auto r = ovtest::run_tex(src);
    // Nested conditionals and groups are listed from the innermost outwards, so \ifnum at level 2
    // comes before \iftrue at level 1. In shown token lists a # is doubled, which turns a#b into
    // a##b.
    const char *expected[] = {
        "> \\a=macro:\n#1#2->x#1.\nl.2 \\def\\a#1#2{x#1}\\show\\a\n",
        "> 42.\nl.3 \\count300=42 \\showthe\\count300\n",
        "> \\box300=void\n\n! OK.\nl.4 \\showbox300\n",
        "\n### no active conditionals\n\n! OK.\n",
        "### level 2: \\ifnum entered on line 6\n### level 1: \\iftrue entered on line 6\n",
        "### simple group (level 2) entered at line 7 ({)\n"
        "### semi simple group (level 1) entered at line 7 (\\begingroup)\n"
        "### bottom level\n",
        "### vertical mode entered at line 0\nprevdepth ignored\n",
        "> \\neverdefined=undefined.\n",
        "> a##b.\n",
        "This isn't an error message; I'm just \\showing something.\n"
        "Type `I\\show...' to show more (e.g., \\show\\cs,\n"
        "\\showthe\\count10, \\showbox255, \\showlists).\n"
        "And type `I\\tracingonline=1\\show...' to show boxes and\n"
        "lists on your terminal as well as in the transcript file.\n",
    };
    for (const char *e : expected)
        EXPECT_TRUE(contains(r.log, e)) << e << "\n----\n" << r.log;
    // the terminal is told where the boxes went
    EXPECT_TRUE(contains(r.out, "! OK (see the transcript file).")) << r.out;
    // The shows are reported the way errors are, so a document without any mistake still ends with
    // 1.
    EXPECT_EQ(r.exit_code, 1);
}

TEST(CoreShow, errors_show_two_context_lines_and_help)
{
    std::string src = std::string(kPreamble) + "\\def\\foo{}\n"
                                               "\\foo\\undefined\\foo\\foo\n"
                                               "\\end\n";
    auto r = ovtest::run_tex(src);
    EXPECT_TRUE(contains(r.log, "! Undefined control sequence.\n"
                                "l.3 \\foo\\undefined\n"
                                "                  \\foo\\foo\n"
                                "The control sequence at the end of the top line\n"))
        << r.log;
    EXPECT_TRUE(contains(r.out, "! Undefined control sequence.\nl.3 \\foo\\undefined\n")) << r.out;
    // help goes to the transcript only
    EXPECT_FALSE(contains(r.out, "The control sequence at the end")) << r.out;
    EXPECT_EQ(r.exit_code, 1);
}

TEST(CoreShow, long_context_lines_are_cut_with_ellipses)
{
    std::string src = std::string(kPreamble) + "\\def\\foo{}";
    for (int i = 0; i < 12; i++)
        src += "\\foo";
    src += "\\undefined";
    for (int i = 0; i < 20; i++)
        src += "\\foo";
    src += "\n\\end\n";
    auto r = ovtest::run_tex(src);
    auto pos = r.log.find("! Undefined control sequence.\n");
    // The positions below are computed from pos, so the test has to stop here if the message is
    // absent.
    ASSERT_NE(pos, std::string::npos) << r.log;
    // 30 is the length of the message with its line end, so the top context line starts at pos +
    // 30.
    std::string first = r.log.substr(pos + 30, r.log.find('\n', pos + 30) - pos - 30);
    size_t nl = r.log.find('\n', pos + 30);
    std::string second = r.log.substr(nl + 1, r.log.find('\n', nl + 1) - nl - 1);
    EXPECT_EQ(first.substr(0, 7), "l.2 ...") << first;
    // The prefix "l.2 " takes 4 columns and the dots 3, which leaves 43 for the end of the text
    // already read.
    EXPECT_EQ(first.size(), 50u) << first;
    EXPECT_TRUE(contains(first, "\\undefined")) << first;
    // The lower line is indented by the 50 columns of the upper one, then shows 26 characters and
    // three dots: 50 + 26 + 3 = 79.
    EXPECT_EQ(second.size(), 79u) << second;
    EXPECT_EQ(second.substr(second.size() - 3), "...") << second;
}

TEST(CoreShow, interaction_modes_keep_help_and_context_where_they_belong)
{
    struct Case {
        const char *mode;
        bool error_on_terminal;
    } cases[] = {
        {"\\batchmode", false},
        {"\\nonstopmode", true},
        {"\\scrollmode", true},
        {"\\errorstopmode", true},
    };
    for (auto &c : cases) {
        auto r = ovtest::run_tex(std::string(kPreamble) + c.mode + "\\undefined\n\\end\n");
        EXPECT_TRUE(contains(r.log, "! Undefined control sequence.")) << c.mode;
        EXPECT_TRUE(contains(r.log, "The control sequence at the end")) << c.mode;
        // Comparing with the flag checks both ways: batch mode must keep the message off the
        // terminal, and the other modes must show it there.
        EXPECT_EQ(contains(r.out, "! Undefined control sequence."), c.error_on_terminal) << c.mode << r.out;
        EXPECT_EQ(r.exit_code, 1) << c.mode;
    }
}

TEST(CoreShow, hundred_errors_end_the_run_but_shows_in_batch_mode_do_not_count)
{
    // \x calls itself after each undefined command, so the errors go on until the limit ends the
    // run, with exit code 3 instead of the 1 of a run that got to its end.
    auto r = ovtest::run_tex(std::string(kPreamble) + "\\def\\x{\\undefined\\x}\\x\n\\end\n");
    EXPECT_TRUE(contains(r.log, "(That makes 100 errors; please try again.)")) << r.log;
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_TRUE(contains(r.err, "halted after 100 potentially-recoverable errors")) << r.err;

    std::string src = std::string(kPreamble) + "\\batchmode\n";
    // 120 is more than the limit of 100, so the message after the loop appears only if these shows
    // are left out of the count.
    for (int i = 0; i < 120; i++)
        src += "\\showthe\\count0\n";
    src += "\\message{[survived]}\\end\n";
    auto s = ovtest::run_tex(src);
    // On failure only the last 2000 characters are printed; the size test keeps the unsigned
    // subtraction from wrapping around on a shorter log.
    EXPECT_TRUE(contains(s.log, "[survived]")) << s.log.substr(s.log.size() > 2000 ? s.log.size() - 2000 : 0);
    EXPECT_FALSE(contains(s.log, "That makes 100 errors"));
}

TEST(CoreShow, groups_and_conditionals_crossing_files_are_warned)
{
    auto dir = ovtest::fresh_dir();
    {
        // Both streams live in this inner block, so the files are closed and their text written
        // out before the run reads them.
        std::ofstream f(dir / "opens.tex");
        f << "\\begingroup\\iftrue\n";
        std::ofstream g(dir / "closes.tex");
        g << "\\fi\\endgroup\n";
    }
    ovtest::TexOptions opt;
    opt.dir = dir;
    auto r = ovtest::run_tex(std::string(kPreamble) + "\\tracingnesting=1 \\input opens \\fi\\endgroup\n"
                                                      "\\begingroup\\iftrue\\input closes\n"
                                                      "\\end\n",
                             opt);
    // These warnings can be longer than the 79 columns at which TeX breaks its log lines, so they
    // are searched for in the unwrapped text.
    std::string log = ovtest::unwrapped(r.log);
    const char *expected[] = {
        "Warning: end of file when semi simple group (level 1) entered at line 1 is incomplete",
        "Warning: end of file when \\iftrue entered on line 1 is incomplete",
        "Warning: end of semi simple group (level 1) entered at line 3 of a different file",
        "Warning: end of \\iftrue entered on line 3 of a different file",
    };
    for (const char *e : expected)
        EXPECT_TRUE(contains(log, e)) << e << "\n" << r.log;
    // Everything is balanced by the end of the run, and nesting warnings alone leave the exit code
    // at 0.
    EXPECT_EQ(r.exit_code, 0) << r.log;
}

TEST(CoreShow, registers_beyond_255_follow_grouping)
{
    // Registers above 255 are kept apart from the first 256 in e-TeX, so saving and restoring them
    // needs its own check. 32767 is the highest register number.
    std::string src = std::string(kPreamble) +
                      "\\count300=5 {\\count300=7 \\global\\count301=9 \\dimen4000=2pt "
                      "\\skip32767=1pt plus 1fil \\toks999={ab}}"
                      "\\message{[\\the\\count300,\\the\\count301,\\the\\dimen4000,\\the\\skip32767,"
                      "\\the\\toks999]}"
                      "\\begingroup\\global\\skip32767=3pt\\endgroup\\message{[\\the\\skip32767]}\n"
                      "\\end\n";
    auto r = ovtest::run_tex(src);
    // Only the global 9 outlives the group: \count300 returns to its outer 5, the dimension and
    // the glue to zero, and the token list to empty, which leaves nothing between the last comma
    // and the bracket.
    EXPECT_TRUE(contains(r.log, "[5,9,0.0pt,0.0pt,]")) << r.log;
    EXPECT_TRUE(contains(r.log, "[3.0pt]")) << r.log;
}

} // namespace
