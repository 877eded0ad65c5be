// Decoding the engine's XDV output into pages of positioned glyphs (font,
// glyph, position from the page's top-left corner, colour), with each
// page's specials, start offset, font definitions and a hash chained over
// everything before it. The reader decodes a growing stream: a page is
// committed when its end-of-page has arrived, and the reader can be wound
// back to an earlier page count. Also the TFM width tables the decoding of
// TFM text needs, page sheets for the converter child, glyph keys and page
// marks for comparing two renderings.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "records/bundle.hpp"

namespace records {

// 64-bit FNV-1a over byte strings, each followed by the byte 0xFF.
uint64_t content_hash(std::initializer_list<std::string_view> parts);

struct Tfm {
    int32_t widths[256] = {};
    // The widths of a TFM file scaled to z (the design size when z <= 0);
    // nothing for a short or inconsistent file.
    static std::optional<Tfm> parse(std::span<const uint8_t> bytes, int32_t z);
};

class FontStore {
public:
    explicit FontStore(std::shared_ptr<Bundle> bundle) : bundle_(std::move(bundle)) {}
    // (loaded, index into tfms()); failures are remembered too.
    std::pair<bool, std::size_t> load(const std::string& name, int32_t scale);
    const std::vector<Tfm>& tfms() const { return tfms_; }

private:
    std::vector<Tfm> tfms_;
    std::shared_ptr<Bundle> bundle_;
    std::map<std::pair<std::string, int32_t>, std::pair<bool, std::size_t>> cache_;
};

struct XGlyph {
    uint32_t font;
    uint32_t glyph;
    int32_t x, y;
    uint32_t color;
};

struct XFont {
    std::string stem;
    int32_t size;
    bool native;
};

struct XPage {
    std::vector<XGlyph> glyphs;
    std::vector<std::string> specials;
};

struct Xdv {
    std::vector<XFont> fonts;
    std::vector<XPage> pages;
};

struct Sheet {
    std::span<const uint8_t> bytes;
    std::span<const uint8_t> fonts;
    uint64_t setting;
    uint64_t hash;
};

class Reader {
public:
    void feed(std::span<const uint8_t> data, FontStore& store);
    void truncate(std::size_t pages);
    std::vector<Sheet> sheets(std::span<const uint8_t> data, std::size_t limit) const;

    const std::vector<XFont>& fonts() const { return fonts_; }
    const std::vector<XPage>& pages() const { return pages_; }
    const std::vector<std::size_t>& starts() const { return starts_; }
    const std::vector<uint64_t>& hashes() const { return hashes_; }
    std::size_t pos() const { return pos_; }
    // About what the committed pages take of memory, kept as they come.
    std::size_t held() const { return held_; }

private:
    // What page `i` takes of memory, with what is kept beside it.
    std::size_t page_held(std::size_t i) const;
    struct Number {
        std::size_t font;
        bool has_metrics;
        std::size_t metrics;
    };
    // Whether `number` stands for this font already. A stream fed again
    // after `truncate` may come from a resumed engine that gives a number
    // to another font than the dropped pages did: the latest definition
    // counts.
    bool defined(uint32_t number, const std::string& name, int32_t size, bool native) const;
    std::vector<XFont> fonts_;
    std::vector<XPage> pages_;
    std::vector<std::size_t> starts_;
    std::vector<uint64_t> hashes_;
    std::vector<std::vector<uint8_t>> defs_;
    std::vector<uint32_t> colors_;
    std::vector<std::vector<uint32_t>> saved_;
    std::map<uint32_t, Number> numbers_;
    std::map<std::pair<std::size_t, double>, std::size_t> scaled_;
    std::size_t pos_ = 0;
    std::size_t held_ = 0;

    friend struct Decoder;
};

namespace xdv {
Xdv parse(std::span<const uint8_t> data, FontStore& store);
uint32_t color(const std::vector<std::string_view>& words);
std::string font_stem(std::string_view name);
bool setting(std::string_view special);
uint64_t glyph_key(const XFont& font, uint32_t glyph);
} // namespace xdv

// One glyph of a rendering: page, glyph key, origin and colour.
struct PageMark {
    std::size_t page;
    uint64_t key;
    int32_t x, y;
    uint32_t color;
    friend bool operator==(const PageMark&, const PageMark&) = default;
};
struct PageMarkHash {
    std::size_t operator()(const PageMark& m) const;
};
using MarkSet = std::unordered_set<PageMark, PageMarkHash>;

MarkSet page_marks(const std::vector<XPage>& pages, const std::vector<XFont>& fonts, std::optional<std::size_t> page);
MarkSet marks(const Xdv& doc, std::optional<std::size_t> page);

} // namespace records
