/* Questions the interpreter and the typesetting stages ask of native fonts:
 * font-wide metrics at load time, per-character width, height, depth and
 * italic correction, glyph bounds and names, the character-to-glyph maps,
 * and the OpenType and Graphite queries of the \XeTeX... primitives. Fonts
 * asking for the platform (AAT) renderer are OpenType fonts here, so the
 * AAT families answer as for a font without AAT features. */
#include "xetex.h"

#include <stdio.h>
#include <stdlib.h>

#include <graphite2/Font.h>

#include "native_internal.h"

// Ends the run with the name of the routine that was given a font of the wrong kind. A long name
// is cut to fit the buffer, which is static and so outlives this call.
[[noreturn]] void bad_native_font_flag(const char *routine)
{
    static char message[128];
    snprintf(message, sizeof message, "bad native font flag in `%s`", routine);
    _ov_abort("%s", message);
}

// The gate for functions here that take a font number: the engine is handed out only after
// font_area confirms that the font has one.
static XeTeXLayoutEngine engine_of(int32_t f, const char *routine)
{
    if (font_area[f] != otgr_font_flag)
        bad_native_font_flag(routine);
    return native_engine(f);
}

// Takes the engine and not a font number because load_native_font calls it before
// font_layout_engine is filled in for the new font.
void ot_get_font_metrics(void *e, scaled *ascent, scaled *descent, scaled *xheight, scaled *capheight, scaled *slant)
{
    XeTeXLayoutEngine engine = (XeTeXLayoutEngine) e;
    float a, d;
    // The slant computed below combines the font's own slope with the options: stretching widens
    // the slope by the same factor, then the artificial slant is added. A slope of 0.2 with
    // extend=1.5 and slant=0.1 gives 0.2 * 1.5 + 0.1 = 0.4.
    getAscentAndDescent(engine, &a, &d);
    *ascent = D2Fix(a);
    *descent = D2Fix(d);
    *slant = D2Fix(Fix2D(getSlant(getFont(engine))) * getExtendFactor(engine) + getSlantFactor(engine));
    float cap, x;
    getCapAndXHeight(engine, &cap, &x);
    *capheight = D2Fix(cap);
    *xheight = D2Fix(x);
    // A font may state no x-height. The height of its "x" then serves, and if it has no such glyph
    // (glyph 0 stands for a missing character), half the ascent.
    if (*xheight == 0) {
        uint32_t g = mapCharToGlyph(engine, 'x');
        if (g != 0) {
            float ht = 0;
            getGlyphHeightDepth(engine, g, &ht, nullptr);
            *xheight = D2Fix(ht);
        } else {
            *xheight = *ascent / 2;
        }
    }
    // The same fallback with "X", ending at the full ascent.
    if (*capheight == 0) {
        uint32_t g = mapCharToGlyph(engine, 'X');
        if (g != 0) {
            float ht = 0;
            getGlyphHeightDepth(engine, g, &ht, nullptr);
            *capheight = D2Fix(ht);
        } else {
            *capheight = *ascent;
        }
    }
}

// Codes outside Unicode and surrogates give glyph 0 before the font is even checked; a font that
// lacks the character also answers 0.
int32_t map_char_to_glyph(int32_t f, int32_t c)
{
    if (c > 0x10FFFF || c < 0 || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    return (int32_t) mapCharToGlyph(engine_of(f, "map_char_to_glyph"), (uint32_t) c);
}

// The glyph name is taken from name_of_file, so the caller must have put it there just before.
int32_t map_glyph_to_index(int32_t f) { return mapGlyphToIndex(engine_of(f, "map_glyph_to_index"), name_of_file); }

int32_t get_font_char_range(int32_t f, int first)
{
    return getFontCharRange(engine_of(f, "get_font_char_range'"), first);
}

int32_t getnativecharwd(int32_t f, int32_t c)
{
    XeTeXLayoutEngine engine = engine_of(f, "get_native_char_wd");
    // A character the font lacks gets the width of glyph 0.
    return D2Fix(getGlyphWidthFromEngine(engine, (uint32_t) map_char_to_glyph(f, c)));
}

/* Heights and depths within 4% of the em of 0, the x-height or the cap
 * height snap to them, so accents sit evenly over a whole font. */
void get_native_char_height_depth(int32_t f, int32_t c, scaled *h, scaled *d)
{
    XeTeXLayoutEngine engine = engine_of(f, "get_native_char_height_depth");
    float ht = 0, dp = 0;
    getGlyphHeightDepth(engine, (uint32_t) map_char_to_glyph(f, c), &ht, &dp);
    *h = D2Fix(ht);
    *d = D2Fix(dp);
    // The em is parameter 6 and 1/25 of it is the 4%: at 10pt, 655360 / 25 = 26214, about 0.4pt.
    // With an x-height of 4.3pt, a height of 4.5pt becomes 4.3pt. The parameters must have been
    // filled in by load_native_font.
    scaled fuzz = font_info[param_base[f] + 6].b32.s1 / 25;
    auto near = [fuzz](scaled v, scaled target) { return v >= target - fuzz && v <= target + fuzz; };
    if (near(*d, 0))
        *d = 0;
    if (near(*h, 0))
        *h = 0;
    scaled x_height = font_info[param_base[f] + 5].b32.s1;
    scaled cap_height = font_info[param_base[f] + 8].b32.s1;
    if (near(*h, x_height))
        *h = x_height;
    // Tested last and on the already adjusted height, so the cap height wins if it lies within the
    // tolerance of the x-height too.
    if (near(*h, cap_height))
        *h = cap_height;
}

// Height and depth are worked out together, so asking for one of them costs as much as asking for
// both.
int32_t getnativecharht(int32_t f, int32_t c)
{
    scaled h, d;
    get_native_char_height_depth(f, c, &h, &d);
    return h;
}

int32_t getnativechardp(int32_t f, int32_t c)
{
    scaled h, d;
    get_native_char_height_depth(f, c, &h, &d);
    return d;
}

void get_native_char_sidebearings(int32_t f, int32_t c, scaled *lsb, scaled *rsb)
{
    XeTeXLayoutEngine engine = engine_of(f, "get_native_char_side_bearings");
    float l = 0, r = 0;
    getGlyphSidebearings(engine, (uint32_t) map_char_to_glyph(f, c), &l, &r);
    *lsb = D2Fix(l);
    *rsb = D2Fix(r);
}

// The italic correction is the amount by which the ink sticks out past the advance width, which is
// a negative right side bearing, plus the font's letter spacing. A bearing of -0.5pt with a
// spacing of 0.2pt gives 0.7pt; a bearing of zero or more adds nothing.
int32_t getnativecharic(int32_t f, int32_t c)
{
    scaled lsb, rsb;
    get_native_char_sidebearings(f, c, &lsb, &rsb);
    return rsb < 0 ? font_letter_space[f] - rsb : font_letter_space[f];
}

// Edges are numbered 1 left, 2 top, 3 right, 4 bottom. Odd ones read the side bearings and even
// ones height and depth, and the first value of the pair belongs to 1 and 2. Edge 3 thus takes the
// second side bearing, the right one.
int32_t get_glyph_bounds(int32_t f, int32_t edge, int32_t gid)
{
    XeTeXLayoutEngine engine = engine_of(f, "get_glyph_bounds");
    float a = 0, b = 0;
    if (edge & 1)
        getGlyphSidebearings(engine, (uint32_t) gid, &a, &b);
    else
        getGlyphHeightDepth(engine, (uint32_t) gid, &a, &b);
    return D2Fix(edge <= 2 ? a : b);
}

void print_glyph_name(int32_t f, int32_t gid)
{
    XeTeXLayoutEngine engine = engine_of(f, "print_glyph_name");
    int len = 0;
    // Glyph numbers have 16 bits, so higher bits are dropped. The name is printed by its length,
    // not up to a NUL, and must go back through freeGlyphName.
    const char *name = getGlyphName(getFont(engine), (uint16_t) (gid & 0xFFFF), &len);
    for (int i = 0; i < len; i++)
        print_char((unsigned char) name[i]);
    freeGlyphName((char *) name);
}

/* ---------------------------------------------------------------- \XeTeX... queries */

bool usingOpenType(void *engine) { return engine != nullptr && usingOpenType((XeTeXLayoutEngine) engine); }
// These overloads add the null test for callers holding a void pointer. The cast is essential: it
// selects the overload for XeTeXLayoutEngine, and without it the function would call itself
// without end.
bool usingGraphite(void *engine) { return engine != nullptr && usingGraphite((XeTeXLayoutEngine) engine); }
bool isOpenTypeMathFont(void *engine) { return engine != nullptr && isOpenTypeMathFont((XeTeXLayoutEngine) engine); }

// The numeric queries are grouped by how many parameters follow the engine. A code that does not
// belong to the group gives 0 and no error. The engine is not checked for null here.
int32_t ot_font_get(int32_t what, void *e)
{
    XeTeXLayoutEngine engine = (XeTeXLayoutEngine) e;
    switch (what) {
    case 1: return (int32_t) countGlyphs(getFont(engine));
    case 8: return (int32_t) countGraphiteFeatures(engine);
    case 16: return (int32_t) countScripts(getFont(engine));
    default: return 0;
    }
}

int32_t ot_font_get_1(int32_t what, void *e, int32_t param)
{
    XeTeXLayoutEngine engine = (XeTeXLayoutEngine) e;
    switch (what) {
    case 9: return (int32_t) getGraphiteFeatureCode(engine, (uint32_t) param);
    // Answered without consulting the engine, whatever the parameter.
    case 11: return 1;
    case 12: return (int32_t) countGraphiteFeatureSettings(engine, (uint32_t) param);
    case 17: return (int32_t) countLanguages(getFont(engine), (uint32_t) param);
    case 19: return (int32_t) getIndScript(getFont(engine), (uint32_t) param);
    default: return 0;
    }
}

int32_t ot_font_get_2(int32_t what, void *e, int32_t param1, int32_t param2)
{
    XeTeXLayoutEngine engine = (XeTeXLayoutEngine) e;
    switch (what) {
    case 13: return (int32_t) getGraphiteFeatureSettingCode(engine, (uint32_t) param1, (uint32_t) param2);
    // A yes-or-no question: 1 if param2 is the default setting of feature param1, otherwise 0.
    case 15: return getGraphiteFeatureDefaultSetting(engine, (uint32_t) param1) == (uint32_t) param2 ? 1 : 0;
    case 18: return (int32_t) countFeatures(getFont(engine), (uint32_t) param1, (uint32_t) param2);
    case 20: return (int32_t) getIndLanguage(getFont(engine), (uint32_t) param1, (uint32_t) param2);
    default: return 0;
    }
}

int32_t ot_font_get_3(int32_t what, void *e, int32_t param1, int32_t param2, int32_t param3)
{
    XeTeXLayoutEngine engine = (XeTeXLayoutEngine) e;
    if (what == 21)
        return (int32_t) getIndFeature(getFont(engine), (uint32_t) param1, (uint32_t) param2, (uint32_t) param3);
    return 0;
}

// The name looked up is in name_of_file with its length in name_length, so the caller must set
// both and load no font in between, as that can replace them. Codes not handled give -1 here,
// where the numeric queries give 0.
int32_t gr_font_get_named(int32_t what, void *e)
{
    if (what == 10)
        return (int32_t) findGraphiteFeatureNamed((XeTeXLayoutEngine) e, name_of_file, name_length);
    return -1;
}

int32_t gr_font_get_named_1(int32_t what, void *e, int32_t param)
{
    if (what == 14)
        return (int32_t) findGraphiteFeatureSettingNamed((XeTeXLayoutEngine) e, (uint32_t) param, name_of_file,
                                                         name_length);
    return -1;
}

// Prints nothing when the code is neither 35 nor 36 or the font has no label for the feature.
void gr_print_font_name(int32_t what, void *e, int32_t param1, int32_t param2)
{
    XeTeXLayoutEngine engine = (XeTeXLayoutEngine) e;
    char *label = nullptr;
    if (what == 35)
        label = getGraphiteFeatureLabel(engine, (uint32_t) param1);
    else if (what == 36)
        label = getGraphiteFeatureSettingLabel(engine, (uint32_t) param1, (uint32_t) param2);
    if (label == nullptr)
        return;
    // Read as unsigned bytes, so that those above 127 in a label do not turn negative on the way
    // to print_char.
    for (const unsigned char *b = (const unsigned char *) label; *b; b++)
        print_char(*b);
    // The label was allocated by Graphite and must be released by its own function, not by free.
    gr_label_destroy(label);
}

// This and the other AAT queries below answer -1 for any code without looking at the engine, so a
// null engine is fine.
int32_t aat_font_get(int32_t what, void *engine)
{
    (void) what;
    (void) engine;
    return -1;
}
int32_t aat_font_get_1(int32_t what, void *engine, int32_t p)
{
    (void) what;
    (void) engine;
    (void) p;
    return -1;
}
int32_t aat_font_get_2(int32_t what, void *engine, int32_t p1, int32_t p2)
{
    (void) what;
    (void) engine;
    (void) p1;
    (void) p2;
    return -1;
}
int32_t aat_font_get_named(int32_t what, void *engine)
{
    (void) what;
    (void) engine;
    return -1;
}
int32_t aat_font_get_named_1(int32_t what, void *engine, int32_t p)
{
    (void) what;
    (void) engine;
    (void) p;
    return -1;
}
// The printing counterpart of those queries: it prints nothing.
void aat_print_font_name(int32_t what, void *engine, int32_t param1, int32_t param2)
{
    (void) what;
    (void) engine;
    (void) param1;
    (void) param2;
}
