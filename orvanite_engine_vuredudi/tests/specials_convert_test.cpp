// Whole conversions of XDV files that carry the specials hyperref, xcolor,
// graphicx and the TeX engine write: links across lines and pages,
// outlines, destinations, document information, colour stacks across page
// breaks, PNG images of every colour type, and virtual fonts made of rules.
// Every output must pass `qpdf --check`; properties are read with qpdf.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "pdfdoc_harness.hpp"
#include "pdfgfx_harness.hpp"
#include "specials_harness.hpp"
#include "xdv_builder.hpp"

using xdvtest::Bytes;
using xdvtest::convert;
using xdvtest::ConvertOptions;
using xdvtest::kPt;
using xdvtest::XdvBuilder;

namespace {

// Turns big points into the integer scaled points an XDV file uses; the cast drops the fraction,
// so expected positions need a small tolerance.
int32_t bp(double v) { return static_cast<int32_t>(v * xdvtest::kBpInSp); }

// One conversion together with its PDF on disk. The directory is owned through a pointer, so the
// object can be returned and moved while the path stays good; the path must not be used after the
// object is gone.
struct Checked {
  xdvtest::Conversion c;
  std::unique_ptr<pdfgfx::TempDir> dir;
  std::filesystem::path pdf;
  // Stays false when the conversion itself failed, so a true value covers both steps.
  bool qpdf_ok = false;
  std::string all_warnings() const {
    std::string r;
    for (const auto &w : c.warnings)
      r += w + "\n";
    return r;
  }
  // Matches any part of a warning, so tests can quote just the stable piece of a message.
  bool warned(const std::string &t) const {
    for (const auto &w : c.warnings)
      if (w.find(t) != std::string::npos)
        return true;
    return false;
  }
};

Checked run(const Bytes &xdv, const ConvertOptions &opt = {}) {
  Checked r;
  r.c = convert(xdv, opt);
  r.dir = std::make_unique<pdfgfx::TempDir>();
  r.pdf = r.dir->path / "out.pdf";
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before qpdf opens it.
  std::ofstream(r.pdf, std::ios::binary)
      .write(reinterpret_cast<const char *>(r.c.pdf.data()), (std::streamsize)r.c.pdf.size());
  r.qpdf_ok = r.c.ok && pdfgfx::qpdf_check(r.pdf);
  return r;
}

// A line of the given width with a rule in it, as TeX ships an hbox.
void line(XdvBuilder &b, double down, double width) {
  // The push and pop restore the position, so successive calls measure down from the same point:
  // 50 and then 80 puts the rules 30 bp apart.
  b.push().down(bp(down)).set_rule(bp(8), bp(width)).pop();
}

TEST(specials_convert, links_break_into_one_annotation_per_line_and_page) {
  // As TeX ships them: lines are boxes inside the page box; the link starts
  // inside the first line and ends inside the first line of the next page.
  // Rules carry no font, so the link boxes come from the phantom height.
  XdvBuilder b;
  // A height of 8 and a depth of 2 make each link box 10 bp high, the figure checked at the end.
  b.bop().special("vuredudi:catch_phantom true height 8bp depth 2bp").push();
  b.push().down(bp(100));
  b.special("pdf:bann << /Type /Annot /Subtype /Link /Border [0 0 0] /A << /S /URI /URI "
            "(https://example.org/) >> >>");
  b.set_rule(bp(8), bp(50)).pop();
  // The link is still open here, so this line gets an annotation of its own.
  b.push().down(bp(120)).set_rule(bp(8), bp(30)).pop();
  b.pop().eop();
  b.bop().push();
  // The link continues over this first rule and is closed before the second, which lies outside
  // it.
  b.push().down(bp(100)).set_rule(bp(8), bp(40));
  b.special("pdf:eann");
  b.set_rule(bp(8), bp(40)).pop();
  b.pop().eop();
  auto r = run(b.finish());
  ASSERT_TRUE(r.c.ok) << r.c.error;
  ASSERT_TRUE(r.qpdf_ok);
  pdfgfx::PdfJson pdf(r.pdf, false);
  ASSERT_TRUE(pdf.ok());
  const auto &a1 = pdf.deref(pdf.page(0)["/Annots"]);
  const auto &a2 = pdf.deref(pdf.page(1)["/Annots"]);
  ASSERT_EQ(a1.size(), 2u) << a1.dump();
  ASSERT_EQ(a2.size(), 1u) << a2.dump();
  for (const auto *annots : {&a1, &a2}) {
    for (const auto &ref : *annots) {
      const auto &annot = pdf.deref(ref);
      EXPECT_EQ(annot["/Subtype"], "/Link");
      // The u: prefix is how qpdf's JSON marks a text string; it is not part of the address.
      EXPECT_EQ(pdf.deref(annot["/A"])["/URI"], "u:https://example.org/");
    }
  }
  // The second line's piece is 30 bp wide, 10 bp high, 20 bp below the first.
  const auto &rect1 = pdf.deref(a1[0])["/Rect"];
  const auto &rect = pdf.deref(a1[1])["/Rect"];
  // A rectangle holds left, bottom, right and top, so 2 minus 0 is the width and 3 minus 1 the
  // height.
  EXPECT_NEAR(rect[2].get<double>() - rect[0].get<double>(), 30.0, 0.5);
  EXPECT_NEAR(rect[3].get<double>() - rect[1].get<double>(), 10.0, 0.5);
  EXPECT_NEAR(rect1[1].get<double>() - rect[1].get<double>(), 20.0, 0.5);
}

TEST(specials_convert, outlines_destinations_and_document_information) {
  XdvBuilder b;
  b.bop();
  // The two escaped bytes are a capital U with diaeresis in UTF-8. The literal is split after them
  // because b and e are hexadecimal digits and would otherwise be read as part of the escape.
  b.special("pdf:docinfo << /Title (\xC3\x9C"
            "ber) /Author (Ann) >>");
  b.special("pdf:docview << /PageMode /UseOutlines >>");
  // The [-] makes this entry closed. The two level 2 entries that follow become its children, and
  // the next level 1 entry ends the group.
  b.special("pdf:out [-] 1 << /Title (Chapter) /Dest [@thispage /Fit] >>");
  b.special("pdf:out 2 << /Title (Section A) /Dest [@thispage /Fit] >>");
  b.special("pdf:out 2 << /Title (Section B) /Dest [@thispage /Fit] >>");
  b.special("pdf:out 1 << /Title (Appendix) /Dest [@thispage /Fit] >>");
  // @xpos and @ypos stand for the current position, so the special is issued inside the push,
  // after the move down.
  b.push().down(bp(50)).special("pdf:dest (sec.1) [@thispage /XYZ @xpos @ypos null]").pop();
  // Destinations nothing refers to are dropped; this link keeps sec.1.
  b.special("pdf:ann width 10bp height 10bp << /Subtype /Link /Dest (sec.1) >>");
  line(b, 60, 100);
  b.eop();
  auto r = run(b.finish());
  ASSERT_TRUE(r.c.ok) << r.c.error;
  ASSERT_TRUE(r.qpdf_ok);
  // A special that was not understood would be reported in a warning naming it, so none may
  // mention the word.
  EXPECT_EQ(r.all_warnings().find("special"), std::string::npos) << r.all_warnings();
  auto info = xdvtest::run_command("pdfinfo '" + r.pdf.string() + "'");
  EXPECT_NE(info.out.find("Title:           Über"), std::string::npos) << info.out;
  pdfgfx::PdfJson pdf(r.pdf, false);
  const auto &cat = pdf.catalog();
  const auto &outlines = pdf.deref(cat["/Outlines"]);
  const auto &first = pdf.deref(outlines["/First"]);
  EXPECT_EQ(first["/Title"], "u:Chapter");
  // The chapter is closed: its count is negative, the number of its children.
  EXPECT_EQ(first["/Count"].get<int>(), -2);
  EXPECT_EQ(pdf.deref(outlines["/Last"])["/Title"], "u:Appendix");
  // The link names the destination under the key the Dests tree has.
  const auto &dests = pdf.deref(pdf.deref(cat["/Names"])["/Dests"]);
  ASSERT_TRUE(dests.contains("/Names")) << dests.dump();
  const auto &link = pdf.deref(pdf.deref(pdf.page(0)["/Annots"])[0]);
  // The array alternates keys and values: element 0 is the name, element 1 its destination. The
  // name is compared with the link's entry rather than with sec.1, since only their agreement
  // matters for the link to work.
  EXPECT_EQ(dests["/Names"][0], link["/Dest"]);
  EXPECT_NE(pdf.deref(dests["/Names"][1]).dump().find("/XYZ"), std::string::npos);
}

TEST(specials_convert, colour_stack_survives_the_page_break) {
  XdvBuilder b;
  b.bop().special("color push rgb 1 0 0");
  line(b, 50, 100);
  b.eop();
  b.bop();
  // Drawn before the pop, so this rule must still be red. A page starts with a fresh graphics
  // state, which means the colour has to be set again in the second page's own content.
  line(b, 50, 100);
  b.special("color pop");
  line(b, 80, 100);
  b.eop();
  auto r = run(b.finish(), ConvertOptions{.compress = false});
  ASSERT_TRUE(r.c.ok) << r.c.error;
  ASSERT_TRUE(r.qpdf_ok);
  // The second argument is true where a test goes on to read stream data, and false where
  // dictionaries are enough.
  pdfgfx::PdfJson pdf(r.pdf, true);
  auto content = [&](int n) {
    const auto &c = pdf.page(n)["/Contents"];
    std::string all;
    // The contents may be one stream or an array of streams. The pieces of an array are joined in
    // order, because the test compares positions within the whole page.
    if (c.is_array())
      for (const auto &ref : c)
        all += pdf.stream_data(ref);
    else
      all = pdf.stream_data(c);
    return all;
  };
  std::string p1 = content(0), p2 = content(1);
  EXPECT_NE(p1.find("1 0 0 rg"), std::string::npos) << p1;
  size_t red = p2.find("1 0 0 rg");
  size_t rule = p2.find(" re");
  ASSERT_NE(red, std::string::npos) << p2;
  // Order matters here: the colour operator has to come before the first rectangle, or the rule
  // would be painted in the default black.
  EXPECT_LT(red, rule) << p2;
}

// xespotcolor's page colour: the colour space is an object put into the
// page resources, and the background special names it by its spot name,
// which the special's own text no longer holds once it has run. Every page
// is filled in that colour, and text set in it names the same space.
TEST(specials_convert, page_background_in_a_spot_colour_fills_every_page) {
  XdvBuilder b;
  b.bop()
      .special("pdf:obj @mycolorprofile0 <</C0[0 0 0 0]/FunctionType 2/C1[1 0.56 0 0]/Domain[0 1]/N 1>>")
      .special("pdf:obj @myowncolor0 [/Separation/PANTONE#203005#20U /DeviceCMYK @mycolorprofile0]")
      .special("background spot PANTONE3005U 1.0")
      .special("pdf:put @resources <</ColorSpace <</PANTONE3005U @myowncolor0>>>>")
      .special("color push spot PANTONE3005U 0.5");
  line(b, 50, 100);
  b.special("color pop").eop();
  // Only the resource is given again on the second page. The background special is not repeated,
  // so its colour has to carry over by itself.
  b.bop().special("pdf:put @resources <</ColorSpace <</PANTONE3005U @myowncolor0>>>>");
  line(b, 50, 100);
  b.eop();
  auto r = run(b.finish(), ConvertOptions{.compress = false});
  ASSERT_TRUE(r.c.ok) << r.c.error;
  ASSERT_TRUE(r.qpdf_ok);
  pdfgfx::PdfJson pdf(r.pdf, true);
  for (int n = 0; n < 2; n++) {
    const auto &contents = pdf.page(n)["/Contents"];
    // The background is a stream of its own placed ahead of the page's drawing, which makes the
    // contents an array: element 0 fills the page and element 1 holds the page's own material.
    ASSERT_TRUE(contents.is_array()) << "page " << n << ": no background stream";
    std::string background = pdf.stream_data(contents[0]);
    // The tint 1.0 from the special is written as 1.
    EXPECT_NE(background.find("/PANTONE3005U cs 1 sc"), std::string::npos)
        << "page " << n << ": " << background;
    EXPECT_NE(background.find(" re f"), std::string::npos) << "page " << n << ": " << background;
    const auto &spaces = pdf.deref(pdf.deref(pdf.page(n)["/Resources"])["/ColorSpace"]);
    EXPECT_TRUE(spaces.contains("/PANTONE3005U")) << "page " << n << ": " << spaces.dump();
  }
  std::string text = pdf.stream_data(pdf.page(0)["/Contents"][1]);
  EXPECT_NE(text.find("/PANTONE3005U cs 0.5 sc"), std::string::npos) << text;
}

// Builds the one-entry file table for a conversion. The name must be the one the image special
// uses.
std::map<std::string, Bytes> one_file(const std::string &name, Bytes bytes) {
  return {{name, std::move(bytes)}};
}

TEST(specials_convert, png_images_of_every_kind_become_image_xobjects) {
  using spctest::make_png;
  using spctest::PngSpec;
  std::vector<png_color> pal = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}};
  struct Case {
    // Also gives the PNG its file name and selects the additional checks at the end of the loop.
    const char *name;
    PngSpec spec;
    // The minor version decides what can be kept. Under 1.3 an alpha channel is lost with a
    // warning, and under 1.4 16-bit samples are cut to 8.
    int ver_minor;
    const char *colorspace; // substring of the /ColorSpace entry
    // The depth expected in the PDF, not in the PNG: samples of 1 and 2 bits come out as 8.
    int bpc;
    // Palette alpha made only of 0 and 255, as in pal, can be expressed as a colour key and gives
    // /Mask. A partial value such as the 128 in palsoft needs a soft mask. A file has at most one
    // of the two.
    bool smask, mask;
  } cases[] = {
      {"rgb", {.color_type = PNG_COLOR_TYPE_RGB}, 5, "/DeviceRGB", 8, false, false},
      {"rgba", {.color_type = PNG_COLOR_TYPE_RGB_ALPHA}, 5, "/DeviceRGB", 8, true, false},
      {"rgba13", {.color_type = PNG_COLOR_TYPE_RGB_ALPHA}, 3, "/DeviceRGB", 8, false, false},
      {"gray16",
       {.color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 16},
       5,
       "/DeviceGray",
       16,
       false,
       false},
      {"gray16v4",
       {.color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 16},
       4,
       "/DeviceGray",
       8,
       false,
       false},
      {"ga16",
       {.color_type = PNG_COLOR_TYPE_GRAY_ALPHA, .bit_depth = 16},
       5,
       "/DeviceGray",
       16,
       true,
       false},
      {"gray1",
       {.color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 1},
       5,
       "/DeviceGray",
       8,
       false,
       false},
      {"pal",
       {.color_type = PNG_COLOR_TYPE_PALETTE, .palette = pal, .trns = {255, 0, 255, 0}},
       5,
       "/Indexed",
       8,
       false,
       true},
      {"palsoft",
       {.color_type = PNG_COLOR_TYPE_PALETTE, .palette = pal, .trns = {128, 0}},
       5,
       "/Indexed",
       8,
       true,
       false},
      {"pal2",
       {.color_type = PNG_COLOR_TYPE_PALETTE, .bit_depth = 2, .palette = pal},
       5,
       "/Indexed",
       8,
       false,
       false},
      {"key",
       {.color_type = PNG_COLOR_TYPE_RGB, .trns_gray = true},
       5,
       "/DeviceRGB",
       8,
       false,
       true},
      {"interlaced",
       {.width = 13, .height = 11, .color_type = PNG_COLOR_TYPE_RGB, .interlaced = true},
       5,
       "/DeviceRGB",
       8,
       false,
       false},
      {"calrgb",
       {.color_type = PNG_COLOR_TYPE_RGB, .gamma = 0.45455, .chrm = true},
       5,
       "/CalRGB",
       8,
       false,
       false},
      {"srgb", {.color_type = PNG_COLOR_TYPE_RGB, .srgb_intent = 0}, 5, "/CalRGB", 8, false, false},
  };
  for (const auto &c : cases) {
    std::string file = std::string(c.name) + ".png";
    XdvBuilder b;
    b.bop().push().down(bp(200)).special("pdf:image width 100bp (" + file + ")").pop().eop();
    // Minor version 5 is the default, so the text stays empty and no special is written for it.
    std::string pdfver = c.ver_minor == 5 ? "" : "pdf:minorversion " + std::to_string(c.ver_minor);
    XdvBuilder b2;
    b2.bop();
    // Comes before the image, whose handling depends on the version.
    if (!pdfver.empty())
      b2.special(pdfver);
    b2.push().down(bp(200)).special("pdf:image width 100bp (" + file + ")").pop().eop();
    auto r = run(b2.finish(), ConvertOptions{.files = one_file(file, make_png(c.spec))});
    ASSERT_TRUE(r.c.ok) << c.name << ": " << r.c.error;
    EXPECT_TRUE(r.qpdf_ok) << c.name;
    pdfgfx::PdfJson pdf(r.pdf, false);
    auto images = pdf.streams_of("/Image");
    // Points into images, which therefore has to stay alive until the last check.
    const nlohmann::json *image = nullptr;
    // A soft mask is itself a grey image, so it appears in this list too. When one is expected,
    // grey images are passed over, unless the picture is grey as well, as in ga16. There, the
    // image that carries /SMask replaces an earlier choice, and a mask coming second does not.
    for (const auto &[ref, dict] : images)
      if (!dict.contains("/ColorSpace") || dict["/ColorSpace"] != "/DeviceGray" || !c.smask ||
          std::string(c.colorspace) == "/DeviceGray")
        if (!image || dict.contains("/SMask") || dict.contains("/Mask"))
          image = &dict;
    ASSERT_NE(image, nullptr) << c.name;
    std::string cs = pdf.deref((*image)["/ColorSpace"]).dump();
    EXPECT_NE(cs.find(c.colorspace), std::string::npos) << c.name << " " << cs;
    EXPECT_EQ((*image)["/BitsPerComponent"].get<int>(), c.bpc) << c.name;
    EXPECT_EQ(image->contains("/SMask"), c.smask) << c.name;
    EXPECT_EQ(image->contains("/Mask"), c.mask) << c.name;
    EXPECT_EQ((*image)["/Width"].get<int>(), (int)c.spec.width) << c.name;
    if (std::string(c.name) == "pal") {
      // The palette alpha is 255, 0, 255, 0, so entries 1 and 3 are transparent. Each is written
      // as a range from itself to itself.
      EXPECT_EQ((*image)["/Mask"].dump(), "[1,1,3,3]");
    }
    if (std::string(c.name) == "rgba13") {
      EXPECT_TRUE(r.warned("Please use -V 4 option to enable full alpha channel support."));
    }
    if (std::string(c.name) == "gray16v4") {
      EXPECT_TRUE(r.warned("16-bpc PNG requires PDF version 1.5."));
    }
    if (std::string(c.name) == "calrgb") {
      // The PDF holds the inverse of the PNG's gamma: 1 / 0.45455 is about 2.19998.
      EXPECT_NE(cs.find("2.19998"), std::string::npos) << cs;
    }
  }
}

TEST(specials_convert, interlaced_png_decodes_to_the_same_pixels) {
  using spctest::make_png;
  spctest::PngSpec plain{.width = 9, .height = 7, .color_type = PNG_COLOR_TYPE_RGB};
  spctest::PngSpec inter = plain;
  // Only the flag differs. make_png generates the same sample rows for both, so any difference in
  // the output comes from undoing the interlacing.
  inter.interlaced = true;
  std::string data[2];
  int i = 0;
  for (const auto &spec : {plain, inter}) {
    XdvBuilder b;
    b.bop().push().down(bp(100)).special("pdf:image (p.png)").pop().eop();
    auto r = run(b.finish(), ConvertOptions{.files = one_file("p.png", make_png(spec))});
    ASSERT_TRUE(r.qpdf_ok) << r.c.error;
    pdfgfx::PdfJson pdf(r.pdf, true);
    auto images = pdf.streams_of("/Image");
    ASSERT_EQ(images.size(), 1u);
    // stream_data takes a JSON value, so the reference is wrapped in one.
    data[i++] = pdf.stream_data(nlohmann::json(images[0].first));
  }
  // 9 by 7 pixels of three bytes make 189: the decoded data has no filter byte at the start of a
  // row.
  EXPECT_EQ(data[0].size(), 9u * 7 * 3);
  EXPECT_EQ(data[0], data[1]);
}

TEST(specials_convert, the_same_png_twice_is_one_xobject_and_xmp_becomes_metadata) {
  // Two XMP chunks, to provoke the warning about more than one. 11811 pixels per metre is about
  // 300 per inch.
  spctest::PngSpec spec{
      .color_type = PNG_COLOR_TYPE_RGB, .xmp = {"<x:xmpmeta/>", "<second/>"}, .ppm = 11811};
  XdvBuilder b;
  b.bop();
  b.push().down(bp(100)).special("pdf:image (m.png)").pop();
  b.push().down(bp(300)).special("pdf:image (m.png)").pop();
  b.eop();
  auto r = run(b.finish(), ConvertOptions{.files = one_file("m.png", spctest::make_png(spec))});
  ASSERT_TRUE(r.qpdf_ok) << r.c.error;
  EXPECT_TRUE(r.warned("PNG: Multiple XMP Metadata. Don't know how to treat it."));
  pdfgfx::PdfJson pdf(r.pdf, false);
  auto images = pdf.streams_of("/Image");
  // Both specials name the same file, so its image is embedded once and used at both positions.
  ASSERT_EQ(images.size(), 1u);
  // The warning about the second packet does not cost the image its metadata.
  EXPECT_TRUE(images[0].second.contains("/Metadata"));
}

// One failing inclusion per test: the conversion ends through its abort path.
void expect_image_failure(const char *file, std::map<std::string, Bytes> files,
                          const char *message) {
  XdvBuilder b;
  b.bop().special(std::string("pdf:image (") + file + ")").eop();
  // Calls convert directly, since a failed run leaves no PDF worth writing out and checking.
  auto conv = convert(b.finish(), ConvertOptions{.files = std::move(files)});
  EXPECT_FALSE(conv.ok) << file;
  EXPECT_NE(conv.error.find(message), std::string::npos) << file << ": " << conv.error;
}

TEST(specials_convert, a_missing_image_ends_the_run_naming_the_file) {
  // An empty file table, so the name cannot be found.
  expect_image_failure("missing.png", {}, "Image inclusion failed for \"missing.png\".");
}

TEST(specials_convert, a_truncated_png_ends_the_run_naming_the_file) {
  Bytes good = spctest::make_png({});
  // Keeps the first half. The signature and header chunk take 33 bytes and are still there, so the
  // file is recognised as a PNG and fails only while being read.
  Bytes truncated(good.begin(), good.begin() + (long)good.size() / 2);
  expect_image_failure("short.png", {{"short.png", truncated}}, "error reading PNG");
}

TEST(specials_convert, a_corrupt_png_ends_the_run_naming_the_file) {
  Bytes garbage = spctest::make_png({});
  // The first 40 bytes cover the signature and the header chunk, and the last 12 are the end
  // chunk; both stay intact. Each byte between them changes, since the XOR value is not zero.
  for (size_t i = 40; i < garbage.size() - 12; i++)
    garbage[i] ^= 0x5a;
  expect_image_failure("bad.png", {{"bad.png", garbage}},
                       "pdf: image inclusion failed for \"bad.png\".");
}

TEST(specials_convert, graphicx_and_tikz_specials_draw_and_transform) {
  XdvBuilder b;
  // One position for all the specials that follow; the push stays open until the end of the page.
  b.bop().push().down(bp(300)).right(bp(100));
  b.special("x:gsave");
  b.special("pdf:btrans rotate 30 xscale 2");
  b.special("pdf:literal direct 0 0 m 20 20 l S");
  b.special("pdf:etrans");
  b.special("x:grestore");
  b.special("pdf:bcontent");
  b.special("pdf:code 1 w");
  b.special("pdf:econtent");
  b.special("pdf:obj @o << /A 1 >>");
  // Given on page one but checked on page two, since these resources also apply to later pages.
  b.special("pdf:pageresources << /ExtGState << /GS1 << /CA 0.5 >> >> >>");
  b.special("pdf:bform @f width 10bp height 10bp");
  b.special("pdf:code 0 0 5 5 re f");
  b.special("pdf:eform");
  b.special("pdf:uxobj @f");
  // Uses the form before it is defined. The reference must be resolved by the definition on the
  // next line, which is why two forms are expected even though one of them is empty.
  b.special("pdf:uxobj @later");
  b.special("pdf:bform @later width 5bp height 5bp");
  b.special("pdf:eform");
  b.special("pdf:bxgstate << /ca 0.5 >>");
  b.special("pdf:exgstate");
  // Stack 3 has to be set up before the push and pop that name it.
  b.special("pdfcolorstackinit 3 page direct (0 g 0 G)");
  b.special("pdfcolorstack 3 push (1 0 0 rg)");
  b.special("pdfcolorstack 3 pop");
  b.special("ps:: 0 0 moveto 10 0 lineto stroke");
  b.pop().eop();
  // An empty page that exists only to receive the page resources.
  b.bop().eop();
  auto r = run(b.finish());
  ASSERT_TRUE(r.c.ok) << r.c.error;
  EXPECT_TRUE(r.qpdf_ok);
  pdfgfx::PdfJson pdf(r.pdf, false);
  auto forms = pdf.streams_of("/Form");
  EXPECT_EQ(forms.size(), 2u);
  const auto &res = pdf.deref(pdf.page(1)["/Resources"]);
  EXPECT_TRUE(pdf.deref(res["/ExtGState"]).contains("/GS1")) << res.dump();
}

// A virtual font whose character 65 is a rule 5 bp wide and 7 bp high, over
// a TFM file of the same name.
Bytes rule_tfm() {
  Bytes t;
  // Multi-byte numbers in a TFM file have the high byte first.
  auto w16 = [&](unsigned v) {
    t.push_back((uint8_t)(v >> 8));
    t.push_back((uint8_t)v);
  };
  auto w32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
      t.push_back((uint8_t)(v >> s));
  };
  // lf lh bc ec nw nh nd ni nl nk ne np
  unsigned lh = 2, nw = 2, nh = 2, nd = 1;
  // The file length in four-byte words. The twelve halfwords of the preamble make 6, and with 2
  // header words, 1 character, 2 widths, 2 heights and 1 depth the sum is 14, or 56 bytes. It must
  // match what is written below.
  unsigned lf = 6 + lh + 1 + nw + nh + nd;
  // 65 appears twice, as the first and the last character code, so the font has a single
  // character.
  for (unsigned v : {lf, lh, 65u, 65u, nw, nh, nd, 0u, 0u, 0u, 0u, 0u})
    w16(v);
  w32(0);          // checksum
  w32(10u << 20);  // design size 10pt
  w32(0x01100000); // char 65: width 1, height 1, depth 0
  // Entry 0 of the width table is zero; the character uses entry 1, which follows.
  w32(0);
  w32(1u << 19); // width 0.5 (5pt at 10pt)
  w32(0);
  w32(7u << 17); // height 0.875
  w32(0);
  return t;
}

Bytes rule_vf() {
  // The preamble: its opcode, the format number 202 and a comment of length zero.
  Bytes v = {247, 202, 0};
  auto w32 = [&](uint32_t x) {
    for (int s = 24; s >= 0; s -= 8)
      v.push_back((uint8_t)(x >> s));
  };
  w32(0);
  w32(10u << 20);
  // Short char 65: packet of 9 bytes: set_rule height, width (fix words).
  v.push_back(9);
  v.push_back(65);
  v.push_back(0);
  // The three width bytes 00 08 00 are 0x080000, the same 0.5 the TFM file gives.
  v.push_back(0x08);
  v.push_back(0); // TFM width, skipped
  // The set_rule opcode. With two four-byte operands it fills the 9 bytes announced as the packet
  // length.
  v.push_back(132);
  w32(7u << 17);
  w32(1u << 19);
  // The postamble opcode, which ends the list of characters.
  v.push_back(248);
  return v;
}

TEST(specials_convert, virtual_font_characters_replay_their_packets) {
  XdvBuilder b;
  // The fix words are multiplied by this size: 0.5 at 10 pt gives the 5 pt rule width. The name
  // must match both files handed to the conversion.
  b.define_tfm_font(0, "vrule", 10 * kPt);
  b.bop().inline_font_defs().push().down(bp(100)).fnt(0).set_char(65).set_char(65).pop().eop();
  auto r = run(b.finish(),
               ConvertOptions{.compress = false,
                              .files = {{"vrule.tfm", rule_tfm()}, {"vrule.vf", rule_vf()}}});
  ASSERT_TRUE(r.c.ok) << r.c.error;
  ASSERT_TRUE(r.qpdf_ok);
  pdfgfx::PdfJson pdf(r.pdf, true);
  const auto &c = pdf.page(0)["/Contents"];
  std::string all;
  if (c.is_array())
    for (const auto &ref : c)
      all += pdf.stream_data(ref);
  else
    all = pdf.stream_data(c);
  // Two rules 5 pt (4.98132 bp) wide, the second one advanced by the
  // character's TFM width.
  size_t first = all.find("4.98132 w 2.49066 ");
  // The rule is drawn as a vertical stroke as thick as the rule is wide, so its x is the middle:
  // half of 4.98132 is 2.49066. The second is one character width further on, at 2.49066 + 4.98132
  // = 7.47198.
  ASSERT_NE(first, std::string::npos) << all;
  EXPECT_NE(all.find("4.98132 w 7.47198 ", first), std::string::npos) << all;
}

} // namespace
