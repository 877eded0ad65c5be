// The driver's end of one engine channel: byte-exact reads, the descriptors
// that arrive on it, replies sent without copying, the driver's half of a
// snapshot handover (`fork`), and reads that never wait for a child that
// has stopped answering.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "emberset/wire.hpp"
#include "orvanite/error.hpp"
#include "swiftleaf/live/patience.hpp"

namespace swiftleaf {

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
    // something (`seen_readable`: the socket can be read, so the next read
    // receives without waiting again)...
    void heard() { patience_.restart(); }
    void seen_readable() {
        heard();
        readable_ = true;
    }
    // ...or, after a wait that found nothing, why it is given up on, once
    // it is.
    std::optional<live::GaveUp> stalled();
    // Why the last read or `stalled` gave up on the process, if one did.
    const std::optional<live::GaveUp>& gave_up() const { return gave_up_; }
    // Whether a read would find something now, without waiting: bytes
    // buffered, or the socket readable.
    bool ready_now();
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
    bool readable_ = false; // seen readable by the driver, not received from since
};

struct Chan::Forked {
    pid_t pid;
    Chan chan;
    uint32_t generation = 0; // forks between the started engine and this copy
};

} // namespace swiftleaf
