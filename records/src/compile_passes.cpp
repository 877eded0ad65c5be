// The decision after a one-shot compile's TeX pass, and the facts it is
// made from.
#include "records/compile_passes.hpp"

#include <algorithm>

#include "orvanite/host_env.hpp"
#include "records/auxiliary.hpp"
#include "records/bibtex_inputs.hpp"
#include "records/chapter_files.hpp"

namespace records {

namespace fs = std::filesystem;
using orvanite::DigestData;

namespace {
// The most of an .aux beside the document read for BibTeX's lines.
constexpr std::size_t kProjectAuxMax = std::size_t{256} << 20;
} // namespace

// Joins the four tables by name into one PassRead for each name the pass asked for, in name order.
// `own` is the digest the pass read, set just for a held file, and `now` is the digest the outputs
// hold after the pass. A name found in neither table has no `now`, and reads_changed then passes
// over it.
std::vector<PassRead> pass_reads(const std::map<std::string, bool>& asked,
                                 const std::map<std::string, DigestData>& read,
                                 const std::map<std::string, DigestData>& written,
                                 const std::set<std::string>& written_first) {
    std::vector<PassRead> reads;
    reads.reserve(asked.size());
    for (const auto& [name, held] : asked) {
        PassRead r{name, std::nullopt, std::nullopt, held && written_first.count(name) > 0};
        if (auto it = read.find(name); held && it != read.end()) r.own = it->second;
        if (auto it = written.find(name); it != written.end()) r.now = it->second;
        // Not written again: the outputs hold what the pass read.
        else if (r.own) r.now = r.own;
        reads.push_back(std::move(r));
    }
    return reads;
}

// The suffix test is case-sensitive. `.synctex.gz` needs its own entry, since a name with that
// ending does not end in `.synctex`.
bool for_a_later_pass(std::string_view name) {
    for (std::string_view ext : {".log", ".blg", ".xdv", ".pdf", ".synctex", ".synctex.gz", ".fmt"})
        if (name.ends_with(ext)) return false;
    return true;
}

bool reads_changed(const std::vector<PassRead>& reads) {
    return std::any_of(reads.begin(), reads.end(), [](const PassRead& r) {
        // A file the pass wrote before reading it gave back the pass's own text, so it is no
        // ground for another pass.
        if (!r.now || r.written_first || !for_a_later_pass(r.name)) return false;
        if (r.own) return *r.own != *r.now;
        // Without a digest of its own, the read counts as empty: a file that appears with text in
        // it is a change, one that appears empty is not.
        return *r.now != DigestData::of_nothing();
    });
}

bool reads_changed(const std::vector<HeldRead>& reads) {
    return std::any_of(reads.begin(), reads.end(), [](const HeldRead& r) { return r.now && r.read != r.now; });
}

// The order of the tests matters: a due BibTeX run comes before everything else, and a pass from a
// saved state ends in Done or Retry without looking at the reads.
CompileStep after_compile_pass(const CompilePass& p) {
    if (p.bibtex_due && !p.bibtex_ran) return CompileStep::Bibtex;
    if (p.from_saved_state) return p.reproduces_saved ? CompileStep::Done : CompileStep::Retry;
    // A new bibliography is read by the next pass.
    bool changed = p.bibtex_ran || p.bibliography_changed || reads_changed(p.reads) || reads_changed(p.held_reads);
    if (!changed) return CompileStep::Done;
    // The limit counts only when something changed. With max_passes 4, a fourth pass that settles
    // is Done and one that does not is TooMany.
    return p.passes >= p.max_passes ? CompileStep::TooMany : CompileStep::Rerun;
}

std::map<std::string, std::string>
bibtex_read_map(const std::vector<std::pair<std::string, std::optional<DigestData>>>& closed) {
    // An empty string stands for a file read without a digest, and bibtex_restamp leaves such
    // entries alone. If a name comes twice, the later entry wins.
    std::map<std::string, std::string> read;
    for (const auto& [name, digest] : closed)
        if (!name.ends_with(".aux")) read[name] = digest ? digest->to_string() : std::string();
    return read;
}

std::map<std::string, std::string>
bibtex_restamp(std::map<std::string, std::string> read,
               const std::function<std::optional<DigestData>(const std::string&)>& own) {
    for (auto& [name, stamp] : read) {
        // A file read without a digest, or by an absolute name, is not one
        // of the compile's own.
        if (stamp.empty() || fs::path(name).is_absolute()) continue;
        // When `own` has no digest for the name, the old stamp stays.
        if (auto d = own(name)) stamp = d->to_string();
    }
    return read;
}

std::vector<std::string> bibtex_aux_lines(const std::string& aux,
                                          const std::function<std::optional<std::string>(const std::string&)>& own,
                                          const ChapterReadBack* kept, const fs::path& project) {
    const std::string stem = fs::path(aux).stem().string();
    return bibtex_lines({aux}, [&](const std::string& name) -> AuxText {
        bool chapter = chapter_aux(name, stem);
        // Any name but the main .aux and its chapters' .aux files gets an empty answer, so nothing
        // is read from disk for it.
        if (name != aux && !chapter) return {};
        // The first source that has the text wins: the compile's own output, then for a chapter
        // the kept read-back, if there is one, then the file in the project folder.
        if (auto text = own(name)) return {std::move(text), {}};
        if (chapter && kept)
            if (auto text = kept->text(name)) return {std::move(text), {}};
        return {orvanite::read_whole_file(project / name, kProjectAuxMax), {}};
    });
}

} // namespace records
