/* The XDV file: the staging buffer through which every byte goes to the host,
 * the preamble, page framing, font definitions, and the postamble written at
 * the end of the run.
 *
 * The buffer holds two halves of 8 KiB. When the half being filled is full
 * the other one is handed to the host, so that the movement optimiser can
 * still patch opcodes written shortly before; at the end of every page all
 * that is left is written through and the handle flushed, so the file on
 * disk always ends right after the last finished page. */
#include "xetex.h"

#include <stdlib.h>
#include <string.h>

// Writes the XDV file, from staging single bytes to closing the finished file and reporting on it.
// All output enters through `dvi_out` or `dvi_bytes`, which call `dvi_swap` at a half boundary,
// and `write_to_host` passes it on. `initialize_shipout_variables` must come first and
// `ensure_xdv_open` before any byte reaches the host; each page is then framed by `xdv_begin_page`
// and `xdv_end_page`, and `finalize_dvi_file` ends the file. The sum `out_offset` + `out_ptr` is
// the current file position, on which the page links, the length check and the final padding
// depend.
unsigned char *out_buf;
// Index of the next free byte in `out_buf`.
int32_t out_ptr;
// Index at which the half being filled ends, either `half_buf` or `dvi_buf_size`; reaching it
// triggers `dvi_swap`.
int32_t out_limit;
// File position of the byte at index 0 of the buffer, so it moves when filling wraps to the front
// and at the end of a page.
int32_t out_offset;
// Number of bytes handed to the host, which lags behind the file position while a page is being
// built.
int32_t out_gone;
ov_output_handle xdv_handle;
str_number xdv_file_name;
// Depth of open pushes on the page; -1 means no page is open, and -2 that the file grew too long
// and must not be continued.
int32_t push_level;

static constexpr int32_t half_buf = dvi_buf_size / 2;
// The fraction `xdv_num` / `xdv_den` gives one scaled point in units of 10^-7 m: 254 cm are 7227
// pt, hence 25400000 over 7227 * 65536 = 473628672.
static constexpr int32_t xdv_num = 25400000;
static constexpr int32_t xdv_den = 473628672;
// Must equal the number of characters in `xdv_comment`, since the preamble writes this length and
// then that many bytes.
static constexpr int32_t xdv_comment_length = 8;
static const char xdv_comment[] = "orvanite";

enum {
    set1 = 128,
    set_rule = 132,
    put_rule = 137,
    bop = 139,
    eop = 140,
    push = 141,
    pop = 142,
    fnt_num_0 = 171,
    fnt1 = 235,
    fnt2 = 236,
    xxx1 = 239,
    xxx4 = 242,
    fnt_def1 = 243,
    fnt_def2 = 244,
    pre = 247,
    post = 248,
    post_post = 249,
    define_native_font = 252,
};

// Written in both the preamble and the postamble, so the setting must not change between the first
// page and the end of the run.
static inline int32_t xdv_id_byte(void) { return semantic_pagination_enabled ? 100 : 7; }

static void write_to_host(const unsigned char *bytes, int32_t count)
{
    if (count <= 0)
        return;
    // A short write ends the run, because every later file position would be wrong.
    if (ovstub_output_write(xdv_handle, bytes, (size_t) count) != (size_t) count)
        _ov_abort("failed to write data to XDV file");
}

void initialize_shipout_variables(void)
{
    // Releasing the old buffer first lets this be called again without a leak.
    free(out_buf);
    out_buf = (unsigned char *) xmalloc((size_t) dvi_buf_size + 1);
    out_limit = dvi_buf_size;
    out_ptr = 0;
    out_offset = 0;
    out_gone = 0;
    down_moves = TEX_NULL;
    right_moves = TEX_NULL;
    push_level = -1;
    xdv_file_name = 0;
    xdv_handle = 0;
    xdv_h = xdv_v = 0;
    xdv_font = 0;
    cur_h = cur_v = 0;
}

void deinitialize_shipout_variables(void)
{
    free(out_buf);
    out_buf = nullptr;
}

static void length_limit_reached(void)
{
    // Must be set before the fatal error, so that `finalize_dvi_file` sees -2 and adds no
    // postamble.
    push_level = -2;
    fatal_error("dvi length exceeds 0x7FFFFFFF");
}

static void dvi_swap(void)
{
    // Added in 64 bits so that the test itself can't overflow. It also protects the 32-bit
    // addition to `out_offset` below, where `out_ptr` equals `dvi_buf_size`.
    if ((int64_t) out_offset + out_ptr > 0x7FFFFFFF)
        length_limit_reached();
    // At the end of the buffer the first half is the older one: it is written out and filling
    // restarts at index 0. At the middle, the second half still holds the older bytes and goes out
    // instead.
    if (out_limit == dvi_buf_size) {
        write_to_host(out_buf, half_buf);
        out_limit = half_buf;
        out_offset += dvi_buf_size;
        out_ptr = 0;
    } else {
        write_to_host(out_buf + half_buf, half_buf);
        out_limit = dvi_buf_size;
    }
    out_gone += half_buf;
}

void dvi_out(int32_t c)
{
    out_buf[out_ptr++] = (unsigned char) c;
    if (out_ptr == out_limit)
        dvi_swap();
}

void dvi_bytes(const unsigned char *bytes, size_t count)
{
    while (count > 0) {
        // There is always room for at least one byte, since a swap follows as soon as the limit is
        // reached; the loop therefore advances on each pass.
        size_t room = (size_t) (out_limit - out_ptr);
        size_t n = count < room ? count : room;
        memcpy(out_buf + out_ptr, bytes, n);
        out_ptr += (int32_t) n;
        bytes += n;
        count -= n;
        if (out_ptr == out_limit)
            dvi_swap();
    }
}

void dvi_two(int32_t s)
{
    dvi_out((s >> 8) & 0xFF);
    dvi_out(s & 0xFF);
}

void dvi_four(int32_t x)
{
    // Unsigned shifts give the same big-endian bytes for negative values too: -1 becomes FF FF FF
    // FF, and 25400000 becomes 01 83 92 C0.
    uint32_t u = (uint32_t) x;
    dvi_out((int32_t) (u >> 24));
    dvi_out((int32_t) ((u >> 16) & 0xFF));
    dvi_out((int32_t) ((u >> 8) & 0xFF));
    dvi_out((int32_t) (u & 0xFF));
}

void dvi_pop(int32_t l)
{
    // Here l must be the position just after a push. If nothing was written since, the push is
    // taken back instead of being paired with a pop. With `out_ptr` at 0 that byte lies before the
    // start of the buffer, so a pop is written.
    if (l == out_offset + out_ptr && out_ptr > 0)
        out_ptr--;
    else
        dvi_out(pop);
}

/* Length of a TFM font's name as written: up to a ':' that is not the name's
 * first character (the rest names a mapping, not the file). */
static int32_t font_name_length_for_def(int32_t f)
{
    int32_t n = font_name[f];
    int32_t l = length(n);
    int32_t b = str_start_of(n);
    // Starting at 1 keeps a leading colon: "cmr10:map" gives 5, while ":abc" gives its full length
    // 4.
    for (int32_t k = 1; k < l; k++)
        if (str_pool[b + k] == ':')
            return k;
    return l;
}

void dvi_font_def(int32_t f)
{
    if (is_native_font(f)) {
        // Native fonts use their own opcode with a four-byte number; `make_font_def` leaves the
        // rest of the definition in `xdv_buffer` and returns its length.
        dvi_out(define_native_font);
        dvi_four(f - 1);
        int32_t l = make_font_def(f);
        dvi_bytes((const unsigned char *) xdv_buffer, (size_t) l);
        return;
    }
    // Font numbers in the file start at 0, so font 256 is written as 255 and still fits one byte;
    // font 257 needs the two-byte form.
    if (f <= 256) {
        dvi_out(fnt_def1);
        dvi_out(f - 1);
    } else {
        dvi_out(fnt_def2);
        dvi_two(f - 1);
    }
    dvi_out(font_check[f].b16.s3);
    dvi_out(font_check[f].b16.s2);
    dvi_out(font_check[f].b16.s1);
    dvi_out(font_check[f].b16.s0);
    dvi_four(font_size[f]);
    dvi_four(font_dsize[f]);
    int32_t a = length(font_area[f]);
    int32_t l = font_name_length_for_def(f);
    // Both lengths come before the two strings, which then follow without separators, area first.
    dvi_out(a);
    dvi_out(l);
    for (int32_t k = 0; k < a; k++)
        dvi_out(str_pool[str_start_of(font_area[f]) + k]);
    for (int32_t k = 0; k < l; k++)
        dvi_out(str_pool[str_start_of(font_name[f]) + k]);
}

void xdv_special_from_pool(pool_pointer b)
{
    int32_t l = pool_ptr - b;
    // A length of 255 still fits the one-byte form; 256 needs `xxx4`. The pool is only read, and
    // resetting `pool_ptr` is left to the caller.
    if (l < 256) {
        dvi_out(xxx1);
        dvi_out(l);
    } else {
        dvi_out(xxx4);
        dvi_four(l);
    }
    for (pool_pointer k = b; k < pool_ptr; k++)
        dvi_out(str_pool[k]);
}

void ensure_xdv_open(void)
{
    // The file name doubles as the mark that the file is open, so later calls return at once.
    if (xdv_file_name != 0)
        return;
    if (job_name == 0)
        open_log_file();
    pack_job_name(output_file_extension);
    xdv_handle = ovstub_output_open(name_of_file, 0);
    if (xdv_handle == 0)
        _ov_abort("cannot open output file \"%s\"", name_of_file);
    xdv_file_name = make_name_string();
}

static void write_preamble(void)
{
    dvi_out(pre);
    dvi_out(xdv_id_byte());
    dvi_four(xdv_num);
    dvi_four(xdv_den);
    // Has to run before the magnification is read, as it may replace an unusable value.
    prepare_mag();
    dvi_four(int_par(mag_code));
    dvi_out(xdv_comment_length);
    for (int k = 0; k < xdv_comment_length; k++)
        dvi_out((unsigned char) xdv_comment[k]);
}

/* The page-size special that the converter reads to size the PDF page. */
static void write_page_size_special(void)
{
    int32_t save_selector = selector;
    selector = new_string;
    pool_pointer b = pool_ptr;
    print_cstr("pdf:pagesize ");
    // Both sizes must be positive; otherwise "default" is sent. A 400pt by 600pt page gives
    // "pdf:pagesize width 400.0pt height 600.0pt".
    if (dimen_par(pdf_page_width_code) > 0 && dimen_par(pdf_page_height_code) > 0) {
        print_cstr("width");
        print_char(' ');
        print_scaled(dimen_par(pdf_page_width_code));
        print_cstr("pt");
        print_char(' ');
        print_cstr("height");
        print_char(' ');
        print_scaled(dimen_par(pdf_page_height_code));
        print_cstr("pt");
    } else {
        print_cstr("default");
    }
    selector = save_selector;
    xdv_special_from_pool(b);
    pool_ptr = b;
}

void xdv_begin_page(void)
{
    if (total_pages == 0)
        write_preamble();
    // Taken after the preamble and before `bop`, so it points at the opcode itself: the preamble
    // fills bytes 0 to 22, and the first page starts at 23.
    int32_t page_loc = out_offset + out_ptr;
    dvi_out(bop);
    for (int k = 0; k <= 9; k++)
        dvi_four(count(k));
    // The previous page's position must be written before `last_bop` is replaced; this chains the
    // pages backwards.
    dvi_four(last_bop);
    last_bop = page_loc;
    write_page_size_special();
}

void xdv_end_page(void)
{
    dvi_out(eop);
    total_pages++;
    push_level = -1;
    // If filling has wrapped to the first half, the second half holds older bytes that are still
    // unwritten and must go out first.
    if (out_limit == half_buf) {
        write_to_host(out_buf + half_buf, half_buf);
        out_gone += half_buf;
    }
    write_to_host(out_buf, out_ptr);
    // The next page starts at index 0 again, so the bytes used so far move into the offset and
    // file positions run on unbroken.
    out_offset += out_ptr;
    out_gone += out_ptr;
    out_ptr = 0;
    out_limit = dvi_buf_size;
    ovstub_output_flush(xdv_handle);
}

void finalize_dvi_file(void)
{
    // Closes a page left open when the run stopped early: level 2 yields two pops and an `eop`,
    // and the page is counted.
    while (push_level > -1) {
        if (push_level > 0) {
            dvi_out(pop);
        } else {
            dvi_out(eop);
            total_pages++;
        }
        push_level--;
    }
    if (total_pages == 0) {
        print_nl_cstr("No pages of output.");
        return;
    }
    if (push_level == -2)
        return;

    dvi_out(post);
    dvi_four(last_bop);
    // `post` and its four-byte pointer have just been written, so five bytes back is the position
    // of `post`, which the trailer after `post_post` must give.
    last_bop = out_offset + out_ptr - 5;
    dvi_four(xdv_num);
    dvi_four(xdv_den);
    prepare_mag();
    dvi_four(int_par(mag_code));
    dvi_four(max_v);
    dvi_four(max_h);
    dvi_two(max_push);
    // The field has two bytes, so the count wraps: 65536 pages are written as 0.
    dvi_two(total_pages & 0xFFFF);
    for (int32_t f = font_ptr; f > 0; f--)
        if (font_used[f])
            dvi_font_def(f);
    dvi_out(post_post);
    dvi_four(last_bop);
    dvi_out(xdv_id_byte());
    // Writes four to seven filler bytes so that the file length is a multiple of four: a remainder
    // of 1 gives 7, a remainder of 0 gives 4.
    int32_t k = 4 + (4 - (int32_t) (((int64_t) out_offset + out_ptr) % 4)) % 4;
    while (k > 0) {
        dvi_out(223);
        k--;
    }

    if (out_limit == half_buf)
        write_to_host(out_buf + half_buf, half_buf);
    // `dvi_swap` tests the length only at half boundaries, so the bytes added since the last one
    // are checked here.
    if ((int64_t) out_offset + out_ptr > 0x7FFFFFFF) {
        push_level = -2;
        fatal_error("dvi length exceeds 0x7FFFFFFF");
    }
    // Neither counter is changed by this last write, so their sum still gives the file length for
    // the closing message.
    if (out_ptr > 0)
        write_to_host(out_buf, out_ptr);

    int status = ovstub_output_close(xdv_handle);
    xdv_handle = 0;
    if (status != 0) {
        // The low eight bits of the close status are taken as the system error number.
        int e = status & 0xFF;
        print_nl_cstr("Error ");
        print_int(e);
        print_cstr(" (");
        print_cstr(strerror(e));
        print_cstr(") generating output;");
        print_nl_cstr("file ");
        print(xdv_file_name);
        print_cstr(" may not be valid.");
    } else {
        print_nl_cstr("Output written on ");
        print(xdv_file_name);
        print_cstr(" (");
        print_int(total_pages);
        print_cstr(total_pages == 1 ? " page" : " pages");
        print_cstr(", ");
        print_int(out_offset + out_ptr);
        print_cstr(" bytes).");
    }
}
