/* Native fonts: turning the text of a \font assignment into an OpenType,
 * TrueType or Graphite font shaped by the layout library. A specification
 * is a name (a bracketed file name, or an installed font's name), an
 * optional "/variant" and ":features"; the font is registered in the font
 * tables with the parameters TeX needs, and a font already loaded with the
 * same full name and size is reused. Fonts that ask for the platform (AAT)
 * renderer are shaped by HarfBuzz too, which reads the AAT tables itself.
 * Also here: TECkit mappings named by "mapping=", and the mapped words of
 * the run. */
#include "xetex.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <hb.h>
#include <teckit/TECkit_Engine.h>

#include "orvanite/xetex_layout.h"
#include "native_internal.h"
#include "run_texts.h"

// This and the next two variables carry what a feature list asked for beside the engine that
// find_native_font returns. That function resets them on entry, readCommonFeatures and loadOTfont
// fill them, and load_native_font copies them into the font tables, so they describe the latest
// font looked up and no other.
void *loaded_font_mapping = nullptr;
char loaded_font_flags = 0;
scaled loaded_font_letter_space = 0;
// Set by loadOTfont once an engine exists. load_native_font stores it in font_area, where it marks
// the font as one with a layout engine.
int32_t native_font_type_flag = 0;

/* ---------------------------------------------------------------- small readers */

static const char *strstartswith(const char *s, const char *prefix)
{
    // The result points just past the prefix, so callers can go on at the "=" they expect there. A
    // string shorter than the prefix is no danger, as strncmp stops at its NUL.
    size_t n = strlen(prefix);
    return strncmp(s, prefix, n) == 0 ? s + n : nullptr;
}

// Reads a decimal number and moves *s to the first character that is not part of it. There is no
// end argument: a separator or the closing NUL stops the loops. "-1.25" gives 1 + 2/10 + 5/100,
// then the sign. Exponents are not understood, and text without digits yields 0.
static double read_double(const char **s)
{
    const char *cp = *s;
    while (*cp == ' ' || *cp == '\t')
        cp++;
    bool neg = false;
    if (*cp == '-') {
        neg = true;
        cp++;
    } else if (*cp == '+') {
        cp++;
    }
    double val = 0.0;
    while (*cp >= '0' && *cp <= '9')
        val = val * 10.0 + (*cp++ - '0');
    if (*cp == '.') {
        double dec = 10.0;
        cp++;
        while (*cp >= '0' && *cp <= '9') {
            val += (*cp++ - '0') / dec;
            dec *= 10.0;
        }
    }
    *s = cp;
    return neg ? -val : val;
}

// Gives -1 for anything but a hex digit, the NUL included, which is what keeps read_rgb_a from
// running past the end of the string.
static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Builds a colour as RRGGBBAA: "FF0000" gives 0xFF0000FF, opaque because no alpha was written, and
// "FF000080" gives 0xFF000080. *s is left after the last digit taken, and the caller must judge
// from that distance whether the colour was well formed, since the value alone does not tell.
static uint32_t read_rgb_a(const char **s)
{
    uint32_t rgb = 0;
    uint32_t alpha = 0;
    const char *cp = *s;
    for (int i = 0; i < 6; i++) {
        int d = hex_digit(*cp);
        if (d < 0) {
            *s = cp;
            // Fewer than six digits give opaque black, with *s at the offending character.
            return 0x000000FF;
        }
        rgb = (rgb << 4) + (uint32_t) d;
        cp++;
    }
    rgb <<= 8;
    for (int i = 0; i < 2; i++) {
        int d = hex_digit(*cp);
        if (d < 0)
            break;
        alpha = (alpha << 4) + (uint32_t) d;
        cp++;
    }
    // A single alpha digit does not count: the distance is then 7, the alpha is taken as 0xFF, and
    // readCommonFeatures refuses the item.
    rgb += (cp - *s == 8) ? alpha : 0xFF;
    *s = cp;
    return rgb;
}

// Accepts "number=number" filling the whole of s to e, with blanks allowed before the "=" and at
// the end but not right after the "=": "12 =3" gives 12 and 3, "12 = 3" is refused. After a
// refusal *f and *v may hold partial values and must not be used.
static bool readFeatureNumber(const char *s, const char *e, hb_tag_t *f, int *v)
{
    *f = 0;
    *v = 0;
    if (s >= e || *s < '0' || *s > '9')
        return false;
    while (s < e && *s >= '0' && *s <= '9')
        *f = *f * 10 + (hb_tag_t) (*s++ - '0');
    while (s < e && (*s == ' ' || *s == '\t'))
        s++;
    if (s >= e || *s++ != '=')
        return false;
    if (s >= e || *s < '0' || *s > '9')
        return false;
    while (s < e && *s >= '0' && *s <= '9')
        *v = *v * 10 + (*s++ - '0');
    while (s < e && (*s == ' ' || *s == '\t'))
        s++;
    return s == e;
}

// Both names come with lengths because they point into the middle of a feature list and have no
// NUL of their own. A null setting_name leaves out the selector part. The font is named from
// name_of_file, which find_native_font has by then replaced with the full name if the font is an
// installed one.
void font_feature_warning(const void *feature_name, int32_t name_len, const void *setting_name, int32_t setting_len)
{
    begin_diagnostic();
    print_nl_cstr("Unknown ");
    if (setting_name != nullptr) {
        print_cstr("selector `");
        for (int32_t i = 0; i < setting_len; i++)
            print_char(((const unsigned char *) setting_name)[i]);
        print_cstr("' for ");
    }
    print_cstr("feature `");
    for (int32_t i = 0; i < name_len; i++)
        print_char(((const unsigned char *) feature_name)[i]);
    print_cstr("' in font `");
    for (const unsigned char *b = (const unsigned char *) name_of_file; *b; b++)
        print_char(*b);
    print_cstr("'.");
    end_diagnostic(false);
}

// Handles the options that do not depend on the shaper. The result is 1 when the item was taken, 0
// when it is none of these and the caller should try other readings, and -1 when the key matched
// but the rest is malformed, which the caller reports.
int readCommonFeatures(const char *feat, const char *end, float *extend, float *slant, float *embolden,
                       float *letterspace, uint32_t *rgb_value)
{
    const char *sep;
    if ((sep = strstartswith(feat, "mapping")) != nullptr) {
        // The key was matched as a bare prefix, without regard to end, so the "=" must be checked
        // to lie inside this item.
        if (sep >= end || *sep != '=')
            return -1;
        // A mapping that cannot be loaded leaves a null pointer here and the item still counts as
        // taken, so the font goes on without a mapping.
        loaded_font_mapping = load_mapping_file(sep + 1, end, 0);
        return 1;
    }
    struct {
        const char *key;
        float *dest;
    } numbers[] = {{"extend", extend}, {"slant", slant}, {"embolden", embolden}, {"letterspace", letterspace}};
    // No key here is the beginning of another, so their order in the table does not matter. Text
    // after the number is ignored: "extend=1.2x" sets 1.2.
    for (auto &n : numbers) {
        if ((sep = strstartswith(feat, n.key)) != nullptr) {
            if (sep >= end || *sep != '=')
                return -1;
            sep++;
            *n.dest = (float) read_double(&sep);
            return 1;
        }
    }
    if ((sep = strstartswith(feat, "color")) != nullptr) {
        if (sep >= end || *sep != '=')
            return -1;
        // Remembers where the digits begin; the distance covered from here must be exactly 6
        // (RRGGBB) or 8 (RRGGBBAA) for the colour to count.
        const char *s = ++sep;
        *rgb_value = read_rgb_a(&sep);
        if ((sep == s + 6) || (sep == s + 8))
            loaded_font_flags |= FONT_FLAGS_COLORED;
        else
            return -1;
        return 1;
    }
    return 0;
}

/* ---------------------------------------------------------------- TECkit mappings */

void *load_mapping_file(const char *s, const char *e, char byte_mapping)
{
    // The name is a stretch of the feature list without a NUL, so it is copied with room for
    // ".tec" and its terminator, five bytes in all.
    size_t n = (size_t) (e - s);
    char *name = (char *) xmalloc(n + 5);
    memcpy(name, s, n);
    memcpy(name + n, ".tec", 5);
    ov_input_handle h = ovstub_input_open(name, OV_INPUT_FORMAT_MISCFONTS, 0);
    free(name);
    if (h == 0)
        return nullptr;
    size_t size = ovstub_input_get_size(h);
    /* A mapping is a few kilobytes; a huge "mapping" file is refused rather
     * than read into memory. */
    if (size == 0 || size > (size_t) 64 * 1024 * 1024) {
        ovstub_input_close(h);
        return nullptr;
    }
    Byte *mapping = (Byte *) xmalloc(size);
    ssize_t r = ovstub_input_read(h, (char *) mapping, size);
    ovstub_input_close(h);
    // A short read is refused, so the converter is never built from a partly filled buffer.
    if (r != (ssize_t) size) {
        free(mapping);
        return nullptr;
    }
    TECkit_Converter cnv = nullptr;
    // Text goes in and out as UTF-16 with the low byte first, the layout convert_text passes from
    // its uint16_t buffers. With byte_mapping set, the input side is plain bytes instead.
    UInt16 form = kForm_UTF16LE;
    TECkit_Status st =
        TECkit_CreateConverter(mapping, (UInt32) size, true, byte_mapping ? kForm_Bytes : form, form, &cnv);
    // The table is given back whether or not the converter was made; a converter in hand belongs
    // to the caller.
    free(mapping);
    return st == kStatus_NoError ? cnv : nullptr;
}

// Holds the result of the latest apply_mapping. The next call overwrites it and may move it, so
// callers must copy what they want to keep and must not hold the pointer across calls.
uint16_t *mapped_text = nullptr;
static size_t mapped_capacity = 0;

/* Room for at least n units in mapped_text; what it held is not kept. */
static void reserve_mapped_text(size_t n)
{
    // The buffer grows but does not shrink, so most words need no allocation.
    if (mapped_capacity >= n)
        return;
    mapped_capacity = n;
    free(mapped_text);
    mapped_text = (uint16_t *) xmalloc(mapped_capacity * sizeof(uint16_t));
}

/* Runs UTF-16 text through a mapping into mapped_text, growing it until
 * the output fits; the converter is reset for the next text. */
static int32_t convert_text(TECkit_Converter c, uint16_t *txt, int32_t len)
{
    // One turn converts the whole text. If the output does not fit, the converter is reset, the
    // buffer doubled and the text converted again from its start, so nothing of the partial output
    // has to be kept. From 46 units the sizes go 92, 184 and so on.
    for (;;) {
        UInt32 in_used = 0, out_used = 0;
        TECkit_Status st = TECkit_ConvertBuffer(c, (const Byte *) txt, (UInt32) len * 2, &in_used, (Byte *) mapped_text,
                                                (UInt32) (mapped_capacity * 2), &out_used, true);
        // The limit of 2^24 units ends the doubling for a mapping whose output keeps growing; the
        // text then falls through and gives length 0.
        if (st == kStatus_OutputBufferFull && mapped_capacity < (size_t) 1 << 24) {
            TECkit_ResetConverter(c);
            mapped_capacity *= 2;
            free(mapped_text);
            mapped_text = (uint16_t *) xmalloc(mapped_capacity * sizeof(uint16_t));
            continue;
        }
        TECkit_ResetConverter(c);
        // out_used counts bytes, hence the halving. Any status other than success gives 0, the
        // same as an empty result.
        return st == kStatus_NoError ? (int32_t) (out_used / 2) : 0;
    }
}

/* Mapped words of this run: a font's converter starts every text from its
 * reset state, so a word maps as it did before. */
static run_texts<std::u16string> mapped_words;

// Drops the remembered results. This is needed if a font number could come to stand for another
// mapping, because results are looked up by font number and text and not by converter.
void forget_mapped_words(void)
{
    mapped_words.forget();
}

// Maps len units of txt with the converter of font f, leaves the result in mapped_text and returns
// its length in units. txt must not point into mapped_text, because making room may free that
// buffer before txt is read. The font must have a mapping.
int32_t apply_mapping(int32_t f, uint16_t *txt, int32_t len)
{
    TECkit_Converter c = (TECkit_Converter) font_mapping[f];
    // Three units out for each one in, plus 16, is a first guess that spares most retries: a word
    // of 10 units starts with room for 46.
    reserve_mapped_text((size_t) len * 3 + 16);
    if (const std::u16string *out = mapped_words.find(f, txt, len)) {
        // A remembered result may be longer than the guess, since convert_text may have grown the
        // buffer when it was made.
        reserve_mapped_text(out->size());
        memcpy(mapped_text, out->data(), out->size() * sizeof(uint16_t));
        return (int32_t) out->size();
    }
    int32_t n = convert_text(c, txt, len);
    // The copy is taken before anything else can reuse mapped_text. A failed conversion is
    // remembered as well, as an empty string, and is not tried again.
    std::u16string out((const char16_t *) mapped_text, (size_t) n);
    mapped_words.put(f, txt, len, out);
    return n;
}

/* ---------------------------------------------------------------- OpenType/Graphite fonts */

static void warn_item(const char *start, const char *end)
{
    font_feature_warning(start, (int32_t) (end - start), nullptr, 0);
}

// Parses the feature list cp1 (null for none) and builds the layout engine for font. On a null
// result the font has not been taken over and the caller must delete it. Unknown or malformed
// items are warned about and skipped; they do not stop the font from loading.
static void *loadOTfont(XeTeXFont font, scaled scaled_size, const char *cp1)
{
    uint32_t script = 0;
    char *language = nullptr;
    std::vector<XeTeXFeature> features;
    std::vector<char *> shapers; /* owned copies, freed at the end */
    float extend = 1.0f, slant = 0.0f, embolden = 0.0f, letterspace = 0.0f;
    uint32_t rgb = 0x000000FF;
    bool vertical = false;
    XeTeXLayoutEngine probe = nullptr;
    char req = getReqEngine();

    // A request for one engine puts its shaper first in the list, ahead of any "shaper=" items.
    // Other values of req leave the list to the specification.
    if (req == 'O') {
        shapers.push_back(xstrdup("ot"));
    } else if (req == 'G') {
        shapers.push_back(xstrdup("graphite2"));
        char *gr_only[] = {(char *) "graphite2", nullptr};
        // A trial engine limited to Graphite shows whether the font can be shaped that way at all,
        // and later resolves feature names. It must merely borrow the font, which is still needed
        // after the probe is deleted.
        probe = createLayoutEngineBorrowed(font, 0, nullptr, nullptr, 0, gr_only, 0xFF, 1.0f, 0.0f, 0.0f);
        if (probe == nullptr) {
            for (char *s : shapers)
                free(s);
            return nullptr;
        }
    }

    if (cp1 != nullptr) {
        const char *cp = cp1;
        for (;;) {
            // Runs of separators are skipped, so empty items as in "a;;b" or a trailing ";" are
            // harmless.
            while (*cp == ':' || *cp == ';' || *cp == ',')
                cp++;
            if (*cp == '\0')
                break;
            while (*cp == ' ' || *cp == '\t')
                cp++;
            if (*cp == '\0')
                break;
            const char *start = cp;
            while (*cp && *cp != ':' && *cp != ';' && *cp != ',')
                cp++;
            const char *end = cp;
            const char *sep;

            // Keys are matched as prefixes, before the "+" and "-" forms are looked at. An item
            // such as "scripts=latn" is therefore warned about here and not tried as anything
            // else.
            if ((sep = strstartswith(start, "script")) != nullptr) {
                if (sep < end && *sep == '=')
                    script = hb_tag_from_string(sep + 1, (int) (end - sep - 1));
                else
                    warn_item(start, end);
                continue;
            }
            if ((sep = strstartswith(start, "language")) != nullptr) {
                if (sep < end && *sep == '=') {
                    // A repeated language= replaces the earlier one, which has to be freed.
                    free(language);
                    // sep is at the "=", so end - sep counts it, and that spare byte becomes the
                    // NUL: for "=DEU" it is 4, three letters and the terminator.
                    language = (char *) xmalloc((size_t) (end - sep));
                    memcpy(language, sep + 1, (size_t) (end - sep - 1));
                    language[end - sep - 1] = '\0';
                } else {
                    warn_item(start, end);
                }
                continue;
            }
            if ((sep = strstartswith(start, "shaper")) != nullptr) {
                if (sep < end && *sep == '=') {
                    char *name = (char *) xmalloc((size_t) (end - sep));
                    memcpy(name, sep + 1, (size_t) (end - sep - 1));
                    name[end - sep - 1] = '\0';
                    // Unlike language=, repeated shaper= items add up, in the order written.
                    shapers.push_back(name);
                } else {
                    warn_item(start, end);
                }
                continue;
            }
            int common = readCommonFeatures(start, end, &extend, &slant, &embolden, &letterspace, &rgb);
            if (common == 1)
                continue;
            if (common == -1) {
                warn_item(start, end);
                continue;
            }
            // With Graphite requested, a bare "id=value" is tried by number first, then by the
            // names the font itself gives. The probe is non-null here, since a failed one has
            // already returned.
            if (req == 'G') {
                hb_tag_t tag;
                int value;
                long f, v;
                if (readFeatureNumber(start, end, &tag, &value)) {
                    // The range 0 to 0xFFFFFFFF applies the feature to the whole text, here and in
                    // the other entries.
                    features.push_back({tag, (uint32_t) value, 0, 0xFFFFFFFFu});
                    continue;
                }
                if (findGraphiteFeature(probe, start, end, &f, &v)) {
                    features.push_back({(uint32_t) f, (uint32_t) v, 0, 0xFFFFFFFFu});
                    continue;
                }
            }
            if (*start == '-') {
                const char *name = start + 1;
                const char *name_end = name;
                while (name_end < end && *name_end != '=')
                    name_end++;
                // "-liga" switches the feature off with value 0; anything after an "=" is ignored.
                features.push_back({hb_tag_from_string(name, (int) (name_end - name)), 0, 0, 0xFFFFFFFFu});
                continue;
            }
            if (*start == '+') {
                const char *name = start + 1;
                const char *name_end = name;
                while (name_end < end && *name_end != '=')
                    name_end++;
                int32_t value = 1;
                if (name_end < end && *name_end == '=') {
                    const char *num = name_end + 1;
                    bool neg = false;
                    if (num < end && *num == '-') {
                        neg = true;
                        num++;
                    }
                    int32_t n = 0;
                    while (num < end && *num >= '0' && *num <= '9' && n < 100000000)
                        n = n * 10 + (*num++ - '0');
                    // A written number counts from zero while the value passed on counts from one:
                    // "+salt=0" gives 1, the same as plain "+salt", and "+salt=2" gives 3. A
                    // negative number is passed without the shift. The digit loop stops once n
                    // reaches 100000000, so n stays below 10^9 and the addition cannot overflow.
                    value = neg ? -n : n + 1;
                }
                features.push_back(
                    {hb_tag_from_string(name, (int) (name_end - name)), (uint32_t) value, 0, 0xFFFFFFFFu});
                continue;
            }
            if ((sep = strstartswith(start, "vertical")) != nullptr) {
                const char *rest = sep;
                // Only blanks may follow the word; "verticalx" falls through to the warning.
                while (rest < end && (*rest == ' ' || *rest == '\t'))
                    rest++;
                if (rest == end) {
                    vertical = true;
                    continue;
                }
            }
            warn_item(start, end);
        }
    }

    if (probe != nullptr)
        deleteLayoutEngine(probe);
    // The option is a percentage of the font size, turned into points here: embolden=2 at 10pt
    // gives 0.2.
    if (embolden != 0.0f)
        embolden = (float) (embolden * Fix2D(scaled_size) / 100.0);
    // Also a percentage of the size, but kept in scaled points: letterspace=5 at 10pt is 655360 *
    // 0.05 = 32768, half a point.
    if (letterspace != 0.0f) {
        /* An absurd letterspace= value stops at \maxdimen rather than wrap. */
        double space = std::min(std::max((letterspace / 100.0) * scaled_size, (double) -max_dimen), (double) max_dimen);
        loaded_font_letter_space = (scaled) space;
    }
    // A refused colour may still have changed rgb; seven digits, for example, store a value and
    // are then rejected. Without the flag the colour goes back to opaque black.
    if ((loaded_font_flags & FONT_FLAGS_COLORED) == 0)
        rgb = 0x000000FF;
    if (vertical) {
        setFontLayoutDir(font, 1);
        loaded_font_flags |= FONT_FLAGS_VERTICAL;
    }

    /* The engine keeps pointers to the shaper names: each distinct name is
     * kept once, for the life of the process (and freed with it, so a
     * leak check at exit finds them all given back). */
    static std::set<std::string> kept_names;
    // Each copy is freed as soon as the set has its own string. The set's nodes do not move on
    // later insertions, so the pointers stay good. From here on shapers serves just to tell
    // whether any name was given; its pointers must not be read.
    std::vector<char *> list;
    for (char *s : shapers) {
        list.push_back(const_cast<char *>(kept_names.insert(s).first->c_str()));
        free(s);
    }
    list.push_back(nullptr);
    XeTeXLayoutEngine engine =
        createLayoutEngine(font, script, language, features.empty() ? nullptr : features.data(), (int) features.size(),
                           shapers.empty() ? nullptr : list.data(), rgb, extend, slant, embolden);
    free(language);
    if (engine != nullptr)
        native_font_type_flag = otgr_font_flag;
    return engine;
}

/* Splits a specification into name, variant and features (see the file
 * comment) and finds the font. */
static void *find_native_font(const char *uname, scaled s)
{
    // Cleared first, so that a font without these options does not inherit those of the font
    // loaded before.
    loaded_font_mapping = nullptr;
    loaded_font_flags = 0;
    loaded_font_letter_space = 0;

    size_t len = strlen(uname);
    const char *var = nullptr, *feat = nullptr, *end = uname + len;
    int index = 0;
    // In brackets, the path ends at the first ":" or "]", and a ":" starts the index of a font
    // within a collection: "[fonts.ttc:2]" gives the path "fonts.ttc" and index 2. Features start
    // at the first ":" after the bracket.
    bool bracketed = uname[0] == '[';
    if (bracketed) {
        bool inside = true;
        for (const char *cp = uname + 1; *cp; cp++) {
            if (inside && *cp == ']') {
                inside = false;
                if (var == nullptr)
                    var = cp;
            } else if (inside && *cp == ':') {
                if (var == nullptr) {
                    var = cp;
                    index = 0;
                    // The bound keeps index below a million however many digits are written.
                    while (cp[1] >= '0' && cp[1] <= '9' && index < 100000)
                        index = index * 10 + (*++cp - '0');
                }
            } else if (!inside && *cp == ':') {
                if (feat == nullptr)
                    feat = cp;
            }
        }
    } else {
        // The first "/" before any ":" starts the variant and the first ":" starts the features,
        // so slashes inside the features stay there. "Foo/BI:+smcp;-liga" splits into "Foo", "BI"
        // and "+smcp;-liga".
        for (const char *cp = uname; *cp; cp++) {
            if (*cp == '/' && var == nullptr && feat == nullptr)
                var = cp;
            else if (*cp == ':' && feat == nullptr)
                feat = cp;
        }
    }
    // Missing parts collapse to empty ranges: features to the end of the text, the variant to the
    // start of the features.
    if (feat == nullptr)
        feat = end;
    if (var == nullptr)
        var = feat;
    // The parts are copied out because uname is name_of_file itself when load_native_font calls,
    // and that buffer is freed further down. After that uname, var, feat and end must not be used.
    std::string name(uname, (size_t) (var - uname));
    std::string variant = var < feat ? std::string(var + 1, (size_t) (feat - var - 1)) : std::string();
    std::string features = feat < end ? std::string(feat + 1) : std::string();
    const char *feature_text = features.empty() ? nullptr : features.c_str();

    void *result = nullptr;
    if (bracketed) {
        std::string path = name.substr(1);
        // A negative size is a scale factor in thousandths, so the font is first opened at 10pt
        // just to read its design size. -1000 means the design size itself; -1200 with a design
        // size of 10pt gives 12pt.
        if (s < 0) {
            XeTeXFont probe = createFontFromFile(path.c_str(), index, 655360);
            if (probe != nullptr) {
                scaled d = D2Fix(getDesignSize(probe));
                s = s == -1000 ? d : xn_over_d(d, -s, 1000);
                deleteFont(probe);
            }
        }
        XeTeXFont font = createFontFromFile(path.c_str(), index, s);
        if (font == nullptr)
            return nullptr;
        set_loaded_font_design_size(D2Fix(getDesignSize(font)));
        setReqEngine(0);
        /* A bracketed variant starts with its "/" (the bracket ended it). */
        const char *v = var < feat ? var : "";
        if (strstartswith(v, "/AAT"))
            setReqEngine('A');
        else if (strstartswith(v, "/OT") || strstartswith(v, "/ICU"))
            setReqEngine('O');
        else if (strstartswith(v, "/GR"))
            setReqEngine('G');
        result = loadOTfont(font, s, feature_text);
        if (result == nullptr) {
            deleteFont(font);
        } else if (int_par(XeTeX_tracing_fonts_code) > 0) {
            begin_diagnostic();
            print_nl_cstr(" -> ");
            print_cstr(path.c_str());
            end_diagnostic(false);
        }
        return result;
    }

    // findFontByName gets a writable copy of the variant, and it is this copy, not variant, that
    // goes into the full name afterwards, with whatever the call left in it.
    std::vector<char> var_buf(variant.begin(), variant.end());
    var_buf.push_back('\0');
    PlatformFontRef ref = findFontByName(name.c_str(), var_buf.data(), Fix2D(s));
    if (int_par(XeTeX_tracing_fonts_code) > 0) {
        begin_diagnostic();
        print_nl_cstr(" -> ");
        if (ref != nullptr)
            print_cstr(ovxl_platfont_get_desc(ref));
        end_diagnostic(false);
    }
    if (ref == nullptr)
        return nullptr;

    std::string full = getFullName(ref);
    // gcc 12 falsely sees an overlapping copy in std::string's insert (behind "x" + s).
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    if (var_buf[0] != '\0')
        full += "/" + std::string(var_buf.data());
#pragma GCC diagnostic pop
    if (!features.empty())
        full += ":" + features;
    // The full name takes the place of the text as typed, so load_native_font registers the font
    // under it and compares it with loaded fonts. name_length has to change along with it.
    free(name_of_file);
    name_of_file = xstrdup(full.c_str());
    name_length = (int32_t) full.size();

    if (s < 0) {
        XeTeXFont probe = createFont(ref, s);
        if (probe != nullptr) {
            scaled d = D2Fix(getDesignSize(probe));
            s = s == -1000 ? d : xn_over_d(d, -s, 1000);
            deleteFont(probe);
        }
    }
    XeTeXFont font = createFont(ref, s);
    if (font == nullptr) {
        ovxl_platfont_release(ref);
        return nullptr;
    }
    /* The platform renderer's path is HarfBuzz here too: it shapes AAT
     * fonts from their morx/kerx tables. */
    result = loadOTfont(font, s, feature_text);
    if (result == nullptr)
        deleteFont(font);
    // The reference was needed for creating the font; it is released whether or not an engine was
    // made.
    ovxl_platfont_release(ref);
    return result;
}

// Does nothing for a null engine or another type flag, so callers need not test first.
void release_font_engine(void *engine, int32_t type_flag)
{
    if (type_flag == otgr_font_flag && engine != nullptr)
        deleteLayoutEngine((XeTeXLayoutEngine) engine);
}

/* ---------------------------------------------------------------- registering the font */

static void no_room_error(int32_t u, int32_t nom, int32_t aire, scaled s)
{
    error_here_with_diagnostic("Font ");
    sprint_cs(u);
    print_char('=');
    if (file_name_quote_char != 0)
        print_char(file_name_quote_char);
    print_file_name(nom, aire, cur_ext);
    if (file_name_quote_char != 0)
        print_char(file_name_quote_char);
    // Sizes are coded as in the assignment: zero or more is an "at" size, -1000 means none was
    // given and prints nothing, and another negative value is a scale, so -1200 prints "scaled
    // 1200".
    if (s >= 0) {
        print_cstr(" at ");
        print_scaled(s);
        print_cstr("pt");
    } else if (s != -1000) {
        print_cstr(" scaled ");
        print_int(-s);
    }
    print_cstr(" not loaded: Not enough room left");
    capture_to_diagnostic(nullptr);
    help_lines(4, "I'm afraid I won't be able to make use of this font,",
               "because my memory for character-size data is too small.",
               "If you're really stuck, ask a wizard to enlarge me.",
               "Or maybe try `I\\font<same font id>=<name of loaded font>'.");
    error();
}

// Returns the number of the font for the specification in name_of_file, newly registered or found
// again, and font_base if it cannot be found or there is no room. name_of_file may be replaced on
// the way.
int32_t load_native_font(int32_t u, int32_t nom, int32_t aire, scaled s)
{
    void *font_engine = find_native_font(name_of_file, s);
    if (font_engine == nullptr)
        return font_base;

    scaled actual_size;
    // find_native_font works out the size in its own copy of s, so the same rule is applied again
    // here, from the design size of the font just loaded.
    if (s >= 0)
        actual_size = s;
    else if (s != -1000)
        actual_size = xn_over_d(get_loaded_font_design_size(), -s, 1000);
    else
        actual_size = get_loaded_font_design_size();

    // Room in the string pool must be secured before append_char writes to it.
    str_room(name_length);
    for (const unsigned char *b = (const unsigned char *) name_of_file; *b; b++)
        append_char(*b);
    str_number full_name = make_string();

    // The full name is known only after the font has been opened, so a repeat is found late and
    // the new engine and the name just made are given up again. The type flag is compared as well,
    // which rules out fonts of other kinds.
    for (int32_t f = font_base + 1; f <= font_ptr; f++) {
        if (font_area[f] == native_font_type_flag && str_eq_str(font_name[f], full_name) &&
            font_size[f] == actual_size) {
            release_font_engine(font_engine, native_font_type_flag);
            flush_string();
            return f;
        }
    }

    // A math font has 65 parameters: the 8 ordinary ones, one holding the count, and 56 constants
    // numbered 0 to 55. The writes at the end must add up to this number, as it is what the room
    // check relies on.
    int32_t num_font_dimens =
        (native_font_type_flag == otgr_font_flag && isOpenTypeMathFont((XeTeXLayoutEngine) font_engine)) ? 65 : 8;
    // Checked before any table is touched, so a refusal leaves no half-registered font behind.
    if (font_ptr == font_max || fmem_ptr + num_font_dimens > font_mem_size) {
        release_font_engine(font_engine, native_font_type_flag);
        no_room_error(u, nom, aire, s);
        return font_base;
    }

    int32_t f = font_ptr + 1;
    font_ptr = f;
    font_area[f] = native_font_type_flag;
    font_name[f] = full_name;
    font_check[f].b16.s3 = font_check[f].b16.s2 = font_check[f].b16.s1 = font_check[f].b16.s0 = 0;
    font_glue[f] = TEX_NULL;
    font_dsize[f] = get_loaded_font_design_size();
    font_size[f] = actual_size;

    scaled ascent, descent, x_ht, cap_ht, font_slant;
    ot_get_font_metrics(font_engine, &ascent, &descent, &x_ht, &cap_ht, &font_slant);
    height_base[f] = ascent;
    // The sign is turned: the metrics give the descent as measured upwards from the baseline, the
    // table wants a depth.
    depth_base[f] = -descent;
    font_params[f] = num_font_dimens;
    font_bc[f] = 0;
    font_ec[f] = 65535;
    font_used[f] = false;
    hyphen_char[f] = int_par(default_hyphen_char_code);
    skew_char[f] = int_par(default_skew_char_code);
    // Parameters count from 1, so parameter k is at param_base[f] + k. The values must be written
    // to font_info in exactly the order used below.
    param_base[f] = fmem_ptr - 1;
    font_layout_engine[f] = font_engine;
    // The mapping is held back until the space has been measured, so that ' ' is measured with no
    // mapping on the font.
    font_mapping[f] = nullptr;
    font_letter_space[f] = loaded_font_letter_space;

    // A temporary node measures the space. It is built from the font number, so the engine and the
    // other entries above must be in place first.
    int32_t p = new_native_character(f, ' ');
    scaled space = width(p) + loaded_font_letter_space;
    // The glyph data hangs off the node and has to go first, while the node can still be read.
    free_glyph_info(native_glyph_info_ptr(p));
    free_node(p, native_size(p));

    // Parameters 1 to 8: slant, space, stretch, shrink, x-height, quad, extra space, cap height. A
    // space of 3pt (196608) gives a stretch of 98304 and a shrink and extra space of 65536 each.
    // native_metrics.cpp reads numbers 5, 6 and 8 back.
    font_info[fmem_ptr++].b32.s1 = font_slant;
    font_info[fmem_ptr++].b32.s1 = space;
    font_info[fmem_ptr++].b32.s1 = space / 2;
    font_info[fmem_ptr++].b32.s1 = space / 3;
    font_info[fmem_ptr++].b32.s1 = x_ht;
    font_info[fmem_ptr++].b32.s1 = font_size[f];
    font_info[fmem_ptr++].b32.s1 = space / 3;
    font_info[fmem_ptr++].b32.s1 = cap_ht;
    if (num_font_dimens == 65) {
        font_info[fmem_ptr++].b32.s1 = num_font_dimens;
        // Constant k becomes parameter k + 10, so the last one, 55, lands on 65.
        for (int32_t k = 0; k <= 55; k++)
            font_info[fmem_ptr++].b32.s1 = get_ot_math_constant(f, k);
    }
    font_mapping[f] = loaded_font_mapping;
    font_flags[f] = loaded_font_flags;
    return f;
}
