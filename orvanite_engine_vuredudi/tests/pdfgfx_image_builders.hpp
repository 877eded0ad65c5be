// Small BMP, JPEG and ICC profile files written in test code, so that every
// fixture shows in a few lines which bytes matter to the case.
#pragma once

#include "pdfgfx_harness.hpp"

namespace pdfgfx {

struct BmpFields {
  int header_size = 40;
  int32_t width = 1;
  int32_t height = 1;
  int bpp = 24;
  int planes = 1;
  int compression = 0;
  uint32_t xppm = 0, yppm = 0;
  uint32_t reserved = 0;
  std::vector<uint32_t> palette = {}; // 0x00RRGGBB
  Bytes pixels = {};                  // the raster exactly as stored
};

inline Bytes make_bmp(const BmpFields &s) {
  const int psize = s.header_size == 12 ? 3 : 4;
  Bytes b;
  put_text(b, "BM");
  uint32_t offset = 14 + s.header_size + (uint32_t)s.palette.size() * psize;
  put32le(b, offset + (uint32_t)s.pixels.size());
  put32le(b, s.reserved);
  put32le(b, offset);
  put32le(b, s.header_size);
  if (s.header_size == 12) {
    put16le(b, (unsigned)s.width);
    put16le(b, (unsigned)s.height);
    put16le(b, s.planes);
    put16le(b, s.bpp);
  } else {
    put32le(b, (uint32_t)s.width);
    put32le(b, (uint32_t)s.height);
    put16le(b, s.planes);
    put16le(b, s.bpp);
    put32le(b, s.compression);
    put32le(b, 0);
    put32le(b, s.xppm);
    put32le(b, s.yppm);
    put32le(b, 0);
    put32le(b, 0);
    while (b.size() < 14u + s.header_size)
      b.push_back(0);
  }
  for (uint32_t c : s.palette) {
    b.push_back(c & 0xff);
    b.push_back((c >> 8) & 0xff);
    b.push_back((c >> 16) & 0xff);
    if (psize == 4)
      b.push_back(0);
  }
  b.insert(b.end(), s.pixels.begin(), s.pixels.end());
  return b;
}

// Stored raster of rows given top to bottom: reversed for a bottom-up file,
// each row padded to four bytes.
inline Bytes bmp_rows(const std::vector<Bytes> &rows_top_down, bool bottom_up = true) {
  Bytes out;
  for (size_t i = 0; i < rows_top_down.size(); i++) {
    const Bytes &row = rows_top_down[bottom_up ? rows_top_down.size() - 1 - i : i];
    out.insert(out.end(), row.begin(), row.end());
    while (out.size() % 4)
      out.push_back(0);
  }
  return out;
}

inline Bytes jpeg_segment(int marker, const Bytes &payload) {
  Bytes b{0xff, (uint8_t)marker};
  put16be(b, (unsigned)payload.size() + 2);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline Bytes jfif_segment(int units, unsigned xd, unsigned yd) {
  Bytes p;
  put_text(p, std::string("JFIF\0", 5));
  put16be(p, 0x0102);
  p.push_back((uint8_t)units);
  put16be(p, xd);
  put16be(p, yd);
  p.push_back(0);
  p.push_back(0);
  return jpeg_segment(0xe0, p);
}

// Exif with a first IFD holding resolutions as rationals, in either byte
// order of the TIFF structure.
inline Bytes exif_segment(uint32_t xnum, uint32_t xden, uint32_t ynum, uint32_t yden, int unit,
                          bool big_endian = false) {
  auto p16 = [&](Bytes &b, unsigned v) { big_endian ? put16be(b, v) : put16le(b, v); };
  auto p32 = [&](Bytes &b, uint32_t v) { big_endian ? put32be(b, v) : put32le(b, v); };
  Bytes t; // TIFF structure
  put_text(t, big_endian ? "MM" : "II");
  p16(t, 42);
  p32(t, 8);
  p16(t, 3);
  const uint32_t data = 8 + 2 + 3 * 12 + 4;
  auto entry = [&](unsigned tag, unsigned type, uint32_t count, uint32_t value) {
    p16(t, tag);
    p16(t, type);
    p32(t, count);
    if (type == 3) { // a short sits in the first two bytes of the value field
      p16(t, value);
      p16(t, 0);
    } else {
      p32(t, value);
    }
  };
  entry(282, 5, 1, data);
  entry(283, 5, 1, data + 8);
  entry(296, 3, 1, (uint32_t)unit);
  p32(t, 0);
  p32(t, xnum);
  p32(t, xden);
  p32(t, ynum);
  p32(t, yden);
  Bytes p;
  put_text(p, std::string("Exif\0\0", 6));
  p.insert(p.end(), t.begin(), t.end());
  return jpeg_segment(0xe1, p);
}

inline Bytes xmp_segment(const std::string &packet) {
  Bytes p;
  put_text(p, std::string("http://ns.adobe.com/xap/1.0/\0", 29));
  put_text(p, packet);
  return jpeg_segment(0xe1, p);
}

inline Bytes icc_segment(int seq, int count, const Bytes &chunk) {
  Bytes p;
  put_text(p, std::string("ICC_PROFILE\0", 12));
  p.push_back((uint8_t)seq);
  p.push_back((uint8_t)count);
  p.insert(p.end(), chunk.begin(), chunk.end());
  return jpeg_segment(0xe2, p);
}

inline Bytes adobe_segment(int transform) {
  Bytes p;
  put_text(p, "Adobe");
  put16be(p, 100);
  put16be(p, 0);
  put16be(p, 0);
  p.push_back((uint8_t)transform);
  return jpeg_segment(0xee, p);
}

// A decodable baseline JPEG of one 8x8 block per component, every sample
// mid-grey: DC and AC tables of a single code each, all coefficients zero.
inline Bytes make_jpeg(int components, const std::vector<Bytes> &before_frame = {},
                       unsigned width = 8, unsigned height = 8) {
  Bytes b{0xff, 0xd8};
  for (const Bytes &seg : before_frame)
    b.insert(b.end(), seg.begin(), seg.end());
  Bytes dqt{0x00};
  dqt.insert(dqt.end(), 64, 1);
  Bytes s = jpeg_segment(0xdb, dqt);
  b.insert(b.end(), s.begin(), s.end());
  Bytes sof{8};
  put16be(sof, height);
  put16be(sof, width);
  sof.push_back((uint8_t)components);
  for (int c = 0; c < components; c++) {
    sof.push_back((uint8_t)(c + 1));
    sof.push_back(0x11);
    sof.push_back(0);
  }
  s = jpeg_segment(0xc0, sof);
  b.insert(b.end(), s.begin(), s.end());
  for (uint8_t tc : {0x00, 0x10}) {
    Bytes dht{tc, 1};
    dht.insert(dht.end(), 15, 0);
    dht.push_back(0);
    s = jpeg_segment(0xc4, dht);
    b.insert(b.end(), s.begin(), s.end());
  }
  Bytes sos{(uint8_t)components};
  for (int c = 0; c < components; c++) {
    sos.push_back((uint8_t)(c + 1));
    sos.push_back(0x00);
  }
  sos.push_back(0);
  sos.push_back(63);
  sos.push_back(0);
  s = jpeg_segment(0xda, sos);
  b.insert(b.end(), s.begin(), s.end());
  // two zero bits per block (DC category 0, end of block), padded with ones
  unsigned blocks = ((width + 7) / 8) * ((height + 7) / 8) * components;
  unsigned bits = blocks * 2;
  for (unsigned i = 0; i < (bits + 7) / 8; i++) {
    unsigned left = bits - i * 8;
    b.push_back(left >= 8 ? 0x00 : (uint8_t)(0xff >> left));
  }
  b.push_back(0xff);
  b.push_back(0xd9);
  return b;
}

// An ICC profile header with no tags: version and colour space as given.
inline Bytes make_icc(const char colorspace[4], int major = 2, int minor_byte = 0x10,
                      const char devclass[5] = "mntr", uint32_t size = 132) {
  Bytes p;
  put32be(p, size);
  put32be(p, 0);
  p.push_back((uint8_t)major);
  p.push_back((uint8_t)minor_byte);
  p.push_back(0);
  p.push_back(0);
  put_text(p, std::string(devclass, 4));
  put_text(p, std::string(colorspace, 4));
  put_text(p, "XYZ ");
  p.insert(p.end(), 12, 0);
  put_text(p, "acsp");
  p.insert(p.end(), 24, 0);
  put32be(p, 1); // rendering intent: relative colorimetric
  p.insert(p.end(), 12, 0);
  p.insert(p.end(), 4, 0);
  p.insert(p.end(), 16, 0); // profile ID
  p.insert(p.end(), 28, 0);
  while (p.size() < size)
    p.push_back(0);
  return p;
}

} // namespace pdfgfx
