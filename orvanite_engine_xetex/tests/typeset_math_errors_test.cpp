/* Errors of math mode, end to end: each bad formula reports TeX's message
 * with its help in the transcript and the run goes on with the classic
 * recovery; missing math fonts delete the formula; a TFM font whose
 * lig/kern program rewrites a pair for ever does not hang the run. */
#include "typeset_math_harness.h"

namespace {

struct MathErrorCase {
    const char *name;
    const char *input;
    const char *message; // the first line of the error, as printed
    const char *help;    // one of its help lines
};

const MathErrorCase kErrors[] = {
    {"double_superscript", "\\setbox0\\hbox{$x^1^2$}", "! Double superscript.",
     "I treat `x^1^2' essentially like `x^1{}^2'."},
    {"double_subscript", "\\setbox0\\hbox{$x_1_2$}", "! Double subscript.",
     "I treat `x_1_2' essentially like `x_1{}_2'."},
    {"misplaced_limits", "\\setbox0\\hbox{$x\\limits$}", "! Limit controls must follow a math operator.",
     "I'm ignoring this misplaced \\limits or \\nolimits command."},
    {"missing_delimiter", "\\setbox0\\hbox{$\\left a\\right)$}", "! Missing delimiter (. inserted).",
     "nonnegative, or you can use `\\delimiter <delimiter code>'."},
    {"ambiguous_fraction", "\\setbox0\\hbox{$a\\over b\\abovewithdelims()1pt c$}",
     "! Ambiguous; you need another { and }.", "means `{x \\over y} \\over z' or `x \\over {y \\over z}'."},
    {"extra_right", "\\setbox0\\hbox{$a\\right)$}", "! Extra \\right.",
     "I'm ignoring a \\right that had no matching \\left."},
    {"extra_middle", "\\setbox0\\hbox{$a\\middle|$}", "! Extra \\middle.",
     "I'm ignoring a \\middle that had no matching \\left."},
    {"accent_in_math", "\\setbox0\\hbox{$\\accent\"5E x$}", "! Please use \\mathaccent for accents in math mode.",
     "I'm changing \\accent to \\mathaccent here; wish me luck."},
    {"undefined_family", "\\setbox0\\hbox{$\\mathchar\"0541$}", "! \\textfont 5 is undefined (character A).",
     "plain TeX doesn't allow \\it or \\sl in subscripts. Proceed,"},
    {"undefined_script_family", "\\setbox0\\hbox{$x^{\\mathchar\"0541}$}",
     "! \\scriptfont 5 is undefined (character A).", "stated character from an undefined font family. For example,"},
    {"eqno_in_text_math", "\\setbox0\\hbox{$\\eqno$}", "! You can't use `\\eqno' in math mode.",
     "I'll just pretend that you didn't ask for it."},
    {"halign_in_text_math", "\\setbox0\\hbox{$\\halign{}$}", "! You can't use `\\halign' in math mode.",
     "I'll just pretend that you didn't ask for it."},
    {"single_dollar_ends_display", "\\setbox0\\vbox{\\hsize=50pt \\noindent$$x$ \\par}",
     "! Display math should end with $$.", "So I shall assume that you typed `$$' both times."},
};

TEST(TypesetMathErrors, bad_formulas_report_and_recover)
{
    REQUIRE_TEXDATA();
    std::string body;
    for (const auto &c : kErrors)
        body += std::string(c.input) + "\n\\message{[after " + c.name + "]}\n";
    body += "\\setbox0\\hbox{$x^2$}\\message{[final \\the\\wd0]}\n";
    auto r = ovtest::run_math(body);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    std::string log = ovtest::unwrapped(r.log);
    for (const auto &c : kErrors) {
        std::size_t at = r.log.find(c.message);
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << r.log;
        EXPECT_NE(r.log.find(c.help, at), std::string::npos) << c.name;
        EXPECT_NE(log.find(std::string("[after ") + c.name + "]"), std::string::npos) << c.name;
    }
    EXPECT_NE(log.find("[final 10.2014pt]"), std::string::npos) << r.log;
}

TEST(TypesetMathErrors, double_superscript_keeps_both_scripts)
{
    REQUIRE_TEXDATA();
    auto r = ovtest::run_math("\\setbox0\\hbox{$x^1^2$}\\showbox0");
    std::string box = ovtest::box_display(r.log);
    // x^1{}^2: the second script sits on an empty ord atom after the first.
    EXPECT_TRUE(ovtest::contains_in_order(box, {".\\teni x", "..\\sevenrm 1", "..\\sevenrm 2"})) << box;
}

struct FontCase {
    const char *name;
    const char *setup;
    const char *message;
    const char *help;
};

const FontCase kFonts[] = {
    {"no_symbol_fonts", "\\textfont2=\\nullfont", "! Math formula deleted: Insufficient symbol fonts.",
     "and \\scriptfont 2 and \\scriptscriptfont 2 have all"},
    {"text_font_as_symbol_font", "\\scriptfont2=\\tenrm", "! Math formula deleted: Insufficient symbol fonts.",
     "the \\fontdimen values needed in math symbol fonts."},
    {"no_extension_font", "\\scriptscriptfont3=\\nullfont", "! Math formula deleted: Insufficient extension fonts.",
     "and \\scriptfont 3 and \\scriptscriptfont 3 have all"},
};

TEST(TypesetMathErrors, insufficient_fonts_delete_the_formula)
{
    REQUIRE_TEXDATA();
    for (const auto &c : kFonts) {
        auto r = ovtest::run_math(std::string(c.setup) + "\\setbox0\\hbox{$x^2\\over y$}\\showbox0\n" +
                                  "\\setbox0\\vbox{\\noindent$$x\\eqno(1)$$\\par}\\showbox0\n");
        EXPECT_EQ(r.exit_code, 1) << c.name;
        std::size_t at = r.log.find(c.message);
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << r.log;
        EXPECT_NE(r.log.find(c.help, at), std::string::npos) << c.name;
        std::string inline_box = ovtest::box_display(r.log);
        EXPECT_TRUE(ovtest::contains_in_order(inline_box, {"\\hbox(0.0+0.0)x0.0", ".\\mathon", ".\\mathoff"}))
            << c.name << "\n"
            << inline_box;
        // The display (and its number) comes out empty, not the run.
        std::string display = ovtest::box_display(r.log, r.log.find("> \\box", r.log.find("> \\box") + 1));
        EXPECT_NE(display.find("\\hbox(0.0+0.0)x0.0, display"), std::string::npos) << c.name << "\n" << display;
    }
}

/* A font whose ligature program turns the pair AA into AA again (=:| keeps
 * both and looks again), and whose A lists itself as its next larger size. */
std::vector<uint8_t> looping_font()
{
    ovtest::TfmBuilder t;
    t.bc = 'A';
    t.ec = 'A';
    // width 1, height 1 (0.5), depth 0, italic 0, tag 1 (lig/kern), program at 0
    t.heights = {0, 1u << 19};
    t.chars = {ovtest::TfmBuilder::word(1, 1 << 4, 1, 0)};
    // skip 128 (stop), next 'A', op 1 (=:|), remainder 'A'
    t.ligkern = {ovtest::TfmBuilder::word(128, 'A', 1, 'A')};
    return t.bytes();
}

TEST(TypesetMathErrors, looping_ligature_program_does_not_hang)
{
    REQUIRE_TEXDATA();
    auto r = ovtest::run_lists(std::string(ovtest::math_preamble()) +
                                   "\\font\\loop=loop \\textfont0=\\loop \\mathcode`A=\"0041\n"
                                   "\\setbox0\\hbox{$AAA$}\\message{[done \\the\\wd0]}\n",
                               {{"loop.tfm", looping_font()}});
    EXPECT_LE(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(ovtest::unwrapped(r.log).find("[done "), std::string::npos) << r.log;
}

TEST(TypesetMathErrors, huge_delimiter_is_built_from_its_recipe)
{
    REQUIRE_TEXDATA();
    // A rule 1997.5pt above the axis asks for a parenthesis of at least
    // 2 x 1997.5pt - \\delimitershortfall, built from cmex10's recipe.
    auto r = ovtest::run_math("\\setbox0\\hbox{$\\left(\\vrule height 2000pt depth 0pt\\right.$}"
                              "\\message{[\\ifdim\\dimexpr\\ht0+\\dp0\\relax>3990pt big\\else small\\fi]}");
    EXPECT_EQ(r.exit_code, 0) << r.log;
    EXPECT_NE(ovtest::unwrapped(r.log).find("[big]"), std::string::npos) << r.log;
}

} // namespace
