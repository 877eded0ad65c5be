// The live session's inside, for its own sources and its tests, kept out
// of the public header (include/swiftleaf/live/live.hpp), which holds
// what the server, the benchmarks and the other programs use: the bounds
// and decisions the session works by, the text helpers its edits use, and
// `LiveDoor`, through which tests read and set a session's state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "swiftleaf/live/live.hpp"

namespace swiftleaf {

// Body snapshots that get a spare copy each ahead of an edit whose place
// nothing tells (the first one after a "learn"), spread over the body.
inline constexpr std::size_t ahead_spares = 8;
// The last pass of a run that may be followed by another: the one after it
// is the last, whatever it saw change, so that cross-references that never
// settle cannot keep a run going.
inline constexpr std::size_t last_rerun_pass = 3;
// A bibliography BibTeX changed after a pass before this one still gets the
// two passes that take it in, past `last_rerun_pass`: a bound of their own,
// since inputs saved again and again would otherwise keep the run going.
inline constexpr std::size_t max_bibliography_pass = 6;
// Snapshots one edit takes in front of its position while it is answered,
// at most, and the fewest bytes of main text between two of them.
inline constexpr std::size_t edit_snapshots = 8;
inline constexpr std::size_t edit_snapshot_spacing = 256;

// What a read of a text served a line at a time (the main text, or a
// project .tex file) is judged by, as a snapshot point (`snapshot_point`).
struct SnapshotFacts {
    bool compile = false;
    bool by_line = false;     // the text is served a line at a time
    bool forced = false;      // the first main-text read after a resumption
    bool line_start = false;  // the read begins a line
    bool progressed = false;  // more was read than when the last snapshot was taken
    bool background = false;  // not bounded by an edit being answered (`snapshot_anywhere`)
    bool before_edit = false; // answering an edit: nothing read yet that the edit changed
    bool rerun_certain = false;
    bool first = false;       // no snapshot yet in this pass
    // Answering an edit: the read reached a point `edit_snapshot_spacing`
    // bytes past the last snapshot, or any point past it (`edit_point_near`);
    // it is at one of the points; at the last, the edited line's start.
    bool edit_point = false;
    bool edit_point_near = false;
    bool at_point = false;
    bool edit_line = false;
    bool preamble = false;    // the main text's preamble is not yet read through
    bool preamble_work = false; // enough work in the preamble since the last snapshot
    bool preamble_end = false;  // the read is at the main text's preamble end
    bool body_start = false;    // the first read past it, no snapshot since (the body begun)
    bool paragraph = false;     // the read starts a paragraph
    // ... whose text would fill, at the last pass's bytes a page, pages
    // enough for two snapshots of the body (`Live::long_paragraph_pages`):
    // TeX ships them at once, after it, and reads nothing between them.
    bool long_paragraph = false;
    bool shipped = false;       // a page was shipped since the last snapshot
    bool body_work = false;     // enough work since the last snapshot, in the body or answering an edit
    bool spaced = false;        // pages since the last snapshot reach the body spacing
    bool shown = false;         // the page being made is one the editor shows, or the one before
    bool apart = false;         // bytes read since the last snapshot reach `edit_snapshot_spacing`
    // The warm pass follows this one and takes its snapshots again from the
    // first page, and the editor's pages are known.
    bool warm_follows = false;
    bool past_shown = false;   // the page being made comes after the pages the editor shows
    bool spaced_twice = false; // pages since the last snapshot reach twice the body spacing
};

// Whether such a read is a snapshot point. In the background the body is
// spaced by pages (a snapshot costs the engine a fork and the copy-on-write
// faults after it, and most serve no edit), except on the pages the editor
// shows, where the next edits are likely to land: there every paragraph
// start gets one, so that the first keystroke resumes as close to its line
// as the later ones there.
bool snapshot_point(const SnapshotFacts& facts);

// What tells whether a background pass is sure to be followed by another.
// `aux_held` is looked for only when the rule needs it.
struct RerunFacts {
    bool allowed = false;       // the pass limit leaves room for another pass
    bool new_citations = false; // it reads a bibliography with entries the pass before it found missing
    bool departed = false;      // it wrote, under a name it read as an earlier pass wrote it, other bytes
    bool aux_read = false;      // it has asked for the .aux
    bool aux_found = false;     // ... and the session held one
    bool aux_written = false;   // it writes an .aux
    bool latex = false;         // the main text has a preamble: LaTeX reads the .aux at its end
    bool writes_no_aux = false; // the last pass TeX finished wrote none
    std::optional<bool> aux_held; // the session would serve an .aux now
};

// Whether such a pass is sure to be followed by another, from the facts
// alone; `std::nullopt` when `aux_held` is needed first.
std::optional<bool> rerun_certain(const RerunFacts& facts);

// What the settling loop knows when a pass has stopped (ended, failed, or
// lost its engine). Facts that cost work are gathered only where the
// decision needs them: `seed_reproduced` only for a seeded pass that ended
// without failing, and `more` (which runs BibTeX) only once `after_pass`
// asked for it with `Judge`.
struct PassFacts {
    bool seeded = false;          // the run started from a recorded auxiliary state
    bool seed_reproduced = false; // it ended, did not fail, wants no rerun, and gives that record again
    bool engine = false;          // an engine still runs (`chan` present)
    bool pass_ended = false;      // its "ENDP" waits for an answer
    bool settled = false;
    bool failed = false; // TeX stopped the pass on an error, its engine was lost, or BibTeX failed a build
    bool compile = false;
    bool wrote_bcf = false;     // a file whose name ends in ".bcf" was written in this pass
    bool fonts_changed = false; // edited, and the carried value differs from the settled one
    bool merge_tools = false;   // tool outputs not yet merged into the outputs
    bool warm = false;          // the driver runs the warm pass and the idle work
    bool preload_fonts = false; // the pass was started with "RERN" 1
    std::optional<bool> more;   // another TeX pass is needed (runs BibTeX to find out)
};

// What the settling loop does next, after applying the marks.
struct AfterPass {
    enum class Step {
        StartOver,       // the seed was not reproduced: forget all carried output, start again
        RestartForFonts, // fonts changed under the snapshots: a new engine, reading the outputs
        Judge,           // the pass counts: take its carried value, drop the ended pass,
                         // ask whether another pass is needed, and decide again
        NextPass,        // answer "RERN" 0
        WarmPass,        // answer "RERN" 1: the pass that preloads the fonts
        Idle,            // settled and warm: keep the snapshots shallow and a spare copy ready
        Done,            // return: settled, finished, or nothing more to do
    };
    Step step = Step::Done;
    bool settle = false;      // mark the document settled
    bool needs_biber = false; // a build wrote a .bcf file: it wants Biber, not another pass
    bool merge_tools = false; // merge the tool outputs into the outputs
};

// The settling loop's decision after a pass, from the facts alone.
AfterPass after_pass(const PassFacts& facts);

// How a read of a text served a line at a time is answered: the line, a
// block of lines, or all that is left, as far as no line start in between
// can be a snapshot point.
enum class Serving { Line, Block, Whole };

// What the serving of a read is decided by. The facts that cost a scan of
// the pass's readings or a look for the .aux are gathered only once
// `serving_for` asks for them: the main text is read a line at a time,
// and most of its reads need none of them.
struct ServingFacts {
    bool compile = false;           // a build: no snapshots at all
    bool main_text = false;         // the read is of the main text, not of a project file
    bool snapshot_anywhere = false; // snapshots are not bounded by the last edit's place
    bool edit_points_here = false;  // the last edit's snapshot points lie in this text
    bool preamble_worked = false;   // the work since the last snapshot is enough for one in the preamble
    bool snapshot_taken = false;    // the pass has a snapshot
    bool pages_since = false;       // the pages shipped since the newest snapshot are enough for the next
    std::optional<bool> past_edit;     // the pass has read something the last edit changed
    std::optional<bool> rerun_certain; // the pass is sure to be followed by another
    // Nothing the pass is yet to read can make it unsure of that: it read
    // the .aux already (it may be missing), or its citations are new.
    std::optional<bool> rerun_settled;
    std::optional<bool> in_preamble;   // the main text is read no further than its preamble
};

// How a read is served, or which fact to gather before asking again.
struct ServingStep {
    enum class Ask { Nothing, PastEdit, RerunCertain, InPreamble, RerunSettled };
    Serving serving = Serving::Line;
    Ask ask = Ask::Nothing;
};

// The serving of a read, from the facts alone.
ServingStep serving_for(const ServingFacts& facts);

// Whether `position` starts a paragraph of the body: it follows a blank line.
bool paragraph_start(std::string_view text, std::optional<std::size_t> preamble_end, std::size_t position);
// The bytes from `position` to the first blank line from there on (none
// when its own line is blank), or to the end; at most about `limit` of
// them are looked at (and told).
std::size_t paragraph_bytes(std::string_view text, std::size_t position, std::size_t limit);
// The 1-based line of the new text where the change ends; none when equal.
std::optional<uint64_t> changed_line(std::string_view before, std::string_view after);
// The 1-based line of the new text where a position of the old one ends up;
// a position inside the replaced bytes goes to the end of the replacement.
uint64_t line_after_edit(std::string_view before, std::string_view after, std::size_t position);
// Line feeds in `text`.
uint64_t line_feeds(std::string_view text);
// Offset of the first "\begin{document}", if any.
std::optional<std::size_t> find_preamble_end(std::string_view text);
// The content key the session records for bytes held in memory.
uint64_t content_key(std::string_view bytes);

// What tests read and set of a session's inside: its engines and
// snapshots, the passes of its run, and the bounds that make a test reach
// them quickly.
class LiveDoor {
public:
    static const Live::EngineState& engine_state(const Live& live) { return live.running; }
    static const Live::RunState& run_state(const Live& live) { return live.run; }
    // The first page the last keystroke's engine typeset.
    static std::size_t start_page(const Live& live) { return live.start_page_; }
    // Whether a BibTeX round was interrupted and waits to go on.
    static bool bib_round_waiting(const Live& live) { return static_cast<bool>(live.bib_round_); }
    static const std::optional<std::size_t>& preamble_end(const Live& live) { return live.preamble_end; }
    static std::chrono::milliseconds& quick_keys(Live& live) { return live.quick_keys; }
    static uint32_t& depth_limit(Live& live) { return live.depth_limit; }
    static uint32_t& reroot_depth(Live& live) { return live.reroot_depth; }
    static std::size_t& snapshot_limit(Live& live) { return live.snapshot_limit; }
    static std::size_t& write_limit(Live& live) { return live.write_limit; }
};

} // namespace swiftleaf
