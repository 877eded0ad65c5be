// Font maps, glyph names, encodings, UTF conversions, subfont definitions,
// subset tags and the bitmap-font refusal, each on small inputs whose
// expected results are worked out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fonts_harness.hpp"
#include "pdfgfx_harness.hpp"
#if defined(ORVANITE_LSAN)
#include <sanitizer/lsan_interface.h>
#endif
#include "src/fonts/agl.h"
#include "src/fonts/fontmap.h"
#include "src/fonts/pdfencoding.h"
#include "src/fonts/pdffont.h"
#include "src/fonts/subfont.h"
#include "src/fonts/unicode.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Many of these runs end in a fatal error on purpose: what the aborted frames
// held is unreachable afterwards by the nature of the abort path.
pdfgfx::RunResult run(pdfgfx::TestIo &io, const std::function<void()> &fn) {
#if defined(ORVANITE_LSAN)
  // Allocations made by this thread until __lsan_enable are left out of the leak report, so the
  // two calls must stay paired around the run.
  __lsan_disable();
#endif
  auto r = pdfgfx::run_engine(io, [&] {
    // Sets the quiet level to 0 within each run, before fn, because the tests look for the
    // warnings through r.warned.
    shut_up(0);
    fn();
  });
#if defined(ORVANITE_LSAN)
  __lsan_enable();
#endif
  return r;
}

// A result of -2 means that the run ended before the line was read; -1 is the parser's own refusal
// and 0 its success.
struct Parsed {
  int result = -2;
  std::string font, enc, collection, map_name;
  fontmap_options opt{};
};

// A format of -1 reads the line as a dvips line and 1 as a vuredudi line. An aborted run is not
// reported here; it shows only as a result of -2.
Parsed parse_line(const std::string &line, int format) {
  Parsed p;
  pdfgfx::TestIo io;
  run(io, [&] {
    fontmap_record rec;
    pdf_init_fontmap_record(&rec);
    p.result = pdf_read_fontmap_line(&rec, line.c_str(), (int)line.size(), format);
    // Null fields become empty strings, and the copies are made before the record is cleared.
    p.font = rec.font_name ? rec.font_name : "";
    p.enc = rec.enc_name ? rec.enc_name : "";
    p.collection = rec.opt.collection_text ? rec.opt.collection_text : "";
    p.map_name = rec.map_name ? rec.map_name : "";
    // This copies the members as they are, pointers included, and the record is cleared next.
    // Callers should take only plain values such as index, flags or slant from opt and read the
    // collection from p.collection.
    p.opt = rec.opt;
    pdf_clear_fontmap_record(&rec);
  });
  return p;
}

} // namespace

TEST(fonts_map, dvips_lines_give_the_file_the_encoding_and_the_transformation) {
  // With neither a file nor a standard font name on the line, the font is the map key itself.
  auto two = parse_line("cmr10 CMR10", -1);
  EXPECT_EQ(two.result, 0);
  EXPECT_EQ(two.font, "cmr10");
  // Both files are marked with the same <, and the .enc one becomes the encoding and the .pfb one
  // the font, whatever their order of use in the quoted part.
  auto files =
      parse_line("ptmr8r Times-Roman \"TeXBase1Encoding ReEncodeFont\" <8r.enc <utmr8a.pfb", -1);
  EXPECT_EQ(files.font, "utmr8a.pfb");
  EXPECT_EQ(files.enc, "8r.enc");
  EXPECT_EQ(files.map_name, "ptmr8r");
  // Each number comes before its operator, as in PostScript, so .167 belongs to SlantFont and 0.9
  // to ExtendFont.
  auto slanted =
      parse_line("ptmro8r Times-Roman \".167 SlantFont 0.9 ExtendFont\" <utmr8a.pfb", -1);
  EXPECT_DOUBLE_EQ(slanted.opt.slant, 0.167);
  EXPECT_DOUBLE_EQ(slanted.opt.extend, 0.9);
  // Runs of spaces and the bare number 99 between the font name and the quoted part are passed
  // over.
  auto flags = parse_line("pcrr8g   Courier  99 \"groffencoding ReEncodeFont\" <groff.enc", -1);
  EXPECT_EQ(flags.result, 0);
  EXPECT_EQ(flags.enc, "groff.enc");
  EXPECT_EQ(parse_line("bad Bad <a.pfb ?", -1).result, -1);
  // A line without a font file that names a standard PDF font uses it by
  // name; a file, when given, wins; other names keep the map key.
  struct Row {
    const char *line, *font;
  } rows[] = {
      {"ptmr8r   Times-Roman          34 \"TeXBase1Encoding ReEncodeFont\" <8r.enc", "Times-Roman"},
      {"phvb8r Helvetica-Bold \"TeXBase1Encoding ReEncodeFont\" <8r.enc", "Helvetica-Bold"},
      {"psyr   Symbol 4", "Symbol"},
      {"ptmr8rn NimbusRomNo9L-Regu \".82 ExtendFont\" <8r.enc <utmr8a.pfb", "utmr8a.pfb"},
      {"ptmr8rx Times-Roman <8r.enc <utmr8a.pfb", "utmr8a.pfb"},
      {"pxyz8r NotAStandardFont \"TeXBase1Encoding ReEncodeFont\" <8r.enc", "pxyz8r"},
      {"ptmr8ry times-roman <8r.enc", "ptmr8ry"},
  };
  // The last row shows that standard names are matched by case: times-roman is not Times-Roman, so
  // the font stays the key ptmr8ry. In the NimbusRomNo9L-Regu row the file decides, and the
  // unknown name does not matter.
  for (const auto &row : rows) {
    auto p = parse_line(row.line, -1);
    EXPECT_EQ(p.result, 0) << row.line;
    EXPECT_EQ(p.font, row.font) << row.line;
  }
}

TEST(fonts_map, vuredudi_lines_carry_options_in_the_name_and_after_it) {
  // The name field is taken apart piece by piece: :2: is the index, ! sets the no-embed flag,
  // KozMin is the font, /AJ16 the collection and ,Bold the style. After it, -w 1 sets the vertical
  // flag.
  auto p = parse_line("jfont unicode :2:!KozMin/AJ16,Bold -l latn -w 1", 1);
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.font, "KozMin");
  EXPECT_EQ(p.enc, "unicode");
  EXPECT_EQ(p.collection, "AJ16");
  EXPECT_EQ(p.opt.index, 2);
  EXPECT_EQ(p.opt.style, 1);
  EXPECT_TRUE(p.opt.flags & FONTMAP_FLAG_NO_EMBED);
  EXPECT_TRUE(p.opt.flags & FONTMAP_FLAG_VERTICAL);
  // The byte in <A1> becomes the high byte of the code: 0xA1 * 256 = 0xA100.
  EXPECT_EQ(parse_line("x enc font -m <A1>", 1).opt.code_map, 0xA100);
  // A plane number is shifted by 16 bits, so plane 2 gives 0x20000. Unicode ends with plane 16; 17
  // leaves code_map at -1, and this test does not check whether the line as a whole is refused.
  EXPECT_EQ(parse_line("x enc font -p 2", 1).opt.code_map, 0x20000);
  EXPECT_EQ(parse_line("x enc font -p 17", 1).opt.code_map, -1);
  // An extend factor of zero and an unknown option letter both make the whole line fail.
  EXPECT_EQ(parse_line("x enc font -e 0", 1).result, -1);
  EXPECT_EQ(parse_line("x enc font -q 1", 1).result, -1);
  // The line names no collection; UCS comes from the parser for a key with a subfont definition
  // between @ signs.
  auto sfd = parse_line("gbsong@UGB@ Identity-H gbsong.ttf", 1);
  EXPECT_EQ(sfd.font, "gbsong.ttf");
  EXPECT_EQ(sfd.collection, "UCS");
}

// The result is -1 for a dvips line, 1 for a vuredudi line and 0 when the line fits both. Two
// plain fields leave it open and a third plain one decides for vuredudi, unless it is a number, as
// in "psyr Symbol 4". A < marks a dvips file name, but not where it belongs to the value of an
// option such as -m.
TEST(fonts_map, classifies_lines_by_their_syntax) {
  pdfgfx::TestIo io;
  int r[6] = {};
  run(io, [&] {
    r[0] = is_pdfm_mapline("a b \"x\"");
    r[1] = is_pdfm_mapline("a b <c.pfb");
    r[2] = is_pdfm_mapline("a b c -m <A1>");
    r[3] = is_pdfm_mapline("a b");
    r[4] = is_pdfm_mapline("a b c");
    r[5] = is_pdfm_mapline("psyr Symbol 4");
  });
  EXPECT_EQ(r[0], -1);
  EXPECT_EQ(r[1], -1);
  EXPECT_EQ(r[2], 1);
  EXPECT_EQ(r[3], 0);
  EXPECT_EQ(r[4], 1);
  EXPECT_EQ(r[5], -1);
}

TEST(fonts_map, map_files_append_replace_and_parse_lazily) {
  pdfgfx::TestIo io;
  // The line is 15 + 1480 + 4 = 1499 bytes long without its end. The first 1,023 bytes leave 1,008
  // for the name, and the other 476 form a line with a single field, which fits neither format.
  std::string long_line = "longfont LONG <" + std::string(1480, 'a') + ".pfb";
  io.files["a.map"] = text("cmr10 CMR10 <cmr10.pfb\ncmr10 CMR10 <other.pfb\nlazy LAZY <a.pfb\n"
                           "broken X <b.pfb\n");
  io.files["b.map"] = text("cmr10 CMR10 <replaced.pfb\nfoo enc bar -e 2\n");
  io.files["c.map"] = text("cmss10 CMSS10 <cmss10.pfb\n" + long_line + "\n");
  std::string first, replaced, lazy, mismatch;
  size_t long_name = 0;
  auto r = run(io, [&] {
    pdf_init_fontmaps();
    // The mode decides what happens to a name already in the table: '+' keeps the earlier entry, 0
    // replaces it and '-' removes it. That is why the second cmr10 line of a.map has no effect.
    pdf_load_fontmap_file("a.map", '+');
    // The name is copied into a string at once, because the record belongs to the table and the
    // maps loaded later can replace or remove it.
    first = pdf_lookup_fontmap_record("cmr10")->font_name;
    lazy = pdf_lookup_fontmap_record("lazy")->font_name;
    pdf_load_fontmap_file("b.map", 0);
    replaced = pdf_lookup_fontmap_record("cmr10")->font_name;
    EXPECT_EQ(pdf_lookup_fontmap_record("foo"), nullptr); /* a vuredudi line in a dvips file */
    // A mismatched line is skipped with a warning, and the load still returns 0.
    EXPECT_EQ(pdf_load_fontmap_file("c.map", '+'), 0);
    long_name = strlen(pdf_lookup_fontmap_record("longfont")->font_name);
    // Removal goes by font name alone: the cmr10 entry now comes from b.map with another file, and
    // the line in a.map still removes it.
    pdf_load_fontmap_file("a.map", '-');
    EXPECT_EQ(pdf_lookup_fontmap_record("cmr10"), nullptr);
    pdf_close_fontmaps();
  });
  ASSERT_FALSE(r.aborted) << r.abort_message;
  EXPECT_EQ(first, "cmr10.pfb");
  EXPECT_EQ(lazy, "a.pfb");
  EXPECT_EQ(replaced, "replaced.pfb");
  EXPECT_TRUE(r.warned("Found a mismatched fontmap line 2 from b.map."));
  /* The line is cut after 1,023 bytes; the rest is line 3. */
  EXPECT_EQ(long_name, 1023u - strlen("longfont LONG <"));
  EXPECT_TRUE(r.warned("Found a mismatched fontmap line 3 from c.map."));
}

// Simple lines of appended maps are kept unparsed until their font is looked
// up; whatever touches a name before that (a replacing map, a removing map,
// an eager line of the same name, a second appended map) must find the
// table as if the line had been entered when it was read. Each row loads
// the maps in order and then looks the fonts up, once with the kept lines
// searched by scans (a few uses of the table) and once indexed after the
// first map (which then starts with lines of other fonts, looked up at
// once, more of them than the kept lines are scanned for).
// The name of the i-th map file of a case, built by appending: gcc 12 sees
// an overlap that is not there in "m" + std::to_string(i) + ".map".
static std::string map_name(size_t i) {
  std::string name = "m";
  name += std::to_string(i);
  name += ".map";
  return name;
}

TEST(fonts_map, kept_lines_answer_as_if_entered_when_read) {
  // mode is passed on to pdf_load_fontmap_file: '+' appends, 0 replaces and '-' removes.
  struct Map {
    const char *text;
    int mode;
  };
  struct Case {
    const char *what;
    std::vector<Map> maps;
    // The lookups are made in this order, and a font may occur twice. In the last case f1 is asked
    // for first and again as the twelfth lookup, and must give 1.pfb both times although a later
    // line in the map names late.pfb.
    std::vector<std::pair<const char *, const char *>> expected; // font, its file or null
  } cases[] = {
      {"a replacing map replaces a line never looked up",
       {{"f F <a.pfb\n", '+'}, {"f F <b.pfb\n", 0}},
       {{"f", "b.pfb"}}},
      {"a removing map removes a line never looked up",
       {{"f F <a.pfb\ng G <g.pfb\n", '+'}, {"f F <a.pfb\n", '-'}},
       {{"f", nullptr}, {"g", "g.pfb"}}},
      {"after a removal the next appended line counts",
       {{"f F <a.pfb\n", '+'}, {"f F <a.pfb\n", '-'}, {"f F <c.pfb\n", '+'}},
       {{"f", "c.pfb"}}},
      {"the first appended line wins over a later one of any shape",
       {{"f F <a.pfb\nf F \"0.2 SlantFont\"  <b.pfb\n", '+'}, {"f F <c.pfb\n", '+'}},
       {{"f", "a.pfb"}}},
      {"an eager first line wins over a later simple one",
       {{"f   F <a.pfb\nf F <b.pfb\n", '+'}},
       {{"f", "a.pfb"}}},
      {"carriage returns end lines, alone or before a line feed; the last line needs no end",
       {{"f F <a.pfb\r\ng G <g.pfb\rh H <h.pfb", '+'}},
       {{"f", "a.pfb"}, {"g", "g.pfb"}, {"h", "h.pfb"}}},
      {"comments and blank lines are passed over",
       {{"% f F <x.pfb\n\n  \nf F <a.pfb\n", '+'}},
       {{"f", "a.pfb"}}},
      {"more fonts looked up than the kept lines are scanned for",
       {{"f1 F <1.pfb\nf2 F <2.pfb\nf3 F <3.pfb\nf4 F <4.pfb\nf5 F <5.pfb\nf6 F <6.pfb\n"
         "f7 F <7.pfb\nf8 F <8.pfb\nf9 F <9.pfb\nf10 F <10.pfb\nf1 F <late.pfb\nf10 F <late.pfb\n",
         '+'},
        {"f2 F <2.pfb\n", '-'},
        {"f2 F <again.pfb\nf11 F <11.pfb\n", '+'}},
       {{"f1", "1.pfb"}, {"f3", "3.pfb"}, {"f4", "4.pfb"}, {"f5", "5.pfb"}, {"f6", "6.pfb"},
        {"f7", "7.pfb"}, {"f8", "8.pfb"}, {"f9", "9.pfb"}, {"f10", "10.pfb"}, {"f2", "again.pfb"},
        {"f11", "11.pfb"}, {"f1", "1.pfb"}}},
  };
  // Each case runs once per way of searching, in a fresh engine run with its own files, and the
  // expected answers are the same for both.
  for (const Case &c : cases)
    for (bool indexed : {false, true}) {
    pdfgfx::TestIo io;
    // This has to stay above the number of lookups for which the kept lines are scanned; with
    // fewer, the indexed runs would also scan and test nothing new.
    const int others = 10;
    std::string first_lines;
    // The condition on indexed stands in the loop test, so a scanned run adds no lines. The names
    // other0 to other9 do not clash with the fonts of the cases.
    for (int n = 0; indexed && n < others; n++)
      first_lines += "other" + std::to_string(n) + " O <o.pfb\n";
    for (size_t i = 0; i < c.maps.size(); i++)
      io.files[map_name(i)] = text((i == 0 ? first_lines : std::string()) + c.maps[i].text);
    std::vector<std::string> got;
    auto r = run(io, [&] {
      pdf_init_fontmaps();
      for (size_t i = 0; i < c.maps.size(); i++) {
        pdf_load_fontmap_file(map_name(i).c_str(), c.maps[i].mode);
        // Done only after the first map, so that the index exists before the second map replaces,
        // removes or adds lines. Looking these fonts up later would miss the changes made to an
        // index already in place.
        for (int n = 0; i == 0 && indexed && n < others; n++)
          EXPECT_NE(pdf_lookup_fontmap_record(("other" + std::to_string(n)).c_str()), nullptr);
      }
      for (const auto &e : c.expected) {
        // A font that was removed gives a null record, written as "(none)" so that it can be
        // compared like a file name.
        fontmap_record *rec = pdf_lookup_fontmap_record(e.first);
        got.push_back(rec && rec->font_name ? rec->font_name : "(none)");
      }
      pdf_close_fontmaps();
    });
    // An aborted run may leave got shorter than the list of expected fonts, so this must stop the
    // test before got is indexed.
    ASSERT_FALSE(r.aborted) << c.what << ": " << r.abort_message;
    for (size_t i = 0; i < c.expected.size(); i++)
      EXPECT_EQ(got[i], c.expected[i].second ? c.expected[i].second : "(none)")
          << c.what << (indexed ? " (indexed)" : " (scanned)") << ", font " << c.expected[i].first;
  }
}

TEST(fonts_agl, glyph_names_give_code_points) {
  if (!fonttest::have_texdata({"glyphlist.txt", "texglyphlist.txt"}))
    GTEST_SKIP() << "TeX support data is needed";
  pdfgfx::TestIo io;
  // The check above does not ask for pdfglyphlist.txt; where it is absent, texdata_file gives
  // empty bytes.
  for (const char *n : {"glyphlist.txt", "texglyphlist.txt", "pdfglyphlist.txt"})
    io.files[n] = fonttest::texdata_file(n);
  // The entry lists 17 code points, 0041 to 0051, one more than is kept. The count must come out
  // as 16, with a warning.
  io.files["extra.txt"] = text("many;0041 0042 0043 0044 0045 0046 0047 0048 0049 004A 004B 004C "
                               "004D 004E 004F 0050 0051\n");
  std::vector<std::vector<int32_t>> got;
  int32_t single = 0, multi = 0;
  std::string asmall, zero;
  unsigned char utf16[16];
  int utf16_len = 0, fails = -1;
  auto r = run(io, [&] {
    agl_init_map();
    // The names cover one and several uni values, a code point above FFFF, a ligature joined by
    // underscores, a suffix that is ignored, an old small-capital name, and an empty component
    // before an underscore, which fails.
    for (const char *name : {"uni0041", "uni00410042", "u1D400", "f_f_i", "a.sc", "Asmall", "_a"}) {
      int32_t cps[16];
      int n = agl_get_unicodes(name, cps, 16);
      got.emplace_back(cps, cps + (n > 0 ? n : 0));
      // A failure is stored as -1, so that it differs from a name that merely gives no code
      // points.
      if (n < 0)
        got.back().push_back(-1);
    }
    single = agl_name_convert_unicode("uni0041");
    // This call can return just one value, so a name that stands for two gives -1 and a warning,
    // while agl_get_unicodes above returns both.
    multi = agl_name_convert_unicode("uni00410042");
    agl_name *n1 = agl_normalized_name("Asmall");
    // Old names are split into a base and a suffix: Asmall becomes a with sc. The text is put
    // together before the name is released.
    asmall = std::string(n1->name) + "." + n1->suffix;
    agl_release_name(n1);
    n1 = agl_normalized_name("zerooldstyle");
    zero = std::string(n1->name) + "." + n1->suffix;
    agl_release_name(n1);
    unsigned char *p = utf16;
    // f_i gives the two units 0066 and 0069, so four bytes. fails starts at -1, and the 0 expected
    // later shows that the call sets it.
    utf16_len = agl_sput_UTF16BE("f_i", &p, utf16 + sizeof utf16, &fails);
    agl_load_listfile("extra.txt", 0);
    EXPECT_EQ(agl_lookup_list("many")->code_point_count, 16);
    EXPECT_STREQ(agl_suffix_to_otltag("sc"), "smcp");
    agl_close_map();
  });
  ASSERT_FALSE(r.aborted) << r.abort_message;
  EXPECT_EQ(got[0], (std::vector<int32_t>{0x41}));
  EXPECT_EQ(got[1], (std::vector<int32_t>{0x41, 0x42}));
  EXPECT_EQ(got[2], (std::vector<int32_t>{0x1D400}));
  EXPECT_EQ(got[3], (std::vector<int32_t>{'f', 'f', 'i'}));
  EXPECT_EQ(got[4], (std::vector<int32_t>{'a'}));
  EXPECT_EQ(got[5], (std::vector<int32_t>{'a'}));
  EXPECT_EQ(got[6], (std::vector<int32_t>{-1}));
  EXPECT_EQ(single, 0x41);
  EXPECT_EQ(multi, -1);
  EXPECT_EQ(asmall, "a.sc");
  EXPECT_EQ(zero, "zero.oldstyle");
  EXPECT_EQ(utf16_len, 4);
  EXPECT_EQ(fails, 0);
  EXPECT_TRUE(r.warned("Mapping to multiple Unicode characters not supported."));
  EXPECT_TRUE(r.warned("Invalid glyph name component in \"_a\"."));
  EXPECT_TRUE(r.warned("Too many Unicode values"));
}

TEST(fonts_unicode, utf16_and_utf8_edge_cases) {
  unsigned char buf[8];
  unsigned char *p = buf;
  // 0x1F600 - 0x10000 = 0xF600. Its upper ten bits are 0x3D and its lower ten 0x200, which gives
  // the surrogates D83D and DE00. The call moves p forward, hence the reset before each further
  // call.
  EXPECT_EQ(UC_UTF16BE_encode_char(0x1F600, &p, buf + 8), 4);
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0xD8, 0x3D, 0xDE, 0x00}));
  p = buf;
  // Values above 0x10FFFF are written as the replacement character FFFD.
  EXPECT_EQ(UC_UTF16BE_encode_char(0x110000, &p, buf + 8), 2);
  EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{0xFF, 0xFD}));
  p = buf;
  // One byte of room is too little for a unit: the result is 0 and p stays where it was, so
  // nothing is half written.
  EXPECT_EQ(UC_UTF16BE_encode_char(0xE9, &p, buf + 1), 0);
  EXPECT_EQ(p, buf);
  const unsigned char pair[] = {0xD8, 0x3D, 0xDE, 0x00}, lone[] = {0xDC, 0x00};
  const unsigned char *q = pair;
  EXPECT_EQ(UC_UTF16BE_decode_char(&q, pair + 4), 0x1F600);
  q = lone;
  // A low surrogate with no high one before it is an error.
  EXPECT_EQ(UC_UTF16BE_decode_char(&q, lone + 2), -1);
  const unsigned char e9[] = {0xC3, 0xA9}, sur[] = {0xED, 0xA0, 0x80};
  q = e9;
  // C3 A9 carries the bits 3 and 0x29: 3 * 64 + 0x29 = 0xE9. With the second byte cut off, the
  // next check expects -1.
  EXPECT_EQ(UC_UTF8_decode_char(&q, e9 + 2), 0xE9);
  q = e9;
  EXPECT_EQ(UC_UTF8_decode_char(&q, e9 + 1), -1);
  q = sur;
  // The decoder does not refuse surrogates: ED A0 80 comes out as D800. The validity check does,
  // so text from outside needs UC_UTF8_is_valid_string as well.
  EXPECT_EQ(UC_UTF8_decode_char(&q, sur + 3), 0xD800);
  EXPECT_EQ(UC_UTF8_is_valid_string(sur, sur + 3), 0);
  // An empty range counts as not valid.
  EXPECT_EQ(UC_UTF8_is_valid_string(e9, e9), 0);
  EXPECT_EQ(UC_UTF8_is_valid_string(e9, e9 + 2), 1);
}

TEST(fonts_encoding, files_load_once_and_complete_against_winansi) {
  pdfgfx::TestIo io;
  std::string vec = "/TestEnc [";
  // The vector repeats WinAnsiEncoding except at codes 65 and 66, so these are the only
  // differences there are to find.
  for (int c = 0; c < 256; c++) {
    const char *name = WinAnsiEncoding[c];
    if (c == 65)
      name = "Alpha";
    if (c == 66)
      name = "Beta";
    vec += std::string(" /") + name;
  }
  io.files["test.enc"] = text(vec + " ] def\n");
  int win = -1, id1 = -1, id2 = -1, id3 = -1, nfile = -1;
  std::string base, diffs;
  auto r = run(io, [&] {
    agl_init_map();
    pdf_init_encodings();
    win = pdf_encoding_findresource("WinAnsiEncoding");
    // The file gets id 3 though it is the first one loaded. Asking again by file name, or by the
    // name TestEnc defined inside it, must give the same id and not a second copy.
    id1 = pdf_encoding_findresource("test.enc");
    id2 = pdf_encoding_findresource("test.enc");
    id3 = pdf_encoding_findresource("TestEnc");
    // A file that cannot be found gives -1 and does not end the run.
    nfile = pdf_encoding_findresource("missing.enc");
    char used[256] = {0};
    // Code 67 is in use too, but its name equals the one in WinAnsiEncoding, so it must not appear
    // among the differences.
    used[65] = used[66] = used[67] = 1;
    // The codes in use are entered before pdf_encoding_complete, and the encoding object is read
    // after it; the differences depend on both.
    pdf_encoding_add_usedchars(id1, used);
    pdf_encoding_complete();
    pdf_obj *obj = pdf_get_encoding_obj(id1);
    base = pdf_name_value(pdf_lookup_dict(obj, "BaseEncoding"));
    pdf_obj *d = pdf_lookup_dict(obj, "Differences");
    for (unsigned i = 0; i < pdf_array_length(d); i++) {
      pdf_obj *e = pdf_get_array(d, i);
      // In a Differences array a number sets the code for the name after it, and further names
      // take the next codes. So 66 needs no number and the text reads "65 Alpha Beta ".
      diffs += pdf_obj_typeof(e) == PDF_NUMBER ? std::to_string((int)pdf_number_value(e))
                                               : pdf_name_value(e);
      diffs += " ";
    }
    pdf_close_encodings();
    agl_close_map();
  });
  ASSERT_FALSE(r.aborted) << r.abort_message;
  EXPECT_EQ(win, 0);
  EXPECT_EQ(id1, 3);
  EXPECT_EQ(id2, 3);
  EXPECT_EQ(id3, 3);
  EXPECT_EQ(nfile, -1);
  EXPECT_EQ(base, "WinAnsiEncoding");
  EXPECT_EQ(diffs, "65 Alpha Beta ");
}

TEST(fonts_subfont, tables_map_subfont_codes_to_font_codes) {
  pdfgfx::TestIo io;
  // Record 01 fills all 256 codes. In 02, 10: sets the first code and the backslash continues the
  // line, so 10 and 11 are set. In 03, 17 codes from 250 on would end at 266, past 255, and the
  // record is refused. 04 is given twice, and the later line wins.
  io.files["test.sfd"] = text("# a comment\n01 0x4E00_0x4EFF\n02 10: 0x3000 \\\n  0x3001 # tail\n"
                              "03 250: 0x100_0x110\n04 0x41\n04 0x42\n");
  // b9 starts at 1 because the expected answer for an unmapped code is 0; starting from 0, the
  // check would pass without a lookup.
  uint16_t a0 = 0, a255 = 0, b9 = 1, b10 = 0, b11 = 0, d0 = 0;
  int bad = 0, missing = 0, ids = 0;
  auto r = run(io, [&] {
    sfd_get_subfont_ids("test", &ids);
    int one = sfd_load_record("test", "01");
    a0 = lookup_sfd_record(one, 0);
    a255 = lookup_sfd_record(one, 255);
    int two = sfd_load_record("test", "02");
    b9 = lookup_sfd_record(two, 9);
    b10 = lookup_sfd_record(two, 10);
    b11 = lookup_sfd_record(two, 11);
    bad = sfd_load_record("test", "03");
    d0 = lookup_sfd_record(sfd_load_record("test", "04"), 0);
    missing = sfd_load_record("test", "99");
    release_sfd_record();
  });
  ASSERT_FALSE(r.aborted) << r.abort_message;
  // Each record line counts, so the repeated 04 makes it five and not four.
  EXPECT_EQ(ids, 5);
  EXPECT_EQ(a0, 0x4E00);
  EXPECT_EQ(a255, 0x4EFF);
  EXPECT_EQ(b9, 0);
  EXPECT_EQ(b10, 0x3000);
  EXPECT_EQ(b11, 0x3001);
  EXPECT_EQ(bad, -1);
  EXPECT_EQ(d0, 0x42);
  EXPECT_EQ(missing, -1);
  EXPECT_TRUE(r.warned("Invalid range in subfont mapping"));
  EXPECT_TRUE(r.warned("Subfont id=\"99\" not exist in SFD file \"test\"..."));
  // A bad subfont id is fatal, unlike a missing record, which gives -1. It therefore gets a run of
  // its own, where it cannot cut the checks above short.
  auto invalid = run(io, [] { lookup_sfd_record(7, 0); });
  EXPECT_EQ(invalid.abort_message, "Invalid subfont_id: 7");
}

TEST(fonts_registry, subset_tags_are_counters_or_a_fixed_random_sequence) {
  pdfgfx::TestIo io;
  // Six characters and the closing zero.
  char t1[7], t2[7], r1[7], r2[7], r3[7];
  run(io, [&] {
    pdf_font_reset_unique_tag_state();
    pdf_font_set_deterministic_unique_tags(1);
    pdf_font_make_uniqueTag(t1);
    pdf_font_make_uniqueTag(t2);
    pdf_font_set_deterministic_unique_tags(0);
    // Resetting again here and before r3 restarts the sequence, so r3 must equal r1, while r2,
    // taken without a reset, must differ.
    pdf_font_reset_unique_tag_state();
    pdf_font_make_uniqueTag(r1);
    pdf_font_make_uniqueTag(r2);
    pdf_font_reset_unique_tag_state();
    pdf_font_make_uniqueTag(r3);
  });
  EXPECT_STREQ(t1, "000001");
  EXPECT_STREQ(t2, "000002");
  EXPECT_EQ(strlen(r1), 6u);
  for (char c : std::string(r1))
    EXPECT_TRUE(c >= 'A' && c <= 'Z');
  EXPECT_STRNE(r1, r2);
  EXPECT_STREQ(r1, r3);
}

TEST(fonts_pkfont, bitmap_fonts_are_refused_with_the_resolution_they_would_need) {
  if (!fonttest::have_texdata({"cmr10.tfm"}))
    GTEST_SKIP() << "TeX support data is needed";
  pdfgfx::TestIo io;
  io.files["cmr10.tfm"] = fonttest::texdata_file("cmr10.tfm");
  int r10 = 0, r12 = 0;
  auto r = run(io, [&] {
    PKFont_set_dpi(600);
    pdf_font f;
    // The font record starts as all zeros and is then used for all three calls.
    memset(&f, 0, sizeof f);
    // The last argument is the size in PDF points: 10 TeX points are 10 * 72 / 72.27. Measured
    // against the 10 pt design size in cmr10.tfm the scale is 1, so the resolution stays 600; for
    // 12 pt it is 600 * 12 / 10 = 720.
    r10 = pdf_font_open_pkfont(&f, "cmr10", 0, -1, 1, 10.0 * 72.0 / 72.27);
    r12 = pdf_font_open_pkfont(&f, "cmr10", 0, -1, 1, 12.0 * 72.0 / 72.27);
    // There is no metric file for this font, so no design size to scale by, and the warning names
    // the plain 600.
    pdf_font_open_pkfont(&f, "nofont", 0, -1, 1, 10.0);
  });
  ASSERT_FALSE(r.aborted) << r.abort_message;
  EXPECT_EQ(r10, -1);
  EXPECT_EQ(r12, -1);
  EXPECT_TRUE(r.warned("Orvanite unable to generate PK font \"cmr10\" (dpi 600) on-the-fly"));
  EXPECT_TRUE(r.warned("Orvanite unable to generate PK font \"cmr10\" (dpi 720) on-the-fly"));
  EXPECT_TRUE(r.warned("Orvanite unable to generate PK font \"nofont\" (dpi 600) on-the-fly"));
}
