/* Expansion: one expandable command at a time (`expand`), macro calls with
 * their parameter matching (`macro_call`), and reading with expansion
 * (`get_x_token`). Conditionals, conversions, \input, \scantokens and \the
 * are dispatched from here to their own files. */
#include "xetex.h"

// Replaces expandable tokens by what they stand for, leaving the result in the input to be read
// again. get_x_token reads until something unexpandable turns up, sending macros straight to
// macro_call and other commands to expand. expand works through back_input and begin_token_list,
// and may be entered in the middle of a number or keyword scan, so it saves the scanner's globals.
// macro_call gathers arguments in pstack, then pushes the macro body as a new input level with the
// arguments on param_stack.
int32_t expand_depth_count = 0;
// Arguments of the call being matched, moved to param_stack once matching has succeeded.
int32_t pstack[9];
// The kind of the macro being matched with any outer property removed; long_call lets \par stand
// in an argument.
unsigned char long_state = call;
bool is_in_csname = false;
int32_t cur_mark[5] = {TEX_NULL, TEX_NULL, TEX_NULL, TEX_NULL, TEX_NULL};

// Puts the current control sequence back with a frozen \relax in front of it, so the \relax is
// read first and ends whatever scan is under way. Marking the level as inserted makes the error
// context label it so.
void insert_relax(void)
{
    cur_tok = cs_token_flag + cur_cs;
    back_input();
    cur_tok = cs_token_flag + frozen_relax;
    back_input();
    cur_input.index = inserted;
}

/* Collect the characters up to \endcsname into a fresh list (head r,
 * returned), reporting a missing \endcsname. */
int32_t collect_cs_name_tokens(void)
{
    bool saved_in_csname = is_in_csname;
    is_in_csname = true;
    int32_t r = get_avail();
    int32_t p = r;
    do {
        get_x_token();
        // Characters have cur_cs 0. The loop ends at the first control sequence that does not
        // expand, be it \endcsname or something misplaced.
        if (cur_cs == 0) {
            int32_t q = get_avail();
            link(p) = q;
            info(q) = cur_tok;
            p = q;
        }
    } while (cur_cs == 0);
    if (cur_cmd != end_cs_name) {
        error_here_with_diagnostic("Missing ");
        print_esc_cstr("endcsname");
        print_cstr(" inserted");
        capture_to_diagnostic(nullptr);
        help_lines(2, "The control sequence marked <to be read again> should",
                   "not appear between \\csname and \\endcsname.");
        back_error();
    }
    // Restores the earlier value rather than false, because \csname constructions can be nested.
    is_in_csname = saved_in_csname;
    return r;
}

/* Look up the name held in the list after head r (which is freed); with
 * `create` false an unknown name gives undefined_control_sequence. */
int32_t lookup_cs_name_tokens(int32_t r, bool create)
{
    int32_t j = first;
    for (int32_t p = link(r); p != TEX_NULL; p = link(p)) {
        // The name is spelled out in the unused part of buffer from `first` on; `first` itself
        // does not move, so the space is only borrowed.
        if (j >= max_buf_stack) {
            max_buf_stack = j + 1;
            if (max_buf_stack >= buf_size)
                overflow("buffer size", buf_size);
        }
        // A character token is command * max_char_val + character, so the remainder is the
        // character.
        buffer[j] = info(p) % max_char_val;
        j++;
    }
    int32_t cs;
    if (j == first) {
        cs = null_cs;
    } else if (j == first + 1 && buffer[first] <= 0xFFFF) {
        // One-character names have direct slots and bypass the hash table; an empty name likewise
        // maps to null_cs.
        cs = single_base + buffer[first];
    } else {
        bool saved = no_new_control_sequence;
        // The flag is global and consulted during lookup, so it is put back right after the call.
        no_new_control_sequence = !create;
        cs = id_lookup(first, j - first);
        no_new_control_sequence = saved;
    }
    flush_list(r);
    return cs;
}

// Carries out \csname: collects the name, enters it in the table if new, and puts the resulting
// token back to be read next.
static void manufacture_cs_name(void)
{
    int32_t r = collect_cs_name_tokens();
    cur_cs = lookup_cs_name_tokens(r, true);
    // An undefined name becomes \relax through eq_define, so the meaning is local and vanishes
    // with the group.
    if (eq_type(cur_cs) == undefined_cs)
        eq_define(cur_cs, relax, too_big_char);
    cur_tok = cur_cs + cs_token_flag;
    back_input();
}

/* The primitive-table entry of the name of control sequence cs, or 0. */
int32_t primitive_of_cs(int32_t cs)
{
    if (cs >= single_base && cs < null_cs) {
        int32_t c = cs - single_base;
        return c <= 0xFFFF ? prim_lookup(c) : 0;
    }
    if (cs >= hash_base && cs <= hash_top && text(cs) > 0)
        return prim_lookup(text(cs));
    return 0;
}

/* Put a marker token in front of the one just backed up. */
static void prefix_backed_up_token(int32_t marker)
{
    int32_t p = get_avail();
    info(p) = cs_token_flag + marker;
    link(p) = cur_input.loc;
    // The marker becomes the new head of the list. start has to move with loc, or the added cell
    // would not belong to the level. This requires that back_input has just opened the level.
    cur_input.start = p;
    cur_input.loc = p;
}

static void expand_mark(void)
{
    // cur_chr combines the mark kind with a flag for the numbered form: values from marks_code up
    // are followed by a class number, the others mean class 0.
    int32_t t = cur_chr % marks_code;
    if (cur_chr >= marks_code)
        scan_register_num();
    else
        cur_val = 0;
    if (cur_val == 0) {
        cur_ptr = cur_mark[t];
    } else {
        find_sa_element(mark_val, cur_val, false);
        if (cur_ptr != TEX_NULL) {
            // The class node keeps two marks per word after its header: kind 3 is in the s1 half
            // of word cur_ptr + 2, kind 0 in the s0 half of word cur_ptr + 1.
            int32_t cell = cur_ptr + t / 2 + 1;
            cur_ptr = (t % 2) ? mem[cell].b32.s1 : mem[cell].b32.s0;
        }
    }
    if (cur_ptr != TEX_NULL)
        begin_token_list(cur_ptr, mark_text);
}

// Expands the command in cur_cmd, cur_chr and cur_cs by one step. Nothing is returned; the caller
// reads on to see the result. Nested calls are counted so that runaway recursion ends in an
// overflow report.
void expand(void)
{
    expand_depth_count++;
    if (expand_depth_count >= expand_depth)
        overflow("expansion depth", expand_depth);

    /* Expansion may happen in the middle of a scan: keep the scanner's values. */
    int32_t cv_backup = cur_val;
    unsigned char cvl_backup = cur_val_level;
    int32_t radix_backup = radix;
    unsigned char co_backup = cur_order;
    // A nested scan may reuse backup_head, which would lose the list an interrupted scan keeps
    // there.
    int32_t backup_backup = link(backup_head);

reswitch:
    if (cur_cmd < call) {
        if (int_par(tracing_commands_code) > 1)
            show_cur_cmd_chr();
        switch (cur_cmd) {
        case top_bot_mark: expand_mark(); break;
        case expand_after:
            if (cur_chr == 0) {
                get_token();
                // For \expandafter\a\b this holds \a while \b is expanded once; \a is then put
                // back in front of the result. An unexpandable second token simply goes back
                // unchanged.
                int32_t t = cur_tok;
                get_token();
                if (cur_cmd > max_command)
                    expand();
                else
                    back_input();
                cur_tok = t;
                back_input();
            } else {
                get_token();
                if (cur_cmd == if_test && cur_chr != if_case_code) {
                    cur_chr = cur_chr + unless_code;
                    goto reswitch;
                }
                error_here_with_diagnostic("You can't use `");
                print_esc_cstr("unless");
                print_cstr("' before `");
                print_cmd_chr(cur_cmd, cur_chr);
                print_char('\'');
                capture_to_diagnostic(nullptr);
                help_lines(1, "Continue, and I'll forget that it ever happened.");
                back_error();
            }
            break;
        case no_expand: {
            bool is_primitive = cur_chr != 0;
            unsigned char save_scanner_status = scanner_status;
            // With the normal status TeX does not object to an outer macro, so \noexpand can be
            // followed by one even inside a definition.
            scanner_status = normal;
            get_token();
            scanner_status = save_scanner_status;
            if (!is_primitive) {
                int32_t t = cur_tok;
                back_input();
                // Plain characters do not expand anyway; control sequences and active characters
                // get the marker that makes the next read treat them as unexpandable.
                if (t >= cs_token_flag)
                    prefix_backed_up_token(frozen_dont_expand);
            } else {
                int32_t p = cur_cs == 0 ? 0 : primitive_of_cs(cur_cs);
                if (p != 0) {
                    int32_t t = prim_eqtb_base + p;
                    // An expandable primitive is run at once with its built-in meaning, whatever
                    // the name means now. cur_cs is cleared because the command no longer comes
                    // from a control sequence.
                    if (eq_type(t) > max_command) {
                        cur_cmd = (unsigned char) eq_type(t);
                        cur_chr = equiv(t);
                        cur_tok = cur_cmd * max_char_val + cur_chr;
                        cur_cs = 0;
                        goto reswitch;
                    }
                    // An unexpandable primitive has to wait for the main processor, so the token
                    // goes back behind a marker that asks for its primitive meaning.
                    back_input();
                    prefix_backed_up_token(frozen_primitive);
                }
            }
            break;
        }
        case cs_name: manufacture_cs_name(); break;
        case convert: conv_toks(); break;
        case the:
            the_toks();
            // the_toks leaves its result after temp_head; the head cell itself is not part of the
            // list.
            begin_token_list(link(temp_head), inserted);
            break;
        case if_test: conditional(); break;
        case fi_or_else:
            if (int_par(tracing_ifs_code) > 0 && int_par(tracing_commands_code) <= 1)
                show_cur_cmd_chr();
            // if_limit is the largest code allowed at this point. After an \else it is fi_code, so
            // another \else is too large and reported as extra.
            if (cur_chr > if_limit) {
                if (if_limit == if_code) {
                    // The condition is still being evaluated, as in \ifnum1=1\fi; the inserted
                    // \relax ends the number, and the \fi is read again later.
                    insert_relax();
                } else {
                    error_here_with_diagnostic("Extra ");
                    print_cmd_chr(fi_or_else, cur_chr);
                    capture_to_diagnostic(nullptr);
                    help_lines(1, "I'm ignoring this; it doesn't match any \\if.");
                    error();
                }
            } else {
                // An \else or \or met here ends the branch that was taken, so the remaining
                // branches are skipped up to the matching \fi.
                while (cur_chr != fi_code)
                    pass_text();
                // The conditional was already open when this file began. The test has to precede
                // the pop, which changes cond_ptr.
                if (if_stack[in_open] == cond_ptr)
                    if_warning();
                pop_condition_stack();
            }
            break;
        case input:
            // \endinput just sets a flag, so the rest of the current line is still read. During a
            // file name scan \input must not open a file, and the \relax ends the name instead.
            if (cur_chr == endinput_code)
                force_eof = true;
            else if (cur_chr == scan_tokens_code)
                pseudo_start();
            else if (name_in_progress)
                insert_relax();
            else
                start_input(nullptr);
            break;
        default:
            error_here_with_diagnostic("Undefined control sequence");
            capture_to_diagnostic(nullptr);
            help_lines(5, "The control sequence at the end of the top line",
                       "of your error message was never \\def'ed. If you have",
                       "misspelled it (e.g., `\\hobx'), type `I' and the correct",
                       "spelling (e.g., `I\\hbox'). Otherwise just continue,",
                       "and I'll forget about whatever was undefined.");
            error();
            break;
        }
    } else if (cur_cmd < end_template) {
        macro_call();
    } else {
        // The end of an alignment template is replaced by a frozen token that get_x_token and the
        // alignment code can recognise.
        cur_tok = cs_token_flag + frozen_endv;
        back_input();
    }

    // Only these globals are restored; cur_cmd, cur_chr and cur_tok may have changed, and callers
    // have to fetch the next token.
    cur_val = cv_backup;
    cur_val_level = cvl_backup;
    radix = radix_backup;
    cur_order = co_backup;
    link(backup_head) = backup_backup;
    expand_depth_count--;
}

/* A \par where it may not stand ends the call: report it unless the macro
 * is outer-recovered, and drop the arguments read so far. */
static void par_ends_argument(int32_t n, int32_t unbalance)
{
    if (long_state == call) {
        runaway();
        error_here_with_diagnostic("Paragraph ended before ");
        sprint_cs(warning_index);
        print_cstr(" was complete");
        capture_to_diagnostic(nullptr);
        help_lines(3, "I suspect you've forgotten a `}', causing me to apply this",
                   "control sequence to too much text. How can we recover?",
                   "My plan is to forget the whole thing and hope for the best.");
        back_error();
    }
    // The unfinished argument is stored as entry n, so that the loop frees it along with the n
    // complete ones. It must not run past n, as later entries are stale.
    pstack[n] = link(temp_head);
    // Takes back the left braces of a group that was still open when the argument broke off.
    align_state -= unbalance;
    for (int32_t m = 0; m <= n; m++)
        flush_list(pstack[m]);
}

static inline bool is_match_or_end(int32_t t) { return t >= match_token && t <= end_match_token; }

// Matches the input against the parameter text of macro cur_cs, whose token list starts at
// cur_chr, and pushes its body as the next input. r walks the parameter text, s marks the start of
// the current delimiter, p is the tail of the argument being built after temp_head, and m counts
// its tokens and groups. If matching fails, the call is dropped without pushing the body.
void macro_call(void)
{
    unsigned char save_scanner_status = scanner_status;
    int32_t save_warning_index = warning_index;
    warning_index = cur_cs;
    int32_t ref_count = cur_chr;
    int32_t r = link(ref_count);
    int32_t n = 0;
    int32_t p = temp_head;
    int32_t m = 0;
    int32_t s = TEX_NULL;
    int32_t rbrace_ptr = TEX_NULL;
    int32_t match_chr = 0;
    int32_t unbalance = 0;

    if (int_par(tracing_macros_code) > 0) {
        begin_diagnostic();
        int32_t tsl = int_par(tracing_stack_levels_code);
        if (tsl > 0) {
            // Calls nested below the limit print one dot per input level and the definition;
            // deeper ones just "~~" and the name.
            if (input_ptr < tsl) {
                print_ln();
                print_char('~');
                for (int32_t v = input_ptr; v > 0; v--)
                    print_char('.');
                print_cs(warning_index);
                token_show(ref_count);
            } else {
                print_char('~');
                print_char('~');
                print_cs(warning_index);
            }
        } else {
            print_ln();
            print_cs(warning_index);
            token_show(ref_count);
        }
        end_diagnostic(false);
    }

    // The marker of a \protected macro comes before the parameter text and is no part of it.
    if (info(r) == protected_token)
        r = link(r);

    if (info(r) != end_match_token) {
        scanner_status = matching;
        unbalance = 0;
        long_state = (unsigned char) eq_type(cur_cs);
        // Maps outer_call to call and long_outer_call to long_call, so the \par tests have two
        // cases to tell apart.
        if (long_state >= outer_call)
            long_state = (unsigned char) (long_state - 2);
        do {
            link(temp_head) = TEX_NULL;
            // Text before the first parameter has to match exactly and builds no argument, which s
            // = TEX_NULL records.
            if (info(r) >= end_match_token || info(r) < match_token) {
                s = TEX_NULL;
            } else {
                match_chr = info(r) - match_token;
                s = link(r);
                // r now stands on the token after the parameter marker: the first delimiter token,
                // or another marker if the parameter is undelimited.
                r = s;
                p = temp_head;
                m = 0;
            }
        continue_:
            get_token();
            if (cur_tok == info(r)) {
                r = link(r);
                if (is_match_or_end(info(r))) {
                    // The delimiter ended in a left brace, as with a parameter text ending in #{.
                    // The definition supplies that brace again in the body, so this one is taken
                    // off the count.
                    if (cur_tok < left_brace_limit)
                        align_state--;
                    goto found;
                }
                goto continue_;
            }
            if (s != r) {
                if (s == TEX_NULL) {
                    error_here_with_diagnostic("Use of ");
                    sprint_cs(warning_index);
                    print_cstr(" doesn't match its definition");
                    capture_to_diagnostic(nullptr);
                    help_lines(4, "If you say, e.g., `\\def\\a1{...}', then you must always",
                               "put `1' after `\\a', since control sequence names are",
                               "made up of letters only. The macro here has not been",
                               "followed by the required stuff, so I'm ignoring it.");
                    error();
                    goto exit;
                }
                /* Keep the longest part of the matched delimiter that can
                 * still begin the delimiter; the rest joins the argument. */
                int32_t t = s;
                // Example with delimiter aab: after aa the input brings another a. The first a
                // moves to the argument, the second a and the new one still match aa, and r stays
                // at b.
                do {
                    int32_t q = get_avail();
                    link(p) = q;
                    info(q) = info(t);
                    p = q;
                    m++;
                    int32_t u = link(t);
                    int32_t v = s;
                    for (;;) {
                        if (u == r) {
                            if (cur_tok != info(v))
                                break;
                            // The shorter prefix together with the current token matches, so
                            // matching resumes just behind it.
                            r = link(v);
                            goto continue_;
                        }
                        if (info(u) != info(v))
                            break;
                        u = link(u);
                        v = link(v);
                    }
                    t = link(t);
                } while (t != r);
                // No prefix survived, so all matched tokens are now in the argument and cur_tok is
                // handled below as ordinary text.
                r = s;
            }
            if (cur_tok == par_token && long_state != long_call) {
                par_ends_argument(n, unbalance);
                goto exit;
            }
            if (cur_tok < right_brace_limit) {
                if (cur_tok < left_brace_limit) {
                    // A braced group is copied whole, without looking for delimiters inside it; a
                    // \par is still checked for.
                    unbalance = 1;
                    for (;;) {
                        int32_t q = get_avail();
                        link(p) = q;
                        info(q) = cur_tok;
                        p = q;
                        get_token();
                        if (cur_tok == par_token && long_state != long_call) {
                            par_ends_argument(n, unbalance);
                            goto exit;
                        }
                        if (cur_tok < right_brace_limit) {
                            if (cur_tok < left_brace_limit) {
                                unbalance++;
                            } else {
                                unbalance--;
                                if (unbalance == 0)
                                    break;
                            }
                        }
                    }
                    // Remembers the cell before the closing brace, where the list is cut if the
                    // outer braces are removed.
                    rbrace_ptr = p;
                    int32_t q = get_avail();
                    link(p) = q;
                    info(q) = cur_tok;
                    p = q;
                } else {
                    back_input();
                    error_here_with_diagnostic("Argument of ");
                    sprint_cs(warning_index);
                    print_cstr(" has an extra }");
                    capture_to_diagnostic(nullptr);
                    help_lines(6, "I've run across a `}' that doesn't seem to match anything.",
                               "For example, `\\def\\a#1{...}' and `\\a}' would produce",
                               "this error. If you simply proceed now, the `\\par' that",
                               "I've just inserted will cause me to report a runaway",
                               "argument that might be the root of the problem. But if",
                               "your `}' was spurious, just type `2' and it will go away.");
                    // Recovery by way of \par: the brace is back in the input, long_state is set
                    // to call so that even a \long macro objects, and the inserted \par is read
                    // next. Unless \par is itself the delimiter, it ends the call in
                    // par_ends_argument.
                    align_state++;
                    long_state = call;
                    cur_tok = par_token;
                    ins_error();
                    goto continue_;
                }
            } else {
                // Spaces before an undelimited argument are skipped; with a delimiter pending they
                // belong to the argument.
                if (cur_tok == space_token && is_match_or_end(info(r)))
                    goto continue_;
                int32_t q = get_avail();
                link(p) = q;
                info(q) = cur_tok;
                p = q;
            }
            m++;
            // With no delimiter to wait for, a single token or group completes the argument.
            if (!is_match_or_end(info(r)))
                goto continue_;
        found:
            if (s != TEX_NULL) {
                // m == 1 ensures the braces enclose the whole argument: {ab} loses them, {a}{b}
                // keeps them. For {} the cell before the closing brace is the opening one, so the
                // argument becomes TEX_NULL.
                if (m == 1 && p != temp_head && info(p) < right_brace_limit) {
                    /* A single braced group: drop the outer braces. */
                    link(rbrace_ptr) = TEX_NULL;
                    free_avail(p);
                    p = link(temp_head);
                    pstack[n] = link(p);
                    free_avail(p);
                } else {
                    pstack[n] = link(temp_head);
                }
                n++;
                int32_t tsl = int_par(tracing_stack_levels_code);
                if (int_par(tracing_macros_code) > 0 && (tsl == 0 || input_ptr < tsl)) {
                    begin_diagnostic();
                    print_nl(match_chr);
                    print_int(n);
                    print_cstr("<-");
                    show_token_list(pstack[n - 1], TEX_NULL, 1000);
                    end_diagnostic(false);
                }
            }
        } while (info(r) != end_match_token);
    }

    // Lists that are already used up are removed before the body is pushed, so a macro that calls
    // itself as its last token does not deepen the input stack. A finished v_template is left in
    // place.
    while (cur_input.state == token_list && cur_input.loc == TEX_NULL && cur_input.index != v_template)
        end_token_list();
    begin_token_list(ref_count, macro);
    cur_input.name = warning_index;
    // r is at the end marker of the parameter text, so the body starts at the next cell.
    cur_input.loc = link(r);
    if (n > 0) {
        // Space is checked before copying, since param_stack is shared by all active macro calls.
        if (param_ptr + n > max_param_stack) {
            max_param_stack = param_ptr + n;
            if (max_param_stack > param_size)
                overflow("parameter stack size", param_size);
        }
        for (int32_t k = 0; k < n; k++)
            param_stack[param_ptr + k] = pstack[k];
        param_ptr += n;
    }

exit:
    // Reached by success and failure alike; the call may sit inside another scan that depends on
    // both values.
    scanner_status = save_scanner_status;
    warning_index = save_warning_index;
}

// Reads the next token that does not expand and builds cur_tok for it. Macros skip expand here,
// and with it the saving of scanner values and the depth count.
void get_x_token(void)
{
    for (;;) {
        get_next();
        if (cur_cmd <= max_command)
            break;
        if (cur_cmd >= call) {
            if (cur_cmd < end_template) {
                macro_call();
            } else {
                // The end of a template is turned into endv directly, without the detour through
                // the input that expand takes.
                cur_cs = frozen_endv;
                cur_cmd = endv;
                break;
            }
        } else {
            expand();
        }
    }
    if (cur_cs == 0)
        cur_tok = cur_cmd * max_char_val + cur_chr;
    else
        cur_tok = cs_token_flag + cur_cs;
}

// Like get_x_token, but starts from a command already fetched by get_next, which is kept if it
// does not expand.
void x_token(void)
{
    while (cur_cmd > max_command) {
        expand();
        get_next();
    }
    if (cur_cs == 0)
        cur_tok = cur_cmd * max_char_val + cur_chr;
    else
        cur_tok = cs_token_flag + cur_cs;
}
