// The scheduler of `swiftleaf serve` as one table: each row is a state of
// the server and the action it must lead to. The rows are the ordering
// rules the README gives editor authors, in its order.
#include "swiftleaf/serve_schedule.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using namespace swiftleaf::serve;
using namespace std::chrono_literals;

const ScheduleClock::time_point t0 = ScheduleClock::time_point{} + 1000s;

Waiting ask(Ask a, ScheduleClock::time_point taken = t0, std::string main = "/p/main.tex") {
    return {a, std::move(main), taken};
}

// A state with `n` held requests, `first` first and `last` last.
Scheduling holding(Waiting first, Waiting last, std::size_t n = 2) {
    Scheduling s;
    s.held = n;
    s.first_held = std::move(first);
    s.last_held = std::move(last);
    return s;
}

Scheduling holding(Waiting only) { return holding(only, only, 1); }

struct Row {
    const char* rule;
    Scheduling state;
    Action expected;
};

// Builders for the rows: each starts from a state and changes a little.
Scheduling with(Scheduling s, auto change) {
    change(s);
    return s;
}

TEST(ServeSchedule, every_rule_of_the_order_of_replies) {
    const Row rows[] = {
        // The end of the input.
        {"once the input has ended nothing more is done between steps",
         with(holding(ask(Ask::Keystroke)), [](Scheduling& s) { s.input_ended = s.learn_waiting = true; }),
         Action::End},
        {"once the input has ended any work stops at once, a learn's too",
         with(Scheduling{}, [](Scheduling& s) { s.input_ended = true, s.work = Work::Learn; }), Action::Interrupt},
        {"once the input has ended a keystroke stops without waiting its patience",
         with(Scheduling{}, [](Scheduling& s) { s.input_ended = true, s.work = Work::Keystroke; }), Action::Interrupt},

        // Requests read: every one is held in order, none is served before
        // those before it.
        {"a request read with nothing held is held, to be served next",
         with(Scheduling{}, [](Scheduling& s) { s.just_read = ask(Ask::Complete); }), Action::Hold},
        {"a learn behind a waiting learn overtakes it",
         with(holding(ask(Ask::Keystroke)),
              [](Scheduling& s) { s.learn_waiting = true, s.just_read = ask(Ask::Learn); }),
         Action::OvertakeLearn},
        {"a learn of another main file behind a waiting learn overtakes it too",
         with(Scheduling{},
              [](Scheduling& s) { s.learn_waiting = true, s.just_read = ask(Ask::Learn, t0, "/q/main.tex"); }),
         Action::OvertakeLearn},
        {"a compile of another main file does not overtake a waiting learn (it leaves the document alone)",
         with(Scheduling{},
              [](Scheduling& s) { s.learn_waiting = true, s.just_read = ask(Ask::Keystroke, t0, "/q/main.tex"); }),
         Action::Hold},
        {"a build behind a waiting learn waits its turn",
         with(holding(ask(Ask::Keystroke)),
              [](Scheduling& s) { s.learn_waiting = true, s.just_read = ask(Ask::Build); }),
         Action::Hold},
        {"a keystroke behind a held keystroke of the same main file replaces it (newest text wins)",
         with(holding(ask(Ask::Learn), ask(Ask::Keystroke)),
              [](Scheduling& s) { s.just_read = ask(Ask::Keystroke, t0, "/p//main.tex"); }),
         Action::Merge},
        {"keystrokes merge behind a waiting learn as anywhere",
         with(holding(ask(Ask::Keystroke)),
              [](Scheduling& s) { s.learn_waiting = true, s.just_read = ask(Ask::Keystroke); }),
         Action::Merge},
        {"a keystroke behind one of another main file is held",
         with(holding(ask(Ask::Keystroke, t0, "/q/main.tex")),
              [](Scheduling& s) { s.just_read = ask(Ask::Keystroke); }),
         Action::Hold},
        {"a keystroke behind a held settled compile is held: the compile is overtaken when served",
         with(holding(ask(Ask::Settled)), [](Scheduling& s) { s.just_read = ask(Ask::Keystroke); }), Action::Hold},
        {"a settled compile behind a keystroke is held, never merged",
         with(holding(ask(Ask::Keystroke)), [](Scheduling& s) { s.just_read = ask(Ask::Settled); }), Action::Hold},
        {"a stop ends the running build at once",
         with(Scheduling{}, [](Scheduling& s) { s.build_running = true, s.just_read = ask(Ask::Stop); }),
         Action::StopBuild},
        {"a stop behind a held build waits its turn and stops that build",
         with(holding(ask(Ask::Build)),
              [](Scheduling& s) { s.build_held = s.build_running = true, s.just_read = ask(Ask::Stop); }),
         Action::Hold},
        {"a stop behind a waiting learn ends the build and waits, so that the learn's patience runs for it",
         with(Scheduling{}, [](Scheduling& s) { s.learn_waiting = true, s.just_read = ask(Ask::Stop); }),
         Action::StopBuildAndHold},
        {"a stop behind a held learn ends the build and waits, for the learn's patience once it waits",
         with(holding(ask(Ask::Learn)), [](Scheduling& s) { s.just_read = ask(Ask::Stop); }), Action::StopBuildAndHold},

        // The stop test of the waiting learn.
        {"a learn stops for a request read, which is taken (and held)",
         with(Scheduling{}, [](Scheduling& s) { s.learn_waiting = s.queued = true, s.work = Work::Learn; }),
         Action::Interrupt},
        {"a learn goes on while the first held request has waited less than its patience",
         with(holding(ask(Ask::Keystroke, t0)),
              [](Scheduling& s) { s.learn_waiting = true, s.work = Work::Learn, s.now = t0 + 9s; }),
         Action::GoOn},
        {"a learn stops once the first held request has waited its patience, whatever it ships",
         with(holding(ask(Ask::Keystroke, t0)),
              [](Scheduling& s) { s.learn_waiting = true, s.work = Work::Learn, s.now = t0 + 11s; }),
         Action::Interrupt},
        {"a learn with nothing held goes on for as long as it takes",
         with(Scheduling{}, [](Scheduling& s) { s.learn_waiting = true, s.work = Work::Learn, s.now = t0 + 3600s; }),
         Action::GoOn},

        // The stop test of a keystroke.
        {"a keystroke goes on however long while nothing waits",
         with(Scheduling{}, [](Scheduling& s) { s.work = Work::Keystroke, s.work_started = t0, s.now = t0 + 60s; }),
         Action::GoOn},
        {"a keystroke goes on within its patience though a request waits",
         with(
             Scheduling{},
             [](Scheduling& s) { s.queued = true, s.work = Work::Keystroke, s.work_started = t0, s.now = t0 + 900ms; }),
         Action::GoOn},
        {"a keystroke stops past its patience when a request is read",
         with(Scheduling{},
              [](Scheduling& s) {
                  s.queued = true, s.work = Work::Keystroke, s.work_started = t0, s.now = t0 + 1100ms;
              }),
         Action::Interrupt},
        {"a keystroke stops past its patience when a request is held, as when one is read",
         with(holding(ask(Ask::Build)),
              [](Scheduling& s) { s.work = Work::Keystroke, s.work_started = t0, s.now = t0 + 1100ms; }),
         Action::Interrupt},
        {"a keystroke that waited behind a learn has the learn's patience",
         with(holding(ask(Ask::Build)),
              [](Scheduling& s) {
                  s.work = Work::Keystroke, s.work_behind_learn = true, s.work_started = t0, s.now = t0 + 9s;
              }),
         Action::GoOn},
        {"a keystroke that waited behind a learn stops past the learn's patience",
         with(holding(ask(Ask::Build)),
              [](Scheduling& s) {
                  s.work = Work::Keystroke, s.work_behind_learn = true, s.work_started = t0, s.now = t0 + 11s;
              }),
         Action::Interrupt},

        // The stop test of all other work: any request, held or read.
        {"a complete compile stops for a held request (a keystroke behind a settled compile)",
         with(holding(ask(Ask::Keystroke)), [](Scheduling& s) { s.work = Work::Complete; }), Action::Interrupt},
        {"a complete compile stops for a request read",
         with(Scheduling{}, [](Scheduling& s) { s.queued = true, s.work = Work::Complete; }), Action::Interrupt},
        {"a complete compile goes on while nothing waits",
         with(Scheduling{}, [](Scheduling& s) { s.work = Work::Complete, s.now = t0 + 600s; }), Action::GoOn},
        {"a build yields to a held request",
         with(holding(ask(Ask::Keystroke)), [](Scheduling& s) { s.work = Work::Build; }), Action::Interrupt},
        {"background settling yields to a request read",
         with(Scheduling{}, [](Scheduling& s) { s.queued = true, s.work = Work::Background; }), Action::Interrupt},
        {"background settling goes on while nothing waits",
         with(Scheduling{}, [](Scheduling& s) { s.work = Work::Background; }), Action::GoOn},

        // Between steps.
        {"a waiting learn goes first, before the build and the held requests",
         with(holding(ask(Ask::Keystroke, t0)),
              [](Scheduling& s) { s.learn_waiting = s.build_running = true, s.now = t0 + 1s; }),
         Action::SettleLearn},
        {"a waiting learn is refused once the first held request has waited its patience",
         with(holding(ask(Ask::Stop, t0), ask(Ask::Keystroke, t0 + 10s)),
              [](Scheduling& s) { s.learn_waiting = true, s.now = t0 + 10s + 1ms; }),
         Action::RefuseLearn},
        {"a held complete compile with a request behind it is refused unstarted, as it would be at once",
         with(holding(ask(Ask::Settled), ask(Ask::Keystroke)), [](Scheduling&) {}), Action::RefuseHeld},
        {"a held complete compile with nothing behind it is served",
         with(holding(ask(Ask::Complete)), [](Scheduling&) {}), Action::ServeHeld},
        {"a waiting complete compile is refused before the held request that overtakes it is served",
         with(holding(ask(Ask::Keystroke)), [](Scheduling& s) { s.complete_waiting = true; }), Action::RefuseComplete},
        {"a waiting complete compile is refused before a held settled compile refused unstarted for the build "
         "behind it",
         with(holding(ask(Ask::Settled), ask(Ask::Build)), [](Scheduling& s) { s.complete_waiting = true; }),
         Action::RefuseComplete},
        {"a held stop overtakes nothing but a build: it is served while the complete compile waits on",
         with(holding(ask(Ask::Stop), ask(Ask::Keystroke)), [](Scheduling& s) { s.complete_waiting = true; }),
         Action::ServeHeld},
        {"held requests are served in order before any idle work",
         with(holding(ask(Ask::Build)), [](Scheduling& s) { s.build_running = s.document_unsettled = true; }),
         Action::ServeHeld},
        {"a running build goes before a waiting complete compile",
         with(Scheduling{}, [](Scheduling& s) { s.build_running = s.complete_waiting = true; }), Action::AdvanceBuild},
        {"a waiting complete compile goes before settling the document",
         with(Scheduling{}, [](Scheduling& s) { s.complete_waiting = s.document_unsettled = true; }),
         Action::AdvanceComplete},
        {"an unsettled document is settled and converted ahead",
         with(Scheduling{}, [](Scheduling& s) { s.document_unsettled = true; }), Action::AdvanceDocument},
        {"with nothing to do the server waits for the next request", Scheduling{}, Action::WaitForRequest},
    };
    for (const Row& row : rows) {
        Scheduling s = row.state;
        if (s.now == ScheduleClock::time_point{}) s.now = t0;
        EXPECT_EQ(action_name(decide(s)), std::string(action_name(row.expected))) << row.rule;
    }
}

TEST(ServeSchedule, patiences_are_read_from_the_environment) {
    const struct {
        const char* learn;
        const char* keystroke;
        ScheduleClock::duration learn_patience, keystroke_patience;
    } cases[] = {
        {nullptr, nullptr, 10s, 1s}, {"0.25", "0.05", 250ms, 50ms}, {"3", "", 3s, 1s},
        {"x", "-1", 10s, 1s},        {"0", "1e9", 10s, 1s},         {"2s", "nan", 10s, 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.learn ? c.learn : "unset") + " " + (c.keystroke ? c.keystroke : "unset"));
        if (c.learn) ::setenv("SWIFTLEAF_LEARN_PATIENCE", c.learn, 1);
        else ::unsetenv("SWIFTLEAF_LEARN_PATIENCE");
        if (c.keystroke) ::setenv("SWIFTLEAF_KEYSTROKE_PATIENCE", c.keystroke, 1);
        else ::unsetenv("SWIFTLEAF_KEYSTROKE_PATIENCE");
        Patience p = patience_from_environment();
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(p.learn), c.learn_patience);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(p.keystroke), c.keystroke_patience);
    }
    ::unsetenv("SWIFTLEAF_LEARN_PATIENCE");
    ::unsetenv("SWIFTLEAF_KEYSTROKE_PATIENCE");
}

} // namespace
