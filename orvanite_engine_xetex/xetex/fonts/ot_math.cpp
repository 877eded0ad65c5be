/* OpenType MATH table access for math typesetting in an OpenType math
 * font: constants in place of TeX's math font parameters, size variants and
 * extensible assemblies, italic corrections, top-accent attachments, the
 * minimum connector overlap, and cut-in kerning of scripts. A font that is
 * not an OpenType font answers the neutral values. */
#include "xetex.h"

#include <math.h>
#include <stdlib.h>

#include <hb-ot.h>

#include <algorithm>

#include "native_internal.h"

namespace {

// Answers math layout queries through HarfBuzz's MATH functions and turns the font units it gets
// into scaled points. The helpers hb_of, font_of and to_scaled do not test the font themselves, so
// the queries ask ot_font first. An assembly is made by get_ot_assembly_ptr, read part by part
// through the ot_part functions and released with free_ot_assembly. Kerning is worked out in whole
// font units, and only its result is converted.
bool ot_font(int32_t f) { return font_area[f] == otgr_font_flag; }
hb_font_t *hb_of(int32_t f) { return ovxl_get_hb_font(native_engine(f)); }
XeTeXFont font_of(int32_t f) { return getFont(native_engine(f)); }
scaled to_scaled(int32_t f, double units) { return D2Fix(ovxl_font_units_to_points(font_of(f), (float) units)); }

// Owns its array of parts; outside this code it travels as a void pointer.
struct ot_assembly {
    unsigned count;
    hb_ot_math_glyph_part_t *parts;
};

} // namespace

int32_t get_ot_math_constant(int32_t f, int32_t n)
{
    if (!ot_font(f))
        return 0;
    hb_position_t v = hb_ot_math_get_constant(hb_of(f), (hb_ot_math_constant_t) n);
    // These constants are percentages, not lengths, so converting them from font units would spoil
    // them.
    if (n == HB_OT_MATH_CONSTANT_SCRIPT_PERCENT_SCALE_DOWN ||
        n == HB_OT_MATH_CONSTANT_SCRIPT_SCRIPT_PERCENT_SCALE_DOWN ||
        n == HB_OT_MATH_CONSTANT_RADICAL_DEGREE_BOTTOM_RAISE_PERCENT)
        return v;
    return to_scaled(f, v);
}

int32_t get_native_mathsy_param(int32_t f, int32_t n)
{
    // Indexed by TeX's parameter number and holding HarfBuzz constant numbers: n = 22 asks for
    // constant 5. Negative entries have no counterpart and give 0, apart from 6 and 21, which are
    // answered before the lookup.
    static const int constants[23] = {-1, -1, -1, -1, -1, 6, -1, -1, 33, 32, 22, 35,
                                      34, 11, 11, 12, 8,  8, 14, 10, 2,  -2, 5};
    if (n == 6)
        return font_size[f];
    // Capped at one and a half times the font size, so a 10pt font gives at most 15pt.
    if (n == 21) {
        scaled limit = (scaled) (1.5 * font_size[f]);
        return std::min(limit, get_ot_math_constant(f, 2));
    }
    if (n < 0 || n > 22 || constants[n] < 0)
        return 0;
    return get_ot_math_constant(f, constants[n]);
}

int32_t get_native_mathex_param(int32_t f, int32_t n)
{
    static const int constants[14] = {-1, -1, -1, -1, -1, 6, -1, -1, 38, 18, 20, 19, 21, 26};
    if (n == 6)
        return font_size[f];
    if (n < 0 || n > 13 || constants[n] < 0)
        return 0;
    return get_ot_math_constant(f, constants[n]);
}

// Gives the variant at index v of the list for g. Past the end of the list HarfBuzz sets count to
// 0, and the caller gets g back with *adv = -1, which marks the end when stepping v up from 0.
int32_t get_ot_math_variant(int32_t f, int32_t g, int32_t v, int32_t *adv, bool horiz)
{
    *adv = -1;
    if (!ot_font(f))
        return g;
    hb_ot_math_glyph_variant_t variant;
    unsigned count = 1;
    hb_ot_math_get_glyph_variants(hb_of(f), (hb_codepoint_t) g, horiz ? HB_DIRECTION_RTL : HB_DIRECTION_TTB,
                                  (unsigned) v, &count, &variant);
    if (count == 0)
        return g;
    *adv = to_scaled(f, variant.advance);
    return (int32_t) variant.glyph;
}

void *get_ot_assembly_ptr(int32_t f, int32_t g, bool horiz)
{
    if (!ot_font(f))
        return nullptr;
    hb_direction_t dir = horiz ? HB_DIRECTION_RTL : HB_DIRECTION_TTB;
    // With no array to fill, this call only reports the number of parts; the second call fills the
    // array, taking the room from a->count and leaving there the number written.
    unsigned total = hb_ot_math_get_glyph_assembly(hb_of(f), (hb_codepoint_t) g, dir, 0, nullptr, nullptr, nullptr);
    if (total == 0)
        return nullptr;
    auto *a = (ot_assembly *) xmalloc(sizeof(ot_assembly));
    a->parts = (hb_ot_math_glyph_part_t *) xmalloc(sizeof(hb_ot_math_glyph_part_t) * total);
    a->count = total;
    hb_ot_math_get_glyph_assembly(hb_of(f), (hb_codepoint_t) g, dir, 0, &a->count, a->parts, nullptr);
    return a;
}

void free_ot_assembly(void *p)
{
    // Null is accepted, so the result of get_ot_assembly_ptr can be passed on untested.
    auto *a = (ot_assembly *) p;
    if (a == nullptr)
        return;
    free(a->parts);
    free(a);
}

// Null counts as no parts, which keeps a loop over the count away from the accessors below; those
// read the assembly without testing for null or checking i.
int32_t ot_part_count(const void *a) { return a ? (int32_t) ((const ot_assembly *) a)->count : 0; }
int32_t ot_part_glyph(const void *a, int32_t i) { return (int32_t) ((const ot_assembly *) a)->parts[i].glyph; }
bool ot_part_is_extender(const void *a, int32_t i)
{
    return (((const ot_assembly *) a)->parts[i].flags & HB_OT_MATH_GLYPH_PART_FLAG_EXTENDER) != 0;
}
// The parts hold font units only, so f must be the font the assembly was made for.
int32_t ot_part_start_connector(int32_t f, const void *a, int32_t i)
{
    return ot_font(f) ? to_scaled(f, ((const ot_assembly *) a)->parts[i].start_connector_length) : 0;
}
int32_t ot_part_end_connector(int32_t f, const void *a, int32_t i)
{
    return ot_font(f) ? to_scaled(f, ((const ot_assembly *) a)->parts[i].end_connector_length) : 0;
}
int32_t ot_part_full_advance(int32_t f, const void *a, int32_t i)
{
    return ot_font(f) ? to_scaled(f, ((const ot_assembly *) a)->parts[i].full_advance) : 0;
}

int32_t ot_min_connector_overlap(int32_t f)
{
    return ot_font(f) ? to_scaled(f, hb_ot_math_get_min_connector_overlap(hb_of(f), HB_DIRECTION_RTL)) : 0;
}

int32_t get_ot_math_ital_corr(int32_t f, int32_t g)
{
    return ot_font(f) ? to_scaled(f, hb_ot_math_get_glyph_italics_correction(hb_of(f), (hb_codepoint_t) g)) : 0;
}

int32_t get_ot_math_accent_pos(int32_t f, int32_t g)
{
    // Zero is a possible attachment position, so the largest 32-bit number stands for no answer.
    if (!ot_font(f))
        return 0x7FFFFFFF;
    return to_scaled(f, hb_ot_math_get_glyph_top_accent_attachment(hb_of(f), (hb_codepoint_t) g));
}

/* Heights and kerns in font units as integers; a damaged font's (or a
 * tiny size's) out-of-range values are clamped, never wrapped (so the
 * differences below stay within 32 bits too). */
static int32_t units(double v)
{
    // Only a NaN differs from itself; converting one to an integer would be undefined.
    if (v != v)
        return 0;
    // The limit is 2^30 - 1, so the difference of two such values is at most 2^31 - 2 in size.
    return (int32_t) std::min(std::max(v, -1073741823.0), 1073741823.0);
}

static hb_position_t kern_at(int32_t f, int32_t g, hb_ot_math_kern_t corner, double height)
{
    return hb_ot_math_get_glyph_kerning(hb_of(f), (hb_codepoint_t) g, corner, units(height));
}

// Takes the kern at two heights where the base and script glyphs face each other and returns the
// larger sum, in scaled points of font f. With cmd 0 the script is raised by shift, with cmd 1 it
// is lowered by it; any other cmd aborts.
int32_t get_ot_math_kern(int32_t f, int32_t g, int32_t sf, int32_t sg, int32_t cmd, int32_t shift)
{
    if (!ot_font(f) || !ot_font(sf))
        return 0;
    if (cmd != 0 && cmd != 1)
        abort();
    XeTeXFont base = font_of(f), script = font_of(sf);
    float base_size = ovxl_font_get_point_size(base);
    if (base_size == 0)
        abort();
    // A 7pt script on a 10pt base gives r = 0.7. Multiplying by r brings script values to the
    // base's scale, dividing takes them back.
    float r = ovxl_font_get_point_size(script) / base_size;
    float hpt = 0, dpt = 0;
    getGlyphHeightDepth(native_engine(f), (uint32_t) g, &hpt, &dpt);
    int32_t H = units(ovxl_font_points_to_units(base, hpt)), D = units(ovxl_font_points_to_units(base, dpt));
    getGlyphHeightDepth(native_engine(sf), (uint32_t) sg, &hpt, &dpt);
    int32_t h = units(ovxl_font_points_to_units(script, hpt)), d = units(ovxl_font_points_to_units(script, dpt));
    int32_t S = units(ovxl_font_points_to_units(base, (float) Fix2D(shift)));
    float sum1, sum2;
    // With H = 700, S = 400, d = 200 and r = 0.7, the first sum reads the base at 400 - 140 = 260
    // and the script at -200; the second reads the base at 700 and the script at 300 / 0.7, cut to
    // 428.
    if (cmd == 0) {
        sum1 =
            kern_at(f, g, HB_OT_MATH_KERN_TOP_RIGHT, S - r * d) + r * kern_at(sf, sg, HB_OT_MATH_KERN_BOTTOM_LEFT, -d);
        sum2 =
            kern_at(f, g, HB_OT_MATH_KERN_TOP_RIGHT, H) + r * kern_at(sf, sg, HB_OT_MATH_KERN_BOTTOM_LEFT, (H - S) / r);
    } else {
        // The same pairing mirrored below the baseline: with S = 200, h = 500 and r = 0.7 the base
        // is read at 350 - 200 = 150.
        sum1 =
            kern_at(f, g, HB_OT_MATH_KERN_BOTTOM_RIGHT, r * h - S) + r * kern_at(sf, sg, HB_OT_MATH_KERN_TOP_LEFT, h);
        sum2 = kern_at(f, g, HB_OT_MATH_KERN_BOTTOM_RIGHT, -D) +
               r * kern_at(sf, sg, HB_OT_MATH_KERN_TOP_LEFT, (S - D) / r);
    }
    int32_t kern = std::max(units(sum1), units(sum2));
    return to_scaled(f, kern);
}
