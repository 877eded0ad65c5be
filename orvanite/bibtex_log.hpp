// The errors of a BibTeX transcript (.blg), as messages with a file and a
// line. BibTeX reports a malformed database entry, an unknown style function
// or a bad .aux command and then goes on: it skips the bad item and still
// writes the bibliography. The compile goes on with that bibliography too,
// and shows the user what was skipped and where, from the transcript.
//
//   for (const auto& e : orvanite::bibtex_errors(blg))
//       std::fprintf(stderr, "warning: %s:%s: %s\n", e.file.c_str(), e.line.c_str(), e.message.c_str());
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvanite {

struct BibtexLogError {
    std::string file;    // as BibTeX named it ("refs.bib", "doc.aux", "plain.bst")
    std::string line;    // decimal line number; empty when BibTeX gave none
    std::string message; // BibTeX's own words, with the skip note joined by "; "
};

// Every error of the transcript, in order. Warnings ("Warning--...") are left
// out; so are the summary and the banner lines.
std::vector<BibtexLogError> bibtex_errors(std::string_view blg);

// The database files the .aux named that BibTeX could not open, among
// `errors`, as BibTeX named them ("refs.bib").
std::vector<std::string> unreadable_databases(const std::vector<BibtexLogError>& errors);

// The warning of a compile that typesets with the bibliography `bbl` kept
// in the project because BibTeX could not read `databases`: what BibTeX
// wrote without them would be empty, where the project carries the real one
// (a paper sent to a journal often comes with its .bbl and not its .bib).
std::string kept_bibliography_warning(const std::vector<std::string>& databases, std::string_view bbl);

} // namespace orvanite
