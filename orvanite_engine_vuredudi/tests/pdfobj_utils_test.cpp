// Converter utilities and number formatting: length parsing, decimal and C
// string parsers, the TeX fixed-point product, the hash table, message line
// handling and the PDF number format.
#include <cmath>
#include <cstring>

#include "pdfobj_harness.hpp"
#include "src/device/numbers.h"

using namespace pdfobj_test;

// Values are in units of 1/72 inch, so 72.27pt gives 72. "true" cancels the magnification: 10 cm
// is 283.46, divided by 2 it is 141.73. An unknown unit returns -1 but keeps the number and moves
// the cursor past the unit, while text without a number leaves the cursor where it was.
TEST(PdfObjUtils, reads_lengths_with_units) {
  struct Case {
    const char *text;
    double mag;
    double value;
    int result;
    const char *rest; // what stays after the cursor
  } cases[] = {
      {"10", 1.0, 10.0, 0, ""},
      {"1in", 1.0, 72.0, 0, ""},
      {"10 true cm", 2.0, 141.73228346456693, 0, ""},
      {"10truecm", 2.0, 141.73228346456693, 0, ""},
      {"72.27pt x", 1.0, 72.0, 0, " x"},
      {"3ex", 1.0, 3.0, -1, ""},
      {"abc", 1.0, 0.0, -1, "abc"},
      {"2 true", 1.0, 2.0, -1, ""},
  };
  TestIo io;
  for (const Case &c : cases) {
    // The starting values of v and r match no expected result, so an output that is never written
    // is noticed.
    double v = -1;
    int r = 99;
    std::string rest;
    RunResult run = run_engine(io, [&] {
      const char *p = c.text, *end = c.text + strlen(c.text);
      r = vdd_util_read_length(&v, &p, end, c.mag);
      rest = p;
    });
    EXPECT_NEAR(v, c.value, 1e-9) << c.text;
    EXPECT_EQ(r, c.result) << c.text;
    EXPECT_EQ(rest, c.rest) << c.text;
  }
  RunResult run = run_engine(io, [&] {
    double v;
    const char *t = "3ex";
    vdd_util_read_length(&v, &t, t + 3, 1.0);
  });
  EXPECT_TRUE(run.warned("Unknown unit of measure:"));
}

TEST(PdfObjUtils, parses_decimals_and_c_strings) {
  struct Case {
    const char *text;
    const char *number; // null: none
    size_t consumed;
  } cases[] = {
      {"-1.5e+3 ", "-1.5e+3", 7}, {"1.2.3", "1.2", 3}, {"e5", nullptr, 0}, {"+.5x", "+.5", 3}};
  TestIo io;
  for (const Case &c : cases) {
    std::string got;
    bool none = false;
    size_t consumed = 0;
    run_engine(io, [&] {
      const char *p = c.text;
      // The result is an allocated copy that the caller frees. A second decimal point or a stray
      // letter ends the number, so "1.2.3" gives "1.2" and moves the cursor by 3.
      char *q = parse_float_decimal(&p, c.text + strlen(c.text));
      none = !q;
      if (q)
        got = q;
      free(q);
      consumed = (size_t)(p - c.text);
    });
    if (!c.number) {
      EXPECT_TRUE(none) << c.text;
    } else {
      EXPECT_EQ(got, c.number);
      EXPECT_EQ(consumed, c.consumed) << c.text;
    }
  }

  std::string decoded;
  size_t consumed = 0;
  // The parser sees the escapes themselves: \x41 and \101 are both A, and \q is dropped with a
  // warning, which leaves aAA. The cursor stops just behind the closing quote, before the blank.
  const char lit[] = "\"a\\x41\\101\\q\" tail";
  RunResult run = run_engine(io, [&] {
    const char *p = lit;
    char *q = parse_c_string(&p, lit + strlen(lit));
    if (q)
      decoded = q;
    free(q);
    consumed = (size_t)(p - lit);
  });
  EXPECT_EQ(decoded, "aAA");
  EXPECT_EQ(consumed, strlen("\"a\\x41\\101\\q\""));
  EXPECT_EQ(run.count_warnings("Unknown escape char sequence: \\q"), 1);

  // A raw line end or a missing closing quote gives no string.
  for (const char *bad : {"\"ab\ncd\"", "\"abc"}) {
    bool none = false;
    run_engine(io, [&] {
      const char *p = bad;
      char *q = parse_c_string(&p, bad + strlen(bad));
      none = !q;
      free(q);
    });
    EXPECT_TRUE(none) << bad;
  }
}

TEST(PdfObjUtils, scales_fix_words_like_tex) {
  // fw is a fraction with 20 binary places, so 524288 stands for 0.5. In the last case 12345678 *
  // 3 / 1048576 is 35.32, which gives 35.
  struct Case {
    int32_t size, fw, result;
  } cases[] = {
      {655360, 524288, 327680},   // 10pt × 0.5
      {-655360, 524288, -327680}, // sign of the product
      {655360, -1048576, -655360}, {0x7fffffff, 1 << 20, 0x7fffffff},
      {12345678, 3, 35}, // rounding of small products
  };
  for (const Case &c : cases) {
    // The product stays below 2 to the power 51, so a double holds it exactly.
    double exact = (double)c.size * c.fw / (1 << 20);
    EXPECT_EQ(sqxfw(c.size, c.fw), c.result) << c.size << " " << c.fw;
    EXPECT_NEAR(sqxfw(c.size, c.fw), exact, 1.0);
  }
}

TEST(PdfObjUtils, hash_table_keeps_order_and_duplicates) {
  TestIo io;
  int released = 0;
  // The release callback may not capture anything if it is to be passed as a plain function
  // pointer; a static variable can be used without capture.
  static int *released_counter;
  released_counter = &released;
  run_engine(io, [&] {
    ht_table t;
    ht_init_table(&t, [](void *v) {
      (*released_counter)++;
      free(v);
    });
    auto val = [](int n) {
      int *p = (int *)malloc(sizeof(int));
      *p = n;
      return (void *)p;
    };
    ht_insert_table(&t, "k", 1, val(1));
    // Appending puts a second entry behind the first under the same key. Lookup, replacement and
    // removal all act on the first one, so this value shows up again only after the removal below.
    ht_append_table(&t, "k", 1, val(2));
    EXPECT_EQ(*(int *)ht_lookup_table(&t, "k", 1), 1);
    EXPECT_EQ(ht_table_size(&t), 2);
    ht_insert_table(&t, "k", 1, val(3)); // replaces (and releases) the first
    EXPECT_EQ(released, 1);
    EXPECT_EQ(*(int *)ht_lookup_table(&t, "k", 1), 3);
    // Keys are bytes, NUL included.
    ht_insert_table(&t, "a\0b", 3, val(4));
    EXPECT_EQ(ht_lookup_table(&t, "a", 1), nullptr);
    EXPECT_EQ(*(int *)ht_lookup_table(&t, "a\0b", 3), 4);
    EXPECT_EQ(ht_remove_table(&t, "k", 1), 1);
    EXPECT_EQ(*(int *)ht_lookup_table(&t, "k", 1), 2);
    int seen = 0;
    ht_iter it;
    // A result of 0 means the iterator already stands on an entry, so the loop counts before it
    // advances. Left are the values 2 and 4.
    if (ht_set_iter(&t, &it) == 0) {
      do
        seen++;
      while (ht_iter_next(&it) == 0);
    }
    EXPECT_EQ(seen, 2);
    ht_clear_table(&t);
    // One release came from the replacement, one from the removal and two from clearing, so each
    // of the four values was freed exactly once.
    EXPECT_EQ(released, 4);
  });
}

TEST(PdfObjUtils, warnings_start_on_a_fresh_line) {
  TestIo io;
  RunResult run = run_engine(io, [&] {
    shut_up(0);
    // The line is left open on purpose: the first warning has to add a line end, while the second
    // already starts on a new line and must not add another.
    vdd_message("[1");
    vdd_warning("first %d", 1);
    vdd_warning("second");
    vdd_message("]");
    shut_up(2);
    vdd_warning("hidden");
    vdd_message("hidden");
    // The level is put back to 0 so that the quiet setting does not stay behind.
    shut_up(0);
  });
  EXPECT_EQ(io.stdout_text(), "[1\nwarning: first 1\nwarning: second\n]");
  EXPECT_TRUE(run.warned("first 1"));
  EXPECT_FALSE(run.warned("hidden"));
}

TEST(PdfObjUtils, truncated_binary_input_is_fatal) {
  TestIo io;
  io.files["short.bin"] = {0x01, 0x02, 0x03};
  uint32_t first = 0;
  RunResult run = run_engine(io, [&] {
    ov_input_handle h = ovstub_input_open("short.bin", OV_INPUT_FORMAT_PICT, 0);
    // Two bytes are read with the high one first, giving 0x0102. Only one byte is then left for
    // the four-byte read, which ends the run; first was stored before that and survives.
    first = (uint32_t)ov_get_unsigned_pair(h);
    ov_get_unsigned_quad(h);
  });
  EXPECT_EQ(first, 0x0102u);
  EXPECT_TRUE(run.aborted);
  EXPECT_NE(run.abort_message.find("File ended prematurely"), std::string::npos);
}

TEST(PdfObjNumbers, formats_shortest_fixed_point) {
  // Values are rounded to prec places, then trailing zeros, a leading zero and the sign of a zero
  // are dropped. 1.005 gives 1 because its nearest double lies slightly below it. Halves go away
  // from zero, so -12.5 gives -13; NaN becomes 0 and huge values stop at fifteen nines.
  struct Case {
    double value;
    int prec;
    const char *text;
  } cases[] = {
      {1.005, 2, "1"},
      {0.996, 2, "1"},
      {0.004, 2, "0"},
      {-0.004, 2, "0"},
      {3.0, 2, "3"},
      {100.10, 2, "100.1"},
      {0.75, 2, ".75"},
      {-0.75, 2, "-.75"},
      {1.0 / 3, 8, ".33333333"},
      {2.5e-9, 8, "0"},
      {12.7, 0, "13"},
      {-12.5, 0, "-13"},
      {1e12, 2, "1000000000000"},
      {0.5, 1, ".5"},
      {NAN, 2, "0"},
      {1e300, 2, "999999999999999"},
  };
  for (const Case &c : cases) {
    char buf[64];
    int n = p_dtoa(c.value, c.prec, buf);
    EXPECT_STREQ(buf, c.text) << c.value;
    EXPECT_EQ(n, (int)strlen(c.text));
  }
  char buf[256];
  pdf_numbers_set_device_units(1.0, 2);
  pdf_tmatrix id = {1, 0, 0, 1, 0, 0};
  pdf_sprint_matrix(buf, &id);
  EXPECT_STREQ(buf, "1 0 0 1 0 0");
  // The first four entries get two more places than the offsets: 0.123456 becomes .1235, while
  // 10.125 becomes 10.13.
  pdf_tmatrix m = {0.123456, 0, 0, 1, 10.125, -0.001};
  pdf_sprint_matrix(buf, &m);
  EXPECT_STREQ(buf, ".1235 0 0 1 10.13 0");
  pdf_rect r = {0, 0, 612, 792.5};
  pdf_sprint_rect(buf, &r);
  EXPECT_STREQ(buf, "0 0 612 792.5");

  // One DVI unit of 1/65536 pt; the dropped part comes back in DVI units.
  pdf_numbers_set_device_units(72.0 / 72.27 / 65536.0, 2);
  int32_t error = 0;
  // 10 pt is 9.9626 in output units. Printing 9.96 drops 0.0026, which comes back as about 174 DVI
  // units so that a caller can make up for it.
  dev_sprint_bp(buf, 65536 * 10, &error);
  EXPECT_STREQ(buf, "9.96");
  EXPECT_NEAR(error * (72.0 / 72.27 / 65536.0), 9.9626401 - 9.96, 1e-4);
  dev_sprint_line(buf, 65536, 0, 0, 65536 * 100, 0);
  EXPECT_STREQ(buf, ".996 w 0 0 m 99.63 0 l S");
  // The unit settings are shared state, so the plain ones are restored at the end.
  pdf_numbers_set_device_units(1.0, 2);
}

TEST(PdfObjUtils, font_files_are_recognised_by_signature) {
  TestIo io;
  Bytes pfb = {0x80, 0x01, 0, 0, 0, 0};
  for (char c : std::string("%!PS-AdobeFont-1.0 x"))
    pfb.push_back((uint8_t)c);
  io.files["a.pfb"] = pfb;
  io.files["bad.pfb"] = to_bytes("%!PS-AdobeFont-1.0 not a pfb");
  io.files["a.ttf"] = {0, 1, 0, 0, 9, 9};
  io.files["c.ttc"] = to_bytes("ttcf....");
  io.files["b.otf"] = to_bytes("OTTO....");
  io.files["x.ttf"] = to_bytes("OTTO....");
  // A resource fork with one type entry, "sfnt".
  Bytes dfont(64, 0);
  // Offsets in the fork are big-endian, so setting the lowest byte is enough for small values. The
  // map starts at 16, its type list at 16 + 28, and the first type name follows the two-byte
  // count.
  dfont[7] = 16;          // map offset 16
  dfont[16 + 25] = 28;    // type list at map + 28
  dfont[16 + 28 + 1] = 0; // one type (count - 1 = 0)
  memcpy(&dfont[16 + 30], "sfnt", 4);
  io.files["f.dfont"] = dfont;
  struct Case {
    ov_input_handle (*open)(const char *);
    const char *name;
    bool ok;
  } cases[] = {
      {vdd_open_type1_file, "a.pfb", true},     {vdd_open_type1_file, "bad.pfb", false},
      {vdd_open_truetype_file, "a.ttf", true},  {vdd_open_truetype_file, "c.ttc", true},
      {vdd_open_truetype_file, "x.ttf", false}, {vdd_open_opentype_file, "b", true},
      {vdd_open_opentype_file, "a.ttf", false}, {vdd_open_dfont_file, "f.dfont", true},
      {vdd_open_dfont_file, "a.ttf", false},    {vdd_open_type1_file, "missing", false},
  };
  for (const Case &c : cases) {
    bool ok = false;
    int first = -1;
    RunResult run = run_engine(io, [&] {
      ov_input_handle h = c.open(c.name);
      ok = h != 0;
      // The position is not checked for dfont files; there first stays -1 and the comparison below
      // is skipped.
      if (h && c.open != vdd_open_dfont_file)
        first = ovstub_input_getc(h); // left at the start of the file
    });
    EXPECT_FALSE(run.aborted) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name;
    if (ok && first >= 0) {
      // The name b is found as b.otf, so the expected first byte has to be taken from that entry.
      EXPECT_EQ(first, io.files[std::string(c.name) == "b" ? "b.otf" : c.name][0]) << c.name;
    }
  }
}

TEST(PdfObjUtils, reads_lines_with_any_line_end) {
  TestIo io;
  io.files["lines"] = to_bytes("one\r\ntwo\rthree\nfour");
  std::vector<std::string> lines;
  run_engine(io, [&] {
    ov_input_handle h = ovstub_input_open("lines", OV_INPUT_FORMAT_PICT, 0);
    char buf[8];
    // CR LF counts as one line end, so no empty line appears between one and two. The last line
    // ends with the file and is still returned; the longest, three, fits the buffer with its
    // terminator.
    while (ov_mfgets(buf, sizeof buf, h))
      lines.emplace_back(buf);
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "four"}));
}
