// The sfnt container and table readers on small fonts built here table by
// table (so each case states its bytes), and truncated or corrupt real fonts
// converted end to end: they must end in the converter's message, never in
// a crash.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "fonts_engine_harness.hpp"
#include "fonts_native_harness.hpp"

#include "fonts/sfnt.h"
#include "fonts/tt_cmap.h"
#include "fonts/tt_glyf.h"
#include "fonts/tt_post.h"
#include "fonts/tt_table.h"
#include "pdf/pdfobj.h"

namespace {

using fonttest::run_in_engine;
using xdvtest::Bytes;

// Appends values in big-endian order, the byte order of sfnt files. Each appender returns the
// object itself, so a table can be written as one chain of calls in field order.
struct Be {
  Bytes b;
  // Keeps only the low 16 bits, since the casts drop anything higher. u32 therefore has to split
  // its value into two halves first.
  Be &u16(uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
    return *this;
  }
  Be &u32(uint32_t v) {
    u16(v >> 16);
    return u16(v & 0xffff);
  }
  Be &raw(const std::string &s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
};

// An sfnt file with the tables in tag order.
Bytes make_sfnt(const std::map<std::string, Bytes> &tables, uint32_t version = 0x00010000) {
  Be f;
  // The three search fields are left at 0, as are the checksums in the directory below, so these
  // fonts load only if the readers do not insist on correct values there.
  f.u32(version).u16(static_cast<uint32_t>(tables.size())).u16(0).u16(0).u16(0);
  // Table data starts after the 12-byte header and one 16-byte directory entry per table, so with
  // four tables the first one lies at 76.
  uint32_t offset = 12 + 16 * static_cast<uint32_t>(tables.size());
  Bytes data;
  for (const auto &[tag, bytes] : tables) {
    // The offset is taken before the table's bytes are appended, so it marks the table's start.
    // The length is the unpadded size.
    f.raw(tag)
        .u32(0)
        .u32(offset + static_cast<uint32_t>(data.size()))
        .u32(static_cast<uint32_t>(bytes.size()));
    data.insert(data.end(), bytes.begin(), bytes.end());
    // Padding relative to data also aligns the file offsets, because 12 + 16 * n is itself a
    // multiple of 4. A 5-byte table takes up 8 bytes here but is still listed as 5.
    while (data.size() % 4)
      data.push_back(0);
  }
  f.b.insert(f.b.end(), data.begin(), data.end());
  return f.b;
}

// The source holds four tables but only aaaa, bbbb and cccc are asked for, so the output must be a
// new, smaller font with its own directory, offsets and search fields, not a copy of the input.
TEST(fonts_sfnt_container, font_file_offsets_padding_and_search_fields) {
  Bytes font = make_sfnt(
      {{"aaaa", Bytes(5, 1)}, {"bbbb", Bytes(8, 2)}, {"cccc", Bytes(3, 3)}, {"dddd", Bytes(4, 4)}});
  xdvtest::MemoryHooks hooks;
  hooks.memory.files["t.ttf"] = std::make_shared<const Bytes>(font);
  Bytes out;
  double length1 = 0;
  // Both start at values other than the expected ones, so a run that never assigns them cannot
  // pass.
  int missing_required = 0, missing_optional = 1;
  auto run = run_in_engine(hooks, [&] {
    pdf_obj_reset_global_state();
    ov_input_handle h = ovstub_input_open("t.ttf", OV_INPUT_FORMAT_TRUETYPE, 0);
    sfnt *s = sfnt_open(h);
    sfnt_read_table_directory(s, 0);
    sfnt_require_table(s, "aaaa", 1);
    sfnt_require_table(s, "bbbb", 1);
    sfnt_require_table(s, "cccc", 1);
    // The repeated request must not add a second copy: numTables is still expected to be 3.
    sfnt_require_table(s, "cccc", 1);
    missing_required = sfnt_require_table(s, "zzzz", 1);
    missing_optional = sfnt_require_table(s, "yyyy", 0);
    pdf_obj *stream = sfnt_create_FontFile_stream(s);
    const uint8_t *p = static_cast<const uint8_t *>(pdf_stream_dataptr(stream));
    // The pointer leads into the stream object, so the bytes are copied out before the object is
    // released.
    out.assign(p, p + pdf_stream_length(stream));
    length1 = pdf_number_value(pdf_lookup_dict(pdf_stream_dict(stream), "Length1"));
    pdf_release_obj(stream);
    sfnt_close(s);
    ovstub_input_close(h);
  });
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(missing_required, -1);
  EXPECT_EQ(missing_optional, 0);
  // Header and three entries take 12 + 48 = 60 bytes, aaaa with padding 8, bbbb 8 and cccc 3,
  // which makes 79.
  ASSERT_EQ(out.size(), 79u);
  EXPECT_EQ(length1, 79);
  auto u16 = [&](size_t at) { return (out[at] << 8) | out[at + 1]; };
  auto u32 = [&](size_t at) { return (uint32_t(u16(at)) << 16) | uint32_t(u16(at + 2)); };
  EXPECT_EQ(u16(4), 3);   // numTables
  // The largest power of two not above 3 tables is 2, giving 2 * 16 = 32. Its logarithm is 1, and
  // 3 * 16 - 32 leaves 16.
  EXPECT_EQ(u16(6), 32);  // searchRange
  EXPECT_EQ(u16(8), 1);   // entrySelector
  EXPECT_EQ(u16(10), 16); // rangeShift
  // Directory entries start at 12, 28 and 44, and the offset field is 8 bytes into each. The data
  // follows at 60, 60 + 8 = 68 and 68 + 8 = 76.
  EXPECT_EQ(u32(12 + 8), 60u);
  EXPECT_EQ(u32(28 + 8), 68u);
  EXPECT_EQ(u32(44 + 8), 76u);
  EXPECT_EQ(Bytes(out.begin() + 65, out.begin() + 68), Bytes(3, 0));
  // The last byte is still cccc's own content, so no padding follows the final table.
  EXPECT_EQ(out[78], 3);
}

Bytes cmap_table() {
  // (3,1) format 4: 'A'..'C' -> 10..12 by delta; 0xFFFF end segment with
  // range offset 0xFFFF. (3,10) format 12: U+1F600..U+1F602 -> 40..42.
  Be f4;
  // The length 32 covers the 14 bytes of this line and the 18 bytes of segment arrays below. The 4
  // is twice the segment count.
  f4.u16(4).u16(32).u16(0).u16(4).u16(0).u16(0).u16(0);
  f4.u16(0x43).u16(0xffff).u16(0).u16(0x41).u16(0xffff);
  // The delta works modulo 65536: 10 - 0x41 is stored as 0xffc9, and 0x43 + 0xffc9 = 0x1000c wraps
  // to glyph 12. In the end segment 0xffff + 1 wraps to 0.
  f4.u16(uint16_t(10 - 0x41)).u16(1);
  f4.u16(0).u16(0xffff);
  Be f12;
  f12.u16(12).u16(0).u32(28).u32(0).u32(1).u32(0x1f600).u32(0x1f602).u32(40);
  Be t;
  // The header and two 8-byte records fill 20 bytes, so the format 4 subtable starts at 20 and the
  // format 12 one at 20 + 32 = 52.
  t.u16(0).u16(2).u16(3).u16(1).u32(20).u16(3).u16(10).u32(20 + static_cast<uint32_t>(f4.b.size()));
  t.b.insert(t.b.end(), f4.b.begin(), f4.b.end());
  t.b.insert(t.b.end(), f12.b.begin(), f12.b.end());
  return t.b;
}

TEST(fonts_sfnt_cmap, format4_and_format12_lookups) {
  xdvtest::MemoryHooks hooks;
  hooks.memory.files["t.ttf"] = std::make_shared<const Bytes>(make_sfnt({{"cmap", cmap_table()}}));
  std::vector<int> got;
  bool mac_absent = false;
  auto run = run_in_engine(hooks, [&] {
    ov_input_handle h = ovstub_input_open("t.ttf", OV_INPUT_FORMAT_TRUETYPE, 0);
    sfnt *s = sfnt_open(h);
    sfnt_read_table_directory(s, 0);
    tt_cmap *c4 = tt_cmap_read(s, 3, 1);
    tt_cmap *c12 = tt_cmap_read(s, 3, 10);
    tt_cmap *mac = tt_cmap_read(s, 1, 0);
    mac_absent = mac == nullptr;
    // First and last code of the segment, the code just after it, the end segment whose range
    // offset leads far outside the subtable, and a code too large for 16 bits. The last three must
    // all give glyph 0.
    for (uint32_t code : {0x41u, 0x43u, 0x44u, 0xffffu, 0x10000u})
      got.push_back(c4 ? tt_cmap_lookup(c4, code) : -1);
    for (uint32_t code : {0x1f601u, 0x1f603u})
      got.push_back(c12 ? tt_cmap_lookup(c12, code) : -1);
    tt_cmap_release(c4);
    tt_cmap_release(c12);
    sfnt_close(s);
    ovstub_input_close(h);
  });
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(mac_absent);
  EXPECT_EQ(got, (std::vector<int>{10, 12, 0, 0, 0, 41, 0}));
}

TEST(fonts_sfnt_cmap, counts_past_the_table_are_refused) {
  // format 12 claiming 100 million groups in a 40-byte subtable
  Be f12;
  // A length of 40 leaves room for (40 - 16) / 12 = 2 groups, while 100 million would need 1.2 GB.
  // The reader has to compare the count with the available data before relying on it.
  f12.u16(12).u16(0).u32(40).u32(0).u32(100000000).u32(0x41).u32(0x41).u32(5);
  Be t;
  t.u16(0).u16(1).u16(3).u16(10).u32(12);
  t.b.insert(t.b.end(), f12.b.begin(), f12.b.end());
  xdvtest::MemoryHooks hooks;
  hooks.memory.files["t.ttf"] = std::make_shared<const Bytes>(make_sfnt({{"cmap", t.b}}));
  bool refused = false;
  auto run = run_in_engine(hooks, [&] {
    ov_input_handle h = ovstub_input_open("t.ttf", OV_INPUT_FORMAT_TRUETYPE, 0);
    sfnt *s = sfnt_open(h);
    sfnt_read_table_directory(s, 0);
    tt_cmap *c = tt_cmap_read(s, 3, 10);
    refused = c == nullptr;
    // In the expected case c is null, so this also runs the release on a null pointer.
    tt_cmap_release(c);
    sfnt_close(s);
    ovstub_input_close(h);
  });
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(refused);
}

TEST(fonts_sfnt_post, version_1_and_3_names) {
  Be v1, v3;
  v1.u32(0x00010000).u32(0).u16(0).u16(0).u32(0).u32(0).u32(0).u32(0).u32(0);
  v3.u32(0x00030000).u32(0xfff38000).u16(0).u16(0).u32(1).u32(0).u32(0).u32(0).u32(0);
  std::vector<int> got;
  int32_t angle = 0;
  for (const Bytes &post : {v1.b, v3.b}) {
    xdvtest::MemoryHooks hooks;
    hooks.memory.files["t.ttf"] = std::make_shared<const Bytes>(make_sfnt({{"post", post}}));
    auto run = run_in_engine(hooks, [&] {
      ov_input_handle h = ovstub_input_open("t.ttf", OV_INPUT_FORMAT_TRUETYPE, 0);
      sfnt *s = sfnt_open(h);
      sfnt_read_table_directory(s, 0);
      post_record *p = tt_read_post_table(s);
      got.push_back(tt_lookup_post_table(p, "space"));
      got.push_back(tt_lookup_post_table(p, "A"));
      // The standard Macintosh order has 258 names, numbered 0 to 257, so 258 is the first index
      // without one and must give null for version 1 too.
      char *name = tt_get_glyphname(p, 258);
      got.push_back(name ? 1 : 0);
      free(name);
      // Each pass overwrites the angle, so the check after the loop sees the version 3 font:
      // 0xfff38000 as a signed value is -819200, and -819200 / 65536 = -12.5.
      angle = static_cast<int32_t>(p->italicAngle);
      tt_release_post_table(p);
      sfnt_close(s);
      ovstub_input_close(h);
    });
    ASSERT_TRUE(run.ok) << run.error;
  }
  // Version 1 implies the standard order, where space is 3 and A is 36. Version 3 carries no
  // names, so its lookups fall back to 0.
  EXPECT_EQ(got, (std::vector<int>{3, 36, 0, 0, 0, 0}));
  EXPECT_EQ(angle / 65536.0, -12.5);
}

TEST(fonts_sfnt_glyf, composite_glyph_referring_to_itself_terminates) {
  // Two glyphs: 0 a composite of glyph 0 (itself), 1 a composite of 1.
  Be glyf;
  for (int g = 0; g < 2; g++)
    glyf.u16(0xffff).u16(0).u16(0).u16(100).u16(100).u16(0x0002).u16(g).u16(0);
  Be loca;
  // The short loca format stores offsets divided by two: each glyph is 16 bytes long, so the
  // entries are 0, 8 and 16. The head table below selects this format with its second to last
  // field.
  loca.u16(0).u16(8).u16(16);
  Be head;
  head.u32(0x10000).u32(0).u32(0).u32(0x5f0f3cf5).u16(0).u16(1000);
  for (int i = 0; i < 16; i++)
    head.b.push_back(0);
  head.u16(0).u16(0).u16(100).u16(100).u16(0).u16(8).u16(2).u16(0).u16(0);
  Be hhea;
  hhea.u32(0x10000).u16(800).u16(0xff38).u16(0).u16(500);
  for (int i = 0; i < 11; i++)
    hhea.u16(0);
  hhea.u16(2);
  Be maxp;
  maxp.u32(0x10000).u16(2);
  for (int i = 0; i < 13; i++)
    maxp.u16(0);
  Be hmtx;
  hmtx.u16(500).u16(0).u16(600).u16(0);
  xdvtest::MemoryHooks hooks;
  hooks.memory.files["t.ttf"] = std::make_shared<const Bytes>(make_sfnt({{"glyf", glyf.b},
                                                                         {"head", head.b},
                                                                         {"hhea", hhea.b},
                                                                         {"hmtx", hmtx.b},
                                                                         {"loca", loca.b},
                                                                         {"maxp", maxp.b}}));
  int count = 0, last = 0;
  auto run = run_in_engine(hooks, [&] {
    ov_input_handle h = ovstub_input_open("t.ttf", OV_INPUT_FORMAT_TRUETYPE, 0);
    sfnt *s = sfnt_open(h);
    sfnt_read_table_directory(s, 0);
    glyph_set *g = tt_build_init();
    // Puts glyph 1 into the set under new id 5. Its only component is glyph 1 again, so following
    // components must notice that the glyph is already there.
    tt_add_glyph(g, 1, 5);
    tt_build_tables(s, g);
    count = g->count;
    last = g->last_new_id;
    tt_build_finish(g);
    sfnt_close(s);
    ovstub_input_close(h);
  });
  ASSERT_TRUE(run.ok) << run.error;
  // Were the self reference given a fresh id on each visit, the count and the last id would both
  // keep growing.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(last, 5);
}

// Real fonts cut short or with a table pointing past the end of the file.
TEST(fonts_sfnt_corrupt, damaged_native_fonts_end_with_a_message) {
  Bytes dejavu = fonttest::load_font("DejaVuSans.ttf");
  Bytes lm = fonttest::load_font("lmroman10-regular.otf");
  if (dejavu.empty() || lm.empty())
    GTEST_SKIP() << "fonts not found";
  struct Case {
    const char *what;
    const char *name;
    Bytes font;
  };
  std::vector<Case> cases;
  // 3000 bytes hold the header and a directory of up to 186 entries, so the directory can still be
  // read while table data further on is gone.
  cases.push_back(
      {"truncated TrueType", "DejaVuSans.ttf", Bytes(dejavu.begin(), dejavu.begin() + 3000)});
  cases.push_back(
      {"truncated OpenType", "lmroman10-regular.otf", Bytes(lm.begin(), lm.begin() + 3000)});
  Bytes bad_offsets = dejavu;
  // every table offset of the directory made to point past the end
  uint16_t n = uint16_t((bad_offsets[4] << 8) | bad_offsets[5]);
  for (uint16_t i = 0; i < n; i++) {
    // Entry i starts at 12 + 16 * i and its offset field is 8 bytes in. Setting the top byte to
    // 0x7f makes each offset at least 0x7f000000, about 2.1 billion.
    size_t at = 12 + 16 * size_t(i) + 8;
    bad_offsets[at] = 0x7f;
  }
  cases.push_back({"offsets past the end", "DejaVuSans.ttf", bad_offsets});
  Bytes huge_tables = dejavu;
  huge_tables[5] = 0xff; // numTables 0x??ff
  // With both bytes set the count is 65535, whose directory alone would take 12 + 16 * 65535 =
  // 1048572 bytes.
  huge_tables[4] = 0xff;
  cases.push_back({"huge table count", "DejaVuSans.ttf", huge_tables});
  for (const auto &c : cases) {
    xdvtest::XdvBuilder x;
    x.define_native_font(1, c.name);
    x.bop().inline_font_defs().fnt(1).glyphs(100000, {0, 50000}, {3, 4}).eop();
    xdvtest::ConvertOptions options;
    // The damaged bytes are supplied under the same name that the page's font definition uses, so
    // the conversion picks them up.
    options.files[c.name] = c.font;
    auto r = xdvtest::convert(x.finish(), options);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_FALSE(r.error.empty()) << c.what;
  }
}

} // namespace
