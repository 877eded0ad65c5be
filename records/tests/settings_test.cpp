// The one reader of numeric settings: what it takes, and the words it
// refuses the rest with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "records/settings.hpp"

namespace {

using records::Numeral;

TEST(Settings, whole_and_decimal_numbers_are_taken_only_as_written_and_within_range) {
    struct Case {
        const char* text;
        Numeral numeral;
        // Both ends belong to the range: 1 and 256 are taken while 0 and 257 are refused, and
        // 0.001 is taken while 0.0009 is not.
        double least, most;
        // Empty means the text is refused, which keeps a refusal apart from any number that could
        // be read.
        std::optional<double> value;
    };
    // Leading zeros do not change a whole number, so "0004" gives 4. A decimal may lack digits on
    // one side of its point (".5", "2.") but not on both.
    const Case cases[] = {
        {"4", Numeral::Whole, 1, 256, 4},
        {"256", Numeral::Whole, 1, 256, 256},
        {"1", Numeral::Whole, 1, 256, 1},
        {"0004", Numeral::Whole, 1, 256, 4},
        // What a C reader would skip or read past is not taken.
        {" 4", Numeral::Whole, 1, 256, std::nullopt},
        {"4 ", Numeral::Whole, 1, 256, std::nullopt},
        {"+4", Numeral::Whole, 1, 256, std::nullopt},
        {"-4", Numeral::Whole, 1, 256, std::nullopt},
        {"4.0", Numeral::Whole, 1, 256, std::nullopt},
        {"0x10", Numeral::Whole, 1, 256, std::nullopt},
        {"4MiB", Numeral::Whole, 1, 256, std::nullopt},
        {"0", Numeral::Whole, 1, 256, std::nullopt},
        {"257", Numeral::Whole, 1, 256, std::nullopt},
        {"99999999999999999999999999", Numeral::Whole, 1, 256, std::nullopt},
        {"", Numeral::Whole, 1, 256, std::nullopt},
        {"0.25", Numeral::Decimal, 0.001, 86400, 0.25},
        {".5", Numeral::Decimal, 0.001, 86400, 0.5},
        {"2.", Numeral::Decimal, 0.001, 86400, 2},
        {"86400", Numeral::Decimal, 0.001, 86400, 86400},
        {"0.001", Numeral::Decimal, 0.001, 86400, 0.001},
        {"0.0009", Numeral::Decimal, 0.001, 86400, std::nullopt},
        {"86400.5", Numeral::Decimal, 0.001, 86400, std::nullopt},
        {".", Numeral::Decimal, 0.001, 86400, std::nullopt},
        {"1.2.3", Numeral::Decimal, 0.001, 86400, std::nullopt},
        {"1e3", Numeral::Decimal, 0.001, 86400, std::nullopt},
        {"inf", Numeral::Decimal, 0.001, 86400, std::nullopt},
        {"nan", Numeral::Decimal, 0.001, 86400, std::nullopt},
        {" 3", Numeral::Decimal, 0.001, 86400, std::nullopt},
    };
    // The text is printed in quotes so that a failing row can be told from its neighbours even
    // when they differ only by a blank.
    for (const auto& c : cases)
        EXPECT_EQ(records::parse_setting(c.text, c.numeral, c.least, c.most), c.value) << '"' << c.text << '"';
}

TEST(Settings, a_value_not_taken_leaves_the_default_and_says_so_in_one_form) {
    const records::NumericSetting memory{"ORVANITE_TEST_SETTING", Numeral::Whole, "MiB", 1, 256, 256};
    // Both settings read the same variable, so one value can be tried against two sets of rules.
    const records::NumericSetting wait{"ORVANITE_TEST_SETTING", Numeral::Decimal, "seconds", 0.001, 86400, 60};
    // Never cleared between calls, so the count checked at the end covers the whole sequence.
    std::vector<std::string> complaints;
    ::unsetenv("ORVANITE_TEST_SETTING");
    EXPECT_EQ(records::setting_from_environment(memory, &complaints), 256);
    ::setenv("ORVANITE_TEST_SETTING", "", 1);
    EXPECT_EQ(records::setting_from_environment(memory, &complaints), 256);
    EXPECT_TRUE(complaints.empty());
    ::setenv("ORVANITE_TEST_SETTING", "12", 1);
    // 12 differs from the default of 256, which shows that the variable was really read.
    EXPECT_EQ(records::setting_from_environment(memory, &complaints), 12);
    ::setenv("ORVANITE_TEST_SETTING", " 4", 1);
    // 4 lies within both ranges, so the leading blank alone causes these two refusals.
    EXPECT_EQ(records::setting_from_environment(memory, &complaints), 256);
    EXPECT_EQ(records::setting_from_environment(wait, &complaints), 60);
    ::unsetenv("ORVANITE_TEST_SETTING");
    // Stops the test here if the count is wrong, since indexing a shorter vector below would be
    // undefined behaviour.
    ASSERT_EQ(complaints.size(), 2u);
    // The refused text is repeated unchanged, hence the blank after the equals sign.
    EXPECT_EQ(complaints[0], "ORVANITE_TEST_SETTING= 4 is not taken: it must be a whole number of MiB from 1 to 256; "
                             "using 256");
    EXPECT_EQ(complaints[1], "ORVANITE_TEST_SETTING= 4 is not taken: it must be plain decimal seconds from 0.001 to "
                             "86400; using 60");
}

} // namespace
