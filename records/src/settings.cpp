// The one reader of numeric settings.
#include "records/settings.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace records {

namespace {

bool written_as(std::string_view text, Numeral numeral) {
    bool digits = false, point = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') digits = true;
        else if (c == '.' && numeral == Numeral::Decimal && !point) point = true;
        else return false;
    }
    return digits;
}

// The shortest form that reads back as the value: 0.001, 86400, 256.
std::string shown(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", value);
    return buf;
}

} // namespace

std::optional<double> parse_setting(std::string_view text, Numeral numeral, double least, double most) {
    if (!written_as(text, numeral)) return std::nullopt;
    // from_chars reads the point whatever the locale says it is.
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A long run of digits past the range overflows; it is out of range too.
    if (ec == std::errc::result_out_of_range) return std::nullopt;
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!(value >= least) || !(value <= most)) return std::nullopt;
    return value;
}

std::string setting_refusal(const NumericSetting& s, std::string_view text) {
    return std::string(s.name) + "=" + std::string(text) + " is not taken: it must be " +
           (s.numeral == Numeral::Whole ? "a whole number of " : "plain decimal ") + s.unit + " from " +
           shown(s.least) + " to " + shown(s.most) + "; using " + shown(s.fallback);
}

double setting_from_environment(const NumericSetting& s, std::vector<std::string>* complaints) {
    const char* text = std::getenv(s.name);
    if (!text || !*text) return s.fallback;
    if (auto value = parse_setting(text, s.numeral, s.least, s.most)) return *value;
    if (complaints) complaints->push_back(setting_refusal(s, text));
    return s.fallback;
}

} // namespace records
