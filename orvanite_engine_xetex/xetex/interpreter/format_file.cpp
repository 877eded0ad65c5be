/* The format file: the whole interpreter state after an INITEX run (strings,
 * node memory, the equivalents table, the hash, TFM fonts, hyphenation
 * exceptions and the packed trie), written by \dump and read back before any
 * input by every format run. All integers are big-endian; a memory cell is
 * written as its 64-bit value, most significant byte first. The loader
 * checks every count and pointer it reads before using it, so a damaged or
 * truncated file ends the run with a message, never a stray memory access. */
#include "xetex.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "orvanite/xetex_format.hpp"

static const int32_t format_serial = orvanite::kFormatSerial;
static const int32_t hyph_prime = 607;
static const int32_t trie_op_size = 35111;
static const char *const fatal_msg = "fatal format file error";

/* ---------------------------------------------------------------- byte order */

static void swap_items(void *p, size_t item_size, size_t n)
{
    if (item_size == 8) {
        uint64_t *q = (uint64_t *) p;
        for (size_t i = 0; i < n; i++)
            q[i] = __builtin_bswap64(q[i]);
    } else if (item_size == 4) {
        uint32_t *q = (uint32_t *) p;
        for (size_t i = 0; i < n; i++)
            q[i] = __builtin_bswap32(q[i]);
    } else if (item_size == 2) {
        uint16_t *q = (uint16_t *) p;
        for (size_t i = 0; i < n; i++)
            q[i] = __builtin_bswap16(q[i]);
    }
}

/* ---------------------------------------------------------------- writing */

static ov_output_handle fmt_out;
static const char *fmt_out_name;

static void dump_things(void *p, size_t item_size, size_t n)
{
    if (n == 0)
        return;
    swap_items(p, item_size, n);
    size_t written = ovstub_output_write(fmt_out, p, item_size * n);
    swap_items(p, item_size, n);
    if (written != item_size * n)
        _ov_abort("could not write %zu %zu-byte item(s) to %s", n, item_size, fmt_out_name);
}

static void dump_int(int32_t x) { dump_things(&x, 4, 1); }

static void dump_cells(int32_t from, int32_t to, memory_cell *base)
{
    if (to >= from)
        dump_things(&base[from], 8, (size_t) (to - from + 1));
}

/* ---------------------------------------------------------------- reading */

/* The format comes in through a buffer of the loader's own: the many small
 * items (counts, run lengths of the equivalents, hash pairs) are taken from
 * it, and an array too big for it goes from the host straight into its
 * table with one read, so the big tables are filled without a second copy.
 * The buffer is static so that an abort in the middle of a load leaves
 * nothing to free. */
static ov_input_handle fmt_in;
static constexpr size_t fmt_buf_size = (size_t) 1 << 17;
static uint8_t fmt_buf[fmt_buf_size];
static size_t fmt_buf_pos, fmt_buf_end;

[[noreturn]] static void short_fmt(size_t item_size, size_t n)
{
    _ov_abort("could not undump %zu %zu-byte item(s) from %s", n, item_size, TEX_format_default);
}

static void undump_things(void *p, size_t item_size, size_t n)
{
    if (n == 0)
        return;
    size_t want = item_size * n;
    uint8_t *dst = (uint8_t *) p;
    size_t have = fmt_buf_end - fmt_buf_pos;
    if (have >= want) {
        memcpy(dst, fmt_buf + fmt_buf_pos, want);
        fmt_buf_pos += want;
    } else {
        memcpy(dst, fmt_buf + fmt_buf_pos, have);
        dst += have;
        size_t rest = want - have;
        fmt_buf_pos = fmt_buf_end = 0;
        if (rest >= fmt_buf_size / 2) {
            ssize_t got = ovstub_input_read(fmt_in, dst, rest);
            if (got < 0 || (size_t) got != rest)
                short_fmt(item_size, n);
        } else {
            while (fmt_buf_end < rest) {
                ssize_t got = ovstub_input_read_partial(fmt_in, fmt_buf + fmt_buf_end, fmt_buf_size - fmt_buf_end);
                if (got <= 0)
                    short_fmt(item_size, n);
                fmt_buf_end += (size_t) got;
            }
            memcpy(dst, fmt_buf, rest);
            fmt_buf_pos = rest;
        }
    }
    swap_items(p, item_size, n);
}

/* Tables of many megabytes that a load fills at once are backed by huge
 * pages where the system offers them: faulting tens of megabytes in page by
 * page costs more than everything else the load does. Only a hint; memory
 * stays owned by the allocator. */
static void advise_huge_pages(void *p, size_t bytes)
{
#if defined(MADV_HUGEPAGE)
    const size_t huge = (size_t) 2 << 20;
    if (p == nullptr || bytes < 2 * huge)
        return;
    uintptr_t page = (uintptr_t) sysconf(_SC_PAGESIZE);
    uintptr_t from = ((uintptr_t) p + page - 1) & ~(page - 1);
    uintptr_t to = ((uintptr_t) p + bytes) & ~(page - 1);
    if (to > from)
        (void) madvise((void *) from, to - from, MADV_HUGEPAGE);
#else
    (void) p;
    (void) bytes;
#endif
}

/* A range of a table that is about to be written whole (all of the
 * equivalents, the one-word memory and the font words read from the file)
 * has its pages faulted in with one call rather than one trap each. */
static void prefault_for_writing(void *p, size_t bytes)
{
#if defined(MADV_POPULATE_WRITE)
    uintptr_t page = (uintptr_t) sysconf(_SC_PAGESIZE);
    uintptr_t from = ((uintptr_t) p + page - 1) & ~(page - 1);
    uintptr_t to = ((uintptr_t) p + bytes) & ~(page - 1);
    if (p != nullptr && to > from)
        (void) madvise((void *) from, to - from, MADV_POPULATE_WRITE);
#else
    (void) p;
    (void) bytes;
#endif
}

static int32_t undump_int(void)
{
    int32_t x;
    undump_things(&x, 4, 1);
    return x;
}

[[noreturn]] static void bad_fmt(void) { _ov_abort("%s", fatal_msg); }

static int32_t undump_checked(int32_t lo, int32_t hi)
{
    int32_t x = undump_int();
    if (x < lo || x > hi)
        bad_fmt();
    return x;
}

/* An int that must not be negative and must not exceed a capacity. */
static int32_t undump_size(int32_t hi, const char *what)
{
    int32_t x = undump_int();
    if (x < 0)
        bad_fmt();
    if (x > hi)
        _ov_abort("must increase %s", what);
    return x;
}

static void undump_cells(int32_t from, int32_t to, memory_cell *base)
{
    if (to >= from)
        undump_things(&base[from], 8, (size_t) (to - from + 1));
}

/* A table kept from the run before already holds most of what the format
 * gives it, and a forked copy of this process (a snapshot) may still share
 * its pages: storing an equal value would copy a page for nothing. So into
 * a kept table the format's cells go through a comparison. */
static_assert(sizeof(memory_cell) == 8, "a cell is the format's 8 bytes");

static void store_if_changed(memory_cell *at, const memory_cell &value)
{
    if (memcmp(at, &value, sizeof(memory_cell)) != 0)
        *at = value;
}

static void undump_cells_over(int32_t from, int32_t to, memory_cell *base)
{
    memory_cell piece[512];
    for (int32_t k = from; k <= to;) {
        size_t n = (size_t) (to - k + 1) < 512 ? (size_t) (to - k + 1) : 512;
        undump_things(piece, 8, n);
        for (size_t i = 0; i < n; i++)
            store_if_changed(&base[k + (int32_t) i], piece[i]);
        k += (int32_t) n;
    }
}

/* A cell of the equivalents table, and a run of them from the format: into
 * a kept table through the comparison, into a fresh one as they come. */
static void put_eqtb_cell(bool kept, memory_cell *at, const memory_cell &value)
{
    if (kept)
        store_if_changed(at, value);
    else
        *at = value;
}

static void undump_eqtb_cells(bool kept, int32_t from, int32_t to)
{
    if (kept)
        undump_cells_over(from, to, eqtb);
    else
        undump_cells(from, to, eqtb);
}

/* Every item of an int array lies in lo..hi. */
static void check_items(const int32_t *a, int32_t n, int32_t lo, int32_t hi)
{
    for (int32_t i = 0; i < n; i++) {
        if (a[i] < lo || a[i] > hi)
            _ov_abort("item %u (=%ld) of .fmt array at %lx <%ld or >%ld", (unsigned) i, (long) a[i],
                      (unsigned long) (uintptr_t) a, (long) lo, (long) hi);
    }
}

static void check_items_max(const int32_t *a, int32_t n, int32_t hi)
{
    for (int32_t i = 0; i < n; i++) {
        if (a[i] > hi)
            _ov_abort("Item %u (=%ld) of .fmt array at %lx >%ld", (unsigned) i, (long) a[i],
                      (unsigned long) (uintptr_t) a, (long) hi);
    }
}

/* ---------------------------------------------------------------- helpers */

/* Relinks the free blocks of variable-size memory in address order, after
 * merging neighbours, so the dump skips their interiors. */
static void sort_avail(void)
{
    int32_t p, q, r, old_rover;
    p = get_node(0x40000000);
    p = rlink(rover);
    rlink(rover) = max_halfword;
    old_rover = rover;
    while (p != old_rover) {
        if (p < rover) {
            q = p;
            p = rlink(q);
            rlink(q) = rover;
            rover = q;
        } else {
            q = rover;
            while (rlink(q) < p)
                q = rlink(q);
            r = rlink(p);
            rlink(p) = rlink(q);
            rlink(q) = p;
            p = r;
        }
    }
    p = rover;
    while (rlink(p) != max_halfword) {
        llink(rlink(p)) = p;
        p = rlink(p);
    }
    rlink(p) = rover;
    llink(rover) = p;
}

static inline bool same_entry(int32_t j, bool whole)
{
    return whole ? eqtb[j].v == eqtb[j + 1].v : eqtb[j].b32.s1 == eqtb[j + 1].b32.s1;
}

/* Equivalents from first to last in runs: a run of differing entries, then
 * a count of entries equal to the run's last. */
static void dump_eqtb_region(int32_t first_loc, int32_t last, bool whole)
{
    int32_t k = first_loc, j, l;
    do {
        j = k;
        while (j < last && !same_entry(j, whole))
            j++;
        if (j == last) {
            l = last + 1;
        } else {
            j++;
            l = j;
            while (j < last && same_entry(j, whole))
                j++;
        }
        dump_int(l - k);
        dump_cells(k, l - 1, eqtb);
        k = j + 1;
        dump_int(k - l);
    } while (k <= last);
}

/* ---------------------------------------------------------------- store */

void store_fmt_file(void)
{
    int32_t j, k, l, p, q, x;

    if (save_ptr != 0) {
        error_here_with_diagnostic("You can't dump inside a group");
        capture_to_diagnostic(NULL);
        help_lines(1, "`{...\\dump}' is a no-no.");
        if (interaction == error_stop_mode)
            interaction = scroll_mode;
        if (log_opened)
            error();
        history = fatal_error_stop;
        close_files_and_terminate();
        if (stdout_handle != 0)
            ovstub_output_flush(stdout_handle);
        _ov_abort("\\dump inside a group");
    }

    int32_t save_selector = selector;
    selector = new_string;
    print_cstr(" (preloaded format=");
    print(job_name);
    print_char(' ');
    print_int(int_par(year_code));
    print_char('.');
    print_int(int_par(month_code));
    print_char('.');
    print_int(int_par(day_code));
    print_char(')');
    (void) save_selector;
    selector = (interaction == batch_mode) ? log_only : term_and_log;
    str_room(1);
    format_ident = make_string();

    pack_job_name(".fmt");
    fmt_out = ovstub_output_open(name_of_file, 0);
    if (fmt_out == 0)
        _ov_abort("cannot open format output file \"%s\"", name_of_file);
    fmt_out_name = name_of_file;
    print_nl_cstr("Beginning to dump on file ");
    {
        /* The name is printed and dropped again; it is dropped only when it
         * is still the newest string (making it may have made others). */
        int32_t w = make_name_string();
        print(w);
        if (w == str_ptr - 1)
            flush_string();
    }
    print_nl(format_ident);

    /* rows 1 to 11: header and strings */
    {
        const char magic[4] = {'O', 'R', 'V', 'N'};
        if (ovstub_output_write(fmt_out, magic, 4) != 4)
            _ov_abort("could not write %zu %zu-byte item(s) to %s", (size_t) 4, (size_t) 1, fmt_out_name);
    }
    dump_int(format_serial);
    dump_int(hash_high);
    while (pseudo_files != TEX_NULL)
        pseudo_close();
    dump_int(mem_top);
    dump_int(eqtb_size);
    dump_int(hash_prime);
    dump_int(hyph_prime);
    dump_int(pool_ptr);
    dump_int(str_ptr);
    dump_things(str_start, 4, (size_t) (str_ptr - 65535));
    dump_things(str_pool, 2, (size_t) pool_ptr);
    print_ln();
    print_int(str_ptr);
    print_cstr(" strings of total length ");
    print_int(pool_ptr);

    /* rows 12 to 19: node memory */
    sort_avail();
    var_used = 0;
    dump_int(lo_mem_max);
    dump_int(rover);
    for (k = int_val; k <= inter_char_val; k++)
        dump_int(sa_root[k]);
    p = mem_bot;
    q = rover;
    x = 0;
    do {
        dump_cells(p, q + 1, mem);
        x = x + q + 2 - p;
        var_used = var_used + q - p;
        p = q + node_size(q);
        q = rlink(q);
    } while (q != rover);
    var_used = var_used + lo_mem_max - p;
    dyn_used = mem_end + 1 - hi_mem_min;
    dump_cells(p, lo_mem_max, mem);
    x = x + lo_mem_max + 1 - p;
    dump_int(hi_mem_min);
    dump_int(avail);
    dump_cells(hi_mem_min, mem_end, mem);
    x = x + mem_end + 1 - hi_mem_min;
    p = avail;
    while (p != TEX_NULL) {
        dyn_used--;
        p = link(p);
    }
    dump_int(var_used);
    dump_int(dyn_used);
    print_ln();
    print_int(x);
    print_cstr(" memory locations dumped; current usage is ");
    print_int(var_used);
    print_char('&');
    print_int(dyn_used);

    /* rows 20 and 21: equivalents */
    dump_eqtb_region(active_base, int_base - 1, true);
    dump_eqtb_region(int_base, eqtb_size, false);
    if (hash_high > 0)
        dump_cells(eqtb_size + 1, eqtb_size + hash_high, eqtb);

    /* rows 22 to 29: the hash */
    dump_int(par_loc);
    dump_int(write_loc);
    dump_cells(0, prim_size, prim);
    dump_int(hash_used);
    cs_count = frozen_control_sequence - 1 - hash_used + hash_high;
    for (p = hash_base; p <= hash_used; p++) {
        if (text(p) != 0) {
            dump_int(p);
            dump_cells(p, p, hash);
            cs_count++;
        }
    }
    dump_cells(hash_used + 1, undefined_control_sequence - 1, hash);
    if (hash_high > 0)
        dump_cells(eqtb_size + 1, eqtb_size + hash_high, hash);
    dump_int(cs_count);
    print_ln();
    print_int(cs_count);
    print_cstr(" multiletter control sequences");

    /* rows 30 to 33: fonts */
    dump_int(fmem_ptr);
    dump_cells(0, fmem_ptr - 1, font_info);
    dump_int(font_ptr);
    {
        size_t n = (size_t) font_ptr + 1;
        dump_things(font_check, 8, n);
        dump_things(font_size, 4, n);
        dump_things(font_dsize, 4, n);
        dump_things(font_params, 4, n);
        dump_things(hyphen_char, 4, n);
        dump_things(skew_char, 4, n);
        dump_things(font_name, 4, n);
        dump_things(font_area, 4, n);
        dump_things(font_bc, 2, n);
        dump_things(font_ec, 2, n);
        dump_things(char_base, 4, n);
        dump_things(width_base, 4, n);
        dump_things(height_base, 4, n);
        dump_things(depth_base, 4, n);
        dump_things(italic_base, 4, n);
        dump_things(lig_kern_base, 4, n);
        dump_things(kern_base, 4, n);
        dump_things(exten_base, 4, n);
        dump_things(param_base, 4, n);
        dump_things(font_glue, 4, n);
        dump_things(bchar_label, 4, n);
        dump_things(font_bchar, 4, n);
        dump_things(font_false_bchar, 4, n);
    }
    for (k = 0; k <= font_ptr; k++) {
        print_nl_cstr("\\font");
        print_esc(text(font_id_base + k));
        print_char('=');
        if (is_native_font(k) || font_mapping[k] != NULL) {
            print_file_name(font_name[k], EMPTY_STRING, EMPTY_STRING);
            error_here_with_diagnostic("Can't \\dump a format with native fonts or font-mappings");
            capture_to_diagnostic(NULL);
            help_lines(3, "You really, really don't want to do this.", "It won't work, and only confuses me.",
                       "(Load them at runtime, not as part of the format file.)");
            error();
        } else {
            print_file_name(font_name[k], font_area[k], EMPTY_STRING);
        }
        if (font_size[k] != font_dsize[k]) {
            print_cstr(" at ");
            print_scaled(font_size[k]);
            print_cstr("pt");
        }
    }
    print_ln();
    print_int(fmem_ptr - 7);
    print_cstr(" words of font info for ");
    print_int(font_ptr);
    print_cstr(font_ptr == 1 ? " preloaded font" : " preloaded fonts");

    /* rows 34 to 36: hyphenation exceptions */
    dump_int(hyph_count);
    if (hyph_next <= hyph_prime)
        hyph_next = hyph_size;
    dump_int(hyph_next);
    for (k = 0; k <= hyph_size; k++) {
        if (hyph_word[k] != 0) {
            dump_int(k + 65536 * hyph_link[k]);
            dump_int(hyph_word[k]);
            dump_int(hyph_list[k]);
        }
    }
    print_ln();
    print_int(hyph_count);
    print_cstr(hyph_count == 1 ? " hyphenation exception" : " hyphenation exceptions");

    /* rows 37 to 43: the trie */
    if (trie_not_ready)
        init_trie();
    dump_int(trie_max);
    dump_int(hyph_start);
    dump_things(trie_trl, 4, (size_t) trie_max + 1);
    dump_things(trie_tro, 4, (size_t) trie_max + 1);
    dump_things(trie_trc, 2, (size_t) trie_max + 1);
    dump_int(max_hyph_char);
    dump_int(trie_op_ptr);
    dump_things(&hyf_distance[1], 2, (size_t) trie_op_ptr);
    dump_things(&hyf_num[1], 2, (size_t) trie_op_ptr);
    dump_things(&hyf_next[1], 2, (size_t) trie_op_ptr);
    print_nl_cstr("Hyphenation trie of length ");
    print_int(trie_max);
    print_cstr(" has ");
    print_int(trie_op_ptr);
    print_cstr(trie_op_ptr == 1 ? " op" : " ops");
    print_cstr(" out of ");
    print_int(trie_op_size);
    for (k = 255; k >= 0; k--) {
        if (trie_used[k] > 0) {
            print_nl_cstr("  ");
            print_int(trie_used[k]);
            print_cstr(" for language ");
            print_int(k);
            dump_int(k);
            dump_int(trie_used[k]);
        }
    }

    dump_int(666);
    int_par(tracing_stats_code) = 0;
    ovstub_output_close(fmt_out);
    fmt_out = 0;
    (void) j;
    (void) l;
}

/* ---------------------------------------------------------------- load */

void load_fmt_file(void)
{
    int32_t j, k, p, q, x;

    fmt_in = ovstub_input_open(TEX_format_default, OV_INPUT_FORMAT_FORMAT, 0);
    fmt_buf_pos = fmt_buf_end = 0;
    if (fmt_in == 0)
        _ov_abort("cannot open the format file \"%s\"", TEX_format_default);

    {
        char magic[4];
        undump_things(magic, 1, 4);
        if (memcmp(magic, "ORVN", 4) != 0)
            bad_fmt();
    }
    x = undump_int();
    if (x != format_serial)
        _ov_abort("format file \"%s\" is of the wrong version: expected %d, found %d", TEX_format_default,
                  format_serial, x);
    hash_high = undump_checked(0, 2097151);

    if (hash_extra < hash_high)
        hash_extra = hash_high;
    eqtb_top = eqtb_size + hash_extra;
    hash_top = (hash_extra == 0) ? undefined_control_sequence : eqtb_top;
    hash_block = (memory_cell *) xcalloc((size_t) hash_top - 512, sizeof(memory_cell));
    advise_huge_pages(hash_block, ((size_t) hash_top - 512) * sizeof(memory_cell));
    hash = hash_block - 514;
    bool eqtb_kept;
    eqtb = (memory_cell *) cross_pass_take_eqtb((size_t) eqtb_top + 2, sizeof(memory_cell), &eqtb_kept);
    /* A kept table's pages are there already. */
    if (!eqtb_kept) {
        advise_huge_pages(eqtb, ((size_t) eqtb_top + 2) * sizeof(memory_cell));
        prefault_for_writing(eqtb, ((size_t) eqtb_top + 2) * sizeof(memory_cell));
    }
    eqtb[undefined_control_sequence].v = 0;
    eq_type(undefined_control_sequence) = undefined_cs;
    equiv(undefined_control_sequence) = TEX_NULL;
    eq_level(undefined_control_sequence) = level_zero;
    /* The format's own control sequences, the first hash_high cells past
     * the table, are read in below: only those past them start undefined. */
    for (x = eqtb_size + hash_high + 1; x <= eqtb_top; x++)
        put_eqtb_cell(eqtb_kept, &eqtb[x], eqtb[undefined_control_sequence]);
    max_reg_num = 32767;
    max_reg_help_line = "A register number must be between 0 and 32767.";

    if (undump_int() != mem_top)
        bad_fmt();
    cur_list.head = contrib_head;
    cur_list.tail = contrib_head;
    page_tail = page_head;
    mem = (memory_cell *) xcalloc((size_t) mem_top + 2, sizeof(memory_cell));
    advise_huge_pages(mem, ((size_t) mem_top + 2) * sizeof(memory_cell));
    if (undump_int() != eqtb_size)
        bad_fmt();
    if (undump_int() != hash_prime)
        bad_fmt();
    if (undump_int() != hyph_prime)
        bad_fmt();

    /* strings */
    x = undump_int();
    if (x < 0)
        bad_fmt();
    if (x > 40000000 - pool_free)
        _ov_abort("must increase string_pool_size");
    pool_ptr = x;
    if (pool_size < pool_free + pool_ptr)
        pool_size = pool_free + pool_ptr;
    x = undump_int();
    if (x < 0)
        bad_fmt();
    if (x > 2097151 - strings_free)
        _ov_abort("must increase sup_strings");
    if (x < 65536)
        bad_fmt();
    str_ptr = x;
    if (max_strings < strings_free + str_ptr)
        max_strings = strings_free + str_ptr;
    str_start = (int32_t *) xcalloc((size_t) max_strings + 1, sizeof(int32_t));
    str_pool = (uint16_t *) xcalloc((size_t) pool_size + 1, sizeof(uint16_t));
    advise_huge_pages(str_pool, ((size_t) pool_size + 1) * sizeof(uint16_t));
    undump_things(str_start, 4, (size_t) (str_ptr - 65535));
    check_items(str_start, str_ptr - 65535, 0, pool_ptr);
    undump_things(str_pool, 2, (size_t) pool_ptr);
    init_str_ptr = str_ptr;
    init_pool_ptr = pool_ptr;
    reset_string_index();

    /* node memory */
    lo_mem_max = undump_checked(lo_mem_stat_max + 1000, hi_mem_stat_min - 1);
    rover = undump_checked(lo_mem_stat_max + 1, lo_mem_max);
    reset_quick_nodes();
    for (k = int_val; k <= inter_char_val; k++)
        sa_root[k] = undump_checked(TEX_NULL, lo_mem_max);
    p = mem_bot;
    q = rover;
    do {
        if (q + 2 - p <= 0)
            bad_fmt();
        undump_cells(p, q + 1, mem);
        if (node_size(q) <= 0 || (int64_t) q + node_size(q) > lo_mem_max)
            bad_fmt();
        p = q + node_size(q);
        int32_t next_q = rlink(q);
        if (next_q < 0 || next_q > lo_mem_max || (q >= next_q && next_q != rover))
            bad_fmt();
        q = next_q;
    } while (q != rover);
    undump_cells(p, lo_mem_max, mem);
    hi_mem_min = undump_checked(lo_mem_max + 1, hi_mem_stat_min);
    avail = undump_checked(TEX_NULL, mem_top);
    mem_end = mem_top;
    prefault_for_writing(&mem[hi_mem_min], ((size_t) mem_end + 1 - hi_mem_min) * sizeof(memory_cell));
    undump_cells(hi_mem_min, mem_end, mem);
    var_used = undump_int();
    dyn_used = undump_int();

    /* equivalents */
    k = active_base;
    do {
        x = undump_int();
        if (x < 1 || (int64_t) k + x > eqtb_size + 1)
            bad_fmt();
        undump_eqtb_cells(eqtb_kept, k, k + x - 1);
        k = k + x;
        x = undump_int();
        if (x < 0 || (int64_t) k + x > eqtb_size + 1)
            bad_fmt();
        for (j = k; j <= k + x - 1; j++)
            put_eqtb_cell(eqtb_kept, &eqtb[j], eqtb[k - 1]);
        k = k + x;
    } while (k <= eqtb_size);
    if (hash_high > 0)
        undump_eqtb_cells(eqtb_kept, eqtb_size + 1, eqtb_size + hash_high);

    /* the hash */
    par_loc = undump_checked(hash_base, hash_top);
    par_token = cs_token_flag + par_loc;
    write_loc = undump_checked(hash_base, hash_top);
    undump_cells(0, prim_size, prim);
    hash_used = undump_checked(hash_base, frozen_control_sequence);
    p = hash_base - 1;
    do {
        x = undump_int();
        if (x <= p || x > hash_used)
            bad_fmt();
        p = x;
        undump_cells(p, p, hash);
    } while (p != hash_used);
    undump_cells(hash_used + 1, undefined_control_sequence - 1, hash);
    if (hash_high > 0)
        undump_cells(eqtb_size + 1, eqtb_size + hash_high, hash);
    cs_count = undump_int();

    /* fonts */
    x = undump_int();
    if (x < 7)
        bad_fmt();
    if (x > 147483647)
        _ov_abort("must increase font_mem_size");
    fmem_ptr = x;
    if (font_mem_size < fmem_ptr)
        font_mem_size = fmem_ptr;
    font_info = (memory_cell *) xcalloc((size_t) font_mem_size + 1, sizeof(memory_cell));
    advise_huge_pages(font_info, ((size_t) font_mem_size + 1) * sizeof(memory_cell));
    prefault_for_writing(font_info, (size_t) fmem_ptr * sizeof(memory_cell));
    undump_cells(0, fmem_ptr - 1, font_info);
    font_ptr = undump_size(font_max_limit, "font_max");
    allocate_font_arrays();
    {
        size_t n = (size_t) font_ptr + 1;
        int32_t nf = font_ptr + 1;
        undump_things(font_check, 8, n);
        undump_things(font_size, 4, n);
        undump_things(font_dsize, 4, n);
        undump_things(font_params, 4, n);
        check_items(font_params, nf, min_halfword, max_halfword);
        undump_things(hyphen_char, 4, n);
        undump_things(skew_char, 4, n);
        undump_things(font_name, 4, n);
        check_items_max(font_name, nf, str_ptr);
        undump_things(font_area, 4, n);
        check_items_max(font_area, nf, str_ptr);
        undump_things(font_bc, 2, n);
        undump_things(font_ec, 2, n);
        undump_things(char_base, 4, n);
        undump_things(width_base, 4, n);
        undump_things(height_base, 4, n);
        undump_things(depth_base, 4, n);
        undump_things(italic_base, 4, n);
        undump_things(lig_kern_base, 4, n);
        undump_things(kern_base, 4, n);
        undump_things(exten_base, 4, n);
        undump_things(param_base, 4, n);
        undump_things(font_glue, 4, n);
        check_items(font_glue, nf, min_halfword, lo_mem_max);
        undump_things(bchar_label, 4, n);
        check_items(bchar_label, nf, 0, fmem_ptr - 1);
        undump_things(font_bchar, 4, n);
        check_items(font_bchar, nf, 0, 65536);
        undump_things(font_false_bchar, 4, n);
        check_items(font_false_bchar, nf, 0, 65536);
    }
    /* Parameters and character words of each font lie inside font_info. */
    for (k = 0; k <= font_ptr; k++) {
        if (param_base[k] < -1 || (int64_t) param_base[k] + font_params[k] >= fmem_ptr)
            bad_fmt();
        if (font_bc[k] <= font_ec[k] &&
            ((int64_t) char_base[k] + font_bc[k] < 0 || (int64_t) char_base[k] + font_ec[k] >= fmem_ptr))
            bad_fmt();
    }

    /* hyphenation exceptions */
    hyph_count = undump_size(hyph_size, "hyph_size");
    x = undump_int();
    if (x < hyph_prime)
        bad_fmt();
    if (x > hyph_size)
        _ov_abort("must increase hyph_size");
    hyph_next = x;
    j = 0;
    for (k = 1; k <= hyph_count; k++) {
        x = undump_int();
        if (x < 0)
            bad_fmt();
        int32_t link_part = x / 65536;
        j = x - link_part * 65536;
        if (j >= hyph_size || link_part > hyph_size)
            bad_fmt();
        hyph_link[j] = (uint16_t) link_part;
        hyph_word[j] = undump_checked(0, str_ptr);
        hyph_list[j] = undump_checked(min_halfword, max_halfword);
    }
    if (j < hyph_prime - 1)
        j = hyph_prime - 1;
    hyph_next = (j + 1 < hyph_size) ? j + 2 : hyph_prime;

    /* the trie */
    x = undump_size(trie_size, "trie_size");
    trie_max = x;
    hyph_start = undump_checked(0, trie_max);
    if (trie_trl == nullptr)
        trie_trl = (int32_t *) xcalloc((size_t) trie_max + 2, sizeof(int32_t));
    if (trie_tro == nullptr)
        trie_tro = (int32_t *) xcalloc((size_t) trie_max + 2, sizeof(int32_t));
    if (trie_trc == nullptr)
        trie_trc = (uint16_t *) xcalloc((size_t) trie_max + 2, sizeof(uint16_t));
    undump_things(trie_trl, 4, (size_t) trie_max + 1);
    undump_things(trie_tro, 4, (size_t) trie_max + 1);
    undump_things(trie_trc, 2, (size_t) trie_max + 1);
    max_hyph_char = undump_int();
    trie_op_ptr = undump_size(trie_op_size, "TRIE_OP_SIZE");
    undump_things(&hyf_distance[1], 2, (size_t) trie_op_ptr);
    undump_things(&hyf_num[1], 2, (size_t) trie_op_ptr);
    undump_things(&hyf_next[1], 2, (size_t) trie_op_ptr);
    for (k = 0; k <= 255; k++)
        trie_used[k] = 0;
    k = 256;
    j = trie_op_ptr;
    while (j > 0) {
        k = undump_checked(0, k - 1);
        x = undump_checked(1, j);
        trie_used[k] = x;
        j = j - x;
        op_start[k] = j;
    }
    trie_not_ready = false;

    if (undump_int() != 666)
        bad_fmt();
    /* Every link the run will follow, checked in bulk now that all is in. */
    if (!format_structure_is_sound())
        bad_fmt();
    ovstub_input_close(fmt_in);
    fmt_in = 0;
}
