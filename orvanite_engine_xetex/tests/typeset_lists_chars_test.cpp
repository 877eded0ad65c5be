// The character loop with cmr10's ligature/kern program, interword glue,
// discretionaries, accents and italic corrections, through \showbox and
// \showlists. Kerns and ligatures are those of cmr10 (A V kern -1.11113pt,
// the ff/fi/ffi ligatures in slots 11, 12 and 14, the "--" ligature in
// slot 123) and cmti10 (italic correction of "f" 2.11945pt).
#include "typeset_lists_harness.h"

namespace {

std::string run_log(const std::string &body, int *exit_code = nullptr)
{
    auto r = ovtest::run_lists("\\font\\tenrm=cmr10 \\font\\tenit=cmti10 \\tenrm\n" + body);
    EXPECT_NE(r.exit_code, 3) << r.out << r.err;
    if (exit_code)
        *exit_code = r.exit_code;
    return r.log;
}

void expect_in(const std::string &log, const std::string &want)
{
    EXPECT_NE(log.find(want), std::string::npos) << "wanted:\n" << want << "\nin:\n" << log;
}

TEST(TypesetListsChars, forms_ligatures_and_kerns)
{
    REQUIRE_TEXDATA();
    auto log = run_log("\\setbox0\\hbox{AVA office ffl --x}\\showbox0");
    expect_in(log, ".\\tenrm A\n"
                   ".\\kern-1.11113\n"
                   ".\\tenrm V\n"
                   ".\\kern-1.11113\n"
                   ".\\tenrm A\n");
    expect_in(log, ".\\tenrm o\n"
                   ".\\tenrm ^^N (ligature ffi)\n"
                   ".\\tenrm c\n");
    expect_in(log, ".\\tenrm ^^O (ligature ffl)\n");
    expect_in(log, ".\\tenrm { (ligature --)\n");
}

TEST(TypesetListsChars, keeps_ligature_components)
{
    REQUIRE_TEXDATA();
    // \unhcopy of the ligature and a width check: the components stay in the
    // node, so the ligature survives a copy with its original characters.
    auto log = run_log("\\setbox0\\hbox{ffi}\\setbox1\\hbox{\\unhcopy0}\\showbox1"
                       "\\message{[\\the\\wd0=\\the\\fontcharwd\\tenrm\"0E]}");
    expect_in(log, ".\\tenrm ^^N (ligature ffi)\n");
    expect_in(ovtest::unwrapped(log), "[8.33336pt=8.33336pt]");
}

TEST(TypesetListsChars, noboundary_and_char_end_runs)
{
    REQUIRE_TEXDATA();
    auto log = run_log("\\setbox0\\hbox{f\\noboundary f\\char`i}\\showbox0"
                       "\\setbox1\\hbox{f\\relax f}\\showbox1");
    // \noboundary ends the run after the first f; the next run makes fi
    expect_in(log, "> \\box0=\n\\hbox(6.94444+0.0)x8.61115\n.\\tenrm f\n.\\tenrm ^^L (ligature fi)\n");
    expect_in(log, "> \\box1=\n\\hbox(6.94444+0.0)x6.11115\n.\\tenrm f\n.\\tenrm f\n");
}

TEST(TypesetListsChars, spaces_follow_space_factor)
{
    REQUIRE_TEXDATA();
    auto log = run_log("\\sfcode`.=3000 \\setbox0\\hbox{a. b}\\showbox0"
                       "\\xspaceskip=5pt \\setbox1\\hbox{a. b}\\showbox1"
                       "\\spaceskip=4pt plus 1pt \\setbox2\\hbox{a b\\ c}\\showbox2");
    expect_in(log, ".\\glue 4.44444 plus 4.99997 minus 0.37036\n");
    expect_in(log, ".\\glue(\\xspaceskip) 5.0\n");
    expect_in(log, ".\\tenrm a\n.\\glue(\\spaceskip) 4.0 plus 1.0\n.\\tenrm b\n.\\glue(\\spaceskip) 4.0 plus 1.0\n");
}

TEST(TypesetListsChars, builds_discretionaries)
{
    REQUIRE_TEXDATA();
    int rc = 0;
    auto log = run_log("\\hyphenchar\\tenrm=`- "
                       "\\setbox0\\hbox{\\discretionary{a}{b}{cd}x\\-y}\\showbox0"
                       "\\hyphenchar\\tenrm=-1 \\setbox1\\hbox{\\-}\\showbox1"
                       "\\setbox2\\hbox{\\discretionary{a\\hskip 1pt b}{}{}}\n"
                       "\\hyphenchar\\tenrm=`- \\setbox3\\hbox{a-b}\\showbox3",
                       &rc);
    expect_in(log, ".\\discretionary replacing 2\n"
                   "..\\tenrm a\n"
                   ".|\\tenrm b\n"
                   ".\\tenrm c\n"
                   ".\\tenrm d\n"
                   ".\\tenrm x\n"
                   ".\\discretionary\n"
                   "..\\tenrm -\n"
                   ".\\tenrm y\n");
    expect_in(log, "> \\box1=\n\\hbox(0.0+0.0)x0.0\n.\\discretionary\n");
    std::string flat = ovtest::unwrapped(log);
    expect_in(flat, "! Improper discretionary list.");
    expect_in(log, "The following discretionary sublist has been deleted:\n"
                   "\\glue 1.0\n"
                   "\\tenrm b\n");
    // In restricted horizontal mode the hyphen gets no discretionary.
    expect_in(log, "> \\box3=\n\\hbox(6.94444+0.0)x13.88892\n.\\tenrm a\n.\\tenrm -\n.\\tenrm b\n");
    EXPECT_EQ(rc, 1);
}

TEST(TypesetListsChars, places_accents)
{
    REQUIRE_TEXDATA();
    auto log = run_log("\\setbox0\\hbox{\\accent\"7F a}\\showbox0"
                       "\\setbox1\\hbox{\\accent\"5E A}\\showbox1"
                       "\\setbox2\\hbox{\\accent\"7F\\tenit a}\\showbox2");
    // same height as the x-height: no box, centred by kerns
    expect_in(log, "> \\box0=\n\\hbox(6.67859+0.0)x5.00002\n"
                   ".\\kern 0.0 (for accent)\n"
                   ".\\tenrm ^^?\n"
                   ".\\kern -5.00002 (for accent)\n"
                   ".\\tenrm a\n");
    // taller accentee: the accent is boxed and raised by the difference
    expect_in(log, ".\\hbox(6.94444+0.0)x5.00002, shifted -2.52777\n..\\tenrm ^\n");
    // the accentee's font, after a font switch, decides t: h * t moves the
    // accent right by 1.07638pt over the centring
    expect_in(log, ".\\kern 1.13193 (for accent)\n.\\tenrm ^^?\n.\\kern -6.13194 (for accent)\n.\\tenit a\n");
}

TEST(TypesetListsChars, appends_italic_corrections)
{
    REQUIRE_TEXDATA();
    auto log = run_log("\\setbox0\\hbox{\\tenit f\\/}\\showbox0"
                       "\\setbox1\\hbox{\\tenit ff\\/}\\showbox1"
                       "\\setbox2\\hbox{a\\kern1pt\\/}\\showbox2");
    expect_in(log, ".\\tenit f\n.\\kern 2.11945\n");
    expect_in(log, ".\\tenit ^^K (ligature ff)\n.\\kern 2.11945\n");
    expect_in(log, "> \\box2=\n\\hbox(4.30554+0.0)x6.00002\n.\\tenrm a\n.\\kern 1.0\n\n");
}

TEST(TypesetListsChars, shows_indent_box_in_restricted_list)
{
    REQUIRE_TEXDATA();
    auto log = run_log("\\parindent=15pt \\setbox0\\hbox{\\indent a\\showlists}");
    expect_in(log, "### restricted horizontal mode entered at line 4\n"
                   "\\hbox(0.0+0.0)x15.0\n"
                   "\\tenrm a\n"
                   "spacefactor 1000\n");
}

} // namespace
