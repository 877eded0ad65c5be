// Layout engines: shaping runs of UTF-16 text in one font with HarfBuzz for
// a script, language, feature list and shaper list, and the engine's
// questions about the glyphs of the last run and about single glyphs.
#include "layout_internal.hpp"

#include <cstring>

#include <hb-ot.h>

using namespace ovxl;

namespace {

// Binds a font and its shaping options into an engine, shapes text into a buffer the engine keeps,
// and reads the results back from it. layoutChars must come before getGlyphs, getGlyphAdvances and
// getGlyphPositions, and each run replaces the one before. Questions that name a glyph go to the
// Font and need no run. Extend and slant are not passed to the shaper but applied to the results
// on the way out, so shaping itself works in plain design units.
LayoutEngine* as_engine(XeTeXLayoutEngine e) { return reinterpret_cast<LayoutEngine*>(e); }
XeTeXLayoutEngine as_handle(LayoutEngine* e) { return reinterpret_cast<XeTeXLayoutEngine>(e); }

// Shared by both create functions, which differ only in `owns`: when true, the engine's destructor
// deletes the font, otherwise the font must outlive the engine and be deleted by its owner.
LayoutEngine* new_engine(XeTeXFont font, bool owns, uint32_t script, const char* language, XeTeXFeature* features,
                         int n_features, char** shapers, uint32_t rgb, float extend, float slant, float embolden) {
    auto* e = new LayoutEngine;
    e->font = reinterpret_cast<Font*>(font);
    e->owns_font = owns;
    e->script = script;
    if (features && n_features > 0)
        for (int i = 0; i < n_features; i++)
            e->features.push_back({features[i].tag, features[i].value, features[i].start, features[i].end});
    // Only the pointers are kept, so the strings of the list must live as long as the engine. The
    // list itself ends at a null pointer.
    if (shapers)
        for (char** s = shapers; *s; s++) e->shapers.push_back(*s);
    // HarfBuzz needs a null-terminated list. An empty one stays without the null, because
    // layoutChars tests for emptiness to choose its default.
    if (!e->shapers.empty()) e->shapers.push_back(nullptr);
    // The requested engine is read once, here; a later change in the font manager does not reach
    // an engine already made. With 'G' the language is taken as a language name, otherwise as an
    // OpenType language tag to be translated.
    char requested = with_font_manager([](FontManager& m) { return m.req_engine; });
    // A null string yields HarfBuzz's invalid language, which layoutChars later lets the buffer
    // fill with a default.
    if (!language) e->language = hb_language_from_string(nullptr, -1);
    else if (requested == 'G') e->language = hb_language_from_string(language, -1);
    else e->language = hb_ot_tag_to_language(hb_tag_from_string(language, -1));
    e->rgb = rgb;
    e->extend = extend;
    e->slant = slant;
    e->embolden = embolden;
    e->buffer = hb_buffer_create();
    return e;
}

} // namespace

LayoutEngine::~LayoutEngine() {
    if (buffer) hb_buffer_destroy(buffer);
    if (gr_seg) gr_seg_destroy(gr_seg);
    // A borrowed font is left alone, since its owner may still use it.
    if (owns_font) delete font;
}

extern "C" {

XeTeXLayoutEngine createLayoutEngine(XeTeXFont font, uint32_t script, char* language, XeTeXFeature* features,
                                     int n_features, char** shapers, uint32_t rgb_value, float extend, float slant,
                                     float embolden) {
    return as_handle(
        new_engine(font, true, script, language, features, n_features, shapers, rgb_value, extend, slant, embolden));
}

XeTeXLayoutEngine createLayoutEngineBorrowed(XeTeXFont font, uint32_t script, char* language, XeTeXFeature* features,
                                             int n_features, char** shapers, uint32_t rgb_value, float extend,
                                             float slant, float embolden) {
    return as_handle(
        new_engine(font, false, script, language, features, n_features, shapers, rgb_value, extend, slant, embolden));
}

void deleteLayoutEngine(XeTeXLayoutEngine engine) { delete as_engine(engine); }

int layoutChars(XeTeXLayoutEngine engine, uint16_t chars[], int32_t offset, int32_t count, int32_t max,
                bool right_to_left) {
    LayoutEngine* e = as_engine(engine);
    // The last test subtracts instead of adding offset and count, so it cannot overflow: offset 8
    // and count 5 in a text of 10 fails because 5 > 2.
    if (offset < 0 || count < 0 || offset > max || count > max - offset)
        fatal("layoutChars: run of %d at %d outside a text of %d", count, offset, max);
    if (!e->font->hb_font) fatal("layoutChars: the font has no shaper font");
    hb_font_t* font = e->font->hb_font;
    hb_face_t* face = hb_font_get_face(font);
    // Clears the last run's glyphs and its segment properties; without it the new text would be
    // added to old output.
    hb_buffer_reset(e->buffer);
    // The pointer is moved to the run and the run is passed as the whole text, so the shaper sees
    // no neighbouring characters as context.
    hb_buffer_add_utf16(e->buffer, chars + offset, count, 0, count);
    // A vertical font overrides the right-to-left argument.
    hb_direction_t dir = e->font->vertical ? HB_DIRECTION_TTB : right_to_left ? HB_DIRECTION_RTL : HB_DIRECTION_LTR;
    hb_buffer_set_direction(e->buffer, dir);
    hb_buffer_set_script(e->buffer, hb_ot_tag_to_script(e->script));
    hb_buffer_set_language(e->buffer, e->language);
    // Fills in only what is still unset, such as the language when none was given, and must come
    // before the properties are read for the plan.
    hb_buffer_guess_segment_properties(e->buffer);
    hb_segment_properties_t props;
    hb_buffer_get_segment_properties(e->buffer, &props);
    // Without an explicit list only the OpenType shaper is used, never
    // Graphite.
    static const char* ot_only[] = {"ot", nullptr};
    // The default is stored in the engine, so later runs find the list filled and skip this step.
    if (e->shapers.empty()) {
        e->shapers.push_back(const_cast<char*>(ot_only[0]));
        e->shapers.push_back(nullptr);
    }
    hb_shape_plan_t* plan = hb_shape_plan_create_cached(face, &props, e->features.data(),
                                                        static_cast<unsigned>(e->features.size()), e->shapers.data());
    bool ok =
        hb_shape_plan_execute(plan, font, e->buffer, e->features.data(), static_cast<unsigned>(e->features.size()));
    // No shaper of the list could handle the font. The second plan passes a null list, which lets
    // HarfBuzz choose among all its shapers; only if that fails too does the run end.
    if (!ok) {
        hb_shape_plan_destroy(plan);
        plan =
            hb_shape_plan_create(face, &props, e->features.data(), static_cast<unsigned>(e->features.size()), nullptr);
        ok =
            hb_shape_plan_execute(plan, font, e->buffer, e->features.data(), static_cast<unsigned>(e->features.size()));
        if (!ok) {
            hb_shape_plan_destroy(plan);
            fatal("all shapers failed");
        }
    }
    // Records the shaper that really did the work, perhaps the fallback's, for usingOpenType and
    // usingGraphite. It must be read before the plan is released.
    e->shaper_used = hb_shape_plan_get_shaper(plan);
    hb_shape_plan_destroy(plan);
    return static_cast<int>(hb_buffer_get_length(e->buffer));
}

// The array needs room for as many glyphs as layoutChars returned. After shaping, the codepoint
// field holds a glyph number, not a character.
void getGlyphs(XeTeXLayoutEngine engine, uint32_t glyphs[]) {
    unsigned n = 0;
    hb_glyph_info_t* info = hb_buffer_get_glyph_infos(as_engine(engine)->buffer, &n);
    for (unsigned i = 0; i < n; i++) glyphs[i] = info[i].codepoint;
}

void getGlyphAdvances(XeTeXLayoutEngine engine, float advances[]) {
    LayoutEngine* e = as_engine(engine);
    unsigned n = 0;
    hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(e->buffer, &n);
    for (unsigned i = 0; i < n; i++)
        advances[i] = e->font->units_to_points(e->font->vertical ? pos[i].y_advance : pos[i].x_advance);
}

// Writes one position per glyph and one more for the pen after the last, so the array needs n + 1
// places. With 1000 units per em at 10 points, advances of 500 and 600 give x = 0, 5 and 11.
void getGlyphPositions(XeTeXLayoutEngine engine, FloatPoint positions[]) {
    LayoutEngine* e = as_engine(engine);
    unsigned n = 0;
    hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(e->buffer, &n);
    // Points per design unit, kept as a double so that rounding happens once per result.
    double s = static_cast<double>(e->font->point_size) / e->font->units_per_em;
    float px = 0, py = 0;
    unsigned i = 0;
    for (; i < n; i++) {
        if (e->font->vertical) {
            // The axes are swapped for vertical text: HarfBuzz advances downwards with negative y,
            // and the minus turns that into growing x. An advance of -1000 at a scale of 0.01
            // moves the next glyph to x = 10.
            positions[i].x = static_cast<float>(-s * (py + pos[i].y_offset));
            positions[i].y = static_cast<float>(s * (px - pos[i].x_offset));
        } else {
            positions[i].x = static_cast<float>(s * (px + pos[i].x_offset));
            positions[i].y = static_cast<float>(-s * (py + pos[i].y_offset));
        }
        // The pen moves by the advances only; offsets shift a single glyph and do not carry over.
        px += pos[i].x_advance;
        py += pos[i].y_advance;
    }
    // The loop has left i equal to n, so this is the end position, and an empty run still gets it.
    if (e->font->vertical) {
        positions[i].x = static_cast<float>(-s * py);
        positions[i].y = static_cast<float>(s * px);
    } else {
        positions[i].x = static_cast<float>(s * px);
        positions[i].y = static_cast<float>(-s * py);
    }
    // Here y grows downwards, so a raised glyph has negative y and the minus moves it right: x =
    // 5, y = -2 and slant 0.25 give 5.5. The bound includes the extra end position.
    if (e->extend != 1.0f || e->slant != 0.0f)
        for (unsigned k = 0; k <= n; k++) positions[k].x = positions[k].x * e->extend - positions[k].y * e->slant;
}

float getPointSize(XeTeXLayoutEngine engine) { return as_engine(engine)->font->point_size; }

void getAscentAndDescent(XeTeXLayoutEngine engine, float* ascent, float* descent) {
    *ascent = as_engine(engine)->font->ascent;
    *descent = as_engine(engine)->font->descent;
}

void getCapAndXHeight(XeTeXLayoutEngine engine, float* capheight, float* xheight) {
    *capheight = as_engine(engine)->font->cap_height;
    *xheight = as_engine(engine)->font->x_height;
}

// Reads the script from the buffer, so it reflects the last run. A script without a definite
// horizontal direction counts as left-to-right.
int getDefaultDirection(XeTeXLayoutEngine engine) {
    hb_script_t script = hb_buffer_get_script(as_engine(engine)->buffer);
    return hb_script_get_horizontal_direction(script) == HB_DIRECTION_RTL ? 0xFF : 0xFE;
}

uint32_t getRgbValue(XeTeXLayoutEngine engine) { return as_engine(engine)->rgb; }
float getExtendFactor(XeTeXLayoutEngine engine) { return as_engine(engine)->extend; }
float getSlantFactor(XeTeXLayoutEngine engine) { return as_engine(engine)->slant; }
float getEmboldenFactor(XeTeXLayoutEngine engine) { return as_engine(engine)->embolden; }
XeTeXFont getFont(XeTeXLayoutEngine engine) { return reinterpret_cast<XeTeXFont>(as_engine(engine)->font); }
hb_font_t* ovxl_get_hb_font(XeTeXLayoutEngine engine) { return as_engine(engine)->font->hb_font; }

bool isOpenTypeMathFont(XeTeXLayoutEngine engine) {
    hb_font_t* f = as_engine(engine)->font->hb_font;
    return f && hb_ot_math_has_data(hb_font_get_face(f));
}

// False before the first run, when no shaper has been recorded.
bool usingOpenType(XeTeXLayoutEngine engine) {
    const auto& used = as_engine(engine)->shaper_used;
    return used && *used == "ot";
}

bool usingGraphite(XeTeXLayoutEngine engine) {
    const auto& used = as_engine(engine)->shaper_used;
    return used && *used == "graphite2";
}

float getGlyphWidthFromEngine(XeTeXLayoutEngine engine, uint32_t glyph) {
    return as_engine(engine)->extend * as_engine(engine)->font->glyph_width(glyph);
}

void getGlyphBounds(XeTeXLayoutEngine engine, uint32_t glyph, GlyphBBox* bbox) {
    LayoutEngine* e = as_engine(engine);
    *bbox = e->font->glyph_bounds(glyph);
    // An extend of 0 leaves the box unscaled. Only x is touched, and slant does not enter the box.
    if (e->extend != 0.0f) {
        bbox->xMin *= e->extend;
        bbox->xMax *= e->extend;
    }
}

// Either output may be null. Depth is positive below the baseline: a yMin of -2 gives 2.
void getGlyphHeightDepth(XeTeXLayoutEngine engine, uint32_t glyph, float* height, float* depth) {
    GlyphBBox b;
    getGlyphBounds(engine, glyph, &b);
    if (height) *height = b.yMax;
    if (depth) *depth = -b.yMin;
}

void getGlyphSidebearings(XeTeXLayoutEngine engine, uint32_t glyph, float* lsb, float* rsb) {
    LayoutEngine* e = as_engine(engine);
    float width = e->font->glyph_width(glyph);
    GlyphBBox b = e->font->glyph_bounds(glyph);
    // The right bearing is what the advance leaves beyond the box, negative when the glyph sticks
    // out: width 6 and xMax 5.2 give 0.8.
    float l = b.xMin, r = width - b.xMax;
    if (e->extend != 0.0f) {
        l *= e->extend;
        r *= e->extend;
    }
    *lsb = l;
    *rsb = r;
}

float getGlyphItalCorr(XeTeXLayoutEngine engine, uint32_t glyph) {
    LayoutEngine* e = as_engine(engine);
    float width = e->font->glyph_width(glyph);
    GlyphBBox b = e->font->glyph_bounds(glyph);
    // The correction is the overhang past the advance: xMax 5.4 over a width of 5 gives 0.4 at
    // extend 1; a glyph that stays inside gives 0.
    return b.xMax > width ? e->extend * (b.xMax - width) : 0.0f;
}

uint32_t mapCharToGlyph(XeTeXLayoutEngine engine, uint32_t code_point) {
    Font* f = as_engine(engine)->font;
    if (!f->face) return 0;
    // Needed even for a lookup, because char_index fills its cache as it goes.
    std::lock_guard<std::mutex> lock(f->face->mutex);
    return f->face->char_index(code_point);
}

int mapGlyphToIndex(XeTeXLayoutEngine engine, const char* glyph_name) {
    Font* f = as_engine(engine)->font;
    if (!f->face) return 0;
    std::lock_guard<std::mutex> lock(f->face->mutex);
    return static_cast<int>(FT_Get_Name_Index(f->face->face, glyph_name));
}

// Nonzero `first` asks for the lowest character code of the font, zero for the highest.
int getFontCharRange(XeTeXLayoutEngine engine, int first) {
    Font* f = as_engine(engine)->font;
    return static_cast<int>(first ? f->first_char_code() : f->last_char_code());
}

char* getFontFilename(XeTeXLayoutEngine engine, uint32_t* index) {
    Font* f = as_engine(engine)->font;
    *index = f->face_index;
    // The caller owns this copy and must free it.
    return strdup(f->file_name.c_str());
}

} // extern "C"
