// The scheduler of `swiftleaf serve`: what the main thread does next, as
// one pure function of everything it decides on (the requests held in
// order, the work in progress and its kind, a learn waiting for its text
// to settle, whether the input has ended, the request just read and the
// time). The server only carries the action out; every ordering rule of
// the server is a case of `decide`, and every piece of engine work stops
// on the same test (`decide` asked about that work).
//
// Typical use, in the main thread:
//     Scheduling s = state_now();          // the server's summary
//     s.just_read = waiting_of(request);   // or s.work = Work::Keystroke ...
//     switch (decide(s)) { ... }
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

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
// was taken off the queue.
struct Waiting {
    Ask ask = Ask::Other;
    std::string main;
    ScheduleClock::time_point taken{};
};

// The work whose stop test asks `decide`.
enum class Work {
    None,       // between steps: `decide` chooses the next one
    Learn,      // settling a waiting learn's text
    Keystroke,  // typesetting up to a keystroke's page
    Complete,   // a complete or settled compile that waits for its pass
    Build,      // a build
    Background, // settling and converting the document ahead
};

// How long requests wait behind work that could be interrupted.
struct Patience {
    // A request held behind a learn, counted from when it was taken,
    // whatever the learn does meanwhile (it may ship pages for ever).
    ScheduleClock::duration learn = std::chrono::seconds(10);
    // A newer request behind a keystroke still typesetting.
    ScheduleClock::duration keystroke = std::chrono::seconds(1);
};

// The patiences as `serve` runs with them: the defaults, or seconds (a
// decimal number) from SWIFTLEAF_LEARN_PATIENCE and
// SWIFTLEAF_KEYSTROKE_PATIENCE.
Patience patience_from_environment();

struct Scheduling {
    // The requests held (taken, not yet served), in order: their number,
    // the first and the last, and whether a build is among them.
    std::size_t held = 0;
    std::optional<Waiting> first_held, last_held;
    bool build_held = false;
    // Requests read by the reader and not yet taken.
    bool queued = false;
    bool input_ended = false;
    // A learn waits for its text to settle.
    bool learn_waiting = false;
    // Work left for the idle steps.
    bool build_running = false;
    bool complete_waiting = false;
    bool document_unsettled = false;
    // The request just taken off the queue, if `decide` is asked about it.
    std::optional<Waiting> just_read;
    // The work in progress, if `decide` is asked whether it stops: since
    // when, and whether its request waited behind a learn (the first
    // pages the editor sees after a learn are not given up lightly).
    Work work = Work::None;
    ScheduleClock::time_point work_started{};
    bool work_behind_learn = false;
    ScheduleClock::time_point now{};
    Patience patience;
};

enum class Action {
    // About a request just read:
    Hold,             // it waits its turn at the end of the held requests
    Merge,            // it replaces the last held keystroke, which is answered with its reply
    StopBuild,        // a stop: the running build ends now (refused); nothing is held
    StopBuildAndHold, // a stop behind a waiting learn: as StopBuild, and it waits its turn
    OvertakeLearn,    // a newer learn: the waiting one is refused, then this one is held
    // About the work in progress:
    GoOn,
    Interrupt,
    // Between steps:
    End,             // the input ended: nothing more is answered
    RefuseLearn,     // the waiting learn has kept the first held request waiting its patience
    RefuseComplete,  // the waiting complete compile is overtaken by the first held request (not a stop)
    RefuseHeld,      // the first held request, a complete compile with another behind it, is refused unstarted
    ServeHeld,       // the first held request is served now
    SettleLearn,     // a step of the waiting learn
    AdvanceBuild,    // a step of the build
    AdvanceComplete, // a step of the waiting complete compile
    AdvanceDocument, // a step of background settling and converting
    WaitForRequest,  // nothing to do until the next request
};

const char* action_name(Action a);

// The next action: about `just_read` when set, else about `work` when set,
// else the next step of the main loop.
Action decide(const Scheduling& s);

} // namespace swiftleaf::serve
