// What the special families write into a page: content operators at the
// special's position, transformations about it, annotation rectangles,
// document dictionaries and objects, read back from the page content and
// from the finished PDF through qpdf.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "specials_harness.hpp"
#include "src/dvi/dvi_internal.h"

using namespace pdfgfx;
using spctest::exec;

namespace {

// Destinations nothing refers to are kept under their own names.
const DocOptions kKeepAllNames = [] {
  DocOptions o;
  // Both tests that use these options look up sec1 by name, though no link in them points to it.
  o.check_gotos = 0;
  return o;
}();

// Runs the specials (text, x, y) on one page; the page content afterwards.
struct Placed {
  // The text is borrowed, not copied, so it must outlive the content_after call.
  const char *text;
  double x, y;
};

// The temporary folder is gone on return, so the PDF is checked here and only the content and a
// copy of the run result get out. The checks are EXPECT_ ones because gtest's ASSERT_ macros need
// a function that returns void.
std::string content_after(const std::vector<Placed> &specials, RunResult *run_out = nullptr) {
  TestIo io;
  TempDir dir;
  io.outdir = dir.path;
  std::string content;
  auto run = spctest::run_specials(io, [&] {
    for (const auto &s : specials)
      exec(s.text, s.x, s.y);
    // The page is still open here. The end-of-page hooks run after the callback returns, so
    // operators they add are not in this string.
    content = page_content();
  });
  EXPECT_FALSE(run.aborted) << run.abort_message;
  EXPECT_TRUE(qpdf_check(dir.path / "out.pdf"));
  if (run_out)
    *run_out = run;
  return content;
}

// Transformations keep the special's position fixed: with a matrix a b c d the offsets are e = x -
// (a*x + c*y) and f = y - (b*x + d*y). Rotating by 90 at (100, 100) gives e = 100 + 100 = 200 and
// f = 100 - 100 = 0; scaling by 2 there gives 100 - 200 = -100 for both.
TEST(specials_page, content_and_transformations_act_at_the_special_position) {
  struct Case {
    std::vector<Placed> specials;
    // Searched for as a substring, blanks included, so whatever stands around it goes unchecked.
    const char *expected;
  } cases[] = {
      {{{"pdf:content 0 0 m 10 0 l S", 72, 700}}, " q 1 0 0 1 72 700 cm 0 0 m 10 0 l S Q"},
      {{{"pdf:code 0.5 g", 72, 700}}, " 0.5 g"},
      {{{"pdf:direct:0 g", 3, 3}}, " 0 g"},
      {{{"pdf:btrans rotate 90", 100, 100}}, "0 1 -1 0 200 0 cm"},
      {{{"x:scale 2 2", 100, 100}}, "2 0 0 2 -100 -100 cm"},
      {{{"x:rotate 180", 50, 0}}, "-1 0 0 -1 100 0 cm"},
      {{{"x:renderingmode 3 BT", 0, 0}}, " 3 Tr BT"},
      {{{"x:gsave", 0, 0}, {"x:grestore", 0, 0}}, "q"},
      {{{"x:initoverlay slide2", 0, 0}, {"x:clipoverlay slide3", 0, 0}}, " 0 0 m W n"},
      {{{"pdf:bcontent", 30, 40}, {"pdf:econtent", 0, 0}}, "1 0 0 1 30 40 cm"},
      {{{"pdfcolorstackinit 0 page direct (0 g 0 G)", 0, 0}}, " 0 g 0 G"},
  };
  for (const auto &c : cases) {
    std::string content = content_after(c.specials);
    EXPECT_NE(content.find(c.expected), std::string::npos)
        << c.specials[0].text << " gave [" << content << "]";
  }
  // An overlay that matches, or "all", clips nothing.
  for (const char *name : {"slide2+", "all"}) {
    // The temporary std::string lives until the end of the full expression, which includes the
    // content_after call. Building the list in a variable first would leave its c_str() pointer
    // dangling.
    std::string content = content_after(
        {{"x:initoverlay slide2", 0, 0}, {(std::string("x:clipoverlay ") + name).c_str(), 0, 0}});
    EXPECT_EQ(content.find("W n"), std::string::npos) << name;
  }
}

TEST(specials_page, bscale_and_escale_undo_each_other_and_failures_stay_balanced) {
  RunResult run;
  std::string content = content_after({{"x:bscale 2 4", 10, 10},
                                       {"x:escale", 10, 10},
                                       {"x:bscale 0 1", 10, 10},
                                       {"x:escale", 10, 10},
                                       {"x:escale", 10, 10},
                                       {"x:renderingmode 8", 0, 0}},
                                      &run);
  EXPECT_NE(content.find("2 0 0 4 -10 -30 cm"), std::string::npos) << content;
  EXPECT_NE(content.find(" .5 0 0 .25 5 7.5 cm"), std::string::npos) << content;
  EXPECT_TRUE(run.warned("Interpreting special command bscale (x:) failed."));
  EXPECT_TRUE(run.warned("Interpreting special command escale (x:) failed."));
  // PDF defines the text rendering modes 0 to 7, so 8 is the first value past the range.
  EXPECT_TRUE(run.warned("Invalid text rendering mode 8."));
}

TEST(specials_page, annotations_get_their_rectangle_and_dictionaries_reach_the_document) {
  TestIo io;
  TempDir dir;
  io.outdir = dir.path;
  auto run = spctest::run_specials(
      io,
      [&] {
        exec("pdf:ann width 10pt height 5pt depth 2pt << /Subtype /Text /Contents (note) >>", 100,
             700);
        // A bbox together with a width is refused and makes no annotation, so the count below
        // stays at 1.
        exec("pdf:ann bbox 0 0 10 10 width 5pt << >>", 100, 700);
        exec("pdf:docinfo << /Title (Plain) /Author (Someone) >>");
        exec("pdf:docview << /PageMode /UseOutlines >>");
        exec("pdf:put @catalog << /PageLayout /OneColumn >>");
        exec("pdf:obj @arr [1]");
        exec("pdf:put @arr 2 3");
        exec("pdf:put @catalog << /MyArr @arr >>");
        // /Length 99 and /Filter are both untrue for the three bytes abc. The qpdf check must pass
        // all the same, and /Type must still reach the file.
        exec("pdf:stream @s (abc) << /Type /Foo /Length 99 /Filter /FlateDecode >>");
        exec("pdf:put @catalog << /MyStream @s >>");
        exec("pdf:dest (sec1) [@thispage /XYZ @xpos @ypos null]", 50, 60);
        // Three elements do not form whole key and value pairs. Not even the complete pair for (a)
        // is kept, so the name tree below holds sec1 alone.
        exec("pdf:names /Dests [(a) [@thispage /Fit] (b)]");
        exec("pdf:close");
      },
      kKeepAllNames);
  ASSERT_FALSE(run.aborted) << run.abort_message;
  EXPECT_TRUE(run.warned("You can't specify both bbox and width/height."));
  EXPECT_TRUE(run.warned("Array size not multiple of 2 for pdf:names."));
  EXPECT_TRUE(run.warned("pdf:close without an argument no longer supported!"));
  ASSERT_TRUE(qpdf_check(dir.path / "out.pdf"));
  PdfJson pdf(dir.path / "out.pdf", false);
  ASSERT_TRUE(pdf.ok());
  const auto &annots = pdf.deref(pdf.page(0)["/Annots"]);
  ASSERT_EQ(annots.size(), 1u);
  const auto &rect = pdf.deref(annots[0])["/Rect"];
  // A TeX point is 1/72.27 inch and a PDF unit 1/72 inch, so the width of 10pt is 10 * 72 / 72.27
  // = 9.9626. Height and depth are measured from y = 700: the top is 700 + 4.9813 and the bottom
  // 700 - 1.9925.
  EXPECT_NEAR(rect[0].get<double>(), 100.0, 1e-3);
  EXPECT_NEAR(rect[1].get<double>(), 698.0074719800747, 1e-3);
  EXPECT_NEAR(rect[2].get<double>(), 109.9626400996264, 1e-3);
  EXPECT_NEAR(rect[3].get<double>(), 704.9813200498132, 1e-3);
  const auto &cat = pdf.catalog();
  EXPECT_EQ(cat["/PageMode"], "/UseOutlines");
  EXPECT_EQ(cat["/PageLayout"], "/OneColumn");
  const auto &arr = pdf.deref(cat["/MyArr"]);
  EXPECT_EQ(arr.size(), 3u);
  const auto &sdict = pdf.deref(cat["/MyStream"]);
  EXPECT_EQ(sdict["/Type"], "/Foo");
  const auto &info = pdf.deref(pdf.trailer()["/Info"]);
  EXPECT_EQ(info["/Title"], "u:Plain");
  const auto &dests = pdf.deref(pdf.deref(cat["/Names"])["/Dests"]);
  // /Names lists keys and values in turn, so two entries are one destination.
  ASSERT_EQ(dests["/Names"].size(), 2u) << dests.dump();
  EXPECT_EQ(dests["/Names"][0], "u:sec1");
  const auto &dest = pdf.deref(dests["/Names"][1]);
  EXPECT_EQ(dest[1], "/XYZ");
  // @xpos and @ypos are the interpreter's position (no DVI file here: 0).
  EXPECT_TRUE(dest[2].is_number());
  EXPECT_TRUE(dest[3].is_number());
}

TEST(specials_page, malformed_specials_warn_and_leave_a_valid_pdf) {
  // These run in order on one page, so each meets the state left by those before it, such as an
  // anchor still open. Adding or moving an entry can change the warnings of later ones.
  const char *bad[] = {
      "pdf:ann << /Subtype /Link /A << /S /URI /URI (x) >>", // unbalanced <<
      "pdf:out 1e999999 << /Title (x) >>",
      "pdf:out x << /Title (x) >>",
      "pdf:bc 1 0",
      "pdf:btrans frob 3",
      "pdf:put @nothing << /A 1 >>",
      "pdf:obj @x",
      "pdf:bxgstate [1 2]",
      "pdf:image width 3cm",
      "pdf:epdf ()", // an empty file name
      "pdf:fstream @f (missing.dat)",
      "pdf:bform @f width 0pt height 10pt",
      "pdf:uxobj",
      "pdf:names (x) 1",
      "pdf:dest sec [1]",
      "pdf:tounicode",
      "pdf:tounicode NoSuchCMap",
      "pdf:mapline",
      "pdf:bann <<",
      "pdf:pageresources 3",
      "x:backgroundcolor",
      "x:fontmapline",
      "color push",
      "color push rgb 1",
      "background nocolour",
      "vuredudi:catch_phantom yes",
      "html:<a href=x>",
      "html:<a href='x'",
      "html:</a>",
      "html:<img>",
      "ps::[end]",
      "ps:: 1 2 add frobnicate",
      "PST:\\pscircle",
      "psfile='x.png",
      "header=nosuch.pro",
      "tpic:__setopt__ fill-mode=\"neon\"",
      "pa 1",
      "fp",
      "sp",
      "ar 1 2",
      "sh 1.5",
      "tx",
      "pdfcolorstack 300 current",
      "pdfcolorstack 1 current",
      "pdfcolorstackinit 0 page",
      "postscriptbox{1pt}{2pt}",
      "pdffontattr",
      "\x80\xff\x00pdf:",
  };
  TestIo io;
  TempDir dir;
  io.outdir = dir.path;
  auto run = spctest::run_specials(io, [&] {
    for (const char *s : bad) {
      // strlen stops at the zero byte inside the last entry and returns 2. Adding 4 carries the
      // text past that byte, giving the six bytes 80 ff 00 p d f.
      std::string text(s, strlen(s) + (s[0] == '\x80' ? 4 : 0));
      exec(text, 72, 72);
    }
  });
  ASSERT_FALSE(run.aborted) << run.abort_message;
  EXPECT_TRUE(qpdf_check(dir.path / "out.pdf"));
  EXPECT_TRUE(run.warned("Could not open file: missing.dat"));
  EXPECT_TRUE(run.warned("Bounding box has a zero dimension."));
  // Either message will do, as it depends on whether the incomplete anchor tags in the list count
  // as opened.
  EXPECT_TRUE(run.warned("Nested html anchors found!") ||
              run.warned("No corresponding opening tag for html anchor."));
  EXPECT_TRUE(run.warned("PSTricks commands are disallowed in Orvanite"));
  EXPECT_TRUE(run.warned("Invalid stack ID specified: 300"));
  EXPECT_TRUE(run.warned("Stack ID=1 not properly initialized?"));
  EXPECT_TRUE(run.warned("A boolean value expected but not found..."));
}

// beamer's navigation bars write the converter's own specials under the
// prefix of LaTeX's driver files; both prefixes set the same link mode and
// phantom box.
TEST(specials_page, catch_phantom_sets_the_link_phantom_under_either_prefix) {
  // Turns TeX points into PDF points: 8pt is 7.9701. The centimetre case needs no such factor,
  // since 0.1cm is 0.1 * 72 / 2.54 = 2.8346.
  const double pt = 72.0 / 72.27;
  struct Case {
    const char *text;
    int mode;
    double height, depth; // points, when the mode is the phantom one
  } cases[] = {
      {"vuredudi:catch_phantom true height 8pt depth 1.5pt", DVI_LINK_MODE_PHANTOM, 8 * pt,
       1.5 * pt},
      {"dvipdfmx:catch_phantom true height 8pt depth 1.5pt", DVI_LINK_MODE_PHANTOM, 8 * pt,
       1.5 * pt},
      {"dvipdfmx:catch_phantom true height 0.1cm depth 0cm", DVI_LINK_MODE_PHANTOM, 7.2 / 2.54, 0},
      {"dvipdfmx:catch_phantom true", DVI_LINK_MODE_FONT, 0, 0},
      {"dvipdfmx:catch_phantom false", DVI_LINK_MODE_OFF, 0, 0},
  };
  for (const auto &c : cases) {
    TestIo io;
    TempDir dir;
    io.outdir = dir.path;
    int result = -1, mode = -1;
    double height = -1, depth = -1;
    auto run = spctest::run_specials(io, [&] {
      // Link mode and phantom size are kept in the global dvi_ip, so they are set before each
      // special to make a case independent of the one before. The case that must end in
      // DVI_LINK_MODE_OFF starts with the argument 1, the others with 0.
      dvi_set_phantom_height(0, 0);
      dvi_set_linkmode(c.mode == DVI_LINK_MODE_OFF);
      result = exec(c.text);
      mode = dvi_ip.link_mode;
      height = dvi_ip.phantom_height;
      depth = dvi_ip.phantom_depth;
    });
    ASSERT_FALSE(run.aborted) << c.text << ": " << run.abort_message;
    EXPECT_EQ(result, 0) << c.text;
    EXPECT_TRUE(spctest::special_warnings(run).empty()) << c.text;
    EXPECT_EQ(mode, c.mode) << c.text;
    if (c.mode == DVI_LINK_MODE_PHANTOM) {
      EXPECT_NEAR(height, c.height, 1e-9) << c.text;
      EXPECT_NEAR(depth, c.depth, 1e-9) << c.text;
    }
  }
}

// tpic coordinates are thousandths of an inch with y pointing down: 1000 becomes 72 points, and
// the matrix 1 0 0 -1 100 500 flips y and moves the origin to the special's position. The pa
// specials only collect points; fp or ip then paints the path, so the shade has to be set before
// it.
TEST(specials_page, tpic_paths_are_stroked_and_filled_as_asked) {
  RunResult run;
  std::string closed = content_after({{"pa 0 0", 100, 500},
                                      {"pa 1000 0", 100, 500},
                                      {"pa 1000 1000", 100, 500},
                                      {"pa 0 0", 100, 500},
                                      {"sh 0.5", 100, 500},
                                      {"fp", 100, 500}});
  EXPECT_NE(closed.find("1 0 0 -1 100 500 cm"), std::string::npos) << closed;
  EXPECT_NE(closed.find(" b"), std::string::npos) << closed;
  EXPECT_NE(closed.find("72 72 l"), std::string::npos) << closed;

  std::string filled = content_after({{"pa 0 0", 0, 0},
                                      {"pa 1000 0", 0, 0},
                                      {"pa 0 1000", 0, 0},
                                      {"pa 0 0", 0, 0},
                                      {"bk", 0, 0},
                                      {"ip", 0, 0}});
  // ip leaves out the outline, so the path is filled with f and no stroke operator may appear.
  EXPECT_NE(filled.find(" f"), std::string::npos) << filled;
  EXPECT_EQ(filled.find(" S"), std::string::npos) << filled;

  // The dash length is in inches: 0.1 * 72 = 7.2.
  std::string dashed = content_after({{"pa 0 0", 0, 0}, {"pa 1000 0", 0, 0}, {"da 0.1", 0, 0}});
  EXPECT_NE(dashed.find("7.2] 0 d"), std::string::npos) << dashed;
  // No shade is set and the two points do not close a path, so ip has nothing to fill.
  std::string open_ip = content_after({{"pa 0 0", 0, 0}, {"pa 1000 0", 0, 0}, {"ip", 0, 0}});
  EXPECT_EQ(open_ip.find(" f"), std::string::npos) << open_ip;
  // 6.28319 is just above two pi, so the arc is a full circle, which is closed, filled and stroked
  // by b. The sh before it gives no number and still asks for shading.
  std::string arc = content_after({{"sh", 0, 0}, {"ar 0 0 500 500 0 6.28319", 0, 0}});
  EXPECT_NE(arc.find(" b"), std::string::npos) << arc;
}

TEST(specials_page, html_anchors_make_links_and_destinations) {
  TestIo io;
  TempDir dir;
  io.outdir = dir.path;
  auto run = spctest::run_specials(
      io,
      [&] {
        // The base has to come before the anchor: docs/ is put in front of y.html to give
        // docs/y.html. The upper-case tag that follows must be read like a lower-case one.
        exec("html:<base href='docs/'>");
        exec("html:<A HREF='y.html'>", 100, 100);
        // No text is set between the two tags, so the area the link covers is supplied by hand.
        pdf_rect r = {100, 100, 150, 110};
        pdf_doc_expand_box(&r);
        exec("html:</a>");
        exec("html:<a name='sec1'>", 0, 300);
        exec("html:</a>");
        exec("html:<p>");
      },
      kKeepAllNames);
  ASSERT_FALSE(run.aborted) << run.abort_message;
  ASSERT_TRUE(qpdf_check(dir.path / "out.pdf"));
  PdfJson pdf(dir.path / "out.pdf", false);
  const auto &annots = pdf.deref(pdf.page(0)["/Annots"]);
  // The name anchor makes a destination but no annotation, so only the href anchor counts here.
  ASSERT_EQ(annots.size(), 1u);
  const auto &link = pdf.deref(annots[0]);
  EXPECT_EQ(link["/Subtype"], "/Link");
  EXPECT_EQ(pdf.deref(link["/A"])["/URI"], "u:docs/y.html");
  std::string dests = pdf.deref(pdf.deref(pdf.catalog()["/Names"])["/Dests"]).dump();
  EXPECT_NE(dests.find("sec1"), std::string::npos) << dests;
}

// The stack depth goes 1, 2, 1, 0 over the first four specials, so the second color pop is the one
// that finds it empty. An unknown name is reported and does not end the run.
TEST(specials_page, colour_specials_drive_the_stack) {
  RunResult run;
  std::string content = content_after({{"color push rgb 1 0 0", 0, 0},
                                       {"pdf:bc [0 0 1] [0 1 0]", 0, 0},
                                       {"pdf:ec", 0, 0},
                                       {"color pop", 0, 0},
                                       {"color pop", 0, 0},
                                       {"pdf:bc Bluish", 0, 0},
                                       {"pdf:ec", 0, 0}},
                                      &run);
  EXPECT_TRUE(run.warned("Color stack underflow. Just ignore."));
  EXPECT_TRUE(run.warned("Unrecognized color name: Bluish, keep the current color"));
}

} // namespace
