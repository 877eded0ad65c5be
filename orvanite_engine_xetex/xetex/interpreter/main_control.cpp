/* The main control loop: read one fully expanded token at a time and perform
 * what its command means in the current mode, until \end or \dump in
 * vertical mode finds nothing left to do. Here too are the group endings of
 * a right brace, the recoveries from commands in the wrong place, the end of
 * the run, and the token-level commands (\ignorespaces, \primitive,
 * \afterassignment, \aftergroup, \uppercase, \lowercase). Actions that build
 * lists (paragraphs, boxes, math, alignments, output) are the routines of
 * the typesetting services. */
#include "xetex.h"

#include <stdlib.h>

// Reads expanded tokens and carries out each one according to its command code and the current
// mode. main_control owns the loop and hands each token to dispatch, whose result says whether a
// new token must be fetched or the current one is already waiting. A command that does not fit the
// mode is usually put back with back_input and a token that changes the mode or closes a group is
// placed on top of it, so the command is tried again under new conditions. cur_cmd, cur_chr,
// cur_cs and cur_tok describe the current token throughout, and scanning routines overwrite them,
// so values needed later are saved first.
static inline void tail_append(int32_t p)
{
    // p must be a single node. It becomes the tail itself, so anything linked after it would be
    // cut off by the next append.
    link(cur_list.tail) = p;
    cur_list.tail = p;
}

/* ---------------------------------------------------------------- errors of the wrong mode */

void insert_dollar_sign(void)
{
    // The offending command goes back first and the dollar sign is then inserted on top by
    // ins_error. The dollar is therefore read first, and the command is tried again in the new
    // mode.
    back_input();
    cur_tok = math_shift_token + '$';
    error_here_with_diagnostic("Missing $ inserted");
    capture_to_diagnostic(NULL);
    help_lines(2, "I've inserted a begin-math/end-math symbol since I think",
               "you left one out. Proceed, with fingers crossed.");
    ins_error();
}

// Only composes the message. The caller must add help text and call error(), as
// report_illegal_case does.
void you_cant(void)
{
    error_here_with_diagnostic("You can't use `");
    print_cmd_chr(cur_cmd, cur_chr);
    print_in_mode(cur_list.mode);
    capture_to_diagnostic(NULL);
}

void report_illegal_case(void)
{
    you_cant();
    help_lines(4, "Sorry, but I'm not programmed to handle this case;", "I'll just pretend that you didn't ask for it.",
               "If you're in the wrong mode, you might be able to",
               "return to the right one by typing `I}' or `I$' or `I\\par'.");
    error();
}

// Positive modes are the unrestricted ones: the main vertical list, a paragraph or a display. In
// internal vertical, restricted horizontal and inline math mode the error is reported here, so
// callers only need to skip the action on false.
bool privileged(void)
{
    if (cur_list.mode > 0)
        return true;
    report_illegal_case();
    return false;
}

// Handles a command that cannot act until the current group is closed. The command is put back
// under the missing closer, so each retry closes one group until the command fits or the bottom
// level is reached.
void off_save(void)
{
    // With no group left to close there is nothing to insert. The command is dropped, which also
    // ends the chain of retries.
    if (cur_group == bottom_level) {
        error_here_with_diagnostic("Extra ");
        print_cmd_chr(cur_cmd, cur_chr);
        capture_to_diagnostic(NULL);
        help_lines(1, "Things are pretty mixed up, but I think the worst is over.");
        error();
        return;
    }

    back_input();
    int32_t p = get_avail();
    // temp_head remembers the first cell of the insertion, because p moves on when two tokens are
    // needed.
    link(temp_head) = p;
    error_here_with_diagnostic("Missing ");
    switch (cur_group) {
    case semi_simple_group:
        info(p) = cs_token_flag + frozen_end_group;
        print_esc_cstr("endgroup");
        break;
    case math_shift_group:
        info(p) = math_shift_token + '$';
        print_char('$');
        break;
    // \right must be followed by a delimiter, so a period, the null delimiter, is inserted with
    // it.
    case math_left_group:
        info(p) = cs_token_flag + frozen_right;
        link(p) = get_avail();
        p = link(p);
        info(p) = other_token + '.';
        print_esc_cstr("right.");
        break;
    default:
        info(p) = right_brace_token + '}';
        print_char('}');
        break;
    }
    print_cstr(" inserted");
    capture_to_diagnostic(NULL);
    // Pushed after the command was put back, so the closer is read before it.
    begin_token_list(link(temp_head), inserted);
    help_lines(5, "I've inserted something that you may have forgotten.", "(See the <inserted text> above.)",
               "With luck, this will get me unwedged. But if you",
               "really didn't forget anything, try typing `2' now; then",
               "my insertion and my current dilemma will both disappear.");
    error();
}

// Called for the three groups that a right brace cannot close; each message names the closer that
// was expected. The group stays open.
void extra_right_brace(void)
{
    error_here_with_diagnostic("Extra }, or forgotten ");
    switch (cur_group) {
    case semi_simple_group: print_esc_cstr("endgroup"); break;
    case math_shift_group: print_char('$'); break;
    case math_left_group: print_esc_cstr("right"); break;
    }
    capture_to_diagnostic(NULL);
    help_lines(5, "I've deleted a group-closing symbol because it seems to be",
               "spurious, as in `$x}$'. But perhaps the } is legitimate and",
               "you forgot something else, as in `\\hbox{$x}'. In such cases",
               "the way to recover is to insert both the forgotten and the",
               "deleted material, e.g., by typing `I$}'.");
    error();
    // Reading the brace lowered align_state. As the brace is thrown away, the count is restored,
    // or an enclosing alignment would miss its next tab mark.
    align_state++;
}

// Handles a tab mark or \cr that the alignment routines did not take as the end of an entry,
// usually because braces do not balance.
static void align_error(void)
{
    // A count further than 2 from zero suggests that no alignment entry is near, so inserting a
    // brace would not help and the token is just dropped.
    if (abs(align_state) > 2) {
        error_here_with_diagnostic("Misplaced ");
        print_cmd_chr(cur_cmd, cur_chr);
        capture_to_diagnostic(NULL);
        if (cur_tok == tab_token + '&') {
            help_lines(6, "I can't figure out why you would want to use a tab mark",
                       "here. If you just want an ampersand, the remedy is",
                       "simple: Just type `I\\&' now. But if some right brace",
                       "up above has ended a previous alignment prematurely,",
                       "you're probably due for more error messages, and you",
                       "might try typing `S' now just to see what is salvageable.");
        } else {
            help_lines(5, "I can't figure out why you would want to use a tab mark",
                       "or \\cr or \\span just now. If something like a right brace",
                       "up above has ended a previous alignment prematurely,",
                       "you're probably due for more error messages, and you",
                       "might try typing `S' now just to see what is salvageable.");
        }
        error();
        return;
    }

    back_input();
    // The count is corrected in advance, because ins_error backs up the brace and undoes its
    // effect. From -1 it goes to 0, back to -1 when the left brace is backed up, and to 0 when
    // that brace is read. The tab mark that follows then meets a balanced entry. The other branch
    // works in mirror image, starting from 1.
    if (align_state < 0) {
        error_here_with_diagnostic("Missing { inserted");
        align_state++;
        cur_tok = left_brace_token + '{';
    } else {
        error_here_with_diagnostic("Missing } inserted");
        align_state--;
        cur_tok = right_brace_token + '}';
    }
    capture_to_diagnostic(NULL);
    help_lines(3, "I've put in what seems to be necessary to fix", "the current column of the current alignment.",
               "Try to go on, since this might almost work.");
    ins_error();
}

// The token has already been consumed and is not put back, so reporting is enough to ignore it.
// The same holds for misplaced \omit and for a stray \endcsname.
static void no_align_error(void)
{
    error_here_with_diagnostic("Misplaced ");
    print_esc_cstr("noalign");
    capture_to_diagnostic(NULL);
    help_lines(2, "I expect to see \\noalign only after the \\cr of",
               "an alignment. Proceed, and I'll ignore this case.");
    error();
}

static void omit_error(void)
{
    error_here_with_diagnostic("Misplaced ");
    print_esc_cstr("omit");
    capture_to_diagnostic(NULL);
    help_lines(2, "I expect to see \\omit only after tab marks or the \\cr of",
               "an alignment. Proceed, and I'll ignore this case.");
    error();
}

static void cs_error(void)
{
    error_here_with_diagnostic("Extra ");
    print_esc_cstr("endcsname");
    capture_to_diagnostic(NULL);
    help_lines(1, "I'm ignoring this, since I wasn't doing a \\csname.");
    error();
}

/* ---------------------------------------------------------------- paragraphs and groups */

void normal_paragraph(void)
{
    // Restores the defaults of the parameters that apply to one paragraph only. Each is tested
    // first, so that no save stack entry is made for a value that is already right. The
    // definitions are local, and the end of the group restores the earlier values.
    if (int_par(looseness_code) != 0)
        eq_word_define(int_base + looseness_code, 0);
    if (dimen_par(hang_indent_code) != 0)
        eq_word_define(dimen_base + hang_indent_code, 0);
    if (int_par(hang_after_code) != 1)
        eq_word_define(int_base + hang_after_code, 1);
    if (par_shape_ptr() != TEX_NULL)
        eq_define(par_shape_loc, shape_ref, TEX_NULL);
    if (equiv(inter_line_penalties_loc) != TEX_NULL)
        eq_define(inter_line_penalties_loc, shape_ref, TEX_NULL);
}

// Clamps to the range 1 to 63: 0 gives 1, 5 stays 5 and 70 gives 63.
int32_t norm_min(int32_t h)
{
    if (h <= 0)
        return 1;
    if (h >= 63)
        return 63;
    return h;
}

// Only the upper end is limited. Smaller values, zero and negative ones included, are returned
// unchanged.
int32_t max_hyphenatable_length(void)
{
    if (int_par(XeTeX_hyphenatable_length_code) > 4095)
        return 4095;
    return int_par(XeTeX_hyphenatable_length_code);
}

/* No source specials are ever produced. */
void insert_src_special(void) {}

/* The end of a paragraph inside a group ending or before a vertical
 * command. */
void end_graf(void)
{
    // The test is for unrestricted horizontal mode only, so the call does nothing in vertical mode
    // or inside an \hbox. Callers can use it without checking the mode.
    if (cur_list.mode == hmode) {
        // A paragraph with no material is dropped by leaving its level, without running the line
        // breaker.
        if (cur_list.head == cur_list.tail)
            pop_nest();
        else
            line_break(false);
        // The list is freed and the field cleared together, so that the next paragraph end cannot
        // free it again.
        if (cur_list.eTeX_aux != TEX_NULL) {
            flush_list(cur_list.eTeX_aux);
            cur_list.eTeX_aux = TEX_NULL;
        }
        normal_paragraph();
        // Errors are counted per paragraph, so scattered errors in a long run do not add up to the
        // limit that stops it.
        error_count = 0;
    }
}

// The kind of the innermost group, recorded when it was opened, decides what the brace completes.
// Kinds that are not closed by a brace go to extra_right_brace.
void handle_right_brace(void)
{
    switch (cur_group) {
    case simple_group: unsave(); break;
    case bottom_level:
        error_here_with_diagnostic("Too many }'s");
        capture_to_diagnostic(NULL);
        help_lines(2, "You've closed more groups than you opened.",
                   "Such booboos are generally harmless, so keep going.");
        error();
        break;
    case semi_simple_group:
    case math_shift_group:
    case math_left_group: extra_right_brace(); break;
    case hbox_group: package(0); break;
    // Setting the tails to their heads gives empty lists, ready to collect the material that moves
    // out of the box while it is packaged.
    case adjusted_hbox_group:
        adjust_tail = adjust_head;
        pre_adjust_tail = pre_adjust_head;
        package(0);
        break;
    // A paragraph may still be open inside the box. It has to be broken into lines before
    // packaging, or its material would not be in the vertical list.
    case vbox_group:
        end_graf();
        package(0);
        break;
    case vtop_group:
        end_graf();
        package(vtop_code);
        break;
    case insert_group: end_insert_group(); break;
    case output_group: end_output_group(); break;
    case disc_group: build_discretionary(); break;
    // The brace closes something outside the alignment, so the alignment must end its row first.
    // The brace goes back and a frozen \cr is put on top of it.
    case align_group:
        back_input();
        cur_tok = cs_token_flag + frozen_cr;
        error_here_with_diagnostic("Missing ");
        print_esc_cstr("cr");
        print_cstr(" inserted");
        capture_to_diagnostic(NULL);
        help_lines(1, "I'm guessing that you meant to end an alignment here.");
        ins_error();
        break;
    // After the \noalign material the alignment continues, so align_peek must look at what comes
    // next: another \noalign, the end or a new row.
    case no_align_group:
        end_graf();
        unsave();
        align_peek();
        break;
    case vcenter_group: end_vcenter_group(); break;
    case math_choice_group: build_choices(); break;
    case math_group: end_math_group(); break;
    default: confusion("rightbrace");
    }
}

// Returns true only when the run may stop. False means either that \end was refused with an error,
// or that it was put back and will be met again.
bool its_all_over(void)
{
    if (privileged()) {
        // Nothing may be left on the current page or in the current list, and dead_cycles must be
        // zero, showing that no output routine has run without shipping anything.
        if (page_head == page_tail && cur_list.head == cur_list.tail && dead_cycles == 0)
            return true;
        // Forces out what is left. \end goes back first, then an empty box of full width, filling
        // glue and a hugely negative penalty make the page builder break the page. The cycle
        // repeats until the test above succeeds.
        back_input();
        tail_append(new_null_box());
        width(cur_list.tail) = dimen_par(hsize_code);
        tail_append(new_glue(fill_glue));
        tail_append(new_penalty(-0x40000000));
        build_page();
    }
    return false;
}

/* ---------------------------------------------------------------- token-level commands */

void shift_case(void)
{
    int32_t b = cur_chr;
    int32_t p, t, c;
    scan_toks(false, false);
    p = link(def_ref);
    while (p != TEX_NULL) {
        t = info(p);
        // Only character tokens and active characters lie below this bound, so named control
        // sequences pass unchanged.
        if (t < cs_token_flag + single_base) {
            // The remainder is the character code and t - c is the part that holds the category.
            // With code 97 and table entry 65 the token drops by 32: it becomes A with its
            // category kept. An entry of 0 leaves the character alone.
            c = t % max_char_val;
            if (equiv(b + c) != 0)
                info(p) = t - c + equiv(b + c);
        }
        p = link(p);
    }
    // The level receives the list without its head cell, because backed-up lists start at the
    // first token. The head is then freed on its own, and end_token_list frees the rest.
    begin_token_list(link(def_ref), backed_up);
    free_avail(def_ref);
}

static void save_for_after_group(int32_t t)
{
    // Outside all groups there is no group end to wait for, so the token is dropped.
    if (cur_level > level_one) {
        // The test runs only at a new maximum and keeps seven entries in reserve, so code that
        // saves a few entries in a row needs no check for each.
        if (save_ptr > max_save_stack) {
            max_save_stack = save_ptr;
            if (max_save_stack > save_size - 7)
                overflow("save size", save_size);
        }
        save_type(save_ptr) = insert_token;
        save_level(save_ptr) = level_zero;
        // The index field holds the token itself here. When unsave meets an insert_token entry, it
        // puts that token back into the input.
        save_index(save_ptr) = t;
        save_ptr++;
    }
}

/* The \primitive marker in the main loop: the next token (read without
 * expansion, as normal text) takes its primitive meaning when it has one. */
static void take_primitive_meaning(void)
{
    // With the status set to normal, check_outer_validity lets an outer macro through. The old
    // status is restored right after the one token is read.
    unsigned char save_scanner_status = scanner_status;
    scanner_status = normal;
    get_token();
    scanner_status = save_scanner_status;

    int32_t p = 0;
    // One-character control sequences are looked up by character code, and only below 65536;
    // longer names are looked up by their string number. For active characters, the null control
    // sequence and plain characters p stays 0.
    if (cur_cs >= single_base && cur_cs < null_cs) {
        int32_t c = cur_cs - single_base;
        if (c < 65536)
            p = prim_lookup(c);
    } else if (cur_cs >= hash_base) {
        p = prim_lookup(text(cur_cs));
    }
    if (p != 0) {
        // All four token variables are switched to the permanent entry of the primitive, so a
        // user's redefinition of the name has no effect.
        cur_cs = prim_eqtb_base + p;
        cur_cmd = (unsigned char) eq_type(cur_cs);
        cur_chr = equiv(cur_cs);
        cur_tok = cs_token_flag + cur_cs;
    } else {
        // cur_cmd, cur_chr and cur_tok keep the ordinary meaning that was read, and the caller
        // decides what to do with it.
        cur_cs = 0;
    }
}

/* ---------------------------------------------------------------- the loop */

/* Paragraph: the token starts an indented paragraph and is read again. */
static void start_paragraph(void)
{
    // The token must go back before new_graf, so that anything new_graf puts into the input, such
    // as \everypar, is read ahead of it.
    back_input();
    new_graf(true);
}

/* Horizontal commands that need vertical mode end the paragraph first. */
static void head_for_vmode(void)
{
    // In restricted horizontal mode \par cannot lead to vertical mode. A missing closer is
    // therefore assumed and inserted, except for \hrule, which is refused and dropped.
    if (cur_list.mode < 0) {
        if (cur_cmd != hrule) {
            off_save();
        } else {
            error_here_with_diagnostic("You can't use `");
            print_esc_cstr("hrule");
            print_cstr("' here except with leaders");
            capture_to_diagnostic(NULL);
            help_lines(2, "To put a horizontal rule in an hbox or an alignment,",
                       "you should use \\leaders or \\hrulefill (see The TeXbook).");
            error();
        }
    } else {
        // Two tokens are stacked so that \par comes out first. For \vskip in a paragraph the loop
        // reads \par, which ends the paragraph, and then \vskip again in vertical mode. The \par
        // level is marked as inserted for error displays.
        back_input();
        cur_tok = par_token;
        back_input();
        cur_input.index = inserted;
    }
}

static void do_endv(void)
{
    // Copies the current level into the free slot above the saved ones, so that the scan can treat
    // all levels alike. input_ptr is not changed and nothing is really pushed.
    base_ptr = input_ptr;
    input_stack[base_ptr] = cur_input;
    // Steps down past token levels that are used up. What it stops at must be the v template,
    // itself read to the end; otherwise the end of the entry came from a different alignment.
    while (input_stack[base_ptr].index != v_template && input_stack[base_ptr].loc == TEX_NULL &&
           input_stack[base_ptr].state == token_list)
        base_ptr--;
    if (input_stack[base_ptr].index != v_template || input_stack[base_ptr].loc != TEX_NULL ||
        input_stack[base_ptr].state != token_list)
        fatal_error("(interwoven alignment preambles are not allowed)");
    // In the alignment's own group the entry can be finished: its paragraph first, then the
    // column, and the row too when fin_col reports that this was the last column. Any other group
    // was opened inside the entry and must be closed first.
    if (cur_group == align_group) {
        end_graf();
        if (fin_col())
            fin_row();
    } else {
        off_save();
    }
}

// next_token asks the loop to read on. same_token means that a token has already been read ahead
// and is in cur_cmd and its companions, so reading again would lose it.
enum dispatch_result { next_token, same_token };

static dispatch_result dispatch(void)
{
    // The sign of the mode marks the restricted variants, so the absolute value picks the family.
    // Where the difference matters, the cases below look at the signed mode or call privileged().
    int32_t am = abs(cur_list.mode);
    bool vert = (am == vmode);
    bool horiz = (am == hmode);
    bool math = (am == mmode);

    /* Before a command that is not a character, a character run may have
     * an inter-character list to insert at its end. */
    if (horiz && cur_cmd != letter && cur_cmd != other_char && cur_cmd != char_given && cur_cmd != char_num &&
        cur_cmd != no_boundary && inter_char_boundary_check())
        return next_token;

    switch (cur_cmd) {
    case relax: break;
    case left_brace:
        if (math)
            math_main_control();
        else
            new_save_level(simple_group);
        break;
    case right_brace: handle_right_brace(); break;
    // In vertical mode the dollar starts a paragraph and is then read again. In math mode it ends
    // the formula only if the innermost group is the formula itself; otherwise an inner group is
    // still open and off_save closes it.
    case math_shift:
        if (vert)
            start_paragraph();
        else if (horiz)
            init_math();
        else if (cur_group == math_shift_group)
            after_math();
        else
            off_save();
        break;
    case tab_mark:
    case car_ret: align_error(); break;
    case mac_param: report_illegal_case(); break;
    case sup_mark:
    case sub_mark:
        if (math)
            sub_sup();
        else
            insert_dollar_sign();
        break;
    case endv:
        if (math)
            insert_dollar_sign();
        else
            do_endv();
        break;
    // Spaces count only in horizontal mode. A space factor of 1000 needs no adjustment, so it
    // takes the simpler routine.
    case spacer:
        if (horiz) {
            if (space_factor() == 1000)
                app_normal_space();
            else
                app_space();
        }
        break;
    // main_loop_character collects a run of characters and usually has to read one token too many.
    // Its result says whether such a token is waiting.
    case letter:
    case other_char:
    case char_given:
        if (vert)
            start_paragraph();
        else if (horiz)
            return main_loop_character() ? same_token : next_token;
        else
            set_math_char(math_code(cur_chr));
        break;
    case char_num:
        // The paragraph is started before the number is scanned, so the command and its digits are
        // still unread and \char is carried out whole on the second pass.
        if (vert) {
            start_paragraph();
        } else if (horiz) {
            scan_usv_num();
            // From here on the character is handled as if it had been typed directly.
            cur_chr = cur_val;
            return main_loop_character() ? same_token : next_token;
        } else {
            math_main_control();
        }
        break;
    case par_end:
        if (vert) {
            normal_paragraph();
            // The page builder belongs to the outer vertical list only, so internal vertical mode
            // skips it.
            if (cur_list.mode > 0)
                build_page();
        } else if (horiz) {
            // A negative count means that a right brace too many was seen in an alignment entry.
            // off_save inserts what is needed to leave the current group.
            if (align_state < 0)
                off_save();
            end_graf();
            // Needs the mode as it is after end_graf: only if the paragraph really ended in the
            // main vertical list are there new lines for the page.
            if (cur_list.mode == vmode)
                build_page();
        } else {
            insert_dollar_sign();
        }
        break;
    case stop:
        if (vert) {
            if (its_all_over())
                return same_token; /* the caller stops */
        } else if (horiz) {
            head_for_vmode();
        } else {
            insert_dollar_sign();
        }
        break;
    case delim_num:
    case math_char_num:
    case math_accent:
    case left_right:
    case math_comp:
    case limit_switch:
    case above:
    case math_style:
    case math_choice:
    case non_script:
    case vcenter:
    case radical:
    case math_given:
    case XeTeX_math_given:
        // All these commands need math mode, so the missing dollar is handled once for the whole
        // group. The inner switch then names those with a routine of their own.
        if (!math) {
            insert_dollar_sign();
        } else {
            switch (cur_cmd) {
            case math_accent: math_ac(); break;
            case left_right: math_left_right(); break;
            case limit_switch: math_limit_switch(); break;
            case above: math_fraction(); break;
            case math_choice: append_choices(); break;
            case radical: math_radical(); break;
            default: math_main_control(); break;
            }
        }
        break;
    case mark: append_mark(); break;
    case xray: show_whatever(); break;
    case make_box: begin_box(0); break;
    case hmove:
        if (vert) {
            // scan_dimen overwrites cur_chr, so the direction is saved first. Zero keeps the sign
            // and anything else reverses it: 5pt becomes a shift of -5pt.
            int32_t t = cur_chr;
            scan_dimen(false, false, false);
            scan_box(t == 0 ? cur_val : -cur_val);
        } else {
            report_illegal_case();
        }
        break;
    case vmove:
        if (vert) {
            report_illegal_case();
        } else {
            int32_t t = cur_chr;
            scan_dimen(false, false, false);
            scan_box(t == 0 ? cur_val : -cur_val);
        }
        break;
    case un_hbox:
        if (vert)
            start_paragraph();
        else
            unpackage();
        break;
    case un_vbox:
        if (vert)
            unpackage();
        else if (horiz)
            head_for_vmode();
        else
            insert_dollar_sign();
        break;
    case remove_item: delete_last(); break;
    case hskip:
        if (vert)
            start_paragraph();
        else
            append_glue();
        break;
    case vskip:
        if (vert)
            append_glue();
        else if (horiz)
            head_for_vmode();
        else
            insert_dollar_sign();
        break;
    case mskip:
        if (math)
            append_glue();
        else
            insert_dollar_sign();
        break;
    case kern: append_kern(); break;
    case mkern:
        if (math)
            append_kern();
        else
            insert_dollar_sign();
        break;
    // The argument of scan_box is a shift amount in the cases above. This value is larger than the
    // largest dimension, 0x3FFFFFFF, so it cannot be taken for a shift.
    case leader_ship: scan_box(0x4000FF9D + cur_chr); break;
    // In math an alignment can only stand in a display, so privileged() rejects it in an inline
    // formula and reports the error itself.
    case halign:
        if (vert)
            init_align();
        else if (horiz)
            head_for_vmode();
        else if (privileged())
            math_main_control();
        break;
    case valign:
        if (vert) {
            start_paragraph();
        } else if (horiz) {
            // This command code is shared: 0 is \valign itself, and positive values are the e-TeX
            // text direction commands, which work only while that feature is switched on.
            if (cur_chr > 0) {
                if (int_par(eTeX_state_code) > 0)
                    append_direction_node();
                else {
                    error_here_with_diagnostic("Improper ");
                    print_cmd_chr(cur_cmd, cur_chr);
                    capture_to_diagnostic(NULL);
                    help_lines(1, "Sorry, this optional e-TeX feature has been disabled.");
                    error();
                }
            } else {
                init_align();
            }
        } else {
            insert_dollar_sign();
        }
        break;
    case no_align: no_align_error(); break;
    case vrule:
        if (vert) {
            start_paragraph();
        } else {
            tail_append(scan_rule_spec());
            // A rule resets the space factor, so a space after it has normal width. Math lists
            // have no space factor to set.
            if (horiz)
                space_factor() = 1000;
        }
        break;
    case hrule:
        if (vert) {
            tail_append(scan_rule_spec());
            // ignore_depth suppresses the interline glue before the next box, so a rule touches
            // the line that follows it.
            prev_depth() = ignore_depth;
        } else if (horiz) {
            head_for_vmode();
        } else {
            insert_dollar_sign();
        }
        break;
    case insert: begin_insert_or_adjust(); break;
    case vadjust:
        if (vert)
            report_illegal_case();
        else
            begin_insert_or_adjust();
        break;
    case ignore_spaces:
        if (cur_chr == 0) {
            // Stops at the first token that is not a space. That token has been read but not
            // carried out, which is why this case returns same_token.
            do {
                get_x_token();
            } while (cur_cmd == spacer);
        } else {
            take_primitive_meaning();
            // Codes above max_command are expandable and have no case in this switch. Left in
            // place, such a token would end in confusion().
            if (cur_cmd > max_command) {
                /* No primitive of that name and an expandable meaning: the
                 * token is read again and expands as usual. */
                back_input();
                return next_token;
            }
        }
        return same_token;
    case after_assignment:
        get_token();
        // There is one slot only, so a second \afterassignment before the assignment replaces the
        // first token.
        after_token = cur_tok;
        break;
    case after_group:
        get_token();
        save_for_after_group(cur_tok);
        break;
    case break_penalty: append_penalty(); break;
    // A positive cur_chr asks for an indent. Outside vertical mode \indent adds an empty
    // indentation box, while \noindent has no effect. No token is put back, because the command is
    // used up by starting the paragraph.
    case start_par:
        if (vert)
            new_graf(cur_chr > 0);
        else if (cur_chr > 0)
            append_indent_box();
        break;
    case ital_corr:
        if (vert)
            report_illegal_case();
        else if (horiz)
            append_italic_correction();
        else
            math_main_control();
        break;
    case accent:
        if (vert)
            start_paragraph();
        else if (horiz)
            make_accent();
        else
            math_ac();
        break;
    case discretionary:
        if (vert)
            start_paragraph();
        else
            append_discretionary();
        break;
    case eq_no:
        // An equation number needs a display. In inline math privileged() has already reported the
        // error, so the second test covers only the modes outside math.
        if (math && privileged())
            math_main_control();
        else if (!math)
            report_illegal_case();
        break;
    case case_shift: shift_case(); break;
    case message: issue_message(); break;
    case extension: do_extension(); break;
    case in_stream: open_or_close_in(); break;
    case begin_group: new_save_level(semi_simple_group); break;
    case end_group:
        // \endgroup closes only a group opened by \begingroup. Any other open group is closed
        // first by off_save, and \endgroup is then tried again.
        if (cur_group == semi_simple_group)
            unsave();
        else
            off_save();
        break;
    case omit: omit_error(); break;
    case ex_space:
        if (vert)
            start_paragraph();
        else
            app_normal_space();
        break;
    case no_boundary:
        if (vert)
            start_paragraph();
        else if (horiz) {
            // Looks ahead one token, since the boundary is cancelled only when a character follows
            // directly. That token is not consumed, so it is handed back as the current one. In
            // math mode the command has no effect.
            get_x_token();
            if (cur_cmd == letter || cur_cmd == other_char || cur_cmd == char_given || cur_cmd == char_num)
                cancel_boundary = true;
            return same_token;
        }
        break;
    case end_cs_name: cs_error(); break;
    case last_item: report_illegal_case(); break;
    default:
        // This range holds the assignments and prefixes, which behave the same in every mode. A
        // code outside it has no handler, so the program's own tables disagree and the run stops.
        if (cur_cmd >= toks_register && cur_cmd <= max_command)
            prefixed_command();
        else
            confusion("main control");
        break;
    }
    return next_token;
}

void main_control(void)
{
    // Pushed before the first token is read, so the \everyjob tokens come ahead of the input that
    // is already waiting.
    if (equiv(every_job_loc) != TEX_NULL)
        begin_token_list(equiv(every_job_loc), every_job_text);

    get_x_token();
    while (true) {
        // Runs for tokens handed back by dispatch as well, so a token read ahead by another
        // routine still appears in the trace.
        if (int_par(tracing_commands_code) > 0)
            show_cur_cmd_chr();
        // Caught before dispatch because only this function can end the loop. If material is left,
        // the next token read may be the \end that its_all_over put back, and the test is made
        // again after the page has been handled.
        if (cur_cmd == stop && abs(cur_list.mode) == vmode) {
            if (its_all_over())
                return;
            get_x_token();
            continue;
        }
        // Fetching is skipped for same_token, and the waiting token goes through the tracing and
        // the \end test like any other.
        if (dispatch() == next_token)
            get_x_token();
    }
}
