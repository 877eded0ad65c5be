/* Input files across runs in one process: a run aborted while a source file
 * level and a \read stream are open must not leave records or handles that
 * disturb the next run (under the sanitizers a leak fails the suite). */
#include "scan_memory_host.h"

#include <gtest/gtest.h>

namespace {

const char *kPreamble = "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6\n";

TEST(input_inprocess, run_aborted_with_open_files_leaves_nothing_behind)
{
    ovtest::MemoryHooks hooks;
    hooks.fs.put("data.txt", "first line\n");
    hooks.fs.put("inner.tex", "\\openin3=data.txt \\scantokens{\\read5 to\\x}\n");
    hooks.fs.put("outer.tex", std::string(kPreamble) + "\\input inner.tex \\end\n");
    auto bad = ovtest::run_in_memory(hooks, "outer.tex", true);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "terminal input forbidden");

    hooks.fs.put("good.tex", std::string(kPreamble) +
                                 "\\openin3=data.txt \\read3 to\\x \\message{[\\meaning\\x]}\\closein3 \\end\n");
    auto good = ovtest::run_in_memory(hooks, "good.tex", true);
    ASSERT_TRUE(good.has_value()) << good.error().message();
    EXPECT_EQ(*good, orvanite::TexOutcome::Spotless);
    EXPECT_NE(hooks.fs.get("good.log").find("[macro:->first line ]"), std::string::npos) << hooks.fs.get("good.log");
}

} // namespace
