// Drawing on a page: inline PostScript turned into PDF path, colour and
// graphics-state operators, the parameter suppression, the ExtGState stack
// and the colour stack. Each case runs on page 1 of a fresh document and
// looks at the content the page received.

#include "pdfgfx_harness.hpp"

#include <cstring>

#include "src/device/pdfcolor.h"
#include "src/device/pdfdraw.h"
#include "src/document/pdfresource.h"

using namespace pdfgfx;

namespace {

struct PsRun {
  std::string content; // what the PostScript added to the page
  int error = 0;
  RunResult run;
};

// Gives each snippet its own document and page, so colours, line widths or operands left by one
// case cannot reach the next. The output directory goes when this returns, which is fine because
// the text to compare has already been copied out.
PsRun run_ps(const std::string &ps) {
  TempDir dir;
  TestIo io;
  io.outdir = dir.path;
  PsRun r;
  r.run = run_on_page(io, [&] {
    // The page may already hold operators from its opening, so the length is taken first and the
    // snippet's share is cut off as the tail.
    size_t before = page_content().size();
    const char *p = ps.data();
    r.error = mps_exec_inline(&p, ps.data() + ps.size(), 0.0, 0.0);
    // Captured ahead of the cleanup, so that nothing written while cleaning up or closing the page
    // can enter the compared text.
    r.content = page_content().substr(before);
    mps_eop_cleanup();
  });
  return r;
}

// The expected content is exact text. Operators and their operands are each written after a space,
// which is why the non-empty strings begin with one.
struct PsCase {
  const char *ps;
  const char *content;
};

// Rows compare whole output, so a missing operator and a superfluous one both fail. In the scale
// row the path is built before the matrix changes: the end point 5 5 is re-expressed as 5 / 2 =
// 2.5 and the cm comes first. In the second curve row the first control point equals the current
// point, so the shorter v form is used. A grey of 1.5 is dropped without an error. After grestore
// the width 2 is written again, because Q has brought back the old width.
TEST(PdfgfxPostScript, writes_paths_colours_and_parameters) {
  const PsCase cases[] = {
      // arithmetic, seen through the point it moves to
      {"1 2 add 0 moveto 9 9 lineto stroke", " 3 0 m 9 9 l S"},
      {"1 2 sub 0 moveto 9 9 lineto stroke", " -1 0 m 9 9 l S"},
      {"7 2 div 0 moveto 9 9 lineto stroke", " 3.5 0 m 9 9 l S"},
      {"-2.5 truncate 0 moveto 9 9 lineto stroke", " -2 0 m 9 9 l S"},
      {"3 neg 1 exch moveto 9 9 lineto stroke", " 1 -3 m 9 9 l S"},
      // a closed axis-parallel rectangle is one re
      {"0 0 moveto 10 0 lineto 10 5 lineto 0 5 lineto closepath fill", " 0 0 10 5 re f"},
      {"0 0 moveto 0 5 lineto 10 5 lineto 10 0 lineto closepath fill", " 0 0 10 5 re f"},
      // ... but a counter-clockwise one is kept as elements for clipping
      {"0 0 moveto 0 5 lineto 10 5 lineto 10 0 lineto closepath clip newpath",
       " 0 0 m 0 5 l 10 5 l 10 0 l h W n"},
      // two movetos keep the second; a lineto opens at the current point
      {"1 1 moveto 2 2 moveto 3 3 lineto stroke", " 2 2 m 3 3 l S"},
      {"3 3 lineto stroke", " 0 0 m 3 3 l S"},
      {"0 0 moveto 1 0 1 1 0 1 curveto stroke", " 0 0 m 1 0 1 1 0 1 c S"},
      {"0 0 moveto 0 0 1 1 2 0 curveto stroke", " 0 0 m 1 1 2 0 v S"},
      // colours for stroke and fill, written once
      {"1 0 0 setrgbcolor", " 1 0 0 RG 1 0 0 rg"},
      {"1 0 0 setrgbcolor 1 0 0 setrgbcolor", " 1 0 0 RG 1 0 0 rg"},
      {"0.5 setgray", " 0.5 G 0.5 g"},
      {"0.12345 G", " 0.123 G 0.123 g"},
      {"0 0 0 1 setcmykcolor", " 0 0 0 1 K 0 0 0 1 k"},
      {"0 setgray", ""}, // black is already in force
      {"1.5 setgray", ""},
      // line parameters only when they change; dashes always
      {"1 setlinewidth", ""},
      {"2 setlinewidth 2 setlinewidth", " 2 w"},
      {"1 setlinecap 1 lc 2 setlinejoin 4 setmiterlimit", " 1 J 2 j 4 M"},
      {"[3 1] 0 setdash rd", " [ 3 1] 0 d [] 0 d"},
      {"gsave 2 setlinewidth grestore 2 setlinewidth", " q 2 w Q 2 w"},
      {"10 20 translate", " 1 0 0 1 10 20 cm"},
      {"[1 0 0 1 0 0] concat", ""},
      {"[2 0 0 2 0 0] concat", " 2 0 0 2 0 0 cm"},
      {"0 0 moveto 5 5 lineto 2 2 scale stroke", " 2 0 0 2 0 0 cm 0 0 m 2.5 2.5 l S"},
      // MetaPost abbreviations
      {"newpath 0 0 m 4 0 l 4 4 l p S", " n 0 0 m 4 0 l 4 4 l h S"},
      {"0 0 m 4 0 l 4 4 l p B", " q 0 0 m 4 0 l 4 4 l h f Q"},
  };
  for (const auto &c : cases) {
    PsRun r = run_ps(c.ps);
    EXPECT_FALSE(r.run.aborted) << c.ps << ": " << r.run.abort_message;
    EXPECT_EQ(r.error, 0) << c.ps;
    EXPECT_EQ(r.content, c.content) << c.ps;
  }
}

// The number of curves is the swept angle divided by 90, rounded up: 91 degrees needs 2. From 90
// to 0 the end becomes 360, a sweep of 270 and so 3 curves; arcn from 0 to 90 covers the same 270
// degrees the other way round.
TEST(PdfgfxPostScript, arcs_are_quarter_segments) {
  struct {
    const char *ps;
    int curves;
  } cases[] = {
      {"newpath 0 0 10 0 360 arc stroke", 4},
      {"newpath 0 0 10 0 90 arc stroke", 1},
      {"newpath 0 0 10 0 91 arc stroke", 2},
      {"newpath 0 0 10 90 0 arc stroke", 3},  // end before start wraps round
      {"newpath 0 0 10 0 90 arcn stroke", 3}, // clockwise the long way
  };
  for (const auto &c : cases) {
    PsRun r = run_ps(c.ps);
    ASSERT_EQ(r.error, 0) << c.ps;
    int curves = 0;
    // Counting " c" works because operators follow a space. It would also match " cm", so a
    // snippet that changes the matrix cannot be counted this way.
    for (size_t pos = 0; (pos = r.content.find(" c", pos)) != std::string::npos; pos += 2)
      curves++;
    EXPECT_EQ(curves, c.curves) << c.ps << " -> " << r.content;
    // The last two characters must be the stroke operator, which shows that the path was finished
    // and nothing came after it.
    EXPECT_EQ(r.content.rfind(" S"), r.content.size() - 2) << c.ps;
  }
  // a circle ends where it started
  PsRun circle = run_ps("newpath 0 0 10 0 360 arc stroke");
  // Centre 0 0, radius 10 and start angle 0 put the first point at 10 0. The ten characters
  // compared are the new path and that moveto.
  EXPECT_EQ(circle.content.substr(0, 10), " n 10 0 m ");
  // The last curve has to end on the exact starting numbers, with no rounding residue such as a
  // tiny y, and the stroke follows directly without a closing h.
  EXPECT_NE(circle.content.find(" 10 0 c S"), std::string::npos) << circle.content;
  // a long path of huge numbers reaches the page whole
  std::string huge = "newpath 1e20 1e20 moveto";
  // Sixty curves of six operands make 360 very large numbers. The curve count and the final S
  // together show that neither the middle nor the end of the output was lost.
  for (int i = 0; i < 60; i++)
    huge += " -1e20 -1e20 1e20 -1e20 -1e20 1e20 curveto";
  PsRun big = run_ps(huge + " stroke");
  ASSERT_EQ(big.error, 0);
  int big_curves = 0;
  for (size_t pos = 0; (pos = big.content.find(" c", pos)) != std::string::npos; pos += 2)
    big_curves++;
  EXPECT_EQ(big_curves, 60);
  EXPECT_EQ(big.content.rfind(" S"), big.content.size() - 2);
  // absurd angles are refused rather than drawn for ever
  EXPECT_NE(run_ps("newpath 0 0 10 0 1e300 arc").error, 0);
  // an arc after a point already on the path is joined to it by a line
  EXPECT_EQ(run_ps("newpath 0 0 moveto 0 0 10 0 90 arc stroke").content.substr(0, 17),
            " n 0 0 m 10 0 l 1");
}

// A bad operand must come back as a returned error: the run goes on, the page gets nothing, and
// where a warning text is given it must have been reported. The rows cover an unknown token, too
// few operands, wrong types, an array of 17 dashes and text operators used without a current font.
TEST(PdfgfxPostScript, refuses_bad_operands_without_drawing) {
  struct {
    const char *ps;
    const char *warning; // null: no warning expected
  } cases[] = {
      {"12abc", "Unkown PostScript operator."},
      {"1 exch", nullptr},
      {"moveto", "mpost: Stack underflow."},
      {"(x) 1 moveto", "mpost: Not a number!"},
      {"[1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17] 0 setdash", "Too many dashes..."},
      {"(a) concat", "Missing array before \"concat\"."},
      {"show", "Currentfont not set."},
      {"currentfont", "Currentfont undefined..."},
      {"(abc) stringwidth", nullptr},
      {"1 findfont", nullptr},
      {"1 2 scalefont", nullptr},
      {"<< /Type /Font >> setfont", nullptr},
  };
  for (const auto &c : cases) {
    PsRun r = run_ps(c.ps);
    EXPECT_NE(r.error, 0) << c.ps;
    EXPECT_FALSE(r.run.aborted) << c.ps;
    EXPECT_EQ(r.content, "") << c.ps;
    if (c.warning) {
      EXPECT_TRUE(r.run.warned(c.warning)) << c.ps;
    }
  }
  // a singular matrix is reported and changes nothing
  PsRun singular = run_ps("0 0 scale");
  // Scaling by 0 0 gives a determinant of 0. Points of a pending path are carried into the new
  // space by the inverse matrix, and here there is none, so no cm may be written.
  EXPECT_EQ(singular.content, "");
  EXPECT_TRUE(singular.run.warned("Transformation matrix not invertible."));
  // grestore without gsave inside the page: the page's own level stays
  PsRun restores = run_ps("grestore grestore");
  EXPECT_NE(restores.error, 0);
  EXPECT_TRUE(restores.run.warned("Too many grestores."));
}

// Checks the limit of 1024 operands and the lifetime of the stack: operands survive from one
// inline call to the next until mps_eop_cleanup empties it.
TEST(PdfgfxPostScript, operand_stack_is_bounded_and_lasts_the_page) {
  TempDir dir;
  TestIo io;
  io.outdir = dir.path;
  // The starting values are ones the final checks reject, so a run that stops early cannot pass by
  // accident.
  int overflow_error = 0, depth_after = 0, depth_kept = -1;
  RunResult run = run_on_page(io, [&] {
    std::string many;
    // One more than the stack holds: 1024 pushes succeed and the last is refused, leaving the
    // earlier operands in place.
    for (int i = 0; i < 1025; i++)
      many += "1 ";
    const char *p = many.data();
    overflow_error = mps_exec_inline(&p, many.data() + many.size(), 0, 0);
    depth_after = mps_stack_depth();
    mps_eop_cleanup();
    const char *two = "5 6";
    mps_exec_inline(&two, two + 3, 0, 0);
    // A depth of 2 proves two things: the cleanup removed the 1024 old operands, and 5 and 6 stay
    // after their call has returned.
    depth_kept = mps_stack_depth();
    const char *use = "moveto 1 1 lineto stroke";
    // This moveto has no operands of its own and takes the 5 6 left by the previous call.
    mps_exec_inline(&use, use + strlen(use), 0, 0);
    mps_eop_cleanup();
  });
  EXPECT_NE(overflow_error, 0);
  EXPECT_EQ(depth_after, 1024);
  EXPECT_TRUE(run.warned("PS stack overflow including MetaPost file or inline PS code"));
  EXPECT_EQ(depth_kept, 2);
}

// With translate set, the lower left corner is moved to the origin: 10 20 110 220 becomes 0 0 100
// 200. Other header comments may come before the box, but two numbers instead of four, or an
// ordinary line such as newpath ahead of it, give -1.
TEST(PdfgfxPostScript, scans_bounding_box_comments) {
  struct {
    const char *text;
    int translate;
    int result;
    pdf_rect box;
  } cases[] = {
      {"%!PS\n%%BoundingBox: 10 20 110 220\n", 0, 0, {10, 20, 110, 220}},
      {"%!PS\n%%BoundingBox: 10 20 110 220\n", 1, 0, {0, 0, 100, 200}},
      {"%!PS\n%%Title: x\n%%BoundingBox: -5 -5 5 5\n", 0, 0, {-5, -5, 5, 5}},
      {"%!PS\n%%BoundingBox: 10 20\n", 0, -1, {}},
      {"%!PS\nnewpath\n%%BoundingBox: 1 2 3 4\n", 0, -1, {}},
  };
  TestIo io;
  for (const auto &c : cases) {
    // 99 is neither of the expected results, so a scan that did not return is noticed.
    int result = 99;
    pdf_rect box{};
    run_engine(io, [&] {
      // No document is opened here, and that is where the other tests get this reset, so it is
      // done by hand before the translate flag is set.
      mps_reset_global_state();
      mps_set_translate_origin(c.translate);
      const char *p = c.text;
      result = mps_scan_bbox(&p, c.text + strlen(c.text), &box);
    });
    EXPECT_EQ(result, c.result) << c.text;
    if (c.result == 0) {
      EXPECT_DOUBLE_EQ(box.llx, c.box.llx);
      EXPECT_DOUBLE_EQ(box.lly, c.box.lly);
      EXPECT_DOUBLE_EQ(box.urx, c.box.urx);
      EXPECT_DOUBLE_EQ(box.ury, c.box.ury);
    }
  }
}

// The matrix maps x to 2x + 10 and y to 2y, so stored points go through its inverse: 10 10 becomes
// (10 - 10) / 2 = 0 and 10 / 2 = 5, and 20 10 becomes 5 5. The current point must follow as well.
TEST(PdfgfxGraphicsState, concat_keeps_the_path_in_place) {
  TempDir dir;
  TestIo io;
  io.outdir = dir.path;
  std::string content;
  pdf_coord cp{};
  run_on_page(io, [&] {
    size_t before = page_content().size();
    pdf_dev_moveto(10, 10);
    pdf_dev_lineto(20, 10);
    pdf_tmatrix M = {2, 0, 0, 2, 10, 0};
    EXPECT_EQ(pdf_dev_concat(&M), 0);
    pdf_dev_currentpoint(&cp);
    // The path is held back until this flush, which is why cm comes before m and l in the content
    // although the points were given first.
    pdf_dev_flushpath('S', PDF_FILL_RULE_NONZERO);
    content = page_content().substr(before);
  });
  // the points now read in the new user space but land where they were
  EXPECT_EQ(content, " 2 0 0 2 10 0 cm 0 5 m 5 5 l S");
  EXPECT_DOUBLE_EQ(cp.x, 5);
  EXPECT_DOUBLE_EQ(cp.y, 5);
}

// A push and the matching pop each write a gs operator with a new resource name. The second pop
// finds nothing to undo, so it adds a warning and no third operator.
TEST(PdfgfxGraphicsState, extgstate_push_and_pop_apply_named_resources) {
  TempDir dir;
  TestIo io;
  io.outdir = dir.path;
  std::string content;
  RunResult run = run_on_page(io, [&] {
    size_t before = page_content().size();
    pdf_obj *dict = pdf_new_dict();
    pdf_add_dict(dict, pdf_new_name("CA"), pdf_new_number(0.5));
    pdf_dev_xgstate_push(dict);
    pdf_dev_xgstate_pop();
    pdf_dev_xgstate_pop();
    content = page_content().substr(before);
  });
  ASSERT_FALSE(run.aborted) << run.abort_message;
  EXPECT_EQ(content, " /VDD_GS0 gs /VDD_GS1 gs");
  EXPECT_TRUE(run.warned("Too many pop operation for ExtGState!"));

  // The file can be read now because run_on_page has closed the document before returning. dir
  // must stay alive until the last look at it.
  ASSERT_TRUE(qpdf_check(dir.path / "out.pdf"));
  PdfJson pdf(dir.path / "out.pdf");
  ASSERT_TRUE(pdf.ok());
  const auto &gs = pdf.deref(pdf.page(0)["/Resources"])["/ExtGState"];
  EXPECT_EQ(pdf.deref(gs["/VDD_GS0"])["/CA"], 0.5);
  // the pop restores the default opacity
  EXPECT_EQ(pdf.deref(gs["/VDD_GS1"])["/CA"], 1);
}

// The mask chooses between the lower-case fill operator and the upper-case stroke operator. A spot
// colour first selects its colour space by name with cs and then gives the tint with sc.
TEST(PdfgfxColor, operators_for_each_colour_kind) {
  struct {
    const char *what;
    pdf_color color;
    int mask;
    const char *text;
  } cases[] = {
      {"gray fill", {}, PDF_COLOR_MASK_FILL, " 0.5 g"},
      {"gray stroke", {}, PDF_COLOR_MASK_STROKE, " 0.5 G"},
      {"rgb fill", {}, PDF_COLOR_MASK_FILL, " 1 0 0 rg"},
      {"cmyk stroke", {}, PDF_COLOR_MASK_STROKE, " 0.1 0.2 0.3 0.4 K"},
      {"spot fill", {}, PDF_COLOR_MASK_FILL, " /Orange cs 0.3 sc"},
      {"rounded", {}, PDF_COLOR_MASK_FILL, " 0.123 g"},
  };
  char orange[] = "Orange";
  // The constructors fill the table by index, so these calls must keep the order of the rows
  // above; moving a row means changing its index here.
  pdf_color_graycolor(&cases[0].color, 0.5);
  pdf_color_graycolor(&cases[1].color, 0.5);
  pdf_color_rgbcolor(&cases[2].color, 1, 0, 0);
  pdf_color_cmykcolor(&cases[3].color, 0.1, 0.2, 0.3, 0.4);
  pdf_color_spotcolor(&cases[4].color, orange, 0.3);
  pdf_color_graycolor(&cases[5].color, 0.12345);
  for (const auto &c : cases) {
    char buf[128];
    int len = pdf_color_set_color(&c.color, buf, sizeof buf, c.mask);
    EXPECT_EQ(std::string(buf, (size_t)len), c.text) << c.what;
  }
}

// Runs inside an engine run, though without a page, because the rejected value has to be reported
// through the captured warnings.
TEST(PdfgfxColor, constructors_check_range_and_compare_by_value) {
  TestIo io;
  RunResult run = run_engine(io, [&] {
    pdf_color c, d;
    ASSERT_EQ(pdf_color_rgbcolor(&c, 0.2, 0.4, 0.6), 0);
    pdf_color before = c;
    EXPECT_EQ(pdf_color_rgbcolor(&c, 0.2, 1.4, 0.6), -1);
    // A rejected constructor call must leave the old colour untouched, including the red and blue
    // values that were in range.
    EXPECT_EQ(memcmp(&before, &c, sizeof c), 0);
    pdf_color_copycolor(&d, &c);
    EXPECT_EQ(pdf_color_compare(&c, &d), 0);
    d.values[2] = 0.7;
    EXPECT_NE(pdf_color_compare(&c, &d), 0);
    pdf_color g;
    pdf_color_graycolor(&g, 0.2);
    EXPECT_NE(pdf_color_compare(&c, &g), 0);

    pdf_color w;
    pdf_color_cmykcolor(&w, 0, 0, 0, 0);
    EXPECT_EQ(pdf_color_is_white(&w), 1);
    pdf_color_rgbcolor(&w, 1, 1, 1);
    EXPECT_EQ(pdf_color_is_white(&w), 1);
    char name[] = "White";
    pdf_color_spotcolor(&w, name, 0.0);
    // A spot tint of 0 does not count as white, unlike CMYK with four zeros or RGB with three
    // ones.
    EXPECT_EQ(pdf_color_is_white(&w), 0);

    pdf_color b;
    pdf_color_graycolor(&g, 0.4);
    // Grey moves towards 1 by the given share of the remaining distance: 0.4 + 0.5 * (1 - 0.4) =
    // 0.7.
    pdf_color_brighten_color(&b, &g, 0.5);
    EXPECT_DOUBLE_EQ(b.values[0], 0.7);
    pdf_color_cmykcolor(&g, 0.4, 0, 0, 1);
    // CMYK brightens by losing ink, each component times 1 - 0.5: 0.4 becomes 0.2 and 1 becomes
    // 0.5.
    pdf_color_brighten_color(&b, &g, 0.5);
    EXPECT_DOUBLE_EQ(b.values[0], 0.2);
    EXPECT_DOUBLE_EQ(b.values[3], 0.5);
    // Full brightening gives plain white as a grey value, so the result's type can differ from
    // that of the CMYK input.
    pdf_color_brighten_color(&b, &g, 1.0);
    EXPECT_EQ(b.type, PDF_COLORSPACE_TYPE_GRAY);
    EXPECT_EQ(b.values[0], 1.0);
  });
  EXPECT_TRUE(run.warned("Invalid color value specified: green=1.4"));
}

// The first argument of a push is the stroke colour and the second the fill colour. Popping the
// last entry returns both to black.
TEST(PdfgfxColor, stack_rewrites_colours_and_ignores_over_and_underflow) {
  TempDir dir;
  TestIo io;
  io.outdir = dir.path;
  std::string pushed, popped, overflowed;
  RunResult run = run_on_page(io, [&] {
    pdf_color red, blue;
    pdf_color_rgbcolor(&red, 1, 0, 0);
    pdf_color_rgbcolor(&blue, 0, 0, 1);
    size_t before = page_content().size();
    pdf_color_push(&red, &blue);
    pushed = page_content().substr(before);
    before = page_content().size();
    pdf_color_pop();
    popped = page_content().substr(before);
    // The stack is already empty here, so this pop causes the underflow warning and leaves the
    // depth at zero for the loop that follows.
    pdf_color_pop();
    // 127 pushes fill the stack. The next one is refused and must write nothing, since a colour on
    // the page without an entry would have no pop to undo it.
    for (int i = 0; i < 127; i++)
      pdf_color_push(&red, &red);
    before = page_content().size();
    pdf_color_push(&blue, &blue);
    overflowed = page_content().substr(before);
    // Pops match the 127 accepted pushes; the refused one must not be counted.
    for (int i = 0; i < 127; i++)
      pdf_color_pop();
  });
  ASSERT_FALSE(run.aborted) << run.abort_message;
  EXPECT_EQ(pushed, " 1 0 0 RG 0 0 1 rg");
  EXPECT_EQ(popped, " 0 G 0 g");
  EXPECT_TRUE(run.warned("Color stack underflow. Just ignore."));
  EXPECT_TRUE(run.warned("Color stack overflow. Just ignore."));
  EXPECT_EQ(overflowed, "");
}

// Names live on the heap and are freed while their colours are still in use, so a kept pointer to
// the caller's buffer would be read after the free.
TEST(PdfgfxColor, spot_names_survive_the_stack_that_copied_them) {
  TempDir dir;
  TestIo io;
  io.outdir = dir.path;
  std::string content;
  RunResult run = run_on_page(io, [&] {
    char *name = static_cast<char *>(malloc(8));
    strcpy(name, "Orange");
    pdf_color spot;
    pdf_color_spotcolor(&spot, name, 0.3);
    pdf_color_push(&spot, &spot);
    free(name); // the stack and the graphics state keep their own copies
    pdf_color_pop();
    size_t before = page_content().size();
    pdf_color gray;
    pdf_color_graycolor(&gray, 0.0);
    // Black is in force already, yet both the push and the pop write it again: stack changes are
    // not suppressed the way a repeated setgray is.
    pdf_color_push(&gray, &gray);
    pdf_color_pop();
    content = page_content().substr(before);
    // a global colour change keeps its name until the document closes
    char *global = static_cast<char *>(malloc(8));
    strcpy(global, "Green");
    pdf_color_spotcolor(&spot, global, 1.0);
    // The page end and the closing of the document run after this function body, so they meet the
    // colour when the caller's name is already gone.
    pdf_color_set(&spot, &spot);
    free(global);
  });
  ASSERT_FALSE(run.aborted);
  EXPECT_EQ(content, " 0 G 0 g 0 G 0 g");
}

} // namespace

namespace {

// The figure is opened by one inline call and drawn and closed by another, so the open form has to
// outlast the first call. Its path must land in the form's own stream, and the page must list
// exactly one XObject.
TEST(PdfgfxPostScript, tex_figures_span_specials_and_become_forms) {
  TempDir dir;
  TestIo io;
  io.outdir = dir.path;
  int start_error = -1, end_error = -1;
  RunResult run = run_on_page(io, [&] {
    // sizes in DVI units: a 100 x 50 pt figure
    const double u = dev_unit_dviunit();
    char start[200];
    snprintf(start, sizeof start, "%.0f %.0f 0 0 %.0f %.0f startTexFig", 100 * u, 50 * u, 100 * u,
             50 * u);
    const char *p = start;
    start_error = mps_exec_inline(&p, start + strlen(start), 72, 600);
    const char *draw = "newpath 0 0 moveto 10 10 lineto stroke endTexFig";
    end_error = mps_exec_inline(&draw, draw + strlen(draw), 72, 600);
    mps_eop_cleanup();
  });
  ASSERT_FALSE(run.aborted) << run.abort_message;
  EXPECT_EQ(start_error, 0);
  EXPECT_EQ(end_error, 0);
  ASSERT_TRUE(qpdf_check(dir.path / "out.pdf"));
  PdfJson pdf(dir.path / "out.pdf");
  auto forms = pdf.streams_of("/Form");
  ASSERT_EQ(forms.size(), 1u);
  // streams_of gives the reference as a plain string such as "7 0 R", while stream_data expects a
  // JSON value, hence the wrapping.
  std::string content = pdf.stream_data(nlohmann::json(forms[0].first));
  EXPECT_NE(content.find(" n 0 0 m 10 10 l S"), std::string::npos) << content;
  const auto &xobjects = pdf.deref(pdf.page(0)["/Resources"])["/XObject"];
  EXPECT_EQ(xobjects.size(), 1u);
}

} // namespace

namespace {

// findfont accepts both a literal name and a string. Each scalefont takes a font and a number and
// leaves one font, so two remain for exch to swap.
TEST(PdfgfxPostScript, font_dictionaries_are_built_on_the_stack) {
  TempDir dir;
  TestIo io;
  io.outdir = dir.path;
  int error = -1, depth = 0;
  run_on_page(io, [&] {
    const char *ps = "/cmr10 findfont 10 scalefont (cmr12) findfont 2 scalefont exch";
    const char *p = ps;
    error = mps_exec_inline(&p, ps + strlen(ps), 0, 0);
    // Read before the cleanup, which would empty the stack.
    depth = mps_stack_depth();
    mps_eop_cleanup();
  });
  EXPECT_EQ(error, 0);
  EXPECT_EQ(depth, 2);
}

} // namespace

namespace {

// With the colour mode at 0 the setrgbcolor is accepted but leaves no RG or rg, while the path is
// written as usual.
TEST(PdfgfxColor, black_and_white_output_writes_no_colours) {
  TempDir dir;
  TestIo io;
  io.outdir = dir.path;
  std::string content;
  run_on_page(io, [&] {
    pdf_dev_set_param(PDF_DEV_PARAM_COLORMODE, 0);
    size_t before = page_content().size();
    const char *ps = "1 0 0 setrgbcolor 0 0 moveto 5 5 lineto stroke";
    mps_exec_inline(&ps, ps + strlen(ps), 0, 0);
    content = page_content().substr(before);
    // Colour is switched back on within the same run, before the page is ended.
    pdf_dev_set_param(PDF_DEV_PARAM_COLORMODE, 1);
  });
  EXPECT_EQ(content, " 0 0 m 5 5 l S");
}

} // namespace
