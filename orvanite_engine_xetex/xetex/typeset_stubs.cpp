/* Stand-ins for the typesetting, native-font and picture services that the
 * interpreter calls: list building (paragraphs, boxes, glue, kerns,
 * penalties, marks, insertions), packaging, the page builder, math,
 * alignments, extensions, shipping out and the XDV and SyncTeX files, font
 * loading and the native-font queries, hyphenation patterns and picture
 * files. Each routine that would build or measure something ends the run
 * with a fatal error naming it; routines that have nothing to do in a run
 * that typesets nothing (an empty page, no fonts loaded, no pictures) do
 * that nothing. The state these parts own lives here so the interpreter can
 * read and reset it. */
#include "xetex.h"

#include <map>
#include <stdio.h>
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
bool write_open[18];
ov_output_handle write_file[16];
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

void typeset_reset_run_state(void)
{
    page_contents = 0;
    page_tail = page_head;
    last_glue = max_halfword;
    last_penalty = 0;
    last_kern = 0;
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
    last_bop = -1;
    max_push = 0;
    doing_leaders = false;
    for (int k = 0; k < 18; k++)
        write_open[k] = false;
    for (int k = 0; k < 16; k++)
        write_file[k] = 0;
    LR_ptr = TEX_NULL;
    LR_problems = 0;
    cur_dir = 0;
    align_ptr = cur_align = cur_span = cur_loop = TEX_NULL;
    cur_head = cur_tail = cur_pre_head = cur_pre_tail = TEX_NULL;
    cur_f = 0;
    ligature_present = lft_hit = rt_hit = ins_disc = false;
    native_len = 0;
    trie_max = 0;
    hyph_start = 0;
    for (int k = 0; k < 256; k++)
        op_start[k] = 0;
}

/* ---------------------------------------------------------------- the fatal stand-in */

[[noreturn]] void typeset_not_built(const char *what)
{
    static char message[256];
    snprintf(message, sizeof message, "%s: typesetting is not built yet", what);
    fatal_error(message);
}

/* The current command's printed name as a C string (for the message). */
[[noreturn]] static void command_not_built(void)
{
    static char name[128];
    int32_t save_selector = selector;
    int32_t b = pool_ptr;
    selector = new_string;
    print_cmd_chr(cur_cmd, cur_chr);
    selector = save_selector;
    size_t n = 0;
    for (int32_t k = b; k < pool_ptr && n + 1 < sizeof name; k++)
        name[n++] = (str_pool[k] < 128) ? (char)str_pool[k] : '?';
    name[n] = '\0';
    pool_ptr = b;
    typeset_not_built(name);
}

/* ---------------------------------------------------------------- run hooks with nothing to do */

void initialize_math_variables(void) {}
void initialize_pagebuilder_variables(void) {}
void initialize_shipout_variables(void) {}
void deinitialize_shipout_variables(void) {}
void synctex_init_command(void) {}
void synctex_terminate(bool log_is_open) { (void)log_is_open; }
/* The PDF reader's table of picture files belongs to the converter, which
 * defines these when it is linked in; without it there is nothing to open. */
__attribute__((weak)) void pdf_files_init(void) {}
__attribute__((weak)) void pdf_files_close(void) {}
void synctex_start_input(void) {}
void destroy_font_manager(void) {}
void release_font_engine(void *engine, int32_t type_flag) { (void)engine; (void)type_flag; }

/* No page can be shipped out yet, so the XDV file is never begun. */
void finalize_dvi_file(void)
{
    if (total_pages == 0)
        print_nl_cstr("No pages of output.");
}

/* With no patterns the packed trie is the empty one: 257 empty entries. */
void init_trie(void)
{
    trie_max = 256;
    for (int32_t r = 0; r <= 256; r++) {
        trie_trl[r] = 0;
        trie_tro[r] = min_quarterword;
        trie_trc[r] = 0;
    }
    hyph_start = 0;
    trie_not_ready = false;
}

/* Nothing is on the contribution list until a list builder exists, so the
 * page builder has nothing to do unless something was contributed. */
void build_page(void)
{
    if (link(contrib_head) == TEX_NULL || output_active)
        return;
    typeset_not_built("the page builder");
}

bool do_marks(int32_t a, int32_t l, int32_t q)
{
    (void)a;
    (void)l;
    (void)q;
    return true;
}

/* ---------------------------------------------------------------- boxes */

void scan_box(int32_t box_context)
{
    do {
        get_x_token();
    } while (cur_cmd == spacer || cur_cmd == relax);
    if (cur_cmd == make_box) {
        begin_box(box_context);
    } else if (box_context >= 0x40010001 && (cur_cmd == hrule || cur_cmd == vrule)) {
        typeset_not_built("leaders");
    } else {
        error_here_with_diagnostic("A <box> was supposed to be here");
        capture_to_diagnostic(NULL);
        help_lines(3, "I was expecting to see \\hbox or \\vbox or \\copy or \\box or",
                   "something like that. So you might find something missing in",
                   "your output. But keep trying; you can fix this later.");
        back_error();
    }
}

void begin_box(int32_t box_context) { (void)box_context; command_not_built(); }
void package(int32_t c) { (void)c; typeset_not_built("box packaging"); }
void unpackage(void) { command_not_built(); }
void delete_last(void) { command_not_built(); }
void box_error(int32_t n) { (void)n; typeset_not_built("box_error"); }
int32_t hpack(int32_t p, int32_t w, int32_t m) { (void)p; (void)w; (void)m; typeset_not_built("hpack"); }
int32_t vpackage(int32_t p, int32_t h, int32_t m, int32_t l)
{
    (void)p; (void)h; (void)m; (void)l;
    typeset_not_built("vpackage");
}
void append_to_vlist(int32_t b) { (void)b; typeset_not_built("append_to_vlist"); }
int32_t vert_break(int32_t p, int32_t h, int32_t d) { (void)p; (void)h; (void)d; typeset_not_built("vert_break"); }
int32_t prune_page_top(int32_t p, bool s) { (void)p; (void)s; typeset_not_built("prune_page_top"); }
int32_t char_pw(int32_t p, int32_t side) { (void)p; (void)side; typeset_not_built("char_pw"); }
int32_t new_margin_kern(int32_t w, int32_t p, int32_t side)
{
    (void)w; (void)p; (void)side;
    typeset_not_built("new_margin_kern");
}
void new_whatsit(int32_t s, int32_t w) { (void)s; (void)w; typeset_not_built("new_whatsit"); }
int32_t new_choice(void) { typeset_not_built("new_choice"); }
void just_copy(int32_t p, int32_t h, int32_t t) { (void)p; (void)h; (void)t; typeset_not_built("just_copy"); }
void just_reverse(int32_t p) { (void)p; typeset_not_built("just_reverse"); }
void ov_insert_special(const char *text) { (void)text; typeset_not_built("ov_insert_special"); }

/* ---------------------------------------------------------------- list building */

void new_graf(bool indented) { (void)indented; typeset_not_built("paragraphs"); }
void line_break(bool d) { (void)d; typeset_not_built("line breaking"); }
void main_loop_character(void) { typeset_not_built("characters in horizontal mode"); }
void app_space(void) { typeset_not_built("interword spaces"); }
void append_glue(void) { command_not_built(); }
void append_kern(void) { command_not_built(); }
void append_penalty(void) { command_not_built(); }
void begin_insert_or_adjust(void) { command_not_built(); }
void append_italic_correction(void) { command_not_built(); }
void append_discretionary(void) { command_not_built(); }
void build_discretionary(void) { typeset_not_built("discretionaries"); }
void make_accent(void) { command_not_built(); }
void do_extension(void) { command_not_built(); }
void init_align(void) { command_not_built(); }
void fin_align(void) { typeset_not_built("alignments"); }
void align_peek(void) { typeset_not_built("alignments"); }

/* ---------------------------------------------------------------- math */

void init_math(void) { typeset_not_built("math formulas"); }
void after_math(void) { typeset_not_built("math formulas"); }
void resume_after_display(void) { typeset_not_built("display math"); }
void math_main_control(void) { command_not_built(); }
void math_ac(void) { command_not_built(); }
void math_left_right(void) { command_not_built(); }
void math_limit_switch(void) { command_not_built(); }
void math_fraction(void) { command_not_built(); }
void math_radical(void) { command_not_built(); }
void sub_sup(void) { command_not_built(); }
void append_choices(void) { command_not_built(); }
void build_choices(void) { typeset_not_built("\\mathchoice"); }
int32_t fin_mlist(int32_t p) { (void)p; typeset_not_built("math lists"); }

/* ---------------------------------------------------------------- hyphenation */

void new_patterns(void) { typeset_not_built("\\patterns"); }
void new_hyph_exceptions(void) { typeset_not_built("\\hyphenation"); }

/* ---------------------------------------------------------------- fonts */

int32_t read_font_info(int32_t u, int32_t nom, int32_t aire, int32_t s)
{
    (void)u; (void)nom; (void)aire; (void)s;
    typeset_not_built("font loading (TFM and native fonts)");
}

int32_t new_character(int32_t f, int32_t c) { (void)f; (void)c; typeset_not_built("new_character"); }
void char_warning(int32_t f, int32_t c) { (void)f; (void)c; typeset_not_built("char_warning"); }
int32_t apply_tfm_font_mapping(void *mapping, int32_t c) { (void)mapping; return c; }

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

/* ---------------------------------------------------------------- pictures */

int32_t count_pdf_file_pages(void) { typeset_not_built("\\XeTeXpdfpagecount"); }
