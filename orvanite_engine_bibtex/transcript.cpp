// Reads a BibTeX transcript for the compile that ran it. BibTeX ends an error's
// message with a line reference of three dashes ("---line 5 of file
// refs.bib", "---while reading file doc.aux") and a warning's with two
// ("--line 4 of file refs.bib"); a message that has nothing before its
// reference stands on the line above. After the reference come the bad
// line shown in two " : " lines and the note on what was skipped.
#include "orvanite/bibtex_transcript.hpp"

#include <cctype>
#include <optional>

namespace orvanite {

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t eol = text.find('\n');
        lines.push_back(text.substr(0, eol));
        if (eol == std::string_view::npos) break;
        text.remove_prefix(eol + 1);
    }
    return lines;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A line reference at the end of a line: where it starts (at its dashes), how
// many dashes it has, the line number (may be empty) and the file.
struct Reference {
    std::size_t at = std::string_view::npos;
    std::size_t dashes = 0;
    std::string_view line, file;
};

Reference find_reference(std::string_view text) {
    Reference r;
    static constexpr std::string_view kLine = "line ";
    static constexpr std::string_view kOfFile = " of file ";
    static constexpr std::string_view kWhileReading = "while reading file ";
    for (std::size_t i = 0; i < text.size(); i++) {
        if (text[i] != '-') continue;
        std::size_t dashes = 0;
        while (i + dashes < text.size() && text[i + dashes] == '-') dashes++;
        std::string_view rest = text.substr(i + dashes);
        if (dashes >= 2 && starts_with(rest, kLine)) {
            std::size_t n = kLine.size();
            std::size_t digits = n;
            while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) digits++;
            if (digits > n && starts_with(rest.substr(digits), kOfFile)) {
                r.at = i;
                r.dashes = dashes;
                r.line = rest.substr(n, digits - n);
                r.file = trim(rest.substr(digits + kOfFile.size()));
                return r;
            }
        }
        if (dashes >= 3 && starts_with(rest, kWhileReading)) {
            r.at = i;
            r.dashes = dashes;
            r.file = trim(rest.substr(kWhileReading.size()));
            return r;
        }
        i += dashes - 1;
    }
    return r;
}

// The database an error says BibTeX could not open, if it says so.
std::optional<std::string> unreadable_database(const BibtexLogError& e) {
    static constexpr std::string_view kCouldNotOpen = "I couldn't open database file ";
    static constexpr std::string_view kSkipped = "; I'm skipping ";
    if (!starts_with(e.message, kCouldNotOpen)) return std::nullopt;
    std::string_view name = std::string_view(e.message).substr(kCouldNotOpen.size());
    return std::string(name.substr(0, name.rfind(kSkipped)));
}

} // namespace

std::vector<BibtexLogError> bibtex_errors(std::string_view blg) {
    std::vector<BibtexLogError> out;
    auto lines = split_lines(blg);
    for (std::size_t i = 0; i < lines.size(); i++) {
        std::string_view text = lines[i];
        if (starts_with(text, "A bad cross reference-")) {
            BibtexLogError e;
            e.message = std::string(trim(text));
            // gcc 12 falsely sees an overlapping copy in std::string's insert (behind "x" + s).
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
            if (i + 1 < lines.size()) e.message += " " + std::string(trim(lines[i + 1]));
#pragma GCC diagnostic pop
            out.push_back(std::move(e));
            continue;
        }
        Reference ref = find_reference(text);
        if (ref.at == std::string_view::npos || ref.dashes < 3) continue;
        std::string message(trim(text.substr(0, ref.at)));
        // "...for entry KEY" / "while executing---line N": the message began
        // on the line above; so did one that has nothing before its reference.
        if ((message.empty() || starts_with(message, "while executing")) && i > 0) {
            std::string above(trim(lines[i - 1]));
            message = message.empty() ? above : above + ", " + message;
        }
        BibtexLogError e;
        e.file = std::string(ref.file);
        e.line = std::string(ref.line);
        e.message = std::move(message);
        // The bad-line display follows in " : " lines, then what was skipped.
        std::size_t j = i + 1;
        while (j < lines.size() && (starts_with(lines[j], " : ") || starts_with(lines[j], "(Error may have been"))) j++;
        if (j < lines.size() && starts_with(lines[j], "I'm skipping whatever remains of this ")) {
            e.message += "; " + std::string(trim(lines[j]));
            i = j;
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::string> read_databases(std::string_view blg) {
    static constexpr std::string_view kDatabase = "Database file #";
    std::vector<std::string> names;
    for (std::string_view text : split_lines(blg)) {
        if (!starts_with(text, kDatabase)) continue;
        std::size_t colon = text.find(": ");
        if (colon != std::string_view::npos) names.emplace_back(trim(text.substr(colon + 2)));
    }
    return names;
}

std::vector<std::string> unreadable_databases(const std::vector<BibtexLogError>& errors) {
    std::vector<std::string> names;
    for (const auto& e : errors)
        if (auto name = unreadable_database(e)) names.push_back(std::move(*name));
    return names;
}

BibliographyChoice choose_bibliography(std::string_view blg, std::string_view bbl, bool project_has_bbl) {
    BibliographyChoice choice;
    std::vector<BibtexLogError> errors = bibtex_errors(blg);
    std::vector<std::string> missing = unreadable_databases(errors);
    // With some of its databases BibTeX wrote their entries, which the kept
    // file may lack; only a bibliography made from nothing gives way to it.
    choice.keep_project_bbl = !missing.empty() && read_databases(blg).empty() && project_has_bbl;
    for (const auto& name : missing)
        choice.warnings.push_back("the database file " + name + " could not be read; " +
                                  (choice.keep_project_bbl
                                       ? "the bibliography " + std::string(bbl) + " kept in the project is used"
                                       : "the bibliography leaves out its entries"));
    if (choice.keep_project_bbl) return choice;
    for (const auto& e : errors) {
        if (unreadable_database(e)) continue;
        choice.skipped = true;
        if (e.file.empty()) choice.warnings.push_back(e.message);
        else choice.warnings.push_back(e.file + ":" + e.line + (e.line.empty() ? "" : ":") + " " + e.message);
    }
    return choice;
}

} // namespace orvanite
