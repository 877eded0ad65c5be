// The font family of the C interface: creating fonts, glyph-level queries,
// OpenType script/language/feature enumeration, and the process-wide
// glyph-box and protrusion-code caches (which outlive one TeX pass and are
// keyed by font key, so a later pass that carries the keys reuses what an
// earlier one measured; a pass keyed by font numbers starts them afresh).
#include "layout_internal.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <hb-ot.h>

#include "orvanite/text.hpp"

using namespace ovxl;

namespace {

// Turns the C callers' opaque handles into Font objects and answers from FreeType, HarfBuzz or a
// cache. Creation hands over a heap-allocated Font, which the caller gives back to deleteFont.
// Glyph queries go to the Font or, under the face's mutex, straight to FreeType. Scripts,
// languages and features are read by index from the GSUB and GPOS tables, with a count call to
// bound each index. The caches are function-local statics with their own mutexes and no tie to a
// Font, so deleting a font leaves their entries in place.
Font* as_font(XeTeXFont f) { return reinterpret_cast<Font*>(f); }

// The size is a 16.16 number read as unsigned: 655360 gives 10.0 points.
float fixed_to_points(int32_t size) { return static_cast<float>(static_cast<uint32_t>(size) / 65536.0); }

// The face is borrowed from the shaper font, so callers must not destroy it. A font made from a
// null path has no shaper font and ends the run here.
hb_face_t* face_for_enumeration(XeTeXFont font) {
    Font* f = as_font(font);
    if (!f->hb_font) fatal("the font has no shaper font");
    return hb_font_get_face(f->hb_font);
}

// With no output array HarfBuzz writes nothing and returns just the total.
unsigned script_count(hb_face_t* face, hb_tag_t table) {
    return hb_ot_layout_table_get_script_tags(face, table, 0, nullptr, nullptr);
}

// Picks the table that lists more scripts, GPOS on a tie: 5 in GSUB and 3 in GPOS gives GSUB, 4
// and 4 gives GPOS. The count and index functions must both choose through here, or their indexes
// would not match.
hb_tag_t script_table(hb_face_t* face) {
    return script_count(face, HB_OT_TAG_GPOS) < script_count(face, HB_OT_TAG_GSUB) ? HB_OT_TAG_GSUB : HB_OT_TAG_GPOS;
}

hb_tag_t other_table(hb_tag_t t) { return t == HB_OT_TAG_GSUB ? HB_OT_TAG_GPOS : HB_OT_TAG_GSUB; }

// The feature tags of a script and language in one table; false when the
// script or the language is not there.
bool features_of(hb_face_t* face, hb_tag_t table, uint32_t script, uint32_t language, std::vector<hb_tag_t>& out) {
    unsigned script_index = 0;
    // Both early returns leave `out` as it was, so a caller may look at it only after a true
    // result.
    if (!hb_ot_layout_table_find_script(face, table, script, &script_index)) return false;
    unsigned lang_index = HB_OT_LAYOUT_DEFAULT_LANGUAGE_INDEX;
    // Language 0 stands for the script's default language system and skips the lookup.
    if (language != 0 && !hb_ot_layout_script_select_language(face, table, script_index, 1, &language, &lang_index))
        return false;
    unsigned n = hb_ot_layout_language_get_feature_tags(face, table, script_index, lang_index, 0, nullptr, nullptr);
    out.resize(n);
    // On entry n is the room in `out`, on return the number of tags written, hence the second
    // resize.
    hb_ot_layout_language_get_feature_tags(face, table, script_index, lang_index, 0, &n, out.data());
    out.resize(n);
    return true;
}

// Must be held around every use of boxes(), which does no locking itself.
std::mutex& boxes_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::pair<uint16_t, uint16_t>, GlyphBBox>& boxes() {
    static std::map<std::pair<uint16_t, uint16_t>, GlyphBBox> t;
    return t;
}

// Codes for one side of the line, keyed by font key and character code; the mutex guards the map.
struct CpTable {
    std::mutex mutex;
    std::map<std::pair<int32_t, uint32_t>, int32_t> codes;
};
// Side 0 is left and 1 is right; another value ends the process, so there is no default table.
CpTable& cp_table(int32_t side) {
    static CpTable left, right;
    if (side == 0) return left;
    if (side == 1) return right;
    std::fprintf(stderr, "internal error: entered unreachable code\n");
    std::abort();
}

} // namespace

extern "C" {

XeTeXFont createFont(PlatformFontRef ref, int32_t point_size) {
    // The new font takes over one reference, so retain adds one first and the caller's own stays
    // valid.
    auto font = new_platform_font(retain(reinterpret_cast<PlatformFont*>(ref)), fixed_to_points(point_size));
    return reinterpret_cast<XeTeXFont>(font.release());
}

XeTeXFont createFontFromFile(const char* path, int index, int32_t point_size) {
    if (path && !orvanite::is_valid_utf8(path)) fatal("font file name is not UTF-8");
    // A null path gives a Font without a face, whereas a file that cannot be opened as a scalable
    // font gives a null handle.
    auto font = new_path_index(path, static_cast<uint32_t>(index), fixed_to_points(point_size));
    return reinterpret_cast<XeTeXFont>(font.release());
}

void deleteFont(XeTeXFont font) { delete as_font(font); }

// The result is a copy to be released with freeFontFilename. For a font without a path it is null
// and the index is not written.
char* getFileNameFromCTFont(PlatformFontRef ref, uint32_t* index) {
    if (!ref) fatal("getFileNameFromCTFont: no font");
    auto* p = reinterpret_cast<PlatformFont*>(ref);
    if (p->path.empty()) return nullptr;
    *index = p->index;
    return strdup(p->path.c_str());
}

void freeFontFilename(char* name) { std::free(name); }

double getDesignSize(XeTeXFont font) {
    Font* f = as_font(font);
    if (!f->hb_font) return 10.0;
    unsigned design = 0, sub = 0, start = 0, end = 0;
    hb_ot_name_id_t name_id;
    if (!hb_ot_layout_get_size_params(hb_font_get_face(f->hb_font), &design, &sub, &name_id, &start, &end)) return 10.0;
    // The size parameters count tenths of a point at 72 to the inch; TeX has 72.27. A stored 100
    // becomes 10.0375. Fonts without the data report 10.
    return design * 72.27 / 72.0 / 10.0;
}

uint32_t countGlyphs(XeTeXFont font) {
    Font* f = as_font(font);
    if (!f->face) return 0;
    std::lock_guard<std::mutex> lock(f->face->mutex);
    return static_cast<uint32_t>(f->face->face->num_glyphs);
}

float getGlyphWidth(XeTeXFont font, uint32_t gid) { return as_font(font)->glyph_width(gid); }

// The caller owns the returned copy and releases it with freeGlyphName; a glyph without a name
// gives null and length 0.
const char* getGlyphName(XeTeXFont font, uint16_t gid, int* len) {
    auto name = as_font(font)->glyph_name(gid);
    if (!name) {
        *len = 0;
        return nullptr;
    }
    *len = static_cast<int>(name->size());
    return strdup(name->c_str());
}

void freeGlyphName(char* name) { std::free(name); }

bool hasFontTable(XeTeXFont font, uint32_t tag) {
    Font* f = as_font(font);
    if (!f->face) return false;
    std::lock_guard<std::mutex> lock(f->face->mutex);
    FT_ULong length = 0;
    // A null buffer with length 0 asks only for the table's size, so nothing is loaded and success
    // means the table exists.
    return FT_Load_Sfnt_Table(f->face->face, tag, 0, nullptr, &length) == 0;
}

int32_t getSlant(XeTeXFont font) {
    double angle = as_font(font)->italic_angle;
    // Italic angles are negative for a forward lean, hence the minus. An angle of -12 has the
    // tangent 0.21256, which gives 13930 in 16.16.
    double slant = std::tan(-angle * M_PI / 180.0) * 65536.0 + 0.5;
    // A damaged post table's angle near 90 degrees has a slant that no
    // 16.16 number holds: it stops at the largest one.
    if (!(slant > -2147483647.0)) return slant != slant ? 0 : -2147483647;
    if (slant > 2147483647.0) return 2147483647;
    // The cast is defined only because the tests above have removed NaN and values outside the
    // 32-bit range.
    return static_cast<int32_t>(slant);
}

// Takes effect at the next layoutChars, but the position and advance getters read the flag too, so
// set it before shaping and leave it until the results are read.
void setFontLayoutDir(XeTeXFont font, int vertical) { as_font(font)->vertical = vertical != 0; }
float ovxl_font_get_point_size(XeTeXFont font) { return as_font(font)->point_size; }
float ovxl_font_points_to_units(XeTeXFont font, float points) { return as_font(font)->points_to_units(points); }
float ovxl_font_units_to_points(XeTeXFont font, float units) { return as_font(font)->units_to_points(units); }

unsigned int countScripts(XeTeXFont font) {
    hb_face_t* face = face_for_enumeration(font);
    return script_count(face, script_table(face));
}

uint32_t getIndScript(XeTeXFont font, unsigned int index) {
    hb_face_t* face = face_for_enumeration(font);
    hb_tag_t table = script_table(face);
    // An index past the end gives 0, which is also the answer for an empty table.
    if (index >= script_count(face, table)) return 0;
    hb_tag_t tag = 0;
    unsigned n = 1;
    hb_ot_layout_table_get_script_tags(face, table, index, &n, &tag);
    return n ? tag : 0;
}

unsigned int countLanguages(XeTeXFont font, uint32_t script) {
    hb_face_t* face = face_for_enumeration(font);
    hb_tag_t table = script_table(face);
    unsigned index = 0;
    if (!hb_ot_layout_table_find_script(face, table, script, &index)) return 0;
    unsigned n = hb_ot_layout_script_get_language_tags(face, table, index, 0, nullptr, nullptr);
    hb_tag_t other = other_table(table);
    if (index < script_count(face, other))
        n += hb_ot_layout_script_get_language_tags(face, other, index, 0, nullptr, nullptr);
    return n;
}

uint32_t getIndLanguage(XeTeXFont font, uint32_t script, unsigned int index) {
    hb_face_t* face = face_for_enumeration(font);
    hb_tag_t table = script_table(face);
    unsigned script_index = 0;
    if (!hb_ot_layout_table_find_script(face, table, script, &script_index)) return 0;
    for (hb_tag_t t : {table, other_table(table)}) {
        if (script_index >= script_count(face, t)) break;
        if (index < hb_ot_layout_script_get_language_tags(face, t, script_index, 0, nullptr, nullptr)) {
            hb_tag_t tag = 0;
            unsigned n = 1;
            hb_ot_layout_script_get_language_tags(face, t, script_index, index, &n, &tag);
            return n ? tag : 0;
        }
    }
    return 0;
}

unsigned int countFeatures(XeTeXFont font, uint32_t script, uint32_t language) {
    hb_face_t* face = face_for_enumeration(font);
    unsigned total = 0;
    std::vector<hb_tag_t> tags;
    // A feature present in both tables counts twice. getIndFeature walks the tables in this same
    // order, so the total bounds its index.
    for (hb_tag_t table : {HB_OT_TAG_GSUB, HB_OT_TAG_GPOS})
        if (features_of(face, table, script, language, tags)) total += static_cast<unsigned>(tags.size());
    return total;
}

uint32_t getIndFeature(XeTeXFont font, uint32_t script, uint32_t language, unsigned int index) {
    hb_face_t* face = face_for_enumeration(font);
    std::vector<hb_tag_t> tags;
    if (features_of(face, HB_OT_TAG_GSUB, script, language, tags)) {
        if (index < tags.size()) return tags[index];
        // Indexes run on from GSUB into GPOS: with 6 GSUB tags, index 8 becomes GPOS index 2. If
        // GSUB lacks the script or language, the index stays unchanged.
        index -= static_cast<unsigned>(tags.size());
    }
    if (features_of(face, HB_OT_TAG_GPOS, script, language, tags) && index < tags.size()) return tags[index];
    return 0;
}

void cacheGlyphBBox(uint16_t font_key, uint16_t gid, const GlyphBBox* bbox) {
    std::lock_guard<std::mutex> lock(boxes_mutex());
    // Stores a copy and replaces an earlier box under the same key.
    boxes()[{font_key, gid}] = *bbox;
}

int getCachedGlyphBBox(uint16_t font_key, uint16_t gid, GlyphBBox* bbox) {
    std::lock_guard<std::mutex> lock(boxes_mutex());
    auto it = boxes().find({font_key, gid});
    // On a miss the caller's box is left untouched.
    if (it == boxes().end()) return 0;
    *bbox = it->second;
    return 1;
}

int32_t get_cp_code(int32_t font_key, uint32_t code, int32_t side) {
    CpTable& t = cp_table(side);
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.codes.find({font_key, code});
    // An unset code reads as 0, the same as a stored 0, and asking does not add an entry.
    return it == t.codes.end() ? 0 : it->second;
}

void set_cp_code(int32_t font_key, uint32_t code, int32_t side, int32_t value) {
    CpTable& t = cp_table(side);
    std::lock_guard<std::mutex> lock(t.mutex);
    t.codes[{font_key, code}] = value;
}

// Each lock is released before the next is taken, so no two are held at once; another thread may
// therefore see some caches emptied and others not yet.
void ovxl_forget_keyed_caches(void) {
    {
        std::lock_guard<std::mutex> lock(boxes_mutex());
        boxes().clear();
    }
    for (int32_t side : {0, 1}) {
        CpTable& t = cp_table(side);
        std::lock_guard<std::mutex> lock(t.mutex);
        t.codes.clear();
    }
}

} // extern "C"
