/* Shared by the native-font sources (fonts/native_*.cpp): the loading
 * state, the fixed-point conversions and the flags of font_flags. */
#pragma once

#include <math.h>
#include <stdint.h>

#include "orvanite/xetex_layout.h"

enum { FONT_FLAGS_COLORED = 0x01, FONT_FLAGS_VERTICAL = 0x02 };

/* A glyph position in a native word's glyph information, 16.16 points. */
struct FixedPoint {
    int32_t x, y;
};

/* Text passed through the TECkit mapping of font f: the result of
 * apply_mapping. */
extern uint16_t *mapped_text;
int32_t apply_mapping(int32_t f, uint16_t *txt, int32_t len);

extern void *loaded_font_mapping;
extern char loaded_font_flags;
extern int32_t loaded_font_letter_space;
extern int32_t native_font_type_flag;

/* A double to 16.16: the integer part of x * 65536 + 0.5, one rounding.
 * What comes from a font is a TeX dimension: the absurd lengths of a
 * damaged font stop at \maxdimen (and a NaN is 0) rather than wrap. */
static inline int32_t D2Fix(double x)
{
    double v = fma(x, 65536.0, 0.5);
    if (v != v)
        return 0;
    if (v >= 1073741823.0)
        return 0x3FFFFFFF;
    if (v <= -1073741823.0)
        return -0x3FFFFFFF;
    return (int32_t) v;
}
static inline double Fix2D(int32_t v) { return (double) v / 65536.0; }

static inline XeTeXLayoutEngine native_engine(int32_t f) { return (XeTeXLayoutEngine) font_layout_engine[f]; }

void *load_mapping_file(const char *s, const char *e, char byte_mapping);
int32_t load_native_font(int32_t u, int32_t nom, int32_t aire, int32_t s);
void ot_get_font_metrics(void *engine, int32_t *ascent, int32_t *descent, int32_t *xheight, int32_t *capheight,
                         int32_t *slant);
int readCommonFeatures(const char *feat, const char *end, float *extend, float *slant, float *embolden,
                       float *letterspace, uint32_t *rgb_value);
void font_feature_warning(const void *feature_name, int32_t name_len, const void *setting_name, int32_t setting_len);
[[noreturn]] void bad_native_font_flag(const char *routine);
