// CMaps in memory: codespaces, mappings with their consistency checks, the
// decoder, the cache's predefined CMaps and the CMap stream writer. Expected
// texts are derived by hand from the CMap resource syntax.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fonts_engine_harness.hpp"

#include "fonts/cmap.h"
#include "fonts/cmap_write.h"
#include "pdf/pdfobj.h"

namespace {

using fonttest::hex;
using fonttest::run_in_engine;

// Lets string literals serve as code bytes. A length always travels separately, because codes such
// as "\x00\x41" contain zero bytes that would end a C string.
const unsigned char *B(const char *s) { return reinterpret_cast<const unsigned char *>(s); }

// CMap_decode works through in/out parameters: it gets the cursors and the remaining counts by
// address, and the result is read from what it leaves in outleft. One call has to fit its output
// into the 256-byte buffer.
std::string decode_all(CMap *cmap, const std::string &in) {
  const unsigned char *p = B(in.data());
  size_t inleft = in.size();
  unsigned char out[256], *q = out;
  size_t outleft = sizeof out;
  CMap_decode(cmap, &p, &inleft, &q, &outleft);
  // Bytes written are the buffer size less what is left: 254 left of 256 gives two bytes, so four
  // hex digits.
  return hex(out, sizeof out - outleft);
}

// The length is passed explicitly because the stream data is a counted buffer, not a string to be
// read up to a zero byte.
std::string stream_text(pdf_obj *stream) {
  return std::string(static_cast<const char *>(pdf_stream_dataptr(stream)),
                     static_cast<size_t>(pdf_stream_length(stream)));
}

TEST(fonts_cmap_model, overlapping_codespace_is_refused) {
  xdvtest::MemoryHooks hooks;
  int r1 = 0, r2 = 0, r3 = 0;
  auto run = run_in_engine(hooks, [&] {
    CMap *c = CMap_new();
    // One-byte codes 00 to 80 and two-byte codes with lead bytes 81 to 9F do not collide, so both
    // ranges are accepted. The third range claims 00 to FF as single bytes, which overlaps both.
    r1 = CMap_add_codespacerange(c, B("\x00"), B("\x80"), 1);
    r2 = CMap_add_codespacerange(c, B("\x81\x40"), B("\x9f\xfc"), 2);
    r3 = CMap_add_codespacerange(c, B("\x00"), B("\xff"), 1);
    CMap_release(c);
  });
  // Results are captured by reference and checked only after the run is known to have succeeded;
  // an aborted run would leave them at their initial values.
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(r2, 0);
  EXPECT_EQ(r3, -1);
}

TEST(fonts_cmap_model, cid_range_decodes_to_consecutive_cids) {
  xdvtest::MemoryHooks hooks;
  std::string out;
  auto run = run_in_engine(hooks, [&] {
    CMap *c = CMap_new();
    CMap_set_name(c, "Test-H");
    CMap_add_codespacerange(c, B("\x81\x40"), B("\x9f\xfc"), 2);
    // The range counts up from CID 633 (0x0279) at code 8140, so 8141 is CID 634, written as the
    // two bytes 02 7A.
    CMap_add_cidrange(c, B("\x81\x40"), B("\x81\x7e"), 2, 633);
    out = decode_all(c, std::string("\x81\x41", 2));
    CMap_release(c);
  });
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(out, "027A");
}

TEST(fonts_cmap_model, bf_range_values_carry_into_the_byte_before) {
  xdvtest::MemoryHooks hooks;
  std::string out;
  auto run = run_in_engine(hooks, [&] {
    CMap *c = CMap_new();
    CMap_set_name(c, "Carry");
    CMap_set_type(c, CMAP_TYPE_TO_UNICODE);
    CMap_add_codespacerange(c, B("\x00"), B("\xff"), 1);
    // Code 00 gives 00FF; for code 01 the low byte overflows and carries, giving 0100, and code 02
    // gives 0101.
    CMap_add_bfrange(c, B("\x00"), B("\x02"), 1, B("\x00\xff"), 2);
    out = decode_all(c, std::string("\x00\x01\x02", 3));
    CMap_release(c);
  });
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(out, "00FF01000101");
}

TEST(fonts_cmap_model, undefined_tounicode_code_gives_replacement_character) {
  xdvtest::MemoryHooks hooks;
  std::string out;
  int kind2 = 0, kind3 = 0;
  auto run = run_in_engine(hooks, [&] {
    CMap *c = CMap_new();
    CMap_set_name(c, "U");
    CMap_set_type(c, CMAP_TYPE_TO_UNICODE);
    CMap_add_codespacerange(c, B("\x00\x00"), B("\xff\xff"), 2);
    CMap_add_bfchar(c, B("\x00\x41"), 2, B("\x00\x41"), 2);
    // The target is a UTF-16 surrogate pair, so this mapping is four bytes long while the one
    // before is two. That difference is what the minimum and maximum output profiles report.
    CMap_add_bfchar(c, B("\x00\x42"), 2, B("\xd8\x3d\xde\x00"), 4);
    // 0043 lies inside the codespace but has no mapping, so it yields FFFD; decoding then goes on
    // to the mapped 0041.
    out = decode_all(c, std::string("\x00\x43\x00\x41", 4));
    kind2 = CMap_get_profile(c, CMAP_PROF_TYPE_OUTBYTES_MIN);
    kind3 = CMap_get_profile(c, CMAP_PROF_TYPE_OUTBYTES_MAX);
    CMap_release(c);
  });
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(out, "FFFD0041");
  EXPECT_EQ(kind2, 2);
  EXPECT_EQ(kind3, 4);
}

TEST(fonts_cmap_model, identity_cache_entries_and_odd_input) {
  xdvtest::MemoryHooks hooks;
  // -2 differs from both a valid index and the -1 for an unknown name, so a lookup that never ran
  // cannot pass.
  int h = -2, v = -2, unknown = -2;
  std::string out;
  auto run = run_in_engine(hooks, [&] {
    CMap_cache_reset_global_state();
    CMap_cache_init();
    h = CMap_cache_find("Identity-H");
    v = CMap_cache_find("Identity-V");
    unknown = CMap_cache_find("No-Such-CMap");
    out = decode_all(CMap_cache_get(0), std::string("\x12\x34\x00\x05", 4));
    CMap_cache_close();
  });
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(h, 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(unknown, -1);
  EXPECT_EQ(out, "12340005");

  auto odd = run_in_engine(hooks, [&] {
    CMap_cache_reset_global_state();
    CMap_cache_init();
    // Identity-H takes two-byte codes, so a single byte is a truncated code and ends the run with
    // an error instead of returning.
    decode_all(CMap_cache_get(0), std::string("\x12", 1));
  });
  EXPECT_FALSE(odd.ok);
  EXPECT_EQ(odd.error, "CMap: Invalid/truncated input string.");
}

TEST(fonts_cmap_model, ambiguous_prefix_and_bad_profile_kind) {
  xdvtest::MemoryHooks hooks;
  int r = 0;
  auto run = run_in_engine(hooks, [&] {
    CMap *c = CMap_new();
    CMap_add_codespacerange(c, B("\x00"), B("\x7f"), 1);
    CMap_add_codespacerange(c, B("\x80\x00"), B("\xff\xff"), 2);
    CMap_add_cidchar(c, B("\x81"), 1, 1); /* outside any 1-byte range */
    CMap_add_cidchar(c, B("\x81\x20"), 2, 5);
    // The two-byte code 8120 has made 81 a lead byte, so 81 can no longer stand as a complete code
    // and the call returns -1.
    r = CMap_add_cidchar(c, B("\x81"), 1, 1);
    // Kind 4 ends the run with an error, so r has to be assigned before this call.
    CMap_get_profile(c, 4);
  });
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(run.error, "CMap: Unrecognized profile type 4.");
}

TEST(fonts_cmap_writer, tounicode_stream_compacts_runs) {
  xdvtest::MemoryHooks hooks;
  std::string text;
  // Starts as true so that the expected false can only come from the lookup in the stream
  // dictionary.
  bool has_type = true;
  auto run = run_in_engine(hooks, [&] {
    pdf_obj_reset_global_state();
    CMap *c = CMap_new();
    CMap_set_name(c, "Sample-UCS2");
    CMap_set_type(c, CMAP_TYPE_TO_UNICODE);
    CMap_add_codespacerange(c, B("\x00\x00"), B("\xff\xff"), 2);
    CMap_add_bfchar(c, B("\x00\x41"), 2, B("\x00\x41"), 2);
    CMap_add_bfchar(c, B("\x00\x42"), 2, B("\x00\x42"), 2);
    CMap_add_bfchar(c, B("\x00\x43"), 2, B("\x00\x43"), 2);
    // Code 44 is left out and the value jumps to 0061, so this entry cannot join the run 41 to 43
    // and has to appear as a single bfchar.
    CMap_add_bfchar(c, B("\x00\x45"), 2, B("\x00\x61"), 2);
    pdf_obj *s = CMap_create_stream(c);
    // The text is copied out here because the stream is released before the checks.
    text = stream_text(s);
    has_type = pdf_lookup_dict(pdf_stream_dict(s), "Type") != nullptr;
    pdf_release_obj(s);
    CMap_release(c);
  });
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_FALSE(has_type);
  EXPECT_NE(text.find("/CMapName /Sample-UCS2 def\n/CMapType 2 def\n"), std::string::npos) << text;
  EXPECT_NE(text.find("/Registry (Adobe)\n  /Ordering (UCS)\n  /Supplement 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("1 beginbfchar\n<0045> <0061>\nendbfchar\n1 beginbfrange\n<0041> <0043> "
                      "<0041>\nendbfrange\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("WMode"), std::string::npos);
}

TEST(fonts_cmap_writer, blocks_of_hundred_lines_names_and_wmode) {
  xdvtest::MemoryHooks hooks;
  std::string text;
  double wmode = 0;
  auto run = run_in_engine(hooks, [&] {
    pdf_obj_reset_global_state();
    CMap *c = CMap_new();
    CMap_set_name(c, "A B");
    CMap_set_wmode(c, 1);
    CMap_add_codespacerange(c, B("\x00\x00"), B("\xff\xff"), 2);
    /* 250 codes two apart: no runs */
    for (int i = 0; i < 250; i++) {
      // The two bytes are the big-endian form of 2 * i, since i >> 7 equals (2 * i) >> 8. For i =
      // 200 the code is 400, or 01 90.
      unsigned char code[2] = {static_cast<unsigned char>(i >> 7),
                               static_cast<unsigned char>((2 * i) & 0xff)};
      // Values step by 7 while codes step by 2, so neighbouring entries never form a range.
      CMap_add_cidchar(c, code, 2, static_cast<uint16_t>(1000 + 7 * i));
    }
    pdf_obj *s = CMap_create_stream(c);
    text = stream_text(s);
    // The writing mode is expected twice: as a dictionary entry read here and as a definition in
    // the CMap text.
    wmode = pdf_number_value(pdf_lookup_dict(pdf_stream_dict(s), "WMode"));
    pdf_release_obj(s);
    CMap_release(c);
  });
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_NE(text.find("/CMapName /A#20B def"), std::string::npos);
  EXPECT_NE(text.find("/WMode 1 def"), std::string::npos);
  EXPECT_EQ(wmode, 1);
  // 250 single entries split into blocks of at most 100 lines: 100, 100 and 50.
  size_t hundred = 0, fifty = 0;
  for (size_t p = 0; (p = text.find("100 beginbfchar", p)) != std::string::npos; p++)
    hundred++;
  // The leading newline ties the match to the start of a line, so a longer count ending in 50
  // would not be taken for it.
  for (size_t p = 0; (p = text.find("\n50 beginbfchar", p)) != std::string::npos; p++)
    fifty++;
  EXPECT_EQ(hundred, 2u);
  EXPECT_EQ(fifty, 1u);
}

} // namespace
