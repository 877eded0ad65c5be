// BibTeX's inputs as one key, and the decision to run it again.
#include "records/bibtex_inputs.hpp"

#include <set>
#include <string_view>

#include "orvanite/text.hpp"
#include "records/doc.hpp"

namespace records {

// Flattens the .aux files BibTeX would read into a list of lines, hashes that list with the other
// inputs into one key, and decides from such keys whether BibTeX must run. A file's own lines come
// before those of the files it inputs. The vector serves as a stack, filled in reverse so that the
// first name is taken first.
std::vector<std::string> bibtex_lines(const std::vector<std::string>& auxs, const AuxLookup& lookup) {
    // BibTeX follows every \@input of an .aux it reads, depth first.
    std::vector<std::string> lines, queue(auxs.rbegin(), auxs.rend());
    std::set<std::string> seen;
    while (!queue.empty()) {
        std::string name = std::move(queue.back());
        queue.pop_back();
        // A name is read once, which also ends a cycle of files that input each other.
        if (!seen.insert(name).second) continue;
        lines.push_back("\\@file{" + name + "}");
        AuxText found = lookup(name);
        if (!found.text) {
            // The stamp stands in for the text, so the key still depends on the state of a file
            // without one.
            lines.push_back(std::move(found.stamp));
            continue;
        }
        std::string t = orvanite::from_utf8_lossy(*found.text);
        std::vector<std::string> inputs;
        std::size_t pos = 0;
        while (pos < t.size()) {
            std::size_t nl = t.find('\n', pos);
            std::string_view line =
                std::string_view(t).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? t.size() : nl + 1;
            if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.starts_with("\\citation{") || line.starts_with("\\bibdata{") || line.starts_with("\\bibstyle{"))
                lines.emplace_back(line);
            else if (line.starts_with("\\@input{") && line.ends_with("}"))
                inputs.emplace_back(line.substr(8, line.size() - 9));
        }
        queue.insert(queue.end(), inputs.rbegin(), inputs.rend());
    }
    return lines;
}

// The map yields names in sorted order, so the order in which inputs were gathered does not alter
// the key.
uint64_t bibtex_key(const std::vector<std::string>& lines, const std::map<std::string, std::string>& inputs) {
    std::vector<std::string_view> parts(lines.begin(), lines.end());
    for (const auto& [name, stamp] : inputs) {
        parts.push_back(name);
        parts.push_back(stamp);
    }
    return hash(parts);
}

BibtexStep bibtex_step(const BibtexState& s) {
    if (!s.names_database) return BibtexStep::Skip;
    if (s.last && *s.last == s.now) return BibtexStep::Skip;
    // With `unfinished` at 7 and `now` at 7, BibTeX runs until the retry is spent; a `now` of 8
    // runs regardless.
    if (s.unfinished && *s.unfinished == s.now && s.retry_spent) return BibtexStep::Skip;
    return BibtexStep::Run;
}

} // namespace records
