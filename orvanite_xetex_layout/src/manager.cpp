// The font manager: turns the name of an installed font, as a TeX font
// specification writes it, into a font reference, applying the
// specification's style and size qualifiers. It asks its discovery backend
// to search the system only for names its maps cannot answer, and chooses
// among a family's members by weight, width, slant, style flags and
// optical-size ranges. One manager per thread, dropped at the end of every
// engine run.
#include "layout_internal.hpp"
#include "face_choice.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <hb-ot.h>
#include FT_TRUETYPE_TABLES_H

namespace ovxl {

namespace {

// Each thread gets its own instance, created on first use by acquire_font_manager and freed by
// destroy_font_manager. The maps inside it hold font references, so its lifetime decides how long
// those references are kept.
thread_local std::unique_ptr<FontManager> t_manager;

// Distance between two faces for picking the nearest one. Width differences under 10 are scaled by
// 50 so that width classes count beside weights: 400/5 against 700/5 gives 300, and 400/5 against
// 400/3 gives 100.
int weight_width_diff(const FontInfo& a, const FontInfo& b) {
    // With neither weight nor width on the first face, only the bold flags can be compared: equal
    // flags give 0, differing ones 10000.
    if (a.weight == 0 && a.width == 0) return a.bold == b.bold ? 0 : 10000;
    int w = std::abs(static_cast<int>(a.width) - static_cast<int>(b.width));
    if (w < 10) w *= 50;
    return (std::abs(static_cast<int>(a.weight) - static_cast<int>(b.weight)) + w) % 65536;
}

} // namespace

// Returns the index of the face nearest to upright, weight 400, width 5. An oblique 400 face
// scores 1,000,000 and an upright 700 face 30,000, so the upright bold wins. An empty list yields
// 0, so callers must pass at least one face before indexing with the result.
std::size_t plain_face(const std::vector<FaceStyle>& faces) {
    auto distance = [](const FaceStyle& f) {
        // A weight of 0 means the font gave no weight class, so the bold flag stands in for it; a
        // width of 0 likewise counts as the normal 5.
        const int weight = f.weight != 0 ? f.weight : (f.bold ? 700 : 400);
        const int width = f.width != 0 ? f.width : 5;
        const int slanted = f.italic || f.slant != 0 ? 1 : 0;
        // Slant outweighs any weight, weight any width.
        return slanted * 1'000'000 + std::abs(weight - 400) * 100 + std::abs(width - 5);
    };
    std::size_t best = 0;
    // The strict comparison keeps the earlier face on a tie, so registration order decides between
    // equals.
    for (std::size_t i = 1; i < faces.size(); i++)
        if (distance(faces[i]) < distance(faces[best])) best = i;
    return best;
}

// Marks the manager busy until release_font_manager clears the flag. A callback that runs while it
// is held must not call an exported function that acquires it again, since that ends in the fatal
// error below.
FontManager& acquire_font_manager() {
    if (!t_manager) {
        t_manager = std::make_unique<FontManager>();
        t_manager->backend = make_platform_backend();
    }
    if (t_manager->busy) fatal("the font manager was used from inside its own operation");
    t_manager->busy = true;
    return *t_manager;
}

void release_font_manager() {
    if (t_manager) t_manager->busy = false;
}

// Fills the size and style fields of a record by opening its font briefly at 10 points. If the
// font can't be opened, the record keeps the values it came with.
void base_get_op_size_rec_and_style_flags(FontInfo& info) {
    auto font = new_platform_font(retain(info.ref), 10.0f);
    if (!font) return;
    if (font->hb_font) {
        hb_face_t* face = hb_font_get_face(font->hb_font);
        unsigned design = 0, sub_id = 0, start = 0, end = 0;
        hb_ot_name_id_t name_id = 0;
        if (hb_ot_layout_get_size_params(face, &design, &sub_id, &name_id, &start, &end)) {
            // The OpenType size feature counts tenths of a 1/72 inch point, while TeX has 72.27
            // points to the inch. A stored 100 becomes 10 * 72.27 / 72 = 10.0375.
            info.design_size = design * 72.27 / 72.0 / 10.0;
            // Four zeros mean the font states a design size but no range, so the subfamily id
            // stays unset and find_font does no optical-size selection from this face.
            if (sub_id != 0 || name_id != 0 || start != 0 || end != 0) {
                info.subfamily_id = sub_id;
                info.subfamily_name_id = name_id;
                info.min_size = start * 72.27 / 72.0 / 10.0;
                info.max_size = end * 72.27 / 72.0 / 10.0;
            }
        }
    }
    // FreeType faces must not be used from two threads at once, so the table reads below happen
    // under the face's mutex.
    std::lock_guard<std::mutex> lock(font->face->mutex);
    FT_Face f = font->face->face;
    // FreeType reports an absent OS/2 table with version 0xFFFF, so the pointer alone does not
    // show that the values are real.
    if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(f, FT_SFNT_OS2)); os2 && os2->version != 0xFFFF) {
        info.weight = os2->usWeightClass;
        info.width = os2->usWidthClass;
        info.regular = (os2->fsSelection >> 6) & 1;
        info.bold = (os2->fsSelection >> 5) & 1;
        info.italic = os2->fsSelection & 1;
    }
    // The head table can only add bold or italic here; a clear bit leaves what OS/2 said.
    if (auto* head = static_cast<TT_Header*>(FT_Get_Sfnt_Table(f, FT_SFNT_HEAD))) {
        if (head->Mac_Style & 1) info.bold = true;
        if (head->Mac_Style & 2) info.italic = true;
    }
    if (auto* post = static_cast<TT_Postscript*>(FT_Get_Sfnt_Table(f, FT_SFNT_POST))) {
        // italicAngle is 16.16 fixed point, in degrees counter-clockwise, so a right-leaning face
        // has a negative angle. The slant is 1000 times the tangent of the lean: -12 degrees gives
        // 212. Clamping keeps near-vertical tangents within int16_t.
        double angle = post->italicAngle / 65536.0;
        double s = 1000.0 * std::tan(-angle * M_PI / 180.0);
        s = std::trunc(s);
        info.slant = static_cast<int16_t>(std::clamp(s, -32768.0, 32767.0));
    }
}

// Gives back the one reference per record that add_to_maps took over.
FontMaps::~FontMaps() {
    for (FontInfo& f : fonts) release(f.ref);
}

// Takes ownership of the caller's reference: it is either stored in a new record or released on
// the early returns. The caller must not release it again.
void FontMaps::add_to_maps(FontManagerBackend& backend, PlatformFont* ref, const NameCollection& names) {
    if (platform.count(ref)) {
        release(ref);
        return;
    }
    // The PostScript name identifies a font, so one without it can't be registered, and of two
    // fonts sharing it the first registered stays.
    if (!names.postscript_name || postscript_names.count(*names.postscript_name)) {
        release(ref);
        return;
    }
    FontInfo info;
    info.postscript_name = *names.postscript_name;
    // The fallback fills only the record. A font with no family name gets no entry in family_names
    // and no parent, so the style qualifiers can't move away from it.
    info.family_name = names.family_names.empty() ? info.postscript_name : names.family_names.front();
    info.style_name = names.style_names.empty() ? std::string() : names.style_names.front();
    info.ref = ref;
    // Has to run before the family loop, because the family's weight, width and slant bounds are
    // built from the values it fills in.
    backend.get_op_size_rec_and_style_flags(info);
    std::size_t n = fonts.size();
    if (!names.full_names.empty()) info.full_name = names.full_names.front();
    fonts.push_back(std::move(info));
    postscript_names[*names.postscript_name] = n;
    platform[ref] = n;
    // The reference is taken after push_back, which may move the vector's storage. It stays valid
    // below because nothing else is added to fonts.
    FontInfo& f = fonts[n];
    for (const auto& family : names.family_names) {
        std::size_t fam;
        if (auto it = family_names.find(family); it != family_names.end()) {
            fam = it->second;
            FamilyInfo& F = families[fam];
            // The bounds can only widen. find_font compares them to tell whether a family has a
            // heavier or more slanted member at all.
            F.min_weight = std::min(F.min_weight, f.weight);
            F.max_weight = std::max(F.max_weight, f.weight);
            F.min_width = std::min(F.min_width, f.width);
            F.max_width = std::max(F.max_width, f.width);
            F.min_slant = std::min(F.min_slant, f.slant);
            F.max_slant = std::max(F.max_slant, f.slant);
        } else {
            fam = families.size();
            FamilyInfo F;
            F.min_weight = F.max_weight = f.weight;
            F.min_width = F.max_width = f.width;
            F.min_slant = F.max_slant = f.slant;
            families.push_back(std::move(F));
            family_names[family] = fam;
        }
        // The first family name listed becomes the parent, the family in which find_font later
        // looks for bold, italic and optical-size relatives.
        if (!f.parent) f.parent = fam;
        // try_emplace keeps the first font registered under a style name, so a later font with the
        // same style does not replace it in the family.
        for (const auto& style : names.style_names) families[fam].styles.try_emplace(style, n);
    }
    // Several fonts may share a full name, so each is kept, and find_font chooses among them with
    // plain_face.
    for (const auto& full : names.full_names) full_names[full].push_back(n);
}

// Returns the member with the smallest sum of weight, width and slant differences, or nothing for
// a family without styles. Slants are compared by magnitude and count double: for a wanted
// 400/5/212, a 700/5/0 face scores 300 + 0 + 424 = 724. The first in map order wins a tie.
std::optional<std::size_t> FontManager::best_match_from_family(std::size_t family, int weight, int width, int slant) {
    std::optional<std::size_t> best;
    int best_d = INT_MAX;
    for (const auto& [style, idx] : maps.families[family].styles) {
        const FontInfo& f = maps.fonts[idx];
        int w = std::abs(static_cast<int>(f.width) - width);
        if (w < 10) w *= 200;
        int d = std::abs(static_cast<int>(f.weight) - weight) + w +
                2 * std::abs(std::abs(static_cast<int>(f.slant)) - std::abs(slant));
        if (!best || d < best_d) {
            best = idx;
            best_d = d;
        }
    }
    return best;
}

// Finds a base font by name, then moves within its family for the qualifiers in variant, italic
// first, then bold, then optical size. Returns a new reference the caller must release, or null
// for an unknown name.
PlatformFont* FontManager::find_font(const char* name_c, char* variant, double point_size) {
    // 0xA0000 is 10 points in 16.16 fixed point. It remains in place when no font is found or the
    // font states no design size.
    loaded_design_size = 0xA0000;
    std::string name(name_c ? name_c : "");
    // Fonts are held as indexes rather than pointers, since a search may append to maps.fonts and
    // move its storage.
    std::optional<std::size_t> found;
    double d = 10;
    auto design_of = [&](std::size_t i) { return maps.fonts[i].design_size == 0 ? 10.0 : maps.fonts[i].design_size; };
    // The first pass uses only what is already registered; the second runs after the backend has
    // searched. Each pass tries the full name, then family and style around the first hyphen, then
    // the PostScript name, then the bare family.
    for (int pass = 0; pass < 2 && !found; pass++) {
        if (pass == 1) backend->search_for_host_platform_fonts(maps, name);
        if (auto it = maps.full_names.find(name); it != maps.full_names.end()) {
            std::vector<FaceStyle> faces;
            for (std::size_t i : it->second) {
                const FontInfo& f = maps.fonts[i];
                faces.push_back({f.weight, f.width, f.slant, f.bold, f.italic});
            }
            found = it->second[plain_face(faces)];
            d = design_of(*found);
            break;
        }
        if (auto hyphen = name.find('-'); hyphen != std::string::npos) {
            if (auto fam = maps.family_names.find(name.substr(0, hyphen)); fam != maps.family_names.end()) {
                auto& styles = maps.families[fam->second].styles;
                if (auto st = styles.find(name.substr(hyphen + 1)); st != styles.end()) {
                    found = st->second;
                    d = design_of(*found);
                    break;
                }
            }
        }
        if (auto it = maps.postscript_names.find(name); it != maps.postscript_names.end()) {
            found = it->second;
            d = design_of(*found);
            break;
        }
        if (auto fam = maps.family_names.find(name); fam != maps.family_names.end()) {
            auto& styles = maps.families[fam->second].styles;
            int regular_count = 0;
            std::optional<std::size_t> first_regular;
            for (const auto& [style, idx] : styles)
                if (maps.fonts[idx].regular) {
                    if (!first_regular) first_regular = idx;
                    regular_count++;
                }
            // A single face flagged regular is taken directly. With none or several, the usual
            // style names decide first, then the first flagged face, then the nearest match.
            if (regular_count <= 1 && first_regular) {
                found = first_regular;
            } else {
                for (const char* s : {"Regular", "Plain", "Normal", "Roman"})
                    if (auto st = styles.find(s); st != styles.end()) {
                        found = st->second;
                        break;
                    }
                if (!found) found = first_regular;
                if (!found) found = best_match_from_family(fam->second, 80, 100, 0);
            }
            d = 10;
        }
    }
    // A failed lookup leaves variant and req_engine as they were, because both are touched only
    // below this point.
    if (!found) return nullptr;

    req_engine = 0;
    bool want_bold = false, want_italic = false;
    double size = point_size;
    if (variant) {
        const char* cp = variant;
        // Qualifiers are separated by slashes, and unrecognised text is skipped up to the next
        // slash. For \"B/OT\" the first round sets want_bold and the second sets req_engine to
        // 'O'.
        while (*cp) {
            if (std::strlen(cp) >= 3 && std::strncmp(cp, "AAT", 3) == 0) req_engine = 'A';
            else if (std::strlen(cp) >= 3 && std::strncmp(cp, "ICU", 3) == 0) req_engine = 'O';
            else if (std::strncmp(cp, "OT", 2) == 0) req_engine = 'O';
            else if (std::strncmp(cp, "GR", 2) == 0) req_engine = 'G';
            else if (*cp == 'S') {
                cp++;
                if (*cp == '=') cp++;
                // The S qualifier replaces the size passed in. \"S=12.5\" reads 12, then adds 5 /
                // 10. Without digits the size is 0, which turns off the optical-size choice
                // further down.
                size = 0;
                while (*cp >= '0' && *cp <= '9') size = size * 10 + (*cp++ - '0');
                if (*cp == '.') {
                    double dec = 1.0;
                    cp++;
                    while (*cp >= '0' && *cp <= '9') {
                        dec *= 10;
                        size += (*cp++ - '0') / dec;
                    }
                }
            } else {
                for (;;) {
                    if (*cp == 'B') want_bold = true;
                    else if (*cp == 'I') want_italic = true;
                    else break;
                    cp++;
                }
            }
            while (*cp && *cp != '/') cp++;
            if (*cp == '/') cp++;
        }
        // Empties the caller's buffer to show the qualifiers were consumed, so variant must point
        // to writable memory.
        variant[0] = '\0';
    }

    std::size_t chosen = *found;
    const FontInfo& start = maps.fonts[chosen];
    if (start.parent) {
        FamilyInfo& F = maps.families[*start.parent];
        if (want_italic) {
            const FontInfo& f = maps.fonts[chosen];
            std::size_t best = chosen;
            // Tries the most slanted end of the family first, then the least slanted if that
            // changed nothing. Starting from a face that is already the most slanted, the second
            // attempt leads towards an upright one.
            if (f.slant < F.max_slant)
                if (auto m = best_match_from_family(*start.parent, f.weight, f.width, F.max_slant)) best = *m;
            if (best == chosen && F.min_slant < f.slant)
                if (auto m = best_match_from_family(*start.parent, f.weight, f.width, F.min_slant)) best = *m;
            // When the family has a single weight value, weight can't keep bold and non-bold
            // apart, so the flags are used to stay on the starting face's side.
            if (F.min_weight == F.max_weight && maps.fonts[best].bold != f.bold)
                for (const auto& [style, idx] : F.styles)
                    if (maps.fonts[idx].bold == f.bold && maps.fonts[idx].italic != f.italic) {
                        best = idx;
                        break;
                    }
            // Slant values did not help, so the italic flag decides: candidates are the faces
            // whose flag differs from the starting one, nearest in weight and width when the
            // family has several weights.
            if (best == chosen) {
                std::optional<std::size_t> pick;
                int pick_d = INT_MAX;
                for (const auto& [style, idx] : F.styles) {
                    const FontInfo& g = maps.fonts[idx];
                    if (g.italic == f.italic) continue;
                    if (F.min_weight == F.max_weight) {
                        if (g.bold == f.bold) {
                            pick = idx;
                            break;
                        }
                    } else {
                        int dd = weight_width_diff(g, f);
                        if (!pick || dd < pick_d) {
                            pick = idx;
                            pick_d = dd;
                        }
                    }
                }
                if (pick) best = *pick;
            }
            chosen = best;
        }
        if (want_bold) {
            const FontInfo& c = maps.fonts[chosen];
            bool done = false;
            if (c.weight < F.max_weight) {
                std::size_t cand = chosen;
                // Aims just past half the family's weight range above the current face. In a 400
                // to 700 family, 400 + 150 + 1 = 551 is 149 from bold and 151 from regular;
                // without the extra 1 the two would tie.
                if (auto m = best_match_from_family(*start.parent, c.weight + (F.max_weight - F.min_weight) / 2 + 1,
                                                    c.width, c.slant))
                    cand = *m;
                // If slant is the same across the family it can't separate italic from upright, so
                // the nearest face to the candidate with the same italic flag is taken instead.
                if (F.min_slant == F.max_slant) {
                    std::optional<std::size_t> pick;
                    int pick_d = INT_MAX;
                    for (const auto& [style, idx] : F.styles) {
                        if (maps.fonts[idx].italic != c.italic) continue;
                        int dd = weight_width_diff(maps.fonts[idx], maps.fonts[cand]);
                        if (!pick || dd < pick_d) {
                            pick = idx;
                            pick_d = dd;
                        }
                    }
                    if (pick) cand = *pick;
                }
                if (cand != chosen) {
                    chosen = cand;
                    done = true;
                }
            }
            // Reached when weights gave no other face; a face flagged bold with the same italic
            // flag is then enough.
            if (!done && !c.bold)
                for (const auto& [style, idx] : F.styles)
                    if (maps.fonts[idx].italic == c.italic && maps.fonts[idx].bold) {
                        chosen = idx;
                        break;
                    }
        }
        // A negative size means none was requested, so the design size of the font first found is
        // used, or 10 after a bare family lookup.
        double want = size < 0 ? d : size;
        const FontInfo& f = maps.fonts[chosen];
        if (want > 0 && f.subfamily_id != 0) {
            // Zero or less means the size lies within the face's range. For a range of 8 to 10 and
            // a wanted 12 the result is max(-4, 2) = 2, the distance outside it.
            auto mismatch = [&](const FontInfo& g) { return std::max(g.min_size - want, want - g.max_size); };
            double best_m = mismatch(f);
            if (best_m > 0) {
                for (const auto& [style, idx] : F.styles) {
                    const FontInfo& g = maps.fonts[idx];
                    // Only faces with the same subfamily id are optical sizes of one design;
                    // crossing ids could undo the bold or italic choice just made.
                    if (g.subfamily_id != f.subfamily_id) continue;
                    double m = mismatch(g);
                    if (m < best_m) {
                        best_m = m;
                        chosen = idx;
                    }
                    if (best_m <= 0) break;
                }
            }
        }
    }
    const FontInfo& result = maps.fonts[chosen];
    // Converts points to 16.16 fixed point with rounding: 12 points become 786432.
    if (result.design_size != 0) loaded_design_size = static_cast<uint32_t>(result.design_size * 65536.0 + 0.5);
    return retain(result.ref);
}

// Accepts only fonts this manager has registered; another reference is a fatal error. The
// PostScript name stands in when no full name was recorded.
const std::string& FontManager::get_full_name(PlatformFont* ref) {
    auto it = maps.platform.find(ref);
    if (it == maps.platform.end()) fatal("internal error 2 in FontManager");
    const FontInfo& f = maps.fonts[it->second];
    return f.full_name ? *f.full_name : f.postscript_name;
}

} // namespace ovxl

using namespace ovxl;

extern "C" {

// Frees the calling thread's manager with its maps and their references. The next use starts with
// empty maps and a new backend.
void destroy_font_manager(void) { t_manager.reset(); }

PlatformFontRef findFontByName(const char* name, char* variant, double size) {
    return reinterpret_cast<PlatformFontRef>(
        with_font_manager([&](FontManager& m) { return m.find_font(name, variant, size); }));
}

// The text belongs to the manager's record. Copy it if it is needed after another font search or
// after destroy_font_manager.
const char* getFullName(PlatformFontRef ref) {
    if (!ref) return nullptr;
    auto* p = retain(reinterpret_cast<PlatformFont*>(ref));
    const char* name = with_font_manager([&](FontManager& m) { return m.get_full_name(p).c_str(); });
    release(p);
    return name;
}

const char* ovxl_platfont_get_desc(PlatformFontRef ref) {
    if (!ref) return nullptr;
    // Holds the returned text after the manager is released. The next call on the same thread
    // overwrites it.
    static thread_local std::string desc;
    auto* p = retain(reinterpret_cast<PlatformFont*>(ref));
    desc = with_font_manager([&](FontManager& m) { return m.backend->get_platform_font_desc(p); });
    release(p);
    return desc.c_str();
}

void ovxl_platfont_release(PlatformFontRef ref) { release(reinterpret_cast<PlatformFont*>(ref)); }

char getReqEngine(void) {
    return with_font_manager([](FontManager& m) { return m.req_engine; });
}

void setReqEngine(char engine) {
    if (engine != 0 && engine != 'A' && engine != 'G' && engine != 'O')
        fatal("invalid requested engine %d", static_cast<int>(engine));
    with_font_manager([&](FontManager& m) {
        m.req_engine = engine;
        return 0;
    });
}

// The value is 16.16 fixed point and describes the latest find_font call, unless
// set_loaded_font_design_size replaced it since.
int32_t get_loaded_font_design_size(void) {
    return static_cast<int32_t>(with_font_manager([](FontManager& m) { return m.loaded_design_size; }));
}

void set_loaded_font_design_size(int32_t value) {
    with_font_manager([&](FontManager& m) {
        m.loaded_design_size = static_cast<uint32_t>(value);
        return 0;
    });
}

} // extern "C"
