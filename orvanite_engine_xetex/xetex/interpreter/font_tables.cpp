/* The per-font tables of the run: metrics and parameters in `font_info`,
 * and one entry per font number in each per-font array. The font loader
 * fills them; the format file stores them; the run allocates them for
 * font_max + 1 fonts and frees them at its end. */
#include "xetex.h"

#include <stdlib.h>

memory_cell *font_info;
int32_t fmem_ptr;
int32_t font_ptr;
memory_cell *font_check;
int32_t *font_size;
int32_t *font_dsize;
int32_t *font_params;
int32_t *font_name;
int32_t *font_area;
int32_t *hyphen_char;
int32_t *skew_char;
uint16_t *font_bc;
uint16_t *font_ec;
int32_t *char_base;
int32_t *width_base;
int32_t *height_base;
int32_t *depth_base;
int32_t *italic_base;
int32_t *lig_kern_base;
int32_t *kern_base;
int32_t *exten_base;
int32_t *param_base;
int32_t *font_glue;
int32_t *bchar_label;
int32_t *font_bchar;
int32_t *font_false_bchar;
bool *font_used;
void **font_layout_engine;
void **font_mapping;
char *font_flags;
int32_t *font_letter_space;

/* The arrays are null at run start: the previous run freed them. */
template <typename T>
static inline void alloc_per_font(T *&p)
{
    p = (T *) xcalloc((size_t) font_max + 1, sizeof(T));
}

template <typename T>
static inline void free_per_font(T *&p)
{
    free((void *) p);
    p = nullptr;
}

void allocate_font_arrays(void)
{
    alloc_per_font(font_mapping);
    alloc_per_font(font_layout_engine);
    alloc_per_font(font_flags);
    alloc_per_font(font_letter_space);
    alloc_per_font(font_check);
    alloc_per_font(font_size);
    alloc_per_font(font_dsize);
    alloc_per_font(font_params);
    alloc_per_font(font_name);
    alloc_per_font(font_area);
    alloc_per_font(font_bc);
    alloc_per_font(font_ec);
    alloc_per_font(font_glue);
    alloc_per_font(hyphen_char);
    alloc_per_font(skew_char);
    alloc_per_font(bchar_label);
    alloc_per_font(font_bchar);
    alloc_per_font(font_false_bchar);
    alloc_per_font(char_base);
    alloc_per_font(width_base);
    alloc_per_font(height_base);
    alloc_per_font(depth_base);
    alloc_per_font(italic_base);
    alloc_per_font(lig_kern_base);
    alloc_per_font(kern_base);
    alloc_per_font(exten_base);
    alloc_per_font(param_base);
}

void free_font_arrays(void)
{
    free_per_font(font_mapping);
    free_per_font(font_layout_engine);
    free_per_font(font_flags);
    free_per_font(font_letter_space);
    free_per_font(font_check);
    free_per_font(font_size);
    free_per_font(font_dsize);
    free_per_font(font_params);
    free_per_font(font_name);
    free_per_font(font_area);
    free_per_font(font_bc);
    free_per_font(font_ec);
    free_per_font(font_glue);
    free_per_font(hyphen_char);
    free_per_font(skew_char);
    free_per_font(bchar_label);
    free_per_font(font_bchar);
    free_per_font(font_false_bchar);
    free_per_font(char_base);
    free_per_font(width_base);
    free_per_font(height_base);
    free_per_font(depth_base);
    free_per_font(italic_base);
    free_per_font(lig_kern_base);
    free_per_font(kern_base);
    free_per_font(exten_base);
    free_per_font(param_base);
}
