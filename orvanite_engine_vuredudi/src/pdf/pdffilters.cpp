/* Stream filters in both directions: the PNG and TIFF predictors that the
 * writer applies before Flate compression, and the decoders (ASCIIHex,
 * ASCII85, Flate with predictors, filter chains) that the input-PDF reader
 * and page inclusion use. Every decoding failure is a warning and a missing
 * result. */
#include <stdlib.h>
#include <string.h>

#include "pdf/pdfobj.h"
#include "pdf/pdfobj_internal.h"
#include "pdf/pdfparse.h"
#include "pdf/vdd_flate.h"
#include "vdd_utils.h"

// Decompressed data reach filter_decode_Flate in pieces of at most this many bytes, held in a
// stack buffer there. It bounds one step, not the size of the result.
#define FLATE_CHUNK 4096

// Builds the DecodeParms that tell a reader how to undo a predictor. The four keys are the ones
// filter_decode_Flate reads back, so the values must match the arguments given to the apply_filter
// function that made the data. The caller owns the dictionary.
pdf_obj *filter_create_predictor_dict(int predictor, int32_t columns, int bpc, int colors) {
    pdf_obj *parms = pdf_new_dict();
    pdf_add_dict(parms, pdf_new_name("BitsPerComponent"), pdf_new_number(bpc));
    pdf_add_dict(parms, pdf_new_name("Colors"), pdf_new_number(colors));
    pdf_add_dict(parms, pdf_new_name("Columns"), pdf_new_number(columns));
    pdf_add_dict(parms, pdf_new_name("Predictor"), pdf_new_number(predictor));
    return parms;
}

/* Row geometry; 0 when the parameters give no usable rows. */
static int64_t row_bytes(int32_t columns, int bpc, int colors) {
    /* Beyond these no image row exists; they also keep the products small. */
    if (columns <= 0 || bpc <= 0 || colors <= 0 || bpc > 16 || colors > 255 || columns > (1 << 28))
        return 0;
    // Rows are padded to whole bytes: 10 columns of one 1-bit colour are 10 bits, and (10 + 7) / 8
    // gives 2 bytes. The 64-bit cast comes first so that the product cannot overflow an int.
    return ((int64_t)columns * colors * bpc + 7) / 8;
}

/* ---------------------------------------------------------------- encoding */

static int paeth(int a, int b, int c) {
    // The guess p continues the gradient through left (a), above (b) and upper left (c), and the
    // neighbour nearest to it wins. With a = 50, b = 60, c = 52, p is 58 and the distances are 8,
    // 2 and 6, so b is returned. Ties go to a, then b; encoder and decoder must break them alike,
    // which is why both call this function.
    int p = a + b - c;
    int pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    if (pa <= pb && pa <= pc)
        return a;
    if (pb <= pc)
        return b;
    return c;
}

// Filters each row with whichever of the five PNG filters looks cheapest and puts that filter's
// number in a tag byte before the row. The result is a new buffer of (rowbytes + 1) * rows bytes
// that the caller must free; 10 columns of 8-bit RGB make 31 bytes per row. On NULL, *length is
// left unset.
unsigned char *filter_PNG15_apply_filter(unsigned char *raster, int32_t columns, int32_t rows,
                                         int8_t bpc, int8_t colors, int32_t *length) {
    int bits_per_pixel = colors * bpc;
    int bytes_per_pixel = (bits_per_pixel + 7) / 8;
    int64_t rowbytes = (int64_t)columns * bytes_per_pixel;
    // The total includes one tag byte per row and has to fit the int32_t behind length, so larger
    // images are refused before anything is allocated.
    if (rows <= 0 || rowbytes <= 0 || bytes_per_pixel <= 0 || (rowbytes + 1) * rows > INT32_MAX)
        return NULL;
    unsigned char *dst = NEW((size_t)((rowbytes + 1) * rows), unsigned char);
    *length = (int32_t)((rowbytes + 1) * rows);

    // Each row is walked twice: first to score the filters, then to write the output with the
    // winner. Both passes read neighbours from raster, never from dst, because the decoder
    // predicts from restored bytes and not from filtered ones.
    for (int32_t j = 0; j < rows; j++) {
        unsigned char *pp = dst + j * (rowbytes + 1);
        const unsigned char *p = raster + j * rowbytes;
        const unsigned char *prev = j > 0 ? raster + (j - 1) * rowbytes : NULL;
        uint32_t sum[5] = {0, 0, 0, 0, 0};
        for (int64_t i = 0; i < rowbytes; i++) {
            int x = p[i];
            // Neighbours left of the row or above the first row count as 0. The decoder makes the
            // same assumption, so the two must change together.
            int left = i >= bytes_per_pixel ? p[i - bytes_per_pixel] : 0;
            int up = prev ? prev[i] : 0;
            int uplft = (prev && i >= bytes_per_pixel) ? prev[i - bytes_per_pixel] : 0;
            sum[0] += (uint32_t)x;
            sum[1] += (uint32_t)abs(x - left);
            sum[2] += (uint32_t)abs(x - up);
            sum[3] += (uint32_t)abs(x - (left + up) / 2);
            sum[4] += (uint32_t)abs(x - paeth(left, up, uplft));
        }
        // The smallest sum of absolute differences is taken as the sign of a row that compresses
        // well. The strict comparison leaves ties with the lower number, so an all-zero row, where
        // the five sums are 0, keeps type 0 and is stored unfiltered.
        int type = 0;
        for (int t = 1; t < 5; t++) {
            if (sum[t] < sum[type])
                type = t;
        }
        pp[0] = (unsigned char)type;
        for (int64_t i = 0; i < rowbytes; i++) {
            int x = p[i];
            int left = i >= bytes_per_pixel ? p[i - bytes_per_pixel] : 0;
            int up = prev ? prev[i] : 0;
            int uplft = (prev && i >= bytes_per_pixel) ? prev[i - bytes_per_pixel] : 0;
            int v = x;
            switch (type) {
            case 1: v = x - left; break;
            case 2: v = x - up; break;
            case 3: v = x - (left + up) / 2; break;
            case 4: v = x - paeth(left, up, uplft); break;
            default: break;
            }
            // Differences are kept modulo 256. For x = 5 and left = 10 the stored byte is 251, and
            // the decoder gets 251 + 10 = 261, which is 5 again after masking.
            pp[i + 1] = (unsigned char)(v & 0xff);
        }
    }
    return dst;
}

/* Samples of any depth up to 16 bits packed in a row, most significant bit
   first. */
static int get_sample(const unsigned char *row, int64_t index, int bpc) {
    // Bits are gathered one at a time, so a sample may cross a byte boundary. For index 2 at 4
    // bits the loop reads bits 8 to 11, the high half of the second byte.
    int v = 0;
    for (int b = 0; b < bpc; b++) {
        int64_t bit = index * bpc + b;
        v = (v << 1) | ((row[bit / 8] >> (7 - (int)(bit % 8))) & 1);
    }
    return v;
}

// Counterpart of get_sample. Each target bit is set or cleared explicitly, so the neighbouring
// samples in the same byte survive, and bits of value above bpc are ignored.
static void put_sample(unsigned char *row, int64_t index, int bpc, int value) {
    for (int b = 0; b < bpc; b++) {
        int64_t bit = index * bpc + b;
        int on = (value >> (bpc - 1 - b)) & 1;
        unsigned char mask = (unsigned char)(1u << (7 - (int)(bit % 8)));
        if (on)
            row[bit / 8] |= mask;
        else
            row[bit / 8] &= (unsigned char)~mask;
    }
}

/* Predictor 2 on one row; `decode` undoes it. */
static void tiff2_row(unsigned char *row, const unsigned char *src, int32_t columns, int bpc,
                      int colors, int64_t rowbytes, int decode) {
    // One byte per sample, so the same colour of the previous pixel lies `colors` bytes back.
    // Encoding must subtract the original neighbour (src) and decoding must add the restored one
    // (row); row and src therefore have to be separate buffers. One-colour samples 10, 12, 11
    // become 10, 2, 255, and decoding turns 255 + 12 back into 11.
    if (bpc == 8) {
        for (int64_t i = 0; i < rowbytes; i++) {
            int prev = i >= colors ? (decode ? row[i - colors] : src[i - colors]) : 0;
            row[i] = (unsigned char)((decode ? src[i] + prev : src[i] - prev) & 0xff);
        }
    } else if (bpc == 16) {
        // Samples are two bytes, high byte first, and the difference is taken on the whole 16-bit
        // value so that borrows cross the byte boundary: 0x0100 after 0x00FF is stored as 00 01.
        for (int64_t i = 0; i + 1 < rowbytes; i += 2) {
            int s = (src[i] << 8) | src[i + 1];
            int prev = 0;
            if (i >= 2 * colors) {
                const unsigned char *b = decode ? row : src;
                prev = (b[i - 2 * colors] << 8) | b[i - 2 * colors + 1];
            }
            int v = (decode ? s + prev : s - prev) & 0xffff;
            row[i] = (unsigned char)(v >> 8);
            row[i + 1] = (unsigned char)(v & 0xff);
        }
    } else {
        int mask = (1 << bpc) - 1;
        int64_t nsamples = (int64_t)columns * colors;
        // Holds the last unpredicted sample of each colour, starting at 0 for the row. row_bytes
        // limits colors to 255, so the index stays inside the array.
        int prev[256];
        for (int c = 0; c < colors && c < 256; c++)
            prev[c] = 0;
        // Clearing the row first leaves the padding bits after the last sample at 0, since
        // put_sample touches only real samples.
        memset(row, 0, (size_t)rowbytes);
        for (int64_t k = 0; k < nsamples; k++) {
            int c = (int)(k % colors) & 255;
            int s = get_sample(src, k, bpc);
            int v;
            if (decode) {
                // The mask wraps the sum to the sample depth. At 4 bits, a stored 15 after a
                // previous 3 gives 18 & 15 = 2, undoing the encoder's (2 - 3) & 15.
                v = (s + prev[c]) & mask;
                prev[c] = v;
            } else {
                v = (s - prev[c]) & mask;
                prev[c] = s;
            }
            put_sample(row, k, bpc, v);
        }
    }
}

// Replaces each sample by its difference from the same colour one pixel to the left, row by row.
// No tag bytes are added, so the output is as long as the input. The caller frees the buffer; on
// NULL, *length is left unset.
unsigned char *filter_TIFF2_apply_filter(unsigned char *raster, int32_t columns, int32_t rows,
                                         int8_t bpc, int8_t colors, int32_t *length) {
    int64_t rowbytes = row_bytes(columns, bpc, colors);
    if (rows <= 0 || rowbytes <= 0 || rowbytes * rows > INT32_MAX)
        return NULL;
    unsigned char *dst = NEW((size_t)(rowbytes * rows), unsigned char);
    // Copying first means that a depth tiff2_row is not used for here, such as 3, still yields a
    // usable buffer holding the unfiltered raster.
    memcpy(dst, raster, (size_t)(rowbytes * rows));
    *length = (int32_t)(rowbytes * rows);
    if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16)
        return dst;
    for (int32_t j = 0; j < rows; j++)
        tiff2_row(dst + j * rowbytes, raster + j * rowbytes, columns, bpc, colors, rowbytes, 0);
    return dst;
}

/* ---------------------------------------------------------------- decoding */

static pdf_obj *filter_decode_ASCIIHex(pdf_obj *src) {
    // Two hex digits make a byte, with white space allowed anywhere between them, and decoding
    // stops at '>'. For "41 7>" the output is 0x41 0x70. A bad digit or a missing '>' throws away
    // everything decoded so far and returns NULL.
    const char *p = (const char *)pdf_stream_dataptr(src);
    const char *endptr = p + pdf_stream_length(src);
    pdf_obj *dst = pdf_new_stream(0);
    int eod = 0, error = 0;
    skip_white(&p, endptr);
    while (p < endptr && !error && !eod) {
        if (*p == '>') {
            eod = 1;
            break;
        }
        int hi = xtoi(*p);
        if (hi < 0) {
            error = -1;
            break;
        }
        p++;
        skip_white(&p, endptr);
        int lo = 0;
        // An odd number of digits is legal: the missing low digit counts as 0, and the byte is
        // still emitted below before the loop ends.
        if (p < endptr && *p == '>') {
            eod = 1;
        } else if (p < endptr) {
            lo = xtoi(*p);
            if (lo < 0) {
                error = -1;
                break;
            }
            p++;
        }
        unsigned char ch = (unsigned char)((hi << 4) | lo);
        pdf_add_stream(dst, &ch, 1);
        skip_white(&p, endptr);
    }
    if (error || !eod) {
        vdd_warning("Invalid ASCIIHex data seen: %s",
                    error ? "Invalid character" : "No EOD marker");
        pdf_release_obj(dst);
        return NULL;
    }
    return dst;
}

static int is_a85_white(char c) {
    return c == '\0' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

static pdf_obj *filter_decode_ASCII85(pdf_obj *src) {
    const char *p = (const char *)pdf_stream_dataptr(src);
    const char *endptr = p + pdf_stream_length(src);
    pdf_obj *dst = pdf_new_stream(0);
    int eod = 0, error = 0;
    while (p < endptr && is_a85_white(*p))
        p++;
    while (!eod && !error && p < endptr) {
        // The shorthand for four zero bytes is recognised only at the start of a group. Inside a
        // group 'z' lies above 'u' and is rejected as an invalid character.
        if (*p == 'z') {
            static const unsigned char zeros[4] = {0, 0, 0, 0};
            pdf_add_stream(dst, zeros, 4);
            p++;
        } else if (*p == '~') {
            if (p + 1 < endptr && p[1] == '>')
                eod = 1;
            else
                error = -1;
            break;
        } else {
            // Five base-85 digits can reach 85^5 - 1, which is more than 32 bits hold, so the
            // value is built in 64 bits and checked against 0xffffffff afterwards.
            uint64_t val = 0;
            int n = 0;
            while (n < 5 && p < endptr) {
                char c = *p;
                if (c == '~')
                    break;
                if (c < '!' || c > 'u') {
                    error = -1;
                    break;
                }
                val = val * 85 + (uint64_t)(c - '!');
                n++;
                p++;
                while (p < endptr && is_a85_white(*p))
                    p++;
            }
            if (error)
                break;
            // A final group of n digits encodes n - 1 bytes, so a single digit carries no byte and
            // is an error.
            if (n == 1) {
                error = -1;
                break;
            }
            // Missing digits are filled with the highest digit, 84, so that the leading bytes do
            // not come out one too low. "/c" has digits 14 and 66; padded, it makes 771955124,
            // whose top byte is 0x2E, and n - 1 = 1 byte is written.
            for (int k = n; k < 5; k++)
                val = val * 85 + 84;
            if (val > 0xffffffffu) {
                error = -1;
                break;
            }
            unsigned char buf[4] = {(unsigned char)(val >> 24), (unsigned char)(val >> 16),
                                    (unsigned char)(val >> 8), (unsigned char)val};
            pdf_add_stream(dst, buf, n - 1);
        }
        while (p < endptr && is_a85_white(*p))
            p++;
    }
    // Reaching the end of the data without "~>" is a failure too, even if each group was valid;
    // the partial output is dropped.
    if (error || !eod) {
        if (error)
            vdd_warning("Error in reading ASCII85 data.");
        else
            vdd_warning("Error in reading ASCII85 data: No EOD");
        pdf_release_obj(dst);
        return NULL;
    }
    return dst;
}

/* Reads a predictor parameter; a value that is present must be a number. */
static int read_parm(pdf_obj *parms, const char *key, int defval) {
    pdf_obj *tmp = pdf_deref_obj(pdf_lookup_dict(parms, key));
    if (!tmp)
        return defval;
    if (pdf_obj_typeof(tmp) != PDF_NUMBER) {
        int type = pdf_obj_typeof(tmp);
        pdf_release_obj(tmp);
        _ov_abort("typecheck: Invalid object type: %d %d (line %d)", type, PDF_NUMBER, __LINE__);
    }
    double v = pdf_number_value(tmp);
    pdf_release_obj(tmp);
    // NaN and numbers outside the int range cannot be converted to int, so they become 0. As a
    // dimension, 0 makes row_bytes refuse the row; as a predictor, it ends in the unknown-type
    // warning.
    if (v != v || v > INT32_MAX || v < INT32_MIN)
        return 0;
    return (int)v;
}

static pdf_obj *apply_filter_TIFF2_decode(pdf_obj *src, int32_t columns, int bpc, int colors) {
    const unsigned char *data = (const unsigned char *)pdf_stream_dataptr(src);
    int64_t length = pdf_stream_length(src);
    int64_t rowbytes = row_bytes(columns, bpc, colors);
    if (rowbytes <= 0) {
        vdd_warning("Invalid predictor parameters in DecodeParms.");
        return NULL;
    }
    pdf_obj *dst = pdf_new_stream(0);
    unsigned char *row = NEW((size_t)rowbytes, unsigned char);
    // Only whole rows are decoded; leftover bytes shorter than a row are dropped without a
    // warning. Input shorter than one row gives an empty stream, not NULL.
    for (int64_t off = 0; off + rowbytes <= length; off += rowbytes) {
        tiff2_row(row, data + off, columns, bpc, colors, rowbytes, 1);
        pdf_add_stream(dst, row, (int)rowbytes);
    }
    free(row);
    return dst;
}

static pdf_obj *apply_filter_PNG_decode(pdf_obj *src, int predictor, int32_t columns, int bpc,
                                        int colors) {
    const unsigned char *data = (const unsigned char *)pdf_stream_dataptr(src);
    int64_t length = pdf_stream_length(src);
    int64_t rowbytes = row_bytes(columns, bpc, colors);
    if (rowbytes <= 0) {
        vdd_warning("Invalid predictor parameters in DecodeParms.");
        return NULL;
    }
    // Distance in bytes to the matching byte of the pixel on the left, rounded up so that it is at
    // least 1. At depths below 8 bits the filters work on bytes, not samples.
    int bpp = (colors * bpc + 7) / 8;
    pdf_obj *dst = pdf_new_stream(0);
    unsigned char *prev = NEW((size_t)rowbytes, unsigned char);
    unsigned char *cur = NEW((size_t)rowbytes, unsigned char);
    // The first row has nothing above it, and a zeroed previous row stands for that.
    memset(prev, 0, (size_t)rowbytes);
    int error = 0;
    // A row takes rowbytes + 1 bytes, its filter tag first. A short last row is ignored.
    for (int64_t off = 0; off + rowbytes + 1 <= length; off += rowbytes + 1) {
        int type = data[off];
        const unsigned char *p = data + off + 1;
        // Predictor 15 lets each row choose its own filter. Predictors 10 to 14 fix it, so with 12
        // each row must be tagged 2, and one mismatch rejects the whole stream.
        if (predictor != 15 && type != predictor - 10) {
            vdd_warning("Mismatched Predictor type in data stream.");
            error = 1;
            break;
        }
        for (int64_t i = 0; i < rowbytes; i++) {
            int left = i >= bpp ? cur[i - bpp] : 0;
            int up = prev[i];
            int uplft = i >= bpp ? prev[i - bpp] : 0;
            int v;
            switch (type) {
            case 0: v = p[i]; break;
            case 1: v = p[i] + left; break;
            case 2: v = p[i] + up; break;
            case 3: v = p[i] + (left + up) / 2; break;
            case 4: v = p[i] + paeth(left, up, uplft); break;
            default: v = -1; break;
            }
            // Valid results are sums of non-negative bytes, so -1 can only mean an unknown tag.
            // The break leaves just the byte loop; the error test after it ends the row loop.
            if (v < 0) {
                vdd_warning("Unknown PNG predictor type: %d", type);
                error = 1;
                break;
            }
            cur[i] = (unsigned char)(v & 0xff);
        }
        if (error)
            break;
        pdf_add_stream(dst, cur, (int)rowbytes);
        // The finished row becomes the one above the next row. Swapping the pointers avoids a
        // copy, and the old contents of cur are fully overwritten before being read, since only
        // bytes already restored to the left are used.
        unsigned char *tmp = prev;
        prev = cur;
        cur = tmp;
    }
    free(prev);
    free(cur);
    if (error) {
        pdf_release_obj(dst);
        return NULL;
    }
    return dst;
}

static pdf_obj *filter_decode_Flate(pdf_obj *src, pdf_obj *parms) {
    int predictor = 1, colors = 1, bpc = 8;
    int32_t columns = 1;
    if (parms) {
        TYPECHECK(parms, PDF_DICT);
        predictor = read_parm(parms, "Predictor", 1);
        colors = read_parm(parms, "Colors", 1);
        bpc = read_parm(parms, "BitsPerComponent", 8);
        columns = read_parm(parms, "Columns", 1);
        // This only warns. The depth is still passed on, and matters only if a predictor is
        // applied.
        if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16)
            vdd_warning("Invalid BPC value in DecodeParms: %d", bpc);
    }
    orvanite_flate_decompressor *z = orvanite_flate_new_decompressor(
        (const unsigned char *)pdf_stream_dataptr(src), (size_t)pdf_stream_length(src));
    if (!z) {
        vdd_warning("orvanite_flate_new_decompressor() failed");
        return NULL;
    }
    pdf_obj *dst = pdf_new_stream(0);
    unsigned char chunk[FLATE_CHUNK];
    for (;;) {
        size_t len = FLATE_CHUNK;
        // On entry len is the room in chunk, on return the number of bytes produced. A non-zero
        // result is a failure that discards earlier output too; success with length 0 marks the
        // end.
        if (orvanite_flate_decompress_chunk(z, chunk, &len) != 0) {
            vdd_warning("orvanite_flate_decompress() failed");
            orvanite_flate_free_decompressor(z);
            pdf_release_obj(dst);
            return NULL;
        }
        if (len == 0)
            break;
        /* A stream's data stay addressable by int lengths. */
        if ((int64_t)pdf_stream_length(dst) + (int64_t)len > INT32_MAX) {
            vdd_warning("orvanite_flate_decompress() failed");
            orvanite_flate_free_decompressor(z);
            pdf_release_obj(dst);
            return NULL;
        }
        pdf_add_stream(dst, chunk, (int)len);
    }
    orvanite_flate_free_decompressor(z);
    if (!parms)
        return dst;

    // Predictor 1 means no prediction, so the inflated data are the answer as they are. The others
    // build a new stream from dst, which is then released; an unknown number leaves result NULL.
    pdf_obj *result = NULL;
    switch (predictor) {
    case 1: return dst;
    case 2: result = apply_filter_TIFF2_decode(dst, columns, bpc, colors); break;
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: result = apply_filter_PNG_decode(dst, predictor, columns, bpc, colors); break;
    default: vdd_warning("Unknown Predictor type value :%d", predictor); break;
    }
    pdf_release_obj(dst);
    return result;
}

// Runs one filter. The caller gets a reference of its own to release, even when no filter name is
// given and src itself comes back, or NULL after a warning. Only Flate looks at parms.
pdf_obj *filter_stream_decode(const char *filter_name, pdf_obj *src, pdf_obj *parms) {
    if (!filter_name)
        return pdf_link_obj(src);
    if (strcmp(filter_name, "ASCIIHexDecode") == 0)
        return filter_decode_ASCIIHex(src);
    if (strcmp(filter_name, "ASCII85Decode") == 0)
        return filter_decode_ASCII85(src);
    if (strcmp(filter_name, "FlateDecode") == 0) {
        if (parms && pdf_obj_typeof(parms) != PDF_DICT) {
            vdd_warning("PDF dict expected for DecodeParms of FlateDecode.");
            return NULL;
        }
        return filter_decode_Flate(src, parms);
    }
    vdd_warning("DecodeFilter \"%s\" not supported.", filter_name);
    return NULL;
}

// Appends the decoded data of src to dst, undoing its whole filter chain. Returns 0, or -1 with
// dst unchanged, because the data are added only once the last filter has succeeded.
int pdf_concat_stream(pdf_obj *dst, pdf_obj *src) {
    if (pdf_obj_typeof(dst) != PDF_STREAM || pdf_obj_typeof(src) != PDF_STREAM) {
        vdd_warning("Passed invalid type in pdf_concat_stream().");
        return -1;
    }
    pdf_obj *stream_dict = pdf_stream_dict(src);
    pdf_obj *filter = pdf_lookup_dict(stream_dict, "Filter");
    if (!filter) {
        pdf_add_stream(dst, pdf_stream_dataptr(src), pdf_stream_length(src));
        return 0;
    }

    pdf_obj *parms = NULL;
    // A missing DecodeParms is normal and leaves parms NULL; one that is present but cannot be
    // resolved is an error.
    if (pdf_lookup_dict(stream_dict, "DecodeParms")) {
        parms = pdf_deref_obj(pdf_lookup_dict(stream_dict, "DecodeParms"));
        if (!parms) {
            vdd_warning("Failed to deref DeocdeParms...");
            return -1;
        }
        if (pdf_obj_typeof(parms) != PDF_ARRAY && pdf_obj_typeof(parms) != PDF_DICT) {
            vdd_warning("PDF dict or array expected for DecodeParms...");
            pdf_release_obj(parms);
            return -1;
        }
    }

    pdf_obj *stream = NULL;
    int error = 0;
    if (pdf_obj_typeof(filter) == PDF_NAME) {
        stream = filter_stream_decode(pdf_name_value(filter), src, parms);
    } else if (pdf_obj_typeof(filter) == PDF_ARRAY) {
        unsigned int num_filters = pdf_array_length(filter);
        // Parameters pair with filters by index, so for a filter array they must be an array of
        // the same length.
        if (parms &&
            (pdf_obj_typeof(parms) != PDF_ARRAY || pdf_array_length(parms) != num_filters)) {
            vdd_warning("Invalid DecodeParam object found.");
            pdf_release_obj(parms);
            return -1;
        }
        // Starting with an extra reference to src lets the loop release each stage alike. For
        // [/ASCIIHexDecode /FlateDecode] the first pass turns hex text into compressed bytes and
        // the second inflates them. An empty array passes the data through, and a failed stage
        // ends the loop with stream NULL.
        stream = pdf_link_obj(src);
        for (unsigned int i = 0; i < num_filters && stream; i++) {
            pdf_obj *fname = pdf_deref_obj(pdf_get_array(filter, (int)i));
            pdf_obj *parm = parms ? pdf_deref_obj(pdf_get_array(parms, (int)i)) : NULL;
            // A null entry means default parameters. It must become a NULL pointer, since
            // filter_stream_decode rejects a Flate parameter object that is not a dictionary.
            if (parm && pdf_obj_typeof(parm) == PDF_NULL) {
                pdf_release_obj(parm);
                parm = NULL;
            }
            pdf_obj *next = NULL;
            if (!fname) {
                next = pdf_link_obj(stream); /* a null filter passes the data on */
            } else if (pdf_obj_typeof(fname) == PDF_NAME) {
                next = filter_stream_decode(pdf_name_value(fname), stream, parm);
            } else {
                vdd_warning("Unexpected object found for /Filter...");
            }
            pdf_release_obj(fname);
            pdf_release_obj(parm);
            pdf_release_obj(stream);
            stream = next;
        }
    } else {
        vdd_warning("Invalid value for /Filter found.");
        error = -1;
    }
    pdf_release_obj(parms);
    if (!error && stream) {
        pdf_add_stream(dst, pdf_stream_dataptr(stream), pdf_stream_length(stream));
        pdf_release_obj(stream);
        return 0;
    }
    pdf_release_obj(stream);
    return -1;
}

pdf_obj *pdf_stream_uncompress(pdf_obj *src) {
    pdf_obj *dst = pdf_new_stream(0);
    TYPECHECK(src, PDF_STREAM);
    pdf_merge_dict(pdf_stream_dict(dst), pdf_stream_dict(src));
    // Length describes the stored bytes of src, and decoding usually changes the size.
    pdf_remove_dict(pdf_stream_dict(dst), "Length");
    pdf_concat_stream(dst, src);
    return dst;
}
