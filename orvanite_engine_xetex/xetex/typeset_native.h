/* Routines and state of native fonts and the layout library's C interface, shared with the
 * other stages of the engine. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Native-font services the XDV writer and the extensions call. */
extern char *xdv_buffer;                  /* scratch bytes of the two routines below */
int32_t make_font_def(int32_t f);         /* bytes of a native font definition after the number */
int32_t makeXDVGlyphArrayData(int32_t p); /* glyph-run payload of native word p */
void measure_native_glyph(int32_t p, bool use_glyph_metrics);

/* Native word nodes: making, shaping and measuring them, and justifying a
 * word to the width stored in it. */
int32_t new_native_word_node(int32_t f, int32_t n);
void measure_native_node(int32_t node, bool use_glyph_metrics);
void store_justified_native_glyphs(int32_t node);
/* Measuring keeps the shaping of short texts, and mapping the mapped words,
 * for the rest of the run; a run forgets them when its fonts go. */
void forget_shaped_texts(void);
void forget_mapped_words(void);
/* Glyph blocks of native words live outside mem, so the run keeps a register
 * of them and frees those still held by node lists when mem itself goes
 * (boxes alive at \end, nodes dropped by an interrupted run). */
void *alloc_glyph_info(size_t bytes);
void free_glyph_info(void *info);
void release_glyph_infos(void);
/* A copy of native word p with a glyph block of its own. */
int32_t copy_native_word(int32_t p);
int32_t real_get_native_word_cp(int32_t p, int32_t side);
int32_t apply_mapping(int32_t f, uint16_t *txt, int32_t len);
extern uint16_t *mapped_text;

/* Native characters and glyphs the math conversion builds. */
int32_t new_native_character(int32_t f, int32_t c);
int32_t real_get_native_glyph(int32_t p, uint32_t index);
bool isOpenTypeMathFont(void *engine);

/* OpenType MATH table queries; a font without the table answers 0, no
 * variant (size -1), no assembly, and no attachment point (0x7FFFFFFF). */
int32_t get_ot_math_constant(int32_t f, int32_t n);
int32_t get_native_mathsy_param(int32_t f, int32_t n);
int32_t get_native_mathex_param(int32_t f, int32_t n);
int32_t get_ot_math_variant(int32_t f, int32_t g, int32_t v, int32_t *adv, bool horiz);
void *get_ot_assembly_ptr(int32_t f, int32_t g, bool horiz);
void free_ot_assembly(void *a);
int32_t ot_part_count(const void *a);
int32_t ot_part_glyph(const void *a, int32_t i);
bool ot_part_is_extender(const void *a, int32_t i);
int32_t ot_part_start_connector(int32_t f, const void *a, int32_t i);
int32_t ot_part_end_connector(int32_t f, const void *a, int32_t i);
int32_t ot_part_full_advance(int32_t f, const void *a, int32_t i);
int32_t ot_min_connector_overlap(int32_t f);
int32_t get_ot_math_ital_corr(int32_t f, int32_t g);
int32_t get_ot_math_accent_pos(int32_t f, int32_t g);
int32_t get_ot_math_kern(int32_t f, int32_t g, int32_t sf, int32_t sg, int32_t cmd, int32_t shift);

/* A run of characters in a native font, handed over by the character loop;
 * true: dispatch the token that ended the run. */
bool native_text_run(void);
void do_locale_linebreaks(int32_t s, int32_t n);
/* Steps of the character loop the native run shares. */
void adjust_space_factor(void);
bool inter_char_insertion(void);
