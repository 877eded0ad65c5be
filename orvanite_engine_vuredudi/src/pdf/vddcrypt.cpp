/* The converter's own digests (MD5, SHA-256, SHA-384/512), ciphers (RC4, AES
 * encryption in ECB and CBC modes) and the process-wide Mersenne Twister.
 * Written from the published algorithms; tests check the standard vectors. */
#include "pdf/vddcrypt.h"

#include <stdlib.h>
#include <string.h>

#include "vdd_utils.h"

/* ------------------------------------------------------------------- MD5 */

static inline uint32_t rol32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The count n must lie between 1 and 31: with n = 0 the other shift would be by 32, which C++
// leaves undefined for a 32-bit value. The callers here pass fixed counts inside that range.
static inline uint32_t ror32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The 64-bit form needs n from 1 to 63 for the same reason.
static inline uint64_t ror64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// One additive constant for each of the 64 steps, indexed by the step number in md5_transform. A
// changed entry would still compile and run but give a different digest.
static const uint32_t md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Rotation counts by step. Each row covers one 16-step round and repeats its four counts, and the
// values from 4 to 23 stay within what rol32 accepts.
static const int md5_r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                              5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                              4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                              6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

/* The three digests buffer their input the same way: fill a block, run the
 * compression function when it is full, count the blocks for the length. */
template <typename Context, void (*Transform)(Context *, const unsigned char *)>
static void digest_absorb(Context *ctx, const unsigned char *inbuf, unsigned int inlen) {
    // The block size comes from the context's own buffer, 64 bytes for MD5 and SHA-256 and 128 for
    // SHA-512, so one template serves all three.
    const unsigned int block = sizeof ctx->buf;
    // The loop below empties a full buffer at once and leaves count under the block size. This
    // test covers a context that arrives with a full buffer, so that the copy below has room and
    // the final functions see a count below one block.
    if ((unsigned int)ctx->count == block) {
        Transform(ctx, ctx->buf);
        ctx->count = 0;
        ctx->nblocks++;
    }
    // The final functions pass a null pointer to ask for the flush alone; returning here keeps
    // null away from memcpy.
    if (!inbuf)
        return;
    while (inlen > 0) {
        // Take what fits in the buffer or what is left, whichever is smaller. With count 60, a
        // 64-byte block and 100 bytes of input, the passes take 4, 64 and 32 bytes, run the
        // transform twice and leave count at 32.
        unsigned int take = block - (unsigned int)ctx->count;
        if (take > inlen)
            take = inlen;
        memcpy(ctx->buf + ctx->count, inbuf, take);
        ctx->count += (int)take;
        inbuf += take;
        inlen -= take;
        if ((unsigned int)ctx->count == block) {
            Transform(ctx, ctx->buf);
            ctx->count = 0;
            ctx->nblocks++;
        }
    }
}

// Sets the starting state and zeroes both counters. The buffer needs no clearing because only its
// first count bytes are ever used. A context must come through here again before it can digest
// another message.
void MD5_init(MD5_CONTEXT *ctx) {
    ctx->A = 0x67452301;
    ctx->B = 0xefcdab89;
    ctx->C = 0x98badcfe;
    ctx->D = 0x10325476;
    ctx->nblocks = 0;
    ctx->count = 0;
}

// Mixes one 64-byte block into the state. The bytes are assembled into words by shifts, lowest
// byte first, so the result does not depend on the host's byte order or on the alignment of data.
static void md5_transform(MD5_CONTEXT *ctx, const unsigned char *data) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)data[4 * i] | ((uint32_t)data[4 * i + 1] << 8) |
               ((uint32_t)data[4 * i + 2] << 16) | ((uint32_t)data[4 * i + 3] << 24);
    uint32_t a = ctx->A, b = ctx->B, c = ctx->C, d = ctx->D;
    // The 64 steps form four rounds of 16. Each round has its own mixing function f and its own
    // order g for reading the message words, and g visits each of the 16 words once per round.
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // Step 16 reads word 81 % 16 = 1 and step 17 reads word 86 % 16 = 6.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            // Step 32 reads word 101 % 16 = 5 and step 33 reads word 104 % 16 = 8.
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            // Step 48 reads word 336 % 16 = 0 and step 49 reads word 343 % 16 = 7.
            g = (7 * i) % 16;
        }
        // The old d has to be saved before the shift overwrites it, and a may take it only after
        // the sum for b has used the old a. Reordering these lines changes the digest.
        uint32_t tmp = d;
        d = c;
        c = b;
        b = b + rol32(a + f + md5_k[i] + w[g], md5_r[i]);
        a = tmp;
    }
    // The block's result is added to the state it started from, modulo 2^32, which chains each
    // block to the ones before it.
    ctx->A += a;
    ctx->B += b;
    ctx->C += c;
    ctx->D += d;
}

void MD5_write(MD5_CONTEXT *ctx, const unsigned char *inbuf, unsigned int inlen) {
    digest_absorb<MD5_CONTEXT, md5_transform>(ctx, inbuf, inlen);
}

// Pads the message, appends its length and writes the 16 digest bytes, lowest byte of each word
// first. The padding goes through MD5_write and alters the context, so no more data can be added
// afterwards.
void MD5_final(unsigned char *outbuf, MD5_CONTEXT *ctx) {
    MD5_write(ctx, NULL, 0);
    // The length must be taken before the padding is written, because MD5_write would count the
    // padding too. A 3-byte message gives (0 * 64 + 3) * 8 = 24 bits.
    uint64_t bits = ((uint64_t)ctx->nblocks * 64 + (uint64_t)ctx->count) * 8;
    static const unsigned char pad[64] = {0x80};
    // Padding runs up to byte 56 of a block, leaving 8 for the length. With count 3 it is 53 bytes
    // and one block is enough. With count 60 there is no room left, so it is 60 bytes and the
    // length ends a second block. At least 1 byte is added, for the 0x80 marker, and at most 64,
    // the size of pad.
    unsigned int padlen =
        ctx->count < 56 ? 56 - (unsigned int)ctx->count : 120 - (unsigned int)ctx->count;
    MD5_write(ctx, pad, padlen);
    unsigned char len[8];
    for (int i = 0; i < 8; i++)
        len[i] = (unsigned char)(bits >> (8 * i));
    MD5_write(ctx, len, 8);
    uint32_t st[4] = {ctx->A, ctx->B, ctx->C, ctx->D};
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            outbuf[4 * i + j] = (unsigned char)(st[i] >> (8 * j));
}

/* --------------------------------------------------------------- SHA-256 */

static const uint32_t sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// As in MD5_init, only the state words and the two counters are set; the old buffer contents are
// left alone.
void SHA256_init(SHA256_CONTEXT *ctx) {
    ctx->h0 = 0x6a09e667;
    ctx->h1 = 0xbb67ae85;
    ctx->h2 = 0x3c6ef372;
    ctx->h3 = 0xa54ff53a;
    ctx->h4 = 0x510e527f;
    ctx->h5 = 0x9b05688c;
    ctx->h6 = 0x1f83d9ab;
    ctx->h7 = 0x5be0cd19;
    ctx->nblocks = 0;
    ctx->count = 0;
}

// Mixes one 64-byte block into the state. Words are read highest byte first, the opposite of
// md5_transform.
static void sha256_transform(SHA256_CONTEXT *ctx, const unsigned char *data) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++)
        w[i] = ((uint32_t)data[4 * i] << 24) | ((uint32_t)data[4 * i + 1] << 16) |
               ((uint32_t)data[4 * i + 2] << 8) | (uint32_t)data[4 * i + 3];
    // The 16 message words are stretched to 64, each new one built from the words 16, 15, 7 and 2
    // places earlier. The loop must run upwards since later entries depend on earlier ones.
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = ror32(w[i - 15], 7) ^ ror32(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = ror32(w[i - 2], 17) ^ ror32(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = ctx->h0, b = ctx->h1, c = ctx->h2, d = ctx->h3;
    uint32_t e = ctx->h4, f = ctx->h5, g = ctx->h6, h = ctx->h7;
    for (int i = 0; i < 64; i++) {
        uint32_t S1 = ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25);
        uint32_t ch = (e & f) ^ (~e & g);
        uint32_t t1 = h + S1 + ch + sha256_k[i] + w[i];
        uint32_t S0 = ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22);
        uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        uint32_t t2 = S0 + maj;
        // The eight variables move down one place, so the order matters: each is copied before it
        // is overwritten, and e takes the old d before d is replaced. Both t1 and t2 are computed
        // beforehand from the unshifted values.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    ctx->h0 += a;
    ctx->h1 += b;
    ctx->h2 += c;
    ctx->h3 += d;
    ctx->h4 += e;
    ctx->h5 += f;
    ctx->h6 += g;
    ctx->h7 += h;
}

void SHA256_write(SHA256_CONTEXT *ctx, const unsigned char *inbuf, unsigned int inlen) {
    digest_absorb<SHA256_CONTEXT, sha256_transform>(ctx, inbuf, inlen);
}

// Follows the same steps as MD5_final, but the length and the 32 digest bytes are written highest
// byte first. The context is used up by the call.
void SHA256_final(unsigned char *outbuf, SHA256_CONTEXT *ctx) {
    SHA256_write(ctx, NULL, 0);
    uint64_t bits = ((uint64_t)ctx->nblocks * 64 + (uint64_t)ctx->count) * 8;
    static const unsigned char pad[64] = {0x80};
    // Count 55 needs a single padding byte and still fits in one block; count 56 needs the full 64
    // and spills into another.
    unsigned int padlen =
        ctx->count < 56 ? 56 - (unsigned int)ctx->count : 120 - (unsigned int)ctx->count;
    SHA256_write(ctx, pad, padlen);
    unsigned char len[8];
    for (int i = 0; i < 8; i++)
        len[i] = (unsigned char)(bits >> (56 - 8 * i));
    SHA256_write(ctx, len, 8);
    uint32_t st[8] = {ctx->h0, ctx->h1, ctx->h2, ctx->h3, ctx->h4, ctx->h5, ctx->h6, ctx->h7};
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 4; j++)
            outbuf[4 * i + j] = (unsigned char)(st[i] >> (24 - 8 * j));
}

/* ---------------------------------------------------------- SHA-384/512 */

static const uint64_t sha512_k[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

// SHA-512 and SHA-384 share the context, the write function and the final function. The starting
// values set here are the only difference, so the choice of init function decides which digest
// comes out.
void SHA512_init(SHA512_CONTEXT *ctx) {
    static const uint64_t iv[8] = {
        0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
        0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
    memcpy(ctx->h, iv, sizeof(iv));
    ctx->nblocks = 0;
    ctx->count = 0;
}

// SHA512_final still writes 64 bytes for a context started here, so the output buffer must have
// that size even though only 48 bytes are the digest.
void SHA384_init(SHA512_CONTEXT *ctx) {
    static const uint64_t iv[8] = {
        0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL, 0x152fecd8f70e5939ULL,
        0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL, 0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL};
    memcpy(ctx->h, iv, sizeof(iv));
    ctx->nblocks = 0;
    ctx->count = 0;
}

// The same structure as sha256_transform with 64-bit words, 128-byte blocks, 80 steps and other
// rotation counts.
static void sha512_transform(SHA512_CONTEXT *ctx, const unsigned char *data) {
    uint64_t w[80];
    for (int i = 0; i < 16; i++) {
        uint64_t v = 0;
        // Shifting the earlier bytes up before adding the next one puts the first byte of the
        // group in the top position.
        for (int j = 0; j < 8; j++)
            v = (v << 8) | data[8 * i + j];
        w[i] = v;
    }
    for (int i = 16; i < 80; i++) {
        uint64_t s0 = ror64(w[i - 15], 1) ^ ror64(w[i - 15], 8) ^ (w[i - 15] >> 7);
        uint64_t s1 = ror64(w[i - 2], 19) ^ ror64(w[i - 2], 61) ^ (w[i - 2] >> 6);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint64_t a = ctx->h[0], b = ctx->h[1], c = ctx->h[2], d = ctx->h[3];
    uint64_t e = ctx->h[4], f = ctx->h[5], g = ctx->h[6], h = ctx->h[7];
    for (int i = 0; i < 80; i++) {
        uint64_t S1 = ror64(e, 14) ^ ror64(e, 18) ^ ror64(e, 41);
        uint64_t ch = (e & f) ^ (~e & g);
        uint64_t t1 = h + S1 + ch + sha512_k[i] + w[i];
        uint64_t S0 = ror64(a, 28) ^ ror64(a, 34) ^ ror64(a, 39);
        uint64_t maj = (a & b) ^ (a & c) ^ (b & c);
        uint64_t t2 = S0 + maj;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    ctx->h[0] += a;
    ctx->h[1] += b;
    ctx->h[2] += c;
    ctx->h[3] += d;
    ctx->h[4] += e;
    ctx->h[5] += f;
    ctx->h[6] += g;
    ctx->h[7] += h;
}

void SHA512_write(SHA512_CONTEXT *ctx, const unsigned char *inbuf, unsigned int inlen) {
    digest_absorb<SHA512_CONTEXT, sha512_transform>(ctx, inbuf, inlen);
}

// Works like SHA256_final on 128-byte blocks, writing the eight state words highest byte first. It
// alters the context, so the context needs a new init before reuse.
void SHA512_final(unsigned char *outbuf, SHA512_CONTEXT *ctx) {
    SHA512_write(ctx, NULL, 0);
    /* Message lengths stay far below 2^64 bits: the upper half is zero. */
    uint64_t bits = ((uint64_t)ctx->nblocks * 128 + (uint64_t)ctx->count) * 8;
    static const unsigned char pad[128] = {0x80};
    // The length field takes 16 bytes here, so padding stops at byte 112. With count 3 it is 109
    // bytes, and 3 + 109 + 16 = 128; with count 112 it is 128 bytes, the whole of pad.
    unsigned int padlen =
        ctx->count < 112 ? 112 - (unsigned int)ctx->count : 240 - (unsigned int)ctx->count;
    SHA512_write(ctx, pad, padlen);
    unsigned char len[16];
    memset(len, 0, 8);
    for (int i = 0; i < 8; i++)
        len[8 + i] = (unsigned char)(bits >> (56 - 8 * i));
    SHA512_write(ctx, len, 16);
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++)
            outbuf[8 * i + j] = (unsigned char)(ctx->h[i] >> (56 - 8 * j));
}

/* ------------------------------------------------------------------- RC4 */

void ARC4_set_key(ARC4_CONTEXT *ctx, unsigned int keylen, const unsigned char *key) {
    // Starting both indices at zero makes the key stream begin afresh, so the same key gives the
    // same stream after each call.
    ctx->idx_i = ctx->idx_j = 0;
    for (int i = 0; i < 256; i++)
        ctx->sbox[i] = (unsigned char)i;
    if (keylen == 0)
        return; /* no key bytes: the identity permutation */
    int j = 0;
    for (int i = 0; i < 256; i++) {
        // Key bytes are reused in a cycle: with a 5-byte key, i = 7 reads key[2]. The mask keeps j
        // inside the 256-entry table, and since entries are only swapped the table remains a
        // permutation.
        j = (j + ctx->sbox[i] + key[i % keylen]) & 0xff;
        unsigned char t = ctx->sbox[i];
        ctx->sbox[i] = ctx->sbox[j];
        ctx->sbox[j] = t;
    }
}

// XORs the input with the key stream, so the same call encrypts and decrypts. Each output byte
// depends only on the input byte at the same position, which lets inbuf and outbuf be the same
// buffer.
void ARC4(ARC4_CONTEXT *ctx, unsigned int len, const unsigned char *inbuf, unsigned char *outbuf) {
    int i = ctx->idx_i, j = ctx->idx_j;
    unsigned char *s = ctx->sbox;
    for (unsigned int n = 0; n < len; n++) {
        i = (i + 1) & 0xff;
        j = (j + s[i]) & 0xff;
        unsigned char t = s[i];
        s[i] = s[j];
        s[j] = t;
        outbuf[n] = inbuf[n] ^ s[(s[i] + s[j]) & 0xff];
    }
    // Saving the indices lets the next call go on where this one stopped: two calls of 10 bytes
    // give the same output as one of 20. To restart the stream, the key must be set again.
    ctx->idx_i = i;
    ctx->idx_j = j;
}

/* ------------------------------------------------------------------- AES */

static unsigned char aes_sbox[256];
// Products of every byte value with 2 and 3, looked up by the MixColumns step so that it need not
// call gf_mul for each byte.
static unsigned char aes_mul2[256], aes_mul3[256];
// Set once the three tables are filled. The flag is a plain int with no locking, so the first key
// setup should finish before other threads use AES.
static int aes_tables_ready = 0;

// Multiplies in GF(2^8) by shift and add, where adding is XOR. When the shift drops the top bit,
// the XOR with 0x1b reduces the product back to 8 bits: 0x80 times 2 gives 0x1b.
static unsigned char gf_mul(unsigned char a, unsigned char b) {
    unsigned char p = 0;
    for (int i = 0; i < 8; i++) {
        if (b & 1)
            p ^= a;
        unsigned char hi = a & 0x80;
        a = (unsigned char)(a << 1);
        if (hi)
            a ^= 0x1b;
        b >>= 1;
    }
    return p;
}

/* The S-box from its definition: the multiplicative inverse in GF(2^8)
   followed by the affine map. */
static void aes_init_tables(void) {
    if (aes_tables_ready)
        return;
    for (int x = 0; x < 256; x++) {
        // Zero has no inverse and keeps inv at 0, which gives aes_sbox[0] = 0x63. For the others
        // the inverse is found by trying each y until the product is 1.
        unsigned char inv = 0;
        if (x) {
            for (int y = 1; y < 256; y++) {
                if (gf_mul((unsigned char)x, (unsigned char)y) == 1) {
                    inv = (unsigned char)y;
                    break;
                }
            }
        }
        unsigned char s = inv;
        unsigned char r = inv;
        // XORs the inverse with its own rotations by 1 to 4 bits. For x = 1 the inverse is 1, the
        // sum is 1 ^ 2 ^ 4 ^ 8 ^ 16 = 0x1f, and the final XOR with 0x63 gives 0x7c.
        for (int k = 0; k < 4; k++) {
            r = (unsigned char)((r << 1) | (r >> 7));
            s ^= r;
        }
        aes_sbox[x] = (unsigned char)(s ^ 0x63);
        aes_mul2[x] = gf_mul((unsigned char)x, 2);
        aes_mul3[x] = gf_mul((unsigned char)x, 3);
    }
    aes_tables_ready = 1;
}

// Replaces each of the four bytes through the S-box, so the tables must be ready;
// rijndaelSetupEncrypt fills them before calling this.
static uint32_t sub_word(uint32_t w) {
    return ((uint32_t)aes_sbox[(w >> 24) & 0xff] << 24) |
           ((uint32_t)aes_sbox[(w >> 16) & 0xff] << 16) |
           ((uint32_t)aes_sbox[(w >> 8) & 0xff] << 8) | (uint32_t)aes_sbox[w & 0xff];
}

// Expands the key into 4 * (rounds + 1) words: 44, 52 or 60 for 128, 192 or 256 bits. The caller's
// rk must have room for that many, which is what AES_RKLENGTH computes. An unsupported size
// returns before rk is touched.
int rijndaelSetupEncrypt(uint32_t *rk, const unsigned char *key, int keybits) {
    aes_init_tables();
    int nk, nr;
    switch (keybits) {
    case 128:
        nk = 4;
        nr = 10;
        break;
    case 192:
        nk = 6;
        nr = 12;
        break;
    case 256:
        nk = 8;
        nr = 14;
        break;
    default: return 0;
    }
    int total = 4 * (nr + 1);
    for (int i = 0; i < nk; i++)
        rk[i] = ((uint32_t)key[4 * i] << 24) | ((uint32_t)key[4 * i + 1] << 16) |
                ((uint32_t)key[4 * i + 2] << 8) | (uint32_t)key[4 * i + 3];
    uint32_t rcon = 0x01;
    for (int i = nk; i < total; i++) {
        uint32_t temp = rk[i - 1];
        // Every nk-th word is rotated, substituted and mixed with the round constant. The constant
        // doubles in GF(2^8) each time, so after 0x80 comes 0x1b rather than an overflow.
        if (i % nk == 0) {
            temp = sub_word((temp << 8) | (temp >> 24)) ^ (rcon << 24);
            rcon = gf_mul((unsigned char)rcon, 2);
        } else if (nk > 6 && i % nk == 4) {
            temp = sub_word(temp);
        }
        rk[i] = rk[i - nk] ^ temp;
    }
    return nr;
}

// Encrypts one block with the round keys and the round count from rijndaelSetupEncrypt. All work
// happens in local arrays and the result is copied out last, so plaintext and ciphertext may be
// the same buffer.
void rijndaelEncrypt(const uint32_t *rk, int nrounds, const unsigned char plaintext[16],
                     unsigned char ciphertext[16]) {
    unsigned char s[16];
    // The state is kept by columns, with row r of column c at s[4 * c + r]. Round-key words hold
    // row 0 in their top byte, hence the shift of 24 - 8 * r.
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            s[4 * c + r] = plaintext[4 * c + r] ^ (unsigned char)(rk[c] >> (24 - 8 * r));
    for (int round = 1; round <= nrounds; round++) {
        /* SubBytes and ShiftRows (row r moves r columns left). */
        unsigned char t[16];
        // The result goes to t because a source column may still be needed later. Row 2 of column
        // 3, for example, comes from column (3 + 2) % 4 = 1.
        for (int c = 0; c < 4; c++)
            for (int r = 0; r < 4; r++)
                t[4 * c + r] = aes_sbox[s[4 * ((c + r) % 4) + r]];
        /* MixColumns, except in the last round. */
        if (round != nrounds) {
            for (int c = 0; c < 4; c++) {
                unsigned char a0 = t[4 * c], a1 = t[4 * c + 1], a2 = t[4 * c + 2],
                              a3 = t[4 * c + 3];
                s[4 * c] = (unsigned char)(aes_mul2[a0] ^ aes_mul3[a1] ^ a2 ^ a3);
                s[4 * c + 1] = (unsigned char)(a0 ^ aes_mul2[a1] ^ aes_mul3[a2] ^ a3);
                s[4 * c + 2] = (unsigned char)(a0 ^ a1 ^ aes_mul2[a2] ^ aes_mul3[a3]);
                s[4 * c + 3] = (unsigned char)(aes_mul3[a0] ^ a1 ^ a2 ^ aes_mul2[a3]);
            }
        } else {
            memcpy(s, t, 16);
        }
        // Round n uses words 4n to 4n + 3. Words 0 to 3 were already mixed in before the loop.
        for (int c = 0; c < 4; c++)
            for (int r = 0; r < 4; r++)
                s[4 * c + r] ^= (unsigned char)(rk[4 * round + c] >> (24 - 8 * r));
    }
    memcpy(ciphertext, s, 16);
}

// Encrypts each 16-byte block on its own, with no IV and no padding, so plain_len should be a
// multiple of 16. key_len is in bytes. The caller owns the buffer stored in *cipher.
void AES_ecb_encrypt(const unsigned char *key, size_t key_len, const unsigned char *plain,
                     size_t plain_len, unsigned char **cipher, size_t *cipher_len) {
    // Sized for the longest key, 256 / 8 + 28 = 60 words, so the shorter schedules fit as well.
    uint32_t rk[AES_RKLENGTH(AES_MAXKEYBITS)];
    int nrounds = rijndaelSetupEncrypt(rk, key, (int)key_len * 8);
    *cipher_len = plain_len;
    *cipher = NEW(plain_len ? plain_len : 1, unsigned char);
    unsigned char *out = *cipher;
    for (size_t off = 0; off + 16 <= plain_len; off += 16) {
        if (nrounds)
            rijndaelEncrypt(rk, nrounds, plain + off, out + off);
        else
            memcpy(out + off, plain + off, 16);
    }
}

// Each block is XORed with the previous ciphertext block before encryption. With a caller's iv the
// output holds ciphertext only; with a null iv, one is generated and placed in the first 16 bytes.
// The reported length includes that prefix, and the caller owns the buffer.
void AES_cbc_encrypt_orvanite(const unsigned char *key, size_t key_len, const unsigned char *iv,
                              int padding, const unsigned char *plain, size_t plain_len,
                              unsigned char **cipher, size_t *cipher_len) {
    uint32_t rk[AES_RKLENGTH(AES_MAXKEYBITS)];
    int nrounds = rijndaelSetupEncrypt(rk, key, (int)key_len * 8);

    unsigned char chain[16];
    int iv_generated = 0;
    if (iv) {
        memcpy(chain, iv, 16);
    } else {
        // Takes the low byte of 16 draws from the shared generator, which also moves its sequence
        // on for every other user.
        for (int i = 0; i < 16; i++)
            chain[i] = (unsigned char)(genrand_int31() & 0xff);
        iv_generated = 1;
    }
    size_t padbytes = 0;
    // Padding is added on request, and also without it when the length is uneven. A length of 20
    // gets 12 bytes; a length of 32 gets 16 with padding set and none otherwise.
    if (padding || plain_len % 16)
        padbytes = 16 - plain_len % 16;
    size_t total = plain_len + padbytes;
    *cipher_len = total + (iv_generated ? 16 : 0);
    *cipher = NEW(*cipher_len ? *cipher_len : 1, unsigned char);
    unsigned char *out = *cipher;
    if (iv_generated) {
        // Stepping past the stored IV lets the loop below use the same offsets in both cases.
        memcpy(out, chain, 16);
        out += 16;
    }
    unsigned char block[16];
    for (size_t off = 0; off < total; off += 16) {
        for (int i = 0; i < 16; i++) {
            size_t k = off + (size_t)i;
            // Each padding byte holds the number of padding bytes, so whoever decrypts can read
            // the last byte to learn how many to drop.
            unsigned char b = k < plain_len ? plain[k] : (unsigned char)padbytes;
            block[i] = b ^ chain[i];
        }
        if (nrounds)
            rijndaelEncrypt(rk, nrounds, block, out + off);
        else
            memcpy(out + off, block, 16);
        // This ciphertext block becomes the chaining value for the next, so the blocks must be
        // processed in order.
        memcpy(chain, out + off, 16);
    }
}

/* ------------------------------------------------------- Mersenne Twister */

#define MT_N 624
// Distance between an entry and the one mixed into it when the table is refreshed.
#define MT_M 397

// One generator state for the whole process, without locking: every caller draws from the same
// sequence, and a reseed affects all of them.
static uint32_t mt[MT_N];
static int mti = MT_N + 1; /* not seeded */

// The loop uses mti itself as its index and leaves it at MT_N, which marks the table as seeded but
// used up, so the next draw refreshes it first. The casts keep 32 bits where unsigned long is
// wider.
void init_genrand(unsigned long s) {
    mt[0] = (uint32_t)(s & 0xffffffffUL);
    for (mti = 1; mti < MT_N; mti++)
        mt[mti] = (uint32_t)(1812433253UL * (mt[mti - 1] ^ (mt[mti - 1] >> 30)) + (uint32_t)mti);
}

static uint32_t genrand_int32(void) {
    static const uint32_t mag01[2] = {0x0UL, 0x9908b0dfUL};
    uint32_t y;
    // All 624 entries are refreshed in one go once they have been handed out. Without an earlier
    // init_genrand call the fixed seed is used, so the sequence is the same in each run.
    if (mti >= MT_N) {
        if (mti == MT_N + 1)
            init_genrand(5489UL);
        int kk;
        // Covers entries 0 to 226, whose partner 397 places ahead is still from the old table.
        for (kk = 0; kk < MT_N - MT_M; kk++) {
            y = (mt[kk] & 0x80000000UL) | (mt[kk + 1] & 0x7fffffffUL);
            mt[kk] = mt[kk + MT_M] ^ (y >> 1) ^ mag01[y & 0x1UL];
        }
        // From entry 227 on, the partner index wraps: 227 + 397 - 624 = 0, an entry already
        // refreshed above. The loops must therefore run in this order.
        for (; kk < MT_N - 1; kk++) {
            y = (mt[kk] & 0x80000000UL) | (mt[kk + 1] & 0x7fffffffUL);
            mt[kk] = mt[kk + (MT_M - MT_N)] ^ (y >> 1) ^ mag01[y & 0x1UL];
        }
        // The last entry pairs with entry 0, which the modulo-free loops above could not reach
        // without reading past the end.
        y = (mt[MT_N - 1] & 0x80000000UL) | (mt[0] & 0x7fffffffUL);
        mt[MT_N - 1] = mt[MT_M - 1] ^ (y >> 1) ^ mag01[y & 0x1UL];
        mti = 0;
    }
    y = mt[mti++];
    // These shifts scramble only the returned value; the table entry stays unchanged for the next
    // refresh.
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680UL;
    y ^= (y << 15) & 0xefc60000UL;
    y ^= (y >> 18);
    return y;
}

// Dropping the lowest bit gives a value from 0 to 2^31 - 1, which is never negative even where
// long has 32 bits.
long genrand_int31(void) { return (long)(genrand_int32() >> 1); }
