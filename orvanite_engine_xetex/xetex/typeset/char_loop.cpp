/* The character loop of horizontal mode for TFM fonts: each character
 * becomes a character node and the font's ligature/kern program runs
 * between neighbours, with the boundary-character rules, making ligature
 * nodes, kerns and, after the hyphen character in a paragraph, empty
 * discretionaries. The loop also keeps the space factor, inserts the
 * \XeTeXinterchartoks lists between character classes, and appends the
 * interword glue of a blank space. */
#include "xetex.h"

#include <stdlib.h>

// Class of the latest character, taken from its sf_code above the low 16 bits. The insertion tests
// pair it with prev_class, which is char_class_boundary where a run starts.
int32_t space_class;
int32_t prev_class;

static int32_t main_f;
static memory_cell main_i;
static memory_cell main_j;
static int32_t main_k;
static int32_t main_p;
static int32_t main_s;
// cur_l and cur_r are the pair that the ligature program looks at; cur_l is non_char at the left
// boundary. The nodes linked after cur_q are the characters a pending ligature will take over.
static int32_t cur_l, cur_r, cur_q;
// What waits to the right of cur_l: null at the right boundary, a character node, or a stack of
// ligature items put there by the program.
static int32_t lig_stack;
static int32_t bchar, false_bchar;

/* A ligature program can send the loop round forever (a pair that turns
 * into itself) or keep inserting characters. Ligature steps taken since a
 * character was last appended are counted; past this budget the pending
 * pair is treated as having no program. */
constexpr int32_t lig_step_budget = 1000;
static int32_t lig_steps;

void lists_reset_run_state(void)
{
    space_class = char_class_boundary;
    prev_class = char_class_boundary;
    main_f = null_font;
    lig_stack = TEX_NULL;
    tfm_reset_run_state();
}

static inline void tail_append(int32_t p)
{
    link(cur_list.tail) = p;
    cur_list.tail = p;
}

/* The character word of c in font f after the font's mapping; a code the
 * font does not cover gives an empty word (no such character). */
static inline memory_cell effective_char_info(int32_t f, int32_t c)
{
    c = effective_char(false, f, c);
    if (c < font_bc[f] || c > font_ec[f]) {
        memory_cell none;
        none.v = 0;
        return none;
    }
    return char_info(f, c);
}

// The low 16 bits of sf_code are the new space factor and the rest is the class: 132072 gives
// factor 1000 and class 2. A zero factor leaves the old one, and a rise from below 1000 stops at
// 1000, so a period with code 3000 after a capital with 999 yields 1000.
void adjust_space_factor(void)
{
    main_s = sf_code(cur_chr) % 0x10000;
    if (main_s == 1000) {
        space_factor() = 1000;
    } else if (main_s < 1000) {
        if (main_s > 0)
            space_factor() = main_s;
    } else if (space_factor() < 1000) {
        space_factor() = 1000;
    } else {
        space_factor() = main_s;
    }
    cur_ptr = TEX_NULL;
    space_class = sf_code(cur_chr) / 0x10000;
}

// On success cur_ptr is left at the element found, and insert_inter_char_list or the boundary
// check reads the list from there.
static inline bool inter_char_list(int32_t index)
{
    find_sa_element(inter_char_val, index, false);
    return cur_ptr != TEX_NULL && sa_ptr(cur_ptr) != TEX_NULL;
}

/* Put the current character back (marked, so that it does not cause the
 * same insertion again) behind the inter-character list found in cur_ptr. */
static void insert_inter_char_list(void)
{
    int32_t list = sa_ptr(cur_ptr);
    if (cur_cmd != letter)
        cur_cmd = other_char;
    cur_tok = cur_cmd * max_char_val + cur_chr;
    // The character goes back first and the list on top of it, so the list is read before the
    // character.
    back_input();
    cur_input.index = backed_up_char;
    begin_token_list(list, inter_char_text);
}

/* The insertion at a character: true when a list was inserted and the
 * main loop must fetch again. */
bool inter_char_insertion(void)
{
    // An ignored class leaves prev_class alone, so such a character is transparent: classes 1,
    // ignored, 2 are tested as the pair 1 and 2.
    if (int_par(XeTeX_inter_char_tokens_code) <= 0 || space_class == char_class_ignored)
        return false;
    if (prev_class == char_class_boundary) {
        // A character that was put back by an earlier insertion skips the boundary pair; without
        // this test the same list would be inserted again and again.
        if (cur_input.state != token_list || cur_input.index != backed_up_char) {
            if (inter_char_list(char_class_boundary * char_class_limit + space_class)) {
                insert_inter_char_list();
                return true;
            }
        }
    } else if (inter_char_list(prev_class * char_class_limit + space_class)) {
        insert_inter_char_list();
        // The put-back character now counts as the first of a new run, and its backed_up_char mark
        // keeps the boundary pair from firing as well.
        prev_class = char_class_boundary;
        return true;
    }
    prev_class = space_class;
    return false;
}

// Closes a run by testing the pair of the last class and the boundary. On true the current token
// has been put back behind the list, so the caller must do nothing more with it. prev_class is
// reset before the lookup, so the test fails when the token comes round again.
bool inter_char_boundary_check(void)
{
    if (int_par(XeTeX_inter_char_tokens_code) > 0 && space_class != char_class_ignored &&
        prev_class != char_class_boundary) {
        prev_class = char_class_boundary;
        if (inter_char_list(space_class * char_class_limit + char_class_boundary)) {
            int32_t list = sa_ptr(cur_ptr);
            if (cur_cs == 0) {
                if (cur_cmd == char_num)
                    cur_cmd = other_char;
                cur_tok = cur_cmd * max_char_val + cur_chr;
            } else {
                cur_tok = cs_token_flag + cur_cs;
            }
            back_input();
            begin_token_list(list, inter_char_text);
            return true;
        }
    }
    return false;
}

static void fix_language(void)
{
    int32_t l;
    if (int_par(language_code) <= 0 || int_par(language_code) > 255)
        l = 0;
    else
        l = int_par(language_code);
    // The language is compared after reduction to 0..255, so a value such as 300 counts as 0 and
    // adds no node when clang is already 0.
    if (l != clang()) {
        int32_t p = get_node(small_node_size);
        type(p) = whatsit_node;
        subtype(p) = language_node;
        what_lang(p) = l;
        what_lhm(p) = (uint16_t) norm_min(int_par(left_hyphen_min_code));
        what_rhm(p) = (uint16_t) norm_min(int_par(right_hyphen_min_code));
        tail_append(p);
        clang() = l;
    }
}

// Turns the character nodes after cur_q into the component list of one ligature node that takes
// their place. The subtype records boundary hits: 2 for the left, 1 for the right, 3 for both.
static void pack_lig(bool z)
{
    main_p = new_ligature(main_f, (uint16_t) cur_l, link(cur_q));
    if (lft_hit) {
        subtype(main_p) = 2;
        lft_hit = false;
    }
    if (z && lig_stack == TEX_NULL) {
        subtype(main_p)++;
        rt_hit = false;
    }
    link(cur_q) = main_p;
    cur_list.tail = main_p;
    ligature_present = false;
}

// Finishes the character or ligature that ends at cur_l; nothing is pending when cur_l is
// non_char. The hyphen test must come before pack_lig, which replaces the tail node it looks at.
static void wrapup(bool z)
{
    if (cur_l < non_char) {
        if (link(cur_q) != TEX_NULL && character(cur_list.tail) == (uint16_t) hyphen_char[main_f])
            ins_disc = true;
        if (ligature_present)
            pack_lig(z);
        if (ins_disc) {
            ins_disc = false;
            if (cur_list.mode > 0)
                tail_append(new_disc());
        }
    }
}

/* A fresh character node of the run's font for the current character. */
static inline int32_t run_char_node(int32_t c)
{
    int32_t p = get_avail();
    font(p) = (uint16_t) main_f;
    character(p) = (uint16_t) c;
    return p;
}

// Returns true when the run has ended at a command already fetched but not yet carried out, and
// false when the caller must fetch the next one. The space factor is set first because the
// insertion test needs the new space_class.
bool main_loop_character(void)
{
    prev_class = char_class_boundary;
    lig_steps = 0;
    if (is_native_font(cur_font()))
        return native_text_run();

    adjust_space_factor();
    if (inter_char_insertion())
        return false;

    main_f = cur_font();
    bchar = font_bchar[main_f];
    false_bchar = font_false_bchar[main_f];
    if (cur_list.mode > 0 && int_par(language_code) != clang())
        fix_language();
    lig_stack = run_char_node(cur_chr);
    cur_l = cur_chr;
    cur_q = cur_list.tail;
    if (cancel_boundary) {
        cancel_boundary = false;
        main_k = non_address;
    } else {
        main_k = bchar_label[main_f];
    }
    if (main_k == non_address)
        goto main_loop_move_2;
    // The font has a left-boundary program, so the first character starts as the right half of a
    // pair whose left half is the boundary.
    cur_r = cur_l;
    cur_l = non_char;
    goto main_lig_loop_1;

main_loop_wrapup:
    wrapup(rt_hit);
main_loop_move:
    if (lig_stack == TEX_NULL)
        return true;
    cur_q = cur_list.tail;
    cur_l = character(lig_stack);
main_loop_move_1:
    if (!is_char_node(lig_stack))
        goto main_loop_move_lig;
main_loop_move_2 : {
    /* Codes above 16 bits never name a TFM character. */
    int32_t c = (cur_chr > biggest_char) ? -1 : effective_char(false, main_f, cur_chr);
    if (c < font_bc[main_f] || c > font_ec[main_f]) {
        char_warning(main_f, cur_chr);
        free_avail(lig_stack);
        return false;
    }
    main_i = effective_char_info(main_f, cur_l);
    if (!char_exists(main_i)) {
        char_warning(main_f, cur_chr);
        free_avail(lig_stack);
        return false;
    }
    tail_append(lig_stack);
    lig_steps = 0;
}

main_loop_lookahead:
    // The token is fetched without expansion first, as most often it is a plain character; x_token
    // expands it only when that fails.
    get_next();
    if (cur_cmd == letter || cur_cmd == other_char || cur_cmd == char_given)
        goto main_loop_lookahead_1;
    x_token();
    if (cur_cmd == letter || cur_cmd == other_char || cur_cmd == char_given)
        goto main_loop_lookahead_1;
    if (cur_cmd == char_num) {
        scan_char_num();
        cur_chr = cur_val;
        goto main_loop_lookahead_1;
    }
    // An explicit no_boundary command removes the right boundary character, so the test for
    // non_char below ends the run without a boundary step.
    if (cur_cmd == no_boundary)
        bchar = non_char;
    cur_r = bchar;
    lig_stack = TEX_NULL;
    goto main_lig_loop;

main_loop_lookahead_1:
    adjust_space_factor();
    if (inter_char_insertion())
        return false;
    lig_stack = run_char_node(cur_chr);
    cur_r = cur_chr;
    // A real character with the same code as the boundary must not trigger the steps meant for the
    // boundary, so it is made to match nothing.
    if (cur_r == false_bchar)
        cur_r = non_char;

main_lig_loop:
    if (char_tag(main_i) != lig_tag)
        goto main_loop_wrapup;
    if (cur_r == non_char)
        goto main_loop_wrapup;
    main_k = lig_kern_start(main_f, main_i);
    main_j = font_info[main_k];
    // A first instruction with a skip byte above stop_flag is no step itself but tells where the
    // program really starts.
    if (skip_byte(main_j) <= stop_flag)
        goto main_lig_loop_2;
    main_k = lig_kern_restart(main_f, main_j);
main_lig_loop_1:
    main_j = font_info[main_k];
main_lig_loop_2:
    if (next_char(main_j) == cur_r && skip_byte(main_j) <= stop_flag) {
        if (op_byte(main_j) >= kern_flag) {
            // The pending ligature must be in the list before the kern that follows it.
            wrapup(rt_hit);
            tail_append(new_kern(char_kern(main_f, main_j)));
            goto main_loop_move;
        }
        if (++lig_steps > lig_step_budget)
            goto main_loop_wrapup;
        if (cur_l == non_char)
            lft_hit = true;
        else if (lig_stack == TEX_NULL)
            rt_hit = true;
        // The operation decides which of the pair survives: 1 and 5 replace the left, 2 and 6 the
        // right, 3, 7 and 11 put a character between them, and 0 replaces both. For f and i with
        // operation 0, cur_l becomes the ligature, the i node is appended after f, and wrapup
        // later packs both nodes.
        switch (op_byte(main_j)) {
        case 1:
        case 5:
            cur_l = rem_byte(main_j);
            main_i = effective_char_info(main_f, cur_l);
            ligature_present = true;
            break;
        case 2:
        case 6:
            cur_r = rem_byte(main_j);
            if (lig_stack == TEX_NULL) {
                lig_stack = new_lig_item((uint16_t) cur_r);
                // The boundary has been used up by this replacement, so it may not match a second
                // time once the new item is popped.
                bchar = non_char;
            } else if (is_char_node(lig_stack)) {
                main_p = lig_stack;
                lig_stack = new_lig_item((uint16_t) cur_r);
                // The real character hangs below the item, and main_loop_move_lig appends it when
                // the cursor passes.
                lig_ptr(lig_stack) = main_p;
            } else {
                character(lig_stack) = (uint16_t) cur_r;
            }
            break;
        case 3:
            cur_r = rem_byte(main_j);
            main_p = lig_stack;
            lig_stack = new_lig_item((uint16_t) cur_r);
            link(lig_stack) = main_p;
            break;
        case 7:
        case 11:
            wrapup(false);
            cur_q = cur_list.tail;
            cur_l = rem_byte(main_j);
            main_i = effective_char_info(main_f, cur_l);
            ligature_present = true;
            break;
        default:
            cur_l = rem_byte(main_j);
            ligature_present = true;
            if (lig_stack == TEX_NULL)
                goto main_loop_wrapup;
            goto main_loop_move_1;
        }
        // Operations 5, 6 and 11 leave the pair at once, while 1, 2, 3 and 7 run the program again
        // on the new pair.
        if (op_byte(main_j) > 4 && op_byte(main_j) != 7)
            goto main_loop_wrapup;
        if (cur_l < non_char)
            goto main_lig_loop;
        // With the boundary still on the left there is no character word to start from, so the
        // boundary program is entered again.
        main_k = bchar_label[main_f];
        goto main_lig_loop_1;
    }
    if (skip_byte(main_j) == 0) {
        main_k++;
    } else {
        if (skip_byte(main_j) >= stop_flag)
            goto main_loop_wrapup;
        // The skip byte counts the instructions to pass over: 3 moves main_k on by 4.
        main_k += skip_byte(main_j) + 1;
    }
    goto main_lig_loop_1;

main_loop_move_lig:
    main_p = lig_ptr(lig_stack);
    if (main_p != TEX_NULL) {
        tail_append(main_p);
        lig_steps = 0;
    }
    {
        int32_t t = lig_stack;
        lig_stack = link(t);
        free_node(t, small_node_size);
    }
    main_i = effective_char_info(main_f, cur_l);
    ligature_present = true;
    if (lig_stack == TEX_NULL) {
        // An item that carried a real character has used up the lookahead, so a new token is
        // needed. Without one the cursor still stands at the right boundary.
        if (main_p != TEX_NULL)
            goto main_loop_lookahead;
        cur_r = bchar;
    } else {
        cur_r = character(lig_stack);
    }
    goto main_lig_loop;
}

/* ---------------------------------------------------------------- interword glue */

/* The font's interword glue, made from its parameters on first use. */
static int32_t font_space_glue(int32_t f)
{
    int32_t p = font_glue[f];
    if (p == TEX_NULL) {
        p = new_spec(zero_glue);
        width(p) = space(f);
        stretch(p) = space_stretch(f);
        shrink(p) = space_shrink(f);
        // From now on the cached spec is returned, so changed font parameters show only after
        // font_glue[f] is null again.
        font_glue[f] = p;
    }
    return p;
}

// Appends the interword glue unchanged by the space factor. When the boundary check inserts a
// list, the space has been put back and is handled on its next reading.
void app_normal_space(void)
{
    if (inter_char_boundary_check())
        return;
    int32_t p;
    if (glue_par(space_skip_code) == zero_glue)
        p = new_glue(font_space_glue(cur_font()));
    else
        p = new_param_glue(space_skip_code);
    tail_append(p);
}

void app_space(void)
{
    int32_t q;
    if (space_factor() >= 2000 && glue_par(xspace_skip_code) != zero_glue) {
        q = new_param_glue(xspace_skip_code);
    } else {
        int32_t p;
        if (glue_par(space_skip_code) != zero_glue)
            p = glue_par(space_skip_code);
        else
            p = font_space_glue(cur_font());
        // The spec may be shared with the parameter or the font's cache, so it is copied before
        // its sizes are changed.
        p = new_spec(p);
        if (space_factor() >= 2000)
            width(p) += extra_space(cur_font());
        // Stretch grows and shrink falls with the factor: at 3000, a stretch of 100000 becomes
        // 300000 and a shrink of 60000 becomes 20000. The factor must not be zero, which
        // adjust_space_factor ensures by skipping zero codes.
        stretch(p) = xn_over_d(stretch(p), space_factor(), 1000);
        shrink(p) = xn_over_d(shrink(p), 1000, space_factor());
        q = new_glue(p);
        // new_glue has counted a reference of its own, but q is the sole owner of this copy, so
        // the count goes back to null.
        glue_ref_count(p) = TEX_NULL;
    }
    tail_append(q);
}
