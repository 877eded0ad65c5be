// Simulated editing sessions: where each canned edit lands in a small LaTeX
// document, what each keystroke's text is, and the sessions that do not
// apply.
#include "swiftleaf/service/edits.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace swiftleaf;

namespace {

// Four body paragraphs (the first right after the heading), an abstract, an
// itemize list whose item is long but not a paragraph, an eleven-word
// paragraph that never counts, and a paragraph cut by a command line.
const std::string kDoc = "\\documentclass{article}\n"
                         "\\newcommand{\\foo}{bar}\n"
                         "\\begin{document}\n"
                         "\\begin{abstract}\n"
                         "We study one two three four things here. And more.\n"
                         "\\end{abstract}\n"
                         "\\section{Intro}\n"
                         "First paragraph has quite a few words in it. It keeps going for a while longer.\n"
                         "\n"
                         "Second paragraph also has many words. Enough of them to be picked by the finder.\n"
                         "\n"
                         "Only eleven words sit in this short line of the text.\n"
                         "\n"
                         "\\begin{itemize}\n"
                         "\\item An item with very many words that should never become a paragraph of its own.\n"
                         "\\end{itemize}\n"
                         "Third paragraph starts here and has its own set of twelve or more words. Yes.\n"
                         "\\medskip\n"
                         "Fourth paragraph comes after a command line, with more than twelve words in total. "
                         "See xfoo and caf\xc3\xa9 there.\n"
                         "\\end{document}\n";

std::string between(const std::string& text, std::size_t at, std::size_t n) { return text.substr(at, n); }

TEST(Edits, finds_body_paragraphs_of_twelve_words) {
    auto ps = edits::paragraphs(kDoc);
    ASSERT_EQ(ps.size(), 4u);
    const char* starts[] = {"First paragraph", "Second paragraph", "Third paragraph", "Fourth paragraph"};
    for (std::size_t i = 0; i < 4; i++)
        EXPECT_EQ(between(kDoc, ps[i].first, 15), std::string(starts[i]).substr(0, 15)) << i;
    // A paragraph runs to the start of the line after it, so the command
    // line is not part of the third.
    EXPECT_EQ(between(kDoc, ps[2].second, 8), "\\medskip");
    EXPECT_EQ(ps[3].second, kDoc.find("\\end{document}"));
    EXPECT_EQ(edits::pick(kDoc, 0.25)->first, ps[1].first);
    EXPECT_EQ(edits::pick(kDoc, 0.75)->first, ps[3].first);
    EXPECT_EQ(edits::pick(kDoc, 1.0)->first, ps[3].first);
    EXPECT_FALSE(edits::pick("\\begin{document}\nToo short.\n\\end{document}\n", 0.5));
    // Without a \begin{document} the whole text is body.
    EXPECT_EQ(edits::paragraphs("one two three four five six seven eight nine ten eleven twelve\n").size(), 1u);
}

TEST(Edits, places_each_named_session) {
    struct Case {
        const char* session;
        const char* before; // the text just before the insertion point
        const char* typed;
        std::size_t keys;
    };
    const Case cases[] = {
        {"heading", "\\section{Intro", " Revisited", 10},
        {"abstract", "We study one two three four ", "remarkably ", 11},
        {"insert-word", "Third paragraph starts here ", "remarkably ", 11},
        {"inline-math", "Fourth paragraph comes after a command line, with more than twelve words in total.",
         " Let $n = 3$ for now.", 21},
        {"keep-typing", "twelve or more words. Yes.", " The author", 176},
        {"add-sentence", "See xfoo and caf\xc3\xa9 there.", " We add this sentence", 77},
        {"new-paragraph", "picked by the finder.\n", "\nA new short paragraph", 97},
        {"insert:\\foo|!", "\\newcommand{\\foo", "!", 1},
        {"insert:xfoo|\xc3\xa9!", "See xfoo", "\xc3\xa9!", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        auto ins = edits::typing(kDoc, c.session);
        ASSERT_TRUE(ins);
        std::string before = c.before;
        ASSERT_GE(ins->at, before.size());
        EXPECT_EQ(kDoc.substr(ins->at - before.size(), before.size()), before);
        auto keys = edits::keystrokes(kDoc, c.session);
        ASSERT_TRUE(keys);
        ASSERT_EQ(keys->size(), c.keys);
        // Key by key the typed text grows at the same place; the last text
        // holds all of it.
        std::string all = kDoc.substr(0, ins->at) + ins->text + kDoc.substr(ins->at);
        EXPECT_EQ(keys->back(), all);
        EXPECT_EQ(ins->text.substr(0, std::string(c.typed).size()), c.typed);
        EXPECT_EQ((*keys)[0], kDoc.substr(0, ins->at) + ins->text.substr(0, (*keys)[0].size() - kDoc.size()) +
                                  kDoc.substr(ins->at));
    }
    auto heading = edits::keystrokes(kDoc, "heading");
    EXPECT_NE(heading->back().find("\\section{Intro Revisited}"), std::string::npos);
    EXPECT_NE((*heading)[0].find("\\section{Intro }"), std::string::npos);
}

TEST(Edits, backspaces_whole_characters) {
    auto three = edits::keystrokes(kDoc, "backspace:foo|3");
    ASSERT_TRUE(three);
    ASSERT_EQ(three->size(), 3u);
    const char* reads[] = {"See xfo and", "See xf and", "See x and"};
    for (int i = 0; i < 3; i++) EXPECT_NE((*three)[i].find(reads[i]), std::string::npos) << i;
    // The anchor ends in a two-byte character: one key removes both bytes.
    auto accent = edits::keystrokes(kDoc, "backspace:caf\xc3\xa9|+1");
    ASSERT_TRUE(accent);
    ASSERT_EQ(accent->size(), 1u);
    EXPECT_EQ((*accent)[0].size(), kDoc.size() - 2);
    EXPECT_NE((*accent)[0].find("and caf there"), std::string::npos);
    EXPECT_EQ(edits::keystrokes(kDoc, "backspace:foo|0")->size(), 0u);
    EXPECT_EQ(edits::keystrokes(kDoc, "insert:foo|")->size(), 0u);
    // Backspacing to the very start is fine, one more key is not.
    EXPECT_EQ(edits::keystrokes("\\begin{document}ab", "backspace:ab|18")->back(), "");
    EXPECT_FALSE(edits::keystrokes("\\begin{document}ab", "backspace:ab|19"));
}

TEST(Edits, rejects_sessions_that_do_not_apply) {
    const char* sessions[] = {
        "Heading",
        "",
        "insert:foo",
        "backspace:foo",
        "backspace:foo|",
        "backspace:foo|+",
        "backspace:foo|-1",
        "backspace:foo|2x",
        "backspace:foo|99999999999999999999999",
        "backspace:nowhere|1",
        // Only in the preamble: backspacing does not look there.
        "backspace:newcommand|1",
        "insert:nowhere|x",
        "typing",
    };
    for (const char* s : sessions) EXPECT_FALSE(edits::keystrokes(kDoc, s)) << s;
    // An abstract with exactly five spaces has no sixth to type after.
    EXPECT_FALSE(edits::keystrokes("\\begin{abstract}a b c d e f\\end{abstract}", "abstract"));
    EXPECT_TRUE(edits::keystrokes("\\begin{abstract}a b c d e f g\\end{abstract}", "abstract"));
    EXPECT_FALSE(edits::keystrokes("\\section{Open", "heading"));
    EXPECT_FALSE(edits::keystrokes("\\begin{abstract} a b c d e f g", "abstract"));
    for (const char* s : {"insert-word", "inline-math", "keep-typing", "add-sentence", "new-paragraph"})
        EXPECT_FALSE(edits::keystrokes("\\begin{document}\nShort.\n\\end{document}\n", s)) << s;
}

TEST(Edits, counts_spaces_inside_a_range) {
    std::string t = "a b c d";
    EXPECT_EQ(edits::after_space(t, 0, t.size(), 0), 2u);
    EXPECT_EQ(edits::after_space(t, 0, t.size(), 2), 6u);
    EXPECT_FALSE(edits::after_space(t, 0, t.size(), 3));
    EXPECT_FALSE(edits::after_space(t, 2, 5, 1));
    EXPECT_EQ(edits::after_space(t, 2, 6, 1), 6u);
}

} // namespace
