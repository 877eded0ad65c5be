// The scheduler of `swiftleaf serve` as one table: each row is a state of
// the server and the action it must lead to. The rows are the ordering
// rules the README gives editor authors, in its order.
#include "swiftleaf/service/serve_schedule.hpp"

#include "swiftleaf/live/patience.hpp"
#include "swiftleaf/live/live.hpp"
#include "swiftleaf/live/pass_output.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace swiftleaf::serve;
using namespace std::chrono_literals;

// A point well after the clock's zero, because the table's loop reads a zero `now` as "not set"
// and puts t0 there. The 1000 s below it also leave room for times before t0, such as the `t0 -
// 1s` one row uses for a learn that moved before the request came.
const ScheduleClock::time_point t0 = ScheduleClock::time_point{} + 1000s;

// Makes one request as the server would hold it. The parameters come in another order than the
// fields they fill: `taken` stands before `main` here and after it in the result, so a row that
// names another main file has to give the time as well.
Waiting ask(Ask a, ScheduleClock::time_point taken = t0, std::string main = "/p/main.tex") {
    return {a, std::move(main), taken};
}

// A state of the server and the question asked in it: about a request just
// read, about the work in progress, or (neither) the next step.
struct Question : Scheduling {
    // Looked at first by `answer`: when it is set, the question is what to do with this request,
    // and `work` is not looked at even if it is set too.
    std::optional<Waiting> just_read;
    // Set in the rows that ask whether the work in progress goes on or is interrupted. With this
    // and `just_read` both empty the question becomes the next step.
    std::optional<Work> work;
    // Left alone this is the clock's zero, so with `now` at t0 the work would count as 1000 s old.
    // Rows that test a keystroke's patience against a waiting request therefore set both this and
    // `now`.
    ScheduleClock::time_point work_started{};
    // Gives a keystroke the learn's patience instead of its own. The rows show the difference: a
    // keystroke with a request waiting is interrupted after 1100 ms without this flag, and goes on
    // after 9 s with it.
    bool work_behind_learn = false;
};

// A state holding `list`, in order, summed up as the server sums it up.
Question holding(std::vector<Waiting> list) {
    // The result has neither `just_read` nor `work` set, so unless a row adds one, it asks for the
    // next step. All fields not summed up here keep their defaults.
    Question s;
    // Counts every request, stops included, unlike `overtaker_held` below, which leaves them out.
    s.held = list.size();
    // An empty list has no front or back to read, so the two requests stay unset then. With a
    // single request both are that same one.
    if (!list.empty()) {
        s.first_held = list.front();
        s.last_held = list.back();
    }
    // The flags are gathered with |=, so a later request never clears what an earlier one set.
    // They start from the defaults of a fresh Question.
    for (std::size_t i = 0; i < list.size(); i++) {
        // The first request counts here as well: a build alone in the list sets the flag, which it
        // would not do for `overtaker_held`.
        s.build_held |= list[i].ask == Ask::Build;
        // Asks whether something behind the first request overtakes it, so index 0 is left out and
        // a stop does not count. Complete, Keystroke, Stop gives true from index 1, and the stop
        // after it changes nothing; Settled, Stop gives false, so that settled compile is served
        // and not refused.
        s.overtaker_held |= i > 0 && list[i].ask != Ask::Stop;
    }
    return s;
}

// The vector is named in full so that the call goes to the overload above, which does the summing
// up, and not back to this one.
Question holding(Waiting only) { return holding(std::vector<Waiting>{std::move(only)}); }
// The first argument is the one served next and the second is the newest, which is what a
// keystroke just read is compared with for a merge. Three or more requests go through the vector
// overload directly, with a braced list.
Question holding(Waiting first, Waiting last) { return holding(std::vector<Waiting>{std::move(first), std::move(last)}); }

// The answer to the question, by name.
std::string answer(const Question& q) {
    // The order of these tests decides which of the three functions is asked: a request just read
    // wins over work in progress, and the next step is asked for only when neither is set. A row
    // that sets both would never reach its work.
    if (q.just_read) return action_name(decide_read(q, *q.just_read));
    // The three values go in by position, so they must stay in the order kind of work, start,
    // waited behind a learn.
    if (q.work) return action_name(decide_work(q, {*q.work, q.work_started, q.work_behind_learn}));
    // The three decisions have action types of their own; turning each into its name lets one
    // table hold and compare them all.
    return action_name(decide_step(q));
}

// One rule of the table. The expected action is kept as a name because it may be a ReadAction, a
// WorkAction or a StepAction, depending on the question the state asks.
struct Row {
    // Printed when the row fails, and the only thing that tells one row from another there, so
    // each rule needs words of its own.
    const char* rule;
    // Must ask the question that `expected` answers: a row expecting a WorkAction has to set
    // `work` and leave `just_read` empty, or another decision is asked and the names cannot be
    // relied on to match.
    Question state;
    const char* expected;
};

// Builders for the rows: each starts from a state and changes a little.
Question with(Question s, auto change) {
    // The state came in by value, so the change touches this copy alone. The callable has to take
    // its argument by reference, as the rows' lambdas do; one taking it by value would change a
    // second copy and the row would silently test the unchanged state.
    change(s);
    return s;
}

// Pins the order of replies without a server, a compile or any real waiting: time is a field of
// the state, so a row can stand at 3600 s at no cost. Rows near a limit come in pairs, one on each
// side, and rest on patiences of 10 s for a learn and 1 s for a keystroke. A changed rule should
// show as the rows that name it.
TEST(ServeSchedule, every_rule_of_the_order_of_replies) {
    const Row rows[] = {
        // The end of the input.
        {"once the input has ended nothing more is done between steps",
         with(holding(ask(Ask::Keystroke)), [](Question& s) { s.input_ended = s.learn_waiting = true; }),
         action_name(StepAction::End)},
        {"once the input has ended any work stops at once, a learn's too",
         with(Question{}, [](Question& s) { s.input_ended = true, s.work = Work::Learn; }), action_name(WorkAction::Interrupt)},
        {"once the input has ended a keystroke stops without waiting its patience",
         with(Question{}, [](Question& s) { s.input_ended = true, s.work = Work::Keystroke; }), action_name(WorkAction::Interrupt)},

        // Requests read: every one is held in order, none is served before
        // those before it.
        {"a request read with nothing held is held, to be served next",
         with(Question{}, [](Question& s) { s.just_read = ask(Ask::Complete); }), action_name(ReadAction::Hold)},
        {"a learn behind a waiting learn overtakes it",
         with(holding(ask(Ask::Keystroke)),
              [](Question& s) { s.learn_waiting = true, s.just_read = ask(Ask::Learn); }),
         action_name(ReadAction::OvertakeLearn)},
        {"a learn of another main file behind a waiting learn overtakes it too",
         with(Question{},
              [](Question& s) { s.learn_waiting = true, s.just_read = ask(Ask::Learn, t0, "/q/main.tex"); }),
         action_name(ReadAction::OvertakeLearn)},
        {"a compile of another main file does not overtake a waiting learn (it leaves the document alone)",
         with(Question{},
              [](Question& s) { s.learn_waiting = true, s.just_read = ask(Ask::Keystroke, t0, "/q/main.tex"); }),
         action_name(ReadAction::Hold)},
        {"a build behind a waiting learn waits its turn",
         with(holding(ask(Ask::Keystroke)),
              [](Question& s) { s.learn_waiting = true, s.just_read = ask(Ask::Build); }),
         action_name(ReadAction::Hold)},
        {"a keystroke behind a held keystroke of the same main file replaces it (newest text wins)",
         with(holding(ask(Ask::Learn), ask(Ask::Keystroke)),
              [](Question& s) { s.just_read = ask(Ask::Keystroke, t0, "/p//main.tex"); }),
         action_name(ReadAction::Merge)},
        {"keystrokes merge behind a waiting learn as anywhere",
         with(holding(ask(Ask::Keystroke)),
              [](Question& s) { s.learn_waiting = true, s.just_read = ask(Ask::Keystroke); }),
         action_name(ReadAction::Merge)},
        {"a keystroke behind one of another main file is held",
         with(holding(ask(Ask::Keystroke, t0, "/q/main.tex")),
              [](Question& s) { s.just_read = ask(Ask::Keystroke); }),
         action_name(ReadAction::Hold)},
        {"a keystroke behind a held settled compile is held: the compile is overtaken when served",
         with(holding(ask(Ask::Settled)), [](Question& s) { s.just_read = ask(Ask::Keystroke); }), action_name(ReadAction::Hold)},
        {"a settled compile behind a keystroke is held, never merged",
         with(holding(ask(Ask::Keystroke)), [](Question& s) { s.just_read = ask(Ask::Settled); }), action_name(ReadAction::Hold)},
        {"a stop ends the running build at once",
         with(Question{}, [](Question& s) { s.build_running = true, s.just_read = ask(Ask::Stop); }),
         action_name(ReadAction::StopBuild)},
        {"a stop behind a held build waits its turn and stops that build",
         with(holding(ask(Ask::Build)),
              [](Question& s) { s.build_held = s.build_running = true, s.just_read = ask(Ask::Stop); }),
         action_name(ReadAction::Hold)},
        {"a stop behind a waiting learn ends the build and waits, so that the learn's patience runs for it",
         with(Question{}, [](Question& s) { s.learn_waiting = true, s.just_read = ask(Ask::Stop); }),
         action_name(ReadAction::StopBuildAndHold)},
        {"a stop behind a held learn ends the build and waits, for the learn's patience once it waits",
         with(holding(ask(Ask::Learn)), [](Question& s) { s.just_read = ask(Ask::Stop); }), action_name(ReadAction::StopBuildAndHold)},

        // The stop test of the waiting learn.
        {"a learn stops for a request read, which is taken (and held)",
         with(Question{}, [](Question& s) { s.learn_waiting = s.queued = true, s.work = Work::Learn; }),
         action_name(WorkAction::Interrupt)},
        {"a learn goes on while the first held request has waited less than its patience",
         with(holding(ask(Ask::Keystroke, t0)),
              [](Question& s) { s.learn_waiting = true, s.work = Work::Learn, s.now = t0 + 9s; }),
         action_name(WorkAction::GoOn)},
        {"a learn stops once the first held request has waited its patience, whatever it ships",
         with(holding(ask(Ask::Keystroke, t0)),
              [](Question& s) { s.learn_waiting = true, s.work = Work::Learn, s.now = t0 + 11s; }),
         action_name(WorkAction::Interrupt)},
        {"a learn that a request was answered without stops once it stood still its patience",
         with(Question{},
              [](Question& s) {
                  // Nothing is held, so there is no waiting request to count from; the time runs
                  // from the learn's last move instead. That was at t0, and 10 s + 1 ms later the
                  // 10 s are over. Without `learn_overtaken` a learn with nothing held goes on
                  // even after 3600 s, as the next row shows.
                  s.learn_waiting = s.learn_overtaken = true, s.work = Work::Learn, s.learn_moved = t0,
                  s.now = t0 + 10s + 1ms;
              }),
         action_name(WorkAction::Interrupt)},
        {"a learn with nothing held goes on for as long as it takes",
         with(Question{}, [](Question& s) { s.learn_waiting = true, s.work = Work::Learn, s.now = t0 + 3600s; }),
         action_name(WorkAction::GoOn)},

        // The stop test of a keystroke.
        {"a keystroke goes on however long while nothing waits",
         with(Question{}, [](Question& s) { s.work = Work::Keystroke, s.work_started = t0, s.now = t0 + 60s; }),
         action_name(WorkAction::GoOn)},
        {"a keystroke goes on within its patience though a request waits",
         with(
             Question{},
             [](Question& s) { s.queued = true, s.work = Work::Keystroke, s.work_started = t0, s.now = t0 + 900ms; }),
         action_name(WorkAction::GoOn)},
        {"a keystroke stops past its patience when a request is read",
         with(Question{},
              [](Question& s) {
                  // Both conditions are needed to interrupt: 1100 ms is past the 1 s patience, and
                  // `queued` says that a request waits. The row before has the request but only
                  // 900 ms, and the one before that has 60 s but no request; both go on.
                  s.queued = true, s.work = Work::Keystroke, s.work_started = t0, s.now = t0 + 1100ms;
              }),
         action_name(WorkAction::Interrupt)},
        {"a keystroke stops past its patience when a request is held, as when one is read",
         with(holding(ask(Ask::Build)),
              [](Question& s) { s.work = Work::Keystroke, s.work_started = t0, s.now = t0 + 1100ms; }),
         action_name(WorkAction::Interrupt)},
        {"a keystroke that waited behind a learn has the learn's patience",
         with(holding(ask(Ask::Build)),
              [](Question& s) {
                  // With a build held, 9 s would be far past a keystroke's own 1 s, so only the
                  // learn's 10 s can explain that it goes on.
                  s.work = Work::Keystroke, s.work_behind_learn = true, s.work_started = t0, s.now = t0 + 9s;
              }),
         action_name(WorkAction::GoOn)},
        {"a keystroke that waited behind a learn stops past the learn's patience",
         with(holding(ask(Ask::Build)),
              [](Question& s) {
                  // The same state 2 s later: 11 s is past the learn's 10 s too, so the longer
                  // patience is still a limit and not a licence to run on.
                  s.work = Work::Keystroke, s.work_behind_learn = true, s.work_started = t0, s.now = t0 + 11s;
              }),
         action_name(WorkAction::Interrupt)},

        // The stop test of all other work: any request, held or read.
        {"a complete compile stops for a held request (a keystroke behind a settled compile)",
         with(holding(ask(Ask::Keystroke)), [](Question& s) { s.work = Work::Complete; }), action_name(WorkAction::Interrupt)},
        {"a complete compile stops for a request read",
         with(Question{}, [](Question& s) { s.queued = true, s.work = Work::Complete; }), action_name(WorkAction::Interrupt)},
        {"a complete compile goes on while nothing waits",
         with(Question{}, [](Question& s) { s.work = Work::Complete, s.now = t0 + 600s; }), action_name(WorkAction::GoOn)},
        {"a build yields to a held request",
         with(holding(ask(Ask::Keystroke)), [](Question& s) { s.work = Work::Build; }), action_name(WorkAction::Interrupt)},
        {"background settling yields to a request read",
         with(Question{}, [](Question& s) { s.queued = true, s.work = Work::Background; }), action_name(WorkAction::Interrupt)},
        {"background settling goes on while nothing waits",
         with(Question{}, [](Question& s) { s.work = Work::Background; }), action_name(WorkAction::GoOn)},

        // Between steps.
        {"a waiting learn goes first, before the build and the held requests",
         with(holding(ask(Ask::Keystroke, t0)),
              [](Question& s) { s.learn_waiting = s.build_running = true, s.now = t0 + 1s; }),
         action_name(StepAction::SettleLearn)},
        {"a waiting learn is refused once the first held request has waited its patience",
         with(holding(ask(Ask::Stop, t0), ask(Ask::Keystroke, t0 + 10s)),
              [](Question& s) { s.learn_waiting = true, s.now = t0 + 10s + 1ms; }),
         action_name(StepAction::RefuseLearn)},
        {"a learn that moved on before the request came and stood still since is refused at its patience",
         with(holding(ask(Ask::Keystroke, t0)),
              [](Question& s) { s.learn_waiting = true, s.learn_moved = t0 - 1s, s.now = t0 + 10s + 1ms; }),
         action_name(StepAction::RefuseLearn)},
        {"a learn that moves on (a long document) is not refused: the keystroke that waited its patience is "
         "refused unstarted",
         with(holding(ask(Ask::Keystroke, t0)),
              [](Question& s) { s.learn_waiting = true, s.learn_moved = t0 + 10s, s.now = t0 + 10s + 1ms; }),
         action_name(StepAction::RefuseHeld)},
        {"a learn that moved on since the request came has its patience counted from then",
         with(holding(ask(Ask::Settled, t0)),
              [](Question& s) { s.learn_waiting = true, s.learn_moved = t0 + 2s, s.now = t0 + 12s - 1ms; }),
         action_name(StepAction::RefuseHeld)},
        {"... and is refused once it stood still that long",
         with(holding(ask(Ask::Keystroke, t0)),
              [](Question& s) { s.learn_waiting = true, s.learn_moved = t0 + 2s, s.now = t0 + 12s + 1ms; }),
         action_name(StepAction::RefuseLearn)},
        {"a build that waited its patience behind a learn that moves on is started; the learn goes on first",
         with(holding(ask(Ask::Build, t0), ask(Ask::Keystroke, t0 + 1s)),
              [](Question& s) { s.learn_waiting = true, s.learn_moved = t0 + 10s, s.now = t0 + 10s + 1ms; }),
         action_name(StepAction::ServeHeld)},
        {"a newer learn next in line overtakes the waiting learn at once, moving on or not",
         with(holding(ask(Ask::Learn, t0)),
              [](Question& s) { s.learn_waiting = true, s.learn_moved = t0 + 1s, s.now = t0 + 1s; }),
         action_name(StepAction::RefuseLearn)},
        {"a stop that waited its patience behind a learn that moves on is carried out",
         with(holding(ask(Ask::Stop, t0)),
              [](Question& s) { s.learn_waiting = true, s.learn_moved = t0 + 10s, s.now = t0 + 10s + 1ms; }),
         action_name(StepAction::ServeHeld)},
        {"a learn that a request was answered without is refused once it stood still its patience, nothing held",
         with(Question{},
              [](Question& s) {
                  // The state of the earlier stop test, but with no `work` set, so the next step
                  // is asked for. The two decisions have to agree: work interrupted for this
                  // reason and then settled again at the next step would never end.
                  s.learn_waiting = s.learn_overtaken = true, s.learn_moved = t0, s.now = t0 + 10s + 1ms;
              }),
         action_name(StepAction::RefuseLearn)},
        {"a learn that a request was answered without goes on while it moves",
         with(Question{},
              [](Question& s) {
                  // 2 ms earlier than the row before, with all else equal. The pair puts the limit
                  // within a millisecond of 10 s on either side; what happens at exactly 10 s is
                  // not fixed by the table.
                  s.learn_waiting = s.learn_overtaken = true, s.learn_moved = t0, s.now = t0 + 10s - 1ms;
              }),
         action_name(StepAction::SettleLearn)},
        {"a learn that moves on goes on while the first held request is within its patience",
         with(holding(ask(Ask::Keystroke, t0)),
              [](Question& s) { s.learn_waiting = true, s.learn_moved = t0 + 9s, s.now = t0 + 10s - 1ms; }),
         action_name(StepAction::SettleLearn)},
        {"a held settled compile with a request behind it is refused unstarted, as it would be at once",
         with(holding(ask(Ask::Settled), ask(Ask::Keystroke)), [](Question&) {}), action_name(StepAction::RefuseHeld)},
        {"a held complete compile with a request behind it is refused unstarted too",
         with(holding(ask(Ask::Complete), ask(Ask::Build)), [](Question&) {}), action_name(StepAction::RefuseHeld)},
        {"a held complete compile with nothing behind it is served",
         with(holding(ask(Ask::Complete)), [](Question&) {}), action_name(StepAction::ServeHeld)},
        {"a held settled compile with only a stop behind it is served: a stop overtakes nothing but a build",
         with(holding(ask(Ask::Settled), ask(Ask::Stop)), [](Question&) {}), action_name(StepAction::ServeHeld)},
        {"a held complete compile with a keystroke behind it, then a stop, is refused unstarted",
         with(holding({ask(Ask::Complete), ask(Ask::Keystroke), ask(Ask::Stop)}), [](Question&) {}),
         action_name(StepAction::RefuseHeld)},
        {"a held keystroke with a request behind it is served",
         with(holding(ask(Ask::Keystroke), ask(Ask::Complete)), [](Question&) {}), action_name(StepAction::ServeHeld)},
        {"a waiting complete compile is refused before the held request that overtakes it is served",
         with(holding(ask(Ask::Keystroke)), [](Question& s) { s.complete_waiting = true; }), action_name(StepAction::RefuseComplete)},
        {"a waiting complete compile is refused before a held settled compile refused unstarted for the build "
         "behind it",
         with(holding(ask(Ask::Settled), ask(Ask::Build)), [](Question& s) { s.complete_waiting = true; }),
         action_name(StepAction::RefuseComplete)},
        {"a held stop overtakes nothing but a build: it is served while the complete compile waits on",
         with(holding(ask(Ask::Stop), ask(Ask::Keystroke)), [](Question& s) { s.complete_waiting = true; }),
         action_name(StepAction::ServeHeld)},
        {"held requests are served in order before any idle work",
         with(holding(ask(Ask::Build)), [](Question& s) { s.build_running = s.document_unsettled = true; }),
         action_name(StepAction::ServeHeld)},
        {"a running build goes before a waiting complete compile",
         with(Question{}, [](Question& s) { s.build_running = s.complete_waiting = true; }), action_name(StepAction::AdvanceBuild)},
        {"a waiting complete compile goes before settling the document",
         with(Question{}, [](Question& s) { s.complete_waiting = s.document_unsettled = true; }),
         action_name(StepAction::AdvanceComplete)},
        {"an unsettled document is settled and converted ahead",
         with(Question{}, [](Question& s) { s.document_unsettled = true; }), action_name(StepAction::AdvanceDocument)},
        {"with nothing to do the server waits for the next request", Question{}, action_name(StepAction::WaitForRequest)},
    };
    // Every row is checked even when one fails, since EXPECT_EQ does not leave the test. One run
    // thus shows all the rules a change has broken.
    for (const Row& row : rows) {
        // A copy, because the rows are const and `now` may have to be filled in.
        Question s = row.state;
        // Rows in which time plays no part leave `now` out and are asked at t0, the moment at
        // which `ask` takes requests by default, so what they hold has waited for 0 s. A row
        // cannot ask about the clock's zero itself.
        if (s.now == ScheduleClock::time_point{}) s.now = t0;
        // One side is a std::string, so the names are compared by their characters and not by
        // address.
        EXPECT_EQ(answer(s), row.expected) << row.rule;
    }
}

// A value that is not a patience is said on standard error, naming its
// variable, and the default is used.
TEST(ServeSchedule, patiences_are_read_from_the_environment) {
    // Each row sets both variables, so a bad value of one can be seen not to spoil the other: with
    // "4" and "0" the learn still gets its 4 s while the keystroke falls back to 1 s.
    const struct {
        // The text of the variable, or nullptr for a variable that is not set.
        const char* learn;
        const char* keystroke;
        // What must come out, given or default. Both ends of the range belong to it: 86400 and
        // 0.001 are taken, 86400.5 and 0.0009 are not.
        ScheduleClock::duration learn_patience, keystroke_patience;
        // The start of each complaint, as variable and value, in the order they are reported: the
        // learn's before the keystroke's. The value is repeated exactly, white space included.
        std::vector<std::string> refused; // the variables said not taken
    } cases[] = {
        {nullptr, nullptr, 10s, 1s, {}},
        {"0.25", "0.05", 250ms, 50ms, {}},
        {"3", "", 3s, 1s, {}},
        {"86400", "0.001", 86400s, 1ms, {}},
        {".5", "2.", 500ms, 2s, {}},
        // Only plain decimal seconds within the range: no exponent, no
        // hexadecimal, no white space, nothing that rounds to no wait.
        {"1e-300", "0x10", 10s, 1s, {"SWIFTLEAF_LEARN_PATIENCE=1e-300", "SWIFTLEAF_KEYSTROKE_PATIENCE=0x10"}},
        {" 3", "1e-3", 10s, 1s, {"SWIFTLEAF_LEARN_PATIENCE= 3", "SWIFTLEAF_KEYSTROKE_PATIENCE=1e-3"}},
        {"0.0009", "+1", 10s, 1s, {"SWIFTLEAF_LEARN_PATIENCE=0.0009", "SWIFTLEAF_KEYSTROKE_PATIENCE=+1"}},
        {"86400.5", "1.2.3", 10s, 1s, {"SWIFTLEAF_LEARN_PATIENCE=86400.5", "SWIFTLEAF_KEYSTROKE_PATIENCE=1.2.3"}},
        {".", "3 ", 10s, 1s, {"SWIFTLEAF_LEARN_PATIENCE=.", "SWIFTLEAF_KEYSTROKE_PATIENCE=3 "}},
        {"x", "-1", 10s, 1s, {"SWIFTLEAF_LEARN_PATIENCE=x", "SWIFTLEAF_KEYSTROKE_PATIENCE=-1"}},
        {"0", "1e9", 10s, 1s, {"SWIFTLEAF_LEARN_PATIENCE=0", "SWIFTLEAF_KEYSTROKE_PATIENCE=1e9"}},
        {"2s", "nan", 10s, 1s, {"SWIFTLEAF_LEARN_PATIENCE=2s", "SWIFTLEAF_KEYSTROKE_PATIENCE=nan"}},
        {"inf", "abc", 10s, 1s, {"SWIFTLEAF_LEARN_PATIENCE=inf", "SWIFTLEAF_KEYSTROKE_PATIENCE=abc"}},
        {"4", "0", 4s, 1s, {"SWIFTLEAF_KEYSTROKE_PATIENCE=0"}},
    };
    for (const auto& c : cases) {
        // Names the pair of values in every failure of this round. An unset variable needs a word
        // of its own, because a std::string cannot be made from a null pointer.
        SCOPED_TRACE(std::string(c.learn ? c.learn : "unset") + " " + (c.keystroke ? c.keystroke : "unset"));
        // The environment outlives the round, so each variable is either overwritten (the final 1)
        // or removed. Otherwise a row with nullptr would see the value of the row before it.
        if (c.learn) ::setenv("SWIFTLEAF_LEARN_PATIENCE", c.learn, 1);
        else ::unsetenv("SWIFTLEAF_LEARN_PATIENCE");
        if (c.keystroke) ::setenv("SWIFTLEAF_KEYSTROKE_PATIENCE", c.keystroke, 1);
        else ::unsetenv("SWIFTLEAF_KEYSTROKE_PATIENCE");
        // New in each round, so that the count below is that of this row alone.
        std::vector<std::string> complaints;
        Patience p = patience_from_environment(&complaints);
        // Compared in whole milliseconds, the finest step the table uses; the cast cuts off
        // anything smaller.
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(p.learn), c.learn_patience);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(p.keystroke), c.keystroke_patience);
        // Has to end the test on a mismatch, because the lines below index both lists by position
        // and would read past the end of the shorter one.
        ASSERT_EQ(complaints.size(), c.refused.size());
        // One row checks the whole sentence, with the range and the default used. Its learn value,
        // "inf", is refused too, which puts the keystroke's complaint at index 1. The std::string
        // is there to compare characters; two char pointers would compare addresses.
        if (c.keystroke && std::string(c.keystroke) == "abc") {
            EXPECT_EQ(complaints[1], "SWIFTLEAF_KEYSTROKE_PATIENCE=abc is not taken: it must be plain decimal seconds "
                                     "from 0.001 to 86400; using 1");
        }
        // The other rows check only the beginning, so the wording of the range is pinned in a
        // single place.
        for (std::size_t i = 0; i < complaints.size(); i++)
            EXPECT_TRUE(complaints[i].starts_with(c.refused[i] + " is not taken")) << complaints[i];
    }
    ::unsetenv("SWIFTLEAF_LEARN_PATIENCE");
    ::unsetenv("SWIFTLEAF_KEYSTROKE_PATIENCE");
}

// The live sessions' own settings are read and refused as the patiences
// are: a memory limit with a blank before it is no limit of 4 MiB.
TEST(ServeSchedule, the_live_settings_are_read_as_the_patiences_are) {
    // In each row either both values are taken or both are refused; the check of the first
    // complaint below relies on that.
    const struct {
        const char* memory;
        const char* wait;
        // In bytes, though the variable is in MiB: "4" gives 4 << 20, which is 4194304. A refused
        // value gives the default, not the nearest end of the range, though for "257" the two are
        // the same.
        std::size_t memory_bytes;
        std::chrono::milliseconds wait_ms;
        // How many of the two variables are refused. A row with a count above 0 needs `memory` to
        // be set and refused, since the check of the text builds a string from it and expects it
        // first.
        std::size_t complaints;
    } cases[] = {
        {nullptr, nullptr, swiftleaf::kMaxPassOutput, swiftleaf::live::kWaitLimit, 0},
        {"4", "2.5", std::size_t(4) << 20, std::chrono::milliseconds(2500), 0},
        {" 4", "1e3", swiftleaf::kMaxPassOutput, swiftleaf::live::kWaitLimit, 2},
        {"4 ", " 5", swiftleaf::kMaxPassOutput, swiftleaf::live::kWaitLimit, 2},
        {"257", "0", swiftleaf::kMaxPassOutput, swiftleaf::live::kWaitLimit, 2},
        {"+8", "-1", swiftleaf::kMaxPassOutput, swiftleaf::live::kWaitLimit, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.memory ? c.memory : "unset") + " " + (c.wait ? c.wait : "unset"));
        // Set or removed in every round, as the patiences are above, so that no value is carried
        // over from the row before.
        if (c.memory) ::setenv("SWIFTLEAF_PASS_MEMORY", c.memory, 1);
        else ::unsetenv("SWIFTLEAF_PASS_MEMORY");
        if (c.wait) ::setenv("SWIFTLEAF_WAIT_LIMIT", c.wait, 1);
        else ::unsetenv("SWIFTLEAF_WAIT_LIMIT");
        // Shared by both readers, which add to it. The memory limit is read first, so its
        // complaint is the one at index 0.
        std::vector<std::string> complaints;
        EXPECT_EQ(swiftleaf::pass_memory_limit(&complaints), c.memory_bytes);
        EXPECT_EQ(swiftleaf::live::wait_limit(&complaints), c.wait_ms);
        // Stops here on a wrong count, so that index 0 below is there to be read.
        ASSERT_EQ(complaints.size(), c.complaints);
        if (c.complaints) {
            // The value stands in the message as it was given, so the blank in " 4" or "4 " can be
            // seen by the user. The 256 at the end is the default in MiB.
            EXPECT_EQ(complaints[0], "SWIFTLEAF_PASS_MEMORY=" + std::string(c.memory) +
                                         " is not taken: it must be a whole number of MiB from 1 to 256; using 256");
        }
    }
    ::unsetenv("SWIFTLEAF_PASS_MEMORY");
    ::unsetenv("SWIFTLEAF_WAIT_LIMIT");
}

// A pause waits on the event that would stop it, asking the stop test only
// when that came or the time is up, never in a polling loop.
TEST(ServeSchedule, a_pause_waits_on_the_event_instead_of_polling) {
    // Count the calls of the two functions given to the stop test. A polling loop would show as
    // more than two questions or more than one wait.
    int asked = 0, waited = 0;
    bool event = false;
    // An hour ahead, so the pause cannot end by time during the test; only the event can end it.
    auto until = swiftleaf::StopTest::Clock::now() + 3600s;
    // Takes the question "stop now?" and the function that waits for the event or the given time.
    // Both capture by reference, so the test can reset the counters and the event between the two
    // pauses and go on using the same object.
    swiftleaf::StopTest stop(
        [&] {
            asked++;
            return event;
        },
        [&](swiftleaf::StopTest::Clock::time_point t) {
            // The wait gets the end of the whole pause, not a short slice of it, which is what
            // makes a single wait enough.
            EXPECT_EQ(t, until);
            waited++;
            // Set inside the wait, as if the event had ended it early. Nothing really sleeps, and
            // the next question is answered with yes.
            event = true; // a request came
        });
    // False means the pause was cut short. The steps are: ask (no), wait, during which the event
    // comes, ask again (yes). That makes the two questions and one wait counted below.
    EXPECT_FALSE(stop.quiet_until(until));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(waited, 1);
    // A pause already over asks once and waits for nothing.
    asked = waited = 0;
    // Still true from the first pause; left so, the question would be answered with yes and the
    // pause could not come out as undisturbed.
    event = false;
    // The end lies 1 s in the past, so there is nothing to wait for, yet the stop test is still
    // asked once: an event that has already come is noticed even by a pause of no length. True
    // means nothing stopped it.
    EXPECT_TRUE(stop.quiet_until(swiftleaf::StopTest::Clock::now() - 1s));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(waited, 0);
}

} // namespace
