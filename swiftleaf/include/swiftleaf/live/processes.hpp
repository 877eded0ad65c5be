// Ending and reaping engine processes: the copies an engine forks
// (snapshots) are ended by process id or group and reaped here, not by a
// `Child` handle.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace swiftleaf {

class Child;

namespace live {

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

// Ends a whole line for good: its recorded copies (`end_group`), then its
// started child `started`, then the copies of the group that were never
// recorded (one being made when the group was killed, whose "CHLD" never
// came), so that none is left to whoever reaps our orphans after we end.
void end_line(Child& started, pid_t group);

// Sends SIGKILL to every copy of the group `group` without waiting, so
// that several groups die at once; `end_group` then reaps them.
void signal_group(pid_t group);

// Copies not yet reaped.
std::size_t copies();

// What the system counts of a process: its state letter, its page faults
// and its processor time in clock ticks.
struct ProcessStat {
    char state = 0;
    uint64_t minor_faults = 0, major_faults = 0, user_ticks = 0, system_ticks = 0;
    // A counter that moves while the process does any work.
    uint64_t work() const { return minor_faults + major_faults + user_ticks + system_ticks; }
};

// None when the process cannot be read (reaped, or no /proc).
std::optional<ProcessStat> process_stat(pid_t pid);

} // namespace live

} // namespace swiftleaf
