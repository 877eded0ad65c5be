// The scheduler's rules (see serve_schedule.hpp): three functions, each
// read top to bottom in the order its rules take precedence. The server's
// README states the same rules for editor authors.
#include "swiftleaf/service/serve_schedule.hpp"

#include <algorithm>
#include <initializer_list>
#include <filesystem>

#include "records/settings.hpp"

namespace swiftleaf::serve {

namespace {

// The range a patience may take, in seconds: a shorter one rounds to no
// wait at all at the clock's grain, a longer one is a typing mistake.
constexpr double kLeastPatience = 0.001;
constexpr double kMostPatience = 86400;

ScheduleClock::duration seconds_from(const char* name, ScheduleClock::duration fallback,
                                     std::vector<std::string>* complaints) {
    const records::NumericSetting setting{name, records::Numeral::Decimal, "seconds", kLeastPatience, kMostPatience,
                                 std::chrono::duration<double>(fallback).count()};
    double seconds = records::setting_from_environment(setting, complaints);
    return std::chrono::duration_cast<ScheduleClock::duration>(std::chrono::duration<double>(seconds));
}

bool same_main(const std::string& a, const std::string& b) {
    return std::filesystem::path(a) == std::filesystem::path(b);
}

// The first held request has waited behind the learn as long as it may.
bool learn_overdue(const Scheduling& s) { return s.first_held && s.now - s.first_held->taken > s.patience.learn; }

// ... and the learn stood still all that time: a document that ships pages
// for ever, or loops, or a bibliography style that works for minutes,
// reads nothing of the document it has not read and converts no page. A
// document however long moves on from line to line.
bool learn_stuck(const Scheduling& s) {
    if (s.learn_overtaken && s.now - s.learn_moved > s.patience.learn) return true;
    return learn_overdue(s) && s.now - std::max(s.first_held->taken, s.learn_moved) > s.patience.learn;
}

bool is_compile(Ask a) { return a == Ask::Keystroke || a == Ask::Complete || a == Ask::Settled; }

} // namespace

Patience patience_from_environment(std::vector<std::string>* complaints) {
    Patience p;
    p.learn = seconds_from("SWIFTLEAF_LEARN_PATIENCE", p.learn, complaints);
    p.keystroke = seconds_from("SWIFTLEAF_KEYSTROKE_PATIENCE", p.keystroke, complaints);
    return p;
}

ReadAction decide_read(const Scheduling& s, const Waiting& r) {
    switch (r.ask) {
    case Ask::Stop:
        // A stop is for builds: one held before it is stopped in its turn;
        // otherwise the running one ends now. Behind a learn, or requests
        // held (a learn among them), it also waits its turn, so that the
        // learn's patience runs for it as for any request the editor
        // waits on.
        if (s.build_held) return ReadAction::Hold;
        return s.learn_waiting || s.held > 0 ? ReadAction::StopBuildAndHold : ReadAction::StopBuild;
    case Ask::Learn: return s.learn_waiting ? ReadAction::OvertakeLearn : ReadAction::Hold;
    case Ask::Keystroke:
        // Newest text wins: the editor shows only the newest pages, and
        // typesetting a text it no longer holds keeps the newest waiting.
        if (s.last_held && s.last_held->ask == Ask::Keystroke && same_main(s.last_held->main, r.main))
            return ReadAction::Merge;
        return ReadAction::Hold;
    default: return ReadAction::Hold;
    }
}

WorkAction decide_work(const Scheduling& s, const Working& w) {
    // Once the input has ended no work is worth finishing.
    if (s.input_ended) return WorkAction::Interrupt;
    bool newer = s.queued || s.held > 0;
    switch (w.work) {
    case Work::Learn:
        // Requests read are taken (to be held, or to overtake the learn);
        // held ones wait for it, at most its patience: then the learn is
        // refused, or, when it moves on, they are answered without it.
        return s.queued || learn_overdue(s) || learn_stuck(s) ? WorkAction::Interrupt : WorkAction::GoOn;
    case Work::Keystroke: {
        auto patience = w.behind_learn ? s.patience.learn : s.patience.keystroke;
        return newer && s.now - w.started > patience ? WorkAction::Interrupt : WorkAction::GoOn;
    }
    default:
        // Every other piece of work yields to any request, held or read.
        return newer ? WorkAction::Interrupt : WorkAction::GoOn;
    }
}

StepAction decide_step(const Scheduling& s) {
    // Once the input has ended nothing more is answered.
    if (s.input_ended) return StepAction::End;
    if (s.learn_waiting) {
        // A newer learn next in line overtakes the waiting one (it came
        // while the waiting one was still held behind other requests).
        if (learn_stuck(s) || (s.first_held && s.first_held->ask == Ask::Learn)) return StepAction::RefuseLearn;
        if (!learn_overdue(s)) return StepAction::SettleLearn;
        // A long document goes on being learned; the request that waited
        // its patience is answered without it. A compile is refused
        // unstarted (its text would replace the learned one, and nothing
        // learned yet is there to answer it with); a build, a stop or an
        // error reply leaves the learn's session alone.
        return is_compile(s.first_held->ask) ? StepAction::RefuseHeld : StepAction::ServeHeld;
    }
    if (s.held > 0) {
        // A complete compile still waiting is overtaken by the next request
        // served or refused (a stop, which has no reply, overtakes nothing
        // but a build), and is answered first: replies keep the order of
        // the requests.
        if (s.complete_waiting && s.first_held->ask != Ask::Stop) return StepAction::RefuseComplete;
        // A complete compile is overtaken by the next request served: with
        // one already behind it (not a stop), starting it would only delay
        // that one.
        bool complete = s.first_held->ask == Ask::Complete || s.first_held->ask == Ask::Settled;
        return complete && s.overtaker_held ? StepAction::RefuseHeld : StepAction::ServeHeld;
    }
    if (s.build_running) return StepAction::AdvanceBuild;
    if (s.complete_waiting) return StepAction::AdvanceComplete;
    if (s.document_unsettled) return StepAction::AdvanceDocument;
    return StepAction::WaitForRequest;
}

namespace {

template <class Action>
const char* name_in(Action a, std::initializer_list<const char*> names) {
    auto i = static_cast<std::size_t>(a);
    return i < names.size() ? names.begin()[i] : "?";
}

} // namespace

const char* action_name(ReadAction a) {
    return name_in(a, {
#define READ_ACTION(name) #name,
#include "swiftleaf/service/serve_actions.def"
                      });
}

const char* action_name(WorkAction a) {
    return name_in(a, {
#define WORK_ACTION(name) #name,
#include "swiftleaf/service/serve_actions.def"
                      });
}

const char* action_name(StepAction a) {
    return name_in(a, {
#define STEP_ACTION(name) #name,
#include "swiftleaf/service/serve_actions.def"
                      });
}

} // namespace swiftleaf::serve
