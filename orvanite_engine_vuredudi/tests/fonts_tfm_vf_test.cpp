// The converter's TFM reader on real TeX metrics (cmr10 from the TeX data
// directory) and on small hand-made files with inconsistent headers; the
// virtual-font replay is covered end to end in specials_convert_test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "pdfgfx_harness.hpp"
#include "src/fonts/tfm.h"

using namespace pdfgfx;

namespace {

Bytes read_file(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::filesystem::path texdata() {
  const char *d = std::getenv("ORVANITE_TEXDATA");
  return d ? d : "";
}

TEST(fonts_tfm, reads_cmr10_metrics_and_reuses_the_entry) {
  auto path = texdata() / "cmr10.tfm";
  if (!std::filesystem::exists(path))
    GTEST_SKIP() << "cmr10.tfm is not in ORVANITE_TEXDATA";
  TestIo io;
  io.files["cmr10.tfm"] = read_file(path);
  int id1 = -2, id2 = -2;
  double design = 0, width_A = 0;
  int32_t empty = -1;
  auto run = run_engine(io, [&] {
    shut_up(0);
    id1 = tfm_open("cmr10", 1);
    id2 = tfm_open("cmr10", 1);
    design = tfm_get_design_size(id1);
    width_A = tfm_get_width(id1, 'A');
    empty = tfm_string_width(id1, nullptr, 0);
    tfm_close_all();
  });
  ASSERT_FALSE(run.aborted) << run.abort_message;
  EXPECT_EQ(id1, 0);
  EXPECT_EQ(id2, id1);
  EXPECT_NEAR(design, 9.96264, 1e-5);
  EXPECT_NEAR(width_A, 0.750002, 1e-6);
  EXPECT_EQ(empty, 0);
}

// A TFM file with one character (65), whose lf says `lf_words` words and
// which is padded to `file_words` words.
Bytes tiny_tfm(unsigned lf_words, unsigned file_words) {
  Bytes t;
  unsigned lh = 2, nw = 2, nh = 1, nd = 1;
  for (unsigned v : {lf_words, lh, 65u, 65u, nw, nh, nd, 0u, 0u, 0u, 0u, 0u})
    put16be(t, v);
  put32be(t, 0);
  put32be(t, 10u << 20);
  put32be(t, 0x01000000);
  put32be(t, 0);
  put32be(t, 1u << 19);
  put32be(t, 0);
  put32be(t, 0);
  t.resize(4 * file_words, 0);
  return t;
}

struct TfmOutcome {
  RunResult run;
  int id = -2;
};

TfmOutcome open_tiny(const Bytes &tfm, int ch = 65) {
  TestIo io;
  io.files["tiny.tfm"] = tfm;
  TfmOutcome o;
  o.run = run_engine(io, [&] {
    shut_up(0);
    o.id = tfm_open("tiny", 1);
    tfm_get_fw_width(o.id, ch);
  });
  // The table outlives a run that ended through the abort path.
  run_engine(io, [] { tfm_close_all(); });
  return o;
}

TEST(fonts_tfm, a_wrong_length_word_is_tolerated_only_when_the_tables_fit) {
  // The tables take 6 + 2 + 1 + 2 + 1 + 1 = 13 words.
  auto exact = open_tiny(tiny_tfm(13, 13));
  EXPECT_FALSE(exact.run.aborted) << exact.run.abort_message;
  EXPECT_TRUE(exact.run.warnings.empty());

  auto longer = open_tiny(tiny_tfm(12, 16));
  EXPECT_FALSE(longer.run.aborted) << longer.run.abort_message;
  EXPECT_TRUE(
      longer.run.warned("TFM file size is expected to be 52 bytes but it says it is 48bytes!"));
  EXPECT_TRUE(longer.run.warned("Proceeding nervously..."));
}

TEST(fonts_tfm, a_length_word_beyond_the_file_ends_the_run) {
  auto r = open_tiny(tiny_tfm(20, 13));
  EXPECT_TRUE(r.run.aborted);
  EXPECT_EQ(r.run.abort_message, "Can't proceed...");
}

TEST(fonts_tfm, a_character_outside_the_font_ends_the_run) {
  auto r = open_tiny(tiny_tfm(13, 13), 66);
  EXPECT_TRUE(r.run.aborted);
  EXPECT_NE(r.run.abort_message.find("Invalid char: 66"), std::string::npos);
}

TEST(fonts_tfm, a_width_index_beyond_the_table_ends_the_run) {
  Bytes t = tiny_tfm(13, 13);
  t[24 + 8] = 7; // char_info width index 7 of 2
  auto r = open_tiny(t);
  EXPECT_TRUE(r.run.aborted);
}

TEST(fonts_tfm, a_missing_file_is_minus_one_unless_it_must_exist) {
  TestIo io;
  int id = 0;
  auto run = run_engine(io, [&] {
    shut_up(0);
    id = tfm_open("nosuch", 0);
    tfm_open("nosuch", 1);
  });
  EXPECT_EQ(id, -1);
  EXPECT_TRUE(run.aborted);
  EXPECT_EQ(run.abort_message, "Unable to find TFM file \"nosuch\".");
}

} // namespace
