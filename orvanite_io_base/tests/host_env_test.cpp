// The shared SOURCE_DATE_EPOCH parser and the whole-file reader.
#include <gtest/gtest.h>

#include <optional>

#include "orvanite/host_env.hpp"
#include "test_support/temp_dir.hpp"

using namespace orvanite;

TEST(SourceDateEpoch, accepts_unsigned_decimal_seconds_only) {
    const std::pair<const char*, std::optional<int64_t>> cases[] = {
        {"0", 0},
        {"1700000000", 1700000000},
        {"+42", 42},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt}, // past the signed range
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-0", std::nullopt},
        {"-5", std::nullopt},
        {"++5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5x", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (auto [text, want] : cases) EXPECT_EQ(parse_source_date_epoch(text), want) << '"' << text << '"';
}

TEST(ReadWholeFile, gives_every_byte_or_nothing) {
    test_support::TempDir dir("ovhostenv");
    std::string bytes("a\0b\r\n\xff", 6);
    EXPECT_EQ(read_whole_file(dir.write("f", bytes)), bytes);
    EXPECT_EQ(read_whole_file(dir.write("empty", "")), std::string());
    EXPECT_EQ(read_whole_file(dir / "missing"), std::nullopt);
}
