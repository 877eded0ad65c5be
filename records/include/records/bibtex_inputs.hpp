// What a BibTeX run depends on, and whether it is due again. BibTeX writes
// from the citation, database and style lines of the .aux files it reads
// (the main one and every one it \@inputs, such as an \include'd
// chapter's) and from the databases and styles those lines name. A key
// over both tells whether anything BibTeX would read has changed since it
// last ran; `bibtex_step` decides from the keys. The live session and both
// one-shot compilers decide with it, so that a document whose entry sets
// are cited only in the pass after BibTeX's first run (biblatex's
// `@set`) gets a second run in every one of them.
//
// Typical use, after a TeX pass:
//   auto lines = bibtex_lines({"main.aux"}, lookup);
//   BibtexState s{names_database, last_key, bibtex_key(lines, stamps_now)};
//   if (bibtex_step(s) == BibtexStep::Run) ... run BibTeX, last_key = key of what it read
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace records {

// An .aux file as the pass left it: its text, or, when no text is at hand
// (a file the caller does not hold), how it stands (any text that changes
// when the file does; empty for a file that is not there).
struct AuxText {
    std::optional<std::string> text;
    std::string stamp;
};
using AuxLookup = std::function<AuxText(const std::string& name)>;

// The lines of `auxs`, and of every .aux they \@input, that decide what
// BibTeX writes, in the order BibTeX reads them; each file is announced
// by a line of its own, so that a citation moving between files counts.
std::vector<std::string> bibtex_lines(const std::vector<std::string>& auxs, const AuxLookup& lookup);

// The key of BibTeX's inputs: those lines, and every database and style it
// read, by name, with a stamp of what was read (a content key, a path).
uint64_t bibtex_key(const std::vector<std::string>& lines, const std::map<std::string, std::string>& inputs);

struct BibtexState {
    // The pass's main .aux names a database (\bibdata).
    bool names_database = false;
    // The key of the inputs of the last run that finished; none before
    // the first.
    std::optional<uint64_t> last;
    // The key of the same inputs as they stand after the pass.
    uint64_t now = 0;
    // The key of the inputs of a run that did not finish (its child died
    // or was given up on), and whether it has been tried again since.
    std::optional<uint64_t> unfinished;
    bool retry_spent = false;
};

enum class BibtexStep { Skip, Run };

// Run BibTeX when the document names a database and its inputs are not
// those of the last run that finished; a run that did not finish on the
// same inputs is tried again once, until `retry_spent` is set.
BibtexStep bibtex_step(const BibtexState& s);

} // namespace records
