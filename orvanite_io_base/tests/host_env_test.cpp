// The shared SOURCE_DATE_EPOCH parser and the whole-file reader.
#include <gtest/gtest.h>

#include <optional>

#include "orvanite/host_env.hpp"
#include "test_support/temp_dir.hpp"

using namespace orvanite;

TEST(SourceDateEpoch, each_syntax_admits_its_own_numbers) {
    constexpr std::optional<int64_t> none;
    struct Case {
        const char* text;
        // The default syntax: an optional plus, then digits up to INT64_MAX. A minus is refused
        // even before zero.
        std::optional<int64_t> as_unsigned;
        // Differs from the default in two points: white space may lead, and a minus is accepted if
        // the value is zero. White space after the number or between sign and digits is refused in
        // both.
        std::optional<int64_t> as_c_decimal;
    } cases[] = {
        {"0", 0, 0},
        {"1700000000", 1700000000, 1700000000},
        {"+42", 42, 42},
        {"007", 7, 7},
        {"9223372036854775807", INT64_MAX, INT64_MAX},
        {"9223372036854775808", none, none}, // past the signed range
        {"99999999999999999999999", none, none},
        {"", none, none},
        {"+", none, none},
        {"-", none, none},
        {"-0", none, 0},
        {"-000", none, 0},
        {"-5", none, none},
        {"-9223372036854775808", none, none},
        {"++5", none, none},
        {"+-5", none, none},
        {" 5", none, 5},
        {"\t\n+5", none, 5},
        {"- 5", none, none},
        {"5 ", none, none},
        {" ", none, none},
        {"5x", none, none},
        {"0x10", none, none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_source_date_epoch(c.text), c.as_unsigned) << '"' << c.text << '"';
        EXPECT_EQ(parse_source_date_epoch(c.text, EpochSyntax::CDecimal), c.as_c_decimal) << '"' << c.text << '"';
    }
}

TEST(ReadWholeFile, gives_every_byte_or_nothing) {
    test_support::TempDir dir("ovhostenv");
    // The length is passed because the text holds a NUL; without it the string would end after
    // "a". The \r\n shows up any newline translation.
    std::string bytes("a\0b\r\n\xff", 6);
    EXPECT_EQ(read_whole_file(dir.write("f", bytes)), bytes);
    // An empty file gives an empty string, which callers can tell from the nullopt of a missing
    // file.
    EXPECT_EQ(read_whole_file(dir.write("empty", "")), std::string());
    EXPECT_EQ(read_whole_file(dir / "missing"), std::nullopt);
}
