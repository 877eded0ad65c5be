/* Formulas with TFM math fonts, end to end: each case typesets one formula
 * in an \hbox and checks lines of its \showbox display. The expected lines
 * are those classic TeX prints for the same input with plain TeX's fonts;
 * the key numbers were worked out by hand from the \fontdimen rules, e.g.
 * x^2 raises the script by sup2 of cmsy10 (3.62892pt) and widens it by
 * \scriptspace (3.98613pt + 0.5pt); 1\over2 in text style puts the
 * numerator at num2 and the denominator at denom2, clears the 0.4pt rule
 * by its thickness and adds two \nulldelimiterspace boxes; an \mkern of
 * 18mu is one quad of the family-2 font of the size (10pt, or 8.19443pt
 * for cmsy7). */
#include "typeset_math_harness.h"

namespace {

struct LayoutCase {
    const char *name;
    const char *formula;               // the contents of $...$
    std::vector<std::string> expected; // lines of the box display, in order
};

const LayoutCase kLayout[] = {
    {"superscript",
     "x^2",
     {"\\hbox(8.14003+0.0)x10.2014", ".\\teni x", ".\\hbox(4.51111+0.0)x4.48613, shifted -3.62892", "..\\sevenrm 2"}},
    {"subscript", "x_2", {"\\hbox(4.30554+1.49998)x10.2014", ".\\hbox(4.51111+0.0)x4.48613, shifted 1.49998"}},
    {"both_scripts",
     "x_2^2",
     {".\\vbox(10.62213+0.0)x4.48613, shifted 2.4821", "..\\hbox(4.51111+0.0)x4.48613", "..\\kern1.59991"}},
    {"text_fraction",
     "1\\over 2",
     {"\\hbox(8.44843+3.44841)x6.38612", "..\\hbox(0.0+0.0)x1.2, shifted -2.5", "..\\vbox(8.44843+3.44841)x3.98613",
      "...\\kern1.23732", "...\\rule(0.39998+0.0)x*", "...\\kern1.2373", "....\\sevenrm 2",
      "..\\hbox(0.0+0.0)x1.2, shifted -2.5"}},
    {"display_fraction",
     "\\displaystyle{1\\over 2}",
     {"...\\vbox(13.20952+6.85951)x5.00002", "....\\kern4.06508", "....\\rule(0.39998+0.0)x*", "....\\kern2.71507",
      ".....\\tenrm 2"}},
    {"atop_has_no_rule", "1\\atop 2", {"..\\vbox(8.94841+3.44841)x3.98613", "...\\kern3.3746", "....\\sevenrm 2"}},
    {"radical",
     "\\radical\"270370 {x}",
     {"..\\hbox(0.39998+9.6)x8.33336, shifted -7.20276", "...\\tensy p", "..\\vbox(8.00272+0.0)x5.71527",
      "...\\kern0.39998", "...\\rule(0.39998+0.0)x*", "...\\kern2.89722", "....\\teni x"}},
    {"left_right_takes_a_larger_size",
     "\\left(\\vrule height 8pt depth 4pt\\right)",
     {"..\\hbox(0.39998+11.60013)x4.58336, shifted -8.10007", "..\\rule(8.0+4.0)x0.4",
      "..\\hbox(0.39998+11.60013)x4.58336, shifted -8.10007", "...\\tenex ^^A"}},
    {"left_right_extensible",
     "\\left(\\vrule height 30pt depth 20pt\\right)",
     {"..\\vbox(0.39998+53.60054)x8.75002, shifted -29.10028", "....\\tenex 0", "....\\tenex B", "....\\tenex @",
      "..\\rule(30.0+20.0)x0.4", "....\\tenex 1", "....\\tenex A"}},
    {"null_delimiters", "\\left.x\\right.", {".\\hbox(4.30554+0.0)x8.11526", "..\\hbox(0.0+0.0)x1.2, shifted -2.5"}},
    {"spacing_and_binary_atoms",
     "a+b=c",
     {".\\teni a", ".\\glue(\\medmuskip) 2.22217 plus 1.11108 minus 2.22217", ".\\tenrm +",
      ".\\glue(\\medmuskip) 2.22217 plus 1.11108 minus 2.22217", ".\\teni b",
      ".\\glue(\\thickmuskip) 2.77771 plus 2.77771", ".\\tenrm =", ".\\glue(\\thickmuskip) 2.77771 plus 2.77771"}},
    {"binary_at_the_ends_is_ordinary",
     "+a+",
     {"\\hbox(5.83333+0.83333)x20.84149", ".\\tenrm +", ".\\teni a", ".\\tenrm +", ".\\mathoff"}},
    {"mathchoice_in_script_style",
     "\\scriptstyle\\mathchoice{A}{B}{C}{D}",
     {"\\hbox(4.78334+0.0)x6.22598", ".\\seveni C", ".\\kern0.49026", ".\\mathoff"}},
    {"display_operator_takes_successor_and_limits",
     "\\displaystyle\\mathchar\"1350\\limits^1_2",
     {".\\vbox(18.01115+12.67783)x14.44447", "..\\kern1.0", "...\\sevenrm 1", "..\\kern1.99998",
      "...\\hbox(1.0+15.00012)x14.44447, shifted -9.50006", "....\\tenex X", "..\\kern1.66666", "...\\sevenrm 2",
      "..\\kern1.0"}},
    {"text_operator_keeps_its_size", "\\mathchar\"1350", {"..\\tenex P"}},
    {"math_accent",
     "\\mathaccent\"705E x",
     {"\\hbox(6.94444+0.0)x5.71527", ".\\vbox(6.94444+0.0)x5.71527", "..\\hbox(6.94444+0.0)x0.0, shifted 0.63542",
      "...\\tenrm ^", "..\\kern-4.30554", "...\\teni x"}},
    {"accent_takes_the_script_inside",
     "\\mathaccent\"705E x^2",
     {".\\vbox(8.14003+0.0)x10.2014", "..\\hbox(6.94444+0.0)x0.0, shifted 0.63542", "..\\kern-8.14003", "...\\teni x",
      "...\\hbox(4.51111+0.0)x4.48613, shifted -3.62892"}},
    {"atom_after_middle_is_spaced_as_after_opening",
     "\\left(x\\middle| +y\\right)",
     {".\\hbox(7.5+2.5)x29.31026", "..\\tensy j", "..\\tenrm +", "..\\teni y"}},
    {"missing_accent_is_dropped", "\\mathaccent\"70FF x", {"\\hbox(4.30554+0.0)x5.71527", ".\\teni x", ".\\mathoff"}},
    {"vcenter_on_the_axis", "\\vcenter{\\hrule height 10pt}", {".\\vbox(7.5+2.5)x0.0", "..\\rule(10.0+0.0)x*"}},
    {"underline_and_overline",
     "\\underline{x}\\overline{x}",
     {".\\vbox(4.30554+1.9999)x5.71527", "..\\kern1.19994", "..\\rule(0.39998+0.0)x*", ".\\vbox(6.30544+0.0)x5.71527",
      "..\\kern0.39998", "..\\rule(0.39998+0.0)x*", "..\\kern1.19994"}},
    {"kern_and_ligature_between_ordinary_characters",
     "\\mathcode`A=\"0041 \\mathcode`V=\"0056 \\mathcode`f=\"0066 AV ff",
     {".\\tenrm A", ".\\kern-1.11113", ".\\tenrm V", ".\\tenrm ^^K", ".\\kern0.77779", ".\\mathoff"}},
    {"nonscript_glue_in_text_and_script_sizes",
     "a\\nonscript\\mskip18mu b\\scriptstyle a\\nonscript\\mskip18mu b",
     {".\\teni a", ".\\glue(\\nonscript)", ".\\glue 9.99976", ".\\teni b", ".\\seveni a", ".\\glue(\\nonscript)",
      ".\\seveni b"}},
    {"mkern_scales_with_the_size", "\\scriptstyle\\mkern18mu", {".\\kern 8.19443"}},
    {"variable_family_follows_fam", "\\mathchar\"7141\\fam0 \\mathchar\"7141", {".\\teni A", ".\\tenrm A"}},
};

TEST(TypesetMathLayout, formulas_match_classic_box_displays)
{
    REQUIRE_TEXDATA();
    std::string body;
    for (const auto &c : kLayout)
        body += std::string("\\setbox0\\hbox{$") + c.formula + "$}\\showbox0\n";
    auto r = ovtest::run_math(body);
    ASSERT_EQ(r.exit_code, 1) << r.out << r.err; // \showbox counts as an error
    std::size_t at = 0;
    for (const auto &c : kLayout) {
        std::string box = ovtest::box_display(r.log, at);
        ASSERT_FALSE(box.empty()) << c.name << "\n" << r.log;
        EXPECT_TRUE(ovtest::contains_in_order(box, c.expected)) << c.name;
        at = r.log.find("> \\box", at) + 1;
    }
    EXPECT_EQ(r.log.find("! Math formula deleted"), std::string::npos) << r.log;
}

TEST(TypesetMathLayout, formula_width_agrees_with_text_kerning)
{
    REQUIRE_TEXDATA();
    // The formula ends with V's italic correction, as the text does after \\/.
    auto r = ovtest::run_math("\\setbox1\\hbox{\\tenrm AV\\/}"
                              "\\setbox0\\hbox{$\\mathcode`A=\"0041 \\mathcode`V=\"0056 AV$}"
                              "\\message{[\\ifdim\\wd0=\\wd1 same\\else differ\\fi]}");
    EXPECT_NE(ovtest::unwrapped(r.log).find("[same]"), std::string::npos) << r.log;
}

TEST(TypesetMathLayout, inline_formula_in_a_paragraph_gets_penalties)
{
    REQUIRE_TEXDATA();
    auto r = ovtest::run_math("\\relpenalty=500 \\binoppenalty=700 \\mathsurround=1pt\n"
                              "\\setbox0\\vbox{\\hsize=100pt \\noindent $a=b+c$\\showlists\\par}\n"
                              "\\setbox0\\hbox{$a=b$}\\showbox0\n");
    EXPECT_TRUE(ovtest::contains_in_order(r.log, {"\\mathon, surrounded 1.0", "\\tenrm =", "\\penalty 500", "\\tenrm +",
                                                  "\\penalty 700", "\\teni c", "\\mathoff, surrounded 1.0",
                                                  "spacefactor 1000"}))
        << r.log;
    // A formula in a restricted horizontal list gets none.
    std::string box = ovtest::box_display(r.log);
    EXPECT_EQ(box.find("\\penalty"), std::string::npos) << box;
}

TEST(TypesetMathLayout, left_middle_right_and_delimiter_codes)
{
    REQUIRE_TEXDATA();
    auto r = ovtest::run_math("\\setbox0\\hbox{$\\left\\delimiter\"1234567 a\\middle\\Udelimiter 4 1 \"28 "
                              "b\\right.\\showlists$}");
    EXPECT_TRUE(ovtest::contains_in_order(r.log, {"### math mode entered", "\\mathinner", ".\\left\"234567",
                                                  ".\\mathord", "..\\fam1 a", ".\\middle\"128000", ".\\mathord",
                                                  "..\\fam1 b", ".\\right\"0"}))
        << r.log;
}

} // namespace

namespace {

/* Plain TeX's own math macros on top of the engine: roots, sums with
 * limits, \matrix, \cases, wide accents and a display with \eqno. */
TEST(TypesetMathLayout, plain_tex_formulas_typeset_without_errors)
{
    REQUIRE_TEXDATA();
    ovtest::TexOptions opt;
    opt.extra_args = {"--bundle", ovtest::texdata_dir()};
    auto r = ovtest::run_tex(
        "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6 \\input plain\n"
        "\\showboxdepth=100 \\showboxbreadth=100 \\batchmode\n"
        "\\setbox0\\hbox{$\\sqrt{x^2+y^2}\\over\\sum_{i=1}^n a_i$}\\showbox0\n"
        "\\setbox0\\hbox{$\\left(\\matrix{a&b\\cr c&d\\cr}\\right) \\widehat{xyz} "
        "\\mathop{\\rm lim}\\limits_{x\\to0} x'' \\cases{1&if\\cr}$}\\showbox0\n"
        "\\setbox0\\vbox{\\hsize=200pt \\noindent$$\\int_0^\\infty e^{-x^2}\\,dx={\\sqrt\\pi\\over2}\\eqno(2)$$}"
        "\\showbox0\n\\end\n",
        opt);
    ASSERT_EQ(r.exit_code, 1) << r.out << r.err; // the three \showbox
    std::size_t errors = 0;
    for (std::size_t at = r.log.find("\n! "); at != std::string::npos; at = r.log.find("\n! ", at + 1)) {
        EXPECT_EQ(r.log.compare(at, 7, "\n! OK.\n"), 0) << r.log.substr(at, 200);
        errors++;
    }
    EXPECT_EQ(errors, 3u);
    std::string first = ovtest::box_display(r.log);
    // The square root's radical sign, the fraction rule, the text-style sum
    // with its limits as scripts.
    EXPECT_TRUE(ovtest::contains_in_order(
        first, {"\\tensy p", "\\rule(0.39998+0.0)x*", "\\tenex P", "\\fivei n", "\\fivei i", "\\seveni a"}))
        << first;
    std::size_t second_at = r.log.find("> \\box", r.log.find("> \\box") + 1);
    std::string second = ovtest::box_display(r.log, second_at);
    EXPECT_TRUE(ovtest::contains_in_order(
        second, {"\\tenex d", "\\tenrm l", "\\tenrm m", "\\sevensy !", "\\sevensy 0", "\\tensy f"}))
        << second;
    std::string display = ovtest::box_display(r.log, r.log.find("> \\box", second_at + 1));
    // The display line: the formula, a kern, the number (2) flush right.
    EXPECT_TRUE(
        ovtest::contains_in_order(display, {"\\hbox(14.76779+9.11122)x141.34755, shifted 58.65245", "\\tenex Z",
                                            "\\teni ^^Y", "..\\kern45.87462", "..\\hbox(7.5+2.5)x12.77782, display"}))
        << display;
}

} // namespace
