/* Flate coding over zlib: one-shot compression for the writer, chunked
 * decompression for the stream filters. */
#include "pdf/vdd_flate.h"

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "vdd_utils.h"

struct orvanite_flate_decompressor {
    z_stream strm;
    int finished;
};

/* Compressing a stream at the highest level was most of a resident
 * converter's close; its copies share the results (vdd_share_results).
 * Deflate's output depends only on its input and level. */
int orvanite_flate_compress(unsigned char *out, size_t *out_len, const unsigned char *in,
                            size_t in_len, int level) {
    uint64_t key[2] = {0, 0};
    if (vdd_sharing_results()) {
        vdd_content_key(in, in_len, (uint64_t)level, key);
        size_t kept_len = 0;
        const unsigned char *kept = vdd_shared_result(key, &kept_len);
        if (kept && kept_len <= *out_len) {
            memcpy(out, kept, kept_len);
            *out_len = kept_len;
            return 0;
        }
    }
    uLongf dest_len = (uLongf)*out_len;
    int rc = compress2(out, &dest_len, in, (uLong)in_len, level);
    if (rc != Z_OK)
        return -1;
    *out_len = dest_len;
    if (vdd_sharing_results())
        vdd_keep_shared_result(key, out, dest_len);
    return 0;
}

orvanite_flate_decompressor *orvanite_flate_new_decompressor(const unsigned char *data,
                                                             size_t len) {
    orvanite_flate_decompressor *d =
        (orvanite_flate_decompressor *)calloc(1, sizeof(orvanite_flate_decompressor));
    if (!d)
        return NULL;
    if (inflateInit(&d->strm) != Z_OK) {
        free(d);
        return NULL;
    }
    d->strm.next_in = (Bytef *)data;
    d->strm.avail_in = (uInt)len;
    return d;
}

int orvanite_flate_decompress_chunk(orvanite_flate_decompressor *d, unsigned char *buf,
                                    size_t *len) {
    if (d->finished) {
        *len = 0;
        return 0;
    }
    d->strm.next_out = buf;
    d->strm.avail_out = (uInt)*len;
    int rc = inflate(&d->strm, Z_NO_FLUSH);
    size_t produced = *len - d->strm.avail_out;
    if (rc == Z_STREAM_END) {
        d->finished = 1;
    } else if (rc == Z_BUF_ERROR) {
        /* No progress possible: the input ended before the stream did. */
        if (produced == 0) {
            d->finished = 1;
            return -1;
        }
    } else if (rc != Z_OK) {
        return -1;
    }
    *len = produced;
    return 0;
}

void orvanite_flate_free_decompressor(orvanite_flate_decompressor *d) {
    if (!d)
        return;
    inflateEnd(&d->strm);
    free(d);
}
