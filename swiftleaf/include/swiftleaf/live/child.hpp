// Starting an emberset child with the engine channel on its descriptor 3 and
// checking its greeting, and the handle that owns the started process. The
// live TeX session, the BibTeX runs and the converter child all start their
// engines so.
//
// A child that dies, however it dies, only ever shows up as an I/O error on
// its channel ("unexpected end of file" or a send error): sends never raise
// SIGPIPE, and every process started here is reaped by its handle.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanite/error.hpp"
#include "records/bundle.hpp"
#include "swiftleaf/live/chan.hpp"
#include "swiftleaf/live/patience.hpp"

namespace swiftleaf {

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
orvanite::Expected<Started> start(const std::filesystem::path& program, const std::shared_ptr<records::Bundle>& bundle,
                                  const std::filesystem::path& dir, const std::vector<std::string>& args,
                                  std::string_view log_var, PatienceBudget* budget);

// A child `start` has set going and not yet greeted: its program loads
// meanwhile, and its greeting waits in the channel.
struct Launched {
    Child child;
    Chan chan;
    std::filesystem::path program; // as asked for, for the messages
    std::string found_at;          // where it was found
};

// `start` in two halves, so that a child can load while the caller does
// other work: `launch` runs the program (an error when it cannot), `greet`
// checks its greeting as `start` does. Together they are `start`.
orvanite::Expected<Launched> launch(const std::filesystem::path& program, const std::shared_ptr<records::Bundle>& bundle,
                                    const std::filesystem::path& dir, const std::vector<std::string>& args,
                                    std::string_view log_var, PatienceBudget* budget);
orvanite::Expected<Started> greet(Launched launched, PatienceBudget* budget);

} // namespace live

} // namespace swiftleaf
