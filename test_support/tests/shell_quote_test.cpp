// Names quoted for the shell come back from it as they were, whatever they
// hold.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "test_support/shell_quote.hpp"

namespace {

std::string echoed_by_the_shell(const std::string& name) {
    // printf repeats %s for every argument and adds nothing between them, so a name split in two
    // shows: "/tmp/with space" would come back as "/tmp/withspace".
    const std::string cmd = "printf %s " + test_support::shell_quote(name);
    std::FILE* out = ::popen(cmd.c_str(), "r");
    // No name in the test equals this text, so a failed popen fails the comparison.
    if (!out) return "(popen failed)";
    std::string got;
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) got.append(buf, n);
    ::pclose(out);
    return got;
}

TEST(ShellQuote, keeps_every_name_one_word_as_written) {
    const char* names[] = {
        "/tmp/plain",      "/tmp/with space", "/tmp/it's",  "''",          "a'b'c",
        "/tmp/$HOME `id`", "back\\slash",     "semi;colon", "-dash-first", "star*and?mark",
    };
    for (const char* name : names) EXPECT_EQ(echoed_by_the_shell(name), name);
    // Pins the exact form too, which the round trip alone would leave open.
    EXPECT_EQ(test_support::shell_quote("it's"), "'it'\\''s'");
}

}  // namespace
