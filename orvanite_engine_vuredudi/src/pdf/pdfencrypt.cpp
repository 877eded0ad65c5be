/* The standard security handler: derives the file key and the password
 * entries (revisions 2, 3, 4 and 6), builds the encryption dictionary and
 * the developer-extension dictionary, and encrypts the strings and streams
 * of each object the writer writes (RC4, AES-128 or AES-256). */
#include "pdf/pdfencrypt.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "pdf/vddcrypt.h"
#include "vdd_utils.h"

// Buffers for passwords are one byte larger than this, so a password cut at 127 bytes still ends
// in a zero byte.
#define PASSWORD_MAX 127

// One handler serves a whole output document. The key, the password entries, V, R and P stay fixed
// once pdf_enc_init returns, while label and generation change with each object being written.
struct security_handler {
    unsigned char key[32];
    int key_size; /* bytes */
    unsigned char ID[16];
    // Below V 5 only the first 32 bytes are used. At V 5 each entry is a 32-byte hash, an 8-byte
    // validation salt and an 8-byte key salt.
    unsigned char O[48], U[48];
    // The file key encrypted under the owner and the user password, filled only at V 5.
    unsigned char OE[32], UE[32];
    // V selects the cipher in pdf_encrypt_data; R selects how passwords are hashed into keys.
    int V, R;
    int32_t P;
    int setting_use_aes;
    int setting_encrypt_metadata;
    int need_adobe_extension;
    uint64_t label;
    uint16_t generation;
};

// Fills short passwords up to 32 bytes, and is also the known text from which the U entry is made
// below V 5.
static const unsigned char padding_bytes[32] = {
    0x28, 0xbf, 0x4e, 0x5e, 0x4e, 0x75, 0x8a, 0x41, 0x64, 0x00, 0x4e, 0x56, 0xff, 0xfa, 0x01, 0x08,
    0x2e, 0x2e, 0x00, 0xb6, 0xd0, 0x68, 0x3e, 0x80, 0x2f, 0x0c, 0xa9, 0xfe, 0x64, 0x53, 0x69, 0x7a};

/* A valid UTF-8 text of code points below 0x110000 outside the surrogates. */
static int is_valid_utf8(const char *s) {
    // Decodes each sequence to its code point, then checks the range. For example, C3 A9 gives 3
    // from the lead byte, then (3 << 6) | 0x29 = 0xE9, which is at least 0x80 and so accepted.
    const unsigned char *p = (const unsigned char *)s;
    while (*p) {
        unsigned int c = *p++;
        int extra;
        uint32_t cp;
        if (c < 0x80) {
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // C0 and C1 are left out because they could only encode values below 0x80, which must
            // take a single byte.
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return 0;
        }
        for (int i = 0; i < extra; i++) {
            // The terminating zero fails this test too, so a sequence cut off by the end of the
            // string is rejected before anything past it is read.
            if ((*p & 0xC0) != 0x80)
                return 0;
            cp = (cp << 6) | (*p++ & 0x3F);
        }
        // Smallest code point for each count of continuation bytes, to refuse overlong forms: E0
        // 80 80 decodes to 0, below 0x800, and fails.
        static const uint32_t min_cp[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_cp[extra] || cp >= 0x110000 || (cp >= 0xD800 && cp <= 0xDFFF))
            return 0;
    }
    return 1;
}

static void preproc_password(const char *passwd, char *outbuf, int V, int is_owner) {
    // The zero fill supplies the terminator, since strncpy adds none when the password has 127
    // bytes or more. It also turns a null password into an empty one.
    memset(outbuf, 0, PASSWORD_MAX + 1);
    if (!passwd)
        return;
    if (V < 5) {
        // Bytes outside printable ASCII only cause a warning, one for each such byte; the password
        // is still used as given.
        for (const unsigned char *p = (const unsigned char *)passwd; *p; p++) {
            if (*p < 0x20 || *p > 0x7E)
                vdd_warning("Non-ASCII-printable character found in password.");
        }
        strncpy(outbuf, passwd, PASSWORD_MAX);
    } else {
        if (!is_valid_utf8(passwd)) {
            if (is_owner)
                vdd_warning("Invaid UTF-8 string for password.");
            else
                vdd_warning("Invalid UTF-8 string for passowrd.");
            return;
        }
        strncpy(outbuf, passwd, PASSWORD_MAX);
    }
}

// A 5-byte password is followed by the first 27 padding bytes, and an empty one becomes the whole
// padding string. Beyond 32 bytes the rest of the password has no effect.
static void pad_password(const char *passwd, unsigned char padded[32]) {
    size_t len = strlen(passwd);
    if (len > 32)
        len = 32;
    memcpy(padded, passwd, len);
    memcpy(padded + len, padding_bytes, 32 - len);
}

// The input may be the same buffer as the output, as in the 50-round loops, because the digest is
// stored only after the input has been taken in.
static void md5_digest(const unsigned char *data, size_t len, unsigned char out[16]) {
    MD5_CONTEXT md5;
    MD5_init(&md5);
    MD5_write(&md5, data, (unsigned int)len);
    MD5_final(out, &md5);
}

// The key is set up anew on each call, so every call starts at the beginning of the keystream.
// Input and output may be the same buffer.
static void rc4_crypt(const unsigned char *key, int keylen, const unsigned char *in,
                      unsigned char *out, unsigned int len) {
    ARC4_CONTEXT arc4;
    ARC4_set_key(&arc4, (unsigned int)keylen, key);
    ARC4(&arc4, len, in, out);
}

/* Nineteen more RC4 passes with the key XORed with the pass number. */
static void rc4_extra_passes(const unsigned char *key, int keylen, unsigned char *data,
                             unsigned int len) {
    // Room for 16 key bytes is enough because key_size does not exceed 16 below V 5, the only case
    // that comes here.
    unsigned char k[16];
    for (int i = 1; i <= 19; i++) {
        // Each pass starts from the original key, not from the previous pass's key: in pass 3 a
        // key byte 0x28 becomes 0x2B.
        for (int j = 0; j < keylen; j++)
            k[j] = (unsigned char)(key[j] ^ i);
        rc4_crypt(k, keylen, data, data, len);
    }
}

// The O entry is the padded user password encrypted under a key hashed from the owner password, or
// from the user password when no owner password is set. It must exist before the file key, which
// hashes it.
static void compute_owner_password(security_handler *p, const char *opasswd, const char *upasswd) {
    unsigned char padded[32], hash[16];
    pad_password(strlen(opasswd) > 0 ? opasswd : upasswd, padded);
    md5_digest(padded, 32, hash);
    if (p->R >= 3) {
        // Each round rehashes only the first key_size bytes, so the result depends on the key
        // length as well as on the password.
        for (int i = 0; i < 50; i++)
            md5_digest(hash, (size_t)p->key_size, hash);
    }
    unsigned char user[32];
    pad_password(upasswd, user);
    rc4_crypt(hash, p->key_size, user, p->O, 32);
    if (p->R >= 3)
        rc4_extra_passes(hash, p->key_size, p->O, 32);
}

// Hashes the padded user password, O, P and the ID in that order. All of them must have their
// final values here, or a reader repeating the steps from the written file gets another key.
static void compute_encryption_key(security_handler *p, const char *upasswd) {
    unsigned char padded[32], hash[16];
    pad_password(upasswd, padded);
    MD5_CONTEXT md5;
    MD5_init(&md5);
    MD5_write(&md5, padded, 32);
    MD5_write(&md5, p->O, 32);
    // P goes in low byte first whatever the byte order of the machine: 0xFFFFF0C0 is hashed as C0
    // F0 FF FF.
    unsigned char perm[4] = {(unsigned char)(p->P & 0xff), (unsigned char)((p->P >> 8) & 0xff),
                             (unsigned char)((p->P >> 16) & 0xff),
                             (unsigned char)((p->P >> 24) & 0xff)};
    MD5_write(&md5, perm, 4);
    MD5_write(&md5, p->ID, 16);
    MD5_final(hash, &md5);
    if (p->R >= 3) {
        for (int i = 0; i < 50; i++)
            md5_digest(hash, (size_t)p->key_size, hash);
    }
    memcpy(p->key, hash, (size_t)p->key_size);
}

static void compute_user_password(security_handler *p) {
    if (p->R == 2) {
        // Revision 2 encrypts the padding string directly, so U does not depend on the ID except
        // through the key.
        rc4_crypt(p->key, p->key_size, padding_bytes, p->U, 32);
        return;
    }
    unsigned char buf[32], hash[16];
    memcpy(buf, padding_bytes, 32);
    MD5_CONTEXT md5;
    MD5_init(&md5);
    MD5_write(&md5, buf, 32);
    MD5_write(&md5, p->ID, 16);
    MD5_final(hash, &md5);
    rc4_crypt(p->key, p->key_size, hash, hash, 16);
    rc4_extra_passes(p->key, p->key_size, hash, 16);
    memcpy(p->U, hash, 16);
    // The computed value covers just 16 bytes; the second half of U is filler taken from O, which
    // must therefore be ready.
    memcpy(p->U + 16, p->O + 16, 16);
}

/* The revision-6 password hash. `user_key` is the 48-byte U entry or none. */
static void compute_hash_V5(unsigned char hash[32], const char *passwd, const unsigned char *salt,
                            const unsigned char *user_key) {
    size_t pw_len = strlen(passwd);
    size_t u_len = user_key ? 48 : 0;
    // Sized for the longest digest, SHA-512. K_len tells how many bytes the last round produced:
    // 32, 48 or 64.
    unsigned char K[64];
    size_t K_len = 32;

    SHA256_CONTEXT sha;
    SHA256_init(&sha);
    SHA256_write(&sha, (const unsigned char *)passwd, (unsigned int)pw_len);
    SHA256_write(&sha, salt, 8);
    if (user_key)
        SHA256_write(&sha, user_key, 48);
    SHA256_final(K, &sha);

    for (int n = 1;; n++) {
        size_t k1_len = pw_len + K_len + u_len;
        // Sixty-four copies make the length a multiple of the 16-byte AES block for any password.
        // With 5 password bytes, a 32-byte K and no user key it is 64 * 37 = 2368, or 148 blocks.
        size_t total = 64 * k1_len;
        unsigned char *K1 = NEW(total, unsigned char);
        for (int i = 0; i < 64; i++) {
            unsigned char *q = K1 + (size_t)i * k1_len;
            memcpy(q, passwd, pw_len);
            memcpy(q + pw_len, K, K_len);
            if (user_key)
                memcpy(q + pw_len + K_len, user_key, 48);
        }
        unsigned char *E = NULL;
        size_t E_len = 0;
        // The first 16 bytes of K are the AES key and the next 16 the initialization vector, which
        // is why K never gets shorter than 32 bytes.
        AES_cbc_encrypt_orvanite(K, 16, K + 16, 0, K1, total, &E, &E_len);
        free(K1);

        // Adding the bytes gives the same remainder as taking all 16 as one big-endian number,
        // because 256 leaves 1 when divided by 3.
        int sum = 0;
        for (int i = 0; i < 16; i++)
            sum += E[i];
        switch (sum % 3) {
        case 0: {
            SHA256_CONTEXT c;
            SHA256_init(&c);
            SHA256_write(&c, E, (unsigned int)E_len);
            SHA256_final(K, &c);
            K_len = 32;
            break;
        }
        case 1: {
            SHA512_CONTEXT c;
            SHA384_init(&c);
            SHA512_write(&c, E, (unsigned int)E_len);
            // SHA-384 is finished by the SHA-512 routine, so the buffer has the full 64 bytes
            // although only 48 are kept.
            unsigned char full[64];
            SHA512_final(full, &c);
            memcpy(K, full, 48);
            K_len = 48;
            break;
        }
        default: {
            SHA512_CONTEXT c;
            SHA512_init(&c);
            SHA512_write(&c, E, (unsigned int)E_len);
            SHA512_final(K, &c);
            K_len = 64;
            break;
        }
        }
        int last = E[E_len - 1];
        free(E);
        // At least 64 rounds run. Round 64 ends the loop if the last byte is 32 or less, round 70
        // if it is 38 or less; as a byte is at most 255, round 287 is the latest possible end.
        if (n >= 64 && last <= n - 32)
            break;
    }
    memcpy(hash, K, 32);
}

static void draw_salts(unsigned char vsalt[8], unsigned char ksalt[8]) {
    for (int i = 0; i < 8; i++) {
        vsalt[i] = (unsigned char)(genrand_int31() & 0xff);
        ksalt[i] = (unsigned char)(genrand_int31() & 0xff);
    }
}

// Hashes the password twice: with the validation salt for the check value stored in U, and with
// the key salt for a key that is used to encrypt the file key and is not stored itself.
static void compute_user_password_V5(security_handler *p, const char *upasswd) {
    unsigned char vsalt[8], ksalt[8], hash[32];
    draw_salts(vsalt, ksalt);
    compute_hash_V5(hash, upasswd, vsalt, NULL);
    memcpy(p->U, hash, 32);
    memcpy(p->U + 32, vsalt, 8);
    memcpy(p->U + 40, ksalt, 8);

    compute_hash_V5(hash, upasswd, ksalt, NULL);
    unsigned char *UE = NULL;
    size_t UE_len = 0;
    static const unsigned char zero_iv[16] = {0};
    // The 32-byte file key fills exactly two AES blocks, matching the 32 bytes of UE.
    AES_cbc_encrypt_orvanite(hash, 32, zero_iv, 0, p->key, (size_t)p->key_size, &UE, &UE_len);
    memcpy(p->UE, UE, 32);
    free(UE);
}

// Works like the user entry, but both hashes also take in the 48-byte U, so U must be complete
// first.
static void compute_owner_password_V5(security_handler *p, const char *opasswd) {
    unsigned char vsalt[8], ksalt[8], hash[32];
    draw_salts(vsalt, ksalt);
    compute_hash_V5(hash, opasswd, vsalt, p->U);
    memcpy(p->O, hash, 32);
    memcpy(p->O + 32, vsalt, 8);
    memcpy(p->O + 40, ksalt, 8);

    compute_hash_V5(hash, opasswd, ksalt, p->U);
    unsigned char *OE = NULL;
    size_t OE_len = 0;
    static const unsigned char zero_iv[16] = {0};
    AES_cbc_encrypt_orvanite(hash, 32, zero_iv, 0, p->key, (size_t)p->key_size, &OE, &OE_len);
    memcpy(p->OE, OE, 32);
    free(OE);
}

// Settles V, R, key size and P from the key length and PDF version, then derives the entries. `id`
// must provide 16 bytes, and the result is to be released with pdf_enc_close.
security_handler *pdf_enc_init(const unsigned char *id, int keybits, int32_t perm,
                               const char *opasswd, const char *upasswd, int use_aes,
                               int encrypt_metadata) {
    int64_t seed = vdd_util_get_unique_time_if_given();
    if (seed < 0)
        seed = (int64_t)time(NULL);
    init_genrand((unsigned long)seed);

    security_handler *p = NEW(1, security_handler);
    memset(p, 0, sizeof(*p));
    p->setting_use_aes = use_aes;
    p->setting_encrypt_metadata = encrypt_metadata;
    memcpy(p->ID, id, 16);
    p->need_adobe_extension = 0;

    int version = pdf_get_version();
    // Permission bits that are set whatever the caller asks for; from PDF 2.0 on, 0x200 is added
    // to them.
    int32_t base = version < 20 ? 0xC0 : 0x2C0;
    int key_bytes = keybits / 8;
    if (key_bytes < 1) {
        /* Not even one key byte: take the smallest standard key. */
        vdd_warning("Key length %d unsupported.", keybits);
        key_bytes = 5;
    }
    auto set_v1 = [&](int32_t pbits) {
        p->key_size = 5;
        p->V = 1;
        p->P = pbits;
        // Permission bits from 0x100 upward need revision 3. A `perm` of 4 gives 0xC4 and revision
        // 2; 0x104 gives 0x1C4 and revision 3.
        p->R = p->P < 256 ? 2 : 3;
    };
    if (key_bytes == 5) {
        set_v1(perm | base);
    } else if (key_bytes < 16) {
        p->key_size = key_bytes;
        p->V = 2;
        p->R = 3;
        p->P = perm | base;
    } else if (key_bytes == 16) {
        if (use_aes && version >= 15) {
            p->key_size = 16;
            p->V = 4;
            p->R = 4;
            p->P = perm | base;
        } else if (use_aes && version == 14) {
            vdd_warning("Current encryption setting requires PDF version >= 1.5.");
            // PDF 1.4 cannot express AES here, so the key length is kept and the cipher becomes
            // RC4.
            p->key_size = 16;
            p->V = 2;
            p->R = 3;
            p->P = perm | 0xC0;
        } else if (use_aes) {
            vdd_warning("Current encryption setting requires PDF version >= 1.4.");
            set_v1(perm | 0xC0);
        } else {
            p->key_size = 16;
            p->V = 2;
            p->R = 3;
            p->P = perm | base;
        }
    } else if (key_bytes == 32) {
        if (version >= 20) {
            // A 32-byte key means AES whatever `use_aes` says, since V 5 has no other cipher here.
            p->key_size = 32;
            p->V = 5;
            p->R = 6;
            p->P = perm | base;
        } else if (version >= 17) {
            p->key_size = 32;
            p->V = 5;
            p->R = 6;
            p->P = perm | 0xC0;
            // Versions 1.7 up to 2.0 get the same encryption as 2.0, but have to declare it
            // through the developer-extension dictionary.
            p->need_adobe_extension = 1;
        } else if (version >= 14) {
            vdd_warning("Current encryption setting requires PDF version >= 1.7 (plus Adobe "
                        "Extension Level 3).");
            p->key_size = 16;
            p->V = 4;
            p->R = 4;
            p->P = perm | 0xC0;
        } else {
            vdd_warning("Current encryption setting requires PDF version >= 1.4.");
            set_v1(perm | 0xC0);
        }
    } else {
        vdd_warning("Key length %d unsupported.", keybits);
        p->key_size = 5;
        p->V = 2;
        p->R = 3;
        p->P = perm | base;
    }

    // Comes after the choice of V, which decides whether a password is checked as ASCII or as
    // UTF-8.
    char opw[PASSWORD_MAX + 1], upw[PASSWORD_MAX + 1];
    preproc_password(opasswd, opw, p->V, 1);
    preproc_password(upasswd, upw, p->V, 0);

    // Must precede the key derivation, which hashes P below V 5. With `perm` 0 and base 0xC0, P
    // becomes 0xFFFFF0C0, written as -3904.
    if (p->R >= 3)
        p->P = (int32_t)((uint32_t)p->P | 0xFFFFF000u);

    if (p->V < 5) {
        // The order is fixed: the file key hashes O, and U is made with the file key.
        compute_owner_password(p, opw, upw);
        compute_encryption_key(p, upw);
        compute_user_password(p);
    } else {
        for (int i = 0; i < 32; i++)
            p->key[i] = (unsigned char)(genrand_int31() & 0xff);
        p->key_size = 32;
        // Here the user entry comes first, the reverse of the older revisions, because the owner
        // hashes include U.
        compute_user_password_V5(p, upw);
        compute_owner_password_V5(p, opw);
    }
    return p;
}

// Sets the caller's pointer to null, so closing twice does nothing the second time.
void pdf_enc_close(security_handler **p_handler) {
    if (!p_handler || !*p_handler)
        return;
    memset(*p_handler, 0, sizeof(security_handler));
    free(*p_handler);
    *p_handler = NULL;
}

// Below V 5, label and generation enter the key of each object, so both must be set before its
// data is encrypted.
void pdf_enc_set_label(security_handler *p, uint32_t label) { p->label = label; }

void pdf_enc_set_generation(security_handler *p, unsigned int generation) {
    p->generation = (uint16_t)generation;
}

/* The per-object key of revisions 2 to 4. */
static int object_key(security_handler *p, unsigned char key[16]) {
    unsigned char tmp[16];
    MD5_CONTEXT md5;
    MD5_init(&md5);
    MD5_write(&md5, p->key, (unsigned int)p->key_size);
    // The low three bytes of the label and two of the generation, low byte first: label 258 gives
    // 02 01 00.
    unsigned char in[9];
    in[0] = (unsigned char)(p->label & 0xff);
    in[1] = (unsigned char)((p->label >> 8) & 0xff);
    in[2] = (unsigned char)((p->label >> 16) & 0xff);
    in[3] = (unsigned char)(p->generation & 0xff);
    in[4] = (unsigned char)((p->generation >> 8) & 0xff);
    size_t len = 5;
    if (p->V == 4) {
        // Four fixed bytes are mixed in for AES, so its object keys differ from those RC4 would
        // get.
        in[5] = 0x73;
        in[6] = 0x41;
        in[7] = 0x6c;
        in[8] = 0x54;
        len = 9;
    }
    MD5_write(&md5, in, (unsigned int)len);
    MD5_final(tmp, &md5);
    // The object key is five bytes longer than the file key, up to the 16 bytes MD5 yields: 5
    // becomes 10, while 16 stays 16.
    int key_len = p->key_size + 5 < 16 ? p->key_size + 5 : 16;
    memcpy(key, tmp, (size_t)key_len);
    return key_len;
}

// Allocates the result, which the caller must free. Its length should be taken from `cipher_len`,
// as only the RC4 cases keep the plain length.
void pdf_encrypt_data(security_handler *p, const unsigned char *plain, size_t plain_len,
                      unsigned char **cipher, size_t *cipher_len) {
    unsigned char key[16];
    switch (p->V) {
    case 1:
    case 2: {
        int key_len = object_key(p, key);
        *cipher_len = plain_len;
        *cipher = NEW(plain_len ? plain_len : 1, unsigned char);
        rc4_crypt(key, key_len, plain, *cipher, (unsigned int)plain_len);
        break;
    }
    case 4: {
        int key_len = object_key(p, key);
        AES_cbc_encrypt_orvanite(key, (size_t)key_len, NULL, 1, plain, plain_len, cipher,
                                 cipher_len);
        break;
    }
    case 5:
        // V 5 uses the file key for every object, so label and generation play no part.
        AES_cbc_encrypt_orvanite(p->key, (size_t)p->key_size, NULL, 1, plain, plain_len, cipher,
                                 cipher_len);
        break;
    default: _ov_abort("pdfencrypt: Unexpected V value: %d", p->V);
    }
}

pdf_obj *pdf_enc_get_encrypt_dict(security_handler *p) {
    pdf_obj *doc_encrypt = pdf_new_dict();
    pdf_add_dict(doc_encrypt, pdf_new_name("Filter"), pdf_new_name("Standard"));
    pdf_add_dict(doc_encrypt, pdf_new_name("V"), pdf_new_number(p->V));
    // Length is in bits here but in bytes in the crypt filter below: a 16-byte key gives 128 and
    // 16.
    pdf_add_dict(doc_encrypt, pdf_new_name("Length"), pdf_new_number(p->key_size * 8));
    if (p->V >= 4) {
        pdf_obj *CF = pdf_new_dict();
        pdf_obj *StdCF = pdf_new_dict();
        pdf_add_dict(StdCF, pdf_new_name("CFM"), pdf_new_name(p->V == 4 ? "AESV2" : "AESV3"));
        pdf_add_dict(StdCF, pdf_new_name("AuthEvent"), pdf_new_name("DocOpen"));
        pdf_add_dict(StdCF, pdf_new_name("Length"), pdf_new_number(p->key_size));
        pdf_add_dict(CF, pdf_new_name("StdCF"), StdCF);
        pdf_add_dict(doc_encrypt, pdf_new_name("CF"), CF);
        // Streams and strings both name the same filter, in line with pdf_encrypt_data, which
        // treats them alike.
        pdf_add_dict(doc_encrypt, pdf_new_name("StmF"), pdf_new_name("StdCF"));
        pdf_add_dict(doc_encrypt, pdf_new_name("StrF"), pdf_new_name("StdCF"));
    }
    pdf_add_dict(doc_encrypt, pdf_new_name("R"), pdf_new_number(p->R));
    size_t pw_len = p->V < 5 ? 32 : 48;
    pdf_add_dict(doc_encrypt, pdf_new_name("O"), pdf_new_string(p->O, pw_len));
    pdf_add_dict(doc_encrypt, pdf_new_name("U"), pdf_new_string(p->U, pw_len));
    pdf_add_dict(doc_encrypt, pdf_new_name("P"), pdf_new_number(p->P));
    if (p->V == 5) {
        pdf_add_dict(doc_encrypt, pdf_new_name("OE"), pdf_new_string(p->OE, 32));
        pdf_add_dict(doc_encrypt, pdf_new_name("UE"), pdf_new_string(p->UE, 32));
        // A copy of the permissions encrypted with the file key, by which a reader holding that
        // key can tell whether the plain P entry was altered.
        unsigned char perms[16];
        perms[0] = (unsigned char)(p->P & 0xff);
        perms[1] = (unsigned char)((p->P >> 8) & 0xff);
        perms[2] = (unsigned char)((p->P >> 16) & 0xff);
        perms[3] = (unsigned char)((p->P >> 24) & 0xff);
        // Extends P to 64 bits with the upper half all ones.
        perms[4] = perms[5] = perms[6] = perms[7] = 0xff;
        perms[8] = p->setting_encrypt_metadata ? 'T' : 'F';
        perms[9] = 'a';
        perms[10] = 'd';
        perms[11] = 'b';
        perms[12] = perms[13] = perms[14] = perms[15] = 0;
        unsigned char *cipher = NULL;
        size_t cipher_len = 0;
        AES_ecb_encrypt(p->key, (size_t)p->key_size, perms, 16, &cipher, &cipher_len);
        pdf_add_dict(doc_encrypt, pdf_new_name("Perms"), pdf_new_string(cipher, cipher_len));
        free(cipher);
    }
    return doc_encrypt;
}

// Returns null when the output version covers the encryption by itself, so callers must check
// before adding the result.
pdf_obj *pdf_enc_get_extension_dict(security_handler *p) {
    if (!p->need_adobe_extension)
        return NULL;
    pdf_obj *ext = pdf_new_dict();
    pdf_obj *adbe = pdf_new_dict();
    pdf_add_dict(adbe, pdf_new_name("BaseVersion"), pdf_new_name("1.7"));
    pdf_add_dict(adbe, pdf_new_name("ExtensionLevel"), pdf_new_number(8));
    pdf_add_dict(ext, pdf_new_name("ADBE"), adbe);
    return ext;
}
