/* The converter's own digests, ciphers and random numbers: MD5, SHA-256,
 * SHA-384/512, RC4, AES encryption (ECB and CBC) and the Mersenne Twister
 * shared by the security handler and the font subset tags. */
#pragma once

#include <stddef.h>
#include <stdint.h>

struct MD5_CONTEXT {
    uint32_t A, B, C, D;
    size_t nblocks;
    unsigned char buf[64];
    int count;
};
void MD5_init(MD5_CONTEXT *ctx);
void MD5_write(MD5_CONTEXT *ctx, const unsigned char *inbuf, unsigned int inlen);
void MD5_final(unsigned char *outbuf, MD5_CONTEXT *ctx);

struct SHA256_CONTEXT {
    uint32_t h0, h1, h2, h3, h4, h5, h6, h7;
    size_t nblocks;
    unsigned char buf[64];
    int count;
};
void SHA256_init(SHA256_CONTEXT *ctx);
void SHA256_write(SHA256_CONTEXT *ctx, const unsigned char *inbuf, unsigned int inlen);
void SHA256_final(unsigned char *outbuf, SHA256_CONTEXT *ctx);

struct SHA512_CONTEXT {
    uint64_t h[8];
    size_t nblocks;
    unsigned char buf[128];
    int count;
};
void SHA384_init(SHA512_CONTEXT *ctx);
void SHA512_init(SHA512_CONTEXT *ctx);
void SHA512_write(SHA512_CONTEXT *ctx, const unsigned char *inbuf, unsigned int inlen);
/* Writes 64 bytes; a SHA-384 user takes the first 48. */
void SHA512_final(unsigned char *outbuf, SHA512_CONTEXT *ctx);

struct ARC4_CONTEXT {
    int idx_i, idx_j;
    unsigned char sbox[256];
};
void ARC4(ARC4_CONTEXT *ctx, unsigned int len, const unsigned char *inbuf, unsigned char *outbuf);
void ARC4_set_key(ARC4_CONTEXT *ctx, unsigned int keylen, const unsigned char *key);

#define AES_MAXKEYBITS 256
#define AES_KEYLENGTH(keybits) ((keybits) / 8)
#define AES_RKLENGTH(keybits) ((keybits) / 8 + 28)
#define AES_NROUNDS(keybits) ((keybits) / 32 + 6)

/* Round keys for a key of `keybits` bits; returns the number of rounds (0 for
 * an unsupported length). */
int rijndaelSetupEncrypt(uint32_t *rk, const unsigned char *key, int keybits);
void rijndaelEncrypt(const uint32_t *rk, int nrounds, const unsigned char plaintext[16],
                     unsigned char ciphertext[16]);

/* Output buffers are allocated with the converter's allocator; free(). */
void AES_ecb_encrypt(const unsigned char *key, size_t key_len, const unsigned char *plain,
                     size_t plain_len, unsigned char **cipher, size_t *cipher_len);
void AES_cbc_encrypt_orvanite(const unsigned char *key, size_t key_len, const unsigned char *iv,
                              int padding, const unsigned char *plain, size_t plain_len,
                              unsigned char **cipher, size_t *cipher_len);

void init_genrand(unsigned long s);
long genrand_int31(void);
