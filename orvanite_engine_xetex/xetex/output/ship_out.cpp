/* Shipping out: `ship_out` reports a finished page, rejects one that is too
 * large and writes the rest as one page of the XDV file; `hlist_out` and
 * `vlist_out` turn a box's list into XDV commands, calling each other for
 * nested boxes and leaders.
 *
 * Positions are synchronised lazily: `cur_h`/`cur_v` is where the material
 * has reached, `xdv_h`/`xdv_v` where the reader of the file is, and a
 * movement is written only when something is about to be drawn there. */
#include "xetex.h"

// These four are signed sums built with wrap_add and wrap_sub, and hlist_out, vlist_out and
// reverse share them. A nested list writer leaves its own final values in them, so whoever calls
// one saves what it needs first and sets the position again afterwards.
scaled cur_h, cur_v;
scaled xdv_h, xdv_v;
int32_t xdv_font;
// Scratch dimensions shared by both list writers and by reverse. A nested box overwrites them, so
// a value needed after a nested hlist_out or vlist_out has to be kept in a local, as the leader
// code does with edge.
scaled rule_ht, rule_dp, rule_wd;
scaled cur_h_offset, cur_v_offset;
scaled cur_page_width, cur_page_height;

enum {
    set1 = 128,
    set_rule = 132,
    put_rule = 137,
    push = 141,
    fnt_num_0 = 171,
    fnt1 = 235,
    fnt2 = 236,
    set_glyphs = 253,
    set_text_and_glyphs = 254,
};
enum { left_to_right = 0, right_to_left = 1 };

// A rule dimension equal to null_flag means "as large as the enclosing box"; the writers replace
// it at fin_rule, before any arithmetic is done on it.
static inline bool is_running(scaled d) { return d == null_flag; }

/* A TFM character's width, or 0 for a code outside the font or a missing
 * character (whose width index is 0). */
static scaled tfm_char_width(int32_t f, int32_t c, bool *exists)
{
    *exists = false;
    if (c < font_bc[f] || c > font_ec[f])
        return 0;
    memory_cell ci = font_info[char_base[f] + c];
    if (ci.b16.s3 == 0)
        return 0;
    *exists = true;
    return font_info[width_base[f] + ci.b16.s3].b32.s1;
}

/* Make f the font of the output, defining it the first time it is used. */
static void select_font(int32_t f)
{
    // Skipping the command relies on xdv_font matching what the reader of the page last selected,
    // which is why ship_out clears it for each page.
    if (f == xdv_font)
        return;
    // The definition has to come before the first selection. font_used is not cleared between
    // pages, so a font is defined once and then only selected.
    if (!font_used[f]) {
        dvi_font_def(f);
        font_used[f] = true;
    }
    // The shortest form is chosen, and the number written is f - 1. Font 1 gives the single byte
    // 171 and font 64 gives 234; font 65 gives 235 followed by 64; font 257 gives 236 followed by
    // 1 and 0.
    if (f <= 64) {
        dvi_out(f - 1 + fnt_num_0);
    } else if (f <= 256) {
        dvi_out(fnt1);
        dvi_out(f - 1);
    } else {
        dvi_out(fnt2);
        dvi_out((f - 1) / 256);
        dvi_out((f - 1) % 256);
    }
    xdv_font = f;
}

/* The glue rounding shared by both list writers and the reversal: the width
 * of glue spec g once the box's glue has been set, accumulated so that the
 * rounding errors do not add up along the list. */
scaled rounded_glue_width(int32_t this_box, int32_t g, scaled *cur_g, double *cur_glue)
{
    // The previous rounded total is taken off here and the new one added on return, so a glue gets
    // the difference of two rounded running totals. With a ratio of 0.4 and three glues of width
    // 10 and stretch 1, the totals 0.4, 0.8 and 1.2 round to 0, 1 and 1, giving widths 10, 11 and
    // 10. A glue that does not take part has the same total on both sides and keeps its natural
    // width.
    scaled w = width(g) - *cur_g;
    int32_t g_sign = glue_sign(this_box);
    int32_t g_order = glue_order(this_box);
    bool applies = false;
    if (g_sign == stretching && stretch_order(g) == g_order) {
        *cur_glue += stretch(g);
        applies = true;
    } else if (g_sign == shrinking && shrink_order(g) == g_order) {
        *cur_glue -= shrink(g);
        applies = true;
    }
    if (applies) {
        // The limit keeps a huge ratio or sum within the range of a 32-bit scaled value before it
        // is rounded.
        double glue_temp = glue_set(this_box) * *cur_glue;
        if (glue_temp > 1000000000.0)
            glue_temp = 1000000000.0;
        else if (glue_temp < -1000000000.0)
            glue_temp = -1000000000.0;
        *cur_g = tex_round(glue_temp);
    }
    return w + *cur_g;
}

/* A glue set at the box's own order is fixed at its set width, so that a
 * second output of the box (or its reversal) sees the same width. */
void freeze_glue_if_set(int32_t this_box, int32_t p, scaled w)
{
    int32_t g = glue_ptr(p);
    int32_t g_sign = glue_sign(this_box);
    int32_t g_order = glue_order(this_box);
    // The test is the same one rounded_glue_width uses to decide that a glue stretches or shrinks.
    // A glue that fails it already has a fixed width and is left alone.
    if (!((g_sign == stretching && stretch_order(g) == g_order) || (g_sign == shrinking && shrink_order(g) == g_order)))
        return;
    delete_glue_ref(g);
    // Plain glue can simply become a kern. Leaders must remain glue nodes, because they still need
    // their leader box, so they get a private spec instead; the old spec may be shared with other
    // glue nodes and cannot be changed.
    if (subtype(p) < a_leaders) {
        type(p) = kern_node;
        width(p) = w;
    } else {
        g = get_node(glue_spec_size);
        // No box sets its glue at an order above filll, so this spec never matches in a later pass
        // and its width is used as it stands.
        stretch_order(g) = filll + 1;
        shrink_order(g) = filll + 1;
        width(g) = w;
        stretch(g) = 0;
        shrink(g) = 0;
        glue_ptr(p) = g;
    }
}

// Writes a word or a single glyph at the current position and moves past it. The glyph commands
// carry their own width, so the reader moves too and xdv_h is set equal to cur_h at the end. A
// word without glyph data writes no glyph command but still takes up its width.
static void write_native_node(int32_t p)
{
    synch_h();
    synch_v();
    select_font(native_font(p));
    if (subtype(p) == glyph_node) {
        dvi_out(set_glyphs);
        dvi_four(width(p));
        dvi_two(1);
        dvi_four(0);
        dvi_four(0);
        dvi_two(native_glyph(p));
    } else if (subtype(p) == native_word_node_AT && (native_length(p) > 0 || native_glyph_info_ptr(p) != nullptr)) {
        dvi_out(set_text_and_glyphs);
        int32_t len = native_length(p);
        dvi_two(len);
        /* A page's words go out a piece at a time, not a byte per call. */
        unsigned char units[512];
        // Each 16-bit unit is sent high byte first. The buffer has an even size and n grows by
        // two, so a unit is never split between two pieces; k carries on across pieces and n
        // starts again from 0.
        for (int32_t k = 0; k < len;) {
            size_t n = 0;
            for (; k < len && n < sizeof units; k++) {
                units[n++] = (unsigned char) ((native_node_text(p)[k] >> 8) & 0xFF);
                units[n++] = (unsigned char) (native_node_text(p)[k] & 0xFF);
            }
            dvi_bytes(units, n);
        }
        int32_t n = makeXDVGlyphArrayData(p);
        dvi_bytes((const unsigned char *) xdv_buffer, (size_t) n);
    } else if (subtype(p) == native_word_node && native_glyph_info_ptr(p) != nullptr) {
        dvi_out(set_glyphs);
        int32_t n = makeXDVGlyphArrayData(p);
        dvi_bytes((const unsigned char *) xdv_buffer, (size_t) n);
    }
    cur_h = wrap_add(cur_h, width(p));
    xdv_h = cur_h;
}

// cur_v grows downwards from the top of the page while the recorded y grows upwards, hence the
// subtraction from the page height. It is done in 64 bits so that the intermediate result cannot
// overflow.
static void record_save_pos(void)
{
    pdf_last_x_pos = wrap_add(cur_h, 4736286);
    pdf_last_y_pos = (int32_t) ((int64_t) cur_page_height - cur_v - 4736286);
}

// Starts the output of a box. The position stored in save_loc lies just after the push, if one was
// written, and close_level needs that same value to know where this box's commands begin. A level
// of 0 or below gets neither push nor pop, and max_push records the deepest level reached.
static void open_level(int32_t *save_loc)
{
    push_level++;
    if (push_level > 0)
        dvi_out(push);
    if (push_level > max_push)
        max_push = push_level;
    *save_loc = out_offset + out_ptr;
}

// Movements are pruned before the pop is written, and the level is lowered last, so that the test
// here sees the same level as the one in open_level and pushes and pops stay paired.
static void close_level(int32_t save_loc)
{
    prune_movements(save_loc);
    if (push_level > 0)
        dvi_pop(save_loc);
    push_level--;
}

// Writes the horizontal box in temp_ptr. On entry cur_v is the baseline and cur_h the left edge of
// the box, or its right edge when cur_dir is right_to_left. The list is changed on the way: math
// nodes become kerns or edges, set glue is frozen and right-to-left parts are reversed. The caller
// puts cur_h, cur_v, xdv_h and xdv_v back, since the closing pop returns the reader to where it
// was before the box.
void hlist_out(void)
{
    if (int_par(XeTeX_interword_space_shaping_code) > 1 && list_ptr(temp_ptr) != TEX_NULL)
        merge_native_words(temp_ptr);
    scaled cur_g = 0;
    double cur_glue = 0.0;
    // temp_ptr is copied at once because nested boxes and reversals reuse it to pass their own
    // argument.
    int32_t this_box = temp_ptr;
    int32_t p = list_ptr(this_box);
    int32_t save_loc;
    open_level(&save_loc);
    scaled base_line = cur_v;
    int32_t prev_p = this_box + 5; /* the list field, which acts as a link */

    // This entry marks the start of the box on the LR stack, so an end node in here cannot close a
    // segment opened in an enclosing box.
    LR_push(before);
    if (subtype(this_box) == dlist) {
        // A dlist box is set left to right even in a right-to-left context. cur_h is then at the
        // right edge, so the width is taken off to reach the left one. The subtype stays dlist
        // only in this case, which tells the end of the routine to switch cur_dir back; otherwise
        // it is cleared.
        if (cur_dir == right_to_left) {
            cur_dir = left_to_right;
            cur_h = wrap_sub(cur_h, width(this_box));
        } else {
            subtype(this_box) = 0;
        }
    }
    // The reversed mark keeps a box that is written again, such as a leader box, from being turned
    // round a second time.
    if (cur_dir == right_to_left && subtype(this_box) != reversed) {
        scaled save_h = cur_h;
        temp_ptr = p;
        p = new_kern(0);
        sync_tag(p, medium_node_size) = 0;
        link(prev_p) = p;
        cur_h = 0;
        link(p) = reverse(this_box, TEX_NULL, &cur_g, &cur_glue);
        // The reversal started from cur_h = 0, so cur_h now holds the total width, and the leading
        // kern moves back by that amount. With the right edge at 200 and contents 80 wide, the
        // kern of -80 leads to 120 and the reversed list runs from there up to 200.
        width(p) = wrap_neg(cur_h);
        cur_h = save_h;
        subtype(this_box) = reversed;
    }
    scaled left_edge = cur_h;
    synctex_hlist(this_box);

    while (p != TEX_NULL) {
    reswitch:
        if (is_char_node(p)) {
            synch_h();
            synch_v();
            do {
                int32_t f = font(p);
                int32_t c = character(p);
                // A character reached through lig_trick stands for a ligature and is written with
                // its code unmapped.
                if (p != lig_trick && font_mapping[f] != nullptr)
                    c = apply_tfm_font_mapping(font_mapping[f], c);
                select_font(f);
                bool exists;
                scaled w = tfm_char_width(f, c, &exists);
                if (exists) {
                    // Codes below 128 are commands in themselves; higher ones need set1 in front.
                    if (c >= 128)
                        dvi_out(set1);
                    dvi_out(c & 0xFF);
                    cur_h = wrap_add(cur_h, w);
                }
                // prev_p follows the links of the real list instead of taking p, because p may be
                // lig_trick, which is not part of the list. Later steps link replacement nodes in
                // after prev_p.
                prev_p = link(prev_p);
                p = link(p);
            } while (is_char_node(p));
            synctex_current();
            xdv_h = cur_h;
            continue;
        }

        switch (type(p)) {
        case hlist_node:
        case vlist_node:
            if (list_ptr(p) == TEX_NULL) {
                if (type(p) == vlist_node)
                    synctex_void_vlist(p, this_box);
                else
                    synctex_void_hlist(p, this_box);
                cur_h = wrap_add(cur_h, width(p));
            } else {
                // The reader's position is saved, not cur_h, because the pop at the end of the
                // nested box takes the reader back to exactly this point.
                scaled save_h = xdv_h, save_v = xdv_v;
                cur_v = wrap_add(base_line, shift_amount(p));
                temp_ptr = p;
                scaled edge = wrap_add(cur_h, width(p));
                // A box in a right-to-left context expects to start from its right edge. Whatever
                // it does to cur_h, the list goes on from edge.
                if (cur_dir == right_to_left)
                    cur_h = edge;
                if (type(p) == vlist_node)
                    vlist_out();
                else
                    hlist_out();
                xdv_h = save_h;
                xdv_v = save_v;
                cur_h = edge;
                cur_v = base_line;
            }
            break;
        case rule_node:
            rule_ht = height(p);
            rule_dp = depth(p);
            rule_wd = width(p);
            goto fin_rule;
        case whatsit_node:
            switch (subtype(p)) {
            case native_word_node:
            case native_word_node_AT:
            case glyph_node: write_native_node(p); break;
            case pic_node:
            case pdf_node: {
                cur_v = base_line;
                scaled edge = wrap_add(cur_h, width(p));
                pic_out(p);
                cur_h = edge;
                cur_v = base_line;
                break;
            }
            case pdf_save_pos_node: record_save_pos(); break;
            default: out_what(p); break;
            }
            break;
        case glue_node: {
            int32_t g = glue_ptr(p);
            rule_wd = rounded_glue_width(this_box, g, &cur_g, &cur_glue);
            freeze_glue_if_set(this_box, p, rule_wd);
            if (subtype(p) >= a_leaders) {
                int32_t leader_box = leader_ptr(p);
                if (type(leader_box) == rule_node) {
                    rule_ht = height(leader_box);
                    rule_dp = depth(leader_box);
                    goto fin_rule;
                }
                scaled leader_wd = width(leader_box);
                if (leader_wd > 0 && rule_wd > 0) {
                    // The 10 units of slack let a last box fit that rounding would otherwise push
                    // just past the end. They are taken off again after the loop; in right-to-left
                    // context they are added on the left instead, so there edge is already the
                    // true end.
                    rule_wd = wrap_add(rule_wd, 10);
                    if (cur_dir == right_to_left)
                        cur_h = wrap_sub(cur_h, 10);
                    scaled edge = wrap_add(cur_h, rule_wd);
                    scaled lx = 0;
                    if (subtype(p) == a_leaders) {
                        scaled save_h = cur_h;
                        // Aligned leaders start at a multiple of the box width counted from
                        // left_edge, rounded up so as not to begin before the glue. With left_edge
                        // 0, boxes 30 wide and cur_h 70, this gives 60, which is too early, so the
                        // first box goes to 90.
                        cur_h = (scaled) (left_edge + (int64_t) leader_wd * (wrap_sub(cur_h, left_edge) / leader_wd));
                        if (cur_h < save_h)
                            cur_h = wrap_add(cur_h, leader_wd);
                    } else {
                        int32_t lq = rule_wd / leader_wd;
                        int32_t lr = rule_wd % leader_wd;
                        // Centred leaders put half of the remainder in front; expanded leaders
                        // spread it between the boxes as well. For a width of 110 and boxes of 30,
                        // lq is 3 and lr is 20. Centred boxes start at 10, 40 and 70. Expanded
                        // ones have lx = 20 / 4 = 5 and a first offset of (20 - 2 * 5) / 2 = 5, so
                        // they start at 5, 40 and 75.
                        if (subtype(p) == c_leaders) {
                            cur_h = wrap_add(cur_h, lr / 2);
                        } else {
                            lx = lr / (lq + 1);
                            cur_h = wrap_add(cur_h, (lr - (lq - 1) * lx) / 2);
                        }
                    }
                    while ((int64_t) cur_h + leader_wd <= edge) {
                        cur_v = wrap_add(base_line, shift_amount(leader_box));
                        // Both synchronisations come before the box is written, so the saved
                        // values are the real position of this copy and the next one can be
                        // counted from save_h.
                        synch_v();
                        scaled save_v = xdv_v;
                        synch_h();
                        scaled save_h = xdv_h;
                        temp_ptr = leader_box;
                        if (cur_dir == right_to_left)
                            cur_h = wrap_add(cur_h, leader_wd);
                        // Leaders may occur inside a leader box, so the former value is put back
                        // instead of false.
                        bool outer_doing_leaders = doing_leaders;
                        doing_leaders = true;
                        if (type(leader_box) == vlist_node)
                            vlist_out();
                        else
                            hlist_out();
                        doing_leaders = outer_doing_leaders;
                        xdv_v = save_v;
                        xdv_h = save_h;
                        cur_v = base_line;
                        cur_h = wrap_add(wrap_add(save_h, leader_wd), lx);
                    }
                    cur_h = (cur_dir == right_to_left) ? edge : wrap_sub(edge, 10);
                    break;
                }
            }
            goto move_past;
        }
        case margin_kern_node: cur_h = wrap_add(cur_h, width(p)); break;
        case kern_node:
            synctex_kern(p, this_box);
            cur_h = wrap_add(cur_h, width(p));
            break;
        case math_node: {
            synctex_math(p, this_box);
            // Odd subtypes are end nodes. One that does not match the top of the stack is left
            // unpaired, and counts as a problem only when its subtype is above L_code.
            if (subtype(p) & 1) {
                /* an end node */
                if (LR_ptr != TEX_NULL && info(LR_ptr) == LR_end_type(subtype(p)))
                    LR_pop();
                else if (subtype(p) > L_code)
                    LR_problems++;
            } else {
                // The entry has to be on the stack before the reversal, because reverse recognises
                // the end of the segment by matching the end node against the top entry, and pops
                // it there.
                LR_push(LR_end_type(subtype(p)));
                if (subtype(p) / R_code != cur_dir) {
                    /* a segment of the other direction: reverse it in place */
                    scaled save_h = cur_h;
                    temp_ptr = link(p);
                    rule_wd = width(p);
                    free_node(p, medium_node_size);
                    cur_dir = 1 - cur_dir;
                    p = new_edge(cur_dir, rule_wd);
                    link(prev_p) = p;
                    // Distances are measured from left_edge, so that each edge node can supply the
                    // new left_edge. With left_edge 0, cur_h 100 and a segment 50 wide between
                    // zero-width nodes, reverse begins at 100 and ends at 150. The first edge then
                    // sets left_edge to 100 + 150 = 250, the mirror image of 0 about the segment,
                    // and the closing edge, with distance -150, brings it back to 150 - 150 = 0.
                    cur_h = wrap_add(wrap_sub(cur_h, left_edge), rule_wd);
                    link(p) = reverse(this_box, new_edge(1 - cur_dir, 0), &cur_g, &cur_glue);
                    edge_dist(p) = cur_h;
                    cur_dir = 1 - cur_dir;
                    cur_h = save_h;
                    // The direction and position are back at their old values, and p is now the
                    // new edge node; going through the switch again lets that node make the change
                    // of direction.
                    goto reswitch;
                }
            }
            type(p) = kern_node;
            cur_h = wrap_add(cur_h, width(p));
            break;
        }
        case ligature_node:
            // The ligature's character is copied into the scratch node together with the
            // ligature's successor, so the character loop writes it and goes on along the real
            // list.
            mem[lig_trick] = mem[lig_char(p)];
            link(lig_trick) = link(p);
            p = lig_trick;
            xtx_ligature_present = true;
            goto reswitch;
        case edge_node:
            cur_h = wrap_add(cur_h, width(p));
            left_edge = wrap_add(cur_h, edge_dist(p));
            cur_dir = subtype(p);
            break;
        default: break;
        }
        goto next_p;

    fin_rule:
        // Reached from rules and from leaders made of a rule. Only the height and depth are
        // resolved here, since along a horizontal list the width has to be known already.
        if (is_running(rule_ht))
            rule_ht = height(this_box);
        if (is_running(rule_dp))
            rule_dp = depth(this_box);
        rule_ht = wrap_add(rule_ht, rule_dp);
        if (rule_ht > 0 && rule_wd > 0) {
            synch_h();
            cur_v = wrap_add(base_line, rule_dp);
            synch_v();
            dvi_out(set_rule);
            dvi_four(rule_ht);
            dvi_four(rule_wd);
            cur_v = base_line;
            // set_rule also moves the reader to the right by the rule's width, so xdv_h follows;
            // cur_h catches up at move_past, which is also the way out for a rule that is too
            // small to draw.
            xdv_h = wrap_add(xdv_h, rule_wd);
        }
    move_past:
        cur_h = wrap_add(cur_h, rule_wd);
        synctex_horizontal_rule_or_glue(p, this_box);
    next_p:
        prev_p = p;
        p = link(p);
    }

    synctex_tsilh(this_box);
    // Entries still above the boundary are segments that were never closed. Each one above L_code
    // adds 10000, the unit for missing ends, and then the boundary itself is removed, leaving the
    // stack as it was on entry.
    while (LR_ptr != TEX_NULL && info(LR_ptr) != before) {
        if (info(LR_ptr) > L_code)
            LR_problems += 10000;
        LR_pop();
    }
    if (LR_ptr != TEX_NULL)
        LR_pop();
    if (subtype(this_box) == dlist)
        cur_dir = right_to_left;
    close_level(save_loc);
}

// Writes the vertical box in temp_ptr, with the reference point in cur_h and cur_v on entry. cur_v
// is moved to the edge where the list starts, the top, or the bottom when upwards, and then runs
// along the list while cur_h returns to left_edge after each item. As with hlist_out, the caller
// restores the positions.
void vlist_out(void)
{
    scaled cur_g = 0;
    double cur_glue = 0.0;
    int32_t this_box = temp_ptr;
    int32_t p = list_ptr(this_box);
    int32_t save_loc;
    open_level(&save_loc);
    scaled left_edge = cur_h;
    synctex_vlist(this_box);
    bool upwards = subtype(this_box) == 1;
    if (upwards)
        cur_v = wrap_add(cur_v, depth(this_box));
    else
        cur_v = wrap_sub(cur_v, height(this_box));
    scaled top_edge = cur_v;

    while (p != TEX_NULL) {
        if (is_char_node(p))
            confusion("vlistout");
        switch (type(p)) {
        case hlist_node:
        case vlist_node:
            if (list_ptr(p) == TEX_NULL) {
                cur_v = upwards ? wrap_sub(cur_v, depth(p)) : wrap_add(cur_v, height(p));
                if (type(p) == vlist_node)
                    synctex_void_vlist(p, this_box);
                else
                    synctex_void_hlist(p, this_box);
                cur_v = upwards ? wrap_sub(cur_v, height(p)) : wrap_add(cur_v, depth(p));
            } else {
                cur_v = upwards ? wrap_sub(cur_v, depth(p)) : wrap_add(cur_v, height(p));
                // Synchronising first makes xdv_v equal to cur_v, so save_v is the nested box's
                // baseline and the position after the box can be worked out from it.
                synch_v();
                scaled save_h = xdv_h, save_v = xdv_v;
                // A shift is measured away from the starting edge, so it counts to the left in
                // right-to-left context.
                cur_h = (cur_dir == right_to_left) ? wrap_sub(left_edge, shift_amount(p))
                                                   : wrap_add(left_edge, shift_amount(p));
                temp_ptr = p;
                if (type(p) == vlist_node)
                    vlist_out();
                else
                    hlist_out();
                xdv_h = save_h;
                xdv_v = save_v;
                cur_v = upwards ? wrap_sub(save_v, height(p)) : wrap_add(save_v, depth(p));
                cur_h = left_edge;
            }
            goto next_p;
        case rule_node:
            rule_ht = height(p);
            rule_dp = depth(p);
            rule_wd = width(p);
            goto fin_rule;
        case whatsit_node:
            switch (subtype(p)) {
            case glyph_node:
                cur_v = wrap_add(cur_v, height(p));
                cur_h = left_edge;
                synch_h();
                synch_v();
                select_font(native_font(p));
                dvi_out(set_glyphs);
                // The glyph is given a width of 0, so the reader does not move sideways and xdv_h
                // stays correct without an update.
                dvi_four(0);
                dvi_two(1);
                dvi_four(0);
                dvi_four(0);
                dvi_two(native_glyph(p));
                cur_v = wrap_add(cur_v, depth(p));
                cur_h = left_edge;
                break;
            case pic_node:
            case pdf_node:
                cur_v = wrap_add(cur_v, height(p));
                pic_out(p);
                cur_v = wrap_add(cur_v, depth(p));
                cur_h = left_edge;
                break;
            case pdf_save_pos_node: record_save_pos(); break;
            default: out_what(p); break;
            }
            goto next_p;
        case glue_node: {
            int32_t g = glue_ptr(p);
            rule_ht = rounded_glue_width(this_box, g, &cur_g, &cur_glue);
            if (subtype(p) >= a_leaders) {
                int32_t leader_box = leader_ptr(p);
                if (type(leader_box) == rule_node) {
                    rule_wd = width(leader_box);
                    rule_dp = 0;
                    goto fin_rule;
                }
                scaled leader_ht = wrap_add(height(leader_box), depth(leader_box));
                if (leader_ht > 0 && rule_ht > 0) {
                    rule_ht = wrap_add(rule_ht, 10);
                    scaled edge = wrap_add(cur_v, rule_ht);
                    scaled lx = 0;
                    if (subtype(p) == a_leaders) {
                        scaled save_v = cur_v;
                        // The same placing as in hlist_out, turned on its side: multiples of the
                        // box's height plus depth are counted from top_edge, and the 10 units of
                        // slack are taken off after the loop.
                        cur_v = (scaled) (top_edge + (int64_t) leader_ht * (wrap_sub(cur_v, top_edge) / leader_ht));
                        if (cur_v < save_v)
                            cur_v = wrap_add(cur_v, leader_ht);
                    } else {
                        int32_t lq = rule_ht / leader_ht;
                        int32_t lr = rule_ht % leader_ht;
                        if (subtype(p) == c_leaders) {
                            cur_v = wrap_add(cur_v, lr / 2);
                        } else {
                            lx = lr / (lq + 1);
                            cur_v = wrap_add(cur_v, (lr - (lq - 1) * lx) / 2);
                        }
                    }
                    while ((int64_t) cur_v + leader_ht <= edge) {
                        cur_h = (cur_dir == right_to_left) ? wrap_sub(left_edge, shift_amount(leader_box))
                                                           : wrap_add(left_edge, shift_amount(leader_box));
                        synch_h();
                        scaled save_h = xdv_h;
                        // cur_v is at the top of the copy, but a box is written from its baseline,
                        // so the height is added here and subtracted again when the next copy is
                        // placed.
                        cur_v = wrap_add(cur_v, height(leader_box));
                        synch_v();
                        scaled save_v = xdv_v;
                        temp_ptr = leader_box;
                        bool outer_doing_leaders = doing_leaders;
                        doing_leaders = true;
                        if (type(leader_box) == vlist_node)
                            vlist_out();
                        else
                            hlist_out();
                        doing_leaders = outer_doing_leaders;
                        xdv_v = save_v;
                        xdv_h = save_h;
                        cur_h = left_edge;
                        cur_v = wrap_add(wrap_add(wrap_sub(save_v, height(leader_box)), leader_ht), lx);
                    }
                    cur_v = wrap_sub(edge, 10);
                    goto next_p;
                }
            }
            cur_v = upwards ? wrap_sub(cur_v, rule_ht) : wrap_add(cur_v, rule_ht);
            goto next_p;
        }
        case kern_node: cur_v = upwards ? wrap_sub(cur_v, width(p)) : wrap_add(cur_v, width(p)); goto next_p;
        default: goto next_p;
        }

    fin_rule:
        if (is_running(rule_wd))
            rule_wd = width(this_box);
        rule_ht = wrap_add(rule_ht, rule_dp);
        // cur_v passes the whole rule before it is drawn, because a rule is drawn upwards from its
        // lower left corner. put_rule leaves the reader where it is, so unlike set_rule it needs
        // no change to xdv_h.
        cur_v = upwards ? wrap_sub(cur_v, rule_ht) : wrap_add(cur_v, rule_ht);
        if (rule_ht > 0 && rule_wd > 0) {
            if (cur_dir == right_to_left)
                cur_h = wrap_sub(cur_h, rule_wd);
            synch_h();
            synch_v();
            dvi_out(put_rule);
            dvi_four(rule_ht);
            dvi_four(rule_wd);
            cur_h = left_edge;
        }
    next_p:
        p = link(p);
    }

    synctex_tsilv(this_box);
    close_level(save_loc);
}

// The sums are formed in 64 bits, so dimensions close to the limit cannot wrap round and slip
// under max_dimen. ship_out runs this test before it adds the same values in ordinary arithmetic.
static bool page_is_huge(int32_t p)
{
    int64_t ht = height(p), dp = depth(p), wd = width(p);
    return ht > max_dimen || dp > max_dimen || ht + dp + dimen_par(v_offset_code) > max_dimen ||
           wd + dimen_par(h_offset_code) > max_dimen;
}

// Reports, checks and writes the page p, then frees it. The box is gone afterwards whether it was
// written or rejected, so the caller must not use it again.
void ship_out(int32_t p)
{
    synctex_sheet(int_par(mag_code));
    if (job_name == 0)
        open_log_file();
    if (int_par(tracing_output_code) > 0) {
        print_nl_cstr("");
        print_ln();
        print_cstr("Completed box being shipped out");
    }
    if (term_offset > max_print_line - 9)
        print_ln();
    else if (term_offset > 0 || file_offset > 0)
        print_char(' ');
    print_char('[');
    int32_t j = 9;
    // Trailing zero counters are dropped, but count 0 is printed even when it is 0. With count 0 =
    // 3 and count 2 = 1 the page shows as [3.0.1, and with only count 0 set as [3.
    while (count(j) == 0 && j > 0)
        j--;
    for (int32_t k = 0; k <= j; k++) {
        print_int(count(k));
        if (k < j)
            print_char('.');
    }
    ovstub_output_flush(stdout_handle);
    if (int_par(tracing_output_code) > 0) {
        print_char(']');
        begin_diagnostic();
        show_box(p);
        end_diagnostic(true);
    }

    if (page_is_huge(p)) {
        error_here_with_diagnostic("Huge page cannot be shipped out");
        capture_to_diagnostic(nullptr);
        help_lines(2, "The page just created is more than 18 feet tall or",
                   "more than 18 feet wide, so I suspect something went wrong.");
        error();
        // With tracing on, the box has been shown above, so it is shown here only in the other
        // case.
        if (int_par(tracing_output_code) <= 0) {
            begin_diagnostic();
            print_nl_cstr("The following box has been deleted:");
            show_box(p);
            end_diagnostic(true);
        }
    } else {
        scaled h_off = dimen_par(h_offset_code), v_off = dimen_par(v_offset_code);
        if (height(p) + depth(p) + v_off > max_v)
            max_v = height(p) + depth(p) + v_off;
        if (width(p) + h_off > max_h)
            max_h = width(p) + h_off;
        xdv_h = xdv_v = 0;
        cur_h = h_off;
        // A page starts with no font selected, so the first font used on it is selected again even
        // if the last page ended with it.
        xdv_font = 0;
        cur_h_offset = h_off + one_inch_sp;
        cur_v_offset = v_off + one_inch_sp;
        // A page size of 0 means none was given; the size is then the box plus the offset on both
        // sides, computed in 64 bits before it is narrowed.
        cur_page_width = dimen_par(pdf_page_width_code) != 0
                             ? dimen_par(pdf_page_width_code)
                             : (scaled) ((int64_t) width(p) + 2 * (int64_t) cur_h_offset);
        cur_page_height = dimen_par(pdf_page_height_code) != 0
                              ? dimen_par(pdf_page_height_code)
                              : (scaled) ((int64_t) height(p) + depth(p) + 2 * (int64_t) cur_v_offset);
        ensure_xdv_open();
        xdv_begin_page();
        // The baseline of the page box lies one height below the vertical offset; vlist_out takes
        // the height off again and so starts at v_off.
        cur_v = height(p) + v_off;
        temp_ptr = p;
        if (type(p) == vlist_node)
            vlist_out();
        else
            hlist_out();
        xdv_end_page();
    }

    if (LR_problems > 0) {
        print_ln();
        print_nl_cstr("\\endL or \\endR problem (");
        // One number holds both counts: 20003 stands for 2 missing ends and 3 extra ones. It is
        // cleared so that the next page starts counting from zero.
        print_int(LR_problems / 10000);
        print_cstr(" missing, ");
        print_int(LR_problems % 10000);
        print_cstr(" extra");
        LR_problems = 0;
        print_char(')');
        print_ln();
    }
    // Each box removes its own stack entries and restores the direction, so anything left over
    // here is an internal error and not a mistake in the document.
    if (LR_ptr != TEX_NULL || cur_dir != left_to_right)
        confusion("LR3");
    if (int_par(tracing_output_code) <= 0)
        print_char(']');
    dead_cycles = 0;
    ovstub_output_flush(stdout_handle);
    // The box is freed only now, since both the diagnostics and the list writers read it.
    flush_node_list(p);
    synctex_teehs();
}
