// The shared readers of special arguments (lengths, colours, dimension and
// transformation keys) and the dispatcher's claims and failure reports,
// checked on the values and warnings the readers produce.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "specials_harness.hpp"
#include "src/device/pdfcolor.h"
#include "src/specials/spc_util.h"

using namespace pdfgfx;
using spctest::exec;

namespace {

// Holds the text together with the reader's view of it. The pointers in arg refer to this object's
// own string, so a copied or moved Args would still point into the old one; the tests build it in
// place and use it there.
struct Args {
  std::string text;
  spc_env env{};
  spc_arg arg{};
  explicit Args(std::string t, double mag = 1.0) : text(std::move(t)) {
    env.mag = mag;
    arg.curptr = arg.base = text.data();
    // One past the last character, so an empty text has curptr equal to endptr.
    arg.endptr = text.data() + text.size();
  }
  std::string rest() const { return std::string(arg.curptr, arg.endptr); }
};

// A plain number counts as PDF points, while 2cm is 2 * 72 / 2.54 = 56.6929. With true the length
// is divided by the magnification: 10truept at 2 is 10 * 72 / 72.27 / 2 = 4.9813.
TEST(specials_parse, lengths_take_tex_units_and_true_divides_by_magnification) {
  struct Case {
    const char *text;
    double mag;
    int result;
    double value;
    const char *warning;
  } cases[] = {
      {"10truept", 2.0, 0, 4.981320049813201, nullptr},
      {"10 true pt", 2.0, 0, 4.981320049813201, nullptr},
      {"10 true", 2.0, -1, 5.0, "Missing unit of measure after \"true\""},
      {"2cm", 1.0, 0, 56.69291338582677, nullptr},
      {"1in", 1.0, 0, 72.0, nullptr},
      {"12", 1.0, 0, 12.0, nullptr},
      {"3 furlong", 1.0, -1, 3.0, "Unknown unit of measure: furlong"},
  };
  for (const auto &c : cases) {
    TestIo io;
    int r = 99;
    double v = -1;
    // The reader needs no open document, so the engine runs without one. That also allows the
    // check below that a good length gives no warnings whatever.
    auto run = run_engine(io, [&] {
      shut_up(0);
      Args a(c.text, c.mag);
      r = spc_util_read_length(&a.env, &v, &a.arg);
    });
    EXPECT_EQ(r, c.result) << c.text;
    // The value is compared after failures too: the reader stores what it has so far, so "10 true"
    // at magnification 2 leaves 10 / 2 = 5 and "3 furlong" leaves 3.
    EXPECT_NEAR(v, c.value, 1e-9) << c.text;
    if (c.warning)
      EXPECT_TRUE(run.warned(c.warning)) << c.text;
    else
      EXPECT_TRUE(run.warnings.empty()) << c.text;
  }
}

// A conflict is not always an error. An overall scale with an axis scale returns -1, yet leaves a
// = 3 from xscale and d = 2 from scale. A width beside xscale only warns and puts a back to 1, and
// an explicit matrix wins over rotate with a result of 0.
TEST(specials_parse, dimension_keys_fill_the_placement_and_report_conflicts) {
  struct Case {
    const char *text;
    int result;
    pdf_tmatrix m;
    int flags;
    const char *warning;
  } cases[] = {
      {"width 2cm height 1in", 0, {1, 0, 0, 1, 0, 0}, INFO_HAS_WIDTH | INFO_HAS_HEIGHT, nullptr},
      {"scale 2 xscale 3",
       -1,
       {3, 0, 0, 2, 0, 0},
       0,
       "Can't supply overall scale along with axis scales."},
      {"xscale 2 width 10pt yscale 3 height 5pt",
       0,
       {1, 0, 0, 3, 0, 0},
       INFO_HAS_WIDTH | INFO_HAS_HEIGHT,
       "Can't supply both width and xscale. Ignore xscale."},
      {"matrix 1 0 0 1 10 10 rotate 90",
       0,
       {1, 0, 0, 1, 10, 10},
       0,
       "Can't supply transform matrix along with scales or rotate."},
      {"bbox 0 0 10 20 clip 1", 0, {1, 0, 0, 1, 0, 0}, INFO_HAS_USER_BBOX | INFO_DO_CLIP, nullptr},
      {"frobnicate 3",
       -1,
       {1, 0, 0, 1, 0, 0},
       0,
       "Unrecognized key or invalid value for dimension/transformation: frobnicate"},
      {"width 1e400x", -1, {1, 0, 0, 1, 0, 0}, 0, "Unknown unit of measure"},
  };
  for (const auto &c : cases) {
    TestIo io;
    int r = 99;
    transform_info ti;
    auto run = run_engine(io, [&] {
      shut_up(0);
      Args a(c.text);
      // ti is declared without initial values, so it must be cleared before the reader adds to it.
      transform_info_clear(&ti);
      r = spc_util_read_dimtrns(&a.env, &ti, &a.arg, 0);
    });
    EXPECT_EQ(r, c.result) << c.text;
    EXPECT_NEAR(ti.matrix.a, c.m.a, 1e-12) << c.text;
    EXPECT_NEAR(ti.matrix.d, c.m.d, 1e-12) << c.text;
    EXPECT_NEAR(ti.matrix.e, c.m.e, 1e-12) << c.text;
    if (c.flags) {
      // Only the listed flags have to be set; further ones are let through, and a case with 0
      // checks none.
      EXPECT_EQ(ti.flags & c.flags, c.flags) << c.text;
    }
    if (c.warning) {
      EXPECT_TRUE(run.warned(c.warning)) << c.text;
    }
  }
  // Width and height of the first case in points.
  TestIo io;
  // The table checks only the flags for width and height, so the first case is read again here for
  // its numbers.
  transform_info ti;
  run_engine(io, [&] {
    shut_up(0);
    Args a("width 2cm height 1in");
    transform_info_clear(&ti);
    spc_util_read_dimtrns(&a.env, &ti, &a.arg, 0);
  });
  EXPECT_DOUBLE_EQ(ti.width, 56.69291338582677);
  EXPECT_DOUBLE_EQ(ti.height, 72.0);
  EXPECT_FALSE(ti.flags & INFO_DO_CLIP);
}

// The last argument 1 selects the key=value syntax, where scales are percentages and quotes around
// a value are dropped. With scales of 0.5 and 2 and an angle of 90, b = 0.5 * sin 90 = 0.5 and c =
// -2 * sin 90 = -2. The unknown key comes last and turns the result into -1 without losing the
// matrix.
TEST(specials_parse, dvips_keys_build_the_matrix_even_after_an_error) {
  TestIo io;
  int r = 0;
  transform_info ti;
  auto run = run_engine(io, [&] {
    shut_up(0);
    Args a("hscale=50 vscale='200' angle=90 bogus=1");
    transform_info_clear(&ti);
    r = spc_util_read_dimtrns(&a.env, &ti, &a.arg, 1);
  });
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(run.warned("Unrecognized dimension/transformation key: bogus"));
  EXPECT_NEAR(ti.matrix.b, 0.5, 1e-12);
  EXPECT_NEAR(ti.matrix.c, -2.0, 1e-12);
}

// v0 and v1 are the first two components, and v1 is compared only when ncomp is above 1. A null
// warning means that warnings are not checked, unlike in the length test.
struct ColorCase {
  const char *text;
  int syntax;
  int result;
  int type;
  int ncomp;
  double v0, v1;
  const char *warning;
};

TEST(specials_parse, colours_in_both_syntaxes) {
  const ColorCase cases[] = {
      {"0.5 0.5 0.5", 0, 0, PDF_COLORSPACE_TYPE_RGB, 3, 0.5, 0.5, nullptr},
      {"0.5", 0, 0, PDF_COLORSPACE_TYPE_GRAY, 1, 0.5, 0, nullptr},
      {"0.5 0.5", 0, -1, PDF_COLORSPACE_TYPE_GRAY, 1, 0, 0, "No valid color specified?"},
      {"[1 0 0 0", 0, -1, PDF_COLORSPACE_TYPE_CMYK, 4, 1, 0,
       "Unbalanced '[' and ']' in color specification."},
      {"red", 0, -1, PDF_COLORSPACE_TYPE_GRAY, 1, 0, 0,
       "Unrecognized color name: red, keep the current color"},
      {"Red", 0, 0, PDF_COLORSPACE_TYPE_CMYK, 4, 0, 1, nullptr},
      {"/DeviceRGB [0 1 0]", 0, 0, PDF_COLORSPACE_TYPE_DEVICERGB, 3, 0, 1, nullptr},
      {"/DeviceRGB 0 1", 0, -1, PDF_COLORSPACE_TYPE_GRAY, 1, 0, 0,
       "Wrong number of color components for this ColorSpace..."},
      {"/Lab 1 2 3", 0, -1, PDF_COLORSPACE_TYPE_GRAY, 1, 0, 0,
       "Unknown ColorSpace name specified: Lab"},
      {"rgb 1 0 0", 1, 0, PDF_COLORSPACE_TYPE_RGB, 3, 1, 0, nullptr},
      {"cmyk 0 1", 1, -1, PDF_COLORSPACE_TYPE_GRAY, 1, 0, 0,
       "Invalid value for CMYK color specification."},
      {"gray 2", 1, 0, PDF_COLORSPACE_TYPE_GRAY, 1, 0, 0, "Invalid color value specified: gray=2"},
      {"hsb 0 0 1", 1, 0, PDF_COLORSPACE_TYPE_RGB, 3, 1, 1, "HSB color converted to RGB"},
      {"spot PANTONE 0.25", 1, 0, PDF_COLORSPACE_TYPE_SPOT, 2, 0.25, 0, nullptr},
      {"Bluish", 1, -1, PDF_COLORSPACE_TYPE_GRAY, 1, 0, 0, "Unrecognized color name: Bluish"},
  };
  for (const auto &c : cases) {
    TestIo io;
    int r = 99;
    pdf_color color{};
    std::string spot;
    auto run = run_engine(io, [&] {
      shut_up(0);
      Args a(c.text);
      // Starts from black in gray, so the failed cases that expect gray 0 show that the colour was
      // left alone. The unclosed "[1 0 0 0" differs: its CMYK values are already stored when the
      // missing bracket is found.
      pdf_color_graycolor(&color, 0.0);
      r = spc_util_read_colorspec(&a.env, &color, &a.arg, c.syntax);
      // The name of a spot colour is an allocated string that the caller has to free, so it is
      // copied out first. The pointer is then cleared, as color is still read after the run.
      if (color.spot_color_name) {
        spot = color.spot_color_name;
        free(color.spot_color_name);
        color.spot_color_name = nullptr;
      }
    });
    EXPECT_EQ(r, c.result) << c.text;
    EXPECT_EQ(color.type, c.type) << c.text;
    EXPECT_EQ(color.num_components, c.ncomp) << c.text;
    EXPECT_DOUBLE_EQ(color.values[0], c.v0) << c.text;
    if (c.ncomp > 1) {
      EXPECT_DOUBLE_EQ(color.values[1], c.v1) << c.text;
    }
    if (c.warning) {
      EXPECT_TRUE(run.warned(c.warning)) << c.text;
    }
    if (c.type == PDF_COLORSPACE_TYPE_SPOT) {
      EXPECT_EQ(spot, "PANTONE");
    }
  }
}

// Each case runs inside a full document, because the reports include the page number and the
// position (10, 20) given to exec.
TEST(specials_parse, dispatcher_claims_reports_and_warns_about_leftovers) {
  struct Case {
    const char *text;
    int result;
    std::vector<const char *> warnings;
    // The exact number of warnings, or 0 to leave it unchecked. With 0 and an empty list, though,
    // there must be none at all.
    size_t nwarn;
  } cases[] = {
      {"   \t ", -1, {}, 0},
      {"frobnicate now", -1, {"Unparsed material at end of special ignored."}, 1},
      {"pdf:", -1, {"Not pdf: special???", ">> xxx \"pdf:\""}, 3},
      {"pdf:Annot <<>>",
       -1,
       {">> xxx \"pdf:Annot <<>>\"", "Reading special command stopped around"},
       2},
      {"pdf:code:0 g", -1, {">> xxx"}, 0},
      {"pdf:direct:0 g", 0, {}, 0},
      {"x:", -1, {"Not x: special???"}, 0},
      {"vuredudi:", -1, {"Not vuredudi: special???"}, 0},
      {"dvipdfmx:", -1, {"Not dvipdfmx: special???"}, 0},
      {"dvipdfmx:config C 0x0010", 0, {}, 0},
      {"color pop extra", 0, {"Unparsed material at end of special ignored."}, 0},
      {"color", -1, {">> xxx \"color\""}, 0},
      {"pdf:ec", 0, {"Color stack underflow. Just ignore."}, 1},
      {"pdf:eann",
       -1,
       {"Tried to end an annotation without starting one!",
        "Interpreting special command eann (pdf:) failed.",
        ">> at page=\"1\" position=\"(10, 20)\""},
       0},
  };
  for (const auto &c : cases) {
    TestIo io;
    TempDir dir;
    io.outdir = dir.path;
    int r = 99;
    auto run = spctest::run_specials(io, [&] { r = exec(c.text, 10, 20); });
    ASSERT_FALSE(run.aborted) << c.text << ": " << run.abort_message;
    EXPECT_EQ(r, c.result) << c.text;
    for (const char *w : c.warnings)
      EXPECT_TRUE(run.warned(w)) << c.text << " lacks " << w;
    auto warnings = spctest::special_warnings(run);
    if (c.nwarn) {
      EXPECT_EQ(warnings.size(), c.nwarn) << c.text;
    }
    if (c.warnings.empty() && !c.nwarn) {
      EXPECT_TRUE(warnings.empty()) << c.text;
    }
  }
}

// Each of the 40 bytes is printed as the four characters \x01, so the whole text would take 8 +
// 160 = 168 characters, well over the limit.
TEST(specials_parse, failure_report_of_binary_bytes_is_cut_with_dots) {
  TestIo io;
  TempDir dir;
  io.outdir = dir.path;
  std::string text = "pdf:ann ";
  for (int i = 0; i < 40; i++)
    text += '\x01';
  auto run = spctest::run_specials(io, [&] { exec(text); });
  std::string report;
  for (const auto &w : run.warnings)
    if (w.rfind(">> xxx", 0) == 0)
      report = w;
  ASSERT_FALSE(report.empty());
  // At most 63 characters between the quotes, the tail dots.
  std::string inner = report.substr(8, report.size() - 9);
  EXPECT_LE(inner.size(), 63u);
  EXPECT_EQ(inner.substr(0, 8), "pdf:ann ");
  EXPECT_NE(inner.find("\\x01"), std::string::npos);
}

TEST(specials_parse, named_references_resolve_page_numbers_and_reserve_user_names) {
  TestIo io;
  TempDir dir;
  io.outdir = dir.path;
  auto run = spctest::run_specials(io, [&] {
    // Page 12 does not exist yet, but a reference to it can already be handed out. The caller owns
    // that reference and releases it.
    pdf_obj *p12 = spc_lookup_reference("page12");
    EXPECT_EQ(pdf_obj_typeof(p12), PDF_INDIRECT);
    pdf_release_obj(p12);
    // The trailing letter makes this a user name and not page 1. Asking for the reference reserves
    // the name, while the object lookup stays null until pdf:obj defines it.
    pdf_obj *later = spc_lookup_reference("page1a");
    EXPECT_EQ(pdf_obj_typeof(later), PDF_INDIRECT);
    pdf_release_obj(later);
    EXPECT_EQ(spc_lookup_object("page1a"), nullptr);
    exec("pdf:obj @page1a << /Kind /Later >>");
    pdf_obj *obj = spc_lookup_object("page1a");
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(pdf_obj_typeof(obj), PDF_DICT);
  });
  EXPECT_FALSE(run.aborted) << run.abort_message;
}

// Each of these ends the run through its abort path, so one per test.
TEST(specials_parse, page_zero_ends_the_run) {
  // The run opens its PDF before it aborts: keep it out of the working folder.
  TestIo io;
  TempDir dir;
  io.outdir = dir.path;
  // Pages count from 1. The lookup aborts before it returns, so the release around it is not
  // reached.
  auto bad = spctest::run_specials(io, [&] { pdf_release_obj(spc_lookup_reference("page0")); });
  EXPECT_TRUE(bad.aborted);
  EXPECT_NE(bad.abort_message.find("Invalid Page number"), std::string::npos) << bad.abort_message;
}

TEST(specials_parse, previous_page_on_the_first_page_ends_the_run) {
  // The run opens its PDF before it aborts: keep it out of the working folder.
  TestIo io;
  TempDir dir;
  io.outdir = dir.path;
  // This is page 1, so there is no finished page to refer to.
  auto prev = spctest::run_specials(io, [&] { pdf_release_obj(spc_lookup_reference("prevpage")); });
  EXPECT_TRUE(prev.aborted);
  EXPECT_NE(prev.abort_message.find("no pages have been completed"), std::string::npos);
}

} // namespace
