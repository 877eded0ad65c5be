// Ordinary-LaTeX classification and structural keys of .tex texts.
#include "records/structural.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

#include <unicode/uchar.h>

#include "orvanite/text.hpp"
#include "siphash.hpp"

namespace records {

namespace {

// Decides whether a TeX text keeps to a known set of commands and, if so, hashes its structure
// with much of the prose left out. program checks the encoding first, because decode_at relies on
// valid UTF-8, then has ordinary_latex test every backslash against the lists here. After that it
// feeds the preamble lines whole, and the body lines without their leading prose, to one
// SipHasher13. Edits within that leading prose therefore leave the key as it was, while an
// unlisted command means no key at all.
constexpr std::array<std::string_view, 13> kPackages = {"geometry", "graphicx", "hyperref", "amsmath",    "amssymb",
                                                        "amsfonts", "amsthm",   "booktabs", "subcaption", "fontenc",
                                                        "inputenc", "xcolor",   "url"};

constexpr std::array<std::string_view, 4> kClasses = {"book", "report", "letter", "article"};

// Each piece but the last ends in a space. Without it the joined literals would fuse two words,
// such as `subsection` and `subsubsection`, and neither would be found.
constexpr std::string_view kCommands =
    "title date today author and maketitle thanks part chapter section subsection "
    "subsubsection paragraph subparagraph label ref eqref cite nocite bibitem bibliography "
    "bibliographystyle newblock footnote caption includegraphics centering raggedright "
    "raggedleft item noindent indent par smallskip medskip bigskip clearpage newpage "
    "linebreak newline pagebreak vspace hspace hfill vfill emph em text textit textbf "
    "textsl textsf texttt textsc textrm textnormal small large Large LARGE huge Huge tiny "
    "scriptsize footnotesize normalsize hline cline multicolumn toprule midrule bottomrule "
    "textwidth linewidth columnwidth textheight unitlength setlength put vector makebox "
    "qbezier leftskip rightskip hangafter hangindent LaTeX TeX url href left right frac "
    "sqrt sum prod int times cdot dots ldots cdots partial mathbb mathrm mathbf mathcal bar "
    "hat tilde overline quad qquad to in le ge leq geq neq approx sim pm infty lim log sin "
    "cos exp min max alpha beta gamma delta epsilon theta lambda mu pi rho sigma tau phi "
    "omega";

// Starred forms need their own entries, as the argument is compared whole.
constexpr std::string_view kEnvironments =
    "document abstract center flushleft flushright quote quotation verse itemize enumerate "
    "description minipage figure figure* subfigure picture table table* tabular array proof "
    "thebibliography equation equation* align align* displaymath math matrix pmatrix "
    "bmatrix";

// The first two symbols are the backslash and the space. A newline is not among them, so a
// backslash at the end of a line makes the text not ordinary.
constexpr std::string_view kControlSymbols = "\\ ,;:!%_&$#{}[]()'~";

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Whether `word` is one of the whitespace-separated words of `list`.
bool in_word_list(std::string_view list, std::string_view word) {
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && ascii_space(list[i])) i++;
        std::size_t j = i;
        while (j < list.size() && !ascii_space(list[j])) j++;
        // An empty word matches nothing, so `\begin{}` is refused.
        if (j > i && list.substr(i, j - i) == word) return true;
        i = j;
    }
    return false;
}

template <std::size_t N>
bool in_array(const std::array<std::string_view, N>& a, std::string_view w) {
    return std::find(a.begin(), a.end(), w) != a.end();
}

// Decodes the scalar at text[i] (the text is valid UTF-8) and its length.
uint32_t decode_at(std::string_view text, std::size_t i, std::size_t* len) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
        *len = 1;
        return b;
    }
    int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
    // bytes. For C3 A9 that leaves 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
    uint32_t cp = b & (0x3F >> (n - 1));
    for (int k = 1; k < n && i + k < text.size(); k++)
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    *len = static_cast<std::size_t>(n);
    return cp;
}

bool unicode_space(uint32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

// Number signs such as ½ count as well as letters and decimal digits.
bool unicode_alnum(uint32_t cp) {
    auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Line ends are skipped too, so a command and its brace may stand on different lines. The result
// can be text.size(), which callers must test before they index.
std::size_t skip_unicode_space(std::string_view text, std::size_t i) {
    while (i < text.size()) {
        std::size_t len;
        if (!unicode_space(decode_at(text, i, &len))) break;
        i += len;
    }
    return i;
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t a = skip_unicode_space(s, 0);
    std::size_t b = s.size();
    // Walk back over trailing whitespace scalar by scalar.
    while (b > a) {
        // Bytes of the form 10xxxxxx continue a scalar, so the walk goes back to the lead byte
        // before decoding.
        std::size_t start = b - 1;
        while (start > a && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
        std::size_t len;
        if (!unicode_space(decode_at(s, start, &len))) break;
        b = start;
    }
    return s.substr(a, b - a);
}

bool regular_file_at(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

// The answer depends on the disk as well as the text: the same `\input` passes in one folder and
// fails in another that lacks the file.
bool input_ok(std::string_view arg, const std::filesystem::path& dir) {
    if (arg.find_first_of("%:\\{") != std::string_view::npos) return false;
    std::filesystem::path rel{std::string(arg)};
    if (rel.is_absolute() || rel.has_root_path()) return false;
    std::filesystem::path joined = dir / rel;
    // Any extension other than `.tex` is refused here, since replace_extension below would swap it
    // and test a different file. A bare `ch1` becomes `ch1.tex`.
    if (joined.has_extension() && !(arg.size() >= 4 && arg.substr(arg.size() - 4) == ".tex")) return false;
    joined.replace_extension("tex");
    return regular_file_at(joined);
}

// Quotes, brackets and `$` are not prose here, so each of them ends the run that program strips.
bool prose_char(uint32_t cp) {
    switch (cp) {
    case ' ':
    case '\t':
    case '.':
    case ',':
    case '!':
    case '?':
    case ':':
    case ';':
    case '-': return true;
    default: return unicode_alnum(cp);
    }
}

} // namespace

bool valid_utf8(std::string_view s) { return orvanite::is_valid_utf8(s); }

bool ordinary_latex(std::string_view text, const std::filesystem::path& project_dir) {
    // TeX reads `^^` as a way to write a character by its code, which could spell a command that
    // the backslash scan does not see.
    if (text.find("^^") != std::string_view::npos) return false;
    std::size_t i = 0;
    for (;;) {
        std::size_t bs = text.find('\\', i);
        // Comments get no special treatment, so an unlisted command after a `%` is enough to
        // refuse the text.
        if (bs == std::string_view::npos) return true;
        std::size_t j = bs + 1;
        while (j < text.size() && ((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) j++;
        std::string_view name = text.substr(bs + 1, j - bs - 1);
        i = j;
        if (name.empty()) {
            if (j >= text.size()) return false;
            if (kControlSymbols.find(text[j]) == std::string_view::npos) return false;
            // Steps over the symbol itself. In `\\foo` the second backslash belongs to the line
            // break and must not be read as the start of `\foo`.
            i = j + 1;
            continue;
        }
        if (name == "begin" || name == "end" || name == "input") {
            std::size_t k = skip_unicode_space(text, j);
            if (k >= text.size() || text[k] != '{') return false;
            std::size_t close = text.find('}', k + 1);
            if (close == std::string_view::npos) return false;
            std::string_view arg = text.substr(k + 1, close - k - 1);
            if (name == "input") {
                if (!input_ok(arg, project_dir)) return false;
            } else if (!in_word_list(kEnvironments, arg)) {
                return false;
            }
            continue;
        }
        if (name == "usepackage" || name == "documentclass") {
            std::size_t k = skip_unicode_space(text, j);
            if (k >= text.size()) return false;
            if (text[k] == '[') {
                std::size_t close = text.find(']', k + 1);
                if (close == std::string_view::npos) return false;
                std::string_view opts = text.substr(k + 1, close - k - 1);
                if (opts.find_first_of("\\{}%") != std::string_view::npos) return false;
                // Blanks may also follow the options, so the end of the text has to be tested
                // again before text[k] is read.
                k = skip_unicode_space(text, close + 1);
                if (k >= text.size()) return false;
            }
            if (text[k] != '{') return false;
            std::size_t close = text.find('}', k + 1);
            if (close == std::string_view::npos) return false;
            std::string_view arg = text.substr(k + 1, close - k - 1);
            if (name == "documentclass") {
                // The class gets no trimming, unlike the packages below: `{ article }` is refused.
                if (!in_array(kClasses, arg)) return false;
            } else {
                std::size_t a = 0;
                for (;;) {
                    std::size_t comma = arg.find(',', a);
                    std::string_view piece = trim_unicode(
                        arg.substr(a, comma == std::string_view::npos ? std::string_view::npos : comma - a));
                    // `{amsmath, url}` is tested as `amsmath` and `url`. A trailing comma leaves
                    // an empty piece, which is not in the list, so the text is refused.
                    if (!in_array(kPackages, piece)) return false;
                    if (comma == std::string_view::npos) break;
                    a = comma + 1;
                }
            }
            continue;
        }
        if (!in_word_list(kCommands, name)) return false;
    }
}

std::optional<uint64_t> program(std::string_view bytes, const std::filesystem::path& project_dir,
                                bool body_from_start) {
    if (!valid_utf8(bytes) || !ordinary_latex(bytes, project_dir)) return std::nullopt;
    SipHasher13 h;
    auto write_item = [&h](std::string_view s) {
        h.write(s);
        // The byte 0xFF does not occur in valid UTF-8, so it marks the end of an item without
        // doubt: `ab`, `c` and `a`, `bc` hash differently.
        h.write_u8(0xFF);
    };
    bool in_body = body_from_start;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t nl = bytes.find('\n', pos);
        std::string_view line;
        if (nl == std::string_view::npos) {
            line = bytes.substr(pos);
            pos = bytes.size();
        } else {
            line = bytes.substr(pos, nl - pos);
            pos = nl + 1;
            // Dropping the carriage return gives CRLF and LF copies of a line the same item.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        }
        if (!in_body) {
            write_item(line);
            // The line must hold nothing else but blanks. With text after `\begin{document}` the
            // body does not start there, and the following lines are still hashed whole.
            if (trim_unicode(line) == "\\begin{document}") in_body = true;
            continue;
        }
        std::string_view rest = line.substr(skip_unicode_space(line, 0));
        // The command is hashed as an item of its own, so the prose after it can still be
        // stripped.
        if (rest.size() > 4 && rest.substr(0, 5) == "\\par ") {
            write_item("\\par ");
            rest.remove_prefix(5);
        }
        std::size_t k = 0;
        while (k < rest.size()) {
            std::size_t len;
            if (!prose_char(decode_at(rest, k, &len))) break;
            k += len;
        }
        rest.remove_prefix(k);
        // `The value $x$ is 3` is hashed as `$x$ is 3`: prose after the first other character
        // stays in. A line of prose alone, or a blank one, adds nothing, so adding such lines
        // keeps the key.
        if (!rest.empty()) write_item(rest);
    }
    // A text whose body never began gets no key, unless the caller said that it starts in the
    // body.
    if (!in_body) return std::nullopt;
    return h.finish();
}

} // namespace records
