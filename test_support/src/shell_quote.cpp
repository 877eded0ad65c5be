/*
 * Wraps a path in single quotes, so that a POSIX shell takes it as one literal word.
 */
#include "test_support/shell_quote.hpp"

namespace test_support {

std::string shell_quote(const std::filesystem::path& p) {
    const std::string& s = p.native();
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('\'');
    for (char c : s) {
        // No escape works inside single quotes, so a quote closes the string, adds an escaped
        // quote and reopens it.
        if (c == '\'') out.append("'\\''");
        else out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

}  // namespace test_support
