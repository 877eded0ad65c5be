/* Recoverable errors of the input side: each small program makes one error,
 * the run goes on, and the transcript must show TeX's message. The run as a
 * whole ends with exit status 1 (errors, but not aborted). */
#include "scan_harness.h"

namespace {

const char *kPreamble = "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6 \\catcode`\\^=7\n";

struct ErrorCase {
    const char *source;  // one line of the program
    const char *message; // the "! ..." line it must produce
};

const ErrorCase kErrors[] = {
    {"\\undefinedcs", "! Undefined control sequence."},
    {"\\def\\a#1{}\\message{\\a{x\\par}", "! Paragraph ended before \\a was complete."},
    {"\\def\\b#1{}\\message{\\b}", "! Argument of \\b has an extra }."},
    {"\\def\\c.{}\\message{\\c x}", "! Use of \\c doesn't match its definition."},
    {"\\def\\d}", "! Missing { inserted."},
    {"\\def\\e{#1}", "! Illegal parameter number in definition of \\e."},
    {"\\def\\f#2{}", "! Parameters must be numbered consecutively."},
    {"\\ifnum1=2 \\or\\fi", "! Extra \\or."},
    {"\\ifnum 1 2 \\fi", "! Missing = inserted for \\ifnum."},
    {"\\unless\\ifcase0 \\fi", "! You can't use `\\unless' before `\\ifcase'."},
    {"\\expandafter\\let\\expandafter\\g\\csname a\\relax", "! Missing \\endcsname inserted."},
    {"\\fi", "! Extra \\fi."},
    {"^^?", "! Text line contains an invalid character."},
    {"\\ifeof 16 \\fi", "! Bad number (16)."},
    {"\\message{\\Ucharcat 65 5 }", "! Invalid code (5), should be in the ranges 1..4, 6..8, 10..13."},
    {"\\mag=0 \\dimen0=1truept", "! Illegal magnification has been changed to 1000 (0)."},
};

TEST(input_errors, reports_each_error_and_goes_on)
{
    std::string src = kPreamble;
    for (const auto &e : kErrors)
        src += std::string(e.source) + "\n";
    src += "\\message{[survived]}\\end\n";
    auto r = ovtest::run_tex(src);
    ASSERT_FALSE(r.log.empty()) << r.out << r.err;
    for (const auto &e : kErrors)
        EXPECT_NE(r.log.find(e.message), std::string::npos) << "wants " << e.message;
    EXPECT_NE(r.log.find("[survived]"), std::string::npos) << r.log;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
}

TEST(input_errors, shows_context_and_help)
{
    auto r = ovtest::run_tex(std::string(kPreamble) + "\\def\\m{\\foo}\n\\message{ab \\m cd}\n\\end\n");
    // The macro level shows the body up to the error, the file level the
    // line up to the macro with the rest of the line below it.
    EXPECT_NE(r.log.find("! Undefined control sequence.\n\\m ->\\foo \n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("l.3 \\message{ab \\m\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find(" cd}\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("The control sequence at the end of the top line"), std::string::npos) << r.log;
}

TEST(input_errors, file_ending_inside_an_argument_inserts_par)
{
    auto dir = ovtest::fresh_dir();
    {
        std::ofstream f(dir / "sub.tex", std::ios::binary);
        f << "\\def\\b#1{}\\b{x\n";
    }
    ovtest::TexOptions opt;
    opt.dir = dir;
    auto r = ovtest::run_tex(std::string(kPreamble) + "\\input sub \\message{[after]}\\end\n", opt);
    EXPECT_NE(r.log.find("! File ended while scanning use of \\b."), std::string::npos) << r.log;
    // The inserted \par ends the call without a second error.
    EXPECT_EQ(r.log.find("Paragraph ended"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[after]"), std::string::npos) << r.log;
    EXPECT_EQ(r.exit_code, 1);
}

TEST(input_errors, skipped_conditional_at_end_of_file)
{
    auto dir = ovtest::fresh_dir();
    {
        std::ofstream f(dir / "sub.tex", std::ios::binary);
        f << "\\iffalse\nnever closed\n";
    }
    ovtest::TexOptions opt;
    opt.dir = dir;
    auto r = ovtest::run_tex(std::string(kPreamble) + "\\input sub \\message{[after]}\\end\n", opt);
    EXPECT_NE(r.log.find("! Incomplete \\iffalse; all text was ignored after line 1."), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("The file ended while I was skipping conditional text."), std::string::npos);
    EXPECT_NE(r.log.find("[after]"), std::string::npos) << r.log;
}

} // namespace
