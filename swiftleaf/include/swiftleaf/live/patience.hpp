// How long a driver waits for an engine child: a child that makes progress
// (runs, uses processor time, faults pages in) is waited for however long it
// takes; one that stopped answering or waits for something else past the
// wait limit is given up on, with a patience the children of one request
// share.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace swiftleaf {

namespace live {

// How long a child that a driver waits for may do nothing before it
// counts as no longer answering: stopped from outside (state T: it answers
// nothing until someone continues it), or asleep waiting to hear from its
// driver, which waits for it. A child at work, however long it takes,
// makes progress all the time.
inline constexpr std::chrono::milliseconds kPatience{2000};

// How often a waiting driver looks at its child's progress, at most.
inline constexpr std::chrono::milliseconds kLookEvery{50};

// How long a child may sleep in the system waiting for something else (a
// lock another process holds, as a running `fc-cache` holds fontconfig's,
// or a slow file) before it is given up: it is not stuck, only waiting.
// SWIFTLEAF_WAIT_LIMIT (plain decimal seconds from 0.001 to 86400)
// replaces it; a value not taken adds a line to `complaints`.
inline constexpr std::chrono::seconds kWaitLimit{60};

std::chrono::milliseconds wait_limit(std::vector<std::string>* complaints = nullptr);

// The patience with children that stopped answering belongs to one request
// (a keystroke, a learn, a build, with the work done for it between
// requests): once a stopped child has used up the period, a stopped child
// met later for the same request is given up on at once, so that a
// session whose every process was stopped costs one period rather than one
// for each. A driver keeps one budget for the sessions it serves, hands it
// to them (each hands it to the channels of its children) and opens a
// `Request` on it for each request it serves; an inner request stands in
// for the outer one while it lasts. While no request is open, every stopped
// child has a period of its own.
class PatienceBudget {
public:
    PatienceBudget() = default;
    PatienceBudget(const PatienceBudget&) = delete;
    PatienceBudget& operator=(const PatienceBudget&) = delete;
    // Whether a stopped child would be given up on at its first look: the
    // open request's patience is used up.
    bool spent() const { return open_ && spent_; }

    class Request {
    public:
        explicit Request(PatienceBudget& budget)
            : budget_(budget), outer_open_(budget.open_), outer_spent_(budget.spent_) {
            budget_.open_ = true;
            budget_.spent_ = false;
        }
        ~Request() {
            budget_.open_ = outer_open_;
            budget_.spent_ = outer_spent_;
        }
        Request(const Request&) = delete;
        Request& operator=(const Request&) = delete;

    private:
        PatienceBudget& budget_;
        bool outer_open_, outer_spent_;
    };

private:
    friend class Patience;
    bool open_ = false;
    bool spent_ = false;
};

// Why a driver gave up on a child, said of the child: "stopped answering",
// or, for a child that waited past the wait limit, what it waited for
// ("waited 60 s for a lock on F").
struct GaveUp {
    bool waited = false;
    std::string why;
};

// Whether a child a driver waits for still makes progress. It does while
// it runs, and whenever it has used processor time or faulted pages in
// since the last look; asleep, it may be waiting for its driver (patience)
// or for something else (the wait limit).
class Patience {
public:
    Patience() = default;
    // `budget`, when given, is the patience the requests share.
    explicit Patience(pid_t pid, PatienceBudget* budget = nullptr) : pid_(pid), budget_(budget) {}
    pid_t pid() const { return pid_; }
    PatienceBudget* budget() const { return budget_; }
    // A new wait begins: what the child did before it counts no more.
    void restart() { fresh_ = true; }
    // Asked while waiting: why the child is given up on, once it is. A
    // child that cannot be looked at (it has ended, or there is no /proc)
    // is never given up here: its channel's end shows it. The child is
    // looked at once per look period at most, however many waits begin in
    // it: a driver that reads a busy child's answers one by one would
    // otherwise read its state in /proc for every one.
    std::optional<GaveUp> verdict();
    // How many times the child's state was read.
    uint64_t looks() const { return looks_; }

private:
    pid_t pid_ = -1;
    PatienceBudget* budget_ = nullptr;
    bool looked_ = false;
    bool fresh_ = true; // the next look starts counting the child's work anew
    uint64_t work_ = 0;
    uint64_t looks_ = 0;
    std::chrono::steady_clock::time_point last_look_{}, last_work_{};
};

// The message of a read given up on a child that stopped answering.
inline constexpr std::string_view kNotAnswering = "the child process stopped answering";

} // namespace live

} // namespace swiftleaf
