// What the engine of a live pass has read of the document's sources, one
// record per open: the main text and every project file the session serves
// as a source (not an output). A snapshot keeps a copy of the records as
// they stood when it was taken, and whether it can serve an edit follows
// from those records and the edit alone: every source it read must begin,
// in the edit's text, with the bytes it read. The pass's reach, the
// ordering of snapshots and the place of the last edit are derived from
// the same records (a pass's and a snapshot's `progress` is only their
// running total, `read_progress`, kept so that a read costs no scan). An
// edit is measured once against them (`SourceEdit`).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace swiftleaf {

struct Reading {
    std::string name;    // the source's project key; empty for the main text
    std::string spelled; // the name the engine opened it under
    // The bytes the engine got, and their content key; none for a file too
    // large to hold (its key is then the file's own).
    std::shared_ptr<const std::string> bytes;
    uint64_t key = 0;
    uint64_t read_to = 0; // bytes served from its start
    bool to_end = false;  // a read reached its end: the engine saw where it ends
    std::size_t main_at = 0; // how far the main text had been read when it was opened
    // The engine looked for it in the project and found nothing: no text
    // of it was read, and any that comes under its name is new from its
    // first byte (it has no bytes and names no version an edit keeps).
    bool absent = false;
};

// What an edit leaves of one version of a source: the bytes unchanged at
// its start, and whether it is unchanged whole.
struct Unchanged {
    uint64_t prefix = 0;
    bool whole = false;
};

// The sources an edit changes, by name, each with what it leaves of every
// version of it that was read (by content key). A source it does not name
// is unchanged; a version it does not name counts as changed from its
// first byte, and so does every version of a source that is gone. The
// version the edit brings is named too, unchanged up to the edit's place:
// a pass that goes on from the edit's snapshot is then in front of it for
// as long as it read no further.
using EditBound = std::map<std::string, std::map<uint64_t, Unchanged>>;

// The versions of one source that were read, by content key: the text
// each key stands for, none where it is not known (a file too large to
// hold, two texts under one key).
using ReadVersions = std::map<uint64_t, std::shared_ptr<const std::string>>;
// What `now` leaves of `was` at its start, and whether it leaves it whole.
Unchanged unchanged(std::string_view was, std::string_view now);
// What an edit bringing `now` (under `now_key`; none when the source is
// gone) leaves of the versions `read` of one source, which the editor had
// sent as `current` (none when it had not); none when it changes nothing
// of any of them.
std::optional<std::map<uint64_t, Unchanged>> source_bound(const ReadVersions& read, std::optional<std::string_view> now,
                                                          uint64_t now_key, std::optional<std::string_view> current);
// Whether an engine that read `readings` read nothing `bound` changes.
bool reads_unchanged(std::span<const Reading> readings, const EditBound& bound);
// Bytes read in all: grows at every line the engine is served.
uint64_t read_progress(std::span<const Reading> readings);
// The place an engine that read `readings` stands at, as a bound: what it
// read of each source and no further.
EditBound bound_at(std::span<const Reading> readings);

// One edit of the session's sources, measured once against what the
// session holds: what `edit` resumes from, what the keystroke's engine runs
// up to (`changed_page`), and what the next keystroke's copy is made of.
struct SourceEdit {
    // The main text's bytes left alone at its start and end, and the line
    // where its change ends in the new text and in the old one (none when
    // it did not change).
    std::size_t prefix = 0, suffix = 0;
    std::optional<uint64_t> line, old_line;
    // A file the edit changes that the engine read in the pass it edits.
    struct File {
        std::string name; // as the session keys it (project_key)
        // The text the engine reads now; none when it is not held whole.
        std::shared_ptr<const std::string> bytes;
        std::size_t prefix = 0; // its bytes left alone at its start (0 when not held whole)
        uint64_t line = 1;      // of the new text, where the change ends
        uint64_t old_line = 1;  // of the text the engine read, where it ended
        // Every place of the main text that read it in that pass, in order:
        // how far the main text had been read then, the new main text's
        // line there, and the last page that showed the change's line
        // there before the edit.
        struct Read {
            std::size_t main_at = 0;
            uint64_t read_at = 1;
            std::optional<std::size_t> shown_until;
        };
        std::vector<Read> reads;
        // The names the engine read it under, whose SyncTeX tags place it,
        // and how many inputs of it the pages showed before the edit.
        std::vector<std::string> spellings;
        std::size_t inputs = 0;
    };
    std::vector<File> files;
    // What the edit changes of every version of a source that was read:
    // a snapshot serves the edit when `reads_unchanged` holds for it.
    EditBound limit;
    // The main text's version the edit brings, and the key and text of
    // every project file it changes as it is now (no text when it is gone).
    uint64_t main_version = 0;
    std::map<std::string, std::pair<uint64_t, std::shared_ptr<const std::string>>> brings;
    // The text whose line starts in front of the edit get a snapshot while
    // it is answered: the main text (empty) or the changed file read first.
    std::string points_in;
    std::optional<std::size_t> shown_until; // the last page that showed the main line before
};

} // namespace swiftleaf
