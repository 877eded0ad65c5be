/* Text input files: opening through the host with byte-order-mark detection,
 * decoding UTF-8, UTF-16 and raw bytes (other code pages through ICU),
 * optional NFC/NFD normalisation of each line through TECkit, reading one
 * line into the line buffer, \openin/\closein, and `start_input`, which
 * opens a TeX source as a new text level. There is no real terminal: the
 * only terminal level is the synthetic empty line at the stack's bottom. */
#include "xetex.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <teckit/TECkit_Engine.h>
#include <unicode/ucnv.h>

// Opens text files through the host, turns their bytes into code points and puts one line at a
// time into buffer between first and last. u_open_in makes a record for the handle and settles its
// encoding; input_line decodes through get_uni_c, or a whole line through ICU, and
// apply_normalization may rewrite the result. open_or_close_in drives this for the numbered read
// streams, start_input for source levels. Both pack name_of_file before opening and split the
// opened name again afterwards. A record stays listed in open_records until u_close or
// release_stale_input_files frees it.
unicode_file *read_file[16];
unsigned char read_open[17];
char *name_of_file = nullptr;
int32_t name_length = 0;
uint16_t *name_of_file16 = nullptr;
int32_t name_length16 = 0;
// A copy of name_of_file made at each successful open; it is owned here and freed when the next
// one replaces it.
char *name_of_input_file = nullptr;
char abspath_of_input_file[4096];

/* Process-lifetime scratch: bytes of an ICU-decoded line, code points of a
 * line awaiting normalisation, and the two normalisers (NFC, NFD). */
static unsigned char *byte_buffer = nullptr;
static uint32_t *utf32_buffer = nullptr;
static TECkit_Converter normalizers[2] = {nullptr, nullptr};
static int32_t name16_capacity = 0;

/* Every open record, so that a run that was aborted (and skipped its
 * clean-up) does not leave handles and records behind for the next one. */
static unicode_file **open_records = nullptr;
static size_t open_record_count = 0;
static size_t open_record_capacity = 0;

static void register_record(unicode_file *f)
{
    if (open_record_count == open_record_capacity) {
        size_t cap = open_record_capacity ? 2 * open_record_capacity : 32;
        unicode_file **grown = (unicode_file **) realloc(open_records, cap * sizeof(unicode_file *));
        if (grown == nullptr)
            _ov_abort("out of memory tracking input files");
        open_records = grown;
        open_record_capacity = cap;
    }
    open_records[open_record_count++] = f;
}

static void unregister_record(unicode_file *f)
{
    for (size_t k = 0; k < open_record_count; k++) {
        if (open_records[k] == f) {
            // The last entry fills the gap, so the table's order changes. A record that is not
            // listed leaves the table untouched.
            open_records[k] = open_records[--open_record_count];
            return;
        }
    }
}

// Frees the records themselves, so pointers still held elsewhere, as in read_file or input_file,
// must not be used after this call. When the run before closed its files, the table is empty and
// nothing happens.
void release_stale_input_files(void)
{
    while (open_record_count > 0) {
        unicode_file *f = open_records[--open_record_count];
        if (f->encoding_mode == ICUMAPPING && f->conversion_data != nullptr)
            ucnv_close((UConverter *) f->conversion_data);
        free(f);
    }
}

// Indexed by the first byte of a sequence; the entry is the number of bytes that follow it.
static const int bytes_from_utf8[256] = {
#define R16(x) x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x
    R16(0), R16(0), R16(0), R16(0), R16(0), R16(0), R16(0), R16(0), R16(0), R16(0), R16(0),
    R16(0), R16(1), R16(1), R16(2), 3,      3,      3,      3,      3,      3,      3,
    3,      4,      4,      4,      4,      5,      5,      5,      5,
#undef R16
};
// What the tag bits of a sequence add up to when its bytes are summed with shifts of six, indexed
// by the number of following bytes. For one following byte: (0xC0 << 6) + 0x80 = 0x3080.
static const uint32_t offsets_from_utf8[6] = {0x00000000UL, 0x00003080UL, 0x000E2080UL,
                                              0x03C82080UL, 0xFA082080UL, 0x82082080UL};

void bad_utf8_warning(void)
{
    /* The warning starts a line of the transcript; the line breaks around
     * it are the transcript's, not part of the warning's text. */
    begin_diagnostic();
    print_nl_cstr("");
    diagnostic_begin_capture_warning_here();
    print_cstr("Invalid UTF-8 byte or sequence");
    if (cur_input.name == 0) {
        print_cstr(" in terminal input");
    } else {
        print_cstr(" at line ");
        print_int(line);
    }
    print_cstr(" replaced by U+FFFD.");
    capture_to_diagnostic(nullptr);
    end_diagnostic(false);
}

int32_t get_input_normalization_state(void)
{
    // The state may be asked for before eqtb exists; 0 then means no normalisation.
    if (eqtb == nullptr)
        return 0;
    return int_par(XeTeX_input_normalization_code);
}

ov_input_handle ov_xetex_open_input(int format)
{
    ov_input_handle h;
    // The primary input has a host call of its own that takes no name; other files are found by
    // name_of_file.
    if (format == OV_INPUT_FORMAT_TEX_AS_NAMED) {
        h = ovstub_input_open_primary();
    } else {
        if (name_of_file != nullptr && name_of_file[0] == '|') {
            /* A pipe would run an outside command chosen by the document. */
            print_nl_cstr("Warning: ");
            diagnostic_begin_capture_warning_here();
            print_cstr("piped inputs from external commands are not implemented in Orvanite");
            capture_to_diagnostic(nullptr);
            return 0;
        }
        h = ovstub_input_open(name_of_file ? name_of_file : "", format, 0);
    }
    if (h == 0)
        return 0;
    // A result below 1 counts as no path. The last byte is forced to zero so that the buffer ends
    // as a C string however long the path was.
    ssize_t n = ovstub_get_last_input_abspath(abspath_of_input_file, sizeof abspath_of_input_file);
    if (n < 1)
        abspath_of_input_file[0] = 0;
    abspath_of_input_file[sizeof abspath_of_input_file - 1] = 0;
    name_length = name_of_file ? (int32_t) strlen(name_of_file) : 0;
    free(name_of_input_file);
    name_of_input_file = xstrdup(name_of_file ? name_of_file : "");
    return h;
}

// Opens name_of_file and gives *f a new record, to be released with u_close. When the open fails
// it returns false and leaves *f as it was. The encoding argument is a string number and matters
// for ICUMAPPING alone.
bool u_open_in(unicode_file **f, int format, int mode, int encoding)
{
    ov_input_handle h = ov_xetex_open_input(format);
    if (h == 0)
        return false;
    unicode_file *r = (unicode_file *) xmalloc(sizeof(unicode_file));
    r->handle = h;
    r->saved_char = -1;
    r->skip_next_lf = 0;
    r->encoding_mode = 0;
    r->conversion_data = nullptr;
    register_record(r);
    *f = r;

    // A recognised byte-order mark stays consumed; in the other cases the file is rewound so that
    // the probed bytes are read as text. With a mode other than AUTO no mark is skipped here.
    if (mode == AUTO) {
        int b1 = ovstub_input_getc(h);
        int b2 = ovstub_input_getc(h);
        if (b1 == 0xFE && b2 == 0xFF) {
            mode = UTF16_BE;
        } else if (b1 == 0xFF && b2 == 0xFE) {
            mode = UTF16_LE;
        } else if (b1 == 0 && b2 != 0 && b2 != -1) {
            // There is no mark, but a zero byte beside a non-zero one suggests an ASCII character
            // in UTF-16: 00 5C is a backslash in big-endian order, 5C 00 in little-endian.
            mode = UTF16_BE;
            ovstub_input_seek(h, 0, SEEK_SET);
        } else if (b1 != 0 && b1 != -1 && b2 == 0) {
            mode = UTF16_LE;
            ovstub_input_seek(h, 0, SEEK_SET);
        } else if (b1 == 0xEF && b2 == 0xBB) {
            int b3 = ovstub_input_getc(h);
            mode = UTF8;
            if (b3 != 0xBF)
                ovstub_input_seek(h, 0, SEEK_SET);
        } else {
            // An empty file, where both reads give -1, lands here too.
            mode = UTF8;
            ovstub_input_seek(h, 0, SEEK_SET);
        }
    }
    set_input_file_encoding(r, mode, encoding);
    return true;
}

void set_input_file_encoding(unicode_file *f, int32_t mode, int32_t encoding)
{
    if (f == nullptr)
        return;
    // The record owns its converter, so a former one has to be closed before the new mode replaces
    // it.
    if (f->encoding_mode == ICUMAPPING && f->conversion_data != nullptr)
        ucnv_close((UConverter *) f->conversion_data);
    f->conversion_data = nullptr;

    switch (mode) {
    case UTF8:
    case UTF16_BE:
    case UTF16_LE:
    case RAW: f->encoding_mode = (uint16_t) mode; break;
    case ICUMAPPING: {
        char *name = gettexstring(encoding);
        UErrorCode err = U_ZERO_ERROR;
        UConverter *cnv = ucnv_open(name, &err);
        if (cnv == nullptr || U_FAILURE(err)) {
            if (cnv != nullptr)
                ucnv_close(cnv);
            begin_diagnostic();
            print_nl_cstr("Error ");
            print_int(err);
            print_cstr(" creating Unicode converter for `");
            print_cstr(name);
            print_cstr("'; reading as raw bytes");
            end_diagnostic(true);
            // The file stays readable: without a converter, each byte becomes one character.
            f->encoding_mode = RAW;
        } else {
            f->encoding_mode = ICUMAPPING;
            f->conversion_data = cnv;
        }
        free(name);
        break;
    }
    default: break;
    }
}

// Here name_of_file holds the name of an encoding, not of a file. The built-in names are compared
// without regard to case. Another name is tried on ICU and, if known there, comes back in *info as
// a string number that set_input_file_encoding can open again; otherwise *info is 0.
int32_t get_encoding_mode_and_info(int32_t *info)
{
    *info = 0;
    const char *n = name_of_file ? name_of_file : "";
    if (strcasecmp(n, "auto") == 0)
        return AUTO;
    if (strcasecmp(n, "utf8") == 0)
        return UTF8;
    if (strcasecmp(n, "utf16") == 0 || strcasecmp(n, "utf16le") == 0)
        return UTF16_LE;
    if (strcasecmp(n, "utf16be") == 0)
        return UTF16_BE;
    if (strcasecmp(n, "bytes") == 0)
        return RAW;
    UErrorCode err = U_ZERO_ERROR;
    UConverter *cnv = ucnv_open(n, &err);
    if (cnv == nullptr || U_FAILURE(err)) {
        if (cnv != nullptr)
            ucnv_close(cnv);
        begin_diagnostic();
        print_nl_cstr("Unknown encoding `");
        print_cstr(n);
        print_cstr("'; reading as raw bytes");
        end_diagnostic(true);
        return RAW;
    }
    // This converter was opened to test the name. Each file gets its own later, because a
    // converter carries decoding state.
    ucnv_close(cnv);
    *info = maketexstring(n);
    return ICUMAPPING;
}

// Returns the next code point, or -1 at the end of the file. Malformed UTF-8 and unpaired
// surrogates yield U+FFFD so that reading can go on, with a warning for UTF-8 alone. Files in
// ICUMAPPING mode must not come here, as the default case aborts; input_line converts them a line
// at a time.
int64_t get_uni_c(unicode_file *f)
{
    // A UTF-16 unit that the previous call read too far goes out first.
    if (f->saved_char != -1) {
        int64_t c = f->saved_char;
        f->saved_char = -1;
        return c;
    }
    ov_input_handle h = f->handle;
    switch (f->encoding_mode) {
    case UTF8: {
        int b = ovstub_input_getc(h);
        if (b == -1)
            return -1;
        uint32_t c = (uint32_t) b;
        int extra = bytes_from_utf8[c];
        if (extra == 0)
            return c;
        // Five-byte and six-byte forms lie outside Unicode. So far the first byte alone has been
        // consumed, so the bytes after it are decoded on their own.
        if (extra > 3) {
            bad_utf8_warning();
            return 0xFFFD;
        }
        for (int k = 0; k < extra; k++) {
            int nb = ovstub_input_getc(h);
            if (nb < 0x80 || nb > 0xBF) {
                // The byte that breaks the sequence may begin the next character, so it goes back:
                // C3 41 gives U+FFFD and then A. At the end of the file there is nothing to give
                // back.
                if (nb != -1)
                    ovstub_input_ungetc(h, nb);
                bad_utf8_warning();
                return 0xFFFD;
            }
            c = (c << 6) + (uint32_t) nb;
        }
        // Takes the tag bits out again. For C3 A9, (0xC3 << 6) + 0xA9 = 0x3169, and less 0x3080
        // that is 0xE9.
        c -= offsets_from_utf8[extra];
        // Four bytes can reach past the last code point: F4 90 80 80 comes to exactly 0x110000.
        if (c >= 0x110000) {
            bad_utf8_warning();
            return 0xFFFD;
        }
        return c;
    }
    case UTF16_BE:
    case UTF16_LE: {
        bool be = f->encoding_mode == UTF16_BE;
        int a = ovstub_input_getc(h);
        if (a == -1)
            return -1;
        int b = ovstub_input_getc(h);
        // An odd byte at the end of the file is completed with zero.
        if (b == -1)
            b = 0;
        uint32_t u = be ? ((uint32_t) a << 8 | (uint32_t) b) : ((uint32_t) b << 8 | (uint32_t) a);
        if (u >= 0xD800 && u <= 0xDBFF) {
            int a2 = ovstub_input_getc(h);
            if (a2 == -1)
                return 0xFFFD;
            int b2 = ovstub_input_getc(h);
            if (b2 == -1)
                b2 = 0;
            uint32_t lo = be ? ((uint32_t) a2 << 8 | (uint32_t) b2) : ((uint32_t) b2 << 8 | (uint32_t) a2);
            // The pair D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            if (lo >= 0xDC00 && lo <= 0xDFFF)
                return 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            // The second unit does not complete the pair, so it is kept for the next call: D83D
            // 0041 gives U+FFFD and then A.
            f->saved_char = lo;
            return 0xFFFD;
        }
        if (u >= 0xDC00 && u <= 0xDFFF)
            return 0xFFFD;
        return u;
    }
    case RAW: return ovstub_input_getc(h);
    default: _ov_abort("internal error; file input mode=%d", f->encoding_mode);
    }
}

// Prints the report and nothing more; the text is discarded because input_line then returns false,
// the same answer as at the end of the file.
void conversion_error(int code)
{
    begin_diagnostic();
    print_nl_cstr("Unicode conversion failed (ICU error code = ");
    print_int(code);
    print_cstr(") discarding any remaining text");
    end_diagnostic(true);
}

// Normalises length code points from text into buffer, starting at first, and sets last behind the
// result. Form 1 is NFC, another value NFD. TECkit counts in bytes, hence the factors of 4. Both
// sides are little-endian UTF-32, so the integers of text and buffer must have that byte order in
// memory.
void apply_normalization(const uint32_t *text, int32_t length, int form)
{
    int idx = form == 1 ? 0 : 1;
    TECkit_Converter *cnv = &normalizers[idx];
    // A converter is made when its form is first needed and then kept for later lines and runs.
    if (*cnv == nullptr) {
        TECkit_Status st = TECkit_CreateConverter(nullptr, 0, 1, kForm_UTF32LE,
                                                  (UInt16) (kForm_UTF32LE | (form == 1 ? kForm_NFC : kForm_NFD)), cnv);
        if (st != kStatus_NoError)
            _ov_abort("failed to create normalizer: error code = %d", (int) st);
    }
    UInt32 in_used = 0, out_used = 0;
    TECkit_Status st = TECkit_ConvertBuffer(*cnv, (const Byte *) text, (UInt32) length * 4, &in_used,
                                            (Byte *) &buffer[first], (UInt32) (buf_size - first) * 4, &out_used, 1);
    // Clears what this line left in the converter, which the next line will use again.
    TECkit_ResetConverter(*cnv);
    if (st != kStatus_NoError)
        _ov_abort("unable to read an entire line (buf_size=%u)", (unsigned) buf_size);
    last = first + (int32_t) (out_used / 4);
}

static void ensure_scratch(void)
{
    // Both buffers are sized by buf_size at the first call and not resized, so buf_size must not
    // grow afterwards.
    if (byte_buffer == nullptr) {
        byte_buffer = (unsigned char *) malloc((size_t) buf_size + 1);
        utf32_buffer = (uint32_t *) malloc(sizeof(uint32_t) * (size_t) buf_size);
        if (byte_buffer == nullptr || utf32_buffer == nullptr)
            _ov_abort("out of memory for the line buffers");
    }
}

// Reads one line into buffer from first on, without its line end. It returns false, with last
// equal to first, when the file has no more text or ICU conversion fails. A final line that lacks
// a line end still counts as a line, since the end of the file is tested on the first character.
bool input_line(unicode_file *f)
{
    if (f == nullptr || f->handle == 0)
        _ov_abort("reads from synthetic \"terminal\" file #0 should never happen");
    ensure_scratch();
    int norm = get_input_normalization_state();
    bool normalizing = norm == 1 || norm == 2;
    ov_input_handle h = f->handle;
    last = first;

    if (f->encoding_mode == ICUMAPPING) {
        int32_t n = 0;
        int b = ovstub_input_getc(h);
        // Either LF or CR ends a line. After CR this flag is set, so that the LF of a CR LF pair,
        // which the next call reads first, does not count as an empty line.
        if (f->skip_next_lf) {
            f->skip_next_lf = 0;
            if (b == '\n')
                b = ovstub_input_getc(h);
        }
        if (b == -1)
            return false;
        while (b != -1 && b != '\n' && b != '\r' && n < buf_size) {
            byte_buffer[n++] = (unsigned char) b;
            b = ovstub_input_getc(h);
        }
        // The loop also stops when byte_buffer is full; a byte that is no line end then means that
        // the line did not fit.
        if (b != -1 && b != '\n' && b != '\r')
            _ov_abort("unable to read an entire line (buf_size=%u)", (unsigned) buf_size);
        if (b == '\r')
            f->skip_next_lf = 1;
        UErrorCode err = U_ZERO_ERROR;
        UConverter *cnv = (UConverter *) f->conversion_data;
        // Without normalisation ICU writes straight into buffer. Otherwise the text goes to
        // utf32_buffer, because apply_normalization fills buffer itself. Capacity and result are
        // in bytes, four to a code point.
        char *target = normalizing ? (char *) utf32_buffer : (char *) &buffer[first];
        int32_t cap = normalizing ? buf_size * 4 : (buf_size - first) * 4;
        int32_t bytes =
            ucnv_toAlgorithmic(UCNV_UTF32_LittleEndian, cnv, target, cap, (const char *) byte_buffer, n, &err);
        if (U_FAILURE(err)) {
            conversion_error((int) err);
            return false;
        }
        if (normalizing)
            apply_normalization(utf32_buffer, bytes / 4, norm);
        else
            last = first + bytes / 4;
    } else {
        int64_t c = get_uni_c(f);
        if (f->skip_next_lf) {
            f->skip_next_lf = 0;
            if (c == '\n')
                c = get_uni_c(f);
        }
        if (c == -1)
            return false;
        int32_t n = 0;
        if (normalizing) {
            while (c != -1 && c != '\n' && c != '\r' && n < buf_size) {
                utf32_buffer[n++] = (uint32_t) c;
                c = get_uni_c(f);
            }
        } else {
            while (c != -1 && c != '\n' && c != '\r' && last < buf_size) {
                buffer[last++] = (int32_t) c;
                c = get_uni_c(f);
            }
        }
        if (c != -1 && c != '\n' && c != '\r')
            _ov_abort("unable to read an entire line (buf_size=%u)", (unsigned) buf_size);
        if (c == '\r')
            f->skip_next_lf = 1;
        if (normalizing)
            apply_normalization(utf32_buffer, n, norm);
    }

    buffer[last] = ' ';
    // The high-water mark is taken before trailing blanks are dropped, so it covers the line as
    // read.
    if (last >= max_buf_stack)
        max_buf_stack = last;
    // Tabs are kept. A line of spaces alone ends with last equal to first but still returns true,
    // which tells it apart from the end of the file.
    while (last > first && (buffer[last - 1] == ' ' || buffer[last - 1] == '\r' || buffer[last - 1] == '\n'))
        last--;
    return true;
}

void u_close(unicode_file *f)
{
    if (f == nullptr || f->handle == 0)
        return;
    // The record leaves the table before it is freed; otherwise release_stale_input_files would
    // free it a second time.
    unregister_record(f);
    ovstub_input_close(f->handle);
    if (f->encoding_mode == ICUMAPPING && f->conversion_data != nullptr)
        ucnv_close((UConverter *) f->conversion_data);
    free(f);
}

/* One UTF-8 sequence from p (not validated); false when the text ends
 * inside it. Sequences longer than four bytes decode to U+FFFD. */
static bool next_utf8(const unsigned char *&p, const unsigned char *end, uint32_t &out)
{
    uint32_t c = *p++;
    int extra = bytes_from_utf8[c];
    for (int k = 0; k < extra; k++) {
        // A zero byte ends the text just as reaching end does.
        if (p >= end || *p == 0)
            return false;
        c = (c << 6) + *p++;
    }
    c -= offsets_from_utf8[extra];
    out = c > 0x10FFFF ? 0xFFFD : c;
    return true;
}

void make_utf16_name(void)
{
    // One unit per byte is enough room, as a surrogate pair comes from a sequence longer than two
    // bytes. name_length must be the byte length of name_of_file by now.
    int32_t need = name_length + 10;
    if (name_of_file16 == nullptr || name16_capacity < need) {
        free(name_of_file16);
        name_of_file16 = (uint16_t *) xmalloc(sizeof(uint16_t) * (size_t) need);
        name16_capacity = need;
    }
    const unsigned char *s = (const unsigned char *) (name_of_file ? name_of_file : "");
    const unsigned char *end = s + name_length;
    int32_t n = 0;
    uint32_t c;
    while (s < end && next_utf8(s, end, c)) {
        if (c > 0xFFFF) {
            c -= 0x10000;
            name_of_file16[n++] = (uint16_t) (0xD800 + (c >> 10));
            name_of_file16[n++] = (uint16_t) (0xDC00 + (c & 0x3FF));
        } else {
            name_of_file16[n++] = (uint16_t) c;
        }
    }
    name_length16 = n;
}

/* Split the UTF-16 name just opened into area, name and extension again,
 * without quote or space rules. */
static void reparse_opened_name(void)
{
    make_utf16_name();
    name_in_progress = true;
    begin_name();
    // Spaces belong to the opened name, so stopping at a space is switched off for this pass and
    // put back for later scans.
    bool save_stop_at_space = stop_at_space;
    stop_at_space = false;
    int32_t k = 0;
    while (k < name_length16 && more_name(name_of_file16[k]))
        k++;
    stop_at_space = save_stop_at_space;
    end_name();
    name_in_progress = false;
}

void open_or_close_in(void)
{
    // cur_chr is copied now, and cur_val right after its scan, because further scanning overwrites
    // them. A c of 0 closes the stream; another value opens it.
    unsigned char c = (unsigned char) cur_chr;
    scan_four_bit_int();
    int32_t n = cur_val;
    // An open stream is closed in both cases, so a failed open leaves it closed rather than still
    // on its former file.
    if (read_open[n] != closed) {
        u_close(read_file[n]);
        read_file[n] = nullptr;
        read_open[n] = closed;
    }
    if (c != 0) {
        scan_optional_equals();
        scan_file_name();
        pack_file_name(cur_name, cur_area, cur_ext);
        if (!refuse_line_break_name() &&
            u_open_in(&read_file[n], OV_INPUT_FORMAT_TEX, int_par(XeTeX_default_input_mode_code),
                      int_par(XeTeX_default_input_encoding_code))) {
            reparse_opened_name();
            read_open[n] = just_open;
        }
    }
}

/* Append the code points of a UTF-8 primary name to the pool as the name
 * being collected, marking area and extension. */
static void collect_primary_name(const char *primary)
{
    size_t blen = strlen(primary);
    // Two units per byte is an upper bound for the UTF-16 form, so this one check covers the whole
    // name.
    if ((size_t) pool_ptr + 2 * blen >= (size_t) pool_size)
        _ov_abort("string pool overflow [%i bytes]", (int) pool_size);
    begin_name();
    bool save_stop_at_space = stop_at_space;
    stop_at_space = false;
    const unsigned char *p = (const unsigned char *) primary;
    const unsigned char *end = p + blen;
    uint32_t c;
    while (p < end && next_utf8(p, end, c))
        more_name((UnicodeScalar) c);
    stop_at_space = save_stop_at_space;
    end_name();
    name_in_progress = false;
}

void start_input(const char *primary_input_name)
{
    int format = OV_INPUT_FORMAT_TEX;
    if (primary_input_name != nullptr) {
        format = OV_INPUT_FORMAT_TEX_AS_NAMED;
        collect_primary_name(primary_input_name);
    } else {
        scan_file_name();
    }
    pack_file_name(cur_name, cur_area, cur_ext);
    if (refuse_line_break_name()) {
        if (primary_input_name != nullptr)
            _ov_abort("the name of the primary input file holds a line break");
        return;
    }

    // The level is pushed before the open because the record goes into the input_file slot that
    // the new cur_input.index selects.
    begin_file_reading();
    if (!u_open_in(&input_file[cur_input.index], format, int_par(XeTeX_default_input_mode_code),
                   int_par(XeTeX_default_input_encoding_code))) {
        /* The level was pushed for a file that does not exist: take it off
         * again so the clean-up does not close a record that was never made. */
        input_file[cur_input.index] = nullptr;
        _ov_abort("failed to open input file \"%s\"", name_of_file ? name_of_file : "");
    }

    // From here on cur_name, cur_area and cur_ext describe the name that was opened; job_name and
    // the trace below are taken from them.
    reparse_opened_name();
    cur_input.name = make_name_string();
    source_filename_stack[in_open] = cur_input.name;
    full_source_filename_stack[in_open] = maketexstring(name_of_input_file);

    // The first file opened names the job, and job_name has to be set before the log file is
    // opened.
    if (job_name == 0) {
        job_name = cur_name;
        open_log_file();
    }

    int32_t full = full_source_filename_stack[in_open];
    // A number below 65536 has no entry in str_start to measure, so it counts as length 0.
    int32_t full_len = full >= 65536 ? length(full) : 0;
    // Avoids breaking the name across lines: with max_print_line 79, term_offset 40 and a name of
    // 38 units, 78 > 77 starts a new line.
    if (term_offset + full_len > max_print_line - 2)
        print_ln();
    else if (term_offset > 0 || file_offset > 0)
        print_char(' ');
    print_char('(');
    open_parens++;
    print(full);
    ovstub_output_flush(stdout_handle);

    if (int_par(tracing_stack_levels_code) > 0) {
        begin_diagnostic();
        print_ln();
        print_char('~');
        // The dots show the nesting depth: with input_ptr 3 and a tracing value above 2, v is 2
        // and the line begins ~..INPUT. At or beyond that value a second ~ replaces the dots.
        int32_t v = input_ptr - 1;
        if (v < int_par(tracing_stack_levels_code)) {
            while (v-- > 0)
                print_char('.');
        } else {
            print_char('~');
        }
        print_cstr("INPUT ");
        print(cur_name);
        print(cur_ext);
        print_ln();
        end_diagnostic(false);
    }

    cur_input.state = new_line;
    synctex_start_input();
    line = 1;

    // The result can be ignored: for an empty file last equals first, which makes the first line
    // empty.
    input_line(input_file[cur_input.index]);
    cur_input.limit = last;
    int32_t elc = int_par(end_line_char_code);
    // A value outside 0..255 means no end-of-line character, so limit steps back to the last
    // character. With first 100 and the line ab, last is 102: normally buffer[102] takes the
    // character and first becomes 103; without one, limit is 101 and first 102.
    if (elc < 0 || elc > 255)
        cur_input.limit--;
    else
        buffer[cur_input.limit] = elc;
    first = cur_input.limit + 1;
    cur_input.loc = cur_input.start;
}
