// Digests, ciphers and the random generator against the published test
// vectors, fed whole and in pieces; the security handler's choices of
// revision, key length and permissions.
#include <cstring>
#include <string>

#include "pdfobj_harness.hpp"
#include "src/pdf/vddcrypt.h"
#include "src/pdf/pdfencrypt.h"

using namespace pdfobj_test;

namespace {

// Writes lower-case digits, high half first, the same form as the expected strings, so that
// results can be compared as text.
std::string hex(const unsigned char *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Reads two digits at a time. A single digit left over at the end is dropped without notice, and
// characters that are not hex make std::stoi throw, so the literals must be well formed.
std::vector<unsigned char> unhex(const std::string &h) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back((unsigned char)std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Feeds the message in pieces of `step` bytes (0: whole).
template <class Ctx, class Init, class Write, class Final>
std::string digest(const std::string &msg, size_t step, size_t outlen, Init init, Write write,
                   Final fin) {
  // The context type has to be named by the caller, while the three functions are deduced. An
  // empty message never enters the loop, so finishing directly after initialising is tested too.
  // The 64 byte buffer fits the longest digest, SHA-512, and `outlen` decides how much of it is
  // compared.
  Ctx ctx;
  init(&ctx);
  const unsigned char *p = (const unsigned char *)msg.data();
  size_t left = msg.size();
  while (left > 0) {
    size_t n = step ? std::min(step, left) : left;
    write(&ctx, p, (unsigned int)n);
    p += n;
    left -= n;
  }
  unsigned char out[64];
  fin(out, &ctx);
  return hex(out, outlen);
}

} // namespace

TEST(PdfObjCrypto, digests_match_published_vectors) {
  // A million bytes take the hash through many blocks and a length count far beyond one block.
  const std::string million_a(1000000, 'a');
  struct Case {
    const char *algo;
    std::string msg;
    const char *expect;
  } cases[] = {
      {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"md5", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"sha256", million_a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"sha384", "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
       "34c825a7"},
      {"sha512", "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a"
       "3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"sha512",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
       "mnopqrsmnopqrstnopqrstu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec"
       "4b5433ac7d329eeb6dd26545e96e55b874be909"},
  };
  for (const Case &c : cases) {
    // The sizes are chosen around the block lengths, 64 bytes for MD5 and SHA-256 and 128 for
    // SHA-384 and SHA-512. Steps of 1 and 7 leave partly filled blocks, 64 fills the smaller block
    // exactly, and 129 is one more than the larger. Every split must give the same digest as the
    // whole message.
    for (size_t step : {(size_t)0, (size_t)1, (size_t)7, (size_t)64, (size_t)129}) {
      // Single bytes would mean a million calls for the long message; the step of 7 still feeds it
      // in pieces.
      if (step == 1 && c.msg.size() > 10000)
        continue;
      std::string got;
      // SHA-384 shares the context, write and final functions of SHA-512 and differs in its
      // initial state and in being cut to 48 bytes. The initialiser is therefore what tells the
      // two branches apart.
      std::string algo = c.algo;
      if (algo == "md5")
        got = digest<MD5_CONTEXT>(c.msg, step, 16, MD5_init, MD5_write, MD5_final);
      else if (algo == "sha256")
        got = digest<SHA256_CONTEXT>(c.msg, step, 32, SHA256_init, SHA256_write, SHA256_final);
      else if (algo == "sha384")
        got = digest<SHA512_CONTEXT>(c.msg, step, 48, SHA384_init, SHA512_write, SHA512_final);
      else
        got = digest<SHA512_CONTEXT>(c.msg, step, 64, SHA512_init, SHA512_write, SHA512_final);
      EXPECT_EQ(got, c.expect) << c.algo << " step " << step << " len " << c.msg.size();
    }
  }
}

TEST(PdfObjCrypto, ciphers_match_published_vectors) {
  // RC4.
  struct Rc4Case {
    const char *key, *plain, *cipher;
  } rc4[] = {{"Key", "Plaintext", "bbf316e8d940af0ad3"},
             {"Wiki", "pedia", "1021bf0420"},
             {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"}};
  for (const Rc4Case &c : rc4) {
    // The context changes as the key stream is used up, so every case sets its key afresh. Output
    // and input have the same length, because RC4 adds nothing.
    ARC4_CONTEXT ctx;
    ARC4_set_key(&ctx, (unsigned)strlen(c.key), (const unsigned char *)c.key);
    std::vector<unsigned char> out(strlen(c.plain));
    ARC4(&ctx, (unsigned)out.size(), (const unsigned char *)c.plain, out.data());
    EXPECT_EQ(hex(out.data(), out.size()), c.cipher) << c.key;
  }

  // AES block cipher (FIPS 197, appendix C).
  struct AesCase {
    const char *key, *cipher;
  } aes[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  auto plain = unhex("00112233445566778899aabbccddeeff");
  for (const AesCase &c : aes) {
    TestIo io;
    auto key = unhex(c.key);
    // Sized for a 256 bit key, the longest of the three, so the same array also holds the shorter
    // schedules.
    uint32_t rk[AES_RKLENGTH(256)];
    int nr = rijndaelSetupEncrypt(rk, key.data(), (int)key.size() * 8);
    // The number of rounds follows from the key: 16 bytes give 10, 24 give 12 and 32 give 14.
    EXPECT_EQ(nr, (int)key.size() / 4 + 6);
    unsigned char out[16];
    rijndaelEncrypt(rk, nr, plain.data(), out);
    EXPECT_EQ(hex(out, 16), c.cipher);
    RunResult ecb_run = run_engine(io, [&] {
      unsigned char *ecb = nullptr;
      size_t len = 0;
      // The function hands back a new buffer that has to be freed here. Comparing with `len` also
      // shows that a single full block gains neither padding nor an IV.
      AES_ecb_encrypt(key.data(), key.size(), plain.data(), 16, &ecb, &len);
      EXPECT_EQ(hex(ecb, len), c.cipher);
      free(ecb);
    });
    EXPECT_TRUE(ecb_run.warnings.empty()) << c.key;
  }
  uint32_t rk[AES_RKLENGTH(256)];
  // A key of 64 bits is not an AES length, and the setup answers with 0 rounds. The plaintext
  // serves merely as key bytes here.
  EXPECT_EQ(rijndaelSetupEncrypt(rk, plain.data(), 64), 0);

  // CBC (SP 800-38A F.2.1) and the padding rules.
  auto key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  auto iv = unhex("000102030405060708090a0b0c0d0e0f");
  auto msg = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  TestIo io;
  RunResult cbc = run_engine(io, [&] {
    unsigned char *out = nullptr;
    size_t len = 0;
    // With an IV supplied and padding switched off, the result is just the two cipher blocks; the
    // IV is not put in front of them.
    AES_cbc_encrypt_orvanite(key.data(), 16, iv.data(), 0, msg.data(), msg.size(), &out, &len);
    EXPECT_EQ(hex(out, len), "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
    free(out);
    // Lengths in bytes. Padding a full block adds another one, so 16 becomes 32. Without an IV
    // from the caller, 16 more bytes stand in front, so 16 becomes 48 and an empty message 32.
    // Without padding, 5 bytes are still filled up to one block of 16.
    struct PadCase {
      const unsigned char *iv;
      int padding;
      size_t in, out;
    } pads[] = {{iv.data(), 1, 16, 32},
                {iv.data(), 0, 16, 16},
                {nullptr, 1, 16, 48},
                {iv.data(), 0, 5, 16},
                {nullptr, 1, 0, 32}};
    for (const PadCase &p : pads) {
      AES_cbc_encrypt_orvanite(key.data(), 16, p.iv, p.padding, msg.data(), p.in, &out, &len);
      EXPECT_EQ(len, p.out) << p.in << " " << p.padding;
      free(out);
    }
  });
  EXPECT_FALSE(cbc.aborted) << cbc.abort_message;
  EXPECT_TRUE(cbc.warnings.empty());
}

TEST(PdfObjCrypto, mersenne_twister_reference_sequence) {
  // The reference generator's first outputs for its default seed 5489.
  const uint32_t expect[] = {3499211612u, 581869302u, 3890346734u, 3586334585u, 545404204u};
  // Seeding replaces the generator's state, so the second sequence below does not depend on the
  // draws made here.
  init_genrand(5489);
  for (uint32_t e : expect)
    EXPECT_EQ(genrand_int31(), (long)(e >> 1));
  // And for the seed 1 (first value of the published mt19937 table).
  init_genrand(1);
  // The 31 bit function drops the lowest bit of the 32 bit output, so 1791095845 is expected as
  // 895547922.
  EXPECT_EQ(genrand_int31(), (long)(1791095845u >> 1));
}

TEST(PdfObjCrypto, security_handler_chooses_revision_and_permissions) {
  // The high bits that P carries from revision 3 on. The requested 0x3c appears in the table as
  // 0xFC, with 0xC0 set as well. Together they give 0xFFFFF0FC, which is -3844 as a signed number;
  // revision 2 has plain 252.
  const int32_t r3 = (int32_t)0xFFFFF000u;
  struct Case {
    int major, minor, keybits;
    // What the dictionary must say after any fallback. 256 bits in PDF 1.5 become 128, and 128
    // bits in PDF 1.4 drop from V 4 to V 2, each with a warning. Lengths of 192 and 7 end at 40. A
    // request for 39 bits is rounded down to 4 whole bytes, so 32.
    int V, R, length;
    int32_t P;
    // Expected just for 256 bits in PDF 1.7; with the same key length in PDF 2.0 there is no
    // extension dictionary.
    bool extension;
    const char *warning;
  } cases[] = {
      {1, 5, 40, 1, 2, 40, 252, false, nullptr},
      {1, 5, 128, 4, 4, 128, r3 | 0xFC, false, nullptr},
      {1, 4, 128, 2, 3, 128, r3 | 0xFC, false, "requires PDF version >= 1.5"},
      {1, 5, 256, 4, 4, 128, r3 | 0xFC, false, "requires PDF version >= 1.7"},
      {1, 7, 256, 5, 6, 256, r3 | 0xFC, true, nullptr},
      {1, 5, 192, 2, 3, 40, r3 | 0xFC, false, "Key length 192 unsupported."},
      // Below 40 bits: as many whole bytes as requested, revision 3.
      {1, 5, 8, 2, 3, 8, r3 | 0xFC, false, nullptr},
      {1, 5, 39, 2, 3, 32, r3 | 0xFC, false, nullptr},
      {1, 5, 7, 1, 2, 40, 252, false, "Key length 7 unsupported."},
      // PDF 2.0 adds the bit 0x200 to P, which makes even 40 bits revision 3.
      {2, 0, 40, 1, 3, 40, r3 | 0x2FC, false, nullptr},
      {2, 0, 16, 2, 3, 16, r3 | 0x2FC, false, nullptr},
      {2, 0, 128, 4, 4, 128, r3 | 0x2FC, false, nullptr},
      {2, 0, 256, 5, 6, 256, r3 | 0x2FC, false, nullptr},
  };
  for (const Case &c : cases) {
    // Each case its own I/O, so a warning is the case's own.
    TestIo io;
    TempDir dir;
    io.outdir = dir.path();
    RunResult run = run_engine(io, [&] {
      pdf_obj_reset_global_state();
      // The writer's version is what the handler looks at.
      unsigned char id[16] = {0};
      pdf_out_init("x.pdf", id, id, c.major, c.minor, 0, 1, 1, 1);
      security_handler *h = pdf_enc_init(id, c.keybits, 0x3c, "owner", "user", 1, 1);
      pdf_obj *dict = pdf_enc_get_encrypt_dict(h);
      EXPECT_EQ(pdf_number_value(pdf_lookup_dict(dict, "V")), c.V) << c.keybits;
      EXPECT_EQ(pdf_number_value(pdf_lookup_dict(dict, "R")), c.R) << c.keybits;
      EXPECT_EQ(pdf_number_value(pdf_lookup_dict(dict, "Length")), c.length) << c.keybits;
      // P is a signed 32 bit value in the dictionary, so it is converted before it is compared
      // with a pattern whose top bit may be set.
      EXPECT_EQ((int32_t)pdf_number_value(pdf_lookup_dict(dict, "P")), c.P) << c.keybits;
      pdf_obj *ext = pdf_enc_get_extension_dict(h);
      EXPECT_EQ(ext != nullptr, c.extension);
      pdf_release_obj(ext);
      pdf_release_obj(dict);

      // String sizes: RC4 keeps the length, AES adds the IV and padding.
      unsigned char *out = nullptr;
      size_t len = 0;
      // Object number and generation are set before encrypting, because below V 5 the key for a
      // string is derived from them.
      pdf_enc_set_label(h, 7);
      pdf_enc_set_generation(h, 0);
      pdf_encrypt_data(h, (const unsigned char *)"", 0, &out, &len);
      // AES puts a 16 byte IV in front and pads to a full block, so even an empty string takes 32
      // bytes.
      EXPECT_EQ(len, c.V >= 4 ? 32u : 0u);
      free(out);
      pdf_encrypt_data(h, (const unsigned char *)"0123456789abcdefX", 17, &out, &len);
      // 17 bytes are padded to 32, and the IV makes 48.
      EXPECT_EQ(len, c.V >= 4 ? 48u : 17u);
      free(out);
      // Closing takes the address of the handle and sets it to null, which the next line checks.
      pdf_enc_close(&h);
      EXPECT_EQ(h, nullptr);
      pdf_obj_reset_global_state();
    });
    EXPECT_FALSE(run.aborted) << run.abort_message;
    if (c.warning) {
      EXPECT_TRUE(run.warned(c.warning)) << c.keybits;
      // The count makes sure that the fallback is reported once and brings no second warning with
      // it.
      EXPECT_EQ(run.warnings.size(), 1u) << c.keybits;
    } else {
      // The text after the check is evaluated only if the check fails, and then the list has a
      // first element for front() to return.
      EXPECT_TRUE(run.warnings.empty()) << c.keybits << ": " << run.warnings.front();
    }
  }
}

TEST(PdfObjCrypto, revision_two_entries_match_the_standard_derivation) {
  // With an empty owner password the owner key comes from the user
  // password; O, U and the file key follow from MD5 and RC4 alone, so they
  // can be recomputed here from the dictionary entries.
  TestIo io;
  RunResult run = run_engine(io, [&] {
    pdf_obj_reset_global_state();
    unsigned char id[16];
    // Sixteen different bytes, 0, 7, 14 up to 105, so that a wrong order or a shortened id would
    // change the file key.
    for (int i = 0; i < 16; i++)
      id[i] = (unsigned char)(i * 7);
    security_handler *h = pdf_enc_init(id, 40, 0x3c, "", "pw", 0, 1);
    pdf_obj *dict = pdf_enc_get_encrypt_dict(h);
    // These pointers lead into strings held by the dictionary, so it must not be released before
    // the last comparison.
    const unsigned char *O = (const unsigned char *)pdf_string_value(pdf_lookup_dict(dict, "O"));
    const unsigned char *U = (const unsigned char *)pdf_string_value(pdf_lookup_dict(dict, "U"));
    // The fixed padding string of the PDF standard. A password is filled up to 32 bytes from its
    // start, so "pw" is followed by the first 30 of these bytes.
    static const unsigned char pad[32] = {0x28, 0xbf, 0x4e, 0x5e, 0x4e, 0x75, 0x8a, 0x41,
                                          0x64, 0x00, 0x4e, 0x56, 0xff, 0xfa, 0x01, 0x08,
                                          0x2e, 0x2e, 0x00, 0xb6, 0xd0, 0x68, 0x3e, 0x80,
                                          0x2f, 0x0c, 0xa9, 0xfe, 0x64, 0x53, 0x69, 0x7a};
    unsigned char padded[32];
    memcpy(padded, "pw", 2);
    memcpy(padded + 2, pad, 30);
    // Owner entry: RC4 of the padded user password under MD5(padded owner).
    unsigned char okey[16];
    MD5_CONTEXT md5;
    MD5_init(&md5);
    MD5_write(&md5, padded, 32);
    MD5_final(okey, &md5);
    unsigned char expect_O[32];
    ARC4_CONTEXT rc4;
    // A 40 bit key is the first 5 bytes of the 16 byte digest.
    ARC4_set_key(&rc4, 5, okey);
    ARC4(&rc4, 32, padded, expect_O);
    EXPECT_EQ(hex(O, 32), hex(expect_O, 32));
    // File key and user entry.
    unsigned char fkey[16];
    // The order of the pieces matters: padded user password, owner entry, permissions, then the
    // file id. Since O is hashed into the key, it has to be computed first.
    MD5_init(&md5);
    MD5_write(&md5, padded, 32);
    MD5_write(&md5, O, 32);
    // The permissions go in as four bytes, lowest first. The requested 0x3c with 0xC0 added is
    // 0xFC, hence fc 00 00 00.
    unsigned char p[4] = {0xfc, 0, 0, 0};
    MD5_write(&md5, p, 4);
    MD5_write(&md5, id, 16);
    MD5_final(fkey, &md5);
    unsigned char expect_U[32];
    ARC4_set_key(&rc4, 5, fkey);
    // In revision 2 the user entry is simply the padding string encrypted with the file key, so a
    // match confirms the key as well.
    ARC4(&rc4, 32, pad, expect_U);
    EXPECT_EQ(hex(U, 32), hex(expect_U, 32));
    pdf_release_obj(dict);
    pdf_enc_close(&h);
  });
  EXPECT_FALSE(run.aborted) << run.abort_message;
  EXPECT_TRUE(run.warnings.empty());
}
