/* Flate coding over zlib: one-shot compression for the writer, chunked
 * decompression for the stream filters. */
#include "pdf/vdd_flate.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <zlib.h>

#include <atomic>

#include "vdd_utils.h"

struct orvanite_flate_decompressor {
    z_stream strm;
    int finished;
};

/* The shared cache of compressed streams. A resident converter is forked
 * into many short-lived copies that each write a whole PDF again, mostly
 * the same font programs and streams as the copy before; compressing them
 * at the highest level was most of a close. The cache lies in memory that
 * every copy forked from the process that made it shares, so what one copy
 * compressed the next one finds. Deflate's output depends only on its
 * input and level, so a hit gives exactly the bytes the copy would make.
 *
 * A slot is claimed empty -> writing -> ready; its data are written before
 * it becomes ready, and a reader takes only ready slots, so a copy killed
 * half-way leaves at worst a slot nobody reads. Space is never given back:
 * once the area is full the cache just stops taking new entries. */
namespace {

constexpr size_t kSlots = 8192;
constexpr size_t kProbes = 16;

struct FlateSlot {
    std::atomic<uint32_t> state; /* 0 empty, 1 being written, 2 ready */
    int32_t level;
    uint64_t key[2];
    uint64_t in_len;
    uint64_t out_off;
    uint64_t out_len;
};

struct FlateCache {
    std::atomic<uint64_t> used;
    uint64_t capacity;
    FlateSlot slots[kSlots];
    unsigned char *data() { return reinterpret_cast<unsigned char *>(this + 1); }
};

FlateCache *flate_cache = nullptr;

bool cache_find(const uint64_t key[2], size_t in_len, int level, unsigned char *out,
                size_t *out_len) {
    for (size_t p = 0; p < kProbes; p++) {
        FlateSlot &s = flate_cache->slots[(key[0] + p) % kSlots];
        uint32_t state = s.state.load(std::memory_order_acquire);
        if (state == 0)
            return false;
        if (state != 2 || s.key[0] != key[0] || s.key[1] != key[1] || s.in_len != in_len ||
            s.level != level)
            continue;
        if (s.out_len > *out_len)
            return false;
        memcpy(out, flate_cache->data() + s.out_off, s.out_len);
        *out_len = s.out_len;
        return true;
    }
    return false;
}

void cache_store(const uint64_t key[2], size_t in_len, int level, const unsigned char *out,
                 size_t out_len) {
    /* A stream too large for the room left is not kept, and leaves the
     * room to smaller ones. */
    uint64_t off = flate_cache->used.load(std::memory_order_relaxed);
    do {
        if (off > flate_cache->capacity || out_len > flate_cache->capacity - off)
            return;
    } while (
        !flate_cache->used.compare_exchange_weak(off, off + out_len, std::memory_order_relaxed));
    memcpy(flate_cache->data() + off, out, out_len);
    for (size_t p = 0; p < kProbes; p++) {
        FlateSlot &s = flate_cache->slots[(key[0] + p) % kSlots];
        uint32_t empty = 0;
        if (!s.state.compare_exchange_strong(empty, 1, std::memory_order_acq_rel))
            continue;
        s.level = level;
        s.key[0] = key[0];
        s.key[1] = key[1];
        s.in_len = in_len;
        s.out_off = off;
        s.out_len = out_len;
        s.state.store(2, std::memory_order_release);
        return;
    }
}

} // namespace

int orvanite_flate_share_cache(size_t data_bytes) {
    static_assert(std::atomic<uint64_t>::is_always_lock_free,
                  "the cache is shared between processes");
    if (flate_cache)
        return 0;
    size_t total = sizeof(FlateCache) + data_bytes;
    void *area = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        return -1;
    /* A fresh anonymous mapping is zero: every slot is empty. */
    flate_cache = static_cast<FlateCache *>(area);
    flate_cache->capacity = data_bytes;
    return 0;
}

size_t orvanite_flate_cache_used(void) {
    return flate_cache ? (size_t)flate_cache->used.load(std::memory_order_relaxed) : 0;
}

int orvanite_flate_compress(unsigned char *out, size_t *out_len, const unsigned char *in,
                            size_t in_len, int level) {
    uint64_t key[2] = {0, 0};
    if (flate_cache) {
        vdd_content_key(in, in_len, (uint64_t)level, key);
        if (cache_find(key, in_len, level, out, out_len))
            return 0;
    }
    uLongf dest_len = (uLongf)*out_len;
    int rc = compress2(out, &dest_len, in, (uLong)in_len, level);
    if (rc != Z_OK)
        return -1;
    *out_len = dest_len;
    if (flate_cache)
        cache_store(key, in_len, level, out, dest_len);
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
