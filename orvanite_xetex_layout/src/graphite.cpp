// Graphite features, their English labels and names, and the line-break
// opportunities graphite2 computes for a paragraph, over the graphite2 face
// that HarfBuzz keeps for a layout engine's font. A font without Graphite
// tables answers 0, -1, null or false.
#include "layout_internal.hpp"

#include <cstring>

#include <graphite2/Font.h>
#include <hb-graphite2.h>

using namespace ovxl;

namespace {

// Labels are asked for in this language. graphite2 takes the id by pointer and writes back the
// language it found, so each call passes a local copy, and a label may come back in another
// language.
constexpr uint16_t kEnglish = 1033;

LayoutEngine* as_engine(XeTeXLayoutEngine e) { return reinterpret_cast<LayoutEngine*>(e); }

// The graphite2 face belongs to the HarfBuzz face, so nothing here destroys it. It is null for a
// font without Graphite tables, and each caller tests for that.
gr_face* gr_face_of(LayoutEngine* e) {
    if (!e->font->hb_font) fatal("the font has no shaper font");
    return hb_graphite2_face_get_gr_face(hb_font_get_face(e->font->hb_font));
}

// Packs up to four characters of the language name into a tag, padding short names with spaces:
// "en" becomes 'e', 'n', ' ', ' '. Zero, for no language, makes graphite2 use the font's default
// feature values.
uint32_t language_tag(LayoutEngine* e) {
    const char* lang = hb_language_to_string(e->language);
    return lang ? hb_tag_from_string(lang, -1) : 0;
}

// Compares bytes as a prefix: "Lig" with len 3 matches the label "Ligatures", while a label
// shorter than len fails before memcmp could read past it. The callers have already refused a len
// below 1, which the unsigned cast would turn into a huge length. `index` counts only when `value`
// is true.
bool label_starts_with(const gr_feature_ref* ref, const char* name, int len, bool value, uint16_t index) {
    uint16_t lang = kEnglish;
    uint32_t label_len = 0;
    void* label = value ? gr_fref_value_label(ref, index, &lang, gr_utf8, &label_len)
                        : gr_fref_label(ref, &lang, gr_utf8, &label_len);
    if (!label) return false;
    bool match = label_len >= static_cast<uint32_t>(len) && std::memcmp(label, name, static_cast<size_t>(len)) == 0;
    gr_label_destroy(label);
    return match;
}

bool has_label(const gr_feature_ref* ref, bool value, uint16_t index) {
    uint16_t lang = kEnglish;
    uint32_t len = 0;
    void* label =
        value ? gr_fref_value_label(ref, index, &lang, gr_utf8, &len) : gr_fref_label(ref, &lang, gr_utf8, &len);
    if (!label) return false;
    gr_label_destroy(label);
    return true;
}

} // namespace

extern "C" {

uint32_t countGraphiteFeatures(XeTeXLayoutEngine engine) {
    gr_face* face = gr_face_of(as_engine(engine));
    return face ? gr_face_n_fref(face) : 0;
}

uint32_t getGraphiteFeatureCode(XeTeXLayoutEngine engine, uint32_t index) {
    gr_face* face = gr_face_of(as_engine(engine));
    // graphite2 takes a 16-bit index; without the range test 65536 would wrap to 0 and answer with
    // the first feature.
    if (!face || index > 0xFFFF) return 0;
    const gr_feature_ref* ref = gr_face_fref(face, static_cast<uint16_t>(index));
    return ref ? gr_fref_id(ref) : 0;
}

uint32_t countGraphiteFeatureSettings(XeTeXLayoutEngine engine, uint32_t feature) {
    gr_face* face = gr_face_of(as_engine(engine));
    const gr_feature_ref* ref = face ? gr_face_find_fref(face, feature) : nullptr;
    return ref ? gr_fref_n_values(ref) : 0;
}

uint32_t getGraphiteFeatureSettingCode(XeTeXLayoutEngine engine, uint32_t feature, uint32_t index) {
    gr_face* face = gr_face_of(as_engine(engine));
    const gr_feature_ref* ref = face ? gr_face_find_fref(face, feature) : nullptr;
    if (!ref || index >= gr_fref_n_values(ref)) return 0;
    // Setting values are signed 16-bit. Widening through int32_t keeps the sign, so -1 becomes
    // 0xFFFFFFFF, the form getGraphiteFeatureSettingLabel compares with.
    return static_cast<uint32_t>(static_cast<int32_t>(gr_fref_value(ref, static_cast<uint16_t>(index))));
}

uint32_t getGraphiteFeatureDefaultSetting(XeTeXLayoutEngine engine, uint32_t feature) {
    LayoutEngine* e = as_engine(engine);
    gr_face* face = gr_face_of(e);
    const gr_feature_ref* ref = face ? gr_face_find_fref(face, feature) : nullptr;
    if (!ref) return 0;
    gr_feature_val* values = gr_face_featureval_for_lang(face, language_tag(e));
    // graphite2 returns the value unsigned; reading it as int16_t first turns 0xFFFF into -1, so
    // the default has the same form as the codes from getGraphiteFeatureSettingCode.
    auto v = static_cast<int16_t>(gr_fref_feature_value(ref, values));
    gr_featureval_destroy(values);
    return static_cast<uint32_t>(static_cast<int32_t>(v));
}

char* getGraphiteFeatureLabel(XeTeXLayoutEngine engine, uint32_t feature) {
    gr_face* face = gr_face_of(as_engine(engine));
    const gr_feature_ref* ref = face ? gr_face_find_fref(face, feature) : nullptr;
    if (!ref) return nullptr;
    uint16_t lang = kEnglish;
    uint32_t len = 0;
    // graphite2 allocates the label and it passes to the caller, to be given back with
    // gr_label_destroy.
    return static_cast<char*>(gr_fref_label(ref, &lang, gr_utf8, &len));
}

char* getGraphiteFeatureSettingLabel(XeTeXLayoutEngine engine, uint32_t feature, uint32_t setting) {
    gr_face* face = gr_face_of(as_engine(engine));
    const gr_feature_ref* ref = face ? gr_face_find_fref(face, feature) : nullptr;
    if (!ref) return nullptr;
    // `setting` is a value, not a position, while graphite2 finds the label by position, so the
    // values are searched for it first.
    for (uint16_t i = 0; i < gr_fref_n_values(ref); i++) {
        if (static_cast<uint32_t>(static_cast<int32_t>(gr_fref_value(ref, i))) != setting) continue;
        uint16_t lang = kEnglish;
        uint32_t len = 0;
        return static_cast<char*>(gr_fref_value_label(ref, i, &lang, gr_utf8, &len));
    }
    return nullptr;
}

long findGraphiteFeatureNamed(XeTeXLayoutEngine engine, const char* name, int namelength) {
    gr_face* face = gr_face_of(as_engine(engine));
    if (!face || !name || namelength < 1) return -1;
    // The name may also be a feature's tag; only its first four characters count here.
    uint32_t tag = hb_tag_from_string(name, namelength);
    for (uint16_t i = 0;; i++) {
        const gr_feature_ref* ref = gr_face_fref(face, i);
        // The scan stops past the last feature, where the reference is null, or at the first
        // feature without a label; later ones are not reached, even by tag.
        if (!ref || !has_label(ref, false, 0)) return -1;
        if (label_starts_with(ref, name, namelength, false, 0) || gr_fref_id(ref) == tag)
            return static_cast<long>(gr_fref_id(ref));
    }
}

long findGraphiteFeatureSettingNamed(XeTeXLayoutEngine engine, uint32_t feature, const char* name, int namelength) {
    gr_face* face = gr_face_of(as_engine(engine));
    if (!face || !name || namelength < 1) return -1;
    const gr_feature_ref* ref = gr_face_find_fref(face, feature);
    if (!ref) return -1;
    for (uint16_t i = 0; i < gr_fref_n_values(ref); i++) {
        if (!has_label(ref, true, i)) return -1;
        if (label_starts_with(ref, name, namelength, true, i)) return static_cast<long>(gr_fref_value(ref, i));
    }
    return -1;
}

// Parses "feature=setting" in [s, e). For " Alt=On" the leading blank is skipped, "Alt" is looked
// up as the feature and "On" among its settings. Blanks before the '=' stay part of the feature
// name.
bool findGraphiteFeature(XeTeXLayoutEngine engine, const char* s, const char* e, long* f, long* v) {
    *f = 0;
    *v = 0;
    while (s < e && (*s == ' ' || *s == '\t')) s++;
    if (s == e) return false;
    const char* cp = s;
    while (cp < e && *cp != '=') cp++;
    long feature = findGraphiteFeatureNamed(engine, s, static_cast<int>(cp - s));
    if (feature == -1) return false;
    *f = feature;
    // Without a '=' the answer is false, but *f already holds the feature found.
    if (cp == e) return false;
    cp++;
    while (cp < e && (*cp == ' ' || *cp == '\t')) cp++;
    if (cp == e) return false;
    *v = findGraphiteFeatureSettingNamed(engine, static_cast<uint32_t>(feature), cp, static_cast<int>(e - cp));
    return *v != -1;
}

bool initGraphiteBreaking(XeTeXLayoutEngine engine, const uint16_t* txt_ptr, unsigned int txt_len) {
    LayoutEngine* e = as_engine(engine);
    // The slots live inside the segment, so the cursor is cleared together with it; a failure
    // below then leaves findNextGraphiteBreak answering -1.
    if (e->gr_seg) {
        gr_seg_destroy(e->gr_seg);
        e->gr_seg = nullptr;
        e->gr_slot_cur = nullptr;
    }
    gr_face* face = gr_face_of(e);
    if (!face) return false;
    gr_font* font = gr_make_font(hb_font_get_ptem(e->font->hb_font), face);
    if (!font) return false;
    gr_feature_val* values = gr_face_featureval_for_lang(face, language_tag(e));
    // Applied from last to first, so that a feature listed twice keeps its
    // first setting.
    for (auto it = e->features.rbegin(); it != e->features.rend(); ++it)
        if (const gr_feature_ref* ref = gr_face_find_fref(face, it->tag))
            gr_fref_set_feature_value(ref, static_cast<uint16_t>(it->value), values);
    e->gr_seg = gr_make_seg(font, face, e->script, values, gr_utf16, txt_ptr, txt_len, 0);
    // Released before the segment is tested, so a failed gr_make_seg leaks neither the values nor
    // the font.
    gr_featureval_destroy(values);
    gr_font_destroy(font);
    if (!e->gr_seg) return false;
    e->gr_slot_cur = gr_seg_first_slot(e->gr_seg);
    e->gr_text_len = txt_len;
    return true;
}

// Each call resumes from the cursor the previous one left, so initGraphiteBreaking must have
// succeeded first. Once the cursor is on the last slot the answer is -1.
int findNextGraphiteBreak(XeTeXLayoutEngine engine) {
    LayoutEngine* e = as_engine(engine);
    if (!e->gr_seg || !e->gr_slot_cur) return -1;
    const gr_slot* last = gr_seg_last_slot(e->gr_seg);
    if (e->gr_slot_cur == last) return -1;
    for (const gr_slot* s = gr_slot_next_in_segment(e->gr_slot_cur); s; s = gr_slot_next_in_segment(s)) {
        const gr_char_info* ci = gr_seg_cinfo(e->gr_seg, gr_slot_index(s));
        int weight = gr_cinfo_break_weight(ci);
        // A negative weight allows a break before the character, a positive one after it: with
        // base 7, weight -10 gives 7 and weight 10 gives 8. Zero and weights beyond 15 either way
        // are passed over; graphite2 uses those larger ones for breaks inside words.
        if (weight >= -15 && weight <= -1) {
            e->gr_slot_cur = s;
            if (gr_cinfo_base(ci) != static_cast<size_t>(-1)) return static_cast<int>(gr_cinfo_base(ci));
        } else if (weight >= 1 && weight <= 15) {
            // No slot follows the last one, so the cursor is parked on it and the next call ends
            // the iteration.
            if (s == last) {
                e->gr_slot_cur = last;
                return static_cast<int>(gr_cinfo_base(ci) + 1);
            }
            e->gr_slot_cur = gr_slot_next_in_segment(s);
            if (gr_cinfo_base(ci) + 1 != static_cast<size_t>(-1)) return static_cast<int>(gr_cinfo_base(ci) + 1);
        }
    }
    // With no break left, the end of the text is reported once as the final one.
    e->gr_slot_cur = last;
    return static_cast<int>(e->gr_text_len);
}

} // extern "C"
