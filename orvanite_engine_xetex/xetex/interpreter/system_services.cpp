/* Small services between the interpreter and the outside world: pool strings
 * to and from UTF-8, the creation date in PDF form, the date parameters, the
 * wall clock, and the file queries behind \filemoddate, \filesize,
 * \filedump and \mdfivesum. Every file goes through the host's handles. */
#include "xetex.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

// Turns pool strings into zero-terminated UTF-8 and back, and writes the results of clock and file
// queries into the pool. The query functions get a path through gettexstring, ask the host, and
// append plain units at pool_ptr without closing them into a string. A file that cannot be opened
// or read in full adds nothing, so pool_ptr stays put. The source position kept by
// remember_source_info is what is_new_source compares against.
char start_time_str[30];
int64_t epochseconds;
int32_t microseconds;

// Owned heap copy, replaced by remember_source_info; while it is null, is_new_source reports a
// difference.
static char *last_source_name = nullptr;
static int32_t last_lineno = 0;

// Valid only for s of 65536 and up; the start of s + 1 is also the end of s.
static inline int32_t pool_start(int32_t s) { return str_start[s - 65536]; }

// The result is a fresh heap block in every case, and the caller frees it. Numbers below 65536
// have no stored units and give an empty string.
char *gettexstring(int32_t s)
{
    if (s < 65536) {
        char *r = (char *) xmalloc(1);
        r[0] = 0;
        return r;
    }
    int32_t len = pool_start(s + 1) - pool_start(s);
    // Three bytes per unit are enough: a single unit needs at most three, and a surrogate pair
    // makes four bytes out of two units.
    char *out = (char *) xmalloc((size_t) len * 3 + 1);
    int32_t j = 0;
    int32_t i = pool_start(s), end = pool_start(s + 1);
    while (i < end) {
        uint32_t c = str_pool[i++];
        if (c >= 0xD800 && c <= 0xDBFF) {
            /* A high surrogate always takes the next unit with it. */
            uint32_t lo = (i < end) ? str_pool[i] : 0;
            i++;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // For example D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                out[j++] = (char) (0xF0 | (c >> 18));
                out[j++] = (char) (0x80 | ((c >> 12) & 0x3F));
                out[j++] = (char) (0x80 | ((c >> 6) & 0x3F));
                out[j++] = (char) (0x80 | (c & 0x3F));
            } else {
                // An unpaired high surrogate becomes U+FFFD; at the end of the string lo is 0 and
                // leads here too.
                out[j++] = (char) 0xEF;
                out[j++] = (char) 0xBF;
                out[j++] = (char) 0xBD;
            }
            continue;
        }
        if (c < 0x80) {
            out[j++] = (char) c;
        } else if (c < 0x800) {
            out[j++] = (char) (0xC0 | (c >> 6));
            out[j++] = (char) (0x80 | (c & 0x3F));
        } else {
            out[j++] = (char) (0xE0 | (c >> 12));
            out[j++] = (char) (0x80 | ((c >> 6) & 0x3F));
            out[j++] = (char) (0x80 | (c & 0x3F));
        }
    }
    out[j] = 0;
    return out;
}

// Decodes straight into the pool and closes the string with make_string; null or empty input makes
// no new string.
int32_t maketexstring(const char *s)
{
    if (s == nullptr || *s == 0)
        return EMPTY_STRING;
    size_t len = strlen(s);
    // The byte count bounds the units needed, since even a four-byte sequence yields just two, so
    // the loop needs no further check.
    if ((size_t) pool_ptr + len >= (size_t) pool_size)
        _ov_abort("string pool overflow [%i bytes]", (int) pool_size);
    const unsigned char *p = (const unsigned char *) s;
    while (*p) {
        uint32_t c = *p++;
        int extra = 0;
        if (c >= 0xF0) {
            extra = 3;
            c &= 0x07;
        } else if (c >= 0xE0) {
            extra = 2;
            c &= 0x0F;
        } else if (c >= 0xC0) {
            extra = 1;
            c &= 0x1F;
        }
        bool cut = false;
        for (int k = 0; k < extra; k++) {
            // The terminator inside a sequence must not be stepped over; the partial character is
            // dropped and the text before it kept.
            if (*p == 0) {
                cut = true;
                break;
            }
            c = (c << 6) | (*p++ & 0x3F);
        }
        if (cut)
            break;
        if (c > 0xFFFF) {
            // 0x1F600 leaves 0xF600, whose upper bits 0x3D give D83D and lower bits 0x200 give
            // DE00.
            c -= 0x10000;
            str_pool[pool_ptr++] = (uint16_t) (0xD800 + (c >> 10));
            str_pool[pool_ptr++] = (uint16_t) (0xDC00 + (c & 0x3FF));
        } else {
            str_pool[pool_ptr++] = (uint16_t) c;
        }
    }
    return make_string();
}

// Writes UTC time such as D:20240131235959Z; buf needs at least 30 bytes, and a time that cannot
// be converted gives an empty string.
void makepdftime(int64_t t, char *buf)
{
    time_t tt = (time_t) t;
    struct tm tm_buf;
    struct tm *tm = gmtime_r(&tt, &tm_buf);
    size_t n = tm ? strftime(buf, 30, "D:%Y%m%d%H%M%S", tm) : 0;
    if (n == 0) {
        buf[0] = 0;
        return;
    }
    /* A leap second would not read back in most PDF readers. */
    if (buf[14] == '6') {
        // Index 14 is the tens digit of the seconds, after "D:" and twelve digits, so second 60
        // becomes 59.
        buf[14] = '5';
        buf[15] = '9';
        buf[16] = 0;
    }
    size_t l = strlen(buf);
    buf[l] = 'Z';
    buf[l + 1] = 0;
}

void init_start_time(int64_t t) { makepdftime(t, start_time_str); }

// Widens each byte to one unit without decoding UTF-8, which suits the ASCII dates and sizes
// passed in.
static void append_cstr_units(const char *s)
{
    size_t len = strlen(s);
    if ((size_t) pool_ptr + len >= (size_t) pool_size) {
        // A full pool is marked by moving pool_ptr to its end, so that the next str_room for one
        // or more units reports the overflow.
        pool_ptr = pool_size;
        return;
    }
    for (size_t i = 0; i < len; i++)
        str_pool[pool_ptr++] = (unsigned char) s[i];
}

void getcreationdate(void) { append_cstr_units(start_time_str); }

// Callers take 0 as "no such file" and must close any other handle.
static ov_input_handle open_query_file(int32_t s)
{
    char *fname = gettexstring(s);
    ov_input_handle h = ovstub_input_open(fname, OV_INPUT_FORMAT_TEX, 0);
    free(fname);
    return h;
}

void getfilemoddate(int32_t s)
{
    ov_input_handle h = open_query_file(s);
    if (h == 0)
        return;
    int64_t mtime = ovstub_input_get_mtime(h);
    ovstub_input_close(h);
    char buf[40];
    makepdftime(mtime, buf);
    append_cstr_units(buf);
}

void getfilesize(int32_t s)
{
    ov_input_handle h = open_query_file(s);
    if (h == 0)
        return;
    size_t size = ovstub_input_get_size(h);
    ovstub_input_close(h);
    char buf[24];
    int n = snprintf(buf, sizeof buf, "%zu", size);
    if (n < 0 || n >= 20)
        _ov_abort("snprintf failed: file %s, line %d", __FILE__, __LINE__);
    append_cstr_units(buf);
}

void getfiledump(int32_t s, int32_t offset, int32_t length)
{
    if (length <= 0)
        return;
    // Each byte becomes two hex digits; the 64-bit sum keeps a huge length from wrapping around.
    if ((int64_t) pool_ptr + 2 * (int64_t) length + 1 >= (int64_t) pool_size) {
        pool_ptr = pool_size;
        return;
    }
    ov_input_handle h = open_query_file(s);
    if (h == 0)
        return;
    unsigned char *bytes = (unsigned char *) xmalloc((size_t) length);
    ovstub_input_seek(h, offset, SEEK_SET);
    ssize_t got = ovstub_input_read(h, bytes, (size_t) length);
    ovstub_input_close(h);
    // A range reaching past the end of the file reads short and writes nothing, not a partial
    // dump.
    if (got == (ssize_t) length) {
        static const char hex[] = "0123456789ABCDEF";
        for (int32_t i = 0; i < length; i++) {
            str_pool[pool_ptr++] = (uint16_t) hex[bytes[i] >> 4];
            str_pool[pool_ptr++] = (uint16_t) hex[bytes[i] & 15];
        }
    }
    free(bytes);
}

// With file set, s names the file to digest; otherwise the digest is taken over the UTF-8 form of
// s itself.
void getmd5sum(int32_t s, bool file)
{
    uint8_t digest[16];
    char *text = gettexstring(s);
    int rc = file ? ovstub_get_file_md5(text, digest) : ovbc_get_data_md5((const uint8_t *) text, strlen(text), digest);
    free(text);
    if (rc != 0)
        return;
    if (pool_ptr + 32 >= pool_size)
        return;
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; i++) {
        str_pool[pool_ptr++] = (uint16_t) hex[digest[i] >> 4];
        str_pool[pool_ptr++] = (uint16_t) hex[digest[i] & 15];
    }
}

// Uses local time, unlike makepdftime. Minutes count from midnight, so 14:30 gives 870; a failed
// conversion sets all four to 0.
void get_date_and_time(int64_t t, int32_t *minutes, int32_t *day, int32_t *month, int32_t *year)
{
    time_t tt = (time_t) t;
    struct tm tm_buf;
    struct tm *tm = localtime_r(&tt, &tm_buf);
    if (tm == nullptr) {
        *minutes = *day = *month = *year = 0;
        return;
    }
    *minutes = tm->tm_hour * 60 + tm->tm_min;
    *day = tm->tm_mday;
    *month = tm->tm_mon + 1;
    *year = tm->tm_year + 1900;
}

void get_seconds_and_micros(int32_t *seconds, int32_t *micros)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    *seconds = (int32_t) tv.tv_sec;
    *micros = (int32_t) tv.tv_usec;
}

bool is_new_source(int32_t srcfilename, int32_t lineno)
{
    char *name = gettexstring(srcfilename);
    bool differs = last_source_name == nullptr || strcmp(name, last_source_name) != 0 || lineno != last_lineno;
    free(name);
    return differs;
}

void remember_source_info(int32_t srcfilename, int32_t lineno)
{
    free(last_source_name);
    last_source_name = gettexstring(srcfilename);
    last_lineno = lineno;
}

// Appends text such as "src:12 main.tex" and returns the pool offset where it begins, not a string
// number; the name goes in as UTF-8 bytes, one per unit.
int32_t make_src_special(int32_t srcfilename, int32_t lineno)
{
    int32_t oldpool_ptr = pool_ptr;
    char *name = gettexstring(srcfilename);
    char buf[40];
    snprintf(buf, sizeof buf, "src:%d ", lineno);
    size_t total = strlen(buf) + strlen(name);
    if ((size_t) pool_ptr + total >= (size_t) pool_size) {
        free(name);
        _ov_abort("string pool overflow");
    }
    for (const char *p = buf; *p; p++)
        str_pool[pool_ptr++] = (unsigned char) *p;
    for (const char *p = name; *p; p++)
        str_pool[pool_ptr++] = (unsigned char) *p;
    free(name);
    return oldpool_ptr;
}
