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

std::string width_run(const std::string &font)
{
    return "\\catcode`\\{=1 \\catcode`\\}=2 \\font\\f=" + font +
           " \\setbox0\\hbox{\\f office}\\message{[wd:\\the\\wd0]}\\end\n";
}

std::string width_in(const std::string &log)
{
    auto at = log.find("[wd:");
    return at == std::string::npos ? "none" : log.substr(at, log.find(']', at) - at + 1);
}

TEST(native_inprocess, a_font_number_taken_by_another_font_in_the_next_run_sets_words_in_that_font)
{
    const char *data = std::getenv("ORVANITE_TEXDATA");
    if (data == nullptr || *data == '\0')
        GTEST_SKIP() << "ORVANITE_TEXDATA is not set";
    ovtest::MemoryHooks hooks;
    for (const char *file : {"lmroman10-regular.otf", "tex-text.tec", "unimath-bf.tec"}) {
        std::ifstream in(std::string(data) + "/" + file, std::ios::binary);
        hooks.fs.put(file, std::string(std::istreambuf_iterator<char>(in), {}));
    }
    // Each run loads one font, so the two fonts of a row get the same number
    // in their runs.
    struct Row {
        const char *what, *first, *second;
    } rows[] = {
        {"size", "\"[lmroman10-regular.otf]\" at 20pt", "\"[lmroman10-regular.otf]\" at 10pt"},
        {"mapping", "\"[lmroman10-regular.otf]:mapping=tex-text\"", "\"[lmroman10-regular.otf]:mapping=unimath-bf\""},
    };
    for (const Row &row : rows) {
        hooks.fs.put("first.tex", width_run(row.first));
        hooks.fs.put("second.tex", width_run(row.second));
        std::string widths[3];
        const char *order[3] = {"first", "second", "first"};
        for (int i = 0; i < 3; i++) {
            auto r = ovtest::run_in_memory(hooks, std::string(order[i]) + ".tex", true);
            ASSERT_TRUE(r.has_value()) << r.error().message();
            widths[i] = width_in(hooks.fs.get(std::string(order[i]) + ".log"));
        }
        EXPECT_NE(widths[0], widths[1]) << row.what;
        EXPECT_EQ(widths[2], widths[0]) << row.what << ": the second run's word leaked into the third";
    }
}

} // namespace
