// Native fonts in the engine: loading OpenType files from the bundle and
// installed fonts by name, feature strings, font parameters, the
// \XeTeX... queries, TECkit mappings, bad font files, and native words in
// the XDV file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "typeset_lists_harness.h"
#include "typeset_output_xdv_reader.h"

namespace {

using ovtest::run_lists;
using ovtest::unwrapped;

// The brackets ask for a font file by name instead of an installed font. The space at the end
// finishes the size, so that a test can append its own input directly.
const char *kLm = "\\font\\lm=\"[lmroman10-regular.otf]\" at 10pt ";

// Most comparisons are made by TeX itself and reported as a labelled \message, so that the test
// only has to look for short strings and needn't parse dimensions.
TEST(NativeFonts, loads_bundle_fonts_with_parameters_and_queries)
{
    REQUIRE_TEXDATA();
    // \dimen0 is twice the 10pt width less the 20pt width, and passes between -2sp and 2sp, both
    // excluded, which allows a rounding difference of 1sp either way. \XeTeXcharglyph asks the
    // current font, hence the \lm before it.
    auto r = run_lists(std::string(kLm) +
                       "\\font\\lmb=\"[lmroman10-regular.otf]\" at 10pt "
                       "\\font\\big=\"[lmroman10-regular.otf]\" at 20pt "
                       "\\font\\nl=\"[lmroman10-regular.otf]:-liga\" at 10pt "
                       "\\setbox0\\hbox{\\lm office}\\setbox1\\hbox{\\big office}\\setbox2\\hbox{\\nl office}"
                       "\\message{[same:\\ifx\\lm\\lmb yes\\else no\\fi]}"
                       "\\message{[space:\\the\\fontdimen2\\lm][quad:\\the\\fontdimen6\\lm]}"
                       "\\dimen0=2\\wd0 \\advance\\dimen0-\\wd1 "
                       "\\message{[double:\\ifdim\\dimen0<2sp \\ifdim\\dimen0>-2sp yes\\fi\\fi]}"
                       "\\message{[liga:\\ifdim\\wd2=\\wd0 same\\else different\\fi]}"
                       "\\message{[glyphs:\\the\\XeTeXcountglyphs\\lm][type:\\the\\XeTeXfonttype\\lm]}"
                       "\\lm\\message{[A:\\the\\XeTeXcharglyph`A][surrogate:\\the\\XeTeXcharglyph\"D800]}"
                       "\\message{[scripts:\\the\\XeTeXOTcountscripts\\lm][name:\\fontname\\lm]}"
                       "\\message{[glyph1:\\XeTeXglyphname\\lm 1][noglyph:\\XeTeXglyphname\\lm 65535]}"
                       "\\showbox0");
    std::string log = unwrapped(r.log);
    EXPECT_EQ(r.exit_code, 1) << r.log; // \showbox counts as an error
    // Loading the same file at the same size twice has to give one internal font, or \ifx would
    // tell the two identifiers apart.
    EXPECT_NE(log.find("[same:yes]"), std::string::npos);
    // At 10pt the quad is the full size and the word space 0.333 of it.
    EXPECT_NE(log.find("[space:3.33pt][quad:10.0pt]"), std::string::npos) << log;
    EXPECT_NE(log.find("[double:yes]"), std::string::npos) << log;
    // The word "office" is chosen for its ffi: switching off liga sets the letters separately and
    // changes the width.
    EXPECT_NE(log.find("[liga:different]"), std::string::npos) << log;
    // This count and the glyph name below belong to the lmroman10 file in the TeX data and change
    // if that file does.
    EXPECT_NE(log.find("[glyphs:821]"), std::string::npos) << log;
    EXPECT_NE(log.find("[type:2]"), std::string::npos) << log;
    // Glyph 0 stands for a missing character, so A must have another number, while the surrogate
    // "D800 is no character and has to give 0.
    EXPECT_EQ(log.find("[A:0]"), std::string::npos);
    EXPECT_NE(log.find("[surrogate:0]"), std::string::npos);
    EXPECT_NE(log.find("[scripts:3]"), std::string::npos);
    // A glyph number past the font's glyphs has no name (and ends nothing).
    EXPECT_NE(log.find("[glyph1:acute.dup][noglyph:]"), std::string::npos) << log;
    // The size feature makes the design size 10.0375pt, so the name shows the size.
    EXPECT_NE(log.find("[name:\"[lmroman10-regular.otf]\" at 10.0pt]"), std::string::npos) << log;
    // One native word, shown under the font's last identifier.
    EXPECT_NE(r.log.find(".\\lmb office\n"), std::string::npos) << r.log;
}

// Each font name carries a different mix: \a has a valid eight-digit colour, an unknown word and a
// known feature; \b has a colour of only five digits; \c has a number with a stray letter after
// it.
TEST(NativeFonts, feature_strings_warn_about_what_they_do_not_know)
{
    REQUIRE_TEXDATA();
    auto r = run_lists("\\font\\a=\"[lmroman10-regular.otf]:color=FF000080;nosuch;+kern\" at 10pt "
                       "\\font\\b=\"[lmroman10-regular.otf]:color=FF000\" at 10pt "
                       "\\font\\c=\"[lmroman10-regular.otf]:extend=1.2x;slant=0.2\" at 10pt "
                       // Requested shapers are kept for the whole process, and given back at its end.
                       "\\font\\o=\"[lmroman10-regular.otf]/OT:shaper=ot\" at 10pt \\setbox2\\hbox{\\o Hi}"
                       "\\setbox0\\hbox{\\a Hi}\\setbox1\\hbox{\\c Hi}"
                       "\\message{[ext:\\ifdim\\wd1>\\wd0 wider\\else same\\fi]}");
    std::string log = unwrapped(r.log);
    // Unknown features are only warnings: the fonts still load and the exit code stays 0.
    EXPECT_EQ(r.exit_code, 0) << r.log;
    // The message quotes the whole font name with its feature string, not just the part that is
    // unknown.
    EXPECT_NE(log.find("Unknown feature `nosuch' in font `[lmroman10-regular.otf]:color=FF000080;nosuch;+kern'."),
              std::string::npos)
        << log;
    // A malformed colour is reported as an unknown feature, with its value.
    EXPECT_NE(log.find("Unknown feature `color=FF000'"), std::string::npos) << log;
    EXPECT_EQ(log.find("Unknown feature `+kern'"), std::string::npos);
    // The x after 1.2 doesn't keep the extension from being applied: "Hi" comes out wider in \c
    // than in \a.
    EXPECT_NE(log.find("[ext:wider]"), std::string::npos) << log;
}

// Both boxes use the same mapped font, so only the input differs: ASCII quotes and hyphens in one,
// the characters they should become in the other. Four carets take exactly four hex digits, so in
// ^^^^201ca the last a is the letter, though it could be a digit. On a mismatch the message shows
// both widths.
TEST(NativeFonts, tex_text_mapping_makes_quotes_and_dashes)
{
    REQUIRE_TEXDATA();
    auto r = run_lists("\\font\\m=\"[lmroman10-regular.otf]:mapping=tex-text\" at 10pt "
                       "\\setbox0\\hbox{\\m ``a''---b}\\setbox1\\hbox{\\m ^^^^201ca^^^^201d^^^^2014b}"
                       "\\message{[map:\\ifdim\\wd0=\\wd1 same\\else\\the\\wd0/\\the\\wd1\\fi]}");
    EXPECT_NE(unwrapped(r.log).find("[map:same]"), std::string::npos) << r.log;
}

TEST(NativeFonts, missing_and_broken_font_files_are_tex_errors)
{
    REQUIRE_TEXDATA();
    std::vector<uint8_t> font = ovtest::read_bytes(ovtest::texdata_dir() + "/lmroman10-regular.otf");
    // Keeps the first 2000 bytes, so the file is found and begins like a font, but is not whole.
    // The font has to be at least that long.
    std::vector<uint8_t> cut(font.begin(), font.begin() + 2000);
    // All three \font lines fail in one run; [alive] comes after them and is only printed if the
    // engine went on.
    auto r = run_lists("\\font\\x=\"[nosuchfont.otf]\" at 10pt \\font\\y=\"[cut.otf]\" at 10pt "
                       "\\font\\z=\"No Such Installed Font\" at 10pt \\message{[alive]}",
                       {{"cut.otf", cut}});
    std::string log = unwrapped(r.log);
    EXPECT_EQ(r.exit_code, 1) << r.log;
    EXPECT_NE(
        log.find("! Font \\x=[nosuchfont.otf] at 10.0pt not loadable: Metric (TFM) file or installed font not found."),
        std::string::npos)
        << log;
    // Only the start of the message is checked here, so the reason given may change. The name in
    // the next check is quoted because it contains spaces.
    EXPECT_NE(log.find("! Font \\y=[cut.otf] at 10.0pt not loadable"), std::string::npos);
    EXPECT_NE(log.find("! Font \\z=\"No Such Installed Font\" at 10.0pt not loadable"), std::string::npos);
    EXPECT_NE(log.find("[alive]"), std::string::npos);
}

// The /B after the name asks for the bold face, which \fontname then reports under its own full
// name. No size follows the names, as \fontname adds one only when it differs from the design
// size.
TEST(NativeFonts, installed_fonts_load_by_name)
{
    REQUIRE_TEXDATA();
    if (!std::filesystem::exists("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"))
        GTEST_SKIP();
    auto r = run_lists("\\font\\d=\"DejaVu Sans\" at 10pt \\font\\db=\"DejaVu Sans/B\" at 10pt "
                       "\\message{[d:\\fontname\\d][db:\\fontname\\db]}");
    std::string log = unwrapped(r.log);
    EXPECT_NE(log.find("[d:\"DejaVu Sans\"][db:\"DejaVu Sans Bold\"]"), std::string::npos) << log;
}

// TeX tries to hyphenate only words that follow glue, so \hskip0pt comes before the first word. A
// line width of 1pt then forces a break at each point the patterns allow: hy-phen-ation, whose
// first piece has just the two letters \lefthyphenmin requires. INITEX has no patterns until
// hyphen is read.
TEST(NativeFonts, native_words_are_hyphenated_between_their_punctuation)
{
    REQUIRE_TEXDATA();
    auto r = run_lists(std::string("\\input hyphen ") + kLm +
                       "\\hyphenchar\\lm=`- \\lefthyphenmin=2 \\righthyphenmin=3 "
                       "\\setbox0\\vbox{\\hsize=1pt \\lm \\hskip0pt (hyphenation),}\\showbox0");
    // The parenthesis, the letters and the closing punctuation become
    // separate words; only the letters get discretionaries, and each line
    // broken at one ends with its hyphen, joined again to the pieces of
    // the word the line holds.
    std::string want = "..\\lm (hy-\n..\\glue(\\rightskip)";
    // These searches need the line ends, so they use the log as it was written. The two dots place
    // the word inside a line of the vbox, and the \rightskip after it shows that the line ends
    // there.
    EXPECT_NE(r.log.find(want), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("..\\lm phen-\n..\\glue(\\rightskip)"), std::string::npos);
    // The last piece has no hyphen and gets its closing punctuation back.
    EXPECT_NE(r.log.find("..\\lm ation),\n"), std::string::npos);
}

TEST(NativeFonts, native_words_reach_the_xdv_file)
{
    REQUIRE_TEXDATA();
    auto r = run_lists(std::string(kLm) + "\\shipout\\hbox{\\lm Hello}");
    // Nothing is shown with \showbox here, so unlike in the first test the exit code has to be 0.
    ASSERT_EQ(r.exit_code, 0) << r.log;
    std::ifstream in(r.dir / "job.xdv", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    xdvtest::File f = xdvtest::decode(bytes);
    ASSERT_TRUE(f.error.empty()) << f.error;
    ASSERT_EQ(f.pages.size(), 1u);
    bool font_def = false, glyphs = false;
    // Codes 252 and 253 are XDV's additions to DVI for defining a native font and for setting an
    // array of glyphs. Both have to occur among the operations of the page itself; their order and
    // contents are not checked.
    for (const auto &op : f.pages[0].ops) {
        if (op.code == 252)
            font_def = true;
        if (op.code == 253)
            glyphs = true;
    }
    EXPECT_TRUE(font_def);
    EXPECT_TRUE(glyphs);
}

} // namespace
