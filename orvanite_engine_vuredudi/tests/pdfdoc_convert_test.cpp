// End-to-end conversions of XDV files written by the tests: the PDF must be
// accepted by qpdf, have the pages and media boxes the XDV and the paper ask
// for, show the rules where the XDV put them, be byte-identical for
// identical inputs, and broken XDV files must end with the converter's
// message instead of a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "pdfdoc_harness.hpp"
#include "xdv_builder.hpp"

using namespace xdvtest;

namespace {

// The cast drops the fraction, so a converted length is short by less than one DVI unit.
int32_t bp(double v) { return static_cast<int32_t>(v * kBpInSp); }

// The shell's lookup only tells whether the tool exists and does not start it, so tests can skip
// instead of failing on a machine without it.
bool have_tool(const char *name) {
  return run_command(std::string("command -v ") + name + " >/dev/null").status == 0;
}

// A page per entry; each page draws one rule of the given size (bp) with its
// lower-left corner x, y bp right of and below the page's 1in origin.
struct RuleSpec {
  // y grows downwards while the rule extends upwards from its corner: {0, 100, 200, 50} covers 50
  // to 100 bp below the origin and 0 to 200 bp right of it.
  double x, y, w, h;
};

// The optional special goes on the first page only, ahead of the rule; an empty string means no
// special.
Bytes rules_document(const std::vector<RuleSpec> &pages, const std::string &first_special = "") {
  XdvBuilder b;
  bool first = true;
  for (const auto &r : pages) {
    b.bop();
    if (first && !first_special.empty())
      b.special(first_special);
    first = false;
    // The pop restores the position and leaves the stack empty, which the converter demands at the
    // end of a page. set_rule takes the height before the width.
    b.push().right(bp(r.x)).down(bp(r.y)).set_rule(bp(r.h), bp(r.w)).pop();
    b.eop();
  }
  return b.finish();
}

struct PdfInfo {
  // Stays -1 when pdfinfo prints no page count, so a failed run cannot pass for a document with
  // the expected number of pages.
  int pages = -1;
  std::string page_size; // "W x H" as pdfinfo prints it
  double width = 0, height = 0;
};

PdfInfo pdfinfo(const std::filesystem::path &pdf, int page = 1) {
  // Giving the same first and last page makes pdfinfo report the size of that one page, in a line
  // that carries the page number.
  auto r = run_command("pdfinfo -f " + std::to_string(page) + " -l " + std::to_string(page) + " '" +
                       pdf.string() + "'");
  PdfInfo info;
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex("Pages:\\s+(\\d+)")))
    info.pages = std::stoi(m[1]);
  if (std::regex_search(r.out, m, std::regex("Page\\s+\\d+ size:\\s+([0-9.]+ x [0-9.]+)")))
    info.page_size = m[1];
  // The "File size:" line cannot match, because the pattern wants two numbers joined by " x ".
  // Without a match both sizes stay 0.
  if (std::regex_search(r.out, m, std::regex("size:\\s+([0-9.]+) x ([0-9.]+)"))) {
    info.width = std::stod(m[1]);
    info.height = std::stod(m[2]);
  }
  return info;
}

// Grey levels of a page rendered at 72 dpi (one pixel per point).
struct Raster {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  // Rows are stored from the top down, so y counts from the top of the page. Nothing checks the
  // range: x and y must lie inside the image, which the caller ensures by asserting its size
  // first.
  int at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

Raster render(const std::filesystem::path &pdf, int page, const std::filesystem::path &dir) {
  auto prefix = dir / ("page" + std::to_string(page));
  // With -singlefile the tool adds only ".pgm" to the prefix and no page number, which is the name
  // opened below.
  run_command("pdftoppm -gray -r 72 -f " + std::to_string(page) + " -l " + std::to_string(page) +
              " -singlefile '" + pdf.string() + "' '" + prefix.string() + "'");
  Raster r;
  std::ifstream in(prefix.string() + ".pgm", std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> r.width >> r.height >> maxval;
  // Exactly one whitespace byte separates the header from the pixels. Left unread, it would shift
  // each pixel by one place.
  in.get();
  r.pixels.resize(static_cast<size_t>(r.width) * r.height);
  in.read(reinterpret_cast<char *>(r.pixels.data()), static_cast<std::streamsize>(r.pixels.size()));
  // A wrong format, a missing file or too few pixels all end as a 0 x 0 image, so the caller's
  // size assertion fails before a pixel is looked up.
  if (magic != "P5" || !in)
    r.width = r.height = 0;
  return r;
}

} // namespace

TEST(pdfdoc_convert, rules_on_several_pages_make_a_valid_letter_pdf) {
  if (!have_tool("qpdf") || !have_tool("pdfinfo") || !have_tool("pdftoppm"))
    GTEST_SKIP() << "qpdf and poppler-utils are needed";
  // Page n has its rule 100 bp further right than page n-1.
  std::vector<RuleSpec> pages = {{0, 100, 200, 50}, {100, 200, 200, 50}, {200, 300, 200, 50}};
  auto c = convert(rules_document(pages));
  ASSERT_TRUE(c.ok) << c.error;
  // The log shows each page's number in brackets as it is converted, in page order.
  EXPECT_NE(c.log.find("[1][2][3]"), std::string::npos) << c.log;

  TempDir dir;
  auto pdf = dir.write("out.pdf", c.pdf);
  // PDFDOC_KEEP_DIR keeps a copy for looking at the pages.
  if (const char *keep = std::getenv("PDFDOC_KEEP_DIR"))
    std::filesystem::copy_file(pdf, std::filesystem::path(keep) / "rules.pdf",
                               std::filesystem::copy_options::overwrite_existing);
  auto check = run_command("qpdf --check '" + pdf.string() + "'");
  EXPECT_EQ(check.status, 0) << check.out;
  auto info = pdfinfo(pdf);
  EXPECT_EQ(info.pages, 3);
  EXPECT_EQ(info.page_size, "612 x 792");

  for (int p = 1; p <= 3; p++) {
    // Page numbers count from 1 for the tools and from 0 in the vector.
    const auto &r = pages[p - 1];
    Raster img = render(pdf, p, dir.path());
    ASSERT_EQ(img.width, 612);
    ASSERT_EQ(img.height, 792);
    // Inside the rule: black. Just outside each edge, and at the origin: white.
    int left = static_cast<int>(72 + r.x), top = static_cast<int>(72 + r.y - r.h);
    // The origin is 72 pixels from the left and top edges. Page 1 therefore has its rule from x 72
    // to 272 and from y 122 to 172, and page 3 from x 272 to 472 and from y 322 to 372.
    int right = static_cast<int>(72 + r.x + r.w), bottom = static_cast<int>(72 + r.y);
    EXPECT_LT(img.at((left + right) / 2, (top + bottom) / 2), 32) << "page " << p;
    // Probing three pixels away from the edge keeps clear of pixels that antialiasing may have
    // turned grey.
    EXPECT_GT(img.at(left - 3, (top + bottom) / 2), 224) << "page " << p;
    EXPECT_GT(img.at(right + 3, (top + bottom) / 2), 224) << "page " << p;
    EXPECT_GT(img.at((left + right) / 2, top - 3), 224) << "page " << p;
    EXPECT_GT(img.at((left + right) / 2, bottom + 3), 224) << "page " << p;
    EXPECT_GT(img.at(10, 10), 224);
  }
}

TEST(pdfdoc_convert, paper_settings_give_the_media_box_or_fail_with_the_message) {
  if (!have_tool("pdfinfo"))
    GTEST_SKIP() << "poppler-utils are needed";
  struct Case {
    std::string paper;
    std::string special;  // on the first page
    double width, height; // expected; 0 for a failure
    std::string error;
  };
  // Metric sizes are converted at 72 bp per inch: 210mm / 25.4 * 72 = 595.276. A size special on
  // the page wins over the paper option, and landscape swaps the two sides. Format names are
  // case-sensitive, so "a4" works and "A4" is refused. The zero width is refused with both lengths
  // in the message, 10cm being 283.46 bp.
  const Case cases[] = {
      {"letter", "", 612, 792, ""},
      {"a4", "", 595.276, 841.89, ""},
      {"210mm,297mm", "", 595.276, 841.89, ""},
      {"tabloid", "", 792, 1224, ""},
      {"letter", "papersize=210mm,297mm", 595.276, 841.89, ""},
      {"letter", "landscape", 792, 612, ""},
      {"a4", "pdf:pagesize width 10cm height 20cm", 283.465, 566.929, ""},
      {"A4", "", 0, 0, "Unrecognized paper format: A4"},
      {"0cm,10cm", "", 0, 0, "Invalid paper size: 0cm,10cm (0.00x283.46)"},
  };
  TempDir dir;
  for (const auto &k : cases) {
    ConvertOptions o;
    o.paper = k.paper;
    auto c = convert(rules_document({{0, 100, 100, 10}}, k.special), o);
    // A width of 0 marks a case that must fail. There is no PDF to measure then, so the loop goes
    // on after comparing the message.
    if (k.width == 0) {
      EXPECT_FALSE(c.ok) << k.paper;
      EXPECT_EQ(c.error, k.error) << k.paper;
      continue;
    }
    ASSERT_TRUE(c.ok) << k.paper << " " << k.special << ": " << c.error;
    // Each case overwrites the same file, which works because pdfinfo has read it before the next
    // one is written.
    auto info = pdfinfo(dir.write("p.pdf", c.pdf));
    EXPECT_NEAR(info.width, k.width, 0.01) << k.paper << " " << k.special;
    EXPECT_NEAR(info.height, k.height, 0.01) << k.paper << " " << k.special;
  }
}

TEST(pdfdoc_convert, pagesize_lengths_follow_the_magnification_unless_true) {
  if (!have_tool("pdfinfo"))
    GTEST_SKIP() << "poppler-utils are needed";
  struct Case {
    const char *special;
    double width, height;
  };
  const Case cases[] = {{"pdf:pagesize width 10cm height 20cm", 566.929, 1133.858},
                        {"pdf:pagesize width 10truecm height 20truecm", 283.465, 566.929}};
  TempDir dir;
  for (const auto &k : cases) {
    // A magnification of 2000 doubles ordinary lengths: 10cm is 283.465 bp and becomes 566.929.
    // The "true" units cancel it, so 10truecm stays 283.465.
    XdvBuilder b(7, "orvanite", 2000);
    b.bop().special(k.special).eop();
    auto c = convert(b.finish());
    ASSERT_TRUE(c.ok) << c.error;
    auto info = pdfinfo(dir.write("m.pdf", c.pdf));
    EXPECT_NEAR(info.width, k.width, 0.01) << k.special;
    EXPECT_NEAR(info.height, k.height, 0.01) << k.special;
  }
}

TEST(pdfdoc_convert, later_pages_keep_a_papersize_special_and_a_landscape_page_gets_its_own_box) {
  if (!have_tool("pdfinfo"))
    GTEST_SKIP() << "poppler-utils are needed";
  // Page 1 has the default letter size. The papersize special on page 2 holds from there on, 100pt
  // being 100 * 72 / 72.27 = 99.6264 bp. Landscape swaps the sides of page 4 alone, so page 5 is
  // upright again.
  XdvBuilder b;
  b.bop().eop();
  b.bop().special("papersize=100pt,200pt").eop();
  b.bop().eop();
  b.bop().special("landscape").eop();
  b.bop().eop();
  auto c = convert(b.finish());
  ASSERT_TRUE(c.ok) << c.error;
  TempDir dir;
  auto pdf = dir.write("p.pdf", c.pdf);
  const double sizes[5][2] = {
      {612, 792}, {99.6264, 199.253}, {99.6264, 199.253}, {199.253, 99.6264}, {99.6264, 199.253}};
  for (int p = 1; p <= 5; p++) {
    auto info = pdfinfo(pdf, p);
    EXPECT_NEAR(info.width, sizes[p - 1][0], 0.01) << "page " << p;
    EXPECT_NEAR(info.height, sizes[p - 1][1], 0.01) << "page " << p;
  }
}

TEST(pdfdoc_convert, identical_input_and_build_date_give_identical_bytes) {
  auto xdv = rules_document({{0, 100, 200, 50}, {10, 20, 30, 40}});
  ConvertOptions o;
  o.build_date = 1700000000;
  // Uncompressed output lets the date be searched for as plain text.
  o.compress = false;
  auto a = convert(xdv, o);
  auto b = convert(xdv, o);
  ASSERT_TRUE(a.ok && b.ok) << a.error << b.error;
  EXPECT_EQ(a.pdf, b.pdf);
  std::string text(a.pdf.begin(), a.pdf.end());
  // 1700000000 seconds after the epoch is 14 November 2023, 22:13:20 UTC, so the date must not
  // depend on the machine's time zone.
  EXPECT_NE(text.find("D:20231114221320-00'00'"), std::string::npos) << "creation date";

  // A single second's difference must already change the output.
  o.build_date = 1700000001;
  auto later = convert(xdv, o);
  ASSERT_TRUE(later.ok);
  EXPECT_NE(a.pdf, later.pdf) << "the identifier and date follow the build date";
}

TEST(pdfdoc_convert, encrypted_output_needs_its_password) {
  if (!have_tool("qpdf"))
    GTEST_SKIP() << "qpdf is needed";
  auto c = convert(rules_document(
      {{0, 100, 200, 50}}, "pdf:encrypt ownerpw (sesame) userpw (open) length 128 perm 2052"));
  ASSERT_TRUE(c.ok) << c.error;
  TempDir dir;
  auto pdf = dir.write("enc.pdf", c.pdf).string();
  auto with = run_command("qpdf --check --password=open '" + pdf + "'");
  EXPECT_EQ(with.status, 0) << with.out;
  // qpdf names the kind of password that matched, which shows that the two were not swapped.
  EXPECT_NE(with.out.find("Supplied password is user password"), std::string::npos) << with.out;
  auto owner = run_command("qpdf --check --password=sesame '" + pdf + "'");
  EXPECT_EQ(owner.status, 0) << owner.out;
  // A user password is set, so qpdf cannot open the file without being given one.
  auto without = run_command("qpdf --check '" + pdf + "'");
  EXPECT_NE(without.status, 0) << without.out;
}

TEST(pdfdoc_convert, a_page_that_selects_a_font_ends_with_a_message_naming_it) {
  XdvBuilder b;
  b.define_tfm_font(7, "cmr10");
  b.bop().fnt(7).set_char('A').eop();
  // The options supply no font files, so selecting the font must fail; the message is only
  // required to contain its name.
  auto c = convert(b.finish());
  EXPECT_FALSE(c.ok);
  EXPECT_NE(c.error.find("cmr10"), std::string::npos) << c.error;

  // Native fonts: a missing file, and a file found that is not a font.
  XdvBuilder native;
  // Both fonts are defined but only font 8 is selected, so the error must name Missing.otf and not
  // the other.
  native.define_native_font(8, "Missing.otf").define_native_font(9, "Fake.otf");
  native.bop().fnt(8).glyphs(1000, {0}, {3}).eop();
  auto missing = convert(native.finish());
  EXPECT_EQ(missing.error, "Cannot proceed without the font: Missing.otf");
  XdvBuilder fake;
  fake.define_native_font(9, "Fake.otf");
  fake.bop().fnt(9).glyphs(1000, {0}, {3}).eop();
  ConvertOptions with_file;
  // The first four bytes are the signature of an OpenType font with CFF outlines, but eight bytes
  // are too few for the twelve-byte header, so reading runs off the end.
  with_file.files["Fake.otf"] = Bytes{'O', 'T', 'T', 'O', 0, 0, 0, 0};
  auto found = convert(fake.finish(), with_file);
  EXPECT_FALSE(found.ok);
  EXPECT_EQ(found.error, "File ended prematurely\n");

  // A font that is defined but never selected costs nothing.
  XdvBuilder unused;
  unused.define_tfm_font(7, "cmr10").define_native_font(8, "Unused.otf");
  unused.bop().set_rule(bp(10), bp(10)).eop();
  // Neither font has a file here, so success shows that a definition alone does not load one.
  auto d = convert(unused.finish());
  EXPECT_TRUE(d.ok) << d.error;
}

TEST(pdfdoc_convert, broken_xdv_files_end_with_the_converter_message) {
  const std::string malformed = "Something is wrong. Are you sure this is a DVI file?";
  // Returns the builder before finish, so that each case can choose its own stack depth (first
  // argument) and number of padding bytes (second).
  auto good = [] {
    XdvBuilder b;
    b.bop().set_rule(bp(10), bp(10)).eop();
    return b;
  };
  // Takes the bytes by value and shortens the copy. Cutting 30 bytes from the 39 that close the
  // file leaves only the first nine bytes of the postamble.
  auto with_tail = [](Bytes v, size_t cut) {
    v.resize(v.size() - cut);
    return v;
  };
  struct Case {
    const char *what;
    Bytes xdv;
    std::string error;
  };
  std::vector<Case> cases = {
      {"empty file", {}, malformed},
      {"only padding", Bytes(16, 223), malformed},
      {"garbage", Bytes{'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n', 1, 2, 3}, malformed},
      {"two padding bytes", good().finish(16, 2), malformed},
      {"truncated in the middle", with_tail(good().finish(), 30), malformed},
      {"pre id 2 with post id 7",
       [] {
         XdvBuilder b(2);
         b.bop().eop();
         auto v = b.finish();
         // Four padding bytes follow the postamble's id, which makes it the fifth byte from the
         // end. The preamble keeps its 2.
         v[v.size() - 5] = 7;
         return v;
       }(),
       "Inconsistent DVI id_bytes 2 (pre) and 7 (post)"},
      {"stack depth 257", good().finish(257), "Capacity exceeded."},
      {"no pages", XdvBuilder().finish(), "Page count is 0!"},
      {"push without pop",
       [] {
         XdvBuilder b;
         b.bop().push().eop();
         return b.finish();
       }(),
       "DVI stack depth is not zero at end of page"},
      {"pop without push",
       [] {
         XdvBuilder b;
         b.bop().pop().eop();
         return b.finish();
       }(),
       "Tried to pop an empty stack."},
      {"257 pushes",
       [] {
         XdvBuilder b;
         b.bop();
         for (int i = 0; i < 257; i++)
           b.push();
         // The pops balance the pushes, so the depth reached is the only thing wrong with the
         // page.
         for (int i = 0; i < 257; i++)
           b.pop();
         b.eop();
         return b.finish();
       }(),
       "DVI stack exceeded limit."},
      {"undefined font",
       [] {
         XdvBuilder b;
         b.bop().fnt(7).eop();
         return b.finish();
       }(),
       "Tried to select a font that hasn't been defined: id=7"},
      {"character without a font",
       [] {
         XdvBuilder b;
         b.bop().set_char('A').eop();
         return b.finish();
       }(),
       "No font selected!"},
      {"bop inside a page",
       [] {
         XdvBuilder b;
         // 139 is the bop opcode. The 44 zero bytes are its operands, ten four-byte counters and a
         // four-byte back pointer, so the nested bop is complete and only its place is wrong.
         b.bop().byte(139);
         for (int i = 0; i < 44; i++)
           b.byte(0);
         b.eop();
         return b.finish();
       }(),
       "Got a bop in the middle of a page!"},
      {"special longer than the file",
       [] {
         XdvBuilder b;
         // 242 starts a special with a four-byte length. It announces almost 2 GiB that the file
         // does not hold, so the read must fail cleanly instead of relying on the length.
         b.bop().byte(242).u32(0x7FFFFFF0).eop();
         return b.finish();
       }(),
       "Reading DVI file failed!"},
      {"page not starting with bop",
       [] {
         XdvBuilder b;
         b.bop().eop();
         auto v = b.finish();
         // The preamble takes 15 bytes plus its comment, so with the eight letters of "orvanite"
         // the first bop is at offset 23. 138 is the opcode that does nothing.
         v[23] = 138;
         return v;
       }(),
       malformed},
      {"reflection in plain DVI",
       [] {
         // Id 2 marks plain DVI, where the XeTeX reflection opcodes are not allowed.
         XdvBuilder b(2);
         b.bop().begin_reflect().end_reflect().eop();
         return b.finish();
       }(),
       "DVI opcode 250 only valid for XeTeX"},
  };
  for (const auto &k : cases) {
    auto c = convert(k.xdv);
    EXPECT_FALSE(c.ok) << k.what;
    // The whole message is compared, so added or changed text fails the case too.
    EXPECT_EQ(c.error, k.error) << k.what;
  }
  // Three padding bytes are enough.
  EXPECT_TRUE(convert(good().finish(16, 3)).ok);
  // A zero unit numerator makes every length meaningless.
  {
    XdvBuilder b;
    b.bop().eop();
    auto v = b.finish();
    // The postamble's copy is the one read: post, 28 bytes, post_post, 4, id, 4 padding.
    size_t post = v.size() - 39;
    // Guards the offset computed above: 248 is the post opcode, and patching any other place would
    // test something else.
    ASSERT_EQ(v[post], 248);
    // The numerator follows the opcode and the four-byte pointer to the last page, so it takes
    // bytes 5 to 8 of the postamble.
    std::fill(v.begin() + static_cast<long>(post) + 5, v.begin() + static_cast<long>(post) + 9, 0);
    auto c = convert(v);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.error, malformed);
  }
  // Moves far beyond the page wrap around like the format's registers.
  XdvBuilder far;
  // Two moves of 0x7FFFFFFF add up to 2^32 - 2, which is -2 in a 32-bit register. Only a
  // successful conversion is asked for, not a position.
  far.bop()
      .right(0x7FFFFFFF)
      .right(0x7FFFFFFF)
      .down(0x7FFFFFFF)
      .down(0x7FFFFFFF)
      .set_rule(0x7FFFFFFF, 0x7FFFFFFF)
      .eop();
  auto c = convert(far.finish());
  EXPECT_TRUE(c.ok) << c.error;
}

TEST(pdfdoc_convert, reflected_segment_is_drawn_from_its_far_end) {
  // Left to right: rule A (10bp), then a reflected segment holding rule B
  // (20bp) and rule C (30bp), then rule D (5bp). Reflected, C is drawn left
  // of B, and D follows exactly where an unreflected segment would end.
  XdvBuilder b;
  // The segment starts at 10 bp, after A, and is 20 + 30 = 50 bp wide. Reflected, C covers 10 to
  // 40 and B 40 to 60, and D starts at 60.
  b.bop()
      .set_rule(bp(1), bp(10))
      .begin_reflect()
      .set_rule(bp(2), bp(20))
      .push()
      .right(bp(1000))
      .pop() // moves inside push/pop do not count
      .set_rule(bp(3), bp(30))
      .end_reflect()
      .set_rule(bp(4), bp(5))
      .eop();
  ConvertOptions o;
  // The drawing operators can only be searched for in an uncompressed page stream.
  o.compress = false;
  auto c = convert(b.finish(), o);
  ASSERT_TRUE(c.ok) << c.error;
  std::string pdf(c.pdf.begin(), c.pdf.end());
  // Thin rules are stroked lines "w x0 y m x1 y l S"; the line width is the
  // rule's height (1, 2, 3 or 4 bp), which tells the rules apart.
  std::map<int, double> start_x;
  // The first group is the line width and the second the starting x, the only two used below. x
  // counts from the page's 1in origin, so A starts at 0.
  std::regex line(R"(([0-9.]+) w ([-0-9.]+) ([-0-9.]+) m ([-0-9.]+) [-0-9.]+ l S)");
  for (std::sregex_iterator it(pdf.begin(), pdf.end(), line), end; it != end; ++it)
    start_x[static_cast<int>(std::lround(std::stod((*it)[1])))] = std::stod((*it)[2]);
  // Exactly four entries means that each rule was found under its own width; two with the same
  // rounded width would share an entry.
  ASSERT_EQ(start_x.size(), 4u);
  EXPECT_NEAR(start_x[1], 0.0, 0.01);  // A
  EXPECT_NEAR(start_x[3], 10.0, 0.01); // C first, at the segment's left end
  EXPECT_NEAR(start_x[2], 40.0, 0.01); // then B
  EXPECT_NEAR(start_x[4], 60.0, 0.01); // D after the whole segment
}

TEST(pdfdoc_convert, paper_with_an_interior_nul_is_refused_before_the_run) {
  MemoryHooks hooks;
  CapturingStatus status;
  orvanite::CoreBridgeLauncher launcher(hooks, status);
  orvanite::VuredudiEngine engine;
  // The explicit length is needed because a string built from the literal alone would end at the
  // NUL and hold just "a4".
  engine.paper_spec = std::string("a4\0b5", 5);
  // The hooks were never given an in.xdv, yet the error must be about the paper, which shows that
  // the setting is checked first.
  auto r = engine.process(launcher, "in.xdv", "out.pdf");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "paper_spec may not contain internal NULs");
  // The underlying error must stay attached as the cause and not be lost behind the message.
  EXPECT_NE(r.error().cause(), nullptr);
  EXPECT_TRUE(hooks.memory.outputs.empty()) << "no run took place";
}
