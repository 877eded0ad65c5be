/* The input stack: levels that read token lists (macro bodies, arguments,
 * backed-up and inserted tokens, token parameters) or lines of text (files,
 * \read lines, pseudo files, the synthetic terminal line). Pushing and
 * popping levels, putting a token back, the guard against outer macros and
 * end of file inside absorbed material, and the small diagnostics built on
 * tokens (\meaning text, the \tracingcommands trace, \mag checking). */
#include "xetex.h"

#include <string.h>

// Maintains the stack of places that input is read from, and the recoveries that work by putting
// tokens on top of it. The level being read lives in cur_input, outside the array: push_input
// saves it and pop_input restores it. begin_token_list and end_token_list bracket token levels,
// while begin_file_reading and end_file_reading bracket text levels, whose extra data sits in
// arrays indexed by in_open. back_input is the base of the error recoveries, since a token placed
// on a new level is read before what lies below. Levels must be closed in the reverse order of
// opening, because parameters and buffer space are released in stack order too.
input_state *input_stack = nullptr;
int32_t input_ptr = 0;
int32_t max_in_stack = 0;
input_state cur_input;
int32_t in_open = 0;
int32_t open_parens = 0;
unicode_file **input_file = nullptr;
int32_t line = 0;
int32_t *line_stack = nullptr;
unsigned char *eof_seen = nullptr;
int32_t *grp_stack = nullptr;
int32_t *if_stack = nullptr;
int32_t *source_filename_stack = nullptr;
int32_t *full_source_filename_stack = nullptr;
int32_t *buffer = nullptr;
int32_t first = 0;
int32_t last = 0;
int32_t max_buf_stack = 0;
int32_t *param_stack = nullptr;
int32_t param_ptr = 0;
int32_t max_param_stack = 0;
// A value this far from zero means that no alignment entry is being read. Counting braces moves it
// by one at a time, so it stays far from zero, and end_token_list can recognise it by testing for
// more than 500000.
int32_t align_state = 1000000;
unsigned char scanner_status = normal;
int32_t warning_index = TEX_NULL;
bool force_eof = false;
bool used_orvanite_coda_tokens = false;
int32_t mag_set = 0;
unsigned char cur_cmd = 0;
int32_t cur_chr = 0;
int32_t cur_cs = 0;
int32_t cur_tok = 0;

/* The terminal file of level 0: there is no terminal, so it has no handle. */
static unicode_file terminal_file = {0, -1, 0, 0, nullptr};

// After the push cur_input still holds the old level's fields, so the caller must overwrite those
// that matter for the new level.
void push_input(void)
{
    // The limit is tested only at a new maximum depth. That is enough, because the depth
    // stack_size has to be reached as a new maximum before it can be reached at all.
    if (input_ptr > max_in_stack) {
        max_in_stack = input_ptr;
        if (input_ptr == stack_size)
            overflow("input stack size", stack_size);
    }
    input_stack[input_ptr] = cur_input;
    input_ptr++;
}

// Nothing checks for an empty stack, so each pop must match an earlier push. Whatever the level
// owned must be released before this call, since cur_input is overwritten here.
void pop_input(void)
{
    input_ptr--;
    cur_input = input_stack[input_ptr];
}

/* The parameter whose tokens a token-list kind reads, for traces. */
static const char *token_kind_name(uint16_t t)
{
    switch (t) {
    case output_text: return "output";
    case every_par_text: return "everypar";
    case every_math_text: return "everymath";
    case every_display_text: return "everydisplay";
    case every_hbox_text: return "everyhbox";
    case every_vbox_text: return "everyvbox";
    case every_job_text: return "everyjob";
    case every_cr_text: return "everycr";
    case mark_text: return "mark";
    case every_eof_text: return "everyeof";
    case inter_char_text: return "XeTeXinterchartoks";
    case write_text: return "write";
    case coda_text: return "OrvaniteCodaTokens";
    default: return "?";
    }
}

// Kinds from macro upwards are shared lists: p is a head cell with the reference count, and the
// tokens start at link(p). For lower kinds p is the first token itself. Passing the wrong form
// would read the count as a token or skip the first token.
void begin_token_list(int32_t p, uint16_t t)
{
    push_input();
    cur_input.state = token_list;
    cur_input.start = p;
    cur_input.index = t;
    if (t >= macro) {
        // The level holds its own reference, so the list survives if its owner is redefined while
        // it is being read. end_token_list gives the reference back.
        add_token_ref(p);
        if (t == macro) {
            // A token level has no line end, so limit is free to remember the height of the
            // parameter stack. loc is not set for a macro, and the caller must point it at the
            // first token of the body.
            cur_input.limit = param_ptr;
        } else {
            cur_input.loc = link(p);
            if (int_par(tracing_macros_code) > 1) {
                begin_diagnostic();
                print_nl_cstr("");
                print_esc_cstr(token_kind_name(t));
                print_cstr("->");
                token_show(p);
                end_diagnostic(false);
            }
        }
    } else {
        cur_input.loc = p;
    }
}

void end_token_list(void)
{
    // The kind decides who owns the tokens. Backed-up and inserted lists belong to the level and
    // are freed whole, higher kinds only lose one reference, and kinds below backed_up are left
    // alone.
    uint16_t t = cur_input.index;
    if (t >= backed_up) {
        if (t <= inserted) {
            flush_list(cur_input.start);
        } else {
            delete_token_ref(cur_input.start);
            if (t == macro) {
                // Releases the arguments stacked since the macro level began. If limit is 3 and
                // param_ptr is 5, entries 4 and 3 are flushed and param_ptr ends at 3.
                while (param_ptr > cur_input.limit) {
                    param_ptr--;
                    flush_list(param_stack[param_ptr]);
                }
            }
        }
    } else if (t == u_template) {
        // The end of the u part is where the entry proper begins, so brace counting starts from
        // zero here. A smaller value means that another alignment entry is already being counted,
        // which cannot be recovered from.
        if (align_state > 500000)
            align_state = 0;
        else
            fatal_error("(interwoven alignment preambles are not allowed)");
    }
    pop_input();
}

// Puts cur_tok back, so callers may set cur_tok first to have a different token read next. Calling
// it twice makes the second token come out first.
void back_input(void)
{
    // Finished token levels are dropped first, so that repeated backing up does not pile them up.
    // A finished v template must stay, because do_endv looks for it on the stack.
    while (cur_input.state == token_list && cur_input.loc == TEX_NULL && cur_input.index != v_template)
        end_token_list();
    int32_t p = get_avail();
    info(p) = cur_tok;
    // Reading a left brace raised align_state and reading a right brace lowered it. The change is
    // undone here, so that the second reading does not count the brace twice.
    if (cur_tok < right_brace_limit) {
        if (cur_tok < left_brace_limit)
            align_state--;
        else
            align_state++;
    }
    push_input();
    cur_input.state = token_list;
    cur_input.start = p;
    cur_input.index = backed_up;
    cur_input.loc = p;
}

void back_error(void)
{
    back_input();
    error();
}

// Puts cur_tok in as a correction. Only the label of the level differs from back_error;
// end_token_list frees both kinds in the same way.
void ins_error(void)
{
    back_input();
    cur_input.index = inserted;
    error();
}

// Prepares a text level but opens no file: the caller must still supply the handle, the name and
// the text. The group, the conditional and the line number of the moment are recorded per level,
// so they can be compared or restored when the file ends.
void begin_file_reading(void)
{
    // Both limits are tested before in_open or the stack changes. Slots run from 1 to max_in_open,
    // slot 0 being the terminal's.
    if (in_open == max_in_open)
        overflow("text input levels", max_in_open);
    if (first == buf_size)
        overflow("buffer size", buf_size);
    in_open++;
    push_input();
    cur_input.index = (uint16_t) in_open;
    source_filename_stack[in_open] = 0;
    full_source_filename_stack[in_open] = 0;
    eof_seen[in_open] = false;
    grp_stack[in_open] = cur_boundary;
    if_stack[in_open] = cond_ptr;
    line_stack[in_open] = line;
    // All text levels share one buffer, used as a stack: the new line begins at the first free
    // position, and the lines of outer levels stay intact below it.
    cur_input.start = first;
    cur_input.state = mid_line;
    cur_input.name = 0;
    cur_input.synctex_tag = 0;
}

void end_file_reading(void)
{
    // Frees this level's part of the buffer. This and the line number must be taken before
    // pop_input, which replaces cur_input with the outer level.
    first = cur_input.start;
    line = line_stack[cur_input.index];
    // The name field also encodes the kind of source. Values 18 and 19 are pseudo files, larger
    // ones are real files with a handle to close, and 17 or less (the terminal and \read lines)
    // leave nothing to close here.
    if (cur_input.name == 18 || cur_input.name == 19) {
        pseudo_close();
    } else if (cur_input.name > 17) {
        u_close(input_file[cur_input.index]);
        input_file[cur_input.index] = nullptr;
    }
    pop_input();
    in_open--;
}

// Called when an outer macro or a file end turns up. A nonzero cur_cs means the macro, zero means
// the file end. In normal status both are legal, so it returns at once.
void check_outer_validity(void)
{
    if (scanner_status == normal)
        return;
    // While this is false, error() may not delete tokens, which would mean reading input again in
    // the middle of this recovery. It is set back to true at the end.
    deletions_allowed = false;
    if (cur_cs != 0) {
        /* An outer macro on a \read line is dropped: only its space is seen. */
        if (cur_input.state == token_list || cur_input.name < 1 || cur_input.name > 17) {
            // The macro is kept on a level of its own, to be read again once the recovery is over.
            // The tokens inserted below go on top of it and so are read first, while the
            // interrupted reader sees a space.
            int32_t p = get_avail();
            info(p) = cs_token_flag + cur_cs;
            begin_token_list(p, backed_up);
        }
        cur_cmd = spacer;
        cur_chr = ' ';
    }
    // The statuses above skipping are those in which tokens are being collected. Each case picks
    // the token that ends its kind of collection, so that the scanner stops instead of swallowing
    // the rest of the input.
    if (scanner_status > skipping) {
        runaway();
        if (cur_cs == 0) {
            error_here_with_diagnostic("File ended");
        } else {
            cur_cs = 0;
            error_here_with_diagnostic("Forbidden control sequence found");
        }
        print_cstr(" while scanning ");
        int32_t p = get_avail();
        switch (scanner_status) {
        case defining:
            print_cstr("definition");
            info(p) = right_brace_token + '}';
            break;
        case matching:
            print_cstr("use");
            info(p) = par_token;
            long_state = outer_call;
            break;
        // A preamble needs two tokens. The brace cell is made first and linked behind the \cr, so
        // \cr is read first and ends the preamble, and the brace follows.
        case aligning: {
            print_cstr("preamble");
            info(p) = right_brace_token + '}';
            int32_t q = p;
            p = get_avail();
            link(p) = q;
            info(p) = cs_token_flag + frozen_cr;
            align_state = -1000000;
            break;
        }
        case absorbing:
            print_cstr("text");
            info(p) = right_brace_token + '}';
            break;
        default: break;
        }
        // The list is pushed before error() runs, so the inserted tokens are already part of the
        // context that is shown with the message.
        begin_token_list(p, inserted);
        print_cstr(" of ");
        sprint_cs(warning_index);
        // A message is printed in pieces between error_here_with_diagnostic and this call. The
        // null argument ends the capture, and it has to come before the help text and error().
        capture_to_diagnostic(nullptr);
        help_lines(4, "I suspect you have forgotten a `}', causing me", "to read past where you wanted me to stop.",
                   "I'll try to recover; but if the error is serious,",
                   "you'd better type `E' or `X' now and fix your file.");
        error();
    } else {
        error_here_with_diagnostic("Incomplete ");
        print_cmd_chr(if_test, cur_if);
        print_cstr("; all text was ignored after line ");
        print_int(skip_line);
        capture_to_diagnostic(nullptr);
        if (cur_cs != 0) {
            cur_cs = 0;
            help_lines(3, "A forbidden control sequence occurred in skipped text.",
                       "This kind of error happens when you say `\\if...' and forget",
                       "the matching `\\fi'. I've inserted a `\\fi'; this might work.");
        } else {
            help_lines(3, "The file ended while I was skipping conditional text.",
                       "This kind of error happens when you say `\\if...' and forget",
                       "the matching `\\fi'. I've inserted a `\\fi'; this might work.");
        }
        // The frozen \fi keeps its meaning even if the user has redefined \fi, so the skipping is
        // sure to end.
        cur_tok = cs_token_flag + frozen_fi;
        ins_error();
    }
    deletions_allowed = true;
}

// p is the head cell with the reference count, so showing starts at its link. A null p prints
// nothing.
void token_show(int32_t p)
{
    if (p != TEX_NULL)
        show_token_list(link(p), TEX_NULL, 10000000);
}

void print_meaning(void)
{
    print_cmd_chr(cur_cmd, cur_chr);
    // For macros cur_chr is the head of the definition, whose text is shown after the command
    // name. The mark commands below marks_code index cur_mark directly, which has five entries.
    if (cur_cmd >= call) {
        print_char(':');
        print_ln();
        token_show(cur_chr);
    } else if (cur_cmd == top_bot_mark && cur_chr < marks_code) {
        print_char(':');
        print_ln();
        token_show(cur_mark[cur_chr]);
    }
}

void show_cur_cmd_chr(void)
{
    begin_diagnostic();
    print_nl_cstr("{");
    // The mode is printed only when it differs from the one last shown, which keeps long traces
    // short.
    if (cur_list.mode != shown_mode) {
        print_mode(cur_list.mode);
        print_cstr(": ");
        shown_mode = cur_list.mode;
    }
    print_cmd_chr(cur_cmd, cur_chr);
    if (int_par(tracing_ifs_code) > 0 && (cur_cmd == if_test || cur_cmd == fi_or_else)) {
        print_cstr(": ");
        int32_t n, l;
        // At \fi, \else or \or the conditional is already on the chain, so counting starts at 0; a
        // new \if is not there yet, so it starts at 1. With two conditionals open, \fi shows level
        // 2 and a new \if level 3.
        if (cur_cmd == fi_or_else) {
            print_cmd_chr(if_test, cur_if);
            print_char(' ');
            n = 0;
            l = if_line;
        } else {
            n = 1;
            l = line;
        }
        for (int32_t p = cond_ptr; p != TEX_NULL; p = link(p))
            n++;
        print_cstr("(level ");
        print_int(n);
        print_char(')');
        if (l != 0) {
            print_cstr(" entered on line ");
            print_int(l);
        }
    }
    print_char('}');
    end_diagnostic(false);
}

void int_error(int32_t n)
{
    print_cstr(" (");
    print_int(n);
    print_char(')');
    error();
}

void prepare_mag(void)
{
    // The first value used is binding for the run. If 2000 was used and \mag is now 1200, the
    // message names both values and 2000 is put back.
    if (mag_set > 0 && int_par(mag_code) != mag_set) {
        ov_diagnostic *d = error_here_with_diagnostic("Incompatible magnification (");
        print_int(int_par(mag_code));
        print_cstr(");");
        print_nl_cstr(" the previous value will be retained");
        if (d != nullptr)
            ovstub_diag_printf(d, " (%d)", mag_set);
        capture_to_diagnostic(nullptr);
        help_lines(2, "I can handle only one magnification ratio per job. So I've",
                   "reverted to the magnification you used earlier on this run.");
        int_error(mag_set);
        // The definition is global, so that the end of a group cannot bring the rejected value
        // back.
        geq_word_define(int_base + mag_code, mag_set);
    }
    // Accepts 1 to 32768 inclusive; 0 and 32769 both become 1000. The bad value is reported before
    // the redefinition, because the messages read it from the parameter itself.
    if (int_par(mag_code) <= 0 || int_par(mag_code) > 32768) {
        ov_diagnostic *d = error_here_with_diagnostic("Illegal magnification has been changed to 1000");
        if (d != nullptr)
            ovstub_diag_printf(d, " (%d)", int_par(mag_code));
        capture_to_diagnostic(nullptr);
        help_lines(1, "The magnification ratio must be between 1 and 32768.");
        int_error(int_par(mag_code));
        geq_word_define(int_base + mag_code, 1000);
    }
    mag_set = int_par(mag_code);
}

// Clears the variables only. The arrays for the levels are neither freed nor cleared here;
// init_terminal_input clears those that exist.
void input_reset_run_state(void)
{
    /* Records of a run that was aborted: their handles died with its bridge state. */
    release_stale_input_files();
    input_ptr = 0;
    max_in_stack = 0;
    in_open = 0;
    open_parens = 0;
    line = 0;
    first = 0;
    last = 0;
    max_buf_stack = 0;
    param_ptr = 0;
    max_param_stack = 0;
    align_state = 1000000;
    scanner_status = normal;
    warning_index = TEX_NULL;
    force_eof = false;
    used_orvanite_coda_tokens = false;
    mag_set = 0;
    cur_cmd = 0;
    cur_chr = 0;
    cur_cs = 0;
    cur_tok = 0;
    memset(&cur_input, 0, sizeof cur_input);

    expand_depth_count = 0;
    is_in_csname = false;
    long_state = call;
    for (int i = 0; i < 5; i++)
        cur_mark[i] = TEX_NULL;
    for (int i = 0; i < 9; i++)
        pstack[i] = TEX_NULL;

    cond_ptr = TEX_NULL;
    if_limit = normal;
    cur_if = 0;
    if_line = 0;
    skip_line = 0;

    // read_open has one entry more than read_file: stream numbers out of range are treated as
    // number 16, which must always look closed and never has a file.
    for (int k = 0; k <= 16; k++)
        read_open[k] = closed;
    for (int k = 0; k < 16; k++)
        read_file[k] = nullptr;

    pseudo_files = TEX_NULL;
    def_ref = TEX_NULL;

    stop_at_space = true;
    name_in_progress = false;
    quoted_filename = false;
    file_name_quote_char = 0;
    area_delimiter = 0;
    ext_delimiter = 0;
    job_name = 0;
    log_opened = false;
    log_file = 0;
    texmf_log_name = 0;
    cur_name = cur_area = cur_ext = 0;
}

// Builds level 0, on which all others are stacked. The arrays are tested for null one by one, so
// it also works when some of them have not been allocated.
void init_terminal_input(void)
{
    input_ptr = 0;
    max_in_stack = 0;
    in_open = 0;
    open_parens = 0;
    max_buf_stack = 0;
    param_ptr = 0;
    max_param_stack = 0;
    if (buffer != nullptr)
        memset(buffer, 0, sizeof(int32_t) * ((size_t) buf_size + 1));
    for (int32_t k = 0; k <= max_in_open; k++) {
        if (input_file)
            input_file[k] = nullptr;
        if (line_stack)
            line_stack[k] = 0;
        if (eof_seen)
            eof_seen[k] = 0;
        if (grp_stack)
            grp_stack[k] = 0;
        // An empty conditional chain is TEX_NULL, so this entry is not simply zeroed like its
        // neighbours.
        if (if_stack)
            if_stack[k] = TEX_NULL;
        if (source_filename_stack)
            source_filename_stack[k] = 0;
        if (full_source_filename_stack)
            full_source_filename_stack[k] = 0;
    }
    scanner_status = normal;
    warning_index = TEX_NULL;
    force_eof = false;
    used_orvanite_coda_tokens = false;
    align_state = 1000000;
    line = 0;

    terminal_file.handle = 0;
    terminal_file.saved_char = -1;
    if (input_file)
        input_file[0] = &terminal_file;

    // The level starts with a one-position line at index 1 of the cleared buffer. first is set to
    // 2, just past limit, so a file opened now does not overwrite that line.
    cur_input.state = new_line;
    cur_input.index = 0;
    cur_input.start = 1;
    cur_input.loc = 1;
    cur_input.limit = 1;
    cur_input.name = 0;
    cur_input.synctex_tag = 0;
    first = 2;
    last = 1;
}

void close_all_input_files(void)
{
    if (input_file != nullptr) {
        // Starts at 1 because slot 0 is the terminal record, which is static and not closed.
        // Closed slots are set to null, so a second call finds nothing left to close. in_open and
        // the level stack stay as they are.
        for (int32_t k = 1; k <= in_open && k <= max_in_open; k++) {
            if (input_file[k] != nullptr && input_file[k] != &terminal_file) {
                u_close(input_file[k]);
                input_file[k] = nullptr;
            }
        }
    }
    for (int k = 0; k < 16; k++) {
        if (read_file[k] != nullptr) {
            u_close(read_file[k]);
            read_file[k] = nullptr;
        }
        read_open[k] = closed;
    }
}
