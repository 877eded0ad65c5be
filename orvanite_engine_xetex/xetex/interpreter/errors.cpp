/* Errors and warnings in TeX's manner: heading, two-line input context and
 * help on the terminal and in the transcript, each one also handed to the
 * host as a structured diagnostic.  Fatal conditions close the outputs and
 * leave the run through the engine's abort path. */
#include "xetex.h"

#include <cstdarg>
#include <cstdlib>

// Reports trouble and, where the run cannot go on, ends it. A recoverable report starts with
// error_here_with_diagnostic, which prints the heading and opens a capture; the caller prints the
// rest, closes the capture with a null pointer, sets help_lines and calls error. Fatal routines
// print their text between pre_error_message and the closing of the outputs, then abort.
// show_context and the nesting warnings walk the input stack through the shared base_ptr, and
// show_context borrows cur_input as well, so it has to put it back.
unsigned char interaction;
bool deletions_allowed;
unsigned char history;
signed char error_count;
// Stored last line first, so that error can print it by counting help_ptr down.
const char *help_line[6];
unsigned char help_ptr;
bool use_err_help;
bool long_help_seen;
// The diagnostic now being captured, or null. capture_to_diagnostic finishes it before another
// takes its place.
ov_diagnostic *current_diagnostic;
int32_t base_ptr;

// Sets the help for the next error call. With n = 2 the first string lands in slot 1 and the
// second in slot 0; strings beyond six are ignored.
void help_lines(int n, ...)
{
    va_list ap;
    va_start(ap, n);
    if (n > 6)
        n = 6;
    help_ptr = (unsigned char) n;
    for (int i = n - 1; i >= 0; i--)
        help_line[i] = va_arg(ap, const char *);
    va_end(ap);
}

/* The innermost input level that has a full file name, or 0. */
static int32_t innermost_named_file_level(void)
{
    int32_t level = in_open;
    while (level > 0 && full_source_filename_stack[level] == 0)
        level--;
    return level;
}

// The innermost file counts in `line`; the position of an outer level was put aside in the slot of
// the level above it.
static int32_t line_of_level(int32_t level) { return level == in_open ? line : line_stack[level + 1]; }

static void diagnostic_print_file_line(ov_diagnostic *d)
{
    int32_t level = innermost_named_file_level();
    if (level == 0) {
        ovstub_diag_printf(d, "!");
        return;
    }
    // gettexstring returns an allocated C string, which has to be freed here.
    char *name = gettexstring(full_source_filename_stack[level]);
    ovstub_diag_printf(d, "%s:%d: ", name, line_of_level(level));
    free(name);
}

// Switches capture to another diagnostic, finishing the current one first; a null argument just
// ends the capture.
void capture_to_diagnostic(ov_diagnostic *diagnostic)
{
    if (current_diagnostic != nullptr)
        ovstub_diag_finish(current_diagnostic);
    current_diagnostic = diagnostic;
}

ov_diagnostic *diagnostic_begin_capture_warning_here(void)
{
    ov_diagnostic *d = ovbc_diag_begin_warning();
    diagnostic_print_file_line(d);
    capture_to_diagnostic(d);
    return d;
}

void print_file_line(void)
{
    int32_t level = innermost_named_file_level();
    if (level == 0) {
        print_nl_cstr("! ");
        return;
    }
    print_nl_cstr("");
    print(full_source_filename_stack[level]);
    print(':');
    print_int(line_of_level(level));
    print(':');
    print(' ');
}

ov_diagnostic *error_here_with_diagnostic(const char *message)
{
    ov_diagnostic *d = ovbc_diag_begin_error();
    diagnostic_print_file_line(d);
    // The message is written into d directly, and capture begins only after the same text has been
    // printed, so that it does not enter the diagnostic twice.
    ovstub_diag_printf(d, "%s", message);
    if (file_line_error_style_p)
        print_file_line();
    else
        print_nl_cstr("! ");
    print_cstr(message);
    capture_to_diagnostic(d);
    return d;
}

// Completes an error whose heading is already printed: adds the period, the context and the
// pending help. It returns to the caller for recovery unless halting is requested or this is the
// 100th error.
void error(void)
{
    if (history < error_message_issued)
        history = error_message_issued;
    print_char('.');
    show_context();
    // post_error_message gets 0 here, because asking it to print would call error again.
    if (halt_on_error_p) {
        history = fatal_error_stop;
        post_error_message(0);
        _ov_abort("halted on potentially-recoverable error as specified");
    }
    error_count++;
    if (error_count == 100) {
        print_nl_cstr("(That makes 100 errors; please try again.)");
        history = fatal_error_stop;
        post_error_message(0);
        _ov_abort("halted after 100 potentially-recoverable errors");
    }
    // In TeX's numbering of selectors one step down removes the terminal, so the help goes to the
    // transcript alone. In batch mode the terminal is already out, hence the matching test before
    // the step back up.
    if (interaction > batch_mode)
        selector--;
    if (use_err_help) {
        print_ln();
        give_err_help();
    } else {
        // Counting help_ptr to zero also clears the help, so a later error cannot show it by
        // mistake.
        while (help_ptr > 0) {
            help_ptr--;
            print_nl_cstr(help_line[help_ptr] ? help_line[help_ptr] : "");
        }
    }
    print_ln();
    if (interaction > batch_mode)
        selector++;
    print_ln();
}

// Prepares the output for a fatal message. The selector is set before the batch-mode step down, as
// that step needs a known starting value, and the empty heading opens a capture for the text that
// follows.
void pre_error_message(void)
{
    selector = log_opened ? term_and_log : term_only;
    if (job_name == 0)
        open_log_file();
    if (interaction == batch_mode)
        selector--;
    error_here_with_diagnostic("");
}

// Ends a fatal report and closes the outputs, but does return: the caller still has to call
// _ov_abort. A nonzero argument adds context and help through error, provided a transcript is
// open.
void post_error_message(int need_to_print)
{
    capture_to_diagnostic(nullptr);
    // The run is ending, so no later step should stop to ask the user.
    if (interaction == error_stop_mode)
        interaction = scroll_mode;
    if (need_to_print && log_opened)
        error();
    history = fatal_error_stop;
    close_files_and_terminate();
    ov_cleanup();
    ovstub_output_flush(stdout_handle);
}

// Does its own closing instead of using post_error_message, so neither the input context nor help
// lines are printed.
void fatal_error(const char *s)
{
    pre_error_message();
    print_cstr("Emergency stop");
    print_nl_cstr(s);
    capture_to_diagnostic(nullptr);
    close_files_and_terminate();
    ov_cleanup();
    ovstub_output_flush(stdout_handle);
    _ov_abort("%s", s);
}

// Reports a full table of size n under the name s; the save stack check, for example, yields
// "[save size=" followed by the value of save_size.
void overflow(const char *s, int32_t n)
{
    pre_error_message();
    print_cstr("TeX capacity exceeded, sorry [");
    print_cstr(s);
    print_char('=');
    print_int(n);
    print_char(']');
    help_lines(2, "If you really absolutely need more capacity,", "you can ask a wizard to enlarge me.");
    post_error_message(1);
    _ov_abort("halted on overflow()");
}

// Reports a broken internal rule, such as unsave without an open group. After an earlier error the
// state may already be damaged, so the message then points at that error instead.
void confusion(const char *s)
{
    pre_error_message();
    if (history < error_message_issued) {
        print_cstr("This can't happen (");
        print_cstr(s);
        print_char(')');
        help_lines(1, "I'm broken. Please show this to someone who can fix can fix");
    } else {
        print_cstr("I can't go on meeting you like this");
        help_lines(2, "One of your faux pas seems to have wounded me deeply...",
                   "in fact, I'm barely conscious. Please fix it and try again.");
    }
    post_error_message(1);
    _ov_abort("halted on confusion()");
}

void pdf_error(const char *t, const char *p)
{
    pre_error_message();
    print_cstr("Error");
    if (t != nullptr) {
        print_cstr(" (");
        print_cstr(t);
        print_char(')');
    }
    print_cstr(": ");
    print_cstr(p);
    post_error_message(1);
    _ov_abort("halted on pdf_error()");
}

static void font_kind_error(int32_t cmd, int32_t c, int32_t f, const char *what)
{
    error_here_with_diagnostic("Cannot use ");
    print_cmd_chr((uint16_t) cmd, c);
    print_cstr(" with ");
    print(font_name[f]);
    print_cstr(what);
    // Capture ends before error runs, which keeps the period, context and help out of the
    // diagnostic.
    capture_to_diagnostic(nullptr);
    error();
}

void not_aat_font_error(int32_t cmd, int32_t c, int32_t f) { font_kind_error(cmd, c, f, "; not an AAT font"); }

void not_aat_gr_font_error(int32_t cmd, int32_t c, int32_t f)
{
    font_kind_error(cmd, c, f, "; not an AAT or Graphite font");
}

void not_ot_font_error(int32_t cmd, int32_t c, int32_t f)
{
    font_kind_error(cmd, c, f, "; not an OpenType Layout font");
}

void not_native_font_error(int32_t cmd, int32_t c, int32_t f)
{
    font_kind_error(cmd, c, f, "; not a native platform font");
}

// Shows the start of the text being absorbed when a scan went too far. Status values up to
// skipping have no partial list to show, so they return at once.
void runaway(void)
{
    if (scanner_status <= skipping)
        return;
    int32_t p = TEX_NULL;
    print_nl_cstr("Runaway ");
    switch (scanner_status) {
    case defining:
        print_cstr("definition");
        p = def_ref;
        break;
    case matching:
        print_cstr("argument");
        p = temp_head;
        break;
    case aligning:
        print_cstr("preamble");
        p = hold_head;
        break;
    case absorbing:
        print_cstr("text");
        p = def_ref;
        break;
    }
    print_char('?');
    print_ln();
    // Each of these heads is a cell before the text itself, so printing starts at its link.
    if (p != TEX_NULL)
        show_token_list(link(p), TEX_NULL, error_line - 10);
}

/* ---------------------------------------------------------------- context */

static void set_trick_count(void)
{
    // Marks the current character as the split between the two context lines and sets how far to
    // keep recording. With error_line 79 and half_error_line 50, a tally of 60 gives 60 + 1 + 29 =
    // 90; a tally of 30 gives 60, raised to 79.
    first_count = tally;
    trick_count = tally + 1 + error_line - half_error_line;
    if (trick_count < error_line)
        trick_count = error_line;
}

static void print_token_list_label(void)
{
    switch (cur_input.index) {
    case parameter: print_nl_cstr("<argument> "); break;
    case u_template:
    case v_template: print_nl_cstr("<template> "); break;
    case backed_up:
    case backed_up_char:
        // An exhausted list has already been read; one with tokens left will be read again.
        if (cur_input.loc == TEX_NULL)
            print_nl_cstr("<recently read> ");
        else
            print_nl_cstr("<to be read again> ");
        break;
    case inserted: print_nl_cstr("<inserted text> "); break;
    case macro:
        print_ln();
        print_cs(cur_input.name);
        break;
    case output_text: print_nl_cstr("<output> "); break;
    case every_par_text: print_nl_cstr("<everypar> "); break;
    case every_math_text: print_nl_cstr("<everymath> "); break;
    case every_display_text: print_nl_cstr("<everydisplay> "); break;
    case every_hbox_text: print_nl_cstr("<everyhbox> "); break;
    case every_vbox_text: print_nl_cstr("<everyvbox> "); break;
    case every_job_text: print_nl_cstr("<everyjob> "); break;
    case every_cr_text: print_nl_cstr("<everycr> "); break;
    case mark_text: print_nl_cstr("<mark> "); break;
    case every_eof_text: print_nl_cstr("<everyeof> "); break;
    case inter_char_text: print_nl_cstr("<XeTeXinterchartoks> "); break;
    case write_text: print_nl_cstr("<write> "); break;
    case coda_text: print_nl_cstr("<OrvaniteCodaTokens> "); break;
    default: print_nl_cstr("?"); break;
    }
}

// Prints the input levels from the innermost outward, each as two lines broken at the reading
// position, and stops at the first real file or the bottom of the stack. The text is first sent to
// the ring buffer trick_buf, because the break and the trimming depend on lengths known only
// afterwards.
void show_context(void)
{
    base_ptr = input_ptr;
    // The active level lives in cur_input, so it is stored first to make the stack complete for
    // the walk.
    input_stack[base_ptr] = cur_input;
    int32_t nn = -1;
    bool bottom_line = false;
    for (;;) {
        cur_input = input_stack[base_ptr];
        if (cur_input.state != token_list && (cur_input.name > 19 || base_ptr == 0))
            bottom_line = true;
        if (base_ptr == input_ptr || bottom_line || nn < int_par(error_context_lines_code)) {
            // Backed-up lists that are used up say nothing useful and are skipped, except at the
            // innermost level.
            if (base_ptr == input_ptr || cur_input.state != token_list || cur_input.index != backed_up ||
                cur_input.loc != TEX_NULL) {
                tally = 0;
                old_setting = selector;
                int32_t l;
                if (cur_input.state != token_list) {
                    // Names up to 17 are not files: 0 is the terminal or an insertion, and others
                    // are \read streams, where name 5 prints as "<read 4>" and 17 as "<read *>".
                    if (cur_input.name <= 17) {
                        if (cur_input.name == 0) {
                            if (base_ptr == 0)
                                print_nl_cstr("<*>");
                            else
                                print_nl_cstr("<insert> ");
                        } else {
                            print_nl_cstr("<read ");
                            if (cur_input.name == 17)
                                print_char('*');
                            else
                                print_int(cur_input.name - 1);
                            print_char('>');
                        }
                    } else {
                        print_nl_cstr("l.");
                        if (cur_input.index == in_open)
                            print_int(line);
                        else
                            print_int(line_stack[cur_input.index + 1]);
                    }
                    print_char(' ');
                    // Length of the label, needed below to indent the second line.
                    l = tally;
                    tally = 0;
                    selector = pseudo;
                    // A value no real count reaches; if it is still there after the text, the
                    // reading position was not met and the split falls at the end.
                    trick_count = 1000000;
                    int32_t j;
                    // An end-of-line character at the limit is left out of the display.
                    if (buffer[cur_input.limit] == int_par(end_line_char_code))
                        j = cur_input.limit;
                    else
                        j = cur_input.limit + 1;
                    if (j > 0) {
                        for (int32_t i = cur_input.start; i < j; i++) {
                            if (i == cur_input.loc)
                                set_trick_count();
                            print_char(buffer[i]);
                        }
                    }
                } else {
                    print_token_list_label();
                    l = tally;
                    tally = 0;
                    selector = pseudo;
                    trick_count = 1000000;
                    // Lists from macro upward begin with a reference count cell, which must be
                    // stepped over.
                    if (cur_input.index < macro)
                        show_token_list(cur_input.start, cur_input.loc, 100000);
                    else
                        show_token_list(link(cur_input.start), cur_input.loc, 100000);
                }
                selector = old_setting;
                if (trick_count == 1000000)
                    set_trick_count();
                int32_t m;
                // m is the number of recorded characters after the split, cut off where recording
                // stopped.
                if (tally < trick_count)
                    m = tally - first_count;
                else
                    m = trick_count - first_count;
                int32_t p, n;
                // Fits label and first part into half_error_line columns. With l = 5, first_count
                // = 80 and a half line of 50, p is 38: label 5, dots 3 and 42 characters make 50,
                // which is also the indent n of the second line.
                if (l + first_count <= half_error_line) {
                    p = 0;
                    n = l + first_count;
                } else {
                    print_cstr("...");
                    p = l + first_count - half_error_line + 3;
                    n = half_error_line;
                }
                for (int32_t q = p; q < first_count; q++)
                    print_char(trick_buf[q % error_line]);
                print_ln();
                for (int32_t q = 0; q < n; q++)
                    print_char(' ');
                // The second line may fill up to error_line. With n = 50, m = 40 and a width of
                // 79, 26 characters and three dots are printed.
                if (m + n <= error_line)
                    p = first_count + m;
                else
                    p = first_count + (error_line - n - 3);
                for (int32_t q = first_count; q < p; q++)
                    print_char(trick_buf[q % error_line]);
                if (m + n > error_line)
                    print_cstr("...");
                nn++;
            }
        } else if (nn == int_par(error_context_lines_code)) {
            // Stands for all omitted levels: nn moves past the limit here, so the dots appear
            // once.
            print_nl_cstr("...");
            nn++;
        }
        if (bottom_line)
            break;
        base_ptr--;
    }
    cur_input = input_stack[input_ptr];
}

/* ---------------------------------------------------------------- nesting warnings */

static void print_if_line(int32_t l)
{
    if (l != 0) {
        print_cstr(" entered on line ");
        print_int(l);
    }
}

/* Whether file level i is a real file, walking base_ptr down to it; only
 * looked at when \tracingnesting asks for these warnings. */
static bool nesting_should_warn(int32_t i)
{
    if (int_par(tracing_nesting_code) <= 0)
        return false;
    while (base_ptr > 0 && (input_stack[base_ptr].state == token_list || input_stack[base_ptr].index > i))
        base_ptr--;
    return input_stack[base_ptr].name > 17;
}

// Called by unsave when a group ends that was already open when the current file began. Every file
// level that recorded this boundary is moved to the enclosing one, whether or not a warning is
// printed, so that later comparisons in unsave stay right.
void group_warning(void)
{
    base_ptr = input_ptr;
    input_stack[base_ptr] = cur_input;
    int32_t i = in_open;
    bool w = false;
    while (i > 0 && grp_stack[i] == cur_boundary) {
        if (nesting_should_warn(i))
            w = true;
        // Relies on save_ptr standing at the boundary entry, whose index is the enclosing
        // boundary.
        grp_stack[i] = save_index(save_ptr);
        i--;
    }
    if (w) {
        print_nl_cstr("Warning: ");
        diagnostic_begin_capture_warning_here();
        print_cstr("end of ");
        print_group(true);
        print_cstr(" of a different file");
        print_ln();
        if (int_par(tracing_nesting_code) > 1)
            show_context();
        if (history == spotless)
            history = warning_issued;
        capture_to_diagnostic(nullptr);
    }
}

// The counterpart of group_warning for conditionals. It must run before the condition is popped,
// since it needs link(cond_ptr) and the data of the condition being closed.
void if_warning(void)
{
    base_ptr = input_ptr;
    input_stack[base_ptr] = cur_input;
    int32_t i = in_open;
    bool w = false;
    while (i > 0 && if_stack[i] == cond_ptr) {
        if (nesting_should_warn(i))
            w = true;
        if_stack[i] = link(cond_ptr);
        i--;
    }
    if (w) {
        print_nl_cstr("Warning: ");
        diagnostic_begin_capture_warning_here();
        print_cstr("end of ");
        print_cmd_chr(if_test, cur_if);
        print_if_line(if_line);
        print_cstr(" of a different file");
        print_ln();
        if (int_par(tracing_nesting_code) > 1)
            show_context();
        if (history == spotless)
            history = warning_issued;
        capture_to_diagnostic(nullptr);
    }
}

// Reports groups and conditionals still open at the end of a file. It pretends to close them one
// by one so that the printing routines see the right state, then puts the saved variables back;
// nothing is really closed.
void file_warning(void)
{
    int32_t p = save_ptr;
    uint16_t l = cur_level;
    unsigned char c = cur_group;
    save_ptr = cur_boundary;
    while (grp_stack[in_open] != save_ptr && save_ptr > 0) {
        cur_level--;
        print_nl_cstr("Warning: ");
        diagnostic_begin_capture_warning_here();
        print_cstr("end of file when ");
        print_group(true);
        print_cstr(" is incomplete");
        capture_to_diagnostic(nullptr);
        // The boundary entry holds the enclosing group code and boundary, so these two steps move
        // one group outward.
        cur_group = (unsigned char) save_level(save_ptr);
        save_ptr = save_index(save_ptr);
    }
    save_ptr = p;
    cur_level = l;
    cur_group = c;

    p = cond_ptr;
    unsigned char il = if_limit;
    int32_t ci = cur_if;
    int32_t iline = if_line;
    while (if_stack[in_open] != cond_ptr && cond_ptr != TEX_NULL) {
        print_nl_cstr("Warning: ");
        diagnostic_begin_capture_warning_here();
        print_cstr("end of file when ");
        print_cmd_chr(if_test, cur_if);
        // A limit of fi_code means the \else part has been reached, which is then named along with
        // the conditional.
        if (if_limit == fi_code)
            print_esc_cstr("else");
        print_if_line(if_line);
        print_cstr(" is incomplete");
        capture_to_diagnostic(nullptr);
        // The condition node keeps the outer conditional's line, kind and limit. All are read
        // before cond_ptr moves on.
        if_line = mem[cond_ptr + 1].b32.s1;
        cur_if = subtype(cond_ptr);
        if_limit = (unsigned char) type(cond_ptr);
        cond_ptr = link(cond_ptr);
    }
    cond_ptr = p;
    if_limit = il;
    cur_if = ci;
    if_line = iline;
    print_ln();
    if (int_par(tracing_nesting_code) > 1) {
        diagnostic_begin_capture_warning_here();
        show_context();
        capture_to_diagnostic(nullptr);
    }
    if (history == spotless)
        history = warning_issued;
}
