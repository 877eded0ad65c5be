/* Pseudo files for \scantokens: a token list is printed into a string, cut
 * into lines at \newlinechar, and kept in node memory; a new text level then
 * reads those lines like a file, so the tokens are made afresh under the
 * current category codes. Pseudo files nest as a stack of one-word nodes. */
#include "xetex.h"

int32_t pseudo_files = TEX_NULL;

void pseudo_start(void)
{
    scan_general_text();
    int32_t save_selector = selector;
    selector = new_string;
    token_show(temp_head);
    selector = save_selector;
    flush_list(link(temp_head));

    str_room(1);
    int32_t s = make_string();
    /* A sentinel after the text, so that looking one unit past the end is safe. */
    str_pool[pool_ptr] = ' ';

    int32_t l = str_start_of(s);
    int32_t nl = int_par(new_line_char_code);
    int32_t p = get_avail();
    int32_t q = p;
    while (l < pool_ptr) {
        int32_t m = l;
        while (l < pool_ptr && str_pool[l] != nl)
            l++;
        int32_t sz = (l - m + 7) / 4;
        if (sz == 1)
            sz = 2;
        int32_t r = get_node(sz);
        link(q) = r;
        q = r;
        info(q) = sz;
        for (int32_t w = 1; w < sz; w++) {
            memory_cell cell;
            uint16_t units[4] = {' ', ' ', ' ', ' '};
            for (int k = 0; k < 4; k++) {
                if (m < l)
                    units[k] = str_pool[m++];
            }
            cell.b16.s0 = units[0];
            cell.b16.s1 = units[1];
            cell.b16.s2 = units[2];
            cell.b16.s3 = units[3];
            mem[r + w] = cell;
        }
        if (l < pool_ptr && str_pool[l] == nl)
            l++;
    }
    info(p) = link(p);
    link(p) = pseudo_files;
    pseudo_files = p;

    flush_string();

    begin_file_reading();
    line = 0;
    cur_input.limit = cur_input.start;
    cur_input.loc = cur_input.limit + 1;
    if (int_par(tracing_scan_tokens_code) > 0) {
        if (term_offset > max_print_line - 3)
            print_ln();
        else if (term_offset > 0 || file_offset > 0)
            print_char(' ');
        cur_input.name = 19;
        print_cstr("( ");
        open_parens++;
        ovstub_output_flush(stdout_handle);
    } else {
        cur_input.name = 18;
    }
}

bool pseudo_input(void)
{
    last = first;
    int32_t p = info(pseudo_files);
    if (p == TEX_NULL)
        return false;
    info(pseudo_files) = link(p);
    int32_t sz = info(p);
    if (4 * sz - 3 >= buf_size - last) {
        cur_input.loc = first;
        cur_input.limit = last - 1;
        overflow("buffer size", buf_size);
    }
    for (int32_t w = 1; w < sz; w++) {
        memory_cell cell = mem[p + w];
        buffer[last] = cell.b16.s0;
        buffer[last + 1] = cell.b16.s1;
        buffer[last + 2] = cell.b16.s2;
        buffer[last + 3] = cell.b16.s3;
        last += 4;
    }
    if (last >= max_buf_stack)
        max_buf_stack = last + 1;
    while (last > first && buffer[last - 1] == ' ')
        last--;
    free_node(p, sz);
    return true;
}

void pseudo_close(void)
{
    int32_t p = link(pseudo_files);
    int32_t q = info(pseudo_files);
    free_avail(pseudo_files);
    pseudo_files = p;
    while (q != TEX_NULL) {
        p = q;
        q = link(p);
        free_node(p, info(p));
    }
}
