/* The layout library's C interface: fonts over FreeType, shaping through
 * HarfBuzz (and graphite2), the font manager that finds installed fonts by
 * name, and the glyph-box and protrusion-code caches. The TeX engine's
 * native-font layer reaches the library only through these functions, with
 * plain values, NUL-terminated texts and opaque pointers. Lengths are TeX
 * points unless said otherwise; sizes handed in as 16.16 values are TeX
 * points too. */
#ifndef ORVANITE_XETEX_LAYOUT_H
#define ORVANITE_XETEX_LAYOUT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct XeTeXFont_rec* XeTeXFont;                 /* a loaded font face */
typedef struct XeTeXLayoutEngine_rec* XeTeXLayoutEngine; /* shapes runs in one font */
typedef struct PlatformFontRef_rec* PlatformFontRef;     /* an installed font found by the manager */
typedef struct hb_font_t hb_font_t;

typedef struct {
    float xMin, yMin, xMax, yMax;
} GlyphBBox;

typedef struct {
    float x, y;
} FloatPoint;

typedef struct {
    uint32_t tag;
    uint32_t value;
    uint32_t start;
    uint32_t end;
} XeTeXFeature;

/* Fonts and the font manager. */
XeTeXFont createFont(PlatformFontRef ref, int32_t point_size);
XeTeXFont createFontFromFile(const char* path, int index, int32_t point_size);
void deleteFont(XeTeXFont font);
PlatformFontRef findFontByName(const char* name, char* variant, double size);
const char* getFullName(PlatformFontRef ref);
const char* ovxl_platfont_get_desc(PlatformFontRef ref);
void ovxl_platfont_release(PlatformFontRef ref);
char* getFileNameFromCTFont(PlatformFontRef ref, uint32_t* index);
void freeFontFilename(char* name);
double getDesignSize(XeTeXFont font);
char getReqEngine(void);
void setReqEngine(char engine);
int32_t get_loaded_font_design_size(void);
void set_loaded_font_design_size(int32_t value);
void destroy_font_manager(void);
/* The TeX data's OpenType and TrueType fonts, for names the system's fonts
 * do not answer: `dir`/files holds them (links named as the data's files)
 * and `dir`/cache fontconfig's cache of them. Such a font is handed out by
 * its file name, which the engine's input providers find in the data. Null
 * forgets the folder. */
void ovxl_set_data_fonts(const char* dir);
/* Makes fontconfig's cache of the fonts in `dir`/files in `dir`/cache (the
 * one scan of them); false when fontconfig cannot read the folder. */
bool ovxl_make_data_font_cache(const char* dir);
uint32_t countGlyphs(XeTeXFont font);
float getGlyphWidth(XeTeXFont font, uint32_t gid);
const char* getGlyphName(XeTeXFont font, uint16_t gid, int* len);
void freeGlyphName(char* name);
bool hasFontTable(XeTeXFont font, uint32_t tag);
int32_t getSlant(XeTeXFont font);
void setFontLayoutDir(XeTeXFont font, int vertical);
float ovxl_font_get_point_size(XeTeXFont font);
float ovxl_font_points_to_units(XeTeXFont font, float points);
float ovxl_font_units_to_points(XeTeXFont font, float units);
unsigned int countScripts(XeTeXFont font);
uint32_t getIndScript(XeTeXFont font, unsigned int index);
unsigned int countLanguages(XeTeXFont font, uint32_t script);
uint32_t getIndLanguage(XeTeXFont font, uint32_t script, unsigned int index);
unsigned int countFeatures(XeTeXFont font, uint32_t script, uint32_t language);
uint32_t getIndFeature(XeTeXFont font, uint32_t script, uint32_t language, unsigned int index);

/* Layout engines. */
XeTeXLayoutEngine createLayoutEngine(XeTeXFont font, uint32_t script, char* language, XeTeXFeature* features,
                                     int n_features, char** shapers, uint32_t rgb_value, float extend, float slant,
                                     float embolden);
XeTeXLayoutEngine createLayoutEngineBorrowed(XeTeXFont font, uint32_t script, char* language, XeTeXFeature* features,
                                             int n_features, char** shapers, uint32_t rgb_value, float extend,
                                             float slant, float embolden);
void deleteLayoutEngine(XeTeXLayoutEngine engine);
int layoutChars(XeTeXLayoutEngine engine, uint16_t chars[], int32_t offset, int32_t count, int32_t max,
                bool right_to_left);
void getGlyphs(XeTeXLayoutEngine engine, uint32_t glyphs[]);
void getGlyphAdvances(XeTeXLayoutEngine engine, float advances[]);
void getGlyphPositions(XeTeXLayoutEngine engine, FloatPoint positions[]);
float getPointSize(XeTeXLayoutEngine engine);
void getAscentAndDescent(XeTeXLayoutEngine engine, float* ascent, float* descent);
void getCapAndXHeight(XeTeXLayoutEngine engine, float* capheight, float* xheight);
int getDefaultDirection(XeTeXLayoutEngine engine);
uint32_t getRgbValue(XeTeXLayoutEngine engine);
float getExtendFactor(XeTeXLayoutEngine engine);
float getSlantFactor(XeTeXLayoutEngine engine);
float getEmboldenFactor(XeTeXLayoutEngine engine);
XeTeXFont getFont(XeTeXLayoutEngine engine);
hb_font_t* ovxl_get_hb_font(XeTeXLayoutEngine engine);
bool isOpenTypeMathFont(XeTeXLayoutEngine engine);
bool usingOpenType(XeTeXLayoutEngine engine);
bool usingGraphite(XeTeXLayoutEngine engine);
float getGlyphWidthFromEngine(XeTeXLayoutEngine engine, uint32_t glyph);
void getGlyphBounds(XeTeXLayoutEngine engine, uint32_t glyph, GlyphBBox* bbox);
void getGlyphHeightDepth(XeTeXLayoutEngine engine, uint32_t glyph, float* height, float* depth);
void getGlyphSidebearings(XeTeXLayoutEngine engine, uint32_t glyph, float* lsb, float* rsb);
float getGlyphItalCorr(XeTeXLayoutEngine engine, uint32_t glyph);
uint32_t mapCharToGlyph(XeTeXLayoutEngine engine, uint32_t code_point);
int mapGlyphToIndex(XeTeXLayoutEngine engine, const char* glyph_name);
int getFontCharRange(XeTeXLayoutEngine engine, int first);
char* getFontFilename(XeTeXLayoutEngine engine, uint32_t* index);

/* Graphite features and line breaks. */
uint32_t countGraphiteFeatures(XeTeXLayoutEngine engine);
uint32_t getGraphiteFeatureCode(XeTeXLayoutEngine engine, uint32_t index);
uint32_t countGraphiteFeatureSettings(XeTeXLayoutEngine engine, uint32_t feature);
uint32_t getGraphiteFeatureSettingCode(XeTeXLayoutEngine engine, uint32_t feature, uint32_t index);
uint32_t getGraphiteFeatureDefaultSetting(XeTeXLayoutEngine engine, uint32_t feature);
char* getGraphiteFeatureLabel(XeTeXLayoutEngine engine, uint32_t feature);
char* getGraphiteFeatureSettingLabel(XeTeXLayoutEngine engine, uint32_t feature, uint32_t setting);
long findGraphiteFeatureNamed(XeTeXLayoutEngine engine, const char* name, int namelength);
long findGraphiteFeatureSettingNamed(XeTeXLayoutEngine engine, uint32_t feature, const char* name, int namelength);
bool findGraphiteFeature(XeTeXLayoutEngine engine, const char* s, const char* e, long* f, long* v);
bool initGraphiteBreaking(XeTeXLayoutEngine engine, const uint16_t* txt_ptr, unsigned int txt_len);
int findNextGraphiteBreak(XeTeXLayoutEngine engine);

/* Process-wide caches that outlive one TeX pass, keyed by font key. */
void cacheGlyphBBox(uint16_t font_key, uint16_t gid, const GlyphBBox* bbox);
int getCachedGlyphBBox(uint16_t font_key, uint16_t gid, GlyphBBox* bbox);
int32_t get_cp_code(int32_t font_key, uint32_t code, int32_t side);
void set_cp_code(int32_t font_key, uint32_t code, int32_t side, int32_t value);
/* Drops every glyph box and protrusion code: for a run whose keys are font
 * numbers, under which an earlier run of the process may have cached another
 * font's. */
void ovxl_forget_keyed_caches(void);

#ifdef __cplusplus
}
#endif

#endif
