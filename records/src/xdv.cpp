// The XDV stream reader, TFM widths, page sheets, glyph keys and marks.
#include "records/xdv.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "orvanite/text.hpp"
#include "records/doc.hpp"
#include "siphash.hpp"

namespace records {

namespace {

constexpr int32_t kOneInch = 4736287; // the DVI origin's offset from the page corner
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ULL, kFnvPrime = 0x100000001b3ULL;

uint64_t fnv(uint64_t h, std::string_view s) {
    for (unsigned char c : s) {
        h ^= c;
        h *= kFnvPrime;
    }
    return h;
}

std::vector<std::string_view> words_of(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
        std::size_t j = i;
        while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) j++;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

std::optional<double> number(std::string_view w) {
    if (w.empty()) return std::nullopt;
    std::string s(w);
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
    // Decimal numbers only: no hexadecimal, infinities or NaNs.
    for (char c : s)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
            return std::nullopt;
    return v;
}

std::string_view trim_left(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    return s;
}

} // namespace

uint64_t content_hash(std::initializer_list<std::string_view> parts) {
    return hash(std::vector<std::string_view>(parts));
}

// ------------------------------------------------------------ TFM widths

std::optional<Tfm> Tfm::parse(std::span<const uint8_t> b, int32_t z) {
    if (b.size() < 32) return std::nullopt;
    auto u16 = [&](std::size_t at) { return static_cast<uint32_t>(b[at]) << 8 | b[at + 1]; };
    uint32_t lf = u16(0), lh = u16(2), bc = u16(4), ec = u16(6), nw = u16(8);
    if (b.size() < 4ull * lf) return std::nullopt;
    if (z <= 0) {
        int32_t design = static_cast<int32_t>(static_cast<uint32_t>(b[28]) << 24 | static_cast<uint32_t>(b[29]) << 16 |
                                              static_cast<uint32_t>(b[30]) << 8 | b[31]);
        z = design >> 4;
    }
    if (z <= 0 || z >= 134217728) return std::nullopt;
    std::size_t width_base = 24 + 4ull * (lh + (ec >= bc ? ec - bc + 1 : 0));
    if (width_base + 4ull * nw > b.size()) return std::nullopt;
    int64_t alpha = 16, zz = z;
    while (zz >= 8388608) {
        zz /= 2;
        alpha *= 2;
    }
    int64_t beta = 256 / alpha;
    alpha *= zz;
    std::vector<int32_t> scaled(nw);
    for (uint32_t k = 0; k < nw; k++) {
        const uint8_t* w = &b[width_base + 4 * k];
        int64_t v = (((static_cast<int64_t>(w[3]) * zz) / 256 + w[2] * zz) / 256 + w[1] * zz) / beta;
        scaled[k] = w[0] == 0 ? static_cast<int32_t>(v) : w[0] == 255 ? static_cast<int32_t>(v - alpha) : 0;
    }
    Tfm t;
    for (uint32_t code = bc; ec >= bc && code <= std::min<uint32_t>(ec, 255); code++) {
        std::size_t at = 24 + 4ull * (lh + code - bc);
        if (at + 4 > b.size()) return std::nullopt;
        uint8_t index = b[at];
        if (index >= nw) return std::nullopt;
        t.widths[code] = scaled[index];
    }
    return t;
}

std::pair<bool, std::size_t> FontStore::load(const std::string& name, int32_t scale) {
    auto key = std::make_pair(name, scale);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    std::pair<bool, std::size_t> result{false, 0};
    if (bundle_)
        if (auto bytes = bundle_->read(name + ".tfm"))
            if (auto t = Tfm::parse(
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()), scale)) {
                tfms_.push_back(*t);
                result = {true, tfms_.size() - 1};
            }
    cache_[key] = result;
    return result;
}

// ------------------------------------------------------------ decoding

struct Transform {
    double scale = 1, dx = 0, dy = 0;
};

struct Decoder {
    Reader& r;
    std::span<const uint8_t> d;
    FontStore& store;
    std::optional<XPage> page{};
    std::size_t page_start = 0;
    Transform t{};
    std::vector<Transform> t_stack{};
    int32_t h = 0, v = 0, w = 0, x = 0, y = 0, z = 0;
    std::vector<std::array<int32_t, 6>> stack{};
    uint32_t f = 0;
    std::vector<uint8_t> defs{};

    uint64_t un(std::size_t at, int n) const {
        uint64_t val = 0;
        for (int i = 0; i < n; i++) val = val << 8 | (at + i < d.size() ? d[at + i] : 0);
        return val;
    }
    int32_t sn(std::size_t at, int n) const {
        uint64_t val = un(at, n);
        if (n < 4 && (val >> (8 * n - 1)) & 1) val -= 1ull << (8 * n);
        return static_cast<int32_t>(static_cast<uint32_t>(val));
    }

    void add_glyph(std::size_t font, uint32_t glyph, int64_t gx, int64_t gy) {
        if (!page) return;
        if (t.scale == 1.0) {
            gx += static_cast<int64_t>(t.dx);
            gy += static_cast<int64_t>(t.dy);
        } else {
            auto key = std::make_pair(font, t.scale);
            auto it = r.scaled_.find(key);
            if (it == r.scaled_.end()) {
                const XFont& base = r.fonts_[font];
                r.fonts_.push_back({base.stem, static_cast<int32_t>(std::round(base.size * t.scale)), base.native});
                it = r.scaled_.emplace(key, r.fonts_.size() - 1).first;
            }
            font = it->second;
            gx = static_cast<int64_t>(std::round(t.scale * gx + t.dx));
            gy = static_cast<int64_t>(std::round(t.scale * gy + t.dy));
        }
        uint32_t color = r.colors_.empty() ? 0 : r.colors_.back();
        page->glyphs.push_back(
            {static_cast<uint32_t>(font), glyph, static_cast<int32_t>(gx), static_cast<int32_t>(gy), color});
    }

    void set_char(uint32_t c, bool move) {
        auto it = r.numbers_.find(f);
        if (it == r.numbers_.end()) return;
        add_glyph(it->second.font, c, static_cast<int64_t>(h) + kOneInch, static_cast<int64_t>(v) + kOneInch);
        if (move && c <= 255 && it->second.has_metrics) h += store.tfms()[it->second.metrics].widths[c];
    }

    void special(std::string_view text) {
        auto words = words_of(text);
        std::size_t n = words.size();
        std::string_view w1 = n ? words[0] : std::string_view();
        if (w1 == "color" && n >= 2 && words[1] == "push") {
            r.colors_.push_back(xdv::color(std::vector<std::string_view>(words.begin() + 2, words.end())));
        } else if (w1 == "color" && n == 2 && words[1] == "pop") {
            if (!r.colors_.empty()) r.colors_.pop_back();
        } else if (w1 == "pdf:bc" || w1 == "pdf:bcolor") {
            auto bracket = text.find('[');
            std::string_view rest = bracket == std::string_view::npos ? std::string_view() : text.substr(bracket);
            while (!rest.empty() && (rest.front() == '[' || rest.front() == ']' || rest.front() == ' '))
                rest.remove_prefix(1);
            while (!rest.empty() && (rest.back() == '[' || rest.back() == ']' || rest.back() == ' '))
                rest.remove_suffix(1);
            r.colors_.push_back(xdv::color(words_of(rest)));
        } else if ((w1 == "pdf:ec" || w1 == "pdf:ecolor") && n == 1) {
            if (!r.colors_.empty()) r.colors_.pop_back();
        } else if ((w1 == "x:gsave" && n == 1) || w1 == "pdf:btrans") {
            t_stack.push_back(t);
        } else if ((w1 == "x:grestore" && n == 1) || w1 == "pdf:etrans") {
            if (t_stack.empty()) t = Transform{};
            else {
                t = t_stack.back();
                t_stack.pop_back();
            }
        } else if (w1 == "x:scale" && n == 3) {
            auto sx = number(words[1]), sy = number(words[2]);
            if (sx && sy && std::fabs(*sx - *sy) < 1e-9) {
                double old = t.scale;
                t.dx += (1 - *sx) * old * (static_cast<double>(h) + kOneInch);
                t.dy += (1 - *sx) * old * (static_cast<double>(v) + kOneInch);
                t.scale = old * *sx;
            }
        }
        if (page) page->specials.emplace_back(text);
    }

    // Decodes one command at `at`; the offset after it, or none to stop.
    std::optional<std::size_t> command(std::size_t at) {
        uint8_t op = d[at];
        std::size_t p = at + 1;
        if (op <= 127) {
            set_char(op, true);
            return p;
        }
        if (op <= 131) {
            int n = op - 127;
            set_char(static_cast<uint32_t>(un(p, n)), true);
            return p + n;
        }
        switch (op) {
        case 132: h += sn(p + 4, 4); return p + 8;
        case 137: return p + 8;
        case 138: return p;
        case 139:
            r.saved_.push_back(r.colors_);
            page.emplace();
            page_start = at;
            h = v = w = x = y = z = 0;
            stack.clear();
            t = Transform{};
            t_stack.clear();
            return p + 44;
        case 140:
            if (page) {
                r.pages_.push_back(std::move(*page));
                page.reset();
                r.starts_.push_back(page_start);
                r.defs_.push_back(std::move(defs));
                defs.clear();
                r.pos_ = p;
            }
            return p;
        case 141: stack.push_back({h, v, w, x, y, z}); return p;
        case 142:
            if (!stack.empty()) {
                auto s = stack.back();
                stack.pop_back();
                h = s[0], v = s[1], w = s[2], x = s[3], y = s[4], z = s[5];
            }
            return p;
        case 147: h += w; return p;
        case 152: h += x; return p;
        case 161: v += y; return p;
        case 166: v += z; return p;
        case 247: {
            std::size_t k = static_cast<std::size_t>(un(p + 13, 1));
            return p + 14 + k;
        }
        case 248:
        case 249:
        case 250:
        case 251:
        case 255: return std::nullopt;
        case 252: return native_font_def(at);
        case 253:
        case 254: return glyph_array(at, op == 254);
        default: break;
        }
        if (op >= 133 && op <= 136) {
            int n = op - 132;
            set_char(static_cast<uint32_t>(un(p, n)), false);
            return p + n;
        }
        if (op >= 143 && op <= 146) {
            int n = op - 142;
            h += sn(p, n);
            return p + n;
        }
        if (op >= 148 && op <= 151) {
            int n = op - 147;
            w = sn(p, n);
            h += w;
            return p + n;
        }
        if (op >= 153 && op <= 156) {
            int n = op - 152;
            x = sn(p, n);
            h += x;
            return p + n;
        }
        if (op >= 157 && op <= 160) {
            int n = op - 156;
            v += sn(p, n);
            return p + n;
        }
        if (op >= 162 && op <= 165) {
            int n = op - 161;
            y = sn(p, n);
            v += y;
            return p + n;
        }
        if (op >= 167 && op <= 170) {
            int n = op - 166;
            z = sn(p, n);
            v += z;
            return p + n;
        }
        if (op >= 171 && op <= 234) {
            f = op - 171;
            return p;
        }
        if (op >= 235 && op <= 238) {
            int n = op - 234;
            f = static_cast<uint32_t>(un(p, n));
            return p + n;
        }
        if (op >= 239 && op <= 242) {
            int n = op - 238;
            uint64_t k = un(p, n);
            std::size_t start = p + n;
            std::size_t end = start + static_cast<std::size_t>(std::min<uint64_t>(k, d.size()));
            std::string text(reinterpret_cast<const char*>(d.data() + std::min(start, d.size())),
                             std::min(end, d.size()) - std::min(start, d.size()));
            special(orvanite::from_utf8_lossy(text));
            return start + k;
        }
        if (op >= 243 && op <= 246) return font_def(at, op - 242);
        return std::nullopt;
    }

    std::optional<std::size_t> font_def(std::size_t at, int n) {
        std::size_t p = at + 1;
        if (p + n + 14 > d.size()) return std::nullopt;
        uint32_t number = static_cast<uint32_t>(un(p, n));
        int32_t scale = sn(p + n + 4, 4);
        std::size_t a = d[p + n + 12], l = d[p + n + 13];
        std::size_t end = p + n + 14 + a + l;
        if (end > d.size()) return std::nullopt;
        std::string name =
            orvanite::from_utf8_lossy(std::string(reinterpret_cast<const char*>(d.data() + p + n + 14 + a), l));
        if (!r.defined(number, name, scale, false)) {
            auto [loaded, index] = store.load(name, scale);
            r.fonts_.push_back({xdv::font_stem(name), scale, false});
            r.numbers_[number] = {r.fonts_.size() - 1, loaded, index};
        }
        defs.insert(defs.end(), d.begin() + at, d.begin() + end);
        return end;
    }

    std::optional<std::size_t> native_font_def(std::size_t at) {
        std::size_t p = at + 1;
        if (p + 11 > d.size()) return std::nullopt;
        uint32_t number = static_cast<uint32_t>(un(p, 4));
        int32_t size = sn(p + 4, 4);
        uint32_t flags = static_cast<uint32_t>(un(p + 8, 2));
        std::size_t n = d[p + 10];
        std::size_t name_end = p + 11 + n;
        if (name_end > d.size()) return std::nullopt;
        std::size_t end = name_end + 4;
        for (uint32_t bit : {0x0200u, 0x1000u, 0x2000u, 0x4000u})
            if (flags & bit) end += 4;
        std::string name = orvanite::from_utf8_lossy(std::string(reinterpret_cast<const char*>(d.data() + p + 11), n));
        if (!r.defined(number, name, size, true)) {
            r.fonts_.push_back({xdv::font_stem(name), size, true});
            r.numbers_[number] = {r.fonts_.size() - 1, false, 0};
        }
        defs.insert(defs.end(), d.begin() + at, d.begin() + std::min(end, d.size()));
        return end;
    }

    std::optional<std::size_t> glyph_array(std::size_t at, bool with_text) {
        std::size_t p = at + 1;
        if (with_text) p += 2 + 2 * static_cast<std::size_t>(un(p, 2));
        int32_t adv = sn(p, 4);
        std::size_t n = static_cast<std::size_t>(un(p + 4, 2));
        std::size_t pos = p + 6, ids = pos + 8 * n;
        auto it = r.numbers_.find(f);
        if (it != r.numbers_.end())
            for (std::size_t i = 0; i < n; i++)
                add_glyph(it->second.font, static_cast<uint32_t>(un(ids + 2 * i, 2)),
                          static_cast<int64_t>(h) + sn(pos + 8 * i, 4) + kOneInch,
                          static_cast<int64_t>(v) + sn(pos + 8 * i + 4, 4) + kOneInch);
        h += adv;
        return ids + 2 * n;
    }
};

void Reader::feed(std::span<const uint8_t> data, FontStore& store) {
    if (saved_.size() > starts_.size()) {
        colors_ = saved_.back();
        saved_.pop_back();
    }
    std::size_t committed_before = pages_.size();
    Decoder dec{*this, data, store};
    std::size_t at = pos_;
    while (at < data.size()) {
        auto next = dec.command(at);
        if (!next) break;
        at = *next;
    }
    for (std::size_t i = committed_before; i < pages_.size(); i++) {
        SipHasher13 h;
        if (i > 0) h.write_u64_le(hashes_[i - 1]);
        else if (data.size() >= 14) h.write(data.data() + 2, 12);
        std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : pos_;
        h.write(data.data() + starts_[i], end - starts_[i]);
        hashes_.push_back(h.finish());
        held_ += page_held(i);
    }
}

std::size_t Reader::page_held(std::size_t i) const {
    // Each heap block costs about two words beside its bytes.
    constexpr std::size_t block = 2 * sizeof(void*);
    const XPage& page = pages_[i];
    std::size_t n = sizeof(XPage) + sizeof(std::size_t) + sizeof(uint64_t) + 2 * sizeof(std::vector<uint8_t>) +
                    page.glyphs.capacity() * sizeof(XGlyph) + page.specials.capacity() * sizeof(std::string) +
                    defs_[i].capacity() + saved_[i].capacity() * sizeof(uint32_t) + 4 * block;
    for (const std::string& s : page.specials) n += s.capacity() + block;
    return n;
}

bool Reader::defined(uint32_t number, const std::string& name, int32_t size, bool native) const {
    auto it = numbers_.find(number);
    if (it == numbers_.end()) return false;
    const XFont& f = fonts_[it->second.font];
    return f.stem == xdv::font_stem(name) && f.size == size && f.native == native;
}

void Reader::truncate(std::size_t n) {
    if (n >= pages_.size()) return;
    for (std::size_t i = n; i < pages_.size(); i++) held_ -= page_held(i);
    pos_ = starts_[n];
    colors_ = saved_[n];
    pages_.resize(n);
    starts_.resize(n);
    hashes_.resize(n);
    defs_.resize(n);
    saved_.resize(n);
}

std::vector<Sheet> Reader::sheets(std::span<const uint8_t> data, std::size_t limit) const {
    std::size_t count = std::min(limit, pages_.size());
    bool map = false;
    for (std::size_t i = 0; i < count && !map; i++)
        for (const auto& s : pages_[i].specials) {
            std::string_view t = trim_left(s);
            if (t.size() > 10 && (t.substr(0, 11) == "pdf:mapline" || t.substr(0, 11) == "pdf:mapfile")) map = true;
        }
    std::vector<Sheet> out;
    for (std::size_t i = 0; i < count; i++) {
        uint64_t base = kFnvBasis;
        if (data.size() >= 14) base = fnv(base, std::string_view(reinterpret_cast<const char*>(data.data() + 2), 12));
        base = fnv(base, std::string_view(map ? "\x01" : "\x00", 1));
        uint64_t setting = base;
        for (const auto& s : pages_[i].specials)
            if (xdv::setting(s)) setting = content_hash({std::to_string(setting), s});
        std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : pos_;
        Sheet sh;
        sh.bytes = data.subspan(starts_[i], end - starts_[i]);
        sh.fonts = map ? std::span<const uint8_t>() : std::span<const uint8_t>(defs_[i]);
        sh.setting = setting;
        sh.hash = hashes_[i];
        out.push_back(sh);
    }
    return out;
}

namespace xdv {

Xdv parse(std::span<const uint8_t> data, FontStore& store) {
    Reader r;
    r.feed(data, store);
    return Xdv{r.fonts(), r.pages()};
}

uint32_t color(const std::vector<std::string_view>& words) {
    std::vector<std::string_view> w = words;
    std::string_view model;
    if (!w.empty() && !number(w.front())) {
        model = w.front();
        w.erase(w.begin());
    }
    std::vector<double> nums;
    for (auto x : w)
        if (auto v = number(x)) nums.push_back(*v);
    double red = 0, green = 0, blue = 0;
    if (nums.size() == 4 && (model.empty() || model == "cmyk")) {
        double k = 1 - nums[3];
        red = (1 - nums[0]) * k, green = (1 - nums[1]) * k, blue = (1 - nums[2]) * k;
    } else if (nums.size() == 3 && (model.empty() || model == "rgb")) {
        red = nums[0], green = nums[1], blue = nums[2];
    } else if (nums.size() == 1 && (model.empty() || model == "gray")) {
        red = green = blue = nums[0];
    }
    auto channel = [](double c) { return static_cast<uint32_t>(std::round(std::clamp(c, 0.0, 1.0) * 255)); };
    return channel(red) << 16 | channel(green) << 8 | channel(blue);
}

std::string font_stem(std::string_view name) {
    while (!name.empty() && name.front() == '"') name.remove_prefix(1);
    while (!name.empty() && name.back() == '"') name.remove_suffix(1);
    if (!name.empty() && name.front() == '[') {
        name.remove_prefix(1);
        if (auto close = name.find(']'); close != std::string_view::npos) name = name.substr(0, close);
    }
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    if (auto colon = name.find(':'); colon != std::string_view::npos) name = name.substr(0, colon);
    auto strip = [&](std::string_view suffix, bool repeat) {
        do {
            if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix) break;
            name.remove_suffix(suffix.size());
        } while (repeat);
    };
    strip(".otf", true);
    strip(".ttf", false);
    strip(".tfm", false);
    return std::string(name);
}

bool setting(std::string_view s) {
    s = trim_left(s);
    if (s.size() >= 4 && s.substr(0, 4) == "pdf:") s.remove_prefix(4);
    else if (s.substr(0, 2) == "x:") s.remove_prefix(2);
    else if (s.substr(0, 9) == "vuredudi:") s.remove_prefix(9);
    s = trim_left(s);
    for (std::string_view p :
         {"landscape", "pagesize", "papersize", "minorversion", "majorversion", "encrypt", "trailerid", "config"})
        if (s.substr(0, p.size()) == p) return true;
    return false;
}

uint64_t glyph_key(const XFont& font, uint32_t glyph) {
    return content_hash({font.stem, std::to_string((font.size + 327) / 655), std::to_string(glyph)});
}

} // namespace xdv

std::size_t PageMarkHash::operator()(const PageMark& m) const {
    uint64_t h = m.key ^ (static_cast<uint64_t>(m.page) * 0x9E3779B97F4A7C15ULL);
    h ^= (static_cast<uint64_t>(static_cast<uint32_t>(m.x)) << 32 | static_cast<uint32_t>(m.y)) * 0xBF58476D1CE4E5B9ULL;
    h ^= m.color * 0x94D049BB133111EBULL;
    return static_cast<std::size_t>(h ^ (h >> 31));
}

MarkSet page_marks(const std::vector<XPage>& pages, const std::vector<XFont>& fonts, std::optional<std::size_t> page) {
    MarkSet set;
    for (std::size_t i = 0; i < pages.size(); i++) {
        if (page && *page != i) continue;
        for (const auto& g : pages[i].glyphs)
            if (g.font < fonts.size()) set.insert({i, xdv::glyph_key(fonts[g.font], g.glyph), g.x, g.y, g.color});
    }
    return set;
}

MarkSet marks(const Xdv& doc, std::optional<std::size_t> page) { return page_marks(doc.pages, doc.fonts, page); }

} // namespace records
