// The TeX log diagnostics parser over ten patterns compiled once per
// process (PCRE2, Perl syntax).
#include "tex_diagnostics/diagnostics.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <unordered_map>

namespace tex_diagnostics {

namespace {

constexpr std::size_t kMaxFiles = 1024;
constexpr std::size_t kMaxName = 4096;

// One compiled pattern and its matcher; matching data is per call so the
// patterns can be shared between threads.
class Regex {
public:
    explicit Regex(const char* pattern) {
        int err = 0;
        PCRE2_SIZE off = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                              PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
        if (!code_) std::abort();
    }
    // Group texts of the first match at or after `start`; none when no match.
    std::optional<std::vector<std::optional<std::string_view>>> match(std::string_view s, std::size_t start = 0,
                                                                      std::size_t* end = nullptr) const {
        pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
        int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), start, 0, md, nullptr);
        if (rc < 0) {
            pcre2_match_data_free(md);
            return std::nullopt;
        }
        uint32_t n = pcre2_get_ovector_count(md);
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        std::vector<std::optional<std::string_view>> groups(n);
        for (uint32_t i = 0; i < n; i++)
            if (ov[2 * i] != PCRE2_UNSET) groups[i] = s.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
        if (end) *end = ov[1] > ov[0] ? ov[1] : ov[0] + 1;
        pcre2_match_data_free(md);
        return groups;
    }

private:
    pcre2_code* code_;
};

struct Patterns {
    Regex ansi{R"re(\x1b\[[0-9;]*m)re"};
    Regex error{R"re((?i)^(?:!\s*|(?:LaTeX|Package\s+\S+|Class\s+\S+)\s+Error:\s*)(.+)$)re"};
    Regex warning{R"re((?i)^(?:LaTeX|Package\s+\S+|Class\s+\S+)?\s*Warning(?:\s+\([^)]*\))?:\s*(.+)$)re"};
    Regex file_line{R"re(^(.+?)"?:(\d+)(?::(\d+))?:\s*(.+)$)re"};
    Regex place_only{R"re(^(.+?)"?:(\d+)(?::(\d+))?:$)re"};
    Regex file_stack{R"re(\((?:"([^"\n]+)"|([^()\s]+))|[()])re"};
    Regex input_line{R"re((?i)on input line (\d+))re"};
    // TeX's context line, also when it ends at the line number: the
    // place was a line end, as where a blank line ended a paragraph.
    Regex context_line{R"re(^l\.(\d+)(?:\s|$))re"};
    Regex arrow{R"re(^-->\s+(.+?):(\d+)(?::(\d+))?\s*$)re"};
    Regex explicit_severity{R"re((?i)^(error|warning|info):\s*(.+)$)re"};
    Regex unlogged{R"re(^error:\s*something bad happened inside \S+, but no output was logged$)re"};
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A message without the final period TeX's own reports carry (and the
// space some of them have before it).
std::string_view without_period(std::string_view s) {
    s = trim(s);
    while (!s.empty() && s.back() == '.') s = trim(s.substr(0, s.size() - 1));
    return s;
}

bool compatible(const auto& a, const auto& b) { return !a || !b || *a == *b; }

// Two texts of one message: the same up to the final period, or one the
// first line of the other (a host relays only the first line of a report
// whose continuation lines TeX printed too).
bool same_text(std::string_view a, std::string_view b) {
    a = without_period(a);
    b = without_period(b);
    if (a.size() < b.size()) std::swap(a, b);
    return a == b || (!b.empty() && starts_with(a, b) && a[b.size()] == ' ');
}

// Two records of one report: same severity and message, and no location
// detail in which they disagree.
bool same_report(const TexDiagnostic& a, const TexDiagnostic& b) {
    return a.severity == b.severity && same_text(a.message, b.message) && compatible(a.file, b.file) &&
           compatible(a.line, b.line) && compatible(a.column, b.column);
}

// The diagnostics kept so far, found by their texts: a text is filed
// under its severity and itself, and under each part of it that ends
// before a space and is as long as the text of one of `all` (the only
// parts another text can be), so that the records `same_text` could join
// with a new one are looked up, not searched for among all.
class TextIndex {
public:
    explicit TextIndex(const std::vector<TexDiagnostic>& all) {
        for (const auto& d : all) {
            std::vector<bool>& lengths = lengths_[static_cast<std::size_t>(d.severity)];
            std::size_t n = without_period(d.message).size();
            if (lengths.size() <= n) lengths.resize(n + 1);
            lengths[n] = true;
        }
    }
    void add(const std::vector<TexDiagnostic>& out, std::size_t i) {
        std::string_view m = without_period(out[i].message);
        const std::vector<bool>& lengths = lengths_[static_cast<std::size_t>(out[i].severity)];
        uint64_t h = start(out[i].severity);
        for (std::size_t p = 0; p < m.size(); p++) {
            if (m[p] == ' ' && p < lengths.size() && lengths[p]) parts_.emplace(h, i);
            h = step(h, m[p]);
        }
        whole_.emplace(h, i);
    }
    // The first kept diagnostic `fits` takes among those whose text may be
    // one with `d`'s (the same, or one that begins the other).
    template <class Fits>
    std::optional<std::size_t> first(const std::vector<TexDiagnostic>& out, const TexDiagnostic& d,
                                     const Fits& fits) const {
        std::optional<std::size_t> best;
        auto take = [&](const std::unordered_multimap<uint64_t, std::size_t>& map, uint64_t h) {
            auto [from, to] = map.equal_range(h);
            for (auto it = from; it != to; ++it)
                if ((!best || it->second < *best) && fits(out[it->second])) best = it->second;
        };
        std::string_view m = without_period(d.message);
        uint64_t h = start(d.severity);
        for (std::size_t p = 0; p < m.size(); p++) {
            if (m[p] == ' ') take(whole_, h); // a kept text that begins this one
            h = step(h, m[p]);
        }
        take(whole_, h);
        take(parts_, h); // a kept text this one begins
        return best;
    }

private:
    static uint64_t start(Severity s) { return step(0xcbf29ce484222325ull, static_cast<char>(s)); }
    static uint64_t step(uint64_t h, char c) { return (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull; }
    std::unordered_multimap<uint64_t, std::size_t> whole_, parts_;
    std::vector<bool> lengths_[3]; // by severity: the lengths of the texts of `all`
};

constexpr std::string_view kHaltNote = "halted on potentially-recoverable error as specified";

// The engine's closing note that it stopped at an error, and TeX's own
// "Emergency stop" after one: they say nothing new once the error itself
// is reported.
bool halt_note(const TexDiagnostic& d) {
    if (d.severity != Severity::Error) return false;
    return (d.message == kHaltNote && !d.file && !d.line) || without_period(d.message) == "Emergency stop";
}

constexpr std::string_view kFileEnded = "File ended while scanning ";

// TeX names a robust command by its inner macro, whose name ends in a space
// ("\textbf "): the message reads as the author wrote the command.
std::string tidy_message(std::string_view text) {
    std::string m(text);
    if (m.size() > 3 && m.ends_with(" .")) {
        std::size_t word = m.size() - 2;
        while (word > 0 && std::isalpha(static_cast<unsigned char>(m[word - 1]))) word--;
        if (word < m.size() - 2 && word > 0 && m[word - 1] == '\\') m.erase(m.size() - 2, 1);
    }
    return m;
}

// "Package babel Error: ..." gives "(babel)", the mark of its continuation
// lines; other reports have none.
std::string continuation_mark(std::string_view T) {
    while (!T.empty() && (T.front() == '!' || space(T.front()))) T.remove_prefix(1);
    for (std::string_view kind : {"package ", "class "}) {
        if (lower(T.substr(0, kind.size())) != kind) continue;
        std::string_view rest = T.substr(kind.size());
        std::size_t end = rest.find_first_of(" \t");
        if (end == std::string_view::npos || end == 0) return {};
        std::string mark = "(";
        mark.append(rest.substr(0, end));
        mark += ')';
        return mark;
    }
    return {};
}

} // namespace

std::optional<uint32_t> parse_u32_capture(std::optional<std::string_view> group) {
    if (!group) return std::nullopt;
    std::string_view s = *group;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

TexDiagnostics::TexDiagnostics(Openable opens) : opens_(std::move(opens)) {}
TexDiagnostics::~TexDiagnostics() = default;

void TexDiagnostics::record(TexDiagnostic d) {
    location_.reset();
    continues_.clear();
    continued_line_found_ = false;
    target().push_back(std::move(d));
    last_ = target().size() - 1;
}

namespace {

// TeX begins an error report with "!" in the first column; a "!" further
// in is text it shows (the rest of a context line).
bool tex_error_line(std::string_view line, std::string_view T) {
    return T.front() != '!' || (!line.empty() && line.front() == '!');
}

// A line that says something of its own: a report (with or without a
// severity word, TeX's or a package's) or one of the host's notes.
bool own_report(std::string_view line) {
    const Patterns& P = patterns();
    std::string_view T = trim(line);
    if (T.empty()) return false;
    if (T.front() == '!') return line.front() == '!';
    if (starts_with(T, "note: ") || P.explicit_severity.match(T) || P.arrow.match(T) || P.warning.match(T) ||
        P.error.match(T))
        return true;
    auto f = P.file_line.match(T);
    return f && (*f)[1]->find_first_of("./\\") != std::string_view::npos;
}

} // namespace

void TexDiagnostics::flush_placed(std::optional<std::string_view> text) {
    if (!placed_) return;
    Placed p = std::move(*placed_);
    placed_.reset();
    record({p.severity, text ? std::string(*text) : std::move(p.written), p.place.file, p.place.line, p.place.column});
}

void TexDiagnostics::line(std::string_view raw) {
    const Patterns& P = patterns();
    // 1. Colour codes out, white space trimmed.
    std::string cleaned;
    std::string_view line = raw;
    if (raw.find('\x1b') != std::string_view::npos) {
        std::size_t pos = 0;
        for (;;) {
            std::size_t end = 0;
            auto m = P.ansi.match(raw, pos, &end);
            if (!m) break;
            std::size_t begin = static_cast<std::size_t>((*m)[0]->data() - raw.data());
            cleaned.append(raw.substr(pos, begin - pos));
            pos = begin + (*m)[0]->size();
            if ((*m)[0]->empty()) break;
        }
        cleaned.append(raw.substr(std::min(pos, raw.size())));
        line = cleaned;
    }
    std::string_view T = trim(line);
    if (T.empty()) {
        // The rest of a context line that is only white space ends there.
        display_next_ = false;
        return;
    }
    // The text TeX shows after a context line or a runaway report.
    bool display = display_next_;
    display_next_ = false;
    if (P.unlogged.match(T)) return;
    // A package's report goes on in lines that begin with its name in
    // parentheses, up to its help text.
    if (!continues_.empty() && last_ && *last_ < target().size() && starts_with(T, continues_)) {
        TexDiagnostic& d = target()[*last_];
        // Only the joined end can hold a first "on input line" the message
        // did not hold before: the search starts where one could begin that
        // reaches into the new text, so a long report costs its length.
        constexpr std::size_t kPhrase = std::string_view("on input line").size();
        std::size_t from = d.message.size() > kPhrase ? d.message.size() - kPhrase : 0;
        d.message += " ";
        d.message += trim(T.substr(continues_.size()));
        if (!continued_line_found_)
            if (auto il = P.input_line.match(std::string_view(d.message).substr(from))) {
                continued_line_found_ = true;
                if (auto n = parse_u32_capture((*il)[1])) d.line = n;
            }
        return;
    }
    continues_.clear();
    if (placed_) {
        if (!own_report(line)) return flush_placed(T);
        flush_placed(std::nullopt);
    }
    if (starts_with(T, "note: Running TeX ") || starts_with(T, "note: Rerunning TeX ") ||
        starts_with(T, "note: generating format ")) {
        in_run_ = true;
        had_run_ = true;
        run_.clear();
        mark_ = diagnostics_.size();
        files_.clear();
        location_.reset();
        last_.reset();
        return;
    }
    if (starts_with(T, "note: Running ")) {
        in_run_ = false;
        files_.clear();
        location_.reset();
        last_.reset();
        return;
    }
    // TeX's display of tokens: a runaway text (on the next line) and the
    // context of a token list ("<argument> ...") or of a macro
    // ("\x ->..."), each going on in the next line.
    if ((starts_with(T, "Runaway ") && T.back() == '?') ||
        (T.front() == '<' && T.find('>') != std::string_view::npos) ||
        (T.front() == '\\' && T.find("->") != std::string_view::npos)) {
        display_next_ = true;
        display = true;
    }
    bool colon_or_paren = T.find_first_of(":()") != std::string_view::npos;
    if (!(colon_or_paren || T.front() == '!' || (T.size() > 1 && starts_with(T, "l.")))) return;

    if (auto a = P.arrow.match(T)) {
        Location loc{std::string((*a)[1].value()), parse_u32_capture((*a)[2]), parse_u32_capture((*a)[3])};
        if (last_ && *last_ < target().size() && !target()[*last_].line) {
            TexDiagnostic& d = target()[*last_];
            d.file = loc.file;
            d.line = loc.line;
            d.column = loc.column;
        } else {
            location_ = loc;
        }
        last_.reset();
        return;
    }
    if (auto c = P.context_line.match(T)) {
        display_next_ = true;
        // A file that ended inside an argument is shown with the line of
        // the file that read it: the place is in the file that ended.
        if (last_ && *last_ < target().size() && !target()[*last_].line &&
            !starts_with(target()[*last_].message, kFileEnded))
            target()[*last_].line = parse_u32_capture((*c)[1]);
        last_.reset();
        return;
    }
    std::optional<Severity> explicit_severity;
    std::string_view C = T;
    auto ex = P.explicit_severity.match(T);
    if (ex) {
        C = *(*ex)[2];
        std::string word = lower(*(*ex)[1]);
        explicit_severity = word == "error" ? Severity::Error : word == "warning" ? Severity::Warning : Severity::Info;
    }
    if (auto f = ex ? P.place_only.match(C) : std::nullopt) {
        placed_.emplace(Placed{*explicit_severity,
                               Location{std::string(*(*f)[1]), parse_u32_capture((*f)[2]), parse_u32_capture((*f)[3])},
                               std::string(C)});
        return;
    }
    if (auto f = P.file_line.match(C)) {
        std::string_view file = *(*f)[1];
        if (explicit_severity || file.find_first_of("./\\") != std::string_view::npos) {
            std::string_view msg = *(*f)[4];
            Severity sev = explicit_severity                                 ? *explicit_severity
                           : lower(msg).find("warning") != std::string::npos ? Severity::Warning
                                                                             : Severity::Error;
            record({sev, std::string(trim(msg)), std::string(file), parse_u32_capture((*f)[2]),
                    parse_u32_capture((*f)[3])});
            return;
        }
    }
    auto w = P.warning.match(T);
    auto e = tex_error_line(line, T) ? P.error.match(T) : std::nullopt;
    std::optional<std::string_view> M;
    if (ex) M = (*ex)[2];
    else if (w) M = (*w)[1];
    else if (e) M = (*e)[1];
    if (M) {
        // A host that relays TeX's own report keeps its "!" mark after the
        // severity word; the mark is no part of the message.
        std::string_view text = trim(*M);
        if (ex && !text.empty() && text.front() == '!') text = trim(text.substr(1));
        TexDiagnostic d{explicit_severity ? *explicit_severity
                        : w               ? Severity::Warning
                                          : Severity::Error,
                        tidy_message(text), std::nullopt, std::nullopt, std::nullopt};
        if (location_) {
            d.file = location_->file;
            d.line = location_->line;
            d.column = location_->column;
        } else if (!explicit_severity) {
            for (auto it = files_.rbegin(); it != files_.rend(); ++it)
                if (*it) {
                    d.file = *it;
                    break;
                }
        }
        if (auto il = P.input_line.match(*M))
            if (auto n = parse_u32_capture((*il)[1])) d.line = n;
        if (!explicit_severity && !location_ && starts_with(d.message, kFileEnded) && closed_) d.file = closed_;
        std::string mark = explicit_severity ? std::string() : continuation_mark(T);
        bool line_found = P.input_line.match(*M).has_value();
        record(std::move(d));
        continues_ = std::move(mark);
        continued_line_found_ = line_found;
        return;
    }
    if (!display) walk_files(T);
}

bool TexDiagnostics::opens(std::string_view name) {
    // TeX opens a file by a name with its extension, which LaTeX always
    // gives; an \input chapter is shown as the author wrote it.
    std::string_view leaf = name.substr(name.find_last_of('/') == std::string_view::npos ? 0 : name.find_last_of('/') + 1);
    std::size_t dot = leaf.rfind('.');
    if (dot != std::string_view::npos && dot > 0 && dot + 1 < leaf.size()) {
        std::string_view ext = leaf.substr(dot + 1);
        bool letters_and_digits = std::all_of(ext.begin(), ext.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
        bool letter = std::any_of(ext.begin(), ext.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        });
        if (letters_and_digits && letter) return true;
    }
    if (!opens_) return false;
    auto [at, fresh] = asked_.try_emplace(std::string(name), false);
    if (fresh) at->second = opens_(name);
    return at->second;
}

void TexDiagnostics::walk_files(std::string_view T) {
    const Patterns& P = patterns();
    std::size_t at = 0;
    while (at <= T.size()) {
        std::size_t end = 0;
        auto m = P.file_stack.match(T, at, &end);
        if (!m) break;
        if (*(*m)[0] == ")") {
            if (!files_.empty()) {
                if (files_.back()) closed_ = files_.back();
                files_.pop_back();
            }
        } else if (files_.size() < kMaxFiles) {
            // A parenthesis that opens no file TeX can open ("(10,2)" in a
            // text, "(Font)" before a message's second line) still pairs
            // with its closing one.
            std::optional<std::string_view> name = (*m)[1] ? (*m)[1] : (*m)[2];
            if (name && name->size() <= kMaxName && opens(*name)) files_.emplace_back(std::string(*name));
            else files_.emplace_back(std::nullopt);
        }
        at = end;
    }
}

std::vector<TexDiagnostic> TexDiagnostics::finish() && {
    flush_placed(std::nullopt);
    // Without any TeX run in the text every diagnostic stands; otherwise
    // those recorded after the last run began (by other tools) go.
    std::size_t keep = had_run_ ? std::min(mark_, diagnostics_.size()) : diagnostics_.size();
    std::vector<TexDiagnostic> all(diagnostics_.begin(), diagnostics_.begin() + static_cast<std::ptrdiff_t>(keep));
    all.insert(all.end(), run_.begin(), run_.end());
    // The same report often arrives twice: from TeX's terminal output
    // ("! Message." with its context line) and relayed by the host
    // ("error: file:line: Message"). One diagnostic stands for both, with
    // every location detail either of them had.
    std::vector<TexDiagnostic> out;
    TextIndex index(all);
    for (auto& d : all) {
        std::optional<std::size_t> same = index.first(out, d, [&](const TexDiagnostic& o) { return same_report(o, d); });
        // TeX places a file that ended inside an argument in that file; the
        // host's relay gives the line that read it: the relay says nothing
        // more.
        bool ended = starts_with(d.message, kFileEnded);
        if (!same && ended)
            same = index.first(out, d, [&](const TexDiagnostic& o) {
                return o.severity == d.severity && same_text(o.message, d.message);
            });
        if (same && ended) continue;
        if (!same) {
            out.push_back(std::move(d));
            index.add(out, out.size() - 1);
            continue;
        }
        TexDiagnostic& kept = out[*same];
        if (without_period(d.message).size() > without_period(kept.message).size()) {
            kept.message = d.message;
            index.add(out, *same);
        }
        if (!kept.file) kept.file = d.file;
        if (!kept.line) kept.line = d.line;
        if (!kept.column) kept.column = d.column;
    }
    // The engine's closing note that it stopped at an error says nothing
    // new once the error itself is reported.
    bool real_error = std::any_of(
        out.begin(), out.end(), [](const TexDiagnostic& d) { return d.severity == Severity::Error && !halt_note(d); });
    if (real_error) std::erase_if(out, halt_note);
    return out;
}

namespace {

// TeX breaks every line it prints after this many characters.
constexpr std::size_t kPrintLine = 79;

std::size_t characters(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Whether TeX broke `line` at its full width and `next` goes on with the
// same text: not empty (a text that ended exactly there is followed by an
// empty line), and neither a report of its own nor one of the host's
// lines, which TeX does not break.
bool wrapped(std::string_view line, std::string_view next) {
    if (characters(line) != kPrintLine || trim(next).empty()) return false;
    if (patterns().explicit_severity.match(trim(line)) || starts_with(line, "note: ")) return false;
    return !own_report(next);
}

} // namespace

std::vector<TexDiagnostic> parse_tex_diagnostics(std::string_view text, const Openable& opens) {
    TexDiagnostics p(opens);
    std::size_t pos = 0;
    auto next_line = [&]() {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    };
    std::optional<std::string_view> ahead;
    while (ahead || pos < text.size()) {
        std::string_view line = ahead ? *ahead : next_line();
        ahead.reset();
        // A message TeX broke at the line width is read whole, so that its
        // "on input line" is found.
        std::string joined;
        std::string_view piece = line;
        while (pos < text.size()) {
            std::string_view next = next_line();
            if (!wrapped(piece, next)) {
                ahead = next;
                break;
            }
            if (joined.empty()) joined = line;
            joined += next;
            piece = next;
        }
        p.line(joined.empty() ? line : std::string_view(joined));
    }
    return std::move(p).finish();
}

namespace {

uint32_t line_at(std::string_view text, std::size_t offset) {
    return 1 +
           static_cast<uint32_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

// The line without its comment (from the first "%" that no backslash
// escapes).
std::string_view uncommented(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); i++) {
        if (line[i] == '\\') i++;
        else if (line[i] == '%') return line.substr(0, i);
    }
    return line;
}

// The first line of `text` (numbered from 1, comments cut) for which
// `pick` says yes.
template <class Pick> std::optional<uint32_t> first_source_line(std::string_view text, Pick pick) {
    uint32_t number = 1;
    for (std::size_t at = 0; at <= text.size(); number++) {
        std::size_t nl = text.find('\n', at);
        std::string_view line =
            uncommented(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
        at = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        if (pick(line)) return number;
    }
    return std::nullopt;
}

// Whether an item of the comma-separated `list` (white space trimmed) is
// one `match` takes.
template <class Match> bool any_list_item(std::string_view list, Match match) {
    for (std::size_t from = 0; from <= list.size();) {
        std::size_t comma = list.find(',', from);
        if (match(trim(list.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from))))
            return true;
        from = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    }
    return false;
}

// The first line of `text` whose loading command names `file` in its
// braced argument (a comma-separated list for packages).
std::optional<uint32_t> loading_line(std::string_view text, std::string_view file) {
    std::string_view stem = file;
    for (std::string_view ext : {".sty", ".cls", ".tex"})
        if (stem.size() > ext.size() && stem.substr(stem.size() - ext.size()) == ext) stem.remove_suffix(ext.size());
    static constexpr std::string_view kLoaders[] = {"\\usepackage", "\\RequirePackage", "\\documentclass",
                                                    "\\LoadClass",  "\\input",          "\\include"};
    return first_source_line(text, [&](std::string_view line) {
        bool loads = std::any_of(std::begin(kLoaders), std::end(kLoaders),
                                 [&](std::string_view c) { return line.find(c) != std::string_view::npos; });
        if (!loads) return false;
        // Every braced group of the line, split at commas.
        for (std::size_t open = line.find('{'); open != std::string_view::npos; open = line.find('{', open + 1)) {
            std::size_t close = line.find('}', open);
            std::string_view list =
                line.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
            if (any_list_item(list, [&](std::string_view item) { return item == stem || item == file; })) return true;
        }
        return false;
    });
}

// Where the runaway text TeX showed begins in `text`: its opening tokens up
// to the first \par, compared without white space (TeX shows a space after
// every control word and for every line end); the last place that matches.
std::optional<uint32_t> runaway_line(std::string_view text, std::string_view shown) {
    if (auto par = shown.find("\\par"); par != std::string_view::npos) shown = shown.substr(0, par);
    std::string needle;
    for (char c : shown)
        if (!space(c) && needle.size() < 40) needle += c;
    if (needle.size() < 2) return std::nullopt;
    std::string squeezed;
    std::vector<std::size_t> origin;
    for (std::size_t i = 0; i < text.size(); i++)
        if (!space(text[i])) {
            squeezed += text[i];
            origin.push_back(i);
        }
    std::size_t found = squeezed.rfind(needle);
    if (found == std::string::npos) return std::nullopt;
    return line_at(text, origin[found]);
}

// The text TeX showed after the last "Runaway ...?" line of the log.
std::optional<std::string_view> runaway_text(std::string_view log) {
    std::optional<std::string_view> shown;
    for (std::size_t at = 0; at < log.size();) {
        std::size_t nl = log.find('\n', at);
        std::string_view line = trim(log.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
        at = nl == std::string_view::npos ? log.size() : nl + 1;
        if (starts_with(line, "Runaway ") && !line.empty() && line.back() == '?' && at < log.size()) {
            std::size_t end = log.find('\n', at);
            shown = log.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        }
    }
    return shown;
}

} // namespace

namespace {

// The lines of packages' and classes' files at which TeX showed an error
// while it processed their options: its context ends with the command
// that processes them, however it is written and whichever key-value
// package it comes from ("l.4357 \ProcessOptions*", "l.33
// \ProcessOptions\relax", "l.4045 \ProcessKeyvalOptions{Hyp}", "l.1005
// \ProcessOptionsKV[p]{Gm}").
std::vector<uint32_t> option_lines(std::string_view log) {
    static const Regex options{
        R"re(^l\.(\d+) \\Process[A-Za-z]*Options[A-Za-z]*\*?(?:\\relax)?(?:\[[^\]]*\])?(?:\{[^}]*\})?\s*$)re"};
    std::vector<uint32_t> lines;
    bool after_error = false;
    for (std::size_t at = 0; at < log.size();) {
        std::size_t nl = log.find('\n', at);
        std::string_view line = log.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        at = nl == std::string_view::npos ? log.size() : nl + 1;
        if (starts_with(line, "! ")) after_error = true;
        else if (starts_with(line, "l.")) {
            if (auto m = options.match(line); m && after_error)
                if (auto n = parse_u32_capture((*m)[1])) lines.push_back(*n);
            after_error = false;
        }
    }
    return lines;
}

bool package_file(std::string_view file) { return file.ends_with(".sty") || file.ends_with(".cls"); }

// The first line of `text` whose \usepackage, \RequirePackage or
// \documentclass gives `option` in its brackets: where an option a package
// handed on to another one (graphicx to graphics) came from.
std::optional<uint32_t> option_line(std::string_view text, std::string_view option) {
    static constexpr std::string_view kTakers[] = {"\\usepackage", "\\RequirePackage", "\\documentclass"};
    return first_source_line(text, [&](std::string_view line) {
        for (std::string_view taker : kTakers) {
            std::size_t cmd = line.find(taker);
            if (cmd == std::string_view::npos) continue;
            std::size_t open = line.find_first_not_of(" \t", cmd + taker.size());
            if (open == std::string_view::npos || line[open] != '[') continue;
            std::size_t close = line.find(']', open);
            std::string_view list =
                line.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
            if (any_list_item(list, [&](std::string_view item) {
                    return item == option || trim(item.substr(0, item.find('='))) == option;
                }))
                return true;
        }
        return false;
    });
}

} // namespace

void locate_in_main(std::vector<TexDiagnostic>& diagnostics, std::string_view log, std::string_view name,
                    std::string_view text, const SourceText& source) {
    static const Regex missing{R"re(File `([^']+)' not found)re"};
    static const Regex ended{R"re(^File ended while scanning use of )re"};
    // LaTeX's report of an option no package declared, whichever way the
    // package processes its options.
    static const Regex unknown{R"re(Unknown option [`']([^`']+)' for (?:package|class) [`']([^`']+)')re"};
    std::vector<uint32_t> options = option_lines(log);
    for (auto& d : diagnostics) {
        auto named = d.severity == Severity::Error ? unknown.match(d.message) : std::nullopt;
        if (d.severity == Severity::Error && d.file && d.line && package_file(*d.file) &&
            (named || std::find(options.begin(), options.end(), *d.line) != options.end())) {
            // The document gave the options: the error is on its line, the
            // one that loads the package or, for an option handed on, the
            // one that gave it.
            std::string package = std::filesystem::path(*d.file).filename().string();
            std::optional<uint32_t> line = loading_line(text, named ? *(*named)[2] : std::string_view(package));
            if (!line && named) line = option_line(text, *(*named)[1]);
            if (line) {
                d.file = std::string(name);
                d.line = line;
            }
            continue;
        }
        if (d.severity != Severity::Error || d.line) continue;
        bool in_main = !d.file || *d.file == name || *d.file == "./" + std::string(name);
        // Another file the log names (a chapter): placed in it when its
        // text is known.
        std::optional<SourceFile> other;
        if (!in_main && source) other = source(*d.file);
        if (!in_main && !other) continue;
        std::string_view in = in_main ? text : std::string_view(other->text);
        std::optional<uint32_t> line;
        if (auto m = missing.match(d.message)) line = loading_line(in, *(*m)[1]);
        else if (ended.match(d.message))
            if (auto shown = runaway_text(log)) line = runaway_line(in, *shown);
        if (!line) continue;
        d.file = in_main ? std::string(name) : std::move(other->name);
        d.line = line;
    }
}

std::vector<std::string> source_names(std::string_view shown) {
    std::string name(shown);
    while (name.starts_with("./")) name.erase(0, 2);
    if (name.empty()) return {};
    return {name, name + ".tex"};
}

std::optional<SourceFile> project_source(const std::filesystem::path& root, std::string_view shown,
                                         std::size_t limit) {
    for (const auto& name : source_names(shown)) {
        std::filesystem::path named(name);
        if (named.is_absolute() || std::any_of(named.begin(), named.end(), [](const auto& p) { return p == ".."; }))
            continue;
        std::error_code ec;
        auto size = std::filesystem::file_size(root / name, ec);
        if (ec || size > limit || !std::filesystem::is_regular_file(root / name, ec)) continue;
        std::ifstream in(root / name, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.bad()) return SourceFile{name, std::move(text)};
    }
    return std::nullopt;
}

Openable opened_sources(const SourceText& source) {
    if (!source) return {};
    return [&source](std::string_view name) { return source(name).has_value(); };
}

std::vector<std::string> placed_errors(std::string_view log, std::string_view main_name, std::string_view main_text,
                                       const SourceText& source) {
    auto list = parse_tex_diagnostics(log, opened_sources(source));
    locate_in_main(list, log, main_name, main_text, source);
    std::vector<std::string> errors;
    for (const auto& d : list) {
        if (d.severity != Severity::Error) continue;
        std::string file = d.file.value_or("");
        while (file.starts_with("./")) file.erase(0, 2);
        if (file.empty()) errors.push_back(d.message);
        else errors.push_back(file + ":" + (d.line ? std::to_string(*d.line) + ":" : "") + " " + d.message);
    }
    return errors;
}

std::optional<std::string> first_error(std::string_view log, std::string_view main_name, std::string_view main_text,
                                       const SourceText& source) {
    auto errors = placed_errors(log, main_name, main_text, source);
    if (errors.empty()) return std::nullopt;
    return std::move(errors.front());
}

std::optional<std::string> project_file(const std::filesystem::path& root, const std::filesystem::path& base,
                                        std::string_view name) {
    namespace fs = std::filesystem;
    std::string n(name);
    while (!n.empty() && n.front() == '"') n.erase(0, 1);
    while (!n.empty() && n.back() == '"') n.pop_back();
    std::replace(n.begin(), n.end(), '\\', '/');
    fs::path joined = base / n;
    auto r = root.begin(), j = joined.begin();
    for (; r != root.end(); ++r, ++j) {
        if (r->empty()) continue; // a trailing separator of the root
        if (j == joined.end() || *r != *j) return std::nullopt;
    }
    std::vector<std::string> kept;
    for (; j != joined.end(); ++j) {
        std::string part = j->string();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (kept.empty()) return std::nullopt;
            kept.pop_back();
            continue;
        }
        if (part == "/") return std::nullopt;
        kept.push_back(part);
    }
    std::string rel;
    for (const auto& k : kept) rel += (rel.empty() ? "" : "/") + k;
    // Valid UTF-8 only: the result becomes JSON text.
    for (std::size_t i = 0; i < rel.size();) {
        auto b = static_cast<unsigned char>(rel[i]);
        int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > rel.size()) return std::nullopt;
        for (int k = 1; k < len; k++)
            if ((static_cast<unsigned char>(rel[i + k]) & 0xC0) != 0x80) return std::nullopt;
        i += len;
    }
    if (rel.empty()) return std::nullopt;
    std::error_code ec;
    if (fs::is_regular_file(root / rel, ec)) return rel;
    if (fs::is_regular_file(root / (rel + ".tex"), ec)) return rel + ".tex";
    return std::nullopt;
}

} // namespace tex_diagnostics
