/* Native words across runs in one process: a font number names another font
 * in the next run, so nothing a run keeps about the words it shaped may reach
 * the next one. */
#include "scan_memory_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string width_run(const std::string &font, const std::string &size)
{
    return "\\catcode`\\{=1 \\catcode`\\}=2 \\font\\f=\"[" + font + "]\" at " + size +
           " \\setbox0\\hbox{\\f office}\\message{[wd:\\the\\wd0]}\\end\n";
}

std::string width_in(const std::string &log)
{
    auto at = log.find("[wd:");
    return at == std::string::npos ? "none" : log.substr(at, log.find(']', at) - at + 1);
}

TEST(native_inprocess, a_font_number_taken_by_another_font_in_the_next_run_shapes_that_font)
{
    const char *data = std::getenv("ORVANITE_TEXDATA");
    if (data == nullptr || *data == '\0')
        GTEST_SKIP() << "ORVANITE_TEXDATA is not set";
    const std::string lm = "lmroman10-regular.otf";
    ovtest::MemoryHooks hooks;
    {
        std::ifstream in(std::string(data) + "/" + lm, std::ios::binary);
        hooks.fs.put(lm, std::string(std::istreambuf_iterator<char>(in), {}));
    }
    hooks.fs.put("big.tex", width_run(lm, "20pt"));
    hooks.fs.put("small.tex", width_run(lm, "10pt"));
    // Each run loads one font, so both fonts get the same number.
    std::string widths[3];
    const char *order[3] = {"big", "small", "big"};
    for (int i = 0; i < 3; i++) {
        auto r = ovtest::run_in_memory(hooks, std::string(order[i]) + ".tex", true);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        widths[i] = width_in(hooks.fs.get(std::string(order[i]) + ".log"));
    }
    EXPECT_NE(widths[0], widths[1]);
    EXPECT_EQ(widths[2], widths[0]) << "the second run's word leaked into the third";
}

} // namespace
