// Writes DVI/XDV files for the converter's tests: preamble, pages with the
// opcodes the tests need, postamble with font definitions, and the 223
// padding. Byte order and layout as the TeX engine writes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xdvtest {

// TeX's usual units: 1 DVI unit = 1 scaled point.
inline constexpr uint32_t kNum = 25400000;
inline constexpr uint32_t kDen = 473628672;
// One TeX point and one PDF point in DVI units.
inline constexpr int32_t kPt = 65536;
inline constexpr double kBpInSp = 65536.0 * 72.27 / 72.0;

class XdvBuilder {
public:
  explicit XdvBuilder(uint8_t id = 7, std::string_view comment = "orvanite", uint32_t mag = 1000)
      : id_(id), mag_(mag) {
    byte(247);
    byte(id);
    u32(kNum);
    u32(kDen);
    u32(mag);
    byte(static_cast<uint8_t>(comment.size()));
    bytes(comment);
  }

  // --- pages
  XdvBuilder &bop() {
    page_locs_.push_back(static_cast<uint32_t>(out_.size()));
    byte(139);
    for (int i = 0; i < 10; i++)
      u32(i == 0 ? static_cast<uint32_t>(page_locs_.size()) : 0);
    u32(prev_bop_);
    prev_bop_ = page_locs_.back();
    return *this;
  }
  XdvBuilder &eop() { return byte(140); }
  XdvBuilder &push() { return byte(141); }
  XdvBuilder &pop() { return byte(142); }
  XdvBuilder &right(int32_t a) {
    byte(146);
    return u32(static_cast<uint32_t>(a));
  }
  XdvBuilder &down(int32_t a) {
    byte(160);
    return u32(static_cast<uint32_t>(a));
  }
  XdvBuilder &w(int32_t a) {
    byte(151);
    return u32(static_cast<uint32_t>(a));
  }
  XdvBuilder &w0() { return byte(147); }
  XdvBuilder &set_rule(int32_t height, int32_t width) {
    byte(132);
    u32(static_cast<uint32_t>(height));
    return u32(static_cast<uint32_t>(width));
  }
  XdvBuilder &put_rule(int32_t height, int32_t width) {
    byte(137);
    u32(static_cast<uint32_t>(height));
    return u32(static_cast<uint32_t>(width));
  }
  XdvBuilder &special(std::string_view text) {
    if (text.size() < 256) {
      byte(239);
      byte(static_cast<uint8_t>(text.size()));
    } else {
      byte(242);
      u32(static_cast<uint32_t>(text.size()));
    }
    return bytes(text);
  }
  XdvBuilder &fnt(uint8_t n) { return byte(static_cast<uint8_t>(171 + n)); }
  // Codes from 128 up are not opcodes of their own: they go through set1.
  XdvBuilder &set_char(uint8_t c) { return c < 128 ? byte(c) : byte(128).byte(c); }
  XdvBuilder &begin_reflect() { return byte(250); }
  XdvBuilder &end_reflect() { return byte(251); }
  // A glyph run (opcode 253): width, then per glyph x, y and number.
  XdvBuilder &glyphs(int32_t width, const std::vector<int32_t> &xs,
                     const std::vector<uint16_t> &gids) {
    byte(253);
    u32(static_cast<uint32_t>(width));
    u16(static_cast<uint16_t>(gids.size()));
    for (size_t i = 0; i < gids.size(); i++) {
      u32(static_cast<uint32_t>(xs[i]));
      u32(0);
    }
    for (uint16_t g : gids)
      u16(g);
    return *this;
  }

  // --- font definitions (written in the postamble; on a page with inline)
  XdvBuilder &define_tfm_font(uint8_t n, std::string_view name, int32_t size = 10 * kPt) {
    fonts_.push_back({n, std::string(name), size, false});
    return *this;
  }
  XdvBuilder &define_native_font(uint8_t n, std::string_view file, int32_t size = 10 * kPt) {
    fonts_.push_back({n, std::string(file), size, true});
    return *this;
  }
  XdvBuilder &inline_font_defs() {
    for (const auto &f : fonts_)
      font_def(f);
    return *this;
  }

  // --- raw access for malformed files
  XdvBuilder &byte(uint8_t b) {
    out_.push_back(b);
    return *this;
  }
  XdvBuilder &u16(uint16_t v) {
    byte(static_cast<uint8_t>(v >> 8));
    return byte(static_cast<uint8_t>(v));
  }
  XdvBuilder &u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
      byte(static_cast<uint8_t>(v >> s));
    return *this;
  }
  XdvBuilder &bytes(std::string_view s) {
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }

  // Postamble, font definitions, post_post and padding.
  std::vector<uint8_t> finish(uint16_t max_stack = 16, int padding = 4) {
    uint32_t post = static_cast<uint32_t>(out_.size());
    byte(248);
    u32(prev_bop_);
    u32(kNum);
    u32(kDen);
    u32(mag_);
    u32(0);
    u32(0);
    u16(max_stack);
    u16(static_cast<uint16_t>(page_locs_.size()));
    for (const auto &f : fonts_)
      font_def(f);
    byte(249);
    u32(post);
    byte(id_);
    for (int i = 0; i < padding; i++)
      byte(223);
    return out_;
  }

  size_t size() const { return out_.size(); }

private:
  struct FontDef {
    uint8_t n;
    std::string name;
    int32_t size;
    bool native;
  };
  void font_def(const FontDef &f) {
    if (f.native) {
      byte(252);
      u32(f.n);
      u32(static_cast<uint32_t>(f.size));
      u16(0);
      byte(static_cast<uint8_t>(f.name.size()));
      bytes(f.name);
      u32(0);
    } else {
      byte(243);
      byte(f.n);
      u32(0);
      u32(static_cast<uint32_t>(f.size));
      u32(static_cast<uint32_t>(f.size));
      byte(0);
      byte(static_cast<uint8_t>(f.name.size()));
      bytes(f.name);
    }
  }

  std::vector<uint8_t> out_;
  std::vector<uint32_t> page_locs_;
  std::vector<FontDef> fonts_;
  uint32_t prev_bop_ = 0xFFFFFFFFu;
  uint8_t id_;
  uint32_t mag_;
};

} // namespace xdvtest
