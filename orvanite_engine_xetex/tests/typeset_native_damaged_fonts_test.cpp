// Native fonts whose files are damaged in ways that still load: the engine
// must keep every length it takes from such a font a TeX dimension and go
// on. The damaged fonts are made here from a font of the TeX data
// directory by patching single table fields, the way the native-font fuzz
// target damages them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "typeset_lists_harness.h"

namespace {

using ovtest::run_lists;
using ovtest::unwrapped;

uint32_t be32(const std::vector<uint8_t> &b, size_t at)
{
    return (uint32_t) b[at] << 24 | (uint32_t) b[at + 1] << 16 | (uint32_t) b[at + 2] << 8 | b[at + 3];
}

// The offset of an sfnt table, 0 when the font has none.
size_t table_offset(const std::vector<uint8_t> &font, const char *tag)
{
    size_t tables = (size_t) font[4] << 8 | font[5];
    for (size_t k = 0; k < tables; k++) {
        size_t entry = 12 + 16 * k;
        if (entry + 16 <= font.size() && std::string(font.begin() + entry, font.begin() + entry + 4) == tag)
            return be32(font, entry + 8);
    }
    return 0;
}

void put_be(std::vector<uint8_t> &font, size_t at, uint32_t value, int bytes)
{
    for (int k = 0; k < bytes; k++)
        font[at + k] = (uint8_t) (value >> (8 * (bytes - 1 - k)));
}

TEST(NativeDamagedFonts, absurd_lengths_stop_at_maxdimen)
{
    REQUIRE_TEXDATA();
    std::vector<uint8_t> font = ovtest::read_bytes(ovtest::texdata_dir() + "/DejaVuSansMono.ttf");
    ASSERT_GT(font.size(), 1000u);
    size_t head = table_offset(font, "head"), post = table_offset(font, "post");
    ASSERT_NE(head, 0u);
    ASSERT_NE(post, 0u);
    // 16 units per em make every glyph 128 times its size (a word of 26
    // letters is some 20,000pt wide), and an italic angle of 90 degrees has
    // an infinite slant.
    put_be(font, head + 18, 16, 2);
    put_be(font, post + 4, 90u << 16, 4);
    auto r = run_lists("\\font\\x=\"[huge.ttf]\" at 10pt \\x "
                       "\\setbox0\\hbox{abcdefghijklmnopqrstuvwxyz}\\setbox1\\hbox{\\XeTeXglyph 70}"
                       "\\message{[wd:\\the\\wd0][slant:\\the\\fontdimen1\\x][glyph:\\the\\wd1]}",
                       {{"huge.ttf", font}});
    std::string log = unwrapped(r.log);
    EXPECT_EQ(r.exit_code, 0) << r.log;
    EXPECT_NE(log.find("[wd:16383.99998pt][slant:-16383.99998pt][glyph:770.625pt]"), std::string::npos) << log;
}

} // namespace
