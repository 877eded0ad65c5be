/* File names: collecting a name from tokens (with quotes, or in braces) and
 * splitting it into area, name and extension; packing the parts into the
 * UTF-8 name the host resolves; turning a packed name back into a pool
 * string; names made from the job name; and opening the transcript with
 * its "**" first line. Nothing here touches a file system. */
#include "xetex.h"

#include <stdlib.h>
#include <string.h>

int32_t cur_area = 0;
int32_t cur_name = 0;
int32_t cur_ext = 0;
int32_t area_delimiter = 0;
int32_t ext_delimiter = 0;
bool quoted_filename = false;
uint16_t file_name_quote_char = 0;
bool stop_at_space = true;
bool name_in_progress = false;
int32_t job_name = 0;
ov_output_handle log_file = 0;
bool log_opened = false;
int32_t texmf_log_name = 0;

void begin_name(void)
{
    area_delimiter = 0;
    ext_delimiter = 0;
    quoted_filename = false;
    file_name_quote_char = 0;
}

bool more_name(UnicodeScalar c)
{
    if (stop_at_space) {
        if (file_name_quote_char == 0) {
            if (c == ' ')
                return false;
            if (c == '"' || c == '\'') {
                file_name_quote_char = c;
                quoted_filename = true;
                return true;
            }
        } else if (c == file_name_quote_char) {
            file_name_quote_char = 0;
            return true;
        }
    }
    if (c > 0xFFFF) {
        /* Neither half of the pair ends a name or marks one of its parts. */
        str_room(2);
        append_char((uint16_t) (0xD800 + ((c - 0x10000) >> 10)));
        append_char((uint16_t) (0xDC00 + ((c - 0x10000) & 0x3FF)));
        return true;
    }
    str_room(1);
    append_char((uint16_t) c);
    if (c == '.') {
        ext_delimiter = cur_length();
    } else if (c == '/') {
        area_delimiter = cur_length();
        ext_delimiter = 0;
    }
    return true;
}

/* The first len units of the string being built become a string (an equal
 * older string is reused instead); the remaining units stay as the string
 * being built. */
static int32_t split_off_part(int32_t len)
{
    int32_t b = str_start_of(str_ptr);
    int32_t end = pool_ptr;
    int32_t rest = end - (b + len);
    pool_ptr = b + len;
    int32_t s = make_string();
    int32_t t = search_string(s);
    if (t > 0) {
        unmake_string();
        memmove(&str_pool[b], &str_pool[b + len], sizeof(uint16_t) * (size_t) rest);
        pool_ptr = b + rest;
        return t;
    }
    pool_ptr = end;
    return s;
}

void end_name(void)
{
    if (str_ptr + 3 > max_strings)
        overflow("number of strings", max_strings - init_str_ptr);
    int32_t name_len = ext_delimiter - area_delimiter - 1;
    if (area_delimiter == 0)
        cur_area = EMPTY_STRING;
    else
        cur_area = split_off_part(area_delimiter);
    if (ext_delimiter == 0) {
        cur_ext = EMPTY_STRING;
        cur_name = slow_make_string();
    } else {
        cur_name = split_off_part(name_len);
        cur_ext = slow_make_string();
    }
}

/* The braced form: the expanded text is printed into a string whose
 * characters then pass the name rules; unquoted spaces are dropped. */
static void scan_braced_file_name(void)
{
    unsigned char save_scanner_status = scanner_status;
    int32_t save_def_ref = def_ref;
    int32_t save_cur_cs = cur_cs;
    cur_cs = warning_index;
    scan_toks(false, true);
    int32_t save_selector = selector;
    selector = new_string;
    show_token_list(link(def_ref), TEX_NULL, pool_size - pool_ptr);
    selector = save_selector;
    int32_t s = make_string();
    delete_token_ref(def_ref);
    def_ref = save_def_ref;
    cur_cs = save_cur_cs;
    scanner_status = save_scanner_status;

    begin_name();
    for (int32_t k = str_start_of(s); k < str_start_of(s + 1); k++)
        more_name(str_pool[k]);
}

void scan_file_name(void)
{
    int32_t save_warning_index = warning_index;
    warning_index = cur_cs;
    do
        get_x_token();
    while (cur_cmd == spacer || cur_cmd == relax);
    back_input();
    if (cur_cmd == left_brace) {
        scan_braced_file_name();
    } else {
        name_in_progress = true;
        begin_name();
        do
            get_x_token();
        while (cur_cmd == spacer);
        for (;;) {
            /* \relax, \cr and their kind have codes beyond every character */
            if (cur_cmd > other_char || cur_chr > biggest_usv) {
                back_input();
                break;
            }
            if (!more_name(cur_chr))
                break;
            get_x_token();
        }
    }
    end_name();
    name_in_progress = false;
    warning_index = save_warning_index;
}

/* Each record that names a file gives it one line: the transcript's "("
 * when an input opens and its \openout lines, the "Input:" lines of the
 * SyncTeX file, the "file:line:" start of diagnostics. None of their
 * readers undoes an escape, so a name holding a line break would forge
 * records there; such a file is refused with an error instead. True when
 * the packed name was refused. */
bool refuse_line_break_name(void)
{
    if (name_of_file == nullptr || strpbrk(name_of_file, "\n\r") == nullptr)
        return false;
    error_here_with_diagnostic("File name `");
    /* The name is shown in ^^ notation even where \newlinechar would
     * print its line break as one. */
    int32_t save_new_line_char = int_par(new_line_char_code);
    int_par(new_line_char_code) = -1;
    print_file_name(cur_name, cur_area, cur_ext);
    int_par(new_line_char_code) = save_new_line_char;
    print_cstr("' holds a line break");
    capture_to_diagnostic(nullptr);
    help_lines(2, "Files are named one to a line in the transcript and the SyncTeX",
               "file, so I won't open a file whose name would break that line.");
    error();
    return true;
}

void pack_file_name(int32_t n, int32_t a, int32_t e)
{
    char *sa = gettexstring(a);
    char *sn = gettexstring(n);
    char *se = gettexstring(e);
    size_t la = strlen(sa), ln = strlen(sn), le = strlen(se);
    free(name_of_file);
    name_of_file = (char *) xmalloc(la + ln + le + 1);
    memcpy(name_of_file, sa, la);
    memcpy(name_of_file + la, sn, ln);
    memcpy(name_of_file + la + ln, se, le);
    name_of_file[la + ln + le] = 0;
    name_length = (int32_t) (la + ln + le);
    free(sa);
    free(sn);
    free(se);
}

int32_t make_name_string(void)
{
    if (pool_ptr + name_length > pool_size || str_ptr == max_strings || cur_length() > 0)
        return '?';
    make_utf16_name();
    for (int32_t k = 0; k < name_length16; k++)
        append_char(name_of_file16[k]);
    int32_t result = make_string();

    int32_t save_area_delimiter = area_delimiter;
    int32_t save_ext_delimiter = ext_delimiter;
    bool save_name_in_progress = name_in_progress;
    bool save_stop_at_space = stop_at_space;
    name_in_progress = true;
    begin_name();
    stop_at_space = false;
    for (int32_t k = 0; k < name_length16; k++)
        more_name(name_of_file16[k]);
    stop_at_space = save_stop_at_space;
    end_name();
    area_delimiter = save_area_delimiter;
    ext_delimiter = save_ext_delimiter;
    name_in_progress = save_name_in_progress;
    return result;
}

void pack_job_name(const char *ext)
{
    cur_area = EMPTY_STRING;
    cur_ext = maketexstring(ext);
    cur_name = job_name;
    pack_file_name(cur_name, cur_area, cur_ext);
}

void open_log_file(void)
{
    int32_t old = selector;
    if (job_name == 0)
        job_name = maketexstring("texput");
    pack_job_name(".log");
    log_file = ovstub_output_open(name_of_file, 0);
    if (log_file == 0)
        _ov_abort("cannot open log file output \"%s\"", name_of_file);
    texmf_log_name = make_name_string();
    selector = log_only;
    log_opened = true;

    input_stack[input_ptr] = cur_input;
    print_nl_cstr("**");
    int32_t l = input_stack[0].limit;
    if (l >= 0 && buffer[l] == int_par(end_line_char_code))
        l--;
    for (int32_t k = 1; k <= l; k++)
        print(buffer[k]);
    print_ln();
    selector = old + 2;
}
