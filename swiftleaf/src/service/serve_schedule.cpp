// The scheduler's rules (see serve_schedule.hpp): one function, read top
// to bottom in the order the rules take precedence. The server's README
// states the same rules for editor authors.
#include "swiftleaf/serve_schedule.hpp"

#include <cstdlib>
#include <filesystem>

namespace swiftleaf::serve {

namespace {

// A duration in seconds from the environment; `fallback` when unset or not
// a positive number.
ScheduleClock::duration seconds_from(const char* name, ScheduleClock::duration fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    double seconds = std::strtod(text, &end);
    if (end == text || *end || !(seconds > 0) || seconds > 86400) return fallback;
    return std::chrono::duration_cast<ScheduleClock::duration>(std::chrono::duration<double>(seconds));
}

bool same_main(const std::string& a, const std::string& b) {
    return std::filesystem::path(a) == std::filesystem::path(b);
}

// The first held request has waited behind the learn as long as it may.
bool learn_overdue(const Scheduling& s) { return s.first_held && s.now - s.first_held->taken > s.patience.learn; }

Action about_request(const Scheduling& s, const Waiting& r) {
    switch (r.ask) {
    case Ask::Stop:
        // A stop is for builds: one held before it is stopped in its turn;
        // otherwise the running one ends now. Behind a learn, or requests
        // held (a learn among them), it also waits its turn, so that the
        // learn's patience runs for it as for any request the editor
        // waits on.
        if (s.build_held) return Action::Hold;
        return s.learn_waiting || s.held > 0 ? Action::StopBuildAndHold : Action::StopBuild;
    case Ask::Learn: return s.learn_waiting ? Action::OvertakeLearn : Action::Hold;
    case Ask::Keystroke:
        // Newest text wins: the editor shows only the newest pages, and
        // typesetting a text it no longer holds keeps the newest waiting.
        if (s.last_held && s.last_held->ask == Ask::Keystroke && same_main(s.last_held->main, r.main))
            return Action::Merge;
        return Action::Hold;
    default: return Action::Hold;
    }
}

Action about_work(const Scheduling& s) {
    bool newer = s.queued || s.held > 0;
    switch (s.work) {
    case Work::Learn:
        // Requests read are taken (to be held, or to overtake the learn);
        // held ones wait for it, at most its patience.
        return s.queued || learn_overdue(s) ? Action::Interrupt : Action::GoOn;
    case Work::Keystroke: {
        auto patience = s.work_behind_learn ? s.patience.learn : s.patience.keystroke;
        return newer && s.now - s.work_started > patience ? Action::Interrupt : Action::GoOn;
    }
    default:
        // Every other piece of work yields to any request, held or read.
        return newer ? Action::Interrupt : Action::GoOn;
    }
}

Action next_step(const Scheduling& s) {
    if (s.learn_waiting) return learn_overdue(s) ? Action::RefuseLearn : Action::SettleLearn;
    if (s.held > 0) {
        // A complete compile still waiting is overtaken by the next request
        // served or refused (a stop, which has no reply, overtakes nothing
        // but a build), and is answered first: replies keep the order of
        // the requests.
        if (s.complete_waiting && s.first_held->ask != Ask::Stop) return Action::RefuseComplete;
        // A complete compile is overtaken by the next request served: with
        // one already behind it, starting it would only delay that one.
        bool complete = s.first_held->ask == Ask::Complete || s.first_held->ask == Ask::Settled;
        return complete && s.held > 1 ? Action::RefuseHeld : Action::ServeHeld;
    }
    if (s.build_running) return Action::AdvanceBuild;
    if (s.complete_waiting) return Action::AdvanceComplete;
    if (s.document_unsettled) return Action::AdvanceDocument;
    return Action::WaitForRequest;
}

} // namespace

Patience patience_from_environment() {
    Patience p;
    p.learn = seconds_from("SWIFTLEAF_LEARN_PATIENCE", p.learn);
    p.keystroke = seconds_from("SWIFTLEAF_KEYSTROKE_PATIENCE", p.keystroke);
    return p;
}

Action decide(const Scheduling& s) {
    // Once the input has ended nothing more is answered: no work is worth
    // finishing.
    if (s.input_ended) return s.work != Work::None && !s.just_read ? Action::Interrupt : Action::End;
    if (s.just_read) return about_request(s, *s.just_read);
    if (s.work != Work::None) return about_work(s);
    return next_step(s);
}

const char* action_name(Action a) {
    switch (a) {
    case Action::Hold: return "Hold";
    case Action::Merge: return "Merge";
    case Action::StopBuild: return "StopBuild";
    case Action::StopBuildAndHold: return "StopBuildAndHold";
    case Action::OvertakeLearn: return "OvertakeLearn";
    case Action::GoOn: return "GoOn";
    case Action::Interrupt: return "Interrupt";
    case Action::End: return "End";
    case Action::RefuseLearn: return "RefuseLearn";
    case Action::RefuseComplete: return "RefuseComplete";
    case Action::RefuseHeld: return "RefuseHeld";
    case Action::ServeHeld: return "ServeHeld";
    case Action::SettleLearn: return "SettleLearn";
    case Action::AdvanceBuild: return "AdvanceBuild";
    case Action::AdvanceComplete: return "AdvanceComplete";
    case Action::AdvanceDocument: return "AdvanceDocument";
    case Action::WaitForRequest: return "WaitForRequest";
    }
    return "?";
}

} // namespace swiftleaf::serve
