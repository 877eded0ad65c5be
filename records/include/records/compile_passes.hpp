// What a compile does after a TeX pass: run BibTeX, run TeX again, or
// stop. `velotype-compile` and `orvanite -X compile` decide with the same
// function over the same facts, and build the facts (what the pass read,
// BibTeX's inputs) with the same helpers, so the two cannot drift apart;
// the live session asks the same function whether a pass is followed by
// another, with what it read by the content keys of what it holds.
//
// The rule: another pass is due while the pass read something that the
// next one would read otherwise. Every name the pass asked of the
// compile's own outputs is watched, whoever first wrote it and wherever
// the pass found it: in the compile's outputs (a chapter's .aux written
// by an earlier pass), in a source or a file an earlier compile kept (a
// chapter's .aux in the output directory), or nowhere. A read of a name
// the pass had itself written before it first read it (a scratch file
// written, read back and written anew, as examples of listings are) shows
// the pass's own doing, not an earlier pass's: it leaves the pass no
// staler.
//
//   CompilePass facts{.passes = n, .bibtex_due = ..., .reads = pass_reads(asked, read, written, written_first)};
//   if (after_compile_pass(facts) == CompileStep::Bibtex) { run BibTeX; facts.bibtex_ran = true; }
//   switch (after_compile_pass(facts)) { ... }   // asked again: what follows
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvanite/io.hpp"

namespace records {

// One name a TeX pass asked of the compile's own outputs.
struct PassRead {
    std::string name;
    // What the pass read the first time it asked, when the compile's own
    // outputs held the name then; none when they did not (the pass read a
    // source or a kept file, or found nothing).
    std::optional<orvanite::DigestData> own;
    // What the compile's own outputs hold under the name after the pass;
    // none when they hold nothing.
    std::optional<orvanite::DigestData> now;
    // The pass had written the name itself before it first read it, so it
    // read its own output.
    bool written_first = false;
};

// The names a pass asked of the compile's own outputs (each with whether
// they held it the first time), the digest of the first read of each name
// and of the last write of each in the pass, and the names the pass had
// written before it first read them, as one list of `PassRead`.
std::vector<PassRead> pass_reads(const std::map<std::string, bool>& asked,
                                 const std::map<std::string, orvanite::DigestData>& read,
                                 const std::map<std::string, orvanite::DigestData>& written,
                                 const std::set<std::string>& written_first);

// Whether TeX writes `name` for a later pass of itself. Its products and
// transcripts are not: a document may well look at its own .log while
// TeX still writes it (LaTeX's PDF management does), and what it finds
// there changes in every pass.
bool for_a_later_pass(std::string_view name);

// Whether the next pass would read, under a name this pass asked for (and
// that TeX writes for a later pass), something else than this pass did: a
// file of the compile's own that changed after it was read, or a file the
// compile now writes with some content where the pass found none of its
// own (an empty one reads as a missing one does). A name the pass wrote
// before it read it is not among them.
bool reads_changed(const std::vector<PassRead>& reads);

// One name a live session's pass read that it did not write before, by
// the session's content keys: what the pass read (none when it held no
// bytes of it: the name was missing, or the engine read a bundle file
// itself), and what the next pass would read there, written after that
// read by the pass or by BibTeX (none when neither wrote it).
struct HeldRead {
    std::string name;
    std::optional<uint64_t> read;
    std::optional<uint64_t> now;
};

// Whether the next pass would read, under a name this pass read, other
// bytes than this pass did. The session serves every file it holds as a
// file, an empty one too, so anything written where none was held counts,
// whatever its name.
bool reads_changed(const std::vector<HeldRead>& reads);

struct CompilePass {
    // TeX passes run so far, this one included, and the most there may be.
    int passes = 1;
    int max_passes = 5;
    // BibTeX's inputs changed since it last ran (`bibtex_step`), and
    // whether it has run after this pass.
    bool bibtex_due = false;
    bool bibtex_ran = false;
    std::vector<PassRead> reads;
    // A live session: what the pass read of the files it holds, and
    // whether BibTeX left a bibliography other than the one the pass read
    // (the compilers rerun after every BibTeX run of theirs).
    std::vector<HeldRead> held_reads;
    bool bibliography_changed = false;
    // A compile that started from a saved state stands or falls by its one
    // pass: whether the record after it is the saved one.
    bool from_saved_state = false;
    bool reproduces_saved = false;
};

enum class CompileStep {
    Bibtex,  // run BibTeX, then ask again
    Rerun,   // another TeX pass
    Done,    // the pass's outputs are final
    TooMany, // another pass is due, but the passes are spent
    Retry,   // the saved state no longer holds: compile afresh
};

// Asked after each pass, and again after the BibTeX run it asked for.
CompileStep after_compile_pass(const CompilePass& pass);

// BibTeX's inputs as the compilers record them. What a run read, from the
// names and digests of what it closed (none for a file read without one):
// the databases and styles, by the text of the digest (empty without one);
// the .aux files are not among them (their lines are, see `bibtex_lines`).
std::map<std::string, std::string>
bibtex_read_map(const std::vector<std::pair<std::string, std::optional<orvanite::DigestData>>>& closed);
// The same map as it stands now: a database the document writes (with
// `filecontents`, or biblatex's own) is stamped by what the compile's own
// outputs hold under its name (`own`, none when they hold nothing).
std::map<std::string, std::string>
bibtex_restamp(std::map<std::string, std::string> read,
               const std::function<std::optional<orvanite::DigestData>(const std::string&)>& own);

class ChapterReadBack;
// The lines of the .aux files BibTeX would read now, from the main .aux
// `aux` down: each file as the compile's own outputs hold it (`own`), else,
// for a chapter's, as an earlier compile kept it (`kept`, when there is
// one), else as the project holds it.
std::vector<std::string> bibtex_aux_lines(const std::string& aux,
                                          const std::function<std::optional<std::string>(const std::string&)>& own,
                                          const ChapterReadBack* kept, const std::filesystem::path& project);

} // namespace records
