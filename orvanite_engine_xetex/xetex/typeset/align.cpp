/* \halign and \valign: the preamble becomes a list of column templates;
 * every cell is packed as an unset box while the widest cell of each column
 * (and of each group of spanned columns) is recorded; at the end the
 * preamble is packed to the alignment's width and every row and cell gets
 * its final glue setting. In a display the alignment also ends the
 * formula. */
#include "xetex.h"

#include <stdlib.h>

// Meant for a single node: p becomes the tail as it stands, so its link must already be null.
// Where several nodes are added at once, fin_row and fin_align set link and tail by hand.
static inline void tail_append(int32_t p)
{
    link(cur_list.tail) = p;
    cur_list.tail = p;
}

// Offsets 0 to 5 of the node are in use. Saving one more variable means raising this size and
// extending both push_alignment and pop_alignment.
static const int32_t align_stack_node_size = 6;
// In a span node info points to the next node, link holds how many column boundaries the cells
// cross, and width holds the widest of them so far. The list starts at the info field of the first
// column covered and ends at end_span.
static const int32_t span_node_size = 2;
static const int32_t end_template_token = cs_token_flag + frozen_end_template;

// The list alternates glue and column nodes and has glue at both ends: glue, column, glue, column,
// glue. The link(link(q)) steps from column to column depend on this pattern.
static inline int32_t &preamble(void) { return link(align_head); }
static inline int32_t &u_part(int32_t p) { return mem[p + 3].b32.s1; }
static inline int32_t &v_part(int32_t p) { return mem[p + 2].b32.s1; }
// Serves twice during a cell: init_col stores the command that opened it, and when fin_col runs it
// holds the code of the mark that ended it, which is compared with span_code and cr_code.
static inline int32_t &extra_info(int32_t p) { return mem[p + 5].b32.s0; }

// Saves the alignment in progress, so that another can be nested in one of its cells. The new
// cur_head and cur_pre_head are one-word heads for material that migrates out of a row; the stack
// node keeps the old ones.
static void push_alignment(void)
{
    int32_t p = get_node(align_stack_node_size);
    link(p) = align_ptr;
    info(p) = cur_align;
    llink(p) = preamble();
    rlink(p) = cur_span;
    mem[p + 2].b32.s1 = cur_loop;
    mem[p + 3].b32.s1 = align_state;
    info(p + 4) = cur_head;
    link(p + 4) = cur_tail;
    info(p + 5) = cur_pre_head;
    link(p + 5) = cur_pre_tail;
    align_ptr = p;
    cur_head = get_avail();
    cur_pre_head = get_avail();
}

static void pop_alignment(void)
{
    // These two words belong to the inner alignment and must be freed before the saved heads
    // overwrite the variables.
    free_avail(cur_head);
    free_avail(cur_pre_head);
    int32_t p = align_ptr;
    cur_tail = link(p + 4);
    cur_head = info(p + 4);
    cur_pre_tail = link(p + 5);
    cur_pre_head = info(p + 5);
    align_state = mem[p + 3].b32.s1;
    cur_loop = mem[p + 2].b32.s1;
    cur_span = rlink(p);
    preamble() = llink(p);
    cur_align = info(p);
    align_ptr = link(p);
    free_node(p, align_stack_node_size);
}

/* Reads a token with expansion, but stops before a protected macro. */
static void get_x_or_protected(void)
{
    // Used to look for \omit, \noalign and the like ahead of a cell. A protected macro is returned
    // unexpanded, so init_col can put it back to be read after the u template.
    for (;;) {
        get_token();
        if (cur_cmd <= max_command)
            return;
        if (cur_cmd >= call && cur_cmd < end_template && info(link(cur_chr)) == protected_token)
            return;
        expand();
    }
}

static void get_preamble_token(void)
{
    for (;;) {
        get_token();
        // A loop, because the token after \span may be another \span. Just one expansion step is
        // made on the token that follows, and unexpandable tokens come through as they are.
        while (cur_chr == span_code && cur_cmd == tab_mark) {
            get_token();
            if (cur_cmd > max_command) {
                expand();
                get_token();
            }
        }
        if (cur_cmd == endv)
            fatal_error("(interwoven alignment preambles are not allowed)");
        // A \tabskip assignment is carried out at once and not stored in the template, so the next
        // new_param_glue in init_align picks up the new value while glue made earlier keeps the
        // old one.
        if (cur_cmd == assign_glue && cur_chr == glue_base + tab_skip_code) {
            scan_optional_equals();
            scan_glue(glue_val);
            if (int_par(global_defs_code) > 0)
                geq_define(glue_base + tab_skip_code, glue_ref, cur_val);
            else
                eq_define(glue_base + tab_skip_code, glue_ref, cur_val);
            continue;
        }
        return;
    }
}

// The scanner changes align_state with each brace it passes, so the value is -1000000 just at the
// preamble's own level. An & inside braces is therefore stored as an ordinary template token.
static inline bool is_alignment_tab(void)
{
    return cur_cmd <= car_ret && cur_cmd >= tab_mark && align_state == -1000000;
}

// Opens the list that collects the rows, reads the size specification and builds the preamble up
// to its \cr. Then align_peek takes over: init_row and init_col start a row, fin_col ends each
// cell, fin_row ends the row, and the closing brace leads to fin_align.
void init_align(void)
{
    // Scanning changes cur_cs, so the command that began the alignment is kept now for
    // warning_index.
    int32_t save_cs_ptr = cur_cs;
    push_alignment();
    // Stops an & or \cr read from here on from ending a cell of an outer alignment. It is set
    // again after scan_spec, whose left brace alters the count.
    align_state = -1000000;
    if (cur_list.mode == mmode && (cur_list.tail != cur_list.head || incompleat_noad() != TEX_NULL)) {
        error_here_with_diagnostic("Improper ");
        print_esc_cstr("halign");
        print_cstr(" inside $$'s");
        capture_to_diagnostic(NULL);
        help_lines(3, "Displays can use special alignments (like \\eqalignno)",
                   "only if nothing but the alignment itself is between $$'s.",
                   "So I've deleted the formulas that preceded this alignment.");
        error();
        flush_math();
    }
    push_nest();
    if (cur_list.mode == mmode) {
        cur_list.mode = -vmode;
        // After push_nest, nest_ptr - 1 is the math list and nest_ptr - 2 the vertical list around
        // the display, whose prev_depth is carried into the rows.
        prev_depth() = nest[nest_ptr - 2].aux.b32.s1;
    } else if (cur_list.mode > 0) {
        // The sign makes the mode internal. From here on -vmode at this level means \halign and
        // -hmode means \valign.
        cur_list.mode = -cur_list.mode;
    }
    scan_spec(align_group, false);

    preamble() = TEX_NULL;
    cur_align = align_head;
    cur_loop = TEX_NULL;
    scanner_status = aligning;
    warning_index = save_cs_ptr;
    align_state = -1000000;
    for (;;) {
        // Glue is made before the test for \cr, so the last column also gets glue after it. On the
        // first pass cur_cmd is still the left brace read by scan_spec.
        link(cur_align) = new_param_glue(tab_skip_code);
        cur_align = link(cur_align);
        if (cur_cmd == car_ret)
            break;
        /* the u template */
        int32_t p = hold_head;
        link(p) = TEX_NULL;
        for (;;) {
            get_preamble_token();
            if (cur_cmd == mac_param)
                break;
            if (is_alignment_tab()) {
                // An & with nothing before it marks where the preamble starts to repeat. cur_loop
                // keeps the glue node in front of the first repeated column; a second such & gets
                // the error below.
                if (p == hold_head && cur_loop == TEX_NULL && cur_cmd == tab_mark) {
                    cur_loop = cur_align;
                } else {
                    error_here_with_diagnostic("Missing # inserted in alignment preamble");
                    capture_to_diagnostic(NULL);
                    help_lines(3, "There should be exactly one # between &'s, when an",
                               "\\halign or \\valign is being set up. In this case you had",
                               "none, so I've put one in; maybe that will work.");
                    // The tab is put back, so the v template loop reads it next and ends at once
                    // with an empty template.
                    back_error();
                    break;
                }
            } else if (cur_cmd != spacer || p != hold_head) {
                // Spaces ahead of the first token of a u template are dropped; later ones are
                // stored.
                link(p) = get_avail();
                p = link(p);
                info(p) = cur_tok;
            }
        }
        link(cur_align) = new_null_box();
        cur_align = link(cur_align);
        info(cur_align) = end_span;
        // Lower than a real width, so the first cell replaces it. If it is still there when
        // settle_column_widths arrives, no cell and no span has given the column a width.
        width(cur_align) = null_flag;
        u_part(cur_align) = link(hold_head);
        /* the v template */
        p = hold_head;
        link(p) = TEX_NULL;
        for (;;) {
            get_preamble_token();
            if (is_alignment_tab())
                break;
            if (cur_cmd == mac_param) {
                error_here_with_diagnostic("Only one # is allowed per tab");
                capture_to_diagnostic(NULL);
                help_lines(3, "There should be exactly one # between &'s, when an",
                           "\\halign or \\valign is being set up. In this case you had",
                           "more than one, so I'm ignoring all but the first.");
                error();
                continue;
            }
            link(p) = get_avail();
            p = link(p);
            info(p) = cur_tok;
        }
        link(p) = get_avail();
        p = link(p);
        info(p) = end_template_token;
        v_part(cur_align) = link(hold_head);
    }
    scanner_status = normal;
    // This group is for cells and lies inside the one opened by scan_spec. fin_col closes and
    // reopens it around packing, and fin_align closes both, hence its two tests of cur_group.
    new_save_level(align_group);
    if (equiv(every_cr_loc) != TEX_NULL)
        begin_token_list(equiv(every_cr_loc), every_cr_text);
    align_peek();
}

// Opens the list for one cell or for a run of cells joined by \span. cur_span keeps the first
// column covered, from which fin_col counts.
static void init_span(int32_t p)
{
    push_nest();
    if (cur_list.mode == -hmode) {
        space_factor() = 1000;
    } else {
        prev_depth() = ignore_depth;
        normal_paragraph();
    }
    cur_span = p;
}

static void init_row(void)
{
    push_nest();
    // Swaps the two internal modes: from -vmode the result is -hmode - vmode + vmode = -hmode, and
    // from -hmode it is -vmode.
    cur_list.mode = (-hmode - vmode) - cur_list.mode;
    if (cur_list.mode == -hmode)
        space_factor() = 0;
    else
        prev_depth() = 0;
    tail_append(new_glue(glue_ptr(preamble())));
    subtype(cur_list.tail) = tab_skip_code + 1;
    cur_align = link(preamble());
    cur_tail = cur_head;
    cur_pre_tail = cur_pre_head;
    init_span(cur_align);
}

// After \omit there is no u template, so align_state goes straight to 0, the level at which & and
// \cr end a cell.
static void init_col(void)
{
    extra_info(cur_align) = cur_cmd;
    if (cur_cmd == omit) {
        align_state = 0;
    } else {
        // Input levels are stacked, so the token goes back first and the template on top of it;
        // the template is then read before the cell's own first token.
        back_input();
        begin_token_list(u_part(cur_align), u_template);
    }
}

// Decides what comes after the preamble, a finished row or a \noalign group. The large align_state
// keeps an & or \cr met here from being taken as the end of a cell. A \crcr is skipped, while a
// \cr falls to the last branch and starts a row.
void align_peek(void)
{
    for (;;) {
        align_state = 1000000;
        do {
            get_x_or_protected();
        } while (cur_cmd == spacer);
        if (cur_cmd == no_align) {
            scan_left_brace();
            new_save_level(no_align_group);
            if (cur_list.mode == -vmode)
                normal_paragraph();
        } else if (cur_cmd == right_brace) {
            fin_align();
        } else if (cur_cmd == car_ret && cur_chr == cr_cr_code) {
            continue;
        } else {
            init_row();
            init_col();
        }
        return;
    }
}

static int32_t copy_token_list_plain(int32_t r)
{
    // The copy has no reference count node, because each column owns its templates and
    // settle_column_widths flushes them one by one. A null list gives null.
    int32_t q = hold_head;
    while (r != TEX_NULL) {
        link(q) = get_avail();
        q = link(q);
        info(q) = info(r);
        r = link(r);
    }
    link(q) = TEX_NULL;
    return link(hold_head);
}

// Ends a cell; true means the row is complete, false that the next cell has been started here.
// After \span nothing is packed: the list stays open, cur_span stays put, and the next cell adds
// to the same list.
bool fin_col(void)
{
    if (cur_align == TEX_NULL)
        confusion("endv");
    int32_t q = link(cur_align);
    if (q == TEX_NULL)
        confusion("endv");
    if (align_state < 500000)
        fatal_error("(interwoven alignment preambles are not allowed)");
    int32_t p = link(q);
    if (p == TEX_NULL && extra_info(cur_align) < cr_code) {
        if (cur_loop != TEX_NULL) {
            /* lengthen the preamble periodically */
            link(q) = new_null_box();
            p = link(q);
            info(p) = end_span;
            width(p) = null_flag;
            // cur_loop rests on a glue node: one step reaches the column to copy, the next the
            // glue after it. Copies join the list cur_loop walks along, so the period repeats
            // without end.
            cur_loop = link(cur_loop);
            u_part(p) = copy_token_list_plain(u_part(cur_loop));
            v_part(p) = copy_token_list_plain(v_part(cur_loop));
            cur_loop = link(cur_loop);
            link(p) = new_glue(glue_ptr(cur_loop));
            subtype(link(p)) = tab_skip_code + 1;
        } else {
            error_here_with_diagnostic("Extra alignment tab has been changed to ");
            print_esc_cstr("cr");
            capture_to_diagnostic(NULL);
            help_lines(3, "You have given more \\span or & marks than there were",
                       "in the preamble to the \\halign or \\valign now in progress.",
                       "So I'll assume that you meant to type \\cr instead.");
            // From here the cell counts as ended by \cr, so it is packed and the function returns
            // true.
            extra_info(cur_align) = cr_code;
            error();
        }
    }
    if (extra_info(cur_align) != span_code) {
        // The cell's local assignments end before it is packed, and the next cell gets a new
        // group.
        unsave();
        new_save_level(align_group);
        int32_t u, w;
        if (cur_list.mode == -hmode) {
            // A non-null tail makes hpack move inserts, marks and \vadjust material out of the
            // cell to this list. It grows across the cells of a row until fin_row places it, and
            // null turns the collecting off again.
            adjust_tail = cur_tail;
            pre_adjust_tail = cur_pre_tail;
            u = hpack(link(cur_list.head), 0, additional);
            w = width(u);
            cur_tail = adjust_tail;
            adjust_tail = TEX_NULL;
            cur_pre_tail = pre_adjust_tail;
            pre_adjust_tail = TEX_NULL;
        } else {
            u = vpackage(link(cur_list.head), 0, additional, 0);
            w = height(u);
        }
        // Counts boundaries, not columns: a cell over three columns ends with min_quarterword + 2.
        int32_t n = min_quarterword;
        if (cur_span != cur_align) {
            int32_t r = cur_span;
            do {
                n++;
                r = link(link(r));
            } while (r != cur_align && r != TEX_NULL);
            if (n > max_quarterword)
                confusion("too many spans");
            r = cur_span;
            // The list is sorted by count, and the walk relies on end_span's link being larger
            // than any count. With nodes for 1 and 3 boundaries and n = 2, r stops at the first
            // and the new node goes between them.
            while (link(info(r)) < n)
                r = info(r);
            if (link(info(r)) > n) {
                int32_t s = get_node(span_node_size);
                info(s) = info(r);
                link(s) = n;
                info(r) = s;
                width(s) = w;
            } else if (width(info(r)) < w) {
                width(info(r)) = w;
            }
        } else if (w > width(cur_align)) {
            width(cur_align) = w;
        }
        type(u) = unset_node;
        span_count(u) = (uint16_t) n;
        int32_t o;
        // The packing call above left these totals, so they must be read before another box is
        // packed. The highest order with a nonzero total wins.
        if (total_stretch[filll] != 0)
            o = filll;
        else if (total_stretch[fill] != 0)
            o = fill;
        else if (total_stretch[fil] != 0)
            o = fil;
        else
            o = normal;
        glue_order(u) = (uint16_t) o;
        glue_stretch(u) = total_stretch[o];
        if (total_shrink[filll] != 0)
            o = filll;
        else if (total_shrink[fill] != 0)
            o = fill;
        else if (total_shrink[fil] != 0)
            o = fil;
        else
            o = normal;
        // An unset box has no glue sign yet, so the field holds the shrink order until
        // set_row_glue moves it to glue_order.
        glue_sign(u) = (uint16_t) o;
        glue_shrink(u) = total_shrink[o];
        pop_nest();
        link(cur_list.tail) = u;
        cur_list.tail = u;
        tail_append(new_glue(glue_ptr(link(cur_align))));
        subtype(cur_list.tail) = tab_skip_code + 1;
        if (extra_info(cur_align) >= cr_code)
            return true;
        init_span(p);
    }
    align_state = 1000000;
    do {
        get_x_or_protected();
    } while (cur_cmd == spacer);
    cur_align = p;
    init_col();
    return false;
}

// Packs the row at natural size to learn its height and depth, or its width for \valign; the other
// dimension comes later from the prototype.
void fin_row(void)
{
    int32_t p;
    if (cur_list.mode == -hmode) {
        p = hpack(link(cur_list.head), 0, additional);
        pop_nest();
        // Linked in after pop_nest so that the material lands among the rows: this list before the
        // row, the cur_head list after it.
        if (cur_pre_head != cur_pre_tail) {
            link(cur_list.tail) = link(cur_pre_head);
            cur_list.tail = cur_pre_tail;
        }
        append_to_vlist(p);
        if (cur_head != cur_tail) {
            link(cur_list.tail) = link(cur_head);
            cur_list.tail = cur_tail;
        }
    } else {
        p = vpackage(link(cur_list.head), 0, additional, max_dimen);
        pop_nest();
        link(cur_list.tail) = p;
        cur_list.tail = p;
        space_factor() = 1000;
    }
    type(p) = unset_node;
    glue_stretch(p) = 0;
    if (equiv(every_cr_loc) != TEX_NULL)
        begin_token_list(equiv(every_cr_loc), every_cr_text);
    align_peek();
}

/* Column widths are final: a column without cells takes no room, and the
 * spans of each column are merged into the next one. */
static void settle_column_widths(void)
{
    int32_t q = link(preamble());
    do {
        flush_list(u_part(q));
        flush_list(v_part(q));
        int32_t p = link(link(q));
        if (width(q) == null_flag) {
            width(q) = 0;
            int32_t r = link(q);
            int32_t s = glue_ptr(r);
            // The glue after an unfilled column vanishes too. Other nodes may share the old
            // specification, so the pointer is changed and not the specification.
            if (s != zero_glue) {
                add_glue_ref(zero_glue);
                delete_glue_ref(s);
                glue_ptr(r) = zero_glue;
            }
        }
        if (info(q) != end_span && p != TEX_NULL) {
            // A span loses its first column and the glue after it. With width 10, glue 2 and a
            // cell of 20 over two columns, 8 is left, and the next column grows to 8 if it was
            // narrower.
            int32_t t = width(q) + width(glue_ptr(link(q)));
            int32_t r = info(q);
            int32_t s = end_span;
            // end_span acts as a temporary list head whose first entry is the next column itself,
            // so a span reduced to one column is compared with that column's own width.
            info(s) = p;
            int32_t n = min_quarterword + 1;
            do {
                width(r) -= t;
                int32_t u = info(r);
                // n is one more than the count of info(s), because r's count still includes the
                // boundary being removed. Both lists are sorted, so s moves forward and does not
                // restart.
                while (link(r) > n) {
                    s = info(s);
                    n = link(info(s)) + 1;
                }
                if (link(r) < n) {
                    info(r) = info(s);
                    info(s) = r;
                    link(r)--;
                    s = r;
                } else {
                    if (width(r) > width(info(s)))
                        width(info(s)) = width(r);
                    free_node(r, span_node_size);
                }
                r = u;
            } while (r != end_span);
        }
        // The record becomes an empty unset box that can be packed like a cell. It has no stretch
        // or shrink, so the \tabskip glue makes up the whole difference to the requested size.
        type(q) = unset_node;
        span_count(q) = min_quarterword;
        height(q) = 0;
        depth(q) = 0;
        glue_order(q) = normal;
        glue_sign(q) = normal;
        glue_stretch(q) = 0;
        glue_shrink(q) = 0;
        q = p;
    } while (q != TEX_NULL);
}

/* One row q of the alignment takes the prototype p's glue, and each of its
 * cells is set to its column's width. */
static void set_row_glue(int32_t q, int32_t p, int32_t o, bool in_display)
{
    if (cur_list.mode == -vmode) {
        type(q) = hlist_node;
        width(q) = width(p);
        if (in_display)
            subtype(q) = dlist;
    } else {
        type(q) = vlist_node;
        height(q) = height(p);
    }
    glue_order(q) = glue_order(p);
    glue_sign(q) = glue_sign(p);
    glue_set(q) = glue_set(p);
    shift_amount(q) = o;
    int32_t r = link(list_ptr(q));
    int32_t s = link(list_ptr(p));
    do {
        int32_t n = span_count(r);
        int32_t t = width(s);
        // t is the full extent of a spanned cell and w that of its first column. With columns 10
        // and 8 and glue 2, the contents are set to t = 20, but the box gets width 10 and is
        // followed by glue and an empty box of 8.
        int32_t w = t;
        int32_t u = hold_head;
        subtype(r) = 0;
        while (n > min_quarterword) {
            n--;
            s = link(s);
            int32_t v = glue_ptr(s);
            link(u) = new_glue(v);
            u = link(u);
            subtype(u) = tab_skip_code + 1;
            t += width(v);
            if (glue_sign(p) == stretching) {
                // Glue changes size when its order is the one the prototype uses: width 2 and
                // stretch 4 at ratio 0.5 add 4 to t.
                if (stretch_order(v) == glue_order(p))
                    t += tex_round(glue_set(p) * stretch(v));
            } else if (glue_sign(p) == shrinking) {
                if (shrink_order(v) == glue_order(p))
                    t -= tex_round(glue_set(p) * shrink(v));
            }
            s = link(s);
            link(u) = new_null_box();
            u = link(u);
            t += width(s);
            if (cur_list.mode == -vmode) {
                width(u) = width(s);
            } else {
                type(u) = vlist_node;
                height(u) = width(s);
            }
        }
        if (cur_list.mode == -vmode) {
            height(r) = height(q);
            depth(r) = depth(q);
            if (t == width(r)) {
                glue_sign(r) = normal;
                glue_order(r) = normal;
                glue_set(r) = 0.0;
            } else if (t > width(r)) {
                glue_sign(r) = stretching;
                if (glue_stretch(r) == 0)
                    glue_set(r) = 0.0;
                else
                    glue_set(r) = (double) (t - width(r)) / glue_stretch(r);
            } else {
                // glue_sign still holds the shrink order from fin_col and must be copied before
                // the real sign replaces it.
                glue_order(r) = glue_sign(r);
                glue_sign(r) = shrinking;
                if (glue_shrink(r) == 0)
                    glue_set(r) = 0.0;
                else if (glue_order(r) == normal && width(r) - t > glue_shrink(r))
                    glue_set(r) = 1.0;
                else
                    glue_set(r) = (double) (width(r) - t) / glue_shrink(r);
            }
            width(r) = w;
            type(r) = hlist_node;
        } else {
            width(r) = width(q);
            if (t == height(r)) {
                glue_sign(r) = normal;
                glue_order(r) = normal;
                glue_set(r) = 0.0;
            } else if (t > height(r)) {
                glue_sign(r) = stretching;
                if (glue_stretch(r) == 0)
                    glue_set(r) = 0.0;
                else
                    glue_set(r) = (double) (t - height(r)) / glue_stretch(r);
            } else {
                glue_order(r) = glue_sign(r);
                glue_sign(r) = shrinking;
                if (glue_shrink(r) == 0)
                    glue_set(r) = 0.0;
                else if (glue_order(r) == normal && height(r) - t > glue_shrink(r))
                    glue_set(r) = 1.0;
                else
                    glue_set(r) = (double) (height(r) - t) / glue_shrink(r);
            }
            height(r) = w;
            type(r) = vlist_node;
        }
        shift_amount(r) = 0;
        // Puts the fillers after the cell and moves r to the last one, so that the step over the
        // glue below reaches the next real cell.
        if (u != hold_head) {
            link(u) = link(r);
            link(r) = link(hold_head);
            r = u;
        }
        r = link(link(r));
        s = link(link(s));
    } while (r != TEX_NULL && s != TEX_NULL);
}

void fin_align(void)
{
    if (cur_group != align_group)
        confusion("align1");
    unsave();
    if (cur_group != align_group)
        confusion("align0");
    unsave();
    bool in_display = nest[nest_ptr - 1].mode == mmode;
    int32_t o = in_display ? dimen_par(display_indent_code) : 0;

    settle_column_widths();

    save_ptr -= 2;
    pack_begin_line = -mode_line();
    int32_t p;
    if (cur_list.mode == -vmode) {
        // With a zero rule width an overfull prototype gets no rule node, which would disturb the
        // order of glue and columns.
        int32_t rule_save = dimen_par(overfull_rule_code);
        dimen_par(overfull_rule_code) = 0;
        p = hpack(preamble(), saved(1), saved(0));
        dimen_par(overfull_rule_code) = rule_save;
    } else {
        int32_t q = link(preamble());
        do {
            // vpackage adds up heights, but column sizes are kept in width. They trade places for
            // the call and go back afterwards, since set_row_glue reads width(s) for both kinds of
            // alignment.
            height(q) = width(q);
            width(q) = 0;
            q = link(link(q));
        } while (q != TEX_NULL);
        p = vpackage(preamble(), saved(1), saved(0), max_dimen);
        q = link(preamble());
        do {
            width(q) = height(q);
            height(q) = 0;
            q = link(link(q));
        } while (q != TEX_NULL);
    }
    pack_begin_line = 0;

    int32_t q = link(cur_list.head);
    int32_t s = cur_list.head;
    while (q != TEX_NULL) {
        if (!is_char_node(q)) {
            if (type(q) == unset_node) {
                set_row_glue(q, p, o, in_display);
            } else if (type(q) == rule_node) {
                if (width(q) == null_flag)
                    width(q) = width(p);
                if (height(q) == null_flag)
                    height(q) = height(p);
                if (depth(q) == null_flag)
                    depth(q) = depth(p);
                // A rule node has no shift, so in an indented display it is wrapped in a box that
                // has one; s is the node before it, needed for relinking.
                if (o != 0) {
                    int32_t r = link(q);
                    link(q) = TEX_NULL;
                    q = hpack(q, 0, additional);
                    shift_amount(q) = o;
                    link(q) = r;
                    link(s) = q;
                }
            }
        }
        s = q;
        q = link(q);
    }
    // Frees the preamble's nodes with the prototype, before pop_alignment brings back the outer
    // preamble.
    flush_node_list(p);
    pop_alignment();

    // Read before pop_nest replaces cur_list, so that prev_depth or space_factor can carry on in
    // the enclosing list.
    memory_cell aux_save = cur_list.aux;
    p = link(cur_list.head);
    q = cur_list.tail;
    pop_nest();
    if (cur_list.mode == mmode) {
        do_assignments();
        if (cur_cmd != math_shift) {
            error_here_with_diagnostic("Missing $$ inserted");
            capture_to_diagnostic(NULL);
            help_lines(2, "Displays can use special alignments (like \\eqalignno)",
                       "only if nothing but the alignment itself is between $$'s.");
            back_error();
        } else {
            get_x_token();
            if (cur_cmd != math_shift) {
                error_here_with_diagnostic("Display math should end with $$");
                capture_to_diagnostic(NULL);
                help_lines(2, "The `$' that I just saw supposedly matches a previous `$$'.",
                           "So I shall assume that you typed `$$' both times.");
                back_error();
            }
        }
        flush_node_list(cur_list.eTeX_aux);
        cur_list.eTeX_aux = TEX_NULL;
        pop_nest();
        tail_append(new_penalty(int_par(pre_display_penalty_code)));
        tail_append(new_param_glue(above_display_skip_code));
        link(cur_list.tail) = p;
        // With no rows p is null and q is the head of the list just left, so the tail must not
        // move there.
        if (p != TEX_NULL)
            cur_list.tail = q;
        tail_append(new_penalty(int_par(post_display_penalty_code)));
        tail_append(new_param_glue(below_display_skip_code));
        prev_depth() = aux_save.b32.s1;
        resume_after_display();
    } else {
        cur_list.aux = aux_save;
        link(cur_list.tail) = p;
        if (p != TEX_NULL)
            cur_list.tail = q;
        if (cur_list.mode == vmode)
            build_page();
    }
}
