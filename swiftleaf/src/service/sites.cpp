// The edit-site scanner. It reads LaTeX the way a person skims it: math,
// verbatim and drawing environments are skipped whole, font and spacing
// commands are looked through, the arguments of sectioning, caption,
// footnote and title commands become constructs of their own, and all other
// command arguments are passed over. Only ASCII letters after white space,
// "{" or "~" start words, so a site is always a clean place to type.
#include "swiftleaf/service/sites.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace swiftleaf::sites {

namespace {

// Matched by exact name, so starred forms are listed separately. A skipped body is passed by a
// plain search for its \end, so nothing inside it needs balanced braces.
constexpr std::array<std::string_view, 34> kSkipped = {
    "equation",        "equation*",   "align",      "align*",      "gather",     "gather*",      "multline",
    "multline*",       "eqnarray",    "eqnarray*",  "flalign",     "flalign*",   "alignat",      "alignat*",
    "displaymath",     "math",        "split",      "tikzpicture", "pgfpicture", "axis",         "picture",
    "verbatim",        "Verbatim",    "lstlisting", "minted",      "comment",    "filecontents", "filecontents*",
    "thebibliography", "algorithmic", "algorithm",  "algorithm2e", "tabbing",    "subequations"};

// These commands leave the cursor right after their name. A brace that follows is then read by the
// calling scan, and its words count towards the construct around the command.
constexpr std::array<std::string_view, 40> kTransparent = {
    "emph",     "textbf",    "textit",    "textsl",  "textsc", "textup",       "textmd",  "textrm",
    "textsf",   "texttt",    "underline", "mbox",    "text",   "bf",           "it",      "em",
    "sc",       "rm",        "sf",        "tt",      "small",  "footnotesize", "large",   "Large",
    "noindent", "centering", "par",       "newline", "and",    "quad",         "qquad",   "ldots",
    "dots",     "LaTeX",     "TeX",       "today",   "hfill",  "medskip",      "bigskip", "smallskip"};

// Each pair is a command name without its star and the kind its argument is recorded under. Stars
// are stripped before the lookup, so \section* finds the entry for \section.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kArgument = {{
    {"title", "title"},           {"subtitle", "title"},     {"author", "author"},         {"affiliation", "author"},
    {"institution", "author"},    {"address", "author"},     {"department", "author"},     {"chapter", "heading"},
    {"section", "heading"},       {"subsection", "heading"}, {"subsubsection", "heading"}, {"paragraph", "heading"},
    {"subparagraph", "heading"},  {"caption", "caption"},    {"subcaption", "caption"},    {"footnote", "footnote"},
    {"footnotetext", "footnote"}, {"thanks", "footnote"},    {"abstract", "abstract"},     {"keywords", "keywords"},
}};

constexpr std::array<std::string_view, 5> kLists = {"itemize", "enumerate", "description", "compactitem",
                                                    "compactenum"};
constexpr std::array<std::string_view, 6> kTables = {"tabular",  "tabular*",  "tabularx",
                                                     "tabulary", "longtable", "tblr"};
// A float's own level opens no record, so loose words in it yield no site; a \caption inside still
// opens its own.
constexpr std::array<std::string_view, 9> kFloats = {
    "figure", "figure*", "table", "table*", "wrapfigure", "subfigure", "subtable", "sidewaystable", "sidewaysfigure"};
constexpr std::array<std::string_view, 15> kTheorems = {
    "lemma",      "proof",      "claim",      "remark",      "theorem",     "example", "corollary", "definition",
    "conjecture", "assumption", "hypothesis", "proposition", "observation", "fact",    "note"};
constexpr std::array<std::string_view, 3> kQuotes = {"quote", "verse", "quotation"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view name) {
    return std::find(set.begin(), set.end(), name) != set.end();
}

bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool word_boundary(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '{' || c == '~'; }

// Shared by the "document" case and the blank-line test in scan: levels of this kind alone are
// split at blank lines.
constexpr std::string_view kParagraph = "paragraph";

} // namespace

// The level keeps an index, not a pointer, because nested scans push to the same vector and may
// reallocate it.
void Scan::open_record(Level& level, std::string_view kind) {
    records.push_back(Record{kind, {}});
    level.current = records.size() - 1;
    level.kind = kind;
}

// A braced or bracketed group at the cursor; the cursor moves past it.
std::optional<std::string_view> Scan::group() {
    if (pos >= end || (text[pos] != '{' && text[pos] != '[')) return std::nullopt;
    char open = text[pos], close = open == '{' ? '}' : ']';
    std::size_t start = ++pos;
    long depth = 0;
    while (pos < end) {
        char c = text[pos];
        if (c == '\\') {
            pos = std::min(pos + 2, end);
            continue;
        }
        if (c == '%') {
            std::size_t nl = text.find('\n', pos);
            pos = nl == std::string_view::npos ? end : nl + 1;
            continue;
        }
        if (c == open) depth++;
        if (c == close) {
            if (depth == 0) {
                std::string_view inside = text.substr(start, pos - start);
                pos++;
                return inside;
            }
            depth--;
        }
        pos++;
    }
    return text.substr(start, end - start);
}

// Terminates because group() moves the cursor at least past the opening bracket.
void Scan::groups() {
    while (pos < end && (text[pos] == '{' || text[pos] == '[')) group();
}

// Stops in front of a brace, so the caller can still decide whether to scan that argument or pass
// over it.
void Scan::bracketed() {
    while (pos < end && text[pos] == '[') group();
}

// Recursive: the cursor and the records are shared by all levels, while the current record belongs
// to this call. When an inner scan returns, the outer one goes on filling the record it had
// before.
void Scan::scan(Until until, std::optional<std::string_view> kind, bool list) {
    Level level{std::nullopt, std::nullopt, list};
    if (kind) open_record(level, *kind);
    long depth = 0;
    while (pos < end) {
        char c = text[pos];
        switch (c) {
        case '\n':
            if (level.kind == kParagraph) {
                // A newline followed by nothing but blanks up to the next newline, or to the end,
                // starts a new paragraph. Several blank lines in a row open empty records, which
                // sites() drops.
                std::size_t i = pos + 1;
                while (i < end && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\f')) i++;
                if (i >= end || text[i] == '\n') open_record(level, kParagraph);
            }
            pos++;
            break;
        case '$': {
            bool display = pos + 1 < end && text[pos + 1] == '$';
            // An escaped dollar does not close the math. The escape step may overshoot the end,
            // hence the clamp below.
            pos += display ? 2 : 1;
            while (pos < end && text[pos] != '$') pos += text[pos] == '\\' ? 2 : 1;
            pos = std::min(pos + (display ? 2 : 1), end);
            break;
        }
        case '%': {
            std::size_t nl = text.find('\n', pos);
            pos = nl == std::string_view::npos ? end : nl + 1;
            break;
        }
        case '{':
            depth++;
            pos++;
            break;
        case '}':
            pos++;
            // The caller has already consumed the opening brace, so the closing one is met at
            // depth 0. In "\section{A {b} c}" the brace after b only brings the depth back from 1
            // to 0; the last one returns, with the cursor past it.
            if (until.kind == Until::Kind::Brace && depth == 0) return;
            depth--;
            break;
        case '\\':
            if (command(level, until)) return;
            break;
        default:
            // Words met before any record is open are ignored, such as text in a list ahead of its
            // first \item.
            if (letter(c) && pos > 0 && word_boundary(text[pos - 1]) && level.current)
                records[*level.current].offsets.push_back(pos);
            pos++;
            break;
        }
    }
}

// Enters with the cursor on the backslash. Returns true only at the \end that closes the calling
// scan's environment; every other path moves the cursor on and returns false.
bool Scan::command(Level& level, const Until& until) {
    std::size_t after = pos + 1;
    if (after >= end) {
        pos = end;
        return false;
    }
    if (text[after] == '(' || text[after] == '[') {
        std::string_view closer = text[after] == '(' ? "\\)" : "\\]";
        std::size_t found = text.find(closer, after);
        pos = found == std::string_view::npos || found + 2 > end ? end : found + 2;
        return false;
    }
    if (!letter(text[after])) {
        pos = after + 1;
        return false;
    }
    std::size_t name_end = after;
    while (name_end < end && letter(text[name_end])) name_end++;
    if (name_end < end && text[name_end] == '*') name_end++;
    std::string_view name = text.substr(after, name_end - after);
    pos = name_end;

    if (name == "end") {
        auto env = group();
        // An \end with another name, or one met inside a braced argument, is passed over and
        // closes nothing.
        return until.kind == Until::Kind::End && env && *env == until.env;
    }
    // The flag is not handed down to inner environments, so an \item counts only directly in a
    // list. Its label is passed over before the record opens.
    if (name == "item" && level.list) {
        groups();
        open_record(level, "item");
        return false;
    }
    if (name == "verb") {
        if (pos < end) {
            char delim = text[pos];
            std::size_t close = text.find(delim, pos + 1);
            pos = close == std::string_view::npos || close >= end ? end : close + 1;
        }
        return false;
    }
    if (name == "begin") {
        auto env = group();
        if (!env) return false;
        std::string_view e = *env;
        Until inner{Until::Kind::End, e};
        // Must come before any recursive scan, since these bodies may hold unbalanced braces or
        // text that only looks like commands.
        if (among(kSkipped, e)) {
            std::string closing = "\\end{" + std::string(e) + "}";
            std::size_t found = text.find(closing, pos);
            pos = found == std::string_view::npos || found + closing.size() > end ? end : found + closing.size();
            return false;
        }
        std::string_view bare = e;
        while (!bare.empty() && bare.back() == '*') bare.remove_suffix(1);
        if (among(kLists, e)) {
            groups();
            scan(inner, std::nullopt, true);
        } else if (among(kTables, e)) {
            groups();
            scan(inner, "cell", false);
        } else if (among(kFloats, e)) {
            groups();
            scan(inner, std::nullopt, false);
        } else if (e == "document") {
            scan(inner, kParagraph, false);
        } else if (e == "abstract") {
            groups();
            scan(inner, "abstract", false);
        } else if (among(kTheorems, bare)) {
            groups();
            scan(inner, "theorem", false);
        } else if (among(kQuotes, e)) {
            scan(inner, "quote", false);
        } else {
            groups();
            // An unlisted environment inherits the surrounding kind but gets a record of its own;
            // where the surrounding level has no kind yet, it opens none.
            scan(inner, level.kind, false);
        }
        return false;
    }
    if (among(kTransparent, name)) return false;

    // An optional short form, as in \section[Short]{Long}, is passed over, so only the braced text
    // is scanned.
    bracketed();
    std::string_view bare = name;
    while (!bare.empty() && bare.back() == '*') bare.remove_suffix(1);
    auto arg = std::find_if(kArgument.begin(), kArgument.end(), [&](const auto& a) { return a.first == bare; });
    if (arg != kArgument.end() && pos < end && text[pos] == '{') {
        pos++;
        scan(Until{Until::Kind::Brace, {}}, arg->second, false);
        return false;
    }
    groups();
    return false;
}

std::vector<Site> sites(std::string_view text, std::size_t per_kind) {
    Scan s(text);
    s.scan(Until{Until::Kind::Text, {}}, std::nullopt, false);

    std::vector<std::pair<std::string_view, std::vector<std::size_t>>> by_kind;
    for (const auto& r : s.records) {
        if (r.offsets.empty()) continue;
        // The middle word stands for the record: of five offsets the third, of four also the
        // third.
        std::size_t rep = r.offsets[r.offsets.size() / 2];
        auto k = std::find_if(by_kind.begin(), by_kind.end(), [&](const auto& e) { return e.first == r.kind; });
        if (k == by_kind.end()) {
            by_kind.emplace_back(r.kind, std::vector<std::size_t>{});
            // Fetched again because emplace_back may have invalidated the iterators.
            k = by_kind.end() - 1;
        }
        k->second.push_back(rep);
    }
    std::vector<Site> out;
    for (const auto& [kind, reps] : by_kind) {
        std::size_t n = reps.size(), k = std::min(n, per_kind);
        // Spreads the picks evenly: with ten representatives and a limit of three, indices 0, 3
        // and 6 are taken. As k is at most n, no index repeats, and a limit of 0 skips the loop
        // before any division.
        for (std::size_t i = 0; i < k; i++) out.push_back(Site{kind, reps[i * n / k]});
    }
    // The picks are grouped by kind up to here; callers get them in text order.
    std::stable_sort(out.begin(), out.end(), [](const Site& a, const Site& b) { return a.offset < b.offset; });
    return out;
}

} // namespace swiftleaf::sites
