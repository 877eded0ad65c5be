// gzip streams: round trips, several members, and broken input that must
// end in an error rather than a crash or a silent short read.
#include <gtest/gtest.h>

#include <zlib.h>

#include <random>

#include "orvanite/io.hpp"

using namespace orvanite;

namespace {

// The vector is shared with the memory sink, so the packed bytes stay reachable although the gzip
// sink owns that sink. The checks are EXPECT because ASSERT needs a function that returns void.
std::vector<uint8_t> gzip_of(std::string_view text) {
    auto target = std::make_shared<std::vector<uint8_t>>();
    GzipSink sink(std::make_unique<MemorySink>(target));
    auto n = sink.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(n);
    // A gzip member ends with its checksum and length, so the target is complete only after
    // finish.
    EXPECT_TRUE(sink.finish());
    return *target;
}

// Reads everything in small pieces; the error if any.
Expected<std::string> gunzip(std::vector<uint8_t> bytes) {
    // The small sizes make the decoder stop and resume many times within one stream. A read of
    // zero bytes means the end, and an error discards the text gathered so far.
    GzipSource src(std::make_unique<MemorySource>(std::move(bytes)), 7);
    std::string out;
    uint8_t buf[13];
    for (;;) {
        auto n = src.read(buf);
        if (!n) return std::move(n).error();
        if (*n == 0) return out;
        out.append(reinterpret_cast<char*>(buf), *n);
    }
}

std::string sample_text() {
    std::string s;
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) s.push_back(static_cast<char>('a' + rng() % 7));
    return s;
}

} // namespace

TEST(Gzip, round_trips_through_encoder_and_decoder) {
    std::string text = sample_text();
    auto packed = gzip_of(text);
    // A gzip header without optional fields takes 10 bytes and the trailer 8, so more than 18
    // means there is a body.
    ASSERT_GT(packed.size(), 18u);
    EXPECT_EQ(packed[0], 0x1f);
    EXPECT_EQ(packed[1], 0x8b);
    EXPECT_EQ(packed[3], 0);                                     // no name, comment or extra field
    EXPECT_EQ(packed[4] | packed[5] | packed[6] | packed[7], 0); // mtime 0
    auto back = gunzip(packed);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, text);
}

TEST(Gzip, reads_concatenated_members_as_one_stream) {
    auto a = gzip_of("first part, ");
    auto b = gzip_of("second part");
    // The decoder has to look for another header after the first trailer; if it stopped there, the
    // second text would be lost without an error.
    a.insert(a.end(), b.begin(), b.end());
    auto back = gunzip(a);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "first part, second part");
}

TEST(Gzip, truncated_stream_is_an_error_at_every_cut) {
    auto packed = gzip_of(sample_text());
    // Cuts at 0 to 39 go byte by byte through the header and the start of the body, then every
    // 97th byte keeps the test quick. Cut 0 means that empty input is an error too, not an empty
    // text.
    for (std::size_t cut = 0; cut < packed.size(); cut += (cut < 40 ? 1 : 97)) {
        std::vector<uint8_t> part(packed.begin(), packed.begin() + static_cast<long>(cut));
        auto r = gunzip(part);
        ASSERT_FALSE(r) << "cut at " << cut;
        EXPECT_EQ(r.error().io_kind(), IoKind::InvalidData);
    }
}

TEST(Gzip, corrupt_stream_is_an_error_not_a_crash) {
    auto packed = gzip_of(sample_text());
    std::mt19937 rng(11);
    int errors = 0;
    for (int round = 0; round < 200; ++round) {
        auto broken = packed;
        // Starts past the 10 header bytes, since a changed mtime there, for example, would not be
        // caught by the trailer. The XOR value lies in 1 to 255, so it is never a flip that leaves
        // the byte as it was.
        for (int k = 0; k < 3; ++k) broken[10 + rng() % (broken.size() - 10)] ^= static_cast<uint8_t>(1 + rng() % 255);
        auto r = gunzip(broken);
        // The CRC-32 and length trailer catch any change that still inflates.
        if (!r) ++errors;
        else ADD_FAILURE() << "a corrupted stream decoded without error in round " << round;
    }
    EXPECT_EQ(errors, 200);
    // Input without the gzip magic must not be passed through as plain text, which is what zlib's
    // own gzread does.
    auto garbage = gunzip(std::vector<uint8_t>{'n', 'o', 't', ' ', 'g', 'z'});
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().io_kind(), IoKind::InvalidData);
}

TEST(Gzip, decoder_cannot_size_or_seek) {
    GzipSource src(std::make_unique<MemorySource>(gzip_of("x")));
    auto size = src.get_size();
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().message(), "cannot obtain the size of this stream");
    auto seek = src.try_seek(SeekFrom::from_start(0));
    ASSERT_FALSE(seek);
    EXPECT_EQ(seek.error().message(), "cannot seek within this stream");
    auto mtime = src.get_unix_mtime();
    // An unknown time is a successful call with an empty optional, unlike the size and the seek,
    // which are errors.
    ASSERT_TRUE(mtime);
    EXPECT_FALSE(mtime->has_value());
}
