// The live session's decisions, case by case. After a pass: a seeded run
// is judged by its seed before anything else, a lost engine or a failed
// build finishes, a build that wrote a .bcf wants Biber, a pass TeX gave
// up on stands, changed fonts restart, and only then is the pass judged
// (more passes, settled, warm pass, idle). At a read of a text served a
// line at a time: how far it is served.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "swiftleaf/live/live.hpp"
#include "live/live_private.hpp"

using namespace swiftleaf;

namespace {

// Facts with the flags named in `names` set, by the table `flags` of names
// and members; `other` takes the names that are no flag, and any it does
// not take is a fault of the case.
template <class Facts>
Facts named_facts(const std::string& names, std::initializer_list<std::pair<std::string_view, bool Facts::*>> flags,
                  const std::function<bool(Facts&, const std::string&)>& other = {}) {
    Facts f;
    std::istringstream in(names);
    for (std::string n; in >> n;) {
        auto flag = std::find_if(flags.begin(), flags.end(), [&](const auto& e) { return e.first == n; });
        if (flag != flags.end()) f.*(flag->second) = true;
        else if (!other || !other(f, n)) ADD_FAILURE() << "unknown fact " << n;
    }
    return f;
}

// Facts from the names of the ones that hold; "more" and "no_more" give
// the answer to whether another pass is needed, absent otherwise.
PassFacts facts(const std::string& names) {
    using F = PassFacts;
    return named_facts<F>(names,
                          {{"seeded", &F::seeded},
                           {"reproduced", &F::seed_reproduced},
                           {"engine", &F::engine},
                           {"ended", &F::pass_ended},
                           {"settled", &F::settled},
                           {"failed", &F::failed},
                           {"compile", &F::compile},
                           {"bcf", &F::wrote_bcf},
                           {"fonts_changed", &F::fonts_changed},
                           {"merge_tools", &F::merge_tools},
                           {"warm", &F::warm},
                           {"preloaded", &F::preload_fonts}},
                          [](F& f, const std::string& n) {
                              if (n != "more" && n != "no_more") return false;
                              f.more = n == "more";
                              return true;
                          });
}

std::string describe(const AfterPass& a) {
    static const char* const names[] = {"StartOver", "RestartForFonts", "Judge", "NextPass", "WarmPass", "Idle",
                                        "Done"};
    std::string s = names[static_cast<int>(a.step)];
    if (a.settle) s += " settle";
    if (a.needs_biber) s += " needs_biber";
    if (a.merge_tools) s += " merge_tools";
    return s;
}

TEST(AfterPass, decides_each_ended_pass) {
    struct Case {
        const char* facts;
        const char* expected;
    };
    const Case cases[] = {
        // The seed is judged first, whatever else holds.
        {"seeded engine ended warm", "StartOver"},
        {"seeded warm", "StartOver"},
        {"seeded engine ended settled failed compile bcf fonts_changed merge_tools no_more", "StartOver"},
        {"seeded reproduced engine ended warm", "WarmPass settle"},
        {"seeded reproduced engine ended warm preloaded", "Idle settle"},
        {"seeded reproduced engine ended fonts_changed merge_tools", "Done settle"},
        // Finished as it stands: the engine is lost, the document settled,
        // or the build failed.
        {"fonts_changed warm", "Done"},
        {"warm more", "Done"},
        {"engine ended settled warm preloaded", "Idle"},
        {"engine ended settled warm", "WarmPass"},
        {"engine ended settled", "Done"},
        {"engine ended failed compile bcf fonts_changed", "Done"},
        {"engine ended failed compile warm", "WarmPass"},
        // A build that wrote a .bcf wants Biber; a live session goes on.
        {"engine ended compile bcf fonts_changed merge_tools", "Done needs_biber"},
        {"engine ended compile bcf warm preloaded", "Done needs_biber"},
        {"engine ended bcf", "Judge"},
        // A pass TeX gave up on stands as it is: its fonts are only those up
        // to the error, and another pass would stop there again.
        {"engine ended failed fonts_changed warm preloaded", "Idle settle"},
        {"engine ended failed fonts_changed merge_tools warm", "WarmPass settle"},
        {"engine ended failed more", "Done settle"},
        // Changed fonts restart before the pass is judged.
        {"engine ended fonts_changed warm preloaded", "RestartForFonts"},
        {"engine ended fonts_changed no_more", "RestartForFonts"},
        // Judged: first asked for, then decided with the answer.
        {"engine ended merge_tools warm", "Judge"},
        {"engine ended merge_tools warm more", "NextPass merge_tools"},
        {"engine ended warm preloaded more", "NextPass"},
        {"engine ended merge_tools warm no_more", "WarmPass settle merge_tools"},
        {"engine ended warm preloaded no_more", "Idle settle"},
        {"engine ended merge_tools no_more", "Done settle merge_tools"},
        {"engine ended compile warm no_more", "WarmPass settle"},
        {"engine ended failed compile merge_tools more", "Done"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(after_pass(facts(c.facts))), c.expected) << c.facts;
}

// Serving facts from the names of the ones that hold; "past_edit",
// "rerun_certain", "in_preamble" and "rerun_settled" (each with "no_" for
// false) are absent unless named.
ServingFacts serving_facts(const std::string& names) {
    using F = ServingFacts;
    return named_facts<F>(names,
                          {{"compile", &F::compile},
                           {"main", &F::main_text},
                           {"anywhere", &F::snapshot_anywhere},
                           {"points_here", &F::edit_points_here},
                           {"worked", &F::preamble_worked},
                           {"snapshot", &F::snapshot_taken},
                           {"pages", &F::pages_since}},
                          [](F& f, const std::string& n) {
                              bool yes = !n.starts_with("no_");
                              std::string fact = yes ? n : n.substr(3);
                              if (fact == "past_edit") f.past_edit = yes;
                              else if (fact == "rerun_certain") f.rerun_certain = yes;
                              else if (fact == "in_preamble") f.in_preamble = yes;
                              else if (fact == "rerun_settled") f.rerun_settled = yes;
                              else return false;
                              return true;
                          });
}

std::string describe(const ServingStep& s) {
    static const char* const asks[] = {"", "ask past_edit", "ask rerun_certain", "ask in_preamble",
                                       "ask rerun_settled"};
    static const char* const servings[] = {"Line", "Block", "Whole"};
    if (s.ask != ServingStep::Ask::Nothing) return asks[static_cast<int>(s.ask)];
    return servings[static_cast<int>(s.serving)];
}

TEST(Serving, a_read_goes_as_far_as_no_snapshot_point_lies_between) {
    struct Case {
        const char* facts;
        const char* expected;
    };
    const Case cases[] = {
        // A build takes no snapshots: everything at once.
        {"compile", "Whole"},
        {"compile main past_edit", "Whole"},
        // Answering an edit: past its place a block, in front of it a line
        // where its points lie (the main text, or the file that holds them).
        {"main", "ask past_edit"},
        {"main past_edit", "Block"},
        {"main no_past_edit", "Line"},
        {"no_past_edit points_here", "Line"},
        {"no_past_edit", "Block"},
        {"past_edit points_here", "Block"},
        {"no_past_edit rerun_certain in_preamble", "Block"},
        {"main no_past_edit rerun_settled rerun_certain", "Line"},
        // In the background the main text goes a line at a time, but a
        // block at a time in a pass that takes no snapshot, once nothing it
        // is yet to read can change that.
        {"anywhere main", "ask rerun_settled"},
        {"anywhere main no_rerun_settled", "Line"},
        {"anywhere main no_rerun_settled rerun_certain", "Line"},
        {"anywhere main rerun_settled", "ask rerun_certain"},
        {"anywhere main rerun_settled no_rerun_certain snapshot pages", "Line"},
        {"anywhere main rerun_settled rerun_certain", "Block"},
        {"compile main", "Whole"},
        // A project file: whole in a pass sure to be followed by another.
        {"anywhere", "ask rerun_certain"},
        {"anywhere rerun_certain snapshot pages", "Whole"},
        {"anywhere no_rerun_certain", "ask in_preamble"},
        // In the preamble, a line once the work since the last snapshot
        // calls for another.
        {"anywhere no_rerun_certain in_preamble", "Block"},
        {"anywhere no_rerun_certain in_preamble worked", "Line"},
        {"anywhere no_rerun_certain in_preamble snapshot pages", "Block"},
        // In the body, a line before the first snapshot, then once enough
        // pages have been shipped since the newest.
        {"anywhere no_rerun_certain no_in_preamble", "Line"},
        {"anywhere no_rerun_certain no_in_preamble snapshot", "Block"},
        {"anywhere no_rerun_certain no_in_preamble snapshot worked", "Block"},
        {"anywhere no_rerun_certain no_in_preamble snapshot pages", "Line"},
        {"anywhere past_edit no_rerun_certain no_in_preamble snapshot pages", "Line"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(serving_for(serving_facts(c.facts))), c.expected) << c.facts;
}

} // namespace

namespace {

// Rerun facts from the names of the ones that hold; "held" and "no_held"
// say whether the session would serve an .aux now, absent otherwise.
RerunFacts rerun_facts(const std::string& names) {
    using F = RerunFacts;
    return named_facts<F>(names,
                          {{"allowed", &F::allowed},
                           {"new_citations", &F::new_citations},
                           {"departed", &F::departed},
                           {"aux_read", &F::aux_read},
                           {"aux_found", &F::aux_found},
                           {"aux_written", &F::aux_written},
                           {"latex", &F::latex},
                           {"writes_no_aux", &F::writes_no_aux}},
                          [](F& f, const std::string& n) {
                              if (n != "held" && n != "no_held") return false;
                              f.aux_held = n == "held";
                              return true;
                          });
}

std::string describe(std::optional<bool> sure) { return !sure ? "ask held" : *sure ? "certain" : "unsure"; }

} // namespace

// Whether a background pass is sure to be followed by another: only within
// the pass limit; then when it reads new citations, when it has written
// under a name it read from an earlier pass bytes that depart from what it
// read, when it found no .aux and writes one, and in a LaTeX preamble when
// no .aux would be found and the last pass wrote one.
TEST(RerunCertain, decides_from_what_the_pass_read_and_wrote) {
    struct Case {
        const char* facts;
        const char* expected;
    } cases[] = {
        {"new_citations departed aux_read aux_written latex", "unsure"}, // the passes are spent
        {"allowed new_citations aux_read aux_found aux_written", "certain"},
        // Its .aux (or another file it read as written before) no longer
        // begins what it read: the one it writes in the end differs.
        {"allowed departed aux_read aux_found aux_written", "certain"},
        {"allowed departed latex", "certain"},
        {"allowed aux_read aux_found aux_written", "unsure"},
        {"allowed aux_read aux_written", "certain"},
        {"allowed aux_read", "unsure"}, // \nofiles: no .aux is written
        {"allowed aux_read aux_written latex held", "certain"},
        // In the preamble, the .aux is yet to be read.
        {"allowed latex", "ask held"},
        {"allowed latex held", "unsure"},
        {"allowed latex no_held", "certain"},
        {"allowed latex writes_no_aux", "unsure"},
        {"allowed no_held", "unsure"}, // plain TeX reads no .aux
    };
    for (const Case& c : cases) EXPECT_EQ(describe(rerun_certain(rerun_facts(c.facts))), c.expected) << c.facts;
}

namespace {

// Facts of a read from the names of the ones that hold.
SnapshotFacts read_facts(const std::string& names) {
    using F = SnapshotFacts;
    return named_facts<F>(names, {{"compile", &F::compile},
                                  {"by_line", &F::by_line},
                                  {"forced", &F::forced},
                                  {"line_start", &F::line_start},
                                  {"progressed", &F::progressed},
                                  {"background", &F::background},
                                  {"before_edit", &F::before_edit},
                                  {"rerun_certain", &F::rerun_certain},
                                  {"first", &F::first},
                                  {"edit_point", &F::edit_point},
                                  {"edit_point_near", &F::edit_point_near},
                                  {"at_point", &F::at_point},
                                  {"edit_line", &F::edit_line},
                                  {"preamble", &F::preamble},
                                  {"preamble_work", &F::preamble_work},
                                  {"preamble_end", &F::preamble_end},
                                  {"paragraph", &F::paragraph},
                                  {"shipped", &F::shipped},
                                  {"body_work", &F::body_work},
                                  {"spaced", &F::spaced},
                                  {"shown", &F::shown},
                                  {"apart", &F::apart},
                                  {"warm_follows", &F::warm_follows},
                                  {"past_shown", &F::past_shown},
                                  {"spaced_twice", &F::spaced_twice},
                                  {"long_paragraph", &F::long_paragraph},
                                  {"body_start", &F::body_start}});
}

} // namespace

// Whether a read of a text served a line at a time is a snapshot point:
// never in a build, at once after a resumption, otherwise only at a line
// start past the last snapshot; while an edit is answered only at its
// points in front of it, each once work was done since the last snapshot,
// the edited line's start also when spaced from it in bytes; in the
// background none in a pass sure to be followed, by work in the preamble,
// and in the body spaced by pages except on the pages the editor shows,
// where paragraph starts apart (in bytes, or in work) and each page's
// first line start get one; a pass the warm pass follows takes one in the
// preamble at its end only, none past those pages and half as many in
// front of them. The body's first line, once the document has begun, and
// a paragraph whose text fills many pages get one, wherever the spacing
// stands.
TEST(SnapshotPoint, decides_each_read) {
    // The facts every body read in the background has, "shown" or not.
    const std::string body = "by_line line_start progressed background ";
    struct Case {
        std::string facts;
        bool expected;
    } cases[] = {
        {"compile by_line line_start progressed background first", false},
        {"compile by_line forced", false},
        {"line_start progressed background first", false}, // a file read whole
        {"by_line forced", true},                           // even inside a line
        {"by_line progressed background first", false},     // inside a line
        {"by_line line_start background first paragraph", false}, // nothing read since the last
        {"by_line line_start progressed background first", true},
        {"by_line line_start progressed background rerun_certain first", false},
        // Answering an edit: nothing past its place, only its points.
        {"by_line line_start progressed first", false},
        {"by_line line_start progressed before_edit first", true},
        {"by_line line_start progressed before_edit", false},
        {"by_line line_start progressed before_edit paragraph shipped spaced shown apart", false},
        // The edited line's start, spaced in bytes from the last snapshot,
        // or nearer once the text since cost work.
        {"by_line line_start progressed before_edit at_point edit_line edit_point edit_point_near", true},
        {"by_line line_start progressed before_edit rerun_certain at_point edit_line edit_point edit_point_near", true},
        {"by_line line_start progressed at_point edit_line edit_point edit_point_near", false},
        {"by_line line_start progressed before_edit at_point edit_line edit_point_near", false},
        {"by_line line_start progressed before_edit at_point edit_line edit_point_near body_work", true},
        // A point in front of it, once the text since cost work.
        {"by_line line_start progressed before_edit at_point edit_point edit_point_near", false},
        {"by_line line_start progressed before_edit at_point edit_point edit_point_near body_work", true},
        {"by_line line_start progressed before_edit at_point edit_point_near body_work", true},
        {"by_line line_start progressed at_point edit_point edit_point_near body_work", false},
        // Nothing between the points, nor work alone.
        {"by_line line_start progressed before_edit edit_point edit_point_near body_work", false},
        {"by_line line_start progressed before_edit body_work", false},
        // The preamble, by work.
        {body + "preamble", false},
        {body + "preamble paragraph shipped spaced shown apart", false},
        {body + "preamble preamble_work", true},
        {body + "preamble preamble_end", true},
        // The body, spaced by pages.
        {body + "paragraph", false},
        {body + "paragraph spaced", true},
        {body + "shipped spaced", true},
        {body + "body_work spaced", true},
        {body + "spaced", false}, // a line inside a paragraph
        {body + "shipped body_work", false},
        {body + "paragraph spaced rerun_certain", false},
        // The pages the editor shows: every paragraph start apart, and the
        // first line start of each page.
        {body + "shown paragraph apart", true},
        {body + "shown paragraph", false},
        {body + "shown paragraph body_work", true}, // few bytes, but work
        {body + "shown body_work", false},
        {body + "shown apart body_work spaced", false},
        {body + "shown shipped", true},
        // A pass the warm pass follows, with the editor's pages known: none
        // past them, and half as many in front of them.
        {body + "warm_follows paragraph spaced", false},
        {body + "warm_follows paragraph spaced spaced_twice", true},
        {body + "warm_follows shipped spaced spaced_twice", true},
        {body + "warm_follows spaced spaced_twice", false},
        {body + "warm_follows past_shown paragraph spaced spaced_twice", false},
        {body + "warm_follows shown paragraph apart", true},
        {body + "warm_follows preamble preamble_end", true},
        {body + "warm_follows preamble preamble_work", false},
        // The document begun.
        {body + "body_start", true},
        {body + "body_start rerun_certain", false},
        {body + "warm_follows body_start", true},
        {body + "warm_follows past_shown body_start", false},
        // A paragraph that ships many pages at once.
        {body + "paragraph long_paragraph", true},
        {body + "long_paragraph", false}, // a line inside it
        {body + "paragraph long_paragraph rerun_certain", false},
        {body + "preamble paragraph long_paragraph", false},
        {body + "warm_follows paragraph long_paragraph", true},
        {body + "warm_follows past_shown paragraph long_paragraph", false},
    };
    for (const Case& c : cases) EXPECT_EQ(snapshot_point(read_facts(c.facts)), c.expected) << c.facts;
}
