// Snapshots and edits. While the engine reads the main text and the
// project's .tex files, the session forks it at some line starts into
// paused copies; an edit resumes a copy of the last snapshot that read
// nothing the edit changed, which then reads the new text from there on,
// instead of typesetting the document again. The snapshot itself stays
// paused for the next edit.
#include "swiftleaf/live/live.hpp"
#include "live/live_private.hpp"
#include "swiftleaf/live/chan.hpp"
#include "swiftleaf/live/handover.hpp"
#include "swiftleaf/live/processes.hpp"
#include "swiftleaf/live/tracing.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <tuple>

namespace swiftleaf {

using emberset::Message;
using orvanite::Expected;

namespace {

// Work (time in the stepping loop) between two snapshots of the preamble,
// and between a snapshot and the next line start that is not a paragraph
// start but may still become one.
constexpr std::chrono::milliseconds kPreambleWork{20};
constexpr std::chrono::milliseconds kBodyWork{5};
// Body snapshots a background pass takes over the pages the editor does
// not show, at most: the fork of a large engine and the copy-on-write
// faults after it cost milliseconds each, the server's copy of what the
// pass has read and shipped so far more with every page, and an edit
// there is answered by a few pages more of TeX from the one before it.
constexpr std::size_t kBodySnapshots = 12;
// Where no paragraph starts within this many bytes in front of the last
// point (tables, lists, lines ended by \\, display math), a line start
// that far back takes the place of one.
constexpr std::size_t kEditReach = 2 << 10;

// Texts are compared a block at a time at memory speed, and only the block
// that differs byte by byte: a keystroke's text is the whole document.
constexpr std::size_t kCompareBlock = 256;

// The bytes `a` and `b` share at their ends, at most `limit`.
std::size_t common_suffix(std::string_view a, std::string_view b, std::size_t limit) {
    std::size_t i = 0;
    while (limit - i >= kCompareBlock &&
           std::memcmp(a.data() + a.size() - i - kCompareBlock, b.data() + b.size() - i - kCompareBlock,
                       kCompareBlock) == 0)
        i += kCompareBlock;
    while (i < limit && a[a.size() - 1 - i] == b[b.size() - 1 - i]) i++;
    return i;
}

} // namespace

// Eight bytes at a time.
uint64_t line_feeds(std::string_view text) {
    constexpr uint64_t ones = 0x0101010101010101ull, lows = 0x7f7f7f7f7f7f7f7full;
    uint64_t n = 0;
    std::size_t i = 0;
    for (; text.size() - i >= 8; i += 8) {
        uint64_t x;
        std::memcpy(&x, text.data() + i, 8);
        x ^= ones * '\n';
        // A byte of x is zero exactly where the text holds a line feed.
        uint64_t zero = ~(((x & lows) + lows) | x | lows);
        n += static_cast<uint64_t>(__builtin_popcountll(zero));
    }
    for (; i < text.size(); i++) n += text[i] == '\n';
    return n;
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The line starts in front of an edit at `pos` that get a snapshot while
// it is answered, in ascending order: the start of the edited line, then
// going back the nearest paragraph start at least `edit_snapshot_spacing`
// bytes before the last point, or the first line start `kEditReach` bytes
// before it, whichever comes first. The number of lines or paragraphs in
// front of the edit bounds neither the count nor the spacing: a table is
// a paragraph of hundreds of lines, and a list of short items can be one
// paragraph per line.
std::vector<std::size_t> edit_points(std::string_view text, std::optional<std::size_t> preamble_end, std::size_t pos) {
    std::size_t at = std::min(pos, text.size());
    std::size_t line = 0;
    if (at > 0)
        if (auto nl = text.rfind('\n', at - 1); nl != std::string_view::npos) line = nl + 1;
    std::vector<std::size_t> points{line};
    for (at = line; at > 0 && points.size() < edit_snapshots;) {
        auto nl = at >= 2 ? text.rfind('\n', at - 2) : std::string_view::npos;
        at = nl == std::string_view::npos ? 0 : nl + 1;
        std::size_t gap = points.back() - at;
        if (gap >= kEditReach || (gap >= edit_snapshot_spacing && paragraph_start(text, preamble_end, at)))
            points.push_back(at);
    }
    std::reverse(points.begin(), points.end());
    return points;
}

} // namespace

bool paragraph_start(std::string_view text, std::optional<std::size_t> preamble_end, std::size_t position) {
    if (preamble_end && position <= *preamble_end) return false;
    std::size_t n = std::min(position, text.size());
    if (n == 0 || text[n - 1] != '\n') return false;
    std::size_t line_end = n - 1, line_start = 0;
    if (line_end > 0)
        if (auto p = text.rfind('\n', line_end - 1); p != std::string_view::npos) line_start = p + 1;
    for (std::size_t i = line_start; i < line_end; i++)
        if (!blank(text[i])) return false;
    return true;
}

std::size_t paragraph_bytes(std::string_view text, std::size_t position, std::size_t limit) {
    // Line by line, up to the first blank one, and never much past
    // `limit`: asked at paragraph starts only, a pass looks at each of its
    // paragraphs once, and at a long one's first pages' worth.
    std::size_t at = std::min(position, text.size());
    while (at < text.size() && at - position < limit) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        bool empty = true;
        for (std::size_t i = at; i < end && empty; i++) empty = blank(text[i]);
        if (empty) return at - position;
        at = end + 1;
    }
    return std::min(at, text.size()) - std::min(position, text.size());
}

namespace {

// The bytes an edit left alone at either end: the common prefix, and the
// common suffix of what follows it.
struct Ends {
    std::size_t prefix = 0, suffix = 0;
};

// The common prefix of two texts, found a block at a time, with the line
// feeds of each equal block counted while it is at hand, so that one read
// serves both: `feeds` are those in front of it. Each of `stops`
// (ascending) that lies within it gets the 1-based line at its position.
struct Prefix {
    std::size_t length = 0;
    uint64_t feeds = 0;
};

Prefix counted_prefix(std::string_view a, std::string_view b, std::vector<std::pair<std::size_t, uint64_t*>>& stops) {
    std::size_t n = std::min(a.size(), b.size()), i = 0, s = 0;
    uint64_t feeds = 0;
    // The stops up to `end`, counted from `i`, where `feeds` stand.
    auto stop_at = [&](std::size_t end) {
        for (; s < stops.size() && stops[s].first <= end; s++)
            *stops[s].second = 1 + feeds + line_feeds(a.substr(i, stops[s].first - i));
    };
    while (n - i >= kCompareBlock && std::memcmp(a.data() + i, b.data() + i, kCompareBlock) == 0) {
        stop_at(i + kCompareBlock);
        feeds += line_feeds(a.substr(i, kCompareBlock));
        i += kCompareBlock;
    }
    std::size_t end = i;
    while (end < n && a[end] == b[end]) end++;
    stop_at(end);
    feeds += line_feeds(a.substr(i, end - i));
    return {end, feeds};
}

// Where the change of `u` ends in `after`: just past its last changed byte.
std::size_t change_end(std::string_view before, std::string_view after, Ends u) {
    return u.prefix < before.size() ? after.size() - u.suffix : after.size();
}

// Where a position of `before` lands in `after`; one inside the replaced
// bytes goes to the end of the replacement.
std::size_t position_after(std::string_view before, std::string_view after, Ends u, std::size_t position) {
    if (position <= u.prefix) return position;
    if (position >= before.size() - u.suffix) return position + after.size() - before.size();
    return after.size() - u.suffix;
}

// The main text's part of an edit: its unchanged ends, the line where its
// change ends in the new text and in the old one (none when unchanged),
// and the new text's line at each of `reads` (positions of the old text).
// The texts are compared and their lines counted in one read: the lines in
// front of the change come with the comparison, the rest are counted on
// from the first changed byte.
struct TextChange {
    std::size_t prefix = 0, suffix = 0;
    std::optional<uint64_t> line, old_line;
};

TextChange text_change(std::string_view before, std::string_view after,
                       std::vector<std::pair<std::size_t, uint64_t*>> reads) {
    std::sort(reads.begin(), reads.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Prefix common = counted_prefix(before, after, reads);
    Ends u{common.length, 0};
    u.suffix = common_suffix(before.substr(u.prefix), after.substr(u.prefix),
                             std::min(before.size(), after.size()) - u.prefix);
    TextChange c{u.prefix, u.suffix, std::nullopt, std::nullopt};
    bool changed = !(u.prefix == before.size() && u.prefix == after.size());
    std::vector<std::pair<std::size_t, uint64_t*>> past;
    for (auto& [position, line] : reads)
        if (position > u.prefix) past.emplace_back(position_after(before, after, u, position), line);
    uint64_t new_line = 1;
    if (changed) past.emplace_back(change_end(before, after, u), &new_line);
    std::sort(past.begin(), past.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    uint64_t feeds = common.feeds;
    std::size_t counted = u.prefix;
    for (auto& [position, line] : past) {
        feeds += line_feeds(after.substr(counted, position - counted));
        counted = position;
        *line = 1 + feeds;
    }
    if (changed) {
        c.line = new_line;
        c.old_line = 1 + common.feeds + line_feeds(before.substr(u.prefix, change_end(after, before, u) - u.prefix));
    }
    return c;
}

} // namespace

namespace {

// Every version of every source that the pass, its snapshots and the pass
// kept behind it read, by name and key. Two texts under one key (a hash
// that met another, or one text's invalid bytes read as another's) are
// no version: the edit names neither, so no engine that read one serves it.
struct Versions {
    std::map<std::string, ReadVersions> by_name;
    // The texts found equal to the one kept under their name and key: each
    // opened copy of a saved file is a text of its own, compared once.
    std::set<std::tuple<std::string, uint64_t, const std::string*>> same;

    void gather(std::span<const Reading> readings) {
        for (const Reading& r : readings) {
            auto [it, fresh] = by_name[r.name].emplace(r.key, r.bytes);
            if (fresh || it->second == r.bytes || !it->second) continue;
            if (!r.bytes) {
                it->second.reset();
                continue;
            }
            auto seen = std::make_tuple(r.name, r.key, r.bytes.get());
            if (same.count(seen)) continue;
            if (*it->second != *r.bytes) it->second.reset();
            else same.insert(seen);
        }
    }
};

} // namespace

std::size_t Live::main_read_to() const {
    for (auto r = pass.readings.rbegin(); r != pass.readings.rend(); ++r)
        if (r->name.empty()) return static_cast<std::size_t>(r->read_to);
    return 0;
}

SourceEdit Live::measure(std::string_view after, const FileMap& files) const {
    SourceEdit e;
    std::string_view before = *text;
    // The pass the edit works on: the one kept behind a rerun, which the
    // edit goes back to, else the running one.
    const std::vector<Reading>& edited = running.ended ? running.ended->readings : pass.readings;
    Versions read;
    read.gather(pass.readings);
    for (const auto& s : running.snapshots) read.gather(s.readings);
    if (running.ended) {
        read.gather(running.ended->readings);
        for (const auto& s : running.ended->snapshots) read.gather(s.readings);
    }
    const auto& versions = read.by_name;

    // What the edit leaves of each version read of a source it changes, and
    // the version it brings, left alone up to the first changed byte of any.
    auto bound = [&](const std::string& name, std::optional<std::string_view> now, uint64_t now_key,
                     std::optional<std::string_view> current) {
        static const ReadVersions none;
        auto read = versions.find(name);
        auto kept = source_bound(read == versions.end() ? none : read->second, now, now_key, current);
        if (!kept) return false;
        e.limit[name] = std::move(*kept);
        return true;
    };

    // A file the editor stopped sending is read from the project again, and
    // one it starts sending replaces the project's copy: either may differ
    // from what the engine read, which is what the edit is measured against.
    auto note = [&](const std::string& name) {
        auto a = files.find(name);
        auto b = extra.find(name);
        if (a != files.end() && b != extra.end() && *a->second == *b->second && !versions.count(name)) return;
        std::shared_ptr<const std::string> now;
        if (a != files.end()) now = a->second;
        else if (auto file = open_project_file(project / name)) now = file->held;
        // The text the session held, when the editor sent it: what the
        // disk holds now is not what the engine read.
        std::optional<std::string_view> current;
        if (b != extra.end()) current = *b->second;
        // What the pages show of it: the text the edited pass read last.
        std::shared_ptr<const std::string> shown;
        SourceEdit::File c;
        for (const Reading& r : edited)
            if (r.name == name && !r.absent) {
                c.reads.push_back({r.main_at, 1, std::nullopt});
                shown = r.bytes;
                if (std::find(c.spellings.begin(), c.spellings.end(), r.spelled) == c.spellings.end())
                    c.spellings.push_back(r.spelled);
            }
        std::optional<std::string_view> now_text;
        if (now) now_text = *now;
        uint64_t now_key = now ? content_key(*now) : 0;
        bool changed = bound(name, now_text, now_key, current);
        if (changed) e.brings[name] = {now_key, now};
        // A file that moved between the editor and the disk is looked for
        // on the pages even when its text stayed: the engine reads it anew.
        bool moved = (a == files.end()) != (b == extra.end());
        if (!changed && !moved) return;
        if (c.reads.empty()) return; // the pages show nothing of it
        c.name = name;
        c.bytes = now;
        if (now && shown) {
            TextChange in = text_change(*shown, *now, {});
            c.prefix = in.prefix;
            if (in.line) {
                c.line = *in.line;
                c.old_line = *in.old_line;
            }
        }
        if (std::find(c.spellings.begin(), c.spellings.end(), name) == c.spellings.end())
            c.spellings.insert(c.spellings.begin(), name);
        for (const auto& [spelled, key] : spelled_)
            if (key == name && std::find(c.spellings.begin(), c.spellings.end(), spelled) == c.spellings.end())
                c.spellings.push_back(spelled);
        e.files.push_back(std::move(c));
    };
    for (const auto& [name, bytes] : files) note(name);
    for (const auto& [name, bytes] : extra)
        if (!files.count(name)) note(name);

    // The line that read a file is the last one served before it was
    // opened (the main text may go out several lines at a time).
    std::vector<std::pair<std::size_t, uint64_t*>> reads;
    for (auto& f : e.files)
        for (auto& r : f.reads) reads.emplace_back(r.main_at > 0 ? r.main_at - 1 : 0, &r.read_at);
    TextChange main_change = text_change(before, after, std::move(reads));
    // One place per line that read it: LaTeX opens a file more than once
    // for one \input.
    for (auto& f : e.files) {
        std::vector<SourceEdit::File::Read> places;
        for (const auto& r : f.reads)
            if (std::none_of(places.begin(), places.end(), [&](const auto& p) { return p.read_at == r.read_at; }))
                places.push_back(r);
        f.reads = std::move(places);
    }
    e.prefix = main_change.prefix;
    e.suffix = main_change.suffix;
    e.line = main_change.line;
    e.old_line = main_change.old_line;
    bool main_changed = e.line.has_value();
    e.main_version = main_changed ? text_version_ + 1 : text_version_;
    if (main_changed) bound(std::string(), after, e.main_version, before);
    // The edit's snapshots go in front of the change the engine meets
    // first: in the file read first, when that comes before the main
    // text's change.
    std::size_t first = main_changed ? e.prefix : SIZE_MAX;
    for (const auto& f : e.files)
        if (f.bytes && f.reads.front().main_at < first) {
            first = f.reads.front().main_at;
            e.points_in = f.name;
        }
    return e;
}

std::optional<uint64_t> changed_line(std::string_view before, std::string_view after) {
    return text_change(before, after, {}).line;
}

uint64_t line_after_edit(std::string_view before, std::string_view after, std::size_t position) {
    uint64_t line = 1;
    text_change(before, after, {{position, &line}});
    return line;
}

bool snapshot_point(const SnapshotFacts& f) {
    if (f.compile || !f.by_line) return false;
    if (f.forced) return true;
    if (!f.line_start) return false;
    // A snapshot here would have read what the pass has read so far.
    if (!f.progressed) return false;
    if (!f.background && !f.before_edit) return false;
    // A background pass sure to be followed by another takes none, not even
    // one at its start: a snapshot holds on to the memory of the pass that
    // took it, so the next pass cannot reuse it and faults in the
    // equivalents table and its other tables afresh (tens of megabytes,
    // hundreds of milliseconds here), besides the fork itself.
    if (f.background && f.rerun_certain) return false;
    if (f.first) return true;
    // While an edit is answered, only a few points in front of it get one
    // each, however dense its lines: the next keystroke most likely lands
    // there again, and one on the way to an edit far ahead would only slow
    // that keystroke down (the background passes take the spaced ones).
    // A point gets one once the text since the last snapshot cost work,
    // however few its bytes (a table of contents, a figure's code); the
    // edited line's start gets one spaced in bytes, whatever the work. In
    // front of it, text that cost less than the fork saves a keystroke
    // there less than this one pays.
    if (!f.background) return f.at_point && ((f.edit_line && f.edit_point) || (f.edit_point_near && f.body_work));
    // In the background, by work: in the preamble once a package or two
    // has been loaded, in the body once a few pages have been committed
    // since the last one. A line start after a page shipped since the last
    // snapshot qualifies as a paragraph start does (the first lines after a
    // chapter's title page follow no blank line).
    // A pass the warm pass follows serves the edits only until the author
    // pauses, and the first of them land on the pages the editor shows: in
    // the preamble it takes one at its end only, past those pages none (the
    // first keystroke there drops them), and in front of them half as many.
    if (f.preamble) return f.preamble_end || (f.preamble_work && !f.warm_follows);
    // Beginning the document (its fonts, the .aux file) costs as much as
    // pages of text: an edit on the first pages resumes after it.
    if (f.body_start) return !(f.warm_follows && f.past_shown);
    // The pages such a paragraph ships at once have no read between them:
    // without one at its start, an edit inside it resumes as far back as
    // the snapshot before, and the first keystroke there takes its own on
    // the way. (Past the pages the editor shows, the first keystroke on
    // them would drop it.)
    if (f.paragraph && f.long_paragraph && !(f.warm_follows && f.past_shown)) return true;
    if (f.shown) return f.shipped || (f.paragraph && (f.apart || f.body_work));
    if (!f.paragraph && !f.shipped && !f.body_work) return false;
    if (f.warm_follows) return !f.past_shown && f.spaced_twice;
    return f.spaced;
}

SnapshotFacts Live::snapshot_facts(const Open& open, std::size_t position) const {
    SnapshotFacts f;
    f.compile = compile;
    bool main_text = open.kind == Open::Kind::Main;
    f.by_line = main_text || !open.by_line.empty();
    if (f.compile || !f.by_line) return f;
    f.forced = running.force_snapshot && main_text;
    std::string_view t = main_text ? std::string_view(*text) : std::string_view(*open.bytes);
    f.line_start = position == 0 || (position - 1 < t.size() && t[position - 1] == '\n');
    f.first = running.snapshots.empty();
    f.progressed = f.first || running.snapshots.back().progress < pass.progress;
    f.background = running.snapshot_anywhere;
    f.before_edit = !f.background && run.limit && reads_unchanged(pass.readings, *run.limit);
    if (!f.line_start || !f.progressed || (!f.background && !f.before_edit)) return f;
    f.rerun_certain = f.background && rerun_certain();
    if (f.first || f.rerun_certain) return f;
    const Snapshot& last = running.snapshots.back();
    f.body_work = pass.busy >= kBodyWork;
    if (!f.background) {
        if (main_text != run.points_in.empty() || (!main_text && open.by_line != run.points_in)) return f;
        std::size_t from = main_text ? last.position : last.file == run.points_in ? last.offset : 0;
        const auto& points = run.edit_points;
        auto next = std::lower_bound(points.begin(), points.end(), from + edit_snapshot_spacing);
        auto near = std::upper_bound(points.begin(), points.end(), from);
        if (!main_text && last.file != run.points_in) next = near = points.begin();
        f.edit_point = next != points.end() && *next <= position;
        f.edit_point_near = near != points.end() && *near <= position;
        f.at_point = std::binary_search(points.begin(), points.end(), position);
        f.edit_line = !points.empty() && points.back() == position;
        return f;
    }
    std::size_t at = main_text ? position : main_read_to();
    f.preamble = preamble_end && at <= *preamble_end;
    f.preamble_work = pass.busy >= kPreambleWork;
    f.preamble_end = main_text && preamble_end && position == *preamble_end;
    f.body_start = main_text && preamble_end && position > *preamble_end && last.position <= *preamble_end;
    f.paragraph = paragraph_start(t, main_text ? preamble_end : std::nullopt, position);
    f.long_paragraph = f.paragraph && main_text && long_paragraph_at(t, position);
    std::size_t pages = pass.reader.pages().size();
    f.shipped = pages > last.pages;
    f.spaced = pages >= last.pages + body_spacing();
    f.spaced_twice = pages >= last.pages + 2 * body_spacing();
    if (auto shown = shown_pages()) {
        f.shown = shown->near(pages);
        f.past_shown = pages > shown->last;
        f.warm_follows = !pass.preload_fonts;
    }
    f.apart = pass.progress >= last.progress + edit_snapshot_spacing;
    return f;
}

bool Live::wants_snapshot(uint32_t id, std::size_t position) const {
    auto it = running.opens.find(id);
    if (compile || it == running.opens.end()) return false;
    return snapshot_point(snapshot_facts(it->second, position));
}

std::optional<PageSpan> Live::shown_pages() const {
    if (shown_) return shown_;
    if (typed_page_) return PageSpan{*typed_page_, *typed_page_};
    return std::nullopt;
}

ServingStep serving_for(const ServingFacts& f) {
    using Ask = ServingStep::Ask;
    auto serve = [](Serving s) { return ServingStep{s, Ask::Nothing}; };
    auto ask = [](Ask a) { return ServingStep{Serving::Line, a}; };
    if (f.compile) return serve(Serving::Whole);
    if (!f.snapshot_anywhere) {
        // Past the last edit's place nothing gets a snapshot; in front of
        // it only the edit's points do, in the text that holds them.
        if (!f.past_edit) return ask(Ask::PastEdit);
        if (*f.past_edit) return serve(Serving::Block);
        if (f.main_text) return serve(Serving::Line);
        // What the engine holds unread gets no snapshot either when the
        // pass goes on in the background: only a block.
        return serve(f.edit_points_here ? Serving::Line : Serving::Block);
    }
    // A read goes as far as no line start in it can be wanted (see
    // wants_snapshot). The main text of a pass that takes none goes a block
    // at a time once that cannot change (in the preamble the .aux is yet to
    // be read, and with \nofiles the next pass is then no longer sure); not
    // whole: the main text read when a file is opened places that file's
    // lines for the edits measured against the pass, and shows a learn
    // that the pass moves on. Otherwise it goes a line at a time. A project
    // file goes whole in a pass that takes none, and otherwise a block
    // while the work since the last snapshot, or the pages shipped since,
    // are too few for the next.
    if (f.main_text) {
        if (!f.rerun_settled) return ask(Ask::RerunSettled);
        if (!*f.rerun_settled) return serve(Serving::Line);
        if (!f.rerun_certain) return ask(Ask::RerunCertain);
        return serve(*f.rerun_certain ? Serving::Block : Serving::Line);
    }
    if (!f.rerun_certain) return ask(Ask::RerunCertain);
    if (*f.rerun_certain) return serve(Serving::Whole);
    if (!f.in_preamble) return ask(Ask::InPreamble);
    if (*f.in_preamble) return serve(f.preamble_worked ? Serving::Line : Serving::Block);
    if (!f.snapshot_taken) return serve(Serving::Line);
    return serve(f.pages_since ? Serving::Line : Serving::Block);
}

Serving Live::serving(const Open& open) const {
    ServingFacts f;
    f.compile = compile;
    f.main_text = open.kind == Open::Kind::Main;
    f.snapshot_anywhere = running.snapshot_anywhere;
    f.edit_points_here = run.limit && open.by_line == run.points_in;
    f.preamble_worked = pass.busy >= kPreambleWork;
    f.snapshot_taken = !running.snapshots.empty();
    f.pages_since =
        f.snapshot_taken && pass.reader.pages().size() >= running.snapshots.back().pages + body_spacing();
    for (;;) {
        ServingStep step = serving_for(f);
        switch (step.ask) {
        case ServingStep::Ask::Nothing: return step.serving;
        case ServingStep::Ask::PastEdit: f.past_edit = run.limit && !reads_unchanged(pass.readings, *run.limit); break;
        case ServingStep::Ask::RerunCertain: f.rerun_certain = rerun_certain(); break;
        case ServingStep::Ask::InPreamble: f.in_preamble = preamble_end && main_read_to() <= *preamble_end; break;
        case ServingStep::Ask::RerunSettled: f.rerun_settled = run.new_citations || pass.reads.count(aux()); break;
        }
    }
}

std::optional<bool> rerun_certain(const RerunFacts& f) {
    // A pass followed by another has its snapshots replaced before the
    // session is idle: they serve only an edit made before it ends, and
    // each costs the engine a fork and the copy-on-write faults after it.
    // Within the pass limit these are sure to be followed:
    if (!f.allowed) return false;
    // one that reads a bibliography the pass before it found missing (its
    // entries add citation labels to the .aux that pass wrote);
    if (f.new_citations) return true;
    // one that has written, under a name it read as the pass before it
    // wrote it, bytes that are no longer a prefix of what it read (LaTeX's
    // .aux once a label or a page number moved): what it writes there in
    // the end differs from what it read, unless it starts the file again;
    if (f.departed) return true;
    // one that read no .aux of an earlier pass (LaTeX reads it at the
    // start of the body and writes another), where it writes one: with
    // \nofiles LaTeX writes none (it opens its .aux for writing right
    // after reading it), and a pass that nothing follows keeps its
    // snapshots for the edits to come.
    if (f.aux_read) return !f.aux_found && f.aux_written;
    // In the preamble of a LaTeX document the .aux is yet to be read: it
    // will be missing when nothing would serve it now, and written unless
    // a pass TeX finished wrote none.
    if (!f.latex || f.writes_no_aux) return false;
    if (!f.aux_held) return std::nullopt;
    return !*f.aux_held;
}

bool Live::rerun_certain() const {
    RerunFacts f;
    f.allowed = rerun_allowed();
    f.new_citations = run.new_citations;
    f.departed = !pass.outputs_read.departed.empty();
    auto read = pass.reads.find(aux());
    f.aux_read = read != pass.reads.end();
    f.aux_found = f.aux_read && read->second.has_value();
    f.aux_written = pass.written.count(aux()) > 0;
    f.latex = preamble_end.has_value();
    f.writes_no_aux = !kept.outputs.empty() && !kept.outputs.count(aux());
    auto sure = swiftleaf::rerun_certain(f);
    if (sure) return *sure;
    f.aux_held = resolve(aux()).has_value();
    return *swiftleaf::rerun_certain(f);
}

std::size_t Live::body_spacing() const {
    // A pass before the warm pass is spaced as the warm pass is: passes
    // sure to be followed by another take none (see rerun_certain), so
    // this one is most likely the one a learn is answered with, and the
    // first keystrokes after the learn resume its snapshots before the
    // warm pass has gone past them. (Where the editor says which pages it
    // shows, it takes fewer away from them: see snapshot_point.)
    std::size_t pages = std::max(kept.pages, pass.reader.pages().size());
    return std::max(std::size_t(1), pages / kBodySnapshots);
}

std::size_t Live::long_paragraph_pages() const { return std::max<std::size_t>(3, 2 * body_spacing()); }

bool Live::long_paragraph_at(std::string_view t, std::size_t position) const {
    // The last pass's bytes of source a page stand for its pages' worth.
    if (kept.pages == 0) return false;
    const std::size_t want = long_paragraph_pages() * (t.size() / kept.pages);
    return want > 0 && paragraph_bytes(t, position, want) >= want;
}

Expected<void> Live::snapshot(uint32_t id, std::size_t position) {
    running.force_snapshot = false;
    const Open& open = running.opens.at(id);
    pass.busy = std::chrono::nanoseconds(0);
    // The paused copy is the fork's child; the running engine stays where
    // it is, so resuming never deepens the engine by more than one fork.
    auto forked = running.chan->fork();
    if (!forked) {
        kill_running(); // the engine is lost, whatever holds it
        return forked.error();
    }
    snapshots_taken_++;
    Snapshot s{std::move(forked->chan), {}, {}, {}, {}, 0, 0, {}, 0, 1, {}, 0, -1, 0, std::nullopt, false, {}};
    s.sync = pass.sync;
    s.opens = running.opens;
    s.reads = pass.reads;
    s.position = position;
    s.pages = pass.reader.pages().size();
    s.pid = forked->pid;
    s.generation = forked->generation;
    s.readings = pass.readings;
    s.progress = pass.progress;
    s.outputs_read = pass.outputs_read;
    if (open.kind != Open::Kind::Main) {
        s.position = main_read_to();
        s.file = open.by_line;
    }
    s.offset = position;
    std::string_view t = open.kind == Open::Kind::Main ? std::string_view(*text) : std::string_view(*open.bytes);
    s.line = position == open.served_to ? open.served_line : 1 + line_feeds(t.substr(0, std::min(position, t.size())));
    s.written_lengths.reserve(pass.written.size());
    for (const auto& [name, bytes] : pass.written) s.written_lengths.emplace_back(name, bytes.size());
    if (live::tracing())
        std::fprintf(stderr, "trace: snapshot %s:%llu on page %zu\n", s.file.empty() ? main.c_str() : s.file.c_str(),
                     static_cast<unsigned long long>(s.line), s.pages + 1);
    running.snapshots.push_back(std::move(s));
    thin_snapshots();
    return {};
}

void Live::retire_newest() {
    Snapshot& s = running.snapshots.back();
    if (running.snapshots.size() + running.retired.size() > snapshot_limit) end_snapshot(s);
    else running.retired.push_back(std::move(s));
    running.snapshots.pop_back();
}

void Live::end_retired() {
    for (auto& s : running.retired) end_snapshot(s);
    running.retired.clear();
    for (pid_t pid : running.set_aside) {
        // Not waited for: the started child's handle reaps it later (the
        // next edit, a restart), the reaper the copies.
        if (pid == first_pid_ && running.child.id() == pid) running.child.kill();
        else live::kill_member(pid, first_pid_);
    }
    running.set_aside.clear();
}

void Live::thin_snapshots() {
    // The retired ones go first. Then drop the snapshot whose neighbours
    // lie closest together, never the first (the preamble's start), the
    // newest, nor the one the next edit at the last one's place resumes.
    if (running.snapshots.size() + running.retired.size() > snapshot_limit) end_retired();
    while (running.snapshots.size() > snapshot_limit) {
        std::size_t keep = run.limit ? spare_index() : 0;
        std::size_t best = 1;
        std::size_t gap = SIZE_MAX;
        for (std::size_t i = 1; i + 1 < running.snapshots.size(); i++) {
            if (i == keep) continue;
            std::size_t g = running.snapshots[i + 1].progress - running.snapshots[i - 1].progress;
            if (g < gap) {
                gap = g;
                best = i;
            }
        }
        end_snapshot(running.snapshots[best]);
        running.snapshots.erase(running.snapshots.begin() + static_cast<std::ptrdiff_t>(best));
    }
}

bool Live::resume(std::size_t index) {
    set_running_aside();
    while (running.snapshots.size() > index + 1) {
        end_snapshot(running.snapshots.back());
        running.snapshots.pop_back();
    }
    Snapshot& s = running.snapshots.back();
    take_spare(s);
    std::optional<Chan::Forked> spare = std::move(s.spare);
    s.spare.reset();
    // A spare copy whose snapshot has died would end at once when resumed.
    if (spare && !live::alive(s.pid)) spare.reset();
    last_key_.forked = !spare;
    auto resumed = live::resume(s.chan, std::move(spare));
    if (!resumed) {
        end_snapshot(s);
        running.snapshots.pop_back();
        return false;
    }
    running.opens = s.opens;
    pass.readings = s.readings;
    pass.progress = s.progress;
    // The sources the edit changed are read on in their new text (the
    // snapshot's records of them were moved to it): the copy has read none
    // of what changed in them.
    for (auto& [id, open] : running.opens)
        if (open.kind == Open::Kind::Ours && open.reading && *open.reading < pass.readings.size())
            open.bytes = pass.readings[*open.reading].bytes;
    pass.reads = s.reads;
    pass.outputs_read = s.outputs_read;
    last_key_.resumed_file = s.file;
    last_key_.resumed_line = s.line;
    std::map<std::string, std::string> truncated;
    for (const auto& [name, length] : s.written_lengths) {
        auto it = pass.written.find(name);
        if (it == pass.written.end()) continue;
        std::string bytes = std::move(it->second);
        if (bytes.size() > length) bytes.resize(length);
        truncated.emplace(name, std::move(bytes));
    }
    pass.written = std::move(truncated);
    pass.reader.truncate(s.pages);
    pass.sync = s.sync;
    // The snapshot stays paused where it is: the copy repeats its read at
    // the snapshot's position, which is no snapshot point again.
    running.force_snapshot = false;
    pass.busy = std::chrono::nanoseconds(0);
    pass.pass_ended = false;
    pass.resumed = true;
    pass.settled = false;
    pass.lost.clear(); // a loss of the pass it replaces is not this engine's
    pass.lost_for_good = false;
    // The copy reads on from the snapshot's place (its readings), all of it
    // anew.
    pass.read_to.clear();
    read_on_ = std::chrono::steady_clock::now();
    running.chan.emplace(std::move(resumed->chan));
    running.pid = resumed->pid;
    running.generation = resumed->generation;
    running.resumed_progress = s.progress;
    trace_pass_begins();
    return true;
}

std::size_t Live::edit(std::string_view new_text, const FileMap& files) {
    return edit(measure(new_text, files), new_text, files);
}

std::size_t Live::edit(const SourceEdit& change, std::string_view new_text, const FileMap& files) {
    // Processes ended by the last edit have finished dying by now; those it
    // retired, with no background work since, end now.
    if (running.child.running() && running.child.id() != running.pid) (void)running.child.try_wait();
    live::reap();
    end_retired();
    // Snapshots that stopped answering were ended where that showed.
    std::erase_if(running.snapshots, unusable);
    if (running.ended) std::erase_if(running.ended->snapshots, unusable);
    if (running.ended) {
        Pass back = std::move(*running.ended);
        running.ended.reset();
        // The pass overtaken (usually the warm pass, which begins from the
        // first page) ends once the keystroke is answered, as the snapshots
        // an edit drops do.
        set_running_aside();
        while (!running.snapshots.empty()) retire_newest();
        running.snapshots = std::move(back.snapshots);
        pass.written = std::move(back.written);
        pass.reader = std::move(back.reader);
        pass.sync = std::move(back.sync);
        pass.preload_fonts = back.preload_fonts;
    }

    extra = files;
    text = std::make_shared<const std::string>(new_text);
    text_version_ = change.main_version;
    preamble_end = find_preamble_end(new_text);
    run.passes = 0;
    run.new_citations = false; // the pass resumed may be another one
    run.limit = change.limit;
    run.points_in = change.points_in;
    run.edit_points.clear();
    if (change.points_in.empty()) {
        run.edit_points = edit_points(new_text, preamble_end, change.prefix);
    } else {
        for (const auto& f : change.files)
            if (f.name == change.points_in && f.bytes) run.edit_points = edit_points(*f.bytes, std::nullopt, f.prefix);
    }
    kept.edited = true;

    set_running_aside();
    while (!running.snapshots.empty() && !reads_unchanged(running.snapshots.back().readings, change.limit))
        retire_newest();
    // Those left read nothing the edit changed: their records of a changed
    // source now name its new text, which begins with what they read.
    for (std::size_t i = 0; i < running.snapshots.size();) {
        Snapshot& s = running.snapshots[i];
        if (!reads_unchanged(s.readings, change.limit)) {
            end_snapshot(s);
            running.snapshots.erase(running.snapshots.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        for (Reading& r : s.readings) {
            if (!change.limit.count(r.name)) continue;
            if (r.name.empty()) {
                r.bytes = text;
                r.key = text_version_;
            } else if (auto b = change.brings.find(r.name); b != change.brings.end()) {
                r.key = b->second.first;
                r.bytes = b->second.second;
            }
        }
        i++;
    }
    // The newest snapshot whose running copy stays within the depth bound;
    // deeper ones in front of it are given up (the idle re-run replaces
    // them with shallow ones).
    while (!running.snapshots.empty()) {
        if (running.snapshots.back().generation + 2 <= depth_limit && resume(running.snapshots.size() - 1))
            return pass.reader.pages().size();
        if (!running.snapshots.empty() && running.snapshots.back().generation + 2 > depth_limit) retire_newest();
    }
    last_key_.restarted = true;
    restart();
    return 0;
}

bool Live::has_source(std::string_view t, const FileMap& files) const {
    if (*text != t || files.size() != extra.size()) return false;
    for (const auto& [name, bytes] : files) {
        auto it = extra.find(name);
        if (it == extra.end() || *it->second != *bytes) return false;
    }
    return true;
}

} // namespace swiftleaf
