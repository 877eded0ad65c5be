// Edit sites: which constructs of a LaTeX text become sites of which kind,
// and which word of each is chosen. Each case lists the sites as
// "kind:word" in text order.
#include "swiftleaf/service/sites.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

using namespace swiftleaf;

namespace {

// A site carries an offset and no word, so the word is read back from the text as the run of
// letters that starts there. An offset pointing at anything but a letter gives an empty word, as
// in "item:", and the comparison then fails.
std::vector<std::string> found(const std::string& text, std::size_t limit = 3) {
    std::vector<std::string> out;
    for (const auto& s : sites::sites(text, limit)) {
        std::size_t end = s.offset;
        while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) end++;
        out.push_back(std::string(s.kind) + ":" + text.substr(s.offset, end - s.offset));
    }
    return out;
}

// Puts no newline before the closing command: a case whose last line must be complete brings its
// own, and the unclosed case leaves its last word right against the backslash.
std::string body(const std::string& inside) { return "\\begin{document}\n" + inside + "\\end{document}\n"; }

// The expected words are word n/2, counted from 0, of the n words in a construct: "six" of "four
// five six seven", "nine" of "eight nine". Math, verbatim text, citation keys and optional
// arguments add no words to that count, while the contents of \emph and \textbf do.
TEST(Sites, picks_the_middle_word_of_each_construct) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> expected;
        // The limit holds for one kind at a time: the case with five kinds of construct expects
        // five sites under a limit of 3.
        std::size_t limit = 3;
    };
    // Ten items under a limit of 3 show that the choice is spread out: items 0, 3 and 6 are
    // expected, not the first three.
    std::string items = "\\begin{itemize}\n";
    for (const char* w : {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"})
        items += std::string("  \\item[x] ") + w + "\n";
    items += "\\end{itemize}\n";
    const Case cases[] = {
        {"three paragraphs",
         body("one two three\n\nfour five six seven\n\neight nine\n"),
         {"paragraph:two", "paragraph:six", "paragraph:nine"}},
        {"a blank line of spaces and a tab",
         body("one two three\n  \t\nfour five\n"),
         {"paragraph:two", "paragraph:five"}},
        {"a comment line joins paragraphs", body("one two three\n% note\n\nfour five\n"), {"paragraph:three"}},
        {"math is never a site",
         body("al $be ga$ de $$ep ze$$ et \\[th io\\] ka\n\\begin{equation}\nla mu\n\\end{equation}\nnu xi\n"),
         {"paragraph:ka"}},
        {"title in the preamble",
         "\\title{A Study of Things}\n\\author[1]{Ann Lee}\n" + body(""),
         {"title:of", "author:Lee"}},
        {"ten items, three chosen", body(items), {"item:zero", "item:three", "item:six"}},
        {"only the caption of a figure",
         body("\\begin{figure}[h]\nignored words here\n\\caption{Shown here now}\n\\end{figure}\n"),
         {"caption:here"}},
        {"starred heading and footnote",
         body("\\section*{Big Results}\nSome text\\footnote{a note here}.\n"),
         {"heading:Results", "paragraph:text", "footnote:note"}},
        {"kinds of environments",
         body("\\begin{abstract}\nab cd ef\n\\end{abstract}\n\\begin{theorem*}[Main]\nth eo re\n\\end{theorem*}\n"
              "\\begin{quote}\nqu ot\n\\end{quote}\n\\begin{tabular}{ll}\nce & ll \\\\ ta & bl\n\\end{tabular}\n"
              "\\keywords{kw one}\n"),
         {"abstract:cd", "theorem:eo", "quote:ot", "cell:ta", "keywords:one"}},
        {"transparent commands keep the record",
         body("go \\emph{see} \\textbf{this} \\cite{key} now\n"),
         {"paragraph:this"}},
        {"an escaped percent is no word start", body("one 50\\%off two\n"), {"paragraph:two"}},
        {"verbatim and inline verb",
         body("aa \\verb|bb cc| dd\n\\begin{verbatim}\nee ff\n\\end{verbatim}\n"),
         {"paragraph:dd"}},
        {"a limit of zero", body("one two three\n"), {}, 0},
        {"unclosed constructs end with the text",
         body("x \\section{Open words \\begin{itemize} \\item left"),
         {"paragraph:x", "heading:words", "item:left"}},
    };
    for (const auto& c : cases) EXPECT_EQ(found(c.text, c.limit), c.expected) << c.name;
}

// There is no expectation on the sites found; the test passes when every call returns.
TEST(Sites, survives_broken_markup) {
    // Every prefix of a text full of constructs: the scanner must end
    // without reading past the text.
    std::string text =
        body("\\title{T}\\begin{itemize}\\item[a]{b} x\\end{itemize}$a\\$b$ $$c$$ \\(d\\) \\[e\\] \\verb+f+ "
             "\\begin{tabular}{l}g\\end{tabular}\\begin\\end\\begin{verbatim}h% i\n\\section[s]{j}\\");
    // The lengths run from the empty text to the whole, so cuts fall inside commands, after a lone
    // backslash and within open math. Each prefix is a string of its own, without the rest of the
    // text behind its end.
    for (std::size_t n = 0; n <= text.size(); n++) (void)sites::sites(text.substr(0, n), 3);
}

} // namespace
