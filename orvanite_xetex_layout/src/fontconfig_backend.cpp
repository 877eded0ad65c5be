// Discovery of installed fonts through fontconfig: the font manager's
// backend on this platform. It answers the same questions as a system font
// catalogue would: fonts by display (full) name, family name or PostScript
// name, each with its file, face index and names; a match registers the
// whole family, so later lookups of its members need no new search.
#include "layout_internal.hpp"

#include <algorithm>

#include <fontconfig/fontconfig.h>

#include "orvanite/text.hpp"

namespace ovxl {

namespace {

FcConfig* config() {
    static FcConfig* c = [] {
        FcInit();
        return FcConfigGetCurrent();
    }();
    return c;
}

std::vector<std::string> strings_of(FcPattern* p, const char* object) {
    std::vector<std::string> out;
    FcChar8* s = nullptr;
    for (int i = 0; FcPatternGetString(p, object, i, &s) == FcResultMatch; i++) {
        std::string v(reinterpret_cast<const char*>(s));
        if (!orvanite::is_valid_utf8(v)) continue;
        bool seen = false;
        for (const auto& o : out) seen = seen || o == v;
        if (!seen) out.push_back(v);
    }
    return out;
}

// Every scalable font whose `attribute` equals `text`.
std::vector<PlatformFont*> find_fonts_with_name(const std::string& text, const char* attribute) {
    std::vector<PlatformFont*> out;
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, attribute, reinterpret_cast<const FcChar8*>(text.c_str()));
    FcObjectSet* objects =
        FcObjectSetBuild(FC_FILE, FC_INDEX, FC_FAMILY, FC_STYLE, FC_FULLNAME, FC_POSTSCRIPT_NAME, FC_SCALABLE, nullptr);
    FcFontSet* set = FcFontList(config(), pattern, objects);
    if (set) {
        for (int i = 0; i < set->nfont; i++) {
            FcPattern* p = set->fonts[i];
            FcBool scalable = FcTrue;
            if (FcPatternGetBool(p, FC_SCALABLE, 0, &scalable) == FcResultMatch && !scalable) continue;
            FcChar8* file = nullptr;
            if (FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch) continue;
            int index = 0;
            FcPatternGetInteger(p, FC_INDEX, 0, &index);
            auto* ref = new PlatformFont;
            ref->path = reinterpret_cast<const char*>(file);
            ref->index = static_cast<uint32_t>(index & 0xFFFF); // the high bits select named instances
            auto ps = strings_of(p, FC_POSTSCRIPT_NAME);
            if (!ps.empty()) ref->postscript_name = ps.front();
            ref->family_names = strings_of(p, FC_FAMILY);
            ref->style_names = strings_of(p, FC_STYLE);
            ref->full_names = strings_of(p, FC_FULLNAME);
            out.push_back(ref);
        }
        FcFontSetDestroy(set);
    }
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    // Files in a stable order, so ties in the manager break the same way.
    std::sort(out.begin(), out.end(), [](const PlatformFont* a, const PlatformFont* b) {
        return a->path != b->path ? a->path < b->path : a->index < b->index;
    });
    return out;
}

class FontconfigBackend final : public FontManagerBackend {
public:
    std::string get_platform_font_desc(PlatformFont* ref) override {
        return ref->path.empty() ? std::string("[unknown]") : ref->path;
    }

    void get_op_size_rec_and_style_flags(FontInfo& info) override { base_get_op_size_rec_and_style_flags(info); }

    NameCollection read_names(PlatformFont* ref) override {
        NameCollection n;
        n.postscript_name = ref->postscript_name;
        if (!n.postscript_name) return n;
        n.full_names = ref->full_names;
        n.family_names = ref->family_names;
        n.style_names = ref->style_names;
        return n;
    }

    void search_for_host_platform_fonts(FontMaps& maps, const std::string& name) override {
        auto matches = find_fonts_with_name(name, FC_FULLNAME);
        if (!matches.empty()) {
            add_font_and_siblings(maps, matches);
            return;
        }
        if (auto hyphen = name.find('-'); hyphen != std::string::npos) {
            matches = find_fonts_with_name(name.substr(0, hyphen), FC_FAMILY);
            if (!matches.empty()) {
                add_fonts(maps, matches);
                return;
            }
        }
        matches = find_fonts_with_name(name, FC_POSTSCRIPT_NAME);
        if (!matches.empty()) {
            add_font_and_siblings(maps, matches);
            return;
        }
        matches = find_fonts_with_name(name, FC_FAMILY);
        if (!matches.empty()) add_fonts(maps, matches);
    }

private:
    void add_fonts(FontMaps& maps, const std::vector<PlatformFont*>& fonts) {
        for (PlatformFont* f : fonts) maps.add_to_maps(*this, f, read_names(f));
    }

    // Registers the family of the first match; the other matches are
    // dropped (the family holds them).
    void add_font_and_siblings(FontMaps& maps, const std::vector<PlatformFont*>& matches) {
        PlatformFont* first = matches.front();
        if (first->family_names.empty()) fatal("a matched font has no family name");
        std::string family = first->family_names.front();
        for (PlatformFont* m : matches) release(m);
        add_fonts(maps, find_fonts_with_name(family, FC_FAMILY));
    }
};

} // namespace

std::unique_ptr<FontManagerBackend> make_platform_backend() { return std::make_unique<FontconfigBackend>(); }

} // namespace ovxl
