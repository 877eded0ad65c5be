/* Routines and state of the page builder, vertical breaking, \vsplit, marks and alignment, shared with the
 * other stages of the engine. */
#pragma once

#include <stdint.h>

/* Height plus depth of the material before the break vert_break chose. */
extern int32_t best_height_plus_depth;

/* Split box register n to height h; the split-off box (or null). */
int32_t vsplit(int32_t n, int32_t h);

/* Alignment: the end of a cell (true when the row ended too) and of a row. */
bool fin_col(void);
void fin_row(void);
