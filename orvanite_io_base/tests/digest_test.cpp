// SHA-256 digests and their text form.
#include <gtest/gtest.h>

#include <string>

#include "orvanite/io.hpp"

using namespace orvanite;

namespace {
// Hashes the text in a single update; the other tests compare piecewise and parsed digests against
// this result.
DigestData sha(std::string_view text) {
    Sha256 h;
    h.update(text);
    return h.finish();
}
} // namespace

TEST(Digest, matches_fips_180_4_vectors) {
    EXPECT_EQ(sha("abc").to_string(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq").to_string(),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // The million 'a' fed in pieces of uneven sizes, small and large:
    // incremental hashing must not care how the bytes arrive.
    Sha256 h;
    // As long as the largest entry in the size table. With a shorter chunk, substr would clamp the
    // piece silently while left still fell by n.
    std::string chunk(1500, 'a');
    // SHA-256 works on 64-byte blocks, so 511, 512 and 513 end just before, on and just after a
    // block edge. One round of the table feeds 4046 bytes; 247 rounds leave 638, and the final
    // piece is cut to 119.
    const std::size_t sizes[] = {1, 7, 511, 512, 513, 999, 1500, 2, 1};
    std::size_t left = 1000000;
    for (std::size_t i = 0; left; ++i) {
        std::size_t n = std::min(left, sizes[i % std::size(sizes)]);
        h.update(std::string_view(chunk).substr(0, n));
        left -= n;
    }
    EXPECT_EQ(h.finish().to_string(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(DigestData::of_nothing().to_string(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Digest, finish_does_not_end_the_computation) {
    Sha256 h;
    h.update("ab");
    (void)h.finish();
    // Goes on from the state after "ab", so finish must neither pad nor reset the running state.
    h.update("c");
    EXPECT_EQ(h.finish(), sha("abc"));
}

TEST(Digest, text_form_round_trips_and_accepts_upper_case) {
    DigestData d = sha("abc");
    auto back = DigestData::from_str(d.to_string());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
    std::string upper = d.to_string();
    // toupper is undefined for negative values other than EOF, hence the detour through unsigned
    // char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto from_upper = DigestData::from_str(upper);
    ASSERT_TRUE(from_upper);
    EXPECT_EQ(*from_upper, d);
}

// gcc 12 falsely sees an overlapping copy in std::string's insert (behind "x" + s).
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
TEST(Digest, rejects_bad_text) {
    struct Case {
        std::string text;
        std::string message;
    };
    std::string good = sha("abc").to_string();
    // The bad-digit texts keep 64 bytes (1 + 63 and 62 + 2) so that the length check lets them
    // through. The blank before the 1 catches a parser that skips white space, as strtoul does.
    const Case cases[] = {
        {good.substr(0, 63), "hexadecimal text had bad length: expected 64, observed 63"},
        {good + "0", "hexadecimal text had bad length: expected 64, observed 65"},
        {"", "hexadecimal text had bad length: expected 64, observed 0"},
        {"g" + good.substr(1), "invalid digit found in string"},
        {good.substr(0, 62) + " 1", "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto r = DigestData::from_str(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.message);
    }
    auto bad = DigestData::from_str(good.substr(0, 63));
    const auto* info = bad.error().as<BadLengthError>();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->expected(), 64u);
    EXPECT_EQ(info->observed(), 63u);
}
#pragma GCC diagnostic pop

TEST(Digest, hex_length_counts_bytes_not_characters) {
    uint8_t out[2];
    // "é" is two bytes: five bytes of text for two output bytes.
    auto r = hex_to_bytes("\xC3\xA9"
                          "abc",
                          out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "hexadecimal text had bad length: expected 4, observed 5");
}
