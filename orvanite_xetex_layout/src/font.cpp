// Fonts: a FreeType face read whole through the engine host's input
// services (so a font file is found wherever the engine's other inputs
// are), the HarfBuzz face and font built over it, and the metrics the
// engine asks for. The face is used unscaled, in design units; results are
// converted to TeX points with the point size and the units per em.
#include "layout_internal.hpp"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include FT_ADVANCES_H
#include FT_GLYPH_H
#include FT_TRUETYPE_TABLES_H

#include "orvanite/bridge.h"
#include "orvanite/bridge_state.hpp"

namespace ovxl {

// Loads a font file into memory, opens it with FreeType and lets HarfBuzz read the same face
// through callbacks. new_path_index and new_platform_font set the point size and then run
// initialize_ft, which fills in the metrics and builds the HarfBuzz font. The SharedFace is held
// jointly by the Font, the HarfBuzz face and the HarfBuzz font, and goes with the last of them.
// Its mutex guards the FreeType face, whose single glyph slot is overwritten by each load, so
// queries and callbacks take it first.
void fatal(const char* fmt, ...) {
    char message[1024];
    va_list args;
    va_start(args, fmt);
    // Longer messages are cut to fit, with the terminating null kept.
    std::vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    // The text goes in as an argument, not as the format, since a file name in it may contain
    // percent signs.
    _ov_abort("%s", message);
}

SharedFace::~SharedFace() {
    // Runs before the members are destroyed, so the file and AFM bytes that FreeType still reads
    // from are alive while the face closes.
    if (face) FT_Done_Face(face);
}

// Looks a character up through a cache of 256-entry blocks, made only for the ranges asked about.
// U+0416 is entry 0x16 of block 4. The caller must hold the face's mutex, since a lookup may grow
// the cache.
uint32_t SharedFace::char_index(uint32_t code_point) {
    constexpr uint32_t kLast = 0x10FFFF;
    // Numbers beyond Unicode bypass the cache; otherwise a huge value would stretch the block list
    // to match.
    if (code_point > kLast) return FT_Get_Char_Index(face, code_point);
    std::size_t block = code_point >> 8;
    if (block >= char_blocks_.size()) char_blocks_.resize(block + 1);
    // make_unique sets the entries to 0, which the test below relies on to mean "not asked yet".
    if (!char_blocks_[block]) char_blocks_[block] = std::make_unique<uint32_t[]>(256);
    uint32_t& known = char_blocks_[block][code_point & 0xFF];
    // Stored one higher than the glyph number, so a missing character (glyph 0) is remembered as 1
    // and not looked up again; glyph 37 is kept as 38.
    if (known == 0) known = static_cast<uint32_t>(FT_Get_Char_Index(face, code_point)) + 1;
    return known - 1;
}

FT_Library freetype() {
    // A function-local static is initialized once even if several threads arrive together, and all
    // faces share this library.
    static FT_Library library = [] {
        FT_Library lib = nullptr;
        if (FT_Init_FreeType(&lib) != 0) fatal("FreeType initialization failed");
        return lib;
    }();
    return library;
}

// Returns its argument so that it can be used inside a call; null passes through.
PlatformFont* retain(PlatformFont* p) {
    if (p) p->refs.fetch_add(1);
    return p;
}

void release(PlatformFont* p) {
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last
    // reference.
    if (p && p->refs.fetch_sub(1) == 1) delete p;
}

namespace {

// Reads one whole file found through the running engine's providers, trying
// the given kinds of file in order; nothing when none opens.
std::optional<std::vector<uint8_t>> read_through_bridge(const std::string& name,
                                                        std::initializer_list<orvanite::InputFormat> formats,
                                                        const char* read_failure) {
    return orvanite::CoreBridgeState::with_global_state(
        [&](orvanite::CoreBridgeState& state) -> std::optional<std::vector<uint8_t>> {
            for (auto format : formats) {
                std::size_t h = state.input_open(name, format, false);
                // A zero handle means that the name was not found as this format, and the next one
                // is tried.
                if (h == 0) continue;
                uint64_t size = state.input_get_size(h);
                std::vector<uint8_t> bytes(size);
                auto ok = state.input_read(h, bytes);
                // Closed before the result is tested, so a failed read does not leave the input
                // open. A file that opens but cannot be read is fatal; later formats are not
                // tried.
                state.input_close(h);
                if (!ok) fatal("%s", read_failure);
                return bytes;
            }
            return std::nullopt;
        });
}

// HarfBuzz asks the face for whole tables by tag.
hb_blob_t* reference_table(hb_face_t*, hb_tag_t tag, void* user_data) {
    auto& face = *static_cast<std::shared_ptr<SharedFace>*>(user_data);
    std::lock_guard<std::mutex> lock(face->mutex);
    // The first call only learns the length, the second fills the buffer. A null result tells
    // HarfBuzz that the table is absent, as for Type 1 fonts.
    FT_ULong length = 0;
    if (FT_Load_Sfnt_Table(face->face, tag, 0, nullptr, &length) != 0) return nullptr;
    // Asks for at least one byte, because malloc(0) may return null and an empty table would look
    // like a failure.
    auto* bytes = static_cast<char*>(std::malloc(length ? length : 1));
    if (!bytes) return nullptr;
    if (FT_Load_Sfnt_Table(face->face, tag, 0, reinterpret_cast<FT_Byte*>(bytes), &length) != 0) {
        std::free(bytes);
        return nullptr;
    }
    // The blob takes over the buffer and calls free on it when its last user lets go.
    return hb_blob_create(bytes, static_cast<unsigned>(length), HB_MEMORY_MODE_WRITABLE, bytes, std::free);
}

// Deletes the heap-held shared_ptr given to HarfBuzz, not the face itself, which closes only when
// no other share remains.
void drop_face_share(void* user_data) { delete static_cast<std::shared_ptr<SharedFace>*>(user_data); }

} // namespace

// Destroying the shaper font gives up its shares of the face; the Font's own share goes with its
// members afterwards.
Font::~Font() {
    if (hb_font) hb_font_destroy(hb_font);
    release(platform);
}

// Returns false if the file cannot be found, opened or used as a scalable font. The point size
// must already be set, since the metrics are converted here. After a failure the Font may be half
// filled, and both callers discard it.
bool Font::initialize_ft(const char* path, uint32_t index) {
    auto shared = std::make_shared<SharedFace>();
    auto bytes = read_through_bridge(
        path, {orvanite::InputFormat::OpenType, orvanite::InputFormat::TrueType, orvanite::InputFormat::Type1},
        "failed to read font file");
    if (!bytes) return false;
    // FreeType does not copy a memory font, so the bytes are first moved to where they live as
    // long as the face.
    shared->file = std::move(*bytes);
    if (FT_New_Memory_Face(freetype(), shared->file.data(), static_cast<FT_Long>(shared->file.size()),
                           static_cast<FT_Long>(index), &shared->face) != 0) {
        // Keeps the destructor from closing a face that was never opened.
        shared->face = nullptr;
        return false;
    }
    face = shared;
    // Bitmap-only fonts have no outlines or design units, on which the metrics here depend.
    if (!(shared->face->face_flags & FT_FACE_FLAG_SCALABLE)) return false;
    if (index == 0 && !(shared->face->face_flags & FT_FACE_FLAG_SFNT)) {
        // A Type 1 font's kerning lives in its AFM companion.
        std::string base = std::string(path);
        // Strips directory and extension: "fonts/abc.pfb" looks for "abc.afm". A missing companion
        // is accepted, but one that cannot be attached is fatal.
        if (auto slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
        if (auto dot = base.rfind('.'); dot != std::string::npos) base = base.substr(0, dot);
        auto afm = read_through_bridge(base + ".afm", {orvanite::InputFormat::Afm}, "failed to read AFM file");
        if (afm) {
            // Kept beside the font bytes, so that the memory given to FreeType stays valid for the
            // face's whole life.
            shared->afm = std::move(*afm);
            FT_Open_Args args{};
            args.flags = FT_OPEN_MEMORY;
            args.memory_base = shared->afm.data();
            args.memory_size = static_cast<FT_Long>(shared->afm.size());
            if (FT_Attach_Stream(shared->face, &args) != 0) fatal("failed to attach AFM file");
        }
    }

    file_name = path;
    face_index = index;
    FT_Face f = shared->face;
    // Must be set before the first units_to_points below, which converts with it.
    units_per_em = f->units_per_EM;
    if (units_per_em == 0) return false; // a scalable face always has one; never divide by 0
    ascent = units_to_points(f->ascender);
    descent = units_to_points(f->descender);
    if (auto* post = static_cast<TT_Postscript*>(FT_Get_Sfnt_Table(f, FT_SFNT_POST)))
        italic_angle = static_cast<float>(post->italicAngle / 65536.0);
    // FreeType marks an absent OS/2 table with version 0xFFFF; the two heights then keep their
    // earlier values.
    if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(f, FT_SFNT_OS2)); os2 && os2->version != 0xFFFF) {
        cap_height = units_to_points(os2->sCapHeight);
        x_height = units_to_points(os2->sxHeight);
    }

    // HarfBuzz gets its own heap-held share of the face, here and again for the font callbacks,
    // and each is freed by drop_face_share. The shaper can thus go on using the face even after
    // the Font is gone.
    hb_face_t* hbface =
        hb_face_create_for_tables(reference_table, new std::shared_ptr<SharedFace>(shared), drop_face_share);
    hb_face_set_index(hbface, index);
    hb_face_set_upem(hbface, units_per_em);
    hb_font_t* font = hb_font_create(hbface);
    hb_font_set_funcs(font, get_font_funcs(), new std::shared_ptr<SharedFace>(shared), drop_face_share);
    // With the scale equal to the units per em, shaping results stay in design units: an advance
    // of 500 comes back as 500 and is converted to points just once.
    hb_font_set_scale(font, units_per_em, units_per_em);
    hb_font_set_ppem(font, 0, 0);
    // Drops the shaper font of an earlier call, so initializing again does not leak it.
    if (hb_font) hb_font_destroy(hb_font);
    hb_font = font;
    // The font holds its own reference to the face, so the local one can go.
    hb_face_destroy(hbface);
    return true;
}

std::unique_ptr<Font> new_path_index(const char* path, uint32_t index, float point_size) {
    auto font = std::make_unique<Font>();
    font->point_size = point_size;
    // No path gives a Font without a face, whose queries answer with zeros or nothing.
    if (!path) return font;
    if (!font->initialize_ft(path, index)) return nullptr;
    return font;
}

std::unique_ptr<Font> new_platform_font(PlatformFont* desc, float point_size) {
    auto font = std::make_unique<Font>();
    font->point_size = point_size;
    // Done before any check, so every early return releases the reference through the Font's
    // destructor.
    font->platform = desc; // takes over the caller's reference
    if (!desc || desc->path.empty()) return nullptr;
    if (!font->initialize_ft(desc->path.c_str(), desc->index)) return nullptr;
    return font;
}

float Font::glyph_width(uint32_t gid) {
    if (!face) return 0;
    std::lock_guard<std::mutex> lock(face->mutex);
    FT_Fixed advance = 0;
    // A glyph FreeType cannot measure counts as having no width. FT_LOAD_NO_SCALE gives the
    // advance in design units.
    if (FT_Get_Advance(face->face, gid, FT_LOAD_NO_SCALE, &advance) != 0) advance = 0;
    return units_to_points(static_cast<double>(advance));
}

GlyphBBox Font::glyph_bounds(uint32_t gid) {
    GlyphBBox box{0, 0, 0, 0};
    if (!face) return box;
    std::lock_guard<std::mutex> lock(face->mutex);
    if (FT_Load_Glyph(face->face, gid & 0xFFFF, FT_LOAD_NO_SCALE) != 0) return box;
    FT_Glyph glyph;
    if (FT_Get_Glyph(face->face->glyph, &glyph) != 0) return box;
    FT_BBox cbox;
    // This is the control box: it encloses the curves' control points too and can be larger than
    // the drawn shape.
    FT_Glyph_Get_CBox(glyph, FT_GLYPH_BBOX_UNSCALED, &cbox);
    // FT_Get_Glyph made a separate copy, which must be released; the box has already been taken
    // from it.
    FT_Done_Glyph(glyph);
    box.xMin = units_to_points(static_cast<double>(cbox.xMin));
    box.yMin = units_to_points(static_cast<double>(cbox.yMin));
    box.xMax = units_to_points(static_cast<double>(cbox.xMax));
    box.yMax = units_to_points(static_cast<double>(cbox.yMax));
    return box;
}

std::optional<std::string> Font::glyph_name(uint32_t gid) {
    if (!face) return std::nullopt;
    std::lock_guard<std::mutex> lock(face->mutex);
    if (!FT_HAS_GLYPH_NAMES(face->face)) return std::nullopt;
    // A glyph number past the font's glyphs (\XeTeXglyphname takes any
    // number) has no name; FreeType would refuse it, and that refusal must
    // not end the run.
    if (gid >= static_cast<uint32_t>(face->face->num_glyphs)) return std::nullopt;
    char buffer[256] = {};
    if (FT_Get_Glyph_Name(face->face, gid, buffer, sizeof buffer) != 0) fatal("FT_Get_Glyph_Name failed");
    return std::string(buffer);
}

uint32_t Font::first_char_code() {
    if (!face) return 0;
    std::lock_guard<std::mutex> lock(face->mutex);
    FT_UInt gindex;
    return static_cast<uint32_t>(FT_Get_First_Char(face->face, &gindex));
}

// Visits every mapped character, so the cost grows with the character map. FreeType goes through
// the codes in rising order and reports glyph 0 at the end, so the last code kept is the highest;
// an empty map gives 0.
uint32_t Font::last_char_code() {
    if (!face) return 0;
    std::lock_guard<std::mutex> lock(face->mutex);
    FT_UInt gindex;
    FT_ULong code = FT_Get_First_Char(face->face, &gindex);
    FT_ULong last = 0;
    while (gindex != 0) {
        last = code;
        code = FT_Get_Next_Char(face->face, code, &gindex);
    }
    return static_cast<uint32_t>(last);
}

std::optional<std::vector<uint8_t>> Font::load_font_table(uint32_t tag) {
    if (!face) return std::nullopt;
    std::lock_guard<std::mutex> lock(face->mutex);
    // Asks for the size first, then loads; either step failing gives no table, while an empty
    // table gives an empty vector.
    FT_ULong length = 0;
    if (FT_Load_Sfnt_Table(face->face, tag, 0, nullptr, &length) != 0) return std::nullopt;
    std::vector<uint8_t> bytes(length);
    if (FT_Load_Sfnt_Table(face->face, tag, 0, bytes.data(), &length) != 0) return std::nullopt;
    return bytes;
}

// ------------------------------------------------------------ shaper callbacks

namespace {

// The callbacks' font data is the heap-held shared_ptr that initialize_ft passed to
// hb_font_set_funcs. Most callbacks lock its mutex, which is not recursive, so code holding it
// must not call into the shaper.
SharedFace& shared_of(void* font_data) { return **static_cast<std::shared_ptr<SharedFace>*>(font_data); }
FT_Face face_of(void* font_data) { return shared_of(font_data).face; }
std::mutex& mutex_of(void* font_data) { return shared_of(font_data).mutex; }

// Glyph 0 is reported as "not found", so HarfBuzz can try its own fallbacks.
hb_bool_t nominal_glyph(hb_font_t*, void* d, hb_codepoint_t u, hb_codepoint_t* glyph, void*) {
    std::lock_guard<std::mutex> lock(mutex_of(d));
    *glyph = shared_of(d).char_index(u);
    return *glyph != 0;
}

hb_bool_t variation_glyph(hb_font_t*, void* d, hb_codepoint_t u, hb_codepoint_t vs, hb_codepoint_t* glyph, void*) {
    std::lock_guard<std::mutex> lock(mutex_of(d));
    *glyph = FT_Face_GetCharVariantIndex(face_of(d), u, vs);
    return *glyph != 0;
}

hb_position_t h_advance(hb_font_t*, void* d, hb_codepoint_t g, void*) {
    std::lock_guard<std::mutex> lock(mutex_of(d));
    FT_Fixed a = 0;
    if (FT_Get_Advance(face_of(d), g, FT_LOAD_NO_SCALE, &a) != 0) return 0;
    return static_cast<hb_position_t>(a);
}

hb_position_t v_advance(hb_font_t*, void* d, hb_codepoint_t g, void*) {
    std::lock_guard<std::mutex> lock(mutex_of(d));
    FT_Fixed a = 0;
    if (FT_Get_Advance(face_of(d), g, FT_LOAD_NO_SCALE | FT_LOAD_VERTICAL_LAYOUT, &a) != 0) return 0;
    // FreeType counts vertical advances downwards as positive, HarfBuzz has y growing upwards:
    // 1000 becomes -1000. getGlyphPositions turns the sign back.
    return static_cast<hb_position_t>(-a);
}

// Serves both directions. Returning true makes HarfBuzz accept the zero origin and not work out
// one of its own, so vertical glyphs keep their horizontal origin.
hb_bool_t zero_origin(hb_font_t*, void*, hb_codepoint_t, hb_position_t* x, hb_position_t* y, void*) {
    *x = *y = 0;
    return true;
}

// Unscaled, to match the design units of the advances. For a Type 1 font the pairs come from the
// attached AFM data.
hb_position_t h_kerning(hb_font_t*, void* d, hb_codepoint_t left, hb_codepoint_t right, void*) {
    std::lock_guard<std::mutex> lock(mutex_of(d));
    FT_Vector k;
    if (FT_Get_Kerning(face_of(d), left, right, FT_KERNING_UNSCALED, &k) != 0) return 0;
    return static_cast<hb_position_t>(k.x);
}

hb_position_t v_kerning(hb_font_t*, void*, hb_codepoint_t, hb_codepoint_t, void*) { return 0; }

hb_bool_t glyph_extents(hb_font_t*, void* d, hb_codepoint_t g, hb_glyph_extents_t* e, void*) {
    std::lock_guard<std::mutex> lock(mutex_of(d));
    FT_Face f = face_of(d);
    if (FT_Load_Glyph(f, g, FT_LOAD_NO_SCALE) != 0) {
        *e = {0, 0, 0, 0};
        return false;
    }
    e->x_bearing = static_cast<hb_position_t>(f->glyph->metrics.horiBearingX);
    e->y_bearing = static_cast<hb_position_t>(f->glyph->metrics.horiBearingY);
    e->width = static_cast<hb_position_t>(f->glyph->metrics.width);
    // HarfBuzz measures the height from the top edge down, so it is negative: a glyph 700 units
    // high gives -700.
    e->height = static_cast<hb_position_t>(-f->glyph->metrics.height);
    return true;
}

// Gives the position of one outline point, which OpenType anchors may refer to by number. Bitmap
// glyphs and numbers past the outline give false with zero coordinates.
hb_bool_t contour_point(hb_font_t*, void* d, hb_codepoint_t g, unsigned point, hb_position_t* x, hb_position_t* y,
                        void*) {
    std::lock_guard<std::mutex> lock(mutex_of(d));
    FT_Face f = face_of(d);
    *x = *y = 0;
    if (FT_Load_Glyph(f, g, FT_LOAD_NO_SCALE) != 0) return false;
    if (f->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return false;
    if (point >= static_cast<unsigned>(f->glyph->outline.n_points)) return false;
    *x = static_cast<hb_position_t>(f->glyph->outline.points[point].x);
    *y = static_cast<hb_position_t>(f->glyph->outline.points[point].y);
    return true;
}

hb_bool_t glyph_name_cb(hb_font_t*, void* d, hb_codepoint_t g, char* name, unsigned size, void*) {
    std::lock_guard<std::mutex> lock(mutex_of(d));
    // A null buffer is treated as one of size 0, so nothing is written. An empty name counts as no
    // name.
    if (!name) size = 0;
    if (size) std::memset(name, 0, size);
    if (size == 0) return false;
    return FT_Get_Glyph_Name(face_of(d), g, name, size) == 0 && name[0] != '\0';
}

} // namespace

// One callback table serves all fonts, as what differs between them arrives through the font data.
// It is frozen once filled, so no font can change it for the others.
hb_font_funcs_t* get_font_funcs() {
    static hb_font_funcs_t* funcs = [] {
        hb_font_funcs_t* f = hb_font_funcs_create();
        if (!f) fatal("cannot create the shaper callback table");
        hb_font_funcs_set_nominal_glyph_func(f, nominal_glyph, nullptr, nullptr);
        hb_font_funcs_set_variation_glyph_func(f, variation_glyph, nullptr, nullptr);
        hb_font_funcs_set_glyph_h_advance_func(f, h_advance, nullptr, nullptr);
        hb_font_funcs_set_glyph_v_advance_func(f, v_advance, nullptr, nullptr);
        hb_font_funcs_set_glyph_h_origin_func(f, zero_origin, nullptr, nullptr);
        hb_font_funcs_set_glyph_v_origin_func(f, zero_origin, nullptr, nullptr);
        hb_font_funcs_set_glyph_h_kerning_func(f, h_kerning, nullptr, nullptr);
        hb_font_funcs_set_glyph_v_kerning_func(f, v_kerning, nullptr, nullptr);
        hb_font_funcs_set_glyph_extents_func(f, glyph_extents, nullptr, nullptr);
        hb_font_funcs_set_glyph_contour_point_func(f, contour_point, nullptr, nullptr);
        hb_font_funcs_set_glyph_name_func(f, glyph_name_cb, nullptr, nullptr);
        hb_font_funcs_make_immutable(f);
        return f;
    }();
    return funcs;
}

} // namespace ovxl
