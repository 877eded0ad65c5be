/* Picture inclusion end to end: bitmaps and PDF pages written by the test
 * itself are measured by \XeTeXpicfile and \XeTeXpdffile, scaled and rotated,
 * counted by \XeTeXpdfpagecount, and written out as image specials. The
 * expected sizes follow from the fixtures: a bitmap without a resolution has
 * one big point per pixel, and 1bp = 1.00375pt. */
#include "scan_harness.h"
#include "typeset_output_xdv_reader.h"

#include <cstdio>
#include <fstream>

namespace {

const char *kPre = "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6\n";

// Bitmap fields are little-endian, so the low byte goes first: 0x1234 is written as 34 12.
void put16(std::string &s, uint32_t v)
{
    s += (char) (v & 0xFF);
    s += (char) ((v >> 8) & 0xFF);
}
// The low half goes first, which keeps the whole value little-endian: 0x00010002 becomes 02 00 01
// 00.
void put32(std::string &s, uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// A 24-bit bitmap of w x h white pixels with no resolution recorded.
std::string bmp(uint32_t w, uint32_t h)
{
    // Each pixel row is padded to a multiple of four bytes. A width of 2 needs 6 bytes and takes
    // 8; the 100 pixels used here need exactly 300.
    uint32_t row = (w * 3 + 3) / 4 * 4;
    std::string s = "BM";
    // The headers take 14 + 40 = 54 bytes, so a 100 x 50 bitmap has 54 + 300 * 50 = 15054. The
    // same 54 serves below as the offset of the pixels.
    put32(s, 54 + row * h);
    put32(s, 0);
    put32(s, 54);
    put32(s, 40);
    put32(s, w);
    put32(s, h);
    put16(s, 1);
    put16(s, 24);
    put32(s, 0);
    put32(s, row * h);
    // This zero and the next are the horizontal and vertical resolution; left at 0 they make the
    // picture measure one big point per pixel.
    put32(s, 0);
    put32(s, 0);
    put32(s, 0);
    put32(s, 0);
    s += std::string(row * h, '\xff');
    return s;
}

// Two pages: 200 x 100 bp, and a 300 x 150 bp media box with a 100 x 50 bp
// crop box, rotated by 90 degrees.
std::string two_page_pdf()
{
    // Objects are numbered by their place in this list, starting at 1, so the references such as
    // "3 0 R" depend on its order.
    std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /Resources << >> /MediaBox [0 0 200 100] >>",
        "<< /Type /Page /Parent 2 0 R /Resources << >> /MediaBox [0 0 300 150] /CropBox [10 10 110 60] "
        "/Rotate 90 >>",
    };
    std::string s = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t k = 0; k < objs.size(); k++) {
        // The offset is taken before the object is appended, because the cross-reference table
        // must give the byte where "k 0 obj" begins.
        offsets.push_back(s.size());
        s += std::to_string(k + 1) + " 0 obj\n" + objs[k] + "\nendobj\n";
    }
    size_t xref = s.size();
    s += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : offsets) {
        char line[32];
        // A cross-reference entry must be exactly 20 bytes long, which the space before the line
        // feed makes up: 10 + 1 + 5 + 1 + 1 + 1 + 1.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        s += line;
    }
    s += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
    return s;
}

ovtest::TexRun run_with_fixtures(const std::string &body)
{
    auto dir = ovtest::fresh_dir();
    // Each stream is a temporary that closes at the end of its statement, so the fixtures are
    // complete on disk before TeX starts in that directory.
    std::ofstream(dir / "img.bmp", std::ios::binary) << bmp(100, 50);
    std::ofstream(dir / "fig.pdf", std::ios::binary) << two_page_pdf();
    std::ofstream(dir / "notes.txt", std::ios::binary) << "not a picture\n";
    ovtest::TexOptions opt;
    opt.dir = dir;
    return ovtest::run_tex(std::string(kPre) + body + "\\end\n", opt);
}

struct SizeCase {
    const char *name;
    const char *picture; // the command and its options
    const char *size;    // expected "wd/ht"
};

TEST(TypesetOutputPictures, measures_scales_and_rotates_pictures)
{
    // A width alone scales the height with it: 200.75pt is twice the natural 100.375pt, so
    // 50.1875pt becomes 100.375pt. Once a width is given, a later "scaled" changes nothing. Page
    // -1 is the last page and page 7 falls back to it; its 100 x 50 bp crop box, turned by 90
    // degrees, gives 50.1875pt by 100.375pt.
    const SizeCase cases[] = {
        {"bitmap", "\\XeTeXpicfile img.bmp", "100.375pt/50.1875pt"},
        {"scaled", "\\XeTeXpicfile img.bmp scaled 500", "50.1875pt/25.09375pt"},
        {"xscaled", "\\XeTeXpicfile img.bmp xscaled 2000", "200.75pt/50.1875pt"},
        {"width_alone", "\\XeTeXpicfile img.bmp width 200.75pt", "200.75pt/100.375pt"},
        {"width_and_height", "\\XeTeXpicfile img.bmp width 10pt height 20pt", "10.0pt/20.0pt"},
        {"scaled_after_width", "\\XeTeXpicfile img.bmp width 200.75pt scaled 500", "200.75pt/100.375pt"},
        {"rotated", "\\XeTeXpicfile img.bmp rotated 90", "50.1875pt/100.375pt"},
        {"pdf_first", "\\XeTeXpdffile fig.pdf", "200.75pt/100.375pt"},
        {"pdf_last_crop", "\\XeTeXpdffile fig.pdf page -1", "50.1875pt/100.375pt"},
        {"pdf_beyond_end", "\\XeTeXpdffile fig.pdf page 7 crop", "50.1875pt/100.375pt"},
        {"pdf_media", "\\XeTeXpdffile fig.pdf page 2 media", "150.5625pt/301.125pt"},
    };
    std::string body;
    for (const auto &c : cases)
        body += std::string("\\setbox0\\hbox{") + c.picture + " }\\message{[" + c.name + ":\\the\\wd0/\\the\\ht0]}\n";
    // A bitmap has no PDF pages and counts as 0 without raising an error.
    body += "\\message{[pages:\\number\\XeTeXpdfpagecount fig.pdf |\\number\\XeTeXpdfpagecount img.bmp ]}\n";
    auto r = run_with_fixtures(body);
    // TeX breaks long log lines, which could split an expected message, so the searches use the
    // rejoined text.
    std::string log = ovtest::unwrapped(r.log);
    for (const auto &c : cases)
        EXPECT_NE(log.find(std::string("[") + c.name + ":" + c.size + "]"), std::string::npos)
            << c.name << " wants " << c.size << "\n"
            << r.log;
    EXPECT_NE(log.find("[pages:2|0]"), std::string::npos) << r.log;
    EXPECT_EQ(log.find("! "), std::string::npos) << r.log;
}

TEST(TypesetOutputPictures, reports_pictures_it_cannot_read)
{
    auto r = run_with_fixtures("\\setbox0\\hbox{\\XeTeXpicfile missing.bmp }\n"
                               "\\setbox0\\hbox{\\XeTeXpicfile notes.txt }\n"
                               "\\setbox0\\hbox{\\XeTeXpicfile img.bmp width -1pt}\n"
                               "\\message{[done:\\the\\wd0]}\n");
    std::string log = r.log;
    EXPECT_NE(log.find("! Unable to load picture or PDF file 'missing.bmp'"), std::string::npos) << log;
    EXPECT_NE(log.find("the file was not found."), std::string::npos);
    EXPECT_NE(log.find("! Unable to load picture or PDF file 'notes.txt'"), std::string::npos);
    EXPECT_NE(log.find("it was not a recognized image format."), std::string::npos);
    EXPECT_NE(log.find("! Improper image size (-1.0pt) will be ignored"), std::string::npos);
    // Only the third picture loads. Its negative width is dropped, not the picture, so the box has
    // the natural width of 100 pixels.
    EXPECT_NE(log.find("[done:100.375pt]"), std::string::npos);
    EXPECT_EQ(r.exit_code, 1);
}

TEST(TypesetOutputPictures, writes_pictures_as_image_specials)
{
    auto r = run_with_fixtures("\\shipout\\hbox{\\XeTeXpicfile img.bmp scaled 500"
                               "\\XeTeXpdffile fig.pdf page -1 crop }\n");
    ASSERT_EQ(r.exit_code, 0) << r.log;
    auto f = xdvtest::decode(ovtest::read_file(r.dir / "job.xdv"));
    ASSERT_EQ(f.error, "");
    std::vector<std::string> specials;
    for (const auto &op : f.pages.at(0).ops)
        if (op.code == 239)
            specials.push_back(op.text);
    // The first special is the page size that opens the page; the two pictures follow in document
    // order.
    ASSERT_EQ(specials.size(), 3u);
    EXPECT_EQ(specials[1], "pdf:image matrix 0.5 0.0 0.0 0.5 0.0 0.0 page 0 (img.bmp)");
    EXPECT_EQ(specials[2].rfind("pdf:image matrix ", 0), 0u);
    // The page number is passed on unresolved: -1 appears as 65535, its unsigned 16-bit form.
    EXPECT_NE(specials[2].find(" page 65535 pagebox cropbox (fig.pdf)"), std::string::npos) << specials[2];
}

} // namespace
