/* Fixed numbers of the TeX interpreter: the 64-bit memory cell and its field
 * accessors, node kinds and layouts, command codes, equivalents-table regions
 * and parameter codes, token encoding, modes, selectors and the small enums
 * that every area of the engine shares.  The layouts here are also the layout
 * of the format file, so every value is exact, not a free choice. */
#ifndef ORVANITE_XETEX_CONSTANTS_H
#define ORVANITE_XETEX_CONSTANTS_H

#include <cstdint>
#include <cstddef>

// Laid out as tables by hand.
// clang-format off

/* ------------------------------------------------------------------ */
/* Basic types                                                         */

typedef int32_t scaled;
typedef int32_t halfword;
// Sixteen bits, so four of these fill one memory cell and max_quarterword is 0xFFFF. A larger
// value stored in a quarter field is cut to its low 16 bits without a warning.
typedef uint16_t quarterword;
typedef int32_t str_number;
typedef int32_t pool_pointer;
typedef uint16_t packed_UTF16_code;
typedef int32_t UnicodeScalar;
// A double takes a full cell, so a ratio cannot share its cell with a link or a size the way
// halfwords and quarters do.
typedef double glue_ratio;
typedef unsigned char small_number;

/* One 64-bit cell of mem, eqtb, hash, save stack and font_info.  The engine
 * runs on little-endian hosts, so the lower half (bits 0-31) is b32.s0 and
 * the quarters q0..q3 are b16.s0..s3; the format file writes the whole cell
 * big-endian from `v`. */
typedef union memory_cell {
    // Overlaps the quarters below: writing s0 replaces b16.s0 and b16.s1 together, and writing s1
    // replaces b16.s2 and b16.s3. Code that sets a node's type and subtype has therefore also set
    // its info field.
    struct { int32_t s0, s1; } b32;              /* s0 = lower half (info), s1 = upper half (link/value) */
    // On a little-endian host q0 is the low 16 bits of the lower half. With q1 = 10 and q0 = 100,
    // b32.s0 reads as 10 * 65536 + 100 = 655460.
    struct { uint16_t s0, s1, s2, s3; } b16;     /* q0, q1, q2, q3 */
    // Storing a ratio overwrites both halves of the cell, so nothing else may live in a cell used
    // this way.
    double gr;                                    /* glue ratio */
    // Meaningful just within the running process; an address written out with the cell means
    // nothing to a later run.
    void *ptr;                                    /* host address */
    // Lets a cell be copied, cleared or byte-swapped in one operation without knowing which view
    // it was written through.
    uint64_t v;                                   /* the whole cell */
} memory_cell;
// Node sizes and the p + 1, p + 2 offsets of the accessors count cells, and the arithmetic on byte
// lengths further down assumes eight bytes in each.
static_assert(sizeof(memory_cell) == 8, "memory cell must be 64 bits");

/* ------------------------------------------------------------------ */
/* Pointers and special values                                         */

#define TEX_NULL ((int32_t)-0xFFFFFFF) /* 0xF0000001 */
// The largest int32_t. Adding anything positive to it overflows, so compare against it and do not
// accumulate onto it.
constexpr int32_t TEX_INFINITY = 0x7FFFFFFF;
// Null is a large negative number, not 0, because location 0 of mem is a real object (zero_glue).
// Test pointers against TEX_NULL; a plain truth test would treat null as valid, and a zero-filled
// link points at zero_glue instead of ending a list.
constexpr int32_t min_halfword = TEX_NULL;
constexpr int32_t max_halfword = 0x3FFFFFFF;
// Stored in the link of a free block so that is_empty can recognise it. It lies far above mem_top,
// so it cannot be mistaken for a real location.
constexpr int32_t empty_flag = max_halfword;
// One below -max_dimen, so no legal dimension equals it. TeX uses it for a rule dimension that is
// left running, to be taken from the enclosing box.
constexpr int32_t null_flag = ((int32_t)-0x40000000);
// One above max_dimen, hence also outside the legal range. In a fraction it stands for the default
// rule thickness, which depends on the font and is looked up when the formula is converted.
constexpr int32_t default_code = 0x40000000;
// Equals -1000 * 65536, that is -1000pt. TeX puts this in the previous-depth value to suppress
// interline glue before the next box.
constexpr int32_t ignore_depth = (-65536000);
// One point in scaled units: lengths are fixed-point with 16 fractional bits, so 2.5pt is 163840.
constexpr int32_t unity = 65536;
constexpr int32_t two = 131072;
// 2^30 - 1 scaled points, just under 16384pt. The sum of two such values is 2^31 - 2 and still
// fits in int32_t, but a third can overflow.
constexpr int32_t max_dimen = 0x3FFFFFFF;
constexpr int32_t inf_bad = 10000;
// A penalty of this size or more forbids a break at that place.
constexpr int32_t inf_penalty = 10000;
// A penalty of this size or less forces a break, the mirror image of inf_penalty.
constexpr int32_t eject_penalty = (-10000);
constexpr int32_t awful_bad = 0x3FFFFFFF;
// One past biggest_usv, so it can mark "no character" in a variable that otherwise holds a code
// point.
constexpr int32_t too_big_char = 0x110000;
// The highest code that fits the 16-bit character field of a node; code points above it do not fit
// there.
constexpr int32_t biggest_char = 0xFFFF;
constexpr int32_t biggest_usv = 0x10FFFF;
// Number of code points from 0 to 0x10FFFF, and so the length of the per-character regions of the
// equivalents table. Changing it moves nearly every later region.
constexpr int32_t number_usvs = 0x110000;
// Twenty-one one bits: larger than any code point yet still below max_char_val, so it fits where a
// character would go without colliding with one.
constexpr int32_t active_math_char = 0x1FFFFF;
constexpr int32_t max_quarterword = 0xFFFF;
constexpr int32_t min_quarterword = 0;

/* ------------------------------------------------------------------ */
/* Capacities                                                          */

constexpr int32_t mem_top = 4999999;
constexpr int32_t mem_max = mem_top;
constexpr int32_t mem_bot = 0;
// Must stay mem_top + 1, since locations run from 0 to mem_top inclusive.
constexpr int32_t main_memory_size = 5000000;
constexpr int32_t hash_size = 15000;
// Smaller than hash_size, so a remainder modulo this number, used as an offset from hash_base,
// falls inside the table. Offsets 8501 to 14999 are then no name's first slot and remain for
// collisions.
constexpr int32_t hash_prime = 8501;
constexpr int32_t prim_size = 2100;
// Plays the same part for the primitives' table, and must likewise stay below prim_size.
constexpr int32_t prim_prime = 1777;
constexpr int32_t expand_depth = 10000;
constexpr int32_t dvi_buf_size = 16384;
// Registers 0 to 255 have fixed places in the equivalents table. Higher numbers, up to this one,
// live in the sparse-register nodes, so a number must be compared with 255 before it is used as a
// table offset.
constexpr int32_t max_reg_num_value = 32767;
// Lies just past the 16-bit range, so a pool string's number needs a halfword and does not fit in
// a quarter field.
constexpr int32_t TOO_BIG_STRING_NUMBER = 65536; /* first pool string */
constexpr int32_t EMPTY_STRING = 65537;

/* ------------------------------------------------------------------ */
/* Fixed locations of mem                                              */

constexpr int32_t zero_glue = 0;
// These specifications start four cells apart because glue_spec_size is 4; an address in between
// would be the inside of the previous one.
constexpr int32_t fil_glue = 4;
constexpr int32_t fill_glue = 8;
constexpr int32_t ss_glue = 12;
constexpr int32_t fil_neg_glue = 16;
// Five specifications of four cells occupy 0 to 19. Another permanent one would have to raise this
// limit, or it would lie in memory open to allocation.
constexpr int32_t lo_mem_stat_max = 19;
constexpr int32_t page_ins_head = mem_top;
// Head of the list of material waiting for the page builder. The list is empty when
// link(contrib_head) is TEX_NULL, which is what build_page tests first.
constexpr int32_t contrib_head = (mem_top - 1);
// Head of the current page. A run starts with page_tail equal to this location, so appending to an
// empty page needs no special case.
constexpr int32_t page_head = (mem_top - 2);
constexpr int32_t temp_head = (mem_top - 3);
constexpr int32_t hold_head = (mem_top - 4);
constexpr int32_t adjust_head = (mem_top - 5);
// Followed by a gap at mem_top - 6, because the head of the active list needs more than one cell.
// Do not give that location to another list head.
constexpr int32_t active = (mem_top - 7);
constexpr int32_t align_head = (mem_top - 8);
constexpr int32_t end_span = (mem_top - 9);
constexpr int32_t omit_template = (mem_top - 10);
constexpr int32_t null_list = (mem_top - 11);
constexpr int32_t lig_trick = (mem_top - 12);
// Shares its location with lig_trick, so storing into one destroys the other. What is put here
// must be used before the other name is written.
constexpr int32_t garbage = (mem_top - 12);
constexpr int32_t backup_head = (mem_top - 13);
constexpr int32_t pre_adjust_head = (mem_top - 14);
// The lowest of the fixed upper locations, the same as pre_adjust_head. A new head below it must
// lower this value too.
constexpr int32_t hi_mem_stat_min = (mem_top - 14);
// Counts mem_top - 14 to mem_top inclusive, which is 15 cells. It has to change together with
// hi_mem_stat_min.
constexpr int32_t hi_mem_stat_usage = 15;

/* ------------------------------------------------------------------ */
/* Node types and sizes                                                */

enum {
    // The order carries meaning. Types below math_node are those TeX does not discard after a
    // break, and glue that follows one of them is a legal breakpoint, so a new type has to be
    // placed on the correct side of that line.
    hlist_node = 0, vlist_node = 1, rule_node = 2, ins_node = 3, mark_node = 4,
    adjust_node = 5, ligature_node = 6, disc_node = 7, whatsit_node = 8,
    math_node = 9, glue_node = 10, kern_node = 11, penalty_node = 12,
    unset_node = 13, style_node = 14, choice_node = 15,
    // Noads begin after the last ordinary node type, so one comparison with ord_noad separates
    // unconverted math items from finished nodes.
    ord_noad = 16, op_noad = 17, bin_noad = 18, rel_noad = 19, open_noad = 20,
    close_noad = 21, punct_noad = 22, inner_noad = 23, radical_noad = 24,
    fraction_noad = 25, under_noad = 26, over_noad = 27, accent_noad = 28,
    vcenter_noad = 29, left_noad = 30, right_noad = 31,
    margin_kern_node = 40,
};
// Has the same number as style_node, so the type field alone cannot tell them apart. Styles belong
// to math lists and edges to boxes whose text direction is being resolved; the context decides.
constexpr int32_t edge_node = style_node;

enum {
    // Sizes are in cells, and freeing a node with a size other than the one it was allocated with
    // corrupts free memory. A box uses cells 0 to 6, ending with glue_set, and its eighth cell
    // holds the SyncTeX data.
    box_node_size = 8, rule_node_size = 5, ins_node_size = 5, small_node_size = 2,
    medium_node_size = 3, style_node_size = 3, glue_spec_size = 4,
    // A radical has a fifth cell for its delimiter at p + 4, and a fraction a sixth for the right
    // delimiter at p + 5.
    noad_size = 4, radical_noad_size = 5, fraction_noad_size = 6,
    accent_noad_size = 5, left_right_noad_size = 4, margin_kern_node_size = 3,
    // An index node is one header cell plus 32 cells, room for 64 halfword pointers, two to a
    // cell. This matches the 64 values of a digit in sa_index.
    edge_node_size = 3, mark_class_node_size = 4, index_node_size = 33,
    word_node_size = 3, pointer_node_size = 2, open_node_size = 3,
    // For native words this is the fixed part alone: the text starts right after it, at cell 6.
    // Five UTF-16 units need two more cells, so such a node takes 8.
    write_node_size = 2, native_node_size = 6, glyph_node_size = 5,
    pic_node_size = 9, sync_node_size = 1,
};

/* box subtypes */
enum { reversed = 1, dlist = 2 };

/* glue subtypes and orders */
enum { normal = 0, stretching = 1, shrinking = 2 };
// Orders of infinity, continuing from normal = 0 for finite glue. A larger number is a stronger
// order, so orders can be compared directly.
enum { fil = 1, fill = 2, filll = 3 };
// Kept well above the subtypes that record which glue parameter a node came from, of which there
// are glue_pars = 19. Values from a_leaders up mean that leader_ptr holds something to repeat.
enum { cond_math_glue = 98, mu_glue = 99, a_leaders = 100, c_leaders = 101, x_leaders = 102 };
/* kern subtypes */
enum { explicit_kern = 1, acc_kern = 2, space_adjustment = 3 };
/* math node subtypes */
enum { before = 0, after = 1, L_code = 4, R_code = 8, begin_M_code = 2, end_M_code = 3 };
/* margin kern subtypes */
enum { left_side = 0, right_side = 1 };

/* whatsit subtypes */
enum {
    open_node = 0, write_node = 1, close_node = 2, special_node = 3,
    // Gaps in the numbering are deliberate to keep, since these values are stored in nodes. They
    // also do not follow the command modifiers throughout: language_node is 4, while
    // set_language_code is 5.
    language_node = 4, pdf_save_pos_node = 21,
    // The two native word forms have adjacent numbers, so both can be matched by a range test. A
    // glyph node is outside that range and reads part of cell 4 differently.
    native_word_node = 40, native_word_node_AT = 41, glyph_node = 42,
    pic_node = 43, pdf_node = 44,
};

/* math field types */
enum { empty = 0, math_char = 1, sub_box = 2, sub_mlist = 3, math_text_char = 4 };
/* op noad subtypes */
enum { limits = 1, no_limits = 2 };
/* math styles */
enum { display_style = 0, text_style = 2, script_style = 4, script_script_style = 6, cramped = 1 };

/* ------------------------------------------------------------------ */
/* Command codes                                                       */

enum {
    // The values up to 15 double as category codes, so a character's category can serve directly
    // as its command. relax takes 0, the escape category, because an escape character starts a
    // control sequence and does not reach the interpreter as a command.
    relax = 0, left_brace = 1, right_brace = 2, math_shift = 3, tab_mark = 4,
    // Two names on one number are possible where the meanings occur at different stages: car_ret
    // is seen by the interpreter, out_param inside a stored macro body.
    car_ret = 5, out_param = 5, mac_param = 6, sup_mark = 7, sub_mark = 8,
    endv = 9, ignore = 9, spacer = 10, letter = 11, other_char = 12,
    par_end = 13, active_char = 13, match = 13, stop = 14, comment = 14,
    end_match = 14, delim_num = 15, invalid_char = 15, char_num = 16,
    // The highest category code. The text-level reader states 1, 17 and 33 are 16 apart so that
    // state plus category is unambiguous: 1 + 15 = 16 is still below 17 + 0.
    max_char_code = 15,
    math_char_num = 17, mark = 18, xray = 19, make_box = 20, hmove = 21,
    vmove = 22, un_hbox = 23, un_vbox = 24, remove_item = 25, hskip = 26,
    vskip = 27, mskip = 28, kern = 29, mkern = 30, leader_ship = 31,
    halign = 32, valign = 33, no_align = 34, vrule = 35, hrule = 36,
    insert = 37, vadjust = 38, ignore_spaces = 39, after_assignment = 40,
    after_group = 41, break_penalty = 42, start_par = 43, ital_corr = 44,
    accent = 45, math_accent = 46, discretionary = 47, eq_no = 48,
    left_right = 49, math_comp = 50, limit_switch = 51, above = 52,
    math_style = 53, math_choice = 54, non_script = 55, vcenter = 56,
    case_shift = 57, message = 58, extension = 59, in_stream = 60,
    begin_group = 61, end_group = 62, omit = 63, ex_space = 64,
    no_boundary = 65, radical = 66, end_cs_name = 67, min_internal = 68,
    char_given = 68, math_given = 69, XeTeX_math_given = 70, last_item = 71,
    // Commands above this one may follow \global, \long and similar prefixes. A new command has to
    // go on the side that matches whether it makes an assignment.
    max_non_prefixed_command = 71,
    toks_register = 72, assign_toks = 73, assign_int = 74, assign_dimen = 75,
    assign_glue = 76, assign_mu_glue = 77, assign_font_dimen = 78,
    assign_font_int = 79, set_aux = 80, set_prev_graf = 81,
    set_page_dimen = 82, set_page_int = 83, set_box_dimen = 84,
    set_shape = 85, def_code = 86, XeTeX_def_code = 87, def_family = 88,
    // Together with min_internal this bounds the commands whose value can be read as an internal
    // quantity, so 68 to 91 must stay contiguous.
    set_font = 89, def_font = 90, tex_register = 91, max_internal = 91,
    advance = 92, multiply = 93, divide = 94, prefix = 95, let = 96,
    shorthand_def = 97, read_to_cs = 98, def = 99, set_box = 100,
    // Commands above max_command are not executed by the main loop: they are expanded first, or
    // are codes that mark table entries.
    hyph_data = 101, set_interaction = 102, max_command = 102,
    undefined_cs = 103, expand_after = 104, no_expand = 105, input = 106,
    if_test = 107, fi_or_else = 108, cs_name = 109, convert = 110,
    // The four macro commands are consecutive, and the long and outer prefix flags are 1 and 2.
    // Adding them to call gives the variant: 113 + 1 + 2 = 116, long_outer_call.
    the = 111, top_bot_mark = 112, call = 113, long_call = 114,
    outer_call = 115, long_outer_call = 116, end_template = 117,
    // From glue_ref on, the numbers describe what an equivalents entry points at, so that
    // restoring or overwriting the entry can release the right kind of object.
    dont_expand = 118, glue_ref = 119, shape_ref = 120, box_ref = 121,
    data = 122,
};
/* `register` is a C++ keyword; the command keeps its number under this name */
constexpr int32_t register_cmd = tex_register;

/* ------------------------------------------------------------------ */
/* Modifiers shared between areas                                       */

/* \relax, \par, \span, \cr, \crcr */
constexpr int32_t span_code = 0x110001;
// Lies beyond the last code point, like its neighbours, so a comparison of the modifier cannot
// confuse \cr with an ordinary character that has the same command code.
constexpr int32_t cr_code = 0x110002;
constexpr int32_t cr_cr_code = 0x110003;
/* \showbox etc. */
enum { show_code = 0, show_box_code = 1, show_the_code = 2, show_lists = 3,
       show_groups = 4, show_tokens = 5, show_ifs = 6 };
/* make_box */
enum { box_code = 0, copy_code = 1, last_box_code = 2, vsplit_code = 3, vtop_code = 4 };
/* hskip/vskip */
enum { fil_code = 0, fill_code = 1, ss_code = 2, fil_neg_code = 3, skip_code = 4, mskip_code = 5 };
/* above */
enum { above_code = 0, over_code = 1, atop_code = 2, delimited_code = 3 };
/* stop */
enum { end_code = 0, dump_code = 1 };
/* message */
enum { message_code = 0, err_message_code = 1 };
/* extension */
enum {
    open_code = 0, write_code = 1, close_code = 2, special_code = 3,
    immediate_code = 4, set_language_code = 5, pdf_save_pos_code = 21,
    reset_timer_code = 31, set_random_seed_code = 33, pic_file_code = 41,
    pdf_file_code = 42, glyph_code = 43, XeTeX_input_encoding_extension_code = 44,
    XeTeX_default_encoding_extension_code = 45, XeTeX_linebreak_locale_extension_code = 46,
};
/* input */
enum { input_code = 0, endinput_code = 1, scan_tokens_code = 2 };
/* the */
enum { the_code = 0, unexpanded_code = 1, detokenize_code = 5 };
/* set_page_int */
enum { dead_cycles_code = 0, insert_penalties_code = 1, interaction_mode_code = 2 };
/* top_bot_mark */
enum { top_mark_code = 0, first_mark_code = 1, bot_mark_code = 2,
       // The first five codes select one of the five current marks. Adding marks_code gives the
       // forms that take a class number, so 5 + 1 = 6 is the first mark of a class.
       split_first_mark_code = 3, split_bot_mark_code = 4, marks_code = 5 };
/* cur_val levels (int_val .. tok_val) are declared with the scanner */
/* shorthand_def */
enum { char_def_code = 0, math_char_def_code = 1, count_def_code = 2,
       dimen_def_code = 3, skip_def_code = 4, mu_skip_def_code = 5,
       toks_def_code = 6, XeTeX_math_char_num_def_code = 8, XeTeX_math_char_def_code = 9 };
/* if_test */
enum {
    unless_code = 32, if_char_code = 0, if_cat_code = 1, if_int_code = 2,
    if_dim_code = 3, if_odd_code = 4, if_vmode_code = 5, if_hmode_code = 6,
    if_mmode_code = 7, if_inner_code = 8, if_void_code = 9, if_hbox_code = 10,
    if_vbox_code = 11, ifx_code = 12, if_eof_code = 13, if_true_code = 14,
    if_false_code = 15, if_case_code = 16, if_def_code = 17, if_cs_code = 18,
    if_font_char_code = 19, if_in_csname_code = 20, if_primitive_code = 21,
};
/* fi_or_else */
enum { if_code = 1, fi_code = 2, else_code = 3, or_code = 4 };
/* convert */
enum {
    number_code = 0, roman_numeral_code = 1, string_code = 2, meaning_code = 3,
    font_name_code = 4, eTeX_revision_code = 5, expanded_code = 6,
    left_margin_kern_code = 16, right_margin_kern_code = 17, pdf_strcmp_code = 18,
    pdf_creation_date_code = 22, pdf_file_mod_date_code = 23, pdf_file_size_code = 24,
    pdf_mdfive_sum_code = 25, pdf_file_dump_code = 26, uniform_deviate_code = 29,
    normal_deviate_code = 30, XeTeX_revision_code = 33, XeTeX_variation_name_code = 34,
    XeTeX_feature_name_code = 35, XeTeX_selector_name_code = 36,
    XeTeX_glyph_name_code = 37, XeTeX_Uchar_code = 38, XeTeX_Ucharcat_code = 39,
    job_name_code = 40,
};
/* last_item */
enum {
    last_node_type_code = 3, input_line_no_code = 4, badness_code = 5,
    pdf_last_x_pos_code = 12, pdf_last_y_pos_code = 13, elapsed_time_code = 16,
    pdf_shell_escape_code = 17, random_seed_code = 18, eTeX_version_code = 19,
    current_group_level_code = 20, current_group_type_code = 21,
    current_if_level_code = 22, current_if_type_code = 23, current_if_branch_code = 24,
    glue_stretch_order_code = 25, glue_shrink_order_code = 26,
    XeTeX_version_code = 27, XeTeX_count_glyphs_code = 28,
    XeTeX_count_variations_code = 29, XeTeX_variation_code = 30,
    XeTeX_find_variation_by_name_code = 31, XeTeX_variation_min_code = 32,
    XeTeX_variation_max_code = 33, XeTeX_variation_default_code = 34,
    XeTeX_count_features_code = 35, XeTeX_feature_code_code = 36,
    XeTeX_find_feature_by_name_code = 37, XeTeX_is_exclusive_feature_code = 38,
    XeTeX_count_selectors_code = 39, XeTeX_selector_code_code = 40,
    XeTeX_find_selector_by_name_code = 41, XeTeX_is_default_selector_code = 42,
    XeTeX_OT_count_scripts_code = 43, XeTeX_OT_count_languages_code = 44,
    XeTeX_OT_count_features_code = 45, XeTeX_OT_script_code = 46,
    XeTeX_OT_language_code = 47, XeTeX_OT_feature_code = 48,
    XeTeX_map_char_to_glyph_code = 49, XeTeX_glyph_index_code = 50,
    XeTeX_font_type_code = 51, XeTeX_first_char_code = 52, XeTeX_last_char_code = 53,
    XeTeX_pdf_page_count_code = 54, XeTeX_glyph_bounds_code = 55,
    font_char_wd_code = 56, font_char_ht_code = 57, font_char_dp_code = 58,
    font_char_ic_code = 59, par_shape_length_code = 60, par_shape_indent_code = 61,
    par_shape_dimen_code = 62, glue_stretch_code = 63, glue_shrink_code = 64,
    // Subtracting this from an expression code leaves the level of the result: 68 - 67 = 1 for
    // \dimexpr.
    mu_to_glue_code = 65, glue_to_mu_code = 66, eTeX_expr = 67,
    /* eTeX_expr + the level of the result */
    num_expr_code = 67, dim_expr_code = 68, glue_expr_code = 69, mu_expr_code = 70,
};
// The codes are grouped by the kind of result and told apart by comparison: 19 to 54 give
// integers, 55 to 64 dimensions, 65 glue, 66 mu glue, and 67 up expressions. A new code placed in
// the wrong group would be read as the wrong type.
constexpr int32_t eTeX_int = 19;            /* first of the e-TeX integer codes */
constexpr int32_t eTeX_dim = 56;            /* first of the e-TeX dimension codes */
constexpr int32_t eTeX_glue = 65;
constexpr int32_t eTeX_mu = 66;
constexpr int32_t XeTeX_int = 27;
// Comes directly before eTeX_dim, so the dimension range really begins here, at 55.
constexpr int32_t XeTeX_dim = 55;
/* xray etc: set_box_dimen */
enum { width_offset = 1, depth_offset = 2, height_offset = 3 };
/* prefix */
enum { long_prefix = 1, outer_prefix = 2, global_prefix = 4, protected_prefix = 8 };
/* def */
enum { gdef_code = 1, edef_code = 2, xdef_code = 3 };
/* read_to_cs */
enum { readline_code = 1 };
/* interaction */
enum { batch_mode = 0, nonstop_mode = 1, scroll_mode = 2, error_stop_mode = 3 };
/* history */
enum { spotless = 0, warning_issued = 1, error_message_issued = 2, fatal_error_stop = 3 };

/* ------------------------------------------------------------------ */
/* Equivalents table                                                   */

constexpr int32_t active_base = 1;
// One-character control sequences, indexed by code point just as active characters are from
// active_base. The active character A is at 1 + 65 = 66, and \A is at 1114113 + 65 = 1114178.
constexpr int32_t single_base = (active_base + number_usvs);            /* 1114113 */
// A single entry for the control sequence with an empty name, which has no character to index it
// by.
constexpr int32_t null_cs = (single_base + number_usvs);                /* 2228225 */
constexpr int32_t hash_base = (null_cs + 1);                            /* 2228226 */
// Entries from here on lie past the ordinary name table. Looking up a name does not find them, so
// a user's redefinition of \cr, for instance, leaves frozen_cr unchanged.
constexpr int32_t frozen_control_sequence = (hash_base + hash_size);    /* 2243226 */
constexpr int32_t frozen_protection = frozen_control_sequence;
constexpr int32_t frozen_cr = (frozen_control_sequence + 1);
constexpr int32_t frozen_end_group = (frozen_control_sequence + 2);
constexpr int32_t frozen_right = (frozen_control_sequence + 3);
constexpr int32_t frozen_fi = (frozen_control_sequence + 4);
constexpr int32_t frozen_end_template = (frozen_control_sequence + 5);
constexpr int32_t frozen_endv = (frozen_control_sequence + 6);
constexpr int32_t frozen_relax = (frozen_control_sequence + 7);
constexpr int32_t end_write = (frozen_control_sequence + 8);
constexpr int32_t frozen_dont_expand = (frozen_control_sequence + 9);
constexpr int32_t frozen_special = (frozen_control_sequence + 10);
constexpr int32_t frozen_primitive = (frozen_control_sequence + 11);
// The offsets above run from 0 to 11, so the primitives' own region starts at 12. Adding a frozen
// entry means moving this start and the asserted addresses below.
constexpr int32_t prim_eqtb_base = (frozen_control_sequence + 12);      /* 2243238 */
constexpr int32_t frozen_null_font = (prim_eqtb_base + prim_size);      /* 2245338 */
// The entry for font f is font_id_base + f, and font 0 is the null font.
constexpr int32_t font_id_base = frozen_null_font;
constexpr int32_t font_max_limit = 9000; /* the highest font number; the table region is sized for it */
// Fonts 0 to 9000 inclusive take 9001 entries, hence the + 1. Looking up an unknown name can yield
// this location, whose command stays undefined_cs.
constexpr int32_t undefined_control_sequence = (frozen_null_font + font_max_limit + 1); /* 2254339 */
constexpr int32_t glue_base = (undefined_control_sequence + 1);         /* 2254340 */
constexpr int32_t glue_pars = 19;
constexpr int32_t skip_base = (glue_base + glue_pars);                  /* 2254359 */
constexpr int32_t mu_skip_base = (skip_base + 256);                     /* 2254615 */
constexpr int32_t local_base = (mu_skip_base + 256);                    /* 2254871 */
constexpr int32_t par_shape_loc = local_base;
constexpr int32_t output_routine_loc = (local_base + 1);
constexpr int32_t every_par_loc = (local_base + 2);
constexpr int32_t every_math_loc = (local_base + 3);
constexpr int32_t every_display_loc = (local_base + 4);
constexpr int32_t every_hbox_loc = (local_base + 5);
constexpr int32_t every_vbox_loc = (local_base + 6);
constexpr int32_t every_job_loc = (local_base + 7);
constexpr int32_t every_cr_loc = (local_base + 8);
constexpr int32_t err_help_loc = (local_base + 9);
constexpr int32_t every_eof_loc = (local_base + 10);
constexpr int32_t XeTeX_inter_char_loc = (local_base + 11);
constexpr int32_t orvanite_coda_tokens_loc = (local_base + 12);
// Must equal local_base plus the number of single entries before it, offsets 0 to 12. A new token
// parameter inserted above pushes this and every later base along.
constexpr int32_t toks_base = (local_base + 13);                        /* 2254884 */
constexpr int32_t etex_pen_base = (toks_base + 256);                    /* 2255140 */
constexpr int32_t inter_line_penalties_loc = etex_pen_base;
constexpr int32_t club_penalties_loc = (etex_pen_base + 1);
constexpr int32_t widow_penalties_loc = (etex_pen_base + 2);
constexpr int32_t display_widow_penalties_loc = (etex_pen_base + 3);
constexpr int32_t etex_pens = (etex_pen_base + 4);
// Starts right after the four penalty arrays, which also hold pointers and not plain numbers.
constexpr int32_t box_base = etex_pens;                                 /* 2255144 */
constexpr int32_t cur_font_loc = (box_base + 256);                      /* 2255400 */
constexpr int32_t math_font_base = (cur_font_loc + 1);                  /* 2255401 */
// The 768 entries before it are the math fonts, 256 families in each of three sizes.
constexpr int32_t cat_code_base = (math_font_base + 768);               /* 2256169 */
constexpr int32_t lc_code_base = (cat_code_base + number_usvs);         /* 3370281 */
constexpr int32_t uc_code_base = (lc_code_base + number_usvs);          /* 4484393 */
constexpr int32_t sf_code_base = (uc_code_base + number_usvs);          /* 5598505 */
constexpr int32_t math_code_base = (sf_code_base + number_usvs);        /* 6712617 */
// From here to the end of the table the entries are plain numbers, and their grouping levels are
// kept in the separate xeq_level array instead of in the cell.
constexpr int32_t int_base = (math_code_base + number_usvs);            /* 7826729 */
constexpr int32_t int_pars = 83;
constexpr int32_t count_base = (int_base + int_pars);                   /* 7826812 */
constexpr int32_t del_code_base = (count_base + 256);                   /* 7827068 */
constexpr int32_t dimen_base = (del_code_base + number_usvs);           /* 8941180 */
constexpr int32_t dimen_pars = 23;
constexpr int32_t scaled_base = (dimen_base + dimen_pars);              /* 8941203 */
// The last valid index of the fixed part, not a count: 256 dimension registers from scaled_base
// end at scaled_base + 255 = 8941458.
constexpr int32_t eqtb_size = (scaled_base + 255);                      /* 8941458 */
/* eqtb_top (= eqtb_size + hash_extra) and hash_top are run variables: a format may raise hash_extra */
constexpr int32_t default_hash_extra = 600000;
// The checks pin the computed bases at several points, so a wrong region size stops the build and
// does not silently shift the addresses a format file relies on.
static_assert(frozen_null_font == 2245338, "eqtb layout");
static_assert(glue_base == 2254340, "eqtb layout");
static_assert(toks_base == 2254884, "eqtb layout");
static_assert(int_base == 7826729, "eqtb layout");
static_assert(dimen_base == 8941180, "eqtb layout");
static_assert(eqtb_size == 8941458, "eqtb layout");

/* levels */
constexpr int32_t level_zero = 0;
// The outermost level, where values outside any group live. level_zero is lower and marks an entry
// that has no defined value.
constexpr int32_t level_one = 1;

/* glue parameter codes */
enum {
    line_skip_code = 0, baseline_skip_code = 1, par_skip_code = 2,
    above_display_skip_code = 3, below_display_skip_code = 4,
    above_display_short_skip_code = 5, below_display_short_skip_code = 6,
    left_skip_code = 7, right_skip_code = 8, top_skip_code = 9,
    split_top_skip_code = 10, tab_skip_code = 11, space_skip_code = 12,
    xspace_skip_code = 13, par_fill_skip_code = 14, XeTeX_linebreak_skip_code = 15,
    // The three mu-glue parameters come last, so a code of thin_mu_skip_code or more means math
    // units, not ordinary lengths.
    thin_mu_skip_code = 16, med_mu_skip_code = 17, thick_mu_skip_code = 18,
};

/* integer parameter codes */
enum {
    // The numbers after this follow from the order of the names. Inserting one in the middle
    // renumbers the rest and with it the table layout, without changing any line that uses them.
    pretolerance_code = 0, tolerance_code, line_penalty_code, hyphen_penalty_code,
    ex_hyphen_penalty_code, club_penalty_code, widow_penalty_code,
    display_widow_penalty_code, broken_penalty_code, bin_op_penalty_code,
    rel_penalty_code, pre_display_penalty_code, post_display_penalty_code,
    inter_line_penalty_code, double_hyphen_demerits_code,
    final_hyphen_demerits_code, adj_demerits_code, mag_code,
    delimiter_factor_code, looseness_code, time_code, day_code, month_code,
    year_code, show_box_breadth_code, show_box_depth_code, hbadness_code,
    vbadness_code, pausing_code, tracing_online_code, tracing_macros_code,
    tracing_stats_code, tracing_paragraphs_code, tracing_pages_code,
    tracing_output_code, tracing_lost_chars_code, tracing_commands_code,
    tracing_restores_code, uc_hyph_code, output_penalty_code,
    max_dead_cycles_code, hang_after_code, floating_penalty_code,
    global_defs_code, cur_fam_code, escape_char_code, default_hyphen_char_code,
    default_skew_char_code, end_line_char_code, new_line_char_code,
    language_code, left_hyphen_min_code, right_hyphen_min_code,
    holding_inserts_code, error_context_lines_code, tracing_stack_levels_code,
    tracing_assigns_code, tracing_groups_code, tracing_ifs_code,
    tracing_scan_tokens_code, tracing_nesting_code, pre_display_direction_code,
    last_line_fit_code, saving_vdiscards_code, saving_hyph_codes_code,
    suppress_fontnotfound_error_code, XeTeX_linebreak_locale_code,
    XeTeX_linebreak_penalty_code, XeTeX_protrude_chars_code, TeXXeT_code,
    XeTeX_dash_break_code, XeTeX_upwards_code, XeTeX_use_glyph_metrics_code,
    XeTeX_inter_char_tokens_code, XeTeX_input_normalization_code,
    XeTeX_default_input_mode_code, XeTeX_default_input_encoding_code,
    XeTeX_tracing_fonts_code, XeTeX_interword_space_shaping_code,
    XeTeX_generate_actual_text_code, XeTeX_hyphenatable_length_code,
    synctex_code, pdfoutput_code,
    // Takes the value of the number of names before it, which the assertion below compares with
    // int_pars. Keep it last.
    int_pars_end_,
};
static_assert(int_pars_end_ == int_pars, "integer parameter count");
constexpr int32_t eTeX_state_code = TeXXeT_code;
constexpr int32_t eTeX_state_base = (int_base + TeXXeT_code);

/* dimension parameter codes */
enum {
    par_indent_code = 0, math_surround_code, line_skip_limit_code, hsize_code,
    vsize_code, max_depth_code, split_max_depth_code, box_max_depth_code,
    hfuzz_code, vfuzz_code, delimiter_shortfall_code, null_delimiter_space_code,
    script_space_code, pre_display_size_code, display_width_code,
    display_indent_code, overfull_rule_code, hang_indent_code, h_offset_code,
    v_offset_code, emergency_stretch_code, pdf_page_width_code,
    pdf_page_height_code,
    // The same end marker for dimensions: 23 names are numbered 0 to 22, so this is 23.
    dimen_pars_end_,
};
static_assert(dimen_pars_end_ == dimen_pars, "dimension parameter count");

/* ------------------------------------------------------------------ */
/* Save stack                                                          */

enum { restore_old_value = 0, restore_zero = 1, insert_token = 2, level_boundary = 3, restore_sa = 4 };

/* group codes */
enum {
    bottom_level = 0, simple_group = 1, hbox_group = 2, adjusted_hbox_group = 3,
    vbox_group = 4, vtop_group = 5, align_group = 6, no_align_group = 7,
    output_group = 8, math_group = 9, disc_group = 10, insert_group = 11,
    vcenter_group = 12, math_choice_group = 13, semi_simple_group = 14,
    math_shift_group = 15, math_left_group = 16,
};

/* sparse registers */
enum { box_val = 4, inter_char_val = 6, mark_val = 7 };
/* sa_index (= 64 * kind + last digit) limits of the leaf kinds */
constexpr int32_t dimen_val_limit = 0x80;  /* below: word leaves (\count, \dimen) */
// Each kind spans 64 numbers, so the limits are multiples of 0x40. A box leaf with last digit 5
// has 64 * 4 + 5 = 261, which is not below 0x100 but is below box_val_limit, 0x140.
constexpr int32_t mu_val_limit = 0x100;    /* below: glue and mu glue */
constexpr int32_t box_val_limit = 0x140;   /* below: boxes */
constexpr int32_t tok_val_limit = 0x180;   /* below: token lists; also a saved zero word */

/* ------------------------------------------------------------------ */
/* Tokens                                                              */

constexpr int32_t cs_token_flag = 0x1FFFFFF;
// A character token is command * 0x200000 + character. Left brace is command 1, and the letter A
// is 11 * 0x200000 + 0x41 = 0x1600041.
constexpr int32_t left_brace_token = 0x200000;
// Exclusive bound: a token below this and not below left_brace_token is a left brace whatever its
// character. It equals the start of the next command's range.
constexpr int32_t left_brace_limit = 0x400000;
constexpr int32_t right_brace_token = 0x400000;
constexpr int32_t right_brace_limit = 0x600000;
constexpr int32_t math_shift_token = 0x600000;
constexpr int32_t tab_token = 0x800000;
// In a stored macro body the low part is the parameter's number and not a character, so #2 is
// 0xA00002.
constexpr int32_t out_param_token = 0xA00000;
// Command 10 with character 32. Comparing with this matches a normalised space, not a token of
// category 10 that carries another character.
constexpr int32_t space_token = 0x1400020;
constexpr int32_t letter_token = 0x1600000;
constexpr int32_t other_token = 0x1800000;
constexpr int32_t match_token = 0x1A00000;
constexpr int32_t end_match_token = 0x1C00000;
// Put at the start of a macro's token list to mark it \protected. It differs from a plain
// end_match_token by its low part, so a test for the exact value separates them.
constexpr int32_t protected_token = (end_match_token + 1);
// The multiplier in the token encoding, 2^21, large enough for any code point. Control sequence
// tokens begin above the highest character token and add a table location to cs_token_flag: the
// active character A, at location 66, is 0x1FFFFFF + 66 = 0x2000041.
constexpr int32_t max_char_val = 0x200000;
// The prefixes for octal, hexadecimal and character constants, an apostrophe, a double quote and a
// grave accent, are recognised just with category 12. The same characters as letters do not match.
constexpr int32_t octal_token = (other_token + 39);
constexpr int32_t hex_token = (other_token + 34);
constexpr int32_t alpha_token = (other_token + 96);
constexpr int32_t point_token = (other_token + 46);
constexpr int32_t continental_point_token = (other_token + 44);
// A decimal digit's value is its token minus this one, valid when the result is 0 to 9: the token
// for 7 is other_token + 55, giving 7.
constexpr int32_t zero_token = (other_token + 48);
// Used for hexadecimal digits of category 12: the token minus this plus 10 is the value, so C
// gives 12. The letters A to F of category 11 are compared from letter_token instead.
constexpr int32_t other_A_token = (other_token + 65);

/* token-list kinds */
enum {
    token_list = 0,
    // The kinds are ordered so that groups can be tested by comparison. Lists of kind macro and
    // above start with a reference count, while the lower kinds are read from their first token.
    parameter = 0, u_template = 1, v_template = 2, backed_up = 3,
    backed_up_char = 4, inserted = 5, macro = 6, output_text = 7,
    every_par_text = 8, every_math_text = 9, every_display_text = 10,
    every_hbox_text = 11, every_vbox_text = 12, every_job_text = 13,
    every_cr_text = 14, mark_text = 15, every_eof_text = 16,
    inter_char_text = 17, write_text = 18, coda_text = 19,
};
/* text-level states */
enum { mid_line = 1, skip_blanks = 17, new_line = 33 };
/* scanner status */
enum { skipping = 1, defining = 2, matching = 3, aligning = 4, absorbing = 5 };

/* ------------------------------------------------------------------ */
/* Modes and selectors                                                 */

constexpr int32_t vmode = 1;
// Modes are 103 apart so that mode + command is a unique number to switch on: vertical mode ends
// at 1 + 102 = 103, and horizontal mode starts at 104 + 0.
constexpr int32_t hmode = 104;
constexpr int32_t mmode = 207;
// The spacing between the modes. It must stay max_command + 1; a new command without a matching
// change here would make two mode and command pairs coincide.
constexpr int32_t max_command_mode = 103;

// Selectors 0 to 15 are output streams, so these begin at 16. Terminal adds 1 and log adds 2 to
// no_print, which makes both together 19.
enum {
    no_print = 16, term_only = 17, log_only = 18, term_and_log = 19,
    // With new_string, printed characters collect in the string pool. A caller must save and
    // restore selector around it, as command_not_built does, and reset pool_ptr if it does not
    // keep the text.
    pseudo = 20, new_string = 21,
};

/* ------------------------------------------------------------------ */
/* Field accessors.  mem and eqtb are the engine's process-wide arrays. */

extern memory_cell *mem;
extern memory_cell *eqtb;
// Indexed by the same locations as eqtb, so one number leads to a control sequence's name here and
// to its meaning there.
extern memory_cell *hash;
extern memory_cell *save_stack;
// Starts at int_base and not at 0; go through xeq_level_of, which subtracts that base.
extern uint16_t *xeq_level;

/* generic cell halves */
static inline int32_t &link(int32_t p) { return mem[p].b32.s1; }
// The same bits as type and subtype together, so it holds a value just in cells without those
// fields, such as a token's cell.
static inline int32_t &info(int32_t p) { return mem[p].b32.s0; }
static inline uint16_t &type(int32_t p) { return mem[p].b16.s1; }
static inline uint16_t &subtype(int32_t p) { return mem[p].b16.s0; }
// Meaningful in a free block, where it overlays type and subtype. A node in use does not record
// its size here.
static inline int32_t &node_size(int32_t p) { return mem[p].b32.s0; }
static inline int32_t &llink(int32_t p) { return mem[p + 1].b32.s0; }
static inline int32_t &rlink(int32_t p) { return mem[p + 1].b32.s1; }
static inline bool is_empty(int32_t p) { return mem[p].b32.s1 == empty_flag; }

/* character nodes */
static inline uint16_t &font(int32_t p) { return mem[p].b16.s1; }
static inline uint16_t &character(int32_t p) { return mem[p].b16.s0; }

/* boxes */
static inline int32_t &width(int32_t p) { return mem[p + 1].b32.s1; }
// Width, depth and height sit at cells 1, 2 and 3, the same as width_offset, depth_offset and
// height_offset, so a box dimension can be reached by adding the modifier to p.
static inline int32_t &depth(int32_t p) { return mem[p + 2].b32.s1; }
static inline int32_t &height(int32_t p) { return mem[p + 3].b32.s1; }
static inline int32_t &shift_amount(int32_t p) { return mem[p + 4].b32.s1; }
static inline int32_t &list_ptr(int32_t p) { return mem[p + 5].b32.s1; }
// The lower half of the list_ptr cell, so order and sign can change without disturbing the
// contents of the box.
static inline uint16_t &glue_order(int32_t p) { return mem[p + 5].b16.s0; }
static inline uint16_t &glue_sign(int32_t p) { return mem[p + 5].b16.s1; }
// Takes a full cell. The ratio applies to glue of the order in glue_order, and glue_sign says
// whether it stretches, shrinks or neither.
static inline double &glue_set(int32_t p) { return mem[p + 6].gr; }
/* unset nodes */
static inline uint16_t &span_count(int32_t p) { return mem[p].b16.s0; }
// Overlays the upper half of glue_set. Read the stretch before storing the ratio, because that
// store destroys it.
static inline int32_t &glue_stretch(int32_t p) { return mem[p + 6].b32.s1; }
// Overlays shift_amount, so the shrink must also be read before the unset node is given its shift.
static inline int32_t &glue_shrink(int32_t p) { return mem[p + 4].b32.s1; }
/* insertions */
static inline int32_t &float_cost(int32_t p) { return mem[p + 1].b32.s1; }
static inline int32_t &ins_ptr(int32_t p) { return mem[p + 4].b32.s0; }
static inline int32_t &split_top_ptr(int32_t p) { return mem[p + 4].b32.s1; }
/* marks */
static inline int32_t &mark_ptr(int32_t p) { return mem[p + 1].b32.s1; }
static inline int32_t &mark_class(int32_t p) { return mem[p + 1].b32.s0; }
/* adjust */
static inline int32_t &adjust_ptr(int32_t p) { return mem[p + 1].b32.s1; }
/* ligatures */
static inline int32_t lig_char(int32_t p) { return p + 1; }
// The same field as link(lig_char(p)): the list of original characters. Copying the character cell
// as a whole would copy this pointer too and leave two owners.
static inline int32_t &lig_ptr(int32_t p) { return mem[p + 1].b32.s1; }
/* discretionaries */
static inline uint16_t &replace_count(int32_t p) { return mem[p].b16.s0; }
static inline int32_t &pre_break(int32_t p) { return mem[p + 1].b32.s0; }
static inline int32_t &post_break(int32_t p) { return mem[p + 1].b32.s1; }
/* glue nodes */
static inline int32_t &glue_ptr(int32_t p) { return mem[p + 1].b32.s0; }
static inline int32_t &leader_ptr(int32_t p) { return mem[p + 1].b32.s1; }
/* glue specifications */
static inline int32_t &glue_ref_count(int32_t p) { return mem[p].b32.s1; }
static inline uint16_t &stretch_order(int32_t p) { return mem[p].b16.s1; }
static inline uint16_t &shrink_order(int32_t p) { return mem[p].b16.s0; }
static inline int32_t &stretch(int32_t p) { return mem[p + 2].b32.s1; }
static inline int32_t &shrink(int32_t p) { return mem[p + 3].b32.s1; }
/* penalties */
static inline int32_t &penalty(int32_t p) { return mem[p + 1].b32.s1; }
/* token lists */
static inline int32_t &token_ref_count(int32_t p) { return mem[p].b32.s0; }
// Needs a real list: TEX_NULL is negative and would index memory before mem.
static inline void add_token_ref(int32_t p) { mem[p].b32.s0++; }
// Counts in the upper half, unlike add_token_ref, so the two are not interchangeable; on the wrong
// kind of object this would alter a link.
static inline void add_glue_ref(int32_t p) { mem[p].b32.s1++; }
/* math nodes, noads */
static inline int32_t nucleus(int32_t p) { return p + 1; }
static inline int32_t supscr(int32_t p) { return p + 2; }
static inline int32_t subscr(int32_t p) { return p + 3; }
// States how to read the rest of the cell: a character with its family, or a pointer in the lower
// half. Set both parts together, since the lower half has no meaning without it.
static inline int32_t &math_type(int32_t p) { return mem[p].b32.s1; }
static inline uint16_t &fam(int32_t p) { return mem[p].b16.s1; }
static inline int32_t left_delimiter(int32_t p) { return p + 4; }
static inline int32_t right_delimiter(int32_t p) { return p + 5; }
// For left and right noads, this is the cell where other noads keep the nucleus, so check the type
// before using either.
static inline int32_t delimiter(int32_t p) { return p + 1; }
static inline int32_t accent_chr(int32_t p) { return p + 4; }
// The width position of a fraction, which reuses it because its own width is not known until it is
// converted.
static inline int32_t &thickness(int32_t p) { return mem[p + 1].b32.s1; }
// The same cell as supscr, as denominator is the same as subscr. A fraction takes its scripts by
// being enclosed in another noad.
static inline int32_t numerator(int32_t p) { return p + 2; }
static inline int32_t denominator(int32_t p) { return p + 3; }
// The four quarters of one cell describe a delimiter: a small variant in the upper half and a
// large one in the lower. Both are plain 16-bit values, not pointers.
static inline uint16_t &small_fam(int32_t p) { return mem[p].b16.s3; }
static inline uint16_t &small_char(int32_t p) { return mem[p].b16.s2; }
static inline uint16_t &large_fam(int32_t p) { return mem[p].b16.s1; }
static inline uint16_t &large_char(int32_t p) { return mem[p].b16.s0; }
// The four alternatives of a \mathchoice fill cells 1 and 2. One is used once the style is known,
// but until then the node owns all four lists.
static inline int32_t &display_mlist(int32_t p) { return mem[p + 1].b32.s0; }
static inline int32_t &text_mlist(int32_t p) { return mem[p + 1].b32.s1; }
static inline int32_t &script_mlist(int32_t p) { return mem[p + 2].b32.s0; }
static inline int32_t &script_script_mlist(int32_t p) { return mem[p + 2].b32.s1; }
static inline int32_t &edge_dist(int32_t p) { return mem[p + 2].b32.s1; }
/* whatsits */
static inline int32_t &write_tokens(int32_t p) { return mem[p + 1].b32.s1; }
static inline int32_t &write_stream(int32_t p) { return mem[p + 1].b32.s0; }
static inline int32_t &open_name(int32_t p) { return mem[p + 1].b32.s1; }
// The name, area and extension are string numbers kept separately, so a file name can be put
// together when the stream is actually opened.
static inline int32_t &open_area(int32_t p) { return mem[p + 2].b32.s0; }
static inline int32_t &open_ext(int32_t p) { return mem[p + 2].b32.s1; }
static inline int32_t &what_lang(int32_t p) { return mem[p + 1].b32.s1; }
// The hyphen minimums share the cell of what_lang, in its lower half, so storing a language leaves
// them as they were.
static inline uint16_t &what_lhm(int32_t p) { return mem[p + 1].b16.s1; }
static inline uint16_t &what_rhm(int32_t p) { return mem[p + 1].b16.s0; }
static inline uint16_t &native_glyph_count(int32_t p) { return mem[p + 4].b16.s0; }
static inline uint16_t &native_length(int32_t p) { return mem[p + 4].b16.s1; }
/* The text of a native word node is at most this many UTF-16 units. */
constexpr int32_t max_native_length = 0xFFFF;
// With count, length and size this fills cell 4. The size fits 16 bits even for the longest text:
// 65535 units take 16384 cells, plus 6 fixed ones, which gives 16390.
static inline uint16_t &native_font(int32_t p) { return mem[p + 4].b16.s2; }
static inline uint16_t &native_size(int32_t p) { return mem[p + 4].b16.s3; }
// A host pointer inside the node. Copying the node cell by cell duplicates the address, not the
// glyph data, so a copy needs its own data before either node is freed.
static inline void *&native_glyph_info_ptr(int32_t p) { return mem[p + 5].ptr; }
// The text starts at cell native_node_size and runs through the following cells, four units to a
// cell. The node must have been allocated with room for native_length units.
static inline uint16_t *native_node_text(int32_t p) { return &mem[p + 6].b16.s0; }
// The same bits as native_length: in a glyph node they hold a glyph number, in a word node a text
// length.
static inline uint16_t &native_glyph(int32_t p) { return mem[p + 4].b16.s1; }
static inline uint16_t &pic_page(int32_t p) { return mem[p + 4].b16.s0; }
static inline uint16_t &pic_path_length(int32_t p) { return mem[p + 4].b16.s1; }
static inline uint16_t &pic_pdf_box(int32_t p) { return mem[p + 8].b16.s1; }
// The path's bytes start after the fixed cells. Its length is in pic_path_length, so do not rely
// on a terminating zero.
static inline unsigned char *pic_path(int32_t p) { return (unsigned char *)&mem[p + 9]; }
// Rounds the bytes up to whole cells: a 20-byte path needs (20 + 7) / 8 = 3, so the node takes 12.
// Use it both to allocate and to free.
static inline int32_t pic_node_size_for(int32_t path_len) { return pic_node_size + (path_len + 7) / 8; }
/* SyncTeX data in the last cell of a node */
static inline int32_t &sync_tag(int32_t p, int32_t size) { return mem[p + size - 1].b32.s0; }
static inline int32_t &sync_line(int32_t p, int32_t size) { return mem[p + size - 1].b32.s1; }

/* sparse-register nodes */
static inline uint16_t &sa_index(int32_t p) { return mem[p].b16.s1; }
// The same bits as sa_lev: an index node counts its used entries here, while a leaf stores its
// grouping level.
static inline uint16_t &sa_used(int32_t p) { return mem[p].b16.s0; }
static inline uint16_t &sa_lev(int32_t p) { return mem[p].b16.s0; }
static inline int32_t &sa_ref(int32_t p) { return mem[p + 1].b32.s0; }
// A pointer leaf keeps its value here, whereas a word leaf keeps the full register number in the
// same place and its value in cell 2.
static inline int32_t &sa_ptr(int32_t p) { return mem[p + 1].b32.s1; }
static inline int32_t &sa_num(int32_t p) { return mem[p + 1].b32.s1; }
// Exists just in word leaves, which have three cells. A pointer leaf has two, so reading this from
// one would reach into the next node.
static inline int32_t &sa_int(int32_t p) { return mem[p + 2].b32.s1; }
static inline int32_t &sa_dim(int32_t p) { return mem[p + 2].b32.s1; }
static inline int32_t &sa_loc(int32_t p) { return mem[p + 1].b32.s0; } /* in a save node: the leaf */
/* mark-class leaf: the five current marks */
static inline int32_t &sa_top_mark(int32_t p) { return mem[p + 1].b32.s0; }
// Marks occupy five of the six halves in cells 1 to 3, which is why this leaf has its own size of
// 4. Each is a token list pointer or TEX_NULL.
static inline int32_t &sa_first_mark(int32_t p) { return mem[p + 1].b32.s1; }
static inline int32_t &sa_bot_mark(int32_t p) { return mem[p + 2].b32.s0; }
static inline int32_t &sa_split_first_mark(int32_t p) { return mem[p + 2].b32.s1; }
static inline int32_t &sa_split_bot_mark(int32_t p) { return mem[p + 3].b32.s0; }

/* equivalents */
static inline uint16_t &eq_level(int32_t p) { return eqtb[p].b16.s0; }
static inline uint16_t &eq_type(int32_t p) { return eqtb[p].b16.s1; }
// The upper half, so storing a value leaves the level and type as they were. A store through this
// accessor records nothing on the save stack, so the end of a group will not undo it.
static inline int32_t &equiv(int32_t p) { return eqtb[p].b32.s1; }
static inline int32_t &int_par(int32_t code) { return eqtb[int_base + code].b32.s1; }
static inline int32_t &dimen_par(int32_t code) { return eqtb[dimen_base + code].b32.s1; }
static inline int32_t &glue_par(int32_t code) { return eqtb[glue_base + code].b32.s1; }
// Valid for 0 to 255. Index 256 would already be the first delimiter code.
static inline int32_t &count(int32_t n) { return eqtb[count_base + n].b32.s1; }
static inline int32_t &dimen(int32_t n) { return eqtb[scaled_base + n].b32.s1; }
static inline int32_t &skip(int32_t n) { return eqtb[skip_base + n].b32.s1; }
static inline int32_t &mu_skip(int32_t n) { return eqtb[mu_skip_base + n].b32.s1; }
static inline int32_t &toks(int32_t n) { return eqtb[toks_base + n].b32.s1; }
static inline int32_t &box_reg(int32_t n) { return eqtb[box_base + n].b32.s1; }
// Takes a code point from 0 to 0x10FFFF without a check; one more would land in the next region,
// the lowercase codes.
static inline int32_t &cat_code(int32_t c) { return eqtb[cat_code_base + c].b32.s1; }
static inline int32_t &lc_code(int32_t c) { return eqtb[lc_code_base + c].b32.s1; }
static inline int32_t &uc_code(int32_t c) { return eqtb[uc_code_base + c].b32.s1; }
static inline int32_t &sf_code(int32_t c) { return eqtb[sf_code_base + c].b32.s1; }
static inline int32_t &math_code(int32_t c) { return eqtb[math_code_base + c].b32.s1; }
static inline int32_t &del_code(int32_t c) { return eqtb[del_code_base + c].b32.s1; }
static inline int32_t &cur_font(void) { return eqtb[cur_font_loc].b32.s1; }
// The index is the family plus 256 for each size step, 0 to 767 in total. Family 2 in the second
// size is 258.
static inline int32_t &fam_fnt(int32_t n) { return eqtb[math_font_base + n].b32.s1; }
static inline int32_t &par_shape_ptr(void) { return eqtb[par_shape_loc].b32.s1; }
static inline int32_t &err_help(void) { return eqtb[err_help_loc].b32.s1; }
// Expects a full table location of at least int_base, not a parameter code. For \count3 that is
// count_base + 3, which maps to entry 83 + 3 = 86.
static inline uint16_t &xeq_level_of(int32_t p) { return xeq_level[p - int_base]; }
// A value outside this range means that no escape character is printed before control sequence
// names, so test it before printing.
static inline bool escape_char_valid(int32_t c) { return c >= 0 && c < number_usvs; }

/* hash */
static inline int32_t &next(int32_t p) { return hash[p].b32.s0; }
static inline int32_t &text(int32_t p) { return hash[p].b32.s1; }

/* save stack */
static inline uint16_t &save_type(int32_t p) { return save_stack[p].b16.s1; }
static inline uint16_t &save_level(int32_t p) { return save_stack[p].b16.s0; }
// Where to restore, usually a table location. The saved cell itself occupies a neighbouring stack
// entry, so the two must be pushed and popped together.
static inline int32_t &save_index(int32_t p) { return save_stack[p].b32.s1; }

// clang-format on

#endif
