/* Runs in one process: every run starts from fresh tables, so the same
 * input gives the same transcript, terminal output and format file twice
 * over, a format dumped by one run loads in the next, a run into the
 * tables the last one left (a multi-pass host's) sees what a fresh load
 * gives, and a run that was aborted (an overflow) leaves nothing behind
 * that changes the next run. */
#include "scan_memory_host.h"

#include <gtest/gtest.h>

namespace {

const char *kProgram =
    "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6\n"
    "\\def\\loop#1{\\ifnum#1>0 \\advance\\count1 by #1 \\expandafter\\loop\\expandafter{\\number\\numexpr#1-1}\\fi}\n"
    "\\loop{50}\\message{[sum:\\the\\count1]}\\count300=7 \\def\\keep{kept}\n"
    "\\dump\n";

TEST(scan_inprocess, two_runs_give_the_same_output)
{
    ovtest::MemoryHooks first, second;
    first.fs.put("prog.tex", kProgram);
    second.fs.put("prog.tex", kProgram);

    auto a = ovtest::run_in_memory(first, "prog.tex", true);
    std::string terminal_a(first.fs.terminal->begin(), first.fs.terminal->end());
    auto b = ovtest::run_in_memory(second, "prog.tex", true);
    std::string terminal_b(second.fs.terminal->begin(), second.fs.terminal->end());

    ASSERT_TRUE(a.has_value()) << a.error().message();
    ASSERT_TRUE(b.has_value()) << b.error().message();
    EXPECT_EQ(*a, orvanite::TexOutcome::Spotless);
    EXPECT_NE(first.fs.get("prog.log").find("[sum:1275]"), std::string::npos) << first.fs.get("prog.log");
    EXPECT_EQ(first.fs.get("prog.log"), second.fs.get("prog.log"));
    EXPECT_EQ(terminal_a, terminal_b);
    EXPECT_FALSE(first.fs.get("prog.fmt").empty());
    EXPECT_EQ(first.fs.get("prog.fmt"), second.fs.get("prog.fmt"));
}

TEST(scan_inprocess, a_format_dumped_in_process_loads_in_the_next_run)
{
    ovtest::MemoryHooks hooks;
    hooks.fs.put("prog.tex", kProgram);
    ASSERT_TRUE(ovtest::run_in_memory(hooks, "prog.tex", true).has_value());
    hooks.fs.put("use.tex", "\\message{[\\keep:\\the\\count300:\\the\\count1]}\\end\n");
    for (int pass = 0; pass < 2; pass++) {
        auto r = ovtest::run_in_memory(hooks, "use.tex", false, "prog.fmt");
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_NE(hooks.fs.get("use.log").find("[kept:7:1275]"), std::string::npos) << hooks.fs.get("use.log");
    }
}

// The format sets codes over the whole range, boxes in node memory and
// macros; a run between changes all of them, names a new control sequence
// and fills node memory, and the next run, loading into the tables that run
// left, must see the format's.
TEST(scan_inprocess, a_run_into_the_tables_the_last_one_left_sees_the_format)
{
    ovtest::MemoryHooks hooks;
    hooks.fs.put("fmt.tex", "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6\n"
                            "\\def\\keep{kept}\\count300=7 \\lccode\"1F600=\"1F601 \\sfcode`\\.=3000\n"
                            "\\setbox3=\\hbox{\\kern1pt\\vrule width 2pt\\penalty5\\hskip 3pt plus 1fil}\n"
                            "\\dump\n");
    ASSERT_TRUE(ovtest::run_in_memory(hooks, "fmt.tex", true).has_value());
    const char *look = "\\showboxdepth=9 \\showboxbreadth=99 \\showbox3 "
                       "\\message{[\\keep:\\the\\count300:\\the\\lccode\"1F600:\\the\\sfcode`\\.:"
                       "\\the\\catcode`\\@:\\the\\catcode\"10FFFF:\\meaning\\grow]}\\end\n";
    hooks.fs.put("look.tex", look);
    auto fresh = ovtest::run_in_memory(hooks, "look.tex", false, "fmt.fmt");
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
    const std::string expected = hooks.fs.get("look.log");
    ASSERT_NE(expected.find("[kept:7:128513:3000:12:12:undefined]"), std::string::npos) << expected;
    ASSERT_NE(expected.find("\\rule(*+*)x2.0"), std::string::npos) << expected;

    swiftleaf_reuse_eqtb(1);
    // Off again however the test ends: the tests after it load fresh tables.
    struct ReuseOff {
        ~ReuseOff() { swiftleaf_reuse_eqtb(0); }
    } reuse_off;
    hooks.fs.put("change.tex", "\\def\\keep{changed}\\count300=8 \\lccode\"1F600=5 \\sfcode`\\.=1000\n"
                               "\\catcode`\\@=11 \\catcode\"10FFFF=13 \\setbox3=\\hbox{x}\n"
                               "\\count1=0 \\def\\grow{\\ifnum\\count1<3000 \\advance\\count1 1 "
                               "\\setbox\\count1=\\hbox{\\kern\\count1 sp\\penalty\\count1}"
                               "\\expandafter\\grow\\fi}\\grow\\end\n");
    for (int pass = 0; pass < 2; pass++) {
        ASSERT_TRUE(ovtest::run_in_memory(hooks, "change.tex", false, "fmt.fmt").has_value());
        auto r = ovtest::run_in_memory(hooks, "look.tex", false, "fmt.fmt");
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(hooks.fs.get("look.log"), expected) << "pass " << pass;
    }
}

TEST(scan_inprocess, an_aborted_run_does_not_disturb_the_next)
{
    ovtest::MemoryHooks hooks;
    hooks.fs.put("bad.tex", "\\catcode`\\{=1 \\catcode`\\}=2 \\def\\a{\\begingroup\\a}\\a\n");
    auto bad = ovtest::run_in_memory(hooks, "bad.tex", true);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "halted on overflow()");

    hooks.fs.put("prog.tex", kProgram);
    auto good = ovtest::run_in_memory(hooks, "prog.tex", true);
    ASSERT_TRUE(good.has_value()) << good.error().message();
    EXPECT_NE(hooks.fs.get("prog.log").find("[sum:1275]"), std::string::npos);
}

} // namespace
