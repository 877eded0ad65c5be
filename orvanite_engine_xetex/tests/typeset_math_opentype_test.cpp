/* Formulas set with an OpenType math font (DejaVu Math TeX Gyre, from the
 * system's fonts; the test is skipped where it is not installed): display
 * operators take a larger variant, wide accents a wider one, a tall
 * delimiter is built from the font's glyph assembly and stretched to the
 * exact size asked for, and a radical's sign is as high as its rule. */
#include "typeset_math_harness.h"

#include <filesystem>
#include <regex>

namespace {

const char *kFont = "/usr/share/fonts/truetype/dejavu/DejaVuMathTeXGyre.ttf";

std::string first_match(const std::string &text, const std::string &pattern)
{
    std::smatch m;
    std::regex re(pattern);
    return std::regex_search(text, m, re) ? m[1].str() : std::string();
}

TEST(TypesetMathOpenType, variants_assemblies_and_radicals)
{
    REQUIRE_TEXDATA();
    if (!std::filesystem::exists(kFont))
        GTEST_SKIP() << kFont << " is not installed";
    std::string body = std::string("\\catcode`\\$=3 \\catcode`\\_=8\n\\font\\m=\"[") + kFont + "]\" at 10pt\n" +
                       "\\textfont2=\\m \\scriptfont2=\\m \\scriptscriptfont2=\\m\n"
                       "\\textfont3=\\m \\scriptfont3=\\m \\scriptscriptfont3=\\m\n"
                       "\\def\\x{\\Umathchar\"0\"2\"78 }\n"
                       "\\setbox0\\hbox{$\\Umathchar\"1\"2\"2211$}\\showbox0\n"
                       "\\setbox0\\hbox{$\\displaystyle\\Umathchar\"1\"2\"2211$}\\showbox0\n"
                       "\\setbox0\\hbox{$\\Umathaccent\"0\"2\"302{\\x}$}\\showbox0\n"
                       "\\setbox0\\hbox{$\\Umathaccent\"0\"2\"302{\\x\\x\\x\\x}$}\\showbox0\n"
                       "\\setbox0\\hbox{$\\left\\Udelimiter 4 2 \"28 \\vrule height 40pt depth 40pt\\right.$}"
                       "\\showbox0\n"
                       "\\setbox0\\hbox{$\\Uradical\"2\"221A{\\x}$}\\showbox0\n";
    auto r = ovtest::run_lists(body);
    ASSERT_EQ(r.exit_code, 1) << r.out << r.err;
    std::vector<std::string> boxes;
    for (std::size_t at = r.log.find("> \\box"); at != std::string::npos; at = r.log.find("> \\box", at + 1))
        boxes.push_back(ovtest::box_display(r.log, at));
    ASSERT_EQ(boxes.size(), 6u) << r.log;
    EXPECT_EQ(r.log.find("! Math formula deleted"), std::string::npos) << r.log;

    // Display operator: another glyph, at least 5/4 as tall.
    std::string text_op = first_match(boxes[0], R"(\\m glyph#(\d+))");
    std::string display_op = first_match(boxes[1], R"(\\m glyph#(\d+))");
    ASSERT_FALSE(text_op.empty()) << boxes[0];
    EXPECT_NE(text_op, display_op) << boxes[1];
    auto total = [](const std::string &box) {
        std::smatch m;
        std::regex re(R"(^> \\box0=\n\\hbox\(([-0-9.]+)\+([-0-9.]+)\))");
        return std::regex_search(box, m, re) ? std::stod(m[1]) + std::stod(m[2]) : -1.0;
    };
    EXPECT_GE(total(boxes[1]), 1.25 * total(boxes[0]) - 1e-4) << boxes[0] << boxes[1];

    // A wider accent over the wider nucleus.
    std::string narrow = first_match(boxes[2], R"(shifted [-0-9.]+\n\.\.\.\\m glyph#(\d+))");
    std::string wide = first_match(boxes[3], R"(shifted [-0-9.]+\n\.\.\.\\m glyph#(\d+))");
    ASSERT_FALSE(narrow.empty()) << boxes[2];
    EXPECT_NE(narrow, wide) << boxes[3];

    // 40pt above and below the baseline around an axis a: an assembly of
    // exactly 2 x (40pt + a), its overlaps stretched, centred on the axis,
    // so that its top is 40pt + 2a high.
    EXPECT_TRUE(ovtest::contains_in_order(boxes[4], {"..\\vbox(", ", glue set ", ", shifted 40.0", "\\glue -"}))
        << boxes[4];
    std::string height = first_match(boxes[4], R"(\.\.\\vbox\(([0-9.]+)\+0\.0\))");
    std::string top = first_match(boxes[4], R"(^> \\box0=\n\\hbox\(([0-9.]+)\+)");
    ASSERT_FALSE(height.empty()) << boxes[4];
    EXPECT_NEAR(std::stod(height), std::stod(top) + 40.0, 2e-5) << boxes[4];

    // The radical sign's height is the thickness of the rule over x.
    std::string sign = first_match(boxes[5], R"(\.\.\\vbox\(([0-9.]+)\+[0-9.]+\)x[0-9.]+, shifted)");
    std::string rule = first_match(boxes[5], R"(\\rule\(([0-9.]+)\+0\.0\)x\*)");
    ASSERT_FALSE(sign.empty()) << boxes[5];
    EXPECT_EQ(sign, rule) << boxes[5];
}

} // namespace
