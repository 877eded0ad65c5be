// The driver's side of one emberset child: starting the program with the
// engine channel on its descriptor 3, the greeting, the channel object with
// its byte-exact reads and the descriptors that arrive on it, the driver's
// half of a snapshot handover, and ending processes. The live TeX session,
// the BibTeX runs and the converter child all start and talk to their
// engines through these.
//
// A child that dies, however it dies, only ever shows up as an I/O error on
// its channel ("unexpected end of file" or a send error): sends never raise
// SIGPIPE, and every process started here is reaped by its handle.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emberset/wire.hpp"
#include "orvanite/error.hpp"
#include "records/bundle.hpp"

namespace swiftleaf {

// The deepest fork chain an engine line may reach. The kernel links every
// private mapping of a process to the copy-on-write records of all its
// ancestors, so kernel memory grows with the square of the depth: no copy
// is made of a snapshot whose copies' own snapshots would pass it.
inline constexpr uint32_t max_fork_depth = 64;

// Most pages faulted into a spare copy ahead of a keystroke: a resumed pass
// writes a few hundred; past this the faulting would cost idle time for
// pages the next pass may not touch.
inline constexpr std::size_t kPrefaultPages = 4096;

// Conversions or keystrokes that resume one snapshot before the pages its
// copy wrote are read again: they write nearly the same pages each time,
// and reading a page map costs the driver milliseconds.
inline constexpr std::size_t kRescanAfter = 16;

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

// The driver's end of one engine channel. Replies are built with
// `emberset::Message` or sent as a list of byte ranges; requests are read
// with `request()` (tag and zero word) and then field by field.
//
// A channel that knows its process (`watch`) never waits for ever: a read
// that waits for a process that has stopped answering, or that waited past
// the wait limit (`live::Patience`), fails with "the child process" and the
// reason (`live::kNotAnswering`, or what it waited for), and one that waits
// while the stop test answers true fails at once. Its owner then ends the
// process.
class Chan : public emberset::DriverChan {
public:
    // Takes ownership of the socket `fd`.
    explicit Chan(int fd) : emberset::DriverChan(fd) {}

    // Reads wait for the process `pid` only while it makes progress, with
    // the patience of `budget` when given. A copy the process makes
    // (`fork`) is watched with the same budget.
    void watch(pid_t pid, live::PatienceBudget* budget) { patience_ = live::Patience(pid, budget); }
    // Asked while a read waits: true gives the read up ("abandoned").
    void set_stop(std::function<bool()> stop) { stop_ = std::move(stop); }
    // For a driver that waits for the channel itself: the process sent
    // something...
    void heard() { patience_.restart(); }
    // ...or, after a wait that found nothing, why it is given up on, once
    // it is.
    std::optional<live::GaveUp> stalled();
    // Why the last read or `stalled` gave up on the process, if one did.
    const std::optional<live::GaveUp>& gave_up() const { return gave_up_; }
    // Waits until the socket can be read (whatever is buffered already):
    // true then, false when `stop` (asked every `every`) answered true
    // first, and an error "the child process" and why it was given up on
    // (`live::GaveUp`) when it was. Every read of a channel with a process
    // or a stop test waits so, as does a driver that waits for the channel
    // between requests. With `wake` (a descriptor that becomes readable when
    // the stop test may answer otherwise) `stop` is also asked as soon as
    // that happens; `wake` is then left out of the rest of this wait.
    orvanite::Expected<bool> wait_for_input(const std::function<bool()>& stop, std::chrono::milliseconds every,
                                            int wake = -1);

    // The next n bytes of the channel, receiving as needed.
    orvanite::Expected<std::string> take(std::size_t n) { return bytes(n); }
    // The bytes up to the next NUL (consumed, not returned), as UTF-8 with
    // invalid sequences replaced.
    orvanite::Expected<std::string> cstr();
    // The fields of a "TOLD" request after its zero word: (kind, text).
    orvanite::Expected<std::pair<uint32_t, std::string>> report();

    using emberset::DriverChan::send;
    // Writes the concatenation of `parts` with one write-all call, from
    // where the parts lie.
    orvanite::Expected<void> send(std::initializer_list<std::string_view> parts);
    // A reply of `tag` and the block `data` ("READ" and the bytes read),
    // sent without copying the bytes into a message first.
    orvanite::Expected<void> send_block(uint32_t tag, std::string_view data);

    struct Forked;
    // The driver's half of the snapshot handover: sends "FORK", reads the
    // "CHLD" message and its descriptor, answers "RCVD". The result talks to
    // a new paused copy of the process on this channel; this channel stays
    // with the process, which goes on: an engine with a pending "READ"
    // repeats it here, a paused snapshot keeps waiting. The copy is a child
    // of this process (the engine makes it so), kept in the list of copies
    // that `live::reap` and `live::end_group` reap.
    orvanite::Expected<Forked> fork();
    // The same handover in two halves, so that the process forks while the
    // driver does other work: `ask_fork` sends "FORK"; `take_fork` reads the
    // "CHLD" and answers it. The process waits between the two, and nothing
    // else may be sent on this channel in between.
    orvanite::Expected<void> ask_fork();
    orvanite::Expected<Forked> take_fork();

protected:
    orvanite::Expected<void> await_input() override;

private:
    live::Patience patience_;
    std::optional<live::GaveUp> gave_up_;
    std::function<bool()> stop_;
};

struct Chan::Forked {
    pid_t pid;
    Chan chan;
    uint32_t generation = 0; // forks between the started engine and this copy
};

// One process started by `live::start`. The handle owns the process:
// dropping it (or assigning over it) kills it with SIGKILL unless it has
// already been reaped, and then reaps it, so no zombie stays behind. It does
// not cover the copies the engine forks (snapshots): those are ended by
// process id or group and reaped through `live::reap` and `live::end_group`.
class Child {
public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
    Child& operator=(Child&& o) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { kill_and_wait(); }

    pid_t id() const { return pid_; }
    bool running() const { return pid_ > 0; }
    // Sends SIGKILL (errors ignored).
    void kill() const;
    // Waits for the process to end; the exit status, or -1 when it was
    // ended by a signal or had already been reaped.
    int wait();
    // Reaps the process when it has ended; true once it is gone.
    bool try_wait();
    // Kills and reaps, ignoring errors.
    void kill_and_wait();

private:
    pid_t pid_ = -1;
};

namespace live {

// A started and greeted child with its channel.
struct Started {
    Child child;
    Chan chan;
};

// Starts `program` with `args` in `dir`, in a process group of its own that
// its forked copies share, dying with the thread that started it (parent
// death signal), the engine channel on descriptor 3
// (`MARBLEGAP_FD` = "3"), `EMBERSET_FORMAT` naming the bundle's format when
// the bundle's files are available (a null bundle counts as unavailable),
// standard input and output discarded and standard error going to the file
// named by the environment variable `log_var` (discarded when it is unset or
// the file cannot be created). A program named without a directory is
// looked for on the search path. Checks the greeting, waiting for it only
// while the child makes progress (`live::Patience`, with the patience of
// `budget` when given, as the channel's reads wait). A program that cannot
// be started, or does not greet, or stops answering or waits past the wait
// limit before it greets (it is ended), is an error naming it ("cannot start `PROGRAM`" with the reason
// below it); the caller decides what that means, so that a server never
// ends for it.
orvanite::Expected<Started> start(const std::filesystem::path& program, const std::shared_ptr<Bundle>& bundle,
                                  const std::filesystem::path& dir, const std::vector<std::string>& args,
                                  std::string_view log_var, PatienceBudget* budget);

// Resumes the paused snapshot on `snapshot` the way that keeps it
// reusable: a copy of it (or `spare`, a copy made earlier) is told "DONE"
// and becomes the running engine, which repeats its "READ" on the result's
// channel.
orvanite::Expected<Chan::Forked> resume(Chan& snapshot, std::optional<Chan::Forked> spare = std::nullopt);

// A run of pages: start address and length in bytes.
struct PageRange {
    uint64_t start = 0;
    uint64_t length = 0;
};

// The pages a forked copy `pid` has written since its fork: those of its
// writable private mappings that it maps alone (copied on write, or new).
// At most `max_pages` pages; empty when the process is gone or its page map
// cannot be read. A started engine (generation 0) maps everything alone, so
// ask only about copies.
std::vector<PageRange> written_pages(pid_t pid, std::size_t max_pages);

// `written_pages` on a thread of its own: reading a large engine's page map
// takes milliseconds that a keystroke should not wait for. The list only
// advises which pages to fault in ahead of time, so a scan that finds its
// process gone, or busy writing more, does no harm.
class WrittenScan {
public:
    // Starts scanning `pid` unless a scan is still under way (which then
    // goes on alone). False when no scan was started.
    bool start(pid_t pid, std::size_t max_pages);
    // The pages of the last scan once it has ended (without waiting); an
    // empty list is no answer.
    std::optional<std::vector<PageRange>> take();
    bool running() const;

private:
    std::future<std::vector<PageRange>> scan_;
};

// Whether the copy that a conversion or keystroke ran on is scanned for
// the pages it wrote, given the snapshot whose copy was scanned last (none
// yet), the one this copy was made of, and how many ran on copies of that
// one since the scan.
bool scan_due(std::optional<std::size_t> scanned_for, std::size_t resumed, std::size_t since_scan);

// The rescan bookkeeping of one line of copies (the TeX engine's or the
// converter's): which snapshot's copy was scanned last, the copies run of
// it since, and the scans made.
class Rescans {
public:
    // Whether the copy made of the snapshot `resumed` names is scanned.
    bool due(std::size_t resumed) const { return scan_due(scanned_for_, resumed, since_); }
    // A scan of such a copy was started, or none was.
    void scanned(std::size_t resumed) {
        scanned_for_ = resumed;
        since_ = 0;
        scans_++;
    }
    void passed() { since_++; }
    std::size_t scans() const { return scans_; }

private:
    std::optional<std::size_t> scanned_for_;
    std::size_t since_ = 0;
    std::size_t scans_ = 0;
};

// Asks the paused copy on `copy` to fault `pages` in ahead of its
// resumption ("PREF"); it does so while it waits, without an answer.
orvanite::Expected<void> prefault(Chan& copy, const std::vector<PageRange>& pages);

// The first half of a fork of the paused process on `snapshot` (see
// `Chan::ask_fork`), whose copy faults `pages` in before it waits ("FRKP";
// a plain "FORK" when there are none). `Chan::take_fork` takes the copy.
orvanite::Expected<void> ask_prefaulted_fork(Chan& snapshot, const std::vector<PageRange>& pages);

// Sends SIGKILL to `pid`; the result is ignored.
void kill(pid_t pid);
// Whether `pid` is a process that has not ended (an ended one may wait to
// be reaped by init for a while).
bool alive(pid_t pid);
// Sends SIGKILL to `pid` only while it is still a member of the process
// group `group` (the engines of one line share the group of the started
// child), so an id that the system has reaped and given to another process
// is left alone.
void kill_member(pid_t pid, pid_t group);
// Sends SIGKILL to every process of the group `group`: the started child
// and every copy forked from it, however deep.
void kill_group(pid_t group);
// Records a copy made by an engine (done by `Chan::fork`).
void adopt(pid_t pid);
// Reaps the copies (processes made by `Chan::fork`) that have ended,
// without waiting.
void reap();
// Ends every copy of the group `group` and waits until each is reaped.
void end_group(pid_t group);
// Sends SIGKILL to every copy of the group `group` without waiting, so
// that several groups die at once; `end_group` then reaps them.
void signal_group(pid_t group);
// Copies not yet reaped.
std::size_t copies();

// Whether SWIFTLEAF_TRACE is set: the live session and the converter then
// print where each keystroke's time went on standard error.
bool tracing();

} // namespace live

} // namespace swiftleaf
