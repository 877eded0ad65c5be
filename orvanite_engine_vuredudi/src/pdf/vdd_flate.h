/* Flate (zlib format) compression and chunked decompression for the PDF
 * writer and the stream filters. */
#pragma once

#include <stddef.h>
#include <stdint.h>

struct orvanite_flate_decompressor;

/* 0 on success with *out_len set to the bytes written; negative on failure. */
int orvanite_flate_compress(unsigned char *out, size_t *out_len, const unsigned char *in,
                            size_t in_len, int level);
orvanite_flate_decompressor *orvanite_flate_new_decompressor(const unsigned char *data, size_t len);
/* 0 on success with *len set to the bytes produced (0 at the end); non-zero
 * on error. */
int orvanite_flate_decompress_chunk(orvanite_flate_decompressor *d, unsigned char *buf,
                                    size_t *len);
void orvanite_flate_free_decompressor(orvanite_flate_decompressor *d);
