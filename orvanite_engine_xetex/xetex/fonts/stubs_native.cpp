/* Placeholders for the native-font layer not built yet: the queries answer as for a font without the feature, and protrusion codes live in a process-wide table. */
#include "xetex.h"

#include <map>

void destroy_font_manager(void) {}
void release_font_engine(void *engine, int32_t type_flag) { (void)engine; (void)type_flag; }
/* Protrusion codes: one table for the whole process, keyed by font key,
 * code and side; not subject to grouping. */
static std::map<uint64_t, int32_t> &cp_codes()
{
    static std::map<uint64_t, int32_t> table;
    return table;
}
static inline uint64_t cp_key(int32_t key, uint32_t code, int32_t side)
{
    return ((uint64_t)(uint32_t)key << 33) | ((uint64_t)code << 1) | (uint64_t)(side & 1);
}
int32_t get_cp_code(int32_t key, uint32_t code, int32_t side)
{
    auto &t = cp_codes();
    auto it = t.find(cp_key(key, code, side));
    return it == t.end() ? 0 : it->second;
}
void set_cp_code(int32_t key, uint32_t code, int32_t side, int32_t value)
{
    cp_codes()[cp_key(key, code, side)] = value;
}
/* No native font can be loaded yet, so the queries below are never asked of
 * one; they answer as for a font without the feature. */
bool usingOpenType(void *engine) { (void)engine; return false; }
bool usingGraphite(void *engine) { (void)engine; return false; }
int32_t ot_font_get(int32_t what, void *engine) { (void)what; (void)engine; return 0; }
int32_t ot_font_get_1(int32_t what, void *engine, int32_t p1) { (void)what; (void)engine; (void)p1; return 0; }
int32_t ot_font_get_2(int32_t what, void *engine, int32_t p1, int32_t p2)
{
    (void)what; (void)engine; (void)p1; (void)p2;
    return 0;
}
int32_t ot_font_get_3(int32_t what, void *engine, int32_t p1, int32_t p2, int32_t p3)
{
    (void)what; (void)engine; (void)p1; (void)p2; (void)p3;
    return 0;
}
int32_t gr_font_get_named(int32_t what, void *engine) { (void)what; (void)engine; return -1; }
int32_t gr_font_get_named_1(int32_t what, void *engine, int32_t p) { (void)what; (void)engine; (void)p; return -1; }
int32_t aat_font_get(int32_t what, void *engine) { (void)what; (void)engine; return -1; }
int32_t aat_font_get_1(int32_t what, void *engine, int32_t p) { (void)what; (void)engine; (void)p; return -1; }
int32_t aat_font_get_2(int32_t what, void *engine, int32_t p1, int32_t p2)
{
    (void)what; (void)engine; (void)p1; (void)p2;
    return -1;
}
int32_t aat_font_get_named(int32_t what, void *engine) { (void)what; (void)engine; return -1; }
int32_t aat_font_get_named_1(int32_t what, void *engine, int32_t p) { (void)what; (void)engine; (void)p; return -1; }
int32_t map_char_to_glyph(int32_t font, int32_t ch) { (void)font; (void)ch; return 0; }
int32_t map_glyph_to_index(int32_t font) { (void)font; return 0; }
int32_t get_font_char_range(int32_t font, int first) { (void)font; (void)first; return 0; }
int32_t getnativecharwd(int32_t f, int32_t c) { (void)f; (void)c; return 0; }
int32_t getnativecharht(int32_t f, int32_t c) { (void)f; (void)c; return 0; }
int32_t getnativechardp(int32_t f, int32_t c) { (void)f; (void)c; return 0; }
int32_t getnativecharic(int32_t f, int32_t c) { (void)f; (void)c; return 0; }
int32_t get_glyph_bounds(int32_t font, int32_t edge, int32_t gid) { (void)font; (void)edge; (void)gid; return 0; }
/* Names of glyphs and font features: only native fonts have them. */
void print_glyph_name(int32_t font, int32_t gid) { (void)font; (void)gid; typeset_not_built("print_glyph_name"); }
void gr_print_font_name(int32_t what, void *engine, int32_t param1, int32_t param2)
{
    (void)what; (void)engine; (void)param1; (void)param2;
}
void aat_print_font_name(int32_t what, void *engine, int32_t param1, int32_t param2)
{
    (void)what; (void)engine; (void)param1; (void)param2;
}

