// What a BibTeX transcript (.blg) tells its caller: the errors, as
// messages with a file and a line, and which bibliography a compile then
// typesets. BibTeX reports a malformed database entry, an unknown style
// function or a bad .aux command and then goes on: it skips the bad item and
// still writes the bibliography. A compile goes on with that bibliography
// too, and shows the user what was skipped and where, from the transcript.
// Every program that runs BibTeX for a compile decides by `choose_bibliography`
// and says what it says.
//
//   auto choice = orvanite::choose_bibliography(blg, "paper.bbl", project_has_bbl);
//   if (choice.keep_project_bbl) ...; // typeset the project's paper.bbl
//   for (const auto& w : choice.warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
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

// The database files BibTeX read, in order, as it named them ("refs.bib").
std::vector<std::string> read_databases(std::string_view blg);

// The database files the .aux named that BibTeX could not open, as it
// named them.
std::vector<std::string> unreadable_databases(const std::vector<BibtexLogError>& errors);

// Which bibliography a compile typesets after a BibTeX run whose transcript
// is `blg`, and what it tells the user.
struct BibliographyChoice {
    // BibTeX read none of the databases and the project carries its own
    // .bbl (a paper sent to a journal often comes with its .bbl and not its
    // .bib): that one is typeset, neither replaced nor copied, instead of
    // the empty one BibTeX wrote. Otherwise what BibTeX wrote is used.
    bool keep_project_bbl = false;
    // One warning for each database BibTeX could not read, then, unless the
    // project's .bbl is kept, one for each other error, in order.
    std::vector<std::string> warnings;
    // Errors other than unreadable databases left entries out.
    bool skipped = false;
};
BibliographyChoice choose_bibliography(std::string_view blg, std::string_view bbl, bool project_has_bbl);

} // namespace orvanite
