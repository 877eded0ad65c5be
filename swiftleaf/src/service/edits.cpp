// Simulated editing sessions for the live command: where each canned edit
// lands in a LaTeX main text and the texts after each keystroke. The
// paragraph finder works on lines of the body: a paragraph is a run of lines
// outside environments that begin with a letter, long enough that an edit in
// it looks like ordinary writing.
#include "swiftleaf/service/edits.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <unicode/uchar.h>

#include "orvanite/text.hpp"

namespace swiftleaf::edits {

namespace {

constexpr std::string_view kBeginDocument = "\\begin{document}";
constexpr std::string_view kBeginAbstract = "\\begin{abstract}";
constexpr std::string_view kEndAbstract = "\\end{abstract}";
constexpr std::string_view kSection = "\\section{";

constexpr std::string_view kWord = "remarkably ";
constexpr std::string_view kHeadingWords = " Revisited";
constexpr std::string_view kInlineMath = " Let $n = 3$ for now.";
constexpr std::string_view kLongSentence = " The author keeps typing here for a while, so the paragraph grows by line "
                                           "after line and runs past the bottom of its "
                                           "column, then on into the next column or onto the next page.";
constexpr std::string_view kAddedSentence =
    " We add this sentence to see how the remaining lines of the paragraph reflow.";
constexpr std::string_view kNewParagraph =
    "\nA new short paragraph appears here, typed by the author while the preview stays live on screen.\n";

// The least a paragraph needs to be kept: twelve words pass, eleven do not.
constexpr std::size_t kMinWords = 12;

// Goes by the Unicode property, so a no-break space counts as white space too.
bool white(uint32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// ASCII is settled without a library call. Digits, "%" and the backslash are not letters, so a
// line beginning with a comment or a command does not count as paragraph text, while one beginning
// with "É" does.
bool alphabetic(uint32_t c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    return c >= 0x80 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// Counts matches that do not overlap. `what` must not be empty, as the search would then find the
// same place again and never advance.
std::size_t count(std::string_view s, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + what.size())) n++;
    return n;
}

// Counts the steps from white space into a word, so runs of spaces and line ends add nothing: "Let
// $n = 3$" has four words.
std::size_t words(std::string_view s) {
    std::size_t n = 0, i = 0;
    bool in_word = false;
    while (i < s.size()) {
        bool w = white(orvanite::next_utf8_scalar(s, &i));
        if (!w && !in_word) n++;
        in_word = !w;
    }
    return n;
}

// The end of text[start, end) with trailing white space trimmed.
std::size_t trimmed_end(std::string_view text, std::size_t start, std::size_t end) {
    // Walks forward by characters, since white space may take several bytes and cannot be
    // recognized from its last one. `last` is the offset behind the latest visible character, and
    // stays at start if there is none.
    std::size_t i = start, last = start;
    std::string_view s = text.substr(0, end);
    while (i < s.size()) {
        uint32_t c = orvanite::next_utf8_scalar(s, &i);
        if (!white(c)) last = i;
    }
    return last;
}

std::optional<std::size_t> parse_count(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::size_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole string must be digits: "5x" leaves a rest, "-5" has a sign that an unsigned parse
    // refuses, and too large a number reports a range error. All three give nothing.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Splits "prefix" + "anchor|rest"; nothing without a bar.
std::optional<std::pair<std::string_view, std::string_view>> anchored(std::string_view session,
                                                                      std::string_view prefix) {
    if (session.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view spec = session.substr(prefix.size());
    // The first bar divides, so an anchor cannot contain one but the rest can: "insert:a|b|c"
    // gives "a" and "b|c". Both parts are views into the session string.
    std::size_t bar = spec.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    return std::make_pair(spec.substr(0, bar), spec.substr(bar + 1));
}

// Falls back to the start of the text when there is no such line, so fragments without a preamble
// can be searched too.
std::size_t body_start(std::string_view text) {
    std::size_t d = text.find(kBeginDocument);
    return d == std::string_view::npos ? 0 : d;
}

// Deletes backwards from the end of the anchor, one text per key: "a word b" with anchor "word"
// and count 2 gives "a wor b" and "a wo b". Count 0 is valid and gives an empty list, unlike a bad
// count or a missing anchor, which give nothing.
std::optional<std::vector<std::string>> backspacing(std::string_view text, std::string_view anchor,
                                                    std::string_view count_text) {
    auto count = parse_count(count_text);
    if (!count) return std::nullopt;
    std::size_t base = body_start(text);
    std::size_t found = text.find(anchor, base);
    if (found == std::string_view::npos) return std::nullopt;
    std::size_t p = found + anchor.size();
    // Backspacing past the start of the text rejects the session; find that
    // out before making any copies, since the count comes from the user.
    std::size_t before = 0;
    for (std::size_t i = 0; i < p; i++)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) before++;
    // Also what keeps p above zero in the loop below, where p - 1 would otherwise wrap.
    if (*count > before) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(*count);
    std::string current(text);
    for (std::size_t k = 0; k < *count; k++) {
        // Steps back over continuation bytes to the lead byte, so one key removes a whole
        // character and the text stays valid UTF-8.
        std::size_t q = p - 1;
        while (q > 0 && (static_cast<unsigned char>(current[q]) & 0xC0) == 0x80) q--;
        current.erase(q, p - q);
        p = q;
        out.push_back(current);
    }
    return out;
}

} // namespace

// Returns the offset behind a space, with n counted from zero: in "a b c d e", n = 3 picks the
// fourth space and returns 8, where "e" stands. Line ends are not counted, and each space of a run
// is. Too few spaces in the range give nothing.
std::optional<std::size_t> after_space(std::string_view text, std::size_t start, std::size_t end, std::size_t n) {
    end = std::min(end, text.size());
    std::size_t seen = 0;
    for (std::size_t i = start; i < end; i++) {
        if (text[i] != ' ') continue;
        if (seen++ == n) return i + 1;
    }
    return std::nullopt;
}

// gcc 12 falsely finds the value of an engaged std::optional maybe unset here.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Returns half-open byte ranges in text order. A range runs to the start of the line that ended
// it, so it includes its own last newline.
std::vector<Range> paragraphs(std::string_view text) {
    std::size_t skip_below = 0;
    // Starts behind the tag, which also leaves out the rest of its line. Counting that \begin
    // would hold the depth at 1 through the whole body, and no paragraph would be found.
    if (std::size_t d = text.find(kBeginDocument); d != std::string_view::npos) skip_below = d + kBeginDocument.size();
    std::vector<Range> out;
    std::optional<std::size_t> open;
    long depth = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
        if (start >= skip_below) {
            std::string_view line = text.substr(start, next - start);
            std::size_t i = 0;
            uint32_t first = 0;
            bool any = false;
            while (i < line.size()) {
                first = orvanite::next_utf8_scalar(line, &i);
                if (!white(first)) {
                    any = true;
                    break;
                }
            }
            // Uses the depth before this line's own tags, so a line that begins with a letter and
            // opens an environment still belongs to the paragraph, while the lines after it do
            // not.
            bool paragraph_line = depth == 0 && any && alphabetic(first);
            depth += static_cast<long>(count(line, "\\begin{")) - static_cast<long>(count(line, "\\end{"));
            // The closing \end{document} has no counted partner and would take the depth to -1.
            // Clamping keeps an unmatched \end from blocking what follows, since a paragraph line
            // needs a depth of exactly zero.
            if (depth < 0) depth = 0;
            if (paragraph_line && !open) open = start;
            if (!paragraph_line && open) {
                out.emplace_back(*open, start);
                open.reset();
            }
        }
        start = next;
    }
    // A paragraph that runs up to the end of the text meets no closing line, so it is ended here.
    if (open) out.emplace_back(*open, text.size());
    std::vector<Range> kept;
    for (auto r : out)
        if (words(text.substr(r.first, r.second - r.first)) >= kMinWords) kept.push_back(r);
    return kept;
}
#pragma GCC diagnostic pop

// Chooses by position among the paragraphs: with four of them, 0.25, 0.5 and 0.75 give indexes 1,
// 2 and 3. A fraction of 1 is held to the last one, and zero or less gives the first.
std::optional<Range> pick(std::string_view text, double fraction) {
    auto all = paragraphs(text);
    if (all.empty()) return std::nullopt;
    double at = fraction * static_cast<double>(all.size());
    std::size_t i = at > 0 ? static_cast<std::size_t>(at) : 0;
    return all[std::min(i, all.size() - 1)];
}

// Turns a session name into one insertion: an offset into the original text and all that will be
// typed there. An unknown name and a document without the needed place look the same to the
// caller, as both give nothing.
std::optional<Insertion> typing(std::string_view text, std::string_view session) {
    auto at = [&](std::optional<std::size_t> p, std::string_view typed) -> std::optional<Insertion> {
        if (!p) return std::nullopt;
        return Insertion{*p, std::string(typed)};
    };
    if (session == "heading") {
        std::size_t s = text.find(kSection);
        if (s == std::string_view::npos) return std::nullopt;
        // Typing goes before the first closing brace, so "\section{Methods}" grows into
        // "\section{Methods Revisited}".
        std::size_t brace = text.find('}', s);
        if (brace == std::string_view::npos) return std::nullopt;
        return at(brace, kHeadingWords);
    }
    if (session == "abstract") {
        std::size_t b = text.find(kBeginAbstract);
        if (b == std::string_view::npos) return std::nullopt;
        std::size_t body = b + kBeginAbstract.size();
        std::size_t e = text.find(kEndAbstract, body);
        if (e == std::string_view::npos) return std::nullopt;
        // Index 5 is the sixth space of the abstract, so the word lands between two words already
        // there.
        return at(after_space(text, body, e, 5), kWord);
    }
    if (session == "insert-word") {
        auto p = pick(text, 0.5);
        if (!p) return std::nullopt;
        return at(after_space(text, p->first, p->second, 3), kWord);
    }
    if (session == "inline-math") {
        auto p = pick(text, 0.75);
        if (!p) return std::nullopt;
        std::size_t stop = text.find(". ", p->first);
        // The period and its space must both lie inside the paragraph. Inserting between them lets
        // the typed text, which starts with a space and ends with a period, fit in: "One. Two"
        // becomes "One. Let $n = 3$ for now. Two".
        if (stop == std::string_view::npos || stop + 2 > p->second) return std::nullopt;
        return at(stop + 1, kInlineMath);
    }
    if (session == "keep-typing" || session == "add-sentence") {
        bool keep = session == "keep-typing";
        auto p = pick(text, keep ? 0.5 : 0.75);
        if (!p) return std::nullopt;
        // Typed before the paragraph's final line end, so the sentence continues its last line
        // instead of starting a new one.
        return at(trimmed_end(text, p->first, p->second), keep ? kLongSentence : kAddedSentence);
    }
    if (session == "new-paragraph") {
        auto p = pick(text, 0.25);
        if (!p) return std::nullopt;
        // The range ends at the start of the following line, so the newline that opens the typed
        // text makes the blank line that separates the two paragraphs.
        return at(p->second, kNewParagraph);
    }
    if (auto spec = anchored(session, "insert:")) {
        auto [anchor, typed] = *spec;
        // The body is searched first, so a word that also occurs in the preamble is edited where
        // it shows; the whole text is tried if the body lacks it.
        std::size_t found = text.find(anchor, body_start(text));
        if (found == std::string_view::npos) found = text.find(anchor);
        if (found == std::string_view::npos) return std::nullopt;
        return at(found + anchor.size(), typed);
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> keystrokes(std::string_view text, std::string_view session) {
    if (auto spec = anchored(session, "backspace:")) return backspacing(text, spec->first, spec->second);
    // Reached by a backspace session without a bar, which is rejected here before typing is asked
    // about it.
    if (session.substr(0, 10) == "backspace:") return std::nullopt;
    auto ins = typing(text, session);
    if (!ins) return std::nullopt;
    std::vector<std::string> out;
    std::string_view typed = ins->text;
    std::size_t i = 0;
    while (i < typed.size()) {
        // Moves i to the end of the next character, so a key adds a whole character even when it
        // takes several bytes. Each text is built from the original plus the first i typed bytes,
        // and the last one holds the complete insertion.
        orvanite::next_utf8_scalar(typed, &i);
        std::string t;
        t.reserve(text.size() + i);
        t.append(text.substr(0, ins->at));
        t.append(typed.substr(0, i));
        t.append(text.substr(ins->at));
        out.push_back(std::move(t));
    }
    return out;
}

} // namespace swiftleaf::edits
