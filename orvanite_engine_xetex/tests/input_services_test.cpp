/* The small services that need no engine run: PDF dates, pool strings to
 * UTF-8, and the font keys and fingerprints carried between passes. They
 * work on the engine's process-wide tables, which each test sets up and
 * restores around itself. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "orvanite/xetex_layout.h"
#include "xetex/xetex.h"

namespace {

TEST(input_services, formats_pdf_dates_in_utc)
{
    char buf[40];
    makepdftime(1709647629, buf); // 2024-03-05T14:07:09Z
    EXPECT_STREQ(buf, "D:20240305140709Z");
    makepdftime(0, buf);
    EXPECT_STREQ(buf, "D:19700101000000Z");
}

// A small pool: string 65536 holds the given units.
struct PoolFixture {
    uint16_t *saved_pool = str_pool;
    int32_t *saved_start = str_start;
    int32_t saved_ptr = str_ptr;
    uint16_t units[8] = {};
    int32_t starts[3] = {};
    explicit PoolFixture(std::initializer_list<uint16_t> text)
    {
        int32_t n = 0;
        for (uint16_t u : text)
            units[n++] = u;
        starts[0] = 0;
        starts[1] = n;
        starts[2] = n;
        str_pool = units;
        str_start = starts;
        str_ptr = 65537;
    }
    ~PoolFixture()
    {
        str_pool = saved_pool;
        str_start = saved_start;
        str_ptr = saved_ptr;
    }
};

TEST(input_services, converts_pool_strings_to_utf8)
{
    struct Case {
        std::initializer_list<uint16_t> units;
        std::string utf8;
    };
    const Case cases[] = {
        {{'a', 0xE9, 0x4E00}, "a\xC3\xA9\xE4\xB8\x80"},
        {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        // An unpaired high surrogate takes the next unit with it.
        {{0xD800, 'A', 'b'},
         "\xEF\xBF\xBD"
         "b"},
        // A lone low surrogate is encoded like any other unit.
        {{0xDC00}, "\xED\xB0\x80"},
    };
    for (const auto &c : cases) {
        PoolFixture pool(c.units);
        char *s = gettexstring(65536);
        EXPECT_EQ(std::string(s), c.utf8);
        free(s);
    }
    char *single = gettexstring('x'); // single characters are not pool strings
    EXPECT_STREQ(single, "");
    free(single);
}

// Four fonts whose names are all empty: identities differ by size and kind.
struct FontFixture {
    int32_t *saved_name = font_name, *saved_area = font_area, *saved_size = font_size;
    int32_t names[9001] = {}, areas[9001] = {}, sizes[9001] = {};
    FontFixture()
    {
        font_name = names;
        font_area = areas;
        font_size = sizes;
    }
    ~FontFixture()
    {
        font_name = saved_name;
        font_area = saved_area;
        font_size = saved_size;
    }
};

TEST(input_services, font_keys_are_font_numbers_unless_carried)
{
    auto fixture = std::make_unique<FontFixture>();
    fixture->sizes[1] = 10 * 65536 + 101;
    fixture->sizes[2] = 12 * 65536 + 101;
    fixture->areas[2] = 0xFFFE;

    cross_pass_run_start();
    EXPECT_EQ(font_cache_key(1), 1);
    EXPECT_EQ(font_cache_key(2), 2);
    uint64_t after_two = font_fingerprint;
    EXPECT_EQ(font_cache_key(2), 2);
    EXPECT_EQ(font_fingerprint, after_two) << "a key is mixed in once per run";

    // The same fonts in the same order give the same fingerprint.
    cross_pass_run_start();
    font_cache_key(1);
    font_cache_key(2);
    EXPECT_EQ(font_fingerprint, after_two);

    // Carried keys: the fonts come back in the other order; an identity of
    // the last pass keeps its key, a new identity gets its index + 9000.
    carry_keys_next = true;
    cross_pass_run_start();
    fixture->sizes[3] = fixture->sizes[1];
    fixture->sizes[4] = fixture->sizes[2];
    fixture->areas[4] = 0xFFFE;
    fixture->sizes[5] = 20 * 65536 + 101;
    fixture->areas[6] = 0;
    fixture->sizes[6] = fixture->sizes[2]; // same size as font 2, but a TFM font
    EXPECT_EQ(font_cache_key(4), 2);
    EXPECT_EQ(font_cache_key(3), 1);
    EXPECT_GE(font_cache_key(5), 9000);
    EXPECT_GE(font_cache_key(6), 9000);
    EXPECT_NE(font_cache_key(5), font_cache_key(6));
    EXPECT_FALSE(carry_keys_next) << "the request is used up by the run";

    cross_pass_run_start();
    EXPECT_EQ(font_cache_key(5), 5);
}

// A key that is a font number names another font once fonts load in
// another order: a run with such keys finds nothing cached by the runs
// before it, while a run with carried keys finds what they cached.
TEST(input_services, runs_keyed_by_font_number_drop_the_keyed_caches)
{
    GlyphBBox box{0, -1, 5, 7}, out{0, 0, 0, 0};
    for (bool carried : {true, false}) {
        cross_pass_run_start();
        cacheGlyphBBox(60, 27, &box);
        set_cp_code(60, 'A', 0, 50);
        carry_keys_next = carried;
        cross_pass_run_start();
        EXPECT_EQ(getCachedGlyphBBox(60, 27, &out), carried ? 1 : 0) << carried;
        EXPECT_EQ(get_cp_code(60, 'A', 0), carried ? 50 : 0) << carried;
    }
}

TEST(input_services, protrusion_fingerprint_depends_on_every_field)
{
    cross_pass_run_start();
    cross_pass_note_cp_code(1, 'a', 0, 100);
    uint64_t one = cp_fingerprint;
    EXPECT_NE(one, 0u);
    const int variants[][4] = {{2, 'a', 0, 100}, {1, 'b', 0, 100}, {1, 'a', 1, 100}, {1, 'a', 0, 101}};
    for (const auto &v : variants) {
        cross_pass_run_start();
        cross_pass_note_cp_code(v[0], v[1], v[2], v[3]);
        EXPECT_NE(cp_fingerprint, one);
    }
}

} // namespace
