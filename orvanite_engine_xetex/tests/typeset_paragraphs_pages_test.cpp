/* End-to-end checks of the page builder (plain TeX's \output, insertions,
 * marks, dead cycles), \vsplit with its split marks and discards, and
 * \halign/\valign: INITEX runs over plain.tex whose transcripts show the
 * boxes, marks and messages produced. */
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

// Runs INITEX over plain TeX and checks what the page builder, \vsplit and the alignment commands
// leave in the transcript. run_plain appends \end, which sends whatever is left on the page
// through the current output routine, so a test may get one more page than its body ejects. The
// tests search the unwrapped log, where the line ends of a box display are gone; an expected
// string therefore runs its lines together, the dots before each item showing its depth.
TexRun run_plain(const std::string &body)
{
    TexOptions o;
    o.extra_args = {"--bundle", ovtest::texdata_dir()};
    return run_tex("\\input plain \\batchmode \\showboxdepth=100 \\showboxbreadth=1000\n" + body + "\n\\end\n", o);
}

TEST(TypesetPages, plain_output_ships_pages_with_footnotes_and_inserts)
{
    REQUIRE_TEXDATA();
    std::string body;
    for (int i = 0; i < 40; i++)
        body += "Paragraph " + std::to_string(i) +
                " of filler text that runs long enough to take a couple of lines in the page.\\par\n";
    // The footnote and the top insertion go in front of the filler, so both claim room while the
    // first page is being built. Only a lower bound of two pages is checked below.
    body = "Start\\footnote*{A note.}\\topinsert\\vskip 2in\\endinsert\n" + body;
    auto r = run_plain(body);
    EXPECT_EQ(r.exit_code, 0) << r.log;
    std::string log = unwrapped(r.log);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(Output written on job\.xdv \((\d+) pages?)"))) << log;
    EXPECT_GE(std::stoi(m[1]), 2);
}

TEST(TypesetPages, marks_of_all_classes_reach_the_output_routine)
{
    REQUIRE_TEXDATA();
    // The first page has nothing before it, so its top marks are empty. On the second the top
    // marks are the last ones of the first page, b and x. The third page, ejected by \end, has no
    // marks of its own, so top, first and bottom repeat c and z.
    auto r = run_plain("\\output={\\message{[\\topmark|\\firstmark|\\botmark|\\topmarks3|\\firstmarks3|\\botmarks3]}"
                       "\\shipout\\box255}\n"
                       "\\mark{a}\\marks3{x}A\\par\\mark{b}\\penalty-10000\n"
                       "\\mark{c}\\marks3{y}\\marks3{z}B\\par\\penalty-10000\n"
                       "C\\par");
    std::string log = unwrapped(r.log);
    EXPECT_NE(log.find("[|a|b||x|x]"), std::string::npos) << log;
    EXPECT_NE(log.find("[b|c|c|x|y|z]"), std::string::npos) << log;
    EXPECT_NE(log.find("[c|c|c|z|z|z]"), std::string::npos) << log;
}

TEST(TypesetPages, runaway_output_gives_the_dead_cycle_error)
{
    REQUIRE_TEXDATA();
    // The routine puts the page back with another forced break and ships nothing, so TeX calls it
    // again at once. After three such calls TeX reports the loop and ships the page itself, which
    // lets the run finish.
    auto r = run_plain("\\maxdeadcycles=3 \\output={\\global\\setbox1\\box255 \\unvbox1 \\penalty-10000}\n"
                       "Some text.\\par\\penalty-10000");
    std::string log = unwrapped(r.log);
    EXPECT_NE(log.find("! Output loop---3 consecutive dead cycles."), std::string::npos) << log;
    EXPECT_EQ(r.exit_code, 1);
}

TEST(TypesetPages, output_that_leaves_box255_is_reported)
{
    REQUIRE_TEXDATA();
    // \copy leaves \box255 full, although an output routine must empty it before it ends.
    auto r = run_plain("\\output={\\global\\setbox3\\copy255 \\shipout\\box3}Text.\\par\\penalty-10000\n");
    std::string log = unwrapped(r.log);
    EXPECT_NE(log.find("Output routine didn't use all of \\box255"), std::string::npos) << log;
}

TEST(TypesetPages, vsplit_takes_the_top_and_keeps_split_marks)
{
    REQUIRE_TEXDATA();
    auto r =
        run_plain("\\splittopskip=7pt \\savingvdiscards=1\n"
                  "\\setbox1\\vbox{\\hrule height 10pt \\mark{m1}\\marks5{f}\\penalty0 \\hrule height 10pt \\mark{m2}"
                  "\\penalty 0\\kern 3pt \\vskip 4pt \\hrule height 5pt depth 1pt}\n"
                  "\\setbox2\\vsplit1 to 20pt\n"
                  "\\message{[\\splitfirstmark|\\splitbotmark|\\splitfirstmarks5|\\splitbotmarks5]}\n"
                  "\\showbox2 \\showbox1 \\setbox3\\vbox{\\splitdiscards}\\showbox3\n"
                  "\\setbox4\\vsplit1 to 0pt \\message{[again:\\splitfirstmarks5]}\n"
                  "\\setbox5\\hbox{x}\\setbox6\\vsplit5 to 1pt");
    std::string log = unwrapped(r.log);
    EXPECT_NE(log.find("[m1|m2|f|f]"), std::string::npos) << log;
    EXPECT_NE(log.find("> \\box2=\\vbox(20.0+0.0)x0.0"), std::string::npos) << log;
    // the remainder starts with \splittopskip less the box height (never negative)
    EXPECT_NE(log.find("> \\box1=\\vbox(7.0+1.0)x0.0.\\glue(\\splittopskip) 2.0"), std::string::npos) << log;
    EXPECT_NE(log.find("> \\box3=\\vbox(7.0+0.0)x0.0.\\kern 3.0.\\glue 4.0"), std::string::npos) << log;
    EXPECT_NE(log.find("[again:]"), std::string::npos) << log;
    EXPECT_NE(log.find("! \\vsplit needs a \\vbox."), std::string::npos) << log;
}

// Boxes past \maxdimen: the heights sum with TeX's 32-bit wrap-around. A
// box twice \maxdimen high split to -\maxdimen is too high for any break
// but the end, so all of it goes; a page of three \maxdimen kerns is
// measured and shipped.
TEST(TypesetPages, vsplit_and_pages_measure_boxes_past_maxdimen)
{
    REQUIRE_TEXDATA();
    // Two such kerns make 2^31-2 sp, which still fits a signed 32-bit value; three make 3221225469
    // sp, which wraps to -1073741827.
    auto r = run_plain("\\setbox1\\vbox{\\kern\\maxdimen\\kern\\maxdimen}\\setbox2\\vsplit1 to-\\maxdimen\n"
                       "\\message{[\\the\\ht2|\\ifvoid1 void\\fi]}\n"
                       "\\setbox3\\vbox{\\hrule\\kern\\maxdimen\\kern\\maxdimen\\kern\\maxdimen\\hrule}\\unvbox3");
    std::string log = unwrapped(r.log);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // \vsplit packs its result to the height asked for, so \ht2 is -\maxdimen whatever the box
    // holds.
    EXPECT_NE(log.find("[-16383.99998pt|void]"), std::string::npos) << log;
    EXPECT_NE(log.find("Output written on job.xdv (1 page"), std::string::npos) << log;
}

TEST(TypesetPages, halign_sets_columns_to_the_widest_cell)
{
    REQUIRE_TEXDATA();
    // The \tabskip set in the first template applies after both columns. They are 30pt and 40pt
    // wide, which leaves 100-70=30pt for two units of fil, hence 15.0fil. The rows have no height,
    // so box 1 is 31pt high from two 12pt baseline skips and the 7pt kern.
    auto r = run_plain("\\setbox1\\vbox{\\tabskip=0pt\\halign to 100pt{\\hfil#\\tabskip=0pt plus 1fil&#\\hfil\\cr"
                       "\\vrule width 10pt&\\vrule width 20pt\\cr"
                       "\\vrule width 30pt&\\omit\\vrule width 5pt\\cr"
                       "\\noalign{\\kern 7pt}"
                       "\\multispan2\\vrule width 70pt\\cr}}\\showbox1");
    std::string log = unwrapped(r.log);
    std::smatch m;
    // every row is as wide as the alignment; the first column is 30pt wide
    EXPECT_NE(log.find("> \\box1=\\vbox(31.0+0.0)x100.0.\\hbox(0.0+0.0)x100.0, glue set 15.0fil"), std::string::npos)
        << log;
    EXPECT_NE(log.find("..\\hbox(0.0+0.0)x30.0, glue set 20.0fil"), std::string::npos) << log;
    EXPECT_NE(log.find(".\\kern 7.0"), std::string::npos) << log;
    // the 70pt cell spanning both columns widens the second one to 40pt; it
    // keeps the first column's width, followed by the glue and an empty box
    EXPECT_NE(log.find("..\\hbox(0.0+0.0)x30.0...\\rule(*+*)x70.0..\\glue(\\tabskip) 0.0 plus 1.0fil"
                       "..\\hbox(0.0+0.0)x40.0..\\glue"),
              std::string::npos)
        << log;
}

TEST(TypesetPages, alignment_errors_are_reported_and_recovered)
{
    REQUIRE_TEXDATA();
    // Each box provokes one error: a third cell in two columns, a template without #, a template
    // with two, and a 30pt rule in a 10pt row, which is 20pt too wide. The closing message shows
    // that TeX got past them.
    auto r = run_plain("\\setbox1\\vbox{\\halign{#&#\\cr a&b&c\\cr}}\n"
                       "\\setbox2\\vbox{\\halign{a&#\\cr x&y\\cr}}\n"
                       "\\setbox3\\vbox{\\halign{#&##\\cr x&y\\cr}}\n"
                       "\\setbox4\\vbox{\\halign to 10pt{#\\cr\\vrule width 30pt\\cr}}\\message{[end]}");
    std::string log = unwrapped(r.log);
    EXPECT_NE(log.find("! Extra alignment tab has been changed to \\cr."), std::string::npos) << log;
    EXPECT_NE(log.find("! Missing # inserted in alignment preamble."), std::string::npos) << log;
    EXPECT_NE(log.find("! Only one # is allowed per tab."), std::string::npos) << log;
    EXPECT_NE(log.find("Overfull \\hbox (20.0pt too wide) in alignment at lines"), std::string::npos) << log;
    EXPECT_NE(log.find("[end]"), std::string::npos) << log;
}

TEST(TypesetPages, periodic_preamble_repeats_templates)
{
    REQUIRE_TEXDATA();
    // The doubled & marks where the preamble starts to repeat, so b, c and d use the bracketed
    // template in turn. Finding d in brackets with the 3pt \tabskip after it shows that the glue
    // repeats as well.
    auto r = run_plain("\\setbox1\\vbox{\\halign{#\\tabskip=3pt&&[#]\\cr a&b&c&d\\cr}}\\showbox1");
    std::string log = unwrapped(r.log);
    EXPECT_EQ(log.find("! Extra alignment tab"), std::string::npos) << log;
    EXPECT_NE(log.find("...\\tenrm [...\\tenrm d...\\tenrm ]..\\glue(\\tabskip) 3.0"), std::string::npos) << log;
}

TEST(TypesetPages, valign_builds_columns)
{
    REQUIRE_TEXDATA();
    // In \valign a \cr ends a column, so 10 and 20 are one-cell columns side by side. The cell
    // text completes the rule's dimension, as in "height 10pt".
    auto r = run_plain("\\setbox1\\hbox{\\valign{\\hrule height #pt\\cr 10\\cr 20\\cr}}\\showbox1");
    std::string log = unwrapped(r.log);
    // both columns take the height of the tallest cell
    EXPECT_NE(log.find("> \\box1=\\hbox(20.0+0.0)x0.0.\\vbox(20.0+0.0)x0.0..\\glue(\\tabskip) 0.0"
                       "..\\vbox(20.0+0.0)x0.0...\\rule(10.0+0.0)x*"),
              std::string::npos)
        << log;
}

} // namespace
