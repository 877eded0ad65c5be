// The layout library's own types: fonts over a shared FreeType face, layout
// engines over HarfBuzz, installed-font references and the per-thread font
// manager. The C interface (c_api.cpp, engine.cpp, graphite.cpp) hands
// these out as opaque pointers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <graphite2/Segment.h>
#include <hb.h>

#include "orvanite/xetex_layout.h"

namespace ovxl {

// A FreeType face and the memory holding its font file, shared by the
// `Font`, its HarfBuzz font's callbacks and the HarfBuzz face's table
// callback; every use locks it.
struct SharedFace {
    std::mutex mutex;
    FT_Face face = nullptr;
    std::vector<uint8_t> file; // FreeType reads the face from here
    std::vector<uint8_t> afm;  // metrics companion attached to a Type 1 face
    ~SharedFace();
    // The face's glyph for a character, from its selected character map; the
    // caller holds `mutex`. Kept for every character asked once: a run of
    // text asks for each of its characters, whose lost-character check and
    // shaping both look them up, and the map's search is the costly part.
    uint32_t char_index(uint32_t code_point);

private:
    // Glyph numbers plus one (0: not asked yet), in blocks of 256 characters.
    std::vector<std::unique_ptr<uint32_t[]>> char_blocks_;
};

FT_Library freetype();
hb_font_funcs_t* get_font_funcs();

// An installed font as the discovery backend found it: its file, face
// index and names. Reference-counted: the manager holds one reference, each
// caller of findFontByName another.
struct PlatformFont {
    std::atomic<int> refs{1};
    std::string path;
    uint32_t index = 0;
    std::optional<std::string> postscript_name;
    std::vector<std::string> family_names, style_names, full_names;
};
PlatformFont* retain(PlatformFont* p);
void release(PlatformFont* p);

struct Font {
    std::string file_name;
    std::shared_ptr<SharedFace> face;
    hb_font_t* hb_font = nullptr;
    PlatformFont* platform = nullptr; // for fonts made from an installed-font reference
    float point_size = 0;
    float ascent = 0, descent = 0, cap_height = 0, x_height = 0, italic_angle = 0;
    uint32_t face_index = 0;
    uint16_t units_per_em = 0;
    bool vertical = false;

    ~Font();
    bool initialize_ft(const char* path, uint32_t index);
    float units_to_points(double units) const { return static_cast<float>(units * point_size / units_per_em); }
    float points_to_units(double points) const { return static_cast<float>(points * units_per_em / point_size); }
    float glyph_width(uint32_t gid);
    GlyphBBox glyph_bounds(uint32_t gid);
    std::optional<std::string> glyph_name(uint32_t gid);
    uint32_t first_char_code();
    uint32_t last_char_code();
    std::optional<std::vector<uint8_t>> load_font_table(uint32_t tag);
};

std::unique_ptr<Font> new_path_index(const char* path, uint32_t index, float point_size);
std::unique_ptr<Font> new_platform_font(PlatformFont* desc, float point_size);

struct LayoutEngine {
    Font* font = nullptr;
    bool owns_font = false;
    uint32_t script = 0;
    hb_language_t language = nullptr;
    std::vector<hb_feature_t> features;
    std::vector<char*> shapers; // null-terminated; the names stay the caller's
    std::optional<std::string> shaper_used;
    uint32_t rgb = 0;
    float extend = 1, slant = 0, embolden = 0;
    hb_buffer_t* buffer = nullptr;
    gr_segment* gr_seg = nullptr;
    const gr_slot* gr_slot_cur = nullptr;
    uint32_t gr_text_len = 0;

    ~LayoutEngine();
};

// ------------------------------------------------------------ the manager

struct FontInfo {
    double design_size = 10.0;
    double min_size = 0, max_size = 0;
    uint32_t subfamily_id = 0, subfamily_name_id = 0;
    std::optional<std::string> full_name;
    std::string postscript_name, family_name, style_name;
    std::optional<std::size_t> parent;
    PlatformFont* ref = nullptr;
    uint16_t weight = 0, width = 0;
    int16_t slant = 0;
    bool regular = false, bold = false, italic = false;
};

struct FamilyInfo {
    std::unordered_map<std::string, std::size_t> styles;
    uint16_t min_weight = 0, max_weight = 0, min_width = 0, max_width = 0;
    int16_t min_slant = 0, max_slant = 0;
};

struct NameCollection {
    std::vector<std::string> family_names, style_names, full_names;
    std::optional<std::string> postscript_name;
};

class FontManagerBackend;

struct FontMaps {
    std::vector<FontInfo> fonts;
    std::vector<FamilyInfo> families;
    // Every font under each of its full names, in registration order: a
    // family's regular and oblique files may share one.
    std::unordered_map<std::string, std::vector<std::size_t>> full_names;
    std::unordered_map<std::string, std::size_t> family_names, postscript_names;
    std::unordered_map<const PlatformFont*, std::size_t> platform;

    FontMaps() = default;
    FontMaps(const FontMaps&) = delete;
    FontMaps& operator=(const FontMaps&) = delete;
    ~FontMaps(); // gives back the maps' reference to every font they hold

    void add_to_maps(FontManagerBackend& backend, PlatformFont* ref, const NameCollection& names);
};

class FontManagerBackend {
public:
    virtual ~FontManagerBackend() = default;
    virtual std::string get_platform_font_desc(PlatformFont* ref) = 0;
    virtual void get_op_size_rec_and_style_flags(FontInfo& info) = 0;
    virtual void search_for_host_platform_fonts(FontMaps& maps, const std::string& name) = 0;
    virtual NameCollection read_names(PlatformFont* ref) = 0;
};

std::unique_ptr<FontManagerBackend> make_platform_backend();
void base_get_op_size_rec_and_style_flags(FontInfo& info);

struct FontManager {
    FontMaps maps;
    std::unique_ptr<FontManagerBackend> backend;
    uint32_t loaded_design_size = 0;
    char req_engine = 0;
    bool busy = false;

    PlatformFont* find_font(const char* name, char* variant, double point_size);
    std::optional<std::size_t> best_match_from_family(std::size_t family, int weight, int width, int slant);
    const std::string& get_full_name(PlatformFont* ref);
};

// Runs `op` with this thread's manager (created on first use).
template <class F>
auto with_font_manager(F&& op);
FontManager& acquire_font_manager();
void release_font_manager();

template <class F>
auto with_font_manager(F&& op) {
    FontManager& m = acquire_font_manager();
    struct Release {
        ~Release() { release_font_manager(); }
    } release;
    return op(m);
}

// Ends the engine run with a message (the engine's abort path).
[[noreturn]] void fatal(const char* fmt, ...);

} // namespace ovxl
