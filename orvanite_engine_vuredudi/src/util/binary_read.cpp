/* Big-endian readers over the host's input handles, and the arithmetic of
 * font metrics: TeX's product of a scaled size and a TFM fix word, and the
 * extremes of four coordinates. */
#include "vdd_utils.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* -------------------------------------------------------- binary readers */

static int read_byte_or_die(ov_input_handle handle) {
    int ch = ovstub_input_getc(handle);
    // End of input ends the conversion, so the fixed-size readers built on this need no error
    // result.
    if (ch < 0)
        _ov_abort("File ended prematurely\n");
    return ch;
}

int32_t ov_get_unsigned_byte(ov_input_handle handle) { return read_byte_or_die(handle); }

int32_t ov_get_signed_byte(ov_input_handle handle) {
    int byte = read_byte_or_die(handle);
    // Two's complement by hand: 0xFE is 254 and becomes -2.
    if (byte >= 0x80)
        byte -= 0x100;
    return byte;
}

int32_t ov_get_unsigned_pair(ov_input_handle handle) {
    int32_t pair = read_byte_or_die(handle);
    // The two reads are separate statements because the order of calls within one expression is
    // not fixed, and the high byte must come first.
    pair = (pair << 8) | read_byte_or_die(handle);
    return pair;
}

int32_t ov_get_signed_pair(ov_input_handle handle) {
    int32_t pair = ov_get_signed_byte(handle);
    // The sign comes from the high byte alone: FF FE gives -1 * 256 + 254 = -2.
    pair = pair * 256 + read_byte_or_die(handle);
    return pair;
}

uint32_t ov_get_unsigned_quad(ov_input_handle handle) {
    uint32_t quad = 0;
    for (int i = 0; i < 4; i++)
        quad = (quad << 8) | (uint32_t)read_byte_or_die(handle);
    return quad;
}

int32_t ov_get_signed_quad(ov_input_handle handle) { return (int32_t)ov_get_unsigned_quad(handle); }

uint32_t ov_get_unsigned_num(ov_input_handle handle, unsigned char num) {
    uint32_t val = (uint32_t)read_byte_or_die(handle);
    // The low two bits of num give the number of further bytes, so 0 to 3 means one to four bytes
    // in all. With num 2 the bytes 01 02 03 give 66051.
    for (int i = 0; i < (num & 3); i++)
        val = (val << 8) | (uint32_t)read_byte_or_die(handle);
    return val;
}

int32_t ov_get_positive_quad(ov_input_handle handle, const char *type, const char *name) {
    int32_t val = ov_get_signed_quad(handle);
    // Zero passes; a value with the top bit set reads as negative and ends the conversion.
    if (val < 0)
        _ov_abort("Bad %s: negative %s: %d", type, name, val);
    return val;
}

void ov_skip_bytes(unsigned int n, ov_input_handle handle) {
    while (n-- > 0)
        read_byte_or_die(handle);
}

char *ov_mfgets(char *buffer, int length, ov_input_handle handle) {
    if (length < 2) {
        if (length > 0)
            buffer[0] = '\0';
        return buffer;
    }
    int ch = 0, i = 0;
    // A full buffer also ends the loop, and the rest of the line stays for the next call.
    while (i < length - 1 && (ch = ovstub_input_getc(handle)) >= 0 && ch != '\n' && ch != '\r')
        buffer[i++] = (char)ch;
    buffer[i] = '\0';
    // NULL means end of input with nothing read; a last line without a line end is still returned.
    if (ch < 0 && i == 0)
        return NULL;
    // CR LF counts as one line end, so a byte after CR that is not LF is put back.
    if (ch == '\r') {
        ch = ovstub_input_getc(handle);
        if (ch >= 0 && ch != '\n')
            ovstub_input_ungetc(handle, ch);
    }
    return buffer;
}

ssize_t vdd_read_upto(ov_input_handle handle, void *buffer, size_t count) {
    size_t total = 0;
    while (total < count) {
        ssize_t n = ovstub_input_read_partial(handle, (char *)buffer + total, count - total);
        // An error after some bytes returns those bytes, so a short count can mean either an error
        // or the end of input.
        if (n < 0)
            return total ? (ssize_t)total : -1;
        if (n == 0)
            break;
        total += (size_t)n;
    }
    return (ssize_t)total;
}

unsigned int sget_unsigned_pair(const unsigned char *s) { return ((unsigned int)s[0] << 8) | s[1]; }

int32_t sqxfw(int32_t sq, int32_t fw) {
    int sign = 1;
    uint32_t a, b, c, d, ad, bd, bc, ac, e, f, g, h, i, j = 0, k = 0;
    /* Work on magnitudes; the sign comes back at the end. */
    uint32_t usq = (uint32_t)sq, ufw = (uint32_t)fw;
    if (sq < 0) {
        sign = -sign;
        usq = 0u - usq;
    }
    if (fw < 0) {
        sign = -sign;
        ufw = 0u - ufw;
    }
    // The result is sq * fw / 2^20, built from 16-bit halves so that each partial product fits 32
    // bits.
    a = usq >> 16u;
    b = usq & 0xffffu;
    c = ufw >> 16u;
    d = ufw & 0xffffu;
    ad = a * d;
    bd = b * d;
    bc = b * c;
    ac = a * c;
    e = bd >> 16u;
    f = ad >> 16u;
    g = ad & 0xffffu;
    h = bc >> 16u;
    i = bc & 0xffffu;
    (void)j;
    (void)k;
    // Adding 8 before the shift by 4 rounds to nearest. For sq 655360 and fw 524288, a is 10 and c
    // is 8, so ac is 80 and the result is 80 << 12 = 327680, half of sq.
    uint32_t result = (((e + g + i + (1u << 3)) >> 4u) + ((f + h + (ac & 0xfffffu)) << 12u));
    int32_t sresult = (int32_t)result;
    return sign > 0 ? sresult : (int32_t)(0u - result);
}

/* ------------------------------------------------------------------ maths */

double min4(double x1, double x2, double x3, double x4) {
    double v = x1;
    if (x2 < v)
        v = x2;
    if (x3 < v)
        v = x3;
    if (x4 < v)
        v = x4;
    return v;
}

double max4(double x1, double x2, double x3, double x4) {
    double v = x1;
    if (x2 > v)
        v = x2;
    if (x3 > v)
        v = x3;
    if (x4 > v)
        v = x4;
    return v;
}
