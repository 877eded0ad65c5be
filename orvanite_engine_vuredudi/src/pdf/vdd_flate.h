/* Flate (zlib format) compression and chunked decompression for the PDF
 * writer and the stream filters. */
#pragma once

#include <stddef.h>
#include <stdint.h>

struct orvanite_flate_decompressor;

/* 0 on success with *out_len set to the bytes written; negative on failure. */
int orvanite_flate_compress(unsigned char *out, size_t *out_len, const unsigned char *in,
                            size_t in_len, int level);
/* Makes compression look up and keep its results in memory shared with
 * every process forked afterwards, with room for data_bytes of compressed
 * output. 0 on success (or when already made), negative when the memory
 * could not be had; compression works alike either way. */
int orvanite_flate_share_cache(size_t data_bytes);
/* Bytes of compressed output the shared cache holds (0 without one). */
size_t orvanite_flate_cache_used(void);
orvanite_flate_decompressor *orvanite_flate_new_decompressor(const unsigned char *data, size_t len);
/* 0 on success with *len set to the bytes produced (0 at the end); non-zero
 * on error. */
int orvanite_flate_decompress_chunk(orvanite_flate_decompressor *d, unsigned char *buf,
                                    size_t *len);
void orvanite_flate_free_decompressor(orvanite_flate_decompressor *d);
