// Numeric settings from the environment. Every one is read by the same
// parser and refused with the same words: a value is either a whole
// number or plain decimal digits with at most one point, within a range
// that both ends belong to. Signs, exponents, hexadecimal, white space and
// words are not taken, so a value reads the same to the author as to the
// program; a value not taken leaves the default, and says so.
//
// Typical use:
//   constexpr NumericSetting kLimit{"SWIFTLEAF_PASS_MEMORY", Numeral::Whole, "MiB", 1, 256, 256};
//   std::vector<std::string> complaints;
//   double mib = setting_from_environment(kLimit, &complaints);
//   for (auto& c : complaints) std::fprintf(stderr, "%s\n", c.c_str());
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace records {

enum class Numeral {
    Whole,   // digits only: "256"
    Decimal, // digits with at most one point: "3", "0.25", ".5", "2."
};

struct NumericSetting {
    const char* name; // the environment variable
    Numeral numeral;
    const char* unit; // "seconds", "MiB"
    double least, most;
    double fallback; // when unset, empty or not taken
};

// The value `text` writes, when it is written as `numeral` and lies from
// `least` to `most`.
std::optional<double> parse_setting(std::string_view text, Numeral numeral, double least, double most);

// The setting's value in the environment; its default when the variable is
// unset or empty, and also, with a complaint added to `complaints`, when
// the value is not taken.
double setting_from_environment(const NumericSetting& setting, std::vector<std::string>* complaints = nullptr);

// "NAME=TEXT is not taken: it must be plain decimal seconds from 0.001 to
// 86400; using 10".
std::string setting_refusal(const NumericSetting& setting, std::string_view text);

} // namespace records
