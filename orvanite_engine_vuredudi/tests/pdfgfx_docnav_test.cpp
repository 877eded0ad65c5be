// Document structures built while pages are converted: outlines with their
// visible counts, links whose named destinations are rewritten to short
// names (and the Dests tree that keeps only those), annotations split over
// lines, article threads, captured forms, and a page of another PDF file
// imported as a form XObject. Checked in the finished PDF.

#include "pdfgfx_harness.hpp"

#include <cstring>

#include "src/images/pdfximage.h"

using namespace pdfgfx;

namespace {

// The dictionary is made for one call: the tests hand it to pdf_doc_bookmarks_add and do not
// release it afterwards.
pdf_obj *title_dict(const char *title) {
  pdf_obj *d = pdf_new_dict();
  pdf_add_dict(d, pdf_new_name("Title"), pdf_new_string(title, strlen(title)));
  return d;
}

// qpdf's JSON writes text strings with a "u:" prefix, which is dropped here so tests can compare
// plain text; a string without the prefix comes back unchanged.
std::string text_of(const nlohmann::json &s) {
  std::string t = s.get<std::string>();
  return t.rfind("u:", 0) == 0 ? t.substr(2) : t;
}

// A has three children and B none. With open depth 0, A is closed: the root counts only A and B,
// and A holds -3, negative for closed. With depth 1 the children show as well, giving 2 + 3 = 5 at
// the root and 3 at A. Depth -1 gives the same as everything open.
TEST(PdfgfxOutline, counts_what_the_open_depth_shows) {
  struct {
    int open_depth;
    int root_count;
    int a_count;
  } cases[] = {{0, 2, -3}, {1, 5, 3}, {-1, 5, 3}};
  for (const auto &c : cases) {
    TempDir dir;
    TestIo io;
    io.outdir = dir.path;
    DocOptions opt;
    opt.outline_open_depth = c.open_depth;
    // The outline calls run while the page is open. The finished file is read only after the run
    // has ended, because the counts and links are checked in the output.
    RunResult run = run_on_page(
        io,
        [&] {
          // The -1 leaves the open state to the document's open depth, which is what the cases
          // vary.
          pdf_doc_bookmarks_add(title_dict("A"), -1);
          pdf_doc_bookmarks_down();
          pdf_doc_bookmarks_add(title_dict("A1"), -1);
          pdf_doc_bookmarks_add(title_dict("A2"), -1);
          pdf_doc_bookmarks_add(title_dict("A3"), -1);
          // The top level counts as depth 1, so one step down gives 2.
          EXPECT_EQ(pdf_doc_bookmarks_depth(), 2);
          pdf_doc_bookmarks_up();
          pdf_doc_bookmarks_add(title_dict("B"), -1);
        },
        opt);
    ASSERT_FALSE(run.aborted) << run.abort_message;
    ASSERT_TRUE(qpdf_check(dir.path / "out.pdf"));
    PdfJson pdf(dir.path / "out.pdf");
    const auto &root = pdf.deref(pdf.catalog()["/Outlines"]);
    EXPECT_EQ(root["/Count"], c.root_count) << c.open_depth;
    const auto &a = pdf.deref(root["/First"]);
    const auto &b = pdf.deref(root["/Last"]);
    EXPECT_EQ(text_of(a["/Title"]), "A");
    EXPECT_EQ(text_of(b["/Title"]), "B");
    EXPECT_EQ(a["/Count"], c.a_count) << c.open_depth;
    // Compares the object references themselves, not the dictionaries behind them, which proves
    // that both links lead to the same object.
    EXPECT_EQ(a["/Next"], root["/Last"]);
    EXPECT_EQ(b["/Prev"], root["/First"]);
    // An entry without children has no count at all, not a zero.
    EXPECT_FALSE(b.contains("/Count"));
    // Reaches A2 by way of A's first child, so this also checks the sibling link from A1.
    const auto &a2 = pdf.deref(pdf.deref(a["/First"])["/Next"]);
    EXPECT_EQ(text_of(a2["/Title"]), "A2");
    EXPECT_EQ(a2["/Parent"], root["/First"]);
    EXPECT_EQ(text_of(pdf.deref(a["/Last"])["/Title"]), "A3");
  }
}

// Going up from the root only warns and returns -1. The two steps down that follow have no
// bookmark to descend from, so placeholder entries are created to hold the deep one.
TEST(PdfgfxOutline, refuses_to_climb_above_the_root_and_fills_skipped_levels) {
  TempDir dir;
  TestIo io;
  io.outdir = dir.path;
  int up = 0;
  RunResult run = run_on_page(io, [&] {
    up = pdf_doc_bookmarks_up();
    pdf_doc_bookmarks_down();
    pdf_doc_bookmarks_down();
    pdf_doc_bookmarks_add(title_dict("deep"), 1);
  });
  ASSERT_FALSE(run.aborted) << run.abort_message;
  EXPECT_EQ(up, -1);
  EXPECT_TRUE(run.warned("Can't go up above the bookmark root node!"));
  EXPECT_TRUE(run.warned("Empty bookmark node!"));
  EXPECT_TRUE(run.warned("You have tried to jump more than 1 level."));
  ASSERT_TRUE(qpdf_check(dir.path / "out.pdf"));
  PdfJson pdf(dir.path / "out.pdf");
  const auto &filler = pdf.deref(pdf.deref(pdf.catalog()["/Outlines"])["/First"]);
  EXPECT_EQ(text_of(filler["/Title"]), "<No Title>");
  // The path is filler, second filler, "deep": two steps down without a bookmark between them
  // leave two untitled levels above the entry.
  EXPECT_EQ(text_of(pdf.deref(pdf.deref(filler["/First"])["/First"])["/Title"]), "deep");
}

// A link that names its destination directly in /Dest; goto_action builds the other form, where
// the name sits in the /D entry of an action.
pdf_obj *link_to(const char *dest) {
  pdf_obj *d = pdf_new_dict();
  pdf_add_dict(d, pdf_new_name("Type"), pdf_new_name("Annot"));
  pdf_add_dict(d, pdf_new_name("Subtype"), pdf_new_name("Link"));
  pdf_add_dict(d, pdf_new_name("Dest"), pdf_new_string(dest, strlen(dest)));
  return d;
}

pdf_obj *goto_action(const char *dest) {
  pdf_obj *d = pdf_new_dict();
  pdf_add_dict(d, pdf_new_name("Subtype"), pdf_new_name("Link"));
  pdf_obj *a = pdf_new_dict();
  pdf_add_dict(a, pdf_new_name("S"), pdf_new_name("GoTo"));
  pdf_add_dict(a, pdf_new_name("D"), pdf_new_string(dest, strlen(dest)));
  pdf_add_dict(d, pdf_new_name("A"), a);
  return d;
}

// Must be called while a page is open, because @THISPAGE refers to the page being built.
pdf_obj *fit_page() {
  pdf_obj *a = pdf_new_array();
  pdf_add_array(a, pdf_doc_get_reference("@THISPAGE"));
  pdf_add_array(a, pdf_new_name("Fit"));
  return a;
}

// Adds a box 20 wide and 10 high with its left edge at x. The caller's reference to dict is
// released here after the call, so a dictionary passed in must not be used again.
void add_annot(pdf_obj *dict, double x) {
  pdf_rect r = {x, 700, x + 20, 710};
  pdf_doc_add_annot(1, &r, dict, 1);
  pdf_release_obj(dict);
}

// Destinations get numbers as short names in the order links first use them: "alpha" becomes "0"
// and keeps it at its second use, "beta" becomes "1". Links that are not to a named destination
// stay as they are.
TEST(PdfgfxNames, links_get_short_destinations_and_the_tree_keeps_only_used_ones) {
  TempDir dir;
  TestIo io;
  io.outdir = dir.path;
  int unknown = 0;
  RunResult run = run_on_page(io, [&] {
    pdf_doc_add_names("Dests", "alpha", 5, fit_page());
    pdf_doc_add_names("Dests", "unused", 6, fit_page());
    // An unknown category is refused with a warning and -1, and the run goes on.
    unknown = pdf_doc_add_names("Nonsense", "x", 1, nullptr);
    add_annot(link_to("alpha"), 10);
    // No destination "beta" is ever added. The link is still renamed, and the missing target is
    // reported as a warning.
    add_annot(goto_action("beta"), 40);
    add_annot(link_to("alpha"), 70);
    pdf_obj *uri = pdf_new_dict();
    pdf_add_dict(uri, pdf_new_name("Subtype"), pdf_new_name("Link"));
    pdf_obj *act = pdf_new_dict();
    pdf_add_dict(act, pdf_new_name("S"), pdf_new_name("URI"));
    pdf_add_dict(act, pdf_new_name("URI"), pdf_new_string("http://x", 8));
    pdf_add_dict(uri, pdf_new_name("A"), act);
    add_annot(uri, 100);
    // Carries both /Dest and /A, so the link's form is ambiguous: it draws a warning and its
    // destination keeps the long name "alpha".
    pdf_obj *both = link_to("alpha");
    pdf_add_dict(both, pdf_new_name("A"), pdf_new_dict());
    add_annot(both, 130);
  });
  ASSERT_FALSE(run.aborted) << run.abort_message;
  EXPECT_EQ(unknown, -1);
  EXPECT_TRUE(run.warned("Unknown name dictionary category \"Nonsense\"."));
  EXPECT_TRUE(run.warned("Unknown PDF annotation format. Output file may be broken."));
  EXPECT_TRUE(run.warned("PDF destination \"beta\" not defined."));
  ASSERT_TRUE(qpdf_check(dir.path / "out.pdf"));

  PdfJson pdf(dir.path / "out.pdf");
  const auto &annots = pdf.deref(pdf.page(0)["/Annots"]);
  // The faulty annotations are kept too, in the order they were added, so the indexes below match
  // the order of the calls above.
  ASSERT_EQ(annots.size(), 5u);
  EXPECT_EQ(text_of(pdf.deref(annots[0])["/Dest"]), "0");
  EXPECT_EQ(text_of(pdf.deref(pdf.deref(annots[1])["/A"])["/D"]), "1");
  EXPECT_EQ(text_of(pdf.deref(annots[2])["/Dest"]), "0");
  EXPECT_EQ(pdf.deref(pdf.deref(annots[3])["/A"])["/S"], "/URI");
  EXPECT_EQ(text_of(pdf.deref(annots[4])["/Dest"]), "alpha");
  EXPECT_EQ(pdf.deref(annots[0])["/Rect"], nlohmann::json({10, 700, 30, 710}));

  const auto &dests = pdf.deref(pdf.deref(pdf.catalog()["/Names"])["/Dests"]);
  ASSERT_TRUE(dests.contains("/Names")) << dests.dump();
  const auto &pairs = dests["/Names"];
  // The array alternates key and value, so two elements are one destination. "unused" is dropped
  // because no link names it, and "beta" has nothing to point to.
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(text_of(pairs[0]), "0");
}

// Boxes added between begin and end are merged into one rectangle until a break closes the current
// line. Each line then becomes an annotation with a copy of the link's entries.
TEST(PdfgfxAnnotations, a_link_broken_over_lines_becomes_one_annotation_per_line) {
  TempDir dir;
  TestIo io;
  io.outdir = dir.path;
  DocOptions opt;
  // Enlarges each annotation by one point on every side, which accounts for the odd numbers in the
  // expected rectangles.
  opt.annot_grow = 1.0;
  RunResult run = run_on_page(
      io,
      [&] {
        pdf_doc_add_names("Dests", "target", 6, fit_page());
        // Unlike the dictionary passed to pdf_doc_add_annot below, this one is not released by the
        // test after the call.
        pdf_doc_begin_annot(link_to("target"));
        pdf_rect a = {100, 700, 200, 710}, b = {150, 705, 300, 712};
        pdf_doc_expand_box(&a);
        pdf_doc_expand_box(&b);
        pdf_doc_break_annot();
        pdf_doc_break_annot(); // nothing drawn since: no annotation
        pdf_rect c = {72, 680, 120, 690};
        pdf_doc_expand_box(&c);
        // Writes the piece collected since the last break, here box c.
        pdf_doc_end_annot();
        // an annotation beyond the page is kept, with the warnings
        pdf_rect out = {600, 780, 640, 800};
        pdf_obj *d = link_to("target");
        pdf_doc_add_annot(1, &out, d, 1);
        pdf_release_obj(d);
      },
      opt);
  ASSERT_FALSE(run.aborted) << run.abort_message;
  EXPECT_TRUE(run.warned("Annotation out of page boundary."));
  EXPECT_TRUE(run.warned("Maybe incorrect paper size specified."));
  ASSERT_TRUE(qpdf_check(dir.path / "out.pdf"));
  PdfJson pdf(dir.path / "out.pdf");
  const auto &annots = pdf.deref(pdf.page(0)["/Annots"]);
  // Two pieces of the broken link plus the one that lies over the page edge; the second break in a
  // row added nothing.
  ASSERT_EQ(annots.size(), 3u);
  const auto &first = pdf.deref(annots[0]);
  const auto &second = pdf.deref(annots[1]);
  // The union of a and b is 100 700 300 712, and one point more on each side gives 99 699 301 713.
  EXPECT_EQ(first["/Rect"], nlohmann::json({99, 699, 301, 713}));
  EXPECT_EQ(second["/Rect"], nlohmann::json({71, 679, 121, 691}));
  // both pieces lead to the destination the Dests tree keeps
  EXPECT_EQ(text_of(first["/Dest"]), "0");
  EXPECT_EQ(text_of(second["/Dest"]), "0");
  EXPECT_EQ(second["/Subtype"], "/Link");
}

// The beads of a thread form a ring through /N (next) and /V (previous), and the thread's /F
// points at its first bead. The test covers a ring of two and a ring of one.
TEST(PdfgfxArticles, beads_form_a_closed_thread) {
  TempDir dir;
  TestIo io;
  io.outdir = dir.path;
  RunResult run = run_on_page(io, [&] {
    pdf_obj *info = pdf_new_dict();
    pdf_add_dict(info, pdf_new_name("Title"), pdf_new_string("Story", 5));
    pdf_doc_begin_article("story", info);
    pdf_rect r1 = {10, 10, 100, 100}, r2 = {110, 10, 200, 100}, r3 = {20, 20, 90.004, 90};
    pdf_doc_add_bead("story", "one", 1, &r1);
    pdf_doc_add_bead("story", "two", 1, &r2);
    // Reusing the identifier "one" replaces that bead's rectangle and adds no third bead, so the
    // ring still has two members.
    pdf_doc_add_bead("story", "one", 1, &r3); // moves the first bead
    pdf_doc_begin_article("single", nullptr);
    // A bead may go without an identifier, while the article must have one.
    pdf_doc_add_bead("single", nullptr, 1, &r2);
  });
  ASSERT_FALSE(run.aborted) << run.abort_message;
  ASSERT_TRUE(qpdf_check(dir.path / "out.pdf"));
  PdfJson pdf(dir.path / "out.pdf");
  const auto &threads = pdf.deref(pdf.catalog()["/Threads"]);
  ASSERT_EQ(threads.size(), 2u);
  const auto &story = pdf.deref(threads[0]);
  EXPECT_EQ(text_of(pdf.deref(story["/I"])["/Title"]), "Story");
  const auto &one = pdf.deref(story["/F"]);
  // The rectangle comes from r3, not r1, and 90.004 has been rounded to 90 on writing.
  EXPECT_EQ(one["/R"], nlohmann::json({20, 20, 90, 90}));
  EXPECT_EQ(one["/T"], threads[0]);
  const auto &two = pdf.deref(one["/N"]);
  // In a ring of two, the next and the previous bead are the same one, so both links of each bead
  // lead to the other.
  EXPECT_EQ(two["/N"], story["/F"]);
  EXPECT_EQ(two["/V"], story["/F"]);
  EXPECT_EQ(one["/V"], one["/N"]);
  // The page lists the beads of both threads: two of "story" and one of "single".
  EXPECT_EQ(pdf.deref(pdf.page(0)["/B"]).size(), 3u);

  const auto &single = pdf.deref(threads[1]);
  // No information dictionary was given, so the entry is left out instead of being written empty.
  EXPECT_FALSE(single.contains("/I"));
  const auto &bead = pdf.deref(single["/F"]);
  // A lone bead is its own neighbour on both sides, which keeps the ring closed.
  EXPECT_EQ(bead["/N"], single["/F"]);
  EXPECT_EQ(bead["/V"], single["/F"]);
}

// These mistakes are fatal, unlike the bookmark and annotation problems above, which only warn. No
// document is opened, as the identifiers are refused before one is needed.
TEST(PdfgfxArticles, unknown_threads_end_the_run) {
  struct {
    const char *article;
    const char *message;
  } cases[] = {
      {nullptr, "No article identifier specified."},
      {"nowhere", "Specified article thread that doesn't exist."},
  };
  for (const auto &c : cases) {
    TestIo io;
    pdf_rect r = {0, 0, 1, 1};
    RunResult run = run_engine(io, [&] { pdf_doc_add_bead(c.article, nullptr, 1, &r); });
    EXPECT_TRUE(run.aborted);
    EXPECT_NE(run.abort_message.find(c.message), std::string::npos) << run.abort_message;
  }
  TestIo io;
  RunResult run = run_engine(io, [&] { pdf_doc_begin_article("", nullptr); });
  EXPECT_TRUE(run.aborted);
  EXPECT_NE(run.abort_message.find("Article thread without internal identifier."),
            std::string::npos);
}

// Drawing between begin and end of grabbing goes to the form's own stream, and the page is left
// untouched until the form is placed on it by its id.
TEST(PdfgfxForms, captured_drawing_becomes_a_form_xobject) {
  TempDir dir;
  TestIo io;
  io.outdir = dir.path;
  std::string page_before, page_after;
  RunResult run = run_on_page(io, [&] {
    // No form is open yet, so this only gives a warning and must not disturb the page.
    pdf_doc_end_grabbing(nullptr);
    pdf_rect box = {0, 0, 30, 40};
    page_before = page_content();
    int id = pdf_doc_begin_grabbing("fm", 10, 20, &box);
    pdf_dev_gsave(); // left open: closed when the form ends
    pdf_dev_rectfill(12, 22, 5, 5);
    pdf_doc_end_grabbing(nullptr);
    page_after = page_content();
    transform_info ti;
    transform_info_clear(&ti);
    // Placing the form uses the id from pdf_doc_begin_grabbing, just as an image would be placed
    // by its id.
    pdf_dev_put_image(id, &ti, 100, 100, nullptr);
  });
  ASSERT_FALSE(run.aborted) << run.abort_message;
  EXPECT_TRUE(run.warned("Tried to close a nonexistent form XOject."));
  EXPECT_TRUE(run.warned("Closing pending transformations at end of page/XObject."));
  EXPECT_EQ(page_before, page_after); // the drawing went to the form
  ASSERT_TRUE(qpdf_check(dir.path / "out.pdf"));
  PdfJson pdf(dir.path / "out.pdf");
  auto forms = pdf.streams_of("/Form");
  ASSERT_EQ(forms.size(), 1u);
  const auto &[ref, dict] = forms[0];
  // The box is moved by the reference point (10, 20): 0 0 30 40 becomes 10 20 40 60. The matrix
  // below shifts by (-10, -20), which brings the corner back to the origin when the form is
  // placed.
  EXPECT_EQ(dict["/BBox"], nlohmann::json({10, 20, 40, 60}));
  EXPECT_EQ(dict["/Matrix"], nlohmann::json({1, 0, 0, 1, -10, -20}));
  EXPECT_EQ(dict["/FormType"], 1);
  EXPECT_EQ(pdf.deref(dict["/Resources"])["/ProcSet"].size(), 5u);
  std::string content = pdf.stream_data(nlohmann::json(ref));
  // The test saves the graphics state once and never restores it, yet each q has its Q, so the
  // pending save was closed inside the form's own stream. The rectangle keeps the coordinates it
  // was drawn with.
  EXPECT_NE(content.find(" q q n 12 22 5 5 re f Q Q"), std::string::npos) << content;
}

// A one-page PDF with the page's box and rotation as given; the content
// fills the whole media box blue.
Bytes make_input_pdf(const std::string &page_entries) {
  // The media box stands on the parent Pages node, so an import has to look up inherited entries.
  // /Length counts the final newline of the content, as endstream follows directly.
  std::string content = "0 0 1 rg 0 0 200 100 re f\n";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 200 100] >>",
      "<< /Type /Page /Parent 2 0 R " + page_entries +
          " /Resources << /ProcSet [/PDF] >> /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); i++) {
    // Records where the object starts, before its text is appended; the cross-reference table
    // needs these byte offsets to be exact.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  // One entry more than there are objects, because the table begins with the free entry for object
  // 0.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // An entry must be exactly 20 bytes: 10 digits, a space, 5 digits, a space, the letter n, a
    // space and the newline. The buffer of 32 holds that and the terminator.
    snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return Bytes(pdf.begin(), pdf.end());
}

int count_blue_pixels(const std::filesystem::path &pdf) {
  // Without an output name pdftoppm writes the image to standard output. At 72 dpi a pixel is one
  // point, so a pixel count can be compared with an area in points.
  std::string ppm = run_command("pdftoppm -r 72 '" + pdf.string() + "' 2>/dev/null");
  // "P6\nW H\n255\n" then RGB triples
  size_t pos = 0;
  // Skips the three header lines by their newlines; the increment after the third leaves pos on
  // the first pixel byte. Empty output ends the loop at once and gives a count of 0.
  for (int lines = 0; lines < 3 && pos < ppm.size(); pos++)
    if (ppm[pos] == '\n')
      lines++;
  int blue = 0;
  for (; pos + 2 < ppm.size(); pos += 3) {
    auto r = (uint8_t)ppm[pos], g = (uint8_t)ppm[pos + 1], b = (uint8_t)ppm[pos + 2];
    // The limits let through nearly pure blue only, so edge pixels blended with the white page are
    // not counted.
    if (b > 200 && r < 60 && g < 60)
      blue++;
  }
  return blue;
}

// Both turns map the crop box 10 10 110 60 onto 10 10 60 110, keeping its lower left corner.
// Rotating by 90 sends (x, y) to (y, 120 - x), so (110, 60) goes to (60, 10); by -90 it goes to
// (70 - y, x), so the same corner lands on (10, 110).
TEST(PdfgfxPdfPage, imports_a_page_with_its_box_rotation_and_resources) {
  struct {
    const char *entries;
    nlohmann::json matrix;
  } cases[] = {
      {"/CropBox [10 10 110 60]", {1, 0, 0, 1, 0, 0}},
      {"/CropBox [10 10 110 60] /Rotate 90", {0, -1, 1, 0, 0, 120}},
      {"/CropBox [10 10 110 60] /Rotate -90", {0, 1, -1, 0, 70, 0}},
  };
  for (const auto &c : cases) {
    TempDir dir;
    TestIo io;
    io.files["in.pdf"] = make_input_pdf(c.entries);
    io.outdir = dir.path;
    RunResult run = run_on_page(io, [&] {
      load_options options = {1, 0, nullptr};
      int id = pdf_ximage_load_image("in.pdf", "in.pdf", options);
      transform_info ti;
      transform_info_clear(&ti);
      pdf_dev_put_image(id, &ti, 100, 300, nullptr);
    });
    ASSERT_FALSE(run.aborted) << c.entries << ": " << run.abort_message;
    ASSERT_TRUE(qpdf_check(dir.path / "out.pdf")) << c.entries;
    PdfJson pdf(dir.path / "out.pdf");
    auto forms = pdf.streams_of("/Form");
    ASSERT_EQ(forms.size(), 1u) << c.entries;
    const auto &dict = forms[0].second;
    // The box is stated in the page's own coordinates, so it is the same for each rotation; the
    // turn appears only in the matrix.
    EXPECT_EQ(dict["/BBox"], nlohmann::json({10, 10, 110, 60})) << c.entries;
    EXPECT_EQ(dict["/Matrix"], c.matrix) << c.entries;
    EXPECT_TRUE(pdf.deref(dict["/Resources"]).contains("/ProcSet")) << c.entries;
    // the crop box shows 100 x 50 points of the blue page, turned or not
    int blue = count_blue_pixels(dir.path / "out.pdf");
    // The area is 100 x 50 = 5000 pixels, and the tolerance of 300 equals the perimeter, 2 x (100
    // + 50), about one pixel of blur along the edge. A wrong crop box, such as the full 200 by 100
    // page, would miss by far more.
    EXPECT_NEAR(blue, 5000, 300) << c.entries;
  }
}

} // namespace
