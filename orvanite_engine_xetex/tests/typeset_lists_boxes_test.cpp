// Packaging and box commands, checked through \showbox in the transcript
// and the box dimensions of cmr10. The expected displays follow TeX's own
// format; the dimensions are cmr10's ("a" 5.00002pt, "b" 5.55557pt, "x"
// 5.27779pt, "A" 7.50002pt, interword glue 3.33333pt plus 1.66666pt minus
// 1.11111pt, x-height 4.30554pt).
#include "typeset_lists_harness.h"

namespace {

// Runs short TeX scripts that build boxes and compares the transcript with the displays,
// dimensions and diagnostics TeX should give. Scripts with text select cmr10 first, through this
// helper or in their own source, since the expected widths are sums of that font's metrics.
// Multi-line \showbox displays are matched in the raw log, where line breaks count; most \message
// results are matched in the unwrapped copy, where a wrapped line cannot split them. Within one
// script, registers and parameters carry over from one command to the next, so the order of the
// pieces matters.
std::string run_log(const std::string &body)
{
    auto r = ovtest::run_lists("\\font\\tenrm=cmr10 \\tenrm\n" + body);
    // Status 3 alone is refused here: a script that makes TeX report errors and still finishes
    // ends with 1, as the misuse test below expects.
    EXPECT_NE(r.exit_code, 3) << r.out << r.err;
    return r.log;
}

// Plain substring search, so a multi-line `want` must appear as consecutive lines with their exact
// leading dots. A miss does not stop the test, and later checks still run.
void expect_in(const std::string &log, const std::string &want)
{
    EXPECT_NE(log.find(want), std::string::npos) << "wanted:\n" << want << "\nin:\n" << log;
}

TEST(TypesetListsBoxes, shows_box_as_tex_prints_it)
{
    REQUIRE_TEXDATA();
    auto log = run_log("\\setbox1\\hbox to 100pt{a\\hskip 0pt plus 1fil b}\\showbox1");
    // The natural width is 5.00002 + 5.55557 = 10.55559pt, so the 1fil of stretch has to cover 100
    // - 10.55559 = 89.44441pt, which is the glue set ratio.
    expect_in(log, "> \\box1=\n"
                   "\\hbox(6.94444+0.0)x100.0, glue set 89.44441fil\n"
                   ".\\tenrm a\n"
                   ".\\glue 0.0 plus 1.0fil\n"
                   ".\\tenrm b\n");
}

// Badness and the four reports, with \hbadness and \hfuzz deciding.
TEST(TypesetListsBoxes, reports_bad_boxes_in_tex_words)
{
    REQUIRE_TEXDATA();
    // Parameters set by one row last into the next: row 3 is still under \hbadness=0 from row 2,
    // and row 4 must raise it to 100, because below that an overfull box is reported whatever
    // \hfuzz says. With 100 and 30pt, the 23.33342pt excess goes unreported, yet \badness is still
    // 1000000. In rows 0 to 2 "a b" is 13.88892pt wide, so 14.5pt stretches it and 13pt shrinks
    // it.
    struct Case {
        const char *setup;
        const char *want;     // text that must appear, or ""
        const char *not_want; // text that must not appear, or ""
        const char *badness;
    } cases[] = {
        {"\\hbadness=0 \\setbox0\\hbox to 50pt{a b}", "Underfull \\hbox (badness 10000) detected at line ", "",
         "10000"},
        {"\\hbadness=0 \\setbox0\\hbox to 14.5pt{a b}", "Loose \\hbox (badness ", "Underfull", ""},
        {"\\hbadness=0 \\setbox0\\hbox to 13pt{a b}", "Tight \\hbox (badness ", "", ""},
        {"\\setbox0\\hbox to 10pt{abcdefg}", "Overfull \\hbox (23.33342pt too wide) detected at line ", "", "1000000"},
        {"\\hbadness=100 \\hfuzz=30pt \\setbox0\\hbox to 10pt{abcdefg}", "", "Overfull", "1000000"},
        {"\\setbox0\\hbox to 500pt{a\\hfil b}", "", "Underfull", "0"},
        {"\\hbadness=0 \\setbox0\\hbox spread 5pt{}", "", "Underfull", "0"},
        {"\\vbadness=0 \\setbox0\\vbox to 50pt{\\hbox{a}\\vskip 0pt plus 1pt}", "Underfull \\vbox (badness 10000)", "",
         "10000"},
        {"\\setbox0\\vbox to 1pt{\\hbox{a}\\hbox{b}}", "Overfull \\vbox (", "", "1000000"},
    };
    std::string body;
    int k = 0;
    for (auto &c : cases)
        body += std::string("\\message{<case") + std::to_string(k++) + ">}" + c.setup +
                "\\message{[badness:\\the\\badness]}\n";
    // A closing marker with the next number, so that the last case also has an end to cut at.
    body += "\\message{<case" + std::to_string(k) + ">}";
    auto log = run_log(body);
    for (k = 0; k < (int) (sizeof cases / sizeof cases[0]); k++) {
        auto from = log.find("<case" + std::to_string(k) + ">");
        auto to = log.find("<case" + std::to_string(k + 1) + ">");
        // Both markers must be found before the cut: substr throws if `from` is npos, and a
        // missing `to` would let the slice run on to the end of the log.
        ASSERT_NE(from, std::string::npos);
        ASSERT_NE(to, std::string::npos);
        std::string part = log.substr(from, to - from);
        if (*cases[k].want) {
            EXPECT_NE(part.find(cases[k].want), std::string::npos) << "case " << k << ":\n" << part;
        }
        // The guard is needed, not just a shortcut: find("") returns 0, so an empty text would
        // fail this check.
        if (*cases[k].not_want) {
            EXPECT_EQ(part.find(cases[k].not_want), std::string::npos) << "case " << k << ":\n" << part;
        }
        // Empty means the value is not checked, as for the Loose row; without the test the search
        // would be for "[badness:]".
        if (*cases[k].badness) {
            EXPECT_NE(ovtest::unwrapped(part).find(std::string("[badness:") + cases[k].badness + "]"),
                      std::string::npos)
                << "case " << k << ":\n"
                << part;
        }
    }
}

TEST(TypesetListsBoxes, sets_glue_by_the_highest_order)
{
    REQUIRE_TEXDATA();
    auto log = run_log("\\setbox0\\hbox to 20pt{\\hskip 0pt plus 1fil\\hskip 0pt plus 2fill\\hskip 0pt plus 3pt}"
                       "\\showbox0"
                       "\\setbox2\\hbox to 0pt{a\\hskip 0pt minus 1filll}\\showbox2");
    // Only the highest order present takes part: 20pt over 2fill gives 10.0, and the 1fil and 3pt
    // stay unstretched. In the second box 1filll shrinks away the full width of "a".
    expect_in(log, "\\hbox(0.0+0.0)x20.0, glue set 10.0fill\n");
    expect_in(log, "\\hbox(4.30554+0.0)x0.0, glue set - 5.00002filll\n");
}

TEST(TypesetListsBoxes, packs_vertical_boxes)
{
    REQUIRE_TEXDATA();
    auto log = run_log("\\baselineskip=12pt \\setbox3\\vbox{\\hbox{A}\\hbox{g}}\\showbox3"
                       "\\setbox4\\vtop{\\hrule height 2pt \\vskip 10pt \\hbox{x}}\\message{[vtop:\\the\\ht4]}"
                       "\\setbox5\\vtop{\\vskip 3pt\\hbox{x}}\\message{[glue:\\the\\ht5]}"
                       "\\boxmaxdepth=1pt \\setbox6\\vbox{\\hbox{g}}\\message{[maxdepth:\\the\\dp6+\\the\\ht6]}"
                       "\\setbox7\\vbox{\\hbox{a}\\prevdepth=-1000pt \\hbox{b}}\\showbox7");
    // Interline glue is 12 - 0 - 4.30554 = 7.69446pt. The depth of "g", 1.94444pt, exceeds
    // \boxmaxdepth and moves into the height, hence a depth of 0.0.
    expect_in(log, "\\vbox(20.77776+0.0)x7.50002\n"
                   ".\\hbox(6.83331+0.0)x7.50002\n"
                   "..\\tenrm A\n"
                   ".\\glue(\\baselineskip) 7.69446\n"
                   ".\\hbox(4.30554+1.94444)x5.00002\n");
    std::string flat = ovtest::unwrapped(log);
    // A \vtop takes its height from its first item if that is a box or rule, here 2pt, and gets
    // zero when it starts with glue.
    expect_in(flat, "[vtop:2.0pt]");
    expect_in(flat, "[glue:0.0pt]");
    // The depth of 1.94444pt is cut to 1pt and the other 0.94444pt is added to 4.30554pt of
    // height.
    expect_in(flat, "[maxdepth:1.0pt+5.24998pt]");
    // \prevdepth=-1000pt suppresses the interline glue, so the height is just 4.30554 + 6.94444.
    expect_in(log, "\\vbox(11.24998+0.0)x5.55557\n"
                   ".\\hbox(4.30554+0.0)x5.00002\n"
                   "..\\tenrm a\n"
                   ".\\hbox(6.94444+0.0)x5.55557\n");
}

TEST(TypesetListsBoxes, stores_and_fetches_box_registers)
{
    REQUIRE_TEXDATA();
    auto r = ovtest::run_lists(
        "\\font\\tenrm=cmr10 \\tenrm\n"
        "\\setbox1\\hbox{a}{\\setbox1\\hbox{bb}}\\message{[local:\\the\\wd1]}"
        "{\\global\\setbox1\\hbox{b}}\\message{[global:\\the\\wd1]}"
        "\\setbox300\\hbox{x}\\setbox2\\copy300\\message{[copy:\\the\\wd300,\\the\\wd2]}"
        "\\setbox2\\box300\\message{[box:\\the\\wd300,\\the\\wd2]}"
        "\\setbox3\\hbox{\\raise2pt\\hbox{a}\\lower1pt\\hbox{b}}\\message{[raise:\\the\\ht3+\\the\\dp3]}"
        "\\setbox4\\hbox{\\unhcopy1\\unhbox1 a}\\message{[unh:\\the\\wd4][void:\\ifvoid1 y\\fi]}"
        "\\setbox5\\vbox{\\hbox{a}\\setbox6\\lastbox\\message{[last:\\the\\wd6]}}\\message{[emptied:\\the\\ht5]}"
        "\\setbox7\\hbox{a\\kern3pt\\penalty5 b\\hskip2pt\\unskip\\unpenalty\\unkern}\\showbox7"
        "\\setbox8\\hbox{\\unhcopy7\\penalty1\\unpenalty\\kern1pt\\unkern}\\message{[del:\\the\\wd8]}"
        "\\setbox9\\vbox{}\\setbox9\\hbox{\\unhbox9}");
    std::string flat = ovtest::unwrapped(r.log);
    for (const char *want : {"[local:5.00002pt]", "[global:5.55557pt]", "[copy:5.2778pt,5.2778pt]",
                             "[box:0.0pt,5.2778pt]", "[raise:6.30554pt+1.0pt]", "[unh:16.11116pt]", "[void:y]",
                             "[last:5.00002pt]", "[emptied:0.0pt]", "[del:13.55559pt]"})
        expect_in(flat, want);
    expect_in(r.log, "\\hbox(6.94444+0.0)x13.55559\n"
                     ".\\tenrm a\n"
                     ".\\kern 3.0\n"
                     ".\\penalty 5\n"
                     ".\\tenrm b\n");
    expect_in(flat, "! Incompatible list can't be unboxed.");
}

TEST(TypesetListsBoxes, reports_misused_box_commands)
{
    REQUIRE_TEXDATA();
    auto r = ovtest::run_lists("\\font\\tenrm=cmr10 \\tenrm\n"
                               "\\setbox0\\lastbox \\unskip \\unkern \\unpenalty\n"
                               "\\setbox1\\vbox{\\setbox0=\\relax\\kern1pt\n"
                               "\\setbox0\\hbox{\\leaders\\hrule\\kern1pt}\n"
                               "\\setbox0\\hbox{\\leaders\\hrule\\hskip 10pt}\\message{[leaders:\\the\\wd0]}"
                               "\\setbox0\\hbox{\\leaders\\hrule\\vskip 10pt}}\n");
    std::string flat = ovtest::unwrapped(r.log);
    for (const char *want :
         {"! You can't use `\\lastbox' in vertical mode.", "! You can't use `\\unkern' in vertical mode.",
          "! You can't use `\\unpenalty' in vertical mode.", "! A <box> was supposed to be here.",
          "! Leaders not followed by proper glue.", "[leaders:10.0pt]"})
        expect_in(flat, want);
    // \unskip is silent when the last item that went to the page was not glue
    EXPECT_EQ(flat.find("`\\unskip'"), std::string::npos) << r.log;
    // The errors are recovered from and the run reaches its end, which gives 1 rather than 0.
    EXPECT_EQ(r.exit_code, 1);
}

TEST(TypesetListsBoxes, migrates_adjust_material_out_of_hbox_in_vertical_list)
{
    REQUIRE_TEXDATA();
    auto log = run_log("\\setbox0\\vbox{\\hbox{a\\vadjust{\\kern1pt}\\vadjust pre{\\kern2pt}\\insert100{\\hbox{b}}}}"
                       "\\showbox0");
    // The `pre` material lands before the line's box, and the ordinary adjustment and the
    // insertion follow it in source order. The insertion's size is the height of "b".
    expect_in(log, ".\\kern 2.0\n"
                   ".\\hbox(4.30554+0.0)x5.00002\n"
                   "..\\tenrm a\n"
                   ".\\kern 1.0\n"
                   ".\\insert100, natural size 6.94444; split(0.0,0.0); float cost 0\n");
}

TEST(TypesetListsBoxes, checks_texxet_markers)
{
    REQUIRE_TEXDATA();
    auto r = ovtest::run_lists("\\font\\tenrm=cmr10 \\tenrm \\TeXXeTstate=1\n"
                               "\\setbox0\\hbox{\\beginL a}\\showbox0\n"
                               "\\setbox0\\hbox{a\\endR}\n"
                               "\\TeXXeTstate=0 \\setbox0\\hbox{\\beginR}");
    std::string flat = ovtest::unwrapped(r.log);
    // These line numbers count from the top of the whole source, so a line added ahead of the
    // \font line shifts both.
    expect_in(flat, "\\endL or \\endR problem (1 missing, 0 extra) detected at line 4");
    expect_in(flat, "\\endL or \\endR problem (0 missing, 1 extra) detected at line 5");
    expect_in(r.log, ".\\endL\n");
    expect_in(flat, "! Improper \\beginR.");
}

// Sums past the 32-bit range wrap around as TeX's integer arithmetic does:
// three \hskip16000pt make 48000pt, which is -17536pt in 32 bits. Each row
// is one packing; the sanitizer build also checks that no signed sum
// overflows on the way.
TEST(TypesetListsBoxes, wraps_sums_past_the_dimension_range)
{
    // A sum wraps by 2^32sp, which is 65536pt, so 48000pt becomes -17536pt. In the stretch rows
    // that negative total counts as no stretch at all, giving 10000; in the shrink row it cannot
    // cover the 1pt excess, so the box is overfull at 1000000.
    struct Case {
        const char *name;
        const char *setup; // packs box 0
        const char *shown; // what is shown of it
        const char *want;
    } cases[] = {
        {"hskips", "\\setbox0\\hbox{\\hskip16000pt\\hskip16000pt\\hskip16000pt}", "\\the\\wd0", "-17536.0pt"},
        {"kerns", "\\setbox0\\hbox{\\kern16000pt\\kern16000pt\\kern16000pt}", "\\the\\wd0", "-17536.0pt"},
        {"rules", "\\setbox0\\hbox{\\vrule width16000pt\\vrule width16000pt\\vrule width16000pt}", "\\the\\wd0",
         "-17536.0pt"},
        {"spread", "\\setbox0\\hbox spread16000pt{\\hskip16000pt\\hskip16000pt}", "\\the\\wd0", "-17536.0pt"},
        {"stretch", "\\setbox0\\hbox to10pt{\\hskip0pt plus16000pt\\hskip0pt plus16000pt\\hskip0pt plus16000pt}",
         "\\the\\badness", "10000"},
        {"shrink", "\\setbox0\\hbox to0pt{\\hskip1pt minus16000pt\\hskip0pt minus16000pt\\hskip0pt minus16000pt}",
         "\\the\\badness", "1000000"},
        // The natural width is exactly 2^31 sp: the excess is the most
        // negative integer, whose negation wraps to itself.
        {"most-negative", "\\setbox0\\hbox to0pt{\\hskip16383.99998pt\\hskip16383.99998pt\\hskip2sp}", "\\the\\badness",
         "10000"},
        // ... and with shrink there, its badness cubes a negative number.
        {"most-negative-shrink",
         "\\setbox0\\hbox to0pt{\\hskip16383.99998pt\\hskip16383.99998pt\\hskip2sp\\hskip0pt minus1sp}",
         "\\the\\badness", "0"},
        {"vskips", "\\setbox0\\vbox{\\vskip16000pt\\vskip16000pt\\vskip16000pt}", "\\the\\ht0", "-17536.0pt"},
        {"vkerns", "\\setbox0\\vbox{\\kern16000pt\\kern16000pt\\kern16000pt}", "\\the\\ht0", "-17536.0pt"},
        {"vboxes", "\\setbox0\\vbox{\\hrule height16000pt depth16000pt\\hrule height16000pt}", "\\the\\ht0",
         "-17536.0pt"},
        {"depth-limit", "\\boxmaxdepth=0pt \\setbox0\\vbox{\\kern16000pt\\kern16000pt\\hrule height0pt depth16000pt}",
         "\\the\\ht0", "-17536.0pt"},
        {"vstretch", "\\setbox0\\vbox to10pt{\\vskip0pt plus16000pt\\vskip0pt plus16000pt\\vskip0pt plus16000pt}",
         "\\the\\badness", "10000"},
    };
    // With the thresholds at zero, nonzero badness is reported, so the reporting code also meets
    // the wrapped values.
    std::string body = "\\hbadness=0 \\vbadness=0 \\hfuzz=0pt \\vfuzz=0pt\n";
    for (auto &c : cases)
        body += std::string(c.setup) + "\\message{[" + c.name + ":" + c.shown + "]}\n";
    // The rows hold only glue, kerns and rules, so no font is loaded, and this source supplies its
    // own \end.
    auto r = ovtest::run_tex(std::string(ovtest::lists_preamble()) + body + "\\end\n");
    // Reports of bad boxes are not errors, so the status stays 0.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::string flat = ovtest::unwrapped(r.log);
    for (auto &c : cases)
        expect_in(flat, std::string("[") + c.name + ":" + c.want + "]");
}

} // namespace
