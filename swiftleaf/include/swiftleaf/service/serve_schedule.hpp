// The scheduler of `swiftleaf serve`: what the main thread does next, as
// pure functions of everything it decides on (the requests held in order,
// the work in progress and its kind, a learn waiting for its text to
// settle and when it last moved forward, whether the input has ended, the
// request just read and the time). The server only carries the actions
// out; every ordering rule of the server is a case of one of three
// questions, each with its own kind of answer (serve_actions.def): about a
// request just read (`decide_read`), whether the work in progress stops
// (`decide_work`, the stop test of every piece of engine work), and what
// to do between steps (`decide_step`).
//
// Typical use, in the main thread:
//     Scheduling s = state_now();               // the server's summary
//     switch (decide_step(s)) { ... }           // every StepAction handled
//     bool stop = decide_work(s, {Work::Keystroke, started, false}) == WorkAction::Interrupt;
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace swiftleaf::serve {

using ScheduleClock = std::chrono::steady_clock;

// What a request asks for, as far as its place among the others goes.
enum class Ask {
    Learn,     // "learn"
    Keystroke, // "compile" with "out", answered once the changed page exists
    Complete,  // "compile" with "complete": the whole pass
    Settled,   // "compile" with "complete" and "settled"
    Build,     // "build"
    Stop,      // "stop": no reply of its own
    Other,     // anything else: answered at once when its turn comes
};

// A request read or held: what it asks, for which main file, and when it
// was taken off the queue (for keystrokes merged into one, the first of
// them).
struct Waiting {
    Ask ask = Ask::Other;
    std::string main;
    ScheduleClock::time_point taken{};
};

// The work whose stop test asks `decide_work`.
enum class Work {
    Learn,      // settling a waiting learn's text
    Keystroke,  // typesetting up to a keystroke's page
    Complete,   // a complete or settled compile that waits for its pass
    Build,      // a build
    Background, // settling and converting the document ahead
};

// The work in progress: which, since when, and whether its request waited
// behind a learn (the first pages the editor sees after a learn are not
// given up lightly).
struct Working {
    Work work = Work::Background;
    ScheduleClock::time_point started{};
    bool behind_learn = false;
};

// How long requests wait behind work that could be interrupted.
struct Patience {
    // A request held behind a learn whose work stands still. A learn that
    // goes on reading its document or converting its pages is not given up
    // for it (a long document is learned however long it takes); the
    // requests behind it are answered without it once they have waited
    // this long.
    ScheduleClock::duration learn = std::chrono::seconds(10);
    // A newer request behind a keystroke still typesetting.
    ScheduleClock::duration keystroke = std::chrono::seconds(1);
};

// The patiences as `serve` runs with them: the defaults, or seconds (a
// decimal number above 0, at most a day) from SWIFTLEAF_LEARN_PATIENCE and
// SWIFTLEAF_KEYSTROKE_PATIENCE. A value that is not taken leaves the
// default and adds a line to `complaints` naming the variable.
Patience patience_from_environment(std::vector<std::string>* complaints = nullptr);

struct Scheduling {
    // The requests held (taken, not yet served), in order: their number,
    // the first and the last, whether a build is among them, and whether
    // one that is not a stop waits behind the first.
    std::size_t held = 0;
    std::optional<Waiting> first_held, last_held;
    bool build_held = false;
    bool overtaker_held = false;
    // Requests read by the reader and not yet taken.
    bool queued = false;
    bool input_ended = false;
    // A learn waits for its text to settle, and when its work last moved
    // forward (TeX read some of the document it had not read in its pass,
    // or the converter converted a page; at first, when it was served).
    bool learn_waiting = false;
    ScheduleClock::time_point learn_moved{};
    // A request behind the waiting learn was answered without it: from then
    // on the learn is given up once it stands still for its patience,
    // whether or not a request waits.
    bool learn_overtaken = false;
    // Work left for the idle steps.
    bool build_running = false;
    bool complete_waiting = false;
    bool document_unsettled = false;
    ScheduleClock::time_point now{};
    Patience patience;
};

enum class ReadAction {
#define READ_ACTION(name) name,
#include "swiftleaf/service/serve_actions.def"
};
enum class WorkAction {
#define WORK_ACTION(name) name,
#include "swiftleaf/service/serve_actions.def"
};
enum class StepAction {
#define STEP_ACTION(name) name,
#include "swiftleaf/service/serve_actions.def"
};

const char* action_name(ReadAction a);
const char* action_name(WorkAction a);
const char* action_name(StepAction a);

// What becomes of `read`, just taken off the queue.
ReadAction decide_read(const Scheduling& s, const Waiting& read);
// Whether the work in progress goes on.
WorkAction decide_work(const Scheduling& s, const Working& w);
// The next step of the main loop.
StepAction decide_step(const Scheduling& s);

} // namespace swiftleaf::serve
