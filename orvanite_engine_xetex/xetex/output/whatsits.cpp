/* Whatsits that act when the page holding them is written: \openout, \write
 * and \closeout do their file work then (so that page numbers in their text
 * are right), \special puts its text into the XDV file at the current
 * position, and a picture becomes a "pdf:image" special for the converter.
 * \immediate hands a fresh node to `out_what` outside any page. */
#include "xetex.h"

#include <string.h>

// Does the delayed stream work of whatsit nodes and turns special and picture nodes into XDV
// specials. `out_what` picks the action by subtype and passes to `write_out`, `open_write_stream`
// or `special_out`; `pic_out` is a separate entry for pictures. Specials and shell commands are
// built by setting `selector` to `new_string`, so that printing lands in the string pool after a
// remembered `pool_ptr`. Once the bytes are used, `pool_ptr` goes back to that mark and `selector`
// to its old value, and no pool string is made of them. `write_open` and `write_file` carry the
// state of the streams from one node to the next.
static inline int32_t &pic_transform(int32_t p, int k)
{
    // Six values are packed two to a memory word from p + 5 on: k = 3 gives word p + 6, half `s1`.
    return k % 2 == 0 ? mem[p + 5 + k / 2].b32.s0 : mem[p + 5 + k / 2].b32.s1;
}

void special_out(int32_t p)
{
    // The pending movements must be written first, or the special would take effect at an earlier
    // position on the page.
    synch_h();
    synch_v();
    doing_special = true;
    int32_t old_setting = selector;
    selector = new_string;
    pool_pointer b = pool_ptr;
    // The free pool space is the print limit; `str_room(1)` below then stops the run if the text
    // has filled the pool.
    show_token_list(link(write_tokens(p)), TEX_NULL, pool_size - pool_ptr);
    selector = old_setting;
    str_room(1);
    xdv_special_from_pool(b);
    // The text may be dropped only now, because `xdv_special_from_pool` reads from b up to
    // `pool_ptr`.
    pool_ptr = b;
    doing_special = false;
}

// Expands the node's text at the time of writing and prints it to its stream, to the terminal and
// log, or, for stream 18, into the pool as a shell command.
void write_out(int32_t p)
{
    // Token lists are read last in, first out, so the closing part is pushed first. The scanner
    // then sees a left brace, the text, a right brace and finally `end_write`, which marks where
    // the text must have ended.
    int32_t q = get_avail();
    info(q) = right_brace_token + '}';
    int32_t r = get_avail();
    link(q) = r;
    info(r) = cs_token_flag + end_write;
    begin_token_list(q, inserted);
    begin_token_list(write_tokens(p), write_text);
    q = get_avail();
    info(q) = left_brace_token + '{';
    begin_token_list(q, inserted);

    int16_t old_mode = cur_list.mode;
    // With mode 0 no real mode is in force while the text is expanded; the old mode is put back
    // once the scan is over.
    cur_list.mode = 0;
    cur_cs = write_loc;
    scan_toks(false, true);
    get_token();
    // Balanced text leaves exactly `end_write` as the next token. Anything else means the text
    // closed the brace early, so tokens are skipped up to the marker to keep the leftovers out of
    // the input that follows.
    if (cur_tok != cs_token_flag + end_write) {
        error_here_with_diagnostic("Unbalanced write command");
        capture_to_diagnostic(nullptr);
        help_lines(2, "On this page there's a \\write with fewer real {'s than }'s.",
                   "I can't handle that very well; good luck.");
        error();
        do
            get_token();
        while (cur_tok != cs_token_flag + end_write);
    }
    cur_list.mode = old_mode;
    // Removes the first list pushed, which has been read to its end by now.
    end_token_list();

    int32_t old_setting = selector;
    int32_t j = write_stream(p);
    pool_pointer command_start = pool_ptr;
    if (j == 18) {
        selector = new_string;
    } else if (j < 16 && write_open[j]) {
        selector = j;
    } else {
        // Stream 17 goes to the log alone when both outputs are active; a stream below 16 that
        // isn't open keeps the current selector.
        if (j == 17 && selector == term_and_log)
            selector = log_only;
        print_nl_cstr("");
    }
    token_show(def_ref);
    print_ln();
    flush_list(def_ref);

    if (j == 18) {
        // The command is complete in the pool, so messages must leave `new_string` or they would
        // be appended to it. Without an open log only the terminal is left.
        if (int_par(tracing_online_code) <= 0)
            selector = log_only;
        else
            selector = term_and_log;
        if (!log_opened)
            selector = term_only;
        int32_t n = pool_ptr - command_start;
        if (shell_escape_enabled) {
            ovstub_shell_escape(&str_pool[command_start], (size_t) n);
        } else {
            diagnostic_begin_capture_warning_here();
            print_nl_cstr("runsystem(");
            for (int32_t k = 0; k < n; k++)
                print(str_pool[command_start + k]);
            print_cstr(")...");
            print_cstr("disabled");
            print_char('.');
            capture_to_diagnostic(nullptr);
            print_nl_cstr("");
            print_ln();
        }
        pool_ptr = command_start;
    }
    selector = old_setting;
}

/* Open stream j on the file named by open node p. A name the host refuses
 * (one that would leave the output directory, say), or one holding a line
 * break, is an ordinary error: the stream stays closed and its \write text
 * goes to the log. */
static void open_write_stream(int32_t p, int32_t j)
{
    // The three name parts go into the shared `cur_name`, `cur_area` and `cur_ext`, from which the
    // full name is packed and later shown in messages.
    cur_name = open_name(p);
    cur_area = open_area(p);
    cur_ext = open_ext(p);
    bool made_ext = false;
    if (length(cur_ext) == 0) {
        cur_ext = maketexstring(".tex");
        made_ext = true;
    }
    pack_file_name(cur_name, cur_area, cur_ext);
    if (refuse_line_break_name()) {
        write_file[j] = 0;
    } else if ((write_file[j] = ovstub_output_open(name_of_file, 0)) == 0) {
        error_here_with_diagnostic("I can't write on file `");
        print_file_name(cur_name, cur_area, cur_ext);
        print_cstr("'.");
        capture_to_diagnostic(nullptr);
        help_lines(2, "The file could not be created where outputs may go,",
                   "so this stream stays closed and its text goes to the log.");
        error();
    } else {
        // Set only once a handle exists; after either failure above, the stream keeps the closed
        // state that `out_what` gave it.
        write_open[j] = true;
        if (log_opened) {
            int32_t old_setting = selector;
            selector = int_par(tracing_online_code) <= 0 ? log_only : term_and_log;
            print_nl_cstr("\\openout");
            print_int(j);
            print_cstr(" = `");
            print_file_name(cur_name, cur_area, cur_ext);
            print_cstr("'.");
            print_nl_cstr("");
            print_ln();
            selector = old_setting;
        }
    }
    // `flush_string` removes just the newest string, so the made extension is dropped only if no
    // other string has been added after it.
    if (made_ext && cur_ext == str_ptr - 1)
        flush_string();
}

void out_what(int32_t p)
{
    switch (subtype(p)) {
    case open_node:
    case write_node:
    case close_node:
        // A box used for leaders may be output many times over; its file actions must not be
        // repeated with each copy.
        if (doing_leaders)
            break;
        if (subtype(p) == write_node) {
            write_out(p);
            break;
        }
        {
            int32_t j = write_stream(p);
            // Numbers outside 0 to 17 have no `write_open` entry to update here. 16 and 17 pass,
            // but have no file to open or close.
            if (j < 0 || j > 17)
                break;
            // Opening a stream that is already open closes its old file first, so the handle isn't
            // lost.
            if (j < 16 && write_open[j]) {
                ovstub_output_close(write_file[j]);
                write_file[j] = 0;
            }
            write_open[j] = false;
            if (subtype(p) == open_node && j < 16)
                open_write_stream(p, j);
        }
        break;
    case special_node: special_out(p); break;
    case language_node: break;
    default: confusion("ext4");
    }
}

void pic_out(int32_t p)
{
    synch_h();
    synch_v();
    int32_t old_setting = selector;
    selector = new_string;
    pool_pointer b = pool_ptr;
    print_cstr("pdf:image ");
    print_cstr("matrix ");
    for (int k = 0; k < 6; k++) {
        print_scaled(pic_transform(p, k));
        print_char(' ');
    }
    print_cstr("page ");
    print_int(pic_page(p));
    print_char(' ');
    // With any other value no page box is named, and the choice is left to the converter.
    switch (pic_pdf_box(p)) {
    case 1: print_cstr("pagebox cropbox "); break;
    case 2: print_cstr("pagebox mediabox "); break;
    case 3: print_cstr("pagebox bleedbox "); break;
    case 4: print_cstr("pagebox trimbox "); break;
    case 5: print_cstr("pagebox artbox "); break;
    default: break;
    }
    print_char('(');
    const unsigned char *path = pic_path(p);
    // The path has a stored length and is copied byte by byte, not read up to a terminator.
    for (int32_t i = 0; i < pic_path_length(p); i++)
        print_raw_char(path[i], true);
    print_char(')');
    selector = old_setting;
    xdv_special_from_pool(b);
    pool_ptr = b;
}
