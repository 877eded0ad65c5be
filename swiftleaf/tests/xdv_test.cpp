// The XDV stream reader over small hand-built streams, TFM widths from real
// TFM files, colours, font stems, settings, sheets and the xdvcmp command.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "records/xdv.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Writes XDV commands byte by byte.
struct Xdv {
    std::vector<uint8_t> b;
    // Appends the low `n` bytes of `v`, highest first, the byte order of DVI numbers. Signed
    // values are cast to uint32_t by the callers and so go out in two's complement.
    void u(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; i--) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void pre() {
        b.push_back(247), b.push_back(7);
        u(25400000, 4), u(473628672, 4), u(1000, 4);
        // The comment's length, which must match the eight characters that follow or the reader
        // would lose its place.
        b.push_back(8);
        for (char c : std::string("orvanite")) b.push_back(static_cast<uint8_t>(c));
    }
    void bop() {
        b.push_back(139);
        // Ten page counters of zero, then the pointer to the previous page. It is -1 on every
        // page, so the pages are not linked backwards and can be found only by reading forward.
        for (int i = 0; i < 11; i++) u(i == 10 ? 0xFFFFFFFF : 0, 4);
    }
    void eop() { b.push_back(140); }
    // The name's length goes into one byte, so `file` must stay under 256 characters. `size` is in
    // scaled points, 65536 to the point.
    void native_def(uint32_t number, const std::string& file, int32_t size) {
        b.push_back(252), u(number, 4), u(static_cast<uint32_t>(size), 4), u(0, 2);
        b.push_back(static_cast<uint8_t>(file.size()));
        for (char c : file) b.push_back(static_cast<uint8_t>(c));
        u(0, 4);
    }
    // The short form of font selection, with the number inside the opcode: it reaches from font 0
    // to 63, and a larger number would turn into another command.
    void font(uint32_t n) { b.push_back(static_cast<uint8_t>(171 + n)); }
    // The layout is all positions first, then all glyph ids, hence two loops over the same list.
    // Each pair is a horizontal offset from the start of the run and an id; the vertical offset is
    // always 0.
    void glyphs(int32_t advance, const std::vector<std::pair<int32_t, uint16_t>>& g) {
        b.push_back(253), u(static_cast<uint32_t>(advance), 4), u(g.size(), 2);
        for (auto& [x, id] : g) u(static_cast<uint32_t>(x), 4), u(0, 4);
        for (auto& [x, id] : g) u(id, 2);
    }
    // One length byte again, so a special holds at most 255 characters.
    void special(const std::string& s) {
        b.push_back(239), b.push_back(static_cast<uint8_t>(s.size()));
        for (char c : s) b.push_back(static_cast<uint8_t>(c));
    }
    void right(int32_t d) { b.push_back(146), u(static_cast<uint32_t>(d), 4); }
    // A view into `b`, not a copy: appending to the stream afterwards may leave it dangling.
    std::span<const uint8_t> span() const { return b; }
};

// One inch in scaled points, 72.27 * 65536 rounded. DVI positions start an inch in from the page's
// edge, so a glyph at offset 0 is expected at this x.
constexpr int32_t kInch = 4736287;

// The stream most tests share: two red glyphs on the first page, one black glyph moved right by a
// point on the second. Font 1 is defined before the first page and selected anew on each. The
// stream stops after the last page, with no postamble.
Xdv two_pages() {
    Xdv x;
    x.pre();
    x.native_def(1, "[lmroman10-regular.otf]", 10 << 16);
    x.bop();
    x.font(1);
    x.special("color push rgb 1 0 0");
    x.glyphs(100, {{0, 36}, {50, 37}});
    x.special("color pop");
    x.eop();
    x.bop();
    x.font(1);
    x.right(65536);
    x.glyphs(0, {{0, 38}});
    x.eop();
    return x;
}

TEST(XdvReader, decodes_glyphs_colours_and_specials) {
    records::FontStore store(nullptr);
    Xdv x = two_pages();
    records::Reader r;
    r.feed(x.span(), store);
    ASSERT_EQ(r.pages().size(), 2u);
    ASSERT_EQ(r.fonts().size(), 1u);
    EXPECT_EQ(r.fonts()[0].stem, "lmroman10-regular");
    EXPECT_TRUE(r.fonts()[0].native);
    const auto& g = r.pages()[0].glyphs;
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0].x, kInch);
    // The second glyph stands at its own offset of 50; the run's advance of 100 plays no part
    // within the run.
    EXPECT_EQ(g[1].x, kInch + 50);
    EXPECT_EQ(g[0].color, 0xFF0000u);
    // The colour specials are kept in the page's list even though they have also been applied to
    // the glyphs.
    EXPECT_EQ(r.pages()[0].specials.size(), 2u);
    // The position starts over with the page: had the first page's advance carried on, this would
    // be 100 more.
    EXPECT_EQ(r.pages()[1].glyphs[0].x, kInch + 65536);
    EXPECT_EQ(r.pages()[1].glyphs[0].color, 0u);
}

TEST(XdvReader, feeding_in_pieces_matches_feeding_at_once) {
    records::FontStore store(nullptr);
    Xdv x = two_pages();
    records::Reader whole;
    whole.feed(x.span(), store);
    for (std::size_t cut = 1; cut < x.b.size(); cut += 7) {
        records::Reader r;
        r.feed(x.span().subspan(0, cut), store);
        // The second call passes the whole stream again, not the remainder: the reader goes on
        // from what it has already taken in. Cuts seven bytes apart fall in the preamble, in the
        // font definition and inside pages.
        r.feed(x.span(), store);
        EXPECT_EQ(r.hashes(), whole.hashes()) << cut;
        EXPECT_EQ(r.starts(), whole.starts()) << cut;
        EXPECT_EQ(r.pages().size(), 2u);
    }
    // A stream one byte short of the last end-of-page commits one page.
    records::Reader short_one;
    short_one.feed(x.span().subspan(0, x.b.size() - 1), store);
    EXPECT_EQ(short_one.pages().size(), 1u);
    // Truncating to page 1 and feeding again gives the same hashes.
    records::Reader r;
    r.feed(x.span(), store);
    // Asking to keep more pages than there are changes nothing.
    r.truncate(5);
    EXPECT_EQ(r.pages().size(), 2u);
    r.truncate(1);
    EXPECT_EQ(r.pages().size(), 1u);
    r.feed(x.span(), store);
    EXPECT_EQ(r.hashes(), whole.hashes());
    // A change on page 0 changes both chained hashes.
    Xdv y = two_pages();
    // This byte belongs to the distance of the second page's move to the right: 65536 becomes
    // 65792, which shifts that page's glyph by 256 units.
    y.b[y.b.size() - 20] ^= 1;
    records::Reader other;
    other.feed(y.span(), store);
    ASSERT_EQ(other.hashes().size(), 2u);
    EXPECT_NE(other.hashes()[1], whole.hashes()[1]);
}

// Pages fed again after a truncation may give a font number to another
// font than the dropped pages did: their glyphs belong to the new one.
TEST(XdvReader, a_number_defined_again_after_a_truncation_names_the_new_font) {
    records::FontStore store(nullptr);
    // The streams agree byte for byte up to the second page, where font 2 is defined. That shared
    // start is what allows the second stream to be fed after truncating to one page.
    auto stream = [](const std::string& second) {
        Xdv x;
        x.pre();
        x.native_def(1, "[lmroman10-regular.otf]", 10 << 16);
        x.bop();
        x.font(1);
        x.glyphs(100, {{0, 36}});
        x.eop();
        x.bop();
        x.native_def(2, second, 12 << 16);
        x.font(2);
        x.glyphs(100, {{0, 37}});
        x.eop();
        return x;
    };
    Xdv bold = stream("[lmroman10-bold.otf]"), italic = stream("[lmroman10-italic.otf]");
    records::Reader r;
    r.feed(bold.span(), store);
    r.truncate(1);
    r.feed(italic.span(), store);
    ASSERT_EQ(r.pages().size(), 2u);
    const records::XGlyph& g = r.pages()[1].glyphs.at(0);
    // A glyph's font is an index into fonts(), not the number used in the stream, so it is checked
    // before use.
    ASSERT_LT(g.font, r.fonts().size());
    EXPECT_EQ(r.fonts()[g.font].stem, "lmroman10-italic");
    // A reader that never saw the bold stream sets the standard for the resumed one.
    records::Reader fresh;
    fresh.feed(italic.span(), store);
    EXPECT_TRUE(records::page_marks(r.pages(), r.fonts(), std::nullopt) ==
                records::page_marks(fresh.pages(), fresh.fonts(), std::nullopt));
}

TEST(XdvReader, scale_specials_make_scaled_fonts) {
    records::FontStore store(nullptr);
    Xdv x;
    x.pre();
    x.native_def(1, "f.otf", 10 << 16);
    x.bop();
    x.font(1);
    x.special("x:scale 2 2");
    x.glyphs(0, {{0, 1}});
    x.special("x:scale 2 3");
    x.eop();
    records::Reader r;
    r.feed(x.span(), store);
    // The stream defines one font; the second entry is that font at twice its size, 20 points for
    // 10. The later scale special, with unequal factors and no glyphs after it, adds no entry.
    ASSERT_EQ(r.fonts().size(), 2u);
    EXPECT_EQ(r.fonts()[1].size, 20 << 16);
    EXPECT_EQ(r.pages()[0].glyphs[0].font, 1u);
}

TEST(XdvReader, colours_stems_and_settings) {
    EXPECT_EQ(records::xdv::color({"rgb", "1", "0", "0"}), 0xFF0000u);
    // Half of 255 is 127.5, which is rounded up to 128, or 0x80, in all three channels.
    EXPECT_EQ(records::xdv::color({"0.5"}), 0x808080u);
    EXPECT_EQ(records::xdv::color({"cmyk", "0", "0", "0", "1"}), 0u);
    // A list that fits no known form gives black. The hsb values below would be pure red if that
    // model were read, so 0 shows the same fallback.
    EXPECT_EQ(records::xdv::color({"1", "2"}), 0u);
    EXPECT_EQ(records::xdv::color({"hsb", "1", "1", "1"}), 0u);
    EXPECT_EQ(records::xdv::font_stem("[/Fonts/Some Font.otf]:mapping=tex-text"), "Some Font");
    EXPECT_EQ(records::xdv::font_stem("\"cmr10.tfm\""), "cmr10");
    for (const char* yes : {" x:papersize a4", "papersize=a4", "pdf: pagesize", "pdf:pagesize width 10cm"})
        EXPECT_TRUE(records::xdv::setting(yes)) << yes;
    EXPECT_FALSE(records::xdv::setting("pdf:dest (x)"));
    // Sizes one scaled point apart share a key, so a rounding difference does not make two glyphs
    // differ; the glyph id still tells them apart.
    EXPECT_EQ(records::xdv::glyph_key({"f", 655360, true}, 5), records::xdv::glyph_key({"f", 655361, true}, 5));
    EXPECT_NE(records::xdv::glyph_key({"f", 655360, true}, 5), records::xdv::glyph_key({"f", 655360, true}, 6));
}

TEST(XdvReader, sheets_carry_page_bytes_fonts_and_settings) {
    records::FontStore store(nullptr);
    Xdv x = two_pages();
    records::Reader r;
    r.feed(x.span(), store);
    EXPECT_TRUE(r.sheets(x.span(), 0).empty());
    // Asking for five sheets of a two-page stream gives the two there are, each holding its page
    // from the opening byte 139 to the closing 140.
    auto sheets = r.sheets(x.span(), 5);
    ASSERT_EQ(sheets.size(), 2u);
    EXPECT_EQ(sheets[0].bytes.front(), 139);
    EXPECT_EQ(sheets[0].bytes.back(), 140);
    EXPECT_FALSE(sheets[0].fonts.empty());
    EXPECT_EQ(sheets[0].setting, sheets[1].setting);
    Xdv m = two_pages();
    // Takes off the last end-of-page byte so that the special lands inside the second page, then
    // closes the page again.
    m.b.pop_back();
    m.special("pdf:mapfile x.map");
    m.eop();
    records::Reader rm;
    rm.feed(m.span(), store);
    auto ms = rm.sheets(m.span(), 5);
    ASSERT_EQ(ms.size(), 2u);
    // The map file special stands on the second page, yet the first sheet is the one checked: it
    // loses its font list and its setting changes.
    EXPECT_TRUE(ms[0].fonts.empty());
    EXPECT_NE(ms[0].setting, sheets[0].setting);
}

TEST(Tfm, widths_scale_like_tex) {
    const char* texdata = std::getenv("ORVANITE_TEXDATA");
    if (!texdata) GTEST_SKIP();
    std::ifstream in(fs::path(texdata) / "cmr10.tfm", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto t10 = records::Tfm::parse(bytes, 655360);
    ASSERT_TRUE(t10);
    EXPECT_EQ(t10->widths[std::size_t{'A'}], 491521); // 7.5pt as TeX scales it
    // A size of 0 stands for the font's design size, 10 points for cmr10, so the widths match
    // those at 655360.
    auto design = records::Tfm::parse(bytes, 0);
    ASSERT_TRUE(design);
    EXPECT_EQ(design->widths[std::size_t{'A'}], t10->widths[std::size_t{'A'}]);
    EXPECT_EQ(t10->widths[200], 0);
    // Cut files are refused: the first 24 bytes hold just the table lengths, and a file four bytes
    // short no longer has the length it declares. The last size, 2048 points, is the first that
    // TeX does not allow.
    EXPECT_FALSE(records::Tfm::parse(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 24), 655360));
    EXPECT_FALSE(records::Tfm::parse(std::vector<uint8_t>(bytes.begin(), bytes.end() - 4), 655360));
    EXPECT_FALSE(records::Tfm::parse(bytes, 134217728));
}

TEST(XdvCompare, reports_moved_glyphs) {
    fs::path dir = test_support::fresh_dir("xdvcmp");
    Xdv a = two_pages(), b;
    b.pre();
    b.native_def(1, "[lmroman10-regular.otf]", 10 << 16);
    b.bop();
    b.font(1);
    b.special("color push rgb 1 0 0");
    // The second glyph is three points further right than in `a`, and `b` has no second page. One
    // glyph therefore stays identical, and the totals are 2 + 1 against 2.
    b.glyphs(100, {{0, 36}, {50 + 3 * 65536, 37}});
    b.special("color pop");
    b.eop();
    // The stream object is a temporary, closed at the end of the statement, so the file is
    // complete before the command reads it.
    std::ofstream(dir / "a.xdv", std::ios::binary).write(reinterpret_cast<const char*>(a.b.data()), a.b.size());
    std::ofstream(dir / "b.xdv", std::ios::binary).write(reinterpret_cast<const char*>(b.b.data()), b.b.size());
    std::string prog = std::string(ORVANITE_BINARY_DIR) + "/swiftleaf/swiftleaf";
    std::string cmd = "'" + prog + "' xdvcmp '" + (dir / "a.xdv").string() + "' '" + (dir / "b.xdv").string() + "' >'" +
                      (dir / "out").string() + "' 2>'" + (dir / "err").string() + "'";
    // Differences are reported in the output and not by the status, which is 0 here; a missing
    // argument, tried below, must give another status.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream out(dir / "out"), err(dir / "err");
    std::string o((std::istreambuf_iterator<char>(out)), {}), e((std::istreambuf_iterator<char>(err)), {});
    EXPECT_EQ(o, "pages 2 / 1, glyphs 3 / 2, identical 1\n");
    EXPECT_NE(e.find("nearest Some((3.0, 0.0))"), std::string::npos) << e;
    EXPECT_NE(e.find("p1 "), std::string::npos) << e;
    std::string usage = "'" + prog + "' xdvcmp only-one 2>/dev/null";
    EXPECT_NE(WEXITSTATUS(std::system(usage.c_str())), 0);
    fs::remove_all(dir);
}

} // namespace
