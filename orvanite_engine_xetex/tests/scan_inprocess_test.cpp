/* Runs in one process: every run starts from fresh tables, so the same
 * input gives the same transcript, terminal output and format file twice
 * over, a format dumped by one run loads in the next, and a run that was
 * aborted (an overflow) leaves nothing behind that changes the next run. */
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
