/* Displayed formulas, end to end, inside a \vbox so that no page is built:
 * the pre-display size measured from the paragraph's last line, the line
 * length and indentation from \hsize, \hangindent and \parshape, equation
 * numbers on the display's line or on a line of their own, and the glue and
 * penalties around the display. Expected numbers follow the classic rules:
 * with \hsize=100pt a display x (5.71527pt) is centred at
 * d = (100 - 5.71527)/2 = 47.14236pt, and the number (1) (12.77782pt) is
 * set flush right with a kern of 100 - 5.71527 - 12.77782 - 47.14236. */
#include "typeset_math_harness.h"

namespace {

TEST(TypesetMathDisplay, equation_numbers_on_the_display_line)
{
    REQUIRE_TEXDATA();
    auto r = ovtest::run_math("\\predisplaypenalty=10 \\postdisplaypenalty=20\n"
                              "\\abovedisplayskip=3pt \\belowdisplayskip=4pt\n"
                              "\\abovedisplayshortskip=1pt \\belowdisplayshortskip=2pt\n"
                              "\\setbox0\\vbox{\\hsize=100pt \\noindent$$x\\eqno(1)$$\\par}\\showbox0\n"
                              "\\setbox0\\vbox{\\hsize=100pt \\noindent$$x\\leqno(1)$$\\par}\\showbox0\n");
    std::string eqno = ovtest::box_display(r.log);
    EXPECT_TRUE(ovtest::contains_in_order(
        eqno, {".\\penalty 10", ".\\glue(\\abovedisplayshortskip) 1.0", ".\\hbox(7.5+2.5)x52.85764, shifted 47.14236",
               "..\\hbox(4.30554+0.0)x5.71527, display", "..\\kern34.36455", "..\\hbox(7.5+2.5)x12.77782, display",
               ".\\penalty 20", ".\\glue(\\belowdisplayshortskip) 2.0"}))
        << eqno;
    std::string leqno = ovtest::box_display(r.log, r.log.find("> \\box") + 1);
    // With \leqno the number comes first and the line starts at the margin;
    // the plain skips are used.
    EXPECT_TRUE(ovtest::contains_in_order(
        leqno, {".\\glue(\\abovedisplayskip) 3.0", ".\\hbox(7.5+2.5)x52.85764\n", "..\\hbox(7.5+2.5)x12.77782, display",
                "..\\kern34.36455", "..\\hbox(4.30554+0.0)x5.71527, display", ".\\glue(\\belowdisplayskip) 4.0"}))
        << leqno;
}

TEST(TypesetMathDisplay, equation_number_that_does_not_fit_gets_its_own_line)
{
    REQUIRE_TEXDATA();
    auto r = ovtest::run_math("\\belowdisplayshortskip=2pt\n"
                              "\\setbox0\\vbox{\\hsize=20pt \\noindent$$xxx\\eqno(1)$$\\par}\\showbox0\n"
                              "\\setbox0\\vbox{\\hsize=20pt \\noindent$$xxx\\leqno(1)$$\\par}\\showbox0\n");
    std::string below = ovtest::box_display(r.log);
    EXPECT_TRUE(
        ovtest::contains_in_order(below, {".\\hbox(4.30554+0.0)x17.14581, shifted 1.4271, display", ".\\penalty 10000",
                                          ".\\hbox(7.5+2.5)x12.77782, shifted 7.22218", ".\\penalty 0"}))
        << below;
    // The glue below the display is dropped when the number follows it.
    EXPECT_EQ(below.find("belowdisplay"), std::string::npos) << below;
    std::string above = ovtest::box_display(r.log, r.log.find("> \\box") + 1);
    EXPECT_TRUE(ovtest::contains_in_order(above, {".\\hbox(7.5+2.5)x12.77782, display", ".\\penalty 10000",
                                                  ".\\hbox(4.30554+0.0)x17.14581, shifted 1.4271, display",
                                                  ".\\glue(\\belowdisplayskip)"}))
        << above;
}

TEST(TypesetMathDisplay, display_parameters_from_the_paragraph)
{
    REQUIRE_TEXDATA();
    const char *show = "\\message{[\\the\\predisplaysize,\\the\\displaywidth,\\the\\displayindent]}";
    std::string body = "\\parfillskip=0pt plus 1fil\n";
    // The last line "AB" (14.5834pt) plus two quads of the current font.
    body += std::string("\\setbox0\\vbox{\\hsize=100pt \\noindent\\tenrm AB $$") + show + "$$\\par}\n";
    // An empty paragraph is dropped: no line to measure.
    body += std::string("\\setbox0\\vbox{\\hsize=100pt \\noindent$$") + show + "$$\\par}\n";
    // A line whose fil glue stretches cannot be measured.
    body +=
        std::string("\\setbox0\\vbox{\\hsize=100pt \\noindent\\tenrm A\\hskip 0pt plus 1fil B$$") + show + "$$\\par}\n";
    // A text-direction node in the line while TeX--XeT is off.
    body += std::string("\\setbox0\\vbox{\\hsize=100pt \\TeXXeTstate=1 \\noindent\\tenrm\\beginL AB\\endL"
                        "\\TeXXeTstate=0 $$") +
            show + "$$\\par}\n";
    body += std::string("\\setbox0\\vbox{\\hsize=100pt \\hangindent=-10pt \\hangafter=0 \\noindent\\tenrm A $$") +
            show + "$$\\par}\n";
    body += std::string("\\setbox0\\vbox{\\hsize=100pt \\parshape 2 1pt 50pt 7pt 60pt \\noindent\\tenrm A $$") + show +
            "$$\\par}\n";
    auto r = ovtest::run_math(body);
    std::string log = ovtest::unwrapped(r.log);
    EXPECT_TRUE(ovtest::contains_in_order(log, {"[34.5834pt,100.0pt,0.0pt]", "[-16383.99998pt,100.0pt,0.0pt]",
                                                "[16383.99998pt,100.0pt,0.0pt]", "[16383.99998pt,100.0pt,0.0pt]",
                                                ",90.0pt,0.0pt]", ",60.0pt,7.0pt]"}))
        << r.log;
}

TEST(TypesetMathDisplay, display_resumes_the_paragraph)
{
    REQUIRE_TEXDATA();
    auto r = ovtest::run_math("\\setbox0\\vbox{\\hsize=100pt \\noindent$$x$$ \\showlists\\par}");
    // After the display: horizontal mode, space factor 1000, the optional
    // space after $$ skipped, and prevgraf counting three lines.
    EXPECT_TRUE(ovtest::contains_in_order(r.log, {"### horizontal mode entered at line", "spacefactor 1000",
                                                  "### internal vertical mode entered", "prevgraf 3 lines"}))
        << r.log;
}

} // namespace
