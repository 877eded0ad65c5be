/* Declarations one area of the engine needed from another before the owning
 * header had them. Kept only until the owner declares them. */
#pragma once
/* from the input area (TB): SyncTeX and native-font services it calls */
void synctex_start_input(void);
void gr_print_font_name(int32_t what, void *engine, int32_t param1, int32_t param2);
void aat_print_font_name(int32_t what, void *engine, int32_t param1, int32_t param2);
void print_glyph_name(int32_t font, int32_t gid);
/* from the input area (TB): TFM font arrays read by \iffontchar */
extern memory_cell *font_info;
extern int32_t *char_base;
extern uint16_t *font_bc;
extern uint16_t *font_ec;
extern void **font_layout_engine;
