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

} // namespace orvanite
