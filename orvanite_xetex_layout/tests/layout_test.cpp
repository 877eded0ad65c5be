// The layout library inside an engine run: fonts read through the run's
// providers, shaping compared with HarfBuzz's own OpenType functions on the
// same file, the font manager over the system's installed fonts, and the
// caches.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <hb-ot.h>
#include <hb.h>

#include "orvanite/bridge.h"
#include "orvanite/bridge_state.hpp"
#include "orvanite/io.hpp"
#include "orvanite/status.hpp"
#include "orvanite/xetex_layout.h"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Gives an empty path when the variable is unset, which the fixture turns into a skip.
fs::path texdata() {
    const char* d = std::getenv("ORVANITE_TEXDATA");
    return d ? fs::path(d) : fs::path();
}

// Supplies the engine run with files from the given directories, searched through one stack in the
// order they were passed.
class Hooks final : public orvanite::DriverHooks {
public:
    explicit Hooks(std::vector<fs::path> dirs) {
        for (auto& d : dirs) fs_.push_back(std::make_unique<orvanite::FilesystemIo>(d, false, true));
        std::vector<orvanite::IoProvider*> order;
        // The stack receives raw pointers. They stay valid because each provider is allocated
        // separately, whatever the vector does with its own storage.
        for (auto& p : fs_) order.push_back(p.get());
        stack_ = std::make_unique<orvanite::IoStack>(order);
    }
    orvanite::IoProvider& io() override { return *stack_; }

private:
    // Declared before stack_ so that it is destroyed after it; the stack points into these
    // providers.
    std::vector<std::unique_ptr<orvanite::FilesystemIo>> fs_;
    std::unique_ptr<orvanite::IoStack> stack_;
};

// Runs `body` as an engine run would: with a registered bridge state and
// the abort path's jump target set. False when the body aborted.
bool in_engine_run(const std::vector<fs::path>& dirs, const std::function<void()>& body) {
    Hooks hooks(dirs);
    orvanite::NoopStatusBackend status;
    orvanite::CoreBridgeLauncher launcher(hooks, status);
    bool completed = false;
    auto r = launcher.with_global_lock([&](orvanite::CoreBridgeState& state) -> orvanite::Expected<int> {
        jmp_buf* target = ovbc_global_engine_enter(orvanite::to_c(state));
        // setjmp returns 0 when first called and runs the body. An abort jumps back here with a
        // nonzero value, skipping the body's remainder and leaving completed false.
        if (setjmp(*target) == 0) {
            // A failed ASSERT inside the body merely returns from it, so completed still becomes
            // true; the failure is recorded by GoogleTest rather than by this function's result.
            body();
            completed = true;
        }
        ovbc_global_engine_exit();
        return 0;
    });
    (void)r;
    // Runs after an abort as well, so fonts registered in one test, or a busy flag left set, do
    // not reach the next.
    destroy_font_manager();
    return completed;
}

std::vector<uint16_t> utf16(const std::u16string& s) { return std::vector<uint16_t>(s.begin(), s.end()); }

// Tests on this fixture need the Latin Modern file and are skipped, not failed, where it is
// absent.
class Layout : public ::testing::Test {
protected:
    void SetUp() override {
        if (texdata().empty() || !fs::exists(texdata() / "lmroman10-regular.otf"))
            GTEST_SKIP() << "ORVANITE_TEXDATA with Latin Modern is needed";
    }
};

TEST_F(Layout, shapes_like_harfbuzz_on_the_same_file) {
    const std::u16string text = u"office affine AVA Wörter";
    fs::path file = texdata() / "lmroman10-regular.otf";
    // Reference: HarfBuzz's own OpenType functions on the file, in design units.
    hb_blob_t* blob = hb_blob_create_from_file(file.c_str());
    hb_face_t* face = hb_face_create(blob, 0);
    hb_font_t* ref = hb_font_create(face);
    unsigned upem = hb_face_get_upem(face);
    // With the scale equal to the units per em, HarfBuzz reports plain design units. The
    // comparisons below turn them into points at size 10: in a 1000 unit face an advance of 500 is
    // 5 points.
    hb_font_set_scale(ref, upem, upem);
    hb_buffer_t* buf = hb_buffer_create();
    hb_buffer_add_utf16(buf, reinterpret_cast<const uint16_t*>(text.data()), static_cast<int>(text.size()), 0, -1);
    // Sets direction, script and language from the text; hb_shape needs a direction, so this comes
    // after the text is added and before shaping.
    hb_buffer_guess_segment_properties(buf);
    hb_shape(ref, buf, nullptr, 0);
    unsigned n_ref = 0;
    hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n_ref);
    hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n_ref);

    ASSERT_TRUE(in_engine_run({texdata()}, [&] {
        // Sizes are passed as 16.16 fixed point, so 10 << 16 is ten points. The name is given
        // without its extension, unlike in the metrics test.
        XeTeXFont font = createFontFromFile("lmroman10-regular", 0, 10 << 16);
        ASSERT_NE(font, nullptr);
        EXPECT_FLOAT_EQ(ovxl_font_get_point_size(font), 10.0f);
        EXPECT_NEAR(getDesignSize(font), 10.0, 0.05);
        XeTeXLayoutEngine engine =
            createLayoutEngine(font, HB_TAG('l', 'a', 't', 'n'), nullptr, nullptr, 0, nullptr, 0, 1.0f, 0.0f, 0.0f);
        auto chars = utf16(text);
        int n =
            layoutChars(engine, chars.data(), 0, static_cast<int>(chars.size()), static_cast<int>(chars.size()), false);
        // Must stop the body on a mismatch, because the loop below indexes the reference arrays
        // with the engine's glyph count.
        ASSERT_EQ(static_cast<unsigned>(n), n_ref);
        EXPECT_LT(n, static_cast<int>(text.size())); // the ffi and ff ligatures
        EXPECT_TRUE(usingOpenType(engine));
        std::vector<uint32_t> glyphs(n);
        std::vector<float> adv(n);
        // One entry more than there are glyphs: the last holds the pen position after the final
        // glyph, checked after the loop.
        std::vector<FloatPoint> p(n + 1);
        getGlyphs(engine, glyphs.data());
        getGlyphAdvances(engine, adv.data());
        getGlyphPositions(engine, p.data());
        // The pen is summed in design units and scaled at each comparison, so rounding in the
        // conversion does not build up along the line.
        double x = 0;
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(glyphs[i], info[i].codepoint) << i;
            EXPECT_NEAR(adv[i], pos[i].x_advance * 10.0 / upem, 1e-4) << i;
            // The offset shifts only this glyph. The pen itself moves by the advance alone.
            EXPECT_NEAR(p[i].x, (x + pos[i].x_offset) * 10.0 / upem, 1e-3) << i;
            x += pos[i].x_advance;
        }
        EXPECT_NEAR(p[n].x, x * 10.0 / upem, 1e-3);
        deleteLayoutEngine(engine);
    }));
    // Freed only now because info and pos point into the buffer and are read inside the run.
    hb_buffer_destroy(buf);
    hb_font_destroy(ref);
    hb_face_destroy(face);
    hb_blob_destroy(blob);
}

// Characters the font maps and characters it does not, in several blocks of
// the map's cache and past the last code point, each asked twice: the second
// answer comes from what the first kept.
TEST_F(Layout, maps_characters_as_the_fonts_own_map_does) {
    fs::path file = texdata() / "lmroman10-regular.otf";
    hb_blob_t* blob = hb_blob_create_from_file(file.c_str());
    hb_face_t* face = hb_face_create(blob, 0);
    hb_font_t* ref = hb_font_create(face);
    const std::vector<uint32_t> chars{'A', 'z', 0, 0xFF, 0x100, 0x1FF, 0x2013, 0xFB01, 0xFFFD,
                                      0x1D400, 0x10FFFF, 0x110000, 0xFFFFFFFF, 'A', 0x2013};
    ASSERT_TRUE(in_engine_run({texdata()}, [&] {
        XeTeXFont font = createFontFromFile("lmroman10-regular", 0, 10 << 16);
        ASSERT_NE(font, nullptr);
        XeTeXLayoutEngine engine =
            createLayoutEngine(font, HB_TAG('l', 'a', 't', 'n'), nullptr, nullptr, 0, nullptr, 0, 1.0f, 0.0f, 0.0f);
        int mapped = 0;
        for (int round = 0; round < 2; round++)
            for (uint32_t c : chars) {
                // Glyph 0 stands for a missing character, so it is the answer expected for code
                // points the font does not map.
                hb_codepoint_t expected = 0;
                hb_font_get_nominal_glyph(ref, c, &expected);
                EXPECT_EQ(mapCharToGlyph(engine, c), expected) << std::hex << c << " round " << round;
                mapped += expected != 0;
            }
        // Counts list entries over both rounds, repeats included, so ten means at least five
        // mapped entries in a round.
        EXPECT_GE(mapped, 10); // the test asks for glyphs the font has, not only absent ones
        deleteLayoutEngine(engine);
    }));
    hb_font_destroy(ref);
    hb_face_destroy(face);
    hb_blob_destroy(blob);
}

TEST_F(Layout, extend_and_slant_transform_positions_and_metrics) {
    ASSERT_TRUE(in_engine_run({texdata()}, [&] {
        XeTeXFont plain = createFontFromFile("lmroman10-regular.otf", 0, 10 << 16);
        XeTeXFont wide = createFontFromFile("lmroman10-regular.otf", 0, 10 << 16);
        ASSERT_TRUE(plain && wide);
        XeTeXLayoutEngine a = createLayoutEngine(plain, 0, nullptr, nullptr, 0, nullptr, 0, 1.0f, 0.0f, 0.0f);
        // Differs from the first engine by a colour, an extend factor of 1.5 and a slant of 0.2;
        // the expectations below derive its results from those of the plain one.
        XeTeXLayoutEngine b = createLayoutEngine(wide, 0, nullptr, nullptr, 0, nullptr, 0x123456, 1.5f, 0.2f, 0.0f);
        auto chars = utf16(u"Hx");
        layoutChars(a, chars.data(), 0, 2, 2, false);
        layoutChars(b, chars.data(), 0, 2, 2, false);
        // Two glyphs plus the closing pen position.
        FloatPoint pa[3], pb[3];
        getGlyphPositions(a, pa);
        getGlyphPositions(b, pb);
        // The expected x is stretched by 1.5 and then sheared by 0.2 times y. On the baseline,
        // where y is 0, only the stretch shows.
        for (int i = 0; i < 3; i++) EXPECT_NEAR(pb[i].x, pa[i].x * 1.5f - pa[i].y * 0.2f, 1e-4);
        uint32_t gid = mapCharToGlyph(a, 'H');
        EXPECT_NE(gid, 0u);
        EXPECT_NEAR(getGlyphWidthFromEngine(b, gid), 1.5f * getGlyphWidthFromEngine(a, gid), 1e-4);
        // Both start at -1, a value the checks reject, so an output that was not written fails.
        // Each call passes null for the other output to show that either may be omitted.
        float h = -1, d = -1;
        getGlyphHeightDepth(a, gid, nullptr, &d);
        EXPECT_NEAR(d, 0.0f, 0.05f);
        getGlyphHeightDepth(a, gid, &h, nullptr);
        EXPECT_GT(h, 6.0f);
        EXPECT_EQ(getRgbValue(b), 0x123456u);
        EXPECT_EQ(getDefaultDirection(a), 0xFE);
        // The glyph past the end of the face measures nothing.
        EXPECT_EQ(getGlyphWidth(plain, 60000), 0.0f);
        int len = -1;
        const char* name = getGlyphName(plain, static_cast<uint16_t>(gid), &len);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, "H");
        EXPECT_EQ(len, 1);
        // The name returned by getGlyphName is handed back here once the checks have read it.
        freeGlyphName(const_cast<char*>(name));
        EXPECT_EQ(getSlant(plain), 0);
        EXPECT_GT(countScripts(plain), 0u);
        uint32_t latn = HB_TAG('l', 'a', 't', 'n');
        unsigned nf = countFeatures(plain, latn, 0);
        EXPECT_GT(nf, 0u);
        EXPECT_NE(getIndFeature(plain, latn, 0, nf - 1), 0u);
        // Valid indexes run from 0 to nf - 1; the first one past the end must answer 0 rather than
        // a tag.
        EXPECT_EQ(getIndFeature(plain, latn, 0, nf), 0u);
        // An unknown language must report no features of its own, although the script's default
        // has some.
        EXPECT_EQ(countFeatures(plain, latn, HB_TAG('X', 'X', 'X', ' ')), 0u);
        // No Graphite tables: every Graphite query answers nothing.
        EXPECT_EQ(countGraphiteFeatures(a), 0u);
        EXPECT_EQ(findGraphiteFeatureNamed(a, "smcp", 4), -1);
        EXPECT_FALSE(initGraphiteBreaking(a, chars.data(), 2));
        EXPECT_EQ(findNextGraphiteBreak(a), -1);
        // The fonts given to the engines get no deleteFont of their own here, unlike the font in
        // the FontManager test, which has no engine.
        deleteLayoutEngine(a);
        deleteLayoutEngine(b);
    }));
}

// A font that can't be loaded must come back as null with the run still completing; an abort would
// make in_engine_run return false.
TEST_F(Layout, broken_or_missing_font_files_load_as_nothing) {
    fs::path dir = test_support::fresh_dir("ovxl");
    std::ifstream in(texdata() / "lmroman10-regular.otf", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // run opens it. The first 300 bytes keep the font's beginning but lose most of its data.
    std::ofstream(dir / "cut.otf", std::ios::binary) << bytes.substr(0, 300);
    // Repeated 0x7F bytes match no font signature, so this covers a file that is wrong from its
    // first byte.
    std::ofstream(dir / "junk.ttf", std::ios::binary) << std::string(4096, '\x7f');
    ASSERT_TRUE(in_engine_run({dir}, [&] {
        EXPECT_EQ(createFontFromFile("nosuchfont.otf", 0, 10 << 16), nullptr);
        EXPECT_EQ(createFontFromFile("cut.otf", 0, 10 << 16), nullptr);
        EXPECT_EQ(createFontFromFile("junk", 0, 10 << 16), nullptr);
    }));
    fs::remove_all(dir);
}

// Uses the fonts installed on the system and is skipped where DejaVu is not at its usual Debian
// path.
TEST(FontManager, finds_installed_fonts_by_name_and_variant) {
    bool have_dejavu = fs::exists("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    if (!have_dejavu) GTEST_SKIP() << "DejaVu fonts are not installed";
    ASSERT_TRUE(in_engine_run({fs::path("/")}, [&] {
        PlatformFontRef ref = findFontByName("DejaVu Sans", nullptr, -1);
        ASSERT_NE(ref, nullptr);
        EXPECT_STREQ(getFullName(ref), "DejaVu Sans");
        // The reset value of 10 points, since no design size from the font replaced it.
        EXPECT_EQ(get_loaded_font_design_size(), 0xA0000);
        // An array rather than a string literal, because find_font writes a terminator into it.
        char variant[] = "B/OT";
        PlatformFontRef bold = findFontByName("DejaVu Sans", variant, -1);
        ASSERT_NE(bold, nullptr);
        EXPECT_STREQ(getFullName(bold), "DejaVu Sans Bold");
        EXPECT_EQ(variant[0], '\0');
        EXPECT_EQ(getReqEngine(), 'O');
        // Family-style through the hyphen split, and the PostScript name.
        PlatformFontRef ps = findFontByName("DejaVuSans-Bold", nullptr, -1);
        ASSERT_NE(ps, nullptr);
        EXPECT_STREQ(getFullName(ps), "DejaVu Sans Bold");
        std::string desc = ovxl_platfont_get_desc(ref);
        EXPECT_NE(desc.find("DejaVuSans"), std::string::npos) << desc;
        XeTeXFont font = createFont(ref, 12 << 16);
        ASSERT_NE(font, nullptr);
        EXPECT_FLOAT_EQ(ovxl_font_get_point_size(font), 12.0f);
        deleteFont(font);
        // An unknown name goes through both passes, including the system search, before it yields
        // null.
        EXPECT_EQ(findFontByName("No Such Font Family 123", nullptr, -1), nullptr);
        // A failed lookup resets the design size too, so this reads 10 points again.
        EXPECT_EQ(get_loaded_font_design_size(), 0xA0000);
        // Each successful findFontByName returned a reference of its own, so each is released
        // once, before the run drops the manager.
        for (PlatformFontRef r : {ref, bold, ps}) ovxl_platfont_release(r);
    }));
}

// Runs without an engine run, since these calls work on the caches alone.
TEST(Caches, keep_boxes_and_protrusion_codes_by_key) {
    GlyphBBox box{1, 2, 3, 4}, out{0, 0, 0, 0};
    cacheGlyphBBox(5, 36, &box);
    EXPECT_EQ(getCachedGlyphBBox(5, 36, &out), 1);
    EXPECT_EQ(out.xMax, 3);
    // This lookup and the next change one part of the key each, showing that both font and glyph
    // must match. A miss returns 0.
    EXPECT_EQ(getCachedGlyphBBox(5, 37, &out), 0);
    EXPECT_EQ(getCachedGlyphBBox(6, 36, &out), 0);
    GlyphBBox second{9, 9, 9, 9};
    // Storing under an existing key must replace the old box, so the next read gives 9 instead of
    // 1.
    cacheGlyphBBox(5, 36, &second);
    getCachedGlyphBBox(5, 36, &out);
    EXPECT_EQ(out.xMin, 9);
    set_cp_code(3, 'A', 0, 250);
    EXPECT_EQ(get_cp_code(3, 'A', 0), 250);
    // Changing the side, and then the font, must give 0, the answer for a code that was not set.
    EXPECT_EQ(get_cp_code(3, 'A', 1), 0);
    EXPECT_EQ(get_cp_code(4, 'A', 0), 0);
}

} // namespace
