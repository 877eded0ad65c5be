// Writes small PNG files in memory with libpng, for the image tests and the
// benchmarks: every colour type and depth, interlacing, and the chunks the
// converter reads (tRNS, gAMA, cHRM, sRGB, pHYs, XMP iTXt).
#pragma once

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace spctest {

using Bytes = std::vector<uint8_t>;

struct PngSpec {
  uint32_t width = 4, height = 3;
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<png_color> palette{}; // palette images
  std::vector<uint8_t> trns{};    // palette alpha entries
  bool trns_gray = false;         // grey/RGB colour key (value 0)
  double gamma = 0.0;             // gAMA when non-zero
  bool chrm = false;              // sRGB primaries as cHRM
  int srgb_intent = -1;           // sRGB chunk when 0..3
  std::vector<std::string> xmp{}; // uncompressed iTXt XMP chunks
  uint32_t ppm = 0;               // pixels per metre
  // Pixel rows; generated when empty (a ramp over every sample).
  std::vector<Bytes> rows{};
};

inline int samples_per_pixel(int color_type) {
  switch (color_type) {
  case PNG_COLOR_TYPE_GRAY: return 1;
  case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
  case PNG_COLOR_TYPE_RGB: return 3;
  case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
  default: return 1;
  }
}

inline Bytes make_png(PngSpec spec) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto *o = static_cast<Bytes *>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty())
    png_set_PLTE(png, info, spec.palette.data(), (int)spec.palette.size());
  if (!spec.trns.empty())
    png_set_tRNS(png, info, spec.trns.data(), (int)spec.trns.size(), nullptr);
  if (spec.trns_gray) {
    png_color_16 key{};
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  if (spec.gamma > 0)
    png_set_gAMA(png, info, spec.gamma);
  if (spec.chrm)
    png_set_cHRM(png, info, 0.3127, 0.329, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06);
  if (spec.srgb_intent >= 0)
    png_set_sRGB(png, info, spec.srgb_intent);
  if (spec.ppm)
    png_set_pHYs(png, info, spec.ppm, spec.ppm, PNG_RESOLUTION_METER);
  std::vector<png_text> texts(spec.xmp.size());
  for (size_t i = 0; i < spec.xmp.size(); i++) {
    texts[i] = png_text{};
    texts[i].compression = PNG_ITXT_COMPRESSION_NONE;
    texts[i].key = const_cast<char *>("XML:com.adobe.xmp");
    texts[i].text = const_cast<char *>(spec.xmp[i].c_str());
    texts[i].itxt_length = spec.xmp[i].size();
    texts[i].lang = const_cast<char *>("");
    texts[i].lang_key = const_cast<char *>("");
  }
  if (!texts.empty())
    png_set_text(png, info, texts.data(), (int)texts.size());
  png_write_info(png, info);
  size_t rowbytes = png_get_rowbytes(png, info);
  if (spec.rows.empty()) {
    for (uint32_t y = 0; y < spec.height; y++) {
      Bytes row(rowbytes);
      for (size_t i = 0; i < rowbytes; i++)
        row[i] = (uint8_t)(y * 37 + i * 11);
      if (spec.color_type == PNG_COLOR_TYPE_PALETTE && spec.bit_depth == 8)
        for (size_t i = 0; i < rowbytes; i++)
          row[i] = (uint8_t)((y + i) % spec.palette.size());
      spec.rows.push_back(row);
    }
  }
  std::vector<png_bytep> ptrs;
  for (auto &r : spec.rows)
    ptrs.push_back(r.data());
  png_write_image(png, ptrs.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

} // namespace spctest
