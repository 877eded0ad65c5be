// How the session's processes ask the system for a processor: for prompt
// wake-ups, with the share of it every other program gets.
//
// A keystroke hops a few dozen times between the driver's thread and the
// engine, the converter and their copies. On a busy machine each woken
// task otherwise waited for the task it landed beside to use up its
// slice, up to a scheduler tick (4 ms), so a keystroke there cost several
// times what two fresh processes doing the same work cost. A short slice
// lets a woken task run at once; its share of the processor stays what it
// was. Every process of a line of copies is prompt, not only the one the
// key waits on: the key resumes a spare being forked, faults pages its
// relatives share, and waits on locks they hold while they fork or tear
// down (a relative made to yield to everything else stalled the key on
// those locks instead).
//
// All of it is advice: a kernel without slices (before 6.12) ignores them,
// and nothing here needs privileges.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace swiftleaf::live {

// Who a task is to the session.
enum class Role {
    Driver,  // the thread that owns the sessions and answers the editor
    Session, // an engine, converter or BibTeX child, or a copy of one
};

// What a task is asked to run with.
struct Schedule {
    bool prompt = false; // a short slice: woken, it runs at once
    // Forks and threads it makes start with the default slice: the driver
    // also starts programs that are not the session's own.
    bool forks_default = false;
    bool operator==(const Schedule&) const = default;
};

// The schedule of a task in `role`, with a keystroke (or a reply the editor
// waits for) under way or not.
Schedule schedule_for(Role role, bool key_waits);

// The slice a prompt task asks for: the shortest the system grants.
inline constexpr uint64_t kPromptSliceNs = 100'000;

// Asks the system to run `task` (a process or thread id; 0 is the calling
// thread) so. Errors (a process gone, an old kernel) are ignored.
void apply(pid_t task, Schedule schedule);

// The slice the system runs `task` with, in nanoseconds; 0 when it cannot
// be told.
uint64_t slice_of(pid_t task);

// The calling (driver's) thread is prompt while a keystroke or a reply
// waits: from the scope's start to its end, however it is left. Scopes
// nest (a reply's conversion inside a request); the outermost one ends it.
class PromptScope {
public:
    PromptScope();
    ~PromptScope();
    PromptScope(const PromptScope&) = delete;
    PromptScope& operator=(const PromptScope&) = delete;
};

} // namespace swiftleaf::live
