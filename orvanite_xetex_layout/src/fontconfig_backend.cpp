// Discovery of installed fonts through fontconfig: the font manager's
// backend on this platform. It answers the same questions as a system font
// catalogue would: fonts by display (full) name, family name or PostScript
// name, each with its file, face index and names; a match registers the
// whole family, so later lookups of its members need no new search.
//
// Two catalogues are asked, the system's first: the fonts fontconfig's own
// configuration knows, then the OpenType and TrueType fonts of the TeX data
// when the host has named their folder (ovxl_set_data_fonts). The data's
// catalogue is a configuration of its own over that folder, whose cache
// fontconfig keeps beside it, so that a lookup reads the cache instead of
// scanning the fonts. A font of the data is handed out by its file name
// alone: the engine reads it through its input providers, from the data,
// as it reads a font named by file.
#include "layout_internal.hpp"

#include <algorithm>
#include <set>

#include <fontconfig/fontconfig.h>

#include "orvanite/text.hpp"

namespace ovxl {

namespace {

FcConfig* system_config() {
    static FcConfig* c = [] {
        FcInit();
        return FcConfigGetCurrent();
    }();
    return c;
}

std::string xml_escaped(const std::string& text) {
    std::string out;
    for (char ch : text) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += ch;
        }
    }
    return out;
}

// A configuration that knows only the fonts in `dir`/files, with its cache
// in `dir`/cache: read from there when it is current, else made by
// scanning the fonts and written there (when the folder may be written).
FcConfig* make_data_config(const std::string& dir) {
    FcConfig* c = FcConfigCreate();
    if (!c) return nullptr;
    const std::string xml = "<?xml version=\"1.0\"?>\n<fontconfig><dir>" + xml_escaped(dir + "/files") +
                            "</dir><cachedir>" + xml_escaped(dir + "/cache") + "</cachedir></fontconfig>\n";
    if (!FcConfigParseAndLoadFromMemory(c, reinterpret_cast<const FcChar8*>(xml.c_str()), FcFalse) ||
        !FcConfigBuildFonts(c)) {
        FcConfigDestroy(c);
        return nullptr;
    }
    return c;
}

// The data's catalogue, made on its first use after the folder was named.
struct DataFonts {
    std::mutex mutex;
    std::string dir;
    FcConfig* config = nullptr;
    bool made = false;
};

DataFonts& data_fonts() {
    static DataFonts d;
    return d;
}

FcConfig* data_config() {
    DataFonts& d = data_fonts();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.made && !d.dir.empty()) d.config = make_data_config(d.dir);
    d.made = true;
    return d.config;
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

// Every scalable font of one catalogue whose `attribute` equals `text`.
std::vector<PlatformFont*> find_fonts_with_name(FcConfig* config, const std::string& text, const char* attribute) {
    std::vector<PlatformFont*> out;
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, attribute, reinterpret_cast<const FcChar8*>(text.c_str()));
    FcObjectSet* objects =
        FcObjectSetBuild(FC_FILE, FC_INDEX, FC_FAMILY, FC_STYLE, FC_FULLNAME, FC_POSTSCRIPT_NAME, FC_SCALABLE, nullptr);
    FcFontSet* set = config ? FcFontList(config, pattern, objects) : nullptr;
    const bool data = config != system_config();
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
            if (data) ref->path = ref->path.substr(ref->path.rfind('/') + 1);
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

    // Each kind of name is tried in the system's catalogue and then in the
    // data's, so that a system font keeps a name both have.
    void search_for_host_platform_fonts(FontMaps& maps, const std::string& name) override {
        FcConfig* catalogues[] = {system_config(), data_config()};
        auto find = [&](const std::string& text, const char* attribute) -> Found {
            for (FcConfig* c : catalogues) {
                if (!c) continue;
                auto fonts = find_fonts_with_name(c, text, attribute);
                if (!fonts.empty()) return {c, std::move(fonts)};
            }
            return {};
        };
        if (Found f = find(name, FC_FULLNAME); !f.fonts.empty()) return add_font_and_siblings(maps, f);
        if (auto hyphen = name.find('-'); hyphen != std::string::npos)
            if (Found f = find(name.substr(0, hyphen), FC_FAMILY); !f.fonts.empty()) return add_fonts(maps, f.fonts);
        if (Found f = find(name, FC_POSTSCRIPT_NAME); !f.fonts.empty()) return add_font_and_siblings(maps, f);
        if (Found f = find(name, FC_FAMILY); !f.fonts.empty()) add_fonts(maps, f.fonts);
    }

private:
    struct Found {
        FcConfig* config = nullptr;
        std::vector<PlatformFont*> fonts;
    };

    // fontconfig gives a font the style names of all its family names: the
    // heavier weights of a family that keeps its legacy families as well
    // (EB Garamond ExtraBold, Harano Aji Mincho Light) also call themselves
    // "Regular". Such a later name that another member has as its own first
    // one is left to that member, so that the family's "Regular" is the
    // regular face, whatever order the files come in.
    void add_fonts(FontMaps& maps, const std::vector<PlatformFont*>& fonts) {
        std::set<std::string> own;
        for (const PlatformFont* f : fonts)
            if (!f->style_names.empty()) own.insert(f->style_names.front());
        for (PlatformFont* f : fonts) {
            NameCollection names = read_names(f);
            if (names.style_names.size() > 1)
                names.style_names.erase(std::remove_if(names.style_names.begin() + 1, names.style_names.end(),
                                                       [&](const std::string& s) { return own.count(s) > 0; }),
                                        names.style_names.end());
            maps.add_to_maps(*this, f, names);
        }
    }

    // Registers the family of the first match, from the catalogue it came
    // from; the other matches are dropped (the family holds them).
    void add_font_and_siblings(FontMaps& maps, const Found& found) {
        PlatformFont* first = found.fonts.front();
        if (first->family_names.empty()) fatal("a matched font has no family name");
        std::string family = first->family_names.front();
        for (PlatformFont* m : found.fonts) release(m);
        add_fonts(maps, find_fonts_with_name(found.config, family, FC_FAMILY));
    }
};

} // namespace

std::unique_ptr<FontManagerBackend> make_platform_backend() { return std::make_unique<FontconfigBackend>(); }

} // namespace ovxl

void ovxl_set_data_fonts(const char* dir) {
    ovxl::DataFonts& d = ovxl::data_fonts();
    std::lock_guard<std::mutex> lock(d.mutex);
    std::string wanted = dir ? dir : "";
    if (wanted == d.dir) return;
    if (d.config) FcConfigDestroy(d.config);
    d.config = nullptr;
    d.made = false;
    d.dir = std::move(wanted);
}

bool ovxl_make_data_font_cache(const char* dir) {
    FcConfig* c = ovxl::make_data_config(dir);
    if (!c) return false;
    FcConfigDestroy(c);
    return true;
}
