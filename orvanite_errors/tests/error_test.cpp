// Error chains, typed lookups, Expected and lossy UTF-8 decoding.
#include <gtest/gtest.h>

#include <cerrno>

#include "orvanite/error.hpp"
#include "orvanite/text.hpp"

using namespace orvanite;

namespace {
// Checks error chains, Expected and UTF-8 decoding through their public functions. CodeError
// supplies a level that can be recognised by type, and parse_positive supplies an Expected that
// succeeds or fails on demand.
class CodeError final : public ErrorInfo {
public:
    explicit CodeError(int code) : code(code) {}
    int code;
    std::string message() const override { return "code " + std::to_string(code); }
};

// Zero fails as well as negatives. Both returns rely on the implicit constructors of Expected, one
// for a type derived from ErrorInfo and one for the value.
Expected<int> parse_positive(int v) {
    if (v <= 0) return CodeError(v);
    return v;
}
} // namespace

TEST(Error, context_builds_a_chain_outermost_first) {
    Error root = Error::from_errno(ENOENT);
    // Each call adds a level on top, giving "code 7", then "cannot open x", then the system error,
    // which is why the root is two causes down.
    Error chained = root.context("cannot open x").context(CodeError(7));
    EXPECT_EQ(chained.message(), "code 7");
    ASSERT_EQ(chained.chain().size(), 3u);
    EXPECT_EQ(chained.chain()[1], "cannot open x");
    EXPECT_EQ(chained.cause()->cause()->io_kind(), IoKind::NotFound);
    EXPECT_EQ(chained.cause()->cause()->os_code(), ENOENT);
    EXPECT_TRUE(chained.is<CodeError>());
    // The typed test looks at its own level only, while find below goes down the chain.
    EXPECT_FALSE(chained.cause()->is<CodeError>());
    EXPECT_EQ(root.context("a").find<CodeError>(), nullptr);
    EXPECT_EQ(Error::msg("x").context(CodeError(3)).context("y").find<CodeError>()->code, 3);
    EXPECT_EQ(Error::msg("b").context("a").full_message(), "a: b");
    // The original error is unchanged by adding context.
    EXPECT_EQ(root.cause(), nullptr);
}

TEST(Expected, carries_value_or_error_and_adds_context) {
    auto good = parse_positive(4);
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 4);
    // The context function of Expected works on temporaries only; the call result is one, while a
    // named value needs the std::move seen further down.
    auto bad = parse_positive(-1).context("reading the count");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(), (std::vector<std::string>{"reading the count", "code -1"}));
    Expected<void> done = ok();
    EXPECT_TRUE(done);
    Expected<void> failed = Error::msg("nope");
    EXPECT_EQ(std::move(failed).context("step").error().full_message(), "step: nope");
}

TEST(Text, lossy_utf8_decoding) {
    // Pairs of input and expected output. Literals are split after an escape where the next
    // letter, such as b, would be read as another hex digit. C0 AF gives two replacements because
    // C0 is refused as a lead byte and AF then stands alone.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC3", "\xEF\xBF\xBD"}, // cut sequence
        {"\xE2\x82"
         "x",
         "\xEF\xBF\xBD"
         "x"},                                    // cut before an ASCII byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD"},         // encoded surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"}, // overlong
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(from_utf8_lossy(in), out);
    EXPECT_TRUE(is_valid_utf8("\xEF\xBF\xBD"));
    EXPECT_FALSE(is_valid_utf8("\xFF"));
    // The same, wherever in a run of ASCII the sequence stands (runs are
    // checked several bytes at a time).
    const struct {
        std::string sequence;
        bool valid;
    } sequences[] = {
        {"\xFF", false},         {"\xC3\xA9", true},  {"\xC3", false},        {"\xE2\x82", false},
        {"\xED\xA0\x80", false}, {"\xC0\xAF", false}, {"\xEF\xBF\xBD", true}, {"\xF0\x9F\x98\x80", true},
    };
    // Leading runs of 0 to 17 bytes put the sequence at every offset within an eight-byte block
    // and across two block boundaries; the trailing lengths lie on both sides of eight.
    for (const auto& k : sequences)
        for (std::size_t before = 0; before <= 17; before++)
            for (std::size_t after : {0, 1, 7, 8, 9}) {
                std::string text = std::string(before, 'a') + k.sequence + std::string(after, 'b');
                EXPECT_EQ(is_valid_utf8(text), k.valid) << before << " " << k.sequence.size() << " " << after;
            }
    // Pure ASCII of each length covers the empty text, whole blocks at 8 and 16, and the
    // remainders decoded singly.
    for (std::size_t n = 0; n <= 17; n++) EXPECT_TRUE(is_valid_utf8(std::string(n, 'a')));
}
