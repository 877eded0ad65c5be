// BMP and JPEG images: probed for size, resolution and colour space, refused
// with a warning when broken, and embedded as image XObjects whose decoded
// data and dictionaries are read back from the finished PDF.

#include "pdfgfx_image_builders.hpp"

#include <cmath>
#include <cstring>

#include "src/images/bmpimage.h"
#include "src/images/jpegimage.h"
#include "src/device/pdfcolor.h"
#include "src/images/pdfximage.h"

using namespace pdfgfx;

namespace {

// The preset result 99 matches neither the 0 nor the -1 that the tests expect. If the engine
// callback ends before the probe call, the 99 survives and the test fails instead of passing by
// accident.
struct Probe {
  int result = 99;
  unsigned width = 0, height = 0;
  double xd = 0, yd = 0;
  RunResult run;
};

// Serves the bytes under the name "img" through the test I/O and asks the JPEG or BMP reader for
// its bounding box. The ASSERT_NE returns from the lambda only, so a failed open still yields a
// Probe, recognisable by its preset result. Warnings and the abort state travel back in `run`.
Probe probe(const Bytes &file, bool jpeg) {
  TestIo io;
  io.files["img"] = file;
  Probe p;
  p.run = run_engine(io, [&] {
    ov_input_handle h = ovstub_input_open("img", OV_INPUT_FORMAT_PICT, 0);
    ASSERT_NE(h, 0u);
    p.result = jpeg ? jpeg_get_bbox(h, &p.width, &p.height, &p.xd, &p.yd)
                    : bmp_get_bbox(h, &p.width, &p.height, &p.xd, &p.yd);
    ovstub_input_close(h);
  });
  return p;
}

// Includes a broken image directly; the loader must refuse it before it
// touches the XObject.
RunResult include_refused(const Bytes &file, bool jpeg, int *result) {
  // The result goes out through a pointer because the return value carries the warnings and the
  // abort state. Callers set it to 0 beforehand, so a -1 can only have come from the loader.
  TestIo io;
  io.files["img"] = file;
  return run_engine(io, [&] {
    ov_input_handle h = ovstub_input_open("img", OV_INPUT_FORMAT_PICT, 0);
    *result = jpeg ? jpeg_include_image(nullptr, h) : bmp_include_image(nullptr, h);
    ovstub_input_close(h);
  });
}

// Places every named image on page 1 and writes dir/out.pdf.
RunResult embed(TempDir &dir, TestIo &io, const std::vector<std::string> &names,
                const DocOptions &opt = DocOptions()) {
  // The output directory belongs to the caller's TempDir, which has to stay in scope until the
  // test has finished reading out.pdf.
  io.outdir = dir.path;
  return run_on_page(
      io,
      [&] {
        // Images stand side by side at y 400, 100 points apart: the first at x 50, the second at
        // 150, the third at 250. The order of `names` therefore decides where an image can be
        // found on a rendered page.
        double x = 50;
        for (const auto &name : names) {
          load_options options = {1, 0, nullptr};
          int id = pdf_ximage_load_image(name.c_str(), name.c_str(), options);
          transform_info ti;
          transform_info_clear(&ti);
          pdf_dev_put_image(id, &ti, x, 400, nullptr);
          x += 100;
        }
      },
      opt);
}

// The image streams of the output keyed by their width.
std::map<int, std::pair<std::string, nlohmann::json>> images_by_width(const PdfJson &pdf) {
  // Width is the only key, so a second image of the same width would replace the first. Fixtures
  // embedded together must differ in width, as 3, 2, 10 and 5 do in the BMP test and 8, 16 and 24
  // in the JPEG test.
  std::map<int, std::pair<std::string, nlohmann::json>> r;
  for (auto &[ref, dict] : pdf.streams_of("/Image"))
    r[dict["/Width"].get<int>()] = {ref, dict};
  return r;
}

// Takes the colour as red, green, blue but appends it in BMP storage order. The row is not padded
// here; bmp_rows does that, turning the 9 bytes of a 3 pixel row into 12.
Bytes rgb_row(int width, uint8_t r, uint8_t g, uint8_t b) {
  Bytes row;
  for (int i = 0; i < width; i++) {
    row.push_back(b); // stored blue, green, red
    row.push_back(g);
    row.push_back(r);
  }
  return row;
}

// The expected density is points per pixel, 72 divided by the dpi. 11811 pixels per metre times
// 0.0254 is 299.9994 dpi, hence 0.24 within the tolerance. With no resolution, or with one axis
// missing, both axes are expected to be 1.0. The height of -9 must come back as 9, since the sign
// only tells the row order.
TEST(PdfgfxBmp, probes_size_and_resolution) {
  struct {
    const char *what;
    BmpFields fields;
    unsigned width, height;
    double density;
  } cases[] = {
      {"core header", {.header_size = 12, .width = 3, .height = 2}, 3, 2, 1.0},
      {"300 dpi", {.width = 4, .height = 5, .xppm = 11811, .yppm = 11811}, 4, 5, 0.24},
      {"top-down rows", {.width = 7, .height = -9}, 7, 9, 1.0},
      {"one axis without resolution", {.width = 2, .height = 2, .xppm = 11811}, 2, 2, 1.0},
      {"version 5 header", {.header_size = 124, .width = 6, .height = 1}, 6, 1, 1.0},
  };
  for (const auto &c : cases) {
    // These fixtures leave `pixels` empty, so a result of 0 also shows that probing gets by with
    // the headers and does not need the raster.
    Probe p = probe(make_bmp(c.fields), false);
    EXPECT_EQ(p.result, 0) << c.what;
    EXPECT_EQ(p.width, c.width) << c.what;
    EXPECT_EQ(p.height, c.height) << c.what;
    EXPECT_NEAR(p.xd, c.density, 1e-4) << c.what;
    EXPECT_NEAR(p.yd, c.density, 1e-4) << c.what;
  }
}

// Starts from one good file and damages one thing per case, so that the expected warning can be
// tied to that field. The checks go through the probe, which means a bad header is already
// reported before an image is built.
TEST(PdfgfxBmp, rejects_broken_headers) {
  // The good file is 58 bytes: 14 of file header, 40 of info header and one padded row of 4. Byte
  // 6 starts the reserved field, byte 14 the header size and byte 26 the planes. Cutting at 10
  // ends inside the file header, cutting at 30 inside the info header.
  Bytes good = make_bmp({.width = 1, .height = 1, .pixels = Bytes(4, 0)});
  // Works on a copy, so a patch made for one case does not leak into the next.
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  struct {
    const char *what;
    Bytes file;
    const char *warning;
  } cases[] = {
      {"short file", Bytes(good.begin(), good.begin() + 10), "Could not read BMP file header..."},
      {"wrong signature", with(1, 'X'), "File not starting with 'B' 'M'... Not a BMP file?"},
      {"reserved field", with(6, 1), "Not a BMP file???"},
      {"header size", with(14, 50), "Unknown BMP header type."},
      {"planes", with(26, 2), "Unknown biPlanes value in BMP INFOHEADER."},
      {"core planes", make_bmp({.header_size = 12, .planes = 0}),
       "Unknown bcPlanes value in BMP COREHEADER."},
      {"header cut short", Bytes(good.begin(), good.begin() + 30),
       "Could not read BMP file header..."},
  };
  for (const auto &c : cases) {
    Probe p = probe(c.file, false);
    EXPECT_EQ(p.result, -1) << c.what;
    EXPECT_TRUE(p.run.warned(c.warning)) << c.what;
    // A bad file is expected to end in a warning and -1. An abort would stop the whole document
    // for the sake of one image.
    EXPECT_FALSE(p.run.aborted) << c.what;
  }
}

// The headers here can be read, but no image can be made from them, so the cases go through the
// include function rather than the probe. In the run-length cases the pairs are count and value,
// while a leading 0 introduces an escape: 0 0 ends a line, 0 1 ends the image, 0 2 moves by the
// two bytes that follow.
TEST(PdfgfxBmp, refuses_images_it_cannot_build) {
  struct {
    const char *what;
    // Fields a case does not name keep the BmpFields defaults: 1 by 1 pixel, 24 bits, no
    // compression. Such a row is 3 bytes padded to 4, which is why many cases carry Bytes(4, 0):
    // their raster is complete and the refusal must have another cause.
    BmpFields fields;
    // Some numbers behind the warnings: the short raster needs 4 rows of 12 bytes, 48 in total,
    // and has 20. The run past the row writes 5 pixels into a width of 4. The delta moves 9 rows
    // down in an image of 2. In the far larger one, 5 pixels of 4 bits take 3 bytes, and 8388609
    // such rows make 25165827 bytes.
    const char *warning;
  } cases[] = {
      {"16 bits", {.bpp = 16, .pixels = Bytes(4, 0)}, "Unsupported palette size: 16"},
      {"32 bits", {.bpp = 32, .pixels = Bytes(4, 0)}, "Unkown/Unsupported BMP bitCount value: 32"},
      {"no width", {.width = 0, .pixels = Bytes(4, 0)}, "Invalid BMP file: width=0, height=1"},
      {"palette image without palette", {.bpp = 8, .pixels = Bytes(4, 0)}, "#palette=0"},
      {"compression",
       {.compression = 3, .pixels = Bytes(4, 0)},
       "Unknown/Unsupported compression type for BMP image: 3"},
      {"short raster",
       {.width = 4, .height = 4, .pixels = Bytes(20, 0)},
       "Reading BMP raster data failed..."},
      {"absurd size", {.width = 0x7fffffff, .height = 0x7fffffff}, "Invalid BMP file"},
      {"RLE8 run past the row",
       {.width = 4,
        .height = 1,
        .bpp = 8,
        .compression = 1,
        .palette = {0, 0xffffff},
        .pixels = {5, 1, 0, 1}},
       "RLE decode failed..."},
      {"RLE8 without end of line",
       {.width = 2,
        .height = 2,
        .bpp = 8,
        .compression = 1,
        .palette = {0, 0xffffff},
        .pixels = {2, 1, 2, 1}},
       "RLE decode failed..."},
      {"RLE4 without end of line",
       {.width = 2,
        .height = 2,
        .bpp = 4,
        .compression = 2,
        .palette = {0, 0xffffff},
        .pixels = {2, 0x11, 2, 0x11}},
       "No EOL/EOI marker. RLE decode failed..."},
      {"RLE8 cut short",
       {.width = 4,
        .height = 2,
        .bpp = 8,
        .compression = 1,
        .palette = {0, 0xffffff},
        .pixels = {4, 1}},
       "Reading BMP raster data failed..."},
      {"RLE delta below the image",
       {.width = 4,
        .height = 2,
        .bpp = 8,
        .compression = 1,
        .palette = {0, 0xffffff},
        .pixels = {0, 2, 0, 9}},
       "RLE decode failed..."},
      // 25 MB of pixels from a few bytes: a run, an end of line, the end
      {"RLE far larger than its bytes",
       {.width = 5,
        .height = 8388609,
        .bpp = 4,
        .compression = 2,
        .palette = {0, 0xffffff},
        .pixels = {5, 0x11, 0, 0, 0, 1}},
       "bytes of run-length data refused"},
  };
  for (const auto &c : cases) {
    // Starts at 0 so that a callback which never reached the loader cannot look like a refusal.
    int result = 0;
    RunResult run = include_refused(make_bmp(c.fields), false, &result);
    EXPECT_EQ(result, -1) << c.what;
    EXPECT_TRUE(run.warned(c.warning)) << c.what;
    EXPECT_FALSE(run.aborted) << c.what << ": " << run.abort_message;
  }
  // a palette said to be far longer than the file
  Bytes huge = make_bmp({.bpp = 8, .palette = {0}, .pixels = Bytes(4, 0)});
  // Bytes 10 to 13 hold the raster offset, low byte first, so it becomes 0x7fffffff. The palette
  // starts at byte 54, and the whole file has only 62 bytes: 54 of headers, one 4-byte palette
  // entry and 4 of raster. The loader must report the failed read and return -1.
  huge[10] = 0xff, huge[11] = 0xff, huge[12] = 0xff, huge[13] = 0x7f;
  int result = 0;
  RunResult run = include_refused(huge, false, &result);
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(run.warned("Reading file failed..."));
}

// Four storage forms go into one document: bottom-up, top-down, one bit with a palette, and RLE8.
// Whatever the stored order, the PDF must hold the rows from the top down and without the padding
// to four bytes. Every image has its own width, which is how it is found again in the output.
TEST(PdfgfxBmp, embeds_rows_top_down_with_the_right_colour_space) {
  TempDir dir;
  TestIo io;
  // 24 bits, 100 rows bottom-up: row i (from the top) has red = i
  std::vector<Bytes> tall;
  // A different red value per row makes a flipped or shifted raster visible; with a uniform
  // picture both would pass.
  for (int i = 0; i < 100; i++)
    tall.push_back(rgb_row(3, (uint8_t)i, 10, 20));
  io.files["tall.bmp"] = make_bmp({.width = 3, .height = 100, .pixels = bmp_rows(tall)});
  // 24 bits, 64 rows stored top-down
  std::vector<Bytes> square;
  for (int i = 0; i < 64; i++)
    square.push_back(rgb_row(2, 1, 2, (uint8_t)i));
  // The negative height and the `false` passed to bmp_rows belong together: one declares top-down
  // rows, the other stores them that way. Changing only one of them would turn the expected
  // picture upside down.
  io.files["top.bmp"] = make_bmp({.width = 2, .height = -64, .pixels = bmp_rows(square, false)});
  // 1 bit, 10 pixels per row: two bytes stored as four
  io.files["mono.bmp"] = make_bmp({.width = 10,
                                   .height = 2,
                                   .bpp = 1,
                                   .palette = {0x000000, 0xffffff},
                                   .pixels = bmp_rows({{0xf0, 0x40}, {0x0f, 0x80}})});
  // RLE8: a run, a literal of three with its pad byte, end of line; a delta
  io.files["rle8.bmp"] =
      make_bmp({.width = 5,
                .height = 2,
                .bpp = 8,
                .compression = 1,
                .palette = {0, 0xff0000, 0x00ff00},
                .pixels = {2, 1, 0, 3, 2, 2, 1, 0, 0, 0, 0, 2, 3, 0, 2, 2, 0, 1}});

  DocOptions opt;
  // The predictor checks further down are made with this compression level in force.
  opt.compression = 9;
  RunResult run = embed(dir, io, {"tall.bmp", "top.bmp", "mono.bmp", "rle8.bmp"}, opt);
  ASSERT_FALSE(run.aborted) << run.abort_message;
  ASSERT_TRUE(qpdf_check(dir.path / "out.pdf"));
  PdfJson pdf(dir.path / "out.pdf");
  ASSERT_TRUE(pdf.ok());
  auto images = images_by_width(pdf);
  ASSERT_EQ(images.size(), 4u);

  auto &[tall_ref, tall_dict] = images[3];
  EXPECT_EQ(tall_dict["/ColorSpace"], "/DeviceRGB");
  EXPECT_EQ(tall_dict["/BitsPerComponent"], 8);
  {
    // The file is opened a second time with `false` to look at the stored stream parameters, while
    // the sample data below comes from the first reading. The image with 900 bytes of samples must
    // use predictor 15, and the one with 384 must have no decode parameters.
    PdfJson raw(dir.path / "out.pdf", false);
    auto raw_images = images_by_width(raw);
    EXPECT_EQ(raw_images[3].second["/DecodeParms"]["/Predictor"], 15);
    EXPECT_FALSE(raw_images[2].second.contains("/DecodeParms"));
  }
  std::string data = pdf.stream_data(nlohmann::json(tall_ref));
  // 3 pixels of 3 bytes in 100 rows give 900 bytes. With the padding left in, it would be 1200.
  ASSERT_EQ(data.size(), 3u * 3 * 100);
  for (int i = 0; i < 100; i++) {
    // Row i begins at byte i * 9 and opens with its red value, so row 0 gives 0 and row 99 gives
    // 99. This checks the row order and the swap from stored blue, green, red to RGB at the same
    // time.
    EXPECT_EQ((uint8_t)data[i * 9], i) << "row " << i;
    EXPECT_EQ((uint8_t)data[i * 9 + 1], 10);
    EXPECT_EQ((uint8_t)data[i * 9 + 2], 20);
  }

  auto &top_ref = images[2].first;
  data = pdf.stream_data(nlohmann::json(top_ref));
  ASSERT_EQ(data.size(), 2u * 3 * 64);
  // The row number sits in the blue channel here, the third byte of a pixel. Rows are 6 bytes
  // long, so the last one is checked at 63 * 6 + 2 = 380.
  EXPECT_EQ((uint8_t)data[2], 0);
  EXPECT_EQ((uint8_t)data[63 * 6 + 2], 63);

  auto &[mono_ref, mono_dict] = images[10];
  EXPECT_EQ(mono_dict["/BitsPerComponent"], 1);
  const auto &cs = mono_dict["/ColorSpace"];
  ASSERT_TRUE(cs.is_array());
  EXPECT_EQ(cs[0], "/Indexed");
  EXPECT_EQ(cs[1], "/DeviceRGB");
  // The third element is the highest palette index, not the number of colours: two entries give 1.
  EXPECT_EQ(cs[2], 1);
  // The "b:" prefix marks a binary string in qpdf's JSON, written in hex. Two colours of three
  // bytes are expected, without the fourth byte that each palette entry has in the BMP file.
  EXPECT_EQ(cs[3], "b:000000ffffff");
  // Ten one-bit pixels need two bytes, so the two padding bytes of each stored row must be gone.
  EXPECT_EQ(pdf.stream_data(nlohmann::json(mono_ref)), std::string("\xf0\x40\x0f\x80", 4));

  // The first file row decodes as 2,1 giving 1 1, then 0,3 with the literals 2 2 1 and a pad byte,
  // then end of line. In the second row the delta 3,0 skips three pixels, which stay at index 0,
  // and 2,2 gives 2 2. Turned top-down, the data is 0 0 0 2 2 followed by 1 1 2 2 1.
  auto &[rle8_ref, rle8_dict] = images[5];
  EXPECT_EQ(rle8_dict["/ColorSpace"][2], 2);
  // file row 0 is the bottom row
  EXPECT_EQ(pdf.stream_data(nlohmann::json(rle8_ref)), std::string("\0\0\0\x02\x02"
                                                                   "\x01\x01\x02\x02\x01",
                                                                   10));
}

// Five pixels of 4 bits take two and a half bytes, so the row occupies three and its last half
// byte is expected to be zero. An odd run of 3 comes first because it leaves the next run starting
// in the middle of a byte.
TEST(PdfgfxBmp, rle4_runs_fill_half_bytes) {
  TempDir dir;
  TestIo io;
  io.files["rle4.bmp"] = make_bmp({.width = 5,
                                   .height = 1,
                                   .bpp = 4,
                                   .compression = 2,
                                   .palette = {0, 0xff0000, 0x00ff00},
                                   .pixels = {3, 0x12, 2, 0x21, 0, 1}});
  RunResult run = embed(dir, io, {"rle4.bmp"});
  ASSERT_FALSE(run.aborted) << run.abort_message;
  PdfJson pdf(dir.path / "out.pdf");
  auto images = images_by_width(pdf);
  ASSERT_EQ(images.count(5), 1u);
  // pixels 1 2 1 | 2 1: the second run starts in the low half of byte 1
  EXPECT_EQ(pdf.stream_data(nlohmann::json(images[5].first)), std::string("\x12\x12\x10", 3));
}

// Density is again 72 divided by the dpi: 300 dpi gives 0.24, and 100 per centimetre is 254 dpi.
// The big-endian case stores 600/2, so the fraction has to be divided as well as read in the right
// byte order. An Exif value of 1/3 is expected to give 1.0, not 216. Where JFIF and Exif disagree,
// the JFIF density stands and a warning is given.
TEST(PdfgfxJpeg, probes_size_and_resolution) {
  struct {
    const char *what;
    std::vector<Bytes> segments;
    double density;
    const char *warning;
  } cases[] = {
      {"JFIF 300 dpi", {jfif_segment(1, 300, 300)}, 0.24, nullptr},
      {"JFIF aspect ratio only", {jfif_segment(0, 1, 1)}, 1.0, nullptr},
      {"JFIF per centimetre", {jfif_segment(2, 100, 100)}, 72.0 / 254.0, nullptr},
      {"nothing", {}, 1.0, nullptr},
      {"Exif only", {exif_segment(300, 1, 300, 1, 2)}, 0.24, nullptr},
      {"Exif per centimetre", {exif_segment(100, 1, 100, 1, 3)}, 72.0 / 254.0, nullptr},
      {"Exif one third", {exif_segment(1, 3, 1, 3, 2)}, 1.0, nullptr},
      {"Exif big-endian", {exif_segment(600, 2, 600, 2, 2, true)}, 0.24, nullptr},
      {"JFIF against Exif",
       {jfif_segment(0, 1, 1), exif_segment(300, 1, 300, 1, 2)},
       1.0,
       "JPEG: Inconsistent resolution may have been specified in Exif and JFIF: 300x300 - 72x72"},
  };
  for (const auto &c : cases) {
    // A frame of 40 by 30 keeps the two dimensions apart, so swapping width and height would be
    // noticed.
    Probe p = probe(make_jpeg(1, c.segments, 40, 30), true);
    EXPECT_EQ(p.result, 0) << c.what;
    EXPECT_EQ(p.width, 40u) << c.what;
    EXPECT_EQ(p.height, 30u) << c.what;
    EXPECT_NEAR(p.xd, c.density, 1e-6) << c.what;
    EXPECT_NEAR(p.yd, c.density, 1e-6) << c.what;
    // A case without a warning text checks the numbers only; it does not claim that the run was
    // silent.
    if (c.warning) {
      EXPECT_TRUE(p.run.warned(c.warning)) << c.what;
    }
  }
}

// The four files fail at different places: a byte other than 0xff where a marker should start, an
// end inside the first segment's length field, an end marker with no frame before it, and a
// segment length of 1. The length counts its own two bytes, so less than 2 is impossible.
TEST(PdfgfxJpeg, rejects_what_is_not_a_jpeg) {
  Bytes good = make_jpeg(1, {jfif_segment(1, 72, 72)});
  struct {
    const char *what;
    Bytes file;
  } cases[] = {
      {"not a marker", Bytes{0xff, 0xd8, 0x12, 0x34}},
      {"cut inside a segment header", Bytes(good.begin(), good.begin() + 5)},
      {"no frame header", Bytes{0xff, 0xd8, 0xff, 0xd9}},
      {"length below two", Bytes{0xff, 0xd8, 0xff, 0xfe, 0x00, 0x01}},
  };
  for (const auto &c : cases) {
    Probe p = probe(c.file, true);
    EXPECT_EQ(p.result, -1) << c.what;
    EXPECT_TRUE(p.run.warned("JPEG: Not a JPEG file?")) << c.what;
    EXPECT_FALSE(p.run.aborted) << c.what;
  }
  // Two components make a well-formed JPEG without a matching colour space. That is a matter for
  // the include function, so this case does not go through the probe.
  int result = 0;
  RunResult run = include_refused(make_jpeg(2), true, &result);
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(run.warned("JPEG: Unknown color space (num components: 2)"));
}

// The ICC profile and the XMP packet become PDF objects of their own, so their segments must
// vanish from the embedded data while the other segments stay in their order. Three files share
// the document, with widths 8, 16 and 24.
TEST(PdfgfxJpeg, embeds_data_without_the_segments_that_became_objects) {
  TempDir dir;
  TestIo io;
  Bytes icc = make_icc("RGB ");
  // The 132 byte profile is cut into 50, 50 and 32 bytes. The pieces are then scattered between a
  // comment and the XMP packet, so the loader has to collect them from across the file.
  Bytes part1(icc.begin(), icc.begin() + 50), part2(icc.begin() + 50, icc.begin() + 100),
      part3(icc.begin() + 100, icc.end());
  Bytes com = jpeg_segment(0xfe, {'h', 'i'});
  Bytes jfif = jfif_segment(1, 144, 144);
  Bytes xmp = xmp_segment("<x:xmpmeta/>");
  Bytes adobe = adobe_segment(1);
  Bytes with_all = make_jpeg(3, {jfif, icc_segment(1, 3, part1), com, icc_segment(2, 3, part2), xmp,
                                 icc_segment(3, 3, part3), adobe});
  // Built by the same function from just the segments that should remain, which allows a byte for
  // byte comparison.
  Bytes expected = make_jpeg(3, {jfif, com, adobe});
  io.files["all.jpg"] = with_all;
  // the second chunk missing: no profile
  io.files["gap.jpg"] = make_jpeg(3, {icc_segment(1, 3, part1), icc_segment(3, 3, part3)}, 16, 8);
  io.files["cmyk.jpg"] = make_jpeg(4, {adobe_segment(2)}, 24, 8);

  RunResult run = embed(dir, io, {"all.jpg", "gap.jpg", "cmyk.jpg"});
  ASSERT_FALSE(run.aborted) << run.abort_message;
  ASSERT_TRUE(qpdf_check(dir.path / "out.pdf"));
  PdfJson pdf(dir.path / "out.pdf");
  auto images = images_by_width(pdf);
  ASSERT_EQ(images.size(), 3u);

  auto &[ref, dict] = images[8];
  EXPECT_EQ(dict["/Filter"], "/DCTDecode");
  EXPECT_EQ(dict["/BitsPerComponent"], 8);
  EXPECT_EQ(dict["/Height"], 8);
  EXPECT_FALSE(dict.contains("/Decode")); // an Adobe marker on RGB changes nothing
  EXPECT_EQ(pdf.stream_data(nlohmann::json(ref)), std::string(expected.begin(), expected.end()));
  const auto &cs = pdf.deref(dict["/ColorSpace"]);
  ASSERT_TRUE(cs.is_array());
  EXPECT_EQ(cs[0], "/ICCBased");
  EXPECT_EQ(pdf.deref(cs[1])["/N"], 3);
  // Equality with the whole profile shows that the three chunks were joined in sequence and
  // without their segment headers.
  EXPECT_EQ(pdf.stream_data(cs[1]), std::string(icc.begin(), icc.end()));
  // The intent comes from the profile: make_icc writes 1 into the rendering intent field of its
  // header.
  EXPECT_EQ(dict["/Intent"], "/RelativeColorimetric");
  EXPECT_EQ(pdf.deref(dict["/Metadata"])["/Subtype"], "/XML");
  EXPECT_EQ(pdf.stream_data(dict["/Metadata"]), "<x:xmpmeta/>");

  // After chunk 1 comes chunk 3, so the profile is given up but not the image: it falls back to
  // the device colour space. The warning names the previous chunk and the number of chunks, p:1
  // and n:3.
  EXPECT_EQ(images[16].second["/ColorSpace"], "/DeviceRGB");
  EXPECT_TRUE(run.warned("Invalid JPEG ICC chunk: 3 (p:1, n:3)"));

  const auto &cmyk = images[24].second;
  EXPECT_EQ(cmyk["/ColorSpace"], "/DeviceCMYK");
  // An Adobe marker on four components is taken to mean inverted ink values, and a [1 0] pair per
  // component turns them back. On the three component image above, the same kind of marker must
  // not add a Decode array.
  EXPECT_EQ(cmyk["/Decode"], nlohmann::json({1, 0, 1, 0, 1, 0, 1, 0}));
  EXPECT_TRUE(run.warned("Adobe CMYK JPEG: Inverted color assumed."));

  // the embedded data still decodes: the grey image renders mid-grey
  // the 144 dpi image covers 4 pt square at (50, 400): raster rows 388-391
  std::string pgm = run_command("pdftoppm -gray -r 72 -x 51 -y 389 -W 2 -H 2 '" +
                                (dir.path / "out.pdf").string() + "' 2>/dev/null");
  // If pdftoppm fails, it delivers no picture, and this check stops the test before back() is
  // called on an empty string. The last byte of a PGM is its last pixel. The 2 by 2 crop lies one
  // pixel inside the image, so no page background is mixed into the grey.
  ASSERT_GT(pgm.size(), 4u);
  EXPECT_NEAR((uint8_t)pgm.back(), 128, 8);
}

// The same APP3 segment stands at both ends of 1030 comments. The first one lies within the first
// 1024 markers and is left out; the last one comes after them and must be copied although it is of
// the same kind.
TEST(PdfgfxJpeg, copies_everything_after_the_first_1024_markers) {
  TempDir dir;
  TestIo io;
  Bytes app3 = jpeg_segment(0xe3, {'x'});
  std::vector<Bytes> segments{app3};
  for (int i = 0; i < 1030; i++)
    segments.push_back(jpeg_segment(0xfe, {'c'}));
  segments.push_back(app3);
  io.files["many.jpg"] = make_jpeg(1, segments);
  // Only the leading APP3 is removed from the list, so the expected file still contains the
  // comments and the trailing APP3.
  segments.erase(segments.begin());
  Bytes expected = make_jpeg(1, segments);
  RunResult run = embed(dir, io, {"many.jpg"});
  ASSERT_FALSE(run.aborted) << run.abort_message;
  PdfJson pdf(dir.path / "out.pdf");
  auto images = images_by_width(pdf);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_TRUE(pdf.stream_data(nlohmann::json(images[8].first)) ==
              std::string(expected.begin(), expected.end()));
}

// Three parts follow: profiles refused for what they declare, profiles with damaged header bytes,
// and good profiles loaded twice. The last part shows that identical bytes lead to one object in
// the PDF.
TEST(PdfgfxIcc, loads_profiles_once_and_refuses_bad_headers) {
  // These headers are consistent in themselves. In the 130 byte case, for example, the size field
  // and the real length agree, so only the multiple-of-four rule can refuse it. The version 4
  // profile is tried in a PDF 1.4 document, since the refusal depends on the output version.
  struct {
    const char *what;
    Bytes profile;
    int ver_minor;
    const char *warning;
  } refused[] = {
      {"size not a multiple of four", make_icc("RGB ", 2, 0x10, "mntr", 130), 5,
       "Profile size: 130"},
      {"version 4 in PDF 1.4", make_icc("RGB ", 4, 0x00), 4,
       "ICC profile format spec. version 4.0.0 not supported in current PDF version setting."},
      {"abstract class", make_icc("RGB ", 2, 0x10, "abst"), 5,
       "Unsupported ICC Profile Device Class:"},
      {"Lab space", make_icc("Lab "), 5, "Unsupported input color space."},
  };
  for (const auto &c : refused) {
    TempDir dir;
    TestIo io;
    io.outdir = dir.path;
    // Starts at 0 so that the expected -1 has to come from the loader.
    int id = 0;
    DocOptions opt;
    opt.ver_minor = c.ver_minor;
    RunResult run = run_on_page(
        io, [&] { id = iccp_load_profile("p", c.profile.data(), (int)c.profile.size()); }, opt);
    EXPECT_EQ(id, -1) << c.what;
    EXPECT_TRUE(run.warned(c.warning)) << c.what;
  }

  // A good profile is 132 bytes, a 128 byte header and 4 zero bytes. Byte 3 is the low byte of the
  // big-endian size, so the header then claims 200. Byte 36 begins the "acsp" signature, byte 84
  // the profile ID and byte 120 lies in the reserved area.
  Bytes bad_size = make_icc("RGB ");
  bad_size[3] = 200;
  Bytes bad_sig = make_icc("RGB ");
  bad_sig[36] = 'x';
  Bytes bad_pad = make_icc("RGB ");
  bad_pad[120] = 1;
  Bytes bad_id = make_icc("RGB ");
  bad_id[84] = 1;
  struct {
    Bytes profile;
    const char *warning;
  } broken[] = {
      {bad_size, "ICC Profile size: 200(header) != 132"},
      {bad_sig, "Invalid ICC profile: not \"acsp\""},
      {bad_pad, "Reserved pad not zero: 01 (at offset 120 in ICC profile header.)"},
      {bad_id, "Invalid ICC profile: Inconsistent checksum."},
  };
  for (const auto &c : broken) {
    TempDir dir;
    TestIo io;
    io.outdir = dir.path;
    int id = 0;
    RunResult run = run_on_page(
        io, [&] { id = iccp_load_profile("p", c.profile.data(), (int)c.profile.size()); });
    EXPECT_EQ(id, -1) << c.warning;
    EXPECT_TRUE(run.warned(c.warning)) << c.warning;
    // The loop variable is a reference into the array, so its address identifies the case. Copying
    // the element instead would make the comparison true for every case, and the list must keep
    // the checksum case at index 3.
    if (&c != &broken[3]) { // a wrong checksum is not a header fault
      EXPECT_TRUE(run.warned("Invalid ICC profile header in \"p\"")) << c.warning;
    }
  }

  TempDir dir;
  TestIo io;
  io.outdir = dir.path;
  Bytes rgb = make_icc("RGB "), gray = make_icc("GRAY");
  // The value -2 is neither a valid id nor the -1 of a failed load, so a load that never ran can
  // be told from one that was refused.
  int a = -2, b = -2, g = -2;
  RunResult run = run_on_page(io, [&] {
    a = iccp_load_profile(nullptr, rgb.data(), (int)rgb.size());
    // The same bytes are loaded under another name and must return the first id: the content
    // decides, not the name.
    b = iccp_load_profile("again", rgb.data(), (int)rgb.size());
    g = iccp_load_profile(nullptr, gray.data(), (int)gray.size());
    // Naming the colour spaces in the page resources makes the page refer to them, so that the
    // finished file can be searched for them below.
    pdf_doc_add_page_resource("ColorSpace", "A", pdf_get_colorspace_reference(a));
    pdf_doc_add_page_resource("ColorSpace", "B", pdf_get_colorspace_reference(b));
    pdf_doc_add_page_resource("ColorSpace", "G", pdf_get_colorspace_reference(g));
    // The check returns 0 when the profile fits the colour space and -1 when it does not. The gray
    // profile passed with a length of 100 is of the right type but shorter than the 128 byte
    // header.
    EXPECT_EQ(iccp_check_colorspace(PDF_COLORSPACE_TYPE_RGB, rgb.data(), (int)rgb.size()), 0);
    EXPECT_EQ(iccp_check_colorspace(PDF_COLORSPACE_TYPE_CMYK, rgb.data(), (int)rgb.size()), -1);
    EXPECT_EQ(iccp_check_colorspace(PDF_COLORSPACE_TYPE_GRAY, gray.data(), 100), -1);
  });
  ASSERT_FALSE(run.aborted) << run.abort_message;
  EXPECT_GE(a, 0);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, g);
  ASSERT_TRUE(qpdf_check(dir.path / "out.pdf"));
  // one ICCBased array per distinct profile
  PdfJson pdf(dir.path / "out.pdf");
  // Three loads of two different profiles must leave two ICCBased arrays. A third one would mean
  // that the repeated profile had been written again.
  size_t count = 0;
  for (const auto &o : pdf.objects()) {
    if (o.contains("value") && o["value"].is_array() && o["value"][0] == "/ICCBased")
      count++;
  }
  const auto &spaces = pdf.deref(pdf.page(0)["/Resources"])["/ColorSpace"];
  EXPECT_EQ(spaces["/A"], spaces["/B"]);
  EXPECT_EQ(pdf.deref(pdf.deref(spaces["/G"])[1])["/N"], 1);
  EXPECT_EQ(count, 2u);
}

} // namespace

namespace {

// Gives back an empty vector when the file cannot be opened, so callers have to check for that
// before using the bytes. The character is held in an int because a 0xff byte would otherwise be
// confused with EOF.
Bytes read_fixture(const std::string &name) {
  std::string path = std::string(ORVANITE_TEST_DATA) + "/fuzz-regressions/" + name;
  FILE *f = fopen(path.c_str(), "rb");
  Bytes b;
  if (!f)
    return b;
  int c;
  while ((c = fgetc(f)) != EOF)
    b.push_back((uint8_t)c);
  fclose(f);
  return b;
}

// Found by fuzzing: a run-length BMP of 72 bytes declaring a raster of a
// gigabyte ran the converter out of memory.
TEST(PdfgfxBmp, replays_huge_declared_raster) {
  Bytes file = read_fixture("bmp-rle4-huge-width.bmp");
  ASSERT_FALSE(file.empty());
  Probe p = probe(file, false);
  // The probe still succeeds, as the declared size can be read without decoding. The refusal has
  // to come from the include function, before memory for the raster is requested.
  EXPECT_EQ(p.result, 0);
  int result = 0;
  RunResult run = include_refused(file, false, &result);
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(run.warned("Invalid BMP file"));
  EXPECT_FALSE(run.aborted);
}

} // namespace

namespace {

// Page metadata streams came with PDF 1.4, so a document of version 1.3 must not refer to one. The
// image itself is still embedded.
TEST(PdfgfxJpeg, metadata_needs_pdf_1_4) {
  TempDir dir;
  TestIo io;
  io.files["x.jpg"] = make_jpeg(1, {xmp_segment("<x/>")});
  DocOptions opt;
  opt.ver_minor = 3;
  RunResult run = embed(dir, io, {"x.jpg"}, opt);
  ASSERT_FALSE(run.aborted) << run.abort_message;
  PdfJson pdf(dir.path / "out.pdf");
  auto images = images_by_width(pdf);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_FALSE(images[8].second.contains("/Metadata"));
  // the packet's segment is left out all the same
  Bytes expected = make_jpeg(1);
  EXPECT_TRUE(pdf.stream_data(nlohmann::json(images[8].first)) ==
              std::string(expected.begin(), expected.end()));
}

} // namespace
