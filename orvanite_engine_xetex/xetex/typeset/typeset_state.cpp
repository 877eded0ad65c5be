/* State owned by the typesetting stages that the interpreter reads and resets
 * (page builder, packaging, alignment, hyphenation, output). */
#include "xetex.h"

#include <stdlib.h>
#include <string.h>

/* ---------------------------------------------------------------- state */

int32_t page_so_far[8];
uint8_t page_contents;
int32_t page_tail;
int32_t page_max_depth;
int32_t last_glue;
int32_t last_penalty;
int32_t last_kern;
int32_t last_node_type;
bool output_active;
int32_t insert_penalties;
int32_t dead_cycles;
int32_t last_badness;
int32_t pdf_last_x_pos;
int32_t pdf_last_y_pos;
bool xtx_ligature_present;
int32_t disc_ptr[4];
int32_t adjust_tail;
int32_t pre_adjust_tail;
int32_t pack_begin_line;
int32_t just_box;
int32_t total_pages;
int32_t max_v;
int32_t max_h;
int32_t last_bop;
int32_t max_push;
bool doing_leaders;
// Two entries more than write_file: in TeX, stream numbers outside 0 to 15 are mapped to 16 and
// 17, which have no file.
bool write_open[18];
ov_output_handle write_file[16];
// Top of the stack of open direction markers; just_reverse pushes and pops it, each entry holding
// the closer it expects.
int32_t LR_ptr;
int32_t LR_problems;
uint16_t cur_dir;
int32_t align_ptr, cur_align, cur_span, cur_loop, cur_head, cur_tail, cur_pre_head, cur_pre_tail;
int32_t cur_f;
bool ligature_present, lft_hit, rt_hit, ins_disc;

int32_t *hyph_word;
int32_t *hyph_list;
uint16_t *hyph_link;
int32_t hyph_count;
int32_t hyph_next;
int32_t max_hyph_char;
int32_t *trie_trl;
int32_t *trie_tro;
uint16_t *trie_trc;
int32_t *trie_l, *trie_r, *trie_hash;
uint16_t *trie_c, *trie_o;
bool *trie_taken;
int32_t trie_max;
int32_t hyph_start;
// Cleared by init_trie; the reset below does not touch it.
bool trie_not_ready;
int32_t trie_op_ptr;
uint16_t hyf_distance[35112];
uint16_t hyf_num[35112];
uint16_t hyf_next[35112];
int32_t trie_used[256];
int32_t op_start[256];

uint16_t *native_text;
int32_t native_text_size;
int32_t native_len;

// Puts the globals back to their start-of-run values. Zeroed storage would not do, since several
// fields start at something other than zero.
void typeset_reset_run_state(void)
{
    page_contents = 0;
    // An empty page list has its tail at its own head, so the first append links in correctly.
    page_tail = page_head;
    // max_halfword marks that there is no last glue.
    last_glue = max_halfword;
    last_penalty = 0;
    last_kern = 0;
    // Stands for no last node, as 0 is a real node type.
    last_node_type = -1;
    page_max_depth = 0;
    for (int k = 0; k < 8; k++)
        page_so_far[k] = 0;
    output_active = false;
    insert_penalties = 0;
    dead_cycles = 0;
    last_badness = 0;
    pdf_last_x_pos = 0;
    pdf_last_y_pos = 0;
    xtx_ligature_present = false;
    for (int k = 0; k < 4; k++)
        disc_ptr[k] = TEX_NULL;
    adjust_tail = TEX_NULL;
    pre_adjust_tail = TEX_NULL;
    pack_begin_line = 0;
    just_box = TEX_NULL;
    total_pages = 0;
    max_v = 0;
    max_h = 0;
    // In DVI, the first page's back pointer is -1.
    last_bop = -1;
    max_push = 0;
    doing_leaders = false;
    for (int k = 0; k < 18; k++)
        write_open[k] = false;
    // This forgets the handles without closing them, so open files must be dealt with earlier.
    for (int k = 0; k < 16; k++)
        write_file[k] = 0;
    LR_ptr = TEX_NULL;
    LR_problems = 0;
    // Must be 0 or 1, because just_reverse flips it with 1 - cur_dir.
    cur_dir = 0;
    align_ptr = cur_align = cur_span = cur_loop = TEX_NULL;
    cur_head = cur_tail = cur_pre_head = cur_pre_tail = TEX_NULL;
    cur_f = 0;
    ligature_present = lft_hit = rt_hit = ins_disc = false;
    // Only the length is reset; native_text and native_text_size keep their values.
    native_len = 0;
    lists_reset_run_state();
    trie_max = 0;
    hyph_start = 0;
    for (int k = 0; k < 256; k++)
        op_start[k] = 0;
}
